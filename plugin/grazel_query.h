// What a Grazel map publishes beyond the host's calls: the scratch table it
// generated at its last Update and the coverage of a UV point, for hosts and
// tools that read the pattern itself. A reader asks the map for it with
// GetInterface(kGrazelQueryID), checks Version() before any other call, and
// refuses a map that answers null or another version.
//
// This header is the whole contract: plain value types and one pure virtual
// class, nothing of the map's own layout. A change to either that a reader
// could notice raises kGrazelQueryVersion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/geometry.h"
#include "host/interface.h"

namespace grazel {

/// The interface's ID, and the version that this header describes.
inline constexpr Interface_ID kGrazelQueryID(0x5D7F21C0, 0x0001A3E1);
inline constexpr int kGrazelQueryVersion = 1;

/// One generated scratch, by value.
struct QueryStroke {
  Point2 start;     ///< where the scratch starts, in tile units
  Point2 end;       ///< where it ends
  float halfWidth;  ///< half its width, scale applied
  float depth;      ///< its depth, scale applied
  Box2D box;        ///< holds its footprint
};

/// The settings the table was generated from, in the units the parameter
/// block stores (lengths in tile units, angles in radians, scale a factor).
struct QuerySettings {
  int32_t numScratches;  ///< as loaded, before the table's capacity holds it
  int32_t rounded, layer, soften;
  float minLength, maxLength, minWidth, maxWidth, minDepth, maxDepth, minAngle, maxAngle;
  float scale;
  int32_t seed;
};

/// The pattern of one map. Answers describe the map as of its last Update
/// (or its construction); like the map's outputs they only read, may be
/// called from any number of threads at once, allocate nothing, and must
/// not overlap an Update, Reset or Clone of the same map. The pointer is
/// the map's and lives as long as the map does.
class IGrazelQuery : public BaseInterface {
 public:
  /// The version this map implements; stays the first call of every version.
  virtual int Version() const = 0;

  /// Scratches in the table: numScratches held to the table's capacity
  /// (10000); 0 or less means none.
  virtual int32_t Count() const = 0;
  /// The settings of the last generation.
  virtual QuerySettings Settings() const = 0;
  /// Record i into `out`: true for 0 <= i < Count(); false, `out` untouched,
  /// otherwise.
  virtual bool Stroke(int32_t i, QueryStroke& out) const = 0;
  /// Records first, first + 1, ... into out[0], out[1], ..., at most
  /// `capacity` of them and none past Count(); answers how many were copied
  /// (0 for a first outside the table).
  virtual int32_t CopyStrokes(int32_t first, QueryStroke* out, int32_t capacity) const = 0;

  /// How untouched the surface is at the UV point (u, v): 1 where no
  /// scratch reaches, down to 0 where they are deep enough; always a float
  /// in [0, 1]. The point is taken as is: a host's UV generator is not
  /// applied (ask it for the point first).
  virtual float Coverage(float u, float v) const = 0;
  /// out[i] = Coverage(u[i], v[i]) for i < n, bit for bit, however the
  /// points are ordered; faster per point than single calls for many
  /// points. `out` may not overlap u or v.
  virtual void CoverageBatch(const float* u, const float* v, float* out, size_t n) const = 0;
};

}  // namespace grazel
