// The map under threads, loaded as the host loads it: one map evaluated by
// every core at once through all three outputs, with sub-maps that several
// makers share; and two maps generating at once. Each thread's results equal
// a single-threaded run bit for bit; under ThreadSanitizer (the tsan preset)
// the races themselves are caught too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "standin/maps/checker_map.h"
#include "tests/plugin_fixture.h"

namespace {

using namespace grazel;

// What the host asks of the map at one shading point.
struct Sample {
  AColor color;
  float mono;
  Point3 bump;
};

bool SameBits(const Sample& a, const Sample& b) {
  return std::memcmp(&a.color, &b.color, sizeof a.color) == 0 &&
         std::memcmp(&a.mono, &b.mono, sizeof a.mono) == 0 &&
         std::memcmp(&a.bump, &b.bump, sizeof a.bump) == 0;
}

constexpr int kGrid = 24;  // kGrid x kGrid shading points over the tile

// The shading point i of the grid, each output from a new point (so each
// goes through the UV generator, not the colour cache).
Sample Shade(Grazel& map, ShadeContext& sc, int i) {
  const float u = (static_cast<float>(i % kGrid) + 0.31f) / kGrid;
  const float v = (static_cast<float>(i / kGrid) + 0.62f) / kGrid;
  const auto point = [&] {
    sc.NewPoint();
    sc.SetUVW(1, Point3(u, v, 0.0f), Point3(0.5f / kGrid, 0.5f / kGrid, 0.0f));
    sc.SetBumpBasis(1, Point3(1.0f, 0.0f, 0.0f), Point3(0.0f, 1.0f, 0.0f));
  };
  Sample s;
  point();
  s.color = map.EvalColor(sc);
  point();
  s.mono = map.EvalMono(sc);
  point();
  s.bump = map.EvalNormalPerturb(sc);
  return s;
}

unsigned Threads() { return std::max(2u, std::thread::hardware_concurrency()); }

class Concurrency : public PluginFixture {};

TEST_F(Concurrency, OneMapOnEveryCoreGivesTheSingleThreadedResults) {
  // The map: a dense layered field; "Map 1" a checker, "Map 2" a second
  // Grazel map whose own "Map 1" is the same checker.
  MapPtr map = Make();
  Grazel* inner = NewMap();
  auto* checker = new CheckerMap();
  checker->SetColors(Color(0.9f, 0.2f, 0.1f), Color(0.1f, 0.3f, 0.8f));
  checker->SetDivisions(5);
  IParamBlock2* pb = map->GetParamBlock(0);
  pb->SetValue(param::numScratches, 0, 1500);
  pb->SetValue(param::layer, 0, 1);
  pb->SetValue(param::maxWidth, 0, 0.02f);
  IParamBlock2* innerPb = inner->GetParamBlock(0);
  innerPb->SetValue(param::seed, 0, 99);
  innerPb->SetValue(param::numScratches, 0, 400);
  innerPb->SetValue(param::rounded, 0, 0);
  innerPb->SetValue(param::maxWidth, 0, 0.03f);
  inner->SetSubTexmap(0, checker);
  map->SetSubTexmap(0, checker);
  map->SetSubTexmap(1, inner);
  Interval valid = FOREVER;
  map->Update(0, valid);

  std::vector<Sample> expected;
  ShadeContext sc;
  int bumped = 0;
  for (int i = 0; i < kGrid * kGrid; ++i) {
    expected.push_back(Shade(*map, sc, i));
    bumped += expected.back().bump != Point3(0.0f, 0.0f, 0.0f);
  }
  ASSERT_GT(bumped, kGrid);  // scratches and sub-maps slope the surface

  // Every thread shades the whole grid, each from its own start, so that
  // all of them are in the same map, sub-maps and UV generators at once.
  const unsigned n = Threads();
  std::vector<int> mismatches(n, 0);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < n; ++t)
    threads.emplace_back([&, t] {
      ShadeContext own;
      const int points = kGrid * kGrid;
      for (int k = 0; k < points; ++k) {
        const int i = (k + static_cast<int>(t) * points / static_cast<int>(n)) % points;
        mismatches[t] += !SameBits(Shade(*map, own, i), expected[static_cast<size_t>(i)]);
      }
    });
  for (std::thread& th : threads) th.join();
  for (unsigned t = 0; t < n; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t << " of " << n;
}

// Each Update seeds a generator of its own: two maps generating at once on
// two threads each get the field they get alone.
TEST_F(Concurrency, TwoMapsGeneratingAtOnceGetTheirOwnFields) {
  MapPtr a = Make(), b = Make();
  a->GetParamBlock(0)->SetValue(param::numScratches, 0, 10000);
  a->GetParamBlock(0)->SetValue(param::seed, 0, 1);
  b->GetParamBlock(0)->SetValue(param::numScratches, 0, 7000);
  b->GetParamBlock(0)->SetValue(param::seed, 0, 2);
  b->GetParamBlock(0)->SetValue(param::maxAngle, 0, 1.5f);

  const auto table = [](const Grazel& m) {
    const auto& s = m.field.strokes;
    return std::vector<StrokeRecord>(s.begin(), s.begin() + m.field.Count());
  };
  const auto same = [](const std::vector<StrokeRecord>& x, const Grazel& m) {
    return static_cast<int32_t>(x.size()) == m.field.Count() &&
           std::memcmp(x.data(), m.field.strokes.data(), x.size() * sizeof(StrokeRecord)) == 0;
  };
  Interval valid = FOREVER;
  a->Update(0, valid);
  b->Update(0, valid);
  const std::vector<StrokeRecord> alone[2] = {table(*a), table(*b)};
  ASSERT_NE(std::memcmp(alone[0].data(), alone[1].data(), sizeof(StrokeRecord)), 0);
  const float probe[2] = {a->field.EvalCoverage(0.3f, 0.6f), b->field.EvalCoverage(0.3f, 0.6f)};

  for (int round = 0; round < 4; ++round) {
    // Wipe the tables, so that only the generation can give them back.
    for (Grazel* m : {a.get(), b.get()})
      std::fill(m->field.strokes.begin(), m->field.strokes.end(), StrokeRecord{});
    std::thread ta([&] {
      Interval va = FOREVER;
      a->Update(0, va);
    });
    std::thread tb([&] {
      Interval vb = FOREVER;
      b->Update(0, vb);
    });
    ta.join();
    tb.join();
    EXPECT_TRUE(same(alone[0], *a)) << "round " << round;
    EXPECT_TRUE(same(alone[1], *b)) << "round " << round;
    EXPECT_EQ(a->field.EvalCoverage(0.3f, 0.6f), probe[0]);
    EXPECT_EQ(b->field.EvalCoverage(0.3f, 0.6f), probe[1]);
  }
}

}  // namespace
