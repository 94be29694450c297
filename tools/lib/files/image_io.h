// Image files: float images written band by band as a bake finishes its
// rows (PNG with its levels and deflate worked out on every thread, OpenEXR
// with its own threads), chosen by the file's extension, and the text they
// carry read back. A writer holds no more of the image than the band it is
// given.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/files/output_file.h"

namespace grazel {

class ThreadPool;

enum class ImageFormat { kPng, kExr };

/// How PNG stores a float channel: the value v as the level
/// round(clamp((v - low) / (high - low), 0, 1) (2^bits - 1)), NaN as 0, the
/// sRGB transfer function applied first to the colour channels (not alpha)
/// of an sRGB image. Values outside [low, high] are clipped, and counted.
struct PngEncoding {
  int bits = 8;                   ///< 8 or 16
  bool srgb = true;               ///< sRGB-encoded, or linear
  float low = 0.0f, high = 1.0f;  ///< the values of the lowest and highest level
};

/// The usual encodings: colour pictures, and data maps in [0, 1].
inline constexpr PngEncoding kSrgb8{8, true, 0.0f, 1.0f};
inline constexpr PngEncoding kLinear16{16, false, 0.0f, 1.0f};

/// How PNG stores an output at `bits` (0: the output's own depth): colour
/// and mono as 8-bit sRGB pictures, the data maps as 16-bit linear levels,
/// the bump's signed slopes over [-32, 32], which holds every slope of the
/// defaults and those of finer bakes but for the steepest few.
PngEncoding EncodingOf(BakeOutput output, int bits = 0);

/// How OpenEXR stores a float channel.
enum class ExrDepth { kHalf, kFloat };

/// One entry of an image's metadata: a PNG iTXt chunk (`key` its keyword,
/// 1 to 79 printable Latin-1 characters), an OpenEXR string attribute.
struct ImageText {
  std::string key, value;
};

/// What an image file holds, known before its first row.
struct ImageLayout {
  int width = 0, height = 0;
  int channels = 0;  ///< 1 grey (Y), 3 RGB, 4 RGBA
  PngEncoding png;
  ExrDepth exr = ExrDepth::kFloat;
  std::vector<ImageText> text;
};

/// The format of `path` by its extension (.png or .exr, any case); refused
/// for another extension, or a format this build goes without.
base::Expected<ImageFormat> ImageFormatOf(const std::string& path);

/// Writes one image file from its rows, top to bottom. Where memory runs
/// out, in the writer or in a library it writes through, std::bad_alloc is
/// thrown (each caller words that as it words every other want of memory);
/// the Status tells what else failed, in the writer's words.
///
/// PNG: levels by PngEncoding (SrgbLevel for 8-bit sRGB, SrgbLevelOf or
/// LinearLevel otherwise), with sRGB, gAMA and cHRM chunks for sRGB and a
/// gamma of 1 for linear levels, then the text as iTXt. The rows are cut
/// into strips of a fixed number of rows chosen by the image's size alone;
/// each strip is filtered and deflated on its own thread (primed with the
/// 32 KB before it) and the strips are joined into one zlib stream, so the
/// file is the same on any number of threads. OpenEXR: channels Y or R G B
/// [A] as half or float, zip-compressed, the text as string attributes;
/// the library's thread pool compresses.
class ImageWriter {
 public:
  virtual ~ImageWriter() = default;

  /// Writes the rows of `band` (ImageLayout's width and channels), which
  /// follow those written so far; every band but the last is a multiple of
  /// kTileSize rows high.
  virtual base::Status Write(const Image& band) = 0;

  /// Ends the file once all its rows are written; the caller closes it.
  virtual base::Status Finish() = 0;

  /// Pixels written so far with a value the file cannot hold (outside a
  /// PNG's [low, high], NaN included; beyond a half's range), which are
  /// clipped.
  virtual uint64_t ClippedPixels() const = 0;
};

/// A writer of `layout` into `file`, open for writing at its start and left
/// open; `name` is the path to name in messages, `threads` the threads to
/// encode on (0: one per core), on `pool` where one is given (the PNG
/// writer; the OpenEXR library keeps a pool of its own).
base::Expected<std::unique_ptr<ImageWriter>> OpenImageWriter(std::FILE* file,
                                                             const std::string& name,
                                                             ImageFormat format,
                                                             const ImageLayout& layout, int threads,
                                                             ThreadPool* pool = nullptr);

/// An image file being written into an OutputFile: Open opens it (its
/// temporary, or standard output) and writes the image's head, Write its
/// rows, Close its end, then closes it for the caller's Commit. One dropped
/// before Close leaves `out` to be discarded.
class ImageFile {
 public:
  /// Opens `out` for `layout` in `format`, encoded on `threads` threads (on
  /// `pool`, where given, as OpenImageWriter).
  base::Status Open(OutputFile& out, ImageFormat format, const ImageLayout& layout, int threads,
                    ThreadPool* pool = nullptr);
  base::Status Write(const Image& band) { return writer_->Write(band); }
  uint64_t ClippedPixels() const { return writer_->ClippedPixels(); }
  /// Ends the file and closes `out`.
  base::Status Close();

 private:
  OutputFile* out_ = nullptr;
  std::unique_ptr<ImageWriter> writer_;
};

/// Writes the whole `image` into `out` (opened and closed here, for the
/// caller's Commit).
base::Status WriteImageFile(OutputFile& out, ImageFormat format, const ImageLayout& layout,
                            int threads, const Image& image);

/// `image` encoded as WriteImageFile writes it (without text), into
/// `bytes`: in memory, no file is touched.
base::Status EncodeImage(ImageFormat format, const Image& image, const PngEncoding& encoding,
                         std::string& bytes);

/// The text entry `key` of the image file `path` (a PNG's tEXt, zTXt or
/// iTXt chunk, an OpenEXR string attribute); refused when the file cannot
/// be read, is not an image of its extension's format or has no such entry.
base::Expected<std::string> ReadImageText(const std::string& path, const std::string& key);

}  // namespace grazel
