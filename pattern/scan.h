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

// The scans of one lane type, indexed by rounded * 4 + soften * 2 + layer.
template <class V>
constexpr CoverageScans kScans = {
    {ScanCell<V, false, false, false>, ScanCell<V, false, false, true>,
     ScanCell<V, false, true, false>, ScanCell<V, false, true, true>,
     ScanCell<V, true, false, false>, ScanCell<V, true, false, true>,
     ScanCell<V, true, true, false>, ScanCell<V, true, true, true>},
    {ScanPoints<V, false, false, false>, ScanPoints<V, false, false, true>,
     ScanPoints<V, false, true, false>, ScanPoints<V, false, true, true>,
     ScanPoints<V, true, false, false>, ScanPoints<V, true, false, true>,
     ScanPoints<V, true, true, false>, ScanPoints<V, true, true, true>},
};

}  // namespace
}  // namespace grazel
