// The pattern query a map publishes: its field as plain values, read only,
// and its outputs for runs of samples.
#include <algorithm>

#include "plugin/grazel.h"

namespace grazel {
namespace {

// Each call reads the owning map's field afresh and copies nothing ahead of time, so an answer
// reflects what that field holds at that moment; Count() bounds both record readers, while
// coverage goes straight to the field's evaluators.
QueryStroke ToQuery(const StrokeRecord& r) {
  return QueryStroke{r.start, r.end, r.halfWidth, r.depth, r.box};
}

/// Points whose coverage a run takes at once, on the stack.
constexpr size_t kChunk = 256;

/// The channels as the outputs read them.
struct Channels {
  Channel c1, c2;
  bool plain;  ///< no sub-map active: every sample is a function of its coverage
};

Channels ChannelsOf(const Grazel& m) {
  const Channel c1{m.color1, m.map1, m.map1Enabled}, c2{m.color2, m.map2, m.map2Enabled};
  return Channels{c1, c2, !c1.Active() && !c2.Active()};
}

/// The shading context of one sample, asked of the caller only once a
/// sub-map needs it, with the map's G-buffer id set as the outputs set it
/// before they ask a sub-map.
class LazyContext {
 public:
  LazyContext(QueryContexts& contexts, size_t sample, int gbufID)
      : contexts_(contexts), sample_(sample), gbufID_(gbufID) {}
  ShadeContext& operator()() {
    if (!sc_) {
      sc_ = &contexts_.Sample(sample_);
      if (gbufID_) sc_->SetGBufferID(gbufID_);
    }
    return *sc_;
  }

 private:
  QueryContexts& contexts_;
  size_t sample_;
  int gbufID_;
  ShadeContext* sc_ = nullptr;
};

size_t SampleOf(const QueryPoints& p, size_t i) { return p.sample ? p.sample[i] : i; }

}  // namespace

int32_t GrazelQuery::Count() const { return std::max(owner->field.Count(), int32_t{0}); }

QuerySettings GrazelQuery::Settings() const {
  const PatternSettings& s = owner->field.settings;
  return QuerySettings{s.numScratches, s.rounded,  s.layer,    s.soften,   s.minLength,
                       s.maxLength,    s.minWidth, s.maxWidth, s.minDepth, s.maxDepth,
                       s.minAngle,     s.maxAngle, s.scale,    s.seed};
}

bool GrazelQuery::Stroke(int32_t i, QueryStroke& out) const {
  if (i < 0 || i >= Count()) return false;
  out = ToQuery(owner->field.strokes[static_cast<size_t>(i)]);
  return true;
}

int32_t GrazelQuery::CopyStrokes(int32_t first, QueryStroke* out, int32_t capacity) const {
  const int32_t count = Count();
  if (first < 0 || first >= count || capacity <= 0) return 0;
  // With Count() at 75, first 70 and capacity 10, n is min(10, 5) = 5. The check above keeps first
  // in 0..count-1, so the difference is at least 1 and cannot overflow.
  const int32_t n = std::min(capacity, count - first);
  for (int32_t k = 0; k < n; ++k)
    out[k] = ToQuery(owner->field.strokes[static_cast<size_t>(first + k)]);
  return n;
}

float GrazelQuery::Coverage(float u, float v) const { return owner->field.EvalCoverage(u, v); }

void GrazelQuery::CoverageBatch(const float* u, const float* v, float* out, size_t n) const {
  owner->field.EvalCoverageBatch(u, v, out, n);
}

bool GrazelQuery::SubMapsActive() const { return !ChannelsOf(*owner).plain; }

// Each output is the sampler's blend at the point (EvalColor, through the UV
// generator) or its intensity (EvalMono); the coverage is the batch's, bit
// for bit the single point's.
void GrazelQuery::Shade(const QueryPoints& p, QueryContexts& contexts, AColor* colors,
                        float* monos) const {
  const Channels ch = ChannelsOf(*owner);
  const AColor a = ch.c1.Plain(), b = ch.c2.Plain();
  float k[kChunk];
  for (size_t first = 0; first < p.count; first += kChunk) {
    const size_t n = std::min(kChunk, p.count - first);
    owner->field.EvalCoverageBatch(p.u + first, p.v + first, k, n);
    for (size_t j = 0; j < n; ++j) {
      AColor c;
      if (ch.plain) {
        c = BlendColorOf(
            k[j], [&] { return a; }, [&] { return b; });
      } else {
        LazyContext sc(contexts, SampleOf(p, first + j), owner->gbufID);
        c = BlendColorOf(
            k[j], [&] { return ch.c1.Active() ? ch.c1.map->EvalColor(sc()) : a; },
            [&] { return ch.c2.Active() ? ch.c2.map->EvalColor(sc()) : b; });
      }
      if (colors) colors[first + j] = c;
      if (monos) monos[first + j] = Intens(c);
    }
  }
}

void GrazelQuery::SampleMonos(const QueryPoints& p, QueryContexts& contexts, float* out) const {
  const Channels ch = ChannelsOf(*owner);
  const float a = Intens(ch.c1.color), b = Intens(ch.c2.color);
  for (size_t first = 0; first < p.count; first += kChunk) {
    const size_t n = std::min(kChunk, p.count - first);
    float* k = out + first;  // each coverage is replaced by its mono value
    owner->field.EvalCoverageBatch(p.u + first, p.v + first, k, n);
    if (ch.plain) {
      for (size_t j = 0; j < n; ++j) k[j] = PlainBlendMono(k[j], a, b);
      continue;
    }
    for (size_t j = 0; j < n; ++j) {
      LazyContext sc(contexts, SampleOf(p, first + j), owner->gbufID);
      k[j] = BlendMonoOf(
          k[j], [&] { return ch.c1.Active() ? ch.c1.map->EvalMono(sc()) : a; },
          [&] { return ch.c2.Active() ? ch.c2.map->EvalMono(sc()) : b; });
    }
  }
}

void GrazelQuery::NormalPerturbs(const QueryBumps& bumps, QueryContexts& contexts,
                                 Point3* out) const {
  const Channels ch = ChannelsOf(*owner);
  if (ch.plain) {
    // No sub-map: the coverage is not needed.
    const float dm = Intens(ch.c2.color) - Intens(ch.c1.color);
    for (size_t i = 0; i < bumps.count; ++i)
      out[i] = PlainBump(BumpSlope(bumps.dPdu[i], bumps.dPdv[i], bumps.deriv[i]), dm);
    return;
  }
  float u[kChunk], v[kChunk];
  for (size_t first = 0; first < bumps.count; first += kChunk) {
    const size_t n = std::min(kChunk, bumps.count - first);
    for (size_t j = 0; j < n; ++j) u[j] = bumps.uv[first + j].x, v[j] = bumps.uv[first + j].y;
    owner->field.EvalCoverageBatch(u, v, u, n);
    for (size_t j = 0; j < n; ++j) {
      const size_t i = first + j;
      LazyContext sc(contexts, i, owner->gbufID);
      // Channel 1's mono value and perturbation, then channel 2's.
      const float m1 = ch.c1.Active() ? ch.c1.map->EvalMono(sc()) : Intens(ch.c1.color);
      const Point3 P1 = ch.c1.Active() ? ch.c1.map->EvalNormalPerturb(sc()) : Point3(0, 0, 0);
      const float m2 = ch.c2.Active() ? ch.c2.map->EvalMono(sc()) : Intens(ch.c2.color);
      const Point3 P2 = ch.c2.Active() ? ch.c2.map->EvalNormalPerturb(sc()) : Point3(0, 0, 0);
      out[i] =
          MixedBump(BumpSlope(bumps.dPdu[i], bumps.dPdv[i], bumps.deriv[i]), m2 - m1, P1, P2, u[j]);
    }
  }
}

}  // namespace grazel
