// The plug-in module loaded as the host loads it: its exports and class
// identity, the string loader, construction, Update, Validity, Reset, Clone,
// change notification, sub-animatables and sub-maps, the parameter dialog,
// the set hook, the rollup template, and evaluation through the default UV
// generator.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "host/plugin.h"
#include "resources/resource.h"
#include "standin/core/heap.h"
#include "standin/core/sample_context.h"
#include "standin/rollups/rollup.h"
#include "tests/doubles.h"
#include "tests/expect_ok.h"
#include "tests/plugin_fixture.h"

namespace {

using namespace grazel;

using ::testing::Test;

// ---- Exports and identity ----------------------------------------------------

TEST_F(PluginFixture, ExportsAnswerTheClassAndVersion) {
  // The module's own exports, as the system looks them up (dlsym in its
  // image, GetProcAddress).
  auto libClassDesc =
      reinterpret_cast<LibClassDescFn>(hostrt::ModuleSymbol(module, "LibClassDesc"));
  auto libNumberClasses =
      reinterpret_cast<LibNumberClassesFn>(hostrt::ModuleSymbol(module, "LibNumberClasses"));
  auto libVersion = reinterpret_cast<LibVersionFn>(hostrt::ModuleSymbol(module, "LibVersion"));
  auto canAutoDefer =
      reinterpret_cast<CanAutoDeferFn>(hostrt::ModuleSymbol(module, "CanAutoDefer"));
  auto libDescription =
      reinterpret_cast<LibDescriptionFn>(hostrt::ModuleSymbol(module, "LibDescription"));
  ASSERT_TRUE(libClassDesc && libNumberClasses && libVersion && canAutoDefer && libDescription);
  EXPECT_EQ(libNumberClasses(), 1);
  EXPECT_EQ(libClassDesc(0), desc);
  EXPECT_EQ(libClassDesc(1), nullptr);
  EXPECT_EQ(libClassDesc(-1), nullptr);
  EXPECT_EQ(libVersion(), 0x65904000u);
  EXPECT_EQ(canAutoDefer(), 0);
  EXPECT_EQ(libDescription(), nullptr);  // the string table has no string 1
}

TEST_F(PluginFixture, ClassDescriptorAnswers) {
  EXPECT_EQ(desc->IsPublic(), 1);
  EXPECT_STREQ(desc->ClassName(), L"Grazel");
  EXPECT_STREQ(desc->NonLocalizedClassName(), L"Grazel");
  EXPECT_STREQ(desc->InternalName(), L"Grazel");
  EXPECT_EQ(desc->SuperClassID(), 0xC10u);
  EXPECT_EQ(desc->ClassID(), Class_ID(0x5D7F21C0, 0x51BEC335));
  EXPECT_EQ(desc->Category(), TEXMAP_CAT_2D);
  EXPECT_EQ(desc->HInstance(), module);

  MapPtr m = Make();
  MSTR name;
  m->GetClassName(name);
  EXPECT_EQ(name, L"Grazel");
  EXPECT_EQ(m->ClassID(), desc->ClassID());
  EXPECT_EQ(m->SuperClassID(), TEXMAP_CLASS_ID);
  EXPECT_TRUE(m->IsSubClassOf(desc->ClassID()));
}

// On Windows the system runs the entry routine as it loads the module, before
// any of the module's exports can be called: there is no "before" to test.
#ifndef _WIN32
TEST_F(PluginFixture, StringsAreAbsentBeforeProcessAttach) {
  // A second copy of the module, opened without its entry routine: its
  // module handle is still null.
  const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                     ("grazel_noattach_" + std::to_string(getpid()) + ".dlt");
  std::filesystem::copy_file(ModulePath(), copy, std::filesystem::copy_options::overwrite_existing);
  void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << dlerror();
  auto libClassDesc = reinterpret_cast<LibClassDescFn>(dlsym(h, "LibClassDesc"));
  auto libDescription = reinterpret_cast<LibDescriptionFn>(dlsym(h, "LibDescription"));
  ClassDesc* cd = libClassDesc(0);
  EXPECT_NE(cd, desc);
  EXPECT_EQ(cd->ClassName(), nullptr);
  EXPECT_EQ(cd->HInstance(), nullptr);
  EXPECT_STREQ(cd->InternalName(), L"Grazel");  // fixed, not a resource
  EXPECT_EQ(libDescription(), nullptr);
  dlclose(h);
  std::filesystem::remove(copy);
}
#endif

TEST_F(PluginFixture, ResStringSharesOneBuffer) {
  // ClassName and NonLocalizedClassName both load string 3 into the same
  // buffer: the second call answers the same pointer.
  const MCHAR* a = desc->ClassName();
  const MCHAR* b = desc->NonLocalizedClassName();
  EXPECT_EQ(a, b);
  EXPECT_STREQ(b, L"Grazel");
}

TEST_F(PluginFixture, StaticObjectsAreWiredTogether) {
  ParamBlockDesc2* pbd = desc->GetParamBlockDesc(0);
  ASSERT_NE(pbd, nullptr);
  EXPECT_EQ(pbd->cd, desc);
  EXPECT_EQ(desc->GetParamBlockDescByID(0), pbd);
  // One accessor object behind IDs 1 to 9 and no other.
  const PBAccessor* acc = pbd->GetParamDefByID(1)->accessor;
  ASSERT_NE(acc, nullptr);
  for (ParamID id = 0; id <= 20; ++id)
    EXPECT_EQ(pbd->GetParamDefByID(id)->accessor, (id >= 1 && id <= 9) ? acc : nullptr) << id;
}

// ---- Construction -------------------------------------------------------------

TEST_F(PluginFixture, NewMapIsCompleteWithDefaults) {
  MapPtr m = Make();
  ASSERT_NE(m->uvGen, nullptr);
  EXPECT_EQ(m->GetReference(0), m->uvGen);
  EXPECT_EQ(m->uvGen->SuperClassID(), UVGEN_CLASS_ID);
  ASSERT_NE(m->pblock, nullptr);
  EXPECT_EQ(m->GetReference(1), m->pblock);
  EXPECT_EQ(m->pblock->ID(), 0);
  EXPECT_EQ(m->GetReference(2), nullptr);
  EXPECT_EQ(m->GetReference(3), nullptr);
  EXPECT_EQ(m->map1Enabled, 1);
  EXPECT_EQ(m->map2Enabled, 1);
  EXPECT_EQ(m->field.settings.numScratches, 75);
  EXPECT_EQ(m->color1, Color(0, 0, 0));  // until the first Update
  EXPECT_EQ(m->color2, Color(0, 0, 0));
  EXPECT_EQ(m->sampler.owner, m.get());
  EXPECT_EQ(m->GetTheUVGen(), m->uvGen);
  // Records past the count keep the empty boxes of construction.
  EXPECT_TRUE(m->field.strokes[75].box.IsEmpty());
  EXPECT_FALSE(m->field.strokes[74].box.IsEmpty());

  // The block holds the defaults of the parameter table.
  IParamBlock2* pb = m->pblock;
  EXPECT_EQ(pb->GetInt(param::numScratches), 75);
  EXPECT_EQ(pb->GetFloat(param::minLength), 0.1f);
  EXPECT_EQ(pb->GetFloat(param::maxLength), 0.4f);
  EXPECT_EQ(pb->GetFloat(param::minWidth), 0.001f);
  EXPECT_EQ(pb->GetFloat(param::maxWidth), 0.002f);
  EXPECT_EQ(pb->GetFloat(param::minDepth), 0.15f);
  EXPECT_EQ(pb->GetFloat(param::maxDepth), 0.7f);
  EXPECT_EQ(pb->GetFloat(param::minAngle), -0.0872664600610733f);
  EXPECT_EQ(pb->GetFloat(param::maxAngle), 0.0872664600610733f);
  EXPECT_EQ(pb->GetFloat(param::scale), 1.0f);
  EXPECT_EQ(pb->GetInt(param::seed), 5154);
  EXPECT_EQ(pb->GetInt(param::soften), 1);
  EXPECT_EQ(pb->GetInt(param::rounded), 1);
  EXPECT_EQ(pb->GetInt(param::layer), 0);
  EXPECT_EQ(pb->GetInt(param::map1Enabled), 1);
  EXPECT_EQ(pb->GetInt(param::map2Enabled), 1);
  EXPECT_EQ(pb->GetColor(param::color1), Color(0, 0, 0));
  EXPECT_EQ(pb->GetColor(param::color2), Color(1, 1, 1));
}

TEST_F(PluginFixture, DeletingMapsLeavesNothingBehind) {
  const long before = hostrt::LiveAllocations();
  {
    MapPtr a = Make();
    RemapDir remap;
    Grazel* b = static_cast<Grazel*>(a->Clone(remap));
    ASSERT_NE(b, nullptr);
    b->DeleteThis();
  }
  EXPECT_EQ(hostrt::LiveAllocations(), before);
}

TEST_F(PluginFixture, ExhaustedHeapGivesNullAndLeaksNothing) {
  MapPtr m = Make();
  const long before = hostrt::LiveAllocations();
  hostrt::FailHeapAllocationsAfter(0);
  EXPECT_EQ(desc->Create(FALSE), nullptr);
  RemapDir remap;
  EXPECT_EQ(m->Clone(remap), nullptr);
  hostrt::FailHeapAllocationsAfter(-1);
  EXPECT_EQ(hostrt::LiveAllocations(), before);

  // Memory that runs out inside the constructor or the clone: either a
  // complete map, or the exception passes on (or null from Clone) and
  // everything goes back to the heap.
  for (long n = 1; n < 12; ++n) {
    for (bool clone : {false, true}) {
      hostrt::FailHeapAllocationsAfter(n);
      Grazel* g = nullptr;
      RemapDir fresh;  // one remap table per clone operation
      try {
        g = clone ? static_cast<Grazel*>(m->Clone(fresh))
                  : static_cast<Grazel*>(desc->Create(FALSE));
      } catch (const std::bad_alloc&) {
      }
      hostrt::FailHeapAllocationsAfter(-1);
      if (g) {
        EXPECT_TRUE(g->pblock && g->uvGen) << n;
        g->DeleteThis();
      }
      EXPECT_EQ(hostrt::LiveAllocations(), before) << n << " " << clone;
    }
  }
}

// ---- Update and validity ---------------------------------------------------

TEST_F(PluginFixture, UpdateLoadsEveryParameterAndClampsColours) {
  MapPtr m = Make();
  IParamBlock2* pb = m->pblock;
  pb->SetValue(param::numScratches, 0, 120);
  pb->SetValue(param::seed, 0, 77);
  pb->SetValue(param::layer, 0, 1);
  pb->SetValue(param::rounded, 0, 0);
  pb->SetValue(param::soften, 0, 0);
  pb->SetValue(param::maxLength, 0, 0.6f);
  pb->SetValue(param::scale, 0, 2.0f);
  pb->SetValue(param::map2Enabled, 0, 0);
  pb->SetValue(param::color1, 0, Color(1.5f, -0.2f, 0.5f));
  Interval valid = FOREVER;
  m->Update(0, valid);
  const PatternSettings& s = m->field.settings;
  EXPECT_EQ(s.numScratches, 120);
  EXPECT_EQ(s.seed, 77);
  EXPECT_EQ(s.layer, 1);
  EXPECT_EQ(s.rounded, 0);
  EXPECT_EQ(s.soften, 0);
  EXPECT_EQ(s.maxLength, 0.6f);
  EXPECT_EQ(s.scale, 2.0f);
  EXPECT_EQ(m->map2Enabled, 0);
  EXPECT_EQ(m->color1, Color(1.0f, 0.0f, 0.5f));
  EXPECT_EQ(m->color2, Color(1, 1, 1));
  EXPECT_EQ(pb->GetColor(param::color1), Color(1.5f, -0.2f, 0.5f));  // the block keeps it
  EXPECT_EQ(valid, FOREVER);                                         // nothing animated

  // The table is the one the settings generate.
  ScratchField expected;
  expected.settings = s;
  expected.GenerateStrokes();
  EXPECT_EQ(std::memcmp(&expected.strokes[0], &m->field.strokes[0], sizeof(StrokeRecord) * 120), 0);

  // Again at the same time: the same table.
  m->Update(0, valid);
  EXPECT_EQ(std::memcmp(&expected.strokes[0], &m->field.strokes[0], sizeof(StrokeRecord) * 120), 0);
}

/// A block that logs the IDs it is read for, answering from the real block.
class RecordingBlock : public IParamBlock2 {
 public:
  RecordingBlock(IParamBlock2* real, std::vector<ParamID>* log) : real_(real), log_(log) {}
  BlockID ID() override { return real_->ID(); }
  ParamBlockDesc2* GetDesc() override { return real_->GetDesc(); }
  ReferenceMaker* GetOwner() override { return real_->GetOwner(); }
  BOOL GetValue(ParamID id, TimeValue t, int& v, Interval& iv, int tab) override {
    log_->push_back(id);
    return real_->GetValue(id, t, v, iv, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, float& v, Interval& iv, int tab) override {
    log_->push_back(id);
    return real_->GetValue(id, t, v, iv, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, Color& v, Interval& iv, int tab) override {
    log_->push_back(id);
    return real_->GetValue(id, t, v, iv, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, Texmap*& v, Interval& iv, int tab) override {
    log_->push_back(id);
    return real_->GetValue(id, t, v, iv, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, ReferenceTarget*& v, Interval& iv, int tab) override {
    log_->push_back(id);
    return real_->GetValue(id, t, v, iv, tab);
  }
  BOOL SetValue(ParamID id, TimeValue t, int v, int tab, BOOL key) override {
    return real_->SetValue(id, t, v, tab, key);
  }
  BOOL SetValue(ParamID id, TimeValue t, float v, int tab, BOOL key) override {
    return real_->SetValue(id, t, v, tab, key);
  }
  BOOL SetValue(ParamID id, TimeValue t, Color v, int tab, BOOL key) override {
    return real_->SetValue(id, t, v, tab, key);
  }
  BOOL SetValue(ParamID id, TimeValue t, Texmap* v, int tab) override {
    return real_->SetValue(id, t, v, tab);
  }
  BOOL SetValue(ParamID id, TimeValue t, ReferenceTarget* v, int tab) override {
    return real_->SetValue(id, t, v, tab);
  }
  void GetValidity(TimeValue t, Interval& valid) override { real_->GetValidity(t, valid); }
  ParamID LastNotifyParamID() override { return real_->LastNotifyParamID(); }
  void ResetAll(BOOL updateUI, BOOL callSetHandlers) override {
    real_->ResetAll(updateUI, callSetHandlers);
  }
  int NumKeys(ParamID id) override { return real_->NumKeys(id); }
  TimeValue GetKeyTime(ParamID id, int key) override { return real_->GetKeyTime(id, key); }
  void DeleteKeys(ParamID id) override { real_->DeleteKeys(id); }

 private:
  IParamBlock2* real_;
  std::vector<ParamID>* log_;
};

TEST_F(PluginFixture, UpdateReadsInItsOrder) {
  MapPtr keep = Make();  // owns the real block the recorder answers from
  MapPtr m = Make();
  std::vector<ParamID> log;
  m->ReplaceReference(kRefParams, new RecordingBlock(keep->pblock, &log), TRUE);
  Interval valid = FOREVER;
  m->Update(0, valid);
  const std::vector<ParamID> expected = {1, 13, 10, 12, 11, 2,  3,  4,  5, 6,
                                         7, 8,  9,  14, 19, 20, 15, 16, 21};
  EXPECT_EQ(log, expected);
}

TEST_F(PluginFixture, KeyedParameterNarrowsValidity) {
  MapPtr m = Make();
  IParamBlock2* pb = m->pblock;
  pb->SetValue(param::seed, 0, 100, 0, TRUE);
  pb->SetValue(param::seed, 10 * kTicksPerFrame, 200, 0, TRUE);
  // Held before the first key, up to it; held after the last, from it.
  EXPECT_EQ(m->Validity(0), Interval(TIME_NegInfinity, 0));
  EXPECT_EQ(m->Validity(-500), Interval(TIME_NegInfinity, 0));
  EXPECT_EQ(m->Validity(5000), Interval(10 * kTicksPerFrame, TIME_PosInfinity));

  Interval valid = FOREVER;
  m->Update(5 * kTicksPerFrame, valid);
  EXPECT_EQ(valid, Interval(5 * kTicksPerFrame, 5 * kTicksPerFrame));
  const int32_t seedAt5 = m->field.settings.seed;
  EXPECT_EQ(seedAt5, 150);
  const StrokeRecord first = m->field.strokes[0];
  valid = FOREVER;
  m->Update(0, valid);
  EXPECT_EQ(m->field.settings.seed, 100);
  EXPECT_NE(std::memcmp(&first, &m->field.strokes[0], sizeof first), 0);  // another field
}

TEST_F(PluginFixture, ValidityWithNothingAnimatedIsForever) {
  MapPtr m = Make();
  EXPECT_EQ(m->Validity(0), Interval(static_cast<TimeValue>(0x80000000), 0x7FFFFFFF));
}

/// A block that answers as another does, but for a scratch count of its
/// own: what a host's animation controller may deliver between keys, past
/// every range and set hook.
class CountingBlock : public IParamBlock2 {
 public:
  CountingBlock(IParamBlock2& block, int count) : block_(block), count_(count) {}
  BlockID ID() override { return block_.ID(); }
  ParamBlockDesc2* GetDesc() override { return block_.GetDesc(); }
  ReferenceMaker* GetOwner() override { return block_.GetOwner(); }
  BOOL GetValue(ParamID id, TimeValue t, int& v, Interval& valid, int tab) override {
    const BOOL found = block_.GetValue(id, t, v, valid, tab);
    if (id == param::numScratches) v = count_;
    return found;
  }
  BOOL GetValue(ParamID id, TimeValue t, float& v, Interval& valid, int tab) override {
    return block_.GetValue(id, t, v, valid, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, Color& v, Interval& valid, int tab) override {
    return block_.GetValue(id, t, v, valid, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, Texmap*& v, Interval& valid, int tab) override {
    return block_.GetValue(id, t, v, valid, tab);
  }
  BOOL GetValue(ParamID id, TimeValue t, ReferenceTarget*& v, Interval& valid, int tab) override {
    return block_.GetValue(id, t, v, valid, tab);
  }
  BOOL SetValue(ParamID id, TimeValue t, int v, int tab, BOOL key) override {
    return block_.SetValue(id, t, v, tab, key);
  }
  BOOL SetValue(ParamID id, TimeValue t, float v, int tab, BOOL key) override {
    return block_.SetValue(id, t, v, tab, key);
  }
  BOOL SetValue(ParamID id, TimeValue t, Color v, int tab, BOOL key) override {
    return block_.SetValue(id, t, v, tab, key);
  }
  BOOL SetValue(ParamID id, TimeValue t, Texmap* v, int tab) override {
    return block_.SetValue(id, t, v, tab);
  }
  BOOL SetValue(ParamID id, TimeValue t, ReferenceTarget* v, int tab) override {
    return block_.SetValue(id, t, v, tab);
  }
  void GetValidity(TimeValue t, Interval& valid) override { block_.GetValidity(t, valid); }
  ParamID LastNotifyParamID() override { return block_.LastNotifyParamID(); }
  void ResetAll(BOOL updateUI, BOOL callSetHandlers) override {
    block_.ResetAll(updateUI, callSetHandlers);
  }
  int NumKeys(ParamID id) override { return block_.NumKeys(id); }
  TimeValue GetKeyTime(ParamID id, int key) override { return block_.GetKeyTime(id, key); }
  void DeleteKeys(ParamID id) override { block_.DeleteKeys(id); }

 private:
  IParamBlock2& block_;
  int count_;
};

TEST_F(PluginFixture, AnimatedCountAboveTheTableIsHeldAtUpdate) {
  // An animation can pass values that no set ever presented to the hook.
  MapPtr m = Make();
  IParamBlock2* pb = m->pblock;
  pb->SetValue(param::numScratches, 0, 10000, 0, TRUE);
  pb->SetValue(param::numScratches, 160, 10000, 0, TRUE);
  Interval valid = FOREVER;
  m->Update(80, valid);
  EXPECT_EQ(m->field.settings.numScratches, 10000);
  EXPECT_LE(m->field.Count(), kMaxStrokes);

  // A block that answers more than the table holds: the settings, and what
  // the map publishes of them, hold the table's capacity.
  const IGrazelQuery& query = *static_cast<const IGrazelQuery*>(m->GetInterface(kGrazelQueryID));
  for (int count : {kMaxStrokes + 1, 25000, std::numeric_limits<int>::max()}) {
    SCOPED_TRACE(count);
    CountingBlock above(*pb, count);
    m->pblock = &above;
    valid = FOREVER;
    m->Update(80, valid);
    m->pblock = pb;
    EXPECT_EQ(m->field.settings.numScratches, kMaxStrokes);
    EXPECT_EQ(query.Settings().numScratches, kMaxStrokes);
    EXPECT_EQ(m->field.Count(), kMaxStrokes);
  }
}

// ---- Reset and Clone ---------------------------------------------------------

/// A sub-map that clones itself.
class CloneableMap : public FakeTexmap {
 public:
  explicit CloneableMap(CallLog* log)
      : FakeTexmap(log, "sub", AColor(0.25f, 0.5f, 0.75f, 1), 0.5f, Point3(0, 0, 0)), log_(log) {}
  ReferenceTarget* Clone(RemapDir& remap) override {
    auto* c = new CloneableMap(log_);
    BaseClone(this, c, remap);
    return c;
  }

 private:
  CallLog* log_ = nullptr;
};

TEST_F(PluginFixture, ResetDropsSubMapsAndKeepsTheFieldsUntilUpdate) {
  CallLog log;
  MapPtr m = Make();
  m->SetSubTexmap(0, new CloneableMap(&log));
  m->SetSubTexmap(1, new CloneableMap(&log));
  m->pblock->SetValue(param::seed, 0, 9);
  m->pblock->SetValue(param::color2, 0, Color(0.5f, 0.5f, 0.5f));
  Interval valid = FOREVER;
  m->Update(0, valid);
  UVGen* uv = m->uvGen;
  m->Reset();
  EXPECT_EQ(m->GetReference(2), nullptr);
  EXPECT_EQ(m->GetReference(3), nullptr);
  EXPECT_EQ(m->uvGen, uv);  // reset, not replaced
  EXPECT_EQ(m->pblock->GetInt(param::seed), 5154);
  EXPECT_EQ(m->field.settings.seed, 9);  // until the next Update
  EXPECT_EQ(m->color2, Color(0.5f, 0.5f, 0.5f));
  m->Update(0, valid);
  EXPECT_EQ(m->field.settings.seed, 5154);
  EXPECT_EQ(m->color2, Color(1, 1, 1));
}

TEST_F(PluginFixture, CloneCopiesReferencesNotFields) {
  CallLog log;
  MapPtr m = Make();
  auto* sub = new CloneableMap(&log);
  m->SetSubTexmap(1, sub);
  m->pblock->SetValue(param::seed, 0, 42);
  m->SetName(L"Scratches");
  Interval valid = FOREVER;
  m->Update(0, valid);
  m->map1Enabled = 0;  // the field, not the block: copied as it stands

  RemapDir remap;
  MapPtr c(static_cast<Grazel*>(m->Clone(remap)));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetName(), L"Scratches");
  EXPECT_EQ(c->GetReference(2), nullptr);
  ASSERT_NE(c->GetReference(3), nullptr);
  EXPECT_NE(c->GetReference(3), sub);  // a clone of it
  EXPECT_EQ(remap.FindMapping(sub), c->GetReference(3));
  EXPECT_NE(c->pblock, m->pblock);
  EXPECT_NE(c->uvGen, m->uvGen);
  EXPECT_EQ(c->pblock->GetInt(param::seed), 42);
  EXPECT_EQ(c->map1Enabled, 0);
  EXPECT_EQ(c->map2Enabled, 1);
  EXPECT_EQ(c->color2, Color(0, 0, 0));  // until its first Update
  EXPECT_EQ(c->sampler.owner, c.get());
  EXPECT_EQ(c->pblock->GetOwner(), c.get());  // the set hook asks the copy
  c->Update(0, valid);
  EXPECT_EQ(c->field.settings.seed, 42);
  EXPECT_EQ(std::memcmp(&c->field.strokes[0], &m->field.strokes[0], sizeof(StrokeRecord) * 75), 0);
}

// ---- Sub-animatables and sub-maps -----------------------------------------

TEST_F(PluginFixture, SubAnimatablesAreTheReferences) {
  CallLog log;
  MapPtr m = Make();
  m->SetSubTexmap(0, new CloneableMap(&log));
  EXPECT_EQ(m->NumSubs(), 4);
  EXPECT_EQ(m->NumRefs(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(m->SubAnim(i), m->GetReference(i)) << i;
    EXPECT_EQ(m->SubNumToRefNum(i), i);
  }
  EXPECT_EQ(m->SubAnimName(0), L"Coordinates");
  EXPECT_EQ(m->SubAnimName(1), L"Grazel Parameters");
  EXPECT_EQ(m->SubAnimName(2), L"Map 1");  // the track-view name of sub-map 0
  EXPECT_EQ(m->SubAnimName(3), L"Map 2");
  EXPECT_EQ(m->NumParamBlocks(), 1);
  EXPECT_EQ(m->GetParamBlock(0), m->pblock);
  EXPECT_EQ(m->GetParamBlock(5), m->pblock);
  EXPECT_EQ(m->GetParamBlockByID(0), m->pblock);
  EXPECT_EQ(m->GetParamBlockByID(1), nullptr);
  // Out of range: nothing outside the four references is touched.
  for (int i : {-1, 4, 100}) {
    EXPECT_EQ(m->GetReference(i), nullptr);
    EXPECT_EQ(m->SubAnim(i), nullptr);
    EXPECT_EQ(m->SubAnimName(i), L"");
    m->SetReference(i, m->pblock);
  }
  EXPECT_EQ(m->GetSubTexmap(2), nullptr);
  EXPECT_EQ(m->GetSubTexmap(-1), nullptr);
}

TEST_F(PluginFixture, SubMapSlots) {
  CallLog log;
  MapPtr m = Make();
  ISubMap* view = m.get();
  EXPECT_EQ(view->NumSubTexmaps(), 2);
  EXPECT_EQ(view->GetSubTexmapSlotName(0), L"Map 1");
  EXPECT_EQ(view->GetSubTexmapSlotName(1), L"Map 2");
  EXPECT_EQ(view->GetSubTexmapSlotName(5), L"");
  EXPECT_EQ(view->SubTexmapOn(0), 1);
  m->map2Enabled = 0;
  EXPECT_EQ(view->SubTexmapOn(1), 1);  // whatever the switches hold
  EXPECT_EQ(view->GetRefTarget(), m.get());

  // SetReference stores only.
  auto* sub = new CloneableMap(&log);
  m->ReplaceReference(2, sub);
  EXPECT_EQ(m->map1, sub);
  EXPECT_EQ(view->GetSubTexmap(0), sub);
}

TEST_F(PluginFixture, ForwardsToTheUVGenerator) {
  MapPtr m = Make();
  EXPECT_EQ(m->GetUVWSource(), m->uvGen->GetUVWSource());
  EXPECT_EQ(m->GetTextureTiling(), m->uvGen->GetTextureTiling());
  EXPECT_EQ(m->LocalRequirements(0), m->uvGen->Requirements(0));
  EXPECT_EQ(m->GetMapChannel(), 1);
  Matrix3 a, b;
  m->GetUVTransform(a);
  m->uvGen->GetUVTransform(b);
  EXPECT_EQ(a, b);
}

// ---- Rollups, notification and dialogs --------------------------------------

/// The parameters rollup of the open editor.
IParamMap2* ParamsRollup(hostrt::MtlEditor& ed) { return ed.FindRollup(L"Grazel Parameters"); }

TEST_F(PluginFixture, CreateParamDlgBuildsBothRollupsAndTheUVGeneratorsOwn) {
  MapPtr m = Make();
  hostrt::MtlEditor ed;
  auto* master = static_cast<IAutoMParamDlg*>(ed.Open(m.get()));
  ASSERT_NE(master, nullptr);
  IParamMap2* about = ed.FindRollup(L"About");
  IParamMap2* params = ParamsRollup(ed);
  ASSERT_NE(about, nullptr);
  ASSERT_NE(params, nullptr);
  EXPECT_TRUE(about->RolledUp());
  EXPECT_FALSE(params->RolledUp());
  EXPECT_EQ(about->TemplateID(), 102);
  EXPECT_EQ(params->TemplateID(), 101);
  EXPECT_TRUE(params->Errors().empty());
  EXPECT_TRUE(about->Controls().empty());
  EXPECT_EQ(params->Controls().size(), 32u);  // ten spinners' pairs and twelve single controls
  ASSERT_EQ(master->NumDlgs(), 1);
  EXPECT_EQ(master->GetDlg(0)->GetThing(), m->uvGen);
}

TEST_F(PluginFixture, ChangeOfOneParameterRedrawsItsControlsOnly) {
  MapPtr m = Make();
  hostrt::MtlEditor ed;
  ed.Open(m.get());
  IParamMap2* r = ParamsRollup(ed);
  ASSERT_NE(r, nullptr);
  auto snapshot = [&] {
    std::vector<int> v;
    for (const auto& c : r->Controls()) v.push_back(c.redraws);
    return v;
  };
  const std::vector<int> before = snapshot();
  m->pblock->SetValue(param::color2, 0, Color(0.25f, 0.5f, 1.0f));
  const std::vector<int> after = snapshot();
  for (size_t i = 0; i < before.size(); ++i) {
    const auto& c = r->Controls()[i];
    EXPECT_EQ(after[i] - before[i], c.param == param::color2 ? 1 : 0) << c.controlId;
  }
  EXPECT_EQ(r->FindControl(IDC_COLOR2_SWATCH)->color, Color(0.25f, 0.5f, 1.0f));

  // Other messages, and changes of the UV generator, touch no control.
  PartID part = PART_ALL;
  EXPECT_EQ(m->NotifyRefChanged(FOREVER, m->pblock, part, 0x1234, TRUE), REF_SUCCEED);
  EXPECT_EQ(m->NotifyRefChanged(FOREVER, m->uvGen, part, REFMSG_CHANGE, TRUE), REF_SUCCEED);
  EXPECT_EQ(snapshot(), after);
}

TEST_F(PluginFixture, SetSubTexmapReplacesAndRedrawsItsButton) {
  CallLog log;
  MapPtr m = Make();
  hostrt::MtlEditor ed;
  ed.Open(m.get());
  IParamMap2* r = ParamsRollup(ed);
  ASSERT_NE(r, nullptr);
  const int b1 = r->Redraws(IDC_MAP1_BUTTON), b2 = r->Redraws(IDC_MAP2_BUTTON);
  auto* sub = new CloneableMap(&log);
  m->map2Enabled = 0;
  m->SetSubTexmap(1, sub);
  EXPECT_EQ(m->GetReference(3), sub);
  EXPECT_EQ(m->GetSubTexmap(1), sub);
  EXPECT_EQ(m->map2Enabled, 0);  // the switch is not touched
  EXPECT_EQ(r->Redraws(IDC_MAP2_BUTTON), b2 + 1);
  EXPECT_EQ(r->Redraws(IDC_MAP1_BUTTON), b1);

  m->SetSubTexmap(0, sub);
  m->SetSubTexmap(0, nullptr);
  EXPECT_EQ(m->map1, nullptr);
  EXPECT_EQ(m->map2, sub);  // still held by slot 1
  EXPECT_EQ(r->Redraws(IDC_MAP1_BUTTON), b1 + 2);
}

// A sub-map that is, directly or through others, the map itself would make
// Update recurse without end: the host refuses the reference, through the
// sub-map view and through the block alike, and changes nothing.
TEST_F(PluginFixture, ASubMapThatWouldMakeALoopIsRefused) {
  MapPtr a = Make();
  Grazel* b = NewMap();
  Grazel* c = NewMap();
  a->SetSubTexmap(0, b);  // a -> b -> c, held by a from here on
  b->SetSubTexmap(1, c);
  ASSERT_EQ(a->map1, b);
  ASSERT_EQ(b->map2, c);

  b->SetSubTexmap(0, a.get());
  EXPECT_EQ(b->map1, nullptr);
  EXPECT_FALSE(b->pblock->SetValue(param::map1, 0, static_cast<Texmap*>(a.get())));
  EXPECT_EQ(b->map1, nullptr);
  c->SetSubTexmap(0, a.get());  // round the chain
  EXPECT_EQ(c->map1, nullptr);
  EXPECT_FALSE(c->pblock->SetValue(param::map2, 0, static_cast<Texmap*>(a.get())));
  EXPECT_EQ(c->map2, nullptr);
  EXPECT_EQ(a->map1, b);
  EXPECT_EQ(b->map2, c);

  Interval valid = FOREVER;
  a->Update(0, valid);
  EXPECT_EQ(valid, FOREVER);
}

TEST_F(PluginFixture, SetDlgThingRepointsOnlyTheLatestUVGeneratorDialog) {
  MapPtr a = Make(), b = Make();
  hostrt::MtlEditor edA, edB;
  auto* masterA = static_cast<IAutoMParamDlg*>(edA.Open(a.get()));
  auto* masterB = static_cast<IAutoMParamDlg*>(edB.Open(b.get()));
  ASSERT_TRUE(masterA && masterB);
  ParamDlg* uvA = masterA->GetDlg(0);
  ParamDlg* uvB = masterB->GetDlg(0);
  EXPECT_FALSE(a->SetDlgThing(uvA));  // made before B's
  EXPECT_FALSE(a->SetDlgThing(masterB));
  EXPECT_TRUE(a->SetDlgThing(uvB));
  EXPECT_EQ(uvB->GetThing(), a->uvGen);
}

TEST_F(PluginFixture, ParametersTemplateHoldsEveryControlOnceWithItsClass) {
  const hostrt::ResourceScript* rc = hostrt::ModuleResources(module);
  ASSERT_NE(rc, nullptr);
  const hostrt::DialogTemplate* dlg = rc->FindDialog(101);
  ASSERT_NE(dlg, nullptr);
  ParamBlockDesc2* pbd = desc->GetParamBlockDesc(0);
  const hostrt::Binding binding = hostrt::BindControls(*pbd, pbd->maps[1], *dlg);
  EXPECT_TRUE(binding.unbound.empty()) << binding.unbound.front();
  const std::vector<hostrt::RollupControl>& controls = binding.controls;
  for (const ParamDef& d : pbd->paramdefs)
    for (int i = 0; i < d.ui_ctrl_count; ++i)
      EXPECT_EQ(dlg->CountItems(d.ui_ctrl_ids[i]), 1) << d.ui_ctrl_ids[i];
  EXPECT_EQ(controls.size(), 32u);
  // The Tileable check box, the last item, lies inside the Options group
  // and over no other item, so that every earlier one keeps its place.
  ASSERT_FALSE(dlg->items.empty());
  const hostrt::DialogItem& tileable = dlg->items.back();
  EXPECT_EQ(tileable.id, IDC_TILEABLE_CHECK);
  EXPECT_EQ(tileable.text, L"Tileable");
  auto inside = [](const hostrt::DialogItem& a, const hostrt::DialogItem& box) {
    return a.x >= box.x && a.y >= box.y && a.x + a.cx <= box.x + box.cx &&
           a.y + a.cy <= box.y + box.cy;
  };
  auto overlap = [](const hostrt::DialogItem& a, const hostrt::DialogItem& b) {
    return a.x < b.x + b.cx && b.x < a.x + a.cx && a.y < b.y + b.cy && b.y < a.y + a.cy;
  };
  int groups = 0;
  for (size_t i = 0; i + 1 < dlg->items.size(); ++i) {
    const hostrt::DialogItem& item = dlg->items[i];
    if (item.text == L"Options") {
      EXPECT_TRUE(inside(tileable, item));
      ++groups;
    } else if (!inside(tileable, item)) {  // the groups and the rollup frame it
      EXPECT_FALSE(overlap(tileable, item)) << hostrt::Narrow(item.text) << " " << item.id;
    }
  }
  EXPECT_EQ(groups, 1);
  // The About rollup binds nothing.
  const hostrt::DialogTemplate* about = rc->FindDialog(102);
  ASSERT_NE(about, nullptr);
  for (const auto& item : about->items) EXPECT_EQ(item.id, -1);
  const hostrt::VersionInfo* v = rc->Version();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v->StringValue(L"InternalName"), L"Grazel");
  EXPECT_EQ(*v->StringValue(L"OriginalFilename"), L"Grazel.dlt");
}

// ---- The set hook ----------------------------------------------------------------

TEST_F(PluginFixture, SetHookCapsTheCountAndKeepsPairsOrdered) {
  MapPtr m = Make();
  IParamBlock2* pb = m->pblock;
  PBAccessor* acc = pb->GetDesc()->GetParamDefByID(1)->accessor;
  auto setInt = [&](ParamID id, int v) {
    PB2Value pv;
    pv.i = v;
    acc->Set(pv, m.get(), id, 0, 0);
    return pv.i;
  };
  auto setFloat = [&](ParamID id, float v) {
    PB2Value pv;
    pv.f = v;
    acc->Set(pv, m.get(), id, 0, 0);
    return pv.f;
  };
  EXPECT_EQ(setInt(param::numScratches, 10000), 10000);
  EXPECT_EQ(setInt(param::numScratches, 10001), 10000);
  EXPECT_EQ(setInt(param::numScratches, std::numeric_limits<int>::max()), 10000);
  EXPECT_EQ(setInt(param::numScratches, 0), 0);
  EXPECT_EQ(setInt(param::numScratches, -7), -7);

  // Against the defaults: lengths 0.1..0.4, depths 0.15..0.7, angles +-5 deg.
  const float fiveDeg = 0.0872664600610733f;
  EXPECT_EQ(setFloat(param::minLength, 0.5f), 0.4f);
  EXPECT_EQ(setFloat(param::minLength, 0.4f), 0.4f);  // equal passes
  EXPECT_EQ(setFloat(param::minLength, 0.2f), 0.2f);
  EXPECT_EQ(setFloat(param::maxDepth, 0.1f), 0.15f);
  EXPECT_EQ(setFloat(param::maxDepth, 3.0f), 3.0f);
  EXPECT_EQ(setFloat(param::minAngle, 0.3f), fiveDeg);
  EXPECT_EQ(setFloat(param::maxAngle, -0.3f), -fiveDeg);
  EXPECT_EQ(setFloat(param::minWidth, std::numeric_limits<float>::quiet_NaN()), 0.002f);
  EXPECT_EQ(setFloat(param::maxWidth, std::numeric_limits<float>::quiet_NaN()), 0.001f);
  // No other parameter is touched, not even scale or seed.
  EXPECT_EQ(setFloat(param::scale, 1000.0f), 1000.0f);
  EXPECT_EQ(setInt(param::seed, 99999), 99999);

  // Through the block: the hook runs before the store; the partner stays.
  pb->SetValue(param::minLength, 0, 0.5f);
  EXPECT_EQ(pb->GetFloat(param::minLength), 0.4f);
  EXPECT_EQ(pb->GetFloat(param::maxLength), 0.4f);
  pb->SetValue(param::numScratches, 0, 50000);
  EXPECT_EQ(pb->GetInt(param::numScratches), 10000);
}

// The count's cap holds whatever the owner answers for its block: an owner
// without block 0 (or no owner) still gets 10000, and leaves pairs as set.
TEST_F(PluginFixture, SetHookCapsTheCountWithoutABlock) {
  MapPtr m = Make();
  PBAccessor* acc = m->pblock->GetDesc()->GetParamDefByID(1)->accessor;
  class Blockless : public ReferenceTarget {
  } blockless;
  for (ReferenceMaker* owner :
       {static_cast<ReferenceMaker*>(&blockless), static_cast<ReferenceMaker*>(nullptr)}) {
    ASSERT_TRUE(!owner || owner->GetParamBlock(0) == nullptr);
    PB2Value count;
    count.i = 20000;
    acc->Set(count, owner, param::numScratches, 0, 0);
    EXPECT_EQ(count.i, 10000);
    PB2Value length;
    length.f = 0.9f;
    acc->Set(length, owner, param::minLength, 0, 0);
    EXPECT_EQ(length.f, 0.9f);
  }
}

TEST_F(PluginFixture, SetHookComparesWithTheAnimatedPartnerAtTheTimeOfTheSet) {
  MapPtr m = Make();
  IParamBlock2* pb = m->pblock;
  pb->SetValue(param::maxLength, 0, 0.4f, 0, TRUE);
  pb->SetValue(param::maxLength, 160, 0.8f, 0, TRUE);
  pb->SetValue(param::minLength, 160, 0.6f);
  EXPECT_EQ(pb->GetFloat(param::minLength, 160), 0.6f);
  EXPECT_EQ(pb->GetFloat(param::minLength, 0), 0.6f);  // above maxLength at 0: left alone
  EXPECT_EQ(pb->GetFloat(param::maxLength, 0), 0.4f);
}

// ---- Evaluation through the default UV generator ----------------------------

TEST_F(PluginFixture, EvaluatesTheFieldThroughTheDefaultUVGenerator) {
  MapPtr m = Make();
  Interval valid = FOREVER;
  m->Update(0, valid);
  ScratchField ref;
  ref.settings = m->field.settings;
  ref.GenerateStrokes();

  hostrt::SampleContext sc;
  int inBand = 0;
  for (int j = 0; j < 64; ++j)
    for (int i = 0; i < 64; ++i) {
      const float u = (static_cast<float>(i) + 0.5f) / 64.0f,
                  v = (static_cast<float>(j) + 0.37f) / 64.0f;
      sc.NewPoint();
      sc.SetUVW(1, Point3(u, v, 0), Point3(0, 0, 0));
      const float k = ref.EvalCoverage(u, v);
      const float c = k <= 0.0005f ? 0.0f : (k >= 0.9995f ? 1.0f : 0.0f * (1.0f - k) + 1.0f * k);
      const AColor got = m->EvalColor(sc);
      ASSERT_EQ(got, AColor(c, c, c, 1)) << u << " " << v;
      EXPECT_EQ(m->EvalMono(sc), ((c + c) + c) * 0.33333334f);
      inBand += (k < 1.0f);
    }
  EXPECT_GT(inBand, 0);  // some samples fell on scratches
}

// ---- Unloading ------------------------------------------------------------------

// The module goes at Unload as it came: its static objects destroyed then,
// in reverse order of construction (the loader fails an unload that leaves
// the class descriptor alive, or destroys it before its block descriptor),
// the image unmapped; loaded again it starts from fresh static objects, so
// the UV generator dialog remembered by the first load is not known to it.
TEST(ModuleUnload, TakesTheStaticObjectsAndALoadAgainStartsAfresh) {
  const std::string path = std::string(GRAZEL_BIN_DIR) + "/grazel.dlt";
  hostrt::ClassDirectory directory;
  hostrt::ModuleLoader loader(directory);
  const ParamDlg* firstUVDlg = nullptr;
  for (int load = 0; load < 2; ++load) {
    SCOPED_TRACE(load == 0 ? "first load" : "second load");
    const base::Expected<HINSTANCE> module = loader.Load(path);
    ASSERT_OK(module);
    auto* cd = static_cast<ClassDesc2*>(loader.ModuleClasses(*module).at(0));
    auto* map = static_cast<Texmap*>(cd->Create(FALSE));
    ASSERT_NE(map, nullptr);
    // Compared only: the first load's dialog is gone.
    if (firstUVDlg) {
      EXPECT_FALSE(map->SetDlgThing(const_cast<ParamDlg*>(firstUVDlg)));
    }
    {
      hostrt::MtlEditor editor;
      auto* master = static_cast<IAutoMParamDlg*>(editor.Open(map));
      ASSERT_NE(master, nullptr);
      ParamDlg* uvDlg = master->GetDlg(0);
      EXPECT_TRUE(map->SetDlgThing(uvDlg));
      if (!firstUVDlg) firstUVDlg = uvDlg;
    }
    map->DeleteThis();
    EXPECT_OK(loader.Unload(*module));
#ifdef _WIN32
    EXPECT_EQ(GetModuleHandleA(path.c_str()), nullptr) << "the image stays mapped";
#else
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "the image stays mapped";
#endif
  }
}

}  // namespace

// ---- The published query ------------------------------------------------------

// The query answers the map's field as it is, by value, under its ID only;
// reads outside the table copy nothing; coverage is the field's, bit for
// bit, one point or a batch; a clone answers its own field.
TEST_F(PluginFixture, QueryPublishesTheFieldAsItStands) {
  MapPtr map = Make();
  map->pblock->SetValue(param::numScratches, 0, 40);
  map->pblock->SetValue(param::seed, 0, 77);
  map->pblock->SetValue(param::layer, 0, 1);
  Interval valid = FOREVER;
  map->Update(0, valid);

  EXPECT_EQ(map->GetInterface(Interface_ID(0x5D7F21C0, 0x51BEC335)), nullptr);
  BaseInterface* found = map->GetInterface(grazel::kGrazelQueryID);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetID(), grazel::kGrazelQueryID);
  const auto& query = static_cast<const grazel::IGrazelQuery&>(*found);
  EXPECT_EQ(query.Version(), grazel::kGrazelQueryVersion);

  const ScratchField& field = map->field;
  ASSERT_EQ(query.Count(), 40);
  const grazel::QuerySettings s = query.Settings();
  EXPECT_EQ(std::memcmp(&s.minLength, &field.settings.minLength, 9 * sizeof(float)), 0);
  EXPECT_EQ((std::vector<int32_t>{s.numScratches, s.rounded, s.layer, s.soften, s.seed}),
            (std::vector<int32_t>{40, 1, 1, 1, 77}));

  // The two hold the same fields in the same order: compared bit for bit.
  static_assert(sizeof(grazel::QueryStroke) == sizeof(StrokeRecord));
  const auto same = [&](const grazel::QueryStroke& q, int32_t i) {
    return std::memcmp(&q, &field.strokes[static_cast<size_t>(i)], sizeof q) == 0;
  };
  grazel::QueryStroke one{};
  for (int32_t i : {0, 17, 39}) {
    ASSERT_TRUE(query.Stroke(i, one));
    EXPECT_TRUE(same(one, i)) << i;
  }
  grazel::QueryStroke untouched{};
  untouched.depth = -7.0f;
  for (int32_t i : {-1, 40, 10000}) {
    grazel::QueryStroke out = untouched;
    EXPECT_FALSE(query.Stroke(i, out)) << i;
    EXPECT_EQ(out.depth, -7.0f);
  }

  // Copies: at most the capacity, never past the count, none from outside.
  struct Copy {
    int32_t first, capacity, copied;
  };
  std::vector<grazel::QueryStroke> out(64, untouched);
  for (const Copy c : {Copy{0, 64, 40}, Copy{35, 64, 5}, Copy{10, 3, 3}, Copy{40, 64, 0},
                       Copy{-1, 64, 0}, Copy{0, 0, 0}}) {
    std::fill(out.begin(), out.end(), untouched);
    EXPECT_EQ(query.CopyStrokes(c.first, out.data(), c.capacity), c.copied) << c.first;
    for (int32_t k = 0; k < c.copied; ++k) EXPECT_TRUE(same(out[k], c.first + k));
    EXPECT_EQ(out[static_cast<size_t>(c.copied)].depth, -7.0f);
  }

  std::vector<float> u, v;
  for (int32_t i = 0; i < 40; ++i) {
    const StrokeRecord& r = field.strokes[static_cast<size_t>(i)];
    u.push_back((r.start.x + r.end.x) * 0.5f);
    v.push_back((r.start.y + r.end.y) * 0.5f);
  }
  u.push_back(std::numeric_limits<float>::quiet_NaN()), v.push_back(0.5f);
  u.push_back(-3.75f), v.push_back(12.5f);
  std::vector<float> batch(u.size(), -1.0f);
  query.CoverageBatch(u.data(), v.data(), batch.data(), u.size());
  int scratched = 0;
  for (size_t i = 0; i < u.size(); ++i) {
    const float want = field.EvalCoverage(u[i], v[i]);
    EXPECT_EQ(std::bit_cast<uint32_t>(query.Coverage(u[i], v[i])), std::bit_cast<uint32_t>(want));
    EXPECT_EQ(std::bit_cast<uint32_t>(batch[i]), std::bit_cast<uint32_t>(want)) << i;
    scratched += want < 1.0f;
  }
  EXPECT_GT(scratched, 30);

  // A clone publishes a query of its own.
  RemapDir remap;
  MapPtr copy(static_cast<Grazel*>(map->Clone(remap)));
  ASSERT_NE(copy, nullptr);
  BaseInterface* copyQuery = copy->GetInterface(grazel::kGrazelQueryID);
  ASSERT_NE(copyQuery, nullptr);
  EXPECT_NE(copyQuery, found);
  EXPECT_EQ(static_cast<grazel::IGrazelQuery*>(copyQuery)->Count(), 75);  // until its Update
}
