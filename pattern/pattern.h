// The scratch field: its settings, its table of generated scratches, the
// seeded generation and the coverage of a UV point. Pure math: it knows
// nothing of the host beyond the geometry value types.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "host/geometry.h"
#include "pattern/stroke_index.h"

namespace grazel {

/// Capacity of a stroke table, and so the largest scratch count.
inline constexpr int32_t kMaxStrokes = 10000;

/// With `tileable` on, a record counts at a point's whole-tile offsets only
/// where the offset point lies within this many tiles of the origin in both
/// coordinates: every scratch the parameters make, up to 4 tiles long at 400
/// percent and a few tiles wide, lies well within it.
inline constexpr float kTileReach = 8.0f;

/// The fifteen values that shape the field, in the units the block stores:
/// lengths and widths in tile units, angles in radians, scale as a factor.
struct PatternSettings {
  int32_t numScratches = 75;  ///< scratches generated; <= 0 means none
  int32_t rounded = 1;        ///< rounded ends, width tapering towards them
  int32_t layer = 0;          ///< overlapping depths add up (else deepest wins)
  int32_t soften = 1;         ///< depth falls off from centre line to edge
  int32_t tileable = 0;       ///< the field repeats with no seam at the tile's edges
  float minLength = 0.1f, maxLength = 0.4f;
  float minWidth = 0.001f, maxWidth = 0.002f;
  float minDepth = 0.15f, maxDepth = 0.7f;
  float minAngle = -0.0872664600610733f, maxAngle = 0.0872664600610733f;
  float scale = 1.0f;   ///< factor on every length, width and depth
  int32_t seed = 5154;  ///< seed of the random sequence
};

/// One generated scratch.
struct StrokeRecord {
  Point2 start;     ///< each coordinate a unit value in [0, 1.0027235]
  Point2 end;       ///< start + L (cos a, sin a); L is negative for about half
  float halfWidth;  ///< width x scale x 0.5
  float depth;      ///< depth x scale
  Box2D box;        ///< holds the scratch's footprint
};

/// The fixed table of scratches held inside every map; records from
/// numScratches on hold whatever an earlier generation left and are not read.
using StrokeTable = std::array<StrokeRecord, kMaxStrokes>;

/// The MSVC C runtime's `rand`, owned by the caller so that concurrent
/// generations never share a sequence: a seed gives here the field that it
/// gives in the host on Windows.
class CrtRandom {
 public:
  explicit constexpr CrtRandom(uint32_t seed) : state_(seed) {}
  /// Next draw, 15 random bits in 0..32767.
  constexpr int32_t Next() {
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int32_t>((state_ >> 16) & 0x7fffu);
  }

 private:
  uint32_t state_;
};

/// The scratch field of one map: settings and table by value, and the index
/// of the table that coverage reads, whose buffers hold at most
/// StrokeIndex::HeapBound(kMaxStrokes) bytes (3.3 MB), or once indexed
/// tileable HeapBound(kMaxStrokes, true) (22.4 MB). Generation and the
/// settings' loading must not overlap an evaluation of the same field;
/// evaluations only read and may run on any number of threads at once.
class ScratchField {
 public:
  PatternSettings settings;
  StrokeTable strokes;

  /// Every record's box empty; the settings at the parameter defaults; no
  /// index yet (coverage scans the table until the first generation).
  ScratchField();

  /// The scratch count as generation and coverage use it: numScratches held
  /// to the table's capacity (an animated count can pass 10000 between keys).
  int32_t Count() const {
    return settings.numScratches > kMaxStrokes ? kMaxStrokes : settings.numScratches;
  }

  /// Rebuilds records 0 to Count() - 1 from the settings, seeding a fresh
  /// generator, then their index; later records are left as they were. The
  /// index's buffers only grow: regenerating at a size already reached
  /// allocates nothing.
  void GenerateStrokes();

  /// Rebuilds the index alone, from records 0 to Count() - 1, for the
  /// settings' `tileable`. GenerateStrokes ends with it; call it after
  /// writing records by hand or changing `tileable`.
  void IndexStrokes();

  /// How untouched the surface is at (u, v), after wrapping both into the
  /// tile with the sign kept: 1 where no scratch reaches, 0 where the
  /// scratches there are deep enough. With `tileable` on, each record, in
  /// table order, counts at every whole-tile offset (u' + i, v' + j) of the
  /// wrapped point (u', v'), j ascending and for each j i ascending, each
  /// sum rounded to float, that lies within kTileReach of the origin: the
  /// record's contribution there is the one it has at that point without
  /// the option, box test included, and the contributions fold as ever (the
  /// deepest, or with `layer` the sum of the positive ones, 0 once it
  /// passes 1). Always a float in [0, 1], never NaN, whatever the settings
  /// and records hold: NaN or infinite coordinates lie in no box and give 1,
  /// and a record counts only where its contribution is a positive number
  /// (so a negative or NaN depth, or a NaN from a half-width whose square
  /// underflows, counts for nothing, also with `layer` on). Reads only,
  /// allocates nothing. Uses the index, which gives the linear scan's value
  /// bit for bit; falls back to the scan when the index was built for
  /// another count or `tileable` (or not built).
  float EvalCoverage(float u, float v) const;

  /// EvalCoverage at the points (u[i], v[i]), i < n, into out[i]: bit for
  /// bit the single-point value, in any order of the points. out may be u
  /// or v. Reads only, allocates nothing; thread-safe as EvalCoverage.
  void EvalCoverageBatch(const float* u, const float* v, float* out, size_t n) const;

  /// EvalCoverage(u, v), bit for bit, for points asked one at a time that
  /// mostly fall in the cell of the index of the point before, as a
  /// derivative's do: `held` keeps the records of the last cell read, so
  /// that the next point there loads none of them again. A CellLanes serves
  /// one field between two changes of it: a new one (or one at its
  /// defaults) after GenerateStrokes, IndexStrokes or a change of the
  /// settings. A tileable field takes no use of it. Reads the field only,
  /// allocates nothing; thread-safe as EvalCoverage with a CellLanes per
  /// thread.
  float EvalCoverage(float u, float v, CellLanes& held) const;

  /// The same value by the plain linear scan of records 0 to Count() - 1:
  /// the reference that the index is held to.
  float EvalCoverageLinear(float u, float v) const;

  /// The index as last built, for tests and benchmarks.
  const StrokeIndex& Index() const { return index_; }

  /// Runs the index's exact steps on the given path from now on, if this
  /// build and processor support it (false otherwise): for tests and
  /// benchmarks to hold each path to the scan. Every path gives the same
  /// floats; the field starts on BestCoveragePath().
  bool ForceCoveragePath(CoveragePath path) { return index_.SetPath(path); }

 private:
  StrokeIndex index_;
};

/// fmod(x, 1.0) taken in double and rounded back to float, without the
/// library call: the remainder has the sign of x (-1 gives -0) and lies in
/// (-1, 1); infinities and NaN give NaN. Exact: for |x| < 2^31 the integer
/// part truncates exactly through int32_t and, as |x| >= 1 puts it within a
/// factor 2 of x, the subtraction is exact (Sterbenz); larger floats are
/// integers, whose remainder is a signed zero.
inline float WrapToTile(float x) {
  if (std::fabs(x) < 1.0f) return x;  // the common case, already in the tile
  if (std::fabs(x) < 2147483648.0f)
    return std::copysign(x - static_cast<float>(static_cast<int32_t>(x)), x);
  return std::copysign(x - x, x);
}

/// Scale of a masked draw to a unit value: 1/32678 in single precision (not
/// 1/32767 nor 1/32768), so draws above 32678 give values a little over 1.
inline constexpr float kDrawScale = 1.0f / 32678.0f;

/// A draw of the record's sequence as a unit value r x K.
constexpr float UnitValue(int32_t r) { return static_cast<float>(r & 0x7fff) * kDrawScale; }
/// A draw as a range value ((hi - lo) x r) x K + lo, each step rounded.
constexpr float RangeValue(int32_t r, float lo, float hi) {
  return ((hi - lo) * static_cast<float>(r & 0x7fff)) * kDrawScale + lo;
}

/// Builds one record from its seven masked draws, in the order taken
/// (width, depth, start y, start x, angle, length, direction).
StrokeRecord MakeStroke(const PatternSettings& s, const int32_t draws[7]);

}  // namespace grazel
