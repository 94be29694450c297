// What the commands that bake an image (render, preview) share: the image
// file's format and size, and a progress bar.
#pragma once

#include <string>

#include "base/status.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/files/image_io.h"
#include "tools/lib/files/output_file.h"

namespace grazel {

/// The format of an image file (by its extension) and the size asked.
struct ImageTarget {
  ImageFormat format;
  int width, height;
};

/// The target of `out` at `size` ("W" or "WxH", each 1 to 16384); "-",
/// standard output, takes PNG.
base::Expected<ImageTarget> ReadImageTarget(const std::string& out, const std::string& size);

/// The output file `path` for an image of `format`, checked before the work:
/// "-" is standard output where the format is written as a stream (PNG;
/// OpenEXR seeks).
base::Expected<OutputFile> PrepareImage(const std::string& path, ImageFormat format);

/// The refusal of a bake (`what`: "a preview") whose
/// image of `channels` floats a pixel cannot be had: what it needs.
base::Status NoMemoryForImage(const std::string& what, int width, int height, int channels);

/// A progress bar on standard error, drawn only when it is a terminal. It
/// holds a line of its own: End (or the destructor) ends that line before
/// anything else is printed.
class ProgressBar {
 public:
  ProgressBar(bool quiet, std::string label);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar() { End(); }

  /// The callback for a bake, or null when nothing is drawn.
  const BakeProgress* Callback() { return on_ ? &callback_ : nullptr; }
  void SetLabel(std::string label) { label_ = std::move(label); }
  /// Ends the bar's line, if one is drawn, so that what is printed next
  /// starts a line of its own; a later bake draws a new bar.
  void End();

 private:
  void Draw(int done, int total);

  bool on_;
  std::string label_;
  int drawn_ = -1;
  BakeProgress callback_ = [this](int done, int total) { Draw(done, total); };
};

}  // namespace grazel
