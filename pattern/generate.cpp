// Seeded generation of the stroke table.
#include <cmath>

#include "pattern/pattern.h"

namespace grazel {

ScratchField::ScratchField() {
  // Only the boxes need a defined state: generation writes every other field
  // before anything reads it.
  for (StrokeRecord& r : strokes) {
    r.start = r.end = Point2(0.0f, 0.0f);
    r.halfWidth = r.depth = 0.0f;
    r.box.SetEmpty();
  }
}

StrokeRecord MakeStroke(const PatternSettings& s, const int32_t draws[7]) {
  StrokeRecord rec;
  const float width = RangeValue(draws[0], s.minWidth, s.maxWidth);
  const float depth = RangeValue(draws[1], s.minDepth, s.maxDepth);
  rec.start.y = UnitValue(draws[2]);
  rec.start.x = UnitValue(draws[3]);
  const float angle = RangeValue(draws[4], s.minAngle, s.maxAngle);
  float length = RangeValue(draws[5], s.minLength, s.maxLength);
  if (UnitValue(draws[6]) > 0.5f) length = -length;

  // Segment: the start point is not scaled, only the scratch's size.
  const float L = length * s.scale;
  const float sinA = std::sin(angle);
  const float cosA = std::cos(angle);
  rec.end.x = cosA * L + rec.start.x;
  rec.end.y = sinA * L + rec.start.y;
  rec.halfWidth = (width * s.scale) * 0.5f;
  rec.depth = s.scale * depth;

  // Box: the footprint's corners in the local frame (x along the scratch),
  // rotated into UV and moved to the start point. Rounded scratches reach hw
  // beyond both ends.
  const float hw = rec.halfWidth;
  float xn = 0.0f, xf = L;
  if (s.rounded) {
    if (L >= 0.0f) {
      xn = -hw;
      xf = L + hw;
    } else {
      xn = hw;
      xf = L - hw;
    }
  }
  Matrix2 rot;
  rot.IdentityMatrix();
  rot.SetRotate(angle);
  rec.box.SetEmpty();
  rec.box += Point2(xf, -hw) * rot;
  rec.box += Point2(xf, hw) * rot;
  rec.box += Point2(xn, hw) * rot;
  rec.box += Point2(xn, -hw) * rot;
  rec.box.min.x += rec.start.x;
  rec.box.max.x += rec.start.x;
  rec.box.min.y += rec.start.y;
  rec.box.max.y += rec.start.y;
  return rec;
}

void ScratchField::GenerateStrokes() {
  CrtRandom rng(static_cast<uint32_t>(settings.seed));
  const int32_t n = Count();
  for (int32_t i = 0; i < n; ++i) {
    // Seven draws per record whatever the settings, so record i always uses
    // draws 7i + 1 to 7i + 7 of the sequence.
    int32_t draws[7];
    for (int32_t& d : draws) d = rng.Next() & 0x7fff;
    strokes[static_cast<size_t>(i)] = MakeStroke(settings, draws);
  }
  IndexStrokes();
}

void ScratchField::IndexStrokes() { index_.Build(strokes.data(), Count(), settings.tileable != 0); }

}  // namespace grazel
