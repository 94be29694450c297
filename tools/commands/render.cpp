// grazel render: one output baked over the unit tile, to a PNG or EXR file,
// or one file a frame.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>

#include "tools/commands/baking.h"
#include "tools/commands/command.h"
#include "tools/lib/text_io.h"

namespace grazel {
namespace {

struct RenderArgs {
  std::string out, output = "color", size = "1024", frames, convention = "opengl";
  int samples = 4, threads = 0;
  float bumpAmount = 1.0f;
  bool quiet = false;
};

/// "name.png" for frame 12 as "name_0012.png".
std::string FramePath(const std::string& path, int64_t frame) {
  const std::filesystem::path p(path);
  char number[32];
  std::snprintf(number, sizeof number, "_%04lld", static_cast<long long>(frame));
  return (p.parent_path() / (p.stem().string() + number + p.extension().string())).string();
}

/// A file to write and its frame (none: the frame of --time).
struct Shot {
  std::string path;
  std::optional<int64_t> frame;
};

/// The files to write: one, or one a frame of --frames A:B.
Expected<std::vector<Shot>> ReadShots(const RenderArgs& args) {
  if (args.frames.empty()) return std::vector<Shot>{Shot{args.out, std::nullopt}};
  const std::vector<std::string_view> ends = SplitAt(args.frames, ':');
  std::optional<int64_t> a, b;
  if (ends.size() == 2) a = ParseInteger(ends[0]), b = ParseInteger(ends[1]);
  if (!a || !b || *a > *b || !FrameTime(*a) || !FrameTime(*b))
    return Status::Fail("--frames expects A:B, two frames with A <= B, not " +
                        Quoted(args.frames));
  std::vector<Shot> shots;
  for (int64_t f = *a; f <= *b; ++f) shots.push_back(Shot{FramePath(args.out, f), f});
  return shots;
}

Status Render(const CommonOptions& common, const RenderArgs& args) {
  const Expected<ImageTarget> target = ReadImageTarget(args.out, args.size);
  if (!target) return target.status();
  const Expected<std::vector<Shot>> shots = ReadShots(args);
  if (!shots) return shots.status();

  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  GrazelMap& map = *host.map;
  BakeSettings settings;
  settings.output = static_cast<BakeOutput>(
      std::find(std::begin(kBakeOutputNames), std::end(kBakeOutputNames), args.output) -
      std::begin(kBakeOutputNames));
  settings.samples = args.samples;
  settings.bumpAmount = args.bumpAmount;
  settings.flipGreen = args.convention == "directx";

  // Every file goes under a temporary name first; all appear at the end.
  PendingOutputs outputs;
  ProgressBar bar(args.quiet, "render");
  Image image;
  Interval baked;  // where the last image holds; empty before the first
  baked.SetEmpty();
  for (const Shot& shot : *shots) {
    const Expected<std::string> temp = outputs.Add(shot.path);
    if (!temp) return temp.status();
    const TimeValue t = shot.frame ? *FrameTime(*shot.frame) : host.time;
    // A map that does not change from one frame to the next is baked once.
    if (!baked.InInterval(t)) {
      if (shot.frame) bar.SetLabel("render frame " + std::to_string(*shot.frame));
      baked = map.Update(t);
      Bake(map, settings, target->width, target->height, args.threads, image, bar.Callback());
    }
    if (Status s = WriteImage(*temp, shot.path, target->format, image, EncodingOf(settings.output));
        !s)
      return s;
  }
  return outputs.Commit();
}

}  // namespace

Command RenderCommand(CLI::App& app, CommonOptions& common) {
  auto args = std::make_shared<RenderArgs>();
  CLI::App* cmd = app.add_subcommand("render", "bake the unit tile of one output to an image");
  AddCommonOptions(
      *cmd, common,
      "\nOutputs: color (r g b a) and mono as the map gives them; coverage straight "
      "from the pattern at the UV point the UV generator gives; height = 1 - "
      "coverage; bump the perturbation vector (x y z); normal a tangent-space "
      "normal map: each sample's n = normalize(-a P.x, -a P.y, 1) with P the "
      "perturbation and a = --bump-amount, the pixel's the normalized sum of its "
      "samples', y negated for --normal-convention directx, stored as n x 0.5 + "
      "0.5 (OpenGL convention: green points up the tile, v).\n"
      "Samples: N per pixel at ((k + 1/2)/N, R(k) + 2^-(m+1)) of the pixel, R the "
      "base-2 radical inverse and 2^m the least power of two >= N (a Hammersley "
      "set), each with filter widths of 1/sqrt(N) pixel; the pixel is their mean.\n"
      "Files: PNG 8-bit sRGB for color and mono, 16-bit linear for coverage, height "
      "and normal, 16-bit x 0.5 + 0.5 for bump; OpenEXR 32-bit float as computed.\n"
      "\nExamples:\n"
      "  grazel render --out scratches.png\n"
      "  grazel render --output normal --normal-convention directx --out n.png\n"
      "  grazel render --output coverage --size 512 --samples 16 --out c.exr\n"
      "  grazel render --key seed@0=1 --key seed@24=2 --frames 0:24 --out s.png\n");
  cmd->add_option("--out", args->out, "the image: .png or .exr")->type_name("FILE")->required();
  cmd->add_option("--output", args->output, "what to bake")
      ->check(CLI::IsMember(std::vector<std::string>(std::begin(kBakeOutputNames),
                                                     std::end(kBakeOutputNames))))
      ->capture_default_str();
  cmd->add_option("--size", args->size, "pixels, W or WxH")
      ->type_name("W[xH]")
      ->capture_default_str();
  cmd->add_option("--samples", args->samples, "samples per pixel, stratified in the pixel")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  cmd->add_option("--threads", args->threads, "threads; 0 for one per core")
      ->check(CLI::Range(0, 4096))
      ->capture_default_str();
  cmd->add_option("--frames", args->frames, "one file a frame, name_0012.png")->type_name("A:B");
  cmd->add_option("--normal-convention", args->convention, "green up (opengl) or down")
      ->check(CLI::IsMember({"opengl", "directx"}))
      ->capture_default_str();
  cmd->add_option("--bump-amount", args->bumpAmount, "a, the normal map's slope factor")
      ->check(CLI::Range(-1.0e6, 1.0e6))
      ->capture_default_str();
  cmd->add_flag("--quiet", args->quiet, "no progress bar");
  return Command{cmd, [&common, args] { return Render(common, *args); }};
}

}  // namespace grazel
