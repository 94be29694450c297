// The map's outputs at a shading point: colour and mono through the UV
// generator and the colour cache of the shading context, and the bump.
#pragma once

#include "host/texmap.h"
#include "pattern/pattern.h"
#include "shading/blend.h"

namespace grazel {

/// What an evaluation reads of the map. Everything is read only: any
/// number of threads may evaluate the same map at once.
struct MapView {
  Texmap* self;         ///< the map: the key of its colour in the cache
  int gbufID;           ///< G-buffer id; 0 = none
  UVGen* uvGen;         ///< always present once the map is constructed
  MapSampler* sampler;  ///< calls back the map's blend
  const ScratchField* field;
  Channel channel1, channel2;
};

/// (0, 0, 0, 0) with maps off; else the cached colour of this shading point
/// or the UV generator's filtered evaluation through the sampler, which is
/// then cached. Inline, so that the map's EvalColor builds none of the view
/// it does not read.
inline AColor EvalMapColor(const MapView& map, ShadeContext& sc) {
  if (!sc.doMaps) return AColor(0.0f, 0.0f, 0.0f, 0.0f);
  // The G-buffer id is set before the cache is asked, so also on a hit.
  if (map.gbufID) sc.SetGBufferID(map.gbufID);
  AColor c(0.0f, 0.0f, 0.0f, 1.0f);
  if (sc.GetCache(map.self, c)) return c;
  c = map.uvGen->EvalUVMap(sc, map.sampler, TRUE);
  sc.PutCache(map.self, c);
  return c;
}

/// The normal perturbation: the slope of the mono blend along the surface
/// times the difference of the channels' mono values, with the active
/// sub-maps' own perturbations mixed in by coverage; all scaled by 0.01.
Point3 EvalMapNormalPerturb(const MapView& map, ShadeContext& sc);

/// The single-precision value nearest one hundredth: the bump's scale.
inline constexpr float kBumpScale = 0.01f;

/// The slope vector dPdu d.x + dPdv d.y, component by component, each
/// product rounded before the sum.
inline Point3 BumpSlope(Point3 dPdu, Point3 dPdv, Point2 d) {
  return Point3(dPdu.x * d.x + dPdv.x * d.y, dPdu.y * d.x + dPdv.y * d.y,
                dPdu.z * d.x + dPdv.z * d.y);
}

/// The bump without an active sub-map: N (m2 - m1), scaled.
inline Point3 PlainBump(Point3 N, float dm) {
  return Point3((N.x * dm) * kBumpScale, (N.y * dm) * kBumpScale, (N.z * dm) * kBumpScale);
}

/// The bump with the channels' own perturbations mixed in by coverage k:
/// (P2 - P1) k + N (m2 - m1), each product rounded before the sum, scaled.
inline Point3 MixedBump(Point3 N, float dm, Point3 P1, Point3 P2, float k) {
  return Point3(((P2.x - P1.x) * k + N.x * dm) * kBumpScale,
                ((P2.y - P1.y) * k + N.y * dm) * kBumpScale,
                ((P2.z - P1.z) * k + N.z * dm) * kBumpScale);
}

/// A channel's own perturbation: its active sub-map's, or none.
inline Point3 ChannelPerturb(const Channel& c, ShadeContext& sc) {
  return c.Active() ? c.map->EvalNormalPerturb(sc) : Point3(0.0f, 0.0f, 0.0f);
}

}  // namespace grazel
