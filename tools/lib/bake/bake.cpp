// Baking the unit tile: sample positions, the per-sample evaluation of each
// output, and the tiles shared out among threads.
#include "tools/lib/bake/bake.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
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

namespace {

/// What a tile's samples share: the image's size, the footprint, the
/// offsets of the samples in their pixel (worked out once a tile, as far as
/// the table goes), and which per-sample values the outputs need.
struct TilePlan {
  static constexpr int kTable = 256;  // offsets held; later ones are worked out when asked
  int n;
  double w, h;
  float du, dv, a;
  double ox[kTable], oy[kTable];
  bool color = false, mono = false, coverage = false, perturb = false;

  TilePlan(const BakeSettings& settings, const Image& image, std::span<const BakeOutput> outputs)
      : n(settings.samples), w(image.width), h(image.height), a(settings.bumpAmount) {
    du = static_cast<float>(1.0 / (w * std::sqrt(static_cast<double>(n))));
    dv = static_cast<float>(1.0 / (h * std::sqrt(static_cast<double>(n))));
    for (int k = 0; k < std::min(n, kTable); ++k) SampleOffset(k, n, ox[k], oy[k]);
    for (const BakeOutput o : outputs) {
      color = color || o == BakeOutput::kColor;
      mono = mono || o == BakeOutput::kMono;
      coverage = coverage || o == BakeOutput::kCoverage || o == BakeOutput::kHeight ||
                 o == BakeOutput::kMask;
      perturb = perturb || o == BakeOutput::kBump || o == BakeOutput::kNormal;
    }
  }

  /// The tile-UV of sample k of pixel (x, y), worked out in double and
  /// rounded once.
  void SampleUV(int x, int y, int k, float& u, float& v) const {
    u = SampleU(x, k);
    v = SampleV(y, k);
  }
  float SampleU(int x, int k) const {
    return static_cast<float>((x + (k < kTable ? ox[k] : Offset(k).first)) / w);
  }
  float SampleV(int y, int k) const {
    return static_cast<float>((h - y - (k < kTable ? oy[k] : Offset(k).second)) / h);
  }

 private:
  std::pair<double, double> Offset(int k) const {
    std::pair<double, double> o;
    SampleOffset(k, n, o.first, o.second);
    return o;
  }
};

/// The tile-UV of a tile's samples, each worked out once (as
/// TilePlan::SampleUV does) where a table holds them: u by column and
/// sample, v by sample for the row at hand. Two divisions in double a
/// sample cost about a tenth of a colour bake.
class TileUV {
 public:
  static constexpr int kMost = 2048;  // u values held: 64 columns of 32 samples

  TileUV(const TilePlan& plan, const PixelRect& rect)
      : plan_(plan),
        x0_(rect.x0),
        n_(plan.n),
        held_((rect.x1 - rect.x0) * plan.n <= kMost && plan.n <= kMost / kTileSize) {
    if (!held_) return;
    for (int x = rect.x0; x < rect.x1; ++x)
      for (int k = 0; k < n_; ++k) u_[(x - x0_) * n_ + k] = plan.SampleU(x, k);
  }
  /// From now on the samples of row y.
  void Row(int y) {
    y_ = y;
    if (held_)
      for (int k = 0; k < n_; ++k) v_[k] = plan_.SampleV(y, k);
  }
  /// Samples first to first + count - 1 of the row's (sample i in column
  /// x0 + i / n, sample i % n of its pixel) into u[], v[].
  void Get(int first, int count, float* u, float* v) const {
    if (!held_) {
      for (int i = 0; i < count; ++i)
        plan_.SampleUV(x0_ + (first + i) / n_, y_, (first + i) % n_, u[i], v[i]);
      return;
    }
    for (int i = 0, k = first % n_; i < count; ++i) {
      u[i] = u_[first + i], v[i] = v_[k];
      if (++k == n_) k = 0;
    }
  }

 private:
  const TilePlan& plan_;
  int x0_, n_, y_ = 0;
  bool held_;
  float u_[kMost], v_[kMost / kTileSize];  // v: a pixel's samples, held where u is
};

/// Samples that a run holds: the runs hand the map this many at once, and
/// the pixels are summed from them.
constexpr int kRun = 128;

/// What a run's samples give the outputs, each array read only where an
/// output needs it.
struct RunValues {
  AColor colors[kRun];
  float monos[kRun], coverage[kRun];
  Point3 perturbs[kRun];
};

/// Sums each pixel's samples for each output, in sample order, a run at a
/// time, and writes a pixel once its last sample is in (a pixel's samples
/// may straddle runs).
class PixelSums {
 public:
  PixelSums(const BakeSettings& settings, std::span<const BakeOutput> outputs, Image* images)
      : settings_(settings), outputs_(outputs), images_(images) {}

  /// Samples [0, count) of `run`, row sample first + i of row y from x0.
  void Add(const RunValues& run, int first, int count, int x0, int y) {
    for (size_t o = 0; o < outputs_.size(); ++o) {
      switch (outputs_[o]) {
        case BakeOutput::kColor:
          Fold<4>(o, first, count, x0, y, [&](int i, float* sum) {
            const AColor& c = run.colors[i];
            sum[0] += c.r, sum[1] += c.g, sum[2] += c.b, sum[3] += c.a;
          });
          break;
        case BakeOutput::kMono:
          Fold<1>(o, first, count, x0, y, [&](int i, float* sum) { sum[0] += run.monos[i]; });
          break;
        case BakeOutput::kCoverage:
        case BakeOutput::kHeight:
          Fold<1>(o, first, count, x0, y, [&](int i, float* sum) { sum[0] += run.coverage[i]; });
          break;
        case BakeOutput::kMask:
          Fold<1>(o, first, count, x0, y,
                  [&](int i, float* sum) { sum[0] += 1.0f - run.coverage[i]; });
          break;
        case BakeOutput::kBump:
          Fold<3>(o, first, count, x0, y, [&](int i, float* sum) {
            const Point3& p = run.perturbs[i];
            sum[0] += p.x, sum[1] += p.y, sum[2] += p.z;
          });
          break;
        case BakeOutput::kNormal:
          Fold<3>(o, first, count, x0, y, [&](int i, float* sum) {
            const Point3 nk = NormalFromPerturb(run.perturbs[i], settings_.bumpAmount);
            sum[0] += nk.x, sum[1] += nk.y, sum[2] += nk.z;
          });
          break;
      }
    }
  }

 private:
  /// Adds each sample with `add`, writing the pixels whose last sample it
  /// is. The sums are held in locals across the run (the pixels written
  /// might alias members, as far as the compiler knows), and kept for the
  /// next run where a pixel straddles the two.
  template <int kChannels, typename AddSample>
  void Fold(size_t o, int first, int count, int x0, int y, AddSample add) {
    const int n = settings_.samples;
    float sum[kChannels];
    for (int ch = 0; ch < kChannels; ++ch) sum[ch] = sums_[o][ch];
    int x = x0 + first / n, k = first % n;
    for (int i = 0; i < count; ++i) {
      add(i, sum);
      if (++k < n) continue;
      Write<kChannels>(o, x, y, sum);
      k = 0, ++x;
    }
    for (int ch = 0; ch < kChannels; ++ch) sums_[o][ch] = sum[ch];
  }

  /// Writes pixel (x, y) of output o from its sums, which start again.
  template <int kChannels>
  void Write(size_t o, int x, int y, float* sum) {
    float* out = images_[o].Pixel(x, y);
    if constexpr (kChannels == 3) {
      if (outputs_[o] == BakeOutput::kNormal) {
        Point3 normal = Normalize(Point3(sum[0], sum[1], sum[2]));
        if (settings_.flipGreen) normal.y = -normal.y;
        out[0] = normal.x * 0.5f + 0.5f;
        out[1] = normal.y * 0.5f + 0.5f;
        out[2] = normal.z * 0.5f + 0.5f;
        for (int ch = 0; ch < kChannels; ++ch) sum[ch] = 0.0f;
        return;
      }
    }
    const float n = static_cast<float>(settings_.samples);
    for (int ch = 0; ch < kChannels; ++ch) out[ch] = sum[ch] / n;
    for (int ch = 0; ch < kChannels; ++ch) sum[ch] = 0.0f;
  }

  const BakeSettings& settings_;
  std::span<const BakeOutput> outputs_;
  Image* images_;
  float sums_[kBakeOutputCount][4] = {};
};

/// The map's version 2 query, where it publishes it.
const IGrazelQuery2* RunQueryOf(Texmap& map) {
  BaseInterface* found = map.GetInterface(kGrazelQuery2ID);
  if (!found || found->GetID() != kGrazelQuery2ID) return nullptr;
  const auto* query = static_cast<const IGrazelQuery2*>(found);
  return query->Version() == kGrazelQuery2Version ? query : nullptr;
}

/// Every sample through the map's outputs one at a time, as a host renderer
/// asks them: the reference that the runs are held to, and the way for a
/// map without the query's version 2.
void BakeTileBySample(const GrazelMap& source, const BakeSettings& settings,
                      std::span<const BakeOutput> outputs, const PixelRect& rect,
                      hostrt::SampleContext& sc, Image* images) {
  Texmap& map = source.texmap();
  UVGen* uvGen = map.GetTheUVGen();
  const TilePlan plan(settings, images[0], outputs);
  PixelSums sums(settings, outputs, images);
  SetTileFrame(sc);
  // Coverage goes through the pattern's batch entry, a run of a row's
  // samples at a time in the order they are summed: neighbouring samples
  // share their cells, which the batch reads once for the run. Each value is
  // the single-point answer bit for bit, so the sums are too.
  float runU[kRun], runV[kRun];
  RunValues run;
  const int n = plan.n, rowSamples = (rect.x1 - rect.x0) * n;
  for (int y = rect.y0; y < rect.y1; ++y) {
    for (int first = 0; first < rowSamples; first += kRun) {
      const int count = std::min(kRun, rowSamples - first);
      if (plan.coverage) {
        for (int i = 0; i < count; ++i) {
          float u, v;
          plan.SampleUV(rect.x0 + (first + i) / n, y, (first + i) % n, u, v);
          SetTilePoint(sc, u, v, plan.du, plan.dv);
          Point2 uv, duv;
          uvGen->GetUV(sc, uv, duv);
          runU[i] = uv.x, runV[i] = uv.y;
        }
        source.query().CoverageBatch(runU, runV, run.coverage, static_cast<size_t>(count));
      }
      if (plan.color || plan.mono || plan.perturb) {
        for (int i = 0; i < count; ++i) {
          float u, v;
          plan.SampleUV(rect.x0 + (first + i) / n, y, (first + i) % n, u, v);
          SetTilePoint(sc, u, v, plan.du, plan.dv);
          if (plan.color) run.colors[i] = map.EvalColor(sc);
          if (plan.mono) run.monos[i] = map.EvalMono(sc);
          if (plan.perturb) run.perturbs[i] = map.EvalNormalPerturb(sc);
        }
      }
      sums.Add(run, first, count, rect.x0, y);
    }
  }
}

/// A sampler that answers nothing itself: it records where the UV generator
/// asks it, so that the map answers the whole run at once. Its colour is a
/// mark that a generator handing the sampler's colour on returns as it is.
class PointRecorder final : public MapSampler {
 public:
  static constexpr AColor kMark{0.25f, 0.5f, 0.75f, 0.125f};

  /// Records into u[], v[] from now on, at most `capacity` points.
  void Start(float* u, float* v, int capacity) {
    u_ = u, v_ = v, capacity_ = capacity, count_ = 0, colors_ = 0, monos_ = 0;
  }
  int Count() const { return count_; }
  /// Whether the generator asked only the colour entries, once, and
  /// answered the mark.
  bool OneColor(const AColor& answer) const {
    return count_ == 1 && monos_ == 0 && SameBits(answer, kMark);
  }
  AColor Sample(ShadeContext&, float u, float v) override { return Color(u, v); }
  AColor SampleFilter(ShadeContext&, float u, float v, float, float) override {
    return Color(u, v);
  }
  float SampleMono(ShadeContext&, float u, float v) override { return Mono(u, v); }
  float SampleMonoFilter(ShadeContext&, float u, float v, float, float) override {
    return Mono(u, v);
  }

  static bool SameBits(const AColor& a, const AColor& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }

 private:
  void Record(float u, float v) {
    if (count_ < capacity_) u_[count_] = u, v_[count_] = v;
    ++count_;
  }
  AColor Color(float u, float v) {
    Record(u, v), ++colors_;
    return kMark;
  }
  float Mono(float u, float v) {
    Record(u, v), ++monos_;
    return 0.0f;
  }

  float *u_ = nullptr, *v_ = nullptr;
  int capacity_ = 0, count_ = 0, colors_ = 0, monos_ = 0;
};

/// Points that a sample's bump may ask the sampler for in a run (the
/// host's generator asks four: two along each axis); a sample whose
/// generator asks more is evaluated alone.
constexpr int kDerivPoints = 4;

/// A sampler that answers the UV generator's mono entries with the values
/// the map gave for the points expected, in order, as long as the generator
/// asks exactly those, and 0 once it strays; it records every point asked
/// (at most `capacity`), so that a sample that strayed can be asked again
/// with the map's values at the points it did ask. With none expected it
/// records where the generator samples.
class MonoReplay final : public MapSampler {
 public:
  void Start(const float* u, const float* v, const float* mono, int count, float* askedU,
             float* askedV, int capacity) {
    u_ = u, v_ = v, mono_ = mono, count_ = count, next_ = 0, strayed_ = false, colors_ = false;
    askedU_ = askedU, askedV_ = askedV, capacity_ = capacity, asked_ = 0;
  }
  /// Whether the generator asked exactly the expected points, in order.
  bool Followed() const { return !strayed_ && next_ == count_; }
  /// Whether it asked only the mono entries, within the capacity.
  bool OnlyMonos() const { return !colors_ && Asked() <= capacity_; }
  /// Points asked (recorded: the expected ones it followed, then the rest).
  int Asked() const { return strayed_ ? asked_ : next_; }

  AColor Sample(ShadeContext&, float, float) override { return Color(); }
  AColor SampleFilter(ShadeContext&, float, float, float, float) override { return Color(); }
  float SampleMono(ShadeContext&, float u, float v) override { return Next(u, v); }
  float SampleMonoFilter(ShadeContext&, float u, float v, float, float) override {
    return Next(u, v);
  }

 private:
  static bool Same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
  float Next(float u, float v) {
    if (!strayed_ && next_ < count_ && Same(u, u_[next_]) && Same(v, v_[next_]))
      return mono_[next_++];
    Stray();
    if (asked_ < capacity_) askedU_[asked_] = u, askedV_[asked_] = v;
    ++asked_;
    return 0.0f;
  }
  AColor Color() {
    Stray();
    colors_ = true;
    return AColor(0.0f, 0.0f, 0.0f, 0.0f);
  }
  /// From the first point off the way on, every point asked is recorded:
  /// those it followed before are the expected ones.
  void Stray() {
    if (strayed_) return;
    strayed_ = true;
    asked_ = next_;
    for (int j = 0; j < std::min(next_, capacity_); ++j) askedU_[j] = u_[j], askedV_[j] = v_[j];
  }

  const float *u_ = nullptr, *v_ = nullptr, *mono_ = nullptr;
  int count_ = 0, next_ = 0;
  bool strayed_ = false, colors_ = false;
  float *askedU_ = nullptr, *askedV_ = nullptr;
  int capacity_ = 0, asked_ = 0;
};

/// Where the UV generator's derivative samples a sample's mono value,
/// foreseen from a sample it was seen to ask: the same offsets from the
/// sample's tile-UV. The foresight is only a guess: the generator is asked
/// each sample's slopes with the map's values at the points foreseen, and a
/// sample whose generator asks other points is asked again with the values
/// at those (MonoReplay), so that every slope is the generator's own from
/// the map's own values. A guess right saves the generator's first pass
/// over the sample, which only finds the points; where the guesses miss
/// (the generator's step not a power of two, a turned or tiled map), the
/// tile stops guessing.
class DerivPoints {
 public:
  bool Foreseeing() const { return points_ > 0 && !given_up_; }

  /// Learns the offsets of the `n` points (u[j], v[j]) asked for the sample
  /// at tile-UV (tu, tv), unless already learnt or given up.
  void Learn(float tu, float tv, const float* u, const float* v, int n) {
    if (points_ > 0 || given_up_ || n <= 0) return;
    for (int j = 0; j < n; ++j) du_[j] = u[j] - tu, dv_[j] = v[j] - tv;
    points_ = n;
  }

  /// The points foreseen for the sample at (tu, tv) into u[], v[]: how many.
  int Foresee(float tu, float tv, float* u, float* v) const {
    for (int j = 0; j < points_; ++j) u[j] = tu + du_[j], v[j] = tv + dv_[j];
    return points_;
  }

  /// After a run of `count` samples foreseen, `missed` of them wrongly:
  /// more than one in eight, and the tile records from then on.
  void Judge(int missed, int count) {
    if (8 * missed > count) given_up_ = true;
  }

 private:
  float du_[kDerivPoints], dv_[kDerivPoints];
  int points_ = 0;
  bool given_up_ = false;
};

/// The samples of a run and their shading contexts, as the map asks for them.
class RunContexts final : public QueryContexts {
 public:
  RunContexts(hostrt::SampleContext& sc, const TilePlan& plan, const float* u, const float* v)
      : sc_(sc), plan_(plan), u_(u), v_(v) {}
  ShadeContext& Sample(size_t i) override { return At(static_cast<int>(i)); }
  hostrt::SampleContext& At(int i) {
    SetTilePoint(sc_, u_[i], v_[i], plan_.du, plan_.dv);
    return sc_;
  }

 private:
  hostrt::SampleContext& sc_;
  const TilePlan& plan_;
  const float *u_, *v_;
};

/// The tile in runs of samples through the map's version 2 query: each
/// sample's context set up and the UV generator asked where it samples, as
/// the outputs would ask it, then the map asked for the whole run. A sample
/// that the generator does not sample as the runs expect (a point outside a
/// tile shown once, more points than kDerivPoints) takes the outputs one at
/// a time.
void BakeTileInRuns(const GrazelMap& source, const IGrazelQuery2& runs,
                    const BakeSettings& settings, std::span<const BakeOutput> outputs,
                    const PixelRect& rect, hostrt::SampleContext& sc, Image* images) {
  Texmap& map = source.texmap();
  UVGen* uvGen = map.GetTheUVGen();
  const TilePlan plan(settings, images[0], outputs);
  PixelSums sums(settings, outputs, images);
  SetTileFrame(sc);
  const bool shade = plan.color || plan.mono;
  const bool subMaps = plan.perturb && runs.SubMapsActive();

  // The run's samples: their tile-UV, what the UV generator gives for them,
  // and what the map answers. All on the stack: a tile allocates nothing.
  float tu[kRun], tv[kRun];
  RunValues run;
  AColor* const colors = run.colors;
  float* const monos = run.monos;
  Point3* const perturbs = run.perturbs;
  float cu[kRun], cv[kRun];                                // coverage
  float pu[kRun], pv[kRun];                                // colour and mono
  uint32_t ps[kRun];                                       //   their samples
  Point3 dPdu[kRun], dPdv[kRun];                           // bump
  Point2 deriv[kRun], uv[kRun];                            //
  float du[kRun * kDerivPoints], dv[kRun * kDerivPoints];  //   EvalDeriv's points
  float dm[kRun * kDerivPoints];                           //   and their mono values
  uint32_t ds[kRun * kDerivPoints];                        //   and samples
  int dFirst[kRun + 1];                                    //   each sample's first
  bool foreseen[kRun];                                     //   points foreseen
  float mu[kRun * kDerivPoints], mv[kRun * kDerivPoints];  // the points asked where
  float mm[kRun * kDerivPoints];                           //   the foresight missed
  uint32_t ms[kRun * kDerivPoints];                        //
  int mFirst[kRun + 1], missed[kRun];                      //
  bool alone[kRun];                                        // outside the runs
  PointRecorder recorder;
  MonoReplay replay;
  DerivPoints foresight;
  RunContexts contexts(sc, plan, tu, tv);

  TileUV uvs(plan, rect);
  const int rowSamples = (rect.x1 - rect.x0) * plan.n;
  for (int y = rect.y0; y < rect.y1; ++y) {
    uvs.Row(y);
    for (int first = 0; first < rowSamples; first += kRun) {
      const int count = std::min(kRun, rowSamples - first);
      uvs.Get(first, count, tu, tv);

      // Where the UV generator asks the sampler, sample by sample.
      int points = 0, dPoints = 0;
      for (int i = 0; i < count; ++i) {
        alone[i] = false;
        ShadeContext& at = contexts.At(i);
        if (plan.coverage) {
          Point2 p, duv;
          uvGen->GetUV(at, p, duv);
          cu[i] = p.x, cv[i] = p.y;
        }
        if (shade) {
          recorder.Start(pu + points, pv + points, 1);
          const AColor answer = uvGen->EvalUVMap(at, &recorder, TRUE);
          if (recorder.OneColor(answer))
            ps[points++] = static_cast<uint32_t>(i);
          else
            alone[i] = true;
        }
        dFirst[i] = dPoints;
        if (plan.perturb) {
          uvGen->GetBumpDP(at, dPdu[i], dPdv[i]);
          int asked;
          foreseen[i] = foresight.Foreseeing();
          if (foreseen[i]) {
            asked = foresight.Foresee(tu[i], tv[i], du + dPoints, dv + dPoints);
          } else {
            // Where the generator samples, found by asking it once with no
            // values (its slopes are asked again below, with the map's).
            replay.Start(nullptr, nullptr, nullptr, 0, du + dPoints, dv + dPoints, kDerivPoints);
            (void)uvGen->EvalDeriv(at, &replay, TRUE);
            asked = replay.OnlyMonos() ? replay.Asked() : -1;
            if (asked >= 0) foresight.Learn(tu[i], tv[i], du + dPoints, dv + dPoints, asked);
          }
          if (asked >= 0) {
            for (int j = 0; j < asked; ++j) ds[dPoints++] = static_cast<uint32_t>(i);
          } else {
            alone[i] = true;
          }
          if (subMaps) {
            Point2 duv;
            uvGen->GetUV(at, uv[i], duv);
          }
        }
      }
      dFirst[count] = dPoints;

      // The map's answers for the whole run.
      if (plan.coverage) runs.CoverageBatch(cu, cv, run.coverage, static_cast<size_t>(count));
      if (shade && points) {
        runs.Shade(QueryPoints{pu, pv, ps, static_cast<size_t>(points)}, contexts,
                   plan.color ? colors : nullptr, plan.mono ? monos : nullptr);
        // Scatter from the points to their samples, from the last down, so
        // that no point is overwritten before it is read (ps[j] >= j).
        for (int j = points - 1; j >= 0; --j) {
          if (plan.color) colors[ps[j]] = colors[j];
          if (plan.mono) monos[ps[j]] = monos[j];
        }
      }
      if (plan.perturb) {
        if (dPoints)
          runs.SampleMonos(QueryPoints{du, dv, ds, static_cast<size_t>(dPoints)}, contexts, dm);
        // The generator's slopes, from the map's mono values; a sample whose
        // points were foreseen wrongly is asked again with the values at
        // the points it asked.
        int misses = 0, foreseeings = 0, mPoints = 0;
        for (int i = 0; i < count; ++i) {
          if (alone[i]) continue;
          ShadeContext& at = contexts.At(i);
          replay.Start(du + dFirst[i], dv + dFirst[i], dm + dFirst[i], dFirst[i + 1] - dFirst[i],
                       mu + mPoints, mv + mPoints, kDerivPoints);
          deriv[i] = uvGen->EvalDeriv(at, &replay, TRUE);
          foreseeings += foreseen[i];
          if (replay.Followed()) continue;
          if (!foreseen[i] || !replay.OnlyMonos()) {
            alone[i] = true;
            continue;
          }
          mFirst[misses] = mPoints;
          for (int j = 0; j < replay.Asked(); ++j) ms[mPoints++] = static_cast<uint32_t>(i);
          missed[misses++] = i;
        }
        mFirst[misses] = mPoints;
        if (foreseeings) foresight.Judge(misses, foreseeings);
        if (mPoints)
          runs.SampleMonos(QueryPoints{mu, mv, ms, static_cast<size_t>(mPoints)}, contexts, mm);
        for (int k = 0; k < misses; ++k) {
          const int i = missed[k];
          ShadeContext& at = contexts.At(i);
          replay.Start(mu + mFirst[k], mv + mFirst[k], mm + mFirst[k], mFirst[k + 1] - mFirst[k],
                       nullptr, nullptr, 0);
          deriv[i] = uvGen->EvalDeriv(at, &replay, TRUE);
          alone[i] = !replay.Followed();
        }
        runs.NormalPerturbs(QueryBumps{dPdu, dPdv, deriv, uv, static_cast<size_t>(count)}, contexts,
                            perturbs);
      }

      // The samples outside the runs, one output at a time.
      for (int i = 0; i < count; ++i) {
        if (!alone[i]) continue;
        ShadeContext& at = contexts.At(i);
        if (plan.color) colors[i] = map.EvalColor(at);
        if (plan.mono) monos[i] = map.EvalMono(at);
        if (plan.perturb) perturbs[i] = map.EvalNormalPerturb(at);
      }

      sums.Add(run, first, count, rect.x0, y);
    }
  }
}

}  // namespace

void BakeTile(const GrazelMap& source, const BakeSettings& settings,
              std::span<const BakeOutput> outputs, const PixelRect& rect, hostrt::SampleContext& sc,
              Image* images) {
  // (A tile's plan is laid out on the first output's image.)
  if (outputs.empty()) return;
  const IGrazelQuery2* runs = settings.bySample ? nullptr : RunQueryOf(source.texmap());
  if (runs)
    BakeTileInRuns(source, *runs, settings, outputs, rect, sc, images);
  else
    BakeTileBySample(source, settings, outputs, rect, sc, images);
}

void BakeTile(const GrazelMap& map, const BakeSettings& settings, const PixelRect& rect,
              hostrt::SampleContext& sc, Image& image) {
  BakeTile(map, settings, std::span<const BakeOutput>(&settings.output, 1), rect, sc, &image);
}

void ForEachTile(const PixelRect& area, ThreadPool& pool, const BakeProgress* progress,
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
  std::vector<Context> contexts(static_cast<size_t>(pool.Threads()));
  std::mutex progressLock;
  int done = 0;
  pool.For(total, [&](int i, int worker) {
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

void ForEachTile(const PixelRect& area, int threads, const BakeProgress* progress,
                 const std::function<void(const PixelRect&, hostrt::SampleContext&)>& body,
                 const BakeStop* stop) {
  const int tiles = ((area.x1 - area.x0 + kTileSize - 1) / kTileSize) *
                    ((area.y1 - area.y0 + kTileSize - 1) / kTileSize);
  ThreadPool pool(std::min(ThreadCount(threads), std::max(tiles, 1)));
  ForEachTile(area, pool, progress, body, stop);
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

Status NoOutputsToBake() { return Status::Fail("a bake needs at least one output"); }

Status Bake(const GrazelMap& map, const BakeSettings& settings, std::span<const BakeOutput> outputs,
            int width, int height, int threads, Image* images, const BakeStop* stop) {
  if (outputs.empty()) return NoOutputsToBake();
  for (size_t i = 0; i < outputs.size(); ++i)
    images[i].Resize(width, height, OutputChannels(outputs[i]));
  ForEachTile(
      PixelRect{0, 0, width, height}, threads, nullptr,
      [&](const PixelRect& rect, hostrt::SampleContext& sc) {
        BakeTile(map, settings, outputs, rect, sc, images);
      },
      stop);
  return {};
}

Status BakeInBands(const GrazelMap& map, const BakeSettings& settings,
                   std::span<const BakeOutput> outputs, int width, int height, ThreadPool& pool,
                   const std::function<Status(const Image* bands)>& sink,
                   const BakeProgress* progress, const ThreadStarter* startWriter) {
  if (outputs.empty()) return NoOutputsToBake();
  const int across = (width + kTileSize - 1) / kTileSize;
  const int total = across * ((height + kTileSize - 1) / kTileSize);
  // Two sets of bands: the sink takes one on a thread of its own while the
  // bake fills the other. What the sink throws is thrown here.
  std::vector<Image> bands[2] = {std::vector<Image>(outputs.size()),
                                 std::vector<Image>(outputs.size())};
  Status sunk;
  std::exception_ptr thrown;
  struct Sink {
    std::thread thread;
    ~Sink() { Join(); }
    void Join() {
      if (thread.joinable()) thread.join();
    }
  } running;
  for (int top = 0, b = 0; top < height; top += kBandRows, ++b) {
    std::vector<Image>& band = bands[b % 2];
    const int rows = std::min(kBandRows, height - top);
    // The bake writes every pixel of the band: the buffer of two bands
    // before is taken as it is (clearing it cost a 16 MB write a band, at
    // 8192 wide in colour, on the thread that hands the bands out).
    for (size_t i = 0; i < outputs.size(); ++i)
      band[i].ShapeBand(width, height, OutputChannels(outputs[i]), top, rows);
    // The band's tiles count on from those of the bands above.
    const int before = across * (top / kTileSize);
    const BakeProgress bandProgress = [&](int done, int) { (*progress)(before + done, total); };
    ForEachTile(PixelRect{0, top, width, top + rows}, pool, progress ? &bandProgress : nullptr,
                [&](const PixelRect& rect, hostrt::SampleContext& sc) {
                  BakeTile(map, settings, outputs, rect, sc, band.data());
                });
    running.Join();
    if (thrown) std::rethrow_exception(thrown);
    if (!sunk) return sunk;
    const auto write = [&sink, &sunk, &thrown, &band]() noexcept {
      try {
        sunk = sink(band.data());
      } catch (...) {
        thrown = std::current_exception();
      }
    };
    // Without a thread of its own (none left, or no memory for one) the
    // band is written here, before the next bakes: slower, the same bytes.
    try {
      running.thread = startWriter ? (*startWriter)(write) : std::thread(write);
    } catch (...) {
    }
    if (!running.thread.joinable()) write();
  }
  running.Join();
  if (thrown) std::rethrow_exception(thrown);
  return sunk;
}

}  // namespace grazel
