// What a Grazel map publishes beyond the host's calls: the scratch table it
// generated at its last Update and the coverage of a UV point, for hosts and
// tools that read the pattern itself. A reader asks the map for it with
// GetInterface(kGrazelQueryID), checks Version() before any other call, and
// refuses a map that answers null or another version.
//
// Version 2, published under an ID of its own beside version 1, adds the
// map's three outputs for runs of samples: the UV points that the host's UV
// generator hands the map's sampler go in, and each sample's colour, mono
// value or bump comes out, bit for bit what the outputs give one sample at a
// time, with the coverage of the whole run taken at once.
//
// This header is the whole contract: plain value types and pure virtual
// classes, nothing of the map's own layout. A change to either that a reader
// could notice raises the version it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/color.h"
#include "host/geometry.h"
#include "host/interface.h"
#include "host/texmap.h"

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

/// Version 2's ID and version; kGrazelQueryID keeps answering version 1.
inline constexpr Interface_ID kGrazelQuery2ID(0x5D7F21C0, 0x0002A3E1);
inline constexpr int kGrazelQuery2Version = 2;

/// Where the map gets a run's shading contexts when it must ask an active
/// sub-map through the host (the sub-maps take the shading context of the
/// sample, not its UV point).
class QueryContexts {
 public:
  /// The shading context of sample i of the run, as a host would hand it to
  /// the map's outputs for that sample: a new shading point each time it is
  /// asked. The map asks for samples in increasing order and is done with
  /// one context before it asks for the next.
  virtual ShadeContext& Sample(size_t i) = 0;

 protected:
  ~QueryContexts() = default;
};

/// Points at which the map's UV generator calls its sampler, each for one
/// sample of a run: (u[i], v[i]) for sample sample[i] (i itself where
/// `sample` is null), samples in increasing order.
struct QueryPoints {
  const float* u;
  const float* v;
  const uint32_t* sample;
  size_t count;
};

/// What the bump of each of `count` samples takes from the UV generator:
/// GetBumpDP's dPdu and dPdv, EvalDeriv's slopes of the sampler's mono value
/// (SampleMonos gives the values it takes them from) and, read only where
/// SubMapsActive(), GetUV's point.
struct QueryBumps {
  const Point3* dPdu;
  const Point3* dPdv;
  const Point2* deriv;
  const Point2* uv;
  size_t count;
};

/// Version 2: version 1 and the outputs of runs of samples. The outputs are
/// those of shading points with maps on (the context's doMaps set) and no
/// colour of this map cached; like version 1 they only read the map, may be
/// called from any number of threads at once and allocate nothing; the
/// active sub-maps are asked as the single outputs ask them, with the
/// context QueryContexts gives for the sample.
class IGrazelQuery2 : public IGrazelQuery {
 public:
  /// Whether a channel's sub-map is active (its flag on and a map present):
  /// then the runs ask sub-maps, and QueryBumps::uv is read.
  virtual bool SubMapsActive() const = 0;

  /// EvalColor and EvalMono of each point's sample into colors[i] and
  /// monos[i] (either may be null), the point being where the UV generator
  /// called the sampler (Sample or SampleFilter) for its colour.
  virtual void Shade(const QueryPoints& points, QueryContexts& contexts, AColor* colors,
                     float* monos) const = 0;

  /// What the sampler's mono entries (SampleMono, SampleMonoFilter) answer
  /// at each point into out[i]: the values EvalDeriv takes its slopes from.
  virtual void SampleMonos(const QueryPoints& points, QueryContexts& contexts,
                           float* out) const = 0;

  /// EvalNormalPerturb of each sample i < bumps.count into out[i].
  virtual void NormalPerturbs(const QueryBumps& bumps, QueryContexts& contexts,
                              Point3* out) const = 0;
};

}  // namespace grazel
