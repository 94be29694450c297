// The pattern query a map publishes: its field as plain values, read only.
#include <algorithm>

#include "plugin/grazel.h"

namespace grazel {
namespace {

QueryStroke ToQuery(const StrokeRecord& r) {
  return QueryStroke{r.start, r.end, r.halfWidth, r.depth, r.box};
}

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
  const int32_t n = std::min(capacity, count - first);
  for (int32_t k = 0; k < n; ++k)
    out[k] = ToQuery(owner->field.strokes[static_cast<size_t>(first + k)]);
  return n;
}

float GrazelQuery::Coverage(float u, float v) const { return owner->field.EvalCoverage(u, v); }

void GrazelQuery::CoverageBatch(const float* u, const float* v, float* out, size_t n) const {
  owner->field.EvalCoverageBatch(u, v, out, n);
}

}  // namespace grazel
