#include "shading/evaluate.h"

namespace grazel {

namespace {
/// The single-precision value nearest one hundredth: the bump's scale.
constexpr float kBumpScale = 0.01f;
const AColor kMapsOff(0.0f, 0.0f, 0.0f, 0.0f);
}  // namespace

AColor EvalMapColor(const MapView& map, ShadeContext& sc) {
  if (!sc.doMaps) return kMapsOff;
  // The G-buffer id is set before the cache is asked, so also on a hit.
  if (map.gbufID) sc.SetGBufferID(map.gbufID);
  AColor c(0.0f, 0.0f, 0.0f, 1.0f);
  if (sc.GetCache(map.self, c)) return c;
  c = map.uvGen->EvalUVMap(sc, map.sampler, TRUE);
  sc.PutCache(map.self, c);
  return c;
}

Point3 EvalMapNormalPerturb(const MapView& map, ShadeContext& sc) {
  if (!sc.doMaps) return Point3(0.0f, 0.0f, 0.0f);
  if (map.gbufID) sc.SetGBufferID(map.gbufID);

  // Slope of the mono blend along the surface.
  Point3 dPdu, dPdv;
  map.uvGen->GetBumpDP(sc, dPdu, dPdv);
  const Point2 d = map.uvGen->EvalDeriv(sc, map.sampler, TRUE);
  const Point3 N(dPdu.x * d.x + dPdv.x * d.y, dPdu.y * d.x + dPdv.y * d.y,
                 dPdu.z * d.x + dPdv.z * d.y);

  Point3 P;
  if (!map.channel1.Active() && !map.channel2.Active()) {
    // No sub-map: the coverage is not needed.
    const float dm = Intens(map.channel2.color) - Intens(map.channel1.color);
    P = Point3(N.x * dm, N.y * dm, N.z * dm);
  } else {
    Point2 uv, duv;
    map.uvGen->GetUV(sc, uv, duv);
    const float k = map.field->EvalCoverage(uv.x, uv.y);
    const Point3 zero(0.0f, 0.0f, 0.0f);
    // Channel 1's mono value and perturbation, then channel 2's.
    const float m1 = map.channel1.EvalMono(sc);
    const Point3 P1 = map.channel1.Active() ? map.channel1.map->EvalNormalPerturb(sc) : zero;
    const float m2 = map.channel2.EvalMono(sc);
    const Point3 P2 = map.channel2.Active() ? map.channel2.map->EvalNormalPerturb(sc) : zero;
    const float dm = m2 - m1;
    P = Point3((P2.x - P1.x) * k + N.x * dm, (P2.y - P1.y) * k + N.y * dm,
               (P2.z - P1.z) * k + N.z * dm);
  }
  return Point3(P.x * kBumpScale, P.y * kBumpScale, P.z * kBumpScale);
}

}  // namespace grazel
