// Image files by extension, and the writer of each format.
#include "tools/image_io.h"

#ifdef TOOL_WITH_EXR
#include "tools/exr_writer.h"
#endif
#ifdef TOOL_WITH_PNG
#include "tools/png_writer.h"
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string ImageFormatOf(const std::string& path, ImageFormat& format) {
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
  const std::string lower = Lower(path);
  for (const Known& k : kFormats) {
    if (!EndsWith(lower, k.extension)) continue;
    if (!k.built) return "cannot write '" + path + "': this build has no " + k.name + " support";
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

std::string WriteImageFile(const std::string& file, const std::string& name, ImageFormat format,
                           const ImageLayout& layout, int threads,
                           const std::function<std::string(ImageWriter&)>& rows) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return "cannot write '" + name + "': " + std::strerror(errno);
  std::unique_ptr<ImageWriter> writer;
  std::string error = OpenImageWriter(f, name, format, layout, threads, writer);
  if (error.empty()) error = rows(*writer);
  if (error.empty()) error = writer->Finish();
  writer.reset();
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  const int err = errno;
  if (std::fclose(f) != 0 && error.empty())
    error = "cannot write '" + name + "': " + std::strerror(errno);
  if (!flushed && error.empty()) error = "cannot write '" + name + "': " + std::strerror(err);
  return error;
}
