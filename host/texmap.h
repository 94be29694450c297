// Materials and texture maps: the base classes of a texture map, the UV
// generator, the sampler it calls back, the shading context of a shading
// point, and the parameter dialogs of the material editor.
#pragma once

#include "host/color.h"
#include "host/geometry.h"
#include "host/reference.h"
#include "host/time.h"
#include "host/types.h"

class ClassDesc2;
class ParamDlg;
class IMtlParams;
class Texmap;
class UVGen;

/// UVW sources that a map's coordinates can come from.
inline constexpr int UVWSRC_EXPLICIT = 0;  ///< a map channel of the object
inline constexpr int UVWSRC_OBJXYZ = 1;

/// Requirements a map reports to the renderer.
inline constexpr ULONG MTLREQ_UV = 0x4;
inline constexpr ULONG MTLREQ_BUMPUV = 0x800;

/// Tiling flags of GetTextureTiling.
inline constexpr int U_WRAP = 1 << 0;
inline constexpr int V_WRAP = 1 << 1;
inline constexpr int U_MIRROR = 1 << 2;
inline constexpr int V_MIRROR = 1 << 3;

/// Slot types of a sub-map.
inline constexpr int MAPSLOT_TEXTURE = 0;

/// Everything the renderer knows about one shading point, as maps and UV
/// generators ask for it. The renderer derives its own context and fills it
/// per sample; the colour cache holds maps' colours for the current point.
class HOST_API ShadeContext {
 public:
  virtual ~ShadeContext() = default;

  BOOL doMaps = TRUE;      ///< zero: texture maps are not to be evaluated
  BOOL filterMaps = TRUE;  ///< maps may filter over the footprint
  int mtlNum = 0;

  /// The G-buffer object id of what is shaded.
  virtual void SetGBufferID(int gbid) = 0;

  /// Nonzero when the context holds a colour of `map` for this point, which
  /// it then writes into c.
  virtual BOOL GetCache(Texmap* map, AColor& c) = 0;
  /// Stores the colour of `map` for this point (a context may keep only a
  /// few: a colour not kept is evaluated again when asked again).
  virtual void PutCache(Texmap* map, const AColor& c) = 0;

  /// UVW coordinates of a map channel, and their filter widths (the change
  /// across the pixel footprint).
  virtual Point3 UVW(int channel = 1) = 0;
  virtual Point3 DUVW(int channel = 1) = 0;
  /// Bump basis: dP[0] = dP/du, dP[1] = dP/dv, dP[2] = dP/dw.
  virtual void DPdUVW(Point3 dP[3], int channel = 1) = 0;
  virtual Point3 P() = 0;
  virtual Point3 Normal() = 0;
  virtual Point3 V() = 0;
};

/// What a UV generator calls back for the colour or mono value at a UV
/// point. The mono entries default to the intensity of the colour entries.
class HOST_API MapSampler : public MaxHeapOperators {
 public:
  virtual ~MapSampler() = default;
  virtual AColor Sample(ShadeContext& sc, float u, float v) = 0;
  virtual AColor SampleFilter(ShadeContext& sc, float u, float v, float du, float dv) = 0;
  /// Which tile of the UV plane the next samples lie in; ignored by default.
  virtual void SetTileNumbers(int iu, int iv) { (void)iu, (void)iv; }
  virtual float SampleMono(ShadeContext& sc, float u, float v) { return Intens(Sample(sc, u, v)); }
  virtual float SampleMonoFilter(ShadeContext& sc, float u, float v, float du, float dv) {
    return Intens(SampleFilter(sc, u, v, du, dv));
  }
};

/// The sub-map view of a material or map.
class HOST_API ISubMap {
 public:
  virtual ~ISubMap() = default;
  virtual int NumSubTexmaps() { return 0; }
  virtual Texmap* GetSubTexmap(int i) {
    (void)i;
    return nullptr;
  }
  virtual void SetSubTexmap(int i, Texmap* m) { (void)i, (void)m; }
  virtual MSTR GetSubTexmapSlotName(int i, bool localized = true) {
    (void)i, (void)localized;
    return MSTR();
  }
  /// Track-view name of sub-map i: its slot name.
  virtual MSTR GetSubTexmapTVName(int i, bool localized = true) {
    return GetSubTexmapSlotName(i, localized);
  }
  virtual int SubTexmapOn(int i) {
    (void)i;
    return 1;
  }
  virtual int MapSlotType(int i) {
    (void)i;
    return MAPSLOT_TEXTURE;
  }
  virtual void InitSlotType(int sType) { (void)sType; }
  /// Points `dlg`, already open for another object of the class, at this
  /// one; FALSE when it is not one of this object's dialogs.
  virtual BOOL SetDlgThing(ParamDlg* dlg) {
    (void)dlg;
    return FALSE;
  }
  /// The object this view belongs to.
  virtual ReferenceTarget* GetRefTarget() = 0;
};

/// Base of materials, maps and UV generators.
class HOST_API MtlBase : public ReferenceTarget, public ISubMap {
 public:
  MtlBase();
  ~MtlBase() override;

  int gbufID = 0;  ///< G-buffer object id; 0 = none

  const MSTR& GetName() const { return name_; }
  void SetName(const MSTR& name) { name_ = name; }
  /// Name and class name, as the material editor shows it.
  virtual MSTR GetFullName(bool localized = true);

  /// Copies the base data: name, G-buffer id.
  MtlBase& operator=(const MtlBase& m);

  /// Brings the object to time t, narrowing `valid` to its validity.
  virtual void Update(TimeValue t, Interval& valid) = 0;
  /// Back to the defaults.
  virtual void Reset() = 0;
  virtual Interval Validity(TimeValue t) = 0;
  /// The object's rollups in the material editor.
  virtual ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) = 0;
  virtual ULONG LocalRequirements(int subMtlNum) {
    (void)subMtlNum;
    return 0;
  }
  /// This object's requirements with those of its sub-maps.
  virtual ULONG Requirements(int subMtlNum);

  void BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap) override;
  ReferenceTarget* GetRefTarget() override { return this; }

 private:
  MSTR name_;
};

/// A texture map: colour, mono value and normal perturbation at a shading
/// point.
class HOST_API Texmap : public MtlBase {
 public:
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }

  virtual AColor EvalColor(ShadeContext& sc) = 0;
  /// Intensity of EvalColor by default.
  virtual float EvalMono(ShadeContext& sc) { return Intens(EvalColor(sc)); }
  /// Vector by which the renderer perturbs the normal when the map bumps.
  virtual Point3 EvalNormalPerturb(ShadeContext& sc) = 0;

  virtual void GetUVTransform(Matrix3& uvtrans) { uvtrans.IdentityMatrix(); }
  virtual int GetTextureTiling() { return U_WRAP | V_WRAP; }
  virtual int GetUVWSource() { return UVWSRC_EXPLICIT; }
  virtual int GetMapChannel() { return 1; }
  virtual UVGen* GetTheUVGen() { return nullptr; }

  int MapSlotType(int i) override {
    (void)i;
    return slotType_;
  }
  void InitSlotType(int sType) override { slotType_ = sType; }

 private:
  int slotType_ = MAPSLOT_TEXTURE;
};

/// Works out a map's UV point at a shading point and samples the map there.
class HOST_API UVGen : public MtlBase {
 public:
  SClass_ID SuperClassID() override { return UVGEN_CLASS_ID; }

  /// The colour at the shading point: the UV point worked out and the
  /// sampler called there (with filter widths when `filter`).
  virtual AColor EvalUVMap(ShadeContext& sc, MapSampler* samp, BOOL filter = TRUE) = 0;
  virtual float EvalUVMapMono(ShadeContext& sc, MapSampler* samp, BOOL filter = TRUE) = 0;
  /// Rate of change of the sampler's mono value along u (x) and v (y).
  virtual Point2 EvalDeriv(ShadeContext& sc, MapSampler* samp, BOOL filter = TRUE) = 0;
  /// The UV point of the shading point and its filter widths.
  virtual void GetUV(ShadeContext& sc, Point2& uv, Point2& duv) = 0;
  /// The surface's rate of change along u and v, in the generator's frame.
  virtual void GetBumpDP(ShadeContext& sc, Point3& dPdu, Point3& dPdv) = 0;
  virtual void GetUVTransform(Matrix3& uvtrans) = 0;
  virtual int GetTextureTiling() = 0;
  virtual int GetUVWSource() = 0;
  virtual int GetMapChannel() = 0;
};

/// A new UV generator with the host's defaults, owned by the reference
/// system; std::bad_alloc when the host's heap is exhausted.
HOST_API UVGen* GetNewDefaultUVGen();

/// A dialog of the material editor showing one object.
class HOST_API ParamDlg : public MaxHeapOperators {
 public:
  virtual ~ParamDlg() = default;
  virtual Class_ID ClassID() = 0;
  /// Shows `m` instead of the current object.
  virtual void SetThing(ReferenceTarget* m) = 0;
  virtual ReferenceTarget* GetThing() = 0;
  virtual void SetTime(TimeValue t) { (void)t; }
  virtual void ReloadDialog() = 0;
  virtual void DeleteThis() = 0;
  virtual void ActivateDlg(BOOL onOff) { (void)onOff; }
};

/// The master dialog of an object's automatic rollups; other dialogs can be
/// added so that the editor handles them together.
class HOST_API IAutoMParamDlg : public ParamDlg {
 public:
  virtual void AddDlg(ParamDlg* dlg) = 0;
  virtual int NumDlgs() = 0;
  virtual ParamDlg* GetDlg(int i) = 0;
};

class IParamMap2;

/// The material editor's side of a parameter dialog: where rollups go.
class HOST_API IMtlParams {
 public:
  virtual ~IMtlParams() = default;
  virtual TimeValue GetTime() = 0;
  /// A rollup opens in the editor, and closes again; the editor only lists
  /// them (the rollup belongs to its dialog).
  virtual void AddRollupPage(IParamMap2* map) { (void)map; }
  virtual void DeleteRollupPage(IParamMap2* map) { (void)map; }
};
