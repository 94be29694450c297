// Building the coverage index: each record's reach and line test, the
// grid's shape and the cell lists.
//
// Why a record may be left out of a cell. Let u = 2^-24. Take a record whose
// start S, end E and half-width h are finite with |S|, |E| <= 2^16 and
// 0 <= h <= 2^16, call D = E - S rounded (the scan's D), M = max(1, |S.x|,
// |S.y|, |E.x|, |E.y|), and a finite wrapped point P (|P| < 1). Suppose the
// scan's steps let the record contribute at P: then d < w. No step overflows
// (|F| <= |P - S| / |D| <= 2^17 / 1e-5 keeps (F - 0.5)^2 finite), so w is
// finite and w <= h: 1 - t^2 rounds to at most 1 and h >= 0. The nearest
// point Q that the steps compute lies within 9uM of a point X of the segment
// from S to S + D (X = S for a point scratch or F < 0; X = S + D, within 2uM
// of E, for F > 1; else X = S + F D, Q being D F + S with two roundings of at
// most 3uM each). And d, the rounded distance from P to Q, is at least
// (1 - u)^3 |P - Q| - 2^-74 (three roundings, and at most 2^-149 lost in each
// square to underflow). So the distance from P to the segment is below
//   B = h (1 + 2^-21) + 2^-20 M + 2^-73,
// and the record may be listed only in the cells that come within
//   r = h (1 + 2^-18) + 2^-18 (M + 2)
// of the segment, which leaves a slack of more than 2^-17. The double-
// precision steps of the build below err by less than 2^-30 each, far within
// that slack. With h = 0 the record contributes nowhere (d >= 0 >= w).
//
// The line test |(a pu + b pv) - c| <= 1 holds wherever the record
// contributes. With n the unit normal of D (or (0, 1) when D = 0) and r
// rounded up to float, a and b are n / r rounded to float, so that n' =
// r (a, b) is within 2u of n and perpendicular to D within 4uM / |D|; c is
// a S.x + b S.y rounded, so r c is within 2uM of n' . S. Then r times the
// test's exact value is n' . (P - X) + n' . (X - S) - (r c - n' . S), at most
// (1 + 2u) B + 4uM + 2uM, and the test's own four roundings add at most
// u (5 + 2M) in the same units. Together these stay below
// h (1 + 2^-20) + 2^-19 M + 2^-21 < r: the test passes.
//
// Why, with rounded ends, a record's box may go untested. Take a record
// within the bounds above whose steps find a segment (D's square at least
// kSegmentLenSq) and a point P where they let it contribute. Where F <= 1/4
// (F < 0 included), X lies on the segment's first quarter, from S to
// S + D / 4, and t = F - 1/2 rounds to at most -1/4: t^2 rounds to at least
// 1/16, 1 - t^2 to at most 15/16, and w to at most (15/16) h (1 + u).
// Likewise X lies on the last quarter where F >= 3/4, and on the middle half
// otherwise, where w <= h. With c = 15/16 on the quarters and 1 on the half,
// the steps above, with w <= c h (1 + u) in place of w <= h, give
//   |P - X| < c h (1 + 2^-21) + 2^-20 M + 2^-73.
// So where each piece of the segment, widened by c h (1 + 2^-18) +
// 2^-18 (M + 2), lies within the box, the record contributes nowhere
// outside it, and the box's test changes nothing; the check's own double-
// precision steps err far within the slack. At a finite point the steps' d
// and w are then numbers, so that d < w is the scan's "inside the box and
// not d >= w"; a NaN point fails both. A record of zero half-width
// contributes nowhere, box or not.
//
// 15/16 is not the tightest constant: the end quarters' reach along an axis,
// x(F) + w(F) for F from 3/4 to 1, lies below the chord from p2 + h to
// p3 + 3h/4 (their difference is -h (1 - 4 (F - 3/4))^2 / 16), so c = 3/4
// would hold as well: a constant from 3/4 to 15/16 skips the test of more
// or fewer boxes, but never of one that matters, and no result differs.
//
// A record outside these bounds (non-finite or huge values, negative
// half-width) is listed wherever its box meets the square [-1, 1]^2 that
// holds every wrapped point, and its line test (a = b = c = 0) passes every
// finite point. A record whose box holds no such point (NaN corners, minimum
// above maximum, or entirely outside) is in no cell.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "pattern/pattern.h"
#include "pattern/simd.h"

namespace grazel {
namespace {

constexpr double kMargin = 0x1p-18;
constexpr float kBound = 65536.0f;  // 2^16
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int kMaxShift = 20;  // cells no smaller than 2^-20 of the tile

// The grid's shape, found by measurement: cells per listed record (more
// cells, shorter lists, more often none at all), many while the cell starts
// stay small enough for the nearest caches, fewer beyond, and fewer again
// where the entries would not fit their bound (rather than a grid made
// coarser along one axis); and cell height against width relative to the
// average footprint's (taller cells, fewer rows to build, longer lists).
constexpr double kCellsPerRecord = 16.0;
constexpr double kCellsPerRecordFew = 64.0;
constexpr double kCellsFew = 65536.0;
constexpr double kCellsPerRecordCrowded = 8.0;
constexpr double kCellAspect = 2.0;

static_assert(kMaxStrokes <= 65536, "record indices are stored in 16 bits");

// A float at most x, and one at least x, for |x| <= 2, where floats lie
// less than 2^-22 apart.
float Down(double x) { return static_cast<float>(x - 0x1p-22); }
float Up(double x) { return static_cast<float>(x + 0x1p-22); }

double Clamp1(double x) { return std::min(1.0, std::max(-1.0, x)); }

// Grows v to hold at least n elements, never shrinking it; a margin of a
// sixteenth, within the limit, keeps small changes of size from allocating
// again.
template <typename T>
void Grow(std::vector<T>& v, size_t n, size_t limit) {
  if (v.size() >= n) return;
  const size_t size = std::max(n, std::min(limit, n + n / 16));
  v.reserve(size);  // exactly, where resize alone may double
  v.resize(size);
}

// Whether a record lies within the bounds of the argument above: start, end
// and half-width finite, |S|, |E| <= 2^16 and 0 <= h <= 2^16, each value
// tested on its own, so that a NaN anywhere fails (a maximum taken first
// would drop a NaN that is not its first argument). Gives M where it does.
bool Bounded(const StrokeRecord& rec, double& m) {
  const float h = rec.halfWidth;
  const float ax = std::fabs(rec.start.x), ay = std::fabs(rec.start.y);
  const float bx = std::fabs(rec.end.x), by = std::fabs(rec.end.y);
  if (!(ax <= kBound && ay <= kBound && bx <= kBound && by <= kBound && h >= 0.0f && h <= kBound))
    return false;
  m = std::max({1.0f, ax, ay, bx, by});
  return true;
}

// A width w widened by the argument's margin, w (1 + 2^-18) + 2^-18 (M + 2):
// beyond it from the segment (w = h) the record contributes nowhere.
double Widened(double w, double m) { return w * (1.0 + kMargin) + kMargin * (m + 2.0); }

}  // namespace

StrokeIndex::LineTest StrokeIndex::LineTestOf(const StrokeRecord& rec, float& r, double spread) {
  const float h = rec.halfWidth;
  LineTest t{0.0f, 0.0f, 0.0f, rec.depth >= 0.0f ? rec.depth : kInf};  // NaN depth: infinity
  r = kInf;
  double m;
  if (!Bounded(rec, m)) return t;
  r = -1.0f;
  if (h == 0.0f) return t;
  const double dx = rec.end.x - rec.start.x, dy = rec.end.y - rec.start.y;  // rounded as the scan's
  const double len = std::sqrt(dx * dx + dy * dy);
  const double nx = len > 0.0 ? -dy / len : 0.0, ny = len > 0.0 ? dx / len : 1.0;
  r = Up(Widened(h, m + spread));
  t.a = static_cast<float>(nx / r);
  t.b = static_cast<float>(ny / r);
  t.c = static_cast<float>(static_cast<double>(t.a) * rec.start.x +
                           static_cast<double>(t.b) * rec.start.y);
  return t;
}

bool StrokeIndex::BoxIsSlack(const StrokeRecord& rec) {
  const float h = rec.halfWidth;
  double m;
  if (!Bounded(rec, m)) return false;
  if (h == 0.0f) return true;
  const float dxf = rec.end.x - rec.start.x, dyf = rec.end.y - rec.start.y;  // the scan's D
  if (!(dxf * dxf + dyf * dyf >= kSegmentLenSq)) return false;               // a point scratch
  const double outer = Widened(0.9375 * h, m);  // the quarters at the ends
  const double inner = Widened(h, m);           // the middle half
  // Along each axis the segment's points at F = 0, 1/4, 3/4 and 1 are in
  // order, so the end quarters reach furthest from the outer two and the
  // middle half from the inner two.
  auto fits = [&](double s, double d, float lo, float hi) {
    const double p0 = s, p1 = s + 0.25 * d, p2 = s + 0.75 * d, p3 = s + d;
    const double low = std::min(std::min(p0, p3) - outer, std::min(p1, p2) - inner);
    const double high = std::max(std::max(p0, p3) + outer, std::max(p1, p2) + inner);
    return lo <= low && high <= hi;
  };
  return fits(rec.start.x, dxf, rec.box.min.x, rec.box.max.x) &&
         fits(rec.start.y, dyf, rec.box.min.y, rec.box.max.y);
}

StrokeIndex::Footprint StrokeIndex::FootprintOf(const StrokeRecord& rec, float reach) {
  // Only the box's part within [-1, 1]^2 can hold a wrapped point; NaN
  // corners and inverted boxes fail the comparisons and hold none.
  Footprint f;
  f.x0 = std::max(rec.box.min.x, -1.0f);
  f.x1 = std::min(rec.box.max.x, 1.0f);
  f.y0 = std::max(rec.box.min.y, -1.0f);
  f.y1 = std::min(rec.box.max.y, 1.0f);
  if (!(f.x0 <= f.x1 && f.y0 <= f.y1) || reach < 0.0f) return kNowhere;
  if (reach == kInf) return f;
  // The segment's bounding box widened by r.
  const double r = reach;
  const double sx = rec.start.x, sy = rec.start.y;
  const double ex = sx + (rec.end.x - rec.start.x), ey = sy + (rec.end.y - rec.start.y);
  f.x0 = std::max(f.x0, Down(Clamp1(std::min(sx, ex) - r)));
  f.x1 = std::min(f.x1, Up(Clamp1(std::max(sx, ex) + r)));
  f.y0 = std::max(f.y0, Down(Clamp1(std::min(sy, ey) - r)));
  f.y1 = std::min(f.y1, Up(Clamp1(std::max(sy, ey) + r)));
  return f.x0 <= f.x1 && f.y0 <= f.y1 ? f : kNowhere;
}

StrokeIndex::Reach StrokeIndex::ReachOf(const StrokeRecord& rec, float r) {
  return {rec.start.x, rec.start.y, rec.end.x - rec.start.x, rec.end.y - rec.start.y, r};
}

template <typename Visit>
void StrokeIndex::Rasterise(const Reach& g, const Footprint& f, Visit&& visit) const {
  const float reach = g.r;
  const int32_t j0 = CellY(f.y0), j1 = CellY(f.y1);
  if (reach == kInf) {
    const int32_t i0 = CellX(f.x0), i1 = CellX(f.x1);
    for (int32_t j = j0; j <= j1; ++j) visit(j, i0, i1);
    return;
  }
  // Row j holds the points whose y + 1, rounded, lies in [(originY + j) h,
  // (originY + j + 1) h) for the row height h = 2^-ky (the clamp of CellY
  // acts only outside every footprint): so y lies in that range less 1,
  // widened by 2^-24 for the rounding of the sum. A point of the row within r
  // of the segment is within r of a segment point whose y lies in the row
  // widened by r: clip the segment to that band, widened once more by 2^-30
  // against the rounding of the clip itself (which errs by less than
  // 2^-51 / |dy| in t), and widen its x-range by r.
  const double r = reach;
  const double sx = g.sx, sy = g.sy, dx = g.dx, dy = g.dy;
  const double rowH = 1.0 / static_cast<double>(scaleY_);
  const double below = originY_ * rowH - 1.0 - 0x1p-23 - 0x1p-30 - r - sy;
  const double above = (originY_ + 1) * rowH - 1.0 + 0x1p-23 + 0x1p-30 + r - sy;
  // A segment along x meets every row of its footprint whole.
  const double invDy = dy != 0.0 ? 1.0 / dy : 0.0;
  const double flat = dy != 0.0 ? 0.0 : 1.0;
  // The spans of up to 32 rows at a time, computed without branches so that
  // the rows' chains of arithmetic overlap, then visited.
  alignas(16) int32_t spans[32][2];
  for (int32_t first = j0; first <= j1; first += 32) {
    const int32_t rows = std::min(32, j1 - first + 1);
#if GRAZEL_SSE2
    // The same steps two rows at a time (the loop below is their scalar
    // form): std::min(a, b) is _mm_min_pd(b, a) and std::max(a, b) is
    // _mm_max_pd(b, a), the same choice for equal values and NaN; the
    // conversions round as static_cast does, and CellX's clamps are
    // _mm_max_ps(t, lo) and _mm_min_ps(t, hi).
    const __m128d vRowH = _mm_set1_pd(rowH), vBelow = _mm_set1_pd(below),
                  vAbove = _mm_set1_pd(above), vInvDy = _mm_set1_pd(invDy),
                  vFlat = _mm_set1_pd(flat), vR = _mm_set1_pd(r), vSx = _mm_set1_pd(sx),
                  vDx = _mm_set1_pd(dx), vFx0 = _mm_set1_pd(f.x0), vFx1 = _mm_set1_pd(f.x1),
                  zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), minusOne = _mm_set1_pd(-1.0),
                  ulp = _mm_set1_pd(0x1p-22);
    const __m128 scale = _mm_set1_ps(scaleX_), lo = _mm_set1_ps(loX_), hi = _mm_set1_ps(hiX_),
                 oneF = _mm_set1_ps(1.0f);
    const __m128i origin = _mm_set1_epi32(originX_);
    auto cellX = [&](__m128d x) {  // CellX of the two doubles rounded to float
      __m128 t = _mm_mul_ps(_mm_add_ps(_mm_cvtpd_ps(x), oneF), scale);
      t = _mm_min_ps(_mm_max_ps(t, lo), hi);
      return _mm_sub_epi32(_mm_cvttps_epi32(t), origin);
    };
    for (int32_t k = 0; k < rows; k += 2) {  // an odd count computes one spare row
      const __m128d jh =
          _mm_mul_pd(_mm_cvtepi32_pd(_mm_set_epi32(0, 0, first + k + 1, first + k)), vRowH);
      const __m128d ta = _mm_mul_pd(_mm_add_pd(jh, vBelow), vInvDy);
      const __m128d tb = _mm_mul_pd(_mm_add_pd(jh, vAbove), vInvDy);
      const __m128d t0 = _mm_max_pd(_mm_sub_pd(_mm_min_pd(tb, ta), vFlat), zero);
      const __m128d t1 = _mm_min_pd(_mm_add_pd(_mm_max_pd(tb, ta), vFlat), one);
      const __m128d xa = _mm_add_pd(vSx, _mm_mul_pd(t0, vDx));
      const __m128d xb = _mm_add_pd(vSx, _mm_mul_pd(t1, vDx));
      const __m128d x0 = _mm_max_pd(vFx0, _mm_sub_pd(_mm_min_pd(xb, xa), vR));
      const __m128d x1 = _mm_min_pd(vFx1, _mm_add_pd(_mm_max_pd(xb, xa), vR));
      const __m128i i0 = cellX(_mm_sub_pd(_mm_min_pd(one, x0), ulp));
      const __m128i i1 = cellX(_mm_add_pd(_mm_max_pd(minusOne, x1), ulp));
      const __m128i some = _mm_castpd_si128(_mm_and_pd(_mm_cmple_pd(t0, t1), _mm_cmple_pd(x0, x1)));
      // Lanes 0 and 1 of i0, and of i1 where the row holds some of the
      // segment (else i0 - 1), interleaved as spans[k] and spans[k + 1].
      const __m128i some32 = _mm_shuffle_epi32(some, 0x08);  // a 32-bit mask per row
      const __m128i end =
          _mm_or_si128(_mm_and_si128(some32, i1),
                       _mm_andnot_si128(some32, _mm_sub_epi32(i0, _mm_set1_epi32(1))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(spans[k]), _mm_unpacklo_epi32(i0, end));
    }
#else
    for (int32_t k = 0; k < rows; ++k) {
      const double jh = (first + k) * rowH;
      const double ta = (jh + below) * invDy, tb = (jh + above) * invDy;
      const double t0 = std::max(0.0, std::min(ta, tb) - flat);
      const double t1 = std::min(1.0, std::max(ta, tb) + flat);
      const double xa = sx + t0 * dx, xb = sx + t1 * dx;
      const double x0 = std::max<double>(std::min(xa, xb) - r, f.x0);
      const double x1 = std::min<double>(std::max(xa, xb) + r, f.x1);
      // Every float x in [x0, x1] lies in [Down(x0), Up(x1)], and CellX is
      // monotone: the look-up of any such point lands in [i0, i1].
      const int32_t i0 = CellX(Down(std::min(x0, 1.0))), i1 = CellX(Up(std::max(x1, -1.0)));
      spans[k][0] = i0;
      spans[k][1] = t0 <= t1 && x0 <= x1 ? i1 : i0 - 1;
    }
#endif
    for (int32_t k = 0; k < rows; ++k)
      if (spans[k][0] <= spans[k][1]) visit(first + k, spans[k][0], spans[k][1]);
  }
}

void StrokeIndex::SetGrid(int kx, int ky, const Footprint& domain) {
  // The grid spans the cells of the domain's corners; no footprint reaches
  // beyond them, so the clamp of CellX and CellY never moves a point that a
  // record reaches.
  scaleX_ = std::ldexp(1.0f, kx);
  scaleY_ = std::ldexp(1.0f, ky);
  const float maxX = std::ldexp(2.0f, kx), maxY = std::ldexp(2.0f, ky);
  originX_ = Cell(domain.x0, scaleX_, 0.0f, maxX);
  originY_ = Cell(domain.y0, scaleY_, 0.0f, maxY);
  cellsX_ = Cell(domain.x1, scaleX_, 0.0f, maxX) - originX_ + 1;
  cellsY_ = Cell(domain.y1, scaleY_, 0.0f, maxY) - originY_ + 1;
  loX_ = static_cast<float>(originX_);
  hiX_ = static_cast<float>(originX_ + cellsX_ - 1);
  loY_ = static_cast<float>(originY_);
  hiY_ = static_cast<float>(originY_ + cellsY_ - 1);
}

void StrokeIndex::Build(const StrokeRecord* records, int32_t count, bool tileable) {
  const int32_t n = std::clamp(count, 0, kMaxStrokes);
  count_ = -1;  // until the lists are complete
  tileable_ = tileable;
  wide_ = false;
  try {
    if (tileable)
      BuildTileLists(records, static_cast<size_t>(n));
    else
      BuildLists(records, static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
    return;  // no index: coverage scans the table, which needs no memory
  }
  count_ = n;
}

void StrokeIndex::BuildLists(const StrokeRecord* records, size_t nn) {
  Grow(lines_, nn, nn);
  Grow(reach_, nn, nn);
  Grow(footprints_, nn, nn);
  Grow(slims_, nn, nn);
  const Extent extent = MeasureRecords(records, nn);
  // Each record that reaches some wrapped point, in record order.
  auto each = [&](auto&& take) {
    for (size_t i = 0; i < nn; ++i) {
      const Footprint& f = footprints_[i];
      if (f.x0 <= f.x1) take(i, ReachOf(records[i], reach_[i]), f);
    }
  };
  const size_t cells = ChooseGrid(extent, each);
  FillLists(items_, cells, each);
}

// Per record: its line test, slim copy, reach and footprint (kept, as the
// passes below take each footprint once or more), and the bounding box of
// all the footprints for the grid.
GRAZEL_INLINE StrokeIndex::Extent StrokeIndex::MeasureRecords(const StrokeRecord* records,
                                                              size_t nn) {
  Extent x{kNowhere, 0.0, 0.0, 0};
  for (size_t i = 0; i < nn; ++i) {
    lines_[i] = LineTestOf(records[i], reach_[i]);
    const StrokeRecord& rec = records[i];
    const float width = BoxIsSlack(rec) ? rec.halfWidth : std::numeric_limits<float>::quiet_NaN();
    slims_[i] = {rec.start.x, rec.start.y, rec.end.x, rec.end.y, width, rec.depth, 0.0f, 0.0f};
    const Footprint f = FootprintOf(records[i], reach_[i]);
    footprints_[i] = f;
    if (!(f.x0 <= f.x1)) {
      reach_[i] = -1.0f;
      continue;
    }
    x.Add(f);
  }
  return x;
}

// A tileable field. Why a copy may be left out of a cell. A wrapped point p
// (finite, in (-1, 1) per coordinate) is looked up at its tile coordinate
// q = p, or p + 1 below 0 (s = 1), rounded by at most 2^-25 (TileCellOf
// finds the cell of q with q + 1 unrounded, which the rows' and columns'
// allowance for that rounding covers). The copy at offset o counts where
// the steps let the record contribute at P = p + (o + s), rounded, within
// 2^-24 |P| of the exact sum: so |P - (q + o)| <= 2^-24 (|o| + 2), below
// 2^-20 as no offset passes 9. Where the copy contributes, q then lies
// within 2^-20 of its box moved by -o, and within B + 2^-24 (|o| + 2) of
// its segment moved by -o, B as above (the steps' bounds hold at any finite
// point). The moved segment's coordinates are at most M + m, m the largest
// offset of the record's copies, and 2^-20 M + 2^-24 (m + 2) is below
// 2^-20 (M + m + 1): its line test and reach, taken with M + m + 1 in place
// of M, keep their slack. The box may go untested where it may for the
// record (its box held within kTileReach, as the steps test it), as that
// argument too holds at any finite point. A record's copies are those whose
// moved footprint, widened by 2^-20, meets the tile where q lies.
constexpr double kTileSlack = 0x1p-20;

namespace {
// The footprint's low and high bound in the tile, from a bound in whole
// tiles moved by -o (with the slack): [0, 1 - 2^-23] in floats, where Down
// and Up hold, so that the grid spans a power of two of columns and rows.
// A tile coordinate above that (p just below 0) is held to the last cell,
// which every footprint that reaches it reaches too, as the slack is wider
// than those few floats.
constexpr float kTileTop = 0x1.fffffcp-1f;
float TileLow(double x) { return x <= 0.0 ? 0.0f : Down(std::min(x, 2.0)); }
float TileHigh(double x) { return x >= 1.0 ? kTileTop : std::min(Up(std::max(x, -1.0)), kTileTop); }

// Whether the segment from (sx, sy) along (dx, dy) passes through the box
// [x0, x1] x [y0, y1]: its parameter range clipped by each slab.
bool SegmentMeetsBox(double sx, double sy, double dx, double dy, double x0, double y0, double x1,
                     double y1) {
  double t0 = 0.0, t1 = 1.0;
  auto clip = [&](double s, double d, double lo, double hi) {
    if (d == 0.0) return lo <= s && s <= hi;
    double a = (lo - s) / d, b = (hi - s) / d;
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    return t0 <= t1;
  };
  return clip(sx, dx, x0, x1) && clip(sy, dy, y0, y1);
}
}  // namespace

void StrokeIndex::BuildTileLists(const StrokeRecord* records, size_t nn) {
  Grow(reach_, nn, nn);
  const Extent extent = MeasureCopies(records, nn);
  // Each copy that reaches the tile, in copy order.
  auto each = [&](auto&& take) {
    for (size_t c = 0; c < copyCount_; ++c) {
      const TileCopy& copy = copies_[c];
      const StrokeRecord& rec = records[copyRecord_[c]];
      Reach g = ReachOf(rec, reach_[copyRecord_[c]]);
      g.sx -= copy.oi;
      g.sy -= copy.oj;
      take(c, g, footprints_[c]);
    }
  };
  const size_t cells = ChooseGrid(extent, each);
  wide_ = copyCount_ > size_t{65536};
  if (wide_)
    FillLists(tileItems_, cells, each);
  else
    FillLists(items_, cells, each);
}

// Per record its reach and footprint in whole tiles; then its copies, in
// order, each with its line test, slim copy, box, offset and footprint in
// the tile, and the bounding box of those for the grid. Past kMaxCopies,
// std::bad_alloc, which leaves the index unbuilt.
GRAZEL_INLINE StrokeIndex::Extent StrokeIndex::MeasureCopies(const StrokeRecord* records,
                                                             size_t nn) {
  constexpr float kReach = kTileReach;
  // The record as the steps take it: its box within the reach, NaN kept.
  auto held = [](StrokeRecord rec) {
    rec.box.min.x = rec.box.min.x < -kReach ? -kReach : rec.box.min.x;
    rec.box.min.y = rec.box.min.y < -kReach ? -kReach : rec.box.min.y;
    rec.box.max.x = rec.box.max.x > kReach ? kReach : rec.box.max.x;
    rec.box.max.y = rec.box.max.y > kReach ? kReach : rec.box.max.y;
    return rec;
  };
  // The offsets whose moved footprint meets the tile, per axis.
  auto offsets = [](double lo, double hi, int32_t& first, int32_t& last) {
    first = static_cast<int32_t>(std::ceil(lo - kTileSlack - 1.0));
    last = static_cast<int32_t>(std::floor(hi + kTileSlack));
  };
  // Two passes over the records' copies: the first counts them, the second,
  // once the buffers hold them, writes them.
  size_t total = 0;
  Extent x{kNowhere, 0.0, 0.0, 0};
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (total > static_cast<size_t>(kMaxCopies)) throw std::bad_alloc();
      Grow(copies_, total, static_cast<size_t>(kMaxCopies));
      Grow(copyRecord_, total, static_cast<size_t>(kMaxCopies));
      Grow(lines_, total, static_cast<size_t>(kMaxCopies));
      Grow(slims_, total, static_cast<size_t>(kMaxCopies));
      Grow(footprints_, total, static_cast<size_t>(kMaxCopies));
    }
    size_t c = 0;
    for (size_t k = 0; k < nn; ++k) {
      const StrokeRecord rec = held(records[k]);
      // The footprint in whole tiles: the box, and within it the segment's
      // bounding box widened by r.
      auto spanOf = [&rec](float r) {
        Span span{1.0, 1.0, -1.0, -1.0};
        if (!(r >= 0.0f && rec.box.min.x <= rec.box.max.x && rec.box.min.y <= rec.box.max.y))
          return span;
        span = {rec.box.min.x, rec.box.min.y, rec.box.max.x, rec.box.max.y};
        if (r == kInf) return span;
        const double sx = rec.start.x, sy = rec.start.y;
        const double ex = sx + (rec.end.x - rec.start.x), ey = sy + (rec.end.y - rec.start.y);
        span.x0 = std::max(span.x0, std::min(sx, ex) - r);
        span.x1 = std::min(span.x1, std::max(sx, ex) + r);
        span.y0 = std::max(span.y0, std::min(sy, ey) - r);
        span.y1 = std::min(span.y1, std::max(sy, ey) + r);
        return span;
      };
      // The offsets of the copies, from the widest reach a copy can take;
      // then the record's reach and line test for the largest of them.
      float r;
      LineTestOf(rec, r, kTileReach + 2.0);
      Span span = spanOf(r);
      if (!(span.x0 <= span.x1 && span.y0 <= span.y1)) {
        if (pass == 1) reach_[k] = -1.0f;
        continue;
      }
      int32_t i0, i1, j0, j1;
      offsets(span.x0, span.x1, i0, i1);
      offsets(span.y0, span.y1, j0, j1);
      const int32_t most = std::max({-i0, i1, -j0, j1});
      const LineTest base = LineTestOf(rec, r, static_cast<double>(most) + 1.0);
      span = spanOf(r);
      if (pass == 1) reach_[k] = r;
      if (!(span.x0 <= span.x1 && span.y0 <= span.y1)) continue;
      const float width =
          pass == 1 && BoxIsSlack(rec) ? rec.halfWidth : std::numeric_limits<float>::quiet_NaN();
      for (int32_t j = j0; j <= j1; ++j) {
        for (int32_t i = i0; i <= i1; ++i) {
          const Footprint f{TileLow(span.x0 - i - kTileSlack), TileLow(span.y0 - j - kTileSlack),
                            TileHigh(span.x1 - i + kTileSlack), TileHigh(span.y1 - j + kTileSlack)};
          if (!(f.x0 <= f.x1 && f.y0 <= f.y1)) continue;
          // A segment that passes the tile by more than its reach lists
          // nowhere: not a copy.
          const double sx = rec.start.x - static_cast<double>(i);
          const double sy = rec.start.y - static_cast<double>(j);
          const double d = static_cast<double>(r) + kTileSlack;
          if (r != kInf && !SegmentMeetsBox(sx, sy, rec.end.x - rec.start.x,
                                            rec.end.y - rec.start.y, -d, -d, 1.0 + d, 1.0 + d))
            continue;
          if (pass == 1) {
            const float oi = static_cast<float>(i), oj = static_cast<float>(j);
            LineTest t = base;
            if (r != kInf && r >= 0.0f && rec.halfWidth != 0.0f)
              t.c =
                  static_cast<float>(static_cast<double>(t.a) * sx + static_cast<double>(t.b) * sy);
            lines_[c] = t;
            slims_[c] = {rec.start.x, rec.start.y, rec.end.x, rec.end.y, width, rec.depth, oi, oj};
            copies_[c] = {rec.start.x,   rec.start.y,  rec.end.x, rec.end.y,     rec.halfWidth,
                          rec.depth,     oi,           oj,        rec.box.min.x, rec.box.min.y,
                          rec.box.max.x, rec.box.max.y};
            copyRecord_[c] = static_cast<uint16_t>(k);
            footprints_[c] = f;
            x.Add(f);
          }
          ++c;
        }
      }
    }
    total = c;
  }
  copyCount_ = total;
  return x;
}

// Grid: cells shaped like the average footprint, which makes the lists
// shortest for a given number of cells, about kCellsPerRecordFew of them
// per record up to kCellsFew cells and kCellsPerRecord beyond, in powers
// of two so that a point's cell is exact. Coarser while the cells or the
// entries would pass their bounds, as the count pass finds them. Leaves the
// grid set and the count pass's differences in the cell starts; answers
// the number of cells.
template <typename Each>
size_t StrokeIndex::ChooseGrid(const Extent& extent, Each each) {
  const double sumW = extent.sumW, sumH = extent.sumH;
  const int32_t reaching = extent.reaching;
  const Footprint domain = reaching == 0 ? Footprint{0.0f, 0.0f, 0.0f, 0.0f} : extent.domain;
  const double tiny = 0x1p-40;
  const double area = std::max(tiny, (static_cast<double>(domain.x1) - domain.x0) *
                                         (static_cast<double>(domain.y1) - domain.y0));
  const double listed = std::max(reaching, 1);
  const double aspect = kCellAspect * (sumH + tiny) / (sumW + tiny);  // cell height / width
  auto shift = [](double size) {
    return std::clamp(static_cast<int>(std::lround(-std::log2(size))), 0, kMaxShift);
  };
  // A footprint of width W and height H meets about W / w + H / h + 1 cells
  // of width w and height h.
  auto estimate = [&](int sx, int sy) {
    return sumW * std::ldexp(1.0, sx) + sumH * std::ldexp(1.0, sy) + reaching;
  };
  int kx = 0, ky = 0;
  for (double cellCount :
       {std::max(kCellsPerRecord * listed, std::min(kCellsPerRecordFew * listed, kCellsFew)),
        kCellsPerRecordCrowded * listed}) {
    const double cellArea = area / cellCount;
    kx = shift(std::sqrt(cellArea / aspect));
    ky = shift(std::sqrt(cellArea * aspect));
    if (estimate(kx, ky) <= 0.8 * kMaxItems) break;
  }
  const int skew = ky - kx;
  for (;;) {
    SetGrid(kx, ky, domain);
    const size_t cells = static_cast<size_t>(cellsX_) * static_cast<size_t>(cellsY_);
    // A count pass is tried only where the estimate fits the bound with a
    // margin.
    bool fits = cells <= static_cast<size_t>(kMaxCells) && estimate(kx, ky) <= 0.8 * kMaxItems;
    size_t total = 0;
    if (fits) {
      total = CountLists(cells, each);
      fits = total <= static_cast<size_t>(kMaxItems);
    }
    if (fits) {
      itemCount_ = total;
      denseCells_ = total >= 4 * cells;
      return cells;
    }
    // Halve the cells along one axis, alternately, keeping their shape. At
    // kx = ky = 0 the grid has at most 3 x 3 cells and always fits (each
    // tile copy meets at most 2 x 2 of them).
    if (ky > 0 && (ky - kx > skew || kx == 0))
      --ky;
    else
      --kx;
  }
}

// Count pass: each row span of a record adds 1 to the lists of its cells,
// kept in the cell starts as differences: +1 at its first cell, -1 after its
// last. Answers the entries counted, stopping once they pass kMaxItems.
template <typename Each>
size_t StrokeIndex::CountLists(size_t cells, Each each) {
  Grow(cellStart_, cells + 1, static_cast<size_t>(kMaxCells) + 1);
  std::fill_n(cellStart_.begin(), cells + 1, 0u);
  const size_t stride = static_cast<size_t>(cellsX_);
  size_t total = 0;
  each([&](size_t, const Reach& g, const Footprint& f) {
    if (total > static_cast<size_t>(kMaxItems)) return;  // past the bound already
    Rasterise(g, f, [&](int32_t j, int32_t i0, int32_t i1) {
      const size_t c = static_cast<size_t>(j) * stride;
      ++cellStart_[c + static_cast<size_t>(i0)];
      --cellStart_[c + static_cast<size_t>(i1) + 1];
      total += static_cast<size_t>(i1 - i0 + 1);
    });
  });
  return total;
}

// Fill pass: the lists' lengths from their differences, then their starts;
// each item, in order so that every list ascends, moves the starts of its
// cells to their lists' ends, which is where the next lists start.
template <typename E, typename Each>
void StrokeIndex::FillLists(std::vector<E>& items, size_t cells, Each each) {
  uint32_t length = 0, start = 0;
  for (size_t c = 0; c < cells; ++c) {
    length += cellStart_[c];  // wraps back from the -1s, as unsigned
    cellStart_[c] = start;
    start += length;
  }
  // The spare entries let the scan read whole groups of eight; each names
  // item 0, so that none is left from a build of more.
  Grow(items, itemCount_ + kSpareItems, static_cast<size_t>(kMaxItems) + kSpareItems);
  std::fill_n(items.begin() + static_cast<std::ptrdiff_t>(itemCount_), kSpareItems, E{0});
  const size_t stride = static_cast<size_t>(cellsX_);
  each([&](size_t i, const Reach& g, const Footprint& f) {
    const E index = static_cast<E>(i);
    Rasterise(g, f, [&](int32_t j, int32_t i0, int32_t i1) {
      uint32_t* starts = cellStart_.data() + static_cast<size_t>(j) * stride;
      for (int32_t c = i0; c <= i1; ++c) items[starts[c]++] = index;
    });
  });
  std::copy_backward(cellStart_.begin(), cellStart_.begin() + static_cast<std::ptrdiff_t>(cells),
                     cellStart_.begin() + static_cast<std::ptrdiff_t>(cells) + 1);
  cellStart_[0] = 0;
}

size_t StrokeIndex::HeapBytes() const {
  return lines_.capacity() * sizeof(LineTest) + reach_.capacity() * sizeof(float) +
         footprints_.capacity() * sizeof(Footprint) + slims_.capacity() * sizeof(Slim) +
         cellStart_.capacity() * sizeof(uint32_t) + items_.capacity() * sizeof(uint16_t) +
         copies_.capacity() * sizeof(TileCopy) + copyRecord_.capacity() * sizeof(uint16_t) +
         tileItems_.capacity() * sizeof(uint32_t);
}

}  // namespace grazel
