// The renderer: bakes a map's outputs over the unit UV tile into a float
// image, N stratified samples a pixel, with the image cut into tiles that
// threads share out, each thread with a shading context of its own.
// Evaluation allocates nothing per sample.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/texmap.h"
#include "standin/core/sample_context.h"
#include "tools/lib/bake/parallel.h"
#include "tools/lib/session/session.h"

namespace grazel {

/// What a bake writes per pixel.
enum class BakeOutput {
  kColor,     ///< EvalColor: r, g, b, a
  kMono,      ///< EvalMono
  kCoverage,  ///< the query's coverage at the UV point the UV generator gives
  kHeight,    ///< coverage as a height: 1 unscratched, lower in a groove
  kMask,      ///< 1 - coverage: 0 unscratched, up to 1 where fully scratched
  kBump,      ///< EvalNormalPerturb: x, y, z as the map gives it
  kNormal,    ///< a tangent-space normal map from the perturbation, n x 0.5 + 0.5
};

inline constexpr int kBakeOutputCount = 7;

/// The outputs' names, in the enumeration's order.
inline constexpr std::string_view kBakeOutputNames[kBakeOutputCount] = {
    "color", "mono", "coverage", "height", "mask", "bump", "normal"};

/// An output's name.
inline std::string_view BakeOutputName(BakeOutput output) {
  return kBakeOutputNames[static_cast<int>(output)];
}
/// The output of that name, if there is one.
inline std::optional<BakeOutput> BakeOutputNamed(std::string_view name) {
  for (int i = 0; i < kBakeOutputCount; ++i)
    if (kBakeOutputNames[i] == name) return static_cast<BakeOutput>(i);
  return std::nullopt;
}

/// Floats per pixel: 4 for colour, 3 for bump and normal, 1 for the others.
int OutputChannels(BakeOutput output);

/// A float image, rows from the top, channels interleaved: the whole of a
/// width x height bake, or a band of it that holds rows [top, top + rows).
struct Image {
  int width = 0, height = 0, channels = 0;
  int top = 0, rows = 0;
  std::vector<float> pixels;

  void Resize(int w, int h, int c) { ResizeBand(w, h, c, 0, h); }
  void ResizeBand(int w, int h, int c, int bandTop, int bandRows) {
    width = w, height = h, channels = c, top = bandTop, rows = bandRows;
    pixels.assign(static_cast<size_t>(w) * static_cast<size_t>(rows) * static_cast<size_t>(c),
                  0.0f);
  }
  /// ResizeBand for a bake that writes every pixel: the values it keeps
  /// are left as they were, not cleared.
  void ShapeBand(int w, int h, int c, int bandTop, int bandRows) {
    width = w, height = h, channels = c, top = bandTop, rows = bandRows;
    pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(rows) * static_cast<size_t>(c));
  }
  /// Pixel (x, y) of the bake; y in [top, top + rows).
  float* Pixel(int x, int y) {
    return pixels.data() +
           (static_cast<size_t>(y - top) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
               static_cast<size_t>(channels);
  }
  const float* Pixel(int x, int y) const { return const_cast<Image*>(this)->Pixel(x, y); }
};

/// Pixels [x0, x1) x [y0, y1), rows counted from the top.
struct PixelRect {
  int x0, y0, x1, y1;
};

struct BakeSettings {
  BakeOutput output = BakeOutput::kColor;
  int samples = 4;          ///< per pixel, at least 1
  float bumpAmount = 1.0f;  ///< a in the normal map's formula
  bool flipGreen = false;   ///< DirectX normal maps: y points down the tile
  /// Every sample through the map's three outputs one at a time, as a host
  /// renderer asks them, instead of in runs through the map's query: the
  /// same pixels, slower; for tests and benchmarks of that path.
  bool bySample = false;
};

/// Where sample k of n lies in its pixel, x to the right and y down, both
/// in (0, 1): ((k + 1/2) / n, R(k) + 2^-(m+1)), R(k) the base-2 radical
/// inverse of k (its bits mirrored about the binary point) and 2^m the
/// least power of two not below n. A Hammersley set: for n a power of two
/// every row, every column and every 2^i x 2^(m-i) cell of the pixel's
/// n x n grid holds one sample.
void SampleOffset(int k, int n, double& x, double& y);

/// SetTileContext in two: what every point of the flat tile shares (the
/// bump basis; the normal and view follow with each point), set once for
/// many points, and the point itself (a new point: UVW, filter widths,
/// position, normal, view). Inline: a renderer sets them for every sample.
inline void SetTileFrame(hostrt::SampleContext& sc) {
  sc.SetBumpBasis(1, Point3(1.0f, 0.0f, 0.0f), Point3(0.0f, 1.0f, 0.0f));
}
inline void SetTilePoint(hostrt::SampleContext& sc, float u, float v, float du, float dv) {
  sc.NewPoint();
  sc.SetUVW(1, Point3(u, v, 0.0f), Point3(du, dv, 0.0f));
  sc.SetPoint(Point3(u, v, 0.0f), Point3(0.0f, 0.0f, 1.0f), Point3(0.0f, 0.0f, -1.0f));
}

/// The shading context of a point of the flat tile, z up: a new point with
/// UVW (u, v, 0) and filter widths (du, dv, 0) on map channel 1, bump basis
/// (1, 0, 0), (0, 1, 0), position (u, v, 0), normal (0, 0, 1), view (0, 0, -1).
inline void SetTileContext(hostrt::SampleContext& sc, float u, float v, float du, float dv) {
  SetTileFrame(sc);
  SetTilePoint(sc, u, v, du, dv);
}

/// Bakes the pixels `rect` of `image`, which holds the bake or the band of
/// it that `rect` lies in (OutputChannels channels). Sample k of pixel (x, y) of a W x H
/// image is evaluated at u = (x + ox) / W, v = (H - y - oy) / H (ox, oy from
/// SampleOffset; worked out in double and rounded once) with filter widths
/// du = 1 / (W sqrt(n)), dv = 1 / (H sqrt(n)). A pixel is the mean of its
/// samples, summed in sample order and divided by n; for the normal map each
/// sample's normal is normalize(-a P.x, -a P.y, 1) (P the perturbation, a
/// the bump amount), the pixel's the normalized sum, then green flipped for
/// DirectX, then encoded n x 0.5 + 0.5. Reads the map, already updated to
/// the time baked, only. A map that publishes the query's version 2 bakes
/// in runs of samples through it (a UV generator that does not sample as
/// its outputs' contract says, one sample at a time), giving each sample
/// what its outputs give it one at a time, bit for bit.
void BakeTile(const GrazelMap& map, const BakeSettings& settings, const PixelRect& rect,
              hostrt::SampleContext& sc, Image& image);

/// BakeTile of several outputs at once (settings.output aside; at most one
/// of each), outputs[i]
/// into images[i], each as BakeTile bakes it alone; the work the outputs
/// share (the context, the UV point, the colour, the coverage, the
/// perturbation) is done once a sample. No outputs: nothing is done.
void BakeTile(const GrazelMap& map, const BakeSettings& settings,
              std::span<const BakeOutput> outputs, const PixelRect& rect, hostrt::SampleContext& sc,
              Image* images);

/// Told as tiles finish: tiles done so far and in all; called by one
/// thread at a time.
using BakeProgress = std::function<void(int done, int total)>;

/// Asked before each tile, from any thread: once it answers true, the tiles
/// not yet begun are skipped and the image is left incomplete (a newer
/// request has made it stale).
using BakeStop = std::function<bool()>;

/// Side of the square tiles that threads share out.
inline constexpr int kTileSize = 64;

/// Runs `body` over every tile of `area` (tiles from its top left corner)
/// on the threads of `pool`, each thread with a shading context of its own
/// that it hands to every tile it takes; tiles go out in rows from the top;
/// with `stop`, only while it answers false.
void ForEachTile(const PixelRect& area, ThreadPool& pool, const BakeProgress* progress,
                 const std::function<void(const PixelRect&, hostrt::SampleContext&)>& body,
                 const BakeStop* stop = nullptr);
/// The same on `threads` threads (0: one per core) started for the call.
void ForEachTile(const PixelRect& area, int threads, const BakeProgress* progress,
                 const std::function<void(const PixelRect&, hostrt::SampleContext&)>& body,
                 const BakeStop* stop = nullptr);

/// The whole bake of a width x height image into `image` (resized).
void Bake(const GrazelMap& map, const BakeSettings& settings, int width, int height, int threads,
          Image& image, const BakeProgress* progress = nullptr, const BakeStop* stop = nullptr);

/// The whole bake of several outputs (settings.output aside; at most one of
/// each) into images[i] (resized), each as Bake bakes it alone, in one pass;
/// with `stop`, as ForEachTile. Refused, with nothing done, for no outputs
/// (NoOutputsToBake).
Status Bake(const GrazelMap& map, const BakeSettings& settings, std::span<const BakeOutput> outputs,
            int width, int height, int threads, Image* images, const BakeStop* stop = nullptr);

/// The refusal of a bake of no outputs.
Status NoOutputsToBake();

/// Rows a band of BakeInBands holds (the last band fewer): a multiple of
/// the tile's side, and enough pixels to keep every thread busy.
inline constexpr int kBandRows = 128;

/// The bake of `outputs` (at most one of each) of a width x height image in
/// bands of kBandRows rows from the top on the threads of `pool`, each
/// output's band handed to `sink` (bands[i] for outputs[i]) as soon as it is
/// done, so that the whole image is never held: the sink takes band N, in
/// order and one at a time, on a thread of its own while band N + 1 bakes
/// (the sink may share `pool` out too), so that two bands are held at most.
/// Where that thread cannot be started, the sink takes the band on the
/// calling thread before the next band bakes. Stops at the first band that
/// `sink` refuses; what the sink throws is thrown here. Refused, with
/// nothing done, for no outputs (NoOutputsToBake). `startWriter`
/// starts the sink's thread (for tests: a starter that fails).
Status BakeInBands(const GrazelMap& map, const BakeSettings& settings,
                   std::span<const BakeOutput> outputs, int width, int height, ThreadPool& pool,
                   const std::function<Status(const Image* bands)>& sink,
                   const BakeProgress* progress = nullptr,
                   const ThreadStarter* startWriter = nullptr);

}  // namespace grazel
