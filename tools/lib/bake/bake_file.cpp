// A bake's image files.
#include "tools/lib/bake/bake_file.h"

#include <algorithm>
#include <string>

#include "tools/lib/bake/bake_record.h"
#include "tools/lib/files/json.h"
#include "tools/lib/session/scene.h"

namespace grazel {

using base::Expected;
using base::Status;

// Turns one frame's bake into finished image files, one per output. BakeToFiles first opens every
// file with its layout and its record, then lets BakeInBands produce bands of rows that the sink
// passes to the matching image, and last collects the clipped counts and closes the files. The
// same index ties outputs, files and images together, and one thread pool serves both baking and
// encoding.
ImageLayout BakeLayout(const BakeFileFormat& format, BakeOutput output) {
  ImageLayout layout;
  layout.width = format.width, layout.height = format.height;
  layout.channels = OutputChannels(output);
  layout.png = EncodingOf(output, format.pngBits);
  layout.exr = format.exr;
  return layout;
}

Expected<std::vector<uint64_t>> BakeToFiles(const HostSession& session, const GrazelMap& map,
                                            TimeValue t, const BakeSettings& settings,
                                            std::span<const BakeOutput> outputs,
                                            const BakeFileFormat& format, int threads,
                                            std::span<OutputFile> files,
                                            const BakeProgress* progress) {
  const size_t n = outputs.size();
  // One pool for the whole bake, its encoding too, no larger than a band's
  // tiles.
  const int bandTiles = ((format.width + kTileSize - 1) / kTileSize) * (kBandRows / kTileSize);
  // A width of 1000 gives 16 tiles across and 2 rows of tiles in a band, so at most 32 threads;
  // the floor of 1 covers a width of 0. Declared before the images, which keep its address, so it
  // is destroyed after them.
  ThreadPool pool(std::min(ThreadCount(threads), std::max(bandTiles, 1)));
  std::vector<ImageFile> images(n);
  for (size_t i = 0; i < n; ++i) {
    ImageLayout layout = BakeLayout(format, outputs[i]);
    // The depth comes from the layout rather than the request, so a pngBits of 0 is recorded as
    // the bits EncodingOf chose.
    const Json recorded = {
        {"output", BakeOutputName(outputs[i])},
        {"size", std::to_string(format.width) + "x" + std::to_string(format.height)},
        {"samples", settings.samples},
        {"frame", t / kTicksPerFrame},
        {"bumpAmount", settings.bumpAmount},
        {"normalConvention", settings.flipGreen ? "directx" : "opengl"},
        {"depth", format.format == ImageFormat::kPng
                      ? std::to_string(layout.png.bits)
                      : std::string(layout.exr == ExrDepth::kHalf ? "half" : "float")}};
    // Set before Open, which takes the layout. The scene is saved anew for each file because its
    // image paths are relative to that file's directory.
    layout.text = {{kBakeRecordKey,
                    BakeRecordText(session, "render", recorded, SaveScene(map, files[i].Path()))}};
    if (Status s = images[i].Open(files[i], format.format, layout, threads, &pool); !s) return s;
  }
  const Status baked = BakeInBands(
      map, settings, outputs, format.width, format.height, pool,
      [&](const Image* bands) {
        // May run on the sink's own thread while the next band bakes; bands arrive one at a time
        // and in order, so the images need no lock here.
        for (size_t i = 0; i < n; ++i)
          if (Status s = images[i].Write(bands[i]); !s) return s;
        return Status();
      },
      progress);
  if (!baked) return baked;
  std::vector<uint64_t> clipped(n);
  for (size_t i = 0; i < n; ++i) {
    // The last band has been written by now, so the count covers the whole image.
    clipped[i] = images[i].ClippedPixels();
    if (Status s = images[i].Close(); !s) return s;
  }
  return clipped;
}

}  // namespace grazel
