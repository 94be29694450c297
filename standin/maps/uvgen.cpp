// The host's default UV generator: its class descriptor and parameter table,
// its lifecycle and the evaluation that maps a shading point to the UV point
// of a sampler.
#include "standin/maps/uvgen.h"

#include <cmath>
#include <new>

#include "standin/maps/uvgen_resource.h"
#include "standin/modules/module_loader.h"

namespace {

namespace p = uvgen_param;

class DefaultUVGenClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 0; }
  void* Create(BOOL) override {
    return static_cast<Animatable*>(new (std::nothrow) DefaultUVGen());
  }
  const MCHAR* ClassName() override { return GetRsrcString(IDS_UVGEN_CLASS_NAME); }
  const MCHAR* NonLocalizedClassName() override { return L"UVW Coordinates"; }
  const MCHAR* InternalName() override { return L"DefaultUVGen"; }
  SClass_ID SuperClassID() override { return UVGEN_CLASS_ID; }
  Class_ID ClassID() override { return DefaultUVGen::kClassID; }
  const MCHAR* Category() override { return L""; }
  HINSTANCE HInstance() override { return hostrt::HostInstance(); }
};

DefaultUVGenClassDesc uvGenDesc;
hostrt::BuiltinClass uvGenBuiltin(&uvGenDesc);

#ifdef _WIN32
// GCC exports the inline constants of an exported class only from a library
// that takes their address itself; programs that bind one to a reference
// import it.
[[gnu::used]] const void* const exportedConstants[] = {&DefaultUVGen::kClassID,
                                                       &DefaultUVGen::kMinDerivStep};
#endif

// Block 0 "coordinates", built automatically as the generator's reference 0,
// with one rollup (map 0, so neither the rollup nor p_ui names it). Defaults
// are stored values (the angle in radians); the angle's range is written as
// the rollup shows it, in degrees.
// clang-format off
ParamBlockDesc2 uvGenParamBlk(
    0, L"coordinates", IDS_UVGEN_PARAMS, &uvGenDesc, P_AUTO_CONSTRUCT + P_AUTO_UI,
    /* reference index */ 0,
    /* rollup */ IDD_UVGEN, IDS_UVGEN_PARAMS, 0, 0, nullptr,

    p::mapChannel, L"mapChannel", TYPE_INT, 0, IDS_UVGEN_MAP_CHANNEL,
        p_default, 1,
        p_range, 1, 99,
        p_ui, TYPE_SPINNER, EDITTYPE_INT, IDC_UVGEN_CHANNEL_EDIT, IDC_UVGEN_CHANNEL_SPIN, 1.0,
        p_end,
    p::uOffset, L"uOffset", TYPE_FLOAT, P_ANIMATABLE, IDS_UVGEN_U_OFFSET,
        p_default, 0.0,
        p_range, -1000.0, 1000.0,
        p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_UVGEN_U_OFFSET_EDIT, IDC_UVGEN_U_OFFSET_SPIN, 0.01,
        p_end,
    p::vOffset, L"vOffset", TYPE_FLOAT, P_ANIMATABLE, IDS_UVGEN_V_OFFSET,
        p_default, 0.0,
        p_range, -1000.0, 1000.0,
        p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_UVGEN_V_OFFSET_EDIT, IDC_UVGEN_V_OFFSET_SPIN, 0.01,
        p_end,
    p::uTiling, L"uTiling", TYPE_FLOAT, P_ANIMATABLE, IDS_UVGEN_U_TILING,
        p_default, 1.0,
        p_range, -1000.0, 1000.0,
        p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_UVGEN_U_TILING_EDIT, IDC_UVGEN_U_TILING_SPIN, 0.1,
        p_end,
    p::vTiling, L"vTiling", TYPE_FLOAT, P_ANIMATABLE, IDS_UVGEN_V_TILING,
        p_default, 1.0,
        p_range, -1000.0, 1000.0,
        p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_UVGEN_V_TILING_EDIT, IDC_UVGEN_V_TILING_SPIN, 0.1,
        p_end,
    p::angle, L"angle", TYPE_FLOAT, P_ANIMATABLE, IDS_UVGEN_ANGLE,
        p_default, 0.0,
        p_dim, stdAngleDim,
        p_range, -360.0, 360.0,
        p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_UVGEN_ANGLE_EDIT, IDC_UVGEN_ANGLE_SPIN, 0.5,
        p_end,
    p::blur, L"blur", TYPE_FLOAT, P_ANIMATABLE, IDS_UVGEN_BLUR,
        p_default, 1.0,
        p_range, 0.01, 100.0,
        p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, IDC_UVGEN_BLUR_EDIT, IDC_UVGEN_BLUR_SPIN, 0.01,
        p_end,
    p::uWrap, L"uWrap", TYPE_BOOL, 0, IDS_UVGEN_U_WRAP,
        p_default, 1,
        p_ui, TYPE_SINGLECHEKBOX, IDC_UVGEN_U_WRAP_CHECK,
        p_end,
    p::vWrap, L"vWrap", TYPE_BOOL, 0, IDS_UVGEN_V_WRAP,
        p_default, 1,
        p_ui, TYPE_SINGLECHEKBOX, IDC_UVGEN_V_WRAP_CHECK,
        p_end,
    p::uMirror, L"uMirror", TYPE_BOOL, 0, IDS_UVGEN_U_MIRROR,
        p_default, 0,
        p_ui, TYPE_SINGLECHEKBOX, IDC_UVGEN_U_MIRROR_CHECK,
        p_end,
    p::vMirror, L"vMirror", TYPE_BOOL, 0, IDS_UVGEN_V_MIRROR,
        p_default, 0,
        p_ui, TYPE_SINGLECHEKBOX, IDC_UVGEN_V_MIRROR_CHECK,
        p_end,
    p_end);
// clang-format on

/// The triangle wave of period 2 that mirrors every other repeat: s itself
/// on [0, 1], 2 - s on [1, 2], and so on.
float MirrorFold(float s) {
  const float t = s - 2.0f * std::floor(s * 0.5f);  // in [0, 2]
  return t <= 1.0f ? t : 2.0f - t;
}

/// (m(hi) - m(lo)) / (hi - lo), 0 when the two points coincide.
template <typename MonoAt>
float Slope(float lo, float hi, MonoAt mono) {
  if (!(hi > lo)) return 0.0f;
  const float mLo = mono(lo);
  const float mHi = mono(hi);
  return (mHi - mLo) / (hi - lo);
}

/// Half the difference step along one axis: half the footprint, at least
/// half of kMinDerivStep (a NaN width takes the minimum).
float HalfStep(float width) {
  return 0.5f * (width > DefaultUVGen::kMinDerivStep ? width : DefaultUVGen::kMinDerivStep);
}

// The evaluation's steps, as plain functions of the settings: the library
// cannot interpose them, so they inline into the entries that a renderer
// calls for every sample.
using Settings = DefaultUVGen::Settings;

/// Steps 1 to 3 on the channel's point and widths, before mirroring.
inline void Transform(const Settings& s, ShadeContext& sc, Point2& uv, Point2& duv) {
  const Point3 p = sc.UVW(s.channel);
  const Point3 d = sc.DUVW(s.channel);
  // Offset, then the turn about the tile centre, then tiling; x - 0 and x * 1
  // are exact, so the defaults hand the channel's point on unchanged.
  float u = p.x - s.uOffset;
  float v = p.y - s.vOffset;
  float du = d.x;
  float dv = d.y;
  if (s.angle != 0.0f) {
    const float x = u - 0.5f;
    const float y = v - 0.5f;
    u = (x * s.cosA + y * s.sinA) + 0.5f;
    v = (y * s.cosA - x * s.sinA) + 0.5f;
    const float c = std::fabs(s.cosA);
    const float sn = std::fabs(s.sinA);
    const float w = c * du + sn * dv;
    dv = sn * du + c * dv;
    du = w;
  }
  uv = Point2(u * s.uTiling, v * s.vTiling);
  duv = Point2(du * std::fabs(s.uTiling) * s.blur, dv * std::fabs(s.vTiling) * s.blur);
}

/// Folds a mirrored direction back into the tile; false when the point lies
/// outside a tile that is shown once.
inline bool Fold(const Settings& s, Point2& uv) {
  if (!s.folds) return true;  // the common case: one test for all four
  if (s.uMirror)
    uv.x = MirrorFold(uv.x);
  else if (!s.uWrap && (uv.x < 0.0f || uv.x > 1.0f))
    return false;
  if (s.vMirror)
    uv.y = MirrorFold(uv.y);
  else if (!s.vWrap && (uv.y < 0.0f || uv.y > 1.0f))
    return false;
  return true;
}

/// The sampler's mono value at the point, folded; 0 outside a tile shown
/// once.
inline float Mono(const Settings& s, ShadeContext& sc, MapSampler* samp, bool filter, Point2 uv,
                  Point2 duv) {
  if (!Fold(s, uv)) return 0.0f;
  return filter ? samp->SampleMonoFilter(sc, uv.x, uv.y, duv.x, duv.y)
                : samp->SampleMono(sc, uv.x, uv.y);
}

}  // namespace

ClassDesc2* GetDefaultUVGenDesc() { return &uvGenDesc; }

// An exhausted heap throws, so that the map constructing it fails as a whole
// instead of holding no UV generator.
UVGen* GetNewDefaultUVGen() { return new DefaultUVGen(); }

// ---- Lifecycle ---------------------------------------------------------------

DefaultUVGen::DefaultUVGen() {
  uvGenDesc.MakeAutoParamBlocks(this);
  // Evaluate at the block's defaults before the first Update.
  Interval valid = FOREVER;
  Update(0, valid);
}

void DefaultUVGen::GetClassName(MSTR& s, bool localized) const {
  const MCHAR* name = localized ? uvGenDesc.ClassName() : uvGenDesc.NonLocalizedClassName();
  s = name ? name : L"";
}

Animatable* DefaultUVGen::SubAnim(int i) { return i == 0 ? pblock_ : nullptr; }

MSTR DefaultUVGen::SubAnimName(int i, bool) {
  const MCHAR* name = i == 0 ? uvGenDesc.GetRsrcString(IDS_UVGEN_PARAMS) : nullptr;
  return name ? MSTR(name) : MSTR();
}

IParamBlock2* DefaultUVGen::GetParamBlock(int i) { return i == 0 ? pblock_ : nullptr; }

IParamBlock2* DefaultUVGen::GetParamBlockByID(BlockID id) {
  return pblock_ && pblock_->ID() == id ? pblock_ : nullptr;
}

RefTargetHandle DefaultUVGen::GetReference(int i) { return i == 0 ? pblock_ : nullptr; }

void DefaultUVGen::SetReference(int i, RefTargetHandle target) {
  if (i != 0) return;
  pblock_ = static_cast<IParamBlock2*>(target);
  ivalid_.SetEmpty();  // another block: the next Update reads it
}

RefResult DefaultUVGen::NotifyRefChanged(const Interval&, RefTargetHandle target, PartID&,
                                         RefMessage message, BOOL) {
  if (message == REFMSG_CHANGE && target == pblock_ && pblock_) {
    ivalid_.SetEmpty();
    uvGenDesc.InvalidateUI(&uvGenParamBlk, pblock_->LastNotifyParamID());
  }
  return REF_SUCCEED;
}

ReferenceTarget* DefaultUVGen::Clone(RemapDir& remap) {
  auto* copy = new (std::nothrow) DefaultUVGen();
  if (!copy) return nullptr;
  copy->MtlBase::operator=(*this);
  copy->ReplaceReference(0, remap.CloneRef(pblock_), TRUE);
  copy->settings_ = settings_;
  copy->ivalid_ = ivalid_;
  BaseClone(this, copy, remap);
  return copy;
}

void DefaultUVGen::Update(TimeValue t, Interval& valid) {
  if (!pblock_) return;
  if (!ivalid_.InInterval(t)) {
    Interval iv = FOREVER;
    Settings s;
    pblock_->GetValue(p::mapChannel, t, s.channel, iv);
    pblock_->GetValue(p::uOffset, t, s.uOffset, iv);
    pblock_->GetValue(p::vOffset, t, s.vOffset, iv);
    pblock_->GetValue(p::uTiling, t, s.uTiling, iv);
    pblock_->GetValue(p::vTiling, t, s.vTiling, iv);
    pblock_->GetValue(p::angle, t, s.angle, iv);
    pblock_->GetValue(p::blur, t, s.blur, iv);
    pblock_->GetValue(p::uWrap, t, s.uWrap, iv);
    pblock_->GetValue(p::vWrap, t, s.vWrap, iv);
    pblock_->GetValue(p::uMirror, t, s.uMirror, iv);
    pblock_->GetValue(p::vMirror, t, s.vMirror, iv);
    s.folds = s.uMirror || s.vMirror || !s.uWrap || !s.vWrap;
    // Angle 0 keeps cos 1 and sin 0 as written: evaluation skips the turn.
    if (s.angle != 0.0f) {
      s.cosA = std::cos(s.angle);
      s.sinA = std::sin(s.angle);
    }
    settings_ = s;
    ivalid_ = iv;
  }
  valid &= ivalid_;
}

void DefaultUVGen::Reset() {
  uvGenDesc.Reset(this, TRUE, TRUE);
  ivalid_.SetEmpty();
  Interval valid = FOREVER;
  Update(0, valid);
}

Interval DefaultUVGen::Validity(TimeValue t) {
  Interval valid = FOREVER;
  if (pblock_) pblock_->GetValidity(t, valid);
  return valid;
}

ParamDlg* DefaultUVGen::CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) {
  return uvGenDesc.CreateParamDlgs(hwMtlEdit, imp, this);
}

ULONG DefaultUVGen::LocalRequirements(int) { return MTLREQ_UV | MTLREQ_BUMPUV; }

// ---- Evaluation ----------------------------------------------------------------

void DefaultUVGen::GetUV(ShadeContext& sc, Point2& uv, Point2& duv) {
  Transform(settings_, sc, uv, duv);
  (void)Fold(settings_, uv);
}

AColor DefaultUVGen::EvalUVMap(ShadeContext& sc, MapSampler* samp, BOOL filter) {
  Point2 uv, duv;
  Transform(settings_, sc, uv, duv);
  if (!Fold(settings_, uv)) return AColor(0.0f, 0.0f, 0.0f, 0.0f);
  return filter && sc.filterMaps ? samp->SampleFilter(sc, uv.x, uv.y, duv.x, duv.y)
                                 : samp->Sample(sc, uv.x, uv.y);
}

float DefaultUVGen::EvalUVMapMono(ShadeContext& sc, MapSampler* samp, BOOL filter) {
  Point2 uv, duv;
  Transform(settings_, sc, uv, duv);
  return Mono(settings_, sc, samp, filter && sc.filterMaps, uv, duv);
}

Point2 DefaultUVGen::EvalDeriv(ShadeContext& sc, MapSampler* samp, BOOL filter) {
  const Settings& s = settings_;
  Point2 uv, duv;
  Transform(s, sc, uv, duv);
  const bool f = filter && sc.filterMaps;
  // Differences are taken before mirroring, each sample folded on its own,
  // so a mirrored repeat gets its slope's sign from the fold itself.
  const float hu = HalfStep(duv.x);
  const float hv = HalfStep(duv.y);
  const float du = Slope(uv.x - hu, uv.x + hu,
                         [&](float u) { return Mono(s, sc, samp, f, Point2(u, uv.y), duv); });
  const float dv = Slope(uv.y - hv, uv.y + hv,
                         [&](float v) { return Mono(s, sc, samp, f, Point2(uv.x, v), duv); });
  return Point2(du, dv);
}

void DefaultUVGen::GetBumpDP(ShadeContext& sc, Point3& dPdu, Point3& dPdv) {
  const Settings& s = settings_;
  Point3 dP[3];
  sc.DPdUVW(dP, s.channel);
  Point3 a = dP[0];
  Point3 b = dP[1];
  if (s.angle != 0.0f) {
    const Point3 turned = a * s.cosA + b * s.sinA;
    b = b * s.cosA - a * s.sinA;
    a = turned;
  }
  dPdu = a * s.uTiling;
  dPdv = b * s.vTiling;
}

void DefaultUVGen::GetUVTransform(Matrix3& uvtrans) {
  const Settings& s = settings_;
  Matrix3 m;
  m.SetTrans(Point3(0.0f - s.uOffset, 0.0f - s.vOffset, 0.0f));
  if (s.angle != 0.0f) {
    Matrix3 toCentre, turn, back;
    toCentre.SetTrans(Point3(-0.5f, -0.5f, 0.0f));
    turn.m[0][0] = s.cosA;
    turn.m[0][1] = -s.sinA;
    turn.m[1][0] = s.sinA;
    turn.m[1][1] = s.cosA;
    back.SetTrans(Point3(0.5f, 0.5f, 0.0f));
    m = m * toCentre * turn * back;
  }
  Matrix3 tiling;
  tiling.m[0][0] = s.uTiling;
  tiling.m[1][1] = s.vTiling;
  uvtrans = m * tiling;
}

int DefaultUVGen::GetTextureTiling() {
  const Settings& s = settings_;
  return (s.uWrap ? U_WRAP : 0) | (s.vWrap ? V_WRAP : 0) | (s.uMirror ? U_MIRROR : 0) |
         (s.vMirror ? V_MIRROR : 0);
}
