// Coverage of a UV point: the linear scan of the stroke table, the reference;
// the index's scans on the scalar and SSE2 paths (pattern/scan.h; the AVX2
// path is in coverage_avx2.cpp), and the choice between the paths.
#include <cmath>

#include "pattern/pattern.h"
#include "pattern/scan.h"
#include "pattern/simd.h"

namespace grazel {

namespace {

// The depth that record r adds at the point (pu, pv), by the scan's steps in
// their order: 0 where it adds nothing (outside its box or its band).
GRAZEL_INLINE float LinearContribution(const StrokeRecord& r, const PatternSettings& s, float pu,
                                       float pv) {
  // Box test first, both edges inside; NaN fails every comparison.
  if (!(r.box.min.x <= pu && pu <= r.box.max.x && r.box.min.y <= pv && pv <= r.box.max.y))
    return 0.0f;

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
    if (s.rounded && F < 0.0f) {
      Qx = S.x;
      Qy = S.y;
    } else if (s.rounded && F > 1.0f) {
      Qx = r.end.x;
      Qy = r.end.y;
    } else {
      beyondEnd = !s.rounded && (F < 0.0f || F > 1.0f);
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
  if (s.rounded) {
    const float t = F - 0.5f;
    w = r.halfWidth * (1.0f - t * t);
  }
  if (d >= w) return 0.0f;  // only points strictly inside count

  float H = r.depth;
  if (s.soften) H = r.depth * (1.0f - dSq / (w * w));
  return H;
}

// Folds the contribution H into the depth e; true when the coverage is 0
// whatever follows (with `layer` on, once the sum passes 1). Only a positive
// contribution counts, in both modes: with `layer` off H > e >= 0 says so
// already; with it on, a negative depth (from a minimum and maximum out of
// order, which a range value overshoots) or a NaN H (a width so thin that
// w * w underflows, with `soften`) would otherwise push the coverage above 1
// or make it NaN. Within the parameters' ranges H is never negative, and
// adding +0 changes nothing, so the guard changes no other result.
GRAZEL_INLINE bool LinearFold(const PatternSettings& s, float H, float& e) {
  if (s.layer) {
    if (H > 0.0f) {
      e = e + H;
      if (e > 1.0f) return true;
    }
  } else if (H > e) {
    e = H;
  }
  return false;
}

// The whole-tile offsets k at which the coordinate p + k, rounded to float,
// lies in [lo, hi] and within kTileReach of the origin: [*first, *last],
// false where there are none. p is finite and in (-1, 1). The sum rounds
// monotonely in k, so the offsets run without a gap: the first and the last
// are found from the exact differences in double, then moved by the
// rounding of the sum itself (a sum just below lo may round onto it).
GRAZEL_INLINE bool TileOffsets(float p, float lo, float hi, int32_t* first, int32_t* last) {
  const float a = lo > -kTileReach ? lo : -kTileReach;  // NaN lo or hi: no offset
  const float b = hi < kTileReach ? hi : kTileReach;
  if (!(a <= b && lo <= hi)) return false;
  const double da = static_cast<double>(a) - p, db = static_cast<double>(b) - p;  // in [-9, 9]
  int32_t i0 = static_cast<int32_t>(da), i1 = static_cast<int32_t>(db);
  i0 += static_cast<double>(i0) < da;  // ceil
  i1 -= static_cast<double>(i1) > db;  // floor
  while (p + static_cast<float>(i0) < a) ++i0;
  while (p + static_cast<float>(i0 - 1) >= a) --i0;
  while (p + static_cast<float>(i1) > b) --i1;
  while (p + static_cast<float>(i1 + 1) <= b) ++i1;
  *first = i0;
  *last = i1;
  return i0 <= i1;
}

}  // namespace

float ScratchField::EvalCoverageLinear(float u, float v) const {
  // Wrap into the tile in double precision; the remainder keeps the sign of
  // the coordinate (-0.25 stays -0.25) and is exact.
  const float pu = static_cast<float>(std::fmod(static_cast<double>(u), 1.0));
  const float pv = static_cast<float>(std::fmod(static_cast<double>(v), 1.0));
  const int32_t n = Count();
  if (n < 1) return 1.0f;

  float e = 0.0f;
  if (!settings.tileable) {
    for (int32_t i = 0; i < n; ++i)
      if (LinearFold(settings,
                     LinearContribution(strokes[static_cast<size_t>(i)], settings, pu, pv), e))
        return 0.0f;
    return Result(e);
  }
  // Tileable: each record at the point's whole-tile offsets, j ascending and
  // i ascending for each j, where the offset point lies in its box and
  // within the reach. A NaN point lies in no box.
  if (!(std::fabs(pu) < 1.0f && std::fabs(pv) < 1.0f)) return 1.0f;
  for (int32_t k = 0; k < n; ++k) {
    const StrokeRecord& r = strokes[static_cast<size_t>(k)];
    int32_t i0, i1, j0, j1;
    if (!TileOffsets(pu, r.box.min.x, r.box.max.x, &i0, &i1) ||
        !TileOffsets(pv, r.box.min.y, r.box.max.y, &j0, &j1))
      continue;
    for (int32_t j = j0; j <= j1; ++j) {
      const float y = pv + static_cast<float>(j);
      for (int32_t i = i0; i <= i1; ++i) {
        const float x = pu + static_cast<float>(i);
        if (LinearFold(settings, LinearContribution(r, settings, x, y), e)) return 0.0f;
      }
    }
  }
  return Result(e);
}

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

// The coverage from a short cell's entries [it, end), of which the first has
// passed its line test: its exact steps, then the others' tests and steps.
template <class P, bool kRounded, bool kSoften, bool kLayer>
float ScanShort(const StrokeIndex::LineTest* lines, const typename P::Record* records,
                const StrokeIndex::Slim* slims, const typename P::Entry* it,
                const typename P::Entry* end, float pu, float pv) {
  const float e = FoldOne<P, kRounded, kSoften, kLayer>(records, slims, *it, pu, pv, 0.0f);
  return Result(
      ScanDepth<P, kRounded, kSoften, kLayer, true>(lines, records, slims, it + 1, end, pu, pv, e));
}
template <class P>
using ScanShortFn = float (*)(const StrokeIndex::LineTest*, const typename P::Record*,
                              const StrokeIndex::Slim*, const typename P::Entry*,
                              const typename P::Entry*, float, float);
template <class P>
constexpr ScanShortFn<P> kScanShort[8] = {
    ScanShort<P, false, false, false>, ScanShort<P, false, false, true>,
    ScanShort<P, false, true, false>,  ScanShort<P, false, true, true>,
    ScanShort<P, true, false, false>,  ScanShort<P, true, false, true>,
    ScanShort<P, true, true, false>,   ScanShort<P, true, true, true>};

// The path's scan of a cell of more than a few entries.
template <class P>
GRAZEL_INLINE float LongCell(const StrokeIndex& index, int flags, const StrokeRecord* records,
                             typename P::Entries cell, float pu, float pv) {
  if constexpr (!P::kTile)
    return index.Scans().cell[flags](index, records, cell, pu, pv);
  else if constexpr (sizeof(typename P::Entry) == 2)
    return index.Scans().tileCell[flags](index, records, cell, pu, pv);
  else
    return index.Scans().wideTileCell[flags](index, records, cell, pu, pv);
}

// A point's coverage. A cell of at most kFewEntries entries, the most common
// by far, takes its line tests one at a time here, on every path: where none
// passes, which is most often, the point is untouched; from the first that
// passes, the scalar steps take over. Longer cells take the path's scan, and
// so does every cell of a dense field (DenseCells), where one packet
// straight from a short cell's entries costs less than its tests and steps
// one at a time, whose branches the processor cannot foresee.
// Inlined into ScratchField::EvalCoverage, so that the common path is one
// function without a call. A tileable index's cell and line tests take the
// point's tile coordinates.
template <class P>
GRAZEL_INLINE float PointCoverage(const StrokeIndex& index, const PatternSettings& s,
                                  const StrokeRecord* records, float pu, float pv) {
  const typename P::Entries cell = P::EntriesOf(index, P::CellOf(index, pu, pv));
  const ptrdiff_t few = index.DenseCells() ? 0 : kFewEntries;
  if (GRAZEL_UNLIKELY(cell.end - cell.begin > few))
    return LongCell<P>(index, Flags(s), records, cell, pu, pv);
  if (P::kTile && cell.begin == cell.end) return 1.0f;  // before the tile coordinates
  const float lu = P::Line(pu), lv = P::Line(pv);
  const StrokeIndex::LineTest* lines = index.Lines();
  // Only the line itself: a record too shallow to count fails in the steps.
  for (const typename P::Entry* it = cell.begin; it < cell.end; ++it) {
    const StrokeIndex::LineTest& t = lines[*it];
    if (GRAZEL_UNLIKELY(std::fabs(t.a * lu + t.b * lv - t.c) <= 1.0f))
      return kScanShort<P>[Flags(s)](lines, P::Records(index, records), index.Slims(), it, cell.end,
                                     pu, pv);
  }
  return 1.0f;
}
}  // namespace

float StrokeIndex::Coverage(const PatternSettings& s, const StrokeRecord* records, float pu,
                            float pv) const {
  if (!tileable_) return PointCoverage<Plain>(*this, s, records, pu, pv);
  return wide_ ? PointCoverage<TiledWide>(*this, s, records, pu, pv)
               : PointCoverage<Tiled>(*this, s, records, pu, pv);
}

void StrokeIndex::Coverage(const PatternSettings& s, const StrokeRecord* records, const float* u,
                           const float* v, float* out, size_t n) const {
  const auto& batch = !tileable_ ? scans_->batch
                      : wide_    ? scans_->wideTileBatch
                                 : scans_->tileBatch;
  batch[Flags(s)](*this, records, u, v, out, n);
}

float ScratchField::EvalCoverage(float u, float v) const {
  // The scan answers for no records (1), and where the index was built for
  // another count.
  const int32_t n = Count();
  const bool tileable = settings.tileable != 0;
  if (GRAZEL_UNLIKELY(n < 1 || index_.Count() != n || index_.Tileable() != tileable))
    return EvalCoverageLinear(u, v);
  const float pu = GRAZEL_LIKELY(std::fabs(u) < 1.0f) ? u : WrapToTile(u);
  const float pv = GRAZEL_LIKELY(std::fabs(v) < 1.0f) ? v : WrapToTile(v);
  if (GRAZEL_UNLIKELY(tileable)) {
    if (GRAZEL_UNLIKELY(index_.WideEntries())) return index_.Coverage(settings, nullptr, pu, pv);
    return PointCoverage<Tiled>(index_, settings, nullptr, pu, pv);
  }
  return PointCoverage<Plain>(index_, settings, strokes.data(), pu, pv);
}

float ScratchField::EvalCoverage(float u, float v, CellLanes& held) const {
  const int32_t n = Count();
  if (GRAZEL_UNLIKELY(n < 1 || index_.Count() != n || index_.Tileable() || settings.tileable))
    return EvalCoverage(u, v);
  const float pu = GRAZEL_LIKELY(std::fabs(u) < 1.0f) ? u : WrapToTile(u);
  const float pv = GRAZEL_LIKELY(std::fabs(v) < 1.0f) ? v : WrapToTile(v);
  const size_t cell = index_.CellOf(pu, pv);
  if (cell != held.cell) {
    // Cells that the point's own scan takes best as it does: a short one
    // by its line tests one at a time, a long one by its line tests in
    // blocks.
    const StrokeIndex::Entries list = index_.EntriesOf(cell);
    const ptrdiff_t entries = list.end - list.begin;
    const ptrdiff_t few = index_.DenseCells() ? 0 : kFewEntries;
    if (entries <= few || entries > CellLanes::kEntries)
      return PointCoverage<Plain>(index_, settings, strokes.data(), pu, pv);
  }
  return index_.Scans().held[Flags(settings)](index_, strokes.data(), cell, pu, pv, held);
}

void ScratchField::EvalCoverageBatch(const float* u, const float* v, float* out, size_t n) const {
  const int32_t count = Count();
  if (index_.Count() != (count > 0 ? count : 0) || index_.Tileable() != (settings.tileable != 0)) {
    for (size_t i = 0; i < n; ++i) out[i] = EvalCoverageLinear(u[i], v[i]);
  } else if (count < 1) {
    for (size_t i = 0; i < n; ++i) out[i] = 1.0f;
  } else {
    index_.Coverage(settings, strokes.data(), u, v, out, n);  // tileable as the index is
  }
}

}  // namespace grazel
