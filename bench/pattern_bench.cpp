// Benchmarks of the scratch field: generation with its index, and coverage
// per sample by the linear scan and by the index, side by side. Names pair
// up for scripts: BM_Coverage/linear/<count> against BM_Coverage/indexed/<count>.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>

#include "pattern/pattern.h"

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

std::unique_ptr<ScratchField> Generated(const PatternSettings& s) {
  auto field = std::make_unique<ScratchField>();
  field->settings = s;
  field->GenerateStrokes();
  return field;
}

// One sample per iteration, cycling through the points.
void Coverage(benchmark::State& state, PatternSettings s, bool indexed) {
  const auto field = Generated(s);
  const auto& points = SamplePoints();
  size_t i = 0;
  for (auto _ : state) {
    const Point2 p = points[i];
    i = (i + 1) % kPoints;
    benchmark::DoNotOptimize(indexed ? field->EvalCoverage(p.x, p.y)
                                     : field->EvalCoverageLinear(p.x, p.y));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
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
  for (int32_t count : {75, 1000, 10000}) {
    const std::string n = std::to_string(count);
    for (bool indexed : {false, true}) {
      const std::string how = indexed ? "indexed/" : "linear/";
      PatternSettings layered = Defaults(count);
      layered.layer = 1;
      benchmark::RegisterBenchmark(("BM_Coverage/" + how + n).c_str(), Coverage, Defaults(count),
                                   indexed);
      benchmark::RegisterBenchmark(("BM_CoverageLayer/" + how + n).c_str(), Coverage, layered,
                                   indexed);
    }
  }
  for (bool indexed : {false, true}) {
    const std::string how = indexed ? "indexed/" : "linear/";
    PatternSettings layered = Worst(10000);
    layered.layer = 1;
    benchmark::RegisterBenchmark(("BM_CoverageWorst/" + how + "10000").c_str(), Coverage,
                                 Worst(10000), indexed);
    benchmark::RegisterBenchmark(("BM_CoverageWorstLayer/" + how + "10000").c_str(), Coverage,
                                 layered, indexed);
  }
  for (int32_t count : {75, 10000}) {
    const std::string n = std::to_string(count);
    benchmark::RegisterBenchmark(("BM_GenerateStrokes/" + n).c_str(), Generate, Defaults(count));
    benchmark::RegisterBenchmark(("BM_IndexStrokes/" + n).c_str(), Index, Defaults(count));
  }
  benchmark::RegisterBenchmark("BM_IndexStrokesWorst/10000", Index, Worst(10000));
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
