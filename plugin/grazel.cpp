// The Grazel texture map object: construction and lifecycle, references,
// sub-animatables, sub-maps, dialogs and the outputs' wiring.
#include "plugin/grazel.h"

#include <new>

#include "resources/resource.h"

namespace grazel {

namespace {

/// The UV generator dialog most recently made by any map of the class; the
/// material editor asks SetDlgThing with it to repoint open dialogs.
ParamDlg* uvGenDlg = nullptr;

/// A string resource as text; empty when it does not exist.
MSTR ResText(int id) {
  const MCHAR* s = ResString(id);
  return s ? MSTR(s) : MSTR();
}

}  // namespace

// ---- Sampler -------------------------------------------------------------

AColor GrazelSampler::Sample(ShadeContext& sc, float u, float v) {
  return owner->BlendColor(sc, u, v, 0.0f, 0.0f);
}
AColor GrazelSampler::SampleFilter(ShadeContext& sc, float u, float v, float du, float dv) {
  return owner->BlendColor(sc, u, v, du, dv);
}
float GrazelSampler::SampleMono(ShadeContext& sc, float u, float v) {
  return owner->BlendMono(sc, u, v, 0.0f, 0.0f);
}
float GrazelSampler::SampleMonoFilter(ShadeContext& sc, float u, float v, float du, float dv) {
  return owner->BlendMono(sc, u, v, du, dv);
}

// ---- Construction and lifecycle -----------------------------------------

Grazel::Grazel() {
  grazelDesc.MakeAutoParamBlocks(this);  // installs block 0 as reference 1
  field.settings.numScratches = 75;
  Reset();  // with no UV generator yet: installs a default one
}

Grazel::~Grazel() = default;

void Grazel::DeleteThis() { delete this; }

void Grazel::Reset() {
  grazelDesc.Reset(this, TRUE, TRUE);
  if (uvGen)
    uvGen->Reset();
  else
    ReplaceReference(kRefUVGen, GetNewDefaultUVGen(), TRUE);
  DeleteReference(kRefMap1);
  DeleteReference(kRefMap2);
  // The settings are those of the last Update; the next Update regenerates
  // the table from the reset parameters.
  field.GenerateStrokes();
}

void Grazel::Update(TimeValue t, Interval& valid) {
  // Every parameter at t, each read narrowing `valid`, in this order.
  PatternSettings& s = field.settings;
  pblock->GetValue(param::numScratches, t, s.numScratches, valid);
  pblock->GetValue(param::seed, t, s.seed, valid);
  pblock->GetValue(param::rounded, t, s.rounded, valid);
  pblock->GetValue(param::layer, t, s.layer, valid);
  pblock->GetValue(param::soften, t, s.soften, valid);
  pblock->GetValue(param::minLength, t, s.minLength, valid);
  pblock->GetValue(param::maxLength, t, s.maxLength, valid);
  pblock->GetValue(param::minWidth, t, s.minWidth, valid);
  pblock->GetValue(param::maxWidth, t, s.maxWidth, valid);
  pblock->GetValue(param::minDepth, t, s.minDepth, valid);
  pblock->GetValue(param::maxDepth, t, s.maxDepth, valid);
  pblock->GetValue(param::minAngle, t, s.minAngle, valid);
  pblock->GetValue(param::maxAngle, t, s.maxAngle, valid);
  pblock->GetValue(param::scale, t, s.scale, valid);
  pblock->GetValue(param::map1Enabled, t, map1Enabled, valid);
  pblock->GetValue(param::map2Enabled, t, map2Enabled, valid);
  pblock->GetValue(param::color1, t, color1, valid);
  color1.ClampMinMax();
  pblock->GetValue(param::color2, t, color2, valid);
  color2.ClampMinMax();
  pblock->GetValue(param::tileable, t, s.tileable, valid);

  // The set count is capped by the accessor, but an animation can pass the
  // table's capacity between its keys.
  if (s.numScratches > kMaxStrokes) s.numScratches = kMaxStrokes;

  if (map1) map1->Update(t, valid);
  if (map2) map2->Update(t, valid);
  if (uvGen) uvGen->Update(t, valid);
  field.GenerateStrokes();
}

Interval Grazel::Validity(TimeValue t) {
  Interval valid = FOREVER;
  if (pblock) pblock->GetValidity(t, valid);
  if (uvGen) uvGen->Update(t, valid);
  if (map1) map1->Update(t, valid);
  if (map2) map2->Update(t, valid);
  return valid;
}

ReferenceTarget* Grazel::Clone(RemapDir& remap) {
  // A complete new map first, with its own block, UV generator and table.
  Grazel* copy = new (std::nothrow) Grazel();
  if (!copy) return nullptr;
  try {
    static_cast<MtlBase&>(*copy) = static_cast<const MtlBase&>(*this);
    copy->ReplaceReference(kRefUVGen, remap.CloneRef(uvGen), TRUE);
    copy->ReplaceReference(kRefParams, remap.CloneRef(pblock), TRUE);
    if (!copy->uvGen || !copy->pblock) {
      // The host could not clone them (no memory): a copy without its UV
      // generator or block would fail at its first evaluation.
      copy->DeleteThis();
      return nullptr;
    }
    copy->map1Enabled = map1Enabled;
    if (map1) copy->ReplaceReference(kRefMap1, remap.CloneRef(map1), TRUE);
    copy->map2Enabled = map2Enabled;
    if (map2) copy->ReplaceReference(kRefMap2, remap.CloneRef(map2), TRUE);
    BaseClone(this, copy, remap);
  } catch (...) {
    copy->DeleteThis();  // the host's failure passes on; the copy goes
    throw;
  }
  // Colours, settings and table follow the cloned block at the first Update.
  return copy;
}

RefResult Grazel::NotifyRefChanged(const Interval&, RefTargetHandle target, PartID&,
                                   RefMessage message, BOOL) {
  if (message != REFMSG_CHANGE) return REF_SUCCEED;
  // Redraw the controls of the one parameter that changed; the fields
  // follow at the next Update.
  if (target == pblock && pblock)
    grazelDesc.InvalidateUI(&grazelParamBlk, pblock->LastNotifyParamID(), -1);
  return REF_SUCCEED;
}

// ---- References and parameter blocks ------------------------------------

RefTargetHandle Grazel::GetReference(int i) {
  switch (i) {
    case kRefUVGen:
      return uvGen;
    case kRefParams:
      return pblock;
    case kRefMap1:
      return map1;
    case kRefMap2:
      return map2;
    default:
      return nullptr;
  }
}

// The reference machinery hands each slot an object of the kind the slot
// holds (UV generator, block, texture map).
void Grazel::SetReference(int i, RefTargetHandle target) {
  switch (i) {
    case kRefUVGen:
      uvGen = static_cast<UVGen*>(target);
      break;
    case kRefParams:
      pblock = static_cast<IParamBlock2*>(target);
      break;
    case kRefMap1:
      map1 = static_cast<Texmap*>(target);
      break;
    case kRefMap2:
      map2 = static_cast<Texmap*>(target);
      break;
    default:
      break;
  }
}

Animatable* Grazel::SubAnim(int i) { return GetReference(i); }

MSTR Grazel::SubAnimName(int i, bool localized) {
  switch (i) {
    case kRefUVGen:
      return ResText(IDS_COORDS);
    case kRefParams:
      return ResText(IDS_PARAMS);
    case kRefMap1:
      return GetSubTexmapTVName(0, localized);
    case kRefMap2:
      return GetSubTexmapTVName(1, localized);
    default:
      return MSTR();
  }
}

IParamBlock2* Grazel::GetParamBlock(int) { return pblock; }

IParamBlock2* Grazel::GetParamBlockByID(BlockID id) {
  return (pblock && pblock->ID() == id) ? pblock : nullptr;
}

// ---- Identity and dialogs -------------------------------------------------

void Grazel::GetClassName(MSTR& s, bool) const { s = ResText(IDS_CLASS_NAME); }

ParamDlg* Grazel::CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) {
  IAutoMParamDlg* master = grazelDesc.CreateParamDlgs(hwMtlEdit, imp, this);
  uvGenDlg = uvGen->CreateParamDlg(hwMtlEdit, imp);
  if (master) master->AddDlg(uvGenDlg);
  return master;
}

BaseInterface* Grazel::GetInterface(Interface_ID id) {
  if (id == kGrazelQueryID) return &query;
  return id == kGrazelQuery2ID ? &query2 : Texmap::GetInterface(id);
}

BOOL Grazel::SetDlgThing(ParamDlg* dlg) {
  if (dlg && dlg == uvGenDlg) {
    uvGenDlg->SetThing(uvGen);
    return TRUE;
  }
  return FALSE;
}

// ---- Sub-maps ---------------------------------------------------------------

Texmap* Grazel::GetSubTexmap(int i) {
  switch (i) {
    case 0:
      return map1;
    case 1:
      return map2;
    default:
      return nullptr;
  }
}

void Grazel::SetSubTexmap(int i, Texmap* m) {
  if (i != 0 && i != 1) return;  // only the two slots exist
  ReplaceReference(i + kRefMap1, m, TRUE);
  grazelDesc.InvalidateUI(&grazelParamBlk, i == 0 ? param::map1 : param::map2, -1);
}

MSTR Grazel::GetSubTexmapSlotName(int i, bool) {
  switch (i) {
    case 0:
      return ResText(IDS_MAP1_SLOT);
    case 1:
      return ResText(IDS_MAP2_SLOT);
    default:
      return MSTR();
  }
}

// ---- Passed to the UV generator ------------------------------------------

ULONG Grazel::LocalRequirements(int subMtlNum) { return uvGen->Requirements(subMtlNum); }
void Grazel::GetUVTransform(Matrix3& uvtrans) { uvGen->GetUVTransform(uvtrans); }
int Grazel::GetTextureTiling() { return uvGen->GetTextureTiling(); }
int Grazel::GetUVWSource() { return uvGen->GetUVWSource(); }

// ---- Outputs ----------------------------------------------------------------

MapView Grazel::View() {
  return MapView{this,
                 gbufID,
                 uvGen,
                 &sampler,
                 &field,
                 Channel{color1, map1, map1Enabled},
                 Channel{color2, map2, map2Enabled}};
}

// The blends read the channels alone, not the whole view.
AColor Grazel::BlendColor(ShadeContext& sc, float u, float v, float, float) {
  return grazel::BlendColor(field.EvalCoverage(u, v), Channel{color1, map1, map1Enabled},
                            Channel{color2, map2, map2Enabled}, sc);
}

float Grazel::BlendMono(ShadeContext& sc, float u, float v, float, float) {
  return grazel::BlendMono(field.EvalCoverage(u, v), Channel{color1, map1, map1Enabled},
                           Channel{color2, map2, map2Enabled}, sc);
}

AColor Grazel::EvalColor(ShadeContext& sc) { return EvalMapColor(View(), sc); }

// The intensity of this map's own EvalColor, through its cache (the colour
// path written in, not called through the table).
float Grazel::EvalMono(ShadeContext& sc) { return Intens(EvalMapColor(View(), sc)); }

Point3 Grazel::EvalNormalPerturb(ShadeContext& sc) { return EvalMapNormalPerturb(View(), sc); }

}  // namespace grazel
