// exr_dump FILE: an OpenEXR image's float pixels for the Python tests, which
// have no OpenEXR reader: a line "WIDTH HEIGHT CHANNELS NAME..." with the
// channels in the file's order (R G B A, or Y), then the pixels as native
// float32, rows from the top, channels interleaved.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: exr_dump FILE.exr\n", stderr);
    return 2;
  }
  try {
    Imf::InputFile file(argv[1]);
    const Imath::Box2i window = file.header().dataWindow();
    const int width = window.max.x - window.min.x + 1;
    const int height = window.max.y - window.min.y + 1;
    // OpenEXR lists channels by name; the tool writes R G B A or Y.
    std::vector<std::string> names;
    for (const char* name : {"R", "G", "B", "A", "Y"})
      if (file.header().channels().findChannel(name)) names.emplace_back(name);
    const size_t c = names.size();
    std::vector<float> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * c);
    Imf::FrameBuffer buffer;
    const size_t xStride = sizeof(float) * c, yStride = xStride * static_cast<size_t>(width);
    for (size_t k = 0; k < c; ++k) {
      char* origin = reinterpret_cast<char*>(pixels.data() + k) -
                     static_cast<ptrdiff_t>(window.min.x) * static_cast<ptrdiff_t>(xStride) -
                     static_cast<ptrdiff_t>(window.min.y) * static_cast<ptrdiff_t>(yStride);
      buffer.insert(names[k], Imf::Slice(Imf::FLOAT, origin, xStride, yStride));
    }
    file.setFrameBuffer(buffer);
    file.readPixels(window.min.y, window.max.y);
    std::printf("%d %d %zu", width, height, c);
    for (const std::string& name : names) std::printf(" %s", name.c_str());
    std::printf("\n");
    std::fwrite(pixels.data(), sizeof(float), pixels.size(), stdout);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exr_dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
