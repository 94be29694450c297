// Image targets and the progress bar.
#include "tools/commands/baking.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/lib/files/text_io.h"

namespace grazel {

using base::Expected;
using base::Status;

// The size is read apart from the format, and both must hold before a target is returned, so width
// and height are within 1 to 16384 wherever an ImageTarget made here goes.
Expected<ImageTarget> ReadImageTarget(const std::string& out, const std::string& size) {
  const Expected<ImageFormat> format = ImageFormatOf(out == "-" ? "-.png" : out);
  if (!format) {
    if (out == "-")
      return Status::Fail("cannot write standard output: this build has no PNG support");
    return format.status();
  }
  // The empty test stands before s[0], and the range test before the cast, so the narrowing to int
  // loses nothing.
  const auto side = [](std::string_view s) -> std::optional<int> {
    const std::optional<int64_t> n = ParseInteger(s);
    if (!n || *n < 1 || *n > 16384 || s.empty() || s[0] == '+') return std::nullopt;
    return static_cast<int>(*n);
  };
  // With no 'x' the one side serves for both: "512" gives 512 x 512, "768x384" splits into 768 and
  // 384, and "768x" is refused for its empty height.
  const size_t x = size.find('x');
  const std::string_view text(size);
  const std::optional<int> w = side(text.substr(0, x));
  const std::optional<int> h = x == std::string::npos ? w : side(text.substr(x + 1));
  if (!w || !h)
    return Status::Fail("--size expects W or WxH, each from 1 to 16384, not " + Quoted(size));
  return ImageTarget{*format, *w, *h};
}

Expected<OutputFile> PrepareImage(const std::string& path, ImageFormat format) {
  return OutputFile::Prepare(
      path, format == ImageFormat::kPng ? DashMeans::kStandardOutput : DashMeans::kRefused);
}

Status NoMemoryForImage(const std::string& what, int width, int height, int channels) {
  // The first factor is a double, so the product never runs in int: 16384 x 16384 pixels of 3
  // floats come to 3.00 GiB.
  const double gib = static_cast<double>(width) * height * channels * sizeof(float) / (1 << 30);
  char needs[32];
  std::snprintf(needs, sizeof needs, "%.2f GiB", gib);
  return Status::Fail("out of memory: " + what + " of " + std::to_string(width) + " x " +
                      std::to_string(height) + " needs " + needs + " for its image");
}

ProgressBar::ProgressBar(bool quiet, std::string label)
    : on_(!quiet && ::isatty(2)), label_(std::move(label)) {}

void ProgressBar::End() {
  // drawn_ is -1 while no line is open, so a second End, as from the destructor, prints nothing.
  if (on_ && drawn_ >= 0) std::fputs("\n", stderr);
  drawn_ = -1;
}

void ProgressBar::Draw(int done, int total) {
  constexpr int kWidth = 40;
  // A total of 0 counts as complete, which also avoids the division; 37 of 50 gives 74%, hence 29
  // marks and 11 dots.
  const int percent = total ? done * 100 / total : 100;
  if (percent == drawn_) return;
  drawn_ = percent;
  const int filled = percent * kWidth / 100;
  std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
               std::string(kWidth - filled, '.').c_str(), percent);
  std::fflush(stderr);
}

}  // namespace grazel
