// Bad input that fuzzing found mishandled, one readable case each (the
// input that found it stays in tests/fuzz/corpus, replayed by fuzz_corpus.*).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/texmap.h"
#include "pattern/pattern.h"
#include "standin/params/desc_args.h"
#include "standin/rc/rc_script.h"

using namespace grazel;

namespace {

using hostrt::DescArgList;

class TestDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 0; }
  void* Create(BOOL) override { return nullptr; }
  const MCHAR* ClassName() override { return L"Test"; }
  const MCHAR* NonLocalizedClassName() override { return L"Test"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0xBAD1, 0xBAD2); }
  const MCHAR* Category() override { return L""; }
};

class Owner : public ReferenceTarget {
 public:
  int NumRefs() override { return 2; }
  RefTargetHandle GetReference(int i) override { return i >= 0 && i < 2 ? refs[i] : nullptr; }
  void SetReference(int i, RefTargetHandle t) override {
    if (i >= 0 && i < 2) refs[i] = t;
  }
  RefTargetHandle refs[2] = {nullptr, nullptr};
};

// A reference parameter held in the owner's reference that holds the block
// itself: setting it replaced the block, which deleted it in the middle of
// its own SetValue (a use after free).
TEST(BadDescriptorList, OwnersReferenceThatIsTheBlocksOwnIsRefused) {
  TestDesc cd;
  // clang-format off
  DescArgList args{/* reference index */ 1,
                   1, L"target", TYPE_REFTARG, P_OWNERS_REF, 0, p_refno, 1, p_end, p_end};
  // clang-format on
  hostrt::BufferDesc pbd(0, L"params", 0, &cd, P_AUTO_CONSTRUCT, args);
  const base::Status read = hostrt::DescriptorStatus(pbd);
  EXPECT_FALSE(read.ok());
  EXPECT_NE(
      read.message().find("parameter 1 \"target\": p_refno 1 is the block's own reference index"),
      std::string::npos)
      << read.message();
}

TEST(BadDescriptorList, SettingTheOwnersReferenceThatHoldsTheBlockLeavesTheBlock) {
  TestDesc cd;
  // clang-format off
  DescArgList args{1, L"target", TYPE_REFTARG, P_OWNERS_REF, 0, p_refno, 0, p_end, p_end};
  // clang-format on
  hostrt::BufferDesc pbd(0, L"params", 0, &cd, 0, args);
  ASSERT_TRUE(hostrt::DescriptorStatus(pbd).ok()) << hostrt::DescriptorStatus(pbd).message();
  auto* owner = new Owner;
  IParamBlock2* pb = CreateParameterBlock2(&pbd, owner);
  owner->ReplaceReference(0, pb);  // the owner keeps its block where the parameter points

  EXPECT_FALSE(pb->SetValue(1, 0, static_cast<ReferenceTarget*>(nullptr)));
  EXPECT_EQ(owner->refs[0], pb);
  EXPECT_EQ(pb->GetDesc(), &pbd);  // still there
  owner->DeleteThis();
}

// A line marker that ends the script, with no newline after it: the end of
// the script was reported on the line before the marker's (-1 for # 0).
TEST(BadResourceScript, MarkerThatEndsTheScriptPutsTheEndOnItsLine) {
  for (const auto& [text, where] : {std::pair{"STRINGTABLE\nBEGIN\n# 0 \"x.rc\"", "x.rc:0: "},
                                    std::pair{"STRINGTABLE\nBEGIN\n# 7 \"x.rc\"", "x.rc:7: "},
                                    std::pair{"STRINGTABLE\nBEGIN\n# 7 \"x.rc\"\n", "x.rc:7: "}}) {
    const std::string error = hostrt::ParseResourceScript(text).message();
    EXPECT_EQ(error.rfind(where, 0), 0u) << error;
    EXPECT_NE(error.find("expected END"), std::string::npos) << error;
  }
}

// One scratch from (0.25, 0.5) to (0.75, 0.5), its box as generation builds
// it (rounded, angle 0).
StrokeRecord Scratch(float halfWidth, float depth) {
  StrokeRecord r;
  r.start = Point2(0.25f, 0.5f);
  r.end = Point2(0.75f, 0.5f);
  r.halfWidth = halfWidth;
  r.depth = depth;
  r.box.SetEmpty();
  r.box += Point2(0.25f - halfWidth, 0.5f - halfWidth);
  r.box += Point2(0.75f + halfWidth, 0.5f + halfWidth);
  return r;
}

void Fill(ScratchField& f, std::initializer_list<StrokeRecord> records, int layer, int soften) {
  f.settings.numScratches = static_cast<int32_t>(records.size());
  f.settings.rounded = 1;
  f.settings.layer = layer;
  f.settings.soften = soften;
  int32_t i = 0;
  for (const StrokeRecord& r : records) f.strokes[static_cast<size_t>(i++)] = r;
  f.IndexStrokes();
}

// A depth below 0 (a minimum and maximum depth out of order, as an animation
// between keys can leave them, overshoot like every range value) took the
// layered coverage above 1; with a NaN contribution (a half-width so thin
// that its square underflows, with soften on, on the centre line) it was
// NaN. Such a contribution now counts for nothing, in both modes.
TEST(BadPatternValues, CoverageStaysWithinZeroAndOne) {
  struct Case {
    const char* what;
    std::initializer_list<StrokeRecord> records;
    int layer, soften;
    float at, expected;  // at u = at, v = 0.5
  };
  const Case cases[] = {
      {"negative depth alone, layered", {Scratch(0.01f, -0.0027f)}, 1, 0, 0.5f, 1.0f},
      {"negative depth over a scratch, layered",
       {Scratch(0.01f, -0.5f), Scratch(0.01f, 0.25f)},
       1,
       0,
       0.5f,
       0.75f},
      {"negative depth over a scratch",
       {Scratch(0.01f, -0.5f), Scratch(0.01f, 0.25f)},
       0,
       0,
       0.5f,
       0.75f},
      {"half-width whose square underflows, layered", {Scratch(1e-30f, 0.7f)}, 1, 1, 0.5f, 1.0f},
      {"the same beside a scratch",
       {Scratch(1e-30f, 0.7f), Scratch(0.01f, 0.5f)},
       1,
       1,
       0.5f,
       0.5f},
      {"the same at the start point", {Scratch(1e-30f, 0.7f)}, 1, 1, 0.25f, 1.0f},
  };
  auto field = std::make_unique<ScratchField>();
  for (const Case& c : cases) {
    Fill(*field, c.records, c.layer, c.soften);
    EXPECT_EQ(field->EvalCoverageLinear(c.at, 0.5f), c.expected) << c.what;
    EXPECT_EQ(field->EvalCoverage(c.at, 0.5f), c.expected) << c.what;
  }
}

#ifdef GRAZEL_TOOL
// Scene files the tool once mishandled: a number beyond the range of a float
// made the JSON reader throw an exception that the scene reader did not
// catch, and the tool died; a key with a "\n" escape put a newline into the
// one-line message. Each is refused with one line and exit status 2, and no
// image is written.
TEST(BadSceneFile, RefusedWithOneLineAndNothingWritten) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / "grazel_bad_input_test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ifstream in(std::string(GRAZEL_SOURCE_DIR) + "/tests/fuzz/corpus/scene/defaults.json");
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char *from, *to, *message;
  };
  const Case cases[] = {
      {"\"value\": 5154", "\"value\": 1e39",
       "grazel: error: --scene: 'bad.json': number overflow parsing '1e39'\n"},
      {"\"block\": 0", "\"blo\\nck\": 0",
       "grazel: error: --scene: 'bad.json': map.references[0].references[0].blo\\nck: unknown "
       "field; map.references[0].references[0].block: missing\n"},
  };
  for (const Case& c : cases) {
    std::string scene = good;
    ASSERT_NE(scene.find(c.from), std::string::npos) << c.from;
    scene.replace(scene.find(c.from), std::strlen(c.from), c.to);
    std::ofstream(dir / "bad.json") << scene;
    const std::string command = "cd '" + dir.string() +
                                "' && '" GRAZEL_TOOL
                                "' render --scene bad.json --out out.png 2> err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::ifstream err(dir / "err.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()),
              c.message);
    EXPECT_FALSE(fs::exists(dir / "out.png"));
  }
  fs::remove_all(dir);
}

// A scene whose version is 100000 nested arrays (200 KB): the JSON reader
// and the message that quoted the value recursed once a level, and the
// tool died of a stack overflow. The nesting is now refused as it is read.
TEST(BadSceneFile, DeepNestingIsRefusedByItsDepth) {
  namespace fs = std::filesystem;
  const std::string scene =
      std::string(GRAZEL_SOURCE_DIR) + "/tests/fuzz/corpus/scene/regression-deep-nesting.json";
  const fs::path dir = fs::temp_directory_path() / "grazel_bad_input_deep";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string command = "cd '" + dir.string() + "' && '" GRAZEL_TOOL "' render --scene '" +
                              scene + "' --out out.png 2> err.txt";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::ifstream err(dir / "err.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()),
            "grazel: error: --scene: '" + scene + "': arrays and objects nest more than 64 deep\n");
  EXPECT_FALSE(fs::exists(dir / "out.png"));
  fs::remove_all(dir);
}
#endif

}  // namespace
