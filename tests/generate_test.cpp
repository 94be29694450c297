#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pattern/pattern.h"

using namespace grazel;

namespace {

// A decimal printed with at least seven significant digits stands for the
// floats within half a unit of its last significant digit: that much, and
// no more, is what the printed form tells.
void ExpectPrinted(float actual, const char* printed) {
  int digits = 0;
  bool leading = true;
  for (const char* c = printed; *c; ++c) {
    if (*c < '0' || *c > '9') continue;
    if (*c != '0') leading = false;
    if (!leading) ++digits;
  }
  const double value = std::strtod(printed, nullptr);
  const int exponent = static_cast<int>(std::floor(std::log10(std::fabs(value))));
  const double tolerance = 0.5 * std::pow(10.0, exponent - std::max(digits, 7) + 1);
  EXPECT_LE(std::fabs(static_cast<double>(actual) - value), tolerance)
      << "actual " << std::to_string(actual) << " (" << actual << "), printed " << printed;
}

void ExpectSameRecord(const StrokeRecord& a, const StrokeRecord& b) {
  const float fa[] = {a.start.x, a.start.y,   a.end.x,     a.end.y,     a.halfWidth,
                      a.depth,   a.box.min.x, a.box.min.y, a.box.max.x, a.box.max.y};
  const float fb[] = {b.start.x, b.start.y,   b.end.x,     b.end.y,     b.halfWidth,
                      b.depth,   b.box.min.x, b.box.min.y, b.box.max.x, b.box.max.y};
  for (size_t i = 0; i < std::size(fa); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(fa[i]), std::bit_cast<uint32_t>(fb[i])) << "field " << i;
  EXPECT_EQ(a.box.empty, b.box.empty);
}

std::unique_ptr<ScratchField> Generated(const PatternSettings& s) {
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  return field;
}

}  // namespace

// The record built from the draws 16384, 0, 32678, 8192, 24576, 32767 and a
// seventh draw on either side of the direction threshold, with the
// parameter defaults.
TEST(MakeStroke, WorkedExample) {
  const PatternSettings s;
  struct Variant {
    int32_t seventh;
    const char* end[2];
    const char* boxMin[2];
    const char* boxMax[2];
  };
  const Variant variants[] = {
      {16339, {"0.6511178", "1.017628"}, {"0.2499055", "0.9992170"}, {"0.6519008", "1.018411"}},
      {16340, {"-0.1497407", "0.9823722"}, {"-0.1505237", "0.9815892"}, {"0.2514715", "1.000783"}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.seventh);
    const int32_t draws[7] = {16384, 0, 32678, 8192, 24576, 32767, v.seventh};
    const StrokeRecord r = MakeStroke(s, draws);
    ExpectPrinted(RangeValue(draws[0], s.minWidth, s.maxWidth), "0.001501377");
    ExpectPrinted(RangeValue(draws[4], s.minAngle, s.maxAngle), "0.04399374");
    ExpectPrinted(RangeValue(draws[5], s.minLength, s.maxLength), "0.4008171");
    ExpectPrinted(r.halfWidth, "0.0007506885");
    EXPECT_EQ(r.depth, s.minDepth);
    ExpectPrinted(r.start.x, "0.2506885");
    EXPECT_EQ(r.start.y, 0.99999994f);  // the float just below 1
    ExpectPrinted(r.end.x, v.end[0]);
    ExpectPrinted(r.end.y, v.end[1]);
    ExpectPrinted(r.box.min.x, v.boxMin[0]);
    ExpectPrinted(r.box.min.y, v.boxMin[1]);
    ExpectPrinted(r.box.max.x, v.boxMax[0]);
    ExpectPrinted(r.box.max.y, v.boxMax[1]);
    EXPECT_FALSE(r.box.IsEmpty());
  }
}

// K is 1/32678, so the top draws give unit values a little above 1 and the
// direction turns between 16339 and 16340.
TEST(MakeStroke, UnitValueEdges) {
  EXPECT_EQ(UnitValue(0), 0.0f);
  EXPECT_EQ(UnitValue(32678), 0.99999994f);
  ExpectPrinted(UnitValue(32767), "1.0027235");
  EXPECT_LE(UnitValue(16339), 0.5f);
  EXPECT_GT(UnitValue(16340), 0.5f);

  const int32_t draws[7] = {0, 0, 32767, 32767, 0, 0, 0};
  const StrokeRecord r = MakeStroke(PatternSettings{}, draws);
  EXPECT_EQ(r.start.x, UnitValue(32767));
  EXPECT_EQ(r.start.y, UnitValue(32767));
  EXPECT_GT(r.start.x, 1.0f);  // outside the tile
}

// With an angle of 0 the box is the local x-range moved by the start point:
// [-hw, L + hw] rounded with L >= 0, [L - hw, hw] rounded with L < 0,
// [min(0, L), max(0, L)] square; [-hw, hw] across in every case.
TEST(MakeStroke, BoxAtAngleZero) {
  PatternSettings s;
  s.minAngle = s.maxAngle = 0.0f;
  s.minLength = s.maxLength = 0.25f;
  s.minWidth = s.maxWidth = 0.004f;
  const float hw = 0.002f;
  struct Case {
    int32_t rounded;
    int32_t seventh;  // 16340 and above negate the length
    float xn, xf;     // expected local x-range
  };
  const Case cases[] = {
      {1, 0, -hw, 0.25f + hw},
      {1, 32767, -0.25f - hw, hw},
      {0, 0, 0.0f, 0.25f},
      {0, 32767, -0.25f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rounded " << c.rounded << ", seventh " << c.seventh);
    s.rounded = c.rounded;
    const int32_t draws[7] = {0, 0, 8192, 20000, 0, 0, c.seventh};
    const StrokeRecord r = MakeStroke(s, draws);
    EXPECT_EQ(r.halfWidth, hw);
    EXPECT_EQ(r.box.min.x, r.start.x + c.xn);
    EXPECT_EQ(r.box.max.x, r.start.x + c.xf);
    EXPECT_EQ(r.box.min.y, r.start.y - hw);
    EXPECT_EQ(r.box.max.y, r.start.y + hw);
    EXPECT_EQ(r.end.y, r.start.y);
  }
}

// The rotation must turn the box the same way as the segment, at any angle
// and for both directions, or the box test would drop points on the scratch.
TEST(MakeStroke, BoxHoldsTheSegmentAtEveryAngle) {
  PatternSettings s;
  s.minLength = s.maxLength = 0.3f;
  for (int32_t rounded : {0, 1}) {
    for (float degrees : {-179.0f, -150.0f, -90.0f, -30.0f, 30.0f, 60.0f, 90.0f, 135.0f, 180.0f}) {
      for (int32_t seventh : {0, 32767}) {
        SCOPED_TRACE(testing::Message() << rounded << " " << degrees << " " << seventh);
        s.rounded = rounded;
        s.minAngle = s.maxAngle = degrees * 0.017453292f;
        const int32_t draws[7] = {100, 0, 16000, 12000, 0, 0, seventh};
        const StrokeRecord r = MakeStroke(s, draws);
        for (Point2 p : {r.start, r.end}) {
          EXPECT_LE(r.box.min.x, p.x);
          EXPECT_LE(p.x, r.box.max.x);
          EXPECT_LE(r.box.min.y, p.y);
          EXPECT_LE(p.y, r.box.max.y);
        }
      }
    }
  }
}

// Record i is built from draws 7i + 1 to 7i + 7 of the sequence seeded with
// the setting's seed.
TEST(GenerateStrokes, TakesSevenDrawsPerRecordFromTheSeed) {
  PatternSettings s;
  s.numScratches = 5;
  s.seed = 77;
  const auto field = Generated(s);
  CrtRandom rng(77);
  for (size_t i = 0; i < 5; ++i) {
    int32_t draws[7];
    for (int32_t& d : draws) d = rng.Next();
    SCOPED_TRACE(i);
    ExpectSameRecord(field->strokes[i], MakeStroke(s, draws));
  }
}

// A larger count appends records and leaves the earlier ones as they were;
// a smaller one leaves the records past it untouched.
TEST(GenerateStrokes, CountsShareTheirPrefix) {
  PatternSettings s;
  s.numScratches = 100;
  const auto hundred = Generated(s);
  s.numScratches = 10;
  const auto ten = Generated(s);
  for (size_t i = 0; i < 10; ++i) ExpectSameRecord(ten->strokes[i], hundred->strokes[i]);

  const auto again = Generated(hundred->settings);
  again->settings.numScratches = 10;
  again->settings.seed = 1;
  again->GenerateStrokes();
  for (size_t i = 10; i < 100; ++i) ExpectSameRecord(again->strokes[i], hundred->strokes[i]);
}

// Start points depend on the seed and the index alone; an angle change turns
// the scratches about their start without changing their width or depth.
TEST(GenerateStrokes, StartPointsIgnoreRangesAndScale) {
  const auto base = Generated(PatternSettings{});
  const std::vector<std::function<void(PatternSettings&)>> changes = {
      [](PatternSettings& s) {
        s.minLength = 0.5f;
        s.maxLength = 0.9f;
      },
      [](PatternSettings& s) {
        s.minWidth = 0.1f;
        s.maxWidth = 7.0f;
      },
      [](PatternSettings& s) {
        s.minDepth = 2.0f;  // a minimum above its maximum is used as it stands
        s.maxDepth = 0.5f;
      },
      [](PatternSettings& s) { s.scale = 3.5f; },
      [](PatternSettings& s) {
        s.rounded = 0;
        s.soften = 0;
        s.layer = 1;
      },
      [](PatternSettings& s) {
        s.minAngle = -3.0f;
        s.maxAngle = 3.0f;
      },
  };
  for (size_t c = 0; c < changes.size(); ++c) {
    SCOPED_TRACE(c);
    PatternSettings s;
    changes[c](s);
    const auto field = Generated(s);
    for (size_t i = 0; i < 75; ++i) {
      EXPECT_EQ(field->strokes[i].start, base->strokes[i].start);
    }
  }

  PatternSettings turned;
  turned.minAngle = 1.0f;
  turned.maxAngle = 2.0f;
  const auto field = Generated(turned);
  for (size_t i = 0; i < 75; ++i) {
    EXPECT_EQ(field->strokes[i].halfWidth, base->strokes[i].halfWidth);
    EXPECT_EQ(field->strokes[i].depth, base->strokes[i].depth);
    EXPECT_NE(field->strokes[i].end, base->strokes[i].end);
    EXPECT_NE(field->strokes[i].box.max, base->strokes[i].box.max);
  }
}

TEST(GenerateStrokes, ScaleZeroLeavesPoints) {
  PatternSettings s;
  s.scale = 0.0f;
  const auto field = Generated(s);
  for (size_t i = 0; i < 75; ++i) {
    const StrokeRecord& r = field->strokes[i];
    EXPECT_EQ(r.end, r.start);
    EXPECT_EQ(r.halfWidth, 0.0f);
    EXPECT_EQ(r.depth, 0.0f);
    EXPECT_EQ(r.box.min, r.start);
    EXPECT_EQ(r.box.max, r.start);
  }
}

// An animated count can pass the table's capacity; generation and coverage
// then use the 10000 records the table holds.
TEST(GenerateStrokes, CountAboveCapacityIsHeldToIt) {
  PatternSettings s;
  s.numScratches = kMaxStrokes;
  const auto full = Generated(s);
  for (int32_t count : {kMaxStrokes + 1, 20000, INT32_MAX}) {
    SCOPED_TRACE(count);
    s.numScratches = count;
    const auto field = Generated(s);
    EXPECT_EQ(field->Count(), kMaxStrokes);
    ExpectSameRecord(field->strokes[kMaxStrokes - 1], full->strokes[kMaxStrokes - 1]);
    for (float u : {0.1f, 0.37f, 0.5f, 0.93f})
      EXPECT_EQ(field->EvalCoverage(u, 0.5f), full->EvalCoverage(u, 0.5f));
  }
}

TEST(GenerateStrokes, CountOfZeroOrLessWritesNothing) {
  PatternSettings s;
  s.numScratches = 50;
  const auto before = Generated(s);
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    const auto field = Generated(s);
    field->settings.numScratches = count;
    field->settings.seed = 9;
    field->GenerateStrokes();
    for (size_t i = 0; i < 51; ++i) ExpectSameRecord(field->strokes[i], before->strokes[i]);
  }
}
