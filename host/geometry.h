// Host geometry value types: points, the two-dimensional box and the affine
// matrices. Plain single-precision value types; every operation rounds each
// step on its own (the project builds with -ffp-contract=off), so results
// match bit for bit across compilers.
#pragma once

#include <cmath>

/// A point or vector in UV space: x goes with u, y with v.
struct Point2 {
  float x, y;

  Point2() = default;  ///< Coordinates left uninitialised, as the host's.
  constexpr Point2(float x_, float y_) : x(x_), y(y_) {}

  constexpr float& operator[](int i) { return i == 0 ? x : y; }
  constexpr float operator[](int i) const { return i == 0 ? x : y; }

  friend constexpr Point2 operator+(Point2 a, Point2 b) { return {a.x + b.x, a.y + b.y}; }
  friend constexpr Point2 operator-(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }
  friend constexpr Point2 operator*(Point2 a, float s) { return {a.x * s, a.y * s}; }
  friend constexpr Point2 operator*(float s, Point2 a) { return {s * a.x, s * a.y}; }
  friend constexpr bool operator==(Point2 a, Point2 b) { return a.x == b.x && a.y == b.y; }
  friend constexpr bool operator!=(Point2 a, Point2 b) { return !(a == b); }
};

/// A point or vector in three dimensions.
struct Point3 {
  float x, y, z;

  Point3() = default;  ///< Coordinates left uninitialised, as the host's.
  constexpr Point3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}

  constexpr float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

  constexpr Point3& operator+=(Point3 b) {
    x += b.x;
    y += b.y;
    z += b.z;
    return *this;
  }
  constexpr Point3& operator-=(Point3 b) {
    x -= b.x;
    y -= b.y;
    z -= b.z;
    return *this;
  }

  friend constexpr Point3 operator+(Point3 a, Point3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
  }
  friend constexpr Point3 operator-(Point3 a, Point3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
  }
  friend constexpr Point3 operator-(Point3 a) { return {-a.x, -a.y, -a.z}; }
  friend constexpr Point3 operator*(Point3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
  friend constexpr Point3 operator*(float s, Point3 a) { return {s * a.x, s * a.y, s * a.z}; }
  friend constexpr Point3 operator/(Point3 a, float s) { return {a.x / s, a.y / s, a.z / s}; }
  friend constexpr bool operator==(Point3 a, Point3 b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }
  friend constexpr bool operator!=(Point3 a, Point3 b) { return !(a == b); }
};

/// Dot product ((a.x b.x + a.y b.y) + a.z b.z).
constexpr float DotProd(Point3 a, Point3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
/// Cross product a x b.
constexpr Point3 CrossProd(Point3 a, Point3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float Length(Point3 a) { return std::sqrt(DotProd(a, a)); }
/// a scaled to unit length; the zero vector stays zero.
inline Point3 Normalize(Point3 a) {
  float l = Length(a);
  return l > 0.0f ? a / l : a;
}

/// Axis-aligned box in UV: an empty flag, then the minimum and maximum corner.
struct Box2D {
  int empty = 1;  ///< 32-bit boolean: nonzero while the box holds no point.
  Point2 min{0.0f, 0.0f};
  Point2 max{0.0f, 0.0f};

  void SetEmpty() { empty = 1; }
  bool IsEmpty() const { return empty != 0; }

  /// Extends the box to hold p. On an empty box both corners become p and
  /// the flag clears; otherwise each corner moves out coordinate by coordinate.
  Box2D& operator+=(const Point2& p) {
    if (empty) {
      min = max = p;
      empty = 0;
      return *this;
    }
    if (p.x < min.x) min.x = p.x;
    if (p.x > max.x) max.x = p.x;
    if (p.y < min.y) min.y = p.y;
    if (p.y > max.y) max.y = p.y;
    return *this;
  }
};

/// Two-dimensional affine matrix of three rows: the 2x2 linear part in rows 0
/// and 1 and the translation in row 2. Points are row vectors: p' = p M.
struct Matrix2 {
  float m[3][2];

  Matrix2() { IdentityMatrix(); }

  // clang-format off
  void IdentityMatrix() {
    m[0][0] = 1.0f; m[0][1] = 0.0f;
    m[1][0] = 0.0f; m[1][1] = 1.0f;
    m[2][0] = 0.0f; m[2][1] = 0.0f;
  }

  /// Becomes the rotation by angle (radians, from +x towards +y) about the
  /// origin: (x, y) maps to (x cos a - y sin a, x sin a + y cos a).
  void SetRotate(float angle) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    m[0][0] = c;  m[0][1] = s;
    m[1][0] = -s; m[1][1] = c;
    m[2][0] = 0.0f; m[2][1] = 0.0f;
  }
  // clang-format on
};

/// Row vector times matrix: ((x m00 + y m10) + m20, (x m01 + y m11) + m21).
inline Point2 operator*(const Point2& p, const Matrix2& a) {
  return {p.x * a.m[0][0] + p.y * a.m[1][0] + a.m[2][0],
          p.x * a.m[0][1] + p.y * a.m[1][1] + a.m[2][1]};
}

/// Three-dimensional affine matrix of four rows (the last is the translation);
/// points are row vectors: p' = p M.
struct Matrix3 {
  float m[4][3];

  Matrix3() { IdentityMatrix(); }

  void IdentityMatrix() {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c) m[r][c] = (r == c) ? 1.0f : 0.0f;
  }
  Point3 GetRow(int r) const { return {m[r][0], m[r][1], m[r][2]}; }
  void SetRow(int r, Point3 p) {
    m[r][0] = p.x;
    m[r][1] = p.y;
    m[r][2] = p.z;
  }
  Point3 GetTrans() const { return GetRow(3); }
  void SetTrans(Point3 p) { SetRow(3, p); }

  friend bool operator==(const Matrix3& a, const Matrix3& b) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 3; ++c)
        if (a.m[r][c] != b.m[r][c]) return false;
    return true;
  }
};

/// Row vector times matrix, translation included.
inline Point3 operator*(const Point3& p, const Matrix3& a) {
  return {p.x * a.m[0][0] + p.y * a.m[1][0] + p.z * a.m[2][0] + a.m[3][0],
          p.x * a.m[0][1] + p.y * a.m[1][1] + p.z * a.m[2][1] + a.m[3][1],
          p.x * a.m[0][2] + p.y * a.m[1][2] + p.z * a.m[2][2] + a.m[3][2]};
}

/// Matrix product: first a, then b.
inline Matrix3 operator*(const Matrix3& a, const Matrix3& b) {
  Matrix3 r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
      r.m[i][j] = (i == 3) ? s + b.m[3][j] : s;
    }
  return r;
}
