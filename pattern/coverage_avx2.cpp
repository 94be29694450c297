// The index's scan on the AVX2 path: the exact steps of eight (record, point)
// pairs at once. Everything after the includes is compiled for AVX2 and runs
// only where CpuHasAvx2() holds (StrokeIndex picks the path); every header
// that pattern/scan.h includes comes first, outside the region.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pattern/pattern.h"
#include "pattern/simd.h"

#if GRAZEL_SSE2

GRAZEL_AVX2_BEGIN

#include "pattern/scan.h"

namespace grazel {
namespace {

// Four rows of four floats in each 128-bit half, transposed within each
// half: field k of the rows, half by half.
struct Fields4 {
  __m256 f0, f1, f2, f3;
};
GRAZEL_INLINE Fields4 Transpose4(__m256 r0, __m256 r1, __m256 r2, __m256 r3) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  return {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xee),
          _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xee)};
}

// The four floats at at(k) and at at(k + 4), k = 0 to 3, as four rows with
// one in each half, transposed: the lanes come out in order 0 to 7.
template <class At>
GRAZEL_INLINE Fields4 Columns(At at) {
  const __m256 r0 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(0))), _mm_loadu_ps(at(4)), 1);
  const __m256 r1 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(1))), _mm_loadu_ps(at(5)), 1);
  const __m256 r2 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(2))), _mm_loadu_ps(at(6)), 1);
  const __m256 r3 =
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at(3))), _mm_loadu_ps(at(7)), 1);
  return Transpose4(r0, r1, r2, r3);
}

// Whether |a x + b y - c| <= 1 in each lane, as a mask: the line test, in
// the scan's order of steps.
GRAZEL_INLINE __m256 NearLine(__m256 a, __m256 b, __m256 c, __m256 x, __m256 y) {
  const __m256 g = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(a, x), _mm256_mul_ps(b, y)), c);
  return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), g), _mm256_set1_ps(1.0f),
                       _CMP_LE_OQ);
}

// Byte shuffles that move the 16-bit entries whose bits are set in a mask
// of eight to the front, in order, and zero the rest.
struct CompactShuffles {
  alignas(16) uint8_t control[256][16];
};
constexpr CompactShuffles MakeCompactShuffles() {
  CompactShuffles t{};
  for (int mask = 0; mask < 256; ++mask) {
    int j = 0;
    for (int k = 0; k < 8; ++k) {
      if ((mask >> k & 1) == 0) continue;
      t.control[mask][2 * j] = static_cast<uint8_t>(2 * k);
      t.control[mask][2 * j + 1] = static_cast<uint8_t>(2 * k + 1);
      ++j;
    }
    for (; j < 8; ++j) t.control[mask][2 * j] = t.control[mask][2 * j + 1] = 0x80;
  }
  return t;
}
constexpr CompactShuffles kCompactShuffles = MakeCompactShuffles();

// The same for 32-bit entries: per mask of eight, the lanes whose bits are
// set, in order, then lane 0.
struct CompactLanes {
  alignas(8) uint8_t lane[256][8];
};
constexpr CompactLanes MakeCompactLanes() {
  CompactLanes t{};
  for (int mask = 0; mask < 256; ++mask) {
    int j = 0;
    for (int k = 0; k < 8; ++k)
      if (mask >> k & 1) t.lane[mask][j++] = static_cast<uint8_t>(k);
  }
  return t;
}
constexpr CompactLanes kCompactLanes = MakeCompactLanes();

// Eight lanes in AVX2: lane k holds pair k. The comparisons are the ordered,
// quiet ones, false for NaN as in C++; every arithmetic instruction rounds
// as its scalar form (no fused multiply-add).
struct F8 {
  static constexpr int kWidth = 8;
  static constexpr int kLineWidth = F4::kLineWidth;
  __m256 x;
  F8() = default;
  F8(__m256 value) : x(value) {}                 // NOLINT: a lane type converts
  F8(float value) : x(_mm256_set1_ps(value)) {}  // NOLINT
  static GRAZEL_INLINE F8 Load(const float* p) { return _mm256_load_ps(p); }
  GRAZEL_INLINE void Store(float* p) const { _mm256_store_ps(p, x); }

  // The records at(0) to at(7).
  template <class At>
  static GRAZEL_INLINE void GatherBy(At at, RecordLanes<F8>& out) {
    const Fields4 segment = Columns([&at](int k) { return &at(k)->start.x; });
    const Fields4 size = Columns([&at](int k) { return &at(k)->halfWidth; });
    const Fields4 box = Columns([&at](int k) { return &at(k)->box.min.x; });
    out = {segment.f0, segment.f1, segment.f2, segment.f3, size.f0,
           size.f1,    box.f0,     box.f1,     box.f2,     box.f3};
  }
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F8>& out) {
    const Fields4 segment = Columns([&at](int k) { return &at(k)->sx; });
    const Fields4 size = Columns([&at](int k) { return &at(k)->halfWidth; });
    out = SlimLanes<F8>(segment.f0, segment.f1, segment.f2, segment.f3, size.f0, size.f1);
  }
  // Tile copies' slim copies, with the copies' offsets.
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F8>& out, F8& oi, F8& oj) {
    const Fields4 segment = Columns([&at](int k) { return &at(k)->sx; });
    const Fields4 size = Columns([&at](int k) { return &at(k)->halfWidth; });
    out = SlimLanes<F8>(segment.f0, segment.f1, segment.f2, segment.f3, size.f0, size.f1);
    oi = size.f2;
    oj = size.f3;
  }
  // The tile copies at(0) to at(7), with their offsets.
  template <class At>
  static GRAZEL_INLINE void GatherTileBy(At at, RecordLanes<F8>& out, F8& oi, F8& oj) {
    const Fields4 segment = Columns([&at](int k) { return &at(k)->sx; });
    const Fields4 size = Columns([&at](int k) { return &at(k)->halfWidth; });
    const Fields4 box = Columns([&at](int k) { return &at(k)->minX; });
    out = {segment.f0, segment.f1, segment.f2, segment.f3, size.f0,
           size.f1,    box.f0,     box.f1,     box.f2,     box.f3};
    oi = size.f2;
    oj = size.f3;
  }
  // Eight entries' line tests at once.
  template <class E>
  static GRAZEL_INLINE unsigned LineTests8(const StrokeIndex::LineTest* lines, const E* eight,
                                           float pu, float pv, float above) {
    const Fields4 t = Columns([lines, eight](int k) { return &lines[eight[k]].a; });
    const __m256 near = NearLine(t.f0, t.f1, t.f2, _mm256_set1_ps(pu), _mm256_set1_ps(pv));
    return static_cast<unsigned>(_mm256_movemask_ps(
        _mm256_and_ps(near, _mm256_cmp_ps(t.f3, _mm256_set1_ps(above), _CMP_GT_OQ))));
  }

  // The line tests alone, as LineTests8 with no bound on the depth.
  template <class E>
  static GRAZEL_INLINE unsigned NearLines8(const StrokeIndex::LineTest* lines, const E* eight,
                                           float pu, float pv) {
    const Fields4 t = Columns([lines, eight](int k) { return &lines[eight[k]].a; });
    return static_cast<unsigned>(
        _mm256_movemask_ps(NearLine(t.f0, t.f1, t.f2, _mm256_set1_ps(pu), _mm256_set1_ps(pv))));
  }

  template <class E>
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines, const E* four,
                                          float pu, float pv, float above) {
    return F4::LineTests(lines, four, pu, pv, above);
  }
  static GRAZEL_INLINE int Compact(const uint16_t* entries, unsigned pass, uint16_t* out) {
    const __m128i moved = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries)),
        _mm_load_si128(reinterpret_cast<const __m128i*>(kCompactShuffles.control[pass])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), moved);
    return _mm_popcnt_u32(pass);
  }
  static GRAZEL_INLINE int Compact(const uint32_t* entries, unsigned pass, uint32_t* out) {
    const __m256i lanes = _mm256_cvtepu8_epi32(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kCompactLanes.lane[pass])));
    const __m256i moved = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(entries)), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), moved);
    return _mm_popcnt_u32(pass);
  }
  // Up to 32 points to an entry: a bake's samples come in runs of dozens to
  // a cell, which then share each entry's load and test, and its record.
  static constexpr int kPointWidth = 32;
  static GRAZEL_INLINE unsigned LineTestPoints(const StrokeIndex::LineTest& t, const float* pu,
                                               const float* pv, float above) {
    const __m256 a = _mm256_set1_ps(t.a), b = _mm256_set1_ps(t.b), c = _mm256_set1_ps(t.c);
    auto near = [&](int k) {
      return static_cast<unsigned>(
          _mm256_movemask_ps(NearLine(a, b, c, _mm256_load_ps(pu + k), _mm256_load_ps(pv + k))));
    };
    return t.most > above ? near(0) | near(8) << 8 | near(16) << 16 | near(24) << 24 : 0u;
  }
};
struct M8 {
  __m256 x;
};
GRAZEL_INLINE F8 operator+(F8 a, F8 b) { return _mm256_add_ps(a.x, b.x); }
GRAZEL_INLINE F8 operator-(F8 a, F8 b) { return _mm256_sub_ps(a.x, b.x); }
GRAZEL_INLINE F8 operator*(F8 a, F8 b) { return _mm256_mul_ps(a.x, b.x); }
GRAZEL_INLINE F8 operator/(F8 a, F8 b) { return _mm256_div_ps(a.x, b.x); }
GRAZEL_INLINE F8 Sqrt(F8 a) { return _mm256_sqrt_ps(a.x); }
GRAZEL_INLINE F8 Trunc(F8 a) {
  return _mm256_round_ps(a.x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}
GRAZEL_INLINE void StoreWhole(F8 a, int32_t* p) {
  _mm256_store_si256(reinterpret_cast<__m256i*>(p), _mm256_cvttps_epi32(a.x));
}
GRAZEL_INLINE M8 operator<(F8 a, F8 b) { return {_mm256_cmp_ps(a.x, b.x, _CMP_LT_OQ)}; }
GRAZEL_INLINE M8 operator<=(F8 a, F8 b) { return {_mm256_cmp_ps(a.x, b.x, _CMP_LE_OQ)}; }
GRAZEL_INLINE M8 operator>(F8 a, F8 b) { return {_mm256_cmp_ps(a.x, b.x, _CMP_GT_OQ)}; }
GRAZEL_INLINE M8 operator>=(F8 a, F8 b) { return {_mm256_cmp_ps(a.x, b.x, _CMP_GE_OQ)}; }
GRAZEL_INLINE M8 operator&(M8 a, M8 b) { return {_mm256_and_ps(a.x, b.x)}; }
GRAZEL_INLINE M8 operator|(M8 a, M8 b) { return {_mm256_or_ps(a.x, b.x)}; }
GRAZEL_INLINE M8 AndNot(M8 a, M8 b) { return {_mm256_andnot_ps(b.x, a.x)}; }
GRAZEL_INLINE M8 IsNaN(F8 a) { return {_mm256_cmp_ps(a.x, a.x, _CMP_UNORD_Q)}; }
GRAZEL_INLINE bool Any(M8 m) { return _mm256_movemask_ps(m.x) != 0; }
GRAZEL_INLINE float MaxLane(F8 a) {
  return MaxLane(F4(_mm_max_ps(_mm256_castps256_ps128(a.x), _mm256_extractf128_ps(a.x, 1))));
}
GRAZEL_INLINE F8 Select(M8 m, F8 a, F8 b) {
  __m256 r;
  GRAZEL_BLENDV256(r, b.x, a.x, m.x);
  return r;
}

}  // namespace

const CoverageScans kAvx2Scans = kScans<F8>;

}  // namespace grazel

GRAZEL_AVX2_END

#endif  // GRAZEL_SSE2
