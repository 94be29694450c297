// The grazel program end to end: run as a user would, through the shell.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "pattern/pattern.h"

namespace fs = std::filesystem;

namespace {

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

// Every test runs the program in a directory of its own.
class Tool : public testing::Test {
 protected:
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
    WriteFile(dir_ / "stdin", input);
    const std::string command = "cd '" + dir_.string() + "' && '" GRAZEL_BIN_DIR "/grazel' " +
                                args + " <stdin >stdout 2>stderr";
    const int status = std::system(command.c_str());
    RunResult run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(dir_ / "stdout"),
                  ReadFile(dir_ / "stderr")};
    fs::remove(dir_ / "stdin");
    fs::remove(dir_ / "stdout");
    fs::remove(dir_ / "stderr");
    return run;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  fs::path dir_;
};

std::unique_ptr<ScratchField> Generated(const PatternSettings& s) {
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  return field;
}

}  // namespace

// The CSV reads back to the very records that the field generates.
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
    for (size_t c = 0; c < 10; ++c)
      EXPECT_EQ(Bits(std::strtof(cells[c + 1].c_str(), nullptr)), Bits(expected[c])) << c;
  }

  // The same table through --out: nothing on standard output, no file left
  // but the one asked for.
  const RunResult toFile = Grazel("strokes " + sets + " --out table.csv");
  EXPECT_EQ(toFile.status, 0);
  EXPECT_EQ(toFile.out, "");
  EXPECT_EQ(ReadFile(dir_ / "table.csv"), run.out);
  EXPECT_EQ(Files(), std::vector<std::string>{"table.csv"});
}

// Each input line gives its point back with the coverage there.
TEST_F(Tool, SampleEvaluatesEveryLine) {
  const auto field = Generated(PatternSettings{});
  std::vector<std::pair<float, float>> points = {{0.5f, 0.5f}, {1.25f, 0.3f}, {-0.1f, 0.7f}};
  // The midpoints of the first three scratches whose midpoint lies in the tile.
  for (size_t i = 0; points.size() < 6; ++i) {
    const StrokeRecord& r = field->strokes[i];
    const Point2 mid = (r.start + r.end) * 0.5f;
    if (mid.x >= 0.0f && mid.x < 1.0f && mid.y >= 0.0f && mid.y < 1.0f)
      points.emplace_back(mid.x, mid.y);
  }
  std::string input;
  char line[64];
  for (const auto& [u, v] : points) {
    std::snprintf(line, sizeof line, "%.9g\t %.9g\n", static_cast<double>(u),
                  static_cast<double>(v));
    input += line;
  }

  const RunResult run = Grazel("sample", input);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Split(run.out, '\n');
  ASSERT_EQ(lines.size(), points.size());
  int scratched = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> words = Split(lines[i], ' ');
    ASSERT_EQ(words.size(), 3u);
    const auto [u, v] = points[i];
    EXPECT_EQ(Bits(std::strtof(words[0].c_str(), nullptr)), Bits(u));
    EXPECT_EQ(Bits(std::strtof(words[1].c_str(), nullptr)), Bits(v));
    const float coverage = field->EvalCoverage(u, v);
    EXPECT_EQ(Bits(std::strtof(words[2].c_str(), nullptr)), Bits(coverage));
    scratched += coverage < 1.0f;
  }
  EXPECT_EQ(scratched, 3);
}

// Values given in the rollup's units land on the block's stored floats:
// degrees and percent converted in double and rounded once, plain values
// read straight to float.
TEST_F(Tool, ParamsStoreExactly) {
  const RunResult run = Grazel(
      "params --format json --set minAngle=-5 --set maxAngle=5 --set scale=100 "
      "--set numScratches=75 --set minLength=0.1 --set soften=1 --set layer=off");
  ASSERT_EQ(run.status, 0) << run.err;
  const auto items = nlohmann::json::parse(run.out);
  ASSERT_EQ(items.size(), 14u);

  const PatternSettings defaults;
  const std::pair<const char*, double> expected[] = {
      {"numScratches", defaults.numScratches},
      {"minLength", defaults.minLength},
      {"maxLength", defaults.maxLength},
      {"minWidth", defaults.minWidth},
      {"maxWidth", defaults.maxWidth},
      {"minDepth", defaults.minDepth},
      {"maxDepth", defaults.maxDepth},
      {"minAngle", defaults.minAngle},
      {"maxAngle", defaults.maxAngle},
      {"scale", defaults.scale},
      {"soften", defaults.soften},
      {"layer", defaults.layer},
      {"rounded", defaults.rounded},
      {"seed", defaults.seed},
  };
  const int ids[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 11, 12, 10, 13};
  for (size_t i = 0; i < 14; ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(items[i]["id"], ids[i]);
    EXPECT_EQ(items[i]["name"], expected[i].first);
    // A float printed in its shortest form reads back to itself.
    EXPECT_EQ(Bits(std::strtof(items[i]["stored"].dump().c_str(), nullptr)),
              Bits(static_cast<float>(expected[i].second)));
  }
  EXPECT_EQ(Bits(std::strtof(items[7]["stored"].dump().c_str(), nullptr)),
            Bits(-0.0872664600610733f));
  EXPECT_EQ(items[7]["shown"], -5.0);
  EXPECT_EQ(items[9]["shown"], 100.0);

  // Just above the midpoint between 1 and the next float: read as a double
  // first, it would round to the midpoint and then down to 1.
  const RunResult exact =
      Grazel("params --format json --set maxWidth=1.0000000596046447753906250001");
  ASSERT_EQ(exact.status, 0) << exact.err;
  EXPECT_EQ(
      Bits(std::strtof(nlohmann::json::parse(exact.out)[4]["stored"].dump().c_str(), nullptr)),
      0x3f800001u);
}

// A value outside its range is held to it, with a warning, as a spinner
// would hold it.
TEST_F(Tool, ParamsHoldValuesToTheirRange) {
  const RunResult run = Grazel(
      "params --format json --set numScratches=20000 --set minAngle=-200 --set scale=-5 "
      "--set seed=99999999999999999999999");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Split(run.err, '\n').size(), 4u) << run.err;
  EXPECT_NE(run.err.find("warning: numScratches=20000"), std::string::npos) << run.err;
  const auto items = nlohmann::json::parse(run.out);
  EXPECT_EQ(items[0]["stored"], 10000);
  EXPECT_EQ(Bits(std::strtof(items[7]["stored"].dump().c_str(), nullptr)), Bits(-3.14159265f));
  EXPECT_EQ(items[9]["stored"], 0.0);
  EXPECT_EQ(items[13]["stored"], 32768);
}

// Bad input: one line on standard error, exit status 2, and nothing written,
// not even over an existing output file.
TEST_F(Tool, BadInputWritesNothing) {
  struct Case {
    std::string args, input, message;
  };
  const Case cases[] = {
      {"strokes --set depth=1", "",
       "unknown parameter 'depth'; the parameters are numScratches, "
       "minLength, maxLength, minWidth, maxWidth, minDepth, "
       "maxDepth, minAngle, maxAngle, scale, soften, layer, rounded, "
       "seed"},
      {"strokes --set minLength=0.1x", "", "minLength takes a number, not '0.1x'"},
      {"strokes --set minAngle=nan", "", "minAngle takes a number"},
      {"strokes --set seed=12.5", "", "seed takes an integer, not '12.5'"},
      {"strokes --set rounded=yes", "", "rounded takes 0/1 or on/off"},
      {"strokes --set scale", "", "--set expects NAME=VALUE"},
      {"params --format xml", "", "--format"},
      {"sample", "0.5 0.5\n0.25\n0.1 0.2\n", "standard input line 2"},
      {"sample", "0.5 0.5 0.5\n", "standard input line 1"},
      {"sample", "0.5,0.5\n", "standard input line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    WriteFile(dir_ / "old.txt", "old\n");
    const RunResult run = Grazel(c.args + " --out old.txt", c.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(ReadFile(dir_ / "old.txt"), "old\n");
    EXPECT_EQ(Files(), std::vector<std::string>{"old.txt"});
  }

  const RunResult unwritable = Grazel("strokes --out missing/table.csv");
  EXPECT_EQ(unwritable.status, 2);
  EXPECT_EQ(unwritable.out, "");
  EXPECT_EQ(unwritable.err,
            "grazel: error: cannot write 'missing/table.csv': No such file or directory\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"old.txt"});
}
