// The host's default UV generator: defaults that hand the channel's point on
// bit for bit, offset, tiling, angle, blur, tile flags, the derivative of a
// known ramp and the bump basis that goes with it, its parameter block's
// validity, reset, clone and rollup.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "standin/core/sample_context.h"
#include "standin/maps/uvgen.h"
#include "standin/modules/module_loader.h"
#include "standin/rollups/rollup.h"
#include "tests/allocation_counter.h"
#include "tests/expect_ok.h"

namespace p = uvgen_param;

namespace {

// The gap between 1 and the next float, about 1.2e-7. Tolerances below are small multiples of it,
// scaled by the size of the value where that is far from 1.
constexpr float kEps = std::numeric_limits<float>::epsilon();

/// A sampler whose mono value is a linear ramp a u + b v + c in the sampler's
/// coordinates; its colour is (u, v, mono). It records every call.
class RampSampler : public MapSampler {
 public:
  // The unfiltered entries record widths of zero. The name is a view of a string literal, so it
  // stays valid for as long as the record is kept.
  struct Call {
    std::string_view entry;
    float u, v, du, dv;
  };
  // With these defaults the mono value is simply u, so an expected mono result is the u that
  // reached the sampler and the expected slope is (1, 0).
  float a = 1.0f, b = 0.0f, c = 0.0f;
  std::vector<Call> calls;

  AColor Sample(ShadeContext&, float u, float v) override {
    calls.push_back({"Sample", u, v, 0, 0});
    return AColor(u, v, Ramp(u, v), 1);
  }
  AColor SampleFilter(ShadeContext&, float u, float v, float du, float dv) override {
    calls.push_back({"SampleFilter", u, v, du, dv});
    return AColor(u, v, Ramp(u, v), 1);
  }
  float SampleMono(ShadeContext&, float u, float v) override {
    calls.push_back({"SampleMono", u, v, 0, 0});
    return Ramp(u, v);
  }
  float SampleMonoFilter(ShadeContext&, float u, float v, float du, float dv) override {
    calls.push_back({"SampleMonoFilter", u, v, du, dv});
    return Ramp(u, v);
  }

 private:
  float Ramp(float u, float v) const { return a * u + b * v + c; }
};

// Comparing floats with == would let -0.0 pass for 0.0; their bit patterns differ.
uint32_t Bits(float x) { return std::bit_cast<uint32_t>(x); }

/// Settings of one case: offset, tiling, angle in degrees, blur.
struct Frame {
  float uOff, vOff, uTile, vTile, degrees, blur;
};

// Each test gets a fresh generator and context. The fixture deletes the generator alone; the block
// is reached through it and is never deleted here.
class UVGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gen = static_cast<DefaultUVGen*>(GetNewDefaultUVGen());
    // A fatal failure here skips the test body but still runs TearDown, which is why that checks
    // for null.
    ASSERT_NE(gen, nullptr);
    pb = gen->GetParamBlock(0);
    ASSERT_NE(pb, nullptr);
    // Channel 1 is the one a new generator reads. The u and v values differ, in the point as in
    // the widths, so swapped axes show.
    sc.SetUVW(1, Point3(0.3f, 0.6f, 0), Point3(0.01f, 0.02f, 0));
    sc.SetBumpBasis(1, Point3(1, 0, 0), Point3(0, 1, 0));
  }
  void TearDown() override {
    if (gen) gen->DeleteThis();
  }

  // Writes all six settings at time 0 and then updates, because evaluation works from what the
  // last Update read. The map channel and the tile flags keep their values.
  void Set(Frame f) {
    pb->SetValue(p::uOffset, 0, f.uOff);
    pb->SetValue(p::vOffset, 0, f.vOff);
    pb->SetValue(p::uTiling, 0, f.uTile);
    pb->SetValue(p::vTiling, 0, f.vTile);
    // The block holds the angle in radians: 90 degrees is stored as about 1.5708.
    pb->SetValue(p::angle, 0, f.degrees * std::numbers::pi_v<float> / 180.0f);
    pb->SetValue(p::blur, 0, f.blur);
    Update();
  }
  // The narrowed interval is dropped; tests concerned with validity call the generator directly.
  void Update(TimeValue t = 0) {
    Interval valid = FOREVER;
    gen->Update(t, valid);
  }
  Point2 UV() {
    Point2 uv, duv;
    gen->GetUV(sc, uv, duv);
    return uv;
  }
  Point2 DUV() {
    Point2 uv, duv;
    gen->GetUV(sc, uv, duv);
    return duv;
  }

  DefaultUVGen* gen = nullptr;
  IParamBlock2* pb = nullptr;
  hostrt::SampleContext sc;
  RampSampler ramp;
};

// ---- Defaults -------------------------------------------------------------------

TEST_F(UVGenTest, DefaultSettings) {
  EXPECT_EQ(pb->GetInt(p::mapChannel), 1);
  EXPECT_EQ(pb->GetFloat(p::uOffset), 0.0f);
  EXPECT_EQ(pb->GetFloat(p::vOffset), 0.0f);
  EXPECT_EQ(pb->GetFloat(p::uTiling), 1.0f);
  EXPECT_EQ(pb->GetFloat(p::vTiling), 1.0f);
  EXPECT_EQ(pb->GetFloat(p::angle), 0.0f);
  EXPECT_EQ(pb->GetFloat(p::blur), 1.0f);
  EXPECT_EQ(pb->GetInt(p::uWrap), 1);
  EXPECT_EQ(pb->GetInt(p::vWrap), 1);
  EXPECT_EQ(pb->GetInt(p::uMirror), 0);
  EXPECT_EQ(pb->GetInt(p::vMirror), 0);

  EXPECT_EQ(gen->SuperClassID(), UVGEN_CLASS_ID);
  EXPECT_EQ(gen->ClassID(), DefaultUVGen::kClassID);
  EXPECT_EQ(gen->GetMapChannel(), 1);
  EXPECT_EQ(gen->GetUVWSource(), UVWSRC_EXPLICIT);
  EXPECT_EQ(gen->GetTextureTiling(), U_WRAP | V_WRAP);
  EXPECT_EQ(gen->Requirements(0), MTLREQ_UV | MTLREQ_BUMPUV);
  EXPECT_EQ(gen->LocalRequirements(0), MTLREQ_UV | MTLREQ_BUMPUV);
  Matrix3 m;
  // Makes the matrix differ from the identity beforehand, so a call that wrote nothing would fail.
  m.SetRow(0, Point3(5, 5, 5));
  gen->GetUVTransform(m);
  EXPECT_EQ(m, Matrix3()) << "the identity";
}

// The channel's point reaches the sampler unchanged, bit for bit, however
// awkward: signed zero, subnormals, huge, negative, just below 1.
TEST_F(UVGenTest, DefaultsHandTheChannelsPointOnBitForBit) {
  const float awkward[] = {0.0f,    -0.0f,   1e-40f, -3.7e-39f,  0.99999994f,
                           1.0e30f, -12.75f, 0.1f,   7.0f / 3.0f};
  // Running these through the general arithmetic would not keep them: 1e-40 - 0.5 + 0.5 gives 0,
  // and -0.0 + 0.0 gives +0.0. The default settings must therefore leave the coordinates alone,
  // not just apply a neutral transform.
  for (float u : awkward) {
    for (float v : {0.3f, -0.0f, 1e-40f}) {
      const Point3 w(u / 64, v / 32, 0);  // the widths pass through as well
      sc.SetUVW(1, Point3(u, v, 0.5f), w);
      Point2 uv, duv;
      gen->GetUV(sc, uv, duv);
      EXPECT_EQ(Bits(uv.x), Bits(u)) << u;
      EXPECT_EQ(Bits(uv.y), Bits(v)) << v;
      EXPECT_EQ(Bits(duv.x), Bits(w.x)) << u;
      EXPECT_EQ(Bits(duv.y), Bits(w.y)) << v;

      ramp.calls.clear();
      (void)gen->EvalUVMap(sc, &ramp, TRUE);
      ASSERT_EQ(ramp.calls.size(), 1u);
      EXPECT_EQ(ramp.calls[0].entry, "SampleFilter");
      EXPECT_EQ(Bits(ramp.calls[0].u), Bits(u));
      EXPECT_EQ(Bits(ramp.calls[0].v), Bits(v));
      EXPECT_EQ(Bits(ramp.calls[0].du), Bits(w.x));
      EXPECT_EQ(Bits(ramp.calls[0].dv), Bits(w.y));
    }
  }
}

TEST_F(UVGenTest, FiltersOnlyWhenAskedAndTheContextAllows) {
  struct Case {
    BOOL filter, filterMaps;
    const char* colour;
    const char* mono;
  };
  // Filtering needs both the caller's flag and the context's, so turning either one off must lead
  // to the plain entries, for colour and for mono alike.
  for (Case c :
       {Case{TRUE, TRUE, "SampleFilter", "SampleMonoFilter"},
        Case{FALSE, TRUE, "Sample", "SampleMono"}, Case{TRUE, FALSE, "Sample", "SampleMono"}}) {
    sc.filterMaps = c.filterMaps;
    ramp.calls.clear();
    const AColor colour = gen->EvalUVMap(sc, &ramp, c.filter);
    const float mono = gen->EvalUVMapMono(sc, &ramp, c.filter);
    ASSERT_EQ(ramp.calls.size(), 2u);
    EXPECT_EQ(ramp.calls[0].entry, c.colour);
    EXPECT_EQ(ramp.calls[1].entry, c.mono);
    EXPECT_EQ(colour, AColor(0.3f, 0.6f, 0.3f, 1)) << "the sampler's answer, as it comes";
    EXPECT_EQ(mono, 0.3f);
  }
}

// ---- Offset, tiling, angle, blur ------------------------------------------------------

TEST_F(UVGenTest, OffsetAndTiling) {
  // The offset is subtracted: u becomes (0.75 - 0.25) * 2 = 1 and v becomes (0.125 + 0.5) * -3 =
  // -1.875. The negative tiling reverses v, but its width stays positive at 0.06.
  Set({0.25f, -0.5f, 2.0f, -3.0f, 0.0f, 1.0f});
  sc.SetUVW(1, Point3(0.75f, 0.125f, 0), Point3(0.01f, 0.02f, 0));
  // Offset first, then tiling: exact in these binary fractions.
  EXPECT_EQ(UV(), Point2((0.75f - 0.25f) * 2.0f, (0.125f + 0.5f) * -3.0f));
  EXPECT_EQ(DUV(), Point2(0.01f * 2.0f, 0.02f * 3.0f)) << "widths scale by |tiling|";
  EXPECT_EQ(gen->GetTextureTiling(), U_WRAP | V_WRAP);
}

TEST_F(UVGenTest, AngleTurnsTheMapCounterClockwiseAboutTheTileCentre) {
  // The map turned by +90 degrees shows at (0.5 + x, 0.5 + y) what it shows
  // at (0.5 + y, 0.5 - x) unturned.
  Set({0, 0, 1, 1, 90.0f, 1});
  // This point lies 0.25 right of and 0.125 above the centre, so the turned map is read at (0.625,
  // 0.25). The results are compared with a tolerance because the cosine of a float's 90 degrees is
  // not exactly zero.
  sc.SetUVW(1, Point3(0.5f + 0.25f, 0.5f + 0.125f, 0), Point3(0.01f, 0.04f, 0));
  const Point2 uv = UV();
  EXPECT_NEAR(uv.x, 0.5f + 0.125f, 2 * kEps);
  EXPECT_NEAR(uv.y, 0.5f - 0.25f, 2 * kEps);
  const Point2 duv = DUV();
  EXPECT_NEAR(duv.x, 0.04f, 0.04f * 2 * kEps) << "a quarter turn swaps the widths";
  EXPECT_NEAR(duv.y, 0.01f, 0.01f * 2 * kEps);

  // At 45 degrees each axis takes a share of both widths: 0.01 * 0.7071 + 0.01 * 0.7071, about
  // 0.01414.
  Set({0, 0, 1, 1, 45.0f, 1});
  sc.SetUVW(1, Point3(0.5f, 0.5f, 0), Point3(0.01f, 0.01f, 0));
  EXPECT_EQ(UV(), Point2(0.5f, 0.5f)) << "the centre stays";
  EXPECT_NEAR(DUV().x, 0.01f * std::sqrt(2.0f), 0.01f * 4 * kEps)
      << "the box around the turned footprint";
}

TEST_F(UVGenTest, OffsetThenTurnThenTile) {
  // The numbers tell the orders apart. Offset, turn, tile gives (0.5, 1); tiling before the turn
  // would give (1, -0.5), and turning before the offset would give (0.75, -0.5).
  Set({0.125f, 0.25f, 2.0f, 4.0f, 90.0f, 1});
  sc.SetUVW(1, Point3(0.875f, 0.5f, 0), Point3(0, 0, 0));
  // Offset: (0.75, 0.25); turn: (0.5 + (-0.25), 0.5 - 0.25); tiling: x2, x4.
  const Point2 uv = UV();
  EXPECT_NEAR(uv.x, 0.25f * 2.0f, 4 * kEps);
  EXPECT_NEAR(uv.y, 0.25f * 4.0f, 8 * kEps);
}

TEST_F(UVGenTest, BlurScalesTheFilterWidthsOnly) {
  // The widths become 0.025 and 0.05 while the point stays where it was.
  Set({0, 0, 1, 1, 0, 2.5f});
  EXPECT_EQ(UV(), Point2(0.3f, 0.6f));
  EXPECT_EQ(DUV(), Point2(0.01f * 2.5f, 0.02f * 2.5f));
}

TEST_F(UVGenTest, TransformMatrixAgreesWithTheUVPoint) {
  // The frames cover no turn, a turn with fractional tiling, a negative tiling with a turn beyond
  // a right angle, and a turn beyond 180 degrees.
  const Frame frames[] = {{0.25f, -0.5f, 2, 3, 0, 1},
                          {0.1f, 0.2f, 1.5f, 0.5f, 30, 1},
                          {-3, 7, -2, 5, -135, 1},
                          {0, 0, 1, 1, 200, 1}};
  for (const Frame& f : frames) {
    Set(f);
    Matrix3 m;
    gen->GetUVTransform(m);
    for (Point3 c : {Point3(0.3f, 0.6f, 0), Point3(-1.25f, 2.5f, 0), Point3(0.5f, 0.5f, 0)}) {
      sc.SetUVW(1, c, Point3(0, 0, 0));
      const Point2 uv = UV();
      const Point3 q = c * m;
      // Rounding error grows with the coordinates, so the tolerance does too: with |u| + |v| = 10
      // it is about 8.4e-5.
      const float tol = 64 * kEps * (1 + std::fabs(uv.x) + std::fabs(uv.y));
      EXPECT_NEAR(q.x, uv.x, tol) << f.degrees;
      EXPECT_NEAR(q.y, uv.y, tol) << f.degrees;
      EXPECT_EQ(q.z, 0.0f);
    }
  }
}

TEST_F(UVGenTest, MapChannelChoosesTheContextsCoordinates) {
  // Point, widths and basis all differ from those of channel 1, so any of them still read from the
  // old channel is caught.
  sc.SetUVW(2, Point3(0.9f, 0.8f, 0), Point3(0.5f, 0.25f, 0));
  sc.SetBumpBasis(2, Point3(0, 0, 1), Point3(1, 0, 0));
  pb->SetValue(p::mapChannel, 0, 2);
  Update();
  EXPECT_EQ(gen->GetMapChannel(), 2);
  EXPECT_EQ(UV(), Point2(0.9f, 0.8f));
  EXPECT_EQ(DUV(), Point2(0.5f, 0.25f));
  Point3 du, dv;
  gen->GetBumpDP(sc, du, dv);
  EXPECT_EQ(du, Point3(0, 0, 1));
  EXPECT_EQ(dv, Point3(1, 0, 0));
}

// ---- Tile flags ---------------------------------------------------------------------

TEST_F(UVGenTest, MirrorFoldsEveryOtherRepeat) {
  pb->SetValue(p::uMirror, 0, 1);
  Update();
  EXPECT_EQ(gen->GetTextureTiling(), U_WRAP | V_WRAP | U_MIRROR);
  struct Case {
    float u, folded;
  };
  // The fold has a period of two: 1.25 becomes 2 - 1.25 = 0.75, 2.25 starts over at 0.25, and
  // negative values mirror about 0. Exactly 1 stays 1 and does not jump to 0. The v of 1.25 comes
  // back unchanged although v wraps, so plain wrapping is not applied by GetUV.
  for (Case c : {Case{0.25f, 0.25f}, Case{1.25f, 0.75f}, Case{2.25f, 0.25f}, Case{-0.25f, 0.25f},
                 Case{-1.25f, 0.75f}, Case{1.0f, 1.0f}}) {
    sc.SetUVW(1, Point3(c.u, 1.25f, 0), Point3(0, 0, 0));
    EXPECT_EQ(UV(), Point2(c.folded, 1.25f)) << c.u;
  }
}

TEST_F(UVGenTest, WithoutWrapTheMapShowsOnceAndIsTransparentOutside) {
  pb->SetValue(p::vWrap, 0, 0);
  Update();
  EXPECT_EQ(gen->GetTextureTiling(), U_WRAP);
  for (float v : {-0.01f, 1.01f, 3.0f}) {
    sc.SetUVW(1, Point3(0.5f, v, 0), Point3(0, 0, 0));
    ramp.calls.clear();
    EXPECT_EQ(gen->EvalUVMap(sc, &ramp, TRUE), AColor(0, 0, 0, 0)) << v;
    EXPECT_EQ(gen->EvalUVMapMono(sc, &ramp, TRUE), 0.0f) << v;
    EXPECT_TRUE(ramp.calls.empty()) << "the sampler is not asked outside";
  }
  // Both edges count as inside, so 0 and 1 must still reach the sampler. Here u is 7.5, far
  // outside the first tile, to show that switching off one axis does not affect the other.
  for (float v : {0.0f, 0.5f, 1.0f}) {
    sc.SetUVW(1, Point3(7.5f, v, 0), Point3(0, 0, 0));
    ramp.calls.clear();
    (void)gen->EvalUVMap(sc, &ramp, TRUE);
    EXPECT_EQ(ramp.calls.size(), 1u) << "u still wraps; v inside: " << v;
  }
}

// ---- Derivatives and bump basis -------------------------------------------------------

TEST_F(UVGenTest, DerivativeOfARampIsItsSlope) {
  ramp.a = 3.0f;
  ramp.b = -0.5f;
  // A constant cancels in a difference, so it must not appear in the slope. In u the samples lie
  // at 0.305 and 0.295, giving 0.865 and 0.835: 0.03 over a step of 0.01 is 3.
  ramp.c = 0.25f;
  const Point2 d = gen->EvalDeriv(sc, &ramp, TRUE);
  // A ramp's central difference is exact up to the rounding of the samples.
  EXPECT_NEAR(d.x, 3.0f, 3.0f * 1e-4f);
  EXPECT_NEAR(d.y, -0.5f, 0.5f * 1e-4f);
}

TEST_F(UVGenTest, DerivativeStepSpansTheFootprint) {
  sc.SetUVW(1, Point3(0.5f, 0.25f, 0), Point3(0.0625f, 0.125f, 0));
  (void)gen->EvalDeriv(sc, &ramp, TRUE);
  ASSERT_EQ(ramp.calls.size(), 4u);
  // The order is u below, u above, v below, v above, each half a width from the centre with the
  // other coordinate held still. The filter widths are passed on whole, not halved. All the
  // numbers are exact binary fractions, so they can be compared for equality.
  const RampSampler::Call expected[] = {
      {"SampleMonoFilter", 0.5f - 0.03125f, 0.25f, 0.0625f, 0.125f},
      {"SampleMonoFilter", 0.5f + 0.03125f, 0.25f, 0.0625f, 0.125f},
      {"SampleMonoFilter", 0.5f, 0.25f - 0.0625f, 0.0625f, 0.125f},
      {"SampleMonoFilter", 0.5f, 0.25f + 0.0625f, 0.0625f, 0.125f}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ramp.calls[i].entry, expected[i].entry) << i;
    EXPECT_EQ(ramp.calls[i].u, expected[i].u) << i;
    EXPECT_EQ(ramp.calls[i].v, expected[i].v) << i;
    EXPECT_EQ(ramp.calls[i].du, expected[i].du) << i;
    EXPECT_EQ(ramp.calls[i].dv, expected[i].dv) << i;
  }

  // No footprint: the smallest step, through the unfiltered entry when the
  // filter is off.
  sc.SetUVW(1, Point3(0.5f, 0.25f, 0), Point3(0, 0, 0));
  ramp.calls.clear();
  const Point2 d = gen->EvalDeriv(sc, &ramp, FALSE);
  ASSERT_EQ(ramp.calls.size(), 4u);
  // The minimum step is the full distance between the two samples, so each lies half of it from
  // the centre.
  const float h = DefaultUVGen::kMinDerivStep / 2;
  EXPECT_EQ(ramp.calls[0].entry, "SampleMono");
  EXPECT_EQ(ramp.calls[0].u, 0.5f - h);
  EXPECT_EQ(ramp.calls[1].u, 0.5f + h);
  EXPECT_EQ(ramp.calls[2].v, 0.25f - h);
  EXPECT_EQ(ramp.calls[3].v, 0.25f + h);
  EXPECT_EQ(d, Point2(1.0f, 0.0f)) << "exact: both sample points are exact binary fractions";
}

TEST_F(UVGenTest, DerivativeIsZeroWhereTheStepVanishesInRounding) {
  // Near 1e9 neighbouring floats are 64 apart, so adding or subtracting the small half step gives
  // u back and the real distance between the samples is 0. The v slope is zero for another reason:
  // this ramp does not depend on v.
  sc.SetUVW(1, Point3(1.0e9f, 0.5f, 0), Point3(0, 0, 0));
  const Point2 d = gen->EvalDeriv(sc, &ramp, TRUE);
  EXPECT_EQ(d.x, 0.0f) << "u +- h round to u: no slope rather than a division by zero";
  EXPECT_EQ(d.y, 0.0f);
}

TEST_F(UVGenTest, BumpBasisTurnsWithTheAngleAndScalesWithTheTiling) {
  sc.SetBumpBasis(1, Point3(1, 0, 0), Point3(0, 0, -1));
  Point3 du, dv;
  gen->GetBumpDP(sc, du, dv);
  EXPECT_EQ(du, Point3(1, 0, 0)) << "the context's basis at the defaults";
  EXPECT_EQ(dv, Point3(0, 0, -1));

  // With the cosine at 0 and the sine at 1, du is 2 * (0, 0, -1) and dv is -0.5 * (1, 0, 0). The
  // offset moves the map without changing its directions, so it must not appear in either.
  Set({0.3f, 0.3f, 2.0f, 0.5f, 90.0f, 1});
  gen->GetBumpDP(sc, du, dv);
  // dPdu = 2 (cos 90 dP/du + sin 90 dP/dv); dPdv = 0.5 (cos 90 dP/dv - sin 90 dP/du).
  EXPECT_NEAR(du.x, 0.0f, 4 * kEps);
  EXPECT_NEAR(du.z, -2.0f, 4 * kEps);
  EXPECT_NEAR(dv.x, -0.5f, 4 * kEps);
  EXPECT_NEAR(dv.z, 0.0f, 4 * kEps);
}

// Whatever the frame, dPdu d.x + dPdv d.y is the gradient of the map's mono
// value along the surface: the chain rule, checked against differences of
// EvalUVMapMono taken by moving the shading point itself.
TEST_F(UVGenTest, BumpOfARampPointsUphillInEveryFrame) {
  // In turn: the defaults, offset alone, tiling alone, turn alone, then two frames that mix a turn
  // with a negative tiling, the last one with blur as well.
  const Frame frames[] = {{0, 0, 1, 1, 0, 1},  {0.2f, -0.1f, 1, 1, 0, 1},   {0, 0, 3, 0.5f, 0, 1},
                          {0, 0, 1, 1, 30, 1}, {0.1f, 0.4f, 2, -1, 120, 1}, {0, 0, -2, 3, -75, 2}};
  // Neither vector lies along an axis, and the second leaves the xy plane, so the z component is
  // put to the test too.
  const Point3 dPdu(0.8f, 0.6f, 0), dPdv(-0.6f, 0.8f, 0.5f);
  ramp.a = 2.0f;
  ramp.b = -1.0f;
  for (const Frame& f : frames) {
    Set(f);
    const Point3 c(0.4f, 0.7f, 0);
    sc.SetBumpBasis(1, dPdu, dPdv);
    sc.SetUVW(1, c, Point3(0.01f, 0.01f, 0));
    Point3 bu, bv;
    gen->GetBumpDP(sc, bu, bv);
    const Point2 d = gen->EvalDeriv(sc, &ramp, TRUE);
    const Point3 n = bu * d.x + bv * d.y;

    // This overwrites the context's coordinates, so the basis and the derivative have to be taken
    // before its first call.
    auto monoAt = [&](float u, float v) {
      sc.SetUVW(1, Point3(u, v, 0), Point3(0, 0, 0));
      return gen->EvalUVMapMono(sc, &ramp, FALSE);
    };
    const float e = 1.0f / 1024;
    // For the third frame the mono value is 2 * 3u - 0.5v, so gu is 6 and gv is -0.5, and the
    // expected vector is about (5.1, 3.2, -0.25). The ramp has no jump at tile borders because the
    // generator passes on unwrapped coordinates.
    const float gu = (monoAt(c.x + e, c.y) - monoAt(c.x - e, c.y)) / (2 * e);
    const float gv = (monoAt(c.x, c.y + e) - monoAt(c.x, c.y - e)) / (2 * e);
    const Point3 expected = dPdu * gu + dPdv * gv;
    const float tol = 1e-3f * (1 + Length(expected));
    EXPECT_NEAR(n.x, expected.x, tol) << f.degrees;
    EXPECT_NEAR(n.y, expected.y, tol) << f.degrees;
    EXPECT_NEAR(n.z, expected.z, tol) << f.degrees;
    // Without a real slope, a basis or derivative that was wrongly zero would agree with the
    // expected vector.
    EXPECT_GT(Length(expected), 1.0f) << "the case has a real slope";
  }
}

TEST_F(UVGenTest, MirroredRepeatsBumpTheOtherWay) {
  pb->SetValue(p::uMirror, 0, 1);
  Update();
  sc.SetUVW(1, Point3(0.5f, 0.5f, 0), Point3(0, 0, 0));
  EXPECT_NEAR(gen->EvalDeriv(sc, &ramp, TRUE).x, 1.0f, 1e-3f);
  // 1.5 folds to 0.5, but 1.5 + h folds to 0.5 - h, so the two samples change places and the slope
  // changes sign.
  sc.SetUVW(1, Point3(1.5f, 0.5f, 0), Point3(0, 0, 0));
  EXPECT_NEAR(gen->EvalDeriv(sc, &ramp, TRUE).x, -1.0f, 1e-3f);
}

TEST_F(UVGenTest, EvaluationAllocatesNothing) {
  // Settings away from the defaults make the offset, turn, tiling and blur take part in what is
  // measured.
  Set({0.1f, 0.2f, 2, 3, 30, 1.5f});
  ramp.calls.reserve(8);  // the recording itself allocates nothing then
  const long before = AllocationCount();
  Point2 uv, duv;
  Point3 du, dv;
  for (int i = 0; i < 100; ++i) {
    gen->GetUV(sc, uv, duv);
    (void)gen->EvalUVMap(sc, &ramp, TRUE);
    (void)gen->EvalUVMapMono(sc, &ramp, TRUE);
    gen->GetBumpDP(sc, du, dv);
    // Clearing keeps the vector's capacity. At most four calls are recorded between clears, two
    // from the map evaluations or four from the derivative, so the reserved eight are enough.
    ramp.calls.clear();
    (void)gen->EvalDeriv(sc, &ramp, TRUE);
    ramp.calls.clear();
  }
  EXPECT_EQ(AllocationCount(), before);
}

// ---- Parameters over time, reset, clone ----------------------------------------------------

TEST_F(UVGenTest, UpdateReadsKeyedSettingsAndNarrowsValidity) {
  Interval valid = FOREVER;
  gen->Update(50, valid);
  EXPECT_EQ(valid, FOREVER) << "nothing animated";
  EXPECT_EQ(gen->Validity(50), FOREVER);

  // The last argument makes these keys at times 0 and 100; the writes elsewhere in the fixture
  // leave it out and set a constant.
  pb->SetValue(p::uOffset, 0, 0.0f, 0, TRUE);
  pb->SetValue(p::uOffset, 100, 0.5f, 0, TRUE);
  valid = FOREVER;
  gen->Update(50, valid);
  EXPECT_TRUE(valid.InInterval(50));
  EXPECT_FALSE(valid.InInterval(0)) << "the offset moves around t";
  EXPECT_FALSE(valid.InInterval(100));
  EXPECT_EQ(gen->Validity(50), valid);
  sc.SetUVW(1, Point3(0.5f, 0.5f, 0), Point3(0, 0, 0));
  // The offset is 0.25 at time 50, and 0.5 - 0.25 leaves 0.25.
  EXPECT_NEAR(UV().x, 0.25f, kEps) << "halfway between the keys";

  valid = FOREVER;
  // Time 200 lies past the last key, where the offset holds at 0.5 and u is exactly 0. The
  // validity there must still leave out time 50, where the offset has another value.
  gen->Update(200, valid);
  EXPECT_TRUE(valid.InInterval(200));
  EXPECT_FALSE(valid.InInterval(50));
  EXPECT_EQ(UV().x, 0.0f) << "after the last key the value holds";
}

TEST_F(UVGenTest, AChangedValueIsReadAtTheNextUpdate) {
  Update(0);
  // The block already holds 4 after this line, but evaluation keeps using a tiling of 1 until the
  // Update below.
  pb->SetValue(p::uTiling, 0, 4.0f);
  EXPECT_EQ(UV().x, 0.3f) << "evaluation uses the settings of the last Update";
  Update(0);
  EXPECT_EQ(UV().x, 0.3f * 4.0f);
}

TEST_F(UVGenTest, ResetReturnsEverySettingToItsDefault) {
  Set({0.25f, 0.5f, 2, 3, 45, 4});
  // These two are not followed by an Update, so Reset has to restore both the block's values and
  // the settings read from it earlier.
  pb->SetValue(p::mapChannel, 0, 3);
  pb->SetValue(p::uMirror, 0, 1);
  gen->Reset();
  EXPECT_EQ(pb->GetFloat(p::uTiling), 1.0f);
  EXPECT_EQ(pb->GetFloat(p::angle), 0.0f);
  EXPECT_EQ(pb->GetInt(p::mapChannel), 1);
  EXPECT_EQ(pb->GetInt(p::uMirror), 0);
  // No Update comes between Reset and this evaluation, so Reset itself must refresh the settings
  // that evaluation uses.
  EXPECT_EQ(UV(), Point2(0.3f, 0.6f)) << "the defaults apply at once";
  EXPECT_EQ(DUV(), Point2(0.01f, 0.02f));
  EXPECT_EQ(gen->GetTextureTiling(), U_WRAP | V_WRAP);
}

TEST_F(UVGenTest, CloneHasItsOwnBlockWithTheSameSettings) {
  Set({0.25f, 0.5f, 2, 3, 45, 4});
  gen->SetName(L"coords");
  RemapDir remap;
  auto* copy = static_cast<DefaultUVGen*>(gen->Clone(remap));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetName(), L"coords");
  IParamBlock2* copyPb = copy->GetParamBlock(0);
  ASSERT_NE(copyPb, nullptr);
  EXPECT_NE(copyPb, pb);
  EXPECT_EQ(copyPb->GetFloat(p::uTiling), 2.0f);
  EXPECT_EQ(copyPb->GetOwner(), copy);

  // The copy is evaluated without an Update of its own, so cloning has to carry over the settings
  // in use as well as the block's values.
  Point2 a, da, b, db;
  gen->GetUV(sc, a, da);
  copy->GetUV(sc, b, db);
  EXPECT_EQ(a, b);
  EXPECT_EQ(da, db);

  copyPb->SetValue(p::uTiling, 0, 5.0f);
  EXPECT_EQ(pb->GetFloat(p::uTiling), 2.0f) << "the original keeps its own";
  // The fixture deletes its own generator only, so the copy must be released here.
  copy->DeleteThis();
}

// ---- Class and rollup ------------------------------------------------------------------

TEST(UVGenClass, IsABuiltInClassWhoseRollupBindsEveryParameter) {
  ClassDesc2* cd = GetDefaultUVGenDesc();
  EXPECT_OK(hostrt::CheckClass(cd));  // its template binds every control
  hostrt::ClassDirectory dir;
  EXPECT_OK(dir.AddBuiltinClasses());
  EXPECT_EQ(dir.Find(UVGEN_CLASS_ID, DefaultUVGen::kClassID), cd);
  EXPECT_EQ(cd->IsPublic(), 0);
  EXPECT_EQ(cd->HInstance(), hostrt::HostInstance());
  EXPECT_STREQ(cd->ClassName(), L"UVW Coordinates");

  // The pointer is taken as the base class first and then cast down, so that its address is
  // adjusted correctly if the base does not lie at the start of the object.
  auto* gen = static_cast<DefaultUVGen*>(static_cast<Animatable*>(cd->Create()));
  ASSERT_NE(gen, nullptr);
  MSTR name;
  gen->GetClassName(name);
  EXPECT_EQ(name, L"UVW Coordinates");
  EXPECT_EQ(gen->SubAnim(0), gen->GetParamBlock(0));
  EXPECT_EQ(gen->SubAnimName(0), L"Coordinates");
  // The class has one block, with ID 0; asking for any other ID must give null and not fall back
  // to the first.
  EXPECT_EQ(gen->GetParamBlockByID(0), gen->GetParamBlock(0));
  EXPECT_EQ(gen->GetParamBlockByID(1), nullptr);
  gen->DeleteThis();
}

TEST_F(UVGenTest, RollupShowsTheGeneratorAndFollowsSetThing) {
  // No Update follows these writes: the rollup is bound to the block, so it shows the block's
  // values and not those last read for evaluation.
  pb->SetValue(p::uTiling, 0, 2.5f);
  pb->SetValue(p::angle, 0, std::numbers::pi_v<float> / 2);
  hostrt::MtlEditor editor;
  ParamDlg* dlg = editor.Open(gen);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(dlg->GetThing(), gen);
  IParamMap2* rollup = editor.FindRollup(L"Coordinates");
  ASSERT_NE(rollup, nullptr);
  EXPECT_TRUE(rollup->Errors().empty());
  EXPECT_EQ(rollup->Block(), pb);
  const hostrt::RollupControl* tiling = rollup->FindControl(1107);  // U tiling edit field
  ASSERT_NE(tiling, nullptr);
  EXPECT_EQ(tiling->floatValue, 2.5f);
  const hostrt::RollupControl* angle = rollup->FindControl(1111);
  ASSERT_NE(angle, nullptr);
  EXPECT_NEAR(angle->floatValue, 90.0f, 1e-4f) << "shown in degrees";

  auto* other = static_cast<DefaultUVGen*>(GetNewDefaultUVGen());
  // The open rollup is pointed at another generator, not rebuilt: the same map pointer is used
  // afterwards, and the tiling field goes from 2.5 to the new generator's default of 1.
  dlg->SetThing(other);
  EXPECT_EQ(dlg->GetThing(), other);
  EXPECT_EQ(rollup->Block(), other->GetParamBlock(0));
  EXPECT_EQ(rollup->FindControl(1107)->floatValue, 1.0f);

  // A change of the shown block redraws that control only.
  const int before = rollup->Redraws(1107);
  other->GetParamBlock(0)->SetValue(p::uTiling, 0, 3.0f);
  EXPECT_EQ(rollup->Redraws(1107), before + 1);
  // This is a total and not a difference, so it also shows that switching generators was not
  // counted as a redraw of the angle field.
  EXPECT_EQ(rollup->Redraws(1111), 0);
  // The dialog still shows the second generator, so it is closed before that generator is deleted.
  editor.Close();
  other->DeleteThis();
}

}  // namespace
