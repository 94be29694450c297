// The plug-in library: its module-wide objects, the parameter table, the
// class descriptor, the set hook and the entry points the host looks up.
#include <cmath>
#include <cwchar>
#include <new>

#include "host/plugin.h"
#include "plugin/grazel.h"
#include "resources/resource.h"

namespace grazel {

HINSTANCE hInstance = nullptr;

namespace {

/// The shared buffer of ResString and LibDescription: 256 characters.
MCHAR resStringBuffer[256];

/// Library description string; the string table does not define it.
constexpr int kLibDescriptionString = 1;
/// Display name of the check boxes; the string table does not define it.
constexpr int kNoName = 5;

const float kBlack[3] = {0.0f, 0.0f, 0.0f};
const float kWhite[3] = {1.0f, 1.0f, 1.0f};

}  // namespace

const MCHAR* ResString(int id) {
  if (!hInstance) return nullptr;
  const int n = LoadStringW(hInstance, static_cast<UINT>(id), resStringBuffer,
                            static_cast<int>(sizeof resStringBuffer / sizeof resStringBuffer[0]));
  return n != 0 ? resStringBuffer : nullptr;
}

// ---- Class descriptor ----------------------------------------------------

void* GrazelClassDesc::Create(BOOL) {
  // The host takes the result as the object's Animatable, the start of its
  // primary base chain. A constructor that throws returns the memory to the
  // host's heap and the exception passes on.
  return new (std::nothrow) Grazel();
}
const MCHAR* GrazelClassDesc::ClassName() { return ResString(IDS_CLASS_NAME); }
const MCHAR* GrazelClassDesc::NonLocalizedClassName() { return ResString(IDS_CLASS_NAME); }
// Fixed, so that scripts find the class whatever the resources say.
const MCHAR* GrazelClassDesc::InternalName() { return L"Grazel"; }
HINSTANCE GrazelClassDesc::HInstance() { return hInstance; }

// ---- Set hook ----------------------------------------------------------------

void GrazelPBAccessor::Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int, TimeValue t) {
  IParamBlock2* pb = owner ? owner->GetParamBlock(0) : nullptr;
  // A minimum never rises above its maximum's value at t, nor a maximum
  // falls below its minimum's; a value that does not compare with its
  // partner (NaN) becomes the partner. Without a block to read the partner
  // from, the pair is left as it is; the count's cap needs no block.
  auto partner = [&](ParamID pid, float value) {
    float p = value;
    Interval valid = FOREVER;
    if (pb) pb->GetValue(pid, t, p, valid, 0);
    return p;
  };
  switch (id) {
    case param::numScratches:
      if (v.i > kMaxStrokes) v.i = kMaxStrokes;  // the table's capacity
      break;
    case param::minLength:
    case param::minWidth:
    case param::minDepth:
    case param::minAngle: {
      const float p = partner(static_cast<ParamID>(id + 1), v.f);
      if (!(p >= v.f)) v.f = p;
      break;
    }
    case param::maxLength:
    case param::maxWidth:
    case param::maxDepth:
    case param::maxAngle: {
      const float p = partner(static_cast<ParamID>(id - 1), v.f);
      if (!(v.f >= p)) v.f = p;
      break;
    }
    default:
      break;
  }
}

// No parameter of this map asks for a computed name.
MSTR GrazelPBAccessor::GetLocalName(ReferenceMaker*, ParamID, int) { return MSTR(); }
MSTR GrazelPBAccessor::GetLocalName(ReferenceMaker*, ParamID, int, bool) { return MSTR(); }

// ---- Module-wide objects, in construction order --------------------------

GrazelClassDesc grazelDesc;
GrazelPBAccessor grazelAccessor;

// The parameter table: block 0 "params", built automatically as the map's
// reference 1, with the About rollup (started rolled up) before the
// parameters rollup. Defaults are stored values: angles in radians, scale
// as a factor; the angle and percent ranges are written as the rollup shows
// them (degrees, percent).
// clang-format off
ParamBlockDesc2 grazelParamBlk(
    0, L"params", 0, &grazelDesc, P_AUTO_CONSTRUCT + P_AUTO_UI + P_MULTIMAP,
    /* reference index */ kRefParams,
    /* rollup maps */ 2,
    1, IDD_GRAZEL_ABOUT, IDS_ABOUT, 0, 1, nullptr,
    0, IDD_GRAZEL_PARAMS, IDS_PARAMS, 0, 0, nullptr,

    param::numScratches, L"numScratches", TYPE_INT, P_ANIMATABLE, IDS_NUM_SCRATCHES,
        p_accessor, &grazelAccessor,
        p_default, 75,
        p_range, 1, 10000,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_INT, IDC_NUM_SCRATCHES_EDIT, IDC_NUM_SCRATCHES_SPIN, 1.0,
        p_end,
    param::minLength, L"minLength", TYPE_FLOAT, P_ANIMATABLE, IDS_MIN_LENGTH,
        p_accessor, &grazelAccessor,
        p_default, 0.1,
        p_range, 0.0, 1.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MIN_LENGTH_EDIT, IDC_MIN_LENGTH_SPIN, 0.01,
        p_end,
    param::maxLength, L"maxLength", TYPE_FLOAT, P_ANIMATABLE, IDS_MAX_LENGTH,
        p_accessor, &grazelAccessor,
        p_default, 0.4,
        p_range, 0.0, 1.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MAX_LENGTH_EDIT, IDC_MAX_LENGTH_SPIN, 0.01,
        p_end,
    param::minWidth, L"minWidth", TYPE_FLOAT, P_ANIMATABLE, IDS_MIN_WIDTH,
        p_accessor, &grazelAccessor,
        p_default, 0.001,
        p_range, 0.0, 1.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MIN_WIDTH_EDIT, IDC_MIN_WIDTH_SPIN, 0.01,
        p_end,
    param::maxWidth, L"maxWidth", TYPE_FLOAT, P_ANIMATABLE, IDS_MAX_WIDTH,
        p_accessor, &grazelAccessor,
        p_default, 0.002,
        p_range, 0.0, 1000.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MAX_WIDTH_EDIT, IDC_MAX_WIDTH_SPIN, 0.01,
        p_end,
    param::minDepth, L"minDepth", TYPE_FLOAT, P_ANIMATABLE, IDS_MIN_DEPTH,
        p_accessor, &grazelAccessor,
        p_default, 0.15,
        p_range, 0.0, 20.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MIN_DEPTH_EDIT, IDC_MIN_DEPTH_SPIN, 0.01,
        p_end,
    param::maxDepth, L"maxDepth", TYPE_FLOAT, P_ANIMATABLE, IDS_MAX_DEPTH,
        p_accessor, &grazelAccessor,
        p_default, 0.7,
        p_range, 0.0, 20.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MAX_DEPTH_EDIT, IDC_MAX_DEPTH_SPIN, 0.01,
        p_end,
    param::minAngle, L"minAngle", TYPE_FLOAT, P_ANIMATABLE, IDS_MIN_ANGLE,
        p_accessor, &grazelAccessor,
        p_default, -0.0872664600610733,  // -5 degrees
        p_dim, stdAngleDim,
        p_range, -180.0, 0.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MIN_ANGLE_EDIT, IDC_MIN_ANGLE_SPIN, 0.5,
        p_end,
    param::maxAngle, L"maxAngle", TYPE_FLOAT, P_ANIMATABLE, IDS_MAX_ANGLE,
        p_accessor, &grazelAccessor,
        p_default, 0.0872664600610733,  // 5 degrees
        p_dim, stdAngleDim,
        p_range, 0.0, 180.0,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_MAX_ANGLE_EDIT, IDC_MAX_ANGLE_SPIN, 0.5,
        p_end,
    param::scale, L"scale", TYPE_FLOAT, P_ANIMATABLE, IDS_SCALE,
        p_default, 1.0,  // 100 percent
        p_range, 0.0, 400.0,
        p_dim, stdPercentDim,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_SCALE_EDIT, IDC_SCALE_SPIN, 0.5,
        p_end,
    param::soften, L"soften", TYPE_BOOL, P_RESET_DEFAULT, kNoName,
        p_default, 1,
        p_ui, 0, TYPE_SINGLECHEKBOX, IDC_SOFTEN_CHECK,
        p_end,
    param::layer, L"layer", TYPE_BOOL, P_RESET_DEFAULT, kNoName,
        p_default, 0,
        p_ui, 0, TYPE_SINGLECHEKBOX, IDC_LAYER_CHECK,
        p_end,
    param::rounded, L"rounded", TYPE_BOOL, P_RESET_DEFAULT, kNoName,
        p_default, 1,
        p_ui, 0, TYPE_SINGLECHEKBOX, IDC_ROUNDED_CHECK,
        p_end,
    param::seed, L"seed", TYPE_INT, P_ANIMATABLE, IDS_SEED,
        p_default, 5154,
        p_range, 0, 32768,
        p_ui, 0, TYPE_SPINNER, EDITTYPE_INT, IDC_SEED_EDIT, IDC_SEED_SPIN, 1.0,
        p_end,
    param::coords, L"coords", TYPE_REFTARG, P_OWNERS_REF, IDS_COORDS,
        p_refno, kRefUVGen,
        p_end,
    param::map1, L"map1", TYPE_TEXMAP, P_OWNERS_REF, IDS_MAP1,
        p_refno, kRefMap1,
        p_subtexno, 0,
        p_ui, 0, TYPE_TEXMAPBUTTON, IDC_MAP1_BUTTON,
        p_end,
    param::map2, L"map2", TYPE_TEXMAP, P_OWNERS_REF, IDS_MAP2,
        p_refno, kRefMap2,
        p_subtexno, 1,
        p_ui, 0, TYPE_TEXMAPBUTTON, IDC_MAP2_BUTTON,
        p_end,
    param::map1Enabled, L"map1Enabled", TYPE_BOOL, 0, kNoName,
        p_default, 1,
        p_ui, 0, TYPE_SINGLECHEKBOX, IDC_MAP1_ENABLED_CHECK,
        p_end,
    param::map2Enabled, L"map2Enabled", TYPE_BOOL, 0, kNoName,
        p_default, 1,
        p_ui, 0, TYPE_SINGLECHEKBOX, IDC_MAP2_ENABLED_CHECK,
        p_end,
    param::color1, L"color1", TYPE_RGBA, P_ANIMATABLE, IDS_COLOR1,
        p_default, kBlack,
        p_ui, 0, TYPE_COLORSWATCH, IDC_COLOR1_SWATCH,
        p_end,
    param::color2, L"color2", TYPE_RGBA, P_ANIMATABLE, IDS_COLOR2,
        p_default, kWhite,
        p_ui, 0, TYPE_COLORSWATCH, IDC_COLOR2_SWATCH,
        p_end,
    param::tileable, L"tileable", TYPE_BOOL, P_RESET_DEFAULT, IDS_TILEABLE,
        p_default, 0,
        p_ui, 0, TYPE_SINGLECHEKBOX, IDC_TILEABLE_CHECK,
        p_end,
    p_end);
// clang-format on

}  // namespace grazel

// ---- Entry points ----------------------------------------------------------

extern "C" {

// Windows calls the entry routine itself; the stand-in host's loader finds
// it by name.
#ifndef _WIN32
PLUGIN_EXPORT
#endif
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    grazel::hInstance = instance;
    DisableThreadLibraryCalls(instance);  // no thread attach/detach calls
  }
  return TRUE;
}

PLUGIN_EXPORT const MCHAR* LibDescription() {
  return grazel::ResString(grazel::kLibDescriptionString);
}
PLUGIN_EXPORT int LibNumberClasses() { return 1; }
PLUGIN_EXPORT ClassDesc* LibClassDesc(int i) { return i == 0 ? &grazel::grazelDesc : nullptr; }
PLUGIN_EXPORT ULONG LibVersion() { return kHostVersion; }
PLUGIN_EXPORT int CanAutoDefer() { return 0; }
}  // extern "C"
