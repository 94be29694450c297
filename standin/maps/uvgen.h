// The host's default UV generator: the map-channel coordinates of a shading
// point, moved by an offset, turned about the centre of the tile, repeated by
// a tiling and filtered over a blurred footprint, with the tile repeated,
// mirrored or shown once. Its settings are the parameters of its block, so
// they can be keyed, copied and saved like any other.
#pragma once

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/texmap.h"

/// Parameters of the generator's block 0, "coordinates".
namespace uvgen_param {
enum : ParamID {
  mapChannel = 0,  ///< int, 1: the map channel read from the shading context
  uOffset = 1,     ///< float, 0: tile units subtracted from u
  vOffset = 2,     ///< float, 0
  uTiling = 3,     ///< float, 1: repeats of the map across the tile
  vTiling = 4,     ///< float, 1
  angle = 5,       ///< float, 0: radians (shown in degrees) the map turns by
  blur = 6,        ///< float, 1: factor on the filter widths
  uWrap = 7,       ///< bool, 1: the map repeats beyond the tile along u
  vWrap = 8,       ///< bool, 1
  uMirror = 9,     ///< bool, 0: every other repeat is mirrored along u
  vMirror = 10,    ///< bool, 0
};
}  // namespace uvgen_param

/// The generator behind GetNewDefaultUVGen.
///
/// The point handed to a sampler follows from the channel's UVW (u, v) in
/// three steps, each rounded in single precision:
///   1. offset:  (u - uOffset, v - vOffset);
///   2. angle a: turned by -a about the tile centre (0.5, 0.5), so the map
///      shows turned by +a (counter-clockwise); skipped for a = 0;
///   3. tiling:  (u x uTiling, v x vTiling).
/// With the defaults each step is exact, so the channel's point reaches the
/// sampler bit for bit. Mirroring (after step 3) folds every other repeat
/// back; a direction with neither wrap nor mirror shows the map once, and a
/// point outside [0, 1] there evaluates to transparent black without calling
/// the sampler.
///
/// Filter widths follow the same frame: the channel's DUVW widths become the
/// sides of the box around the turned footprint (|cos a| du + |sin a| dv, and
/// |sin a| du + |cos a| dv), times |tiling|, times blur.
///
/// Evaluation (GetUV, EvalUVMap, EvalUVMapMono, EvalDeriv, GetBumpDP) uses the
/// settings of the last Update (the defaults before the first, and again after
/// Reset); it only reads the generator and allocates nothing, so any number of
/// threads may evaluate at once. Update, Reset and Clone must not overlap it.
class HOST_API DefaultUVGen : public UVGen {
 public:
  static constexpr Class_ID kClassID{0x3B1E7A52, 0x6C09D4F1};

  /// A generator with its own parameter block at the defaults.
  DefaultUVGen();

  // Identity and tracks: the parameter block is reference and sub-animatable 0.
  Class_ID ClassID() override { return kClassID; }
  void GetClassName(MSTR& s, bool localized = true) const override;
  int NumSubs() override { return 1; }
  Animatable* SubAnim(int i) override;
  MSTR SubAnimName(int i, bool localized = true) override;
  int NumParamBlocks() override { return 1; }
  IParamBlock2* GetParamBlock(int i) override;
  IParamBlock2* GetParamBlockByID(BlockID id) override;
  int NumRefs() override { return 1; }
  RefTargetHandle GetReference(int i) override;
  void SetReference(int i, RefTargetHandle target) override;
  /// A change of the block makes the next Update read it again.
  RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& partID,
                             RefMessage message, BOOL propagate) override;
  /// A generator with a clone of the block and the same current settings.
  ReferenceTarget* Clone(RemapDir& remap) override;

  // Lifecycle.
  /// Reads the parameters at t unless the settings already hold there, and
  /// narrows `valid` to the interval around t over which they hold.
  void Update(TimeValue t, Interval& valid) override;
  /// Every parameter back to its default; the settings follow at once.
  void Reset() override;
  /// The interval around t over which the parameters stay as they are.
  Interval Validity(TimeValue t) override;
  /// The generator's own rollup, showing this generator.
  ParamDlg* CreateParamDlg(HWND hwMtlEdit, IMtlParams* imp) override;
  /// UV coordinates and the bump basis of the map channel.
  ULONG LocalRequirements(int subMtlNum) override;
  ULONG Requirements(int subMtlNum) override { return LocalRequirements(subMtlNum); }

  // Evaluation.
  /// The sampler's colour at the UV point: SampleFilter with the filter
  /// widths when `filter` and the context's filterMaps are both set, Sample
  /// otherwise.
  AColor EvalUVMap(ShadeContext& sc, MapSampler* samp, BOOL filter = TRUE) override;
  /// The same through the sampler's mono entries.
  float EvalUVMapMono(ShadeContext& sc, MapSampler* samp, BOOL filter = TRUE) override;
  /// Central differences of the sampler's mono value, per unit of the
  /// sampler's u (x) and v (y). The step along each axis spans the filter
  /// footprint, (u - du/2, u + du/2), and never less than kMinDerivStep, so
  /// the slope is that of the map as filtered at this pixel and a point with
  /// no footprint still has one. Each difference is divided by the distance
  /// of the two rounded sample points (0 when they coincide). Mono entries
  /// are chosen as in EvalUVMap.
  Point2 EvalDeriv(ShadeContext& sc, MapSampler* samp, BOOL filter = TRUE) override;
  /// The sampler's UV point (mirroring applied) and its filter widths.
  void GetUV(ShadeContext& sc, Point2& uv, Point2& duv) override;
  /// The bump basis that goes with EvalDeriv: for the channel's dP/du and
  /// dP/dv (DPdUVW), dPdu = uTiling (cos a dP/du + sin a dP/dv) and dPdv =
  /// vTiling (cos a dP/dv - sin a dP/du), the rows of the Jacobian of the
  /// sampler's point applied to the surface directions. Then dPdu x d.x +
  /// dPdv x d.y, with d from EvalDeriv, is the surface gradient of the map's
  /// mono value, pointing uphill, whatever the offset, angle and tiling.
  void GetBumpDP(ShadeContext& sc, Point3& dPdu, Point3& dPdv) override;
  /// Steps 1 to 3 as one affine matrix: (u, v, w) x M is the sampler's point
  /// before mirroring (w unchanged); the identity at the defaults.
  void GetUVTransform(Matrix3& uvtrans) override;
  /// U_WRAP, V_WRAP, U_MIRROR and V_MIRROR as the flags say.
  int GetTextureTiling() override;
  int GetUVWSource() override { return UVWSRC_EXPLICIT; }
  int GetMapChannel() override { return settings_.channel; }

  /// Smallest filter footprint that EvalDeriv differences over: a texel of a
  /// 4096-wide image, fine enough for any map, coarse enough that u +- h are
  /// distinct floats for |u| up to 2^11.
  static constexpr float kMinDerivStep = 1.0f / 4096.0f;

  /// What evaluation reads: the parameters as of the last Update, with the
  /// sine and cosine of the angle worked out once.
  struct Settings {
    int channel = 1;
    float uOffset = 0.0f, vOffset = 0.0f;
    float uTiling = 1.0f, vTiling = 1.0f;
    float angle = 0.0f, cosA = 1.0f, sinA = 0.0f;
    float blur = 1.0f;
    int uWrap = 1, vWrap = 1, uMirror = 0, vMirror = 0;
    bool folds = false;  ///< mirrored or shown once along either direction
  };

 private:
  IParamBlock2* pblock_ = nullptr;
  Settings settings_;
  Interval ivalid_;  ///< where settings_ hold; empty until read
};

/// The class descriptor of DefaultUVGen (not public: the host makes its
/// generators itself, through GetNewDefaultUVGen).
HOST_API ClassDesc2* GetDefaultUVGenDesc();
