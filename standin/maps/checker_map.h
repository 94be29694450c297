// A plain host texture map: a checkerboard of two colours, N x N cells over
// the UV tile, sampled through its own UV generator. Useful as a sub-map.
#pragma once

#include "host/classdesc.h"
#include "standin/maps/uv_mapped_map.h"

/// The checkerboard. Cell (i, j), counted from (0, 0) at the tile's origin,
/// shows Color1 when i + j is even and Color2 otherwise, with alpha 1.
///
/// Filtered samples are exact box filters of the board over the footprint
/// that the UV generator hands on: the checker is the product of two square
/// waves, whose averages over an interval follow from their integral (a
/// triangle wave), so an edge blends by the share of each colour it covers.
///
/// The board is flat: its edges are steps, not slopes, so EvalNormalPerturb
/// is zero. Reference 0 is the UV generator (UVMappedMap). Evaluation only
/// reads the map and allocates nothing; the setters, Update, Reset and Clone
/// must not overlap it.
class HOST_API CheckerMap : public UVMappedMap {
 public:
  static constexpr Class_ID kClassID{0x1C4D93A7, 0x58E20B36};
  static constexpr int kDefaultDivisions = 2;

  /// Black and white, 2 x 2 cells, with a default UV generator.
  CheckerMap();

  Color Color1() const { return color1_; }
  Color Color2() const { return color2_; }
  void SetColors(Color c1, Color c2);
  int Divisions() const { return divisions_; }
  /// Cells along each side of the tile; values below 1 become 1.
  void SetDivisions(int n);

  // Identity.
  Class_ID ClassID() override { return kClassID; }
  void GetClassName(MSTR& s, bool localized = true) const override;
  /// A checker with the same colours and divisions and a clone of the UV
  /// generator.
  ReferenceTarget* Clone(RemapDir& remap) override;
  /// Default colours and divisions; the UV generator reset.
  void Reset() override;

  // Evaluation. With the context's doMaps off: (0, 0, 0, 0), 0 and zero.
  AColor EvalColor(ShadeContext& sc) override { return EvalThrough(sc, &sampler_); }
  Point3 EvalNormalPerturb(ShadeContext& sc) override;

  /// The board's colour at (u, v), box-filtered over du x dv (0: a point).
  AColor Board(float u, float v, float du, float dv) const;

 private:
  class Sampler : public MapSampler {
   public:
    explicit Sampler(const CheckerMap* owner) : owner_(owner) {}
    AColor Sample(ShadeContext&, float u, float v) override { return owner_->Board(u, v, 0, 0); }
    AColor SampleFilter(ShadeContext&, float u, float v, float du, float dv) override {
      return owner_->Board(u, v, du, dv);
    }

   private:
    const CheckerMap* owner_;
  };

  Color color1_{0.0f, 0.0f, 0.0f};
  Color color2_{1.0f, 1.0f, 1.0f};
  int divisions_ = kDefaultDivisions;
  Sampler sampler_{this};
};

/// The class descriptor of CheckerMap (public, a two-dimensional map).
HOST_API ClassDesc2* GetCheckerMapDesc();
