// PNG and OpenEXR writers.
#include "tools/lib/image_io.h"

#ifdef TOOL_WITH_EXR
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#endif
#ifdef TOOL_WITH_PNG
#include <png.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "tools/lib/text_io.h"

namespace grazel {

using hostrt::Expected;
using hostrt::Status;

namespace {

Status CannotWrite(const std::string& name, const std::string& why) {
  return Status::Fail("cannot write '" + name + "': " + why);
}

// The sRGB transfer curve: a straight line near black, a power curve above it. PngLevel clamps to
// 0..1 before calling, so neither branch sees a value outside that range. Linear 0.5 becomes about
// 0.7354, which is level 188 of 255.
double SrgbEncode(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

#ifdef TOOL_WITH_PNG
// Handed to libpng as its error pointer. The text is copied into a fixed array so that it is still
// readable after the jump out of libpng.
struct PngError {
  char message[200] = "";
};

// libpng requires that an error handler does not return, so this one jumps back to the setjmp in
// EncodePng. A message longer than 199 characters is cut.
extern "C" void OnPngError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

// Given so that warnings are dropped; with a null handler libpng would print them to stderr.
extern "C" void OnPngWarning(png_structp, png_const_charp) {}

extern "C" void AppendPngBytes(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
// A string needs no flushing, but passing null would select libpng's default flush, which takes
// the I/O pointer for a FILE*.
extern "C" void FlushNothing(png_structp) {}

/// Encodes `image` into the open file `f`, or onto `bytes` when `f` is null.
Status EncodePng(std::FILE* f, std::string* bytes, const std::string& name, const Image& image,
                 PngEncoding encoding) {
  const bool deep = encoding != PngEncoding::kSrgb8;
  const int size = deep ? 2 : 1;
  // Bytes in a row: 100 pixels of 3 channels at 16 bits take 100 * 3 * 2 = 600.
  const size_t rowSize =
      static_cast<size_t>(image.width) * static_cast<size_t>(image.channels * size);
  // Levels first, so that nothing but libpng's own calls runs under setjmp.
  std::vector<png_byte> data(rowSize * static_cast<size_t>(image.height));
  png_byte* b = data.data();
  const size_t values = image.pixels.size();
  // The buffer is sized from the dimensions but filled by the count of pixels, so `pixels` must
  // hold width * height * channels values.
  for (size_t i = 0; i < values; ++i) {
    const bool alpha = image.channels == 4 && i % 4 == 3;
    const unsigned level = PngLevel(image.pixels[i], encoding, alpha);
    // PNG stores 16-bit samples high byte first: level 32768 (0x8000) goes out as 0x80, 0x00.
    if (deep) *b++ = static_cast<png_byte>(level >> 8);
    *b++ = static_cast<png_byte>(level & 0xff);
  }
  // png_write_image takes one pointer per row; these point into `data`, which must not be resized
  // from here on.
  std::vector<png_bytep> rows(static_cast<size_t>(image.height));
  for (size_t y = 0; y < rows.size(); ++y) rows[y] = data.data() + rowSize * y;

  PngError error;
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, OnPngError, OnPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    return CannotWrite(name, "out of memory");
  }
  // Returns 0 at first, and nonzero when OnPngError jumps here. The objects with destructors are
  // all built above, so the jump skips none, and `png` and `info` are not changed after this call,
  // so they still hold their values.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return CannotWrite(name, error.message);
  }
  // Indexed by the channel count, 1 to 4; entry 0 only fills the place.
  static constexpr int kColorTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                                        PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  if (f)
    png_init_io(png, f);
  else
    png_set_write_fn(png, bytes, AppendPngBytes, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), deep ? 16 : 8, kColorTypes[image.channels],
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Tells readers how to decode the levels: gamma 1.0 for the linear 16-bit ones, the sRGB chunks
  // for 8-bit. Must come before png_write_info, which writes these chunks.
  if (deep)
    png_set_gAMA(png, info, 1.0);
  else
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return {};
}

Status WritePng(const std::string& file, const std::string& name, const Image& image,
                PngEncoding encoding) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return CannotWrite(name, std::strerror(errno));
  Status written = EncodePng(f, nullptr, name, image, encoding);
  // fclose writes out what is still buffered, so a full disk may show only here. The file is
  // closed either way, and an earlier encoding error is the one reported.
  if (std::fclose(f) != 0 && written.ok()) return CannotWrite(name, std::strerror(errno));
  return written;
}

Status PngBytes(const Image& image, PngEncoding encoding, std::string& bytes) {
  bytes.clear();
  return EncodePng(nullptr, &bytes, "the image", image, encoding);
}

#else
Status WritePng(const std::string&, const std::string& name, const Image&, PngEncoding) {
  return CannotWrite(name, "this build has no PNG support");
}
Status PngBytes(const Image&, PngEncoding, std::string&) {
  return Status::Fail("this build has no PNG support");
}
#endif

#ifdef TOOL_WITH_EXR
/// An OpenEXR stream onto a string.
class StringStream : public Imf::OStream {
 public:
  explicit StringStream(std::string& bytes) : Imf::OStream("the image"), bytes_(bytes) {}
  // Writes at the current position, which seekp may have moved back. The string grows first, so
  // that replace overwrites in place: with 100 bytes held and the position at 90, writing 20 gives
  // 110 bytes.
  void write(const char c[], int n) override {
    const size_t count = static_cast<size_t>(n);
    if (at_ + count > bytes_.size()) bytes_.resize(at_ + count);
    bytes_.replace(at_, count, c, count);
    at_ += count;
  }
  uint64_t tellp() override { return at_; }
  void seekp(uint64_t pos) override { at_ = static_cast<size_t>(pos); }

 private:
  std::string& bytes_;
  size_t at_ = 0;
};

/// Writes `image` to the file `file`, or onto `bytes` when `file` is null.
Status EncodeExr(const char* file, std::string* bytes, const std::string& name,
                 const Image& image) {
  // Indexed by the channel count; only 1, 3 and 4 have names.
  static const char* const kNames[][4] = {{}, {"Y"}, {}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
  try {
    Imf::Header header(image.width, image.height);
    header.compression() = Imf::ZIP_COMPRESSION;
    Imf::FrameBuffer frame;
    // The channels are interleaved floats: for 3 channels and a width of 100, xStride is 12 bytes
    // and yStride 1200, and channel c starts 4 * c bytes in.
    const size_t xStride = sizeof(float) * static_cast<size_t>(image.channels);
    const size_t yStride = xStride * static_cast<size_t>(image.width);
    // The library takes a mutable base for reading and writing alike; it
    // only reads here.
    char* base = reinterpret_cast<char*>(const_cast<float*>(image.pixels.data()));
    for (int c = 0; c < image.channels; ++c) {
      const char* channel = kNames[image.channels][c];
      header.channels().insert(channel, Imf::Channel(Imf::FLOAT));
      frame.insert(channel, Imf::Slice(Imf::FLOAT, base + sizeof(float) * static_cast<size_t>(c),
                                       xStride, yStride));
    }
    // `stream` is declared before `out` so that it is destroyed after it: the OutputFile may still
    // write to its stream while being destroyed.
    std::optional<StringStream> stream;
    std::optional<Imf::OutputFile> out;
    if (file) {
      out.emplace(file, header);
    } else {
      stream.emplace(*bytes);
      out.emplace(*stream, header);
    }
    out->setFrameBuffer(frame);
    out->writePixels(image.height);
  } catch (const std::exception& e) {
    return CannotWrite(name, e.what());
  }
  return {};
}
Status WriteExr(const std::string& file, const std::string& name, const Image& image) {
  return EncodeExr(file.c_str(), nullptr, name, image);
}
Status ExrBytes(const Image& image, std::string& bytes) {
  bytes.clear();
  return EncodeExr(nullptr, &bytes, "the image", image);
}
#else
Status WriteExr(const std::string&, const std::string& name, const Image&) {
  return CannotWrite(name, "this build has no EXR support");
}
Status ExrBytes(const Image&, std::string&) { return Status::Fail("this build has no EXR support"); }
#endif

}  // namespace

// A known extension whose library is not built in gets its own message, apart from that for an
// unknown extension.
Expected<ImageFormat> ImageFormatOf(const std::string& path) {
  struct Known {
    const char* extension;
    ImageFormat format;
    bool built;
    const char* name;
  };
  static constexpr Known kFormats[] = {
#ifdef TOOL_WITH_PNG
      {".png", ImageFormat::kPng, true, "PNG"},
#else
      {".png", ImageFormat::kPng, false, "PNG"},
#endif
#ifdef TOOL_WITH_EXR
      {".exr", ImageFormat::kExr, true, "EXR"},
#else
      {".exr", ImageFormat::kExr, false, "EXR"},
#endif
  };
  for (const Known& k : kFormats) {
    if (!HasExtension(path, k.extension)) continue;
    if (!k.built) return CannotWrite(path, std::string("this build has no ") + k.name + " support");
    return k.format;
  }
  return Status::Fail("cannot tell the image format of '" + path + "': name a .png or .exr file");
}

unsigned PngLevel(float v, PngEncoding encoding, bool alpha) {
  double x = v;
  // Maps -1..1 to 0..1 before the clamp, which would otherwise flatten the negative half: -1 gives
  // level 0, 0 gives 32768 and 1 gives 65535.
  if (encoding == PngEncoding::kSigned16) x = x * 0.5 + 0.5;
  // NaN is tested apart because clamp would pass it through, and lround has no defined result for
  // it.
  x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
  if (encoding == PngEncoding::kSrgb8) {
    // Alpha stays linear: 0.5 is level 128 as alpha but 188 as colour.
    if (!alpha) x = SrgbEncode(x);
    return static_cast<unsigned>(std::lround(x * 255.0));
  }
  return static_cast<unsigned>(std::lround(x * 65535.0));
}

// `file` is the path opened, `name` the one shown in messages. `encoding` has no effect on EXR,
// which stores the floats as they are.
Status WriteImage(const std::string& file, const std::string& name, ImageFormat format,
                       const Image& image, PngEncoding encoding) {
  return format == ImageFormat::kExr ? WriteExr(file, name, image)
                                     : WritePng(file, name, image, encoding);
}

Status EncodeImage(ImageFormat format, const Image& image, PngEncoding encoding,
                   std::string& bytes) {
  return format == ImageFormat::kExr ? ExrBytes(image, bytes) : PngBytes(image, encoding, bytes);
}

// Only kBump gets the encoding that keeps negative values; under the other two, PngLevel clamps
// them to 0.
PngEncoding EncodingOf(BakeOutput output) {
  switch (output) {
    case BakeOutput::kColor:
    case BakeOutput::kMono:
      return PngEncoding::kSrgb8;
    case BakeOutput::kBump:
      return PngEncoding::kSigned16;
    case BakeOutput::kCoverage:
    case BakeOutput::kHeight:
    case BakeOutput::kNormal:
      break;
  }
  return PngEncoding::kLinear16;
}

}  // namespace grazel
