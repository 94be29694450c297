// The bake in runs of samples through the map's query, held to the map's
// outputs asked one sample at a time as a host renderer asks them: every
// output bit for bit, with sub-maps on and off (the checker and a bitmap),
// under UV generators that turn, tile, mirror or show the tile once.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "standin/core/sample_context.h"
#include "standin/maps/uvgen.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/session.h"

namespace {

namespace fs = std::filesystem;
using grazel::BakeOutput;
using grazel::GrazelMap;

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

/// The bake of `output` pixel by pixel through the map's outputs, each
/// sample's context as the bake documents it.
std::vector<float> HostBake(const GrazelMap& source, BakeOutput output, int w, int h, int n,
                            float a) {
  Texmap& map = source.texmap();
  const float du = static_cast<float>(1.0 / (w * std::sqrt(static_cast<double>(n))));
  const float dv = static_cast<float>(1.0 / (h * std::sqrt(static_cast<double>(n))));
  const int channels = grazel::OutputChannels(output);
  std::vector<float> pixels;
  hostrt::SampleContext sc;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (int k = 0; k < n; ++k) {
        double ox, oy;
        grazel::SampleOffset(k, n, ox, oy);
        const float u = static_cast<float>((x + ox) / w);
        const float v = static_cast<float>((static_cast<double>(h) - y - oy) / h);
        grazel::SetTileContext(sc, u, v, du, dv);
        float s[4] = {0, 0, 0, 0};
        switch (output) {
          case BakeOutput::kColor: {
            const AColor c = map.EvalColor(sc);
            s[0] = c.r, s[1] = c.g, s[2] = c.b, s[3] = c.a;
            break;
          }
          case BakeOutput::kMono:
            s[0] = map.EvalMono(sc);
            break;
          case BakeOutput::kCoverage:
          case BakeOutput::kHeight:
          case BakeOutput::kMask: {
            Point2 uv, duv;
            map.GetTheUVGen()->GetUV(sc, uv, duv);
            const float c = source.query().Coverage(uv.x, uv.y);
            s[0] = output == BakeOutput::kMask ? 1.0f - c : c;
            break;
          }
          case BakeOutput::kBump:
          case BakeOutput::kNormal: {
            const Point3 p = map.EvalNormalPerturb(sc);
            const Point3 q =
                output == BakeOutput::kBump ? p : Normalize(Point3(-a * p.x, -a * p.y, 1.0f));
            s[0] = q.x, s[1] = q.y, s[2] = q.z;
            break;
          }
        }
        for (int c = 0; c < 4; ++c) sum[c] += s[c];
      }
      if (output == BakeOutput::kNormal) {
        const Point3 m = Normalize(Point3(sum[0], sum[1], sum[2]));
        for (float c : {m.x, m.y, m.z}) pixels.push_back(c * 0.5f + 0.5f);
      } else {
        for (int c = 0; c < channels; ++c) pixels.push_back(sum[c] / static_cast<float>(n));
      }
    }
  }
  return pixels;
}

/// Pixels that differ in any bit.
int Differ(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return -1;
  int differ = 0;
  for (size_t i = 0; i < got.size(); ++i) differ += Bits(got[i]) != Bits(want[i]);
  return differ;
}

class BakeRuns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new grazel::HostSession();
    const base::Status loaded = session->Load(GRAZEL_BIN_DIR "/grazel.dlt");
    ASSERT_TRUE(loaded) << loaded.message();
    // A 5 x 3 image in strong colours, alpha falling across it, so that the
    // bitmap's colours, alphas and filtering all reach the blend.
    image = fs::temp_directory_path() / ("grazel_bake_runs_" + std::to_string(getpid()) + ".png");
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 5, png.height = 3;
    png.format = PNG_FORMAT_RGBA;
    std::vector<png_byte> pixels;
    for (int i = 0; i < 15; ++i)
      pixels.insert(pixels.end(),
                    {static_cast<png_byte>(i * 17), static_cast<png_byte>(255 - i * 9),
                     static_cast<png_byte>((i * 77) % 256), static_cast<png_byte>(255 - i * 12)});
    ASSERT_NE(png_image_write_to_file(&png, image.c_str(), 0, pixels.data(), 0, nullptr), 0);
  }
  static void TearDownTestSuite() {
    fs::remove(image);
    delete session;
    session = nullptr;
  }

  static GrazelMap Make() {
    base::Expected<GrazelMap> map = session->NewMap();
    EXPECT_TRUE(map) << map.message();
    return std::move(map).value();
  }
  static void Set(GrazelMap& map, const std::string& assignment) {
    std::vector<std::string> warnings;
    const base::Status set = grazel::ApplySet(map.texmap(), assignment, 0, warnings);
    ASSERT_TRUE(set) << set.message();
  }
  static void SubMap(GrazelMap& map, int slot, const std::string& source) {
    base::Expected<grazel::HostPtr<ReferenceTarget>> m = grazel::MakeSubMap(*session, source);
    ASSERT_TRUE(m) << m.message();
    map.texmap().SetSubTexmap(slot, static_cast<Texmap*>(m->release()));
  }

  static grazel::HostSession* session;
  static fs::path image;
};

grazel::HostSession* BakeRuns::session = nullptr;
fs::path BakeRuns::image;

// Every output, alone and all at once, in runs and one sample at a time,
// against the host's calls: a field wide enough that many samples lie in
// the blend band, on an image whose tiles are cut at its edges and whose
// pixels (3 samples) straddle the runs, on one whose footprint is a power
// of two (4 samples), where the bump's points, foreseen from a sample's,
// are where the default generator asks (elsewhere, and under the other
// generators, the foresight misses and the runs ask again), and with more
// samples a pixel than a tile's table of positions holds.
TEST_F(BakeRuns, EveryOutputIsTheHostsSampleBySample) {
  struct Case {
    const char* name;
    const char* map1;  // sub-map sources: "checker", "bitmap" (the test's image), "" for none
    const char* map2;
    std::vector<std::string> sets;  // the map's and its UV generator's
  };
  const Case cases[] = {
      {"colours alone", "", "", {}},
      {"checker as Map 1", "checker", "", {"color2=0.2,0.9,0.4"}},
      {"checker as Map 2", "", "checker", {}},
      {"bitmap and checker", "bitmap", "checker", {}},
      {"sub-maps present, flags off", "checker", "", {"map1Enabled=off", "map2Enabled=off"}},
      {"turned and tiled", "", "", {"coords.angle=30", "coords.uTiling=2", "coords.vOffset=0.1"}},
      {"mirrored, with the checker", "checker", "", {"coords.uMirror=on", "coords.uTiling=3"}},
      {"the tile shown once", "", "", {"coords.uWrap=off", "coords.uOffset=0.3"}},
      {"shown once, with sub-maps", "checker", "", {"coords.vWrap=off", "coords.vOffset=-0.2"}},
      // Cells of many short entries, where the bump's points share each
      // other's cell records, with a sub-map and without.
      {"dense field",
       "",
       "",
       {"numScratches=10000", "minWidth=0.001", "maxWidth=0.002", "layer=off"}},
      {"dense field, checker as Map 2",
       "",
       "checker",
       {"numScratches=10000", "minWidth=0.001", "maxWidth=0.002", "layer=off"}},
  };
  const BakeOutput all[] = {BakeOutput::kColor,  BakeOutput::kMono, BakeOutput::kCoverage,
                            BakeOutput::kHeight, BakeOutput::kMask, BakeOutput::kBump,
                            BakeOutput::kNormal};
  struct Geometry {
    int w, h, n;
  };
  for (const auto [w, h, n] : {Geometry{70, 40, 3}, Geometry{64, 32, 4}, Geometry{10, 3, 40}})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(w) + " x " + std::to_string(h) +
                   ", " + std::to_string(n) + " samples");
      GrazelMap map = Make();
      for (const char* s :
           {"numScratches=300", "minWidth=0.01", "maxWidth=0.03", "layer=on", "color1=0.9,0.1,0.3"})
        Set(map, s);
      for (const std::string& s : c.sets) Set(map, s);
      for (const auto& [slot, source] : {std::pair{0, c.map1}, std::pair{1, c.map2}})
        if (*source) SubMap(map, slot, std::string(source) == "bitmap" ? image.string() : source);
      map.texmap().gbufID = 7;  // set on the contexts the sub-maps see, as the outputs set it
      map.Update(0);

      grazel::BakeSettings settings;
      settings.samples = n;
      settings.bumpAmount = 2.5f;
      std::vector<grazel::Image> together(std::size(all)), bySample(std::size(all));
      for (size_t i = 0; i < std::size(all); ++i) {
        together[i].Resize(w, h, grazel::OutputChannels(all[i]));
        bySample[i].Resize(w, h, grazel::OutputChannels(all[i]));
      }
      hostrt::SampleContext sc;
      grazel::ForEachTile(grazel::PixelRect{0, 0, w, h}, 2, nullptr,
                          [&](const grazel::PixelRect& rect, hostrt::SampleContext& tsc) {
                            grazel::BakeTile(map, settings, all, rect, tsc, together.data());
                          });
      grazel::BakeSettings one = settings;
      one.bySample = true;
      grazel::BakeTile(map, one, all, grazel::PixelRect{0, 0, w, h}, sc, bySample.data());
      for (size_t i = 0; i < std::size(all); ++i) {
        SCOPED_TRACE(grazel::BakeOutputName(all[i]));
        const std::vector<float> want = HostBake(map, all[i], w, h, n, settings.bumpAmount);
        grazel::BakeSettings alone = settings;
        alone.output = all[i];
        grazel::Image baked;
        grazel::Bake(map, alone, w, h, 3, baked);
        EXPECT_EQ(Differ(baked.pixels, want), 0);
        EXPECT_EQ(Differ(together[i].pixels, want), 0);
        EXPECT_EQ(Differ(bySample[i].pixels, want), 0);
      }
    }
}

// The bands a bake hands out are the whole bake's, in order, whether the
// band writer's thread starts or not (then the caller writes each band
// before it bakes the next), on a pool of one thread or of several.
TEST_F(BakeRuns, BandsAreTheBakesWithOrWithoutTheWritersThread) {
  GrazelMap map = Make();
  Set(map, "numScratches=300");
  map.Update(0);
  const int w = 70, h = 2 * grazel::kBandRows + 40;
  grazel::BakeSettings settings;
  settings.samples = 2;
  grazel::Image whole;
  grazel::Bake(map, settings, w, h, 2, whole);
  const grazel::ThreadStarter failing = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  for (const bool writerStarts : {true, false}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(std::string(writerStarts ? "with" : "without") + " the writer's thread, " +
                   std::to_string(threads) + " threads");
      grazel::ThreadPool pool(threads);
      std::vector<float> joined;
      int next = 0;
      bool onCaller = true;
      const std::thread::id caller = std::this_thread::get_id();
      const base::Status baked = grazel::BakeInBands(
          map, settings, {&settings.output, 1}, w, h, pool,
          [&](const grazel::Image* band) {
            EXPECT_EQ(band->top, next);
            next += band->rows;
            onCaller = onCaller && std::this_thread::get_id() == caller;
            joined.insert(joined.end(), band->pixels.begin(), band->pixels.end());
            return base::Status();
          },
          nullptr, writerStarts ? nullptr : &failing);
      ASSERT_TRUE(baked) << baked.message();
      EXPECT_EQ(next, h);
      EXPECT_EQ(onCaller, !writerStarts);
      EXPECT_EQ(Differ(joined, whole.pixels), 0);
    }
  }
}

// A bake of no outputs is refused, whichever way it is asked, and a tile of
// none bakes nothing (each used to read the first output's image).
TEST_F(BakeRuns, NoOutputsIsRefusedNotACrash) {
  GrazelMap map = Make();
  map.Update(0);
  const grazel::BakeSettings settings;
  const std::span<const BakeOutput> none;
  // (No images either, as a caller that makes one for each output has.)
  const base::Status whole = grazel::Bake(map, settings, none, 64, 64, 2, nullptr);
  EXPECT_EQ(whole.message(), "a bake needs at least one output");
  grazel::ThreadPool pool(2);
  bool sunk = false;
  const base::Status bands =
      grazel::BakeInBands(map, settings, none, 64, 64, pool, [&](const grazel::Image*) {
        sunk = true;
        return base::Status();
      });
  EXPECT_EQ(bands.message(), whole.message());
  EXPECT_FALSE(sunk);
  hostrt::SampleContext sc;
  grazel::BakeTile(map, settings, none, grazel::PixelRect{0, 0, 8, 8}, sc, nullptr);
}

// Version 2 is published beside version 1, which still answers as before.
TEST_F(BakeRuns, TheQueryAnswersBothVersions) {
  GrazelMap map = Make();
  BaseInterface* one = map.texmap().GetInterface(grazel::kGrazelQueryID);
  BaseInterface* two = map.texmap().GetInterface(grazel::kGrazelQuery2ID);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->GetID(), grazel::kGrazelQueryID);
  EXPECT_EQ(two->GetID(), grazel::kGrazelQuery2ID);
  EXPECT_EQ(static_cast<grazel::IGrazelQuery*>(one)->Version(), 1);
  EXPECT_EQ(static_cast<grazel::IGrazelQuery2*>(two)->Version(), 2);
  EXPECT_EQ(static_cast<grazel::IGrazelQuery*>(one)->Count(),
            static_cast<grazel::IGrazelQuery2*>(two)->Count());
  EXPECT_FALSE(static_cast<grazel::IGrazelQuery2*>(two)->SubMapsActive());
}

}  // namespace
