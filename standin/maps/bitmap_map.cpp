// The image map: reading PNG files through libpng, bilinear sampling and the
// lifecycle around the UV generator it owns.
#include "standin/maps/bitmap_map.h"

#ifdef HOST_WITH_PNG
#include <png.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "standin/modules/module_loader.h"

namespace {

/// A decoded image: rows from the top, left to right.
struct Image {
  int width = 0, height = 0;
  std::vector<AColor> texels;
};

class BitmapMapClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL) override { return static_cast<Animatable*>(new (std::nothrow) BitmapMap()); }
  const MCHAR* ClassName() override { return L"Bitmap"; }
  const MCHAR* NonLocalizedClassName() override { return L"Bitmap"; }
  const MCHAR* InternalName() override { return L"Bitmap"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return BitmapMap::kClassID; }
  const MCHAR* Category() override { return TEXMAP_CAT_2D; }
};

BitmapMapClassDesc bitmapDesc;
hostrt::BuiltinClass bitmapBuiltin(&bitmapDesc);

#ifdef _WIN32
// GCC exports the inline constants of an exported class only from a library
// that takes their address itself; programs that bind one to a reference
// import it.
[[gnu::used]] const void* const exportedConstants[] = {&BitmapMap::kClassID, &BitmapMap::kBumpScale,
                                                       &BitmapMap::kMaxTexels};
#endif

// ---- PNG decoding ----------------------------------------------------------------

#ifdef HOST_WITH_PNG

/// The decoded file: 8 or 16 bits per channel, always RGBA, rows from the top.
struct Decoded {
  png_uint_32 width = 0, height = 0;
  int bitDepth = 8;
  std::vector<png_byte> bytes;
  std::vector<png_bytep> rows;
};

/// What libpng reported before it gave up.
struct PngFailure {
  char message[200] = "";
};

void OnPngError(png_structp png, png_const_charp message) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", message);
  png_longjmp(png, 1);
}

// A warning (an odd ancillary chunk, say) does not stop the read.
void OnPngWarning(png_structp, png_const_charp) {}

/// PNG bytes held in memory, read front to back.
struct PngBytes {
  const png_byte* data;
  size_t size, at = 0;
};

void ReadPngBytes(png_structp png, png_bytep to, png_size_t count) {
  auto* bytes = static_cast<PngBytes*>(png_get_io_ptr(png));
  if (count > bytes->size - bytes->at) png_error(png, "the image ends early");
  std::memcpy(to, bytes->data + bytes->at, count);
  bytes->at += count;
}

/// Rows decoded, or texels converted, between looks at a stop.
constexpr png_uint_32 kStopBand = 256;

bool Stopped(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

/// Decodes the open file, or the bytes when `file` is null, their 8
/// signature bytes already read and checked; gives up ("stopped") between
/// bands of rows once `stop`, when given, is set. libpng reports errors by
/// longjmp back here, so this frame holds plain values only (everything
/// with a destructor lives in the caller's `out`), and the jump skips no
/// destructor.
bool DecodePng(std::FILE* file, PngBytes* bytes, Decoded& out, PngFailure& failure,
               const std::atomic<bool>* stop) {
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, OnPngError, OnPngWarning);
  if (!png) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (file)
    png_init_io(png, file);
  else
    png_set_read_fn(png, bytes, ReadPngBytes);
  png_set_sig_bytes(png, 8);
  png_read_info(png, info);

  // Every layout becomes RGBA of 8 or 16 bits, values as stored.
  const int colorType = png_get_color_type(png, info);
  const bool hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (hasTrns) png_set_tRNS_to_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !hasTrns)
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bitDepth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  if (static_cast<long long>(out.width) * out.height > BitmapMap::kMaxTexels) {
    std::snprintf(failure.message, sizeof failure.message, "image of %u x %u texels is too large",
                  static_cast<unsigned>(out.width), static_cast<unsigned>(out.height));
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (rowBytes != size_t{out.width} * 4 * (out.bitDepth / 8)) {
    std::snprintf(failure.message, sizeof failure.message, "unexpected pixel layout");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    out.bytes.resize(rowBytes * out.height);
    out.rows.resize(out.height);
  } catch (const std::bad_alloc&) {
    std::snprintf(failure.message, sizeof failure.message, "out of memory");
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < out.height; ++y) out.rows[y] = out.bytes.data() + rowBytes * y;
  // As png_read_image reads, pass by pass, in bands.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < out.height; y += kStopBand) {
      if (Stopped(stop)) png_error(png, "stopped");
      png_read_rows(png, out.rows.data() + y, nullptr, std::min(kStopBand, out.height - y));
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

/// Closes the file however the read ends.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

/// The decoded image as texels: values as stored, scaled to [0, 1]; `name`
/// (quoted) says which in a failure.
base::Expected<Image> ToImage(const Decoded& decoded, const std::string& name,
                              const std::atomic<bool>* stop = nullptr) {
  using base::Status;
  if (decoded.width == 0 || decoded.height == 0) return Status::Fail(name + " holds no texels");
  // Values as stored, scaled to [0, 1].
  const size_t count = size_t{decoded.width} * decoded.height;
  Image image;
  try {
    image.texels.resize(count);
  } catch (const std::bad_alloc&) {
    return Status::Fail("cannot read PNG " + name + ": out of memory");
  }
  std::vector<AColor>& texels = image.texels;
  const png_byte* b = decoded.bytes.data();
  const size_t band = size_t{kStopBand} * decoded.width;
  for (size_t start = 0; start < count; start += band) {
    if (Stopped(stop)) return Status::Fail("cannot read PNG " + name + ": stopped");
    const size_t end = std::min(count, start + band);
    if (decoded.bitDepth == 16) {
      for (size_t i = start; i < end; ++i, b += 8) {
        auto at = [&](int c) {
          return static_cast<float>((b[2 * c] << 8) | b[2 * c + 1]) / 65535.0f;
        };
        texels[i] = AColor(at(0), at(1), at(2), at(3));
      }
    } else {
      for (size_t i = start; i < end; ++i, b += 4) {
        auto at = [&](int c) { return static_cast<float>(b[c]) / 255.0f; };
        texels[i] = AColor(at(0), at(1), at(2), at(3));
      }
    }
  }
  image.width = static_cast<int>(decoded.width);
  image.height = static_cast<int>(decoded.height);
  return image;
}

/// The file at `path` open for reading, when it names a kind of file that
/// `opening` takes; what it does not take is refused by name, unopened.
base::Expected<std::FILE*> OpenImage(const std::string& path, BitmapMap::Opening opening) {
  using base::Status;
  namespace fs = std::filesystem;
  const std::string name = "'" + path + "'";
  std::error_code ec;
  const fs::file_type type = fs::status(path, ec).type();
  if (ec || type == fs::file_type::not_found)
    return Status::Fail("cannot open " + name + ": " + std::strerror(ec ? ec.value() : ENOENT));
  const bool pipe = opening == BitmapMap::Opening::kRegularFileOrPipe;
  if (type != fs::file_type::regular && !(pipe && type == fs::file_type::fifo)) {
    struct Kind {
      fs::file_type type;
      const char* what;
    };
    static constexpr Kind kKinds[] = {{fs::file_type::directory, "it is a directory"},
                                      {fs::file_type::character, "it is a device"},
                                      {fs::file_type::block, "it is a device"},
                                      {fs::file_type::fifo, "it is a FIFO"},
                                      {fs::file_type::socket, "it is a socket"}};
    const char* what = "it is not a regular file";
    for (const Kind& k : kKinds)
      if (k.type == type) what = k.what;
    return Status::Fail("cannot read " + name + ": " + what);
  }
#ifdef _WIN32
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return Status::Fail("cannot open " + name + ": " + std::strerror(errno));
  return file;
#else
  // What the name leads to may change after the look above: a file opened
  // without waiting, then held to what it must be.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (pipe ? 0 : O_NONBLOCK));
  if (fd < 0) return Status::Fail("cannot open " + name + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || (pipe && S_ISFIFO(st.st_mode)))) {
    ::close(fd);
    return Status::Fail("cannot read " + name + ": it is not a regular file");
  }
  if (!pipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    return Status::Fail("cannot open " + name + ": " + std::strerror(err));
  }
  return file;
#endif
}

/// The image at `path`, or why it cannot be read.
base::Expected<Image> ReadPng(const std::string& path, BitmapMap::Opening opening) {
  using base::Status;
  const std::string name = "'" + path + "'";
  base::Expected<std::FILE*> opened = OpenImage(path, opening);
  if (!opened) return opened.status();
  std::unique_ptr<std::FILE, FileCloser> file(*opened);
  png_byte signature[8];
  const size_t got = std::fread(signature, 1, sizeof signature, file.get());
  if (std::ferror(file.get()))
    return Status::Fail("cannot read " + name + ": " + std::strerror(errno));
  if (got != sizeof signature || png_sig_cmp(signature, 0, sizeof signature) != 0)
    return Status::Fail(name + " is not a PNG file");
  // The rest is read from here on: a pipe or FIFO cannot go back.

  Decoded decoded;
  PngFailure failure;
  if (!DecodePng(file.get(), nullptr, decoded, failure, nullptr))
    return Status::Fail("cannot read PNG " + name + ": " + failure.message);
  return ToImage(decoded, name);
}

/// The PNG file `png` held in memory, named `name`, or why it cannot be read.
base::Expected<Image> DecodePngBytes(std::string_view png, const std::string& name,
                                     const std::atomic<bool>* stop) {
  using base::Status;
  const std::string quoted = "'" + name + "'";
  PngBytes bytes{reinterpret_cast<const png_byte*>(png.data()), png.size(), 8};
  if (png.size() < 8 || png_sig_cmp(bytes.data, 0, 8) != 0)
    return Status::Fail(quoted + " is not a PNG file");
  Decoded decoded;
  PngFailure failure;
  if (!DecodePng(nullptr, &bytes, decoded, failure, stop))
    return Status::Fail("cannot read PNG " + quoted + ": " + failure.message);
  return ToImage(decoded, quoted, stop);
}

#else

/// A build without libpng (the Windows one) reads no file at all.
base::Expected<Image> ReadPng(const std::string& path, BitmapMap::Opening) {
  return base::Status::Fail("cannot read '" + path + "': this build has no PNG support");
}

base::Expected<Image> DecodePngBytes(std::string_view, const std::string& name,
                                     const std::atomic<bool>*) {
  return base::Status::Fail("cannot read '" + name + "': this build has no PNG support");
}

#endif  // HOST_WITH_PNG

/// x - floor(x) in double, in [0, 1]: the repeat of the image.
double Repeat(float x) { return static_cast<double>(x) - std::floor(static_cast<double>(x)); }

AColor Lerp(AColor a, AColor b, float t) {
  const float s = 1.0f - t;
  return AColor(a.r * s + b.r * t, a.g * s + b.g * t, a.b * s + b.b * t, a.a * s + b.a * t);
}

}  // namespace

ClassDesc2* GetBitmapMapDesc() { return &bitmapDesc; }

BitmapMap::BitmapMap() = default;

base::Expected<BitmapMap*> BitmapMap::Load(const std::string& path, Opening opening) {
  auto* map = new (std::nothrow) BitmapMap();
  if (!map) return base::Status::Fail("cannot read PNG '" + path + "': out of memory");
  if (const base::Status read = map->Read(path, opening); !read) {
    map->DeleteThis();
    return read;
  }
  return map;
}

base::Status BitmapMap::Read(const std::string& path, Opening opening) {
  base::Expected<Image> image = ReadPng(path, opening);
  if (!image) return image.status();
  Show(path, image->width, image->height, std::move(image->texels), nullptr);
  return base::Status();
}

base::Status BitmapMap::Decode(std::string_view png, const std::string& path,
                               const std::atomic<bool>* stop) {
  base::Expected<Image> image = DecodePngBytes(png, path, stop);
  if (!image) return image.status();
  std::shared_ptr<const std::string> bytes;
  try {
    bytes = std::make_shared<const std::string>(png);
  } catch (const std::bad_alloc&) {
    return base::Status::Fail("cannot read PNG '" + path + "': out of memory");
  }
  Show(path, image->width, image->height, std::move(image->texels), std::move(bytes));
  return base::Status();
}

void BitmapMap::Share(const BitmapMap& other, const std::string& path) {
  path_ = path;
  width_ = other.width_;
  height_ = other.height_;
  texels_ = other.texels_;
  png_ = other.png_;
}

void BitmapMap::Show(const std::string& path, int width, int height, Texels texels,
                     std::shared_ptr<const std::string> png) {
  path_ = path;
  width_ = width;
  height_ = height;
  texels_ = std::make_shared<const Texels>(std::move(texels));
  png_ = std::move(png);
}

void BitmapMap::GetClassName(MSTR& s, bool) const { s = L"Bitmap"; }

ReferenceTarget* BitmapMap::Clone(RemapDir& remap) {
  auto* copy = new (std::nothrow) BitmapMap();
  if (!copy) return nullptr;
  copy->path_ = path_;
  copy->width_ = width_;
  copy->height_ = height_;
  copy->texels_ = texels_;
  copy->png_ = png_;
  FinishClone(copy, remap);
  return copy;
}

AColor BitmapMap::Bilinear(float u, float v) const {
  const double fu = Repeat(u);
  const double fv = Repeat(v);
  if (!texels_ || !(fu >= 0.0 && fu <= 1.0 && fv >= 0.0 && fv <= 1.0))
    return AColor(0.0f, 0.0f, 0.0f, 0.0f);
  // Texel centres sit at (i + 0.5) / width; fu in [0, 1] puts x in
  // [-0.5, width - 0.5], so the left texel is -1 (the last, repeated) to
  // width - 1.
  const float x = static_cast<float>(fu * width_) - 0.5f;
  const float y = static_cast<float>(fv * height_) - 0.5f;
  const float x0 = std::floor(x);
  const float y0 = std::floor(y);
  const int i0 = (static_cast<int>(x0) + width_) % width_;
  const int i1 = (i0 + 1) % width_;
  // Rows count from the top in the file and from the bottom in v.
  const int j0 = (static_cast<int>(y0) + height_) % height_;
  const int j1 = (j0 + 1) % height_;
  const int r0 = height_ - 1 - j0;
  const int r1 = height_ - 1 - j1;
  const float tx = x - x0;
  const float ty = y - y0;
  const AColor below = Lerp(Texel(i0, r0), Texel(i1, r0), tx);
  const AColor above = Lerp(Texel(i0, r1), Texel(i1, r1), tx);
  return Lerp(below, above, ty);
}

Point3 BitmapMap::EvalNormalPerturb(ShadeContext& sc) {
  if (!sc.doMaps || !uvGen_ || !texels_) return Point3(0.0f, 0.0f, 0.0f);
  if (gbufID) sc.SetGBufferID(gbufID);
  Point3 dPdu, dPdv;
  uvGen_->GetBumpDP(sc, dPdu, dPdv);
  const Point2 d = uvGen_->EvalDeriv(sc, &sampler_, TRUE);
  return (dPdu * d.x + dPdv * d.y) * kBumpScale;
}
