// The base of the built-in maps that show a picture of their own (the
// checker and bitmap maps) through the UV generator they own.
#pragma once

#include "host/texmap.h"

/// A map whose only reference, and only track ("Coordinates"), is its UV
/// generator, reference 0: a default one from construction. What a map
/// passes to its UV generator (validity, rollup, requirements, transform,
/// tiling, source, channel) passes here; a derived map supplies its picture
/// through a sampler and EvalThrough.
class HOST_API UVMappedMap : public Texmap {
 public:
  int NumSubs() override { return 1; }
  Animatable* SubAnim(int i) override;
  MSTR SubAnimName(int i, bool localized = true) override;
  int NumRefs() override { return 1; }
  RefTargetHandle GetReference(int i) override;
  void SetReference(int i, RefTargetHandle target) override;

  /// The UV generator carries everything that changes over time.
  void Update(TimeValue t, Interval& valid) override;
  /// The UV generator reset.
  void Reset() override;
  Interval Validity(TimeValue t) override;
  /// The UV generator's rollup: the map has none of its own.
  ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) override;
  ULONG LocalRequirements(int subMtlNum) override;

  void GetUVTransform(Matrix3& uvtrans) override;
  int GetTextureTiling() override;
  int GetUVWSource() override;
  int GetMapChannel() override;
  UVGen* GetTheUVGen() override { return uvGen_; }

 protected:
  /// With a default UV generator.
  UVMappedMap();
  /// The colour at the shading point from `sampler` through the UV
  /// generator (filtered); (0, 0, 0, 0) with the context's doMaps off.
  AColor EvalThrough(ShadeContext& sc, MapSampler* sampler);
  /// Finishes `copy`, a clone of this map with its own fields copied: the
  /// base data, a clone of the UV generator through `remap`, BaseClone.
  void FinishClone(UVMappedMap* copy, RemapDir& remap);

  UVGen* uvGen_ = nullptr;
};
