// The index's scans of every path, by flags: pattern/lanes.h gives the lane
// types, pattern/steps.h the exact steps and the scans of a point,
// pattern/window.h the batch entry's. coverage.cpp instantiates the scalar
// and SSE2 tables; coverage_avx2.cpp includes this inside its AVX2 region
// for the AVX2 table.
#pragma once

#include "pattern/lanes.h"
#include "pattern/pattern.h"
#include "pattern/steps.h"
#include "pattern/window.h"

namespace grazel {

/// The AVX2 path's scans (coverage_avx2.cpp; only where GRAZEL_SSE2).
extern const CoverageScans kAvx2Scans;

namespace {

// The scans of one lane type, indexed by rounded * 4 + soften * 2 + layer:
// over an index of records, then over a tileable one, its entries 16 bits
// wide and 32; then a point's through the cell it holds.
template <class V>
constexpr CoverageScans kScans = {
    {ScanCell<V, Plain, false, false, false>, ScanCell<V, Plain, false, false, true>,
     ScanCell<V, Plain, false, true, false>, ScanCell<V, Plain, false, true, true>,
     ScanCell<V, Plain, true, false, false>, ScanCell<V, Plain, true, false, true>,
     ScanCell<V, Plain, true, true, false>, ScanCell<V, Plain, true, true, true>},
    {ScanPoints<V, Plain, false, false, false>, ScanPoints<V, Plain, false, false, true>,
     ScanPoints<V, Plain, false, true, false>, ScanPoints<V, Plain, false, true, true>,
     ScanPoints<V, Plain, true, false, false>, ScanPoints<V, Plain, true, false, true>,
     ScanPoints<V, Plain, true, true, false>, ScanPoints<V, Plain, true, true, true>},
    {ScanCell<V, Tiled, false, false, false>, ScanCell<V, Tiled, false, false, true>,
     ScanCell<V, Tiled, false, true, false>, ScanCell<V, Tiled, false, true, true>,
     ScanCell<V, Tiled, true, false, false>, ScanCell<V, Tiled, true, false, true>,
     ScanCell<V, Tiled, true, true, false>, ScanCell<V, Tiled, true, true, true>},
    {ScanPoints<V, Tiled, false, false, false>, ScanPoints<V, Tiled, false, false, true>,
     ScanPoints<V, Tiled, false, true, false>, ScanPoints<V, Tiled, false, true, true>,
     ScanPoints<V, Tiled, true, false, false>, ScanPoints<V, Tiled, true, false, true>,
     ScanPoints<V, Tiled, true, true, false>, ScanPoints<V, Tiled, true, true, true>},
    {ScanCell<V, TiledWide, false, false, false>, ScanCell<V, TiledWide, false, false, true>,
     ScanCell<V, TiledWide, false, true, false>, ScanCell<V, TiledWide, false, true, true>,
     ScanCell<V, TiledWide, true, false, false>, ScanCell<V, TiledWide, true, false, true>,
     ScanCell<V, TiledWide, true, true, false>, ScanCell<V, TiledWide, true, true, true>},
    {ScanPoints<V, TiledWide, false, false, false>, ScanPoints<V, TiledWide, false, false, true>,
     ScanPoints<V, TiledWide, false, true, false>, ScanPoints<V, TiledWide, false, true, true>,
     ScanPoints<V, TiledWide, true, false, false>, ScanPoints<V, TiledWide, true, false, true>,
     ScanPoints<V, TiledWide, true, true, false>, ScanPoints<V, TiledWide, true, true, true>},
    {ScanHeld<V, false, false, false>, ScanHeld<V, false, false, true>,
     ScanHeld<V, false, true, false>, ScanHeld<V, false, true, true>,
     ScanHeld<V, true, false, false>, ScanHeld<V, true, false, true>,
     ScanHeld<V, true, true, false>, ScanHeld<V, true, true, true>},
};

}  // namespace
}  // namespace grazel
