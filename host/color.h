// Host colour value types. Single-precision components, no implicit clamping.
#pragma once

/// Red, green and blue.
struct Color {
  float r, g, b;

  Color() = default;  ///< Components left uninitialised, as the host's.
  constexpr Color(float r_, float g_, float b_) : r(r_), g(g_), b(b_) {}

  /// Limits each component to [0, 1]: below 0 becomes 0, above 1 becomes 1.
  /// A NaN component is left as it is.
  void ClampMinMax() {
    r = Clamp01(r);
    g = Clamp01(g);
    b = Clamp01(b);
  }

  friend constexpr bool operator==(Color x, Color y) {
    return x.r == y.r && x.g == y.g && x.b == y.b;
  }
  friend constexpr bool operator!=(Color x, Color y) { return !(x == y); }

 private:
  static constexpr float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
};

/// Red, green, blue and alpha.
struct AColor {
  float r, g, b, a;

  AColor() = default;  ///< Components left uninitialised, as the host's.
  constexpr AColor(float r_, float g_, float b_, float a_ = 1.0f) : r(r_), g(g_), b(b_), a(a_) {}
  constexpr explicit AColor(Color c, float a_ = 1.0f) : r(c.r), g(c.g), b(c.b), a(a_) {}

  friend constexpr bool operator==(AColor x, AColor y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
  }
  friend constexpr bool operator!=(AColor x, AColor y) { return !(x == y); }
};

/// The single-precision value nearest one third: every three-component
/// average uses it, so that the average is the same wherever it is taken.
inline constexpr float kOneThird = 0.33333334f;

/// Intensity ((r + g) + b) x 0.33333334, in single precision.
constexpr float Intens(Color c) { return ((c.r + c.g) + c.b) * kOneThird; }
constexpr float Intens(AColor c) { return ((c.r + c.g) + c.b) * kOneThird; }
