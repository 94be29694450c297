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
/// then cached.
AColor EvalMapColor(const MapView& map, ShadeContext& sc);

/// The normal perturbation: the slope of the mono blend along the surface
/// times the difference of the channels' mono values, with the active
/// sub-maps' own perturbations mixed in by coverage; all scaled by 0.01.
Point3 EvalMapNormalPerturb(const MapView& map, ShadeContext& sc);

}  // namespace grazel
