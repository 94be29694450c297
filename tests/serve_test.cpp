// The live editor's JSON API through HTTP: a server on a free loopback port
// over a map from the plug-in module, driven by httplib's client as the page
// and scripts drive it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/bake/preview.h"
#include "tools/lib/files/image_io.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/session.h"
#include "tools/serve/editor.h"
#include "tools/serve/server.h"

namespace grazel {
namespace {

using nlohmann::json;

/// A session with its editor and server, serving on a thread of its own.
class Served {
 public:
  explicit Served(int threads = 0, std::vector<std::string> keys = {}) {
    const Status loaded = session_.Load(GRAZEL_BIN_DIR "/grazel.dlt");
    EXPECT_TRUE(loaded) << loaded.message();
    Expected<GrazelMap> map = session_.NewMap();
    EXPECT_TRUE(map) << map.message();
    std::vector<std::string> warnings;
    for (const std::string& k : keys) EXPECT_TRUE(ApplyKey(map->texmap(), k, warnings)) << k;
    editor_ = std::make_unique<Editor>(session_, std::move(map).value(), 0,
                                       std::filesystem::temp_directory_path().string(), threads);
    server_ = std::make_unique<EditorServer>(*editor_);
    const Status bound = server_->Bind("127.0.0.1", 0);
    EXPECT_TRUE(bound) << bound.message();
    thread_ = std::thread([this] { server_->Run(); });
  }
  ~Served() {
    server_->Stop();
    thread_.join();
  }

  int Port() const { return server_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

  /// A client as the page is one: its own Origin on every request. Renders
  /// under the sanitizers take their time.
  httplib::Client Client() const {
    httplib::Client c("127.0.0.1", Port());
    c.set_default_headers({{"Origin", "http://" + Host()}});
    c.set_read_timeout(300);
    return c;
  }

  /// The response; a request that got none fails the test (status -1).
  static httplib::Response Checked(const httplib::Result& r) {
    if (r) return r.value();
    ADD_FAILURE() << "no response: " << httplib::to_string(r.error());
    httplib::Response none;
    none.status = -1;
    return none;
  }
  httplib::Response Get(const std::string& path) { return Checked(Client().Get(path.c_str())); }
  httplib::Response Post(const std::string& path, const std::string& body,
                         const char* type = "application/json") {
    return Checked(Client().Post(path.c_str(), body, type));
  }
  json State() { return json::parse(Get("/api/params").body); }
  json Param(const std::string& name) {
    const json state = State();
    for (const json& p : state["params"])
      if (p["name"] == name) return p;
    ADD_FAILURE() << "no parameter " << name;
    return {};
  }
  std::string Preview(const std::string& query = "") {
    const httplib::Response r = Get("/api/preview" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  HostSession session_;  // outlives the editor and its maps
  std::unique_ptr<Editor> editor_;
  std::unique_ptr<EditorServer> server_;
  std::thread thread_;
};

/// A stored value, a number or [r, g, b], as the floats it holds.
std::vector<float> Floats(const json& v) {
  std::vector<float> floats;
  for (const json& x : v.is_array() ? v : json::array({v})) floats.push_back(x.get<float>());
  return floats;
}

std::string SetBody(const std::string& name, const json& value) {
  return json{{"name", name}, {"value", value}}.dump();
}

/// A tiny PNG from the tool's own writer: a red and a blue texel.
std::string TwoTexelPng() {
  Image image;
  image.Resize(2, 1, 3);
  image.pixels = {1, 0, 0, 0, 0, 1};
  std::string bytes;
  EXPECT_TRUE(EncodeImage(ImageFormat::kPng, image, kLinear16, bytes));
  return bytes;
}

TEST(Serve, ServesThePageAndTheRollupsLayout) {
  Served s;
  const httplib::Response page = s.Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"preview\""), std::string::npos);
  EXPECT_EQ(page.get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* file : {"/editor.js", "/editor.css"}) EXPECT_EQ(s.Get(file).status, 200);
  EXPECT_EQ(s.Get("/nothing").status, 404);

  const json layout = json::parse(s.Get("/api/layout").body);
  std::vector<std::string> titles;
  std::vector<std::string> bound;
  for (const json& r : layout["rollups"]) {
    titles.push_back(r["title"]);
    EXPECT_EQ(r["rolledUp"], r["title"] == "About");
    for (const json& item : r["items"])
      if (item.contains("param")) bound.push_back(item["param"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"About", "Grazel Parameters", "Coordinates"}));
  for (const char* name : {"numScratches", "minAngle", "layer", "color1", "map1", "map2Enabled",
                           "coords.uTiling", "coords.uMirror"})
    EXPECT_NE(std::find(bound.begin(), bound.end(), name), bound.end()) << name;
}

TEST(Serve, ParamsCarryRangesStepsAndShownUnits) {
  Served s;
  const json state = s.State();
  EXPECT_EQ(state["frame"], 0);
  EXPECT_EQ(state["maps"]["map1"]["source"], "none");
  const json count = s.Param("numScratches");
  EXPECT_EQ(count["stored"], 75);
  EXPECT_EQ(count["range"], json::array({1, 10000}));
  EXPECT_EQ(count["step"], 1.0);
  const json angle = s.Param("minAngle");
  EXPECT_EQ(angle["unit"], "deg");
  EXPECT_EQ(angle["range"], json::array({-180.0, 0.0}));
  EXPECT_EQ(angle["step"], 0.5);
  EXPECT_FLOAT_EQ(angle["shown"].get<float>(), -5.0f);
  EXPECT_EQ(s.Param("scale")["unit"], "%");
  EXPECT_EQ(s.Param("coords.uTiling")["stored"], 1.0);
}

// Every set goes through the block at the current frame, as --set does:
// values in shown units, held to their ranges and by the map's set handler.
TEST(Serve, SetsGoThroughTheBlock) {
  struct Case {
    const char* name;
    json value;
    json stored;
    bool warns;
  };
  const Case cases[] = {
      {"numScratches", 400, 400, false},
      {"numScratches", "20000", 10000, true},  // the range holds it
      {"seed", 99999, 32768, true},
      {"minLength", 0.9, 0.4f, true},  // held to maxLength by the map
      {"layer", true, 1, false},
      {"rounded", "off", 0, false},
      {"color1", json::array({1, 0.5, 0}), json::array({1.0f, 0.5f, 0.0f}), false},
      {"minAngle", -10, static_cast<float>(-10 * (3.14159265358979323846 / 180)), false},
      {"scale", 150, 1.5f, false},
      {"coords.uTiling", 2, 2.0f, false},
  };
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.dump());
    const httplib::Response r = s.Post("/api/param", SetBody(c.name, c.value));
    ASSERT_EQ(r.status, 200) << r.body;
    const json reply = json::parse(r.body);
    EXPECT_EQ(reply["warnings"].empty(), !c.warns) << reply["warnings"];
    EXPECT_EQ(Floats(s.Param(c.name)["stored"]), Floats(c.stored));
  }
}

TEST(Serve, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    const char* path;
    std::string body;
    const char* message;  // a part of the one-line reason
  };
  const Case cases[] = {
      {"/api/param", "{\"name\": ", "not JSON"},
      {"/api/param", "[1, 2]", "JSON object"},
      {"/api/param", "{\"value\": 1}", "expected {\"name\""},
      {"/api/param", SetBody("numScratchez", 1), "unknown parameter 'numScratchez'"},
      {"/api/param", SetBody("coords.nothing", 1), "unknown parameter 'coords.nothing'"},
      {"/api/param", SetBody("map1", 1), "sub-map"},
      {"/api/param", SetBody("numScratches", "many"), "takes an integer"},
      {"/api/param", SetBody("numScratches", json::object()), "must be a number"},
      {"/api/param", SetBody("minLength", "1e99x"), "takes a number"},
      {"/api/param", SetBody("color1", json::array({1, 2})), "must be a number"},
      {"/api/param", SetBody("layer", 2), "0/1, on/off or true/false"},
      {"/api/frame", "{\"frame\": 1.5}", "integer"},
      {"/api/frame", "{\"frame\": 99999999}", "integer from"},
      {"/api/map/map3", "{\"source\": \"checker\"}", "map1 and map2"},
      {"/api/map/map1", "{\"source\": \"wood\"}", "none"},
      {"/api/scene", "{}", "scene"},
      {"/api/scene", "{\"format\": \"grazel-scene\", \"version\": 99, \"map\": {}}", "version"},
  };
  Served s;
  const std::string before = s.Get("/api/params").body;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    const httplib::Response r = s.Post(c.path, c.body);
    ASSERT_EQ(r.status, 400);
    const std::string error = json::parse(r.body)["error"];
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
  const httplib::Response png =
      s.Post("/api/map/map1?name=x.png", "\x89PNG\r\n\x1a\n broken", "image/png");
  EXPECT_EQ(png.status, 400) << png.body;
  EXPECT_EQ(s.Get("/api/params").body, before);

  for (const char* query :
       {"?view=cube", "?size=0", "?size=4096", "?size=12x", "?output=glow", "?quality=best"})
    EXPECT_EQ(s.Get(std::string("/api/preview") + query).status, 400) << query;
  for (const char* query : {"?format=tiff", "?samples=0", "?size=9000", "?output=glow"})
    EXPECT_EQ(s.Get(std::string("/api/bake") + query).status, 400) << query;
}

// DNS rebinding: a request that names another host is refused, whatever it
// asks. A page of another origin may not act, nor read.
TEST(Serve, ForeignHostsAndOriginsAreRefused) {
  Served s;
  const std::string port = std::to_string(s.Port());
  struct Case {
    std::string host, origin;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "", 200},
      {"localhost:" + port, "http://localhost:" + port, 200},
      {"evil.example:" + port, "", 403},
      {"127.0.0.1", "", 403},
      {"127.0.0.1:1" + port, "", 403},
      {"localhost.evil.example:" + port, "", 403},
      {"127.0.0.1:" + port, "http://evil.example", 403},
      {"127.0.0.1:" + port, "http://localhost:" + port, 403},  // not the page's own
      {"127.0.0.1:" + port, "null", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " from " + c.origin);
    httplib::Headers headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    httplib::Client client("127.0.0.1", s.Port());
    const httplib::Response post = Served::Checked(
        client.Post("/api/param", headers, SetBody("numScratches", 9), "application/json"));
    EXPECT_EQ(post.status, c.status) << post.body;
    EXPECT_EQ(Served::Checked(client.Get("/api/scene", headers)).status, c.status);
  }
  EXPECT_EQ(s.Param("numScratches")["stored"], 9);  // only the allowed ones set it
}

TEST(Serve, OversizedBodiesAreRefused) {
  Served s;
  const std::string before = s.Get("/api/params").body;
  struct Case {
    const char* path;
    size_t size;
    const char* type;
  };
  const Case cases[] = {
      {"/api/param", EditorServer::kMaxJsonBody + 1, "application/json"},
      {"/api/map/map1", EditorServer::kMaxJsonBody + 1, "application/json"},
      {"/api/scene", EditorServer::kMaxSceneBody + 1, "application/json"},
      {"/api/map/map1", EditorServer::kMaxImageBody + 1, "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const httplib::Response r = s.Post(c.path, std::string(c.size, ' '), c.type);
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(json::parse(r.body).contains("error")) << r.body;
  }
  EXPECT_EQ(s.Get("/api/params").body, before);
}

// The preview is `grazel preview`'s picture of the same map, byte for byte,
// and follows every change.
TEST(Serve, PreviewIsThePreviewOfTheMapAsItStands) {
  Served s;
  ASSERT_EQ(s.Post("/api/param", SetBody("numScratches", 600)).status, 200);
  ASSERT_EQ(s.Post("/api/param", SetBody("layer", true)).status, 200);
  const std::string served = s.Preview("?size=96x48");

  Expected<GrazelMap> map = s.session_.NewMap();
  ASSERT_TRUE(map);
  std::vector<std::string> warnings;
  ASSERT_TRUE(ApplySet(map->texmap(), "numScratches=600", 0, warnings));
  ASSERT_TRUE(ApplySet(map->texmap(), "layer=1", 0, warnings));
  map->Update(0);
  Image image;
  RenderPreview(*map, PreviewSettings{}, 96, 48, 0, image);
  std::string expected;
  ASSERT_TRUE(EncodeImage(ImageFormat::kPng, image, kSrgb8, expected));
  EXPECT_EQ(served, expected);

  EXPECT_EQ(s.Preview("?size=96x48&quality=full"), served);
  EXPECT_NE(s.Preview("?size=96x48&quality=coarse"), served);
  ASSERT_EQ(s.Post("/api/param", SetBody("seed", 3)).status, 200);
  EXPECT_NE(s.Preview("?size=96x48"), served);
  EXPECT_NE(s.Preview("?view=tile&output=normal&size=32"), s.Preview("?view=tile&size=32"));
}

// A newer request makes a render in progress stale: it stops and says so,
// and neither the newer preview nor a change waits for the whole old one.
// The slow render gets a moment to start; on a loaded machine it may not
// have started yet, so a try in which it was not stopped is repeated with a
// longer moment.
TEST(Serve, NewerRequestsSupersedeARenderInProgress) {
  Served s(1);
  auto stopsTheSlowRender = [&](auto&& newer) {
    for (int attempt = 0, wait = 100; attempt < 4; ++attempt, wait *= 2) {
      auto slow = std::async(std::launch::async,
                             [&] { return s.Get("/api/preview?size=2048x1024").status; });
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      newer(attempt);
      if (slow.get() == 409) return true;
    }
    return false;
  };
  EXPECT_TRUE(stopsTheSlowRender([&](int attempt) {
    EXPECT_EQ(s.Post("/api/param", SetBody("seed", 8 + attempt)).status, 200);
  }));
  EXPECT_TRUE(
      stopsTheSlowRender([&](int) { EXPECT_EQ(s.Get("/api/preview?size=16x8").status, 200); }));
}

TEST(Serve, UndoAndRedoTakeBackEveryKindOfChange) {
  Served s;
  const std::string scene = s.Get("/api/scene").body;
  ASSERT_EQ(s.Post("/api/param", SetBody("numScratches", 400)).status, 200);
  ASSERT_EQ(s.Post("/api/map/map1", R"({"source": "checker"})").status, 200);
  ASSERT_EQ(s.Post("/api/map/map2?name=dir/two.png", TwoTexelPng(), "image/png").status, 200);
  json state = s.State();
  EXPECT_EQ(state["undo"], 3);
  EXPECT_EQ(state["maps"]["map1"]["source"], "checker");
  EXPECT_EQ(state["maps"]["map2"], (json{{"source", "image"}, {"name", "two.png"}}));

  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Post("/api/undo", "").status, 200);
  EXPECT_EQ(s.Post("/api/undo", "").status, 409);
  EXPECT_EQ(s.Get("/api/scene").body, scene);
  state = s.State();
  EXPECT_EQ(state["redo"], 3);

  ASSERT_EQ(s.Post("/api/redo", "").status, 200);
  EXPECT_EQ(s.Param("numScratches")["stored"], 400);
  EXPECT_EQ(s.State()["maps"]["map1"]["source"], "none");
  ASSERT_EQ(s.Post("/api/param", SetBody("seed", 1)).status, 200);  // a new change ends redo
  EXPECT_EQ(s.State()["redo"], 0);
  EXPECT_EQ(s.Post("/api/redo", "").status, 409);
}

// A scene saved by one server and opened by a fresh one gives the same
// picture, byte for byte; opening is a change that undo takes back.
TEST(Serve, ScenesRoundTripBetweenServers) {
  std::string scene, picture;
  {
    Served s;
    for (const auto& [name, value] : {std::pair<const char*, json>{"numScratches", 900},
                                      {"color1", json::array({0.8, 0.2, 0.1})},
                                      {"maxAngle", 40},
                                      {"coords.uTiling", 2}})
      ASSERT_EQ(s.Post("/api/param", SetBody(name, value)).status, 200);
    ASSERT_EQ(s.Post("/api/map/map2", R"({"source": "checker"})").status, 200);
    const httplib::Response r = s.Get("/api/scene");
    EXPECT_NE(r.get_header_value("Content-Disposition").find("attachment"), std::string::npos);
    scene = r.body;
    picture = s.Preview("?size=192x96");
  }
  Served fresh;
  const std::string defaults = fresh.Preview("?size=192x96");
  ASSERT_EQ(fresh.Post("/api/scene", scene).status, 200);
  EXPECT_EQ(fresh.Preview("?size=192x96"), picture);
  EXPECT_EQ(fresh.Get("/api/scene").body, scene);
  ASSERT_EQ(fresh.Post("/api/undo", "").status, 200);
  EXPECT_EQ(fresh.Preview("?size=192x96"), defaults);
}

TEST(Serve, FramesShowAnimatedValues) {
  Served s(0, {"seed@0=1", "seed@10=9"});
  EXPECT_EQ(s.Param("seed")["stored"], 1);
  EXPECT_EQ(s.Param("seed")["keys"], 2);
  const std::string first = s.Preview("?size=32x16");
  const httplib::Response r = s.Post("/api/frame", R"({"frame": 5})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["state"]["frame"], 5);
  EXPECT_EQ(s.Param("seed")["stored"], 5);
  EXPECT_NE(s.Preview("?size=32x16"), first);
  // A set at frame 5 of a keyed parameter sets its key there.
  ASSERT_EQ(s.Post("/api/param", SetBody("seed", 7)).status, 200);
  EXPECT_EQ(s.Param("seed")["keys"], 3);
}

TEST(Serve, BakesDownloadEveryOutputAsPngOrExr) {
  Served s;
  const httplib::Response png = s.Get("/api/bake?output=normal&size=32&samples=1");
  ASSERT_EQ(png.status, 200);
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_EQ(png.get_header_value("Content-Disposition"),
            "attachment; filename=\"grazel-normal.png\"");
  const httplib::Response exr = s.Get("/api/bake?output=mask&size=16x8&format=exr");
  ASSERT_EQ(exr.status, 200);
  EXPECT_EQ(exr.body.substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
}

// Changes and renders from several clients at once: each change is applied
// whole, in some order, and every render sees a consistent map.
TEST(Serve, ConcurrentClientsKeepTheMapConsistent) {
  Served s(2);
  const std::pair<const char*, double> steps[] = {
      {"numScratches", 100}, {"seed", 1}, {"minDepth", 0.01}, {"coords.uOffset", 0.1}};
  std::vector<std::thread> clients;
  for (const auto& [name, step] : steps) {
    clients.emplace_back([&s, name = name, step = step] {
      for (int i = 1; i <= 8; ++i) {
        const json value = step >= 1 ? json(static_cast<int>(step) * i) : json(step * i);
        EXPECT_EQ(s.Post("/api/param", SetBody(name, value)).status, 200);
        const int status = s.Get("/api/preview?size=48x24&quality=coarse").status;
        EXPECT_TRUE(status == 200 || status == 409) << status;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(s.State()["version"], 32);
  EXPECT_EQ(s.Param("numScratches")["stored"], 800);
  EXPECT_EQ(s.Param("seed")["stored"], 8);
  EXPECT_EQ(s.Param("minDepth")["stored"].get<float>(), static_cast<float>(0.01 * 8));
}

// The command: a bad option, address or port is one line and status 2.
TEST(Serve, CommandRefusesBadOptions) {
  // A port another server listens on.
  httplib::Server taken;
  const int port = taken.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread listening([&] { taken.listen_after_bind(); });
  while (!taken.is_running()) std::this_thread::yield();
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--port 70000", "--port"},
      {"--port x", "--port"},
      {"--listen 999.0.0.1", "'999.0.0.1' is not an IP address"},
      {"--listen example.org", "'example.org' is not an IP address"},
      {"--port " + std::to_string(port), "cannot listen on 127.0.0.1:" + std::to_string(port)},
      {"--set numScratches=x", "numScratches takes an integer"},
      {"--scene /nonexistent/s.json", "--scene"},
  };
  const std::string err = std::filesystem::temp_directory_path() /
                          ("grazel_serve_test_" + std::to_string(getpid()) + ".err");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string command =
        "'" GRAZEL_BIN_DIR "/grazel' serve " + c.args + " </dev/null >/dev/null 2>'" + err + "'";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    std::ifstream in(err);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  std::filesystem::remove(err);
  taken.stop();
  listening.join();
}

}  // namespace
}  // namespace grazel
