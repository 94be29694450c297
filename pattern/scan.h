// The index's scan of points, written once over a lane type that carries the
// exact steps of several (record, point) pairs at once: a float (F1, here),
// four in SSE2 (F4, here) or eight in AVX2 (F8, coverage_avx2.cpp, which
// includes this inside its AVX2 region); coverage.cpp instantiates the first
// two. The definitions have internal linkage, so that each file keeps its own
// copy, compiled for its own instruction set, and no copy compiled for AVX2
// can stand in for another.
//
// A lane type V gives V::kWidth, a mask type, V(float) (every lane), Load
// and Store of kWidth floats, + - * / Sqrt, the comparisons < <= > >= as
// masks (false for NaN, as in C++), & | and AndNot(a, b) = a and not b on
// masks, IsNaN(a) as a mask and Any(m), Select(m, a, b), MaxLane, GatherBy (a
// record per lane, at(k) for lane k) and GatherSlimBy (a record's slim copy
// per lane), LineTests of V::kLineWidth cell entries at once and LineTests8
// of eight, NearLines8 (LineTests8 with no bound on the depth), and Compact
// (the entries of eight that passed, to the front).
//
// With rounded ends the steps read each record's slim copy (StrokeIndex::
// Slim), 32 bytes in one cache line, and skip the box's test, which the
// index has shown to change nothing there; the few records whose box must
// be tested have a NaN half-width in their copy, and a packet holding one
// takes the steps from the records themselves.
//
// A point: the point's scan in coverage.cpp takes a cell of a few entries
// itself; ScanCell takes longer ones, one or two packets straight
// from the entries, or line tests eight entries at a time in front of the
// packets (ScanMany). The batch entry has its own scans, at the end.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pattern/pattern.h"
#include "pattern/simd.h"

namespace grazel {

/// The AVX2 path's scans (coverage_avx2.cpp; only where GRAZEL_SSE2).
extern const CoverageScans kAvx2Scans;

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

// Where the gathers find the fields: start, end, half-width and depth are the
// first six floats of a record, the box's corners the last four.
static_assert(offsetof(StrokeRecord, start) == 0 && offsetof(StrokeRecord, end) == 8 &&
              offsetof(StrokeRecord, halfWidth) == 16 && offsetof(StrokeRecord, depth) == 20);
static_assert(offsetof(StrokeRecord, box) + offsetof(Box2D, min) == 28 &&
              offsetof(StrokeRecord, box) + offsetof(Box2D, max) == 36 &&
              sizeof(StrokeRecord) == 44);

constexpr float kFar = 1e16f;         // the distance of a point beyond a square end
constexpr ptrdiff_t kFewEntries = 4;  // a cell this short takes one record at a time
constexpr float kInf = std::numeric_limits<float>::infinity();

// The coverage for the accumulated depth e, a number of at least 0 (or
// +infinity): a float in [0, 1], never NaN.
GRAZEL_INLINE float Result(float e) { return 1.0f - (1.0f < e ? 1.0f : e); }

// The entries of a block of eight whose bits are set in pass, moved to the
// front of out in order; answers how many moved. The lane types without a
// byte shuffle take it: a few of a block's entries pass, so a loop over them
// costs less than a step for each.
GRAZEL_INLINE int CompactEntries(const uint16_t* entries, unsigned pass, uint16_t* out) {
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
    const StrokeRecord& r = *at(0);
    out = {r.start.x, r.start.y,   r.end.x,     r.end.y,     r.halfWidth,
           r.depth,   r.box.min.x, r.box.min.y, r.box.max.x, r.box.max.y};
  }
  // The slim record at(0): start, end, half-width and depth.
  template <class At>
  static GRAZEL_INLINE void GatherSlimBy(At at, RecordLanes<F1>& out) {
    const StrokeIndex::Slim& r = *at(0);
    out = SlimLanes<F1>(r.sx, r.sy, r.ex, r.ey, r.halfWidth, r.depth);
  }
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines,
                                          const uint16_t* entries, float pu, float pv,
                                          float above) {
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
  static GRAZEL_INLINE int Compact(const uint16_t* entries, unsigned pass, uint16_t* out) {
    return CompactEntries(entries, pass, out);
  }
  static GRAZEL_INLINE unsigned LineTests8(const StrokeIndex::LineTest* lines,
                                           const uint16_t* eight, float pu, float pv, float above) {
    unsigned pass = 0;
    for (int k = 0; k < 8; ++k) pass |= LineTests(lines, eight + k, pu, pv, above) << k;
    return pass;
  }
  static GRAZEL_INLINE unsigned NearLines8(const StrokeIndex::LineTest* lines,
                                           const uint16_t* eight, float pu, float pv) {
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
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines, const uint16_t* four,
                                          float pu, float pv, float above) {
    __m128 a = _mm_load_ps(&lines[four[0]].a), b = _mm_load_ps(&lines[four[1]].a),
           c = _mm_load_ps(&lines[four[2]].a), most = _mm_load_ps(&lines[four[3]].a);
    _MM_TRANSPOSE4_PS(a, b, c, most);
    const __m128 near = NearLine(a, b, c, _mm_set1_ps(pu), _mm_set1_ps(pv));
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_and_ps(near, _mm_cmpgt_ps(most, _mm_set1_ps(above)))));
  }
  static GRAZEL_INLINE int Compact(const uint16_t* entries, unsigned pass, uint16_t* out) {
    return CompactEntries(entries, pass, out);
  }
  static GRAZEL_INLINE unsigned LineTests8(const StrokeIndex::LineTest* lines,
                                           const uint16_t* eight, float pu, float pv, float above) {
    return LineTests(lines, eight, pu, pv, above) | LineTests(lines, eight + 4, pu, pv, above) << 4;
  }
  static GRAZEL_INLINE unsigned NearLines8(const StrokeIndex::LineTest* lines,
                                           const uint16_t* eight, float pu, float pv) {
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

// The scan's steps for a record at a point, in every lane: the record's H
// where it contributes, +0 where it does not. Every step is the linear
// scan's own, in its order, on the same values; where the scan branches,
// both sides are computed and one is selected, so that no lane waits on
// another's branch and a division stays a division.
//
// Without the box's test (a slim copy's steps) the record is also taken to
// be a segment: the index gives a slim copy a half-width only where it is
// one, or where the half-width is 0, whose record contributes nowhere
// whatever the steps before compute (no distance is below a width of ±0 or
// NaN).
template <class V, bool kRounded, bool kSoften, bool kBox = true>
GRAZEL_INLINE V Contribution(const RecordLanes<V>& r, V pu, V pv) {
  const V Dx = r.ex - r.sx;
  const V Dy = r.ey - r.sy;
  const V lenSq = Dx * Dx + Dy * Dy;
  const V along = ((pu - r.sx) * Dx + (pv - r.sy) * Dy) / lenSq;

  V F, Qx, Qy;
  decltype(along < along) before, after;
  if constexpr (kBox) {
    const auto segment = lenSq >= V(StrokeIndex::kSegmentLenSq);  // else a point (or NaN)
    F = Select(segment, along, V(0.5f));
    Qx = Select(segment, Dx * F + r.sx, r.sx);
    Qy = Select(segment, Dy * F + r.sy, r.sy);
    before = segment & (F < V(0.0f));
    after = segment & (F > V(1.0f));
  } else {
    F = along;
    Qx = Dx * F + r.sx;
    Qy = Dy * F + r.sy;
    before = F < V(0.0f);
    after = F > V(1.0f);
  }
  if (kRounded) {
    Qx = Select(before, r.sx, Select(after, r.ex, Qx));
    Qy = Select(before, r.sy, Select(after, r.ey, Qy));
  }

  const V ey = pv - Qy;
  const V ex = pu - Qx;
  V dSq = ey * ey + ex * ex;
  V d = Sqrt(dSq);
  if (!kRounded) {  // square ends: beyond them a point is as far as kFar
    const auto beyond = before | after;
    dSq = Select(beyond, V(kFar * kFar), dSq);
    d = Select(beyond, V(kFar), d);
  }

  V w = r.halfWidth;
  if (kRounded) {
    const V t = F - V(0.5f);
    w = r.halfWidth * (V(1.0f) - t * t);
  }
  V H = r.depth;
  if (kSoften) H = r.depth * (V(1.0f) - dSq / (w * w));
  if constexpr (kBox) {
    const auto inBox = (r.minX <= pu) & (pu <= r.maxX) & (r.minY <= pv) & (pv <= r.maxY);
    return Select(AndNot(inBox, d >= w), H, V(0.0f));  // only points strictly inside count
  } else {
    return Select(d < w, H, V(0.0f));
  }
}

// The records of a point's cell that pass their line tests, evaluated a
// lane type's worth at a time and folded, in ascending order, into the
// depth e. With `layer` on only a positive contribution counts, and above 1
// the coverage is 0 whatever follows (the linear scan returns there). With it
// off the deepest wins; a record that does not contribute offers +0, which
// changes nothing as e >= 0 throughout.
template <bool kLayer>
GRAZEL_INLINE float Accumulate(float e, float h) {
  if (!kLayer) return GreaterOr(h, e);
#if GRAZEL_SSE2
  // maxss(a, b) is a > b ? a : b, the second where either is NaN, so this
  // is the line below without a branch on the data; e + 0 is e.
  const __m128 vh = _mm_set_ss(h), ve = _mm_set_ss(e);
  return _mm_cvtss_f32(_mm_add_ss(ve, _mm_max_ss(vh, _mm_setzero_ps())));
#else
  return h > 0.0f ? e + h : e;
#endif
}

// One record's exact steps at a point in the scalar lane type, folded into
// the depth e.
template <bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float FoldScalar(const StrokeRecord* record, float pu, float pv, float e) {
  RecordLanes<F1> r;
  F1::GatherBy([record](int) { return record; }, r);
  return Accumulate<kLayer>(e, Contribution<F1, kRounded, kSoften>(r, pu, pv).x);
}

// Lane k's index as a float, to tell live lanes from idle ones.
alignas(32) constexpr float kLaneIndex[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// The contributions of the records at(0) to at(V::kWidth - 1) at the points
// (pu, pv), their boxes tested, from the records themselves: inlined for
// square ends; out of line for rounded ones, where only the few records
// whose box must be tested take it.
template <class V, bool kRounded, bool kSoften, class At>
GRAZEL_INLINE V BoxedContribution(At at, V pu, V pv) {
  RecordLanes<V> r;
  V::GatherBy(at, r);
  return Contribution<V, kRounded, kSoften>(r, pu, pv);
}
template <class V, bool kSoften>
GRAZEL_NOINLINE V BoxedPacket(const StrokeRecord* records, const uint16_t* pending, V pu, V pv) {
  return BoxedContribution<V, true, kSoften>(
      [records, pending](int k) { return records + pending[k]; }, pu, pv);
}

// The contributions of the records pending[0, V::kWidth) at the points (pu,
// pv). With rounded ends they come from the records' slim copies, without
// the box's test, unless a live lane's record needs it.
template <class V, bool kRounded, bool kSoften, class M>
GRAZEL_INLINE V PacketContribution(const StrokeRecord* records, const StrokeIndex::Slim* slims,
                                   const uint16_t* pending, M live, V pu, V pv) {
  if constexpr (kRounded) {
    RecordLanes<V> r;
    V::GatherSlimBy([slims, pending](int k) { return slims + pending[k]; }, r);
    if (GRAZEL_UNLIKELY(Any(IsNaN(r.halfWidth) & live)))
      return BoxedPacket<V, kSoften>(records, pending, pu, pv);
    return Contribution<V, true, kSoften, false>(r, pu, pv);
  } else {
    return BoxedContribution<V, false, kSoften>(
        [records, pending](int k) { return records + pending[k]; }, pu, pv);
  }
}

// The depth from the records pending[0, count), one packet of V: each lane's
// contribution where it is a positive number and the lane is live, else +0,
// folded into e. With `layer` off the deepest wins, which no order of the
// lanes changes (there are no NaNs left to order); with it on the lanes are
// added in order, a +0 changing nothing.
template <class V, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float FoldPacket(const StrokeRecord* records, const StrokeIndex::Slim* slims,
                               const uint16_t* pending, int count, float pu, float pv, float e) {
  const auto live = V::Load(kLaneIndex) < V(static_cast<float>(count));
  V h = PacketContribution<V, kRounded, kSoften>(records, slims, pending, live, V(pu), V(pv));
  h = Select((h > V(0.0f)) & live, h, V(0.0f));
  if (!kLayer) return Accumulate<false>(e, MaxLane(h));
  alignas(32) float d[V::kWidth];
  h.Store(d);
  for (int k = 0; k < V::kWidth; ++k) e = e + d[k];
  return e;
}

// The depth at the wrapped point (pu, pv) from its cell's entries [it, end),
// more than four of them: line tests eight entries at a time, the records
// that pass moved to the front of a queue without a branch, and each full
// packet of them evaluated as it fills; the rest in the narrowest packet
// that holds them. Only records that provably do nothing at the point fail
// their tests: with `layer` off one whose most is at or below the depth as
// it was before the last packet, with it on every record once that depth
// passes 1 (the depth itself would make the next line tests wait for the
// last packet's steps; it only grows, so the one before bounds it). Entries
// past the cell's end (the next cell's, or the spares after the last) are
// masked off; idle lanes read record 0 or a queued record, never stored.
template <class V, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float ScanMany(const StrokeIndex::LineTest* lines, const StrokeRecord* records,
                             const StrokeIndex::Slim* slims, const uint16_t* it,
                             const uint16_t* end, float pu, float pv) {
  constexpr int kWidth = V::kWidth;
  alignas(16) uint16_t pending[kWidth + 8] = {};
  int count = 0;
  float e = 0.0f, before = 0.0f;  // the depth, and what it was before the last packet
  for (; it < end; it += 8) {
    const float above = kLayer ? (before > 1.0f ? kInf : -kInf) : before;
    unsigned pass = V::LineTests8(lines, it, pu, pv, above);
    const ptrdiff_t left = end - it;
    if (left < 8) pass &= (1u << left) - 1u;
    count += V::Compact(it, pass, pending + count);
    while (count >= kWidth) {  // once at most with eight lanes
      before = e;
      e = FoldPacket<V, kRounded, kSoften, kLayer>(records, slims, pending, kWidth, pu, pv, e);
      count -= kWidth;
      std::memmove(pending, pending + kWidth, sizeof(uint16_t) * 8);
    }
  }
  if (count > 0)
    e = FoldPacket<V, kRounded, kSoften, kLayer>(records, slims, pending, count, pu, pv, e);
  return e;
}

// The exact steps of one record at a point, folded into the depth e. With
// SSE2 they run in the low lane of the four, whose selects stay in the
// vector registers (the other lanes hold zeros and are never read).
template <bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float FoldOne(const StrokeRecord* records, const StrokeIndex::Slim* slims, uint16_t i,
                            float pu, float pv, float e) {
#if GRAZEL_SSE2
  if (kRounded) {
    const StrokeIndex::Slim& c = slims[i];
    if (GRAZEL_LIKELY(c.SkipsBox())) {
      const RecordLanes<F4> r =
          SlimLanes<F4>(_mm_load_ss(&c.sx), _mm_load_ss(&c.sy), _mm_load_ss(&c.ex),
                        _mm_load_ss(&c.ey), _mm_load_ss(&c.halfWidth), _mm_load_ss(&c.depth));
      return Accumulate<kLayer>(
          e, _mm_cvtss_f32(Contribution<F4, true, kSoften, false>(r, F4(pu), F4(pv)).x));
    }
  }
  const StrokeRecord& c = records[i];
  const RecordLanes<F4> r = {_mm_load_ss(&c.start.x),   _mm_load_ss(&c.start.y),
                             _mm_load_ss(&c.end.x),     _mm_load_ss(&c.end.y),
                             _mm_load_ss(&c.halfWidth), _mm_load_ss(&c.depth),
                             _mm_load_ss(&c.box.min.x), _mm_load_ss(&c.box.min.y),
                             _mm_load_ss(&c.box.max.x), _mm_load_ss(&c.box.max.y)};
  const float h = _mm_cvtss_f32(Contribution<F4, kRounded, kSoften>(r, F4(pu), F4(pv)).x);
  return Accumulate<kLayer>(e, h);
#else
  (void)slims;
  return FoldScalar<kRounded, kSoften, kLayer>(records + i, pu, pv, e);
#endif
}

// The depth at the wrapped point (pu, pv) from its cell's entries [it, end),
// one record at a time, folded into e: the scalar path's scan of a long
// cell (kLowLane false: the plain-float steps), the batch's of a sparse
// field's short cells, and the rest of a short cell once one of its records
// has passed (kLowLane true: FoldOne). Only records that provably do nothing
// at the point fail their line tests: with `layer` off one whose most is at
// or below the depth found so far, with it on every record once the depth
// passes 1.
template <bool kRounded, bool kSoften, bool kLayer, bool kLowLane = false>
GRAZEL_INLINE float ScanDepth(const StrokeIndex::LineTest* lines, const StrokeRecord* records,
                              const StrokeIndex::Slim* slims, const uint16_t* it,
                              const uint16_t* end, float pu, float pv, float e = 0.0f) {
  for (; it < end; ++it) {
    const float above = kLayer ? (e > 1.0f ? kInf : -kInf) : e;
    if (F1::LineTests(lines, it, pu, pv, above))
      e = kLowLane ? FoldOne<kRounded, kSoften, kLayer>(records, slims, *it, pu, pv, e)
                   : FoldScalar<kRounded, kSoften, kLayer>(records + *it, pu, pv, e);
  }
  return e;
}

// The coverage at the wrapped point (pu, pv) from its cell's entries, more
// than kFewEntries of them (the point's scan in coverage.cpp takes shorter
// cells itself).
template <class V, bool kRounded, bool kSoften, bool kLayer>
float ScanCell(const StrokeIndex& index, const StrokeRecord* records, StrokeIndex::Entries cell,
               float pu, float pv) {
  if constexpr (V::kWidth == 1)
    return Result(ScanDepth<kRounded, kSoften, kLayer>(index.Lines(), records, index.Slims(),
                                                       cell.begin, cell.end, pu, pv));
  else {
    constexpr int kWidth = V::kWidth;
    const int n = static_cast<int>(cell.end - cell.begin);
    if (n <= 2 * kWidth) {
      // Two packets straight from the entries, without line tests: the
      // records' loads start as soon as the entries are in, and no branch
      // waits on a test.
      const float e = FoldPacket<V, kRounded, kSoften, kLayer>(records, index.Slims(), cell.begin,
                                                               n, pu, pv, 0.0f);
      if (n <= kWidth) return Result(e);
      return Result(FoldPacket<V, kRounded, kSoften, kLayer>(
          records, index.Slims(), cell.begin + kWidth, n - kWidth, pu, pv, e));
    }
    return Result(ScanMany<V, kRounded, kSoften, kLayer>(index.Lines(), records, index.Slims(),
                                                         cell.begin, cell.end, pu, pv));
  }
}

// Asks for the cache line that holds p, to be read soon.
GRAZEL_INLINE void Prefetch(const void* p) {
#if GRAZEL_SSE2
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
  (void)p;
#endif
}

// Points alone in their cell, held until the window fills and then scanned
// in stages that do not branch on what the points find: each point's
// entries are line-tested a block at a time (those past its cell's end
// masked off), the (record, point) pairs that pass are packed into a list,
// and the list's exact steps run a packet at a time, each result folded
// into its point's depth. A point's pairs enter the list in ascending
// record order and leave it in list order, as `layer` needs. As no stage
// waits on a branch, the loads of one point's entries, line tests and
// records overlap those of the next points instead of queueing behind them;
// where the index outgrows the cache, the next points' entries and line
// tests and the next packets' records are also asked for ahead.
template <class V, bool kRounded, bool kSoften, bool kLayer>
class PointWindow {
 public:
  PointWindow(const StrokeIndex& index, const StrokeRecord* records, float* out)
      : index_(index),
        out_(out),
        lines_(index.Lines()),
        records_(records),
        slims_(index.Slims()),
        sparse_(2 * index.Items() < index.Cells()),
        shortCells_(static_cast<double>(index.Items()) <
                    kShortCell * static_cast<double>(index.Cells())),
        prefetch_(OutgrowsCache(index)) {}

  /// Holds the wrapped point (pu, pv) of the given cell; its coverage goes
  /// to out[slot] when the window is scanned. In a sparse field a point of a
  /// cell of few entries is not held, but scanned at once. Every other point
  /// is held, that of an empty cell too: where the next point goes does not
  /// wait for this one's entries to arrive.
  GRAZEL_INLINE void Add(float pu, float pv, int32_t cell, size_t slot) {
    if (sparse_) {
      const StrokeIndex::Entries entries = index_.EntriesOf(static_cast<size_t>(cell));
      if (entries.end - entries.begin <= kFewEntries) return Scalar(pu, pv, entries, out_ + slot);
    }
    pu_[size_] = pu;
    pv_[size_] = pv;
    cell_[size_] = cell;
    slot_[size_] = slot;
    if (++size_ == kPoints) Scan();
  }

  /// Holds the points (pu[k], pv[k]) of cells[k], k < len, whose coverage
  /// goes to out[slot + k], as Add does each, but copied a block at a time.
  void AddAll(const float* pu, const float* pv, const int32_t* cells, size_t slot, size_t len) {
    if (sparse_) {
      for (size_t k = 0; k < len; ++k) Add(pu[k], pv[k], cells[k], slot + k);
      return;
    }
    for (size_t k = 0; k < len;) {
      const size_t take = len - k < static_cast<size_t>(kPoints - size_)
                              ? len - k
                              : static_cast<size_t>(kPoints - size_);
      std::memcpy(pu_ + size_, pu + k, take * sizeof(float));
      std::memcpy(pv_ + size_, pv + k, take * sizeof(float));
      std::memcpy(cell_ + size_, cells + k, take * sizeof(int32_t));
      if (size_ == 0 && take == kPoints) {  // a whole window, whose slots follow on
        size_ = kPoints;
        Scan(out_ + slot + k);
        k += take;
        continue;
      }
      for (size_t j = 0; j < take; ++j) slot_[size_ + static_cast<int>(j)] = slot + k + j;
      size_ += static_cast<int>(take);
      k += take;
      if (size_ == kPoints) Scan();
    }
  }

  /// Scans the points held and writes their coverage: point p's to
  /// next[p] where next is given (the points' slots follow on from it),
  /// else to out[slot].
  void Scan(float* next = nullptr) {
    if (shortCells_) return prefetch_ ? ScanBy<4, true>(next) : ScanBy<4, false>(next);
    return prefetch_ ? ScanBy<8, true>(next) : ScanBy<8, false>(next);
  }

 private:
  // Where the cells hold under half an entry each on average, most are
  // empty: there the scalar steps on a few entries cost less than holding
  // the point. Out of line, to keep the runs' loop small.
  void Scalar(float pu, float pv, StrokeIndex::Entries entries, float* coverage) {
    *coverage = Result(ScanDepth<kRounded, kSoften, kLayer>(lines_, records_, slims_, entries.begin,
                                                            entries.end, pu, pv));
  }

  static constexpr int kWidth = V::kWidth;
  static constexpr int kPoints = 128;  // points held
  static constexpr int kPairs = 512;   // pairs listed, a multiple of every width
  static constexpr int kAhead = 2;     // points whose line tests are asked for ahead
  // Below this mean length of a cell, most cells hold at most four entries:
  // blocks of four, else eight. Points in no order see the mean.
  static constexpr double kShortCell = 3.0;

  // Whether the cell starts, entries, line tests and what the steps read of
  // the records (their slim copies with rounded ends) outgrow a core's cache
  // (512 KB here, and commonly).
  static bool OutgrowsCache(const StrokeIndex& index) {
    const size_t records = static_cast<size_t>(index.Count());
    const size_t read = kRounded ? sizeof(StrokeIndex::Slim) : sizeof(StrokeRecord);
    return index.Cells() * sizeof(uint32_t) + index.Items() * sizeof(uint16_t) +
               records * (sizeof(StrokeIndex::LineTest) + read) >
           512 * 1024;
  }

  // A block reads eight entries from a place in a cell's list (Compact
  // takes eight), which the index's spare entries keep within its buffer.
  // The loops of a lane type's worth of steps are unrolled: kept as loops,
  // their counters and branches cost about a twentieth of the scan.
  template <int kBlock, bool kPrefetch>
  void ScanBy(float* next) {
    static_assert(StrokeIndex::kSpareItems >= 7, "a block of eight is readable");
    // The depth found so far is not asked, as a run does not ask it. Blocks
    // of eight take the line tests alone: the only records that a bound of 0
    // would leave out, of depth 0, contribute nothing where they pass (with
    // `layer` off +0 or -0, with it on nothing that is not positive), so
    // their pairs leave the depth as it is. Blocks of four keep the bound.
    const float above = kLayer ? -kInf : 0.0f;
    // In locals: the pair list's stores may alias members.
    const StrokeIndex::LineTest* const lines = lines_;
    const int size = size_;
    // The points' entries, all asked for before the first is tested.
    for (int p = 0; p < size; ++p) {
      entries_[p] = index_.EntriesOf(static_cast<size_t>(cell_[p]));
      if (kPrefetch) Prefetch(entries_[p].begin);
    }
    int n = 0;
    for (int p = 0; p < size; ++p) {
      if (kPrefetch && p + kAhead < size) {
        const uint16_t* ahead = entries_[p + kAhead].begin;
        GRAZEL_UNROLL(8)
        for (int k = 0; k < kBlock; ++k) Prefetch(lines + ahead[k]);
      }
      depth_[p] = 0.0f;
      const StrokeIndex::Entries cell = entries_[p];
      const float pu = pu_[p], pv = pv_[p];  // held apart from the pair list's stores
      const uint16_t* it = cell.begin;
      if (it == cell.end) continue;
      do {  // the cell holds at least one entry
        if (GRAZEL_UNLIKELY(n > kPairs - 8)) n = DrainFull<kPrefetch>(n);
        unsigned pass;
        if constexpr (kBlock == 8) {
          pass = V::NearLines8(lines, it, pu, pv);
        } else {
          pass = 0;
          for (int g = 0; g < kBlock; g += V::kLineWidth)
            pass |= V::LineTests(lines, it + g, pu, pv, above) << g;
        }
        const ptrdiff_t left = cell.end - it;
        pass &= (1u << (left < kBlock ? left : kBlock)) - 1u;  // a select, not a branch
        // Whole blocks are written; only the pairs packed count.
        for (int k = 0; k < kBlock; ++k) point_[n + k] = static_cast<uint16_t>(p);
        for (int k = 0; k < kBlock; ++k) pairU_[n + k] = pu;
        for (int k = 0; k < kBlock; ++k) pairV_[n + k] = pv;
        n += V::Compact(it, pass, rec_ + n);
        it += kBlock;
      } while (it < cell.end);
    }
    Drain<kPrefetch>(n, true);
    if (next != nullptr) {
      for (int p = 0; p < size; ++p) next[p] = Result(depth_[p]);
    } else {
      for (int p = 0; p < size; ++p) out_[slot_[p]] = Result(depth_[p]);
    }
    size_ = 0;
  }

  // Drain of a full list, out of line: once in many points, and the line
  // tests' loop keeps its registers.
  template <bool kPrefetch>
  GRAZEL_NOINLINE int DrainFull(int n) {
    return Drain<kPrefetch>(n, false);
  }

  // Evaluates the listed pairs a packet at a time, the last part-filled one
  // too if `all`, and moves those left to the front; returns their count.
  template <bool kPrefetch>
  GRAZEL_INLINE int Drain(int n, bool all) {
    int k = 0;
    for (; k + kWidth <= n; k += kWidth) {
      if (kPrefetch && k + 3 * kWidth <= n) {  // the records of the packet after next
        const uint16_t* ahead = rec_ + k + 2 * kWidth;
        GRAZEL_UNROLL(8)
        for (int j = 0; j < kWidth; ++j) {
          if (kRounded) {
            Prefetch(slims_ + ahead[j]);
          } else {
            const StrokeRecord* r = records_ + ahead[j];
            Prefetch(r);
            Prefetch(&r->box.max.y);  // a record may straddle two lines
          }
        }
      }
      Evaluate(k);
    }
    if (all && k < n) {
      for (int j = n; j < k + kWidth; ++j) {  // idle lanes repeat the first pair
        rec_[j] = rec_[k];
        pairU_[j] = pairU_[k];
        pairV_[j] = pairV_[k];
      }
      Evaluate(k);
      Fold(n);
      return 0;
    }
    Fold(k);
    for (int j = 0; j < n - k; ++j) {
      rec_[j] = rec_[k + j];
      point_[j] = point_[k + j];
      pairU_[j] = pairU_[k + j];
      pairV_[j] = pairV_[k + j];
    }
    return n - k;
  }

  // The pairs [k, k + kWidth) in one packet, their contributions into h_.
  GRAZEL_INLINE void Evaluate(int k) {
    const auto everyLane = V(0.0f) < V(1.0f);  // the idle lanes repeat a listed pair
    PacketContribution<V, kRounded, kSoften>(records_, slims_, rec_ + k, everyLane,
                                             V::Load(pairU_ + k), V::Load(pairV_ + k))
        .Store(h_ + k);
  }

  // The contributions of the pairs [0, count) folded into their points'
  // depths, in list order: apart from the packets, whose long chains of
  // steps then leave the processor's window of instructions in flight to
  // the next packets' steps rather than to the folds that wait on them.
  GRAZEL_INLINE void Fold(int count) {
    GRAZEL_UNROLL(8)
    for (int j = 0; j < count; ++j) {
      float& e = depth_[point_[j]];
      e = Accumulate<kLayer>(e, h_[j]);
    }
  }

  const StrokeIndex& index_;
  float* out_;
  const StrokeIndex::LineTest* lines_;
  const StrokeRecord* records_;
  const StrokeIndex::Slim* slims_;
  bool sparse_, shortCells_, prefetch_;
  int size_ = 0;
  float pu_[kPoints], pv_[kPoints], depth_[kPoints];
  int32_t cell_[kPoints];
  size_t slot_[kPoints];
  StrokeIndex::Entries entries_[kPoints];  // of cell_, when scanned
  // The pairs, and room past them for a block's whole writes and the last
  // packet's idle lanes.
  uint16_t rec_[kPairs + 8], point_[kPairs + 8];
  alignas(32) float pairU_[kPairs + 8];
  alignas(32) float pairV_[kPairs + 8];
  alignas(32) float h_[kPairs + 8];  // the pairs' contributions, until folded
};

// The cells (as CellOf gives them, in floats) of the wrapped points (pu[k],
// pv[k]), a lane type's worth: whole numbers below 2^24, so every step is
// exact and the floats equal the integers that CellOf computes.
template <class V>
GRAZEL_INLINE V CellsOf(const StrokeIndex::Grid& g, V pu, V pv) {
  const auto axis = [](V x, float scale, float lo, float hi, float origin) {
    V t = (x + V(1.0f)) * V(scale);
    t = Select(t > V(lo), t, V(lo));
    t = Select(t < V(hi), t, V(hi));
    return Trunc(t) - V(origin);
  };
  return axis(pv, g.scaleY, g.loY, g.hiY, g.originY) * V(g.cellsX) +
         axis(pu, g.scaleX, g.loX, g.hiX, g.originX);
}

// The coverage at m consecutive points of one cell, 2 <= m <=
// V::kPointWidth, into out[0, m): the points at runU[k] and runV[k], readable
// up to V::kPointWidth.
template <class V, bool kRounded, bool kSoften, bool kLayer>
void ScanRun(const StrokeIndex& index, const StrokeRecord* records, const float* runU,
             const float* runV, size_t m, StrokeIndex::Entries entries, float* out) {
  constexpr int kGroup = V::kPointWidth, kWidth = V::kWidth;
  const float above = kLayer ? -kInf : 0.0f;
  const StrokeIndex::LineTest* lines = index.Lines();
  const StrokeIndex::Slim* slims = index.Slims();
  // A record that passes at some point of the run is evaluated at all of
  // them, a packet of lanes at a time, where a packet has a point that
  // passes. At a point where its line test fails the record contributes
  // nothing (the test holds wherever it does), so its steps leave that
  // point's depth as it was, as skipping it would; the idle lanes hold
  // the points after the run, or zeros, and are never stored.
  constexpr int kPackets = kGroup / kWidth;
  static_assert(kGroup % kWidth == 0, "a run is whole packets");
  alignas(32) float pu[kGroup], pv[kGroup];
  std::memcpy(pu, runU, sizeof pu);
  std::memcpy(pv, runV, sizeof pv);
  V depth[kPackets];
  for (V& d : depth) d = V(0.0f);
  const unsigned run = ~0u >> (32 - m);  // m from 2 to kGroup, at most 32
  for (const uint16_t* it = entries.begin; it < entries.end; ++it) {
    const unsigned pass = V::LineTestPoints(lines[*it], pu, pv, above) & run;
    if (pass == 0) continue;
    // Each packet's steps and fold, with the box tested or not.
    auto fold = [&](auto steps) {
      for (int p = 0; p < kPackets; ++p) {
        if ((pass >> (p * kWidth) & ((1u << kWidth) - 1u)) == 0) continue;
        const V h = steps(V::Load(pu + p * kWidth), V::Load(pv + p * kWidth));
        depth[p] = kLayer ? Select(h > V(0.0f), depth[p] + h, depth[p])
                          : Select(h > depth[p], h, depth[p]);
      }
    };
    const StrokeIndex::Slim& slim = slims[*it];
    if (kRounded && GRAZEL_LIKELY(slim.SkipsBox())) {
      const RecordLanes<V> r =
          SlimLanes<V>(slim.sx, slim.sy, slim.ex, slim.ey, slim.halfWidth, slim.depth);
      fold([&r](V x, V y) { return Contribution<V, true, kSoften, false>(r, x, y); });
    } else {
      const StrokeRecord& rec = records[*it];
      const RecordLanes<V> r = {rec.start.x,   rec.start.y,  rec.end.x,     rec.end.y,
                                rec.halfWidth, rec.depth,    rec.box.min.x, rec.box.min.y,
                                rec.box.max.x, rec.box.max.y};
      fold([&r](V x, V y) { return Contribution<V, kRounded, kSoften>(r, x, y); });
    }
  }
  alignas(32) float d[kGroup];
  for (int p = 0; p < kPackets; ++p) depth[p].Store(d + p * kWidth);
  for (size_t k = 0; k < m; ++k) out[k] = Result(d[k]);
}

// Consecutive points in one cell, up to V::kPointWidth of them, share its
// line tests and records: each entry is tested at all of them at once, and
// a record that passes is read once and evaluated at the run's points in
// whole packets, their depths kept in lanes. Points in a bake's order come
// in such runs; points in no order make runs of one, which go to the
// window. A run does not ask the depth found so far (it would make the line
// tests wait for the steps before them): with `layer` off only a record of
// depth at most 0 is left out, which cannot raise the depth either.
//
// The points are taken a chunk at a time: wrapped and located a lane type's
// worth at once, and their cells' starts asked for, before the chunk's runs
// are found and scanned. A run ends with its chunk.
template <class V, bool kRounded, bool kSoften, bool kLayer>
void ScanPoints(const StrokeIndex& index, const StrokeRecord* records, const float* u,
                const float* v, float* out, size_t n) {
  constexpr int kGroup = V::kPointWidth, kWidth = V::kWidth;
  constexpr size_t kChunk = 128;
  static_assert(kChunk % kWidth == 0, "a chunk is whole lane types");
  PointWindow<V, kRounded, kSoften, kLayer> window(index, records, out);
  const StrokeIndex::Grid grid = index.GridOf();
  // A chunk's wrapped points and cells, with room for a run's idle lanes.
  alignas(32) float cu[kChunk + kGroup], cv[kChunk + kGroup];
  alignas(32) int32_t cells[kChunk + 1];
  const auto everyLane = V(0.0f) < V(1.0f);
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t len = n - base < kChunk ? n - base : kChunk;
    // Read before any result of the chunk is written: out may be u or v.
    std::memcpy(cu, u + base, len * sizeof(float));
    std::memcpy(cv, v + base, len * sizeof(float));
    for (size_t k = len; k < kChunk + kGroup; ++k) cu[k] = cv[k] = 0.0f;
    for (size_t k = 0; k < len; k += kWidth) {
      V x = V::Load(cu + k), y = V::Load(cv + k);
      const auto inside = (x < V(1.0f)) & (x > V(-1.0f)) & (y < V(1.0f)) & (y > V(-1.0f));
      if (GRAZEL_UNLIKELY(Any(AndNot(everyLane, inside)))) {  // or NaN
        for (size_t j = k; j < k + kWidth; ++j) {
          cu[j] = WrapToTile(cu[j]);
          cv[j] = WrapToTile(cv[j]);
        }
        x = V::Load(cu + k);
        y = V::Load(cv + k);
      }
      StoreWhole(CellsOf(grid, x, y), cells + k);
    }
    for (size_t k = 0; k < len; ++k) Prefetch(index.CellStart(static_cast<size_t>(cells[k])));
    // Points in no order seldom share a cell with the point after: such a
    // chunk goes to the window whole, without looking for runs. Past the
    // chunk's points the cells are told apart from each other and from
    // every cell, and the whole chunk is compared, a loop the compiler
    // makes lanes of.
    for (size_t k = len; k <= kChunk; ++k) cells[k] = -1 - static_cast<int32_t>(k);
    int runs = 0;
    for (size_t k = 0; k < kChunk; ++k) runs |= cells[k] == cells[k + 1];
    if (!runs) {
      window.AddAll(cu, cv, cells, base, len);
      continue;
    }
    for (size_t i = 0; i < len;) {
      const int32_t cell = cells[i];
      size_t m = 1;
      while (i + m < len && m < static_cast<size_t>(kGroup) && cells[i + m] == cell) ++m;
      if (m == 1) {
        window.Add(cu[i], cv[i], cell, base + i);
      } else {
        ScanRun<V, kRounded, kSoften, kLayer>(index, records, cu + i, cv + i, m,
                                              index.EntriesOf(static_cast<size_t>(cell)),
                                              out + base + i);
      }
      i += m;
    }
  }
  window.Scan();
}

// The scans of one lane type, indexed by rounded * 4 + soften * 2 + layer.
template <class V>
constexpr CoverageScans kScans = {
    {ScanCell<V, false, false, false>, ScanCell<V, false, false, true>,
     ScanCell<V, false, true, false>, ScanCell<V, false, true, true>,
     ScanCell<V, true, false, false>, ScanCell<V, true, false, true>,
     ScanCell<V, true, true, false>, ScanCell<V, true, true, true>},
    {ScanPoints<V, false, false, false>, ScanPoints<V, false, false, true>,
     ScanPoints<V, false, true, false>, ScanPoints<V, false, true, true>,
     ScanPoints<V, true, false, false>, ScanPoints<V, true, false, true>,
     ScanPoints<V, true, true, false>, ScanPoints<V, true, true, true>},
};

}  // namespace
}  // namespace grazel
