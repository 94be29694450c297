// grazel render: outputs baked over the unit tile, each to a PNG or EXR
// file, for one frame or for each of several; the files written, listed.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/commands/baking.h"
#include "tools/commands/command.h"
#include "tools/lib/bake/bake_file.h"
#include "tools/lib/bake/bake_record.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"

namespace grazel {
namespace {

// Most settings stay text until Render reads them, because an image given as --scene may first
// replace those left at their defaults. `given` tells a default from the same value typed by the
// user, which must win over the record.
struct RenderArgs {
  std::string out, output = "color", size = "1024", frames, convention = "opengl", depth,
                   report = "text";
  int samples = 4, threads = 0;
  float bumpAmount = 1.0f;
  bool quiet = false;
  std::set<std::string> given;  // the options on the command line: "--size", "--time", ...
};

/// "name.png" for frame 12 as "name_0012.png".
std::string FramePath(const std::string& path, int64_t frame) {
  // The number goes between stem and extension, and the folder is kept: "out/s.png" at frame 12 is
  // "out/s_0012.png".
  const std::filesystem::path p(path);
  char number[32];
  // The width of 4 is a minimum that counts the sign: frame -5 gives "_-005" and frame 12345 gives
  // "_12345". The longest 64-bit number still fits the buffer.
  std::snprintf(number, sizeof number, "_%04lld", static_cast<long long>(frame));
  return (p.parent_path() / (p.stem().string() + number + p.extension().string())).string();
}

/// `pattern` with every "{output}" replaced by `name`.
std::string OutputPath(std::string pattern, std::string_view name) {
  static constexpr std::string_view kField = "{output}";
  // Each search starts again from the front, so the loop ends only if `name` does not itself
  // contain "{output}".
  for (size_t at; (at = pattern.find(kField)) != std::string::npos;)
    pattern.replace(at, kField.size(), name);
  return pattern;
}

/// The outputs of --output, comma-separated, each named once.
Expected<std::vector<BakeOutput>> ReadOutputs(const std::string& text) {
  // The order typed is kept, and it matters later: each shot's files and the clipped counts are
  // matched to the outputs by index.
  std::vector<BakeOutput> outputs;
  for (const std::string_view name : SplitAt(text, ',')) {
    const std::optional<BakeOutput> output = BakeOutputNamed(name);
    // A repeated name is refused because both copies would lead to the same path. An unknown name
    // gets the same message, which quotes the whole list.
    if (!output || std::find(outputs.begin(), outputs.end(), *output) != outputs.end())
      return Status::Fail(
          "--output takes color, mono, coverage, height, mask, bump and normal, each once, "
          "comma-separated, not " +
          Quoted(text));
    outputs.push_back(*output);
  }
  return outputs;
}

/// How the files store their values: --depth, the PNG's bits (0: each
/// output's own) or the EXR's half or float.
struct Depth {
  int bits = 0;
  ExrDepth exr = ExrDepth::kFloat;
};

Expected<Depth> ReadDepth(const std::string& text, ImageFormat format) {
  struct Known {
    ImageFormat format;
    const char* name;
    Depth depth;
  };
  static const Known kDepths[] = {
      {ImageFormat::kPng, "8", {8, ExrDepth::kFloat}},
      {ImageFormat::kPng, "16", {16, ExrDepth::kFloat}},
      {ImageFormat::kExr, "half", {0, ExrDepth::kHalf}},
      {ImageFormat::kExr, "float", {0, ExrDepth::kFloat}},
  };
  // With no --depth the defaults of Depth stand: bits 0 for PNG, float for EXR.
  if (text.empty()) return Depth{};
  for (const Known& k : kDepths)
    if (k.format == format && text == k.name) return k.depth;
  return Status::Fail(
      std::string("--depth for ") +
      (format == ImageFormat::kPng ? "a .png file is 8 or 16" : "an .exr file is half or float") +
      ", not " + Quoted(text));
}

/// The files to write for one frame (none: the frame of --time), one an
/// output.
struct Shot {
  // files[i] belongs to outputs[i]; Render relies on this order when it copies, warns and lists.
  std::optional<int64_t> frame;
  std::vector<OutputFile> files;
};

/// The shots, one or one a frame of --frames A:B, each file checked before
/// the work.
Expected<std::vector<Shot>> ReadShots(const RenderArgs& args, ImageFormat format,
                                      const std::vector<BakeOutput>& outputs) {
  std::vector<Shot> shots;
  const auto add = [&](std::optional<int64_t> frame) {
    // This reference holds only until the next emplace_back may move the vector's elements, so it
    // is not kept beyond one call of add.
    Shot& s = shots.emplace_back(Shot{frame, {}});
    for (const BakeOutput o : outputs) {
      const std::string path = OutputPath(args.out, BakeOutputName(o));
      // The output's name is filled in before the frame number is added: "wall_{output}.png"
      // becomes "wall_color.png", then "wall_color_0012.png".
      Expected<OutputFile> file = PrepareImage(frame ? FramePath(path, *frame) : path, format);
      if (!file) return file.status();
      s.files.push_back(std::move(file).value());
    }
    return Status();
  };
  if (args.frames.empty()) {
    if (Status s = add(std::nullopt); !s) return s;
    return shots;
  }
  const std::vector<std::string_view> ends = SplitAt(args.frames, ':');
  // Both stay empty unless there are exactly two parts, so the one test below refuses "5", "1:2:3"
  // and parts that are not integers alike.
  std::optional<int64_t> a, b;
  if (ends.size() == 2) a = ParseInteger(ends[0]), b = ParseInteger(ends[1]);
  // The empty tests come first because the later ones dereference a and b. A equal to B is allowed
  // and gives one shot. FrameTime must accept both ends, so Render can convert each frame between
  // them without testing again.
  if (!a || !b || *a > *b || !FrameTime(*a) || !FrameTime(*b))
    return Status::Fail("--frames expects A:B, two frames with A <= B, not " + Quoted(args.frames));
  // FramePath would turn "-" into a file name such as "-_0000", which PrepareImage would no longer
  // see as standard output, so the pair is refused here.
  if (args.out == "-")
    return Status::Fail("--frames writes a file a frame: --out names a file, not standard output");
  // Both ends count: 0:24 gives 25 shots. The first file that cannot be prepared ends the whole
  // command.
  for (int64_t f = *a; f <= *b; ++f)
    if (Status s = add(f); !s) return s;
  return shots;
}

/// The bytes of the file `from` written to `to`'s stream (Close tells
/// whether they reached it).
Status CopyInto(const std::string& from, OutputFile& to) {
  // Opened in binary mode, so that image bytes pass unchanged on systems that translate line ends.
  std::FILE* in = std::fopen(from.c_str(), "rb");
  if (!in)
    return Status::Fail("cannot read " + Quoted(from, kPathQuote) + ": " + std::strerror(errno));
  char buffer[1 << 16];
  // Blocks of up to 65536 bytes: a file of 200000 bytes takes three full ones and one of 3392.
  // fread returns 0 both at the end and on an error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
    std::fwrite(buffer, 1, n, to.Stream());
  // ferror tells an error from the end of the file, and has to be asked before fclose ends the
  // stream.
  const bool read = !std::ferror(in);
  std::fclose(in);
  if (!read) return Status::Fail("cannot read " + Quoted(from, kPathQuote));
  return {};
}

/// For --scene IMAGE: what the image records of its bake, as the default of
/// each option not given, so that the same options make the same file.
Status TakeRecordedSettings(const std::string& path, RenderArgs& args, CommonOptions& common) {
  // Changes args and common in place, so it has to run before Render reads any of them. A setting
  // of the wrong type or out of range fails the command rather than falling back to the default.
  const Expected<BakeRecord> record = ReadBakeRecord(path);
  if (!record) return record.status().Prefixed("--scene: ");
  // An image made by another command still serves as a scene, since OpenMap reads that by itself.
  // Its settings are left alone: preview records a size and samples too, which are not meant for
  // this bake.
  if (record->command != "render") return {};
  const Json& settings = record->settings;
  // Gives null when the record lacks the key or the user gave the option. The pointer leads into
  // `record`, so it must not outlive this function.
  const auto take = [&](const char* key, const char* option) -> const Json* {
    return settings.contains(key) && !args.given.count(option) ? &settings[key] : nullptr;
  };
  const auto bad = [&](const char* key) {
    return Status::Fail("--scene: '" + path + "': its record's setting " + key +
                        " is not one render takes");
  };
  struct Text {
    const char* key;
    const char* option;
    std::string* to;
  };
  // Only the type is tested here. The contents of output, size and depth are read afterwards by
  // the same functions that read the command line's own text.
  for (const Text& t :
       {Text{"output", "--output", &args.output}, Text{"size", "--size", &args.size},
        Text{"normalConvention", "--normal-convention", &args.convention},
        Text{"depth", "--depth", &args.depth}}) {
    const Json* v = take(t.key, t.option);
    if (!v) continue;
    if (!v->is_string()) return bad(t.key);
    *t.to = v->get<std::string>();
  }
  // An integer as the number it is: JSON keeps one beyond int64 unsigned.
  const auto integer = [](const Json& v) -> std::optional<int64_t> {
    // is_number_integer is true of unsigned values too, so this test must come first:
    // 9223372036854775808 read as int64_t would turn negative. A number with a fraction part, such
    // as 4.0, is not an integer here and gives nothing.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::nullopt;
    if (v.is_number_integer()) return v.get<int64_t>();
    return std::nullopt;
  };
  if (const Json* v = take("samples", "--samples")) {
    // These are the limits of --samples, repeated because a recorded value does not pass through
    // CLI11's validator.
    const std::optional<int64_t> n = integer(*v);
    if (!n || *n < 1 || *n > 1024) return bad("samples");
    args.samples = static_cast<int>(*n);
  }
  // The frame goes back to text because OpenMap parses common.time, just as if --time had been
  // typed.
  if (const Json* v = take("frame", "--time")) {
    const std::optional<int64_t> frame = integer(*v);
    if (!frame || !FrameTime(*frame)) return bad("frame");
    common.time = std::to_string(*frame);
  }
  if (const Json* v = take("bumpAmount", "--bump-amount")) {
    // The comparison is negated so that a NaN, for which every comparison is false, is refused as
    // well. is_number lets a whole number such as 2 through.
    if (!v->is_number() || !(std::fabs(v->get<double>()) <= 1.0e6)) return bad("bumpAmount");
    args.bumpAmount = v->get<float>();
  }
  return {};
}

/// The warning for an image some of whose pixels its file could not hold.
void WarnClipped(const std::string& path, const ImageLayout& layout, ImageFormat format,
                 uint64_t clipped) {
  // The pixel count is multiplied as a double, so a large image does not overflow int.
  const double share =
      100.0 * static_cast<double>(clipped) / (static_cast<double>(layout.width) * layout.height);
  char percent[32];
  // Small shares get two significant digits, so they do not print as 0.0%: 5 pixels of 1024 x 1024
  // show as 0.00048%.
  std::snprintf(percent, sizeof percent, share < 0.1 ? "%.2g%%" : "%.1f%%", share);
  const bool png = format == ImageFormat::kPng;
  std::cerr << "grazel: warning: " << percent << " of the pixels of " << Quoted(path, kPathQuote)
            << " (" << clipped << ") have values outside "
            << (png ? FormatFloat(layout.png.low) + " to " + FormatFloat(layout.png.high)
                    : std::string("a half's range"))
            << ", which it cannot hold, and are clipped; "
            << (png ? "an .exr file holds every value" : "--depth float holds every value") << '\n';
}

// Both arguments are copies, because the recorded settings may overwrite them. The steps go from
// cheap to costly: options are read, then output files checked, then the map opened, then the
// bakes run.
Status Render(CommonOptions common, RenderArgs args) {
  if (IsImagePath(common.scene)) {
    if (Status s = TakeRecordedSettings(common.scene, args, common); !s) return s;
  }
  const Expected<std::vector<BakeOutput>> outputs = ReadOutputs(args.output);
  if (!outputs) return outputs.status();
  // Without the field, every output would be given the same path.
  if (outputs->size() > 1 && args.out.find("{output}") == std::string::npos)
    return Status::Fail(
        "--out must hold {output} when several outputs are baked, as in name_{output}.png, "
        "not " +
        Quoted(args.out));
  const Expected<ImageTarget> target = ReadImageTarget(args.out, args.size);
  if (!target) return target.status();
  const Expected<Depth> depth = ReadDepth(args.depth, target->format);
  if (!depth) return depth.status();
  // The shots hold every output file of the command, prepared before the module is loaded, so a
  // path that cannot be used costs no bake.
  Expected<std::vector<Shot>> shots = ReadShots(args, target->format, *outputs);
  if (!shots) return shots.status();

  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  GrazelMap& map = *host.map;
  BakeSettings settings;
  settings.samples = args.samples;
  settings.bumpAmount = args.bumpAmount;
  // Every word other than "directx" leaves green pointing up.
  settings.flipGreen = args.convention == "directx";
  const BakeFileFormat format{target->format, target->width, target->height, depth->bits,
                              depth->exr};
  const size_t n = outputs->size();

  // Each file is written under a temporary name once baked; all appear at
  // the end, or none.
  ProgressBar bar(args.quiet, "render");
  Interval baked;  // where the last images hold; empty before the first
  // An empty interval contains no frame's time, so the first shot always takes the baking branch
  // and `last` is set before it is dereferenced.
  baked.SetEmpty();
  const Shot* last = nullptr;
  Json written = Json::array();
  for (Shot& shot : *shots) {
    // ReadShots has already tried both ends of --frames with FrameTime, so the result is
    // dereferenced untested. Without --frames the one shot uses the time that OpenMap read.
    const TimeValue t = shot.frame ? *FrameTime(*shot.frame) : host.time;
    // If Update reports at frame 0 an interval that covers 0:24, that frame is baked and the other
    // 24 are copied. Once a frame falls outside the interval, it is baked and sets a new one.
    if (baked.InInterval(t)) {
      // A map that does not change from one frame to the next is baked
      // once: the same bake makes the same files.
      for (size_t i = 0; i < n; ++i) {
        OutputFile& file = shot.files[i];
        if (Status s = file.Open(); !s) return s;
        // The earlier shot's files are not committed yet, so their bytes are read from their
        // temporary paths. They are complete by then, whether they were baked or themselves
        // copied.
        if (Status s = CopyInto(last->files[i].TempPath(), file); !s) return s;
        if (Status s = file.Close(); !s) return s;
      }
    } else {
      if (shot.frame) bar.SetLabel("render frame " + std::to_string(*shot.frame));
      // Update comes before the bake: it brings the map to time t and returns how long that state
      // holds, which decides whether the next shots can be copies.
      baked = map.Update(t);
      const Expected<std::vector<uint64_t>> clipped =
          BakeToFiles(host.session, map, t, settings, *outputs, format, args.threads, shot.files,
                      bar.Callback());
      if (!clipped) return clipped.status();
      // One count for each output, in the order of --output. Copied shots never get here, so a
      // clipped image is reported once and not again for each frame that repeats it.
      for (size_t i = 0; i < n; ++i)
        if ((*clipped)[i]) {
          // Ends the bar's line so that the warning starts on its own; the next bake draws a new
          // bar.
          bar.End();
          WarnClipped(shot.files[i].Path(), BakeLayout(format, (*outputs)[i]), target->format,
                      (*clipped)[i]);
        }
    }
    // The pointer stays good because `shots` no longer grows once ReadShots has returned it.
    last = &shot;
    for (size_t i = 0; i < n; ++i)
      written.push_back({{"path", shot.files[i].Path()},
                         {"output", BakeOutputName((*outputs)[i])},
                         {"frame", shot.frame ? Json(*shot.frame) : Json()}});
  }
  // Committing waits until the loop above is done, because a later shot may still copy from an
  // earlier one's temporary file, and because a failed bake must leave no part of the set behind.
  for (Shot& shot : *shots)
    for (OutputFile& file : shot.files)
      if (Status s = file.Commit(); !s) return s;
  // The bar may share the terminal with standard output, so its line is ended before the paths are
  // printed.
  bar.End();
  // What was written goes to standard output, unless an image went there.
  if (args.out == "-") return {};
  // Both reports come from `written`, which lists the shots in frame order and, within each, the
  // outputs in the order asked. In the JSON a shot without --frames has a null frame.
  if (args.report == "json") {
    std::cout << Json{{"files", written}}.dump(2) << '\n';
  } else {
    for (const Json& file : written) std::cout << file["path"].get<std::string>() << '\n';
  }
  return {};
}

}  // namespace

Command RenderCommand(CLI::App& app, CommonOptions& common) {
  // Held by the callback as well, since CLI11 fills these fields in after this function returns.
  auto args = std::make_shared<RenderArgs>();
  CLI::App* cmd = app.add_subcommand("render", "bake the unit tile's outputs to images");
  AddCommonOptions(
      *cmd, common,
      "\nOutputs: color (r g b a) and mono as the map gives them; coverage straight "
      "from the pattern at the UV point the UV generator gives (1 unscratched, 0 fully "
      "scratched); height = coverage, lower in a groove, as displacement takes it; mask = "
      "1 - coverage, white in the scratches; bump the perturbation vector (x y z); normal a "
      "tangent-space normal map: each sample's n = normalize(-a P.x, -a P.y, 1) with P the "
      "perturbation and a = --bump-amount, the pixel's the normalized sum of its "
      "samples', y negated for --normal-convention directx, stored as n x 0.5 + "
      "0.5 (OpenGL convention: green points up the tile, v). Several outputs, "
      "comma-separated, bake in one pass into --out's {output}.\n"
      "Samples: N per pixel at ((k + 1/2)/N, R(k) + 2^-(m+1)) of the pixel, R the "
      "base-2 radical inverse and 2^m the least power of two >= N (a Hammersley "
      "set), each with filter widths of 1/sqrt(N) pixel; the pixel is their mean.\n"
      "Files: PNG 8-bit sRGB for color and mono, 16-bit linear for coverage, height, mask "
      "and normal, 16-bit (x + 32) / 64 for bump (--depth 8 or 16 for another); OpenEXR "
      "32-bit float as computed (--depth half). A PNG that clips a value says so. Each "
      "file records the scene, settings and versions that made it: --scene FILE bakes "
      "it again.\n"
      "\nExamples:\n"
      "  grazel render --out scratches.png\n"
      "  grazel render --output color,normal,height --out wall_{output}.png\n"
      "  grazel render --output normal --normal-convention directx --out n.png\n"
      "  grazel render --output coverage --size 512 --samples 16 --out c.exr\n"
      "  grazel render --key seed@0=1 --key seed@24=2 --frames 0:24 --out s.png\n"
      "  grazel render --scene scratches.png --out again.png\n");
  cmd->add_option("--out", args->out,
                  "the image: .png or .exr, {output} for the output's name (-: PNG to standard "
                  "output)")
      ->type_name("FILE")
      ->required();
  cmd->add_option("--output", args->output,
                  "what to bake: color, mono, coverage, height, mask, bump, normal, or several "
                  "comma-separated")
      ->capture_default_str();
  cmd->add_option("--size", args->size, "pixels, W or WxH")
      ->type_name("W[xH]")
      ->capture_default_str();
  cmd->add_option("--samples", args->samples, "samples per pixel, stratified in the pixel")
      ->transform(IntegerIn(1, 1024))
      ->capture_default_str();
  // No validator here: which words are allowed depends on the extension of --out, so ReadDepth
  // judges them later.
  cmd->add_option("--depth", args->depth,
                  "PNG: 8 or 16 bits (default 8 for color and mono, 16 for the others); EXR: "
                  "half or float (default)");
  cmd->add_option("--threads", args->threads, "threads; 0 for one per core")
      ->transform(IntegerIn(0, 4096))
      ->capture_default_str();
  cmd->add_option("--frames", args->frames, "one file a frame, name_0012.png")->type_name("A:B");
  cmd->add_option("--normal-convention", args->convention, "green up (opengl) or down")
      ->check(OneOf({"opengl", "directx"}))
      ->capture_default_str();
  cmd->add_option("--bump-amount", args->bumpAmount, "a, the normal map's slope factor")
      ->check(FiniteIn(-1.0e6, 1.0e6))
      ->capture_default_str();
  cmd->add_option("--report", args->report, "the files written: one a line, or json")
      ->check(OneOf({"text", "json"}))
      ->capture_default_str();
  cmd->add_flag("--quiet", args->quiet, "no progress bar");
  return Command{cmd, [&common, args, cmd] {
                   // Runs after parsing, when count() is above 0 only for options that were really
                   // given; a default shown in the help does not count. The names, such as
                   // "--size", must match those that TakeRecordedSettings looks up, and the common
                   // options, --time among them, are in this list too.
                   for (const CLI::Option* option : cmd->get_options())
                     if (option->count()) args->given.insert(option->get_name());
                   return Render(common, *args);
                 }};
}

}  // namespace grazel
