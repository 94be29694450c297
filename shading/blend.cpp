/*
 * Picks or mixes two channels by coverage. Each channel defers to its sub-map when active and
 * otherwise answers from its plain colour, so the blend functions need not know which.
 */
#include "shading/blend.h"

namespace grazel {

AColor Channel::EvalColor(ShadeContext& sc) const {
  if (Active()) return map->EvalColor(sc);
  return AColor(color.r, color.g, color.b, 1.0f);
}

float Channel::EvalMono(ShadeContext& sc) const {
  if (Active()) return map->EvalMono(sc);
  return Intens(color);
}

AColor BlendColor(float k, const Channel& c1, const Channel& c2, ShadeContext& sc) {
  if (k <= kScratchedBand) return c1.EvalColor(sc);
  if (k >= kUntouchedBand) return c2.EvalColor(sc);
  // Channel 1 first, so an active "Map 1" is evaluated before "Map 2".
  const AColor a = c1.EvalColor(sc);
  const AColor b = c2.EvalColor(sc);
  // The weights sum to 1: at k = 0.25 the result is 0.75 of channel 1 plus 0.25 of channel 2,
  // alpha included.
  const float ka = 1.0f - k;
  return AColor(a.r * ka + b.r * k, a.g * ka + b.g * k, a.b * ka + b.b * k, a.a * ka + b.a * k);
}

float BlendMono(float k, const Channel& c1, const Channel& c2, ShadeContext& sc) {
  if (k <= kScratchedBand) return c1.EvalMono(sc);
  if (k >= kUntouchedBand) return c2.EvalMono(sc);
  const float m1 = c1.EvalMono(sc);
  const float m2 = c2.EvalMono(sc);
  return ((1.0f - k) * m1) + (m2 * k);
}

}  // namespace grazel
