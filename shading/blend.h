// The channel blend: the map's colour or mono value at a UV point from the
// coverage there and the two channels.
#pragma once

#include "host/color.h"
#include "host/texmap.h"

namespace grazel {

/// One channel as the blend sees it: a colour and an optional sub-map that
/// replaces it when active (enabled flag nonzero and the sub-map present).
struct Channel {
  Color color;
  Texmap* map;
  int enabled;

  bool Active() const { return enabled != 0 && map != nullptr; }
  /// The active sub-map's colour (all four components as it gives them), or
  /// the colour with alpha 1.
  AColor EvalColor(ShadeContext& sc) const;
  /// The active sub-map's mono value, or the colour's intensity.
  float EvalMono(ShadeContext& sc) const;
};

/// Coverage at or below this gives channel 1 alone: the single-precision
/// value nearest 0.0005.
inline constexpr float kScratchedBand = 0.0005f;
/// Coverage at or above this gives channel 2 alone (nearest 0.9995).
inline constexpr float kUntouchedBand = 0.9995f;

/// Colour at coverage k: channel 1 alone in the scratched band, channel 2
/// alone in the untouched band, else A (1 - k) + B k per component with A
/// evaluated before B. Only the channels whose weight is used are evaluated.
AColor BlendColor(float k, const Channel& c1, const Channel& c2, ShadeContext& sc);

/// Mono value at coverage k, by the same bands: ((1 - k) m1) + (m2 k). Never
/// evaluates a colour.
float BlendMono(float k, const Channel& c1, const Channel& c2, ShadeContext& sc);

}  // namespace grazel
