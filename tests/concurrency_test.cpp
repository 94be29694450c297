// The map under threads, loaded and driven as the host drives it (class
// descriptor, parameter block by internal name, sub-map slots, Update and
// the outputs; the table through the map's published query): one map
// evaluated by every core at once through all three outputs, with sub-maps
// that several makers share; and two maps generating at once. Each thread's
// results equal a single-threaded run bit for bit; under ThreadSanitizer
// (the tsan preset) the races themselves are caught too.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/texmap.h"
#include "plugin/grazel_query.h"
#include "standin/core/sample_context.h"
#include "standin/maps/checker_map.h"
#include "standin/modules/module_loader.h"
#include "tests/expect_ok.h"

namespace {

using grazel::IGrazelQuery;
using grazel::QueryStroke;

// The module, loaded once for the suite as the host loads it.
class Concurrency : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory = new hostrt::ClassDirectory();
    loader = new hostrt::ModuleLoader(*directory);
    const base::Expected<HINSTANCE> load =
        loader->Load(std::string(GRAZEL_BIN_DIR) + "/grazel.dlt");
    ASSERT_OK(load);
    const auto classes = loader->ModuleClasses(*load);
    ASSERT_EQ(classes.size(), 1u);
    desc = static_cast<ClassDesc2*>(classes[0]);
  }
  static void TearDownTestSuite() {
    EXPECT_OK(loader->UnloadAll());
    delete loader;
    delete directory;
  }

  struct Deleter {
    void operator()(Texmap* m) const { m->DeleteThis(); }
  };
  using MapPtr = std::unique_ptr<Texmap, Deleter>;

  /// A new map from the class descriptor, which answers it as its Animatable.
  static Texmap* NewMap() {
    return dynamic_cast<Texmap*>(static_cast<Animatable*>(desc->Create(FALSE)));
  }
  static MapPtr Make() { return MapPtr(NewMap()); }

  /// Parameter `name` of the map's block, found by internal name as a host
  /// script finds it.
  static ParamID Id(Texmap& map, const wchar_t* name) {
    for (const ParamDef& d : map.GetParamBlock(0)->GetDesc()->paramdefs)
      if (d.int_name == name) return d.ID;
    ADD_FAILURE() << "no parameter " << std::string(name, name + std::wcslen(name));
    return -1;
  }
  template <typename T>
  static void Set(Texmap& map, const wchar_t* name, T value) {
    EXPECT_TRUE(map.GetParamBlock(0)->SetValue(Id(map, name), 0, value));
  }

  static const IGrazelQuery& Query(Texmap& map) {
    const auto* q = static_cast<const IGrazelQuery*>(map.GetInterface(grazel::kGrazelQueryID));
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(q->Version(), grazel::kGrazelQueryVersion);
    return *q;
  }

  static inline hostrt::ClassDirectory* directory = nullptr;
  static inline hostrt::ModuleLoader* loader = nullptr;
  static inline ClassDesc2* desc = nullptr;
};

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
Sample Shade(Texmap& map, hostrt::SampleContext& sc, int i) {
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

TEST_F(Concurrency, OneMapOnEveryCoreGivesTheSingleThreadedResults) {
  // The map: a dense layered field; "Map 1" a checker, "Map 2" a second
  // Grazel map whose own "Map 1" is the same checker.
  MapPtr map = Make();
  Texmap* inner = NewMap();
  ASSERT_TRUE(map && inner);
  auto* checker = new CheckerMap();
  checker->SetColors(Color(0.9f, 0.2f, 0.1f), Color(0.1f, 0.3f, 0.8f));
  checker->SetDivisions(5);
  Set(*map, L"numScratches", 1500);
  Set(*map, L"layer", 1);
  Set(*map, L"maxWidth", 0.02f);
  Set(*inner, L"seed", 99);
  Set(*inner, L"numScratches", 400);
  Set(*inner, L"rounded", 0);
  Set(*inner, L"maxWidth", 0.03f);
  inner->SetSubTexmap(0, checker);
  map->SetSubTexmap(0, checker);
  map->SetSubTexmap(1, inner);
  Interval valid = FOREVER;
  map->Update(0, valid);

  std::vector<Sample> expected;
  hostrt::SampleContext sc;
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
      hostrt::SampleContext own;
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
  ASSERT_TRUE(a && b);
  Set(*a, L"numScratches", 10000);
  Set(*a, L"seed", 1);
  Set(*b, L"numScratches", 7000);
  Set(*b, L"seed", 2);
  Set(*b, L"maxAngle", 1.5f);

  const auto table = [](Texmap& m) {
    const IGrazelQuery& q = Query(m);
    std::vector<QueryStroke> records(static_cast<size_t>(std::max(q.Count(), 0)));
    records.resize(static_cast<size_t>(
        q.CopyStrokes(0, records.data(), static_cast<int32_t>(records.size()))));
    return records;
  };
  const auto same = [](const std::vector<QueryStroke>& x, const std::vector<QueryStroke>& y) {
    return x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), x.size() * sizeof(QueryStroke)) == 0;
  };
  const auto update = [](Texmap& m) {
    Interval valid = FOREVER;
    m.Update(0, valid);
  };
  update(*a);
  update(*b);
  const std::vector<QueryStroke> alone[2] = {table(*a), table(*b)};
  ASSERT_EQ(alone[0].size(), 10000u);
  ASSERT_EQ(alone[1].size(), 7000u);
  ASSERT_NE(std::memcmp(alone[0].data(), alone[1].data(), sizeof(QueryStroke)), 0);
  const float probe[2] = {Query(*a).Coverage(0.3f, 0.6f), Query(*b).Coverage(0.3f, 0.6f)};

  for (int round = 0; round < 4; ++round) {
    // Other seeds first, so that the tables hold other fields and only the
    // concurrent generation can give the right ones back.
    Set(*a, L"seed", 100 + round);
    Set(*b, L"seed", 200 + round);
    update(*a);
    update(*b);
    ASSERT_FALSE(same(alone[0], table(*a)));
    Set(*a, L"seed", 1);
    Set(*b, L"seed", 2);
    std::thread ta([&] { update(*a); });
    std::thread tb([&] { update(*b); });
    ta.join();
    tb.join();
    EXPECT_TRUE(same(alone[0], table(*a))) << "round " << round;
    EXPECT_TRUE(same(alone[1], table(*b))) << "round " << round;
    EXPECT_EQ(Query(*a).Coverage(0.3f, 0.6f), probe[0]);
    EXPECT_EQ(Query(*b).Coverage(0.3f, 0.6f), probe[1]);
  }
}

}  // namespace
