// Coverage of a UV point: the linear scan of the stroke table, the reference;
// the index's scan on its scalar and SSE2 paths (the AVX2 path is in
// coverage_avx2.cpp), and the choice between the paths.
#include <cmath>
#include <cstring>

#include "pattern/pattern.h"
#include "pattern/scan.h"
#include "pattern/simd.h"

namespace grazel {

float ScratchField::EvalCoverageLinear(float u, float v) const {
  // Wrap into the tile in double precision; the remainder keeps the sign of
  // the coordinate (-0.25 stays -0.25) and is exact.
  const float pu = static_cast<float>(std::fmod(static_cast<double>(u), 1.0));
  const float pv = static_cast<float>(std::fmod(static_cast<double>(v), 1.0));
  const int32_t n = Count();
  if (n < 1) return 1.0f;

  float e = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const StrokeRecord& r = strokes[static_cast<size_t>(i)];
    // Box test first, both edges inside; NaN fails every comparison.
    if (!(r.box.min.x <= pu && pu <= r.box.max.x && r.box.min.y <= pv && pv <= r.box.max.y))
      continue;

    const Point2 S = r.start;
    const float Dx = r.end.x - S.x;
    const float Dy = r.end.y - S.y;
    const float lenSq = Dx * Dx + Dy * Dy;
    const float len = std::sqrt(lenSq);

    // Nearest point Q on the scratch and the unclamped projection F.
    float F, Qx, Qy;
    bool beyondEnd = false;
    if (!(len >= 1e-5f)) {  // a point scratch (or NaN length)
      F = 0.5f;
      Qx = S.x;
      Qy = S.y;
    } else {
      F = ((pu - S.x) * Dx + (pv - S.y) * Dy) / lenSq;
      if (settings.rounded && F < 0.0f) {
        Qx = S.x;
        Qy = S.y;
      } else if (settings.rounded && F > 1.0f) {
        Qx = r.end.x;
        Qy = r.end.y;
      } else {
        beyondEnd = !settings.rounded && (F < 0.0f || F > 1.0f);
        Qx = Dx * F + S.x;
        Qy = Dy * F + S.y;
      }
    }

    float dSq, d;
    if (beyondEnd) {
      // Square ends: the point is taken as far beyond any half-width.
      d = 1e16f;
      dSq = d * d;
    } else {
      const float ey = pv - Qy;
      const float ex = pu - Qx;
      dSq = ey * ey + ex * ex;
      d = std::sqrt(dSq);
    }

    float w = r.halfWidth;
    if (settings.rounded) {
      const float t = F - 0.5f;
      w = r.halfWidth * (1.0f - t * t);
    }
    if (d >= w) continue;  // only points strictly inside count

    float H = r.depth;
    if (settings.soften) H = r.depth * (1.0f - dSq / (w * w));

    // Only a positive contribution counts, in both modes: with `layer` off
    // H > e >= 0 says so already; with it on, a negative depth (from a
    // minimum and maximum out of order, which a range value overshoots) or a
    // NaN H (a width so thin that w * w underflows, with `soften`) would
    // otherwise push the coverage above 1 or make it NaN. Within the
    // parameters' ranges H is never negative, and adding +0 changes nothing,
    // so the guard changes no other result.
    if (settings.layer) {
      if (H > 0.0f) {
        e = e + H;
        if (e > 1.0f) return 0.0f;
      }
    } else if (H > e) {
      e = H;
    }
  }
  return Result(e);
}

namespace {

// One lane: the scalar path, and the reference of the lane types. Masks are
// all-ones or zero words and the selects act on the bits, so that the steps
// compile to no branch.
struct F1 {
  static constexpr int kWidth = 1;
  float x;
  F1() = default;
  F1(float value) : x(value) {}  // NOLINT: a lane type converts from float
  static GRAZEL_INLINE F1 Load(const float* p) { return *p; }
  GRAZEL_INLINE void Store(float* p) const { *p = x; }

  static GRAZEL_INLINE void Gather(const StrokeRecord* const* record, RecordLanes<F1>& out) {
    const StrokeRecord& r = **record;
    out = {r.start.x,   r.start.y,   r.end.x,     r.end.y,     r.halfWidth,
           r.depth,     r.box.min.x, r.box.min.y, r.box.max.x, r.box.max.y};
  }
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines,
                                          const uint16_t* entries, float pu, float pv,
                                          float above) {
    const StrokeIndex::LineTest& t = lines[*entries];
    return (std::fabs(t.a * pu + t.b * pv - t.c) <= 1.0f) & (t.most > above);
  }
};
struct M1 {
  uint32_t bits;
};
GRAZEL_INLINE M1 MaskOf(bool b) { return {0u - static_cast<uint32_t>(b)}; }
GRAZEL_INLINE uint32_t BitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
GRAZEL_INLINE F1 operator+(F1 a, F1 b) { return a.x + b.x; }
GRAZEL_INLINE F1 operator-(F1 a, F1 b) { return a.x - b.x; }
GRAZEL_INLINE F1 operator*(F1 a, F1 b) { return a.x * b.x; }
GRAZEL_INLINE F1 operator/(F1 a, F1 b) { return a.x / b.x; }
GRAZEL_INLINE F1 Sqrt(F1 a) { return std::sqrt(a.x); }
GRAZEL_INLINE M1 operator<(F1 a, F1 b) { return MaskOf(a.x < b.x); }
GRAZEL_INLINE M1 operator<=(F1 a, F1 b) { return MaskOf(a.x <= b.x); }
GRAZEL_INLINE M1 operator>(F1 a, F1 b) { return MaskOf(a.x > b.x); }
GRAZEL_INLINE M1 operator>=(F1 a, F1 b) { return MaskOf(a.x >= b.x); }
GRAZEL_INLINE M1 operator&(M1 a, M1 b) { return {a.bits & b.bits}; }
GRAZEL_INLINE M1 operator|(M1 a, M1 b) { return {a.bits | b.bits}; }
GRAZEL_INLINE M1 AndNot(M1 a, M1 b) { return {a.bits & ~b.bits}; }
GRAZEL_INLINE F1 Select(M1 m, F1 a, F1 b) {
  const uint32_t bits = (BitsOf(a.x) & m.bits) | (BitsOf(b.x) & ~m.bits);
  float x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

#if GRAZEL_SSE2
// Four lanes in SSE2. A comparison gives the same answer as the scalar one,
// NaN included; every arithmetic instruction rounds as its scalar form.
struct F4 {
  static constexpr int kWidth = 4;
  __m128 x;
  F4() = default;
  F4(__m128 value) : x(value) {}              // NOLINT
  F4(float value) : x(_mm_set1_ps(value)) {}  // NOLINT
  static GRAZEL_INLINE F4 Load(const float* p) { return _mm_load_ps(p); }
  GRAZEL_INLINE void Store(float* p) const { _mm_store_ps(p, x); }

  static GRAZEL_INLINE void Gather(const StrokeRecord* const* record, RecordLanes<F4>& out) {
    __m128 a[4], b[4], c[4];
    for (int k = 0; k < 4; ++k) {
      const float* f = &record[k]->start.x;
      a[k] = _mm_loadu_ps(f);       // start, end
      b[k] = _mm_loadu_ps(f + 4);   // half-width, depth, box flag, box.min.x
      c[k] = _mm_loadu_ps(f + 7);   // box.min, box.max
    }
    _MM_TRANSPOSE4_PS(a[0], a[1], a[2], a[3]);
    _MM_TRANSPOSE4_PS(b[0], b[1], b[2], b[3]);
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    out = {a[0], a[1], a[2], a[3], b[0], b[1], c[0], c[1], c[2], c[3]};
  }
  static GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines,
                                          const uint16_t* four, float pu, float pv,
                                          float above) {
    __m128 a = _mm_load_ps(&lines[four[0]].a), b = _mm_load_ps(&lines[four[1]].a),
           c = _mm_load_ps(&lines[four[2]].a), most = _mm_load_ps(&lines[four[3]].a);
    _MM_TRANSPOSE4_PS(a, b, c, most);
    const __m128 g =
        _mm_sub_ps(_mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(pu)), _mm_mul_ps(b, _mm_set1_ps(pv))), c);
    const __m128 near = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), g), _mm_set1_ps(1.0f));
    return static_cast<unsigned>(
        _mm_movemask_ps(_mm_and_ps(near, _mm_cmpgt_ps(most, _mm_set1_ps(above)))));
  }
};
struct M4 {
  __m128 x;
};
GRAZEL_INLINE F4 operator+(F4 a, F4 b) { return _mm_add_ps(a.x, b.x); }
GRAZEL_INLINE F4 operator-(F4 a, F4 b) { return _mm_sub_ps(a.x, b.x); }
GRAZEL_INLINE F4 operator*(F4 a, F4 b) { return _mm_mul_ps(a.x, b.x); }
GRAZEL_INLINE F4 operator/(F4 a, F4 b) { return _mm_div_ps(a.x, b.x); }
GRAZEL_INLINE F4 Sqrt(F4 a) { return _mm_sqrt_ps(a.x); }
GRAZEL_INLINE M4 operator<(F4 a, F4 b) { return {_mm_cmplt_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator<=(F4 a, F4 b) { return {_mm_cmple_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator>(F4 a, F4 b) { return {_mm_cmpgt_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator>=(F4 a, F4 b) { return {_mm_cmpge_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator&(M4 a, M4 b) { return {_mm_and_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 operator|(M4 a, M4 b) { return {_mm_or_ps(a.x, b.x)}; }
GRAZEL_INLINE M4 AndNot(M4 a, M4 b) { return {_mm_andnot_ps(b.x, a.x)}; }
GRAZEL_INLINE F4 Select(M4 m, F4 a, F4 b) {
  return _mm_or_ps(_mm_and_ps(m.x, a.x), _mm_andnot_ps(m.x, b.x));
}
#endif

}  // namespace

bool CoveragePathSupported(CoveragePath path) {
  switch (path) {
    case CoveragePath::kScalar:
      return true;
    case CoveragePath::kSse2:
      return GRAZEL_SSE2 != 0;
    case CoveragePath::kAvx2:
      return GRAZEL_SSE2 != 0 && CpuHasAvx2();
  }
  return false;
}

CoveragePath BestCoveragePath() {
  for (CoveragePath path : {CoveragePath::kAvx2, CoveragePath::kSse2})
    if (CoveragePathSupported(path)) return path;
  return CoveragePath::kScalar;
}

const CoverageScans* StrokeIndex::ScansFor(CoveragePath path) {
#if GRAZEL_SSE2
  if (path == CoveragePath::kAvx2) return &kAvx2Scans;
  if (path == CoveragePath::kSse2) return &kScans<F4>;
#endif
  (void)path;
  return &kScans<F1>;
}

bool StrokeIndex::SetPath(CoveragePath path) {
  if (!CoveragePathSupported(path)) return false;
  path_ = path;
  scans_ = ScansFor(path);
  return true;
}

namespace {
int Flags(const PatternSettings& s) {
  return (s.rounded != 0) * 4 + (s.soften != 0) * 2 + (s.layer != 0);
}
}  // namespace

float StrokeIndex::Coverage(const PatternSettings& s, const StrokeRecord* records, float pu,
                            float pv) const {
  return scans_->point[Flags(s)](*this, records, pu, pv);
}

void StrokeIndex::Coverage(const PatternSettings& s, const StrokeRecord* records, const float* u,
                           const float* v, float* out, size_t n) const {
  scans_->batch[Flags(s)](*this, records, u, v, out, n);
}

float ScratchField::EvalCoverage(float u, float v) const {
  const int32_t n = Count();
  if (index_.Count() != (n > 0 ? n : 0)) return EvalCoverageLinear(u, v);
  if (n < 1) return 1.0f;
  return index_.Coverage(settings, strokes.data(), WrapToTile(u), WrapToTile(v));
}

void ScratchField::EvalCoverageBatch(const float* u, const float* v, float* out, size_t n) const {
  const int32_t count = Count();
  if (index_.Count() != (count > 0 ? count : 0)) {
    for (size_t i = 0; i < n; ++i) out[i] = EvalCoverageLinear(u[i], v[i]);
  } else if (count < 1) {
    for (size_t i = 0; i < n; ++i) out[i] = 1.0f;
  } else {
    index_.Coverage(settings, strokes.data(), u, v, out, n);
  }
}

}  // namespace grazel
