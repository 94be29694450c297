// Benchmarks of the bake through the plug-in module loaded as the host
// loads it, at 10000 scratches, four samples a pixel:
// - BM_RenderTile/<threads>: a whole 1024 x 1024 colour bake of the unit
//   tile on 1, 2, 4, ... threads up to one per core, in pixels per second;
// - BM_HostPath/<output>: the path a host renderer takes, one sample at a
//   time on one thread: for every sample of a 256 x 256 patch its shading
//   context set and EvalColor (0), EvalMono (1) or EvalNormalPerturb (2)
//   asked, through the UV generator and the sampler, in samples a second.
//   It uses only what the library had before runs, so that the same file
//   builds against an earlier tree for a comparison in one run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "standin/core/sample_context.h"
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

void BM_HostPath(benchmark::State& state) {
  RenderFixture& f = Fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  constexpr int kSide = 256, kSamples = 4;
  const int output = static_cast<int>(state.range(0));
  Texmap& map = f.map->texmap();
  hostrt::SampleContext sc;
  double offsets[kSamples][2];
  for (int k = 0; k < kSamples; ++k) SampleOffset(k, kSamples, offsets[k][0], offsets[k][1]);
  const float d = 1.0f / (kSize * 2.0f);
  float sum = 0.0f;
  for (auto _ : state) {
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        for (int k = 0; k < kSamples; ++k) {
          SetTileContext(sc, static_cast<float>((x + offsets[k][0]) / kSize),
                         static_cast<float>((kSize - y - offsets[k][1]) / kSize), d, d);
          if (output == 0) sum += map.EvalColor(sc).r;
          if (output == 1) sum += map.EvalMono(sc);
          if (output == 2) sum += map.EvalNormalPerturb(sc).x;
        }
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide * kSamples);
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  int n = 1;
  for (; n < cores; n *= 2) b->Arg(n);
  b->Arg(cores > 0 ? cores : 1);
}

BENCHMARK(BM_RenderTile)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPath)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
