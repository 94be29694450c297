#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "pattern/pattern.h"

using namespace grazel;

namespace {

constexpr float kH = 1.0f / 1024.0f;  // a half-width whose steps stay exact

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
