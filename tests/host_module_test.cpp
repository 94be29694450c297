// Loading plug-in modules end to end: the test plug-in is loaded by path,
// its entry routine and exports are called as the host calls them, its class
// is registered, its strings are served with the Windows semantics, objects
// of its class get their parameter block and rollups, and unloading runs the
// reverse. The variants that the loader must refuse are refused, naming why.
#include <gtest/gtest.h>

#include <cwctype>
#include <string>
#include <thread>

#include "host/classdesc.h"
#include "host/plugin.h"
#include "host/texmap.h"
#include "standin/core/heap.h"
#include "standin/core/hostrt_resource.h"
#include "standin/modules/module_loader.h"
#include "standin/rollups/rollup.h"
#include "tests/expect_ok.h"
#include "tests/testplugin/testplugin_resource.h"

namespace {

using hostrt::RollupControl;

constexpr Class_ID kTestClassID(0x7E57C1A5, 0x00C0FFEE);
enum : ParamID { kCount = 1, kAngle = 2, kFlag = 3, kTint = 4, kMap = 5 };

std::string PluginPath(const char* name) {
  return std::string(GRAZEL_BIN_DIR) + "/" + name + ".dlt";
}

/// A control's class name as the module carries it: the script's own, or on
/// Windows in capitals, as windres writes the names it does not know.
std::wstring AsCompiled(std::wstring name) {
#ifdef _WIN32
  for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
#endif
  return name;
}

class Module : public testing::Test {
 protected:
  void SetUp() override {
    heap0 = hostrt::LiveAllocations();
    const base::Expected<HINSTANCE> load = loader.Load(PluginPath("host_testplugin"));
    ASSERT_OK(load);
    module = *load;
    ASSERT_NE(module, nullptr);
    cd = dynamic_cast<ClassDesc2*>(dir.Find(TEXMAP_CLASS_ID, kTestClassID));
    ASSERT_NE(cd, nullptr);
  }
  void TearDown() override {
    if (loader.NumModules()) {
      EXPECT_OK(loader.Unload(module));
    }
    EXPECT_EQ(hostrt::LiveAllocations(), heap0);
  }
  Texmap* NewMap() { return static_cast<Texmap*>(cd->Create(FALSE)); }
  template <class Fn>
  Fn Export(const char* name) {
    return reinterpret_cast<Fn>(hostrt::ModuleSymbol(module, name));
  }

  long heap0 = 0;
  hostrt::ClassDirectory dir;
  hostrt::ModuleLoader loader{dir};
  HINSTANCE module = nullptr;
  ClassDesc2* cd = nullptr;
};

TEST_F(Module, LoadingCallsTheEntryRoutineAndRegistersTheClass) {
  EXPECT_EQ(loader.NumModules(), 1);
  EXPECT_EQ(loader.GetModule(0), module);
  ASSERT_EQ(loader.ModuleClasses(module).size(), 1u);
  EXPECT_EQ(loader.ModuleClasses(module)[0], cd);
  EXPECT_EQ(dir.Count(), 1);
  // DllMain saw the module's handle and turned thread calls off.
  auto instance = Export<HINSTANCE (*)()>("TestPluginInstance");
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance(), module);
  auto threadNotices = Export<int (*)()>("TestPluginThreadNotices");
  ASSERT_NE(threadNotices, nullptr);
#ifdef _WIN32
  // A MinGW image always has a thread-storage directory (its C runtime's
  // thread callbacks), and the system turns thread calls off for no such
  // module: DllMain still hears of every thread, and ignores it.
  EXPECT_FALSE(DisableThreadLibraryCalls(module));
  std::thread([] {}).join();
  EXPECT_GE(threadNotices(), 2);
#else
  EXPECT_TRUE(hostrt::ThreadCallsDisabled(module));
  std::thread([] {}).join();
  EXPECT_EQ(threadNotices(), 0);
#endif
  EXPECT_EQ(cd->HInstance(), module);
  // The class answers from the module's own strings.
  EXPECT_STREQ(cd->ClassName(), L"TestMap");
  EXPECT_EQ(loader.ModuleDescription(module), L"Test plug-in of the host runtime");
  // Only the module's own definitions count as its exports.
  EXPECT_EQ(hostrt::ModuleSymbol(module, "LoadStringW"), nullptr);
  EXPECT_NE(hostrt::ModuleSymbol(module, "LibVersion"), nullptr);
  const hostrt::ResourceScript* rc = hostrt::ModuleResources(module);
  ASSERT_NE(rc, nullptr);
  EXPECT_EQ(*rc->Version()->StringValue(L"InternalName"), L"TestPlugin");

  // The same library again is the same module: refused, the first one intact.
  EXPECT_NE(loader.Load(PluginPath("host_testplugin")).message().find("is loaded already"),
            std::string::npos);
  EXPECT_EQ(instance(), module);
  EXPECT_EQ(loader.NumModules(), 1);
}

TEST_F(Module, LoadStringWHasTheWindowsSemantics) {
  wchar_t buf[64];
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, buf, 64), 15);
  EXPECT_STREQ(buf, L"Test Parameters");
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, buf, 5), 4);  // max - 1 and the terminator
  EXPECT_STREQ(buf, L"Test");
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, buf, 1), 0);
#ifndef _WIN32
  EXPECT_STREQ(buf, L"");  // Wine writes no terminator into a buffer of one
#endif
  EXPECT_EQ(LoadStringW(module, 0x10000 + IDS_PARAMS, buf, 64), 15);  // only the low word
  EXPECT_EQ(LoadStringW(module, IDS_QUOTED, buf, 64), 16);
  EXPECT_STREQ(buf, L"Say \"caf\u00e9\"\tand \u00fc");

  buf[0] = L'x';
  EXPECT_EQ(LoadStringW(module, 99, buf, 64), 0);  // missing: an empty text
#ifndef _WIN32
  EXPECT_STREQ(buf, L"");  // Windows leaves the buffer as it was
#endif

  // bufferMax 0: a read-only pointer to the text in the module.
  const wchar_t* text = nullptr;
  EXPECT_EQ(LoadStringW(module, IDS_ABOUT, reinterpret_cast<LPWSTR>(&text), 0), 5);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text, 5), L"About");
  const wchar_t* untouched = L"-";
  text = untouched;
  EXPECT_EQ(LoadStringW(module, 99, reinterpret_cast<LPWSTR>(&text), 0), 0);
  EXPECT_EQ(text, untouched);

  // Nothing to write to, or no such module: 0, nothing written. (The
  // stand-in's answers: on Windows a null module is the program's own and
  // the rest is undefined.)
#ifndef _WIN32
  buf[0] = L'x';
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, nullptr, 64), 0);
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, buf, -1), 0);
  EXPECT_EQ(LoadStringW(nullptr, IDS_PARAMS, buf, 64), 0);
  EXPECT_EQ(LoadStringW(reinterpret_cast<HINSTANCE>(buf), IDS_PARAMS, buf, 64), 0);
  EXPECT_EQ(buf[0], L'x');
#endif
}

TEST_F(Module, NewObjectsGetTheirBlockAndRollupsBindEveryControl) {
  Texmap* map = NewMap();
  ASSERT_NE(map, nullptr);
  IParamBlock2* pb = map->GetParamBlock(0);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(map->GetReference(0), pb);
  EXPECT_EQ(pb->GetInt(kCount), 10);

  hostrt::MtlEditor editor;
  ASSERT_NE(editor.Open(map), nullptr);
  ASSERT_EQ(editor.NumRollups(), 2);
  EXPECT_EQ(cd->NumParamMaps(), 2);

  // The About rollup first, rolled up, binding nothing.
  const IParamMap2* about = editor.GetRollup(0);
  EXPECT_EQ(about->Title(), L"About");
  EXPECT_EQ(about->TemplateID(), IDD_TEST_ABOUT);
  EXPECT_TRUE(about->RolledUp());
  EXPECT_TRUE(about->Template().extended);
  EXPECT_EQ(about->Template().items.size(), 1u);
  EXPECT_TRUE(about->Controls().empty());
  EXPECT_TRUE(about->Errors().empty());

  const IParamMap2* params = editor.FindRollup(L"Test Parameters");
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params, editor.GetRollup(1));
  EXPECT_EQ(params->TemplateID(), IDD_TEST_PARAMS);
  EXPECT_FALSE(params->RolledUp());
  EXPECT_EQ(params->Block(), pb);
  EXPECT_TRUE(params->Errors().empty());
  EXPECT_EQ(params->Template().items.size(), 10u);

  struct Want {
    int id;
    RollupControl::Role role;
    ParamID param;
    const wchar_t* cls;
  };
  const Want wants[] = {
      {IDC_COUNT_EDIT, RollupControl::kEditField, kCount, L"CustEdit"},
      {IDC_COUNT_SPIN, RollupControl::kSpinner, kCount, L"SpinnerControl"},
      {IDC_ANGLE_EDIT, RollupControl::kEditField, kAngle, L"CustEdit"},
      {IDC_ANGLE_SPIN, RollupControl::kSpinner, kAngle, L"SpinnerControl"},
      {IDC_FLAG_CHECK, RollupControl::kCheckBox, kFlag, L"Button"},
      {IDC_TINT_SWATCH, RollupControl::kColorSwatch, kTint, L"ColorSwatch"},
      {IDC_MAP_BUTTON, RollupControl::kMapButton, kMap, L"CustButton"},
  };
  ASSERT_EQ(params->Controls().size(), std::size(wants));
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    const RollupControl* c = params->FindControl(w.id);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->role, w.role);
    EXPECT_EQ(c->param, w.param);
    EXPECT_EQ(params->Template().items[static_cast<size_t>(c->item)].className, AsCompiled(w.cls));
    EXPECT_EQ(c->redraws, 0);
  }
  // What they show, in shown units.
  EXPECT_EQ(params->FindControl(IDC_COUNT_EDIT)->text, L"10");
  EXPECT_EQ(params->FindControl(IDC_ANGLE_EDIT)->floatValue,
            stdAngleDim->Convert(pb->GetFloat(kAngle)));
  EXPECT_EQ(params->FindControl(IDC_ANGLE_EDIT)->text, L"5");
  EXPECT_EQ(params->FindControl(IDC_FLAG_CHECK)->intValue, 1);
  EXPECT_EQ(params->FindControl(IDC_TINT_SWATCH)->color, Color(0.25f, 0.5f, 0.75f));
  EXPECT_EQ(params->FindControl(IDC_MAP_BUTTON)->text, L"None");

  editor.Close();
  EXPECT_EQ(editor.NumRollups(), 0);
  EXPECT_EQ(cd->NumParamMaps(), 0);
  map->DeleteThis();
}

TEST_F(Module, ChangesRedrawOnlyTheControlsOfTheChangedParameter) {
  Texmap* map = NewMap();
  IParamBlock2* pb = map->GetParamBlock(0);
  hostrt::MtlEditor editor;
  editor.Open(map);
  const IParamMap2* params = editor.GetRollup(1);

  // The object answers the block's change with InvalidateUI for that ID.
  pb->SetValue(kCount, 0, 500);  // the module's hook caps it at 100
  EXPECT_EQ(pb->GetInt(kCount), 100);
  EXPECT_EQ(params->Redraws(IDC_COUNT_EDIT), 1);
  EXPECT_EQ(params->Redraws(IDC_COUNT_SPIN), 1);
  EXPECT_EQ(params->FindControl(IDC_COUNT_EDIT)->text, L"100");
  for (int id : {IDC_ANGLE_EDIT, IDC_FLAG_CHECK, IDC_TINT_SWATCH, IDC_MAP_BUTTON})
    EXPECT_EQ(params->Redraws(id), 0) << id;

  // The hook reads another parameter at the time of the set.
  pb->SetValue(kCount, 0, 2);
  pb->SetValue(kAngle, 0, 1.0f);
  EXPECT_EQ(pb->GetFloat(kAngle), 2 * 0.017453292f);
  EXPECT_EQ(params->FindControl(IDC_ANGLE_EDIT)->text, L"2");

  // A sub-map set through its parameter lands in the owner's reference.
  Texmap* sub = NewMap();
  sub->SetName(L"Scratches");
  pb->SetValue(kMap, 0, sub);
  EXPECT_EQ(map->GetSubTexmap(0), sub);
  EXPECT_EQ(params->FindControl(IDC_MAP_BUTTON)->map, sub);
  EXPECT_EQ(params->FindControl(IDC_MAP_BUTTON)->text, L"Scratches (TestMap)");

  // All of the block's controls at once.
  cd->InvalidateUI(cd->GetParamBlockDesc(0), -1);
  EXPECT_EQ(params->Redraws(IDC_TINT_SWATCH), 1);
  EXPECT_EQ(params->Redraws(IDC_COUNT_EDIT), 3);
  map->DeleteThis();  // with the sub-map; the open rollup lets go of the block after
  EXPECT_EQ(params->Block(), pb);
  editor.Close();
}

TEST_F(Module, TheMasterDialogFollowsTimeAndThingAndOwnsAddedDialogs) {
  Texmap* a = NewMap();
  Texmap* b = NewMap();
  a->GetParamBlock(0)->SetValue(kCount, 100, 40, 0, TRUE);
  a->GetParamBlock(0)->SetValue(kCount, 200, 60, 0, TRUE);
  b->GetParamBlock(0)->SetValue(kCount, 0, 7);

  hostrt::MtlEditor editor;
  auto* master = dynamic_cast<IAutoMParamDlg*>(editor.Open(a));
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->ClassID(), kTestClassID);
  EXPECT_EQ(master->GetThing(), a);
  const IParamMap2* params = editor.GetRollup(1);
  EXPECT_EQ(params->FindControl(IDC_COUNT_EDIT)->intValue, 40);
  editor.SetTime(150);
  EXPECT_EQ(params->FindControl(IDC_COUNT_EDIT)->intValue, 50);

  master->SetThing(b);
  EXPECT_EQ(master->GetThing(), b);
  EXPECT_EQ(params->Block(), b->GetParamBlock(0));
  EXPECT_EQ(params->FindControl(IDC_COUNT_EDIT)->intValue, 7);

  // Another dialog handed to the master goes with it.
  ParamDlg* other = a->CreateParamDlg(editor.Window(), &editor);
  EXPECT_EQ(editor.NumRollups(), 4);
  master->AddDlg(other);
  EXPECT_EQ(master->NumDlgs(), 1);
  EXPECT_EQ(master->GetDlg(0), other);
  editor.Close();
  EXPECT_EQ(editor.NumRollups(), 0);
  a->DeleteThis();
  b->DeleteThis();
}

TEST_F(Module, ClonesTakeTheirOwnBlockAndSubMap) {
  Texmap* map = NewMap();
  Texmap* sub = NewMap();
  map->SetSubTexmap(0, sub);
  map->GetParamBlock(0)->SetValue(kTint, 0, Color(1, 0, 0));
  RemapDir remap;
  auto* copy = dynamic_cast<Texmap*>(remap.CloneRef(map));
  ASSERT_NE(copy, nullptr);
  IParamBlock2* pb = copy->GetParamBlock(0);
  ASSERT_NE(pb, nullptr);
  EXPECT_NE(pb, map->GetParamBlock(0));
  EXPECT_EQ(pb->GetOwner(), copy);
  EXPECT_EQ(pb->GetColor(kTint), Color(1, 0, 0));
  ASSERT_NE(copy->GetSubTexmap(0), nullptr);
  EXPECT_NE(copy->GetSubTexmap(0), sub);
  Texmap* got = nullptr;
  Interval valid = FOREVER;
  EXPECT_TRUE(pb->GetValue(kMap, 0, got, valid));  // read through the clone's reference
  EXPECT_EQ(got, copy->GetSubTexmap(0));
  copy->DeleteThis();
  map->DeleteThis();
}

TEST_F(Module, UnloadingRunsTheEntryRoutineAndForgetsTheModule) {
  int detached = 0;
  Export<void (*)(int*)>("TestPluginOnDetach")(&detached);
  EXPECT_OK(loader.Unload(module));
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(loader.NumModules(), 0);
  EXPECT_EQ(dir.Find(TEXMAP_CLASS_ID, kTestClassID), nullptr);
  EXPECT_EQ(hostrt::ModuleResources(module), nullptr);
  wchar_t buf[8] = L"x";
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, buf, 8), 0);
  EXPECT_FALSE(loader.Unload(module).ok());
}

TEST(ModuleLoader, RefusesModulesItCannotTakeAndRegistersNothing) {
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"no_such_module", "cannot be loaded: "},
      {"host_testplugin_noexport", "lacks the export CanAutoDefer"},
      {"host_testplugin_oldrelease",
       "LibVersion answers 0x658F4000; this host takes release 26000, interface 64"},
      {"host_testplugin_baddesc",
       "class 0 \"TestMap\": parameter block \"params\" (ID 0): parameter 3 \"flag\": a range "
       "does not fit type bool"},
      {"host_testplugin_badui",
       "class 0 \"TestMap\": parameter block \"params\": dialog 201: parameter 4 \"tint\": colour "
       "swatch 1006 is a \"" +
           hostrt::Narrow(AsCompiled(L"CustButton")) + "\", not a \"ColorSwatch\""},
      {"host_testplugin_refuse", "DllMain refused process attach"},
  };
  const long heap0 = hostrt::LiveAllocations();
  hostrt::ClassDirectory dir;
  hostrt::ModuleLoader loader(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = PluginPath(c.file);
    const base::Expected<HINSTANCE> load = loader.Load(path);
    const std::string& error = load.message();
    EXPECT_FALSE(load.ok());
    EXPECT_EQ(error.rfind("module " + path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(loader.NumModules(), 0);
    EXPECT_EQ(dir.Count(), 0);
  }
  // Another revision of the same release and interface is taken.
  const base::Expected<HINSTANCE> load = loader.Load(PluginPath("host_testplugin_newrevision"));
  ASSERT_OK(load);
  EXPECT_EQ(dir.Count(), 1);
  EXPECT_OK(loader.Unload(*load));
  EXPECT_EQ(hostrt::LiveAllocations(), heap0);
}

TEST(HostModule, TheRuntimeCarriesItsOwnResourcesAndBuiltinClasses) {
  const HINSTANCE host = hostrt::HostInstance();
  ASSERT_NE(host, nullptr);
  wchar_t buf[64];
  EXPECT_EQ(LoadStringW(host, IDS_HOSTRT_NAME, buf, 64), 21);
  EXPECT_STREQ(buf, L"Stand-in host runtime");
  const hostrt::ResourceScript* rc = hostrt::ModuleResources(host);
  ASSERT_NE(rc, nullptr);
  ASSERT_NE(rc->Version(), nullptr);
  EXPECT_EQ(*rc->Version()->StringValue(L"InternalName"), L"hostrt");

  hostrt::ClassDirectory dir;
  EXPECT_OK(dir.AddBuiltinClasses());
  EXPECT_EQ(dir.Count(), static_cast<int>(hostrt::BuiltinClasses().size()));
  for (ClassDesc* builtin : hostrt::BuiltinClasses())
    EXPECT_EQ(dir.Find(builtin->SuperClassID(), builtin->ClassID()), builtin);
  EXPECT_OK(dir.AddBuiltinClasses());  // adding again changes nothing
  EXPECT_EQ(dir.Count(), static_cast<int>(hostrt::BuiltinClasses().size()));
}

}  // namespace
