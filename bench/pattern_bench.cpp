// Benchmarks of the scratch field: generation with its index, and coverage
// per sample by the linear scan and by the index, side by side. Names pair
// up for scripts: BM_Coverage/linear/<count> against BM_Coverage/indexed/<count>;
// BM_CoveragePath/<path>/<count> runs the index on one instruction path,
// BM_CoverageBatch/<count> the batch entry over the same points, and
// BM_CoverageTile/<how>/<count> both over a bake's tile of samples;
// BM_CoverageTileable* the same with tileable on; BM_CoverageDeriv/<how>/
// <count> a bump's four points a sample over the same tile, one at a time
// alone (indexed) or through the cell held from the point before (held).
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "pattern/pattern.h"

using namespace grazel;

namespace {

constexpr float kPi = 3.14159265358979f;

PatternSettings Defaults(int32_t count) {
  PatternSettings s;
  s.numScratches = count;
  return s;
}

// The costliest field the parameters allow at full count: every direction,
// long scratches.
PatternSettings Worst(int32_t count) {
  PatternSettings s = Defaults(count);
  s.minAngle = -kPi;
  s.maxAngle = kPi;
  s.minLength = 0.1f;
  s.maxLength = 1.0f;
  return s;
}

// The same field repeating without seams.
PatternSettings Tileable(PatternSettings s) {
  s.tileable = 1;
  return s;
}

// A fixed set of points spread over the tile, from a seeded sequence.
constexpr size_t kPoints = 4096;
const std::array<Point2, kPoints>& SamplePoints() {
  static const std::array<Point2, kPoints> points = [] {
    std::array<Point2, kPoints> p;
    CrtRandom rng(20240601u);
    auto unit = [&rng] {
      const int32_t hi = rng.Next(), lo = rng.Next();
      return static_cast<float>(hi * 32768 + lo) * (1.0f / 1073741824.0f);
    };
    for (Point2& q : p) {
      q.x = unit();
      q.y = unit();
    }
    return p;
  }();
  return points;
}

// The samples of one 64 x 64 pixel tile of a 1024 x 1024 bake, four to a
// pixel, in the order a bake takes them: the order the host's renders and
// the tool's bakes ask in, where neighbouring samples share cells.
constexpr size_t kTilePoints = 64 * 64 * 4;
const std::vector<Point2>& TilePoints() {
  static const std::vector<Point2> points = [] {
    std::vector<Point2> p;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x)
        for (int k = 0; k < 4; ++k)
          p.emplace_back(
              (384.0f + static_cast<float>(x) + 0.25f + 0.5f * static_cast<float>(k & 1)) / 1024.0f,
              (640.0f + static_cast<float>(y) + 0.25f + 0.5f * static_cast<float>(k >> 1)) /
                  1024.0f);
    return p;
  }();
  return points;
}

std::unique_ptr<ScratchField> Generated(const PatternSettings& s) {
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  return field;
}

// How a benchmark evaluates: the linear scan, the index on the best path
// for this processor, or the index on a given path.
enum class How { kLinear, kIndexed, kScalar, kSse2, kAvx2 };

// One sample per iteration, cycling through the points.
void Coverage(benchmark::State& state, PatternSettings s, How how) {
  const auto field = Generated(s);
  const CoveragePath paths[] = {CoveragePath::kScalar, CoveragePath::kSse2, CoveragePath::kAvx2};
  if (how >= How::kScalar &&
      !field->ForceCoveragePath(paths[static_cast<int>(how) - static_cast<int>(How::kScalar)])) {
    state.SkipWithError("this processor does not run the path");
    return;
  }
  const auto& points = SamplePoints();
  size_t i = 0;
  for (auto _ : state) {
    const Point2 p = points[i];
    i = (i + 1) % kPoints;
    benchmark::DoNotOptimize(how == How::kLinear ? field->EvalCoverageLinear(p.x, p.y)
                                                 : field->EvalCoverage(p.x, p.y));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// All the points in one call of the batch entry per iteration (or one call
// of EvalCoverage per point, `batch` false); items are points, so that the
// time per item compares with the single-point figures.
template <size_t N>
void CoverageOver(benchmark::State& state, PatternSettings s, const Point2* points, bool batch) {
  const auto field = Generated(s);
  std::vector<float> u(N), v(N), out(N);
  for (size_t i = 0; i < N; ++i) {
    u[i] = points[i].x;
    v[i] = points[i].y;
  }
  for (auto _ : state) {
    if (batch) {
      field->EvalCoverageBatch(u.data(), v.data(), out.data(), N);
    } else {
      for (size_t i = 0; i < N; ++i) out[i] = field->EvalCoverage(u[i], v[i]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}
void CoverageBatch(benchmark::State& state, PatternSettings s) {
  CoverageOver<kPoints>(state, s, SamplePoints().data(), true);
}
void CoverageTile(benchmark::State& state, PatternSettings s, bool batch) {
  CoverageOver<kTilePoints>(state, s, TilePoints().data(), batch);
}

// Each sample of the tile's four derivative points, a step of 1/4096 either
// side along u, then along v, as the host's UV generator asks them, one
// call each; a CellLanes a sample where `held`. Items are samples.
void CoverageDeriv(benchmark::State& state, PatternSettings s, bool held) {
  const auto field = Generated(s);
  const std::vector<Point2>& points = TilePoints();
  const float h = 1.0f / 4096.0f;
  for (auto _ : state) {
    float sum = 0.0f;
    for (const Point2& p : points) {
      const Point2 at[4] = {{p.x - h, p.y}, {p.x + h, p.y}, {p.x, p.y - h}, {p.x, p.y + h}};
      CellLanes lanes;
      for (const Point2& q : at)
        sum += held ? field->EvalCoverage(q.x, q.y, lanes) : field->EvalCoverage(q.x, q.y);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points.size()));
}

void Generate(benchmark::State& state, PatternSettings s) {
  const auto field = Generated(s);
  for (auto _ : state) {
    field->GenerateStrokes();
    benchmark::ClobberMemory();
  }
}

void Index(benchmark::State& state, PatternSettings s) {
  const auto field = Generated(s);
  for (auto _ : state) {
    field->IndexStrokes();
    benchmark::ClobberMemory();
  }
}

// What a map's update does to its field: load the settings, regenerate the
// table and its index.
void Update(benchmark::State& state, PatternSettings s) {
  const auto field = Generated(s);
  state.counters["index_bytes"] = static_cast<double>(field->Index().HeapBytes());
  for (auto _ : state) {
    benchmark::DoNotOptimize(s);
    field->settings = s;
    field->GenerateStrokes();
    benchmark::ClobberMemory();
  }
}

void Register() {
  struct Way {
    const char* name;
    How how;
  };
  const Way compared[] = {{"linear/", How::kLinear}, {"indexed/", How::kIndexed}};
  const Way paths[] = {{"scalar/", How::kScalar}, {"sse2/", How::kSse2}, {"avx2/", How::kAvx2}};
  for (int32_t count : {75, 1000, 10000}) {
    const std::string n = std::to_string(count);
    PatternSettings layered = Defaults(count);
    layered.layer = 1;
    for (const Way& w : compared) {
      benchmark::RegisterBenchmark(("BM_Coverage/" + std::string(w.name) + n).c_str(), Coverage,
                                   Defaults(count), w.how);
      benchmark::RegisterBenchmark(("BM_CoverageLayer/" + std::string(w.name) + n).c_str(),
                                   Coverage, layered, w.how);
    }
  }
  // The defaults with tileable on, against BM_Coverage/indexed/<count>,
  // and the batch and a bake's tile against theirs.
  for (int32_t count : {75, 1000, 10000}) {
    const std::string n = std::to_string(count);
    for (const Way& w : compared)
      benchmark::RegisterBenchmark(("BM_CoverageTileable/" + std::string(w.name) + n).c_str(),
                                   Coverage, Tileable(Defaults(count)), w.how);
    benchmark::RegisterBenchmark(("BM_CoverageTileableBatch/" + n).c_str(), CoverageBatch,
                                 Tileable(Defaults(count)));
  }
  for (int32_t count : {75, 10000})
    benchmark::RegisterBenchmark(("BM_CoverageTileableTile/batch/" + std::to_string(count)).c_str(),
                                 CoverageTile, Tileable(Defaults(count)), true);
  PatternSettings worstLayered = Worst(10000);
  worstLayered.layer = 1;
  for (const Way& w : compared) {
    benchmark::RegisterBenchmark(("BM_CoverageWorst/" + std::string(w.name) + "10000").c_str(),
                                 Coverage, Worst(10000), w.how);
    benchmark::RegisterBenchmark(("BM_CoverageWorstLayer/" + std::string(w.name) + "10000").c_str(),
                                 Coverage, worstLayered, w.how);
  }
  // Each path of the index on its own, against the figures above.
  for (const Way& w : paths) {
    for (int32_t count : {75, 1000, 10000})
      benchmark::RegisterBenchmark(
          ("BM_CoveragePath/" + std::string(w.name) + std::to_string(count)).c_str(), Coverage,
          Defaults(count), w.how);
    benchmark::RegisterBenchmark(("BM_CoveragePathWorst/" + std::string(w.name) + "10000").c_str(),
                                 Coverage, Worst(10000), w.how);
  }
  for (int32_t count : {75, 1000, 10000}) {
    benchmark::RegisterBenchmark(("BM_CoverageBatch/" + std::to_string(count)).c_str(),
                                 CoverageBatch, Defaults(count));
  }
  benchmark::RegisterBenchmark("BM_CoverageBatchWorst/10000", CoverageBatch, Worst(10000));
  // A bake's tile of samples, point by point and as one batch.
  for (int32_t count : {75, 10000}) {
    const std::string n = std::to_string(count);
    benchmark::RegisterBenchmark(("BM_CoverageTile/indexed/" + n).c_str(), CoverageTile,
                                 Defaults(count), false);
    benchmark::RegisterBenchmark(("BM_CoverageTile/batch/" + n).c_str(), CoverageTile,
                                 Defaults(count), true);
    benchmark::RegisterBenchmark(("BM_CoverageDeriv/indexed/" + n).c_str(), CoverageDeriv,
                                 Defaults(count), false);
    benchmark::RegisterBenchmark(("BM_CoverageDeriv/held/" + n).c_str(), CoverageDeriv,
                                 Defaults(count), true);
  }
  for (int32_t count : {75, 10000}) {
    const std::string n = std::to_string(count);
    benchmark::RegisterBenchmark(("BM_GenerateStrokes/" + n).c_str(), Generate, Defaults(count));
    benchmark::RegisterBenchmark(("BM_IndexStrokes/" + n).c_str(), Index, Defaults(count));
  }
  benchmark::RegisterBenchmark("BM_IndexStrokesWorst/10000", Index, Worst(10000));
  benchmark::RegisterBenchmark("BM_IndexStrokesTileable/10000", Index, Tileable(Defaults(10000)));
  benchmark::RegisterBenchmark("BM_Update/10000", Update, Defaults(10000));
  benchmark::RegisterBenchmark("BM_UpdateWorst/10000", Update, Worst(10000));
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
