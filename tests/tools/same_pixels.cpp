// Compares the decoded pixels of two image files, PNG (libpng) or OpenEXR
// (as float), whatever their compressed bytes: exit 0 when every sample of
// the two is the same, 1 with the first difference told, 2 when either
// cannot be read. The end-to-end benchmark holds each new bake to the
// earlier tool's with it.
#include <ImfArray.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// Each file is decoded into one flat float array, row by row with the channels of a pixel side by
// side, so a single loop can compare either format. The main function picks a reader by file name,
// and each reader fills a Decoded and returns an empty string on success or a message on failure.
// Shapes are compared before samples, since the loop indexes both arrays by the first one's size.
struct Decoded {
  int width = 0, height = 0, channels = 0;
  std::vector<float> samples;  // PNG levels as they are, EXR values as floats
};

// The length test comes first because s.size() - n is unsigned and would wrap for a string shorter
// than the tail.
bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::string ReadPng(const std::string& path, Decoded& d) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot read";
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return "not a valid PNG";
  }
  png_init_io(png, f);
  png_read_info(png, info);
  d.width = static_cast<int>(png_get_image_width(png, info));
  d.height = static_cast<int>(png_get_image_height(png, info));
  d.channels = png_get_channels(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (depth == 16) png_set_swap(png);  // host order, so the bytes read as uint16
  const size_t rowBytes = png_get_rowbytes(png, info);
  std::vector<png_byte> row(rowBytes);
  d.samples.reserve(static_cast<size_t>(d.width) * d.height * d.channels);
  for (int y = 0; y < d.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    const size_t n = static_cast<size_t>(d.width) * d.channels;
    for (size_t i = 0; i < n; ++i) {
      unsigned v = row[i];
      if (depth == 16) {
        uint16_t w;
        std::memcpy(&w, &row[2 * i], 2);
        v = w;
      }
      // A float holds every integer up to 65535 exactly, so 16-bit levels lose nothing here.
      d.samples.push_back(static_cast<float>(v));
    }
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return {};
}

std::string ReadExr(const std::string& path, Decoded& d) {
  try {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i w = in.header().dataWindow();
    // Data window bounds are inclusive, hence the + 1: x from 0 to 9 is 10 pixels wide.
    d.width = w.max.x - w.min.x + 1, d.height = w.max.y - w.min.y + 1;
    std::vector<std::string> names;
    for (auto c = in.header().channels().begin(); c != in.header().channels().end(); ++c)
      names.push_back(c.name());
    d.channels = static_cast<int>(names.size());
    // The array gets its full size before the slices below take raw pointers into it; resizing it
    // later would leave them dangling.
    d.samples.assign(static_cast<size_t>(d.width) * d.height * d.channels, 0.0f);
    Imf::FrameBuffer frame;
    // Byte strides for interleaved storage: 3 channels at width 10 give 12 bytes between pixels
    // and 120 between rows.
    const size_t xs = sizeof(float) * d.channels, ys = xs * d.width;
    // Channel c starts c floats into the first pixel. Slice::Make takes the window so that its
    // origin, which need not be (0, 0), lands on the first sample.
    for (int c = 0; c < d.channels; ++c)
      frame.insert(names[c], Imf::Slice::Make(Imf::FLOAT, d.samples.data() + c, w, xs, ys));
    in.setFrameBuffer(frame);
    in.readPixels(w.min.y, w.max.y);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: same_pixels A B (PNG or EXR files)\n");
    return 2;
  }
  Decoded d[2];
  for (int i = 0; i < 2; ++i) {
    const std::string path = argv[1 + i];
    // The match is case-sensitive, and any name not ending in ".exr" goes to the PNG reader.
    const std::string error = EndsWith(path, ".exr") ? ReadExr(path, d[i]) : ReadPng(path, d[i]);
    if (!error.empty()) {
      std::fprintf(stderr, "same_pixels: '%s': %s\n", path.c_str(), error.c_str());
      return 2;
    }
  }
  if (d[0].width != d[1].width || d[0].height != d[1].height || d[0].channels != d[1].channels) {
    std::printf("different shapes: %dx%dx%d and %dx%dx%d\n", d[0].width, d[0].height, d[0].channels,
                d[1].width, d[1].height, d[1].channels);
    return 1;
  }
  for (size_t i = 0; i < d[0].samples.size(); ++i) {
    // Bits are compared, not values: identical NaNs count as the same, while 0.0 and -0.0 differ.
    if (std::memcmp(&d[0].samples[i], &d[1].samples[i], sizeof(float)) != 0) {
      // With 3 channels and width 5, sample 37 is pixel 12, channel 1, told as (2, 2).
      const size_t pixel = i / d[0].channels;
      std::printf("differ at pixel (%zu, %zu) channel %zu: %.9g and %.9g\n", pixel % d[0].width,
                  pixel / d[0].width, i % d[0].channels, d[0].samples[i], d[1].samples[i]);
      return 1;
    }
  }
  std::printf("same pixels: %dx%d, %d channels\n", d[0].width, d[0].height, d[0].channels);
  return 0;
}
