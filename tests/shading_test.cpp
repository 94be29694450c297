// The channel blend, and the colour, mono and bump outputs, pinned with
// recording doubles: bands and thresholds, which channels and sub-maps are
// evaluated in which order, the cache and G-buffer calls, and the calls
// that must not happen.
#include <gtest/gtest.h>

#include "shading/blend.h"
#include "shading/evaluate.h"
#include "tests/doubles.h"

namespace {

using namespace grazel;

const Color kBlack(0, 0, 0), kWhite(1, 1, 1);

Channel ColorOnly(Color c) { return Channel{c, nullptr, 1}; }

// ---- Channel blend ----------------------------------------------------------

struct BlendCase {
  float k;
  AColor color;
  float mono;
};

TEST(BlendColor, BandsAndThresholdsWithBlackAndWhite) {
  CallLog log;
  RecordingShadeContext sc(&log);
  const BlendCase cases[] = {
      {0.0f, {0, 0, 0, 1}, 0.0f},
      {kScratchedBand, {0, 0, 0, 1}, 0.0f},  // the lower threshold is channel 1 alone
      {0.5f, {0.5f, 0.5f, 0.5f, 1}, 0.5f},
      {kUntouchedBand, {1, 1, 1, 1}, 1.0f},  // the upper threshold is channel 2 alone
      {1.0f, {1, 1, 1, 1}, 1.0f},
  };
  for (const BlendCase& c : cases) {
    EXPECT_EQ(BlendColor(c.k, ColorOnly(kBlack), ColorOnly(kWhite), sc), c.color) << c.k;
    EXPECT_EQ(BlendMono(c.k, ColorOnly(kBlack), ColorOnly(kWhite), sc), c.mono) << c.k;
  }
  // Just inside the blend band both channels weigh in.
  const float inside = std::nextafter(kScratchedBand, 1.0f);
  EXPECT_EQ(BlendColor(inside, ColorOnly(kBlack), ColorOnly(kWhite), sc).r, inside);
  EXPECT_TRUE(log.empty());
}

TEST(BlendColor, EvaluatesOnlyTheChannelsWhoseWeightIsUsed) {
  struct Case {
    float k;
    CallLog expected;
  };
  const Case cases[] = {
      {0.0f, {"map1.EvalColor"}},
      {1.0f, {"map2.EvalColor"}},
      {0.5f, {"map1.EvalColor", "map2.EvalColor"}},  // map 1 first
  };
  for (const Case& c : cases) {
    CallLog log;
    RecordingShadeContext sc(&log);
    FakeTexmap m1(&log, "map1", AColor(0.2f, 0.4f, 0.6f, 0.8f), 0.3f, Point3(0, 0, 0));
    FakeTexmap m2(&log, "map2", AColor(1, 1, 1, 0), 0.9f, Point3(0, 0, 0));
    (void)BlendColor(c.k, Channel{kBlack, &m1, 1}, Channel{kWhite, &m2, 1}, sc);
    EXPECT_EQ(log, c.expected) << c.k;
  }
}

TEST(BlendColor, SubMapColoursAndAlphaAsTheyCome) {
  CallLog log;
  RecordingShadeContext sc(&log);
  FakeTexmap m1(&log, "map1", AColor(0.2f, 0.4f, 0.6f, 0.8f), 0.3f, Point3(0, 0, 0));
  FakeTexmap m2(&log, "map2", AColor(1, 1, 1, 0), 0.9f, Point3(0, 0, 0));
  // Untouched: "Map 2" alone, alpha 0 included.
  EXPECT_EQ(BlendColor(1.0f, ColorOnly(kBlack), Channel{kWhite, &m2, 1}, sc), AColor(1, 1, 1, 0));
  // Scratched: "Map 1" exactly as it gives it.
  EXPECT_EQ(BlendColor(0.0f, Channel{kBlack, &m1, 1}, ColorOnly(kWhite), sc),
            AColor(0.2f, 0.4f, 0.6f, 0.8f));
  // Blend band: alpha weighted like the colour, (1 - k) a1 + k a2.
  const float k = 0.25f;
  const AColor c = BlendColor(k, Channel{kBlack, &m1, 1}, Channel{kWhite, &m2, 1}, sc);
  EXPECT_EQ(c.a, 0.8f * (1.0f - k) + 0.0f * k);
  EXPECT_EQ(c.g, 0.4f * (1.0f - k) + 1.0f * k);
  // A colour channel contributes alpha 1.
  EXPECT_EQ(BlendColor(k, ColorOnly(kBlack), Channel{kWhite, &m2, 1}, sc).a, 1.0f * (1.0f - k));
}

TEST(BlendColor, InactiveSubMapsAreNeverCalled) {
  CallLog log;
  RecordingShadeContext sc(&log);
  FakeTexmap m1(&log, "map1", AColor(0.2f, 0.4f, 0.6f, 0.8f), 0.3f, Point3(0, 0, 0));
  const Color red(1, 0, 0);
  // Assigned but switched off, and switched on but not assigned: the colour.
  for (const Channel& c1 : {Channel{red, &m1, 0}, Channel{red, nullptr, 1}}) {
    EXPECT_EQ(BlendColor(0.0f, c1, ColorOnly(kWhite), sc), AColor(1, 0, 0, 1));
    EXPECT_EQ(BlendMono(0.0f, c1, ColorOnly(kWhite), sc), Intens(red));
  }
  EXPECT_TRUE(log.empty());
}

TEST(BlendMono, UsesTheSubMapsOwnMonoNeverAColour) {
  CallLog log;
  RecordingShadeContext sc(&log);
  FakeTexmap m1(&log, "map1", AColor(1, 1, 1, 1), 0.25f, Point3(0, 0, 0));
  FakeTexmap m2(&log, "map2", AColor(0, 0, 0, 1), 0.75f, Point3(0, 0, 0));
  const float k = 0.5f;
  EXPECT_EQ(BlendMono(k, Channel{kBlack, &m1, 1}, Channel{kWhite, &m2, 1}, sc),
            ((1.0f - k) * 0.25f) + (0.75f * k));
  EXPECT_EQ(log, (CallLog{"map1.EvalMono", "map2.EvalMono"}));
}

// ---- Colour and mono through the UV generator -----------------------------

/// The sampler a map hands to its UV generator: the blend at the UV point.
class BlendSampler : public MapSampler {
 public:
  BlendSampler(const ScratchField* f, Channel a, Channel b) : field(f), c1(a), c2(b) {}
  AColor Sample(ShadeContext& sc, float u, float v) override {
    return BlendColor(field->EvalCoverage(u, v), c1, c2, sc);
  }
  AColor SampleFilter(ShadeContext& sc, float u, float v, float, float) override {
    return Sample(sc, u, v);
  }
  float SampleMono(ShadeContext& sc, float u, float v) override {
    return BlendMono(field->EvalCoverage(u, v), c1, c2, sc);
  }
  float SampleMonoFilter(ShadeContext& sc, float u, float v, float, float) override {
    return SampleMono(sc, u, v);
  }
  const ScratchField* field;
  Channel c1, c2;
};

/// One scratch along v = 0.5 from u = 0.25 to 0.75, depth 0.5, square ends,
/// no softening: coverage 0.5 on its centre line, 1 away from it.
ScratchField OneScratch() {
  ScratchField f;
  f.settings.numScratches = 1;
  f.settings.rounded = 0;
  f.settings.soften = 0;
  f.settings.layer = 0;
  StrokeRecord& r = f.strokes[0];
  r.start = Point2(0.25f, 0.5f);
  r.end = Point2(0.75f, 0.5f);
  r.halfWidth = 1.0f / 1024.0f;
  r.depth = 0.5f;
  r.box.SetEmpty();
  r.box += Point2(0.25f, 0.5f - r.halfWidth);
  r.box += Point2(0.75f, 0.5f + r.halfWidth);
  return f;
}

struct EvalFixture : ::testing::Test {
  CallLog log;
  RecordingShadeContext sc{&log};
  FakeTexmap self{&log, "self", AColor(0, 0, 0, 1), 0, Point3(0, 0, 0)};
  FakeUVGen uvGen{&log};
  ScratchField field = OneScratch();
  BlendSampler sampler{&field, ColorOnly(kBlack), ColorOnly(kWhite)};

  MapView View(int gbufID = 0) {
    return MapView{&self, gbufID, &uvGen, &sampler, &field, sampler.c1, sampler.c2};
  }
};

TEST_F(EvalFixture, MapsOffGivesTransparentBlackAndCallsNothing) {
  sc.doMaps = FALSE;
  EXPECT_EQ(EvalMapColor(View(7), sc), AColor(0, 0, 0, 0));
  EXPECT_EQ(EvalMapNormalPerturb(View(7), sc), Point3(0, 0, 0));
  EXPECT_TRUE(log.empty());
}

TEST_F(EvalFixture, MissEvaluatesThroughTheUVGeneratorAndCaches) {
  uvGen.uv = Point2(0.5f, 0.5f);  // on the scratch: coverage 0.5
  const AColor c = EvalMapColor(View(), sc);
  EXPECT_EQ(c, AColor(0.5f, 0.5f, 0.5f, 1));
  EXPECT_EQ(sc.seenBeforeGet, AColor(0, 0, 0, 1));
  EXPECT_EQ(sc.put, c);
  EXPECT_EQ(log, (CallLog{"GetCache", "EvalUVMap(filter)", "PutCache"}));  // gbufID 0: no id set
}

TEST_F(EvalFixture, HitReturnsTheCachedColourAndStillSetsTheGBufferID) {
  sc.PutCache(&self, AColor(0.1f, 0.2f, 0.3f, 0.4f));
  log.clear();
  EXPECT_EQ(EvalMapColor(View(3), sc), AColor(0.1f, 0.2f, 0.3f, 0.4f));
  EXPECT_EQ(log, (CallLog{"SetGBufferID(3)", "GetCache"}));
  // A new shading point empties the cache: the next call misses.
  sc.NewPoint();
  log.clear();
  (void)EvalMapColor(View(3), sc);
  EXPECT_EQ(log, (CallLog{"SetGBufferID(3)", "GetCache", "EvalUVMap(filter)", "PutCache"}));
}

// ---- Bump -------------------------------------------------------------------

TEST_F(EvalFixture, BumpWithoutSubMapsIsTheSlopeTimesTheIntensityDifference) {
  uvGen.dPdu = Point3(1, 2, 3);
  uvGen.dPdv = Point3(-1, 0.5f, 4);
  uvGen.deriv = Point2(2, -3);
  const Point3 N(1 * 2.0f + -1 * -3.0f, 2 * 2.0f + 0.5f * -3.0f, 3 * 2.0f + 4 * -3.0f);
  const Point3 p = EvalMapNormalPerturb(View(5), sc);
  EXPECT_EQ(p, Point3(N.x * 0.01f, N.y * 0.01f, N.z * 0.01f));  // black to white: exactly 1
  EXPECT_EQ(log, (CallLog{"SetGBufferID(5)", "GetBumpDP", "EvalDeriv(filter)"}));  // no GetUV

  // White to black flips it; equal intensities cancel it whatever the slope.
  const struct {
    Color c1, c2;
    float dm;
  } cases[] = {{kWhite, kBlack, -1.0f}, {Color(0.3f, 0.6f, 0.9f), Color(0.6f, 0.9f, 0.3f), 0.0f}};
  for (const auto& c : cases) {
    MapView v = View();
    v.channel1 = ColorOnly(c.c1);
    v.channel2 = ColorOnly(c.c2);
    ASSERT_EQ(Intens(c.c2) - Intens(c.c1), c.dm);
    const Point3 q = EvalMapNormalPerturb(v, sc);
    EXPECT_EQ(q, Point3(N.x * c.dm * 0.01f, N.y * c.dm * 0.01f, N.z * c.dm * 0.01f));
  }
}

TEST_F(EvalFixture, BumpMixesActiveSubMapPerturbationsByCoverage) {
  uvGen.uv = Point2(0.5f, 0.5f);  // coverage 0.5
  uvGen.deriv = Point2(0.5f, 0.25f);
  const Point3 N(0.5f, 0.25f, 0.0f);  // dPdu = x, dPdv = y
  FakeTexmap m1(&log, "map1", AColor(1, 1, 1, 1), 0.25f, Point3(4, -2, 1));
  FakeTexmap m2(&log, "map2", AColor(1, 1, 1, 1), 0.5f, Point3(-8, 16, 2));
  const float k = 0.5f;

  // Only "Map 1" active: P = (0 - P1) k + N (m2 - m1), m2 the intensity of white.
  {
    sampler.c1 = Channel{kBlack, &m1, 1};
    MapView v = View();
    log.clear();
    const Point3 p = EvalMapNormalPerturb(v, sc);
    const float dm = 1.0f - 0.25f;
    EXPECT_EQ(p, Point3(((0 - 4.0f) * k + N.x * dm) * 0.01f, ((0 + 2.0f) * k + N.y * dm) * 0.01f,
                        ((0 - 1.0f) * k + N.z * dm) * 0.01f));
    const CallLog expected{"GetBumpDP", "EvalDeriv(filter)", "map1.EvalMono",
                           "GetUV",     "map1.EvalMono",     "map1.EvalNormalPerturb"};
    EXPECT_EQ(log, expected);  // the first EvalMono comes from the sampler during EvalDeriv
  }
  // Present but switched off: no mono, no perturbation; colours stand in.
  {
    sampler.c1 = Channel{kBlack, &m1, 0};
    sampler.c2 = Channel{kWhite, &m2, 0};
    MapView v = View();
    log.clear();
    EXPECT_EQ(EvalMapNormalPerturb(v, sc), Point3(N.x * 0.01f, N.y * 0.01f, N.z * 0.01f));
    EXPECT_EQ(log, (CallLog{"GetBumpDP", "EvalDeriv(filter)"}));
  }
  // Both active at an untouched point: 0.01 ((P2 - P1) + N (m2 - m1)).
  {
    uvGen.uv = Point2(0.1f, 0.1f);
    sampler.c1 = Channel{kBlack, &m1, 1};
    sampler.c2 = Channel{kWhite, &m2, 1};
    MapView v = View();
    log.clear();
    const float dm = 0.5f - 0.25f;
    EXPECT_EQ(EvalMapNormalPerturb(v, sc),
              Point3(((-8.0f - 4.0f) + N.x * dm) * 0.01f, ((16.0f + 2.0f) + N.y * dm) * 0.01f,
                     ((2.0f - 1.0f) + N.z * dm) * 0.01f));
    const CallLog expected{"GetBumpDP",     "EvalDeriv(filter)",     "map2.EvalMono",
                           "GetUV",         "map1.EvalMono",         "map1.EvalNormalPerturb",
                           "map2.EvalMono", "map2.EvalNormalPerturb"};
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
