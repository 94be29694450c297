// Coverage written out from its definition, one step at a time and apart
// from the pattern's own code, for the tests to hold every path to: the
// point wrapped into the tile, then each record in table order at the
// point itself, or with `tileable` on at every whole-tile offset of it.
#pragma once

#include <cmath>
#include <cstdint>

#include "pattern/pattern.h"

namespace reference {

// What one record adds at the point (x, y): its depth, softened, where the
// point lies in its box and not as far from the nearest point as the width;
// else 0.
inline float Contribution(const grazel::StrokeRecord& r, const grazel::PatternSettings& s, float x,
                          float y) {
  const bool inBox = r.box.min.x <= x && x <= r.box.max.x && r.box.min.y <= y && y <= r.box.max.y;
  if (!inBox) return 0.0f;
  const float dx = r.end.x - r.start.x, dy = r.end.y - r.start.y;
  const float lengthSq = dx * dx + dy * dy;
  float along = 0.5f, nearX = r.start.x, nearY = r.start.y;
  bool cut = false;  // beyond a square end
  if (std::sqrt(lengthSq) >= 1e-5f) {
    along = ((x - r.start.x) * dx + (y - r.start.y) * dy) / lengthSq;
    if (s.rounded && along < 0.0f) {
      // the start's cap: nearest point S
    } else if (s.rounded && along > 1.0f) {
      nearX = r.end.x;
      nearY = r.end.y;
    } else {
      cut = !s.rounded && (along < 0.0f || along > 1.0f);
      nearX = dx * along + r.start.x;
      nearY = dy * along + r.start.y;
    }
  }
  float distSq = 1e16f * 1e16f, dist = 1e16f;
  if (!cut) {
    distSq = (y - nearY) * (y - nearY) + (x - nearX) * (x - nearX);
    dist = std::sqrt(distSq);
  }
  float width = r.halfWidth;
  if (s.rounded) width = r.halfWidth * (1.0f - (along - 0.5f) * (along - 0.5f));
  if (dist >= width) return 0.0f;  // so a NaN distance or width does not stop it
  return s.soften ? r.depth * (1.0f - distSq / (width * width)) : r.depth;
}

// The coverage at (u, v): each record's contribution at the wrapped point,
// or with `tileable` on at every offset point (u' + i, v' + j), rounded to
// float and within kTileReach of the origin, for j and then i ascending,
// however many tiles away. Offsets are tried from -12 to 12, past any that
// can lie within the reach. The deepest wins, or with `layer` the positive
// contributions add up and any sum above 1 gives 0 at once.
inline float Coverage(const grazel::ScratchField& f, float u, float v) {
  const grazel::PatternSettings& s = f.settings;
  const float pu = static_cast<float>(std::fmod(static_cast<double>(u), 1.0));
  const float pv = static_cast<float>(std::fmod(static_cast<double>(v), 1.0));
  const int32_t n = s.numScratches < grazel::kMaxStrokes ? s.numScratches : grazel::kMaxStrokes;
  const int reach = s.tileable ? 12 : 0;
  float depth = 0.0f;
  for (int32_t k = 0; k < n; ++k) {
    const grazel::StrokeRecord& r = f.strokes[static_cast<size_t>(k)];
    for (int j = -reach; j <= reach; ++j) {
      const float y = pv + static_cast<float>(j);
      if (s.tileable && !(std::fabs(y) <= grazel::kTileReach)) continue;
      for (int i = -reach; i <= reach; ++i) {
        const float x = pu + static_cast<float>(i);
        if (s.tileable && !(std::fabs(x) <= grazel::kTileReach)) continue;
        const float h = Contribution(r, s, x, y);
        if (s.layer) {
          if (h > 0.0f) depth = depth + h;
          if (depth > 1.0f) return 0.0f;
        } else if (h > depth) {
          depth = h;
        }
      }
    }
  }
  return 1.0f - (depth < 1.0f ? depth : 1.0f);
}

}  // namespace reference
