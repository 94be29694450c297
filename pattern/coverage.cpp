// Coverage of a UV point: the linear scan of the stroke table, the reference,
// and the same steps over the records that the index lists at the point.
#include <algorithm>
#include <cmath>
#include <limits>

#include "pattern/pattern.h"

// The scan's inner steps are small functions that must be inlined into it.
#if defined(_MSC_VER)
#include <intrin.h>
#define GRAZEL_INLINE __forceinline
#else
#define GRAZEL_INLINE inline __attribute__((always_inline))
#endif

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define GRAZEL_SSE2 1
#else
#define GRAZEL_SSE2 0
#endif

namespace {

// The coverage for the accumulated depth e, which the scans keep a number
// of at least 0 (or +infinity): a float in [0, 1], never NaN.
float Result(float e) { return 1.0f - std::min(e, 1.0f); }

}  // namespace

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

// Which of four records may change the depth e at (pu, pv), as bits: those
// that pass their line test and, with `layer` off, can raise e (above is e;
// with `layer` on it is -infinity). The same single-precision steps, in the
// same order, whether by SSE2 or one by one; NaN fails.
GRAZEL_INLINE unsigned LineTests(const StrokeIndex::LineTest* lines, const uint16_t* four, float pu,
                                 float pv, float above) {
#if GRAZEL_SSE2
  __m128 a = _mm_load_ps(&lines[four[0]].a), b = _mm_load_ps(&lines[four[1]].a),
         c = _mm_load_ps(&lines[four[2]].a), most = _mm_load_ps(&lines[four[3]].a);
  _MM_TRANSPOSE4_PS(a, b, c, most);
  const __m128 g =
      _mm_sub_ps(_mm_add_ps(_mm_mul_ps(a, _mm_set1_ps(pu)), _mm_mul_ps(b, _mm_set1_ps(pv))), c);
  const __m128 near = _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), g), _mm_set1_ps(1.0f));
  return static_cast<unsigned>(
      _mm_movemask_ps(_mm_and_ps(near, _mm_cmpgt_ps(most, _mm_set1_ps(above)))));
#else
  unsigned mask = 0;
  for (int k = 0; k < 4; ++k) {
    const StrokeIndex::LineTest& t = lines[four[k]];
    const bool near = std::fabs(t.a * pu + t.b * pv - t.c) <= 1.0f;
    mask |= static_cast<unsigned>(near && t.most > above) << k;
  }
  return mask;
#endif
}

// The scan's steps for one record at (pu, pv), computed whole and chosen
// between without branches, so that the long chains of division and square
// root of successive records overlap: the record's H where it contributes,
// +0 where it does not. Every step is the scan's own, in its order, on the
// same values.
template <bool kRounded, bool kSoften>
GRAZEL_INLINE float Contribution(const StrokeRecord& r, float pu, float pv) {
  const bool inBox =
      (r.box.min.x <= pu) & (pu <= r.box.max.x) & (r.box.min.y <= pv) & (pv <= r.box.max.y);

  const Point2 S = r.start;
  const float Dx = r.end.x - S.x;
  const float Dy = r.end.y - S.y;
  const float lenSq = Dx * Dx + Dy * Dy;
  const bool segment = lenSq >= StrokeIndex::kSegmentLenSq;  // else a point (or NaN)

  const float F = segment ? ((pu - S.x) * Dx + (pv - S.y) * Dy) / lenSq : 0.5f;
  float Qx = segment ? Dx * F + S.x : S.x, Qy = segment ? Dy * F + S.y : S.y;
  bool beyondEnd = false;
  if (kRounded) {
    Qx = segment && F < 0.0f ? S.x : segment && F > 1.0f ? r.end.x : Qx;
    Qy = segment && F < 0.0f ? S.y : segment && F > 1.0f ? r.end.y : Qy;
  } else {
    beyondEnd = segment && (F < 0.0f || F > 1.0f);
  }

  const float ey = pv - Qy;
  const float ex = pu - Qx;
  const float dSq = beyondEnd ? 1e16f * 1e16f : ey * ey + ex * ex;
  const float d = beyondEnd ? 1e16f : std::sqrt(dSq);

  float w = r.halfWidth;
  if (kRounded) {
    const float t = F - 0.5f;
    w = r.halfWidth * (1.0f - t * t);
  }
  float H = r.depth;
  if (kSoften) H = r.depth * (1.0f - dSq / (w * w));
  return inBox && !(d >= w) ? H : 0.0f;  // only points strictly inside count
}

// The lowest set bit of m, which is not 0.
GRAZEL_INLINE unsigned LowestBit(unsigned m) {
#if defined(_MSC_VER)
  unsigned long bit;
  _BitScanForward(&bit, m);
  return static_cast<unsigned>(bit);
#else
  return static_cast<unsigned>(__builtin_ctz(m));
#endif
}

// The scan over the entries [it, end) of one cell, in their order (ascending
// records), with the flags fixed at compile time. Only records that provably
// do nothing at the point are missing or fail the line test. A record that
// does not contribute offers +0, which changes nothing: with `layer` on only
// a positive contribution counts, and with it off e >= 0 throughout.
template <bool kRounded, bool kSoften, bool kLayer>
float ScanCell(const StrokeIndex::LineTest* lines, const StrokeRecord* records, const uint16_t* it,
               const uint16_t* end, float pu, float pv) {
  float e = 0.0f;
  for (; it < end; it += 16) {
    // Up to 16 entries at once, four by four, so that one loop over the ones
    // that pass takes the place of a loop per four: fewer branches to guess.
    // The entries past the cell's end (the next cell's, or the spare ones
    // after the last) are masked off. With layer off e only grows, and a
    // record raises it only to H > e, while H is at most a non-negative
    // depth (1 - d^2 / w^2 rounds to at most 1): a record whose depth is at
    // most e changes nothing.
    const float above = kLayer ? -std::numeric_limits<float>::infinity() : e;
    const ptrdiff_t left = end - it;
    unsigned pass;
    if (left <= 4) {
      pass = LineTests(lines, it, pu, pv, above) & 0xfu >> (4 - left);
    } else {
      const ptrdiff_t groups = left >= 16 ? 4 : (left + 3) / 4;
      pass = 0;
      for (ptrdiff_t g = 0; g < groups; ++g)
        pass |= LineTests(lines, it + 4 * g, pu, pv, above) << (4 * g);
      if (left < 16) pass &= (1u << left) - 1u;
    }
    for (; pass != 0; pass &= pass - 1) {
      const float H = Contribution<kRounded, kSoften>(records[it[LowestBit(pass)]], pu, pv);
      if (kLayer) {
        if (H > 0.0f) {  // as the scan: only a positive contribution counts
          e = e + H;
          if (e > 1.0f) return 0.0f;
        }
      } else {
        e = H > e ? H : e;
      }
    }
  }
  return Result(e);
}

using ScanFn = float (*)(const StrokeIndex::LineTest*, const StrokeRecord*, const uint16_t*,
                         const uint16_t*, float, float);

// Indexed by rounded * 4 + soften * 2 + layer.
constexpr ScanFn kScans[8] = {
    ScanCell<false, false, false>, ScanCell<false, false, true>, ScanCell<false, true, false>,
    ScanCell<false, true, true>,   ScanCell<true, false, false>, ScanCell<true, false, true>,
    ScanCell<true, true, false>,   ScanCell<true, true, true>,
};

}  // namespace

float StrokeIndex::Coverage(const PatternSettings& s, const StrokeRecord* records, float pu,
                            float pv) const {
  // A NaN coordinate goes to cell 0, where it fails every line and box test.
  if (count_ < 1) return 1.0f;
  const size_t cell = static_cast<size_t>(CellY(pv)) * static_cast<size_t>(cellsX_) +
                      static_cast<size_t>(CellX(pu));
  const int mode = (s.rounded != 0) * 4 + (s.soften != 0) * 2 + (s.layer != 0);
  const uint16_t* items = items_.data();
  return kScans[mode](lines_.data(), records, items + cellStart_[cell],
                      items + cellStart_[cell + 1], pu, pv);
}

float ScratchField::EvalCoverage(float u, float v) const {
  const int32_t n = Count();
  if (index_.Count() != std::max(n, 0)) return EvalCoverageLinear(u, v);
  if (n < 1) return 1.0f;
  return index_.Coverage(settings, strokes.data(), WrapToTile(u), WrapToTile(v));
}
