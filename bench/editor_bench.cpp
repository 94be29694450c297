// The live editor's latency: from a change to the first (coarse) picture,
// and to the full one, at the defaults, 512 x 512 pixels, the sample view.
// BM_ChangeToPicture/<quality>/<http> times one change (a new seed) and the
// picture after it: through the editor alone (0), or as the page asks,
// through the server on a loopback port (1).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <string>
#include <thread>

#include "tools/lib/session/session.h"
#include "tools/serve/editor.h"
#include "tools/serve/server.h"

namespace grazel {
namespace {

struct Served {
  HostSession session;
  std::unique_ptr<Editor> editor;
  std::unique_ptr<EditorServer> server;
  std::thread thread;
  std::string error;

  Served() {
    if (Status s = session.Load(DefaultPluginPath()); !s) {
      error = s.message();
      return;
    }
    Expected<GrazelMap> map = session.NewMap();
    if (!map) {
      error = map.message();
      return;
    }
    editor = std::make_unique<Editor>(session, std::move(map).value(), 0, "/", 0);
    server = std::make_unique<EditorServer>(*editor);
    if (Status s = server->Bind("127.0.0.1", 0); !s) {
      error = s.message();
      return;
    }
    thread = std::thread([this] { server->Run(); });
  }
  ~Served() {
    if (thread.joinable()) {
      server->Stop();
      thread.join();
    }
  }
};

void BM_ChangeToPicture(benchmark::State& state) {
  Served s;
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const bool coarse = state.range(0) == 0;
  const bool http = state.range(1) != 0;
  const std::string quality = coarse ? "coarse" : "full";
  httplib::Client client("127.0.0.1", s.server->Port());
  client.set_default_headers({{"X-Grazel-Editor", "1"}});  // as the page asks
  int seed = 1;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string set = "{\"name\": \"seed\", \"value\": " + std::to_string(seed++) + "}";
    int status = 0;
    if (http) {
      status = client.Post("/api/param", set, "application/json")->status;
      const httplib::Result r =
          client.Get(("/api/preview?size=512x512&quality=" + quality).c_str());
      status = status == 200 ? r->status : status;
      bytes = r->body.size();
    } else {
      status = s.editor->SetParam(set).status;
      const EditorReply r = s.editor->Preview({{"size", "512x512"}, {"quality", quality}});
      status = status == 200 ? r.status : status;
      bytes = r.body.size();
    }
    if (status != 200) return state.SkipWithError("a request failed");
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChangeToPicture)
    ->ArgNames({"full", "http"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace grazel

BENCHMARK_MAIN();
