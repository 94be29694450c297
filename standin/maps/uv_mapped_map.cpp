// The UV generator as the built-in maps own it: reference, track, lifecycle
// and what passes to it.
#include "standin/maps/uv_mapped_map.h"

// Answers a map's time, validity, transform and tiling queries by passing them to the one UV
// generator in reference 0, with neutral results when it is null. For colour, EvalThrough gives
// that generator the derived map's sampler, which it calls back at the final UV point.
UVMappedMap::UVMappedMap() { ReplaceReference(0, GetNewDefaultUVGen(), TRUE); }

Animatable* UVMappedMap::SubAnim(int i) { return i == 0 ? uvGen_ : nullptr; }

MSTR UVMappedMap::SubAnimName(int i, bool) { return i == 0 ? MSTR(L"Coordinates") : MSTR(); }

RefTargetHandle UVMappedMap::GetReference(int i) { return i == 0 ? uvGen_ : nullptr; }

void UVMappedMap::SetReference(int i, RefTargetHandle target) {
  // The cast is unchecked, so target must be a UVGen or null.
  if (i == 0) uvGen_ = static_cast<UVGen*>(target);
}

void UVMappedMap::FinishClone(UVMappedMap* copy, RemapDir& remap) {
  copy->MtlBase::operator=(*this);
  // Replaces the default generator that the copy's constructor installed.
  copy->ReplaceReference(0, remap.CloneRef(uvGen_), TRUE);
  BaseClone(this, copy, remap);
}

void UVMappedMap::Update(TimeValue t, Interval& valid) {
  if (uvGen_) uvGen_->Update(t, valid);
}

void UVMappedMap::Reset() {
  if (uvGen_) uvGen_->Reset();
}

Interval UVMappedMap::Validity(TimeValue t) { return uvGen_ ? uvGen_->Validity(t) : FOREVER; }

ParamDlg* UVMappedMap::CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) {
  return uvGen_ ? uvGen_->CreateParamDlg(hwMtlEdit, imp) : nullptr;
}

ULONG UVMappedMap::LocalRequirements(int subMtlNum) {
  return uvGen_ ? uvGen_->Requirements(subMtlNum) : 0;
}

AColor UVMappedMap::EvalThrough(ShadeContext& sc, MapSampler* sampler) {
  // Returns before the G-buffer ID is set, so a disabled map leaves no ID.
  if (!sc.doMaps || !uvGen_) return AColor(0.0f, 0.0f, 0.0f, 0.0f);
  if (gbufID) sc.SetGBufferID(gbufID);
  // TRUE only permits filtering; DefaultUVGen also requires sc.filterMaps.
  return uvGen_->EvalUVMap(sc, sampler, TRUE);
}

void UVMappedMap::GetUVTransform(Matrix3& uvtrans) {
  if (uvGen_)
    uvGen_->GetUVTransform(uvtrans);
  else
    uvtrans.IdentityMatrix();
}

int UVMappedMap::GetTextureTiling() {
  // Wrapping both ways matches a default generator's settings.
  return uvGen_ ? uvGen_->GetTextureTiling() : U_WRAP | V_WRAP;
}
int UVMappedMap::GetUVWSource() { return uvGen_ ? uvGen_->GetUVWSource() : UVWSRC_EXPLICIT; }
int UVMappedMap::GetMapChannel() { return uvGen_ ? uvGen_->GetMapChannel() : 1; }
