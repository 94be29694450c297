// The Grazel texture map: a seeded field of straight scratches blending two
// colours or sub-maps by how strongly a point is scratched, with a bump
// output.
#pragma once

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/texmap.h"
#include "pattern/pattern.h"
#include "plugin/grazel_query.h"
#include "shading/evaluate.h"

namespace grazel {

/// Parameter IDs of block 0 "params"; saved with scenes, so they keep their
/// values.
namespace param {
enum : ParamID {
  coords = 0,
  numScratches = 1,
  minLength = 2,
  maxLength = 3,
  minWidth = 4,
  maxWidth = 5,
  minDepth = 6,
  maxDepth = 7,
  minAngle = 8,
  maxAngle = 9,
  rounded = 10,
  soften = 11,
  layer = 12,
  seed = 13,
  scale = 14,
  color1 = 15,
  color2 = 16,
  map1 = 17,
  map2 = 18,
  map1Enabled = 19,
  map2Enabled = 20,
  tileable = 21,
};
}  // namespace param

/// Reference indices of a map: sub-animatable n is reference n and sub-map
/// i is reference i + 2.
enum GrazelRef : int { kRefUVGen = 0, kRefParams = 1, kRefMap1 = 2, kRefMap2 = 3, kNumRefs = 4 };

inline constexpr Class_ID kGrazelClassID(0x5D7F21C0, 0x51BEC335);

class Grazel;

/// What the map publishes of its pattern: version 1 under kGrazelQueryID,
/// version 2 under kGrazelQuery2ID, the field and channels of its owner,
/// read only (plugin/query.cpp).
class GrazelQuery final : public IGrazelQuery2 {
 public:
  GrazelQuery(const Grazel* owner_, int version_) : owner(owner_), version(version_) {}
  Interface_ID GetID() override { return version == 1 ? kGrazelQueryID : kGrazelQuery2ID; }
  int Version() const override { return version; }
  int32_t Count() const override;
  QuerySettings Settings() const override;
  bool Stroke(int32_t i, QueryStroke& out) const override;
  int32_t CopyStrokes(int32_t first, QueryStroke* out, int32_t capacity) const override;
  float Coverage(float u, float v) const override;
  void CoverageBatch(const float* u, const float* v, float* out, size_t n) const override;
  bool SubMapsActive() const override;
  void Shade(const QueryPoints& points, QueryContexts& contexts, AColor* colors,
             float* monos) const override;
  void SampleMonos(const QueryPoints& points, QueryContexts& contexts, float* out) const override;
  void NormalPerturbs(const QueryBumps& bumps, QueryContexts& contexts, Point3* out) const override;

  const Grazel* const owner;  ///< the map that contains this interface
  const int version;          ///< 1 or kGrazelQuery2Version
};

/// The sampler that the UV generator calls back: the owner's blend at the
/// UV point. The filter widths are passed on and do not change the result.
class GrazelSampler : public MapSampler {
 public:
  explicit GrazelSampler(Grazel* owner_) : owner(owner_) {}
  AColor Sample(ShadeContext& sc, float u, float v) override;
  AColor SampleFilter(ShadeContext& sc, float u, float v, float du, float dv) override;
  float SampleMono(ShadeContext& sc, float u, float v) override;
  float SampleMonoFilter(ShadeContext& sc, float u, float v, float du, float dv) override;

  Grazel* const owner;  ///< the map that contains this sampler
};

/// The texture map object. Update, Reset and Clone rewrite the field in
/// place and must not overlap an evaluation of the same map; evaluations
/// only read and may run on any number of threads at once.
class Grazel : public Texmap {
 public:
  /// A complete default map: parameter block 0 with its defaults as
  /// reference 1, a default UV generator as reference 0, a first table.
  Grazel();
  ~Grazel() override;

  // Identity.
  void DeleteThis() override;
  void GetClassName(MSTR& s, bool localized = true) const override;
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return kGrazelClassID; }

  // Sub-animatables and parameter blocks.
  int NumSubs() override { return kNumRefs; }
  Animatable* SubAnim(int i) override;
  MSTR SubAnimName(int i, bool localized = true) override;
  int SubNumToRefNum(int subNum) override { return subNum; }
  int NumParamBlocks() override { return 1; }
  IParamBlock2* GetParamBlock(int i) override;
  IParamBlock2* GetParamBlockByID(BlockID id) override;

  // References.
  int NumRefs() override { return kNumRefs; }
  RefTargetHandle GetReference(int i) override;
  void SetReference(int i, RefTargetHandle target) override;
  RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& partID,
                             RefMessage message, BOOL propagate) override;
  ReferenceTarget* Clone(RemapDir& remap) override;

  // Lifecycle.
  ULONG LocalRequirements(int subMtlNum) override;
  void Update(TimeValue t, Interval& valid) override;
  void Reset() override;
  Interval Validity(TimeValue t) override;
  ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) override;

  // Outputs.
  AColor EvalColor(ShadeContext& sc) override;
  float EvalMono(ShadeContext& sc) override;
  Point3 EvalNormalPerturb(ShadeContext& sc) override;

  // Passed to the UV generator.
  void GetUVTransform(Matrix3& uvtrans) override;
  int GetTextureTiling() override;
  int GetUVWSource() override;
  UVGen* GetTheUVGen() override { return uvGen; }

  // Sub-maps.
  int NumSubTexmaps() override { return 2; }
  Texmap* GetSubTexmap(int i) override;
  void SetSubTexmap(int i, Texmap* m) override;
  MSTR GetSubTexmapSlotName(int i, bool localized = true) override;
  BOOL SetDlgThing(ParamDlg* dlg) override;

  // Published interfaces: the pattern query.
  BaseInterface* GetInterface(Interface_ID id) override;

  /// Colour and mono value at a UV point: the channel blend by coverage.
  /// du and dv are accepted and have no influence.
  AColor BlendColor(ShadeContext& sc, float u, float v, float du, float dv);
  float BlendMono(ShadeContext& sc, float u, float v, float du, float dv);

  // The map's own data, in this order.
#ifdef GRAZEL_PADDED_FOR_TESTS
  // A test build of the module moves every field below, to show that no
  // host or tool reads the map's layout.
  double paddingForTests[5] = {};
#endif
  ScratchField field;  ///< pattern settings and stroke table
  IParamBlock2* pblock = nullptr;
  GrazelSampler sampler{this};
  Texmap* map1 = nullptr;
  Texmap* map2 = nullptr;
  int map1Enabled = 1;
  int map2Enabled = 1;
  Color color1{0.0f, 0.0f, 0.0f};
  Color color2{0.0f, 0.0f, 0.0f};
  UVGen* uvGen = nullptr;
  GrazelQuery query{this, kGrazelQueryVersion};
  GrazelQuery query2{this, kGrazelQuery2Version};

 private:
  MapView View();
};

/// The class descriptor: identity, creation and the class's parameter blocks.
class GrazelClassDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 1; }
  void* Create(BOOL loading = FALSE) override;
  const MCHAR* ClassName() override;
  const MCHAR* NonLocalizedClassName() override;
  const MCHAR* InternalName() override;
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return kGrazelClassID; }
  const MCHAR* Category() override { return TEXMAP_CAT_2D; }
  HINSTANCE HInstance() override;
};

/// Keeps a set scratch count within the table and each minimum/maximum pair
/// ordered at the time of the set.
class GrazelPBAccessor : public PBAccessor {
 public:
  void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) override;
  MSTR GetLocalName(ReferenceMaker* owner, ParamID id, int tabIndex) override;
  MSTR GetLocalName(ReferenceMaker* owner, ParamID id, int tabIndex, bool localized) override;
};

// Module-wide objects, built while the library loads in this order and
// destroyed in the reverse order.
extern HINSTANCE hInstance;
extern GrazelClassDesc grazelDesc;
extern GrazelPBAccessor grazelAccessor;
extern ParamBlockDesc2 grazelParamBlk;

/// String resource `id` of this library in one shared 256-character buffer,
/// or null (before process attach, or for a missing or empty string). The
/// text stays valid only until the next call: callers copy it at once.
const MCHAR* ResString(int id);

}  // namespace grazel
