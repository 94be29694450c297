// Integer levels of float samples, as image files store them: 8-bit sRGB
// levels read from a table of the transfer function's thresholds, and
// linear levels.
#pragma once

#include <cstdint>

namespace grazel {

/// The 8-bit sRGB level of a linear value: round(255 srgb(clamp(v, 0, 1))),
/// NaN as 0, where srgb(x) = 12.92 x up to 0.0031308 and
/// 1.055 x^(1/2.4) - 0.055 above, worked in double and rounded half away
/// from zero. Answered from the least float of each level, so that no
/// sample pays for a pow; equal to that formula for every float.
uint8_t SrgbLevel(float v);

/// round(clamp(x, 0, 1) max), NaN as 0, rounded half away from zero.
/// Inline, without the library's lround: y = x max lies in (0, max), its
/// whole part t is exact, and so is y - t, whose half rounds up.
inline unsigned LinearLevel(double x, unsigned max) {
  if (!(x > 0.0)) return 0;
  if (x >= 1.0) return max;
  const double y = x * max;
  const unsigned t = static_cast<unsigned>(y);
  return t + (y - t >= 0.5 ? 1u : 0u);
}

/// round(srgb(clamp(x, 0, 1)) max), NaN as 0, with srgb as for SrgbLevel,
/// worked out by the formula.
unsigned SrgbLevelOf(double x, unsigned max);

}  // namespace grazel
