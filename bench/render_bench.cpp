// Benchmark of a whole bake: a 1024 x 1024 colour bake of the unit tile at
// 10000 scratches, four samples a pixel, through the plug-in module loaded
// as the host loads it, on 1, 2, 4, ... threads up to one per core.
// BM_RenderTile/<threads> reports pixels per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/bake/bake.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/session.h"

namespace {

using namespace grazel;

constexpr int kSize = 1024;

/// The module and one updated map, shared by every run.
struct RenderFixture {
  HostSession session;
  std::optional<GrazelMap> map;
  std::string error;

  RenderFixture() {
    if (Status loaded = session.Load(DefaultPluginPath()); !loaded) {
      error = loaded.message();
      return;
    }
    Expected<GrazelMap> made = session.NewMap();
    std::vector<std::string> warnings;
    Status set = made ? ApplySet(made->texmap(), "numScratches=10000", 0, warnings) : made.status();
    if (!set) {
      error = set.message();
      return;
    }
    map.emplace(std::move(made).value());
    map->Update(0);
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
  BakeSettings settings;
  settings.output = BakeOutput::kColor;
  settings.samples = 4;
  Image image;
  for (auto _ : state) {
    Bake(*f.map, settings, kSize, kSize, static_cast<int>(state.range(0)), image);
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
