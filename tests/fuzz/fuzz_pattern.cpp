// Fuzzes the scratch field. Two kinds of input, by the first byte (whose bit
// 0x20 makes the field tileable):
//   - settings: any count (huge, negative) and any float bits for the ten
//     float settings (NaN, infinities, subnormals, huge or negative values),
//     then generation;
//   - records: any bits in up to 255 records, then the index built on them;
// then coverage at points of any bits, or at points placed on and around
// the scratches (their ends, edges and boxes, a few ulps either way,
// shifted by whole tiles) so that the exact steps are reached.
//
// Invariants:
//   - Count() never exceeds the table; generation writes records [0,
//     Count()) only (canaries in the records after the count stay as they
//     were), and record i is the one that draws 7i + 1 to 7i + 7 of the
//     seed's sequence make, whatever the count;
//   - every start coordinate is a unit value, in [0, 1.0027235];
//   - coverage is a float in [0, 1] for every input, never NaN: a non-finite
//     point lies in no box and gets 1, and a record whose depth, width or
//     geometry yields no positive contribution counts for nothing;
//   - the indexed coverage equals the linear scan bit for bit, on every
//     instruction path that the processor runs and through the batch entry;
//     records mode may put one non-finite coordinate in one record;
//   - with tileable on, the linear scan equals the coverage written out from
//     its definition (tests/tileable_reference.h) where the count is small.
#include <cmath>
#include <cstring>

#include "pattern/pattern.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/tileable_reference.h"

using namespace grazel;

namespace {

constexpr int32_t kCanaries = 8;
constexpr int kMaxPoints = 24;
constexpr int kBatchPoints = 300;
constexpr int32_t kReplayed = 37;
constexpr int32_t kReferenced = 64;  // records the reference is asked about at most

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void MarkCanary(StrokeRecord& r) { std::memset(static_cast<void*>(&r), 0xA5, sizeof r); }
bool IsCanary(const StrokeRecord& r) {
  StrokeRecord c;
  MarkCanary(c);
  return std::memcmp(&r, &c, sizeof r) == 0;
}

PatternSettings TakeSettings(FuzzInput& in, uint8_t flags) {
  PatternSettings s;
  s.rounded = flags & 1;
  s.soften = (flags >> 1) & 1;
  s.layer = (flags >> 2) & 1;
  s.tileable = (flags >> 5) & 1;
  // Any count when asked (bit 4), else a few hundred at most, so that most
  // runs stay quick.
  s.numScratches = flags & 0x10 ? in.Take<int32_t>() : in.Take<uint16_t>() % 512;
  // A tileable field of scratches wider than the tile takes each at every
  // offset within the reach, up to 289 of them: a few hundred at most.
  if (s.tileable && s.numScratches > 512) s.numScratches %= 513;
  s.seed = in.Take<int32_t>();
  for (float* f : {&s.minLength, &s.maxLength, &s.minWidth, &s.maxWidth, &s.minDepth, &s.maxDepth,
                   &s.minAngle, &s.maxAngle, &s.scale})
    *f = in.Take<float>();
  return s;
}

// A point from the input: raw bits, or placed by a record.
void TakePoint(FuzzInput& in, const ScratchField& f, float& u, float& v) {
  const uint8_t how = in.Byte();
  const int32_t n = f.Count();
  if (how % 4 == 0 || n < 1) {
    u = in.Take<float>();
    v = in.Take<float>();
    return;
  }
  const StrokeRecord& r = f.strokes[in.Take<uint16_t>() % static_cast<uint32_t>(n)];
  switch (how % 4) {
    case 1: {  // along the scratch (t from -1 to 2) and across it (s half-widths, -2 to 2)
      const float t = static_cast<float>(in.Take<int16_t>()) / 10922.0f + 0.5f;
      const float s = static_cast<float>(in.Take<int16_t>()) / 16384.0f;
      const float dx = r.end.x - r.start.x, dy = r.end.y - r.start.y;
      const float len = std::sqrt(dx * dx + dy * dy);
      const float nx = len > 0.0f ? -dy / len : 0.0f, ny = len > 0.0f ? dx / len : 1.0f;
      u = r.start.x + t * dx + s * r.halfWidth * nx;
      v = r.start.y + t * dy + s * r.halfWidth * ny;
      break;
    }
    case 2: {  // a corner of the box
      const uint8_t corner = in.Byte();
      u = corner & 1 ? r.box.max.x : r.box.min.x;
      v = corner & 2 ? r.box.max.y : r.box.min.y;
      break;
    }
    default: {  // an end point
      const bool atEnd = in.Bit();
      u = atEnd ? r.end.x : r.start.x;
      v = atEnd ? r.end.y : r.start.y;
    }
  }
  // A few ulps either way, then whole tiles away (the wrap takes them back).
  const int8_t du = in.Take<int8_t>(), dv = in.Take<int8_t>();
  for (int k = 0; k < (du < 0 ? -du : du) % 4; ++k)
    u = std::nextafter(u, du < 0 ? -INFINITY : INFINITY);
  for (int k = 0; k < (dv < 0 ? -dv : dv) % 4; ++k)
    v = std::nextafter(v, dv < 0 ? -INFINITY : INFINITY);
  const int8_t tiles = in.Take<int8_t>();
  u += static_cast<float>(tiles % 3);
  v += static_cast<float>((tiles / 3) % 3);
}

constexpr CoveragePath kPaths[] = {CoveragePath::kScalar, CoveragePath::kSse2, CoveragePath::kAvx2};

// The index on every path this processor runs gives the linear scan's float.
float CheckCoverage(ScratchField& f, float u, float v) {
  const float linear = f.EvalCoverageLinear(u, v);
  FUZZ_CHECK(linear >= 0.0f && linear <= 1.0f, "coverage %a at (%a, %a)", linear, u, v);
  if (f.settings.tileable && f.Count() <= kReferenced) {
    const float want = reference::Coverage(f, u, v);
    FUZZ_CHECK(SameBits(linear, want), "tileable linear %a, reference %a at (%a, %a)", linear, want,
               u, v);
  }
  for (CoveragePath path : kPaths) {
    if (!f.ForceCoveragePath(path)) continue;
    const float indexed = f.EvalCoverage(u, v);
    FUZZ_CHECK(SameBits(linear, indexed), "indexed %a (path %d), linear %a at (%a, %a)", indexed,
               static_cast<int>(path), linear, u, v);
  }
  f.ForceCoveragePath(BestCoveragePath());
  if (!std::isfinite(u) || !std::isfinite(v))
    FUZZ_CHECK(linear == 1.0f, "coverage %a at the non-finite point (%a, %a)", linear, u, v);
  return linear;
}

// A single non-finite coordinate in one record's start or end, where any
// bits would rarely put one: the byte picks the coordinate, the value and
// the record.
void PoisonOneCoordinate(FuzzInput& in, ScratchField& f) {
  const uint8_t how = in.Byte();
  if (how == 0 || f.Count() < 1) return;
  StrokeRecord& r = f.strokes[static_cast<uint32_t>(how >> 4) % static_cast<uint32_t>(f.Count())];
  float* coords[] = {&r.start.x, &r.start.y, &r.end.x, &r.end.y};
  const float values[] = {NAN, INFINITY, -INFINITY, NAN};
  *coords[how & 3] = values[(how >> 2) & 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t flags = in.Byte();
  // One field for every input, as a map regenerates in place: its index's
  // buffers grow once. Records past the count keep what an earlier input
  // left, which nothing may read.
  static ScratchField* const field = new ScratchField();

  if (flags & 8) {
    // Records of any bits, indexed as they stand.
    field->settings = PatternSettings();
    field->settings.rounded = flags & 1;
    field->settings.soften = (flags >> 1) & 1;
    field->settings.layer = (flags >> 2) & 1;
    field->settings.tileable = (flags >> 5) & 1;
    field->settings.numScratches = in.Byte();
    for (int32_t i = 0; i < field->Count(); ++i) field->strokes[i] = in.Take<StrokeRecord>();
    PoisonOneCoordinate(in, *field);
    field->IndexStrokes();
  } else {
    field->settings = TakeSettings(in, flags);
    const int32_t n = field->Count();
    FUZZ_CHECK(n <= kMaxStrokes && (n == field->settings.numScratches || n == kMaxStrokes),
               "count %d for numScratches %d", n, field->settings.numScratches);
    const int32_t first = n > 0 ? n : 0;
    const int32_t last = first + kCanaries < kMaxStrokes ? first + kCanaries : kMaxStrokes;
    for (int32_t i = first; i < last; ++i) MarkCanary(field->strokes[i]);
    field->GenerateStrokes();
    for (int32_t i = first; i < last; ++i)
      FUZZ_CHECK(IsCanary(field->strokes[i]), "record %d written with a count of %d", i, n);
    for (int32_t i = 0; i < n; ++i) {
      const Point2 s = field->strokes[i].start;
      FUZZ_CHECK(s.x >= 0.0f && s.x <= 1.0027236f && s.y >= 0.0f && s.y <= 1.0027236f,
                 "record %d starts at (%a, %a)", i, s.x, s.y);
    }

    // Record i is MakeStroke of draws 7i + 1 to 7i + 7 of the seed's sequence,
    // whatever the count: the first records, replayed on their own.
    CrtRandom rng(static_cast<uint32_t>(field->settings.seed));
    for (int32_t i = 0; i < n && i < kReplayed; ++i) {
      int32_t draws[7];
      for (int32_t& d : draws) d = rng.Next() & 0x7fff;
      const StrokeRecord r = MakeStroke(field->settings, draws);
      FUZZ_CHECK(std::memcmp(&r, &field->strokes[i], sizeof r) == 0,
                 "record %d is not the one its draws make", i);
    }
  }

  // Then the same points through the batch entry, in their order, and over
  // again until they are more than the batch holds at once (points alone in
  // their cell are held in windows of 128).
  float us[kBatchPoints], vs[kBatchPoints], expected[kBatchPoints], batch[kBatchPoints];
  int points = 0;
  for (; points < kMaxPoints && !in.Empty(); ++points) {
    TakePoint(in, *field, us[points], vs[points]);
    expected[points] = CheckCoverage(*field, us[points], vs[points]);
  }
  const int taken = points;
  for (; taken > 0 && points < kBatchPoints; ++points) {
    us[points] = us[points % taken];
    vs[points] = vs[points % taken];
    expected[points] = expected[points % taken];
  }
  field->EvalCoverageBatch(us, vs, batch, static_cast<size_t>(points));
  for (int k = 0; k < points; ++k)
    FUZZ_CHECK(SameBits(batch[k], expected[k]), "batch %a, linear %a at (%a, %a)", batch[k],
               expected[k], us[k], vs[k]);
  return 0;
}
