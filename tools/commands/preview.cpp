// grazel preview: the shaded sample sphere and a flat tile, to an image.
#include "tools/lib/bake/preview.h"

#include <memory>
#include <new>

#include "tools/commands/baking.h"
#include "tools/commands/command.h"
#include "tools/lib/bake/bake_record.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/scene.h"

namespace grazel {
namespace {

struct PreviewArgs {
  std::string out, size = "768x384";
  int samples = 4, threads = 0;
  float bumpAmount = 1.0f;
  bool quiet = false;
};

// The size, format and output file are checked before the module is loaded, so a mistyped option
// fails before the slow work.
Status Preview(const CommonOptions& common, const PreviewArgs& args) {
  const Expected<ImageTarget> target = ReadImageTarget(args.out, args.size);
  if (!target) return target.status();
  Expected<OutputFile> out = PrepareImage(args.out, target->format);
  if (!out) return out.status();
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  // The map is brought to the time of --time before the render evaluates it.
  host.map->Update(host.time);
  PreviewSettings settings;
  settings.samples = args.samples;
  settings.bumpAmount = args.bumpAmount;
  Image image;
  // The bar lives inside the try block: when an allocation fails, unwinding destroys it and ends
  // its line before the refusal is returned and can be printed. On success its line ends before
  // the file is written.
  try {
    ProgressBar bar(args.quiet, "preview");
    RenderPreview(*host.map, settings, target->width, target->height, args.threads, image,
                  bar.Callback());
  } catch (const std::bad_alloc&) {
    return NoMemoryForImage("a preview", target->width, target->height, 3);
  }
  // The channel count is taken from the image, so the layout is filled in only after the render.
  ImageLayout layout;
  layout.width = target->width, layout.height = target->height, layout.channels = image.channels;
  // The size is recorded as parsed, so "512" is kept as "512x512". The frame is turned back from
  // ticks: at 160 a frame, time 800 is frame 5.
  const Json recorded = {
      {"size", std::to_string(target->width) + "x" + std::to_string(target->height)},
      {"samples", args.samples},
      {"frame", host.time / kTicksPerFrame},
      {"bumpAmount", args.bumpAmount}};
  // The scene is saved from the map with its edits already applied, so the record holds their
  // result.
  layout.text = {{kBakeRecordKey, BakeRecordText(host.session, "preview", recorded,
                                                 SaveScene(*host.map, args.out))}};
  // Commit comes only after a complete write; each earlier failure returns without it.
  if (Status s = WriteImageFile(*out, target->format, layout, args.threads, image); !s) return s;
  return out->Commit();
}

}  // namespace

Command PreviewCommand(CLI::App& app, CommonOptions& common) {
  // Shared with the callback below, because the options write into these fields after this
  // function returns.
  auto args = std::make_shared<PreviewArgs>();
  CLI::App* cmd =
      app.add_subcommand("preview", "a shaded sample sphere and a flat tile of the map");
  AddCommonOptions(*cmd, common,
                   "\nThe sphere takes the colour output as its diffuse colour and the bump "
                   "output to perturb its normal (N' = normalize(N - a P)), lit by one key "
                   "light over a checker background; u runs with the longitude, v with the "
                   "latitude. Beside it, the flat tile lit the same way.\n"
                   "\nExamples:\n"
                   "  grazel preview --out preview.png\n"
                   "  grazel preview --set numScratches=2000 --set layer=on --map2 checker "
                   "--out p.png\n");
  cmd->add_option("--out", args->out, "the image: .png or .exr (-: PNG to standard output)")
      ->type_name("FILE")
      ->required();
  cmd->add_option("--size", args->size, "pixels, W or WxH")
      ->type_name("W[xH]")
      ->capture_default_str();
  // transform, not check, because IntegerIn rewrites the text: "1e2" reaches the int conversion as
  // "100".
  cmd->add_option("--samples", args->samples, "samples per pixel")
      ->transform(IntegerIn(1, 1024))
      ->capture_default_str();
  cmd->add_option("--threads", args->threads, "threads; 0 for one per core")
      ->transform(IntegerIn(0, 4096))
      ->capture_default_str();
  cmd->add_option("--bump-amount", args->bumpAmount, "a: the normal is normalize(N - a P)")
      ->check(FiniteIn(-1.0e6, 1.0e6))
      ->capture_default_str();
  cmd->add_flag("--quiet", args->quiet, "no progress bar");
  return Command{cmd, [&common, args] { return Preview(common, *args); }};
}

}  // namespace grazel
