// Coverage of a UV point: a linear scan of the stroke table.
#include <algorithm>
#include <cmath>

#include "pattern/pattern.h"

float ScratchField::EvalCoverage(float u, float v) const {
  // Wrap into the tile in double precision; the remainder keeps the sign of
  // the coordinate (-0.25 stays -0.25) and is exact.
  const float pu = static_cast<float>(std::fmod(static_cast<double>(u), 1.0));
  const float pv = static_cast<float>(std::fmod(static_cast<double>(v), 1.0));
  const int32_t n = Count();
  if (n < 1) return 1.0f;

  float e = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const StrokeRecord& r = strokes[static_cast<size_t>(i)];
    // Box test first, both edges inside; NaN fails every comparison.
    if (!(r.box.min.x <= pu && pu <= r.box.max.x && r.box.min.y <= pv && pv <= r.box.max.y))
      continue;

    const Point2 S = r.start;
    const float Dx = r.end.x - S.x;
    const float Dy = r.end.y - S.y;
    const float lenSq = Dx * Dx + Dy * Dy;
    const float len = std::sqrt(lenSq);

    // Nearest point Q on the scratch and the unclamped projection F.
    float F, Qx, Qy;
    bool beyondEnd = false;
    if (!(len >= 1e-5f)) {  // a point scratch (or NaN length)
      F = 0.5f;
      Qx = S.x;
      Qy = S.y;
    } else {
      F = ((pu - S.x) * Dx + (pv - S.y) * Dy) / lenSq;
      if (settings.rounded && F < 0.0f) {
        Qx = S.x;
        Qy = S.y;
      } else if (settings.rounded && F > 1.0f) {
        Qx = r.end.x;
        Qy = r.end.y;
      } else {
        beyondEnd = !settings.rounded && (F < 0.0f || F > 1.0f);
        Qx = Dx * F + S.x;
        Qy = Dy * F + S.y;
      }
    }

    float dSq, d;
    if (beyondEnd) {
      // Square ends: the point is taken as far beyond any half-width.
      d = 1e16f;
      dSq = d * d;
    } else {
      const float ey = pv - Qy;
      const float ex = pu - Qx;
      dSq = ey * ey + ex * ex;
      d = std::sqrt(dSq);
    }

    float w = r.halfWidth;
    if (settings.rounded) {
      const float t = F - 0.5f;
      w = r.halfWidth * (1.0f - t * t);
    }
    if (d >= w) continue;  // only points strictly inside count

    float H = r.depth;
    if (settings.soften) H = r.depth * (1.0f - dSq / (w * w));

    if (settings.layer) {
      e = e + H;
      if (e > 1.0f) return 0.0f;
    } else if (H > e) {
      e = H;
    }
  }
  return 1.0f - std::min(e, 1.0f);
}
