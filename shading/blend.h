// The channel blend: the map's colour or mono value at a UV point from the
// coverage there and the two channels. Inline: the sampler calls it for
// every sample, and a colour that stays in registers costs nothing to pass
// on where one returned through a call is stored and read back.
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
  /// The colour of an inactive channel: the colour with alpha 1.
  AColor Plain() const { return AColor(color.r, color.g, color.b, 1.0f); }
  /// The active sub-map's colour (all four components as it gives them), or
  /// the colour with alpha 1.
  AColor EvalColor(ShadeContext& sc) const { return Active() ? map->EvalColor(sc) : Plain(); }
  /// The active sub-map's mono value, or the colour's intensity.
  float EvalMono(ShadeContext& sc) const { return Active() ? map->EvalMono(sc) : Intens(color); }
};

/// Coverage at or below this gives channel 1 alone: the single-precision
/// value nearest 0.0005.
inline constexpr float kScratchedBand = 0.0005f;
/// Coverage at or above this gives channel 2 alone (nearest 0.9995).
inline constexpr float kUntouchedBand = 0.9995f;

/// The colour at coverage k from the channels' colours, each asked only
/// where its weight is used, channel 1 first: a() alone in the scratched
/// band, b() alone in the untouched band, else A (1 - k) + B k per component.
template <typename ColorA, typename ColorB>
inline AColor BlendColorOf(float k, ColorA a, ColorB b) {
  if (k <= kScratchedBand) return a();
  if (k >= kUntouchedBand) return b();
  const AColor ca = a();
  const AColor cb = b();
  const float ka = 1.0f - k;
  return AColor(ca.r * ka + cb.r * k, ca.g * ka + cb.g * k, ca.b * ka + cb.b * k,
                ca.a * ka + cb.a * k);
}

/// The mono value at coverage k by the same bands: ((1 - k) m1) + (m2 k).
template <typename MonoA, typename MonoB>
inline float BlendMonoOf(float k, MonoA a, MonoB b) {
  if (k <= kScratchedBand) return a();
  if (k >= kUntouchedBand) return b();
  const float m1 = a();
  const float m2 = b();
  return ((1.0f - k) * m1) + (m2 * k);
}

/// BlendMonoOf of two fixed values, m1 and m2, as selects rather than
/// branches, for runs of points whose bands are a coin toss: the same
/// floats.
inline float PlainBlendMono(float k, float m1, float m2) {
  const float mixed = ((1.0f - k) * m1) + (m2 * k);
  return k <= kScratchedBand ? m1 : (k >= kUntouchedBand ? m2 : mixed);
}

/// Colour at coverage k: channel 1 alone in the scratched band, channel 2
/// alone in the untouched band, else A (1 - k) + B k per component with A
/// evaluated before B. Only the channels whose weight is used are evaluated.
inline AColor BlendColor(float k, const Channel& c1, const Channel& c2, ShadeContext& sc) {
  return BlendColorOf(
      k, [&] { return c1.EvalColor(sc); }, [&] { return c2.EvalColor(sc); });
}

/// Mono value at coverage k, by the same bands: ((1 - k) m1) + (m2 k). Never
/// evaluates a colour.
inline float BlendMono(float k, const Channel& c1, const Channel& c2, ShadeContext& sc) {
  return BlendMonoOf(
      k, [&] { return c1.EvalMono(sc); }, [&] { return c2.EvalMono(sc); });
}

}  // namespace grazel
