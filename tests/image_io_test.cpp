// The image writers: levels against the formula for every float, and files
// written in bands read back by libpng and OpenEXR sample for sample, with
// the same bytes on any number of threads and any cut into bands.
#include "tools/lib/files/image_io.h"

#include <IlmThreadPool.h>
#include <Imath/half.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"
#include "tools/lib/files/levels.h"

namespace fs = std::filesystem;

namespace {

using namespace grazel;

/// The levels as the tool first made them, with pow and lround per sample.
unsigned FormulaSrgbLevel(float v) {
  // The arithmetic is done in double, so that the reference carries less rounding error than the
  // float it judges.
  double x = v;
  // NaN is replaced before the clamp because std::clamp hands a NaN back unchanged, and lround has
  // no defined result for one. NaN therefore counts as level 0.
  x = std::isnan(x) ? 0.0 : std::clamp(x, 0.0, 1.0);
  // The sRGB curve: a straight line near black, a power above it. For 0.5 it gives about 0.7354,
  // which times 255 is 187.5 and a little more, so level 188.
  x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
  return static_cast<unsigned>(std::lround(x * 255.0));
}

// For floats from zero up, a larger bit pattern is a larger value, which lets the test below count
// and bisect through floats as integers.
float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

TEST(Levels, SrgbTableIsTheFormulaForEveryFloatInZeroToOne) {
  // All 1 065 353 217 floats from 0 to 1, shared out among the cores. The
  // answer is the same in every build, so a sanitizer's build (many times
  // slower) checks every 61st float and the 4096 on either side of each
  // level's threshold.
  constexpr uint64_t kEnd = 0x3f800001;
#ifdef GRAZEL_SANITIZED
  constexpr uint64_t kStride = 61;
#else
  constexpr uint64_t kStride = 1;
#endif
  // hardware_concurrency may answer 0 when the number is unknown. The max keeps one worker at
  // least and the slice bounds from dividing by zero.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<uint64_t> wrong{0};
  std::atomic<uint32_t> firstWrong{UINT32_MAX};
  // Mismatches are counted in the caller's own `bad`, so threads touch the shared atomics just
  // when a level differs or a slice is done.
  const auto check = [&](uint64_t b, uint64_t& bad) {
    const float v = FromBits(static_cast<uint32_t>(b));
    if (SrgbLevel(v) == FormulaSrgbLevel(v)) return;
    ++bad;
    uint32_t seen = firstWrong.load();
    // An atomic minimum: a failed exchange reloads `seen`, and the loop ends once this pattern is
    // stored or one as small is already there.
    while (b < seen && !firstWrong.compare_exchange_weak(seen, static_cast<uint32_t>(b))) {
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < workers; ++t) {
    pool.emplace_back([&, t] {
      uint64_t bad = 0;
      // Neighbouring slices compute their common bound by the same expression, so none overlap and
      // no gap is left. With 4 workers the first ends before 266338304 and the second starts on
      // it. The products need 64 bits.
      for (uint64_t b = kEnd * t / workers; b < kEnd * (t + 1) / workers; b += kStride)
        check(b, bad);
      wrong += bad;
    });
  }
  // The workers hold references to this function's locals, and `wrong` is complete only after all
  // have been joined.
  for (std::thread& t : pool) t.join();
  if (kStride > 1) {
    // Around each threshold: the first float of each level, found by search.
    uint64_t bad = 0;
    // Level 0 has no threshold, since the float 0 already has it.
    for (unsigned level = 1; level < 256; ++level) {
      // The upper bound is the bits of 1.0f, which reach level 255, so the search has an answer
      // for each level. It relies on the formula never falling as the bits grow.
      uint32_t lo = 0, hi = 0x3f800000;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (FormulaSrgbLevel(FromBits(mid)) >= level)
          hi = mid;
        else
          lo = mid + 1;
      }
      // The min keeps the subtraction from wrapping below zero, and the test against kEnd keeps
      // the window from passing 1.
      for (uint64_t b = lo - std::min<uint32_t>(lo, 4096); b <= lo + 4096u && b < kEnd; ++b)
        check(b, bad);
    }
    wrong += bad;
  }
  EXPECT_EQ(wrong.load(), 0u) << "first at bits 0x" << std::hex << firstWrong.load();
}

TEST(Levels, OutsideZeroToOneAndNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float v : {-0.0f, -1e-30f, -1.0f, -inf, 1.0f, 1.0000001f, 7.5f, inf,
                  std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                  std::numeric_limits<float>::denorm_min()}) {
    EXPECT_EQ(SrgbLevel(v), FormulaSrgbLevel(v)) << v;
  }
  struct Case {
    double x;
    unsigned max, level;
  };
  for (const Case& c :
       {Case{0.5, 65535, 32768}, Case{0.5, 255, 128}, Case{-2.0, 65535, 0}, Case{1.5, 65535, 65535},
        Case{std::nan(""), 65535, 0}, Case{1.0 / 65535 / 2, 65535, 1}, Case{0.0, 255, 0}}) {
    EXPECT_EQ(LinearLevel(c.x, c.max), c.level) << c.x;
  }
  // Rounded as lround rounds x max, at the halves and a float either side
  // of them, and between.
  for (const unsigned max : {255u, 65535u}) {
    for (unsigned k = 0; k < max; k += max / 255 * 7 + 1) {
      const double half = (k + 0.5) / max;
      for (const double x : {half, std::nextafter(half, 0.0), std::nextafter(half, 1.0),
                             (k + 0.25) / max, (k + 0.75) / max}) {
        if (x <= 0.0 || x >= 1.0) continue;
        EXPECT_EQ(LinearLevel(x, max), static_cast<unsigned>(std::lround(x * max)))
            << x << " of " << max;
      }
    }
  }
}

/// A test image: smooth ramps with hard edges, values past both ends, NaN
/// and infinities, so that every filter type and every clamp shows.
Image TestImage(int w, int h, int channels) {
  Image image;
  image.Resize(w, h, channels);
  // The fixed start makes the image the same on each call with the same size, which the
  // comparisons of written bytes need.
  uint32_t state = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* p = image.Pixel(x, y);
      for (int c = 0; c < channels; ++c) {
        state = state * 1664525u + 1013904223u;
        // The channel offset can carry the ramp past 1: at 37 by 300, the last pixel's fourth
        // channel is 984 / 937, about 1.05.
        float v = static_cast<float>(x + 3 * y + 17 * c) / static_cast<float>(w + 3 * h);
        // Blocks of 7 by 5 pixels on every third diagonal hold noise instead. The top 24 bits of
        // the state scale to [0, 1), then to about -0.2 up to 1.2.
        if ((x / 7 + y / 5) % 3 == 0) v = static_cast<float>(state >> 8) * 0x1p-24f * 1.4f - 0.2f;
        if (state % 97 == 0) v = std::numeric_limits<float>::quiet_NaN();
        // This comes last, so it wins over the NaN where both remainders are zero.
        if (state % 89 == 0) v = (state & 1) ? std::numeric_limits<float>::infinity() : -3.0f;
        p[c] = v;
      }
    }
  }
  return image;
}

/// Rows [top, top + rows) of `image` as a band.
Image BandOf(const Image& image, int top, int rows) {
  Image band;
  band.ResizeBand(image.width, image.height, image.channels, top, rows);
  // One copy serves all rows because they lie one after another in `pixels`. The rows asked for
  // must lie within the image, or the copy reads past its end.
  std::copy_n(image.Pixel(0, top), band.pixels.size(), band.pixels.begin());
  return band;
}

ImageLayout LayoutOf(const Image& image, PngEncoding png, ExrDepth exr = ExrDepth::kFloat) {
  ImageLayout layout;
  layout.width = image.width, layout.height = image.height, layout.channels = image.channels;
  layout.png = png, layout.exr = exr;
  // The order matters: the tests look for "Scene" at index 1. Its value has quotes and UTF-8 bytes
  // beyond ASCII, so that a loss in encoding shows.
  layout.text = {{"Comment", "made by a test"}, {"Scene", "{\"unicode\": \"\xc3\xa9t\xc3\xa9\"}"}};
  return layout;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of one run don't share files.
    dir_ = fs::temp_directory_path() /
           ("grazel_image_io_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Writes `image` to a file in bands of `bandRows` rows on `threads`
  /// threads; answers its bytes.
  std::string Write(const std::string& name, ImageFormat format, const ImageLayout& layout,
                    const Image& image, int bandRows, int threads, uint64_t* clipped = nullptr) {
    const std::string path = (dir_ / name).string();
    base::Expected<OutputFile> out = OutputFile::Prepare(path);
    EXPECT_TRUE(out) << out.message();
    if (!out) return {};
    ImageFile file;
    base::Status status = file.Open(*out, format, layout, threads);
    for (int top = 0; top < image.height && status; top += bandRows)
      status = file.Write(BandOf(image, top, std::min(bandRows, image.height - top)));
    if (clipped && status) *clipped = file.ClippedPixels();
    if (status) status = file.Close();
    if (status) status = out->Commit();
    EXPECT_TRUE(status) << status.message();
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

/// The levels libpng decodes from `path`, and its text chunks.
struct DecodedPng {
  int width = 0, height = 0, channels = 0, depth = 0;
  std::vector<unsigned> levels;
  std::vector<std::pair<std::string, std::string>> text;
  bool srgb = false;
  double gamma = 0;
};

DecodedPng ReadPng(const std::string& path) {
  DecodedPng d;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return d;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this branch frees what was opened and answers
  // an empty result, whose zero size fails the caller's checks.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    ADD_FAILURE() << "libpng refused " << path;
    return DecodedPng{};
  }
  png_init_io(png, f);
  png_read_info(png, info);
  d.width = static_cast<int>(png_get_image_width(png, info));
  d.height = static_cast<int>(png_get_image_height(png, info));
  d.channels = png_get_channels(png, info);
  d.depth = png_get_bit_depth(png, info);
  int intent;
  d.srgb = png_get_sRGB(png, info, &intent) != 0;
  png_get_gAMA(png, info, &d.gamma);
  std::vector<png_byte> row(png_get_rowbytes(png, info));
  for (int y = 0; y < d.height; ++y) {
    png_read_row(png, row.data(), nullptr);
    // PNG stores 16-bit samples high byte first: the bytes 0x80 and 0x01 make 32769.
    for (size_t i = 0; i < static_cast<size_t>(d.width * d.channels); ++i)
      d.levels.push_back(d.depth == 16 ? row[2 * i] << 8 | row[2 * i + 1] : row[i]);
  }
  // Text chunks may follow the pixels, so the rest of the file is read before the text is fetched.
  png_read_end(png, info);
  png_textp text;
  int count = 0;
  png_get_text(png, info, &text, &count);
  // itxt_length is the length libpng sets for iTXt chunks; a plain tEXt chunk would come out empty
  // here. The strings are copied because libpng's own go with the read struct.
  for (int i = 0; i < count; ++i)
    d.text.emplace_back(text[i].key, std::string(text[i].text, text[i].itxt_length));
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return d;
}

unsigned ExpectedLevel(float v, const PngEncoding& e, bool alpha) {
  const unsigned max = e.bits == 16 ? 65535 : 255;
  // Maps low to 0 and high to 1. With the range -8 to 8, a value of -4 becomes 0.25, and at 16
  // bits level 16384.
  const double x = (static_cast<double>(v) - e.low) / (static_cast<double>(e.high) - e.low);
  // Alpha skips the sRGB curve but is still scaled by the range.
  return e.srgb && !alpha ? SrgbLevelOf(x, max) : LinearLevel(x, max);
}

TEST_F(ImageFiles, PngReadsBackLevelForLevelWithTheSameBytesOnAnyThreadsAndBands) {
  const PngEncoding srgb8, srgb16{16, true, 0.0f, 1.0f}, linear8{8, false, 0.0f, 1.0f},
      linear16{16, false, 0.0f, 1.0f}, signed16{16, false, -8.0f, 8.0f};
  struct Case {
    int width, height, channels;
    PngEncoding encoding;
  };
  // Widths that give strips of 64 rows down to one; heights that end in a
  // short strip and a short band.
  const Case cases[] = {
      {1, 1, 4, srgb8},       {37, 300, 4, srgb8},     {600, 130, 1, srgb8},
      {5000, 67, 4, srgb8},   {129, 200, 1, linear16}, {300, 257, 3, signed16},
      {2000, 70, 3, linear8}, {100, 100, 4, srgb16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
                 std::to_string(c.channels) + " " + std::to_string(c.encoding.bits) + " bits");
    const Image image = TestImage(c.width, c.height, c.channels);
    const ImageLayout layout = LayoutOf(image, c.encoding);
    uint64_t clipped = 0;
    // One band on one thread is the reference that the other cuts and thread counts must equal
    // byte for byte.
    const std::string whole =
        Write("a.png", ImageFormat::kPng, layout, image, c.height, 1, &clipped);
    EXPECT_EQ(Write("b.png", ImageFormat::kPng, layout, image, 64, 7), whole);
    EXPECT_EQ(Write("c.png", ImageFormat::kPng, layout, image, 128, 0), whole);

    const DecodedPng d = ReadPng((dir_ / "b.png").string());
    ASSERT_EQ(d.width, c.width);
    ASSERT_EQ(d.height, c.height);
    ASSERT_EQ(d.channels, c.channels);
    EXPECT_EQ(d.depth, c.encoding.bits);
    EXPECT_EQ(d.srgb, c.encoding.srgb);
    EXPECT_NEAR(d.gamma, c.encoding.srgb ? 0.45455 : 1.0, 1e-5);
    // The loops below index both arrays together, so a difference in size must stop the test here.
    ASSERT_EQ(d.levels.size(), image.pixels.size());
    size_t wrong = 0, outside = 0;
    for (size_t i = 0; i < d.levels.size(); ++i) {
      const bool alpha = c.channels == 4 && i % 4 == 3;
      wrong += d.levels[i] != ExpectedLevel(image.pixels[i], c.encoding, alpha);
    }
    for (size_t i = 0; i < image.pixels.size(); i += static_cast<size_t>(c.channels))
      outside += std::any_of(&image.pixels[i], &image.pixels[i] + c.channels, [&](float v) {
        // Written as a negation so that NaN, which fails both comparisons, counts as outside. A
        // pixel counts once however many of its channels are out.
        return !(v >= c.encoding.low && v <= c.encoding.high);
      });
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(clipped, outside);
    ASSERT_EQ(d.text.size(), 2u);
    EXPECT_EQ(d.text[1].first, "Scene");
    EXPECT_EQ(d.text[1].second, layout.text[1].value);
    // pngcheck is a second opinion where it is installed; elsewhere the step is passed over.
    if (std::system("command -v pngcheck >/dev/null") == 0) {
      EXPECT_EQ(std::system(("pngcheck -q " + (dir_ / "b.png").string()).c_str()), 0);
    }
  }
}

TEST_F(ImageFiles, ExrReadsBackInHalfAndFloatWithTheSameBytesOnAnyThreads) {
  for (const ExrDepth depth : {ExrDepth::kFloat, ExrDepth::kHalf}) {
    for (const int channels : {1, 3, 4}) {
      SCOPED_TRACE(channels);
      const Image image = TestImage(150, 300, channels);
      const ImageLayout layout = LayoutOf(image, PngEncoding{}, depth);
      const std::string one = Write("a.exr", ImageFormat::kExr, layout, image, 64, 1);
      EXPECT_EQ(Write("b.exr", ImageFormat::kExr, layout, image, 256, 8), one);

      Imf::InputFile in((dir_ / "b.exr").string().c_str());
      const auto* scene = in.header().findTypedAttribute<Imf::StringAttribute>("Scene");
      ASSERT_NE(scene, nullptr);
      EXPECT_EQ(scene->value(), layout.text[1].value);
      EXPECT_EQ(in.header().compression(), Imf::ZIP_COMPRESSION);
      std::vector<float> read(image.pixels.size());
      Imf::FrameBuffer frame;
      // Indexed by the number of channels; the empty rows stand for counts not tested.
      const char* const names[][4] = {{}, {"Y"}, {}, {"R", "G", "B"}, {"R", "G", "B", "A"}};
      for (int c = 0; c < channels; ++c) {
        const Imf::Channel* channel = in.header().channels().findChannel(names[channels][c]);
        ASSERT_NE(channel, nullptr);
        // The stored type is checked here because the slices below ask for FLOAT at either depth,
        // and OpenEXR converts as it reads.
        EXPECT_EQ(channel->type, depth == ExrDepth::kHalf ? Imf::HALF : Imf::FLOAT);
        // Each channel starts at its own offset and steps over whole pixels, so `read` is
        // interleaved like the image. Four channels give steps of 16 bytes and rows of 2400.
        frame.insert(names[channels][c],
                     Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(read.data() + c),
                                sizeof(float) * channels, sizeof(float) * channels * 150));
      }
      in.setFrameBuffer(frame);
      in.readPixels(0, 299);
      size_t wrong = 0;
      for (size_t i = 0; i < read.size(); ++i) {
        const float want =
            depth == ExrDepth::kHalf ? static_cast<float>(half(image.pixels[i])) : image.pixels[i];
        // Comparing bytes tells -0 from 0. NaN is let through with different bits, as long as both
        // sides are NaN.
        wrong += std::memcmp(&want, &read[i], sizeof want) != 0 &&
                 !(std::isnan(want) && std::isnan(read[i]));
      }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

TEST_F(ImageFiles, AFullDiskIsReported) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const Image image = TestImage(500, 300, 4);
  // (OpenEXR on the caller's thread alone: ThreadSanitizer sees a race in
  // the library's own unwinding when its stream fails on its threads.)
  for (const ImageFormat format : {ImageFormat::kPng, ImageFormat::kExr}) {
    const int threads = format == ImageFormat::kPng ? 3 : 1;
    // (A device is no output file: the writer writes to the stream as is,
    // unbuffered, so that the device's refusal reaches the writer.)
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::setvbuf(full, nullptr, _IONBF, 0);
    base::Expected<std::unique_ptr<ImageWriter>> writer =
        OpenImageWriter(full, "full", format, LayoutOf(image, PngEncoding{}), threads);
    base::Status status = writer ? (*writer)->Write(image) : writer.status();
    if (status) status = (*writer)->Finish();
    std::fclose(full);
    // The system's words, not the library's around them.
    EXPECT_EQ(status.message(), "cannot write 'full': No space left on device");
  }
}

// OpenEXR's thread pool runs on threads that outlive a task that throws: a
// task of the library catches what it meets, but copies the message as it
// does, which throws again when memory is short, and the library's own
// threads then ended the process. The task's group still finishes.
TEST_F(ImageFiles, AnExrTaskThatThrowsOnThePoolEndsNothing) {
  const Image image = TestImage(64, 32, 3);
  Write("a.exr", ImageFormat::kExr, LayoutOf(image, PngEncoding{}), image, 32, 4);
  ASSERT_GE(Imf::globalThreadCount(), 1);
  struct Throwing final : IlmThread::Task {
    Throwing(IlmThread::TaskGroup* group, std::atomic<int>& ran) : Task(group), ran_(ran) {}
    void execute() override {
      ++ran_;
      throw std::bad_alloc();
    }
    std::atomic<int>& ran_;
  };
  std::atomic<int> ran{0};
  {
    IlmThread::TaskGroup group;
    for (int i = 0; i < 8; ++i) IlmThread::ThreadPool::addGlobalTask(new Throwing(&group, ran));
  }  // waits for the group
  EXPECT_EQ(ran.load(), 8);
  // And the pool goes on compressing.
  const Image after = TestImage(64, 32, 3);
  EXPECT_EQ(Write("b.exr", ImageFormat::kExr, LayoutOf(after, PngEncoding{}), after, 32, 4),
            Write("c.exr", ImageFormat::kExr, LayoutOf(after, PngEncoding{}), after, 32, 1));
}

// Out of memory in an OpenEXR writer, as it opens or as it writes a band, is
// thrown as std::bad_alloc for the caller to word, never a file's failure
// in the library's words ("cannot write 'x': std::bad_alloc").
TEST_F(ImageFiles, ExrOutOfMemoryIsThrown) {
  const Image image = TestImage(500, 300, 4);
  const ImageLayout layout = LayoutOf(image, PngEncoding{}, ExrDepth::kHalf);
  std::FILE* opening = std::tmpfile();
  ASSERT_NE(opening, nullptr);
  {
    // Its line buffers (16 rows of 4000 bytes) cannot be had.
    const FailingAllocations failing(32 << 10);
    EXPECT_THROW(static_cast<void>(OpenImageWriter(opening, "x.exr", ImageFormat::kExr, layout, 1)),
                 std::bad_alloc);
  }
  std::fclose(opening);
  std::FILE* writing = std::tmpfile();
  ASSERT_NE(writing, nullptr);
  base::Expected<std::unique_ptr<ImageWriter>> writer =
      OpenImageWriter(writing, "x.exr", ImageFormat::kExr, layout, 1);
  ASSERT_TRUE(writer) << writer.message();
  {
    // The band's half copy (1.2 MB) cannot be had.
    const FailingAllocations failing(1 << 20);
    EXPECT_THROW(static_cast<void>((*writer)->Write(image)), std::bad_alloc);
  }
  writer->reset();
  std::fclose(writing);
}

}  // namespace
