// The batch entry's scans, over the exact steps of pattern/steps.h: runs of
// consecutive points in one cell, and the window that holds the points alone
// in their cell and scans them in stages.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "pattern/lanes.h"
#include "pattern/pattern.h"
#include "pattern/simd.h"
#include "pattern/steps.h"

namespace grazel {
namespace {

// Asks for the cache line that holds p, to be read soon.
GRAZEL_INLINE void Prefetch(const void* p) {
#if GRAZEL_SSE2
  _mm_prefetch(static_cast<const char*>(p), _MM_HINT_T0);
#else
  (void)p;
#endif
}

// Points alone in their cell, held until the window fills and then scanned
// in stages that do not branch on what the points find: each point's
// entries are line-tested a block at a time (those past its cell's end
// masked off), the (record, point) pairs that pass are packed into a list,
// and the list's exact steps run a packet at a time, each result folded
// into its point's depth. A point's pairs enter the list in ascending
// record order and leave it in list order, as `layer` needs. As no stage
// waits on a branch, the loads of one point's entries, line tests and
// records overlap those of the next points instead of queueing behind them;
// where the index outgrows the cache, the next points' entries and line
// tests and the next packets' records are also asked for ahead.
template <class V, class P, bool kRounded, bool kSoften, bool kLayer>
class PointWindow {
 public:
  using Entry = typename P::Entry;
  using Entries = typename P::Entries;
  using Record = typename P::Record;

  PointWindow(const StrokeIndex& index, const Record* records, float* out)
      : index_(index),
        out_(out),
        lines_(index.Lines()),
        records_(records),
        slims_(index.Slims()),
        sparse_(2 * index.Items() < index.Cells()),
        shortCells_(static_cast<double>(index.Items()) <
                    kShortCell * static_cast<double>(index.Cells())),
        prefetch_(OutgrowsCache(index)) {}

  /// Holds the wrapped point (pu, pv) of the given cell; its coverage goes
  /// to out[slot] when the window is scanned. In a sparse field a point of a
  /// cell of few entries is not held, but scanned at once. Every other point
  /// is held, that of an empty cell too: where the next point goes does not
  /// wait for this one's entries to arrive.
  GRAZEL_INLINE void Add(float pu, float pv, int32_t cell, size_t slot) {
    if (sparse_) {
      const Entries entries = P::EntriesOf(index_, static_cast<size_t>(cell));
      if (entries.end - entries.begin <= kFewEntries) return Scalar(pu, pv, entries, out_ + slot);
    }
    pu_[size_] = pu;
    pv_[size_] = pv;
    cell_[size_] = cell;
    slot_[size_] = slot;
    if (++size_ == kPoints) Scan();
  }

  /// Holds the points (pu[k], pv[k]) of cells[k], k < len, whose coverage
  /// goes to out[slot + k], as Add does each, but copied a block at a time.
  void AddAll(const float* pu, const float* pv, const int32_t* cells, size_t slot, size_t len) {
    if (sparse_) {
      for (size_t k = 0; k < len; ++k) Add(pu[k], pv[k], cells[k], slot + k);
      return;
    }
    for (size_t k = 0; k < len;) {
      const size_t take = len - k < static_cast<size_t>(kPoints - size_)
                              ? len - k
                              : static_cast<size_t>(kPoints - size_);
      std::memcpy(pu_ + size_, pu + k, take * sizeof(float));
      std::memcpy(pv_ + size_, pv + k, take * sizeof(float));
      std::memcpy(cell_ + size_, cells + k, take * sizeof(int32_t));
      if (size_ == 0 && take == kPoints) {  // a whole window, whose slots follow on
        size_ = kPoints;
        Scan(out_ + slot + k);
        k += take;
        continue;
      }
      for (size_t j = 0; j < take; ++j) slot_[size_ + static_cast<int>(j)] = slot + k + j;
      size_ += static_cast<int>(take);
      k += take;
      if (size_ == kPoints) Scan();
    }
  }

  /// Scans the points held and writes their coverage: point p's to
  /// next[p] where next is given (the points' slots follow on from it),
  /// else to out[slot].
  void Scan(float* next = nullptr) {
    if (shortCells_) return prefetch_ ? ScanBy<4, true>(next) : ScanBy<4, false>(next);
    return prefetch_ ? ScanBy<8, true>(next) : ScanBy<8, false>(next);
  }

 private:
  // Where the cells hold under half an entry each on average, most are
  // empty: there the scalar steps on a few entries cost less than holding
  // the point. Out of line, to keep the runs' loop small.
  void Scalar(float pu, float pv, Entries entries, float* coverage) {
    *coverage = Result(ScanDepth<P, kRounded, kSoften, kLayer>(lines_, records_, slims_,
                                                               entries.begin, entries.end, pu, pv));
  }

  static constexpr int kWidth = V::kWidth;
  static constexpr int kPoints = 128;  // points held
  static constexpr int kPairs = 512;   // pairs listed, a multiple of every width
  static constexpr int kAhead = 2;     // points whose line tests are asked for ahead
  // Below this mean length of a cell, most cells hold at most four entries:
  // blocks of four, else eight. Points in no order see the mean.
  static constexpr double kShortCell = 3.0;

  // Whether the cell starts, entries, line tests and what the steps read of
  // the records (their slim copies with rounded ends) outgrow a core's cache
  // (512 KB here, and commonly).
  static bool OutgrowsCache(const StrokeIndex& index) {
    const size_t records = P::kTile ? index.CopyCount() : static_cast<size_t>(index.Count());
    const size_t read = kRounded ? sizeof(StrokeIndex::Slim) : sizeof(Record);
    return index.Cells() * sizeof(uint32_t) + index.Items() * sizeof(Entry) +
               records * (sizeof(StrokeIndex::LineTest) + read) >
           512 * 1024;
  }

  // A block reads eight entries from a place in a cell's list (Compact
  // takes eight), which the index's spare entries keep within its buffer.
  // The loops of a lane type's worth of steps are unrolled: kept as loops,
  // their counters and branches cost about a twentieth of the scan.
  template <int kBlock, bool kPrefetch>
  void ScanBy(float* next) {
    static_assert(StrokeIndex::kSpareItems >= 7, "a block of eight is readable");
    // The depth found so far is not asked, as a run does not ask it. Blocks
    // of eight take the line tests alone: the only records that a bound of 0
    // would leave out, of depth 0, contribute nothing where they pass (with
    // `layer` off +0 or -0, with it on nothing that is not positive), so
    // their pairs leave the depth as it is. Blocks of four keep the bound.
    const float above = kLayer ? -kInf : 0.0f;
    // In locals: the pair list's stores may alias members.
    const StrokeIndex::LineTest* const lines = lines_;
    const int size = size_;
    // The points' entries, all asked for before the first is tested.
    for (int p = 0; p < size; ++p) {
      entries_[p] = P::EntriesOf(index_, static_cast<size_t>(cell_[p]));
      if (kPrefetch) Prefetch(entries_[p].begin);
    }
    int n = 0;
    for (int p = 0; p < size; ++p) {
      if (kPrefetch && p + kAhead < size) {
        const Entry* ahead = entries_[p + kAhead].begin;
        GRAZEL_UNROLL(8)
        for (int k = 0; k < kBlock; ++k) Prefetch(lines + ahead[k]);
      }
      depth_[p] = 0.0f;
      const Entries cell = entries_[p];
      const float pu = pu_[p], pv = pv_[p];            // held apart from the pair list's stores
      const float lu = P::Line(pu), lv = P::Line(pv);  // where the line tests take it
      const Entry* it = cell.begin;
      if (it == cell.end) continue;
      do {  // the cell holds at least one entry
        if (GRAZEL_UNLIKELY(n > kPairs - 8)) n = DrainFull<kPrefetch>(n);
        unsigned pass;
        if constexpr (kBlock == 8) {
          pass = V::NearLines8(lines, it, lu, lv);
        } else {
          pass = 0;
          for (int g = 0; g < kBlock; g += V::kLineWidth)
            pass |= V::LineTests(lines, it + g, lu, lv, above) << g;
        }
        const ptrdiff_t left = cell.end - it;
        pass &= (1u << (left < kBlock ? left : kBlock)) - 1u;  // a select, not a branch
        // Whole blocks are written; only the pairs packed count.
        for (int k = 0; k < kBlock; ++k) point_[n + k] = static_cast<uint16_t>(p);
        for (int k = 0; k < kBlock; ++k) pairU_[n + k] = pu;
        for (int k = 0; k < kBlock; ++k) pairV_[n + k] = pv;
        n += V::Compact(it, pass, rec_ + n);
        it += kBlock;
      } while (it < cell.end);
    }
    Drain<kPrefetch>(n, true);
    if (next != nullptr) {
      for (int p = 0; p < size; ++p) next[p] = Result(depth_[p]);
    } else {
      for (int p = 0; p < size; ++p) out_[slot_[p]] = Result(depth_[p]);
    }
    size_ = 0;
  }

  // Drain of a full list, out of line: once in many points, and the line
  // tests' loop keeps its registers.
  template <bool kPrefetch>
  GRAZEL_NOINLINE int DrainFull(int n) {
    return Drain<kPrefetch>(n, false);
  }

  // Evaluates the listed pairs a packet at a time, the last part-filled one
  // too if `all`, and moves those left to the front; returns their count.
  template <bool kPrefetch>
  GRAZEL_INLINE int Drain(int n, bool all) {
    int k = 0;
    for (; k + kWidth <= n; k += kWidth) {
      if (kPrefetch && k + 3 * kWidth <= n) {  // the records of the packet after next
        const Entry* ahead = rec_ + k + 2 * kWidth;
        GRAZEL_UNROLL(8)
        for (int j = 0; j < kWidth; ++j) {
          if (kRounded) {
            Prefetch(slims_ + ahead[j]);
          } else {
            // A record may straddle two lines: its first and last bytes.
            const Record* r = records_ + ahead[j];
            Prefetch(r);
            Prefetch(reinterpret_cast<const char*>(r) + sizeof(Record) - 1);
          }
        }
      }
      Evaluate(k);
    }
    if (all && k < n) {
      for (int j = n; j < k + kWidth; ++j) {  // idle lanes repeat the first pair
        rec_[j] = rec_[k];
        pairU_[j] = pairU_[k];
        pairV_[j] = pairV_[k];
      }
      Evaluate(k);
      Fold(n);
      return 0;
    }
    Fold(k);
    for (int j = 0; j < n - k; ++j) {
      rec_[j] = rec_[k + j];
      point_[j] = point_[k + j];
      pairU_[j] = pairU_[k + j];
      pairV_[j] = pairV_[k + j];
    }
    return n - k;
  }

  // The pairs [k, k + kWidth) in one packet, their contributions into h_.
  GRAZEL_INLINE void Evaluate(int k) {
    const auto everyLane = V(0.0f) < V(1.0f);  // the idle lanes repeat a listed pair
    PacketContribution<V, P, kRounded, kSoften>(records_, slims_, rec_ + k, everyLane,
                                                V::Load(pairU_ + k), V::Load(pairV_ + k))
        .Store(h_ + k);
  }

  // The contributions of the pairs [0, count) folded into their points'
  // depths, in list order: apart from the packets, whose long chains of
  // steps then leave the processor's window of instructions in flight to
  // the next packets' steps rather than to the folds that wait on them.
  GRAZEL_INLINE void Fold(int count) {
    GRAZEL_UNROLL(8)
    for (int j = 0; j < count; ++j) {
      float& e = depth_[point_[j]];
      e = Accumulate<kLayer>(e, h_[j]);
    }
  }

  const StrokeIndex& index_;
  float* out_;
  const StrokeIndex::LineTest* lines_;
  const Record* records_;
  const StrokeIndex::Slim* slims_;
  bool sparse_, shortCells_, prefetch_;
  int size_ = 0;
  float pu_[kPoints], pv_[kPoints], depth_[kPoints];
  int32_t cell_[kPoints];
  size_t slot_[kPoints];
  Entries entries_[kPoints];  // of cell_, when scanned
  // The pairs, and room past them for a block's whole writes and the last
  // packet's idle lanes.
  Entry rec_[kPairs + 8];
  uint16_t point_[kPairs + 8];
  alignas(32) float pairU_[kPairs + 8];
  alignas(32) float pairV_[kPairs + 8];
  alignas(32) float h_[kPairs + 8];  // the pairs' contributions, until folded
};

// The cells (as CellOf gives them, in floats) of the wrapped points (pu[k],
// pv[k]), a lane type's worth: whole numbers below 2^24, so every step is
// exact and the floats equal the integers that CellOf computes.
template <class V>
GRAZEL_INLINE V CellsOf(const StrokeIndex::Grid& g, V pu, V pv) {
  const auto axis = [](V x, float scale, float lo, float hi, float origin) {
    V t = (x + V(1.0f)) * V(scale);
    t = Select(t > V(lo), t, V(lo));
    t = Select(t < V(hi), t, V(hi));
    return Trunc(t) - V(origin);
  };
  return axis(pv, g.scaleY, g.loY, g.hiY, g.originY) * V(g.cellsX) +
         axis(pu, g.scaleX, g.loX, g.hiX, g.originX);
}
// The same of a tileable index, as TileCellOf: the tile coordinates' cells.
template <class V>
GRAZEL_INLINE V TileCellsOf(const StrokeIndex::Grid& g, V pu, V pv) {
  const auto axis = [](V x, float scale, float lo, float hi, float origin) {
    const V shift = Select(x < V(0.0f), V(scale), V(0.0f));
    V t = (x + V(1.0f)) * V(scale);
    t = Select(t > V(lo) - shift, t, V(lo) - shift);
    t = Select(t < V(hi) - shift, t, V(hi) - shift);
    return Trunc(t) + shift - V(origin);
  };
  return axis(pv, g.scaleY, g.loY, g.hiY, g.originY) * V(g.cellsX) +
         axis(pu, g.scaleX, g.loX, g.hiX, g.originX);
}

// The coverage at m consecutive points of one cell, 2 <= m <=
// V::kPointWidth, into out[0, m): the points at runU[k] and runV[k], readable
// up to V::kPointWidth.
template <class V, class P, bool kRounded, bool kSoften, bool kLayer>
void ScanRun(const StrokeIndex& index, const typename P::Record* records, const float* runU,
             const float* runV, size_t m, typename P::Entries entries, float* out) {
  constexpr int kGroup = V::kPointWidth, kWidth = V::kWidth;
  const float above = kLayer ? -kInf : 0.0f;
  const StrokeIndex::LineTest* lines = index.Lines();
  const StrokeIndex::Slim* slims = index.Slims();
  // A record that passes at some point of the run is evaluated at all of
  // them, a packet of lanes at a time, where a packet has a point that
  // passes. At a point where its line test fails the record contributes
  // nothing (the test holds wherever it does), so its steps leave that
  // point's depth as it was, as skipping it would; the idle lanes hold
  // the points after the run, or zeros, and are never stored.
  constexpr int kPackets = kGroup / kWidth;
  static_assert(kGroup % kWidth == 0, "a run is whole packets");
  alignas(32) float pu[kGroup], pv[kGroup];
  std::memcpy(pu, runU, sizeof pu);
  std::memcpy(pv, runV, sizeof pv);
  // Where the line tests take the points: themselves, or their tile
  // coordinates.
  alignas(32) float tu[P::kTile ? kGroup : 1], tv[P::kTile ? kGroup : 1];
  const float* lu = pu;
  const float* lv = pv;
  if constexpr (P::kTile) {
    for (int k = 0; k < kGroup; ++k) {
      tu[k] = P::Line(pu[k]);
      tv[k] = P::Line(pv[k]);
    }
    lu = tu;
    lv = tv;
  }
  V depth[kPackets];
  for (V& d : depth) d = V(0.0f);
  const unsigned run = ~0u >> (32 - m);  // m from 2 to kGroup, at most 32
  for (const typename P::Entry* it = entries.begin; it < entries.end; ++it) {
    const unsigned pass = V::LineTestPoints(lines[*it], lu, lv, above) & run;
    if (pass == 0) continue;
    // Each packet's steps and fold, with the box tested or not.
    auto fold = [&](auto steps) {
      for (int p = 0; p < kPackets; ++p) {
        if ((pass >> (p * kWidth) & ((1u << kWidth) - 1u)) == 0) continue;
        const V h = steps(V::Load(pu + p * kWidth), V::Load(pv + p * kWidth));
        depth[p] = kLayer ? Select(h > V(0.0f), depth[p] + h, depth[p])
                          : Select(h > depth[p], h, depth[p]);
      }
    };
    const StrokeIndex::Slim& slim = slims[*it];
    if (kRounded && GRAZEL_LIKELY(slim.SkipsBox())) {
      const RecordLanes<V> r = LanesOf<V>(slim);
      fold([&r, &slim](V x, V y) {
        MoveTo<P>(slim, x, y);
        return Contribution<V, true, kSoften, false>(r, x, y);
      });
    } else {
      const typename P::Record& rec = records[*it];
      const RecordLanes<V> r = LanesOf<V>(rec);
      fold([&r, &rec](V x, V y) {
        MoveTo<P>(rec, x, y);
        return Contribution<V, kRounded, kSoften>(r, x, y);
      });
    }
  }
  alignas(32) float d[kGroup];
  for (int p = 0; p < kPackets; ++p) depth[p].Store(d + p * kWidth);
  for (size_t k = 0; k < m; ++k) out[k] = Result(d[k]);
}

// Consecutive points in one cell, up to V::kPointWidth of them, share its
// line tests and records: each entry is tested at all of them at once, and
// a record that passes is read once and evaluated at the run's points in
// whole packets, their depths kept in lanes. Points in a bake's order come
// in such runs; points in no order make runs of one, which go to the
// window. A run does not ask the depth found so far (it would make the line
// tests wait for the steps before them): with `layer` off only a record of
// depth at most 0 is left out, which cannot raise the depth either.
//
// The points are taken a chunk at a time: wrapped and located a lane type's
// worth at once, and their cells' starts asked for, before the chunk's runs
// are found and scanned. A run ends with its chunk.
template <class V, class P, bool kRounded, bool kSoften, bool kLayer>
void ScanPoints(const StrokeIndex& index, const StrokeRecord* table, const float* u, const float* v,
                float* out, size_t n) {
  constexpr int kGroup = V::kPointWidth, kWidth = V::kWidth;
  constexpr size_t kChunk = 128;
  static_assert(kChunk % kWidth == 0, "a chunk is whole lane types");
  const typename P::Record* records = P::Records(index, table);
  PointWindow<V, P, kRounded, kSoften, kLayer> window(index, records, out);
  const StrokeIndex::Grid grid = index.GridOf();
  // A chunk's wrapped points and cells, with room for a run's idle lanes.
  alignas(32) float cu[kChunk + kGroup], cv[kChunk + kGroup];
  alignas(32) int32_t cells[kChunk + 1];
  const auto everyLane = V(0.0f) < V(1.0f);
  for (size_t base = 0; base < n; base += kChunk) {
    const size_t len = n - base < kChunk ? n - base : kChunk;
    // Read before any result of the chunk is written: out may be u or v.
    std::memcpy(cu, u + base, len * sizeof(float));
    std::memcpy(cv, v + base, len * sizeof(float));
    for (size_t k = len; k < kChunk + kGroup; ++k) cu[k] = cv[k] = 0.0f;
    for (size_t k = 0; k < len; k += kWidth) {
      V x = V::Load(cu + k), y = V::Load(cv + k);
      const auto inside = (x < V(1.0f)) & (x > V(-1.0f)) & (y < V(1.0f)) & (y > V(-1.0f));
      if (GRAZEL_UNLIKELY(Any(AndNot(everyLane, inside)))) {  // or NaN
        for (size_t j = k; j < k + kWidth; ++j) {
          cu[j] = WrapToTile(cu[j]);
          cv[j] = WrapToTile(cv[j]);
        }
        x = V::Load(cu + k);
        y = V::Load(cv + k);
      }
      if constexpr (P::kTile)
        StoreWhole(TileCellsOf(grid, x, y), cells + k);
      else
        StoreWhole(CellsOf(grid, x, y), cells + k);
    }
    for (size_t k = 0; k < len; ++k) Prefetch(index.CellStart(static_cast<size_t>(cells[k])));
    // Points in no order seldom share a cell with the point after: such a
    // chunk goes to the window whole, without looking for runs. Past the
    // chunk's points the cells are told apart from each other and from
    // every cell, and the whole chunk is compared, a loop the compiler
    // makes lanes of.
    for (size_t k = len; k <= kChunk; ++k) cells[k] = -1 - static_cast<int32_t>(k);
    int runs = 0;
    for (size_t k = 0; k < kChunk; ++k) runs |= cells[k] == cells[k + 1];
    if (!runs) {
      window.AddAll(cu, cv, cells, base, len);
      continue;
    }
    for (size_t i = 0; i < len;) {
      const int32_t cell = cells[i];
      size_t m = 1;
      while (i + m < len && m < static_cast<size_t>(kGroup) && cells[i + m] == cell) ++m;
      if (m == 1) {
        window.Add(cu[i], cv[i], cell, base + i);
      } else {
        ScanRun<V, P, kRounded, kSoften, kLayer>(index, records, cu + i, cv + i, m,
                                                 P::EntriesOf(index, static_cast<size_t>(cell)),
                                                 out + base + i);
      }
      i += m;
    }
  }
  window.Scan();
}

}  // namespace
}  // namespace grazel
