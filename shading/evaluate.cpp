#include "shading/evaluate.h"

namespace grazel {

Point3 EvalMapNormalPerturb(const MapView& map, ShadeContext& sc) {
  if (!sc.doMaps) return Point3(0.0f, 0.0f, 0.0f);
  if (map.gbufID) sc.SetGBufferID(map.gbufID);

  // Slope of the mono blend along the surface.
  Point3 dPdu, dPdv;
  map.uvGen->GetBumpDP(sc, dPdu, dPdv);
  const Point3 N = BumpSlope(dPdu, dPdv, map.uvGen->EvalDeriv(sc, map.sampler, TRUE));

  // No sub-map: the coverage is not needed.
  if (!map.channel1.Active() && !map.channel2.Active())
    return PlainBump(N, Intens(map.channel2.color) - Intens(map.channel1.color));
  Point2 uv, duv;
  map.uvGen->GetUV(sc, uv, duv);
  const float k = map.field->EvalCoverage(uv.x, uv.y);
  // Channel 1's mono value and perturbation, then channel 2's.
  const float m1 = map.channel1.EvalMono(sc);
  const Point3 P1 = ChannelPerturb(map.channel1, sc);
  const float m2 = map.channel2.EvalMono(sc);
  const Point3 P2 = ChannelPerturb(map.channel2, sc);
  return MixedBump(N, m2 - m1, P1, P2, k);
}

}  // namespace grazel
