// The OpenEXR writer: scanlines written band by band through the library,
// into the caller's open file, the library's thread pool compressing.
#include "tools/lib/files/exr_writer.h"

#include <Iex.h>
#include <Imath/half.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfOutputFile.h>
#include <ImfStandardAttributes.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "tools/lib/bake/parallel.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

/// The library's output stream over an open stdio file.
class FileStream final : public Imf::OStream {
 public:
  FileStream(std::FILE* file, const std::string& name) : Imf::OStream(name.c_str()), file_(file) {}

  void write(const char c[], int n) override {
    if (std::fwrite(c, 1, static_cast<size_t>(n), file_) != static_cast<size_t>(n))
      throw Iex::IoExc(std::strerror(errno));
  }
  uint64_t tellp() override { return static_cast<uint64_t>(ftello(file_)); }
  void seekp(uint64_t pos) override {
    if (fseeko(file_, static_cast<off_t>(pos), SEEK_SET) != 0)
      throw Iex::IoExc(std::strerror(errno));
  }

 private:
  std::FILE* file_;
};

class ExrWriter final : public ImageWriter {
 public:
  ExrWriter(std::FILE* file, std::string name) : name_(std::move(name)), stream_(file, name_) {}

  Status Start(const ImageLayout& layout, int threads) {
    static const char* const kNames[][4] = {{}, {"Y"}, {}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
    channels_ = layout.channels;
    half_ = layout.exr == ExrDepth::kHalf;
    for (int c = 0; c < channels_; ++c) names_[c] = kNames[channels_][c];
    try {
      Imf::Header header(layout.width, layout.height);
      header.compression() = Imf::ZIP_COMPRESSION;
      const Imf::PixelType type = layout.exr == ExrDepth::kHalf ? Imf::HALF : Imf::FLOAT;
      for (int c = 0; c < channels_; ++c) header.channels().insert(names_[c], Imf::Channel(type));
      for (const ImageText& text : layout.text)
        header.insert(text.key, Imf::StringAttribute(text.value));
      // The library's pool is its own, shared by every file; it is only
      // ever widened here, to the threads this bake runs on. One thread is
      // the caller's alone: no pool.
      const int workers = ThreadCount(threads) > 1 ? ThreadCount(threads) : 0;
      if (Imf::globalThreadCount() < workers) Imf::setGlobalThreadCount(workers);
      file_ = std::make_unique<Imf::OutputFile>(stream_, header, workers);
    } catch (const std::exception& e) {
      return Failed(e);
    }
    return {};
  }

  Status Write(const Image& band) override {
    try {
      // The library converts no pixel type on writing: half files are
      // written from a half copy of the band.
      const char* base = reinterpret_cast<const char*>(band.pixels.data());
      size_t size = sizeof(float);
      if (half_) {
        halves_.assign(band.pixels.begin(), band.pixels.end());
        for (size_t i = 0; i < band.pixels.size(); i += static_cast<size_t>(channels_)) {
          bool outside = false;
          for (size_t c = 0; c < static_cast<size_t>(channels_); ++c)
            outside = outside || std::fabs(band.pixels[i + c]) > HALF_MAX;
          clipped_ += outside;
        }
        base = reinterpret_cast<const char*>(halves_.data());
        size = sizeof(half);
      }
      Imf::FrameBuffer frame;
      const size_t xStride = size * static_cast<size_t>(channels_);
      const size_t yStride = xStride * static_cast<size_t>(band.width);
      for (int c = 0; c < channels_; ++c)
        frame.insert(
            names_[c],
            Imf::Slice::Make(half_ ? Imf::HALF : Imf::FLOAT, base + size * static_cast<size_t>(c),
                             Imath::V2i(0, band.top), band.width, band.rows, xStride, yStride));
      file_->setFrameBuffer(frame);
      file_->writePixels(band.rows);
    } catch (const std::exception& e) {
      return Failed(e);
    }
    return {};
  }

  uint64_t ClippedPixels() const override { return clipped_; }

  Status Finish() override {
    // The library writes the table of line offsets as the file closes.
    try {
      file_.reset();
    } catch (const std::exception& e) {
      return Failed(e);
    }
    return {};
  }

 private:
  Status Failed(const std::exception& e) {
    file_.reset();
    return Status::Fail("cannot write '" + name_ + "': " + e.what());
  }

  std::string name_;
  FileStream stream_;
  int channels_ = 0;
  bool half_ = false;
  uint64_t clipped_ = 0;
  std::vector<half> halves_;
  const char* names_[4] = {};
  std::unique_ptr<Imf::OutputFile> file_;
};

}  // namespace

Expected<std::unique_ptr<ImageWriter>> OpenExrWriter(std::FILE* file, const std::string& name,
                                                     const ImageLayout& layout, int threads) {
  auto exr = std::make_unique<ExrWriter>(file, name);
  if (Status status = exr->Start(layout, threads); !status) return status;
  return std::unique_ptr<ImageWriter>(std::move(exr));
}

}  // namespace grazel
