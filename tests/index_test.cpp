// The coverage index against the linear scan: the same float, bit for bit,
// for every point, in every mode, whatever the table holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "pattern/pattern.h"
#include "tests/allocation_counter.h"
#include "tests/tileable_reference.h"

using namespace grazel;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kPi = 3.14159265f;

uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

// Floats in their order as integers, for stepping and bisecting.
int32_t Ordered(float x) {
  const int32_t i = std::bit_cast<int32_t>(x);
  return i < 0 ? INT32_MIN - i : i;
}
float FromOrdered(int32_t i) { return std::bit_cast<float>(i < 0 ? INT32_MIN - i : i); }
float Step(float x, int32_t ulps) { return FromOrdered(Ordered(x) + ulps); }

// The instruction paths that this processor runs.
std::vector<CoveragePath> Paths() {
  std::vector<CoveragePath> paths;
  for (CoveragePath p : {CoveragePath::kScalar, CoveragePath::kSse2, CoveragePath::kAvx2})
    if (CoveragePathSupported(p)) paths.push_back(p);
  return paths;
}
const char* Name(CoveragePath p) {
  return p == CoveragePath::kScalar ? "scalar" : p == CoveragePath::kSse2 ? "SSE2" : "AVX2";
}

// Both evaluations at (u, v), required equal bit for bit on every path; true
// when they are. The field is left on the best path.
bool Same(ScratchField& f, float u, float v) {
  const float linear = f.EvalCoverageLinear(u, v);
  bool same = true;
  for (CoveragePath path : Paths()) {
    f.ForceCoveragePath(path);
    const float indexed = f.EvalCoverage(u, v);
    if (Bits(linear) == Bits(indexed)) continue;
    ADD_FAILURE() << "at (" << u << ", " << v << ") [" << std::hexfloat << u << ", " << v
                  << std::defaultfloat << "]: linear " << linear << ", indexed " << indexed
                  << " on the " << Name(path) << " path; rounded " << f.settings.rounded
                  << " soften " << f.settings.soften << " layer " << f.settings.layer;
    same = false;
    break;
  }
  f.ForceCoveragePath(BestCoveragePath());
  return same;
}

// Sets rounded, soften and layer from the bits of mode (4, 2, 1).
void SetMode(PatternSettings& s, int mode) {
  s.rounded = mode >> 2 & 1;
  s.soften = mode >> 1 & 1;
  s.layer = mode & 1;
}

// Compares in all eight modes, restoring the flags.
bool SameInAllModes(ScratchField& f, float u, float v) {
  const PatternSettings kept = f.settings;
  bool same = true;
  for (int mode = 0; mode < 8 && same; ++mode) {
    SetMode(f.settings, mode);
    same = Same(f, u, v);
  }
  f.settings = kept;
  return same;
}

class Rng {
 public:
  explicit Rng(uint32_t seed) : g_(seed) {}
  // Uniform in [lo, hi], through double.
  float Uniform(double lo, double hi) {
    return static_cast<float>(lo + (hi - lo) * (static_cast<double>(g_()) / 4294967295.0));
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(g_() % n); }
  template <typename T, size_t N>
  const T& Pick(const T (&values)[N]) {
    return values[Below(N)];
  }
  uint32_t Next() { return static_cast<uint32_t>(g_()); }

 private:
  std::mt19937 g_;
};

// Points that probe one record: its ends, middle, box corners and edges
// with their neighbouring floats, and points across its rim.
void RecordPoints(const StrokeRecord& r, Rng& rng, std::vector<Point2>& out) {
  const Box2D& b = r.box;
  const float vIn = rng.Uniform(b.min.y, b.max.y), uIn = rng.Uniform(b.min.x, b.max.x);
  for (int ulps : {-1, 0, 1}) {
    out.push_back({Step(b.min.x, ulps), vIn});
    out.push_back({Step(b.max.x, ulps), vIn});
    out.push_back({uIn, Step(b.min.y, ulps)});
    out.push_back({uIn, Step(b.max.y, ulps)});
    out.push_back({Step(b.min.x, ulps), Step(b.min.y, ulps)});
    out.push_back({Step(b.max.x, ulps), Step(b.max.y, -ulps)});
  }
  out.push_back(r.start);
  out.push_back(r.end);
  out.push_back((r.start + r.end) * 0.5f);
  // Across the band and the caps, from the centre line to past the edge.
  const float dx = r.end.x - r.start.x, dy = r.end.y - r.start.y;
  const float len = std::sqrt(dx * dx + dy * dy);
  const float nx = len > 0.0f ? -dy / len : 0.0f, ny = len > 0.0f ? dx / len : 1.0f;
  for (float along : {-0.6f, -0.1f, 0.0f, 0.3f, 0.5f, 1.0f, 1.2f}) {
    const float k = rng.Uniform(0.0, 1.3) * r.halfWidth;
    out.push_back({r.start.x + along * dx + k * nx, r.start.y + along * dy + k * ny});
  }
}

// Bisects between two points whose linear values differ, down to adjacent
// floats on one axis, and compares both evaluations around the change: the
// edges of boxes, bands and caps, wherever they fall.
void CompareAcrossEdge(ScratchField& f, float u, float v0, float v1) {
  const float c0 = f.EvalCoverageLinear(u, v0);
  if (Bits(c0) == Bits(f.EvalCoverageLinear(u, v1))) return;
  int32_t lo = Ordered(v0), hi = Ordered(v1);
  if (lo > hi) std::swap(lo, hi);
  const float clo = f.EvalCoverageLinear(u, FromOrdered(lo));
  while (hi - lo > 1) {
    const int32_t mid = lo + (hi - lo) / 2;
    (Bits(f.EvalCoverageLinear(u, FromOrdered(mid))) == Bits(clo) ? lo : hi) = mid;
  }
  for (int32_t k = -3; k <= 3; ++k) {
    if (!Same(f, u, FromOrdered(lo + k))) return;
  }
}

PatternSettings RandomSettings(Rng& rng) {
  PatternSettings s;
  s.numScratches = rng.Pick({0, 1, 2, 9, 40, 75, 200, 600, 1500});
  s.seed = static_cast<int32_t>(rng.Next());
  s.minLength = rng.Pick({0.0f, 0.001f, 0.05f, 0.1f, 0.5f});
  s.maxLength = rng.Pick({0.0f, 0.01f, 0.4f, 1.0f, 2.5f});
  s.minWidth = rng.Pick({0.0f, 1e-4f, 0.001f, 0.01f, 0.05f});
  s.maxWidth = rng.Pick({0.002f, 0.02f, 0.1f, 0.4f});
  s.minDepth = rng.Pick({0.0f, 0.15f, 0.3f, 0.7f, 1.0f});
  s.maxDepth = rng.Pick({0.0f, 0.4f, 0.7f, 1.5f});
  struct Range {
    float lo, hi;
  };
  const Range angles[] = {{-5.0f, 5.0f},  {-180.0f, 180.0f}, {0.0f, 0.0f},   {90.0f, 90.0f},
                          {45.0f, 45.0f}, {-720.0f, 720.0f}, {30.0f, -60.0f}};
  const Range a = rng.Pick(angles);
  s.minAngle = a.lo * (kPi / 180.0f);
  s.maxAngle = a.hi * (kPi / 180.0f);
  s.scale = rng.Pick({0.0f, 0.01f, 0.5f, 1.0f, 1.0f, 2.0f, 10.0f});
  if (rng.Below(4) == 0) std::swap(s.minLength, s.maxLength);
  if (rng.Below(4) == 0) std::swap(s.minWidth, s.maxWidth);
  if (rng.Below(4) == 0) std::swap(s.minDepth, s.maxDepth);
  s.rounded = static_cast<int32_t>(rng.Below(2));
  s.soften = static_cast<int32_t>(rng.Below(2));
  s.layer = static_cast<int32_t>(rng.Below(2));
  return s;
}

// A value the parameters never allow, put into one or two settings.
void MakeHostile(PatternSettings& s, Rng& rng) {
  float* fields[] = {&s.minLength, &s.maxLength, &s.minWidth, &s.maxWidth, &s.minDepth,
                     &s.maxDepth,  &s.minAngle,  &s.maxAngle, &s.scale};
  const float values[] = {kNaN, kInf, -kInf, 1e30f, -1e30f, 3e5f, -0.01f, -1.0f, 1e-40f, -0.0f};
  for (int k = 1 + static_cast<int>(rng.Below(2)); k > 0; --k) *rng.Pick(fields) = rng.Pick(values);
}

// Generates s and compares on random points over and around the tile, on
// points probing some of the records, and across edges found by bisection.
void CompareField(const PatternSettings& s, Rng& rng, int randomPoints, int probedRecords,
                  int edges) {
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  ASSERT_EQ(field->Index().Count(), field->Count());
  std::vector<Point2> points;
  for (int k = 0; k < randomPoints; ++k)
    points.push_back({rng.Uniform(-1.2, 2.2), rng.Uniform(-1.2, 2.2)});
  for (int k = 0; k < probedRecords && field->Count() > 0; ++k)
    RecordPoints(field->strokes[rng.Below(static_cast<uint32_t>(field->Count()))], rng, points);
  for (const Point2& p : points)
    if (!Same(*field, p.x, p.y)) return;
  for (int k = 0; k < edges; ++k) {
    const float u = rng.Uniform(-0.2, 1.2), v = rng.Uniform(-0.2, 1.2);
    CompareAcrossEdge(*field, u, v, v + rng.Uniform(0.0, 0.02));
  }
}

}  // namespace

// The wrap is fmod(x, 1.0) in double, without the call: every float class,
// the neighbours of integers and powers of two, and a sweep of bit patterns.
TEST(WrapToTile, EqualsDoubleFmod) {
  std::vector<float> xs = {0.0f,          -0.0f,         1.0f,           -1.0f,         0.5f,
                           -0.5f,         1.25f,         -1.25f,         1e-45f,        -1e-45f,
                           1e-38f,        8388607.5f,    -8388607.5f,    8388608.0f,    16777217.0f,
                           2147483520.0f, 2147483648.0f, -2147483648.0f, 4294967296.0f, 1e30f,
                           -1e30f,        3.4e38f,       -3.4e38f};
  for (float p = 1.0f; p < 1e38f; p *= 2.0f)
    for (int ulps = -2; ulps <= 2; ++ulps) {
      xs.push_back(Step(p, ulps));
      xs.push_back(-Step(p, ulps));
    }
  for (uint64_t bits = 0; bits < (1ull << 32); bits += 65521)
    xs.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
  for (float x : xs) {
    const float expected = static_cast<float>(std::fmod(static_cast<double>(x), 1.0));
    EXPECT_EQ(Bits(WrapToTile(x)), Bits(expected)) << std::hexfloat << x;
  }
  for (float x : {kNaN, -kNaN, kInf, -kInf}) EXPECT_TRUE(std::isnan(WrapToTile(x)));
}

// The squared length from which a record counts as a segment stands for the
// scan's test of the rounded square root against 1e-5.
TEST(StrokeIndex, SegmentThresholdEqualsLengthTest) {
  const float t = StrokeIndex::kSegmentLenSq;
  EXPECT_GE(std::sqrt(t), 1e-5f);
  EXPECT_LT(std::sqrt(Step(t, -1)), 1e-5f);
}

// Many fields within the parameters' ranges and around them, all flags.
TEST(StrokeIndex, MatchesLinearScanOnRandomFields) {
  Rng rng(12345);
  for (int k = 0; k < 160; ++k) {
    SCOPED_TRACE(k);
    CompareField(RandomSettings(rng), rng, 150, 12, 12);
    if (HasFailure()) return;
  }
}

TEST(StrokeIndex, MatchesLinearScanAtFullCount) {
  Rng rng(777);
  PatternSettings defaults;
  defaults.numScratches = kMaxStrokes;
  PatternSettings worst = defaults;
  worst.minAngle = -kPi;
  worst.maxAngle = kPi;
  worst.minLength = 0.1f;
  worst.maxLength = 1.0f;
  for (PatternSettings s : {defaults, worst}) {
    for (int mode = 0; mode < 8; ++mode) {
      SetMode(s, mode);
      CompareField(s, rng, 40, 8, 2);
      if (HasFailure()) return;
    }
  }
}

// Settings no parameter range allows: NaN, infinite, huge, negative and
// subnormal values. Nothing crashes or reads out of bounds, and the index
// still gives the scan's values.
TEST(StrokeIndex, MatchesLinearScanOnHostileSettings) {
  Rng rng(99);
  for (int k = 0; k < 120; ++k) {
    SCOPED_TRACE(k);
    PatternSettings s = RandomSettings(rng);
    MakeHostile(s, rng);
    CompareField(s, rng, 80, 6, 4);
    if (HasFailure()) return;
  }
}

// Fields whose scratches would reach more cells than the bounds allow: the
// grid grows coarser until they hold, and the index still matches.
TEST(StrokeIndex, StaysWithinBoundsOnHeavyFields) {
  PatternSettings wide;  // every direction, long and wide
  wide.numScratches = kMaxStrokes;
  wide.minAngle = -kPi;
  wide.maxAngle = kPi;
  wide.minLength = wide.maxLength = 1.0f;
  wide.minWidth = wide.maxWidth = 0.4f;
  PatternSettings upright = wide;  // tall and narrow, across the whole tile
  upright.minAngle = upright.maxAngle = kPi / 2;
  upright.minLength = upright.maxLength = 2.0f;
  upright.minWidth = upright.maxWidth = 0.002f;
  PatternSettings boxes = upright;  // too wide to bound: listed wherever their boxes lie
  boxes.minWidth = boxes.maxWidth = 3e5f;
  Rng rng(4);
  for (const PatternSettings& s : {wide, upright, boxes}) {
    auto field = std::make_unique<ScratchField>();
    field->settings = s;
    field->GenerateStrokes();
    const StrokeIndex& index = field->Index();
    EXPECT_LE(index.Items(), static_cast<size_t>(StrokeIndex::kMaxItems));
    EXPECT_LE(index.CellsX() * index.CellsY(), StrokeIndex::kMaxCells);
    EXPECT_LE(index.HeapBytes(), StrokeIndex::HeapBound(kMaxStrokes));
    for (int k = 0; k < 40; ++k)
      if (!SameInAllModes(*field, rng.Uniform(-1.0, 1.0), rng.Uniform(-1.0, 1.0))) return;
  }
}

// Points that wrap to the edges of the tile, signed zeros, infinities and
// NaN: a NaN coordinate is in no box, so the point is untouched.
TEST(StrokeIndex, SpecialCoordinates) {
  PatternSettings s;
  s.numScratches = 2000;
  s.minWidth = 0.01f;
  s.maxWidth = 0.05f;
  s.minAngle = -kPi;
  s.maxAngle = kPi;
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  const float coords[] = {0.0f,           -0.0f,           1.0f, -1.0f, 1e-45f, -1e-45f,
                          Step(1.0f, -1), -Step(1.0f, -1), 0.5f, -0.5f, 7.25f,  -7.25f,
                          1e20f,          -1e20f,          kInf, -kInf, kNaN};
  for (float u : coords)
    for (float v : coords) EXPECT_TRUE(SameInAllModes(*field, u, v));
  for (float c : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(field->EvalCoverage(c, 0.5f), 1.0f);
    EXPECT_EQ(field->EvalCoverage(0.5f, c), 1.0f);
  }
}

// Records written by hand, as no generation makes them, then indexed.
TEST(StrokeIndex, DegenerateRecords) {
  auto rec = [](Point2 s, Point2 e, float hw, float depth, Point2 lo, Point2 hi) {
    StrokeRecord r;
    r.start = s;
    r.end = e;
    r.halfWidth = hw;
    r.depth = depth;
    r.box.empty = 0;
    r.box.min = lo;
    r.box.max = hi;
    return r;
  };
  const float h = 1.0f / 1024.0f;
  const std::vector<StrokeRecord> records = {
      rec({0.25f, 0.5f}, {0.75f, 0.5f}, h, 0.5f, {0.25f - h, 0.5f - h}, {0.75f + h, 0.5f + h}),
      rec({0.3f, 0.3f}, {0.3f, 0.3f}, 0.05f, 0.4f, {0.25f, 0.25f}, {0.35f, 0.35f}),  // point
      rec({0.3f, 0.6f}, {0.3f, 0.6f}, 0.05f, 0.4f, {0.3f, 0.55f}, {0.3f, 0.65f}),    // its line
      rec({0.2f, 0.2f}, {0.8f, 0.8f}, 0.0f, 0.9f, {0.2f, 0.2f}, {0.8f, 0.8f}),       // no width
      rec({0.7f, 0.3f}, {0.7f, 0.3f}, 0.0f, 0.9f, {0.65f, 0.25f}, {0.75f, 0.35f}),   // neither
      rec({0.7f, 0.7f}, {0.7f + 1e-6f, 0.7f}, 0.0f, 0.9f, {0.6f, 0.6f}, {0.8f, 0.8f}),
      rec({0.2f, 0.8f}, {0.8f, 0.2f}, -0.01f, 0.5f, {0.1f, 0.1f}, {0.9f, 0.9f}),   // negative
      rec({0.5f, 0.5f}, {0.6f, 0.5f}, kNaN, 0.5f, {0.4f, 0.4f}, {0.7f, 0.6f}),     // NaN width
      rec({kNaN, 0.5f}, {0.6f, 0.5f}, 0.01f, 0.5f, {0.4f, 0.4f}, {0.7f, 0.6f}),    // NaN start
      rec({0.5f, 0.5f}, {kInf, 0.5f}, 0.01f, 0.5f, {0.4f, 0.4f}, {kInf, 0.6f}),    // infinite
      rec({0.5f, 0.5f}, {0.6f, 0.5f}, 1e20f, 0.3f, {-kInf, -kInf}, {kInf, kInf}),  // everywhere
      rec({0.1f, 0.9f}, {0.9f, 0.9f}, 0.02f, -0.3f, {0.1f, 0.88f},
          {0.9f, 0.92f}),                                                          // negative depth
      rec({0.1f, 0.1f}, {0.9f, 0.1f}, 0.02f, kNaN, {0.1f, 0.08f}, {0.9f, 0.12f}),  // NaN depth
      rec({0.5f, 0.5f}, {0.6f, 0.5f}, 0.01f, 0.5f, {0.7f, 0.4f}, {0.4f, 0.6f}),    // inverted box
      rec({0.5f, 0.5f}, {0.6f, 0.5f}, 0.01f, 0.5f, {kNaN, 0.4f}, {0.7f, 0.6f}),    // NaN box
      rec({-0.9f, -0.9f}, {-0.2f, -0.9f}, 0.02f, 0.6f, {-0.92f, -0.92f}, {-0.18f, -0.88f}),
      rec({1e30f, 0.5f}, {-1e30f, 0.5f}, 0.01f, 0.5f, {-1e30f, 0.49f}, {1e30f, 0.51f}),  // huge
      rec({0.95f, 0.5f}, {1.5f, 0.5f}, 0.01f, 0.5f, {0.94f, 0.49f}, {1.0f, 0.51f}),      // at 1
      rec({0.4f, 0.4f}, {0.4f + 1e-6f, 0.4f}, 0.01f, 0.5f, {0.39f, 0.39f}, {0.41f, 0.41f}),
  };
  Rng rng(5);
  // Each record alone and all of them together, in the table's order.
  for (size_t only = 0; only <= records.size(); ++only) {
    SCOPED_TRACE(only);
    auto field = std::make_unique<ScratchField>();
    std::vector<StrokeRecord> table =
        only < records.size() ? std::vector<StrokeRecord>{records[only]} : records;
    std::copy(table.begin(), table.end(), field->strokes.begin());
    field->settings.numScratches = static_cast<int32_t>(table.size());
    field->IndexStrokes();
    ASSERT_EQ(field->Index().Count(), field->Count());
    std::vector<Point2> points;
    for (const StrokeRecord& r : table) RecordPoints(r, rng, points);
    for (int k = 0; k < 300; ++k)
      points.push_back({rng.Uniform(-1.0, 1.0), rng.Uniform(-1.0, 1.0)});
    for (const Point2& p : points)
      if (!SameInAllModes(*field, p.x, p.y)) return;
  }
}

// Rounded scratches whose boxes close in on what the steps reach, from well
// outside to cutting into it: where the index skips a box's test, no point
// outside the box may pass the steps, so a box that cuts the footprint must
// still be tested. Each footprint's extent is found by the linear scan; the
// box's edges are then set a little beyond it or within it, and points are
// compared across every edge near where the footprint meets it, one point
// at a time and in a batch, on every path.
TEST(StrokeIndex, BoxesCloseAroundTheFootprint) {
  Rng rng(97);
  const float angles[] = {0.0f, 1e-6f, 1e-4f, 0.01f, 0.5f, 1.5707964f, 2.0f, -3.0f};
  for (int record = 0; record < 24; ++record) {
    StrokeRecord r;
    r.start = {rng.Uniform(0.3, 0.7), rng.Uniform(0.3, 0.7)};
    const float a = record < 8 ? angles[record] : rng.Uniform(-kPi, kPi);
    const float length = rng.Pick({0.02f, 0.1f, 0.4f});
    r.end = {r.start.x + length * std::cos(a), r.start.y + length * std::sin(a)};
    const float h = rng.Pick({2e-4f, 1e-3f, 0.01f});
    r.halfWidth = h;
    r.depth = 0.5f;
    r.box.empty = 0;
    r.box.min = {-1.0f, -1.0f};
    r.box.max = {2.0f, 2.0f};
    auto field = std::make_unique<ScratchField>();
    field->settings.numScratches = 1;
    field->settings.rounded = 1;
    field->settings.soften = 0;
    field->settings.layer = 0;
    field->strokes[0] = r;
    field->IndexStrokes();
    auto inside = [&](float u, float v) { return field->EvalCoverageLinear(u, v) < 1.0f; };

    // The footprint's extent: the inside points of a fine grid over the
    // segment's box widened by h, each extreme then pushed out to the last
    // float inside along its axis.
    const float x0 = std::min(r.start.x, r.end.x) - h, x1 = std::max(r.start.x, r.end.x) + h;
    const float y0 = std::min(r.start.y, r.end.y) - h, y1 = std::max(r.start.y, r.end.y) + h;
    Point2 lo{kInf, kInf}, hi{-kInf, -kInf}, atLoX, atHiX, atLoY, atHiY;
    for (int j = 0; j <= 256; ++j)
      for (int i = 0; i <= 256; ++i) {
        const Point2 p{x0 + (x1 - x0) * static_cast<float>(i) / 256.0f,
                       y0 + (y1 - y0) * static_cast<float>(j) / 256.0f};
        if (!inside(p.x, p.y)) continue;
        if (p.x < lo.x) lo.x = p.x, atLoX = p;
        if (p.x > hi.x) hi.x = p.x, atHiX = p;
        if (p.y < lo.y) lo.y = p.y, atLoY = p;
        if (p.y > hi.y) hi.y = p.y, atHiY = p;
      }
    ASSERT_LT(lo.x, hi.x) << "record " << record;
    auto push = [&](Point2 p, int axis, int dir) {  // p inside; the last inside float beyond it
      for (int step = 1 << 20; step > 0; step /= 2) {
        Point2 q = p;
        (axis == 0 ? q.x : q.y) = Step(axis == 0 ? p.x : p.y, dir * step);
        if (inside(q.x, q.y)) p = q;
      }
      return p;
    };
    atLoX = push(atLoX, 0, -1);
    atHiX = push(atHiX, 0, 1);
    atLoY = push(atLoY, 1, -1);
    atHiY = push(atHiY, 1, 1);

    // One edge at a time closes in; the others stay half a width out.
    for (int edge = 0; edge < 4; ++edge)
      for (float beyond : {-0.01f, -0.002f, -0.0005f, 0.0f, 0.0005f, 0.002f, 0.01f, 0.1f}) {
        SCOPED_TRACE(testing::Message()
                     << "record " << record << ", edge " << edge << " " << beyond << " h beyond");
        float out[4];
        for (int k = 0; k < 4; ++k) out[k] = (k == edge ? beyond : 0.5f) * h;
        field->strokes[0].box.min = {atLoX.x - out[0], atLoY.y - out[1]};
        field->strokes[0].box.max = {atHiX.x + out[2], atHiY.y + out[3]};
        field->IndexStrokes();
        const Box2D& b = field->strokes[0].box;
        // Along each edge, at the footprint's extreme and beside it, the
        // edge and its neighbouring floats.
        std::vector<Point2> points;
        for (float along : {0.0f, -0.1f, 0.1f, -0.3f, 0.3f}) {
          const float du = along * h;
          for (int ulps = -3; ulps <= 3; ++ulps) {
            points.push_back({Step(b.min.x, ulps), atLoX.y + du});
            points.push_back({Step(b.max.x, ulps), atHiX.y + du});
            points.push_back({atLoY.x + du, Step(b.min.y, ulps)});
            points.push_back({atHiY.x + du, Step(b.max.y, ulps)});
          }
        }
        for (const Point2& p : points)
          if (!SameInAllModes(*field, p.x, p.y)) return;
        CompareAcrossEdge(*field, atHiY.x, atHiY.y, b.max.y + h);
        CompareAcrossEdge(*field, atLoY.x, atLoY.y, b.min.y - h);
        std::vector<float> u, v;
        for (const Point2& p : points) {
          u.push_back(p.x);
          v.push_back(p.y);
        }
        std::vector<float> expected(u.size()), batch(u.size());
        for (size_t k = 0; k < u.size(); ++k) expected[k] = field->EvalCoverageLinear(u[k], v[k]);
        for (CoveragePath path : Paths()) {
          field->ForceCoveragePath(path);
          field->EvalCoverageBatch(u.data(), v.data(), batch.data(), u.size());
          for (size_t k = 0; k < u.size(); ++k)
            ASSERT_EQ(Bits(batch[k]), Bits(expected[k])) << "batch, " << Name(path) << " path";
        }
        field->ForceCoveragePath(BestCoveragePath());
      }
  }
}

// A single non-finite coordinate in a record's start or end, its box finite:
// the scan still reaches the record through its box (a NaN end makes it a
// point scratch), so the index must list it wherever the box lies.
TEST(StrokeIndex, NonFiniteCoordinateInARecord) {
  Rng rng(17);
  for (int coord = 0; coord < 4; ++coord) {
    for (float bad : {kNaN, kInf, -kInf}) {
      SCOPED_TRACE(testing::Message() << "coordinate " << coord << " = " << bad);
      auto field = std::make_unique<ScratchField>();
      StrokeRecord& r = field->strokes[0];
      r.start = Point2(0.3f, 0.4f);
      r.end = Point2(0.6f, 0.45f);
      r.halfWidth = 0.02f;
      r.depth = 0.5f;
      r.box.empty = 0;
      r.box.min = Point2(0.28f, 0.38f);
      r.box.max = Point2(0.62f, 0.47f);
      float* coords[] = {&r.start.x, &r.start.y, &r.end.x, &r.end.y};
      *coords[coord] = bad;
      field->settings.numScratches = 1;
      field->settings.soften = 0;  // else a NaN distance makes H NaN, which counts nowhere
      field->IndexStrokes();
      std::vector<Point2> points = {{0.3f, 0.4f}, {0.31f, 0.41f}};
      for (int k = 0; k < 200; ++k)
        points.push_back({rng.Uniform(0.27, 0.63), rng.Uniform(0.37, 0.48)});
      points.push_back(r.box.min);
      points.push_back(r.box.max);
      bool reached = false;
      for (const Point2& p : points) {
        if (!SameInAllModes(*field, p.x, p.y)) return;
        reached = reached || field->EvalCoverageLinear(p.x, p.y) < 1.0f;
      }
      if (std::isnan(bad)) {
        EXPECT_TRUE(reached);  // the scan counts the record somewhere
      }
    }
  }
}

// When the index cannot get its memory, generation throws nothing and
// coverage falls back to the scan; the next generation with memory indexes.
TEST(StrokeIndex, WithoutMemoryCoverageScansTheTable) {
  auto field = std::make_unique<ScratchField>();
  field->settings.numScratches = kMaxStrokes;
  {
    FailingAllocations failing;
    EXPECT_NO_THROW(field->GenerateStrokes());
  }
  EXPECT_EQ(field->Index().Count(), -1);
  Rng rng(23);
  float sum = 0.0f;
  for (int k = 0; k < 300; ++k) {
    const float u = rng.Uniform(0.0, 1.0), v = rng.Uniform(0.0, 1.0);
    const float c = field->EvalCoverage(u, v);
    EXPECT_EQ(Bits(c), Bits(field->EvalCoverageLinear(u, v)));
    sum += c;
  }
  EXPECT_LT(sum, 300.0f);  // the scratches are there
  float out = 0.0f;
  const float u = 0.5f, v = 0.5f;
  field->EvalCoverageBatch(&u, &v, &out, 1);
  EXPECT_EQ(Bits(out), Bits(field->EvalCoverageLinear(u, v)));

  field->GenerateStrokes();
  EXPECT_EQ(field->Index().Count(), kMaxStrokes);
}

// The batch entry gives each point's single-point value, on every path and
// in every mode, whatever the order of the points and their cells: shuffled
// points over several fields, non-finite ones among them, then a patch of
// samples in a bake's order (runs of points in one cell); also in place.
TEST(StrokeIndex, BatchEqualsSinglePoints) {
  Rng rng(41);
  PatternSettings worst;
  worst.numScratches = kMaxStrokes;
  worst.minAngle = -kPi;
  worst.maxAngle = kPi;
  worst.minLength = 0.1f;
  worst.maxLength = 1.0f;
  std::vector<PatternSettings> fields = {worst};
  for (int k = 0; k < 12; ++k) fields.push_back(RandomSettings(rng));
  for (const PatternSettings& s : fields) {
    auto field = std::make_unique<ScratchField>();
    field->settings = s;
    field->GenerateStrokes();
    std::vector<float> u, v;
    for (int k = 0; k < 700; ++k) {
      u.push_back(rng.Uniform(-1.2, 2.2));
      v.push_back(rng.Uniform(-1.2, 2.2));
    }
    for (int k = 0; k < 60 && field->Count() > 0; ++k) {  // dense where scratches lie
      std::vector<Point2> near;
      RecordPoints(field->strokes[rng.Below(static_cast<uint32_t>(field->Count()))], rng, near);
      for (const Point2& p : near) {
        u.push_back(p.x);
        v.push_back(p.y);
      }
    }
    for (float c : {kNaN, kInf, -kInf, 1e20f, -0.0f}) {
      u.push_back(c);
      v.push_back(0.5f);
      u.push_back(0.5f);
      v.push_back(c);
    }
    for (size_t k = u.size() - 1; k > 0; --k) {
      const size_t j = rng.Below(static_cast<uint32_t>(k + 1));
      std::swap(u[k], u[j]);
      std::swap(v[k], v[j]);
    }
    // Then samples in a bake's order, row by row over a patch, so that
    // consecutive points share cells: one patch anywhere, and a finer one
    // across a scratch, whose runs hold points inside it, on its rim and
    // outside it, where its line test fails.
    auto patch = [&](float u0, float v0, float du, float dv) {
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 48; ++x) {
          u.push_back(u0 + static_cast<float>(x) * du);
          v.push_back(v0 + static_cast<float>(y) * dv);
        }
    };
    patch(rng.Uniform(0.0, 0.9), rng.Uniform(0.0, 0.9), 0.0013f, 0.0017f);
    if (field->Count() > 0) {
      const StrokeRecord& r = field->strokes[rng.Below(static_cast<uint32_t>(field->Count()))];
      const float w = std::max(r.halfWidth, 1e-4f);
      patch(r.start.x - 12.0f * w, r.start.y - 6.0f * w, 0.5f * w, 0.5f * w);
    }
    for (int mode = 0; mode < 8; ++mode) {
      SetMode(field->settings, mode);
      std::vector<float> expected(u.size());
      for (size_t k = 0; k < u.size(); ++k) expected[k] = field->EvalCoverageLinear(u[k], v[k]);
      for (CoveragePath path : Paths()) {
        SCOPED_TRACE(testing::Message() << Name(path) << " path, mode " << mode);
        field->ForceCoveragePath(path);
        std::vector<float> out(u.size(), -1.0f), inPlace = u;
        field->EvalCoverageBatch(u.data(), v.data(), out.data(), u.size());
        field->EvalCoverageBatch(inPlace.data(), v.data(), inPlace.data(), u.size());
        size_t wrong = 0;
        for (size_t k = 0; k < u.size(); ++k)
          wrong += Bits(out[k]) != Bits(expected[k]) || Bits(inPlace[k]) != Bits(expected[k]);
        ASSERT_EQ(wrong, 0u);
      }
    }
  }
}

// The batch's window of points alone in their cell, where it can go wrong:
// counts of points around the window's size; points that alternate between
// two cells, so that each is alone and held (where cells list every record,
// more pairs than the list holds at once); points whose cell's entries end the
// index, read up to its spares; and out in place of v as of u. On fields of
// empty cells, short ones, long ones (whose line tests and records are
// prefetched), cells listing every record, and hostile ones.
TEST(StrokeIndex, BatchWindow) {
  Rng rng(73);
  PatternSettings sparse, few, full, everywhere;
  sparse.numScratches = 75;  // most cells empty
  few.numScratches = 1000;   // most cells of at most four entries
  full.numScratches = kMaxStrokes;
  everywhere.numScratches = 600;  // too wide to bound: every record in every cell
  everywhere.minWidth = everywhere.maxWidth = 3e5f;
  std::vector<PatternSettings> fields = {sparse, few, full, everywhere};
  for (int k = 0; k < 3; ++k) {
    PatternSettings s = RandomSettings(rng);
    s.numScratches = 1500;
    MakeHostile(s, rng);
    fields.push_back(s);
  }
  for (const PatternSettings& s : fields) {
    auto field = std::make_unique<ScratchField>();
    field->settings = s;
    field->GenerateStrokes();
    const StrokeIndex& index = field->Index();
    ASSERT_EQ(index.Count(), field->Count());
    std::vector<float> u, v;
    for (int k = 0; k < 300; ++k) {
      u.push_back(rng.Uniform(-1.2, 2.2));
      v.push_back(rng.Uniform(-1.2, 2.2));
    }
    // The two cells with the most entries among some random points'.
    Point2 a{0.5f, 0.5f}, b{0.25f, 0.75f};
    auto length = [&](Point2 p) {
      const StrokeIndex::Entries e = index.EntriesAt(p.x, p.y);
      return e.end - e.begin;
    };
    for (int k = 0; k < 200; ++k) {
      const Point2 p{rng.Uniform(0.0, 1.0), rng.Uniform(0.0, 1.0)};
      if (index.CellOf(p.x, p.y) == index.CellOf(a.x, a.y)) continue;
      if (length(p) > length(a)) {
        b = a;
        a = p;
      } else if (length(p) > length(b) && index.CellOf(p.x, p.y) != index.CellOf(a.x, a.y)) {
        b = p;
      }
    }
    for (int k = 0; k < 300; ++k) {
      const Point2 p = k % 2 ? a : b;
      u.push_back(p.x + rng.Uniform(0.0, 1e-5));
      v.push_back(p.y + rng.Uniform(0.0, 1e-5));
    }
    // Points of the cells whose entries begin within eight of the end, so
    // that a block reads into the spares, found by bisecting the index's
    // monotone cell functions for their column and row.
    auto coordOf = [](auto cellOf, int32_t target) {
      int32_t lo = Ordered(-1.0f), hi = Ordered(Step(1.0f, -1));
      while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (cellOf(FromOrdered(mid)) < target)
          lo = mid + 1;
        else
          hi = mid;
      }
      return FromOrdered(lo);
    };
    const size_t cells = index.Cells();
    const uint16_t* end = index.EntriesOf(cells - 1).end;
    for (size_t c = cells; c-- > 0 && index.EntriesOf(c).begin + 8 > end;) {
      if (index.EntriesOf(c).begin == index.EntriesOf(c).end) continue;
      const int32_t i = static_cast<int32_t>(c % static_cast<size_t>(index.CellsX()));
      const int32_t j = static_cast<int32_t>(c / static_cast<size_t>(index.CellsX()));
      const float x = coordOf([&](float t) { return index.CellX(t); }, i);
      const float y = coordOf([&](float t) { return index.CellY(t); }, j);
      if (index.CellOf(x, y) != c) continue;  // no wrapped point reaches it
      for (int k = 0; k < 3; ++k) {
        u.push_back(x);
        v.push_back(y);
        u.push_back(a.x);  // so that each is alone
        v.push_back(a.y);
      }
    }
    for (int mode = 0; mode < 8; ++mode) {
      SetMode(field->settings, mode);
      std::vector<float> expected(u.size());
      for (size_t k = 0; k < u.size(); ++k) expected[k] = field->EvalCoverageLinear(u[k], v[k]);
      for (CoveragePath path : Paths()) {
        field->ForceCoveragePath(path);
        for (size_t n : {size_t{1}, size_t{127}, size_t{129}, size_t{301}, u.size()}) {
          SCOPED_TRACE(testing::Message()
                       << Name(path) << " path, mode " << mode << ", " << n << " points");
          std::vector<float> out(n, -1.0f), inU(u.begin(), u.begin() + n),
              inV(v.begin(), v.begin() + n);
          field->EvalCoverageBatch(u.data(), v.data(), out.data(), n);
          field->EvalCoverageBatch(inU.data(), v.data(), inU.data(), n);
          field->EvalCoverageBatch(u.data(), inV.data(), inV.data(), n);
          size_t wrong = 0;
          for (size_t k = 0; k < n; ++k)
            wrong += Bits(out[k]) != Bits(expected[k]) || Bits(inU[k]) != Bits(expected[k]) ||
                     Bits(inV[k]) != Bits(expected[k]);
          ASSERT_EQ(wrong, 0u);
        }
      }
    }
  }
}

// Points asked one at a time through a held cell give each its own value,
// on every path and in every mode: derivative quads (a point and its four
// neighbours a step away, which mostly share a cell and sometimes straddle
// two) anywhere and across scratches, shuffled points (a new cell nearly
// every time), non-finite ones, and one CellLanes through all of them. On
// fields of short cells, long ones, cells of more entries than it holds,
// records whose box must be tested (hostile), and a tileable field, which
// goes around it; and again after the field is regenerated with another
// seed, with a new CellLanes.
TEST(StrokeIndex, HeldCellEqualsSinglePoints) {
  Rng rng(97);
  PatternSettings few, full, everywhere, tileable;
  few.numScratches = 1000;
  full.numScratches = kMaxStrokes;
  everywhere.numScratches = 600;  // every record in every cell
  everywhere.minWidth = everywhere.maxWidth = 3e5f;
  tileable.numScratches = 2000;
  tileable.tileable = 1;
  std::vector<PatternSettings> fields = {few, full, everywhere, tileable};
  for (int k = 0; k < 3; ++k) {
    PatternSettings s = RandomSettings(rng);
    s.numScratches = 1500;
    MakeHostile(s, rng);
    fields.push_back(s);
  }
  for (PatternSettings s : fields) {
    auto field = std::make_unique<ScratchField>();
    for (int seed = 0; seed < 2; ++seed) {
      s.seed += seed;
      field->settings = s;
      field->GenerateStrokes();
      std::vector<float> u, v;
      auto quad = [&](float x, float y, float h) {
        for (const Point2 d :
             {Point2{0, 0}, Point2{-h, 0}, Point2{h, 0}, Point2{0, -h}, Point2{0, h}}) {
          u.push_back(x + d.x);
          v.push_back(y + d.y);
        }
      };
      for (int k = 0; k < 300; ++k)
        quad(rng.Uniform(-1.2, 2.2), rng.Uniform(-1.2, 2.2), 1.0f / 4096.0f);
      for (int k = 0; k < 40 && field->Count() > 0; ++k) {
        std::vector<Point2> near;
        RecordPoints(field->strokes[rng.Below(static_cast<uint32_t>(field->Count()))], rng, near);
        for (const Point2& p : near) quad(p.x, p.y, 1e-4f);
      }
      for (int k = 0; k < 300; ++k) {
        u.push_back(rng.Uniform(-1.2, 2.2));
        v.push_back(rng.Uniform(-1.2, 2.2));
      }
      for (float c : {kNaN, kInf, -kInf, 1e20f, -0.0f}) {
        quad(c, 0.5f, 1e-3f);
        quad(0.5f, c, 1e-3f);
      }
      for (int mode = 0; mode < 8; ++mode) {
        SetMode(field->settings, mode);
        std::vector<float> expected(u.size());
        for (size_t k = 0; k < u.size(); ++k) expected[k] = field->EvalCoverageLinear(u[k], v[k]);
        for (CoveragePath path : Paths()) {
          SCOPED_TRACE(testing::Message() << Name(path) << " path, mode " << mode);
          field->ForceCoveragePath(path);
          CellLanes held;
          size_t wrong = 0;
          for (size_t k = 0; k < u.size(); ++k)
            wrong += Bits(field->EvalCoverage(u[k], v[k], held)) != Bits(expected[k]);
          ASSERT_EQ(wrong, 0u);
        }
      }
    }
  }
}

// Points on the rim of a scratch, where d equals w: the last float inside
// and the first outside, across the band, at the ends and around the caps.
TEST(StrokeIndex, RimPoints) {
  PatternSettings s;
  s.numScratches = 300;
  s.minWidth = 0.004f;
  s.maxWidth = 0.03f;
  s.minAngle = -kPi;
  s.maxAngle = kPi;
  for (int32_t rounded : {0, 1}) {
    s.rounded = rounded;
    auto field = std::make_unique<ScratchField>();
    field->settings = s;
    field->GenerateStrokes();
    Rng rng(31 + static_cast<uint32_t>(rounded));
    for (int i = 0; i < field->Count(); ++i) {
      const StrokeRecord& r = field->strokes[static_cast<size_t>(i)];
      for (float along : {-0.2f, 0.0f, 0.25f, 0.5f, 0.9f, 1.0f, 1.1f}) {
        // A vertical line through the scratch at this position, from its
        // centre line to twice its half-width away, both ways.
        const float u = r.start.x + along * (r.end.x - r.start.x);
        const float v = r.start.y + along * (r.end.y - r.start.y);
        CompareAcrossEdge(*field, u, v, v + 2.0f * r.halfWidth);
        CompareAcrossEdge(*field, u, v, v - 2.0f * r.halfWidth);
        if (HasFailure()) return;
      }
    }
  }
}

// Records written by hand whose ends lie thousands of tiles away, crossing
// the tile: the scan's nearest point is rounded at their size, which moves
// its rim by about 2^-24 of their coordinates, far more than near the tile.
// The index's margin, scaled by those coordinates, must hold that; one of 0,
// or scaled by 2^-26, lists them too narrowly. Their rims are compared
// where a vertical line crosses them, on both sides and at cell borders.
TEST(StrokeIndex, RimOfRecordsWithFarEnds) {
  struct Far {
    Point2 s, e;
    float h;
  };
  const Far cases[] = {
      {{-3000.0f, -3001.0f}, {3000.0f, 3001.0f}, 0.01f},     // diagonal
      {{-3000.0f, 2999.0f}, {3001.0f, -3000.0f}, 0.004f},    // the other diagonal
      {{-200.0f, -7000.0f}, {201.0f, 7000.0f}, 0.02f},       // steep
      {{40000.0f, -30000.0f}, {-40000.0f, 30000.0f}, 0.05f}  // far, near 2^16
  };
  Rng rng(61);
  for (const Far& c : cases) {
    for (int32_t rounded : {0, 1}) {
      SCOPED_TRACE(testing::Message()
                   << "from (" << c.s.x << ", " << c.s.y << "), rounded " << rounded);
      auto field = std::make_unique<ScratchField>();
      StrokeRecord& r = field->strokes[0];
      r.start = c.s;
      r.end = c.e;
      r.halfWidth = c.h;
      r.depth = 0.6f;
      r.box.empty = 0;
      r.box.min = {std::min(c.s.x, c.e.x) - c.h, std::min(c.s.y, c.e.y) - c.h};
      r.box.max = {std::max(c.s.x, c.e.x) + c.h, std::max(c.s.y, c.e.y) + c.h};
      field->settings.numScratches = 1;
      field->settings.rounded = rounded;
      field->IndexStrokes();
      const StrokeIndex& index = field->Index();
      const double dx = static_cast<double>(c.e.x) - c.s.x, dy = static_cast<double>(c.e.y) - c.s.y;
      // Where the line u = x meets the segment, and how far apart its rims
      // are along v there.
      auto crossing = [&](float x) {
        return static_cast<float>(c.s.y + (x - static_cast<double>(c.s.x)) * dy / dx);
      };
      const float across = static_cast<float>(c.h * std::hypot(dx, dy) / std::fabs(dx));
      std::vector<float> us;
      for (int k = 0; k < 120; ++k) us.push_back(rng.Uniform(-0.99, 0.99));
      for (int32_t i = 1; i < index.CellsX(); i += std::max(1, index.CellsX() / 40)) {
        int32_t lo = Ordered(-1.0f), hi = Ordered(1.0f);  // the cell border before column i
        while (hi - lo > 1) {
          const int32_t mid = lo + (hi - lo) / 2;
          (index.CellX(FromOrdered(mid)) >= i ? hi : lo) = mid;
        }
        for (int ulps = -1; ulps <= 0; ++ulps) us.push_back(Step(FromOrdered(hi), ulps));
      }
      for (float u : us) {
        const float v = crossing(u);
        if (!(std::fabs(v) < 1.0f)) continue;
        CompareAcrossEdge(*field, u, v, v + 2.0f * across);
        CompareAcrossEdge(*field, u, v, v - 2.0f * across);
        if (HasFailure()) return;
      }
    }
  }
}

// Points on the borders between cells and their neighbouring floats, found
// from the index's own cell function.
TEST(StrokeIndex, CellBorders) {
  PatternSettings s;
  s.numScratches = 3000;
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  const StrokeIndex& index = field->Index();
  ASSERT_GT(index.CellsX() * index.CellsY(), 1000);
  // The smallest float in [-1, 1] whose cell is at least i.
  auto border = [](auto cell, int32_t i) {
    int32_t lo = Ordered(-1.0f), hi = Ordered(1.0f);
    while (hi - lo > 1) {
      const int32_t mid = lo + (hi - lo) / 2;
      (cell(FromOrdered(mid)) >= i ? hi : lo) = mid;
    }
    return FromOrdered(hi);
  };
  Rng rng(8);
  for (int32_t i = 1; i < index.CellsX(); ++i) {
    const float x = border([&](float t) { return index.CellX(t); }, i);
    ASSERT_EQ(index.CellX(x), i);
    ASSERT_EQ(index.CellX(Step(x, -1)), i - 1);
    for (int k = 0; k < 40; ++k) {
      const float v = rng.Uniform(-0.05, 1.05);
      EXPECT_TRUE(Same(*field, x, v) && Same(*field, Step(x, -1), v));
    }
  }
  for (int32_t j = 1; j < index.CellsY(); ++j) {
    const float y = border([&](float t) { return index.CellY(t); }, j);
    ASSERT_EQ(index.CellY(y), j);
    ASSERT_EQ(index.CellY(Step(y, -1)), j - 1);
    for (int k = 0; k < 4; ++k) {
      const float u = rng.Uniform(-0.05, 1.4);
      EXPECT_TRUE(Same(*field, u, y) && Same(*field, u, Step(y, -1)));
    }
  }
}

// The index follows the table: a count changed without a generation falls
// back to the scan, and records written by hand count once indexed.
TEST(StrokeIndex, FollowsTheTable) {
  auto field = std::make_unique<ScratchField>();
  EXPECT_EQ(field->Index().Count(), -1);  // no index before the first generation
  field->settings.numScratches = 400;
  field->settings.minWidth = field->settings.maxWidth = 0.05f;
  field->GenerateStrokes();
  Rng rng(3);
  field->settings.numScratches = 10;
  for (int k = 0; k < 200; ++k) Same(*field, rng.Uniform(0.0, 1.0), rng.Uniform(0.0, 1.0));
  field->settings.numScratches = 0;
  EXPECT_EQ(field->EvalCoverage(0.5f, 0.5f), 1.0f);
  field->settings.numScratches = 400;
  StrokeRecord& r = field->strokes[399];
  r.start = Point2(0.5f, 0.5f);
  r.end = Point2(0.5f, 0.5f);
  r.halfWidth = 0.1f;
  r.depth = 2.0f;
  r.box.min = Point2(0.4f, 0.4f);
  r.box.max = Point2(0.6f, 0.6f);
  field->IndexStrokes();
  EXPECT_EQ(field->EvalCoverage(0.5f, 0.55f), 0.0f);
  EXPECT_EQ(field->EvalCoverageLinear(0.5f, 0.55f), 0.0f);
}

// Evaluation allocates nothing, nor does a generation at a size the index's
// buffers have reached; what they hold stays within the stated bound.
TEST(StrokeIndex, AllocatesNothingOnceGrown) {
  auto field = std::make_unique<ScratchField>();
  field->settings.numScratches = kMaxStrokes;
  field->GenerateStrokes();
  const size_t bytes = field->Index().HeapBytes();
  long before = AllocationCount();
  for (int k = 0; k < 3; ++k) field->GenerateStrokes();
  field->settings.numScratches = 75;
  field->GenerateStrokes();
  field->settings.numScratches = kMaxStrokes;
  field->GenerateStrokes();
  EXPECT_EQ(AllocationCount(), before);
  EXPECT_EQ(field->Index().HeapBytes(), bytes);

  before = AllocationCount();
  float sum = 0.0f;
  for (int k = 0; k < 1000; ++k) sum += field->EvalCoverage(static_cast<float>(k) * 0.001f, 0.5f);
  EXPECT_EQ(AllocationCount(), before);
  EXPECT_GT(sum, 0.0f);

  EXPECT_LE(bytes, StrokeIndex::HeapBound(kMaxStrokes));
}

// Evaluations only read: several threads on one field agree with one.
TEST(StrokeIndex, ConcurrentEvaluation) {
  auto field = std::make_unique<ScratchField>();
  field->settings.numScratches = 5000;
  field->GenerateStrokes();
  std::vector<float> expected(2000);
  auto point = [](size_t k) {
    const float t = static_cast<float>(k);
    return Point2(t * 0.0005f, t * 0.00037f);
  };
  for (size_t k = 0; k < expected.size(); ++k)
    expected[k] = field->EvalCoverageLinear(point(k).x, point(k).y);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (size_t k = 0; k < expected.size(); ++k)
        if (Bits(field->EvalCoverage(point(k).x, point(k).y)) != Bits(expected[k])) ++mismatches;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// ---- Tileable fields --------------------------------------------------------

namespace {

// A tileable field from s, generated and indexed for it.
std::unique_ptr<ScratchField> TileableField(PatternSettings s) {
  auto field = std::make_unique<ScratchField>();
  s.tileable = 1;
  field->settings = s;
  field->GenerateStrokes();
  return field;
}

// The reference's float at each point, by the rule as written; the linear
// scan, the index on every path point by point, and the batch on every path
// must all give it. Stops at the first point that differs.
void HoldToReference(ScratchField& f, const std::vector<Point2>& points) {
  ASSERT_TRUE(f.settings.tileable);
  std::vector<float> u, v, expected;
  for (const Point2& p : points) {
    const float want = reference::Coverage(f, p.x, p.y);
    ASSERT_EQ(Bits(f.EvalCoverageLinear(p.x, p.y)), Bits(want))
        << "linear at (" << std::hexfloat << p.x << ", " << p.y << ")";
    if (!Same(f, p.x, p.y)) return;
    u.push_back(p.x);
    v.push_back(p.y);
    expected.push_back(want);
  }
  for (CoveragePath path : Paths()) {
    f.ForceCoveragePath(path);
    std::vector<float> out(u.size(), -1.0f);
    f.EvalCoverageBatch(u.data(), v.data(), out.data(), u.size());
    for (size_t k = 0; k < u.size(); ++k)
      ASSERT_EQ(Bits(out[k]), Bits(expected[k])) << "batch, " << Name(path) << " path, at ("
                                                 << std::hexfloat << u[k] << ", " << v[k] << ")";
  }
  f.ForceCoveragePath(BestCoveragePath());
}

// Points where a tileable field is put to the test: random ones over and
// around the tile, the tile's edges and their neighbouring floats, and points
// probing some records (their ends, boxes and rims) moved into the tile by
// whole tiles, as the offsets take them, and a tile beyond.
std::vector<Point2> TilePoints(const ScratchField& f, Rng& rng, int randomPoints,
                               int probedRecords) {
  std::vector<Point2> points;
  for (int k = 0; k < randomPoints; ++k)
    points.push_back({rng.Uniform(-1.2, 2.2), rng.Uniform(-1.2, 2.2)});
  const float edges[] = {
      0.0f, -0.0f, 1e-45f, Step(0.0f, 1), 0x1p-24f, -0x1p-24f, Step(1.0f, -1), -Step(1.0f, -1),
      1.0f, -1.0f, 0.5f,   -0.5f,         2.0f};
  for (float e : edges) {
    points.push_back({e, rng.Uniform(0.0, 1.0)});
    points.push_back({rng.Uniform(0.0, 1.0), e});
    points.push_back({e, rng.Pick(edges)});
  }
  std::vector<Point2> near;
  for (int k = 0; k < probedRecords && f.Count() > 0; ++k)
    RecordPoints(f.strokes[rng.Below(static_cast<uint32_t>(f.Count()))], rng, near);
  for (const Point2& p : near) {
    const float x = p.x - std::floor(p.x), y = p.y - std::floor(p.y);
    points.push_back({x, y});
    points.push_back({x - 1.0f, y});
    points.push_back({x, y + 1.0f});
  }
  return points;
}

}  // namespace

// Tileable fields of every kind, within the parameters' ranges and around
// them, every flag, scratches up to 4 tiles long at 400 percent: each point
// by the reference, the linear scan, the index and the batch alike.
TEST(TileableIndex, MatchesTheReferenceOnRandomFields) {
  Rng rng(2024);
  for (int k = 0; k < 70; ++k) {
    SCOPED_TRACE(k);
    PatternSettings s = RandomSettings(rng);
    s.numScratches = std::min(s.numScratches, 200);
    if (k % 3 == 0) {  // long scratches at 400 percent
      s.scale = 4.0f;
      s.minLength = 0.3f;
      s.maxLength = 1.0f;
      s.minWidth = 0.001f;
      s.maxWidth = 0.004f;
    }
    auto field = TileableField(s);
    ASSERT_EQ(field->Index().Count(), field->Count());
    ASSERT_TRUE(field->Index().Tileable());
    HoldToReference(*field, TilePoints(*field, rng, 40, 6));
    if (HasFailure()) return;
  }
}

// Settings no parameter range allows, and records written by hand (points,
// no width, NaN, infinite or huge values, boxes past the reach), tileable.
TEST(TileableIndex, MatchesTheReferenceOnHostileFields) {
  Rng rng(515);
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE(k);
    PatternSettings s = RandomSettings(rng);
    s.numScratches = std::min(s.numScratches, 150);
    MakeHostile(s, rng);
    auto field = TileableField(s);
    HoldToReference(*field, TilePoints(*field, rng, 30, 4));
    if (HasFailure()) return;
  }
  auto rec = [](Point2 s, Point2 e, float hw, float depth, Point2 lo, Point2 hi) {
    StrokeRecord r;
    r.start = s;
    r.end = e;
    r.halfWidth = hw;
    r.depth = depth;
    r.box.empty = 0;
    r.box.min = lo;
    r.box.max = hi;
    return r;
  };
  const std::vector<StrokeRecord> records = {
      rec({0.95f, 0.5f}, {1.5f, 0.52f}, 0.01f, 0.5f, {0.94f, 0.48f}, {1.51f, 0.54f}),    // at 1
      rec({0.3f, -0.2f}, {0.3f, -0.2f}, 0.05f, 0.4f, {0.25f, -0.25f}, {0.35f, -0.15f}),  // point
      rec({-3.5f, 0.2f}, {4.5f, 0.9f}, 0.003f, 0.3f, {-3.51f, 0.19f}, {4.51f, 0.91f}),   // long
      rec({0.5f, 0.5f}, {0.6f, 0.5f}, 1e20f, 0.3f, {-kInf, -kInf}, {kInf, kInf}),    // everywhere
      rec({7.8f, 0.5f}, {8.6f, 0.5f}, 0.02f, 0.6f, {7.78f, 0.48f}, {8.62f, 0.52f}),  // the reach
      rec({-8.7f, -7.9f}, {-7.7f, -8.3f}, 0.05f, 0.6f, {-8.8f, -8.4f}, {-7.6f, -7.8f}),
      rec({0.2f, 0.2f}, {0.8f, 0.8f}, 0.0f, 0.9f, {0.2f, 0.2f}, {0.8f, 0.8f}),      // no width
      rec({kNaN, 0.5f}, {0.6f, 0.5f}, 0.01f, 0.5f, {0.4f, 0.4f}, {0.7f, 0.6f}),     // NaN start
      rec({0.5f, 0.5f}, {kInf, 0.5f}, 0.01f, 0.5f, {0.4f, 0.4f}, {kInf, 0.6f}),     // infinite
      rec({0.1f, 0.9f}, {0.9f, 1.9f}, 0.02f, -0.3f, {0.1f, 0.88f}, {0.9f, 1.92f}),  // negative
      rec({0.5f, 0.5f}, {0.6f, 0.5f}, 0.01f, 0.5f, {kNaN, 0.4f}, {0.7f, 0.6f}),     // NaN box
      rec({-2.0f, -2.0f}, {3.0f, 3.0f}, 0.4f, 0.2f, {-2.5f, -2.5f}, {3.5f, 3.5f}),  // wide, long
  };
  for (size_t only = 0; only <= records.size(); ++only) {
    SCOPED_TRACE(only);
    auto field = std::make_unique<ScratchField>();
    const std::vector<StrokeRecord> table =
        only < records.size() ? std::vector<StrokeRecord>{records[only]} : records;
    std::copy(table.begin(), table.end(), field->strokes.begin());
    field->settings.numScratches = static_cast<int32_t>(table.size());
    for (int mode = 0; mode < 8; ++mode) {
      SetMode(field->settings, mode);
      field->settings.tileable = 1;
      field->IndexStrokes();
      ASSERT_EQ(field->Index().Count(), field->Count());
      std::vector<Point2> points = TilePoints(*field, rng, 40, 3);
      for (const StrokeRecord& r : table) RecordPoints(r, rng, points);
      HoldToReference(*field, points);
      if (HasFailure()) return;
    }
  }
}

// Full fields, the defaults and the costliest at 400 percent, every flag:
// the index and the batch against the linear scan (which the tests above
// hold to the reference), across the rims of scratches that cross the edges.
TEST(TileableIndex, MatchesLinearScanAtFullCount) {
  Rng rng(31337);
  PatternSettings defaults;
  defaults.numScratches = kMaxStrokes;
  PatternSettings worst = defaults;
  worst.minAngle = -kPi;
  worst.maxAngle = kPi;
  worst.minLength = 0.1f;
  worst.maxLength = 1.0f;
  worst.scale = 4.0f;
  worst.minWidth = 0.0005f;
  worst.maxWidth = 0.001f;
  for (PatternSettings s : {defaults, worst}) {
    for (int mode = 0; mode < 8; ++mode) {
      SetMode(s, mode);
      auto field = TileableField(s);
      ASSERT_EQ(field->Index().Count(), field->Count()) << "mode " << mode;
      const std::vector<Point2> points = TilePoints(*field, rng, 60, 10);
      std::vector<float> u, v, expected;
      for (const Point2& p : points) {
        if (!Same(*field, p.x, p.y)) return;
        u.push_back(p.x);
        v.push_back(p.y);
        expected.push_back(field->EvalCoverageLinear(p.x, p.y));
      }
      for (CoveragePath path : Paths()) {
        field->ForceCoveragePath(path);
        std::vector<float> out(u.size());
        field->EvalCoverageBatch(u.data(), v.data(), out.data(), u.size());
        for (size_t k = 0; k < u.size(); ++k)
          ASSERT_EQ(Bits(out[k]), Bits(expected[k])) << Name(path) << " path, mode " << mode;
      }
      // Rims where scratches cross the tile's edges, between v = 0 and 1.
      for (int k = 0; k < 8; ++k) {
        const float u0 = rng.Pick({0.0f, Step(1.0f, -1), -Step(1.0f, -1), 0x1p-20f});
        const float v0 = rng.Uniform(0.0, 0.99);
        CompareAcrossEdge(*field, u0, v0, v0 + 0.01f);
      }
      if (HasFailure()) return;
    }
  }
}

// The batch over a tileable field: points in no order (each alone in its
// cell, so held in the window), rows in a bake's order (runs of one cell,
// which hold points either side of 0 with the same tile coordinate), in
// place, on every path, against the single points.
TEST(TileableIndex, BatchEqualsSinglePoints) {
  Rng rng(808);
  PatternSettings sparse, full, long400;
  sparse.numScratches = 75;
  full.numScratches = kMaxStrokes;
  long400.numScratches = 3000;
  long400.scale = 4.0f;
  long400.minWidth = 0.0005f;
  long400.maxWidth = 0.001f;
  for (PatternSettings s : {sparse, full, long400}) {
    for (int mode = 0; mode < 8; ++mode) {
      SetMode(s, mode);
      auto field = TileableField(s);
      std::vector<float> u, v;
      for (int k = 0; k < 250; ++k) {
        u.push_back(rng.Uniform(-1.2, 2.2));
        v.push_back(rng.Uniform(-1.2, 2.2));
      }
      for (int y = 0; y < 12; ++y)  // a row across u = 0, from -0.05 to 0.05
        for (int x = 0; x < 96; ++x) {
          u.push_back(-0.05f + static_cast<float>(x) * 0.00105f);
          v.push_back(0.3f + static_cast<float>(y) * 0.0013f);
        }
      for (int y = 0; y < 12; ++y)  // points a tile apart, alternating
        for (int x = 0; x < 40; ++x) {
          const float t = 0.61f + static_cast<float>(x) * 0.0007f;
          u.push_back(x % 2 ? t : t - 1.0f);
          v.push_back(0.7f + static_cast<float>(y) * 0.0011f - (y % 2 ? 1.0f : 0.0f));
        }
      std::vector<float> expected(u.size());
      for (size_t k = 0; k < u.size(); ++k) expected[k] = field->EvalCoverageLinear(u[k], v[k]);
      for (CoveragePath path : Paths()) {
        SCOPED_TRACE(testing::Message() << Name(path) << " path, mode " << mode);
        field->ForceCoveragePath(path);
        std::vector<float> out(u.size(), -1.0f), inPlace = v;
        field->EvalCoverageBatch(u.data(), v.data(), out.data(), u.size());
        field->EvalCoverageBatch(u.data(), inPlace.data(), inPlace.data(), u.size());
        size_t wrong = 0;
        for (size_t k = 0; k < u.size(); ++k)
          wrong += Bits(out[k]) != Bits(expected[k]) || Bits(inPlace[k]) != Bits(expected[k]) ||
                   Bits(field->EvalCoverage(u[k], v[k])) != Bits(expected[k]);
        ASSERT_EQ(wrong, 0u);
      }
    }
  }
}

// The index follows the option: built for the other setting, or with more
// tile copies than it holds, it stands aside and the linear scan answers.
TEST(TileableIndex, StandsAsideWhereItCannotAnswer) {
  PatternSettings s;
  s.numScratches = 500;
  auto field = TileableField(s);
  ASSERT_TRUE(field->Index().Tileable());
  field->settings.tileable = 0;  // changed without indexing again
  Rng rng(9);
  for (int k = 0; k < 100; ++k) {
    const float u = rng.Uniform(-1.0, 2.0), v = rng.Uniform(-1.0, 2.0);
    EXPECT_EQ(Bits(field->EvalCoverage(u, v)), Bits(field->EvalCoverageLinear(u, v)));
  }
  field->IndexStrokes();
  EXPECT_FALSE(field->Index().Tileable());
  // Scratches too wide to bound, each a copy at every offset of the reach:
  // more copies than the index holds.
  PatternSettings wide;
  wide.numScratches = 1000;
  wide.minWidth = wide.maxWidth = 3e5f;
  auto everywhere = TileableField(wide);
  EXPECT_EQ(everywhere->Index().Count(), -1);
  for (int k = 0; k < 20; ++k) {
    const float u = rng.Uniform(0.0, 1.0), v = rng.Uniform(0.0, 1.0);
    EXPECT_EQ(Bits(everywhere->EvalCoverage(u, v)), Bits(everywhere->EvalCoverageLinear(u, v)));
    float out = -1.0f;
    everywhere->EvalCoverageBatch(&u, &v, &out, 1);
    EXPECT_EQ(Bits(out), Bits(everywhere->EvalCoverageLinear(u, v)));
  }
}

// A tileable index allocates nothing once grown either, and holds what
// HeapBound says; the copies of the default field are about a record each.
TEST(TileableIndex, AllocatesNothingOnceGrownAndStaysBounded) {
  PatternSettings s;
  s.numScratches = kMaxStrokes;
  auto field = TileableField(s);
  const size_t copies = field->Index().CopyCount();
  EXPECT_GT(copies, static_cast<size_t>(kMaxStrokes));
  EXPECT_LT(copies, static_cast<size_t>(2 * kMaxStrokes));
  const long before = AllocationCount();
  for (int k = 0; k < 3; ++k) field->GenerateStrokes();
  float sum = 0.0f;
  for (int k = 0; k < 1000; ++k) sum += field->EvalCoverage(static_cast<float>(k) * 0.001f, 0.5f);
  EXPECT_EQ(AllocationCount(), before);
  EXPECT_GT(sum, 0.0f);
  field->settings.tileable = 0;
  field->GenerateStrokes();  // the other mode, then back: the buffers of both stay
  field->settings.tileable = 1;
  field->GenerateStrokes();
  EXPECT_LE(field->Index().HeapBytes(), StrokeIndex::HeapBound(kMaxStrokes, true));
}

// A tileable index over a field that fills the tile spans the tile
// coordinates [0, 1) and no more: 2^k columns from column 2^k (the scale),
// and as many rows likewise. A tile coordinate that rounds up to 1 (p just
// below 0), or p whose sum with 1 rounds to 2, is held to the last column
// and row. Footprints let reach 1 itself would add a column and a row for
// that sliver alone, listing nothing the last ones miss, and at the full
// count push the grid past kMaxCells, to one of half as many cells.
TEST(TileableIndex, GridSpansTheTileInPowersOfTwo) {
  for (int32_t count : {75, 1000, kMaxStrokes}) {
    SCOPED_TRACE(count);
    PatternSettings s;
    s.numScratches = count;
    auto field = TileableField(s);
    const StrokeIndex& index = field->Index();
    const StrokeIndex::Grid g = index.GridOf();
    EXPECT_EQ(g.originX, g.scaleX);
    EXPECT_EQ(g.originY, g.scaleY);
    EXPECT_EQ(static_cast<float>(index.CellsX()), g.scaleX);
    EXPECT_EQ(static_cast<float>(index.CellsY()), g.scaleY);
    for (float p : {-0x1p-30f, Step(0.0f, -1), Step(1.0f, -1)}) {
      EXPECT_EQ(index.TileCellOf(p, p), index.Cells() - 1) << std::hexfloat << p;
      EXPECT_EQ(index.TileCellOf(p, 0.5f) % static_cast<size_t>(index.CellsX()),
                static_cast<size_t>(index.CellsX() - 1));
    }
  }
}

// With layer on the contributions add up in the rule's order: record by
// record, and for each the offsets row by row (j, then i). A scratch along
// the anti-diagonal x + y = 1.4 meets a point of the band x + y = 0.4 at
// the offsets (1, 0) and (0, 1), two different depths (its rounded ends
// taper it), after a first record's depth: where adding them the other way
// round rounds otherwise, every path must give the rule's float.
TEST(TileableIndex, OffsetsAddUpRowByRow) {
  auto field = std::make_unique<ScratchField>();
  StrokeRecord first, diagonal;
  first.start = {-0.2f, 0.0f};
  first.end = {0.7f, 0.9f};
  first.halfWidth = 0.2f;
  first.depth = 0.3f;
  diagonal.start = {1.4f, 0.0f};
  diagonal.end = {0.0f, 1.4f};
  diagonal.halfWidth = 0.05f;
  diagonal.depth = 0.37f;
  for (StrokeRecord* r : {&first, &diagonal}) {
    r->box.empty = 0;
    r->box.min = {std::min(r->start.x, r->end.x) - r->halfWidth,
                  std::min(r->start.y, r->end.y) - r->halfWidth};
    r->box.max = {std::max(r->start.x, r->end.x) + r->halfWidth,
                  std::max(r->start.y, r->end.y) + r->halfWidth};
  }
  field->strokes[0] = first;
  field->strokes[1] = diagonal;
  field->settings.numScratches = 2;
  field->settings.rounded = 1;
  field->settings.soften = 1;
  field->settings.layer = 1;
  field->settings.tileable = 1;
  field->IndexStrokes();
  // The sum taken column by column instead, from the reference's own steps.
  auto columnByColumn = [&](float x, float y) {
    float e = reference::Contribution(first, field->settings, x, y);
    for (int i = -2; i <= 2; ++i)
      for (int j = -2; j <= 2; ++j) {
        const float h = reference::Contribution(
            diagonal, field->settings, x + static_cast<float>(i), y + static_cast<float>(j));
        if (h > 0.0f) e = e + h;
      }
    return 1.0f - (e < 1.0f ? e : 1.0f);
  };
  Rng rng(1400);
  std::vector<Point2> points;
  for (int k = 0; k < 4000 && points.size() < 40; ++k) {
    const float t = rng.Uniform(0.1, 0.3), across = rng.Uniform(-0.03, 0.03);
    const Point2 p{t + across, 0.4f - t + across};
    if (Bits(reference::Coverage(*field, p.x, p.y)) != Bits(columnByColumn(p.x, p.y)))
      points.push_back(p);
  }
  ASSERT_GE(points.size(), 10u);  // the order shows
  HoldToReference(*field, points);
}

// An offset point that the sum rounds onto the box's edge from outside is
// in the box: a square-ended scratch starting at x = 2, seen from just
// below 0 two tiles away, where -2^-26 + 2 rounds to 2.
TEST(TileableIndex, OffsetPointRoundedOntoTheBoxEdgeCounts) {
  auto field = std::make_unique<ScratchField>();
  StrokeRecord& r = field->strokes[0];
  r.start = {2.0f, 0.5f};
  r.end = {2.5f, 0.5f};
  r.halfWidth = 0.01f;
  r.depth = 0.5f;
  r.box.empty = 0;
  r.box.min = {2.0f, 0.49f};
  r.box.max = {2.5f, 0.51f};
  field->settings.numScratches = 1;
  field->settings.rounded = 0;
  field->settings.soften = 0;
  field->settings.tileable = 1;
  field->IndexStrokes();
  const float u = -0x1p-26f;
  ASSERT_EQ(u + 2.0f, 2.0f);
  EXPECT_EQ(reference::Coverage(*field, u, 0.5f), 0.5f);
  HoldToReference(*field, {{u, 0.5f}, {-0x1p-25f, 0.5f}, {Step(0.0f, -1), 0.5f}, {0.0f, 0.5f}});
}
