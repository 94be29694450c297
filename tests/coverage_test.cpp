#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "pattern/pattern.h"
#include "tests/tileable_reference.h"

using namespace grazel;

namespace {

constexpr float kH = 1.0f / 1024.0f;  // a half-width whose steps stay exact

uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

// A scratch along u from x0 to x1 at height y, with the box that generation
// builds for an angle of 0.
StrokeRecord AlongU(float x0, float x1, float y, float hw, float depth, bool rounded) {
  StrokeRecord r;
  r.start = Point2(x0, y);
  r.end = Point2(x1, y);
  r.halfWidth = hw;
  r.depth = depth;
  const float reach = rounded ? hw : 0.0f;
  r.box.SetEmpty();
  r.box += Point2(std::min(x0, x1) - reach, y - hw);
  r.box += Point2(std::max(x0, x1) + reach, y + hw);
  return r;
}

struct Options {
  int32_t rounded = 0, soften = 0, layer = 0;
};

std::unique_ptr<ScratchField> Field(const std::vector<StrokeRecord>& records, Options o) {
  auto field = std::make_unique<ScratchField>();
  field->settings.numScratches = static_cast<int32_t>(records.size());
  field->settings.rounded = o.rounded;
  field->settings.soften = o.soften;
  field->settings.layer = o.layer;
  std::copy(records.begin(), records.end(), field->strokes.begin());
  return field;
}

}  // namespace

// One scratch from (0.25, 0.5) to (0.75, 0.5), half-width h, depth 0.5.
// Rounded ends taper the band to 0.75 h at the end points and add caps.
TEST(EvalCoverage, SingleScratch) {
  struct Case {
    const char* what;
    float u, v;
    int32_t rounded, soften;
    float expected;
  };
  const Case cases[] = {
      {"half a width off the centre line", 0.5f, 0.5f + kH / 2, 0, 0, 0.5f},
      {"half a width off the centre line", 0.5f, 0.5f + kH / 2, 1, 0, 0.5f},
      {"softened there", 0.5f, 0.5f + kH / 2, 0, 1, 0.625f},
      {"softened there", 0.5f, 0.5f + kH / 2, 1, 1, 0.625f},
      {"on the edge", 0.5f, 0.5f + kH, 0, 0, 1.0f},
      {"on the edge", 0.5f, 0.5f + kH, 1, 0, 1.0f},
      {"beside the end point", 0.75f, 0.5f + 0.75f * kH, 0, 0, 0.5f},
      {"beside the end point", 0.75f, 0.5f + 0.75f * kH, 1, 0, 1.0f},
      {"beyond the end", 0.75f + kH / 2, 0.5f, 0, 0, 1.0f},
      {"beyond the end", 0.75f + kH / 2, 0.5f, 1, 0, 0.5f},
      {"beyond the start", 0.25f - kH / 2, 0.5f, 0, 0, 1.0f},
      {"beyond the start", 0.25f - kH / 2, 0.5f, 1, 0, 0.5f},
      {"past the cap", 0.75f + kH, 0.5f, 0, 0, 1.0f},
      {"past the cap", 0.75f + kH, 0.5f, 1, 0, 1.0f},
      {"far away", 0.1f, 0.1f, 1, 1, 1.0f},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 0.5f, 1, 0, 1.0f},
      {"infinite", std::numeric_limits<float>::infinity(), 0.5f, 1, 0, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.what << ", rounded " << c.rounded << ", soften " << c.soften);
    const auto field = Field({AlongU(0.25f, 0.75f, 0.5f, kH, 0.5f, c.rounded)},
                             {.rounded = c.rounded, .soften = c.soften});
    EXPECT_EQ(field->EvalCoverage(c.u, c.v), c.expected);
  }
}

// Overlapping scratches: the deepest wins with layer off; with layer on the
// depths add up and a sum above 1 gives 0. A single depth of 1 or more gives
// 0 either way.
TEST(EvalCoverage, OverlappingDepths) {
  struct Case {
    std::vector<float> depths;
    int32_t layer;
    float expected;
  };
  const Case cases[] = {
      {{0.4f, 0.7f}, 0, 1.0f - 0.7f},          {{0.4f, 0.7f}, 1, 0.0f}, {{0.4f, 0.5f}, 0, 0.5f},
      {{0.4f, 0.5f}, 1, 1.0f - (0.4f + 0.5f)},  // about 0.1
      {{0.7f, 0.4f}, 0, 1.0f - 0.7f},          {{1.5f}, 0, 0.0f},       {{1.5f}, 1, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "layer " << c.layer << ", first depth " << c.depths[0]);
    std::vector<StrokeRecord> records;
    for (float d : c.depths) records.push_back(AlongU(0.2f, 0.8f, 0.5f, kH, d, true));
    const auto field = Field(records, {.rounded = 1, .layer = c.layer});
    EXPECT_EQ(field->EvalCoverage(0.5f, 0.5f), c.expected);
  }
}

// A scratch of length 0 counts within h of its start, but only inside its
// box: the whole disc when rounded, a line across the scratch when square.
TEST(EvalCoverage, PointScratch) {
  PatternSettings s;
  s.minLength = s.maxLength = 0.0f;
  s.minAngle = s.maxAngle = 0.0f;
  s.minWidth = s.maxWidth = 2.0f * kH;
  s.minDepth = s.maxDepth = 0.5f;
  for (int32_t rounded : {0, 1}) {
    SCOPED_TRACE(rounded);
    s.rounded = rounded;
    const int32_t draws[7] = {0, 0, 16000, 16000, 0, 0, 0};
    const StrokeRecord r = MakeStroke(s, draws);
    ASSERT_EQ(r.end, r.start);
    const auto field = Field({r}, {.rounded = rounded});
    const Point2 S = r.start;
    EXPECT_EQ(field->EvalCoverage(S.x, S.y + kH / 2), 0.5f);
    EXPECT_EQ(field->EvalCoverage(S.x + kH / 2, S.y), rounded ? 0.5f : 1.0f);
    EXPECT_EQ(field->EvalCoverage(S.x - kH / 2, S.y - kH / 2), rounded ? 0.5f : 1.0f);
    EXPECT_EQ(field->EvalCoverage(S.x, S.y + 1.5f * kH), 1.0f);
  }
}

// Coordinates wrap into the tile keeping their sign, and scratches do not
// wrap: what lies beyond u = 1 is never seen, what lies below 0 only at
// negative coordinates.
TEST(EvalCoverage, WrapKeepsTheSign) {
  struct Case {
    float x0, x1;  // the scratch, at v = 0.5
    float u;
    float expected;
  };
  const Case cases[] = {
      {0.1f, 0.4f, 0.25f, 0.5f},  {0.1f, 0.4f, 1.25f, 0.5f},   {0.1f, 0.4f, 7.25f, 0.5f},
      {0.1f, 0.4f, -0.75f, 1.0f}, {0.1f, -0.4f, -0.25f, 0.5f}, {0.1f, -0.4f, -1.25f, 0.5f},
      {0.1f, -0.4f, 0.75f, 1.0f}, {0.9f, 1.2f, 0.95f, 0.5f},   {0.9f, 1.2f, 1.05f, 1.0f},
      {0.9f, 1.2f, 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scratch " << c.x0 << " to " << c.x1 << ", u " << c.u);
    const auto field = Field({AlongU(c.x0, c.x1, 0.5f, kH, 0.5f, true)}, {.rounded = 1});
    EXPECT_EQ(field->EvalCoverage(c.u, 0.5f), c.expected);
    EXPECT_EQ(field->EvalCoverage(c.u, 1.5f), c.expected);
  }
}

TEST(EvalCoverage, CountBelowOneGivesOne) {
  for (int32_t count : {0, -1, INT32_MIN}) {
    const auto field = Field({AlongU(0.2f, 0.8f, 0.5f, kH, 0.9f, true)}, {.rounded = 1});
    field->settings.numScratches = count;
    EXPECT_EQ(field->EvalCoverage(0.5f, 0.5f), 1.0f) << count;
  }
}

// Generation and coverage together: every scratch of the default field
// that lies inside the tile marks its own midpoint.
TEST(EvalCoverage, GeneratedScratchesCoverTheirMidpoints) {
  const auto field = std::make_unique<ScratchField>();
  field->GenerateStrokes();
  int inside = 0;
  for (int32_t i = 0; i < field->Count(); ++i) {
    const StrokeRecord& r = field->strokes[static_cast<size_t>(i)];
    const Point2 mid = (r.start + r.end) * 0.5f;
    if (mid.x < 0.0f || mid.x >= 1.0f || mid.y < 0.0f || mid.y >= 1.0f) continue;
    ++inside;
    EXPECT_LT(field->EvalCoverage(mid.x, mid.y), 1.0f) << "record " << i;
  }
  EXPECT_GT(inside, 50);
}

// With tileable on a scratch that leaves the tile comes back at the other
// edge: a point counts each record at every whole-tile offset of itself.
// One scratch at v = 0.5 (rounded, depth 0.5); the same with tileable off
// as WrapKeepsTheSign has it.
TEST(EvalCoverage, TileableScratchesContinueAcrossTheEdges) {
  struct Case {
    float x0, x1;  // the scratch, at v = 0.5
    float u;
    float off, on;
  };
  const Case cases[] = {
      {0.9f, 1.2f, 0.95f, 0.5f, 0.5f},   // inside the tile
      {0.9f, 1.2f, 0.05f, 1.0f, 0.5f},   // its part beyond u = 1, seen at 1.05
      {0.9f, 1.2f, 1.05f, 1.0f, 0.5f},   // which u = 1.05 wraps to
      {0.9f, 1.2f, -0.95f, 1.0f, 0.5f},  // and -0.95, two tiles below
      {0.9f, 1.2f, 0.5f, 1.0f, 1.0f},    // away from it
      {0.9f, 1.2f, 0.25f, 1.0f, 1.0f},   // past its end at 1.2
      {0.1f, -0.4f, 0.75f, 1.0f, 0.5f},  // its part below 0, seen at -0.25
      {0.1f, -0.4f, -0.25f, 0.5f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "scratch " << c.x0 << " to " << c.x1 << ", u " << c.u);
    const auto field = Field({AlongU(c.x0, c.x1, 0.5f, kH, 0.5f, true)}, {.rounded = 1});
    EXPECT_EQ(field->EvalCoverage(c.u, 0.5f), c.off);
    field->settings.tileable = 1;
    EXPECT_EQ(field->EvalCoverage(c.u, 0.5f), c.on);
    EXPECT_EQ(field->EvalCoverage(c.u, 1.5f), c.on);
  }
  // Across v likewise: the same scratch turned to run along v.
  StrokeRecord r = AlongU(0.9f, 1.2f, 0.5f, kH, 0.5f, true);
  std::swap(r.start.x, r.start.y);
  std::swap(r.end.x, r.end.y);
  std::swap(r.box.min.x, r.box.min.y);
  std::swap(r.box.max.x, r.box.max.y);
  const auto field = Field({r}, {.rounded = 1});
  field->settings.tileable = 1;
  EXPECT_EQ(field->EvalCoverage(0.5f, 0.05f), 0.5f);
  EXPECT_EQ(field->EvalCoverage(0.5f, -0.95f), 0.5f);
  EXPECT_EQ(field->EvalCoverage(0.5f, 0.5f), 1.0f);
}

// A scratch several tiles long counts at each offset of the point it
// reaches: with layer off the deepest, with it on the sum, 0 above 1. A
// record counts only within kTileReach of the origin.
TEST(EvalCoverage, TileableLongScratchCountsAtEveryOffset) {
  struct Case {
    float x0, x1, depth;
    int32_t layer;
    float u;
    float expected;
  };
  const float third = 1.0f - ((0.3f + 0.3f) + 0.3f);
  const Case cases[] = {
      {0.5f, 3.7f, 0.3f, 0, 0.6f, 0.7f},     // at 0.6, 1.6, 2.6 and 3.6: the deepest
      {0.5f, 3.7f, 0.3f, 1, 0.6f, 0.0f},     // their sum, 1.2
      {0.5f, 3.7f, 0.3f, 1, 0.4f, third},    // at 1.4, 2.4 and 3.4
      {0.5f, 3.7f, 0.3f, 1, -0.6f, third},   // -0.6 wraps to itself: 1.4, 2.4, 3.4
      {7.5f, 8.5f, 0.4f, 0, 0.6f, 0.6f},     // at 7.6, within the reach
      {7.5f, 8.5f, 0.4f, 0, 0.4f, 1.0f},     // at 8.4, beyond it
      {-8.5f, -7.5f, 0.4f, 0, -0.6f, 0.6f},  // at -7.6
      {-8.5f, -7.5f, 0.4f, 0, -0.4f, 1.0f},  // at -8.4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "scratch " << c.x0 << " to " << c.x1 << ", layer " << c.layer << ", u " << c.u);
    const auto field =
        Field({AlongU(c.x0, c.x1, 0.5f, kH, c.depth, true)}, {.rounded = 1, .layer = c.layer});
    field->settings.tileable = 1;
    EXPECT_EQ(field->EvalCoverage(c.u, 0.5f), c.expected);
  }
}

// A tileable field repeats: a point and the point a tile away give the same
// float wherever the step back is exact (u, v at least 0.5), as both see
// the same offset points. Without the option the tile below 0 holds only
// what reaches below 0.
TEST(EvalCoverage, TileableFieldRepeatsFromTileToTile) {
  auto field = std::make_unique<ScratchField>();
  field->settings.numScratches = 400;
  field->settings.scale = 2.5f;  // scratches up to a tile long, many crossing the edges
  field->settings.tileable = 1;
  field->GenerateStrokes();
  int scratched = 0;
  for (int k = 0; k < 400; ++k) {
    const float u = 0.5f + static_cast<float>(k % 20) * 0.025f;
    const float v = 0.5f + static_cast<float>(k / 20) * 0.025f + 1e-3f;
    const float c = field->EvalCoverage(u, v);
    EXPECT_EQ(field->EvalCoverage(u - 1.0f, v), c) << u << " " << v;
    EXPECT_EQ(field->EvalCoverage(u, v - 1.0f), c) << u << " " << v;
    EXPECT_EQ(field->EvalCoverage(u - 1.0f, v - 1.0f), c) << u << " " << v;
    EXPECT_EQ(Bits(c), Bits(reference::Coverage(*field, u, v))) << u << " " << v;
    scratched += c < 1.0f;
  }
  EXPECT_GT(scratched, 40);
}
