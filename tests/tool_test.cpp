// The grazel program end to end: run as a user would, through the shell,
// with what it writes checked against the plug-in module loaded here as the
// host loads it and evaluated directly.
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pattern/pattern.h"
#include "standin/core/sample_context.h"
#include "standin/maps/checker_map.h"
#include "standin/maps/uvgen.h"
#include "tests/allocation_counter.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/bake/parallel.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/session.h"

namespace fs = std::filesystem;
using grazel::GrazelMap;

namespace {

using namespace grazel;

struct RunResult {
  int status;
  std::string out, err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  return parts;
}

uint32_t Bits(float f) { return std::bit_cast<uint32_t>(f); }
float Float(const std::string& text) { return std::strtof(text.c_str(), nullptr); }

// ---- Images as the program writes them ------------------------------------------

/// An OpenEXR file's float channels, interleaved in the order asked.
std::vector<float> ReadExr(const fs::path& path, const std::vector<const char*>& channels,
                           int& width, int& height) {
  Imf::InputFile file(path.c_str());
  const Imath::Box2i box = file.header().dataWindow();
  width = box.max.x - box.min.x + 1;
  height = box.max.y - box.min.y + 1;
  const size_t n = channels.size();
  std::vector<float> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * n);
  Imf::FrameBuffer frame;
  for (size_t c = 0; c < n; ++c) {
    EXPECT_NE(file.header().channels().findChannel(channels[c]), nullptr) << channels[c];
    frame.insert(channels[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(pixels.data() + c),
                                         sizeof(float) * n, sizeof(float) * n * width));
  }
  file.setFrameBuffer(frame);
  file.readPixels(box.min.y, box.max.y);
  return pixels;
}

/// A PNG file's samples as stored (8 or 16 bits), interleaved.
struct Png {
  int width = 0, height = 0, channels = 0, depth = 0;
  bool srgb = false;
  double gamma = 0;
  std::vector<unsigned> levels;
  std::string record;  // the grazel.bake text, if any
};

/// A 2 x 2 grey PNG that records nothing, by libpng.
void WritePlainPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = image.height = 2;
  image.format = PNG_FORMAT_GRAY;
  const png_byte pixels[4] = {0, 64, 128, 255};
  EXPECT_NE(png_image_write_to_file(&image, path.c_str(), 0, pixels, 0, nullptr), 0);
}

/// libpng's read of the whole file; false when it failed.
bool ReadPngInto(std::FILE* f, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

Png ReadPng(const fs::path& path) {
  Png image;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return image;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = ReadPngInto(f, png, info);
  std::fclose(f);
  if (ok) {
    image.width = static_cast<int>(png_get_image_width(png, info));
    image.height = static_cast<int>(png_get_image_height(png, info));
    image.channels = png_get_channels(png, info);
    image.depth = png_get_bit_depth(png, info);
    image.srgb = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
    png_get_gAMA(png, info, &image.gamma);
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i)
      if (std::string(text[i].key) == "grazel.bake")
        image.record.assign(text[i].text, text[i].itxt_length);
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < image.height; ++y)
      for (int i = 0; i < image.width * image.channels; ++i)
        image.levels.push_back(image.depth == 16 ? (rows[y][2 * i] << 8) | rows[y][2 * i + 1]
                                                 : rows[y][i]);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return image;
}

// ---- The bake, worked out here -----------------------------------------------------

/// Where sample k of n lies in its pixel (x right, y down): ((k + 1/2)/n,
/// R(k) + 2^-(m+1)), R the base-2 radical inverse, 2^m >= n.
void SampleAt(int k, int n, double& x, double& y) {
  double r = 0, bit = 0.5;
  for (unsigned b = static_cast<unsigned>(k); b; b >>= 1, bit *= 0.5)
    if (b & 1) r += bit;
  int m = 0;
  while ((1 << m) < n) ++m;
  x = (k + 0.5) / n;
  y = r + std::ldexp(1.0, -(m + 1));
}

/// The shading context of a point of the flat tile, as the program sets it.
void TileContext(hostrt::SampleContext& sc, float u, float v, float du, float dv) {
  sc.NewPoint();
  sc.SetUVW(1, Point3(u, v, 0), Point3(du, dv, 0));
  sc.SetBumpBasis(1, Point3(1, 0, 0), Point3(0, 1, 0));
  sc.SetPoint(Point3(u, v, 0), Point3(0, 0, 1), Point3(0, 0, -1));
}

/// The bake of `output` of a W x H image, pixel by pixel, as documented.
std::vector<float> ExpectedBake(const GrazelMap& source, const std::string& output, int w, int h,
                                int n, float a = 1.0f) {
  Texmap& map = source.texmap();
  const int channels = output == "color" ? 4 : (output == "bump" || output == "normal") ? 3 : 1;
  const float du = static_cast<float>(1.0 / (w * std::sqrt(static_cast<double>(n))));
  const float dv = static_cast<float>(1.0 / (h * std::sqrt(static_cast<double>(n))));
  std::vector<float> pixels;
  hostrt::SampleContext sc;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float sum[4] = {0, 0, 0, 0};
      for (int k = 0; k < n; ++k) {
        double ox, oy;
        SampleAt(k, n, ox, oy);
        const float u = static_cast<float>((x + ox) / w);
        const float v = static_cast<float>((static_cast<double>(h) - y - oy) / h);
        TileContext(sc, u, v, du, dv);
        float s[4] = {0, 0, 0, 0};
        if (output == "color") {
          const AColor c = map.EvalColor(sc);
          s[0] = c.r, s[1] = c.g, s[2] = c.b, s[3] = c.a;
        } else if (output == "mono") {
          s[0] = map.EvalMono(sc);
        } else if (output == "coverage" || output == "height" || output == "mask") {
          Point2 uv, duv;
          map.GetTheUVGen()->GetUV(sc, uv, duv);
          const float coverage = source.query().Coverage(uv.x, uv.y);
          s[0] = output == "mask" ? 1.0f - coverage : coverage;
        } else {
          const Point3 p = map.EvalNormalPerturb(sc);
          const Point3 q = output == "bump" ? p : Normalize(Point3(-a * p.x, -a * p.y, 1.0f));
          s[0] = q.x, s[1] = q.y, s[2] = q.z;
        }
        for (int c = 0; c < 4; ++c) sum[c] += s[c];
      }
      if (output == "normal") {
        const Point3 nrm = Normalize(Point3(sum[0], sum[1], sum[2]));
        for (float c : {nrm.x, nrm.y, nrm.z}) pixels.push_back(c * 0.5f + 0.5f);
      } else {
        for (int c = 0; c < channels; ++c) pixels.push_back(sum[c] / static_cast<float>(n));
      }
    }
  }
  return pixels;
}

const std::string kGrazel = "'" GRAZEL_BIN_DIR "/grazel'";

// Every test runs the program in a directory of its own, with the module
// loaded here too, as the host loads it, for direct evaluation.
class Tool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session = new grazel::HostSession();
    const base::Status loaded = session->Load(GRAZEL_BIN_DIR "/grazel.dlt");
    ASSERT_TRUE(loaded) << loaded.message();
  }
  static void TearDownTestSuite() {
    delete session;
    session = nullptr;
  }

  /// A new map from the module's class descriptor.
  static GrazelMap Make() {
    base::Expected<GrazelMap> map = session->NewMap();
    EXPECT_TRUE(map) << map.message();
    return std::move(map).value();
  }

  /// Sets the map's parameter `name` at time 0 through its block.
  template <typename T>
  static void Set(GrazelMap& map, const char* name, T value) {
    const base::Expected<grazel::ParamHandle> p = grazel::FindParam(map.texmap(), name);
    ASSERT_TRUE(p) << p.message();
    p->block->SetValue(p->def->ID, 0, value);
  }

  void SetUp() override {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("grazel_tool_test_" + std::string(info->name()) + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs "grazel ARGS" in the test's directory with input on standard input.
  RunResult Grazel(const std::string& args, const std::string& input = "") {
    return Shell(kGrazel + " " + args, input);
  }

  // Runs a shell script in the test's directory, as Grazel does.
  RunResult Shell(const std::string& script, const std::string& input = "") {
    WriteFile(dir_ / ".stdin", input);
    const std::string command =
        "cd '" + dir_.string() + "' && (" + script + ") <.stdin >.stdout 2>.stderr";
    const int status = std::system(command.c_str());
    RunResult run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir_ / ".stdout"),
                  ReadFile(dir_ / ".stderr")};
    fs::remove(dir_ / ".stdin");
    fs::remove(dir_ / ".stdout");
    fs::remove(dir_ / ".stderr");
    return run;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
  static inline grazel::HostSession* session = nullptr;
};

std::unique_ptr<ScratchField> Generated(const PatternSettings& s) {
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  return field;
}

}  // namespace

// ---- strokes, sample and params -----------------------------------------------------

// The CSV reads back to the very records that the pattern generates.
TEST_F(Tool, StrokesCsvHoldsTheGeneratedRecords) {
  const std::string sets =
      "--set numScratches=12 --set seed=42 --set rounded=off --set scale=150 --set maxAngle=90";
  const RunResult run = Grazel("strokes " + sets);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");

  PatternSettings s;
  s.numScratches = 12;
  s.seed = 42;
  s.rounded = 0;
  s.scale = 1.5f;
  s.maxAngle = static_cast<float>(90.0 * (3.14159265358979323846 / 180.0));
  const auto field = Generated(s);

  const std::vector<std::string> lines = Split(run.out, '\n');
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0],
            "index,start_x,start_y,end_x,end_y,halfWidth,depth,box_min_x,box_min_y,box_max_x,"
            "box_max_y");
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(lines[i + 1]);
    const std::vector<std::string> cells = Split(lines[i + 1], ',');
    ASSERT_EQ(cells.size(), 11u);
    EXPECT_EQ(cells[0], std::to_string(i));
    const StrokeRecord& r = field->strokes[i];
    const float expected[] = {r.start.x, r.start.y,   r.end.x,     r.end.y,     r.halfWidth,
                              r.depth,   r.box.min.x, r.box.min.y, r.box.max.x, r.box.max.y};
    for (size_t c = 0; c < 10; ++c) EXPECT_EQ(Bits(Float(cells[c + 1])), Bits(expected[c])) << c;
  }

  // The same table through --out: nothing on standard output, no file left
  // but the one asked for.
  const RunResult toFile = Grazel("strokes " + sets + " --out table.csv");
  EXPECT_EQ(toFile.status, 0);
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(ReadFile(dir_ / "table.csv"), run.out);
  EXPECT_EQ(Files(), std::vector<std::string>{"table.csv"});
}

// Points on the scratches that `strokes` lists, sampled: the coverage is the
// pattern's, bit for bit, and the colour, mono value and bump are the map's
// outputs at that UV point.
TEST_F(Tool, SampleAgreesWithStrokesAndThePattern) {
  const RunResult strokes = Grazel("strokes --format json");
  ASSERT_EQ(strokes.status, 0) << strokes.err;
  const auto records = nlohmann::json::parse(strokes.out);
  ASSERT_EQ(records.size(), 75u);

  std::vector<std::pair<float, float>> points = {{0.5f, 0.5f}, {1.25f, 0.3f}, {-0.1f, 0.7f}};
  for (const auto& r : records) {
    const float x = (Float(r["start"][0].dump()) + Float(r["end"][0].dump())) * 0.5f;
    const float y = (Float(r["start"][1].dump()) + Float(r["end"][1].dump())) * 0.5f;
    if (x >= 0.0f && x < 1.0f && y >= 0.0f && y < 1.0f) points.emplace_back(x, y);
    if (points.size() == 8) break;
  }
  std::string input;
  char line[64];
  for (const auto& [u, v] : points) {
    std::snprintf(line, sizeof line, "%.9g\t %.9g\n", static_cast<double>(u),
                  static_cast<double>(v));
    input += line;
  }

  const RunResult run = Grazel("sample --columns bump,coverage,color,mono", input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Split(run.out, '\n');
  ASSERT_EQ(lines.size(), points.size());

  const auto field = Generated(PatternSettings{});
  GrazelMap map = Make();
  map.Update(0);
  Texmap& texmap = map.texmap();
  hostrt::SampleContext sc;
  int scratched = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> words = Split(lines[i], ' ');
    ASSERT_EQ(words.size(), 11u);
    const auto [u, v] = points[i];
    const float coverage = field->EvalCoverage(u, v);
    TileContext(sc, u, v, 0, 0);
    const Point3 bump = texmap.EvalNormalPerturb(sc);
    TileContext(sc, u, v, 0, 0);
    const AColor color = texmap.EvalColor(sc);
    TileContext(sc, u, v, 0, 0);
    const float mono = texmap.EvalMono(sc);
    const float expected[] = {u,       v,       bump.x,  bump.y,  bump.z, coverage,
                              color.r, color.g, color.b, color.a, mono};
    for (size_t c = 0; c < 11; ++c) EXPECT_EQ(Bits(Float(words[c])), Bits(expected[c])) << c;
    scratched += coverage < 1.0f;
  }
  EXPECT_EQ(scratched, 5);  // the five midpoints lie in their scratches
}

// Values given in the rollup's units land on the block's stored floats:
// degrees and percent converted in double and rounded once, plain values
// read straight to float. All 22 parameters are listed, in declaration
// order, with the display names of the module's string table.
TEST_F(Tool, ParamsListTheBlockAndStoreExactly) {
  const RunResult run = Grazel(
      "params --format json --set minAngle=-5 --set maxAngle=5 --set scale=100 "
      "--set numScratches=75 --set minLength=0.1 --set soften=1 --set layer=off "
      "--set color1=1.5,-0.2,0.5 --map2 checker");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto items = nlohmann::json::parse(run.out);
  ASSERT_EQ(items.size(), 22u);

  const PatternSettings d;
  struct Row {
    int id;
    const char* name;
    const char* display;
    const char* type;
    double stored;
  };
  const Row rows[] = {
      {1, "numScratches", "Num Scratches", "int", 75},
      {2, "minLength", "Min Length", "float", d.minLength},
      {3, "maxLength", "Max Length", "float", d.maxLength},
      {4, "minWidth", "Min Width", "float", d.minWidth},
      {5, "maxWidth", "Max Width", "float", d.maxWidth},
      {6, "minDepth", "Min Depth", "float", d.minDepth},
      {7, "maxDepth", "Max Depth", "float", d.maxDepth},
      {8, "minAngle", "Min Angle", "float", d.minAngle},
      {9, "maxAngle", "Max Angle", "float", d.maxAngle},
      {14, "scale", "Scale", "float", 1.0},
      {11, "soften", "", "bool", 1},
      {12, "layer", "", "bool", 0},
      {10, "rounded", "", "bool", 1},
      {13, "seed", "Seed", "int", 5154},
      {0, "coords", "Coordinates", "reference", 0},
      {17, "map1", "Map 1", "texmap", 0},
      {18, "map2", "Map 2", "texmap", 0},
      {19, "map1Enabled", "", "bool", 1},
      {20, "map2Enabled", "", "bool", 1},
      {15, "color1", "Color 1", "color", 0},
      {16, "color2", "Color 2", "color", 0},
      {21, "tileable", "Tileable", "bool", 0},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(items[i]["id"], rows[i].id);
    EXPECT_EQ(items[i]["name"], rows[i].name);
    EXPECT_EQ(items[i]["displayName"], rows[i].display);
    EXPECT_EQ(items[i]["type"], rows[i].type);
    // A float printed in its shortest form reads back to itself.
    if (i < 14) {
      EXPECT_EQ(Bits(Float(items[i]["stored"].dump())), Bits(static_cast<float>(rows[i].stored)));
    }
  }
  EXPECT_EQ(Bits(Float(items[7]["stored"].dump())), Bits(-0.0872664600610733f));
  EXPECT_EQ(items[7]["shown"], -5.0);
  EXPECT_EQ(items[9]["shown"], 100.0);
  EXPECT_EQ(items[14]["stored"], "UVW Coordinates");
  EXPECT_EQ(items[15]["stored"], "None");
  EXPECT_EQ(items[16]["stored"], "Checker");
  EXPECT_EQ(items[19]["stored"].dump(), "[1.5,-0.2,0.5]");  // the block keeps it unclamped

  // Just above the midpoint between 1 and the next float: read as a double
  // first, it would round to the midpoint and then down to 1.
  const RunResult exact =
      Grazel("params --format json --set maxWidth=1.0000000596046447753906250001");
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(Bits(Float(nlohmann::json::parse(exact.out)[4]["stored"].dump())), 0x3f800001u);

  // The text table: a row a parameter under its header.
  const RunResult text = Grazel("params --set maxAngle=30");
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = Split(text.out, '\n');
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[9].substr(0, 35), " 9  maxAngle      Max Angle      0.");
  EXPECT_NE(lines[9].find("30 deg"), std::string::npos) << lines[9];
}

// A value outside its range is held to it with a warning, as a spinner
// would hold it; a value the map's own set handler changes is reported.
TEST_F(Tool, ParamsHoldValuesToTheirRange) {
  const RunResult run = Grazel(
      "params --format json --set numScratches=20000 --set minAngle=-200 --set scale=-5 "
      "--set seed=99999999999999999999999 --set minLength=0.5 --set coords.uTiling=5000");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> warnings = Split(run.err, '\n');
  ASSERT_EQ(warnings.size(), 6u) << run.err;
  EXPECT_EQ(warnings[0],
            "grazel: warning: numScratches=20000 is outside 1 to 10000; held to 10000");
  EXPECT_EQ(warnings[1],
            "grazel: warning: minAngle=-200 deg is outside -180 deg to 0 deg; held to -180 deg");
  EXPECT_EQ(warnings[4], "grazel: warning: minLength=0.5 was stored as 0.4 (held by the map)");
  EXPECT_EQ(warnings[5],
            "grazel: warning: coords.uTiling=5000 is outside -1000 to 1000; held to 1000");
  const auto items = nlohmann::json::parse(run.out);
  EXPECT_EQ(items[0]["stored"], 10000);
  EXPECT_EQ(Bits(Float(items[7]["stored"].dump())), Bits(-3.14159265f));
  EXPECT_EQ(items[9]["stored"], 0.0);
  EXPECT_EQ(items[13]["stored"], 32768);
  EXPECT_EQ(Bits(Float(items[1]["stored"].dump())), Bits(0.4f));
}

// A keyed seed gives another field at another frame; each parameter reports
// the interval over which its value holds.
TEST_F(Tool, KeysAnimateTheFieldAndNarrowValidity) {
  const std::string keys = "--key seed@0=1 --key seed@10=9";
  const RunResult at0 = Grazel("strokes " + keys + " --time 0");
  const RunResult at10 = Grazel("strokes " + keys + " --time 10");
  const RunResult at20 = Grazel("strokes " + keys + " --time 20");
  const RunResult seed9 = Grazel("strokes --set seed=9");
  ASSERT_EQ(at0.status, 0) << at0.err;
  EXPECT_NE(at0.out, at10.out);
  EXPECT_EQ(at10.out, seed9.out);
  EXPECT_EQ(at20.out, seed9.out);
  EXPECT_EQ(Grazel("strokes --set seed=1").out, at0.out);

  struct Case {
    int frame, seed, start, end;
  };
  const Case cases[] = {
      {-3, 1, INT32_MIN, 0},     // before the first key, up to it
      {5, 5, 800, 800},          // between two keys: the instant
      {0, 1, INT32_MIN, 0},      // at the first key
      {10, 9, 1600, INT32_MAX},  // at the last key, and after it
      {20, 9, 1600, INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    const RunResult run =
        Grazel("params --format json " + keys + " --time " + std::to_string(c.frame));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto items = nlohmann::json::parse(run.out);
    EXPECT_EQ(items[13]["stored"], c.seed);
    EXPECT_EQ(items[13]["valid"][0], c.start);
    EXPECT_EQ(items[13]["valid"][1], c.end);
    EXPECT_EQ(items[1]["valid"][0], INT32_MIN);  // a constant holds for ever
    EXPECT_EQ(items[1]["valid"][1], INT32_MAX);
  }
  const RunResult text = Grazel("params " + keys + " --time 5");
  const std::vector<std::string> lines = Split(text.out, '\n');
  ASSERT_EQ(lines.size(), 23u);
  std::istringstream row(lines[14]);
  const std::vector<std::string> words{std::istream_iterator<std::string>(row), {}};
  EXPECT_EQ(words, (std::vector<std::string>{"13", "seed", "Seed", "5", "5", "frame", "5"}));
}

// ---- render ---------------------------------------------------------------------------

// Every output's pixels are the mean of the map's outputs at the documented
// sample points, bit for bit, whatever the thread count; PNG holds the same
// values quantized as documented.
TEST_F(Tool, RenderedPixelsAreTheMapsOutputsAtTheSamplePoints) {
  // Wide scratches, so that a small picture shows them; tiled twice across.
  const std::string sets =
      "--set numScratches=40 --set maxWidth=0.05 --set minWidth=0.02 --set layer=on "
      "--set color1=0.8,0.3,0.1 --uv-tiling 2,1";
  GrazelMap map = Make();
  Set(map, "numScratches", 40);
  Set(map, "maxWidth", 0.05f);
  Set(map, "minWidth", 0.02f);
  Set(map, "layer", 1);
  Set(map, "color1", Color(0.8f, 0.3f, 0.1f));
  map.texmap().GetTheUVGen()->GetParamBlock(0)->SetValue(uvgen_param::uTiling, 0, 2.0f);
  map.Update(0);

  struct Case {
    const char* output;
    std::vector<const char*> channels;
    int samples;
  };
  const Case cases[] = {
      {"color", {"R", "G", "B", "A"}, 4},
      {"mono", {"Y"}, 1},
      {"coverage", {"Y"}, 3},
      {"height", {"Y"}, 4},
      {"mask", {"Y"}, 2},
      {"bump", {"R", "G", "B"}, 4},
      {"normal", {"R", "G", "B"}, 2},
  };
  const int w = 24, h = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    const std::string args = "render " + sets + " --size 24x16 --output " + c.output +
                             " --samples " + std::to_string(c.samples);
    const RunResult exr = Grazel(args + " --threads 3 --out bake.exr");
    ASSERT_EQ(exr.status, 0) << exr.err;
    EXPECT_EQ(exr.err, "");  // no progress bar off a terminal
    int width = 0, height = 0;
    const std::vector<float> got = ReadExr(dir_ / "bake.exr", c.channels, width, height);
    ASSERT_EQ(width, w);
    ASSERT_EQ(height, h);
    const std::vector<float> want = ExpectedBake(map, c.output, w, h, c.samples);
    ASSERT_EQ(got.size(), want.size());
    int differ = 0, varied = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      differ += Bits(got[i]) != Bits(want[i]);
      varied += want[i] != want[i % c.channels.size()];
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(varied, 0);  // the picture shows scratches

    const RunResult one = Grazel(args + " --threads 1 --out one.exr");
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(ReadFile(dir_ / "one.exr"), ReadFile(dir_ / "bake.exr"));

    const RunResult png = Grazel(args + " --out bake.png");
    ASSERT_EQ(png.status, 0) << png.err;
    const Png image = ReadPng(dir_ / "bake.png");
    ASSERT_EQ(image.width, w);
    ASSERT_EQ(image.channels, static_cast<int>(c.channels.size()));
    const bool srgb = std::string(c.output) == "color" || std::string(c.output) == "mono";
    const bool signedValues = std::string(c.output) == "bump";
    EXPECT_EQ(image.depth, srgb ? 8 : 16);
    EXPECT_EQ(image.srgb, srgb);
    if (!srgb) {
      EXPECT_EQ(image.gamma, 1.0);
    }
    differ = 0;
    for (size_t i = 0; i < want.size(); ++i) {
      double x = want[i];
      const bool alpha = c.channels.size() == 4 && i % 4 == 3;
      if (signedValues) x = (x + 32) / 64;  // the bump's slopes over [-32, 32]
      x = std::clamp(x, 0.0, 1.0);
      if (srgb && !alpha) x = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
      differ += image.levels[i] != static_cast<unsigned>(std::lround(x * (srgb ? 255 : 65535)));
    }
    EXPECT_EQ(differ, 0);
  }
  fs::remove(dir_ / "bake.exr");
  fs::remove(dir_ / "one.exr");
  fs::remove(dir_ / "bake.png");
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

// The renderer's library, as a benchmark calls it: a tile of every output,
// with a sub-map active, allocates nothing once its context and image exist.
TEST_F(Tool, BakeTileAllocatesNothing) {
  GrazelMap map = Make();
  Set(map, "numScratches", 2000);
  map.texmap().SetSubTexmap(
      0, static_cast<Texmap*>(static_cast<Animatable*>(GetCheckerMapDesc()->Create())));
  map.Update(0);
  hostrt::SampleContext sc;
  for (int output = 0; output < grazel::kBakeOutputCount; ++output) {
    SCOPED_TRACE(grazel::kBakeOutputNames[output]);
    grazel::BakeSettings settings;
    settings.output = static_cast<grazel::BakeOutput>(output);
    grazel::Image image;
    image.Resize(128, 128, grazel::OutputChannels(settings.output));
    const long before = AllocationCount();
    grazel::BakeTile(map, settings, grazel::PixelRect{64, 0, 128, 64}, sc, image);
    EXPECT_EQ(AllocationCount(), before);
    EXPECT_NE(*image.Pixel(100, 30), 0.0f);
  }
}

// One wide, level, softened scratch with square ends: away from it the
// normal map is flat; along its run the normals lean across it only, towards
// its centre line (the scratch is a groove: dark is low); the DirectX
// convention flips green alone.
TEST_F(Tool, NormalMapOfOneScratch) {
  const std::string sets =
      "--set numScratches=1 --set seed=5 --set maxWidth=0.2 --set minWidth=0.2 "
      "--set maxLength=0.5 --set minLength=0.5 --set maxDepth=1 --set minDepth=1 "
      "--set minAngle=0 --set maxAngle=0 --set rounded=off";
  const RunResult stroke = Grazel("strokes --format json " + sets);
  ASSERT_EQ(stroke.status, 0) << stroke.err;
  EXPECT_EQ(stroke.err, "");
  const auto r = nlohmann::json::parse(stroke.out)[0];
  const float y0 = Float(r["start"][1].dump());
  const float halfWidth = Float(r["halfWidth"].dump());
  const float xa = std::min(Float(r["start"][0].dump()), Float(r["end"][0].dump()));
  const float xb = std::max(Float(r["start"][0].dump()), Float(r["end"][0].dump()));
  ASSERT_EQ(Float(r["end"][1].dump()), y0);  // level: angle 0
  ASSERT_EQ(halfWidth, 0.1f);
  ASSERT_TRUE(xa > 0.1f && xb < 0.9f && y0 - halfWidth > 0.1f && y0 + halfWidth < 0.9f);

  const int n = 32;
  const std::string args = "render " + sets + " --output normal --size 32 --samples 1";
  ASSERT_EQ(Grazel(args + " --out gl.exr").status, 0);
  ASSERT_EQ(Grazel(args + " --normal-convention directx --out dx.exr").status, 0);
  int w, h;
  const std::vector<float> gl = ReadExr(dir_ / "gl.exr", {"R", "G", "B"}, w, h);
  const std::vector<float> dx = ReadExr(dir_ / "dx.exr", {"R", "G", "B"}, w, h);
  const float reach = 1.5f / n;  // the slope's step spans a pixel
  int leaning = 0;
  for (int py = 0; py < n; ++py) {
    for (int px = 0; px < n; ++px) {
      SCOPED_TRACE(testing::Message() << "pixel " << px << "," << py);
      const size_t i = 3 * static_cast<size_t>(py * n + px);
      const float u = static_cast<float>((px + 0.5) / n);
      const float v = static_cast<float>((n - py - 0.5) / n);
      const float nx = gl[i] * 2 - 1, ny = gl[i + 1] * 2 - 1, nz = gl[i + 2] * 2 - 1;
      EXPECT_NEAR(nx * nx + ny * ny + nz * nz, 1.0f, 1e-5f);
      EXPECT_EQ(dx[i], gl[i]);
      EXPECT_EQ(dx[i + 2], gl[i + 2]);
      EXPECT_NEAR(dx[i + 1], 1.0f - gl[i + 1], 1e-7f);
      if (std::fabs(v - y0) > halfWidth + reach || u < xa - reach || u > xb + reach) {
        EXPECT_EQ(gl[i], 0.5f);
        EXPECT_EQ(gl[i + 1], 0.5f);
        EXPECT_EQ(gl[i + 2], 1.0f);
      } else if (u > xa + reach && u < xb - reach) {
        EXPECT_EQ(gl[i], 0.5f);
        if (ny != 0.0f) {
          EXPECT_GT(ny * (y0 - v), 0.0f);
          ++leaning;
        }
      }
    }
  }
  EXPECT_GE(leaning, 50);
}

// --frames writes one file a frame; a frame the map does not change from
// the last is the same file; the files appear only once all are made.
TEST_F(Tool, RenderFramesWritesAFileAFrame) {
  const RunResult run = Grazel(
      "render --key seed@0=1 --key seed@2=1 --key seed@3=7 --frames 0:3 --size 16 --output "
      "coverage "
      "--set numScratches=200 --set maxWidth=0.05 --set minWidth=0.03 --out shot.png");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Files(), (std::vector<std::string>{"shot_0000.png", "shot_0001.png", "shot_0002.png",
                                               "shot_0003.png"}));
  EXPECT_EQ(ReadFile(dir_ / "shot_0000.png"), ReadFile(dir_ / "shot_0002.png"));
  EXPECT_NE(ReadFile(dir_ / "shot_0002.png"), ReadFile(dir_ / "shot_0003.png"));
  const RunResult still = Grazel(
      "render --set seed=7 --size 16 --output coverage --set numScratches=200 --set maxWidth=0.05 "
      "--set minWidth=0.03 --out still.png");
  // The same pixels; the files differ in the scene they record.
  EXPECT_EQ(ReadPng(dir_ / "still.png").levels, ReadPng(dir_ / "shot_0003.png").levels);
}

// Starts "grazel ARGS" in `dir`, its output thrown away, with the signals
// that end it at their defaults but for `ignored`, set to be ignored (as
// nohup and background jobs have them); answers its process ID.
pid_t StartGrazel(const fs::path& dir, const std::vector<std::string>& args,
                  std::initializer_list<int> ignored) {
  std::vector<std::string> words = {GRAZEL_BIN_DIR "/grazel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // The child: only calls that are safe between fork and exec.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);  // SIGQUIT would dump one
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) signal(sig, SIG_DFL);
  for (const int sig : ignored) signal(sig, SIG_IGN);
  const int null = open("/dev/null", O_WRONLY);
  if (chdir(dir.c_str()) != 0 || null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
  execv(argv[0], argv.data());
  _exit(127);
}

// The files of a frame run wait, complete and closed, for the end of the
// run: one more than the open files allowed is no fault.
TEST_F(Tool, FrameRunHoldsNoOpenFileAFrame) {
  const RunResult run = Shell("ulimit -n 32; " + kGrazel +
                              " render --key seed@0=1 --key seed@40=41 --frames 0:40 --size 4 "
                              "--samples 1 --out shot.png");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Files().size(), 41u);
}

// An interrupted render leaves neither its files nor a temporary one: a
// frame run holds the temporaries of the frames it has written until the
// last, and each signal that ends it removes them all, then ends it as the
// signal would. A signal ignored when the tool starts stays ignored.
TEST_F(Tool, InterruptedRenderLeavesNothing) {
  // Every frame a seed of its own, so that every frame is baked. Answers
  // how the run ended after `sig` once its first temporary was there.
  const auto run = [&](int frames, int sig, std::initializer_list<int> ignored) {
    const std::string last = std::to_string(frames - 1);
    const pid_t pid = StartGrazel(
        dir_,
        {"render", "--key", "seed@0=1", "--key", "seed@" + last + "=" + std::to_string(frames),
         "--frames", "0:" + last, "--size", "64", "--samples", "16", "--threads", "2", "--quiet",
         "--out", "shot.png"},
        ignored);
    const auto temporary = [&] {
      for (const std::string& name : Files())
        if (name.find(".tmp-") != std::string::npos) return true;
      return false;
    };
    for (int tries = 0; tries < 1000 && !temporary(); ++tries) usleep(10000);
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    const int status = run(1000, sig, {});
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      GTEST_SKIP() << "the render finished before the signal";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
  const int status = run(20, SIGINT, {SIGINT});  // a background job of a shell
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Files().size(), 20u);
}

// A file that outgrows the limit on file size (ulimit -f) ends the tool as
// SIGXFSZ would, its temporary gone; where the signal is ignored, the write
// fails and says so.
TEST_F(Tool, AFileBeyondTheSizeLimitLeavesNothing) {
  const std::string render = kGrazel + " render --size 2048 --output coverage --out a.png";
  const RunResult killed = Shell("ulimit -f 200; " + render);
  EXPECT_EQ(killed.status, 128 + SIGXFSZ) << killed.err;
  EXPECT_EQ(Files(), std::vector<std::string>{});
  const RunResult refused = Shell("trap '' XFSZ; ulimit -f 200; " + render);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "grazel: error: cannot write 'a.png': File too large\n");
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

// A command that cannot have the memory it needs says how much, and leaves
// nothing behind. (render holds a band of its image at a time, not all of
// it.)
TEST_F(Tool, OutOfMemoryIsOneLineAndLeavesNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#else
  const std::pair<std::string, std::string> cases[] = {
      {"preview --size 16384 --out big.png",
       "grazel: error: out of memory: a preview of 16384 x 16384 needs 3.00 GiB for its image\n"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    const RunResult run = Shell("ulimit -v 2000000; " + kGrazel + " " + args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
  // Whatever runs out under a tighter limit, a thread, a band, the PNG
  // writer's deflaters, OpenEXR's line buffers and its compression on its
  // threads: the bake is done on the threads it has, with the bytes it has
  // without a limit, or it is the one line of a tool out of memory, never a
  // library's words, a crash or a hang.
  struct Limited {
    std::string args;
    std::vector<std::string> files;
    int fromKb, toKb, stepKb;
  };
  const Limited limited[] = {
      {"render --size 2048 --threads 8 --out x.png", {"x.png"}, 40000, 140000, 20000},
      {"render --size 4096 --output color,normal --out c_{output}.exr",
       {"c_color.exr", "c_normal.exr"},
       200000,
       520000,
       20000},
  };
  for (const Limited& l : limited) {
    ASSERT_EQ(Grazel(l.args).status, 0);
    ASSERT_EQ(Files(), l.files);
    std::vector<std::string> unlimited;
    for (const std::string& f : l.files) {
      unlimited.push_back(ReadFile(dir_ / f));
      fs::remove(dir_ / f);
    }
    for (int kb = l.fromKb; kb <= l.toKb; kb += l.stepKb) {
      SCOPED_TRACE(l.args + " in " + std::to_string(kb) + " KB");
      const RunResult run =
          Shell("ulimit -v " + std::to_string(kb) + "; timeout 60 " + kGrazel + " " + l.args);
      if (run.status == 0) {
        EXPECT_EQ(Files(), l.files);
        for (size_t i = 0; i < l.files.size(); ++i) {
          EXPECT_TRUE(ReadFile(dir_ / l.files[i]) == unlimited[i]) << l.files[i];
          fs::remove(dir_ / l.files[i]);
        }
      } else {
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "grazel: error: out of memory running 'grazel render'\n");
        EXPECT_EQ(Files(), std::vector<std::string>{});
        for (const std::string& f : Files()) fs::remove(dir_ / f);
      }
    }
  }
#endif
}

// ---- preview and ui -------------------------------------------------------------

TEST_F(Tool, PreviewShowsASphereAndATile) {
  const RunResult run =
      Grazel("preview --size 96x48 --samples 1 --set color2=0.2,0.9,0.2 --out p.png");
  ASSERT_EQ(run.status, 0) << run.err;
  const Png p = ReadPng(dir_ / "p.png");
  ASSERT_EQ(p.width, 96);
  ASSERT_EQ(p.height, 48);
  ASSERT_EQ(p.channels, 3);
  EXPECT_TRUE(p.srgb);
  const auto at = [&](int x, int y, int c) {
    return p.levels[static_cast<size_t>(3 * (y * 96 + x) + c)];
  };
  // The background is grey; the sphere's centre and the tile's are green.
  EXPECT_EQ(at(0, 0, 0), at(0, 0, 1));
  for (int x : {24, 72}) {
    SCOPED_TRACE(x);
    EXPECT_GT(at(x, 24, 1), at(x, 24, 0) + 60);
    EXPECT_GT(at(x, 24, 1), at(x, 24, 2) + 60);
  }
}

TEST_F(Tool, UiDrawsTheRollupsWithTheirValues) {
  const RunResult run = Grazel(
      "ui --set numScratches=321 --set color1=1,0.5,0 --set layer=on --set minAngle=-30 "
      "--map2 checker --out rollups.svg");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string svg = ReadFile(dir_ / "rollups.svg");
  for (const char* text :
       {">About<", ">Grazel Parameters<", ">Coordinates<", ">321<", ">-30<", ">5154<", ">100<",
        "fill=\"#ff8000\"", "fill=\"#ffffff\"", ">None<", ">Checker<", ">Random Seed<",
        ">Dimensions<", ">Layer<", ">Map Channel:<"})
    EXPECT_NE(svg.find(text), std::string::npos) << text;
  // About starts rolled up: its text is not drawn unless asked.
  EXPECT_EQ(svg.find("Grazel Texture v1.21"), std::string::npos);
  // Num Scratches' edit field, 35 x 10 units at (111, 9) of the parameters
  // rollup, which stands under About's title bar.
  EXPECT_NE(svg.find("<rect x=\"174.5\" y=\"60.62\" width=\"52.5\" height=\"16.25\""),
            std::string::npos);

  // Each control's text is clipped to its rectangle, as the host's dialogs
  // clip it: a nested viewport whose view box is that rectangle. No such
  // rectangle reaches into an edit field but its own, so no label runs into
  // the field beside it (Map Channel's label is wider than its room). Only
  // the title bars' texts, a sign and a title each, are not a control's.
  struct Rect {
    double x, y, w, h;
  };
  // The tags that begin with `head` and end with `tail`, by their x, y,
  // width and height; `tail` may name them again as {X} {Y} {W} {H}.
  const auto rects = [&](const std::string& head, const std::string& tail) {
    std::vector<Rect> found;
    for (size_t at = svg.find(head); at != std::string::npos; at = svg.find(head, at + 1)) {
      std::string v[4], tag = head;
      for (size_t i = 0; i < 4; ++i) {
        const std::string key =
            std::string(i ? " " : "") + std::array{"x", "y", "width", "height"}[i] + "=\"";
        const size_t from = at + tag.size() + key.size();
        v[i] = svg.substr(from, svg.find('"', from) - from);
        tag += key + v[i] + "\"";
      }
      std::string end = tail;
      for (size_t i = 0; i < 4; ++i)
        if (const size_t mark = end.find(std::array{"{X}", "{Y}", "{W}", "{H}"}[i]);
            mark != std::string::npos)
          end.replace(mark, 3, v[i]);
      if (svg.compare(at, tag.size() + end.size(), tag + end) == 0)
        found.push_back(Rect{std::stod(v[0]), std::stod(v[1]), std::stod(v[2]), std::stod(v[3])});
    }
    return found;
  };
  const std::vector<Rect> clips =
      rects("<svg ", " viewBox=\"{X} {Y} {W} {H}\" overflow=\"hidden\">\n<text ");
  const std::vector<Rect> fields = rects("<rect ", " fill=\"#fff\" stroke=\"#808080\"/>");
  size_t texts = 0;
  for (size_t at = svg.find("<text "); at != std::string::npos; at = svg.find("<text ", at + 1))
    ++texts;
  EXPECT_EQ(texts, clips.size() + 2 * 3);
  EXPECT_EQ(fields.size(), 18u);  // the spinners' fields of the open rollups
  for (const Rect& c : clips) {
    for (const Rect& f : fields) {
      const bool overlaps =
          c.x < f.x + f.w && f.x < c.x + c.w && c.y < f.y + f.h && f.y < c.y + c.h;
      const bool inside =
          c.x >= f.x && c.x + c.w <= f.x + f.w && c.y >= f.y && c.y + c.h <= f.y + f.h;
      EXPECT_TRUE(!overlaps || inside)
          << "text clipped to " << c.x << "," << c.y << " " << c.w << "x" << c.h
          << " runs into the field at " << f.x << "," << f.y;
    }
  }

  const RunResult html = Grazel("ui --expand --out rollups.html");
  ASSERT_EQ(html.status, 0) << html.err;
  const std::string page = ReadFile(dir_ / "rollups.html");
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  // Its first text is two lines, the version and a credit line.
  for (const char* line : {">Grazel Texture v1.21<tspan", ">by the Grazel developers</tspan>"})
    EXPECT_NE(page.find(line), std::string::npos) << line;
}

// ---- scenes ---------------------------------------------------------------------

// Saved and loaded, a scene renders bit for bit as the options it was saved
// from, and saves again to the same file.
TEST_F(Tool, SceneRoundTripRendersTheSame) {
  ASSERT_EQ(Grazel("render --size 8 --output mono --out tex.png").status, 0);
  const std::string sets =
      "--key seed@0=1 --key seed@10=9 --key maxDepth@0=0.7 --key maxDepth@10=3 "
      "--set color1=1.5,-0.2,0.5 --set scale=140 --set minAngle=-20 --set map2Enabled=off "
      "--map1 checker --map2 tex.png --uv-tiling 2,3 --uv-angle 30 --set layer=on";
  const RunResult save = Grazel("scene save s.json " + sets);
  ASSERT_EQ(save.status, 0) << save.err;
  const auto scene = nlohmann::json::parse(ReadFile(dir_ / "s.json"));
  EXPECT_EQ(scene["format"], "grazel-scene");
  EXPECT_EQ(scene["version"], 1);
  EXPECT_EQ(scene["map"]["class"], nlohmann::json({"0x5D7F21C0", "0x51BEC335"}));
  const auto& seed = scene["map"]["references"][1]["params"][13];
  EXPECT_EQ(seed["id"], 13);
  EXPECT_EQ(seed["name"], "seed");
  EXPECT_EQ(seed["keys"],
            nlohmann::json::parse(R"([{"time":0,"value":1},{"time":1600,"value":9}])"));
  EXPECT_EQ(scene["map"]["references"][3]["path"], "tex.png");

  for (const char* frame : {"0", "5", "12"}) {
    SCOPED_TRACE(frame);
    const std::string render = std::string(" --size 16 --time ") + frame + " --out ";
    ASSERT_EQ(Grazel("render " + sets + render + "direct.exr").status, 0);
    const RunResult loaded = Grazel("render --scene s.json" + render + "loaded.exr");
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(ReadFile(dir_ / "loaded.exr"), ReadFile(dir_ / "direct.exr"));
  }
  ASSERT_EQ(
      Grazel("render --output bump --size 16" + std::string(" ") + sets + " --out d.exr").status,
      0);
  ASSERT_EQ(Grazel("render --output bump --size 16 --scene s.json --out l.exr").status, 0);
  EXPECT_EQ(ReadFile(dir_ / "l.exr"), ReadFile(dir_ / "d.exr"));

  // Again from a scene in another directory: the image's path follows.
  fs::create_directories(dir_ / "sub");
  ASSERT_EQ(Grazel("scene save sub/again.json --scene s.json").status, 0);
  const auto again = nlohmann::json::parse(ReadFile(dir_ / "sub/again.json"));
  EXPECT_EQ(again["map"]["references"][3]["path"], "../tex.png");
  ASSERT_EQ(Grazel("scene save same.json --scene sub/again.json").status, 0);
  EXPECT_EQ(ReadFile(dir_ / "same.json"), ReadFile(dir_ / "s.json"));
}

// A scene restores the values it holds past the set handler: a minimum
// above its maximum at some frame (which keys allow) comes back as saved.
TEST_F(Tool, SceneRestoresWhatTheBlockHeld) {
  const std::string keys = "--key maxLength@0=0.4 --key maxLength@10=0.2 --key minLength@5=0.35";
  ASSERT_EQ(Grazel("scene save s.json " + keys).status, 0);
  const RunResult direct = Grazel("params --format json --time 10 " + keys);
  const RunResult loaded = Grazel("params --format json --time 10 --scene s.json");
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, direct.out);
  const auto items = nlohmann::json::parse(loaded.out);
  EXPECT_GT(items[1]["stored"].get<float>(), items[2]["stored"].get<float>());
}

// ---- bad input ----------------------------------------------------------------

// Bad input: one line on standard error, exit status 2, and nothing written,
// not even over an existing output file.
TEST_F(Tool, BadInputWritesNothing) {
  WriteFile(dir_ / "old.txt", "old\n");
  const auto scene = [&](const std::string& name, const std::string& text) {
    WriteFile(dir_ / name, text);
    return name;
  };
  ASSERT_EQ(Grazel("scene save good.json").status, 0);
  const std::string good = ReadFile(dir_ / "good.json");
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::string newer = scene("newer.json", edited("\"version\": 1", "\"version\": 3"));
  const std::string format = scene("format.json", edited("grazel-scene", "other-scene"));
  const std::string klass = scene("class.json", edited("0x5D7F21C0", "0x5D7F21C1"));
  const std::string uvclass = scene("uvclass.json", edited("0x3B1E7A52", "0x12345678"));
  const std::string pid = scene("pid.json", edited("\"id\": 13", "\"id\": 42"));
  const std::string type = scene("type.json", edited("\"value\": 5154", "\"value\": \"5154\""));
  const std::string range = scene("range.json", edited("\"value\": 5154", "\"value\": 99999"));
  const std::string unknown = scene("unknown.json", edited("\"block\": 0", "\"blocks\": 0"));
  const std::string name = scene("name.json", edited("\"name\": \"seed\"", "\"name\": \"sed\""));
  const std::string refs = scene("refs.json", edited("null,", ""));
  const std::string two =
      scene("two.json", edited("\"value\": 5154", "\"value\": 1.5")
                            .replace(good.find("\"value\": 75"), 11, "\"value\": [1]"));
  scene("nojson.json", "{\"format\": ");
  scene("notpng.png", "not a png");
  scene("notexr.exr", "not an exr");
  WritePlainPng(dir_ / "plain.png");

  struct Case {
    std::string args, input, message;
  };
  const Case cases[] = {
      {"frob", "", "unknown command 'frob'"},
      {"params --frob", "", "--frob"},
      {"strokes --set depth=1", "",
       "unknown parameter 'depth'; the parameters are numScratches, minLength, maxLength, "
       "minWidth, maxWidth, minDepth, maxDepth, minAngle, maxAngle, scale, soften, layer, "
       "rounded, seed, map1Enabled, map2Enabled, color1, color2, tileable, coords.mapChannel, "
       "coords.uOffset,"},
      {"strokes --set coords.depth=1", "", "unknown parameter 'coords.depth'"},
      {"strokes --set minLength=0.1x", "", "minLength takes a number, not '0.1x'"},
      {"strokes --set minAngle=nan", "", "minAngle takes a number"},
      {"strokes --set seed=12.5", "", "seed takes an integer, not '12.5'"},
      {"strokes --set rounded=yes", "", "rounded takes 0/1, on/off or true/false"},
      {"strokes --set color1=1,0", "", "color1 takes a colour r,g,b"},
      {"strokes --set color1=1,0,inf", "", "color1 takes a colour r,g,b"},
      {"strokes --set map1=x", "", "map1 is a sub-map"},
      {"strokes --set scale", "", "--set expects NAME=VALUE"},
      {"strokes --key seed=3", "", "--key expects NAME@FRAME=VALUE"},
      {"strokes --key seed@1.5=3", "", "the frame must be an integer"},
      {"strokes --key soften@1=0", "", "soften is not animatable"},
      {"strokes --time soon", "", "--time expects a frame"},
      {"strokes --uv-tiling 2", "", "--uv-tiling expects U,V"},
      {"params --format xml", "", "--format"},
      {"sample", "0.5 0.5\n0.25\n0.1 0.2\n", "standard input line 2"},
      {"sample", "0.5,0.5\n", "standard input line 1"},
      {"sample --columns coverage,height", "0.5 0.5\n", "--columns takes"},
      {"render --frames 5:2", "", "--frames expects A:B"},
      {"render --frames 1-4", "", "--frames expects A:B"},
      {"render --size 0x10", "", "--size expects W or WxH"},
      {"render --output depth", "", "--output"},
      {"render --output color,color", "", "--output takes color, mono, coverage,"},
      {"render --output color,mask", "", "--out must hold {output} when several outputs"},
      {"render --depth 12", "", "--depth for a .png file is 8 or 16, not '12'"},
      {"render --scene plain.png", "", "--scene: 'plain.png' records no scene"},
      {"strokes --scene notpng.png", "", "'notpng.png' is not a PNG image"},
      {"strokes --scene notexr.exr", "", "--scene: 'notexr.exr' is not an OpenEXR image"},
      {"strokes --map1 missing.png", "", "--map1: cannot open 'missing.png'"},
      {"strokes --map2 notpng.png", "", "--map2: 'notpng.png' is not a PNG file"},
      {"strokes --scene missing.json", "", "cannot read 'missing.json'"},
      {"strokes --scene nojson.json", "", "'nojson.json': not JSON"},
      {"strokes --scene " + newer, "", "version 3 is newer than this tool reads (2)"},
      {"strokes --scene " + format, "", "format: expected \"grazel-scene\""},
      {"strokes --scene " + klass, "", "map.class: no class [\"0x5D7F21C1\",\"0x51BEC335\"]"},
      {"strokes --scene " + uvclass, "", "map.references[0].class: no class"},
      {"strokes --scene " + pid, "", "map.references[1].params[13].id: unknown parameter ID 42"},
      {"strokes --scene " + type, "", "map.references[1].params[13].value: expected an integer"},
      {"strokes --scene " + range, "", "params[13].value: 99999 is outside the range of seed"},
      {"strokes --scene " + unknown, "", "map.references[0].references[0].blocks: unknown field"},
      {"strokes --scene " + name, "", "params[13].name: parameter 13 is \"seed\", not \"sed\""},
      {"strokes --scene " + refs, "", "map.references: expected a list of 4 references"},
      {"strokes --scene " + two, "",
       "params[0].value: expected an integer from -2147483648 to 2147483647, not [1]; "
       "map.references[1].params[13].value: expected an integer"},
      {"strokes --plugin missing.dlt", "", "cannot load the plug-in: module missing.dlt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::vector<std::string> before = Files();
    const bool image = c.args.rfind("render", 0) == 0;
    const RunResult run = Grazel(c.args + (image ? " --out old.png" : " --out old.txt"), c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "old.txt"), "old\n");
    EXPECT_EQ(Files(), before);
  }

  const std::vector<std::string> before = Files();
  const std::pair<std::string, std::string> unwritable[] = {
      {"strokes --out missing/table.csv",
       "grazel: error: cannot write 'missing/table.csv': No such file or directory\n"},
      {"render --size 4 --out missing/a.png",
       "grazel: error: cannot write 'missing/a.png': No such file or directory\n"},
      {"render --size 4 --out a.jpg",
       "grazel: error: cannot tell the image format of 'a.jpg': name a .png or .exr file\n"},
      {"ui --out ui.txt",
       "grazel: error: cannot tell the drawing's format from 'ui.txt': name a .svg or .html "
       "file\n"},
      {"scene save missing/s.json",
       "grazel: error: cannot write 'missing/s.json': No such file or directory\n"},
  };
  for (const auto& [args, message] : unwritable) {
    SCOPED_TRACE(args);
    const RunResult run = Grazel(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(Files(), before);
  }
}

// One wide, level scratch baked in one pass as height, mask, bump and
// normal: all four show the same groove. Height is the coverage, 1 away
// from the scratch and lowest along its centre line; the mask is 1 - height;
// across the scratch the bump's slope follows the height's (up the walls,
// away from the centre) and the normal leans against it.
TEST_F(Tool, OneScratchIsOneGrooveInHeightMaskBumpAndNormal) {
  const std::string sets =
      "--set numScratches=1 --set seed=5 --set maxWidth=0.2 --set minWidth=0.2 "
      "--set maxLength=0.5 --set minLength=0.5 --set maxDepth=1 --set minDepth=1 "
      "--set minAngle=0 --set maxAngle=0 --set rounded=off --set soften=on";
  const RunResult stroke = Grazel("strokes --format json " + sets);
  ASSERT_EQ(stroke.status, 0) << stroke.err;
  const auto r = nlohmann::json::parse(stroke.out)[0];
  const float y0 = Float(r["start"][1].dump());
  const float halfWidth = Float(r["halfWidth"].dump());
  const float xa = std::min(Float(r["start"][0].dump()), Float(r["end"][0].dump()));
  const float xb = std::max(Float(r["start"][0].dump()), Float(r["end"][0].dump()));

  const int n = 32;
  const RunResult run = Grazel("render " + sets +
                               " --output height,mask,bump,normal --size 32 --samples 1 "
                               "--out s_{output}.exr");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "s_height.exr\ns_mask.exr\ns_bump.exr\ns_normal.exr\n");
  int w, h;
  const std::vector<float> height = ReadExr(dir_ / "s_height.exr", {"Y"}, w, h);
  const std::vector<float> mask = ReadExr(dir_ / "s_mask.exr", {"Y"}, w, h);
  const std::vector<float> bump = ReadExr(dir_ / "s_bump.exr", {"R", "G", "B"}, w, h);
  const std::vector<float> normal = ReadExr(dir_ / "s_normal.exr", {"R", "G", "B"}, w, h);
  ASSERT_EQ(w, n);
  const auto at = [&](int px, int py) { return static_cast<size_t>(py * n + px); };
  const float reach = 1.5f / n;
  int agreeing = 0, lowest = n;
  float lowestHeight = 1.0f;
  for (int py = 0; py < n; ++py) {
    for (int px = 0; px < n; ++px) {
      SCOPED_TRACE(testing::Message() << "pixel " << px << "," << py);
      const size_t i = at(px, py);
      const float u = static_cast<float>((px + 0.5) / n);
      const float v = static_cast<float>((n - py - 0.5) / n);
      EXPECT_EQ(Bits(mask[i]), Bits(1.0f - height[i]));
      EXPECT_GE(height[i], 0.0f);
      EXPECT_LE(height[i], 1.0f);
      if (std::fabs(v - y0) > halfWidth + reach || u < xa - reach || u > xb + reach) {
        EXPECT_EQ(height[i], 1.0f);
        EXPECT_EQ(bump[3 * i + 1], 0.0f);
        continue;
      }
      if (u < xa + reach || u > xb - reach || py == 0 || py == n - 1) continue;
      if (height[i] < lowestHeight) lowestHeight = height[i], lowest = py;
      // The height's slope up the tile (v grows up the image), in the
      // bump's sense and against the normal's.
      const float rise = height[at(px, py - 1)] - height[at(px, py + 1)];
      const float slope = bump[3 * i + 1], ny = normal[3 * i + 1] * 2 - 1;
      if (rise != 0.0f && slope != 0.0f) {
        EXPECT_EQ(rise > 0, slope > 0);
        EXPECT_EQ(slope > 0, v > y0);
        EXPECT_LT(ny * slope, 0.0f);
        ++agreeing;
      }
    }
  }
  EXPECT_GE(agreeing, 50);
  EXPECT_LT(lowestHeight, 0.5f);
  EXPECT_LE(std::fabs(static_cast<float>((n - lowest - 0.5) / n) - y0), 1.0f / n);  // its floor
}

// At the defaults no output clips in its PNG: the bake says nothing. A
// sub-map brighter than white clips in the colour PNG, and the bake says by
// how much and what holds it; its EXR holds it.
TEST_F(Tool, NoOutputClipsAtTheDefaultsAndAClippingBakeSaysSo) {
  const RunResult all =
      Grazel("render --output color,mono,coverage,height,mask,bump,normal --out d_{output}.png");
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");

  ASSERT_EQ(Grazel("scene save bright.json --map1 checker --set map1Enabled=on").status, 0);
  nlohmann::ordered_json scene = nlohmann::ordered_json::parse(ReadFile(dir_ / "bright.json"));
  scene["map"]["references"][2]["color1"] = {4, 4, 4};
  WriteFile(dir_ / "bright.json", scene.dump(2));
  const RunResult png = Grazel("render --scene bright.json --size 64 --out bright.png");
  ASSERT_EQ(png.status, 0) << png.err;
  EXPECT_NE(png.err.find("grazel: warning: "), std::string::npos) << png.err;
  EXPECT_NE(png.err.find("% of the pixels of 'bright.png' ("), std::string::npos) << png.err;
  EXPECT_NE(png.err.find("values outside 0 to 1"), std::string::npos) << png.err;
  EXPECT_NE(png.err.find("an .exr file holds every value"), std::string::npos) << png.err;
  EXPECT_EQ(std::count(png.err.begin(), png.err.end(), '\n'), 1);
  const RunResult exr = Grazel("render --scene bright.json --size 64 --out bright.exr");
  ASSERT_EQ(exr.status, 0) << exr.err;
  EXPECT_EQ(exr.err, "");
}

// Every image records the scene, the settings and the versions that made
// it; baked again from itself (--scene IMAGE) it is the same file, byte for
// byte, and an option given anew wins over the recorded one.
TEST_F(Tool, AnImageBakesAgainFromItselfByteForByte) {
  struct Case {
    std::string args, file;
    int depth;  // a PNG's bits
  };
  const Case cases[] = {
      {"--size 40x24 --output normal --bump-amount 2.5 --normal-convention directx --key seed@0=1 "
       "--key seed@10=9 --time 5 --map1 checker --uv-tiling 2,2 --out a.png",
       "a.png", 16},
      {"--size 33 --samples 3 --output bump --depth half --set layer=on --out b.exr", "b.exr", 0},
      {"--size 20x9 --output color --depth 16 --set color1=0.8,0.3,0.1 --out c.png", "c.png", 16},
      {"--size 20 --output height,mask --depth 8 --key seed@0=1 --key seed@9=4 --frames 2:3 "
       "--out f_{output}.png",
       "f_mask_0003.png", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const RunResult first = Grazel("render " + c.args);
    ASSERT_EQ(first.status, 0) << first.err;
    const RunResult again =
        Grazel("render --scene " + c.file + " --out again" + fs::path(c.file).extension().string());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(ReadFile(dir_ / ("again" + fs::path(c.file).extension().string())),
              ReadFile(dir_ / c.file));
    if (c.depth) {
      const Png png = ReadPng(dir_ / c.file);
      EXPECT_EQ(png.depth, c.depth);
      const auto record = nlohmann::json::parse(png.record);
      EXPECT_EQ(record["format"], "grazel-bake");
      EXPECT_EQ(record["command"], "render");
      EXPECT_EQ(record["scene"]["format"], "grazel-scene");
      EXPECT_EQ(record["module"]["fileVersion"].get<std::string>().substr(0, 2), "1.");
      EXPECT_EQ(record["settings"]["depth"], std::to_string(c.depth));
    }
  }
  const RunResult smaller = Grazel("render --scene a.png --size 10 --out small.png");
  ASSERT_EQ(smaller.status, 0) << smaller.err;
  const Png small = ReadPng(dir_ / "small.png");
  EXPECT_EQ(small.width, 10);
  EXPECT_EQ(small.depth, 16);  // still the normal map
  EXPECT_EQ(nlohmann::json::parse(small.record)["settings"]["output"], "normal");
}

// Several outputs in one pass make the files that one pass each makes, and
// the files written are listed, as text or as JSON.
TEST_F(Tool, SeveralOutputsInOnePassAreTheSingleBakes) {
  const std::string sets =
      "--size 48x40 --set numScratches=300 --map2 checker --set map2Enabled=on";
  const RunResult both = Grazel("render " + sets +
                                " --output bump,color,coverage --out m_{output}.exr "
                                "--report json");
  ASSERT_EQ(both.status, 0) << both.err;
  const auto report = nlohmann::json::parse(both.out);
  ASSERT_EQ(report["files"].size(), 3u);
  EXPECT_EQ(report["files"][1]["path"], "m_color.exr");
  EXPECT_EQ(report["files"][1]["output"], "color");
  EXPECT_TRUE(report["files"][1]["frame"].is_null());
  for (const char* output : {"bump", "color", "coverage"}) {
    SCOPED_TRACE(output);
    const std::string single = std::string("s_") + output + ".exr";
    const RunResult one = Grazel("render " + sets + " --output " + output + " --out " + single);
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, single + "\n");
    EXPECT_EQ(ReadFile(dir_ / single), ReadFile(dir_ / (std::string("m_") + output + ".exr")));
  }
}

// --version: the tool's version, then the module it loads, its version
// resource and what LibVersion answers.
TEST_F(Tool, VersionTellsTheToolAndTheModule) {
  const RunResult run = Grazel("--version");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Split(run.out, '\n');
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0].rfind("grazel 1.", 0), 0u);
  EXPECT_EQ(lines[1], "module " GRAZEL_BIN_DIR "/grazel.dlt");
  EXPECT_EQ(lines[2].rfind("  file version 1.", 0), 0u);
  EXPECT_EQ(lines[3], "  LibVersion 0x65904000 (release 26000, interface 64, revision 0)");
  const RunResult missing = Grazel("--version --plugin missing.dlt");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, lines[0] + "\n");
}

// ---- The module the tool loads ----------------------------------------------------

// A module built from the same sources with one more member before the map's
// field (grazel_padded.dlt): the tool reads the map only through host calls
// and its query, so every output is the same, byte for byte.
TEST_F(Tool, AModuleOfAnotherLayoutGivesTheSameOutputs) {
  const std::string padded = " --plugin '" GRAZEL_BIN_DIR "/grazel_padded.dlt'";
  const std::string sets = " --set numScratches=300 --set layer=on --uv-tiling 2,3";
  const std::string points = "0.25 0.75\n0.5 0.5\n0.1 0.9\n1.25 -0.3\n0.61 0.41\n";
  struct Case {
    std::string args, file;
  };
  const Case cases[] = {
      {"strokes --format csv", ""},
      {"strokes --format json", ""},
      {"strokes --format svg", ""},
      {"sample --columns coverage,color,mono,bump", ""},
      {"params --format json", ""},
      {"render --output coverage --size 40x30 --samples 2", "out.exr"},
      {"render --output height --size 40x30", "out.png"},
      {"render --output color --size 40x30", "out.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = c.file.empty() ? "" : " --out " + c.file;
    const RunResult usual = Grazel(c.args + sets + out, points);
    ASSERT_EQ(usual.status, 0) << usual.err;
    const std::string usualFile = c.file.empty() ? "" : ReadFile(dir_ / c.file);
    const RunResult other = Grazel(c.args + sets + out + padded, points);
    ASSERT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, usual.out);
    EXPECT_EQ(other.err, usual.err);
    EXPECT_EQ(c.file.empty() ? "" : ReadFile(dir_ / c.file), usualFile);
    EXPECT_NE(usual.out + usualFile, "");
  }
  // A coverage bake that shows the scratches (a reader of the wrong bytes
  // gets a nearly flat one).
  ASSERT_EQ(Grazel("render --output coverage --size 16" + sets + padded + " --out c.exr").status,
            0);
  int width = 0, height = 0;
  const std::vector<float> coverage = ReadExr(dir_ / "c.exr", {"Y"}, width, height);
  EXPECT_LT(*std::min_element(coverage.begin(), coverage.end()), 0.9f);
}

// A module whose texture map publishes no query (the stand-in's test
// module) is refused by name before anything is written.
TEST_F(Tool, AModuleWithoutTheQueryIsRefused) {
  const std::string module = GRAZEL_BIN_DIR "/host_testplugin.dlt";
  for (const std::string args : {"strokes", "render --size 8 --out x.png", "params"}) {
    SCOPED_TRACE(args);
    const RunResult run = Grazel(args + " --plugin '" + module + "'");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "grazel: error: cannot load the plug-in: '" + module +
                           "': its map does not publish the query interface version 1\n");
    EXPECT_EQ(Files(), std::vector<std::string>{});
  }
}

// sample answers each line as it reads it: the first answer is out while
// the input is still open. A bad line stops it with the line's number, the
// lines before it answered.
TEST_F(Tool, SampleAnswersEachLineAsItReadsIt) {
  WriteFile(dir_ / "feed.sh",
            "mkfifo in\n"
            "'" GRAZEL_BIN_DIR
            "/grazel' sample < in > out &\n"
            "exec 3>in\n"
            "echo '0.5 0.5' >&3\n"
            "for i in $(seq 200); do [ -s out ] && break; sleep 0.05; done\n"
            "cp out first\n"
            "echo '0.25 0.75' >&3\n"
            "exec 3>&-\n"
            "wait $!\n");
  ASSERT_EQ(std::system(("cd '" + dir_.string() + "' && bash feed.sh").c_str()), 0);
  EXPECT_EQ(ReadFile(dir_ / "first"), "0.5 0.5 1\n");
  EXPECT_EQ(Split(ReadFile(dir_ / "out"), '\n').size(), 2u);

  const RunResult bad = Grazel("sample", "0.5 0.5\n0.25 0.75\n0.25\n0.1 0.2\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "0.5 0.5 1\n0.25 0.75 1\n");
  EXPECT_EQ(bad.err, "grazel: error: standard input line 3: expected 'u v', got '0.25'\n");
}

// params --format json: with each value, what the parameter takes: its
// default and range in stored and shown units, its unit, and whether it
// can be keyed.
TEST_F(Tool, ParamsJsonTellsDefaultsRangesUnitsAndAnimation) {
  const RunResult run = Grazel("params --format json --set minAngle=-30");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto params = nlohmann::json::parse(run.out);
  const auto find = [&](const char* name) {
    for (const auto& p : params)
      if (p["name"] == name) return p;
    ADD_FAILURE() << name;
    return nlohmann::json();
  };
  const auto angle = find("minAngle");
  EXPECT_EQ(angle["shown"], -30.0);
  EXPECT_EQ(angle["default"]["shown"], -5.0);
  EXPECT_EQ(angle["default"]["stored"].dump(), "-0.08726646");
  EXPECT_EQ(angle["range"]["shown"], nlohmann::json::parse("[-180.0, 0.0]"));
  EXPECT_EQ(Float(angle["range"]["stored"][0].dump()), -3.14159265f);
  EXPECT_EQ(angle["unit"], "deg");
  EXPECT_EQ(angle["animatable"], true);
  const auto scale = find("scale");
  EXPECT_EQ(scale["unit"], "%");
  EXPECT_EQ(scale["range"]["stored"], nlohmann::json::parse("[0.0, 4.0]"));
  EXPECT_EQ(scale["range"]["shown"], nlohmann::json::parse("[0.0, 400.0]"));
  const auto count = find("numScratches");
  EXPECT_EQ(count["range"]["stored"], nlohmann::json::parse("[1, 10000]"));
  EXPECT_EQ(count["default"]["stored"], 75);
  EXPECT_TRUE(count["unit"].is_null());
  const auto rounded = find("rounded");
  EXPECT_EQ(rounded["animatable"], false);
  EXPECT_FALSE(rounded.contains("range"));
  EXPECT_EQ(find("color2")["default"]["stored"], nlohmann::json::parse("[1.0, 1.0, 1.0]"));
  EXPECT_FALSE(find("map1").contains("default"));  // a reference: no value of its own
}

// Hostile input, as a new user might try it: each gets one short line and
// exit status 2, and leaves the directory as it was: no file made, none
// replaced, none changed in content or mode.
TEST_F(Tool, HostileInputGetsOneShortLineAndChangesNothing) {
  ASSERT_EQ(Grazel("scene save good.json").status, 0);
  const auto good = nlohmann::ordered_json::parse(ReadFile(dir_ / "good.json"));
  const auto scene = [&](const std::string& name, const std::string& text) {
    WriteFile(dir_ / name, text);
    return name;
  };
  // Grazel maps within Grazel maps, `levels` deep, in one slot or both.
  const std::function<nlohmann::ordered_json(int, bool)> maps = [&](int levels, bool both) {
    nlohmann::ordered_json map = good["map"];
    if (levels > 1) map["references"][2] = maps(levels - 1, both);
    if (levels > 1 && both) map["references"][3] = maps(levels - 1, both);
    return map;
  };
  const auto withMap = [&](const nlohmann::ordered_json& map) {
    nlohmann::ordered_json s = good;
    s["map"] = map;
    return s.dump();
  };
  const auto withSeed = [&](const nlohmann::ordered_json& value) {
    nlohmann::ordered_json s = good;
    s["map"]["references"][1]["params"][13]["value"] = value;
    return s.dump();
  };
  const std::string deep = scene(
      "deep.json", "{\"version\": " + std::string(100000, '[') + std::string(100000, ']') + "}");
  std::string zeros = "[0";
  for (int i = 0; i < 300000; ++i) zeros += ",0";
  const std::string wide = scene("wide.json", "{\"junk\": " + zeros + "]}");
  const std::string huge = scene("huge.json", "{\"junk\": \"");
  fs::resize_file(dir_ / huge, (size_t{96} << 20) + 1);  // sparse: quick to make
  const std::string nested = scene("nested.json", withMap(maps(9, false)));
  const std::string many = scene("many.json", withMap(maps(6, true)));  // 63 maps, 126 objects
  const std::string value =
      scene("value.json", withSeed(std::string(1, '\0') + std::string(10 << 20, 'x')));
  // A NUL in an image's path: the system would see a shorter name.
  ASSERT_EQ(Grazel("render --size 4 --out tex.png").status, 0);
  ASSERT_EQ(Grazel("scene save bitmap.json --map1 tex.png").status, 0);
  auto bitmap = nlohmann::ordered_json::parse(ReadFile(dir_ / "bitmap.json"));
  bitmap["map"]["references"][2]["path"] = std::string("tex.png\0.png", 12);
  const std::string nul = scene("nul.json", bitmap.dump());
  WriteFile(dir_ / "ro.png", "old");
  fs::permissions(dir_ / "ro.png",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory(dir_ / "dir.png");
  ASSERT_EQ(mkfifo((dir_ / "fifo.png").c_str(), 0644), 0);

  struct Case {
    std::string args, input, message;
  };
  const Case cases[] = {
      // Scene files beyond their limits, refused by the limit.
      {"strokes --scene " + deep, "", "'deep.json': arrays and objects nest more than 64 deep"},
      {"strokes --scene " + wide, "", "'wide.json': more than 262144 values"},
      {"strokes --scene " + huge, "",
       "cannot read 'huge.json': it holds more than 100663296 bytes"},
      {"strokes --scene " + nested, "", "objects nest more than 8 deep"},
      {"strokes --scene " + many, "", "a scene holds at most 64 objects"},
      // A long bad value is quoted short, its NUL escaped.
      {"strokes --scene " + value, "",
       "params[13].value: expected an integer from -2147483648 "
       "to 2147483647, not \"\\0xxxxxxxx"},
      {"strokes --scene " + nul, "", "map.references[2].path: expected the path of a PNG file"},
      {"sample", "0.5 " + std::string(10 << 20, 'y') + "\n",
       "standard input line 1 is longer than 4096 characters: '0.5 yyyy"},
      {"sample", "0.5 " + std::string(1, '\0') + "\x01\n",
       "standard input line 1: expected 'u v', got '0.5 \\0\\x01'"},
      {R"x(strokes --set "minLength=$(printf 'a\001\302\233\377b')")x", "",
       "minLength takes a number, not 'a\\x01\\u009b\\xffb'"},
      // Number options refuse NaN and infinities by name.
      {"render --bump-amount nan --out n.png", "",
       "--bump-amount: expected a finite number from -1e+06 to 1e+06, not 'nan'"},
      {"preview --bump-amount -inf --out n.png", "",
       "--bump-amount: expected a finite number from -1e+06 to 1e+06, not '-inf'"},
      {"render --samples nan --out n.png", "",
       "--samples: expected an integer from 1 to 1024, not 'nan'"},
      {"strokes --time inf", "", "--time expects a frame"},
      {"strokes --uv-angle nan", "", "coords.angle takes a number"},
      // What an output may not replace.
      {"render --size 4 --out ro.png", "", "cannot write 'ro.png': it is read-only"},
      {"render --size 4 --out dir.png", "", "cannot write 'dir.png': it is a directory"},
      {"render --size 4 --out fifo.png", "", "cannot write 'fifo.png': it is a FIFO"},
      {"strokes --out /dev/null", "", "cannot write '/dev/null': it is a device"},
      {"render --size 4 --frames 0:1 --out -", "", "--frames writes a file a frame"},
      {"scene save ''", "", "cannot write '': name a file"},
  };
  const std::vector<std::string> before = Files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.substr(0, 80));
    const RunResult run = Grazel(c.args, c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err.substr(0, 500);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err.substr(0, 500);
    EXPECT_LT(run.err.size(), 500u);
    EXPECT_EQ(Files(), before);
    EXPECT_EQ(ReadFile(dir_ / "ro.png"), "old");
    EXPECT_EQ(fs::status(dir_ / "ro.png").permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  }
}

// A regular file is replaced with its mode kept; a symbolic link is
// followed and its target replaced (made, if it leads nowhere yet), the
// link kept; "-" is standard output.
TEST_F(Tool, OutputsReplaceFilesThroughLinksAndKeepTheirMode) {
  const std::string table = Grazel("strokes").out;
  ASSERT_FALSE(table.empty());
  WriteFile(dir_ / "kept.csv", "old");
  fs::permissions(dir_ / "kept.csv",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_directory(dir_ / "real");
  WriteFile(dir_ / "real/target.csv", "old");
  fs::create_symlink("real/target.csv", dir_ / "link.csv");
  fs::create_symlink("real/later.csv", dir_ / "dangling.csv");
  for (const char* out : {"kept.csv", "link.csv", "dangling.csv", "-"}) {
    SCOPED_TRACE(out);
    const RunResult run = Grazel(std::string("strokes --out ") + out);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(std::string(out) == "-" ? run.out : ReadFile(dir_ / out), table);
  }
  EXPECT_EQ(fs::status(dir_ / "kept.csv").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.csv"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.csv"));
  EXPECT_EQ(ReadFile(dir_ / "real/later.csv"), table);
  EXPECT_EQ(Files(), (std::vector<std::string>{"dangling.csv", "kept.csv", "link.csv", "real"}));

  // Images and drawings too, where the format allows a stream.
  ASSERT_EQ(Grazel("render --size 8 --out a.png").status, 0);
  EXPECT_EQ(Grazel("render --size 8 --out -").out, ReadFile(dir_ / "a.png"));
  EXPECT_EQ(Grazel("ui --out -").out.rfind("<?xml", 0), 0u);
}

// A PNG through a pipe or FIFO reads as the file does (the signature is not
// read twice).
TEST_F(Tool, SubMapImagesReadFromAPipe) {
  ASSERT_EQ(Grazel("render --size 8 --output mono --out tex.png").status, 0);
  ASSERT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0644), 0);
  const RunResult file = Grazel("render --map2 tex.png --size 8 --out file.png");
  ASSERT_EQ(file.status, 0) << file.err;
  const RunResult piped = Shell("cat tex.png > pipe.png & " + kGrazel +
                                " render --map2 pipe.png --size 8 --out "
                                "piped.png");
  ASSERT_EQ(piped.status, 0) << piped.err;
  // (The files' records name the sub-map each was read from.)
  EXPECT_EQ(ReadPng(dir_ / "piped.png").levels, ReadPng(dir_ / "file.png").levels);
}

// An image read from a pipe cannot be opened again: a scene saved with it,
// and the record of a bake of it, carry its bytes (as an upload's), so that
// each reopens with the same picture once the pipe is gone. A file keeps
// its path.
TEST_F(Tool, ScenesCarryAnImageReadFromAPipe) {
  ASSERT_EQ(Grazel("render --size 8 --output mono --out tex.png").status, 0);
  const auto piped = [&](const std::string& args) {
    fs::remove(dir_ / "pipe.png");
    EXPECT_EQ(mkfifo((dir_ / "pipe.png").c_str(), 0644), 0);
    const RunResult run = Shell("cat tex.png > pipe.png & " + kGrazel + " " + args);
    fs::remove(dir_ / "pipe.png");
    return run;
  };
  ASSERT_EQ(Grazel("render --map1 tex.png --size 8 --out file.png").status, 0);
  const RunResult saved = piped("scene save s.json --map1 pipe.png");
  ASSERT_EQ(saved.status, 0) << saved.err;
  const auto scene = nlohmann::json::parse(ReadFile(dir_ / "s.json"));
  EXPECT_EQ(scene["version"], 2);
  EXPECT_EQ(scene["map"]["references"][2]["path"], "pipe.png");
  EXPECT_TRUE(scene["map"]["references"][2].contains("png"));
  ASSERT_EQ(Grazel("render --scene s.json --size 8 --out from_scene.png").status, 0);
  EXPECT_EQ(ReadPng(dir_ / "from_scene.png").levels, ReadPng(dir_ / "file.png").levels);

  const RunResult baked = piped("render --map1 pipe.png --size 8 --out baked.png");
  ASSERT_EQ(baked.status, 0) << baked.err;
  const RunResult again = Grazel("render --scene baked.png --out again.png");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ReadPng(dir_ / "again.png").levels, ReadPng(dir_ / "file.png").levels);

  ASSERT_EQ(Grazel("scene save f.json --map1 tex.png").status, 0);
  const auto file = nlohmann::json::parse(ReadFile(dir_ / "f.json"));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["map"]["references"][2]["path"], "tex.png");
  EXPECT_FALSE(file["map"]["references"][2].contains("png"));
}

// A scene file, and an image that a scene names, is opened only if it is a
// regular file: a FIFO (which would wait for a writer), a device or a
// directory is refused by name. Typed as --map1, only a pipe or FIFO is
// taken besides a file. (The timeout only guards against a run that waits.)
TEST_F(Tool, ScenesAndTheirImagesAreRegularFiles) {
  ASSERT_EQ(Grazel("render --size 4 --out tex.png").status, 0);
  ASSERT_EQ(Grazel("scene save bitmap.json --map1 tex.png").status, 0);
  auto scene = nlohmann::ordered_json::parse(ReadFile(dir_ / "bitmap.json"));
  ASSERT_EQ(mkfifo((dir_ / "fifo.png").c_str(), 0644), 0);
  fs::create_directory(dir_ / "dir.png");
  const std::pair<std::string, std::string> cases[] = {
      {"fifo.png", "it is a FIFO"},
      {"dir.png", "it is a directory"},
      {"/dev/zero", "it is a device"},
  };
  for (const auto& [special, why] : cases) {
    SCOPED_TRACE(special);
    scene["map"]["references"][2]["path"] = special;
    WriteFile(dir_ / "s.json", scene.dump());
    const RunResult image = Shell("timeout 20 " + kGrazel + " strokes --scene s.json");
    EXPECT_EQ(image.status, 2);
    EXPECT_NE(image.err.find("'s.json': map.references[2].path: cannot read '"), std::string::npos)
        << image.err;
    EXPECT_NE(image.err.find(special + "': " + why), std::string::npos) << image.err;
    const RunResult itself = Shell("timeout 20 " + kGrazel + " strokes --scene " + special);
    EXPECT_EQ(itself.status, 2);
    EXPECT_EQ(itself.err, "grazel: error: --scene: cannot read '" + special + "': " + why + "\n");
  }
  const RunResult typed = Grazel("strokes --map1 dir.png");
  EXPECT_EQ(typed.status, 2);
  EXPECT_EQ(typed.err, "grazel: error: --map1: cannot read 'dir.png': it is a directory\n");
}

// An image whose file name is not UTF-8 is used and shown (escaped), but
// no scene or bake record can name it: each says so in one line and writes
// nothing, rather than failing inside the JSON writer.
TEST_F(Tool, AnImageWhoseNameIsNotUtf8IsShownButNotNamedInScenes) {
  ASSERT_EQ(Grazel("render --size 4 --out tex.png").status, 0);
  fs::rename(dir_ / "tex.png", dir_ / "caf\xe9.png");
  const std::string image = " --map1 \"$(printf 'caf\\351.png')\"";
  const RunResult listed = Grazel("params --format json" + image);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find(R"("Bitmap 'caf\\xe9.png'")"), std::string::npos) << listed.out;
  for (const char* command : {"scene save s.json", "render --size 4 --out r.png"}) {
    SCOPED_TRACE(command);
    const RunResult run = Grazel(command + image);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "grazel: error: a scene cannot name the image 'caf\\xe9.png': its file name is "
              "not UTF-8; rename the file\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "s.json"));
  EXPECT_FALSE(fs::exists(dir_ / "r.png"));
}

// A working directory that was removed is named; a scene saved through a
// symbolic link and ".." (which the system resolves from where the link
// points) keeps its image's path right, and loads back from either name.
TEST_F(Tool, WorkingDirectoriesAndPathsThroughLinks) {
  const RunResult gone =
      Shell("mkdir gone && cd gone && rmdir ../gone && " + kGrazel + " scene save s.json");
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.err,
            "grazel: error: cannot write 's.json': the working directory no longer exists\n");

  fs::create_directories(dir_ / "real/sub");
  fs::create_symlink("real/sub", dir_ / "link");
  ASSERT_EQ(Grazel("render --size 8 --output mono --out real/tex.png").status, 0);
  const RunResult save = Grazel("scene save link/../s.json --map1 real/tex.png");
  ASSERT_EQ(save.status, 0) << save.err;
  const auto saved = nlohmann::json::parse(ReadFile(dir_ / "real/s.json"));
  EXPECT_EQ(saved["map"]["references"][2]["path"], "tex.png");
  ASSERT_EQ(Grazel("render --size 8 --map1 real/tex.png --out direct.png").status, 0);
  for (const char* name : {"real/s.json", "link/../s.json"}) {
    SCOPED_TRACE(name);
    const RunResult loaded =
        Grazel(std::string("render --size 8 --scene ") + name + " --out loaded.png");
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(ReadFile(dir_ / "loaded.png"), ReadFile(dir_ / "direct.png"));
  }
}

// ---- The command line's edges -----------------------------------------------------

// What the option parser refuses is said in the tool's words, naming the
// option or argument and where to read more.
TEST_F(Tool, OptionMisuseIsNamedInTheToolsWords) {
  const std::pair<std::string, std::string> cases[] = {
      {"",
       "a command is needed: render, preview, sample, strokes, params, ui, scene, serve "
       "(see --help)"},
      {"--frob", "unknown option '--frob' (see --help)"},
      // The options before a command are --version's.
      {"--plugin x.dlt render --out a.png",
       "--plugin before a command goes with --version; a command takes its own: grazel "
       "COMMAND --plugin FILE (see --help)"},
      {"--version render --out a.png", "--version takes no command (see --help)"},
      {"render", "render needs --out FILE (see grazel render --help)"},
      {"render --out", "--out needs a value (see grazel render --help)"},
      {"render --frob --out a.png", "unknown option '--frob' (see grazel render --help)"},
      {"render -o a.png", "unknown option '-o' (see grazel render --help)"},
      {"render --out a.png extra", "unexpected argument 'extra' (see grazel render --help)"},
      {"render --samples 1 --samples 2 --out a.png",
       "--samples is given 2 times: give it once (see grazel render --help)"},
      {"render --output mask --outputs color --out a.png",
       "--output is given 2 times: give it once (see grazel render --help)"},
      {"render --quiet=maybe --out a.png",
       "--quiet is a switch: it takes no value, or on/off, true/false, yes/no or 1/0, not "
       "'maybe' (see grazel render --help)"},
      {"render --normal-convention up --out a.png",
       "--normal-convention: expected opengl or directx, not 'up' (see grazel render --help)"},
      {"params --format xml",
       "--format: expected text or json, not 'xml' (see grazel params --help)"},
      {"serve --port 65536",
       "--port: expected an integer from 0 to 65535, not '65536' (see grazel serve --help)"},
      {"scene", "a scene command is needed: save (see grazel scene --help)"},
      {"scene load x.json", "unknown scene command 'load'; scene takes: save"},
      {"scene save", "scene save needs FILE (see grazel scene save --help)"},
      {"scene save a.json b.json", "unexpected argument 'b.json' (see grazel scene save --help)"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(args);
    const RunResult run = Grazel(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "grazel: error: " + message + "\n");
  }
  EXPECT_EQ(Files(), std::vector<std::string>{});
}

// Each command's help ends with examples of that command, never the
// top-level's.
TEST_F(Tool, EachCommandsHelpShowsItsOwnExamples) {
  for (const char* command :
       {"render", "preview", "sample", "strokes", "params", "ui", "scene", "scene save", "serve"}) {
    SCOPED_TRACE(command);
    const RunResult run = Grazel(std::string(command) + " --help");
    ASSERT_EQ(run.status, 0) << run.err;
    const size_t examples = run.out.find("\nExamples:\n");
    ASSERT_NE(examples, std::string::npos) << run.out;
    const size_t start = examples + 11, end = run.out.find('\n', start);
    const std::string first = run.out.substr(start, end - start);
    const std::string word = std::string(command).substr(0, std::string(command).find(' '));
    EXPECT_NE(first.find("grazel " + word), std::string::npos) << first;
    EXPECT_EQ(run.out.find("for a command's options"), std::string::npos);
    EXPECT_EQ(run.out.find("Examples:", start), std::string::npos);
  }
}

// Every integer the command line gives is checked as the number it is,
// however large or however written: refused beyond an option's range, held
// to a parameter's as a spinner holds it, never wrapped into it. A float
// that is whole is that integer.
TEST_F(Tool, IntegersAreCheckedAsTheNumbersTheyAre) {
  // {} is the number.
  const std::pair<std::string, std::string> refused[] = {
      {"render --size {} --out a.png", "--size expects W or WxH, each from 1 to 16384, not '{}'"},
      {"render --samples {} --out a.png",
       "--samples: expected an integer from 1 to 1024, not '{}'"},
      {"preview --threads {} --out a.png",
       "--threads: expected an integer from 0 to 4096, not '{}'"},
      {"render --frames 0:{} --out a.png",
       "--frames expects A:B, two frames from -13421771 to 13421771 with A <= B, not '0:{}'"},
      {"strokes --time {}", "--time expects a frame from -13421771 to 13421771, not '{}'"},
      {"strokes --key seed@{}=3",
       "the frame must be an integer from -13421771 to 13421771, not '{}'"},
      {"serve --port {}", "--port: expected an integer from 0 to 65535, not '{}'"},
  };
  const auto with = [](std::string text, const std::string& number) {
    for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, number);
    return text;
  };
  for (const std::string number : {"2147483648", "9223372036854775808", "18446744073709551616",
                                   "-9223372036854775809", "1e300"}) {
    for (const auto& [args, message] : refused) {
      SCOPED_TRACE(with(args, number));
      const RunResult run = Grazel(with(args, number));
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find(with(message, number)), std::string::npos) << run.err;
    }
    const bool negative = number[0] == '-';
    for (const char* set : {"--set numScratches={}", "--key numScratches@1={} --time 1"}) {
      SCOPED_TRACE(with(set, number));
      const RunResult run = Grazel("params --format json " + with(set, number));
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "grazel: warning: numScratches=" + number +
                             " is outside 1 to 10000; held to " + (negative ? "1" : "10000") +
                             "\n");
      EXPECT_EQ(nlohmann::json::parse(run.out)[0]["stored"], negative ? 1 : 10000);
    }
  }
  // Whole numbers however written; an infinity held by a parameter's range.
  const RunResult whole = Grazel(
      "params --format json --set numScratches=2e3 --key seed@1.0=7 --time 1e0 "
      "--set minAngle=-inf");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err,
            "grazel: warning: minAngle=-inf deg is outside -180 deg to 0 deg; held to -180 deg\n");
  const auto params = nlohmann::json::parse(whole.out);
  EXPECT_EQ(params[0]["stored"], 2000);
  EXPECT_EQ(params[13]["stored"], 7);
  EXPECT_EQ(params[7]["shown"], -180.0);
  const RunResult samples = Grazel("render --samples 1e1 --size 2 --report json --out a.png");
  ASSERT_EQ(samples.status, 0) << samples.err;
  EXPECT_NE(ReadPng(dir_ / "a.png").record.find("\"samples\":10,"), std::string::npos);
}

TEST(ParseInteger, TakesWholeNumbersAndHoldsTheRestToInt64) {
  constexpr int64_t kMost = INT64_MAX, kLeast = INT64_MIN;
  const std::pair<const char*, int64_t> taken[] = {
      {"12", 12},
      {"+12", 12},
      {"-0", 0},
      {"1e3", 1000},
      {"2.0", 2},
      {"-2.5e1", -25},
      {"9223372036854775807", kMost},
      {"9223372036854775808", kMost},
      {"-9223372036854775809", kLeast},
      {"18446744073709551616", kMost},
      {"9.3e18", kMost},
      {"-9.2233720368547758e18", kLeast},
      {"1e300", kMost},
      {"1e400", kMost},
      {"-1e400", kLeast},
  };
  for (const auto& [text, value] : taken) EXPECT_EQ(ParseInteger(text), value) << text;
  for (const char* text :
       {"1.5", "1e-3", "inf", "-inf", "infinity", "nan", "0x10", " 1", "1 ", "", "+", "+-1", "1,0"})
    EXPECT_EQ(ParseInteger(text), std::nullopt) << text;
}

// A switch takes 0/1, on/off and true/false, as Python and the editor's
// JSON give it; other words (another case too) are refused.
TEST_F(Tool, SwitchesTakeZeroOneOnOffAndTrueFalse) {
  for (const auto& [word, flag] :
       {std::pair("0", 0), std::pair("1", 1), std::pair("off", 0), std::pair("on", 1),
        std::pair("false", 0), std::pair("true", 1)}) {
    SCOPED_TRACE(word);
    const RunResult run = Grazel(std::string("params --format json --set layer=") + word);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)[11]["stored"], flag);
  }
  const RunResult run = Grazel("params --set layer=True");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "grazel: error: layer takes 0/1, on/off or true/false, not 'True'\n");
}

// The sets and keys of one command apply together: a minimum and maximum
// given at one time are set in the order that holds neither against the
// other's old value (the defaults: widths 0.001 to 0.002), only against the
// new one when given out of order; the last set of a parameter wins.
TEST_F(Tool, AMinimumAndMaximumGivenTogetherHoldNeitherAgainstTheOld) {
  struct Case {
    std::string edits;
    float min, max;
    std::string warnings;
  };
  const Case cases[] = {
      {"--set minWidth=0.05 --set maxWidth=0.05", 0.05f, 0.05f, ""},
      {"--set maxWidth=0.05 --set minWidth=0.03", 0.03f, 0.05f, ""},
      {"--set minWidth=0.0001 --set maxWidth=0.0005", 0.0001f, 0.0005f, ""},
      {"--set maxWidth=0.0005 --set minWidth=0.0001", 0.0001f, 0.0005f, ""},
      {"--set minWidth=0.05 --set minWidth=0.03 --set maxWidth=0.04", 0.03f, 0.04f, ""},
      {"--set minWidth=0.05 --set maxWidth=0.01", 0.01f, 0.01f,
       "grazel: warning: minWidth=0.05 was stored as 0.01 (held by the map)\n"},
      {"--key minWidth@10=0.05 --key maxWidth@10=0.05 --time 10", 0.05f, 0.05f, ""},
      {"--set minWidth=0.05", 0.002f, 0.002f,
       "grazel: warning: minWidth=0.05 was stored as 0.002 (held by the map)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edits);
    const RunResult run = Grazel("params --format json " + c.edits);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, c.warnings);
    const auto params = nlohmann::json::parse(run.out);
    EXPECT_EQ(Bits(params[3]["stored"].get<float>()), Bits(c.min));
    EXPECT_EQ(Bits(params[4]["stored"].get<float>()), Bits(c.max));
  }
}

// The library's sets applied together, as the batch applies a variant's
// columns: a pair in any order, and a bad set refusing them all.
TEST_F(Tool, ApplySetsTakesAPairInAnyOrderOrRefusesThemAll) {
  GrazelMap map = Make();
  std::vector<std::string> warnings;
  const std::vector<std::string> sets = {"maxLength=0.9", "minLength=0.8", "seed=3"};
  ASSERT_TRUE(ApplySets(map.texmap(), sets, 0, warnings));
  EXPECT_EQ(warnings, std::vector<std::string>{});
  const auto stored = [&](const char* name) {
    const base::Expected<ParamHandle> p = FindParam(map.texmap(), name);
    Interval valid = FOREVER;
    return ReadParamValue(*p->block, *p->def, 0, valid);
  };
  EXPECT_EQ(stored("minLength").f, 0.8f);
  EXPECT_EQ(stored("maxLength").f, 0.9f);
  EXPECT_EQ(stored("seed").i, 3);
  const std::vector<std::string> bad = {"seed=4", "minLength=x"};
  const base::Status refused = ApplySets(map.texmap(), bad, 0, warnings);
  EXPECT_EQ(refused.message(), "minLength takes a number, not 'x'");
  EXPECT_EQ(stored("seed").i, 3);
}

/// Runs grazel ARGS in `dir` on a terminal (a pseudo-terminal for its
/// standard input, output and error) and answers what the terminal shows,
/// its line ends (\r\n) and all.
std::string OnATerminal(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> words = {GRAZEL_BIN_DIR "/grazel"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(dir.c_str()) == 0) execv(argv[0], argv.data());
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
    shown.append(buffer, static_cast<size_t>(n));  // ends with EIO once the program is gone
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  return shown;
}

// On a terminal the progress bar holds a line of its own: it ends that line
// before the files written are listed, and before a warning.
TEST_F(Tool, TheProgressBarEndsItsOwnLine) {
  const std::string render = OnATerminal(dir_, {"render", "--size", "64", "--out", "big.png"});
  EXPECT_EQ(render.rfind("render [") == 0 || render.find("\rrender [") != std::string::npos, true)
      << render;
  EXPECT_TRUE(render.ends_with("] 100%\r\nbig.png\r\n")) << render;

  ASSERT_EQ(Grazel("scene save bright.json --map1 checker --set map1Enabled=on").status, 0);
  nlohmann::ordered_json scene = nlohmann::ordered_json::parse(ReadFile(dir_ / "bright.json"));
  scene["map"]["references"][2]["color1"] = {4, 4, 4};
  WriteFile(dir_ / "bright.json", scene.dump(2));
  const std::string warned =
      OnATerminal(dir_, {"render", "--scene", "bright.json", "--size", "64", "--out", "b.png"});
  EXPECT_NE(warned.find("] 100%\r\ngrazel: warning: "), std::string::npos) << warned;
  EXPECT_TRUE(warned.ends_with("every value\r\nb.png\r\n")) << warned;
}

// --outputs, the batch's old name, is --output's alias.
TEST_F(Tool, OutputsIsTheAliasOfOutput) {
  ASSERT_EQ(Grazel("render --output mask --size 8 --out a.png").status, 0);
  ASSERT_EQ(Grazel("render --outputs mask --size 8 --out b.png").status, 0);
  EXPECT_EQ(ReadFile(dir_ / "a.png"), ReadFile(dir_ / "b.png"));
}
