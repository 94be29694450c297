// Baking the unit tile: sample positions, the per-sample evaluation of each
// output, and the tiles shared out among threads.
#include "tools/lib/bake/bake.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "standin/core/sample_context.h"
#include "tools/lib/bake/parallel.h"

namespace grazel {
namespace {

/// Bits of k mirrored about the binary point: 0.b0 b1 b2 ...
double RadicalInverse(uint32_t k) {
  k = (k << 16) | (k >> 16);
  k = ((k & 0x00ff00ffu) << 8) | ((k & 0xff00ff00u) >> 8);
  k = ((k & 0x0f0f0f0fu) << 4) | ((k & 0xf0f0f0f0u) >> 4);
  k = ((k & 0x33333333u) << 2) | ((k & 0xccccccccu) >> 2);
  k = ((k & 0x55555555u) << 1) | ((k & 0xaaaaaaaau) >> 1);
  return static_cast<double>(k) * 0x1p-32;
}

/// The perturbation as a unit normal of the flat tile.
Point3 NormalFromPerturb(Point3 p, float a) { return Normalize(Point3(-a * p.x, -a * p.y, 1.0f)); }

}  // namespace

int OutputChannels(BakeOutput output) {
  switch (output) {
    case BakeOutput::kColor:
      return 4;
    case BakeOutput::kBump:
    case BakeOutput::kNormal:
      return 3;
    case BakeOutput::kMono:
    case BakeOutput::kCoverage:
    case BakeOutput::kHeight:
    case BakeOutput::kMask:
      break;
  }
  return 1;
}

void SampleOffset(int k, int n, double& x, double& y) {
  int m = 0;
  while ((1 << m) < n) ++m;
  x = (k + 0.5) / n;
  y = RadicalInverse(static_cast<uint32_t>(k)) + std::ldexp(1.0, -(m + 1));
}

void SetTileContext(hostrt::SampleContext& sc, float u, float v, float du, float dv) {
  sc.NewPoint();
  sc.SetUVW(1, Point3(u, v, 0.0f), Point3(du, dv, 0.0f));
  sc.SetBumpBasis(1, Point3(1.0f, 0.0f, 0.0f), Point3(0.0f, 1.0f, 0.0f));
  sc.SetPoint(Point3(u, v, 0.0f), Point3(0.0f, 0.0f, 1.0f), Point3(0.0f, 0.0f, -1.0f));
}

void BakeTile(const GrazelMap& source, const BakeSettings& settings,
              std::span<const BakeOutput> outputs, const PixelRect& rect, hostrt::SampleContext& sc,
              Image* images) {
  Texmap& map = source.texmap();
  const IGrazelQuery& pattern = source.query();
  UVGen* uvGen = map.GetTheUVGen();
  const int n = settings.samples;
  const double w = images[0].width, h = images[0].height;
  const float du = static_cast<float>(1.0 / (w * std::sqrt(static_cast<double>(n))));
  const float dv = static_cast<float>(1.0 / (h * std::sqrt(static_cast<double>(n))));
  const float a = settings.bumpAmount;
  // What the samples need, each worked out once for all the outputs.
  bool color = false, mono = false, coverage = false, perturb = false;
  for (const BakeOutput o : outputs) {
    color = color || o == BakeOutput::kColor;
    mono = mono || o == BakeOutput::kMono;
    coverage = coverage || o == BakeOutput::kCoverage || o == BakeOutput::kHeight ||
               o == BakeOutput::kMask;
    perturb = perturb || o == BakeOutput::kBump || o == BakeOutput::kNormal;
  }

  // Sample k of pixel (x, y) of the tile's rows.
  const auto sampleUV = [&](int x, int y, int k, float& u, float& v) {
    double ox, oy;
    SampleOffset(k, n, ox, oy);
    u = static_cast<float>((x + ox) / w);
    v = static_cast<float>((h - y - oy) / h);
  };
  // Coverage goes through the pattern's batch entry, a run of a row's
  // samples at a time in the order they are summed: neighbouring samples
  // share their cells, which the batch reads once for the run. Each value is
  // the single-point answer bit for bit, so the sums are too. The run lives
  // on the stack: a tile allocates nothing.
  constexpr int kRun = 256;
  float runU[kRun], runV[kRun], runCoverage[kRun];
  int runStart = 0, runEnd = 0;  // the row's samples held, as x * n + k from rect.x0
  const int rowSamples = (rect.x1 - rect.x0) * n;
  const auto coverageOf = [&](int y, int index) {
    if (index >= runEnd) {
      runStart = index;
      runEnd = std::min(index + kRun, rowSamples);
      for (int i = runStart; i < runEnd; ++i) {
        float u, v;
        sampleUV(rect.x0 + i / n, y, i % n, u, v);
        SetTileContext(sc, u, v, du, dv);
        Point2 uv, duv;
        uvGen->GetUV(sc, uv, duv);
        runU[i - runStart] = uv.x;
        runV[i - runStart] = uv.y;
      }
      pattern.CoverageBatch(runU, runV, runCoverage, static_cast<size_t>(runEnd - runStart));
    }
    return runCoverage[index - runStart];
  };

  for (int y = rect.y0; y < rect.y1; ++y) {
    runStart = runEnd = 0;
    for (int x = rect.x0; x < rect.x1; ++x) {
      float sums[kBakeOutputCount][4] = {};
      for (int k = 0; k < n; ++k) {
        AColor c(0.0f, 0.0f, 0.0f, 0.0f);
        float m = 0.0f, cov = 0.0f;
        Point3 p(0.0f, 0.0f, 0.0f);
        if (coverage) cov = coverageOf(y, (x - rect.x0) * n + k);
        if (color || mono || perturb) {
          float u, v;
          sampleUV(x, y, k, u, v);
          SetTileContext(sc, u, v, du, dv);
          if (color) c = map.EvalColor(sc);
          if (mono) m = map.EvalMono(sc);
          if (perturb) p = map.EvalNormalPerturb(sc);
        }
        for (size_t i = 0; i < outputs.size(); ++i) {
          float* sum = sums[i];
          switch (outputs[i]) {
            case BakeOutput::kColor:
              sum[0] += c.r, sum[1] += c.g, sum[2] += c.b, sum[3] += c.a;
              break;
            case BakeOutput::kMono:
              sum[0] += m;
              break;
            case BakeOutput::kCoverage:
            case BakeOutput::kHeight:
              sum[0] += cov;
              break;
            case BakeOutput::kMask:
              sum[0] += 1.0f - cov;
              break;
            case BakeOutput::kBump:
              sum[0] += p.x, sum[1] += p.y, sum[2] += p.z;
              break;
            case BakeOutput::kNormal: {
              const Point3 nk = NormalFromPerturb(p, a);
              sum[0] += nk.x, sum[1] += nk.y, sum[2] += nk.z;
              break;
            }
          }
        }
      }

      for (size_t i = 0; i < outputs.size(); ++i) {
        const float* sum = sums[i];
        float* out = images[i].Pixel(x, y);
        if (outputs[i] == BakeOutput::kNormal) {
          Point3 normal = Normalize(Point3(sum[0], sum[1], sum[2]));
          if (settings.flipGreen) normal.y = -normal.y;
          out[0] = normal.x * 0.5f + 0.5f;
          out[1] = normal.y * 0.5f + 0.5f;
          out[2] = normal.z * 0.5f + 0.5f;
        } else {
          for (int ch = 0; ch < images[i].channels; ++ch) out[ch] = sum[ch] / static_cast<float>(n);
        }
      }
    }
  }
}

void BakeTile(const GrazelMap& map, const BakeSettings& settings, const PixelRect& rect,
              hostrt::SampleContext& sc, Image& image) {
  BakeTile(map, settings, std::span<const BakeOutput>(&settings.output, 1), rect, sc, &image);
}

void ForEachTile(const PixelRect& area, int threads, const BakeProgress* progress,
                 const std::function<void(const PixelRect&, hostrt::SampleContext&)>& body,
                 const BakeStop* stop) {
  const int across = (area.x1 - area.x0 + kTileSize - 1) / kTileSize;
  const int down = (area.y1 - area.y0 + kTileSize - 1) / kTileSize;
  const int total = across * down;
  // Every sample writes its thread's context: each on cache lines of its
  // own (two, for the adjacent-line prefetch), or the threads slow each
  // other down.
  struct alignas(128) Context {
    hostrt::SampleContext sc;
  };
  std::vector<Context> contexts(static_cast<size_t>(ThreadCount(threads)));
  std::mutex progressLock;
  int done = 0;
  ParallelFor(total, threads, [&](int i, int worker) {
    if (stop && (*stop)()) return;
    const int x0 = area.x0 + (i % across) * kTileSize, y0 = area.y0 + (i / across) * kTileSize;
    body(PixelRect{x0, y0, std::min(x0 + kTileSize, area.x1), std::min(y0 + kTileSize, area.y1)},
         contexts[static_cast<size_t>(worker)].sc);
    if (progress) {
      const std::lock_guard<std::mutex> lock(progressLock);
      (*progress)(++done, total);
    }
  });
}

void Bake(const GrazelMap& map, const BakeSettings& settings, int width, int height, int threads,
          Image& image, const BakeProgress* progress, const BakeStop* stop) {
  image.Resize(width, height, OutputChannels(settings.output));
  ForEachTile(
      PixelRect{0, 0, width, height}, threads, progress,
      [&](const PixelRect& rect, hostrt::SampleContext& sc) {
        BakeTile(map, settings, rect, sc, image);
      },
      stop);
}

Status BakeInBands(const GrazelMap& map, const BakeSettings& settings,
                   std::span<const BakeOutput> outputs, int width, int height, int threads,
                   const std::function<Status(const Image* bands)>& sink,
                   const BakeProgress* progress) {
  const int across = (width + kTileSize - 1) / kTileSize;
  const int total = across * ((height + kTileSize - 1) / kTileSize);
  std::vector<Image> bands(outputs.size());
  for (int top = 0; top < height; top += kBandRows) {
    const int rows = std::min(kBandRows, height - top);
    for (size_t i = 0; i < outputs.size(); ++i)
      bands[i].ResizeBand(width, height, OutputChannels(outputs[i]), top, rows);
    // The band's tiles count on from those of the bands above.
    const int before = across * (top / kTileSize);
    const BakeProgress bandProgress = [&](int done, int) { (*progress)(before + done, total); };
    ForEachTile(PixelRect{0, top, width, top + rows}, threads, progress ? &bandProgress : nullptr,
                [&](const PixelRect& rect, hostrt::SampleContext& sc) {
                  BakeTile(map, settings, outputs, rect, sc, bands.data());
                });
    if (Status status = sink(bands.data()); !status) return status;
  }
  return {};
}

}  // namespace grazel
