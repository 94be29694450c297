// Benchmark of a whole bake: a 1024 x 1024 colour bake of the unit tile at
// 10000 scratches, four samples a pixel, through the plug-in module loaded
// as the host loads it, on 1, 2, 4, ... threads up to one per core.
// BM_RenderTile/<threads> reports pixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tools/bake.h"
#include "tools/session.h"

namespace {

constexpr int kSize = 1024;

/// The module and one updated map, shared by every run.
struct RenderFixture {
  HostSession session;
  HostPtr<Grazel> map;
  std::string error;

  RenderFixture() {
    error = session.Load(DefaultPluginPath());
    if (!error.empty()) return;
    map = session.NewMap();
    map->pblock->SetValue(param::numScratches, 0, 10000);
    Interval valid = FOREVER;
    map->Update(0, valid);
  }
};

RenderFixture& Fixture() {
  static RenderFixture* f = new RenderFixture();  // lives to the program's end
  return *f;
}

void BM_RenderTile(benchmark::State& state) {
  RenderFixture& f = Fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const BakeSource source{f.map.get(), &f.map->field};
  BakeSettings settings;
  settings.output = BakeOutput::kColor;
  settings.samples = 4;
  Image image;
  for (auto _ : state) {
    Bake(source, settings, kSize, kSize, static_cast<int>(state.range(0)), image);
    benchmark::DoNotOptimize(image.pixels.data());
  }
  state.SetItemsProcessed(state.iterations() * kSize * kSize);
  state.counters["threads"] = static_cast<double>(state.range(0));
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  int n = 1;
  for (; n < cores; n *= 2) b->Arg(n);
  b->Arg(cores > 0 ? cores : 1);
}

BENCHMARK(BM_RenderTile)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
