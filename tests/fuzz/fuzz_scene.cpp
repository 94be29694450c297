// Fuzzes the tool's scene reader with any text, through the plug-in module
// loaded as the tool loads it (grazel.dlt beside this program). The seed
// corpus holds scenes the tool saved (defaults, keys, both kinds of
// sub-map, the bitmap's image beside the scene) and a few it refuses;
// scene.dict gives the fuzzer the format's words.
//
// Invariants:
//   - a refused scene gets one short line naming the file and what was wrong
//     (control characters escaped, a few hundred characters at most), and
//     nothing is kept: every host object the reader made is gone again;
//   - an accepted scene is a map that updates and evaluates (colour, mono,
//     bump) without fault, with the coverage its query gives in [0, 1];
//     saved again it reads back, and saving that gives the same text;
//   - when the map goes, all it holds goes with it.
#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>

#include "host/heap.h"
#include "host/texmap.h"
#include "standin/core/heap.h"
#include "standin/core/sample_context.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/lib/session/scene.h"
#include "tools/lib/session/session.h"

namespace {

using grazel::GrazelMap;
using grazel::HostSession;

// A scene file's path: images are looked for beside it, in tests/fuzz/images
// (one small PNG, tile.png).
constexpr const char* kScenePath = GRAZEL_SOURCE_DIR "/tests/fuzz/images/scene.json";

HostSession& Session() {
  static HostSession* session = [] {
    auto* s = new HostSession;
    const base::Status loaded = s->Load(grazel::DefaultPluginPath());
    FUZZ_CHECK(loaded.ok(), "cannot load the plug-in: %s", loaded.message().c_str());
    return s;
  }();
  return *session;
}

void Evaluate(GrazelMap& map) {
  map.Update(0);
  Texmap& texmap = map.texmap();
  hostrt::SampleContext sc;
  for (float u : {0.1f, 0.5f, 0.93f}) {
    for (float v : {0.2f, 0.77f}) {
      sc.NewPoint();
      for (int channel = 0; channel < hostrt::SampleContext::kMaxChannels; ++channel) {
        sc.SetUVW(channel, Point3(u, v, 0.0f), Point3(0.001f, 0.001f, 0.0f));
        sc.SetBumpBasis(channel, Point3(1, 0, 0), Point3(0, 1, 0));
      }
      texmap.EvalColor(sc);
      texmap.EvalMono(sc);
      texmap.EvalNormalPerturb(sc);
      const float k = map.query().Coverage(u, v);
      FUZZ_CHECK(k >= 0.0f && k <= 1.0f, "coverage %a at (%a, %a)", k, u, v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostSession& session = Session();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const long live = hostrt::LiveAllocations();
  {
    base::Expected<GrazelMap> map = grazel::ReadScene(session, text, kScenePath);
    if (!map) {
      const std::string& error = map.message();
      FUZZ_CHECK(!error.empty(), "a scene refused without a message");
      FUZZ_CHECK(error.rfind(std::string("'") + kScenePath + "': ", 0) == 0,
                 "the message does not name the file: %s", error.c_str());
      // One short line of text, whatever the file holds: no control
      // character, and a few hundred characters after the file's name.
      FUZZ_CHECK(std::none_of(error.begin(), error.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
                 "the message is not one line of text: %s", error.c_str());
      FUZZ_CHECK(error.size() < std::string_view(kScenePath).size() + 800,
                 "the message is %zu characters long: %.200s...", error.size(), error.c_str());
      FUZZ_CHECK(hostrt::LiveAllocations() == live, "a refused scene kept %ld host objects",
                 hostrt::LiveAllocations() - live);
      return 0;
    }
    Evaluate(*map);

    // Saved again, it reads back, to the same text.
    const std::string saved = grazel::SaveScene(*map, kScenePath);
    const base::Expected<GrazelMap> again = grazel::ReadScene(session, saved, kScenePath);
    FUZZ_CHECK(again.ok(), "a saved scene is refused: %s\n%s", again.message().c_str(),
               saved.c_str());
    const std::string resaved = grazel::SaveScene(*again, kScenePath);
    FUZZ_CHECK(resaved == saved, "saving a scene read back differs:\n%s\n%s", saved.c_str(),
               resaved.c_str());
  }
  FUZZ_CHECK(hostrt::LiveAllocations() == live, "the maps left %ld host objects",
             hostrt::LiveAllocations() - live);
  return 0;
}
