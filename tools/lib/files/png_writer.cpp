// The PNG writer: chunks written around zlib as libpng writes them, with
// the image data's one zlib stream made of strips deflated in parallel.
//
// The filtered rows form one byte stream, cut into strips of a size fixed by
// the image's width (eight rows' worth, from 32 KiB to 256 KiB; the last
// strip shorter) wherever the rows fall, so that the strips, and so the
// bytes written, depend on the image alone, never on the threads. Each strip
// is a raw deflate stream that ends on a byte without ending the stream (a
// sync flush; the last strip ends it), so the strips concatenate into one
// valid stream; its Adler-32 is combined from theirs. A strip takes the
// faster of two deflaters that gives no more bytes: libdeflate at its
// fastest level, where that leaves the strip above half its size (noisy
// data, such as 16-bit levels, where the slower search finds nothing
// more), else zlib at level 6, primed with the 32 KB before the strip, as
// libpng writes (bench/deflate_bench measures both at their levels).
//
// The work runs on the bake's pool (or one of the writer's own), and the
// threads allocate nothing: the deflaters, the levels' rows and the strips'
// buffers are made on the writing thread before the work is handed out, a
// set of deflaters for each thread that takes part, so that no worker can
// run out of memory (a deflater that cannot be made is out of memory, as
// any other allocation).
#include "tools/lib/files/png_writer.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "tools/lib/bake/parallel.h"
#include "tools/lib/files/levels.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

constexpr size_t kWindow = 32768;  // deflate's window: the priming
constexpr size_t kStripRows = 8;   // rows of filtered bytes a strip aims at,
constexpr size_t kStripLeast = 32 * 1024, kStripMost = 256 * 1024;  // within these
constexpr int kFilterRows = 8;  // rows a thread levels and filters at a time

void PutBig32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24), p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8), p[3] = static_cast<uint8_t>(v);
}

/// A byte range of a chunk's data.
struct Bytes {
  const uint8_t* data;
  size_t size;
};

inline int Magnitude(uint8_t filtered) { return std::abs(static_cast<int8_t>(filtered)); }

/// The Paeth predictor of a, b, c (left, up, up-left), without a branch:
/// the loops below vectorise.
inline uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bc = pb <= pc ? b : c;
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : bc);
}

/// Filter type t of byte i of `row`, given its left, up and up-left bytes.
inline uint8_t Filtered(int type, int x, int a, int b, int c) {
  switch (type) {
    case 1:
      return static_cast<uint8_t>(x - a);
    case 2:
      return static_cast<uint8_t>(x - b);
    case 3:
      return static_cast<uint8_t>(x - ((a + b) >> 1));
    case 4:
      return static_cast<uint8_t>(x - Paeth(a, b, c));
    default:
      return static_cast<uint8_t>(x);
  }
}

/// Filters `row` (n bytes, bpp a pixel, `prior` the row above, all zeros
/// for the first) into out[0] (the filter type) and out[1..n]: the type
/// whose bytes, read as signed, have the least sum of magnitudes (the lowest
/// type of equal sums), as libpng chooses. The sums of all five types in
/// one pass, then the chosen type's bytes.
void FilterRow(const uint8_t* row, const uint8_t* prior, size_t n, size_t bpp, uint8_t* out) {
  uint32_t sums[5] = {0, 0, 0, 0, 0};
  // The first pixel has no left or up-left neighbour: a = c = 0.
  for (size_t i = 0; i < std::min(bpp, n); ++i) {
    const int x = row[i], b = prior[i];
    sums[0] += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x)));
    sums[1] += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x)));
    sums[2] += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - b)));
    sums[3] += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - (b >> 1))));
    sums[4] += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - b)));
  }
  uint32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
  for (size_t i = bpp; i < n; ++i) {
    const int x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    s0 += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x)));
    s1 += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - a)));
    s2 += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - b)));
    s3 += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - ((a + b) >> 1))));
    s4 += static_cast<uint32_t>(Magnitude(static_cast<uint8_t>(x - Paeth(a, b, c))));
  }
  sums[0] += s0, sums[1] += s1, sums[2] += s2, sums[3] += s3, sums[4] += s4;
  int best = 0;
  for (int type = 1; type < 5; ++type)
    if (sums[type] < sums[best]) best = type;
  out[0] = static_cast<uint8_t>(best);
  for (size_t i = 0; i < std::min(bpp, n); ++i) out[1 + i] = Filtered(best, row[i], 0, prior[i], 0);
  switch (best) {  // one loop a type, each of which vectorises
    case 0:
      std::memcpy(out + 1 + bpp, row + bpp, n > bpp ? n - bpp : 0);
      break;
    case 1:
      for (size_t i = bpp; i < n; ++i) out[1 + i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (size_t i = bpp; i < n; ++i) out[1 + i] = static_cast<uint8_t>(row[i] - prior[i]);
      break;
    case 3:
      for (size_t i = bpp; i < n; ++i)
        out[1 + i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + prior[i]) >> 1));
      break;
    default:
      for (size_t i = bpp; i < n; ++i)
        out[1 + i] = static_cast<uint8_t>(row[i] - Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

/// One strip's share of the stream: its deflated bytes at the start of a
/// buffer made before the strip is deflated, large enough for any.
struct Strip {
  std::vector<uint8_t> buffer;
  size_t bytes = 0;  // deflated
  uLong adler = 0;
  size_t size = 0;  // filtered bytes
  bool ok = false;
};

/// What one thread deflates with, made before it is handed any work:
/// libdeflate at its fastest level, zlib's deflate at level 6 and its
/// inflate (which finds where libdeflate's last block starts), with the
/// inflate's scratch output. Reset for each strip, never made again.
class Deflaters {
 public:
  Deflaters() {
    fast_ = libdeflate_alloc_compressor(1);
    if (!fast_) throw std::bad_alloc();
    // Level 6 and a 32 KB window, as libpng asks for, with raw deflate: the
    // zlib header and check are written once around all the strips.
    if (deflateInit2(&deflate_, 6, Z_DEFLATED, -15, 8, Z_FILTERED) != Z_OK) {
      libdeflate_free_compressor(fast_);
      throw std::bad_alloc();  // zlib fails to start only for want of memory
    }
    // inflate makes its window when it first gives bytes; a dictionary of
    // one byte makes it here instead, so that no strip's inflate can fail
    // for memory (and fall back to zlib's deflate: other bytes).
    static const Bytef kOneByte = 0;
    if (inflateInit2(&inflate_, -15) != Z_OK ||
        inflateSetDictionary(&inflate_, &kOneByte, 1) != Z_OK) {
      inflateEnd(&inflate_);
      deflateEnd(&deflate_);
      libdeflate_free_compressor(fast_);
      throw std::bad_alloc();
    }
  }
  ~Deflaters() {
    inflateEnd(&inflate_);
    deflateEnd(&deflate_);
    libdeflate_free_compressor(fast_);
  }
  Deflaters(const Deflaters&) = delete;
  Deflaters& operator=(const Deflaters&) = delete;

  /// Bytes that a strip of `size` bytes may deflate to, either way, with
  /// the flush and the empty block that ContinueStream adds.
  size_t Bound(size_t size) {
    return std::max(libdeflate_deflate_compress_bound(fast_, size),
                    static_cast<size_t>(deflateBound(&deflate_, static_cast<uLong>(size)))) +
           16;
  }

  /// The strip of `size` bytes at `data`, `primed` bytes before it.
  void Strip(const uint8_t* data, size_t size, size_t primed, bool last, grazel::Strip& strip) {
    strip.size = size;
    // libdeflate's Adler-32, the same checksum as zlib's, in lanes.
    strip.adler = libdeflate_adler32(1, data, size);
    const size_t n =
        libdeflate_deflate_compress(fast_, data, size, strip.buffer.data(), strip.buffer.size());
    if (n > size / 2) {
      strip.bytes = n;
      strip.ok = last || ContinueStream(strip);
      if (strip.ok) return;
    }
    strip.ok = Zlib(data, size, primed, last, strip);
  }

 private:
  /// zlib's deflate of `size` bytes at `data`, primed with the `primed`
  /// bytes before them, ending with a sync flush or, for the last strip,
  /// the stream's end.
  bool Zlib(const uint8_t* data, size_t size, size_t primed, bool last, grazel::Strip& strip) {
    z_stream& z = deflate_;
    if (deflateReset(&z) != Z_OK) return false;
    if (primed && deflateSetDictionary(&z, data - primed, static_cast<uInt>(primed)) != Z_OK)
      return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    z.next_out = strip.buffer.data();
    z.avail_out = static_cast<uInt>(strip.buffer.size());
    const int result = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    strip.bytes = strip.buffer.size() - z.avail_out;
    return z.avail_in == 0 && (last ? result == Z_STREAM_END : result == Z_OK && z.avail_out > 0);
  }

  /// Makes the complete raw deflate stream of `strip` (as libdeflate writes
  /// one) go on: its last block no longer the last, then the empty stored
  /// block of a sync flush, which ends it on a byte. The blocks are found by
  /// zlib's inflate, which stops at each; what it inflates goes round the
  /// scratch buffer, as inflate keeps its own window.
  bool ContinueStream(grazel::Strip& strip) {
    z_stream& z = inflate_;
    if (inflateReset(&z) != Z_OK) return false;
    uint8_t* const out = strip.buffer.data();
    const size_t bytes = strip.bytes;
    z.next_in = out;
    z.avail_in = static_cast<uInt>(bytes);
    // At each block's end inflate tells how many bits of the last byte it took
    // are left (+128), and whether the block was the last (+64).
    size_t lastBlock = 0, end = 0;  // bits: the last block's header, the stream's end
    for (;;) {
      if (z.avail_out == 0) {
        z.next_out = scratch_;
        z.avail_out = sizeof scratch_;
      }
      if (inflate(&z, Z_BLOCK) != Z_OK) break;
      if (!(z.data_type & 128)) continue;
      const size_t bit = 8 * (bytes - z.avail_in) - static_cast<size_t>(z.data_type & 7);
      if (z.data_type & 64) {
        end = bit;
        break;
      }
      lastBlock = bit;
    }
    if (!end || z.avail_in != 0) return false;
    out[lastBlock / 8] &= static_cast<uint8_t>(~(1u << (lastBlock % 8)));  // BFINAL
    // The stored block's header (not last, stored: three zero bits), then
    // the rest of its byte, then LEN 0 and NLEN 0xffff.
    size_t n = (end + 7) / 8;
    if (end % 8) out[n - 1] &= static_cast<uint8_t>((1u << (end % 8)) - 1);
    for (; n < (end + 3 + 7) / 8; ++n) out[n] = 0;
    for (const uint8_t b : {uint8_t{0x00}, uint8_t{0x00}, uint8_t{0xff}, uint8_t{0xff}})
      out[n++] = b;
    strip.bytes = n;
    return true;
  }

  libdeflate_compressor* fast_ = nullptr;
  z_stream deflate_{};
  z_stream inflate_{};
  uint8_t scratch_[2 * kWindow];
};

class PngWriter final : public ImageWriter {
 public:
  /// Encodes on `pool`, or on a pool of `threads` of its own where none is
  /// given.
  PngWriter(std::FILE* file, std::string name, const ImageLayout& layout, int threads,
            ThreadPool* pool)
      : file_(file), name_(std::move(name)), layout_(layout) {
    if (!pool) own_ = std::make_unique<ThreadPool>(threads), pool = own_.get();
    pool_ = pool;
    const size_t bytes = layout.png.bits == 16 ? 2 : 1;
    pixelBytes_ = bytes * static_cast<size_t>(layout.channels);
    rowBytes_ = pixelBytes_ * static_cast<size_t>(layout.width);
    above_.assign(rowBytes_, 0);
    nextAbove_.resize(rowBytes_);
    strip_ = std::clamp(kStripRows * (rowBytes_ + 1), kStripLeast, kStripMost);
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

  ~PngWriter() override {
    if (deflating_.joinable()) deflating_.join();
  }

  // A band's rows are levelled and filtered here, then its strips deflated
  // on a thread of the writer's own, beside the bake of the bands after it:
  // the next Write (or Finish) waits for them and writes them. The strips'
  // deflates are few and long, and a band's wait for its last ones would
  // hold the bake up.
  Status Write(const Image& band) override {
    if (Status status = WriteStrips(); !status) return status;
    const size_t rows = static_cast<size_t>(band.rows);
    const size_t filteredRow = rowBytes_ + 1;
    const bool lastBand = band.top + band.rows == layout_.height;

    // The band's filtered rows go after the bytes not yet deflated, which
    // follow the window of bytes before them that primes the next strip.
    const size_t start = stream_.size();
    stream_.resize(start + rows * filteredRow);
    const int chunks = static_cast<int>((rows + kFilterRows - 1) / kFilterRows);
    clippedByChunk_.assign(static_cast<size_t>(chunks), 0);
    // A thread's rows to level: the chunk's and the one above it.
    const int filterers = Takers(chunks);
    while (levels_.size() < static_cast<size_t>(filterers))
      levels_.emplace_back((kFilterRows + 1) * rowBytes_);
    Share(chunks, filterers, [&](int chunk, int taker) {
      const size_t r0 = static_cast<size_t>(chunk) * kFilterRows;
      const size_t r1 = std::min(rows, r0 + kFilterRows);
      // Levels of the row above the chunk (levelled again here, as another
      // thread owns it, or the band before's last) and of its rows.
      std::vector<uint8_t>& levels = levels_[static_cast<size_t>(taker)];
      if (r0 > 0)
        Levels(band, static_cast<int>(r0 - 1), levels.data());
      else
        std::copy(above_.begin(), above_.end(), levels.begin());
      uint64_t outside = 0;
      for (size_t r = r0; r < r1; ++r) {
        uint8_t* level = &levels[(r - r0 + 1) * rowBytes_];
        outside += Levels(band, static_cast<int>(r), level);
        FilterRow(level, level - rowBytes_, rowBytes_, pixelBytes_,
                  &stream_[start + r * filteredRow]);
      }
      clippedByChunk_[static_cast<size_t>(chunk)] = outside;
      if (r1 == rows) std::copy_n(&levels[(r1 - r0) * rowBytes_], rowBytes_, nextAbove_.begin());
    });
    for (uint64_t n : clippedByChunk_) clipped_ += n;
    above_.swap(nextAbove_);

    // Every whole strip, and on the last band the rest, each into a buffer
    // that holds whatever it deflates to.
    const size_t pending = stream_.size() - primed_;
    const size_t count = lastBand ? (pending + strip_ - 1) / strip_ : pending / strip_;
    const int deflaters = Takers(static_cast<int>(count));
    while (deflaters_.size() < static_cast<size_t>(deflaters))
      deflaters_.push_back(std::make_unique<Deflaters>());
    if (strips_.size() < count) strips_.resize(count);
    if (count) {
      const size_t bound = deflaters_[0]->Bound(strip_);
      for (size_t s = 0; s < count; ++s)
        if (strips_[s].buffer.size() < bound) strips_[s].buffer.resize(bound);
    }
    pendingStrips_ = count;
    pendingLast_ = lastBand;
    deflateFailed_ = nullptr;
    const auto deflate = [this, count, deflaters, lastBand]() noexcept {
      try {
        Share(static_cast<int>(count), deflaters, [&](int s, int taker) {
          const size_t offset = primed_ + static_cast<size_t>(s) * strip_;
          deflaters_[static_cast<size_t>(taker)]->Strip(
              stream_.data() + offset, std::min(strip_, stream_.size() - offset),
              std::min(offset, kWindow), lastBand && static_cast<size_t>(s) + 1 == count,
              strips_[static_cast<size_t>(s)]);
        });
      } catch (...) {
        deflateFailed_ = std::current_exception();
      }
    };
    // Without a thread for it, the strips are deflated here.
    try {
      deflating_ = std::thread(deflate);
    } catch (...) {
      deflate();
    }
    return lastBand ? WriteStrips() : Status();
  }

  Status Finish() override {
    if (Status status = WriteStrips(); !status) return status;
    return Chunk("IEND", {});
  }
  uint64_t ClippedPixels() const override { return clipped_; }

 private:
  /// Waits for the strips being deflated, writes them as IDAT chunks, and
  /// drops from the stream what they held, but for the window that primes
  /// the strips after them.
  Status WriteStrips() {
    if (deflating_.joinable()) deflating_.join();
    const size_t count = pendingStrips_;
    pendingStrips_ = 0;
    if (deflateFailed_) std::rethrow_exception(std::exchange(deflateFailed_, nullptr));
    for (size_t s = 0; s < count; ++s) {
      const Strip& strip = strips_[s];
      if (!strip.ok) return Status::Fail("cannot write '" + name_ + "': deflate failed");
      adler_ = adler32_combine(adler_, strip.adler, static_cast<z_off_t>(strip.size));
      // The zlib header before the first strip, the check after the last.
      static const uint8_t kZlibHeader[2] = {0x78, 0x9c};  // 32 KB window, level 6
      uint8_t check[4];
      PutBig32(check, static_cast<uint32_t>(adler_));
      const bool last = pendingLast_ && s + 1 == count;
      if (Status status = Chunk("IDAT", {{kZlibHeader, first_ ? 2u : 0u},
                                         {strip.buffer.data(), strip.bytes},
                                         {check, last ? 4u : 0u}});
          !status)
        return status;
      first_ = false;
    }
    // Keep what follows the strips written, after a window of what they held.
    const size_t deflated = std::min(stream_.size(), primed_ + count * strip_);
    const size_t from = deflated - std::min(deflated, kWindow);
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(from));
    primed_ = deflated - from;
    return {};
  }

  /// Threads that take part in `tasks` tasks: no more than the tasks, nor
  /// than the pool has.
  int Takers(int tasks) const { return std::max(1, std::min(tasks, pool_->Threads())); }

  /// Runs work(task, taker) for every task in [0, tasks) on `takers` of the
  /// pool's threads, each with a number of its own in [0, takers), so that
  /// the state made for taker t is used by one thread at a time.
  /// The bake waits for the band being written: its work goes first.
  void Share(int tasks, int takers, const std::function<void(int task, int taker)>& work) {
    std::atomic<int> next{0};
    pool_->For(
        takers,
        [&](int taker, int) {
          for (int task; (task = next.fetch_add(1, std::memory_order_relaxed)) < tasks;)
            work(task, taker);
        },
        true);
  }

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
  std::unique_ptr<ThreadPool> own_;  // where no pool was given
  ThreadPool* pool_;
  size_t pixelBytes_, rowBytes_, strip_;
  uLong adler_ = 1;  // of the filtered rows so far
  uint64_t clipped_ = 0;
  bool first_ = true;
  // The filtered stream from up to a window before the next strip: the
  // first primed_ bytes were deflated already, the rest waits for its strip.
  std::vector<uint8_t> stream_;
  size_t primed_ = 0;
  std::vector<uint8_t> above_;  // the levels of the last row written (zeros before the first)
  std::vector<uint8_t> nextAbove_;
  // Made on the writing thread, kept from band to band: what each taker
  // levels rows into and deflates with, and the strips' buffers.
  std::vector<std::vector<uint8_t>> levels_;
  std::vector<std::unique_ptr<Deflaters>> deflaters_;
  std::vector<Strip> strips_;
  std::vector<uint64_t> clippedByChunk_;  // pixels clipped, by chunk of rows
  // The strips of the last band written, being deflated on deflating_.
  std::thread deflating_;
  size_t pendingStrips_ = 0;
  bool pendingLast_ = false;
  std::exception_ptr deflateFailed_;
};

}  // namespace

Expected<std::unique_ptr<ImageWriter>> OpenPngWriter(std::FILE* file, const std::string& name,
                                                     const ImageLayout& layout, int threads,
                                                     ThreadPool* pool) {
  auto png = std::make_unique<PngWriter>(file, name, layout, threads, pool);
  if (Status status = png->Start(); !status) return status;
  return std::unique_ptr<ImageWriter>(std::move(png));
}

}  // namespace grazel
