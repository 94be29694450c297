// The PNG writer: chunks written around zlib as libpng writes them, with
// the image data's one zlib stream made of strips deflated in parallel.
//
// Each strip is a raw deflate stream primed with the 32 KB of filtered data
// before it and ended by a sync flush (the last by the stream's end), so
// the strips concatenate into one valid stream; its Adler-32 is combined
// from theirs. Strips are a power of two rows high, up to 64, so that they
// never straddle a band; their height, their priming and so the bytes
// written depend on the image alone.
#include "tools/lib/files/png_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tools/lib/bake/parallel.h"
#include "tools/lib/files/levels.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

constexpr size_t kWindow = 32768;            // deflate's window: the priming
constexpr size_t kStripTarget = 128 * 1024;  // bytes a strip aims at, at most

void PutBig32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

/// A byte range of a chunk's data.
struct Bytes {
  const uint8_t* data;
  size_t size;
};

uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

/// Filters `row` (n bytes, bpp a pixel, `prior` the row above or null) into
/// out[0] (the filter type) and out[1..n]: the type whose bytes, read as
/// signed, have the least sum of magnitudes, as libpng chooses.
void FilterRow(const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out) {
  const auto up = [&](size_t i) -> int { return prior ? prior[i] : 0; };
  const auto left = [&](size_t i) -> int { return i >= bpp ? row[i - bpp] : 0; };
  const auto upLeft = [&](size_t i) -> int { return i >= bpp && prior ? prior[i - bpp] : 0; };
  const auto filtered = [&](int type, size_t i) -> uint8_t {
    switch (type) {
      case 1:
        return static_cast<uint8_t>(row[i] - left(i));
      case 2:
        return static_cast<uint8_t>(row[i] - up(i));
      case 3:
        return static_cast<uint8_t>(row[i] - ((left(i) + up(i)) >> 1));
      case 4:
        return static_cast<uint8_t>(row[i] - Paeth(left(i), up(i), upLeft(i)));
      default:
        return row[i];
    }
  };
  int best = 0;
  uint64_t bestSum = UINT64_MAX;
  for (int type = 0; type < 5; ++type) {
    uint64_t sum = 0;
    for (size_t i = 0; i < n && sum < bestSum; ++i)
      sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(filtered(type, i))));
    if (sum < bestSum) best = type, bestSum = sum;
  }
  out[0] = static_cast<uint8_t>(best);
  for (size_t i = 0; i < n; ++i) out[1 + i] = filtered(best, i);
}

/// One strip's share of the stream.
struct Strip {
  std::vector<uint8_t> deflated;
  uLong adler = 0;
  size_t size = 0;  // filtered bytes
  bool ok = false;
};

/// Deflates `size` bytes at `data`, primed with the `primed` bytes before
/// them, ending with a sync flush or, for the last strip, the stream's end.
void DeflateStrip(const uint8_t* data, size_t size, size_t primed, bool last, Strip& strip) {
  z_stream z{};
  // Level 6, a 32 KB window and zlib's memory default, as libpng asks for,
  // with raw deflate: the zlib header and check are written once around all.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) return;
  if (primed && deflateSetDictionary(&z, data - primed, static_cast<uInt>(primed)) != Z_OK) {
    deflateEnd(&z);
    return;
  }
  strip.deflated.resize(deflateBound(&z, size) + 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = strip.deflated.data();
  z.avail_out = static_cast<uInt>(strip.deflated.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  // The bound allows for the flush; should a strip ever need more, grow.
  int result;
  while ((result = deflate(&z, flush)) == Z_OK && z.avail_out == 0) {
    const size_t used = strip.deflated.size();
    strip.deflated.resize(2 * used);
    z.next_out = strip.deflated.data() + used;
    z.avail_out = static_cast<uInt>(used);
  }
  strip.ok = z.avail_in == 0 && (last ? result == Z_STREAM_END : result == Z_OK);
  strip.deflated.resize(strip.deflated.size() - z.avail_out);
  deflateEnd(&z);
  strip.adler = adler32(adler32(0, nullptr, 0), data, static_cast<uInt>(size));
  strip.size = size;
}

class PngWriter final : public ImageWriter {
 public:
  PngWriter(std::FILE* file, std::string name, const ImageLayout& layout, int threads)
      : file_(file), name_(std::move(name)), layout_(layout), threads_(threads) {
    const size_t bytes = layout.png.bits == 16 ? 2 : 1;
    pixelBytes_ = bytes * static_cast<size_t>(layout.channels);
    rowBytes_ = pixelBytes_ * static_cast<size_t>(layout.width);
    stripRows_ = 1;
    while (stripRows_ < kTileSize && 2 * stripRows_ * (rowBytes_ + 1) <= kStripTarget)
      stripRows_ *= 2;
    above_.resize(rowBytes_);
  }

  Status Start() {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static constexpr uint8_t kColorTypes[] = {0, 0, 4, 2, 6};  // by channels
    if (std::fwrite(kSignature, 1, sizeof kSignature, file_) != sizeof kSignature)
      return WriteError();
    uint8_t header[13];
    PutBig32(header, static_cast<uint32_t>(layout_.width));
    PutBig32(header + 4, static_cast<uint32_t>(layout_.height));
    header[8] = static_cast<uint8_t>(layout_.png.bits);
    header[9] = kColorTypes[layout_.channels];
    header[10] = header[11] = header[12] = 0;  // deflate, adaptive filters, no interlace
    Status status = Chunk("IHDR", {{header, sizeof header}});
    if (layout_.png.srgb) {
      // What libpng writes for sRGB: the gamma and chromaticities that
      // match it, for readers that do not know the sRGB chunk.
      uint8_t gamma[4], chromaticities[32];
      static constexpr uint32_t kChromaticities[8] = {31270, 32900, 64000, 33000,
                                                      30000, 60000, 15000, 6000};
      PutBig32(gamma, 45455);
      for (int i = 0; i < 8; ++i) PutBig32(chromaticities + 4 * i, kChromaticities[i]);
      static const uint8_t kPerceptual = 0;
      if (status) status = Chunk("gAMA", {{gamma, 4}});
      if (status) status = Chunk("sRGB", {{&kPerceptual, 1}});
      if (status) status = Chunk("cHRM", {{chromaticities, 32}});
    } else {
      uint8_t gamma[4];
      PutBig32(gamma, 100000);
      if (status) status = Chunk("gAMA", {{gamma, 4}});
    }
    for (const ImageText& text : layout_.text) {
      // Keyword, then no compression, no language tag, no translated keyword.
      static const uint8_t kFields[5] = {0, 0, 0, 0, 0};
      if (status)
        status = Chunk("iTXt",
                       {{reinterpret_cast<const uint8_t*>(text.key.data()), text.key.size()},
                        {kFields, sizeof kFields},
                        {reinterpret_cast<const uint8_t*>(text.value.data()), text.value.size()}});
    }
    return status;
  }

  Status Write(const Image& band) override {
    const size_t rows = static_cast<size_t>(band.rows);
    const size_t filteredRow = rowBytes_ + 1;
    const int strips = static_cast<int>((rows + stripRows_ - 1) / stripRows_);
    const bool lastBand = band.top + band.rows == layout_.height;

    // The band's levels and filtered rows, after the filtered bytes that
    // came before it (up to a window's worth) to prime its first strip.
    levels_.resize(rows * rowBytes_);
    filtered_.resize(history_.size() + rows * filteredRow);
    std::copy(history_.begin(), history_.end(), filtered_.begin());
    uint8_t* const filtered = filtered_.data() + history_.size();
    std::vector<uint64_t> clipped(static_cast<size_t>(strips));
    ParallelFor(strips, threads_, [&](int s, int) {
      const size_t r0 = static_cast<size_t>(s) * stripRows_, r1 = std::min(rows, r0 + stripRows_);
      for (size_t r = r0; r < r1; ++r)
        clipped[static_cast<size_t>(s)] +=
            Levels(band, static_cast<int>(r), &levels_[r * rowBytes_]);
      // The row above the strip: the band's own (levelled again here, as
      // another thread owns it), the last row of the band before, or none.
      std::vector<uint8_t> above;
      const uint8_t* prior = nullptr;
      if (r0 > 0) {
        above.resize(rowBytes_);
        Levels(band, static_cast<int>(r0 - 1), above.data());
        prior = above.data();
      } else if (band.top > 0) {
        prior = above_.data();
      }
      for (size_t r = r0; r < r1; ++r) {
        FilterRow(&levels_[r * rowBytes_], prior, rowBytes_, pixelBytes_,
                  filtered + r * filteredRow);
        prior = &levels_[r * rowBytes_];
      }
    });
    for (uint64_t n : clipped) clipped_ += n;
    strips_.assign(static_cast<size_t>(strips), Strip{});
    ParallelFor(strips, threads_, [&](int s, int) {
      const size_t r0 = static_cast<size_t>(s) * stripRows_, r1 = std::min(rows, r0 + stripRows_);
      const size_t offset = history_.size() + r0 * filteredRow;
      DeflateStrip(filtered_.data() + offset, (r1 - r0) * filteredRow, std::min(offset, kWindow),
                   lastBand && s == strips - 1, strips_[static_cast<size_t>(s)]);
    });

    for (size_t s = 0; s < strips_.size(); ++s) {
      const Strip& strip = strips_[s];
      if (!strip.ok) return Status::Fail("cannot write '" + name_ + "': deflate failed");
      adler_ = adler32_combine(adler_, strip.adler, static_cast<z_off_t>(strip.size));
      // The zlib header before the first strip, the check after the last.
      static const uint8_t kZlibHeader[2] = {0x78, 0x9c};  // 32 KB window, level 6
      uint8_t check[4];
      PutBig32(check, static_cast<uint32_t>(adler_));
      const bool first = band.top == 0 && s == 0, last = lastBand && s + 1 == strips_.size();
      if (Status status = Chunk("IDAT", {{kZlibHeader, first ? 2u : 0u},
                                         {strip.deflated.data(), strip.deflated.size()},
                                         {check, last ? 4u : 0u}});
          !status)
        return status;
    }

    const size_t all = history_.size() + rows * filteredRow;
    history_.assign(filtered_.begin() + static_cast<std::ptrdiff_t>(all - std::min(all, kWindow)),
                    filtered_.end());
    std::copy_n(&levels_[(rows - 1) * rowBytes_], rowBytes_, above_.begin());
    return {};
  }

  Status Finish() override { return Chunk("IEND", {}); }
  uint64_t ClippedPixels() const override { return clipped_; }

 private:
  /// The levels of row `r` of `band`, big-endian for 16 bits; answers the
  /// pixels clipped.
  uint64_t Levels(const Image& band, int r, uint8_t* out) const {
    const PngEncoding& e = layout_.png;
    const float* v = band.Pixel(0, band.top + r);
    const int channels = layout_.channels;
    const unsigned max = (1u << e.bits) - 1;
    const double low = e.low, range = static_cast<double>(e.high) - e.low;
    // Read once: the bytes written below may alias the encoding as far as
    // the compiler knows.
    const float lowF = e.low, highF = e.high;
    const bool srgb = e.srgb, wide = e.bits == 16;
    const bool table = srgb && e.bits == 8 && lowF == 0.0f && highF == 1.0f;
    const int alpha = channels == 4 ? 3 : -1;
    uint64_t clipped = 0;
    for (int x = 0; x < layout_.width; ++x, v += channels) {
      bool outside = false;
      for (int c = 0; c < channels; ++c) {
        outside = outside || !(v[c] >= lowF && v[c] <= highF);
        const bool colour = srgb && c != alpha;
        unsigned level;
        if (colour && table)
          level = SrgbLevel(v[c]);
        else
          level = colour ? SrgbLevelOf((v[c] - low) / range, max)
                         : LinearLevel((v[c] - low) / range, max);
        if (wide) *out++ = static_cast<uint8_t>(level >> 8);
        *out++ = static_cast<uint8_t>(level);
      }
      clipped += outside;
    }
    return clipped;
  }

  Status Chunk(const char* type, std::initializer_list<Bytes> parts) {
    size_t size = 0;
    for (const Bytes& p : parts) size += p.size;
    uint8_t head[8];
    PutBig32(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(crc32(0, nullptr, 0), head + 4, 4);
    bool ok = std::fwrite(head, 1, 8, file_) == 8;
    for (const Bytes& p : parts) {
      if (!p.size) continue;
      crc = crc32(crc, p.data, static_cast<uInt>(p.size));
      ok = ok && std::fwrite(p.data, 1, p.size, file_) == p.size;
    }
    uint8_t tail[4];
    PutBig32(tail, static_cast<uint32_t>(crc));
    ok = ok && std::fwrite(tail, 1, 4, file_) == 4;
    return ok ? Status() : WriteError();
  }

  Status WriteError() const {
    return Status::Fail("cannot write '" + name_ + "': " + std::strerror(errno));
  }

  std::FILE* file_;
  std::string name_;
  ImageLayout layout_;
  int threads_;
  size_t pixelBytes_, rowBytes_, stripRows_;
  uLong adler_ = 1;  // of the filtered rows so far
  uint64_t clipped_ = 0;
  std::vector<uint8_t> history_;  // the last filtered bytes written, up to a window
  std::vector<uint8_t> above_;    // the levels of the last row written
  std::vector<uint8_t> levels_, filtered_;
  std::vector<Strip> strips_;
};

}  // namespace

Expected<std::unique_ptr<ImageWriter>> OpenPngWriter(std::FILE* file, const std::string& name,
                                                     const ImageLayout& layout, int threads) {
  auto png = std::make_unique<PngWriter>(file, name, layout, threads);
  if (Status status = png->Start(); !status) return status;
  return std::unique_ptr<ImageWriter>(std::move(png));
}

}  // namespace grazel
