// Image files by extension, and the writer of each format.
#include "tools/image_io.h"

#ifdef TOOL_WITH_EXR
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>

#include "tools/exr_writer.h"
#endif
#ifdef TOOL_WITH_PNG
#include <png.h>

#include "tools/png_writer.h"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

// Picks an image format from a path's extension, opens that format's writer over a stdio stream,
// and reads a named text entry back from a finished file. Failures travel as strings: an empty
// answer means success, and callers stop at the first one that is not. An ImageFile is opened,
// written and closed in that order, and the file counts as written only once Close has answered
// empty. Formats left out at build time still have their table entry, so that they are refused by
// name.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The size test comes first because the subtraction is unsigned and would wrap for a path shorter
// than the tail. "a.png" against ".png" compares from 5 - 4 = 1.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

#ifdef TOOL_WITH_PNG
// libpng's messages are not the tool's: a refused file is told once, by the
// caller.
extern "C" void QuietPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
extern "C" void QuietPngWarning(png_structp, png_const_charp) {}

/// libpng's read of the chunks up to the image data; false when it failed.
bool ReadPngInfo(std::FILE* f, png_structp png, png_infop info) {
  // QuietPngError jumps back here with 1, which makes the answer false. The jump skips
  // destructors, so this function holds no C++ objects, and libpng calls that may fail belong
  // inside it, while its frame is live.
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_info(png, info);
  return true;
}

std::string ReadPngText(const std::string& path, const std::string& key, std::string& value) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot read '" + path + "': " + std::strerror(errno);
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, QuietPngError, QuietPngWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // The message starts at the earliest failure and is replaced as the steps succeed, so a null
  // struct, a bad signature and a broken chunk all share this one.
  std::string error = "'" + path + "' is not a PNG image";
  if (png && info && ReadPngInfo(f, png, info)) {
    error = "'" + path + "' holds no " + key;
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
      if (key != text[i].key) continue;
      // For the iTXt kinds (compression above 0) libpng gives the length in itxt_length and leaves
      // text_length at 0. The text belongs to info, so it is copied before the structs are
      // destroyed.
      value.assign(text[i].text,
                   text[i].compression > 0 ? text[i].itxt_length : text[i].text_length);
      error.clear();
      break;
    }
  }
  // Reached on success and failure alike; libpng accepts null structs here.
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return error;
}
#endif

#ifdef TOOL_WITH_EXR
std::string ReadExrText(const std::string& path, const std::string& key, std::string& value) {
  try {
    const Imf::InputFile in(path.c_str());
    // Null both when the attribute is missing and when it has another type than string.
    const auto* text = in.header().findTypedAttribute<Imf::StringAttribute>(key);
    if (!text) return "'" + path + "' holds no " + key;
    value = text->value();
  } catch (const std::exception& e) {
    return "cannot read '" + path + "': " + e.what();
  }
  return {};
}
#endif

}  // namespace

std::string ImageFormatOf(const std::string& path, ImageFormat& format) {
  struct Known {
    const char* extension;
    ImageFormat format;
    // False keeps the extension known, so the answer names the missing support instead of an
    // unknown extension.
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
  // Only the comparison uses the lowered copy; messages quote the path as given.
  const std::string lower = Lower(path);
  for (const Known& k : kFormats) {
    if (!EndsWith(lower, k.extension)) continue;
    if (!k.built) return "cannot write '" + path + "': this build has no " + k.name + " support";
    // Set on success alone: after an error the caller's format is unchanged.
    format = k.format;
    return {};
  }
  return "cannot tell the image format of '" + path + "': name a .png or .exr file";
}

std::string OpenImageWriter(std::FILE* file, const std::string& name, ImageFormat format,
                            const ImageLayout& layout, int threads,
                            std::unique_ptr<ImageWriter>& writer) {
  switch (format) {
    case ImageFormat::kPng:
#ifdef TOOL_WITH_PNG
      return OpenPngWriter(file, name, layout, threads, writer);
#else
      break;
#endif
    case ImageFormat::kExr:
#ifdef TOOL_WITH_EXR
      return OpenExrWriter(file, name, layout, threads, writer);
#else
      break;
#endif
  }
  return "cannot write '" + name + "': this build has no support for its format";
}

std::string ImageFile::Open(const std::string& file, const std::string& name, ImageFormat format,
                            const ImageLayout& layout, int threads) {
  name_ = name;
  file_.reset(std::fopen(file.c_str(), "wb"));
  if (!file_) return "cannot write '" + name + "': " + std::strerror(errno);
  return OpenImageWriter(file_.get(), name, format, layout, threads, writer_);
}

// Needs an Open that succeeded, since the writer and the stream are both used unchecked.
std::string ImageFile::Close() {
  std::string error = writer_->Finish();
  // The writer was given the stream, so it goes before the stream is closed.
  writer_.reset();
  // Cleared so that a value left by an earlier call is not reported as this flush's failure.
  errno = 0;
  const bool written = std::fflush(file_.get()) == 0 && !std::ferror(file_.get());
  // Kept now because fclose may overwrite errno: a failed flush is reported with err, a failed
  // close alone with errno.
  const int err = errno;
  // Closes even after a failed flush; release gives up ownership first, so the stream is not
  // closed twice.
  const bool closed = std::fclose(file_.release()) == 0;
  // An error from Finish came first and is kept over the stream's.
  if (error.empty() && (!written || !closed))
    error = "cannot write '" + name_ + "': " + std::strerror(written ? errno : err);
  return error;
}

std::string WriteImageFile(const std::string& file, const std::string& name, ImageFormat format,
                           const ImageLayout& layout, int threads, const Image& image) {
  ImageFile out;
  std::string error = out.Open(file, name, format, layout, threads);
  if (error.empty()) error = out.Write(image);
  if (error.empty()) error = out.Close();
  return error;
}

std::string ReadImageText(const std::string& path, const std::string& key, std::string& value) {
  ImageFormat format;
  if (std::string error = ImageFormatOf(path, format); !error.empty()) return error;
#ifdef TOOL_WITH_PNG
  if (format == ImageFormat::kPng) return ReadPngText(path, key, value);
#endif
#ifdef TOOL_WITH_EXR
  if (format == ImageFormat::kExr) return ReadExrText(path, key, value);
#endif
  return "cannot read '" + path + "': this build has no support for its format";
}
