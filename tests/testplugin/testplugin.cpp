// A small plug-in module for the runtime's loader tests: one texture-map
// class whose parameter block has a parameter of every kind and two rollups,
// with strings and version information, and the five exports. Compile
// definitions make the variants the loader must refuse or may take:
//   TESTPLUGIN_NO_CANAUTODEFER  lacks the export CanAutoDefer
//   TESTPLUGIN_OLD_RELEASE      answers the version of an older release
//   TESTPLUGIN_NEW_REVISION     answers this release with another revision
//   TESTPLUGIN_BAD_DESC         puts a range on the bool parameter
//   TESTPLUGIN_BAD_UI           binds the colour to the map button's control
//   TESTPLUGIN_REFUSE_ATTACH    answers FALSE at process attach
#include "host/classdesc.h"
#include "host/plugin.h"
#include "host/texmap.h"
#include "tests/testplugin/testplugin_resource.h"

namespace {

constexpr Class_ID kTestClassID(0x7E57C1A5, 0x00C0FFEE);
enum : ParamID { kCount = 1, kAngle = 2, kFlag = 3, kTint = 4, kMap = 5 };
enum : MapID { kMainMap = 0, kAboutMap = 1 };

HINSTANCE hInstance = nullptr;
int* detachFlag = nullptr;
int threadNotices = 0;  // thread attach and detach calls of DllMain

class TestClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL loading) override;
  const MCHAR* ClassName() override { return GetRsrcString(IDS_CLASS_NAME); }
  const MCHAR* NonLocalizedClassName() override { return L"TestMap"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return kTestClassID; }
  const MCHAR* Category() override { return TEXMAP_CAT_2D; }
  HINSTANCE HInstance() override { return hInstance; }
};

TestClassDesc testDesc;

// Caps the count at 100 and never lets the angle above the count's value in
// degrees: a hook that reads another parameter, as an ordering hook does.
class TestAccessor : public PBAccessor {
 public:
  void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) override {
    (void)tabIndex;
    ++calls;
    if (id == kCount && v.i > 100) v.i = 100;
    if (id == kAngle) {
      IParamBlock2* pb = owner ? owner->GetParamBlock(0) : nullptr;
      int count = 0;
      Interval ignored = FOREVER;
      if (pb && pb->GetValue(kCount, t, count, ignored)) {
        const float cap = static_cast<float>(count) * 0.017453292f;
        if (v.f > cap) v.f = cap;
      }
    }
  }
  int calls = 0;
};

TestAccessor testAccessor;
Point3 defaultTint(0.25f, 0.5f, 0.75f);

#ifdef TESTPLUGIN_BAD_UI
constexpr int kTintControl = IDC_MAP_BUTTON;
#else
constexpr int kTintControl = IDC_TINT_SWATCH;
#endif

// clang-format off
ParamBlockDesc2 testParamBlk(
    0, L"params", IDS_PARAMS, &testDesc, P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP,
    0,  // reference index
    2,
    kAboutMap, IDD_TEST_ABOUT, IDS_ABOUT, 0, 1, nullptr,
    kMainMap, IDD_TEST_PARAMS, IDS_PARAMS, 0, 0, nullptr,

    kCount, L"count", TYPE_INT, P_ANIMATABLE, IDS_COUNT,
        p_accessor, &testAccessor,
        p_default, 10,
        p_range, 0, 1000,
        p_ui, kMainMap, TYPE_SPINNER, EDITTYPE_INT, IDC_COUNT_EDIT, IDC_COUNT_SPIN, 1.0,
        p_end,
    kAngle, L"angle", TYPE_FLOAT, P_ANIMATABLE, IDS_ANGLE,
        p_accessor, &testAccessor,
        p_default, 0.08726646f,
        p_dim, stdAngleDim,
        p_range, -90.0, 90.0,
        p_ui, kMainMap, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_ANGLE_EDIT, IDC_ANGLE_SPIN, 0.5,
        p_end,
    kFlag, L"flag", TYPE_BOOL, P_RESET_DEFAULT, 0,
        p_default, TRUE,
#ifdef TESTPLUGIN_BAD_DESC
        p_range, 0, 1,
#endif
        p_ui, kMainMap, TYPE_SINGLECHEKBOX, IDC_FLAG_CHECK,
        p_end,
    kTint, L"tint", TYPE_RGBA, P_ANIMATABLE, IDS_TINT,
        p_default, &defaultTint,
        p_ui, kMainMap, TYPE_COLORSWATCH, kTintControl,
        p_end,
    kMap, L"map", TYPE_TEXMAP, P_OWNERS_REF, IDS_MAP,
        p_refno, 1,
        p_subtexno, 0,
        p_ui, kMainMap, TYPE_TEXMAPBUTTON, IDC_MAP_BUTTON,
        p_end,
    p_end);
// clang-format on

// References: 0 the parameter block, 1 the sub-map.
class TestMap : public Texmap {
 public:
  TestMap() { testDesc.MakeAutoParamBlocks(this); }

  Class_ID ClassID() override { return kTestClassID; }
  void GetClassName(MSTR& s, bool localized) const override {
    (void)localized;
    s = L"TestMap";
  }
  int NumParamBlocks() override { return 1; }
  IParamBlock2* GetParamBlock(int i) override {
    (void)i;
    return pblock;
  }
  IParamBlock2* GetParamBlockByID(BlockID id) override {
    return pblock && pblock->ID() == id ? pblock : nullptr;
  }
  int NumRefs() override { return 2; }
  RefTargetHandle GetReference(int i) override {
    return i == 0 ? pblock : (i == 1 ? static_cast<RefTargetHandle>(map) : nullptr);
  }
  void SetReference(int i, RefTargetHandle target) override {
    if (i == 0) pblock = dynamic_cast<IParamBlock2*>(target);
    if (i == 1) map = dynamic_cast<Texmap*>(target);
  }
  RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& partID,
                             RefMessage message, BOOL propagate) override {
    (void)changeInt, (void)partID, (void)propagate;
    if (message == REFMSG_CHANGE && target == pblock && pblock)
      testDesc.InvalidateUI(&testParamBlk, pblock->LastNotifyParamID());
    return REF_SUCCEED;
  }
  ReferenceTarget* Clone(RemapDir& remap) override {
    auto* copy = new TestMap;
    copy->ReplaceReference(0, remap.CloneRef(pblock));
    if (map) copy->ReplaceReference(1, remap.CloneRef(map));
    BaseClone(this, copy, remap);
    return copy;
  }

  int NumSubTexmaps() override { return 1; }
  Texmap* GetSubTexmap(int i) override { return i == 0 ? map : nullptr; }
  void SetSubTexmap(int i, Texmap* m) override {
    if (i == 0) ReplaceReference(1, m);
  }

  void Update(TimeValue t, Interval& valid) override { pblock->GetValidity(t, valid); }
  void Reset() override { testDesc.Reset(this, TRUE, TRUE); }
  Interval Validity(TimeValue t) override {
    Interval v = FOREVER;
    Update(t, v);
    return v;
  }
  ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) override {
    return testDesc.CreateParamDlgs(hwMtlEdit, imp, this);
  }
  AColor EvalColor(ShadeContext& sc) override {
    (void)sc;
    return AColor(0.0f, 0.0f, 0.0f, 1.0f);
  }
  Point3 EvalNormalPerturb(ShadeContext& sc) override {
    (void)sc;
    return Point3(0.0f, 0.0f, 0.0f);
  }

 private:
  IParamBlock2* pblock = nullptr;
  Texmap* map = nullptr;
};

void* TestClassDesc::Create(BOOL loading) {
  (void)loading;
  return static_cast<Texmap*>(new (std::nothrow) TestMap);
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason == DLL_PROCESS_ATTACH) {
    hInstance = instance;
    DisableThreadLibraryCalls(instance);
#ifdef TESTPLUGIN_REFUSE_ATTACH
    return FALSE;
#endif
  }
  if (reason == DLL_PROCESS_DETACH && detachFlag) *detachFlag = 1;
  if (reason == DLL_THREAD_ATTACH || reason == DLL_THREAD_DETACH) ++threadNotices;
  return TRUE;
}

PLUGIN_EXPORT const MCHAR* LibDescription() { return testDesc.GetRsrcString(IDS_DESCRIPTION); }
PLUGIN_EXPORT int LibNumberClasses() { return 1; }
PLUGIN_EXPORT ClassDesc* LibClassDesc(int i) { return i == 0 ? &testDesc : nullptr; }
PLUGIN_EXPORT ULONG LibVersion() {
#if defined(TESTPLUGIN_OLD_RELEASE)
  return kHostVersion - (1u << 16);
#elif defined(TESTPLUGIN_NEW_REVISION)
  return kHostVersion + 3;
#else
  return kHostVersion;
#endif
}
#ifndef TESTPLUGIN_NO_CANAUTODEFER
PLUGIN_EXPORT int CanAutoDefer() { return 0; }
#endif

// For the tests: what the entry routine saw, and where to report detach.
PLUGIN_EXPORT HINSTANCE TestPluginInstance() { return hInstance; }
PLUGIN_EXPORT int TestPluginThreadNotices() { return threadNotices; }
PLUGIN_EXPORT void TestPluginOnDetach(int* flag) { detachFlag = flag; }
PLUGIN_EXPORT int TestPluginAccessorCalls() { return testAccessor.calls; }

}  // extern "C"
