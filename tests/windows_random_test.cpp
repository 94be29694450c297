// The generator against the C runtime's own srand and rand. MinGW links
// msvcrt.dll here, whose rand is the linear congruence of the host's own
// runtime (state x 214013 + 2531011, bits 16 to 30): CrtRandom replays it
// draw for draw, and a generated table is the one that the runtime's
// sequence gives.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "pattern/pattern.h"

using namespace grazel;

namespace {

TEST(CrtRandomOnWindows, ReplaysTheRuntimesRandForAMillionDraws) {
  constexpr int kDraws = 1000000;
  for (unsigned seed :
       {0u, 1u, 5154u, 32768u, static_cast<unsigned>(INT_MAX), 0x80000000u, UINT_MAX}) {
    SCOPED_TRACE(seed);
    std::srand(seed);
    CrtRandom ours(seed);
    int draw = 0;
    for (; draw < kDraws; ++draw) {
      const int theirs = std::rand();
      if (ours.Next() != theirs) break;
    }
    EXPECT_EQ(draw, kDraws) << "first difference at draw " << draw + 1;
  }
}

// Records built from the runtime's draws equal those of GenerateStrokes, bit
// for bit, over a full table.
TEST(CrtRandomOnWindows, GenerateStrokesTakesTheRuntimesSequence) {
  ScratchField field;
  field.settings.numScratches = kMaxStrokes;
  field.settings.seed = 5154;
  field.GenerateStrokes();
  std::srand(static_cast<unsigned>(field.settings.seed));
  for (int i = 0; i < kMaxStrokes; ++i) {
    int32_t draws[7];
    for (int32_t& d : draws) d = std::rand() & 0x7fff;
    const StrokeRecord want = MakeStroke(field.settings, draws);
    const StrokeRecord& got = field.strokes[static_cast<size_t>(i)];
    // Floats and a flag, no padding: the bytes say "bit for bit".
    ASSERT_EQ(std::memcmp(&got, &want, sizeof want), 0) << "record " << i;
  }
}

}  // namespace
