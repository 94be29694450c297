#include "shading/evaluate.h"

namespace grazel {

namespace {

/// The sampler that the bump hands the UV generator's EvalDeriv: the map's
/// own mono blend, with each point's coverage through the records of the
/// cell of the point before, which the derivative's points mostly share
/// (bit for bit the coverage of the point alone). Colours, which EvalDeriv
/// does not ask, come from the map's sampler.
class DerivSampler final : public MapSampler {
 public:
  explicit DerivSampler(const MapView& map)
      : map_(map),
        plain_(!map.channel1.Active() && !map.channel2.Active()),
        m1_(Intens(map.channel1.color)),
        m2_(Intens(map.channel2.color)) {}

  AColor Sample(ShadeContext& sc, float u, float v) override {
    return map_.sampler->Sample(sc, u, v);
  }
  AColor SampleFilter(ShadeContext& sc, float u, float v, float du, float dv) override {
    return map_.sampler->SampleFilter(sc, u, v, du, dv);
  }
  float SampleMono(ShadeContext& sc, float u, float v) override { return Mono(sc, u, v); }
  float SampleMonoFilter(ShadeContext& sc, float u, float v, float, float) override {
    return Mono(sc, u, v);
  }

  /// The coverage at (u, v) through the cell held from the points before.
  float Coverage(float u, float v) { return map_.field->EvalCoverage(u, v, held_); }

 private:
  // Without a sub-map, the channels' fixed intensities by selects: no
  // branch waits on the coverage, so the next point's steps need not wait
  // for this one's.
  float Mono(ShadeContext& sc, float u, float v) {
    const float k = Coverage(u, v);
    if (plain_) return PlainBlendMono(k, m1_, m2_);
    return BlendMono(k, map_.channel1, map_.channel2, sc);
  }

  const MapView& map_;
  const bool plain_;
  const float m1_, m2_;
  CellLanes held_;
};

}  // namespace

Point3 EvalMapNormalPerturb(const MapView& map, ShadeContext& sc) {
  if (!sc.doMaps) return Point3(0.0f, 0.0f, 0.0f);
  if (map.gbufID) sc.SetGBufferID(map.gbufID);

  // Slope of the mono blend along the surface.
  Point3 dPdu, dPdv;
  map.uvGen->GetBumpDP(sc, dPdu, dPdv);
  DerivSampler deriv(map);
  const Point3 N = BumpSlope(dPdu, dPdv, map.uvGen->EvalDeriv(sc, &deriv, TRUE));

  // No sub-map: the coverage is not needed.
  if (!map.channel1.Active() && !map.channel2.Active())
    return PlainBump(N, Intens(map.channel2.color) - Intens(map.channel1.color));
  Point2 uv, duv;
  map.uvGen->GetUV(sc, uv, duv);
  const float k = deriv.Coverage(uv.x, uv.y);  // mostly in the derivative's cell
  // Channel 1's mono value and perturbation, then channel 2's.
  const float m1 = map.channel1.EvalMono(sc);
  const Point3 P1 = ChannelPerturb(map.channel1, sc);
  const float m2 = map.channel2.EvalMono(sc);
  const Point3 P2 = ChannelPerturb(map.channel2, sc);
  return MixedBump(N, m2 - m1, P1, P2, k);
}

}  // namespace grazel
