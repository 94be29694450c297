// The index's exact steps for a record at a point, written once over a lane
// type (pattern/lanes.h), and the scans of a point that fold them: the
// short cells' records one at a time, longer cells' in packets.
//
// With rounded ends the steps read each record's slim copy (StrokeIndex::
// Slim), 32 bytes in one cache line, and skip the box's test, which the
// index has shown to change nothing there; the few records whose box must
// be tested have a NaN half-width in their copy, and a packet holding one
// takes the steps from the records themselves.
//
// A point: the point's scan in coverage.cpp takes a cell of a few entries
// itself; ScanCell takes longer ones, one or two packets straight
// from the entries, or line tests eight entries at a time in front of the
// packets (ScanMany).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pattern/lanes.h"
#include "pattern/pattern.h"
#include "pattern/simd.h"

namespace grazel {
namespace {

constexpr float kFar = 1e16f;         // the distance of a point beyond a square end
constexpr ptrdiff_t kFewEntries = 4;  // a cell this short takes one record at a time

// The coverage for the accumulated depth e, a number of at least 0 (or
// +infinity): a float in [0, 1], never NaN.
GRAZEL_INLINE float Result(float e) { return 1.0f - (1.0f < e ? 1.0f : e); }

// The scan's steps for a record at a point, in every lane: the record's H
// where it contributes, +0 where it does not. Every step is the linear
// scan's own, in its order, on the same values; where the scan branches,
// both sides are computed and one is selected, so that no lane waits on
// another's branch and a division stays a division.
//
// Without the box's test (a slim copy's steps) the record is also taken to
// be a segment: the index gives a slim copy a half-width only where it is
// one, or where the half-width is 0, whose record contributes nowhere
// whatever the steps before compute (no distance is below a width of ±0 or
// NaN).
template <class V, bool kRounded, bool kSoften, bool kBox = true>
GRAZEL_INLINE V Contribution(const RecordLanes<V>& r, V pu, V pv) {
  const V Dx = r.ex - r.sx;
  const V Dy = r.ey - r.sy;
  const V lenSq = Dx * Dx + Dy * Dy;
  const V along = ((pu - r.sx) * Dx + (pv - r.sy) * Dy) / lenSq;

  V F, Qx, Qy;
  decltype(along < along) before, after;
  if constexpr (kBox) {
    const auto segment = lenSq >= V(StrokeIndex::kSegmentLenSq);  // else a point (or NaN)
    F = Select(segment, along, V(0.5f));
    Qx = Select(segment, Dx * F + r.sx, r.sx);
    Qy = Select(segment, Dy * F + r.sy, r.sy);
    before = segment & (F < V(0.0f));
    after = segment & (F > V(1.0f));
  } else {
    F = along;
    Qx = Dx * F + r.sx;
    Qy = Dy * F + r.sy;
    before = F < V(0.0f);
    after = F > V(1.0f);
  }
  if (kRounded) {
    Qx = Select(before, r.sx, Select(after, r.ex, Qx));
    Qy = Select(before, r.sy, Select(after, r.ey, Qy));
  }

  const V ey = pv - Qy;
  const V ex = pu - Qx;
  V dSq = ey * ey + ex * ex;
  V d = Sqrt(dSq);
  if (!kRounded) {  // square ends: beyond them a point is as far as kFar
    const auto beyond = before | after;
    dSq = Select(beyond, V(kFar * kFar), dSq);
    d = Select(beyond, V(kFar), d);
  }

  V w = r.halfWidth;
  if (kRounded) {
    const V t = F - V(0.5f);
    w = r.halfWidth * (V(1.0f) - t * t);
  }
  V H = r.depth;
  if (kSoften) H = r.depth * (V(1.0f) - dSq / (w * w));
  if constexpr (kBox) {
    const auto inBox = (r.minX <= pu) & (pu <= r.maxX) & (r.minY <= pv) & (pv <= r.maxY);
    return Select(AndNot(inBox, d >= w), H, V(0.0f));  // only points strictly inside count
  } else {
    return Select(d < w, H, V(0.0f));
  }
}

// The records of a point's cell that pass their line tests, evaluated a
// lane type's worth at a time and folded, in ascending order, into the
// depth e. With `layer` on only a positive contribution counts, and above 1
// the coverage is 0 whatever follows (the linear scan returns there). With it
// off the deepest wins; a record that does not contribute offers +0, which
// changes nothing as e >= 0 throughout.
template <bool kLayer>
GRAZEL_INLINE float Accumulate(float e, float h) {
  if (!kLayer) return GreaterOr(h, e);
#if GRAZEL_SSE2
  // maxss(a, b) is a > b ? a : b, the second where either is NaN, so this
  // is the line below without a branch on the data; e + 0 is e.
  const __m128 vh = _mm_set_ss(h), ve = _mm_set_ss(e);
  return _mm_cvtss_f32(_mm_add_ss(ve, _mm_max_ss(vh, _mm_setzero_ps())));
#else
  return h > 0.0f ? e + h : e;
#endif
}

// How the scans read an index: the type of its entries, what they name
// (records, or in a tileable index tile copies), and where a point's line
// tests and cell take it. Plain, the index of records: the point itself.
struct Plain {
  static constexpr bool kTile = false;
  using Entry = uint16_t;
  using Record = StrokeRecord;
  using Entries = CellEntries;
  static GRAZEL_INLINE Entries EntriesOf(const StrokeIndex& index, size_t cell) {
    return index.EntriesOf(cell);
  }
  static GRAZEL_INLINE const Record* Records(const StrokeIndex&, const StrokeRecord* records) {
    return records;
  }
  static GRAZEL_INLINE float Line(float p) { return p; }
  static GRAZEL_INLINE size_t CellOf(const StrokeIndex& index, float pu, float pv) {
    return index.CellOf(pu, pv);
  }
};
// Tiled, the index of tile copies: the point's tile coordinate, its entries
// 16 bits wide, or 32 (TiledWide) where there are more copies than that.
template <class E>
struct TiledBy {
  static constexpr bool kTile = true;
  using Entry = E;
  using Record = StrokeIndex::TileCopy;
  using Entries = EntryRange<E>;
  static GRAZEL_INLINE Entries EntriesOf(const StrokeIndex& index, size_t cell) {
    if constexpr (sizeof(E) == 2)
      return index.EntriesOf(cell);
    else
      return index.TileEntriesOf(cell);
  }
  static GRAZEL_INLINE const Record* Records(const StrokeIndex& index, const StrokeRecord*) {
    return index.Copies();
  }
  static GRAZEL_INLINE float Line(float p) { return StrokeIndex::TileCoordinate(p); }
  static GRAZEL_INLINE size_t CellOf(const StrokeIndex& index, float pu, float pv) {
    return index.TileCellOf(pu, pv);
  }
};
using Tiled = TiledBy<uint16_t>;
using TiledWide = TiledBy<uint32_t>;

// The point at which a tile copy at offset o takes a wrapped coordinate p,
// in every lane: p + (o + 1) below 0, else p + o, one rounding as the
// linear scan's p + k, k the whole-tile offset from p itself.
template <class V>
GRAZEL_INLINE V TilePoint(V p, V o) {
  return p + (o + Select(p < V(0.0f), V(1.0f), V(0.0f)));
}

// Moves the point (x, y) to where the record c takes it: nowhere, or for a
// tile copy (or its slim copy) to its offset, Lane(o) making the offset's
// lanes (the float in every lane, or LowLane).
template <class P, class V, class Lane = V, class R>
GRAZEL_INLINE void MoveTo(const R& c, V& x, V& y) {
  if constexpr (P::kTile) {
    x = TilePoint(x, V(Lane(c.oi)));
    y = TilePoint(y, V(Lane(c.oj)));
  } else {
    (void)c;
  }
}

// The records at(0) to at(V::kWidth - 1) as lanes, their boxes too (or
// their slim copies, kSlim), and for tile copies the points (pu, pv) moved
// to where each copy takes them.
template <class P, bool kSlim, class V, class At>
GRAZEL_INLINE RecordLanes<V> GatherAt(At at, V& pu, V& pv) {
  RecordLanes<V> r;
  if constexpr (!P::kTile) {
    if constexpr (kSlim)
      V::GatherSlimBy(at, r);
    else
      V::GatherBy(at, r);
  } else {
    V oi, oj;
    if constexpr (kSlim)
      V::GatherSlimBy(at, r, oi, oj);
    else
      V::GatherTileBy(at, r, oi, oj);
    pu = TilePoint(pu, oi);
    pv = TilePoint(pv, oj);
  }
  return r;
}

// One record's exact steps at a point in the scalar lane type, folded into
// the depth e.
template <class P, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float FoldScalar(const typename P::Record* record, float pu, float pv, float e) {
  F1 x = pu, y = pv;
  const RecordLanes<F1> r = GatherAt<P, false>([record](int) { return record; }, x, y);
  return Accumulate<kLayer>(e, Contribution<F1, kRounded, kSoften>(r, x, y).x);
}

// Lane k's index as a float, to tell live lanes from idle ones.
alignas(32) constexpr float kLaneIndex[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// The contributions of the records at(0) to at(V::kWidth - 1) at the points
// (pu, pv), their boxes tested, from the records themselves: inlined for
// square ends; out of line for rounded ones, where only the few records
// whose box must be tested take it.
template <class V, class P, bool kRounded, bool kSoften, class At>
GRAZEL_INLINE V BoxedContribution(At at, V pu, V pv) {
  const RecordLanes<V> r = GatherAt<P, false>(at, pu, pv);
  return Contribution<V, kRounded, kSoften>(r, pu, pv);
}
template <class V, class P, bool kSoften>
GRAZEL_NOINLINE V BoxedPacket(const typename P::Record* records, const typename P::Entry* pending,
                              V pu, V pv) {
  return BoxedContribution<V, P, true, kSoften>(
      [records, pending](int k) { return records + pending[k]; }, pu, pv);
}

// The contributions of the records pending[0, V::kWidth) at the points (pu,
// pv). With rounded ends they come from the records' slim copies, without
// the box's test, unless a live lane's record needs it.
template <class V, class P, bool kRounded, bool kSoften, class M>
GRAZEL_INLINE V PacketContribution(const typename P::Record* records,
                                   const StrokeIndex::Slim* slims, const typename P::Entry* pending,
                                   M live, V pu, V pv) {
  if constexpr (kRounded) {
    V x = pu, y = pv;
    const RecordLanes<V> r =
        GatherAt<P, true>([slims, pending](int k) { return slims + pending[k]; }, x, y);
    if (GRAZEL_UNLIKELY(Any(IsNaN(r.halfWidth) & live)))
      return BoxedPacket<V, P, kSoften>(records, pending, pu, pv);
    return Contribution<V, true, kSoften, false>(r, x, y);
  } else {
    return BoxedContribution<V, P, false, kSoften>(
        [records, pending](int k) { return records + pending[k]; }, pu, pv);
  }
}

// A packet's contributions h folded into the depth e, as FoldPacket folds
// them, for scans that take the packet's steps themselves. FoldPacket keeps
// its own copy: calling this changes the registers GCC gives the
// single-point scans.
template <class V, bool kLayer, class M>
GRAZEL_INLINE float FoldLanes(V h, M live, float e) {
  h = Select((h > V(0.0f)) & live, h, V(0.0f));
  if (!kLayer) return Accumulate<false>(e, MaxLane(h));
  alignas(32) float d[V::kWidth];
  h.Store(d);
  for (int k = 0; k < V::kWidth; ++k) e = e + d[k];
  return e;
}

// The depth from the records pending[0, count), one packet of V: each lane's
// contribution where it is a positive number and the lane is live, else +0,
// folded into e. With `layer` off the deepest wins, which no order of the
// lanes changes (there are no NaNs left to order); with it on the lanes are
// added in order, a +0 changing nothing.
template <class V, class P, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float FoldPacket(const typename P::Record* records, const StrokeIndex::Slim* slims,
                               const typename P::Entry* pending, int count, float pu, float pv,
                               float e) {
  const auto live = V::Load(kLaneIndex) < V(static_cast<float>(count));
  V h = PacketContribution<V, P, kRounded, kSoften>(records, slims, pending, live, V(pu), V(pv));
  h = Select((h > V(0.0f)) & live, h, V(0.0f));
  if (!kLayer) return Accumulate<false>(e, MaxLane(h));
  alignas(32) float d[V::kWidth];
  h.Store(d);
  for (int k = 0; k < V::kWidth; ++k) e = e + d[k];
  return e;
}

// The depth at the wrapped point (pu, pv) from its cell's entries [it, end),
// more than four of them: line tests eight entries at a time, the records
// that pass moved to the front of a queue without a branch, and each full
// packet of them evaluated as it fills; the rest in the narrowest packet
// that holds them. Only records that provably do nothing at the point fail
// their tests: with `layer` off one whose most is at or below the depth as
// it was before the last packet, with it on every record once that depth
// passes 1 (the depth itself would make the next line tests wait for the
// last packet's steps; it only grows, so the one before bounds it). Entries
// past the cell's end (the next cell's, or the spares after the last) are
// masked off; idle lanes read record 0 or a queued record, never stored.
template <class V, class P, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float ScanMany(const StrokeIndex::LineTest* lines, const typename P::Record* records,
                             const StrokeIndex::Slim* slims, const typename P::Entry* it,
                             const typename P::Entry* end, float pu, float pv) {
  using Entry = typename P::Entry;
  constexpr int kWidth = V::kWidth;
  alignas(16) Entry pending[kWidth + 8] = {};
  int count = 0;
  float e = 0.0f, before = 0.0f;  // the depth, and what it was before the last packet
  const float lu = P::Line(pu), lv = P::Line(pv);
  for (; it < end; it += 8) {
    const float above = kLayer ? (before > 1.0f ? kInf : -kInf) : before;
    unsigned pass = V::LineTests8(lines, it, lu, lv, above);
    const ptrdiff_t left = end - it;
    if (left < 8) pass &= (1u << left) - 1u;
    count += V::Compact(it, pass, pending + count);
    while (count >= kWidth) {  // once at most with eight lanes
      before = e;
      e = FoldPacket<V, P, kRounded, kSoften, kLayer>(records, slims, pending, kWidth, pu, pv, e);
      count -= kWidth;
      std::memmove(pending, pending + kWidth, sizeof(Entry) * 8);
    }
  }
  if (count > 0)
    e = FoldPacket<V, P, kRounded, kSoften, kLayer>(records, slims, pending, count, pu, pv, e);
  return e;
}

// The exact steps of one record at a point, folded into the depth e. With
// SSE2 they run in the low lane of the four, whose selects stay in the
// vector registers (the other lanes hold zeros and are never read).
template <class P, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_INLINE float FoldOne(const typename P::Record* records, const StrokeIndex::Slim* slims,
                            typename P::Entry i, float pu, float pv, float e) {
#if GRAZEL_SSE2
  if (kRounded) {
    const StrokeIndex::Slim& c = slims[i];
    if (GRAZEL_LIKELY(c.SkipsBox())) {
      const RecordLanes<F4> r = LanesOf<F4, LowLane>(c);
      F4 x = pu, y = pv;
      MoveTo<P, F4, LowLane>(c, x, y);
      return Accumulate<kLayer>(e,
                                _mm_cvtss_f32(Contribution<F4, true, kSoften, false>(r, x, y).x));
    }
  }
  const typename P::Record& c = records[i];
  const RecordLanes<F4> r = LanesOf<F4, LowLane>(c);
  F4 x = pu, y = pv;
  MoveTo<P, F4, LowLane>(c, x, y);
  const float h = _mm_cvtss_f32(Contribution<F4, kRounded, kSoften>(r, x, y).x);
  return Accumulate<kLayer>(e, h);
#else
  (void)slims;
  return FoldScalar<P, kRounded, kSoften, kLayer>(records + i, pu, pv, e);
#endif
}

// The depth at the wrapped point (pu, pv) from its cell's entries [it, end),
// one record at a time, folded into e: the scalar path's scan of a long
// cell (kLowLane false: the plain-float steps), the batch's of a sparse
// field's short cells, and the rest of a short cell once one of its records
// has passed (kLowLane true: FoldOne). Only records that provably do nothing
// at the point fail their line tests: with `layer` off one whose most is at
// or below the depth found so far, with it on every record once the depth
// passes 1.
template <class P, bool kRounded, bool kSoften, bool kLayer, bool kLowLane = false>
GRAZEL_INLINE float ScanDepth(const StrokeIndex::LineTest* lines, const typename P::Record* records,
                              const StrokeIndex::Slim* slims, const typename P::Entry* it,
                              const typename P::Entry* end, float pu, float pv, float e = 0.0f) {
  const float lu = P::Line(pu), lv = P::Line(pv);
  for (; it < end; ++it) {
    const float above = kLayer ? (e > 1.0f ? kInf : -kInf) : e;
    if (F1::LineTests(lines, it, lu, lv, above))
      e = kLowLane ? FoldOne<P, kRounded, kSoften, kLayer>(records, slims, *it, pu, pv, e)
                   : FoldScalar<P, kRounded, kSoften, kLayer>(records + *it, pu, pv, e);
  }
  return e;
}

// The coverage at the wrapped point (pu, pv) from its cell's entries, more
// than kFewEntries of them (the point's scan in coverage.cpp takes shorter
// cells itself).
template <class V, class P, bool kRounded, bool kSoften, bool kLayer>
float ScanCell(const StrokeIndex& index, const StrokeRecord* table, typename P::Entries cell,
               float pu, float pv) {
  const typename P::Record* records = P::Records(index, table);
  if constexpr (V::kWidth == 1)
    return Result(ScanDepth<P, kRounded, kSoften, kLayer>(index.Lines(), records, index.Slims(),
                                                          cell.begin, cell.end, pu, pv));
  else {
    constexpr int kWidth = V::kWidth;
    const int n = static_cast<int>(cell.end - cell.begin);
    if (n <= 2 * kWidth) {
      // Two packets straight from the entries, without line tests: the
      // records' loads start as soon as the entries are in, and no branch
      // waits on a test.
      const float e = FoldPacket<V, P, kRounded, kSoften, kLayer>(records, index.Slims(),
                                                                  cell.begin, n, pu, pv, 0.0f);
      if (n <= kWidth) return Result(e);
      return Result(FoldPacket<V, P, kRounded, kSoften, kLayer>(
          records, index.Slims(), cell.begin + kWidth, n - kWidth, pu, pv, e));
    }
    return Result(ScanMany<V, P, kRounded, kSoften, kLayer>(index.Lines(), records, index.Slims(),
                                                            cell.begin, cell.end, pu, pv));
  }
}

// The depth of a point of a held cell, packet by packet: Add folds a
// packet's steps, at the records' lanes r (their boxes tested where
// `whole`), as ScanCell's packets fold them. With `layer` off the packets'
// deepest lanes are kept lane by lane and reduced once: the deepest of
// numbers of at least +0 in any order (no NaN or -0 is left after the
// selects), so FoldLanes' float.
template <class V, bool kRounded, bool kSoften, bool kLayer>
struct HeldDepth {
  V x, y;
  float e = 0.0f;
  V deepest = V(0.0f);

  template <class M>
  GRAZEL_INLINE void Add(const RecordLanes<V>& r, bool whole, M live) {
    V h = GRAZEL_LIKELY(!whole) ? Contribution<V, true, kSoften, false>(r, x, y)
                                : Contribution<V, kRounded, kSoften>(r, x, y);
    if constexpr (kLayer) {
      e = FoldLanes<V, true>(h, live, e);
    } else {
      h = Select((h > V(0.0f)) & live, h, V(0.0f));
      deepest = Select(h > deepest, h, deepest);
    }
  }
  GRAZEL_INLINE float Coverage() const { return Result(kLayer ? e : MaxLane(deepest)); }
};

// The coverage at the wrapped point (pu, pv) from a cell of an index of
// records, of at most CellLanes::kEntries entries, whose records it reads
// into `held` as ScanCell's packets read them: their slim copies with
// rounded ends, unless a live lane's box must be tested, and then (and
// always with square ends) the records, box and all. Out of line: the
// points that follow in the cell take none of its registers.
template <class V, bool kRounded, bool kSoften, bool kLayer>
GRAZEL_NOINLINE float HoldCell(const StrokeIndex& index, const StrokeRecord* records, size_t cell,
                               float pu, float pv, CellLanes& held) {
  constexpr int kWidth = V::kWidth;
  const CellEntries entries = index.EntriesOf(cell);
  const int n = static_cast<int>(entries.end - entries.begin);
  const StrokeIndex::Slim* slims = index.Slims();
  HeldDepth<V, kRounded, kSoften, kLayer> depth{V(pu), V(pv)};
  uint32_t boxed = 0;
  for (int p = 0; p * kWidth < n; ++p) {
    const uint16_t* pending = entries.begin + p * kWidth;
    const auto live = V::Load(kLaneIndex) < V(static_cast<float>(n - p * kWidth));
    RecordLanes<V> r;
    bool whole = !kRounded;
    if constexpr (kRounded) {
      V::GatherSlimBy([slims, pending](int k) { return slims + pending[k]; }, r);
      whole = Any(IsNaN(r.halfWidth) & live);
    }
    if (whole) {
      V::GatherBy([records, pending](int k) { return records + pending[k]; }, r);
      boxed |= 1u << p;
    }
    depth.Add(r, whole, live);
    float* at = held.lanes[0] + p * kWidth;
    r.sx.Store(at);
    r.sy.Store(at + CellLanes::kEntries);
    r.ex.Store(at + 2 * CellLanes::kEntries);
    r.ey.Store(at + 3 * CellLanes::kEntries);
    r.halfWidth.Store(at + 4 * CellLanes::kEntries);
    r.depth.Store(at + 5 * CellLanes::kEntries);
    if (whole) {
      r.minX.Store(at + 6 * CellLanes::kEntries);
      r.minY.Store(at + 7 * CellLanes::kEntries);
      r.maxX.Store(at + 8 * CellLanes::kEntries);
      r.maxY.Store(at + 9 * CellLanes::kEntries);
    }
  }
  held.cell = cell;
  held.count = n;
  held.boxed = boxed;
  return depth.Coverage();
}

// The coverage at the wrapped point (pu, pv) of an index of records from
// its cell, of more than kFewEntries and at most CellLanes::kEntries
// entries, through `held`: the cell's records read into it first unless it
// holds them already (HoldCell), else every packet straight from it, as
// ScanCell's packets take them (the same records in the same lanes, the
// same steps and folds, so the same float). What a packet's lanes past the
// cell's end hold never counts. The scalar path scans the cell as ever.
template <class V, bool kRounded, bool kSoften, bool kLayer>
float ScanHeld(const StrokeIndex& index, const StrokeRecord* records, size_t cell, float pu,
               float pv, CellLanes& held) {
  constexpr int kWidth = V::kWidth;
  if constexpr (kWidth == 1) {
    (void)held;
    return ScanCell<V, Plain, kRounded, kSoften, kLayer>(index, records, index.EntriesOf(cell), pu,
                                                         pv);
  } else {
    static_assert(CellLanes::kEntries % kWidth == 0, "whole packets");
    if (held.cell != cell)
      return HoldCell<V, kRounded, kSoften, kLayer>(index, records, cell, pu, pv, held);
    HeldDepth<V, kRounded, kSoften, kLayer> depth{V(pu), V(pv)};
    for (int p = 0; p * kWidth < held.count; ++p) {
      const auto live = V::Load(kLaneIndex) < V(static_cast<float>(held.count - p * kWidth));
      const bool whole = !kRounded || (held.boxed >> p & 1u) != 0;
      const float* at = held.lanes[0] + p * kWidth;
      const auto lane = [at](int f) { return V::Load(at + f * CellLanes::kEntries); };
      if (GRAZEL_LIKELY(!whole)) {
        depth.Add(SlimLanes<V>(lane(0), lane(1), lane(2), lane(3), lane(4), lane(5)), false, live);
      } else {
        depth.Add({lane(0), lane(1), lane(2), lane(3), lane(4), lane(5), lane(6), lane(7), lane(8),
                   lane(9)},
                  true, live);
      }
    }
    return depth.Coverage();
  }
}

}  // namespace
}  // namespace grazel
