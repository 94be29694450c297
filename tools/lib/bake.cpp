// Baking the unit tile: sample positions, the per-sample evaluation of each
// output, and the tiles shared out among threads.
#include "tools/lib/bake.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tools/lib/parallel.h"
#include "standin/core/sample_context.h"

namespace grazel {
namespace {

/// Bits of k mirrored about the binary point: 0.b0 b1 b2 ...
double RadicalInverse(uint32_t k) {
  // Swaps halves, then bytes, nibbles, pairs and single bits, which reverses all 32. k = 1 becomes
  // 0x80000000, answered as 0.5; k = 3 gives 0.75.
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

// BakeTile writes as many channels as this answers, so an image must be sized by it first, and no
// output may exceed the four sums kept there.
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
      break;
  }
  return 1;
}

// Spreads n samples evenly over the pixel, for k in [0, n) and n at least 1. 2^m is the first
// power of two not below n, and half a step of 2^-m centres y in its stratum. With n = 4 and k =
// 1, m = 2, x = 0.375 and y = 0.5 + 0.125 = 0.625; a single sample falls at (0.5, 0.5).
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

// Writes only the pixels of rect, so threads may share the image as long as their rects do not
// overlap. The context is rewritten for each sample and must belong to one thread.
void BakeTile(const GrazelMap& source, const BakeSettings& settings, const PixelRect& rect,
              hostrt::SampleContext& sc, Image& image) {
  Texmap& map = source.texmap();
  const IGrazelQuery& pattern = source.query();
  UVGen* uvGen = map.GetTheUVGen();
  const int n = settings.samples;
  const double w = image.width, h = image.height;
  // Each sample stands for 1/n of the pixel's area, so its side shrinks by sqrt(n): 512 pixels and
  // 4 samples give 1/1024.
  const float du = static_cast<float>(1.0 / (w * std::sqrt(static_cast<double>(n))));
  const float dv = static_cast<float>(1.0 / (h * std::sqrt(static_cast<double>(n))));
  const float a = settings.bumpAmount;

  for (int y = rect.y0; y < rect.y1; ++y) {
    for (int x = rect.x0; x < rect.x1; ++x) {
      float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      for (int k = 0; k < n; ++k) {
        double ox, oy;
        SampleOffset(k, n, ox, oy);
        const float u = static_cast<float>((x + ox) / w);
        // Image rows run down while v runs up. With h = 4 and oy = 0.5, row 0 gives 0.875 and row
        // 3 gives 0.125.
        const float v = static_cast<float>((h - y - oy) / h);
        SetTileContext(sc, u, v, du, dv);
        switch (settings.output) {
          case BakeOutput::kColor: {
            const AColor c = map.EvalColor(sc);
            sum[0] += c.r, sum[1] += c.g, sum[2] += c.b, sum[3] += c.a;
            break;
          }
          case BakeOutput::kMono:
            sum[0] += map.EvalMono(sc);
            break;
          case BakeOutput::kCoverage:
          case BakeOutput::kHeight: {
            Point2 uv, duv;
            // Coverage is asked of the pattern directly, at the UV the generator makes of the
            // tile's, so the map's own UV settings still apply.
            uvGen->GetUV(sc, uv, duv);
            const float coverage = pattern.Coverage(uv.x, uv.y);
            sum[0] += settings.output == BakeOutput::kHeight ? 1.0f - coverage : coverage;
            break;
          }
          case BakeOutput::kBump: {
            const Point3 p = map.EvalNormalPerturb(sc);
            sum[0] += p.x, sum[1] += p.y, sum[2] += p.z;
            break;
          }
          case BakeOutput::kNormal: {
            // Normalized per sample, so that a steep sample weighs no more in the sum than a flat
            // one.
            const Point3 nk = NormalFromPerturb(map.EvalNormalPerturb(sc), a);
            sum[0] += nk.x, sum[1] += nk.y, sum[2] += nk.z;
            break;
          }
        }
      }

      float* out = image.Pixel(x, y);
      if (settings.output == BakeOutput::kNormal) {
        // Only the sum's direction matters, so it is not divided by n first.
        Point3 normal = Normalize(Point3(sum[0], sum[1], sum[2]));
        if (settings.flipGreen) normal.y = -normal.y;
        // Takes [-1, 1] to [0, 1]: the flat normal (0, 0, 1) is stored as (0.5, 0.5, 1).
        out[0] = normal.x * 0.5f + 0.5f;
        out[1] = normal.y * 0.5f + 0.5f;
        out[2] = normal.z * 0.5f + 0.5f;
      } else {
        for (int c = 0; c < image.channels; ++c) out[c] = sum[c] / static_cast<float>(n);
      }
    }
  }
}

void ForEachTile(int width, int height, int threads, const BakeProgress* progress,
                 const std::function<void(const PixelRect&, hostrt::SampleContext&)>& body,
                 const BakeStop* stop) {
  // Rounds up, so the last column may be narrower; the min below cuts its tiles at the image's
  // edge.
  const int across = (width + kTileSize - 1) / kTileSize;
  const int down = (height + kTileSize - 1) / kTileSize;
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
    // Asked before each tile, so a tile once begun is finished. Skipped tiles leave their pixels
    // unwritten and are not counted as done.
    if (stop && (*stop)()) return;
    const int x0 = (i % across) * kTileSize, y0 = (i / across) * kTileSize;
    body(PixelRect{x0, y0, std::min(x0 + kTileSize, width), std::min(y0 + kTileSize, height)},
         contexts[static_cast<size_t>(worker)].sc);
    if (progress) {
      // Covers the callback as well as the count, so calls come one at a time with rising numbers;
      // a slow callback holds up the other workers.
      const std::lock_guard<std::mutex> lock(progressLock);
      (*progress)(++done, total);
    }
  });
}

void Bake(const GrazelMap& map, const BakeSettings& settings, int width, int height, int threads,
          Image& image, const BakeProgress* progress, const BakeStop* stop) {
  // Sized before any worker starts, because the tiles write straight into the image's pixels.
  image.Resize(width, height, OutputChannels(settings.output));
  ForEachTile(
      width, height, threads, progress,
      [&](const PixelRect& rect, hostrt::SampleContext& sc) {
        BakeTile(map, settings, rect, sc, image);
      },
      stop);
}

}  // namespace grazel
