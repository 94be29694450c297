// The two plain host maps: the checkerboard (cells, exact box filter) and the
// PNG image map (layouts, orientation, bilinear repeat, slope bump, errors),
// both through their own UV generators.
#include <gtest/gtest.h>
#ifdef HOST_WITH_PNG
#include <png.h>
#endif

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "standin/core/heap.h"
#include "standin/core/sample_context.h"
#include "standin/maps/bitmap_map.h"
#include "standin/maps/checker_map.h"
#include "standin/maps/uvgen.h"
#include "standin/modules/module_loader.h"
#include "tests/allocation_counter.h"
#include "tests/expect_ok.h"

namespace fs = std::filesystem;

namespace {

// The gap between 1 and the next float, about 1.19e-7. The tolerances below are small multiples of
// it, so they allow for rounding and little else.
constexpr float kEps = std::numeric_limits<float>::epsilon();

/// A shading context at (u, v) on channel 1 with a flat basis.
hostrt::SampleContext At(float u, float v, float du = 0, float dv = 0) {
  // A zero du and dv makes the footprint a point, so a caller that leaves them out gets the
  // unfiltered value. Tests of filtering and of bump pass a footprint of their own.
  hostrt::SampleContext sc;
  sc.SetUVW(1, Point3(u, v, 0), Point3(du, dv, 0));
  sc.SetBumpBasis(1, Point3(1, 0, 0), Point3(0, 1, 0));
  return sc;
}

void ExpectColorNear(AColor got, AColor want, float tol, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tol) << what;
  EXPECT_NEAR(got.g, want.g, tol) << what;
  EXPECT_NEAR(got.b, want.b, tol) << what;
  EXPECT_NEAR(got.a, want.a, tol) << what;
}

TEST(HostMapClasses, AreBuiltInTwoDimensionalMaps) {
  hostrt::ClassDirectory dir;
  EXPECT_OK(dir.AddBuiltinClasses());
  for (ClassDesc2* cd : {GetCheckerMapDesc(), GetBitmapMapDesc()}) {
    EXPECT_EQ(dir.Find(TEXMAP_CLASS_ID, cd->ClassID()), cd);
    EXPECT_EQ(cd->IsPublic(), 1);
    EXPECT_STREQ(cd->Category(), TEXMAP_CAT_2D);
    // Create returns a void pointer, which is taken as an Animatable first and then cast down to
    // Texmap. Going straight to Texmap would skip any pointer adjustment between the two types.
    auto* map = static_cast<Texmap*>(static_cast<Animatable*>(cd->Create()));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->ClassID(), cd->ClassID());
    EXPECT_NE(map->GetTheUVGen(), nullptr);
    map->DeleteThis();
  }
}

// ---- Checker ------------------------------------------------------------------------

class CheckerTest : public ::testing::Test {
 protected:
  // Each test gets a new map with the default colours, divisions and generator, and may change
  // them freely. TearDown releases it, so a test must not delete it.
  void SetUp() override { checker = new CheckerMap(); }
  void TearDown() override { checker->DeleteThis(); }
  CheckerMap* checker = nullptr;
};

TEST_F(CheckerTest, TwoByTwoCellsOfBlackAndWhite) {
  EXPECT_EQ(checker->Divisions(), 2);
  struct Case {
    float u, v;
    float grey;
  };
  // A cell is black when its column and row add up to an even number. An edge belongs to the cell
  // above it, so u 0.5 is in column 1 and gives white at v 0. Coordinates outside the tile repeat:
  // u 1.25 reads as 0.25 (black) and u -0.25 as 0.75 (white).
  for (Case c :
       {Case{0.25f, 0.25f, 0}, Case{0.75f, 0.25f, 1}, Case{0.25f, 0.75f, 1}, Case{0.75f, 0.75f, 0},
        Case{1.25f, 0.25f, 0}, Case{-0.25f, 0.25f, 1}, Case{0.5f, 0.0f, 1}, Case{0.0f, 0.0f, 0}}) {
    hostrt::SampleContext sc = At(c.u, c.v);
    EXPECT_EQ(checker->EvalColor(sc), AColor(c.grey, c.grey, c.grey, 1)) << c.u << "," << c.v;
    // The expected mean is summed and scaled in a fixed order because the comparison is exact.
    // Another order or a division by 3 could round differently.
    EXPECT_EQ(checker->EvalMono(sc), ((c.grey + c.grey) + c.grey) * 0.33333334f);
  }
}

TEST_F(CheckerTest, ColoursDivisionsAndTheUVGeneratorShapeTheBoard) {
  checker->SetColors(Color(1, 0, 0), Color(0, 0, 1));
  checker->SetDivisions(4);
  // With four divisions, u 0.3 gives 1.2 and v 0.1 gives 0.4, hence column 1 and row 0. The sum is
  // odd, so the second colour, blue, is expected.
  hostrt::SampleContext sc = At(0.3f, 0.1f);  // cell (1, 0)
  EXPECT_EQ(checker->EvalColor(sc), AColor(0, 0, 1, 1));
  // A count below 1 is held to 1. The single cell then covers the whole tile in the first colour,
  // so the same point turns from blue to red.
  checker->SetDivisions(0);
  EXPECT_EQ(checker->Divisions(), 1);
  EXPECT_EQ(checker->EvalColor(sc), AColor(1, 0, 0, 1));

  // Tiling 2 through the generator doubles the cells along u.
  checker->SetDivisions(2);
  // The tiling is a parameter of the generator's own block, not of the checker. Each test that
  // changes such a parameter calls Update before it evaluates again.
  IParamBlock2* pb = checker->GetTheUVGen()->GetParamBlock(0);
  pb->SetValue(uvgen_param::uTiling, 0, 2.0f);
  Interval valid = FOREVER;
  checker->Update(0, valid);
  // Without the tiling, u 0.3 would lie in column 0 of the two and give red, so blue shows that
  // the new value reached the evaluation.
  sc = At(0.3f, 0.1f);  // board u 0.6: cell (1, 0)
  EXPECT_EQ(checker->EvalColor(sc), AColor(0, 0, 1, 1));
}

TEST_F(CheckerTest, FilteringBlendsByTheShareOfEachColour) {
  struct Case {
    float u, v, du, dv;
    float white;  // share of Color2
  };
  // The footprint is du wide and dv high, centred on (u, v). In the fifth case it runs from 0.3 to
  // 0.8 along u; the part from 0.5 to 0.8 is white, which is 0.3 / 0.5 = 0.6. Along v it stays
  // within the bottom row, from 0.125 to 0.375.
  const Case cases[] = {
      {0.25f, 0.25f, 0.25f, 0.25f, 0.0f},  // inside one black cell
      {0.5f, 0.25f, 0.25f, 0.25f, 0.5f},   // straddles a vertical edge
      {0.5f, 0.5f, 0.25f, 0.25f, 0.5f},    // centred on a corner
      {0.5f, 0.25f, 0.125f, 0.0f, 0.5f},   // a footprint with no height
      {0.55f, 0.25f, 0.5f, 0.25f, 0.6f},   // 0.3 white of 0.5 width
      {0.5f, 0.5f, 1.0f, 1.0f, 0.5f},      // the whole tile
  };
  for (const Case& c : cases) {
    hostrt::SampleContext sc = At(c.u, c.v, c.du, c.dv);
    const AColor got = checker->EvalColor(sc);
    // The shares come from several float operations on inputs such as 0.55 that have no exact
    // float, so the comparison allows about 1e-6 instead of asking for equality.
    ExpectColorNear(got, AColor(c.white, c.white, c.white, 1), 8 * kEps,
                    std::to_string(c.u) + "," + std::to_string(c.v));
  }
}

TEST_F(CheckerTest, IsFlatAndHonoursDoMaps) {
  // The point sits on a corner where all four cells meet, with a footprint across it. Even there,
  // where the colour changes, the bump must be exactly zero.
  hostrt::SampleContext sc = At(0.5f, 0.5f, 0.1f, 0.1f);
  EXPECT_EQ(checker->EvalNormalPerturb(sc), Point3(0, 0, 0));
  sc.doMaps = FALSE;
  // With maps off the alpha is 0 too, which tells this result from a black cell, whose alpha is 1.
  EXPECT_EQ(checker->EvalColor(sc), AColor(0, 0, 0, 0));
  EXPECT_EQ(checker->EvalMono(sc), 0.0f);
}

TEST_F(CheckerTest, ForwardsItsUVGeneratorAndClonesIt) {
  UVGen* gen = checker->GetTheUVGen();
  ASSERT_NE(gen, nullptr);
  // The generator is the map's one reference, at index 0, so code that walks the references meets
  // the same object that GetTheUVGen returns.
  EXPECT_EQ(checker->GetReference(0), gen);
  EXPECT_EQ(checker->NumRefs(), 1);
  EXPECT_EQ(checker->SuperClassID(), TEXMAP_CLASS_ID);
  EXPECT_EQ(checker->ClassID(), CheckerMap::kClassID);
  EXPECT_EQ(checker->GetTextureTiling(), U_WRAP | V_WRAP);
  EXPECT_EQ(checker->Requirements(0), MTLREQ_UV | MTLREQ_BUMPUV);

  // Colours and divisions are moved away from their defaults before cloning, or a clone that
  // copied nothing would pass as well.
  checker->SetColors(Color(1, 0, 0), Color(0, 1, 0));
  checker->SetDivisions(3);
  RemapDir remap;
  auto* copy = static_cast<CheckerMap*>(checker->Clone(remap));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Color1(), Color(1, 0, 0));
  EXPECT_EQ(copy->Color2(), Color(0, 1, 0));
  EXPECT_EQ(copy->Divisions(), 3);
  ASSERT_NE(copy->GetTheUVGen(), nullptr);
  EXPECT_NE(copy->GetTheUVGen(), gen) << "the copy has a clone of the generator";
  // With three divisions u 0.5 falls in column 1 and v 0.2 in row 0, so both maps should give the
  // second colour, green.
  hostrt::SampleContext sc = At(0.5f, 0.2f);
  EXPECT_EQ(copy->EvalColor(sc), checker->EvalColor(sc));
  // This copy is not known to the fixture, so the test releases it. The original must still work
  // afterwards, as the Reset checks below use it.
  copy->DeleteThis();

  checker->Reset();
  EXPECT_EQ(checker->Color1(), Color(0, 0, 0));
  EXPECT_EQ(checker->Color2(), Color(1, 1, 1));
  EXPECT_EQ(checker->Divisions(), CheckerMap::kDefaultDivisions);
}

// ---- Bitmap ------------------------------------------------------------------------

#ifdef HOST_WITH_PNG

/// A fresh directory for the test's files, removed afterwards.
class BitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name is part of the path because several tests write a file called ramp.png, and
    // they must not meet in one directory.
    dir = fs::temp_directory_path() /
          ("host_maps_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
           "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override {
    for (BitmapMap* m : maps) m->DeleteThis();
    fs::remove_all(dir);
  }

  /// Writes `pixels` (rows from the top) with libpng's simplified writer.
  std::string Write(const std::string& name, png_uint_32 format, int w, int h, const void* pixels,
                    const void* colormap = nullptr, int colormapEntries = 0) {
    // libpng wants the structure zeroed and its version set before any other use. In the write
    // call below, the first 0 keeps 16-bit formats at 16 bits and the second says the rows are
    // packed without padding.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = format;
    image.colormap_entries = static_cast<png_uint_32>(colormapEntries);
    const std::string path = (dir / name).string();
    // A function that returns a value cannot use the ASSERT macros, so a failed write is recorded
    // here and the path is returned all the same.
    EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, colormap), 0)
        << image.message;
    return path;
  }

  BitmapMap* Load(const std::string& path) {
    const base::Expected<BitmapMap*> m = BitmapMap::Load(path);
    EXPECT_OK(m);
    // The failure is already recorded at this point. Callers get null and check it with ASSERT_NE
    // before they touch the map.
    if (!m) return nullptr;
    maps.push_back(*m);
    return *m;
  }

  /// A 4 x 1 image whose grey value rises by 0.25 per texel, 8-bit RGB.
  BitmapMap* Ramp() {
    // The four texel centres lie at u 0.125, 0.375, 0.625 and 0.875, and neighbours differ by
    // 64/255. The expected values of the tests that use the ramp rest on these numbers.
    const uint8_t px[] = {0, 0, 0, 64, 64, 64, 128, 128, 128, 192, 192, 192};
    return Load(Write("ramp.png", PNG_FORMAT_RGB, 4, 1, px));
  }

  fs::path dir;
  // Maps that TearDown releases. A test that creates or clones a map adds it here and must not
  // delete it as well, or it would be deleted twice.
  std::vector<BitmapMap*> maps;
};

TEST_F(BitmapTest, ReadsEachLayoutAsStored) {
  // 8-bit RGBA.
  const uint8_t rgba[] = {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40};
  // Texel counts rows from the top of the file, so (0, 1) is the third group of bytes. That texel
  // keeps its blue although its alpha is 0: colours are not multiplied by alpha.
  BitmapMap* m = Load(Write("rgba.png", PNG_FORMAT_RGBA, 2, 2, rgba));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Width(), 2);
  EXPECT_EQ(m->Height(), 2);
  EXPECT_EQ(m->Texel(0, 0), AColor(1, 0, 0, 1));
  EXPECT_EQ(m->Texel(1, 0), AColor(0, 1, 0, 128 / 255.0f));
  EXPECT_EQ(m->Texel(0, 1), AColor(0, 0, 1, 0));
  EXPECT_EQ(m->Texel(1, 1), AColor(10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 40 / 255.0f));

  // 16-bit grey: grey RGB, alpha 1, values / 65535.
  const uint16_t grey16[] = {0, 1, 32768, 65535};
  // The value 1 would be lost if the samples were cut to 8 bits, and 32768 would move if a gamma
  // curve were applied.
  m = Load(Write("grey16.png", PNG_FORMAT_LINEAR_Y, 4, 1, grey16));
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 4; ++i) {
    const float g = grey16[i] / 65535.0f;
    EXPECT_EQ(m->Texel(i, 0), AColor(g, g, g, 1)) << i;
  }

  // Palette with transparency: the colours, alpha from the palette.
  const uint8_t palette[] = {255, 255, 0, 255, 0, 0, 0, 64};
  const uint8_t indices[] = {1, 0, 0, 1};
  // Entry 0 is opaque yellow and entry 1 is black with alpha 64. The first row holds the indices 1
  // and 0, so its left texel is the translucent black one.
  m = Load(Write("palette.png", PNG_FORMAT_RGBA_COLORMAP, 2, 2, indices, palette, 2));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Texel(0, 0), AColor(0, 0, 0, 64 / 255.0f));
  EXPECT_EQ(m->Texel(1, 0), AColor(1, 1, 0, 1));
}

TEST_F(BitmapTest, TheFilesFirstRowIsTheTopOfTheTile) {
  const uint8_t px[] = {255, 0, 0, 0, 0, 255};  // red row above a blue row
  BitmapMap* m = Load(Write("rows.png", PNG_FORMAT_RGB, 1, 2, px));
  ASSERT_NE(m, nullptr);
  // With two rows the texel centres lie at v 0.75 and 0.25. Sampling there gives one row's colour
  // unmixed, so the exact comparisons hold.
  hostrt::SampleContext top = At(0.5f, 0.75f), bottom = At(0.5f, 0.25f);
  EXPECT_EQ(m->EvalColor(top), AColor(1, 0, 0, 1));
  EXPECT_EQ(m->EvalColor(bottom), AColor(0, 0, 1, 1));
}

TEST_F(BitmapTest, InterpolatesBilinearlyAndRepeats) {
  BitmapMap* m = Ramp();
  ASSERT_NE(m, nullptr);
  struct Case {
    float u, grey;
  };
  // The position in texels is 4u - 0.5. For u 0.25 that is 0.5, halfway between texels 0 and 1: (0
  // + 64) / 2 = 32. For u 0 it is -0.5, halfway between the last texel and the first: (192 + 0) /
  // 2 = 96.
  const Case cases[] = {
      {0.125f, 0 / 255.0f},                                                 // texel centres
      {0.375f, 64 / 255.0f}, {0.875f, 192 / 255.0f}, {0.25f, 32 / 255.0f},  // halfway
      {0.0f, 96 / 255.0f},                           // across the edge: last and first
      {1.0f, 96 / 255.0f},   {-0.875f, 0 / 255.0f},  // repeats
      {3.375f, 64 / 255.0f},
  };
  for (const Case& c : cases) {
    hostrt::SampleContext sc = At(c.u, 0.5f);
    ExpectColorNear(m->EvalColor(sc), AColor(c.grey, c.grey, c.grey, 1), 2 * kEps,
                    std::to_string(c.u));
    EXPECT_NEAR(m->EvalMono(sc), c.grey, 2 * kEps);
  }
  // NaN and infinity have no place in the image, and converting them to an integer index would be
  // undefined, so the result is the transparent black of a map that has nothing to show.
  EXPECT_EQ(m->Bilinear(std::numeric_limits<float>::quiet_NaN(), 0.5f), AColor(0, 0, 0, 0));
  EXPECT_EQ(m->Bilinear(std::numeric_limits<float>::infinity(), 0.5f), AColor(0, 0, 0, 0));
}

TEST_F(BitmapTest, BumpsTowardsBrighterTexels) {
  BitmapMap* m = Ramp();
  ASSERT_NE(m, nullptr);
  // Between texel centres 0.375 and 0.625 the intensity rises by 64/255 over
  // a quarter of the tile: a slope of 4 x 64/255 per UV unit along +u.
  hostrt::SampleContext sc = At(0.5f, 0.5f, 0.01f, 0.01f);
  // The two basis vectors point along different axes, so each slope can be read on its own: the
  // one along u appears in z, doubled by the vector's length, and the one along v in x. Neither
  // vector has a y part, so y is exactly 0.
  sc.SetBumpBasis(1, Point3(0, 0, 2), Point3(1, 0, 0));
  const Point3 n = m->EvalNormalPerturb(sc);
  const float slope = 4 * 64 / 255.0f;
  EXPECT_NEAR(n.z, 2 * slope * BitmapMap::kBumpScale, 1e-5f);
  EXPECT_NEAR(n.x, 0.0f, 1e-6f) << "no slope along v";
  EXPECT_EQ(n.y, 0.0f);

  // Turned by 180 degrees the map falls along +u.
  IParamBlock2* pb = m->GetTheUVGen()->GetParamBlock(0);
  // The angle is in radians, and acos(-1) is pi. After the half turn the sample still lies between
  // the same two texels, so the slope keeps its size and changes its sign.
  pb->SetValue(uvgen_param::angle, 0, std::acos(-1.0f));
  Interval valid = FOREVER;
  m->Update(0, valid);
  EXPECT_NEAR(m->EvalNormalPerturb(sc).z, -2 * slope * BitmapMap::kBumpScale, 1e-5f);
}

TEST_F(BitmapTest, EvaluationHonoursDoMapsAndAllocatesNothing) {
  BitmapMap* m = Ramp();
  ASSERT_NE(m, nullptr);
  hostrt::SampleContext sc = At(0.3f, 0.6f, 0.01f, 0.01f);
  // The count is taken before the first evaluation, so a buffer allocated once on first use would
  // show too. Keep checks and messages out of the loop, as they may allocate themselves.
  const long before = AllocationCount();
  for (int i = 0; i < 100; ++i) {
    (void)m->EvalColor(sc);
    (void)m->EvalMono(sc);
    (void)m->EvalNormalPerturb(sc);
  }
  EXPECT_EQ(AllocationCount(), before);
  sc.doMaps = FALSE;
  EXPECT_EQ(m->EvalColor(sc), AColor(0, 0, 0, 0));
  EXPECT_EQ(m->EvalMono(sc), 0.0f);
  EXPECT_EQ(m->EvalNormalPerturb(sc), Point3(0, 0, 0));
}

// Evaluation only reads the map and its generator: threads sharing them get
// what one thread gets (and the thread sanitizer build sees no race).
TEST_F(BitmapTest, ThreadsEvaluateTheSameMapAlike) {
  BitmapMap* m = Ramp();
  ASSERT_NE(m, nullptr);
  IParamBlock2* pb = m->GetTheUVGen()->GetParamBlock(0);
  // The rotation and the tiling make the generator's transform matter in the comparison. They are
  // set, and Update is called, before any thread starts; after that the map is only evaluated.
  pb->SetValue(uvgen_param::angle, 0, 0.5f);
  pb->SetValue(uvgen_param::uTiling, 0, 3.0f);
  Interval valid = FOREVER;
  m->Update(0, valid);

  constexpr int kPoints = 256;
  // Each point gets a context of its own, local to the loop, so threads running this share the map
  // and write to nothing in common. The caller must size both vectors to kPoints, since results
  // are stored by index.
  auto evaluate = [m](std::vector<AColor>& colours, std::vector<Point3>& bumps) {
    for (int i = 0; i < kPoints; ++i) {
      // u moves in steps of 1/256 while v cycles through 16 levels: point 17 is at u 17/256 and v
      // 1/16.
      hostrt::SampleContext sc = At(float(i) / kPoints, float(i % 16) / 16, 0.004f, 0.004f);
      colours[i] = m->EvalColor(sc);
      bumps[i] = m->EvalNormalPerturb(sc);
    }
  };
  std::vector<AColor> colours(kPoints);
  std::vector<Point3> bumps(kPoints);
  // This run on one thread gives the reference results, before the others start.
  evaluate(colours, bumps);

  constexpr int kThreads = 4;
  // All result vectors have their full size before the threads start. The threads hold references
  // into them, which a later growth would invalidate.
  std::vector<std::vector<AColor>> threadColours(kThreads, std::vector<AColor>(kPoints));
  std::vector<std::vector<Point3>> threadBumps(kThreads, std::vector<Point3>(kPoints));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back(evaluate, std::ref(threadColours[t]), std::ref(threadBumps[t]));
  // Joining comes before the comparison, so that all writes are finished and visible to this
  // thread.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    // Equality is exact: the same inputs through the same operations must give the same floats,
    // whichever thread runs them.
    EXPECT_EQ(threadColours[t], colours) << t;
    EXPECT_EQ(threadBumps[t], bumps) << t;
  }
}

TEST_F(BitmapTest, CloneSharesTheImageAndClonesTheGenerator) {
  BitmapMap* m = Ramp();
  ASSERT_NE(m, nullptr);
  RemapDir remap;
  auto* copy = static_cast<BitmapMap*>(m->Clone(remap));
  ASSERT_NE(copy, nullptr);
  // The copy goes to the fixture before the checks, so it is released even if one of them fails.
  maps.push_back(copy);
  EXPECT_EQ(copy->Path(), m->Path());
  EXPECT_EQ(copy->Width(), 4);
  EXPECT_NE(copy->GetTheUVGen(), m->GetTheUVGen());
  hostrt::SampleContext sc = At(0.3f, 0.6f);
  EXPECT_EQ(copy->EvalColor(sc), m->EvalColor(sc));
}

TEST_F(BitmapTest, AMapWithoutAnImageIsTransparentAndFlat) {
  // A map made by the class descriptor has a generator but no image yet. Its colour must be fully
  // transparent, not opaque black.
  auto* m = static_cast<BitmapMap*>(static_cast<Animatable*>(GetBitmapMapDesc()->Create()));
  ASSERT_NE(m, nullptr);
  maps.push_back(m);
  hostrt::SampleContext sc = At(0.3f, 0.6f);
  EXPECT_EQ(m->EvalColor(sc), AColor(0, 0, 0, 0));
  EXPECT_EQ(m->EvalNormalPerturb(sc), Point3(0, 0, 0));
}

/// `pixels` (8-bit RGB, rows from the top) as PNG bytes, interlaced or not,
/// through libpng's full writer (the simplified one writes no interlace).
/// Everything with a destructor is made before libpng may jump.
std::string PngBytes(int w, int h, const std::vector<uint8_t>& pixels, bool interlaced) {
  std::string out;
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  // libpng's row pointers are not const, hence the cast. Starting the product with a size_t keeps
  // the offset from being computed in int.
  for (int y = 0; y < h; ++y)
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(pixels.data()) + size_t{3} * w * y;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handler given, libpng reports an error on stderr and jumps back to this point,
  // where the writer is released and an empty string returned.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "libpng could not write the image";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  // The string is handed over as the writer's I/O pointer. libpng calls the function with one
  // piece of output at a time, and each is appended in order.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), 8,
               PNG_COLOR_TYPE_RGB, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  // The header and the rows must be set before this call, which writes the whole image and runs
  // the passes of an interlaced one itself.
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// An image held in memory reads band by band, through every pass of an
// interlaced one, to the same texels; once told to stop, the read gives up
// and the map keeps its image.
TEST_F(BitmapTest, DecodesInBandsAndStopsWhenTold) {
  const int w = 3, h = 700;  // bands of rows, and a part band
  std::vector<uint8_t> pixels(size_t{3} * w * h);
  // 251 is prime and a row is 9 bytes, so two rows are equal only when they lie a multiple of 251
  // rows apart. A row stored in a nearby wrong place is therefore noticed.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 % 251);
  auto* m = static_cast<BitmapMap*>(static_cast<Animatable*>(GetBitmapMapDesc()->Create()));
  ASSERT_NE(m, nullptr);
  maps.push_back(m);
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
    // The bytes come from memory and no file of this name exists; the name serves for messages and
    // for Path. The second round decodes into the map that already holds the first image.
    ASSERT_OK(m->Decode(PngBytes(w, h, pixels, interlaced), "rows.png"));
    ASSERT_EQ(m->Width(), w);
    ASSERT_EQ(m->Height(), h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = &pixels[(size_t{3} * w * y) + 3 * x];
        // A fatal check stops at the first wrong texel, where a plain one could report up to 2100
        // of them.
        ASSERT_EQ(m->Texel(x, y), AColor(p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, 1))
            << x << ", " << y;
      }
    }
  }
  // The flag is set before decoding begins, so the outcome does not depend on timing.
  const std::atomic<bool> stop{true};
  const std::vector<uint8_t> black(pixels.size(), 0);
  const base::Status stopped = m->Decode(PngBytes(w, h, black, false), "black.png", &stop);
  EXPECT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "cannot read PNG 'black.png': stopped");
  EXPECT_EQ(m->Path(), "rows.png");
  // The earlier image has (21, 28, 35) here, from bytes 3 to 5 of the pattern. Black would mean
  // that the stopped read had replaced it.
  EXPECT_NE(m->Texel(1, 0), AColor(0, 0, 0, 1));
}

// Bad files give a message naming the file and the fault, no map, and leave
// nothing allocated behind.
TEST_F(BitmapTest, BadFilesAreRefusedWithAMessage) {
  const uint8_t px[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::string good = Write("good.png", PNG_FORMAT_RGB, 2, 2, px);
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto writeBytes = [&](const std::string& name, const std::string& content) {
    const std::string path = (dir / name).string();
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the path is used.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  };
  struct Case {
    std::string path, expected;
  };
  // The empty and the text file lack the PNG signature. The truncated and the corrupt one keep it
  // and fail later, inside the decoder; the corrupt one keeps 16 bytes, which are the signature
  // and the length and type of the first chunk. A directory exists but cannot be read as a file.
  const Case cases[] = {
      {(dir / "missing.png").string(), "cannot open"},
      {dir.string(), "cannot read"},
      {writeBytes("empty.png", ""), "is not a PNG file"},
      {writeBytes("text.png", "hello, world, this is text"), "is not a PNG file"},
      {writeBytes("truncated.png", bytes.substr(0, bytes.size() / 2)), "cannot read PNG"},
      {writeBytes("corrupt.png", bytes.substr(0, 16) + std::string(bytes.size() - 16, 'x')),
       "cannot read PNG"},
  };
  // Taken after the files are written, so that the difference at the end comes from the refused
  // loads.
  const long live = hostrt::LiveAllocations();
  for (const Case& c : cases) {
    const base::Expected<BitmapMap*> m = BitmapMap::Load(c.path);
    const std::string& error = m.message();
    EXPECT_FALSE(m.ok()) << c.path;
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << "names the file: " << error;
  }
  EXPECT_EQ(hostrt::LiveAllocations(), live);

  // A map that fails to read another file keeps its image.
  BitmapMap* m = Load(good);
  ASSERT_NE(m, nullptr);
  // The missing file serves again, this time on a map that already has an image. Path and texels
  // must both still be those of the good file.
  EXPECT_FALSE(m->Read(cases[0].path).ok());
  EXPECT_EQ(m->Path(), good);
  EXPECT_EQ(m->Texel(0, 0), AColor(1 / 255.0f, 2 / 255.0f, 3 / 255.0f, 1));
}

#else

// A runtime built without libpng (the Windows build) refuses every file,
// naming it and why, and leaves nothing allocated behind.
TEST(BitmapMap, ABuildWithoutPngRefusesEveryFile) {
  const long live = hostrt::LiveAllocations();
  const base::Expected<BitmapMap*> m = BitmapMap::Load("any.png");
  EXPECT_FALSE(m.ok());
  // The whole message is compared. It blames the build, not the absence of the file, though the
  // test creates no any.png.
  EXPECT_EQ(m.message(), "cannot read 'any.png': this build has no PNG support");
  EXPECT_EQ(hostrt::LiveAllocations(), live);
}

#endif  // HOST_WITH_PNG

}  // namespace
