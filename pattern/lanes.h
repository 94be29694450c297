// The lane types that carry the exact steps of several (record, point) pairs
// at once: a float (F1) and four in SSE2 (F4); eight in AVX2 (F8) are in
// coverage_avx2.cpp. The definitions have internal linkage, so that each file
// that includes them keeps its own copy, compiled for its own instruction
// set, and no copy compiled for AVX2 can stand in for another.
//
// A lane type V gives V::kWidth, a mask type, V(float) (every lane), Load
// and Store of kWidth floats, + - * / Sqrt, the comparisons < <= > >= as
// masks (false for NaN, as in C++), & | and AndNot(a, b) = a and not b on
// masks, IsNaN(a) as a mask and Any(m), Select(m, a, b), MaxLane, GatherBy (a
// record per lane, at(k) for lane k) and GatherSlimBy (a record's slim copy
// per lane), LineTests of V::kLineWidth cell entries at once and LineTests8
// of eight, NearLines8 (LineTests8 with no bound on the depth), and Compact
// (the entries of eight that passed, to the front). For a tileable index,
// GatherTileBy (a tile copy per lane, with its offsets) and GatherSlimBy
// with the offsets of the copies' slim copies; the entries are 16 bits
// (records) or 32 (tile copies).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pattern/pattern.h"
#include "pattern/simd.h"

namespace grazel {
namespace {

// The record fields that the exact steps read, one record per lane.
template <class V>
struct RecordLanes {
  V sx, sy, ex, ey, halfWidth, depth, minX, minY, maxX, maxY;
};

// A slim copy's fields as lanes, the box's left at zero: the steps that
// read a slim copy skip the box.
template <class V>
GRAZEL_INLINE RecordLanes<V> SlimLanes(V sx, V sy, V ex, V ey, V halfWidth, V depth) {
  const V zero(0.0f);
  return {sx, sy, ex, ey, halfWidth, depth, zero, zero, zero, zero};
}

// The one fill of a record into lanes: its fields in the order the steps list
// them, each float as Lane(x) makes it: a V (the float in every lane), or a
// V of its own kind (LowLane).
template <class V, class Lane = V>
GRAZEL_INLINE RecordLanes<V> LanesOf(const StrokeRecord& r) {
  return {Lane(r.start.x),   Lane(r.start.y),  Lane(r.end.x),     Lane(r.end.y),
          Lane(r.halfWidth), Lane(r.depth),    Lane(r.box.min.x), Lane(r.box.min.y),
          Lane(r.box.max.x), Lane(r.box.max.y)};
}

// A slim copy's fields as lanes likewise, the box's left at zero.
template <class V, class Lane = V>
GRAZEL_INLINE RecordLanes<V> LanesOf(const StrokeIndex::Slim& r) {
  return SlimLanes<V>(Lane(r.sx), Lane(r.sy), Lane(r.ex), Lane(r.ey), Lane(r.halfWidth),
                      Lane(r.depth));
}

// A tile copy's fields as lanes likewise (its offset apart).
template <class V, class Lane = V>
GRAZEL_INLINE RecordLanes<V> LanesOf(const StrokeIndex::TileCopy& c) {
  return {Lane(c.sx),    Lane(c.sy),   Lane(c.ex),   Lane(c.ey),   Lane(c.halfWidth),
          Lane(c.depth), Lane(c.minX), Lane(c.minY), Lane(c.maxX), Lane(c.maxY)};
}

// Where the gathers find the fields: start, end, half-width and depth are the
// first six floats of a record, the box's corners the last four.
static_assert(offsetof(StrokeRecord, start) == 0 && offsetof(StrokeRecord, end) == 8 &&
              offsetof(StrokeRecord, halfWidth) == 16 && offsetof(StrokeRecord, depth) == 20);
static_assert(offsetof(StrokeRecord, box) + offsetof(Box2D, min) == 28 &&
              offsetof(StrokeRecord, box) + offsetof(Box2D, max) == 36 &&
              sizeof(StrokeRecord) == 44);
static_assert(offsetof(StrokeIndex::TileCopy, halfWidth) == 16 &&
              offsetof(StrokeIndex::TileCopy, oi) == 24 &&
              offsetof(StrokeIndex::TileCopy, minX) == 32 && sizeof(StrokeIndex::TileCopy) == 48);
static_assert(offsetof(StrokeIndex::Slim, oi) == 24 && sizeof(StrokeIndex::Slim) == 32);

constexpr float kInf = std::numeric_limits<float>::infinity();

// The entries of a block of eight whose bits are set in pass, moved to the
// front of out in order; answers how many moved. The lane types without a
// byte shuffle take it: a few of a block's entries pass, so a loop over them
// costs less than a step for each.
template <class E>
GRAZEL_INLINE int CompactEntries(const E* entries, unsigned pass, E* out) {
  int count = 0;
  for (; pass != 0; pass &= pass - 1) out[count++] = entries[LowestBit(pass)];
  return count;
}

// One lane: the scalar path, and the reference of the lane types. Masks are
// all-ones or zero words and the selects act on the bits, so that the steps
// compile to no branch.
struct F1 {
  static constexpr int kWidth = 1;
  static constexpr int kLineWidth = 1;
  float x;
  F1() = default;
  F1(float value) : x(value) {}  // NOLINT: a lane type converts from float
  static GRAZEL_INLINE F1 Load(const float* p) { return *p; }
  GRAZEL_INLINE void Store(float* p) const { *p = x; }

  // The record at(0).
  template <class At>
  static GRAZEL_INLINE void GatherBy(At at, RecordLanes<F1>& out) {
    out = LanesOf<F1>(*at(0));
  }
  // The slim record at(0): start, end, half-width and depth.
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F1>& out) {
    out = LanesOf<F1>(*at(0));
  }
  // The tile copy at(0), with its offset; and the same of a tile copy's
  // slim copy, whose fields have the same names.
  template <class At>
  static GRAZEL_INLINE void GatherTileBy(At at, RecordLanes<F1>& out, F1& oi, F1& oj) {
    const auto& c = *at(0);
    out = LanesOf<F1>(c);
    oi = c.oi;
    oj = c.oj;
  }
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F1>& out, F1& oi, F1& oj) {
    GatherTileBy(at, out, oi, oj);
  }
  template <class E>
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines, const E* entries,
                                          float pu, float pv, float above) {
    return LineTestPoints(lines[*entries], &pu, &pv, above);
  }
  // One entry's line test at kPointWidth points at once: bit k for point k.
  static constexpr int kPointWidth = 1;
  static GRAZEL_INLINE unsigned LineTestPoints(const StrokeIndex::LineTest& t, const float* pu,
                                               const float* pv, float above) {
    return (std::fabs(t.a * *pu + t.b * *pv - t.c) <= 1.0f) & (t.most > above);
  }
  // Compact and LineTests8 as the vector types give them, for the batch's
  // window on the scalar path.
  template <class E>
  static GRAZEL_INLINE int Compact(const E* entries, unsigned pass, E* out) {
    return CompactEntries(entries, pass, out);
  }
  template <class E>
  static GRAZEL_INLINE unsigned LineTests8(const StrokeIndex::LineTest* lines, const E* eight,
                                           float pu, float pv, float above) {
    unsigned pass = 0;
    for (int k = 0; k < 8; ++k) pass |= LineTests(lines, eight + k, pu, pv, above) << k;
    return pass;
  }
  template <class E>
  static GRAZEL_INLINE unsigned NearLines8(const StrokeIndex::LineTest* lines, const E* eight,
                                           float pu, float pv) {
    return LineTests8(lines, eight, pu, pv, -kInf);  // no record's most is NaN
  }
};
GRAZEL_INLINE F1 operator+(F1 a, F1 b) { return a.x + b.x; }
GRAZEL_INLINE F1 operator-(F1 a, F1 b) { return a.x - b.x; }
GRAZEL_INLINE F1 operator*(F1 a, F1 b) { return a.x * b.x; }
GRAZEL_INLINE F1 operator/(F1 a, F1 b) { return a.x / b.x; }
GRAZEL_INLINE F1 Sqrt(F1 a) { return std::sqrt(a.x); }
// Toward zero, for a in [0, 2^31).
GRAZEL_INLINE F1 Trunc(F1 a) { return static_cast<float>(static_cast<int32_t>(a.x)); }
// Whole numbers in [-2^31, 2^31) as integers, at p.
GRAZEL_INLINE void StoreWhole(F1 a, int32_t* p) { *p = static_cast<int32_t>(a.x); }
struct M1 {
  uint32_t bits;
};
GRAZEL_INLINE M1 MaskOf(bool b) { return {0u - static_cast<uint32_t>(b)}; }
GRAZEL_INLINE uint32_t BitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
GRAZEL_INLINE M1 operator<(F1 a, F1 b) { return MaskOf(a.x < b.x); }
GRAZEL_INLINE M1 operator<=(F1 a, F1 b) { return MaskOf(a.x <= b.x); }
GRAZEL_INLINE M1 operator>(F1 a, F1 b) { return MaskOf(a.x > b.x); }
GRAZEL_INLINE M1 operator>=(F1 a, F1 b) { return MaskOf(a.x >= b.x); }
GRAZEL_INLINE M1 operator&(M1 a, M1 b) { return {a.bits & b.bits}; }
GRAZEL_INLINE M1 operator|(M1 a, M1 b) { return {a.bits | b.bits}; }
GRAZEL_INLINE M1 AndNot(M1 a, M1 b) { return {a.bits & ~b.bits}; }
GRAZEL_INLINE M1 IsNaN(F1 a) { return MaskOf(a.x != a.x); }
GRAZEL_INLINE bool Any(M1 m) { return m.bits != 0; }
GRAZEL_INLINE F1 Select(M1 m, F1 a, F1 b) {
  const uint32_t bits = (BitsOf(a.x) & m.bits) | (BitsOf(b.x) & ~m.bits);
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

#if GRAZEL_SSE2
// Whether |a x + b y - c| <= 1 in each lane, as a mask: the line test, in
// the scan's order of steps.
GRAZEL_INLINE __m128 NearLine(__m128 a, __m128 b, __m128 c, __m128 x, __m128 y) {
  const __m128 g = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(a, x), _mm_mul_ps(b, y)), c);
  return _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), g), _mm_set1_ps(1.0f));
}

// Four lanes in SSE2. A comparison gives the same answer as the scalar one,
// NaN included; every arithmetic instruction rounds as its scalar form.
struct F4 {
  static constexpr int kWidth = 4;
  static constexpr int kLineWidth = 4;
  __m128 x;
  F4() = default;
  F4(__m128 value) : x(value) {}              // NOLINT
  F4(float value) : x(_mm_set1_ps(value)) {}  // NOLINT
  static GRAZEL_INLINE F4 Load(const float* p) { return _mm_load_ps(p); }
  GRAZEL_INLINE void Store(float* p) const { _mm_store_ps(p, x); }

  template <class At>
  static GRAZEL_INLINE void GatherBy(At at, RecordLanes<F4>& out) {
    __m128 a[4], b[4], c[4];
    for (int k = 0; k < 4; ++k) {
      const float* f = &at(k)->start.x;
      a[k] = _mm_loadu_ps(f);      // start, end
      b[k] = _mm_loadu_ps(f + 4);  // half-width, depth, box flag, box.min.x
      c[k] = _mm_loadu_ps(f + 7);  // box.min, box.max
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    out = {a[0], a[1], a[2], a[3], b[0], b[1], c[0], c[1], c[2], c[3]};
  }
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F4>& out) {
    __m128 a[4], b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm_load_ps(&at(k)->sx);         // start, end
      b[k] = _mm_load_ps(&at(k)->halfWidth);  // half-width, depth
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    out = SlimLanes<F4>(a[0], a[1], a[2], a[3], b[0], b[1]);
  }
  // Tile copies' slim copies, their offsets in the last two floats.
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F4>& out, F4& oi, F4& oj) {
    __m128 a[4], b[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm_load_ps(&at(k)->sx);         // start, end
      b[k] = _mm_load_ps(&at(k)->halfWidth);  // half-width, depth, offset
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    out = SlimLanes<F4>(a[0], a[1], a[2], a[3], b[0], b[1]);
    oi = b[2];
    oj = b[3];
  }
  // Tile copies: three aligned quads each.
  template <class At>
  static GRAZEL_INLINE void GatherTileBy(At at, RecordLanes<F4>& out, F4& oi, F4& oj) {
    __m128 a[4], b[4], c[4];
    for (int k = 0; k < 4; ++k) {
      a[k] = _mm_load_ps(&at(k)->sx);         // start, end
      b[k] = _mm_load_ps(&at(k)->halfWidth);  // half-width, depth, offset
      c[k] = _mm_load_ps(&at(k)->minX);       // box
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    out = {a[0], a[1], a[2], a[3], b[0], b[1], c[0], c[1], c[2], c[3]};
    oi = b[2];
    oj = b[3];
  }
  template <class E>
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines, const E* four,
                                          float pu, float pv, float above) {
    __m128 a = _mm_load_ps(&lines[four[0]].a), b = _mm_load_ps(&lines[four[1]].a),
           c = _mm_load_ps(&lines[four[2]].a), most = _mm_load_ps(&lines[four[3]].a);
    _MM_TRANSPOSE4_PS(a, b, c, most);
    const __m128 near = NearLine(a, b, c, _mm_set1_ps(pu), _mm_set1_ps(pv));
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_and_ps(near, _mm_cmpgt_ps(most, _mm_set1_ps(above)))));
  }
  template <class E>
  static GRAZEL_INLINE int Compact(const E* entries, unsigned pass, E* out) {
    return CompactEntries(entries, pass, out);
  }
  template <class E>
  static GRAZEL_INLINE unsigned LineTests8(const StrokeIndex::LineTest* lines, const E* eight,
                                           float pu, float pv, float above) {
    return LineTests(lines, eight, pu, pv, above) | LineTests(lines, eight + 4, pu, pv, above) << 4;
  }
  template <class E>
  static GRAZEL_INLINE unsigned NearLines8(const StrokeIndex::LineTest* lines, const E* eight,
                                           float pu, float pv) {
    return LineTests8(lines, eight, pu, pv, -kInf);
  }
  static constexpr int kPointWidth = 4;
  static GRAZEL_INLINE unsigned LineTestPoints(const StrokeIndex::LineTest& t, const float* pu,
                                               const float* pv, float above) {
    const __m128 near = NearLine(_mm_set1_ps(t.a), _mm_set1_ps(t.b), _mm_set1_ps(t.c),
                                 _mm_load_ps(pu), _mm_load_ps(pv));
    return t.most > above ? static_cast<unsigned>(_mm_movemask_ps(near)) : 0u;
  }
};
struct M4 {
  __m128 x;
};

// An F4 holding a float in its low lane, the others zero: the steps of one
// record in the vector registers.
struct LowLane : F4 {
  explicit LowLane(const float& value) : F4(_mm_load_ss(&value)) {}
};
GRAZEL_INLINE float MaxLane(F4 a) {
  const __m128 m = _mm_max_ps(a.x, _mm_movehl_ps(a.x, a.x));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
}
GRAZEL_INLINE F4 operator+(F4 a, F4 b) { return _mm_add_ps(a.x, b.x); }
GRAZEL_INLINE F4 operator-(F4 a, F4 b) { return _mm_sub_ps(a.x, b.x); }
GRAZEL_INLINE F4 operator*(F4 a, F4 b) { return _mm_mul_ps(a.x, b.x); }
GRAZEL_INLINE F4 operator/(F4 a, F4 b) { return _mm_div_ps(a.x, b.x); }
GRAZEL_INLINE F4 Sqrt(F4 a) { return _mm_sqrt_ps(a.x); }
GRAZEL_INLINE F4 Trunc(F4 a) { return _mm_cvtepi32_ps(_mm_cvttps_epi32(a.x)); }
GRAZEL_INLINE void StoreWhole(F4 a, int32_t* p) {
  _mm_store_si128(reinterpret_cast<__m128i*>(p), _mm_cvttps_epi32(a.x));
}
GRAZEL_INLINE M4 operator<(F4 a, F4 b) { return {_mm_cmplt_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator<=(F4 a, F4 b) { return {_mm_cmple_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator>(F4 a, F4 b) { return {_mm_cmpgt_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator>=(F4 a, F4 b) { return {_mm_cmpge_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator&(M4 a, M4 b) { return {_mm_and_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator|(M4 a, M4 b) { return {_mm_or_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 AndNot(M4 a, M4 b) { return {_mm_andnot_ps(b.x, a.x)}; }
GRAZEL_INLINE M4 IsNaN(F4 a) { return {_mm_cmpunord_ps(a.x, a.x)}; }
GRAZEL_INLINE bool Any(M4 m) { return _mm_movemask_ps(m.x) != 0; }
GRAZEL_INLINE F4 Select(M4 m, F4 a, F4 b) {
  return _mm_or_ps(_mm_and_ps(m.x, a.x), _mm_andnot_ps(m.x, b.x));
}
#endif

}  // namespace
}  // namespace grazel
