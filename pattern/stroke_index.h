// Acceleration index of a stroke table for coverage: a uniform grid over the
// wrapped tile whose cells list, in ascending record order, every record that
// may reach a point of the cell, and per record a cheap conservative line
// test, run on up to eight entries at once in front of the exact steps, and
// a slim copy of what the steps with rounded ends read. For a tileable field
// the cells list the records' whole-tile copies instead (TileCopy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace grazel {

struct PatternSettings;
struct StrokeRecord;

/// The instruction sets that the index's exact steps can run on, each giving
/// the same floats: one record at a time, four at once (SSE2), eight at once
/// (AVX2, where the processor has it).
enum class CoveragePath { kScalar, kSse2, kAvx2 };

/// Whether this build and processor run the path.
bool CoveragePathSupported(CoveragePath path);
/// The fastest supported path, which every index takes unless told otherwise.
CoveragePath BestCoveragePath();

class StrokeIndex;

/// What a scan of points taken one at a time keeps of the last cell of an
/// index of records that it read: the cell's records as the exact steps
/// read them, in lanes, so that a next point in the same cell (a
/// derivative's mostly are) loads none of them again. Filled and read by
/// the path's scan alone (CoverageScans::held); valid for one index between
/// two builds.
struct alignas(32) CellLanes {
  /// Most entries of a cell held; longer cells are scanned as ever.
  static constexpr int32_t kEntries = 16;
  static constexpr size_t kNone = ~size_t{0};
  size_t cell = kNone;  ///< the cell held; kNone before the first
  int32_t count = 0;    ///< its entries
  uint32_t boxed = 0;   ///< bit p: packet p holds whole records, box and all
  /// Field f of the steps' record lanes (start, end, half-width, depth,
  /// box) of entry k at [f][k]; entries past `count` up to the packet's end
  /// are what the scan read there, and never count.
  alignas(32) float lanes[10][kEntries];
};

/// The entries of a cell, ascending: indices of the records listed there,
/// or in a tileable index of the tile copies (32 bits where they pass 2^16).
template <class E>
struct EntryRange {
  const E* begin;
  const E* end;
};
using CellEntries = EntryRange<uint16_t>;
using TileEntries = EntryRange<uint32_t>;

/// The scans of one path, by flags (rounded * 4 + soften * 2 + layer): of a
/// wrapped point in a cell of more than four entries, and of n points
/// (StrokeIndex::Coverage); then the same over a tileable index, whose
/// records are its tile copies; last, of a wrapped point in a cell of more
/// than four and at most CellLanes::kEntries entries of an index of
/// records, through the cell's records held in `held` (read there unless it
/// holds the cell already).
struct CoverageScans {
  float (*cell[8])(const StrokeIndex& index, const StrokeRecord* records, CellEntries entries,
                   float pu, float pv);
  void (*batch[8])(const StrokeIndex& index, const StrokeRecord* records, const float* u,
                   const float* v, float* out, size_t n);
  float (*tileCell[8])(const StrokeIndex& index, const StrokeRecord* records, CellEntries entries,
                       float pu, float pv);
  void (*tileBatch[8])(const StrokeIndex& index, const StrokeRecord* records, const float* u,
                       const float* v, float* out, size_t n);
  float (*wideTileCell[8])(const StrokeIndex& index, const StrokeRecord* records,
                           TileEntries entries, float pu, float pv);
  void (*wideTileBatch[8])(const StrokeIndex& index, const StrokeRecord* records, const float* u,
                           const float* v, float* out, size_t n);
  float (*held[8])(const StrokeIndex& index, const StrokeRecord* records, size_t cell, float pu,
                   float pv, CellLanes& held);
};

/// The index of records 0 to Count() - 1 of a stroke table. It does not
/// depend on the flags `rounded`, `soften` and `layer`: a record is listed
/// wherever it may reach a point in any mode. It holds no pointer to the
/// table: evaluation is handed the table it was built from. Buffers only
/// grow, so a rebuild at a size already reached allocates nothing; they
/// hold at most HeapBound of the largest count built.
///
/// Built for a tileable field, it lists the records' whole-tile copies in
/// the cells of the tile [0, 1)^2: a wrapped coordinate p (in (-1, 1)) is
/// looked up at its tile coordinate, p, or p + 1 below 0, and a copy at
/// offset o takes its steps at p + o, or p + (o + 1) below 0: the point the
/// linear scan takes at the whole-tile offset o (or o + 1) of p. Copies are
/// numbered by record, then by row and column offset, so that a cell's
/// entries ascend in the scan's order.
class StrokeIndex {
 public:
  /// What the scan first asks of a record: a line test, scaled so that the
  /// record may reach (pu, pv) only where |(a pu + b pv) - c| <= 1 (a = b =
  /// c = 0 where the index cannot bound it), and the most that the record
  /// can raise the depth to with `layer` off: its depth when not negative,
  /// infinity otherwise.
  struct alignas(16) LineTest {
    float a, b, c, most;
  };

  /// What the exact steps with rounded ends read of a record, in 32 bytes
  /// so that each lies within one cache line: start, end, half-width and
  /// depth. Where no point outside the record's box can pass the steps,
  /// they need not test the box; elsewhere the half-width is NaN, and the
  /// steps read the record itself.
  struct alignas(32) Slim {
    float sx, sy, ex, ey, halfWidth, depth;
    float oi, oj;  ///< a tile copy's offset in whole tiles; 0 in an index of records
    /// Whether the steps may leave the box untested: the half-width is a number.
    bool SkipsBox() const { return halfWidth == halfWidth; }
  };

  /// A record's copy at a whole-tile offset (oi, oj) from a point's tile
  /// coordinate, in a tileable index: its segment, half-width and depth, and
  /// its box as the steps test it, held within kTileReach. Three quads,
  /// each a lane type's load.
  struct alignas(16) TileCopy {
    float sx, sy, ex, ey;
    float halfWidth, depth, oi, oj;
    float minX, minY, maxX, maxY;
  };

  /// Largest number of cells, and of cell entries; the grid is made coarser
  /// until both bounds hold.
  static constexpr int32_t kMaxCells = 1 << 17;
  static constexpr int32_t kMaxItems = 1 << 20;
  /// Largest number of tile copies of a tileable index: past it (scratches
  /// wider than many tiles) the index is left unbuilt, and coverage scans
  /// the table.
  static constexpr int32_t kMaxCopies = 1 << 17;
  /// Spare entries after the last list, each record 0, so that the scan
  /// reads sixteen entries of any cell.
  static constexpr int32_t kSpareItems = 15;
  /// Bound of the heap bytes that an index of at most `records` records
  /// holds: cell starts, entries, and per record a line test, a slim copy,
  /// and the reach and footprint that the build keeps; once built for a
  /// tileable field, also the tile copies' entries and per copy a line
  /// test, a slim copy, the copy, its record's index and its footprint.
  static constexpr size_t HeapBound(int32_t records, bool tileable = false) {
    const size_t plain = (kMaxCells + 1) * sizeof(uint32_t) +
                         (kMaxItems + kSpareItems) * sizeof(uint16_t) +
                         static_cast<size_t>(records) *
                             (sizeof(LineTest) + sizeof(Slim) + sizeof(float) + sizeof(Footprint));
    const size_t tile =
        (kMaxItems + kSpareItems) * sizeof(uint32_t) +
        static_cast<size_t>(kMaxCopies) * (sizeof(LineTest) + sizeof(Slim) + sizeof(TileCopy) +
                                           sizeof(uint16_t) + sizeof(Footprint));
    return tileable ? plain + tile : plain;
  }

  /// A record is a segment when its squared length is at least this, a
  /// point otherwise (or when NaN): the smallest float whose rounded square
  /// root is at least 1e-5, so the comparison equals the scan's test of the
  /// length itself.
  static constexpr float kSegmentLenSq = 0x1.b7cdfap-34f;

  /// Rebuilds the index from records[0, count); count <= 0 indexes nothing.
  /// Any values are accepted: a record the index cannot bound tightly
  /// (non-finite or huge values, negative half-width) is listed wherever its
  /// box may hold a wrapped point, and one whose box holds none is left out.
  /// Where the buffers cannot grow (std::bad_alloc), the index is left
  /// unbuilt (Count() is -1) and nothing is thrown: coverage scans the table.
  /// With `tileable`, for a tileable field (Tileable() true once built);
  /// unbuilt as well where its copies would pass kMaxCopies.
  void Build(const StrokeRecord* records, int32_t count, bool tileable = false);

  /// Records indexed at the last build, -1 before the first or after one
  /// that could not get its memory.
  int32_t Count() const { return count_; }
  /// Whether the last build was for a tileable field, and whether its cells
  /// list tile copies in 32 bits (TileEntriesOf), as there are more than
  /// 16 bits count, or in 16 (EntriesOf).
  bool Tileable() const { return tileable_; }
  bool WideEntries() const { return wide_; }
  /// The tile coordinate of a wrapped coordinate p: p + 1 below 0, else p.
  static float TileCoordinate(float p) { return p < 0.0f ? p + 1.0f : p; }

  /// Coverage at the wrapped point (pu, pv), both in (-1, 1) or NaN, with
  /// the flags of s, over the records the index was built from: equal, bit
  /// for bit, to the linear scan of them, tileable if the index is (which
  /// s.tileable then is). Reads only; allocates nothing. Requires Count() >= 1.
  float Coverage(const PatternSettings& s, const StrokeRecord* records, float pu, float pv) const;

  /// Coverage at the points (u[i], v[i]), i < n, taken into the tile by
  /// WrapToTile, with the flags of s, over the records the index was built
  /// from: out[i] equal, bit for bit, to the linear scan at that point,
  /// whatever the order of the points. out may be u or v. Reads only;
  /// allocates nothing. Requires Count() >= 1.
  void Coverage(const PatternSettings& s, const StrokeRecord* records, const float* u,
                const float* v, float* out, size_t n) const;

  /// Runs the exact steps on the path given from now on, if supported;
  /// false (and the path unchanged) otherwise. For tests and benchmarks.
  bool SetPath(CoveragePath path);
  CoveragePath Path() const { return path_; }
  /// The scans of that path.
  const CoverageScans& Scans() const { return *scans_; }

  using Entries = CellEntries;
  /// The cell that holds the wrapped point (pu, pv), row by row.
  size_t CellOf(float pu, float pv) const {
    return static_cast<size_t>(CellY(pv)) * static_cast<size_t>(cellsX_) +
           static_cast<size_t>(CellX(pu));
  }
  /// The entries of a cell, and of the cell that holds the wrapped point (pu, pv).
  Entries EntriesOf(size_t cell) const {
    const uint16_t* items = items_.data();
    return {items + cellStart_[cell], items + cellStart_[cell + 1]};
  }
  Entries EntriesAt(float pu, float pv) const { return EntriesOf(CellOf(pu, pv)); }
  /// The cell of a tileable index that holds the wrapped point (pu, pv): the
  /// cell of its tile coordinates (TileCoordinate), each taken as the exact
  /// p + 1 below 0 (the grid is a power of two wide), so that it costs the
  /// look-up no more than a step on the integers. NaN goes to cell 0.
  size_t TileCellOf(float pu, float pv) const {
    return static_cast<size_t>(TileCell(pv, scaleY_, loY_, hiY_) - originY_) *
               static_cast<size_t>(cellsX_) +
           static_cast<size_t>(TileCell(pu, scaleX_, loX_, hiX_) - originX_);
  }
  /// The entries of a cell of a tileable index with WideEntries(): its tile
  /// copies.
  TileEntries TileEntriesOf(size_t cell) const {
    const uint32_t* items = tileItems_.data();
    return {items + cellStart_[cell], items + cellStart_[cell + 1]};
  }
  /// Where a cell's entries start, to ask for ahead of EntriesOf.
  const uint32_t* CellStart(size_t cell) const { return cellStart_.data() + cell; }

  /// What CellOf computes from, for scans that find several points' cells
  /// at once, as CellOf does: a cell's column is floor(clamp((x + 1) scaleX,
  /// loX, hiX)) - originX (the sum rounded to float; NaN clamps to loX), its
  /// row likewise, and its number row * cellsX + column, all whole numbers
  /// below 2^24 and so exact in floats.
  /// A tileable index's cells, in lanes, are TileCellOf's likewise.
  struct Grid {
    float scaleX, loX, hiX, originX, scaleY, loY, hiY, originY, cellsX;
  };
  Grid GridOf() const {
    return {scaleX_,
            loX_,
            hiX_,
            static_cast<float>(originX_),
            scaleY_,
            loY_,
            hiY_,
            static_cast<float>(originY_),
            static_cast<float>(cellsX_)};
  }

  /// Per record (per tile copy in a tileable index), its line test.
  const LineTest* Lines() const { return lines_.data(); }
  /// Per record (per tile copy), what the exact steps with rounded ends read.
  const Slim* Slims() const { return slims_.data(); }
  /// The tile copies of a tileable index, and how many.
  const TileCopy* Copies() const { return copies_.data(); }
  size_t CopyCount() const { return copyCount_; }

  /// Column and row of the cell that holds a point: the one function that
  /// both the build and the look-up use (the batch takes the same steps in
  /// lanes from GridOf). Monotone, clamped to the grid, and defined for every
  /// float (NaN goes to cell 0).
  int32_t CellX(float x) const { return Cell(x, scaleX_, loX_, hiX_) - originX_; }
  int32_t CellY(float y) const { return Cell(y, scaleY_, loY_, hiY_) - originY_; }

  int32_t CellsX() const { return cellsX_; }
  int32_t CellsY() const { return cellsY_; }
  /// Cells in the grid: CellsX() * CellsY().
  size_t Cells() const { return static_cast<size_t>(cellsX_) * static_cast<size_t>(cellsY_); }
  /// Cell entries in use at the last build.
  size_t Items() const { return itemCount_; }
  /// Whether the cells held four entries or more on average at the last
  /// build, so that a point's cell is seldom one of a few entries.
  bool DenseCells() const { return denseCells_; }
  /// Heap bytes held by the buffers (their capacity), at most HeapBound.
  size_t HeapBytes() const;

 private:
  // floor((x + 1) 2^k) held to [lo, hi], integers with 0 <= lo <= hi. The
  // shift by 1 makes every wrapped point's product non-negative, so that the
  // conversion's truncation is the floor; it rounds the sum, by at most
  // 2^-24 for x in [-1, 1], which the build allows for. The product is
  // exact. The clamp comes first, so the conversion never overflows.
  static int32_t Cell(float x, float scale, float lo, float hi) {
    float t = (x + 1.0f) * scale;
    t = t > lo ? t : lo;
    t = t < hi ? t : hi;
    return static_cast<int32_t>(t);
  }
  // Cell of the tile coordinate of x: below 0, floor((x + 1) 2^k) + 2^k,
  // which is floor(((x + 1) + 1) 2^k) with the inner sum rounded and the
  // outer exact, held to [lo, hi] (both at least 2^k, as the tile is).
  static int32_t TileCell(float x, float scale, float lo, float hi) {
    const float shift = x < 0.0f ? scale : 0.0f;
    float t = (x + 1.0f) * scale;
    t = t > lo - shift ? t : lo - shift;
    t = t < hi - shift ? t : hi - shift;
    return static_cast<int32_t>(t) + static_cast<int32_t>(shift);
  }

  // A record's line test, and how far the record reaches, which the build
  // keeps in reach_: r < 0 nowhere, r finite within r of its segment (and
  // inside its box), r infinite anywhere in its box. A tile copy's test
  // takes its coordinates as `spread` more than the record's.
  static LineTest LineTestOf(const StrokeRecord& rec, float& r, double spread = 0.0);
  // Whether, with rounded ends, the steps pass no point outside the box.
  static bool BoxIsSlack(const StrokeRecord& rec);

  // A box that holds every point a record reaches; x0 > x1 when none.
  struct Footprint {
    float x0, y0, x1, y1;
  };
  static constexpr Footprint kNowhere{1.0f, 1.0f, -1.0f, -1.0f};
  static Footprint FootprintOf(const StrokeRecord& rec, float r);
  // A footprint in whole tiles, where the steps of a tileable field take a
  // record: within kTileReach of the origin; x0 > x1 when none.
  struct Span {
    double x0, y0, x1, y1;
  };
  // What rasterising reads of a record or a tile copy: its segment from
  // (sx, sy) along (dx, dy), in the lookup's coordinates, and how far from
  // it the record reaches (as reach_ holds it).
  struct Reach {
    double sx, sy, dx, dy;
    float r;
  };
  static Reach ReachOf(const StrokeRecord& rec, float r);

  // What the records' pass finds for the grid: the bounding box of the
  // footprints, their widths and their heights summed, and how many there are.
  struct Extent {
    Footprint domain;
    double sumW, sumH;
    int32_t reaching;
    void Add(const Footprint& f) {
      domain.x0 = f.x0 < domain.x0 ? f.x0 : domain.x0;
      domain.y0 = f.y0 < domain.y0 ? f.y0 : domain.y0;
      domain.x1 = domain.x1 < f.x1 ? f.x1 : domain.x1;
      domain.y1 = domain.y1 < f.y1 ? f.y1 : domain.y1;
      sumW += static_cast<double>(f.x1) - f.x0;
      sumH += static_cast<double>(f.y1) - f.y0;
      ++reaching;
    }
  };

  void SetGrid(int kx, int ky, const Footprint& domain);
  // The build's passes, in order: per record its line test, slim copy,
  // reach and footprint; the grid, with the count of each cell's list; the
  // lists' starts and entries.
  // A tileable field's build numbers the copies and lists them the same way;
  // `each` calls its argument with every listed item's index, reach and
  // footprint, in order.
  void BuildLists(const StrokeRecord* records, size_t n);
  void BuildTileLists(const StrokeRecord* records, size_t n);
  Extent MeasureRecords(const StrokeRecord* records, size_t n);
  Extent MeasureCopies(const StrokeRecord* records, size_t n);
  template <typename Each>
  size_t ChooseGrid(const Extent& extent, Each each);
  template <typename Each>
  size_t CountLists(size_t cells, Each each);
  template <typename E, typename Each>
  void FillLists(std::vector<E>& items, size_t cells, Each each);
  static const CoverageScans* ScansFor(CoveragePath path);
  // Calls visit(j, i0, i1) for each row j of cells that the record may
  // reach, with the columns i0 to i1 it may reach there.
  template <typename Visit>
  void Rasterise(const Reach& reach, const Footprint& f, Visit&& visit) const;

  CoveragePath path_ = BestCoveragePath();
  const CoverageScans* scans_ = ScansFor(path_);
  int32_t count_ = -1;
  // Grid: cell (i, j) holds the points with floor((x + 1) 2^kx) = originX + i
  // and floor((y + 1) 2^ky) = originY + j, the sums rounded to float; points
  // beyond the grid go to its border cells.
  float scaleX_ = 1.0f, scaleY_ = 1.0f;  // 2^kx, 2^ky
  int32_t originX_ = 0, originY_ = 0;
  float loX_ = 0.0f, hiX_ = 0.0f, loY_ = 0.0f, hiY_ = 0.0f;  // origin, origin + cells - 1
  int32_t cellsX_ = 1, cellsY_ = 1;
  size_t itemCount_ = 0;
  bool denseCells_ = false;
  bool tileable_ = false, wide_ = false;
  size_t copyCount_ = 0;

  std::vector<LineTest> lines_;        // per record, or per tile copy
  std::vector<Slim> slims_;            // per record, or per tile copy
  std::vector<float> reach_;           // per record, for the build
  std::vector<Footprint> footprints_;  // per record, or per tile copy, for the build's passes
  std::vector<uint32_t> cellStart_;    // cells + 1: cell c holds entries [start[c], start[c + 1])
  std::vector<uint16_t> items_;        // record indices, ascending within a cell; spares at the end
  // A tileable index's own: the copies, their records, and where they pass
  // 2^16 the copies' entries (else items_ holds them).
  std::vector<TileCopy> copies_;
  std::vector<uint16_t> copyRecord_;
  std::vector<uint32_t> tileItems_;
};

}  // namespace grazel
