// The stand-in shading context (colour cache, per-channel coordinates) and
// the sampler interface's mono defaults.
#include <gtest/gtest.h>

#include "host/texmap.h"
#include "standin/core/sample_context.h"
#include "tests/allocation_counter.h"

namespace {

// Cache keys are only compared, never called: distinct addresses suffice.
Texmap* Key(int i) { return reinterpret_cast<Texmap*>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

// The cache tests depend on this matching the context's real capacity: if the context kept more,
// the ninth map in the full-cache test would be found, and if it kept fewer, one of the first
// eight would miss.
constexpr int kCacheSize = 8;  // what the context keeps per point

TEST(ShadeContextCache, HitsOnlyForTheSameMapAtTheSamePoint) {
  hostrt::SampleContext sc;
  const AColor red(1, 0, 0, 0.5f);
  // The nines match neither a cleared colour nor a stored one, so a miss that writes to its output
  // shows up.
  AColor c(9, 9, 9, 9);
  EXPECT_FALSE(sc.GetCache(Key(0), c));
  EXPECT_EQ(c, AColor(9, 9, 9, 9)) << "a miss leaves the colour alone";

  sc.PutCache(Key(0), red);
  EXPECT_TRUE(sc.GetCache(Key(0), c));
  EXPECT_EQ(c, red);
  c = AColor(9, 9, 9, 9);
  EXPECT_FALSE(sc.GetCache(Key(1), c)) << "another map misses";
  EXPECT_EQ(c, AColor(9, 9, 9, 9));

  sc.NewPoint();
  EXPECT_FALSE(sc.GetCache(Key(0), c)) << "a new point empties the cache";
  sc.PutCache(Key(0), AColor(0, 1, 0, 1));
  EXPECT_TRUE(sc.GetCache(Key(0), c));
  EXPECT_EQ(c, AColor(0, 1, 0, 1)) << "nothing of the old point survives";
}

// Key 1 is stored between the two puts for key 0, so the last check shows that replacing a colour
// leaves its neighbour's entry intact.
TEST(ShadeContextCache, PutAgainReplacesTheMapsColour) {
  hostrt::SampleContext sc;
  sc.PutCache(Key(0), AColor(1, 0, 0, 1));
  sc.PutCache(Key(1), AColor(0, 1, 0, 1));
  sc.PutCache(Key(0), AColor(0, 0, 1, 1));
  AColor c;
  ASSERT_TRUE(sc.GetCache(Key(0), c));
  EXPECT_EQ(c, AColor(0, 0, 1, 1));
  ASSERT_TRUE(sc.GetCache(Key(1), c));
  EXPECT_EQ(c, AColor(0, 1, 0, 1));
}

TEST(ShadeContextCache, AFullCacheKeepsWhatItHolds) {
  hostrt::SampleContext sc;
  // The bound is inclusive: nine puts, keys 0 to 8, for eight places. Red carries the key's index,
  // so an entry filed under the wrong map is noticed.
  for (int i = 0; i <= kCacheSize; ++i) sc.PutCache(Key(i), AColor(float(i), 0, 0, 1));
  AColor c;
  for (int i = 0; i < kCacheSize; ++i) {
    ASSERT_TRUE(sc.GetCache(Key(i), c)) << i;
    EXPECT_EQ(c.r, float(i));
  }
  EXPECT_FALSE(sc.GetCache(Key(kCacheSize), c)) << "the extra map is not kept";
  // The cache is full here, so this passes only if a put looks for the map's existing entry before
  // it gives up for lack of room.
  sc.PutCache(Key(3), AColor(-1, 0, 0, 1));
  ASSERT_TRUE(sc.GetCache(Key(3), c)) << "a map already held is still updated";
  EXPECT_EQ(c.r, -1.0f);
}

TEST(ShadeContextCache, AllocatesNothing) {
  hostrt::SampleContext sc;
  AColor c;
  const long before = AllocationCount();
  for (int point = 0; point < 100; ++point) {
    sc.NewPoint();
    // Sixteen maps per point run both paths of a put: the first eight are stored and the rest meet
    // a full cache.
    for (int i = 0; i < 2 * kCacheSize; ++i) {
      (void)sc.GetCache(Key(i), c);
      sc.PutCache(Key(i), AColor(1, 1, 1, 1));
    }
  }
  EXPECT_EQ(AllocationCount(), before);
}

TEST(ShadeContextChannels, EachChannelKeepsItsOwnCoordinatesAndBasis) {
  hostrt::SampleContext sc;
  for (int ch = 0; ch < hostrt::SampleContext::kMaxChannels; ++ch) {
    // Starting at 1 keeps channel 0 from holding zeros, which would look the same as unset. All
    // channels are written before any is read, so storage shared between two of them would show.
    const float k = float(ch + 1);
    sc.SetUVW(ch, Point3(k, 2 * k, 3 * k), Point3(k / 8, k / 16, 0));
    sc.SetBumpBasis(ch, Point3(k, 0, 0), Point3(0, k, 0), Point3(0, 0, k));
  }
  for (int ch = 0; ch < hostrt::SampleContext::kMaxChannels; ++ch) {
    const float k = float(ch + 1);
    EXPECT_EQ(sc.UVW(ch), Point3(k, 2 * k, 3 * k)) << ch;
    EXPECT_EQ(sc.DUVW(ch), Point3(k / 8, k / 16, 0)) << ch;
    Point3 dP[3];
    sc.DPdUVW(dP, ch);
    EXPECT_EQ(dP[0], Point3(k, 0, 0)) << ch;
    EXPECT_EQ(dP[1], Point3(0, k, 0)) << ch;
    EXPECT_EQ(dP[2], Point3(0, 0, k)) << ch;
  }
}

TEST(ShadeContextChannels, ChannelsBeyondTheKeptOnesReadZeroAndStoreNothing) {
  hostrt::SampleContext sc;
  // One below the range, the first past its end, and one far beyond.
  for (int ch : {-1, hostrt::SampleContext::kMaxChannels, 99}) {
    sc.SetUVW(ch, Point3(1, 2, 3), Point3(1, 1, 1));
    sc.SetBumpBasis(ch, Point3(1, 0, 0), Point3(0, 1, 0));
    EXPECT_EQ(sc.UVW(ch), Point3(0, 0, 0)) << ch;
    EXPECT_EQ(sc.DUVW(ch), Point3(0, 0, 0)) << ch;
    // Filled with sevens so that the zeros must be written by DPdUVW itself, not merely left in
    // place.
    Point3 dP[3] = {Point3(7, 7, 7), Point3(7, 7, 7), Point3(7, 7, 7)};
    sc.DPdUVW(dP, ch);
    for (const Point3& d : dP) EXPECT_EQ(d, Point3(0, 0, 0)) << ch;
  }
  // A store that clamped a bad channel to the nearest good one would leave (1, 2, 3) in the first
  // or last channel.
  for (int ch = 0; ch < hostrt::SampleContext::kMaxChannels; ++ch)
    EXPECT_EQ(sc.UVW(ch), Point3(0, 0, 0));
}

TEST(ShadeContextPoint, PointNormalViewAndGBufferAreWhatWasSet) {
  hostrt::SampleContext sc;
  EXPECT_TRUE(sc.doMaps);
  EXPECT_TRUE(sc.filterMaps);
  sc.SetPoint(Point3(1, 2, 3), Point3(0, 1, 0), Point3(0, 0, 1));
  EXPECT_EQ(sc.P(), Point3(1, 2, 3));
  EXPECT_EQ(sc.Normal(), Point3(0, 1, 0));
  EXPECT_EQ(sc.V(), Point3(0, 0, 1));
  sc.SetGBufferID(7);
  EXPECT_EQ(sc.GBufferID(), 7);
}

/// A sampler with colour entries only: (u, v, du + dv) and alpha 0.25.
class ColourOnlySampler : public MapSampler {
 public:
  // The fixed blue of 0.1 differs from the filtered entry's du + dv, which is 0.625 in the test
  // below, so the mono result tells which colour entry was called.
  AColor Sample(ShadeContext&, float u, float v) override { return AColor(u, v, 0.1f, 0.25f); }
  AColor SampleFilter(ShadeContext&, float u, float v, float du, float dv) override {
    return AColor(u, v, du + dv, 0.25f);
  }
};

TEST(MapSamplerDefaults, MonoEntriesAreTheIntensityOfTheColourEntries) {
  hostrt::SampleContext sc;
  ColourOnlySampler s;
  for (float u : {0.0f, 0.3f, 0.7f, -2.5f}) {
    const float v = 1.0f - u;
    // The comparison is exact, so the sum is grouped and scaled just as written; dividing by 3 or
    // adding in another order could round differently. For u = -2.5, v is 3.5 and the result is
    // about 1.1 / 3: negative input is not clamped, and alpha plays no part.
    EXPECT_EQ(s.SampleMono(sc, u, v), ((u + v) + 0.1f) * 0.33333334f);
    EXPECT_EQ(s.SampleMonoFilter(sc, u, v, 0.125f, 0.5f), ((u + v) + 0.625f) * 0.33333334f)
        << "the filter widths reach the colour entry";
  }
}

}  // namespace
