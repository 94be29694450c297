// The live editor's JSON API through HTTP: a server on a free loopback port
// over a map from the plug-in module, driven by httplib's client as the page
// and scripts drive it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "standin/maps/bitmap_map.h"
#include "tests/allocation_counter.h"
#include "tools/lib/bake/preview.h"
#include "tools/lib/files/image_io.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/session.h"
#include "tools/serve/editor.h"
#include "tools/serve/server.h"

namespace grazel {
namespace {

using nlohmann::json;

/// What a test serves with: render threads, keys set on the map, the
/// server's bounds, the undo steps' images' bound, an image as sub-map 1.
struct ServedWith {
  int threads = 0;
  std::vector<std::string> keys;
  ServerLimits limits;
  size_t historyImageBytes = Editor::kHistoryImageBytes;
  std::string map1 = {};  ///< a PNG file for sub-map 1, as --map1 gives it
};

/// A session with its editor and server, serving on a thread of its own.
class Served {
 public:
  explicit Served(const ServedWith& with = {}) {
    const Status loaded = session_.Load(GRAZEL_BIN_DIR "/grazel.dlt");
    EXPECT_TRUE(loaded) << loaded.message();
    Expected<GrazelMap> map = session_.NewMap();
    EXPECT_TRUE(map) << map.message();
    std::vector<std::string> warnings;
    for (const std::string& k : with.keys) EXPECT_TRUE(ApplyKey(map->texmap(), k, warnings)) << k;
    if (!with.map1.empty()) {
      Expected<HostPtr<ReferenceTarget>> image = MakeSubMap(session_, with.map1);
      EXPECT_TRUE(image) << image.message();
      if (image) map->texmap().SetSubTexmap(0, static_cast<Texmap*>(image->release()));
    }
    editor_ = std::make_unique<Editor>(session_, std::move(map).value(), 0,
                                       std::filesystem::temp_directory_path().string(),
                                       with.threads, with.historyImageBytes);
    server_ = std::make_unique<EditorServer>(*editor_, with.limits);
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
    c.set_default_headers({{"Origin", "http://" + Host()}, {"X-Grazel-Editor", "1"}});
    c.set_read_timeout(300);
    return c;
  }

  /// The response; a request that got none fails the test (status -1).
  static httplib::Response Checked(const httplib::Result& r) {
    // A Result is false only when no response came at all. Statuses such as 400 or 409 are
    // responses and pass through for the test to judge.
    if (r) return r.value();
    ADD_FAILURE() << "no response: " << httplib::to_string(r.error());
    httplib::Response none;
    // No expected status is -1, so the caller's own comparison fails too, and nothing reads an
    // empty Result.
    none.status = -1;
    return none;
  }
  httplib::Response Get(const std::string& path) { return Checked(Client().Get(path.c_str())); }
  httplib::Response Post(const std::string& path, const std::string& body,
                         const char* type = "application/json") {
    return Checked(Client().Post(path.c_str(), body, type));
  }
  json State() { return json::parse(Get("/api/params").body); }
  // Fetches the state anew on each call, so a test sees the value as the server holds it now. An
  // unknown name fails the test and yields a null value.
  json Param(const std::string& name) {
    // Held in a local because the loop runs over a reference into it. A temporary State() in the
    // loop header could be destroyed before the first pass.
    const json state = State();
    for (const json& p : state["params"])
      if (p["name"] == name) return p;
    ADD_FAILURE() << "no parameter " << name;
    return {};
  }
  // Returns the encoded image as raw bytes, so tests compare pictures with plain string equality.
  // A refused render fails here, and its error text is returned instead.
  std::string Preview(const std::string& query = "") {
    const httplib::Response r = Get("/api/preview" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  HostSession session_;  // outlives the editor and its maps
  std::unique_ptr<Editor> editor_;
  // Built on *editor_ and so declared after it: members are destroyed in reverse order, which
  // takes the server down before the editor it was given.
  std::unique_ptr<EditorServer> server_;
  std::thread thread_;
};

/// A stored value, a number or [r, g, b], as the floats it holds.
std::vector<float> Floats(const json& v) {
  std::vector<float> floats;
  // A lone number is wrapped in an array of one so that a single loop serves both forms: 400 gives
  // {400}, [1, 0.5, 0] gives {1, 0.5, 0}. Reading as float drops the extra digits that a float
  // gains when it is written to JSON as a double.
  for (const json& x : v.is_array() ? v : json::array({v})) floats.push_back(x.get<float>());
  return floats;
}

std::string ToHex(size_t n) {
  std::ostringstream out;
  out << std::hex << n;
  return out.str();
}

// The value goes in as it is, whatever its JSON type, so tests can also send wrong ones.
// SetBody("seed", 3) gives {"name":"seed","value":3}.
std::string SetBody(const std::string& name, const json& value) {
  return json{{"name", name}, {"value", value}}.dump();
}

/// A tiny PNG from the tool's own writer: a red and a blue texel.
std::string TwoTexelPng() {
  Image image;
  image.Resize(2, 1, 3);
  // Two texels of three channels, row by row: six floats, matching the 2 x 1 x 3 of Resize.
  image.pixels = {1, 0, 0, 0, 0, 1};
  std::string bytes;
  EXPECT_TRUE(EncodeImage(ImageFormat::kPng, image, kLinear16, bytes));
  return bytes;
}

/// A connection of the test's own, for requests httplib's client would not
/// send, or answers taken slowly (a small receive buffer). A read that
/// waits a minute fails rather than hangs.
class RawClient {
 public:
  explicit RawClient(int port, int receiveBuffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const timeval minute{60, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &minute, sizeof minute);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient() { close(fd_); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  /// Everything the server sends until it closes the connection.
  std::string UntilClosed() {
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
    return got;
  }
  /// One answer: its head, and its body as long as its Content-Length.
  std::string Answer() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) got += c;
    const size_t at = got.find("Content-Length: ");
    const size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
    const size_t whole = got.size() + length;
    char buffer[65536];
    for (ssize_t n = 1; got.size() < whole && n > 0;) {
      n = recv(fd_, buffer, std::min(sizeof buffer, whole - got.size()), 0);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

/// The status of an answer as it came, -1 for none.
int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(answer.substr(9, 3)) : -1;
}

/// The texels of a PNG file's bytes, as the host's bitmap map reads them.
std::vector<float> Texels(const std::string& png) {
  const std::string path = std::filesystem::temp_directory_path() /
                           ("grazel_serve_test_" + std::to_string(getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  Expected<BitmapMap*> map = BitmapMap::Load(path);
  std::filesystem::remove(path);
  EXPECT_TRUE(map) << map.message();
  if (!map) return {};
  std::vector<float> texels;
  for (int y = 0; y < (*map)->Height(); ++y) {
    for (int x = 0; x < (*map)->Width(); ++x) {
      const AColor t = (*map)->Texel(x, y);
      texels.insert(texels.end(), {t.r, t.g, t.b, t.a});
    }
  }
  (*map)->DeleteThis();
  return texels;
}

// Checks the static files first, then the layout: the titles must match exactly and in order,
// while the bound parameters are a sample that must be present among others.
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
    // Both sides are booleans, so this also requires that the rollups other than About start open.
    EXPECT_EQ(r["rolledUp"], r["title"] == "About");
    // Some items bind no parameter. The test for the key comes first because operator[] on a const
    // json must not be given a missing key.
    for (const json& item : r["items"])
      if (item.contains("param")) bound.push_back(item["param"]);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"About", "Grazel Parameters", "Coordinates"}));
  for (const char* name : {"numScratches", "minAngle", "layer", "color1", "map1", "map2Enabled",
                           "coords.uTiling", "coords.uMirror"})
    EXPECT_NE(std::find(bound.begin(), bound.end(), name), bound.end()) << name;
}

// Covers an integer, an angle and a percentage, plus a parameter of the nested coords block, which
// is addressed with a dotted name.
TEST(Serve, ParamsCarryRangesStepsAndShownUnits) {
  Served s;
  const json state = s.State();
  EXPECT_EQ(state["frame"], 0);
  EXPECT_EQ(state["maps"]["map1"]["source"], "none");
  const json count = s.Param("numScratches");
  // json compares numbers by value across integer and floating types, so these checks do not
  // depend on whether the server writes 75 or 75.0.
  EXPECT_EQ(count["stored"], 75);
  EXPECT_EQ(count["range"], json::array({1, 10000}));
  EXPECT_EQ(count["step"], 1.0);
  const json angle = s.Param("minAngle");
  EXPECT_EQ(angle["unit"], "deg");
  EXPECT_EQ(angle["range"], json::array({-180.0, 0.0}));
  EXPECT_EQ(angle["step"], 0.5);
  // The angle is stored in radians and converted for display, so the shown value may be off by a
  // rounding step; hence the float comparison instead of equality.
  EXPECT_FLOAT_EQ(angle["shown"].get<float>(), -5.0f);
  EXPECT_EQ(s.Param("scale")["unit"], "%");
  EXPECT_EQ(s.Param("coords.uTiling")["stored"], 1.0);
}

// Every set goes through the block at the current frame, as --set does:
// values in shown units, held to their ranges and by the map's set handler.
// A whole number is the number it is, whatever JSON form holds it: none
// wraps.
TEST(Serve, SetsGoThroughTheBlock) {
  struct Case {
    const char* name;
    json value;
    json stored;
    const char* warning;  // a part of the one warning; null: none
  };
  const Case cases[] = {
      {"numScratches", 400, 400, nullptr},
      {"numScratches", "20000", 10000, "held to 10000"},  // the range holds it
      {"numScratches", 18446744073709551615u, 10000, "18446744073709551615 is outside"},
      {"numScratches", 9223372036854775808u, 10000, "9223372036854775808 is outside"},
      {"numScratches", std::numeric_limits<int64_t>::min(), 1, "held to 1"},
      {"numScratches", 1e20, 10000, "100000000000000000000 is outside"},
      {"numScratches", 300.0, 300, nullptr},
      {"seed", 99999, 32768, "held"},
      {"minLength", 0.9, 0.4f, "minLength"},  // held to maxLength by the map
      {"layer", true, 1, nullptr},
      {"layer", 0.0, 0, nullptr},
      {"rounded", "off", 0, nullptr},
      {"color1", json::array({1, 0.5, 0}), json::array({1.0f, 0.5f, 0.0f}), nullptr},
      {"minAngle", -10, static_cast<float>(-10 * (3.14159265358979323846 / 180)), nullptr},
      {"scale", 150, 1.5f, nullptr},
      {"coords.uTiling", 2, 2.0f, nullptr},
  };
  Served s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.dump());
    const httplib::Response r = s.Post("/api/param", SetBody(c.name, c.value));
    ASSERT_EQ(r.status, 200) << r.body;
    const json warnings = json::parse(r.body)["warnings"];
    ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u) << warnings;
    if (c.warning) {
      EXPECT_NE(warnings[0].get<std::string>().find(c.warning), std::string::npos) << warnings;
    }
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
      {"/api/param", R"({"name": "seed", "value": 1, "edit": 5})", "edit is text"},
      {"/api/param", json{{"name", "seed"}, {"value", 1}, {"edit", std::string(65, 'e')}}.dump(),
       "edit is text of at most 64 characters"},
      {"/api/frame", "{\"frame\": 1.5}", "integer"},
      {"/api/frame", "{\"frame\": 99999999}", "integer from -13421771 to 13421771"},
      {"/api/frame", "{\"frame\": 18446744073709551615}", "integer from -13421771 to 13421771"},
      {"/api/frame", "{\"frame\": -9223372036854775809}", "integer from -13421771 to 13421771"},
      {"/api/frame", "{\"frame\": 1e300}", "integer from -13421771 to 13421771"},
      {"/api/map/map3", "{\"source\": \"checker\"}", "map1 and map2"},
      {"/api/map/map1", "{\"source\": \"wood\"}", "none"},
      // A scene is named as what the person sent, not as a file of the server's.
      {"/api/scene", "{}", "the scene you opened: scene.format: missing"},
      {"/api/scene", "{\"format\": \"grazel-scene\", \"version\": 99, \"map\": {}}",
       "the scene you opened: version 99 is newer"},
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
    EXPECT_EQ(error.find(std::filesystem::temp_directory_path().string()), std::string::npos);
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
    // An empty origin means that no Origin header is sent, as with a script that is not a browser
    // page.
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
    // A bare client instead of Client(), whose default Origin header would get in the way of the
    // cases that send another or none.
    httplib::Client client("127.0.0.1", s.Port());
    const httplib::Response post = Served::Checked(
        client.Post("/api/param", headers, SetBody("numScratches", 9), "application/json"));
    EXPECT_EQ(post.status, c.status) << post.body;
    // The same headers must give the same answer for a read as for the change above.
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
  // Each body is one byte over its limit. map1 appears twice because its limit depends on the
  // content type: JSON gets the small one, an image the larger.
  const Case cases[] = {
      {"/api/param", EditorServer::kMaxJsonBody + 1, "application/json"},
      {"/api/map/map1", EditorServer::kMaxJsonBody + 1, "application/json"},
      {"/api/scene", EditorServer::kMaxSceneBody + 1, "application/json"},
      {"/api/map/map1", EditorServer::kMaxImageBody + 1, "image/png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Spaces are neither JSON nor an image, so a 413 instead of a 400 shows that the size is
    // judged before the content.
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

  // A second map from the same session gets the same two sets through the library, without the
  // server. Its picture is the reference for the served one.
  Expected<GrazelMap> map = s.session_.NewMap();
  ASSERT_TRUE(map);
  std::vector<std::string> warnings;
  ASSERT_TRUE(ApplySet(map->texmap(), "numScratches=600", 0, warnings));
  ASSERT_TRUE(ApplySet(map->texmap(), "layer=1", 0, warnings));
  map->Update(0);
  Image image;
  // Default settings, since the request named only a size. The server's own defaults for view,
  // output and quality have to agree with these for the bytes to match.
  RenderPreview(*map, PreviewSettings{}, 96, 48, 0, image);
  std::string expected;
  ASSERT_TRUE(EncodeImage(ImageFormat::kPng, image, kSrgb8, expected));
  EXPECT_EQ(served, expected);

  // Naming full quality changes nothing, so it is the default; coarse must give different bytes at
  // the same size.
  EXPECT_EQ(s.Preview("?size=96x48&quality=full"), served);
  EXPECT_NE(s.Preview("?size=96x48&quality=coarse"), served);
  // The same query is repeated after a change, so a picture kept from before the change would be
  // caught here.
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
  ServedWith with;
  with.threads = 1;
  Served s(with);
  auto stopsTheSlowRender = [&](auto&& newer) {
    for (int attempt = 0, wait = 100; attempt < 4; ++attempt, wait *= 2) {
      auto slow = std::async(std::launch::async,
                             [&] { return s.Get("/api/preview?size=2048x1024").status; });
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      newer(attempt);
      if (slow.get() == 204) return true;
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
  // The name comes with a directory, of which the state below keeps only the last part.
  ASSERT_EQ(s.Post("/api/map/map2?name=dir/two.png", TwoTexelPng(), "image/png").status, 200);
  json state = s.State();
  // Three requests, three undo steps: a parameter, a built-in map and an image each count as one.
  EXPECT_EQ(state["undo"], 3);
  EXPECT_EQ(state["maps"]["map1"]["source"], "checker");
  EXPECT_EQ(state["maps"]["map2"], (json{{"source", "image"}, {"name", "two.png"}}));

  for (int i = 0; i < 3; ++i) ASSERT_EQ(s.Post("/api/undo", "").status, 200);
  // With nothing left to undo the answer is 409, and the scene compared next must still be the
  // starting one.
  EXPECT_EQ(s.Post("/api/undo", "").status, 409);
  EXPECT_EQ(s.Get("/api/scene").body, scene);
  state = s.State();
  EXPECT_EQ(state["redo"], 3);

  // Redo goes forward from the oldest undone change, so numScratches comes back first while map1
  // is still empty.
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
  ServedWith with;
  with.keys = {"seed@0=1", "seed@10=9"};
  Served s(with);
  EXPECT_EQ(s.Param("seed")["stored"], 1);
  EXPECT_EQ(s.Param("seed")["keys"], 2);
  const std::string first = s.Preview("?size=32x16");
  const httplib::Response r = s.Post("/api/frame", R"({"frame": 5.0})");  // a whole number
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
  // A PNG file starts with one byte that is not text, followed by these three letters.
  EXPECT_EQ(png.body.substr(1, 3), "PNG");
  EXPECT_EQ(png.get_header_value("Content-Disposition"),
            "attachment; filename=\"grazel-normal.png\"");
  const httplib::Response exr = s.Get("/api/bake?output=mask&size=16x8&format=exr");
  ASSERT_EQ(exr.status, 200);
  // The four bytes that open an OpenEXR file, so the format really changed and not just the name.
  EXPECT_EQ(exr.body.substr(0, 4), std::string("\x76\x2f\x31\x01", 4));
}

// Changes and renders from several clients at once: each change is applied
// whole, in some order, and every render sees a consistent map.
TEST(Serve, ConcurrentClientsKeepTheMapConsistent) {
  ServedWith with;
  with.threads = 2;
  Served s(with);
  const std::pair<const char*, double> steps[] = {
      {"numScratches", 100}, {"seed", 1}, {"minDepth", 0.01}, {"coords.uOffset", 0.1}};
  std::vector<std::thread> clients;
  for (const auto& [name, step] : steps) {
    clients.emplace_back([&s, name = name, step = step] {
      for (int i = 1; i <= 8; ++i) {
        const json value = step >= 1 ? json(static_cast<int>(step) * i) : json(step * i);
        EXPECT_EQ(s.Post("/api/param", SetBody(name, value)).status, 200);
        const int status = s.Get("/api/preview?size=48x24&quality=coarse").status;
        EXPECT_TRUE(status == 200 || status == 204) << status;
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
      {"--threads 300", "--threads"},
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

// A page of another site can make the browser send requests here (an image,
// a link, a form) but not add a header without asking first, which this
// server never grants, nor hide where it comes from: renders need the
// editor's header, and the API answers no other site.
TEST(Serve, CostlyAndCrossSiteRequestsAreRefused) {
  Served s;
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
    const char* message;  // a part of the refusal
  };
  const httplib::Headers page = {{"X-Grazel-Editor", "1"}};
  const Case cases[] = {
      {"/api/preview?size=8x4", {}, 403, "needs the header X-Grazel-Editor: 1"},
      {"/api/bake?size=8", {}, 403, "needs the header X-Grazel-Editor: 1"},
      {"/api/preview?size=8x4", page, 200, nullptr},
      {"/api/bake?size=8", {{"X-Grazel-Editor", "yes"}}, 200, nullptr},
      {"/api/params", {{"Sec-Fetch-Site", "cross-site"}}, 403, "(Sec-Fetch-Site: cross-site)"},
      {"/api/params", {{"Sec-Fetch-Site", "same-site"}}, 403, "another site"},
      {"/api/bake?size=8",
       {{"Sec-Fetch-Site", "cross-site"}, {"X-Grazel-Editor", "1"}},
       403,
       "another site"},
      {"/api/params", {{"Sec-Fetch-Site", "same-origin"}}, 200, nullptr},
      {"/api/params", {{"Sec-Fetch-Site", "none"}}, 200, nullptr},
      {"/", {{"Sec-Fetch-Site", "cross-site"}}, 200, nullptr},  // a link opens the editor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.headers.empty() ? "" : c.headers.begin()->first));
    httplib::Client client("127.0.0.1", s.Port());
    const httplib::Response r = Served::Checked(client.Get(c.path.c_str(), c.headers));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.message) {
      EXPECT_NE(json::parse(r.body)["error"].get<std::string>().find(c.message), std::string::npos)
          << r.body;
    }
  }
}

// One bake runs at a time, and none waits behind it; while it runs, reads,
// changes and previews are answered (each would wait for the whole bake if
// it held the map), and Stop ends it.
TEST(Serve, OneBakeAtATimeAndNothingWaitsForIt) {
  ServedWith with;
  with.threads = 1;
  Served s(with);
  const auto bake = [&s](const char* path) {
    const httplib::Result r = s.Client().Get(path);
    return r ? r->status : -1;
  };
  // Minutes of work, until Stop ends it.
  const char* const slow = "/api/bake?size=4096&samples=64";
  std::future<int> running = std::async(std::launch::async, bake, slow);
  httplib::Response second;
  for (;;) {
    second = s.Get("/api/bake?size=1");
    if (second.status == 429) break;
    ASSERT_EQ(second.status, 200) << second.body;
    if (running.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      ASSERT_EQ(running.get(), 429);  // it came while the small one ran
      running = std::async(std::launch::async, bake, slow);
    }
  }
  EXPECT_NE(second.body.find("one runs at a time"), std::string::npos) << second.body;
  EXPECT_EQ(s.Post("/api/param", SetBody("seed", 5)).status, 200);
  EXPECT_EQ(s.Param("seed")["stored"], 5);
  s.Preview("?size=16x8");
  s.server_->Stop();
  const int ended = running.get();
  EXPECT_TRUE(ended == 503 || ended == -1) << ended;
}

// A request beyond a bound is refused from its head alone: nothing of its
// body is sent here, and the server answers and closes all the same.
TEST(Serve, RequestsBeyondTheirBoundsAreRefusedFromTheirHead) {
  ServerLimits limits;
  limits.headBytes = 2048;
  limits.headers = 12;
  limits.linger = std::chrono::milliseconds(50);
  Served s(ServedWith{0, {}, limits});
  const std::string before = s.Get("/api/params").body;
  const std::string host = "Host: " + s.Host() + "\r\n";
  const auto post = [&](const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\n" + host + headers + "\r\n";
  };
  std::string many;
  for (int i = 0; i < 12; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string head;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"GET /api/params HTTP/1.1\r\n" + host + "X-Long: " + std::string(2048, 'a') + "\r\n\r\n",
       431, "line and headers are larger than 2 KiB"},
      {"GET /api/params HTTP/1.1\r\n" + host + many + "\r\n", 431, "more than 12 header lines"},
      {post("/api/param", "Content-Length: 65537\r\n"), 413, "larger than 64 KiB"},
      {post("/api/map/map1", "Content-Length: 65537\r\n"), 413, "larger than 64 KiB"},
      {post("/api/map/map1", "Content-Type: image/png\r\nContent-Length: 33554433\r\n"), 413,
       "larger than 32 MiB"},
      {post("/api/scene", "Content-Length: 100663297\r\n"), 413, "larger than 96 MiB"},
      {post("/api/%73cene", "Content-Length: 100663297\r\n"), 413, "larger than 96 MiB"},
      {post("/api/param", "Content-Length: 99999999999999999999999\r\n"), 400, "Content-Length"},
      {post("/api/param", "Content-Encoding: gzip\r\nContent-Length: 10\r\n"), 415,
       "compressed bodies are refused (Content-Encoding: gzip)"},
      {post("/api/param", "Transfer-Encoding: gzip, chunked\r\n"), 501, "chunked"},
      {post("/api/param", "Transfer-Encoding: chunked\r\nContent-Length: 10\r\n"), 400, "both"},
      {post("/api/param", "Content-Type: multipart/form-data; b=x\r\nContent-Length: 9\r\n"), 415,
       "multipart"},
      {"PUT /api/param HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n", 405,
       "PUT is not served"},
      {"GET /api/params HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n", 400, "no body"},
      {"GET /api/params SPDY/3\r\n" + host + "\r\n", 400, "HTTP/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, 60));
    RawClient client(s.Port());
    ASSERT_TRUE(client.Send(c.head));
    const std::string answer = client.UntilClosed();
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
  }

  // A chunked body is held to its bound as it comes: the answer comes once
  // the bound is passed, before the body ends.
  RawClient chunked(s.Port());
  ASSERT_TRUE(chunked.Send(post("/api/param", "Transfer-Encoding: chunked\r\n")));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(chunked.Send("4000\r\n" + std::string(16 << 10, ' ') + "\r\n"));
  const std::string refused = chunked.UntilClosed();
  EXPECT_EQ(StatusOf(refused), 413) << refused;
  EXPECT_NE(refused.find("larger than 64 KiB"), std::string::npos) << refused;
  EXPECT_EQ(s.Get("/api/params").body, before);

  // Within it, a chunked change is taken, and the connection goes on.
  RawClient within(s.Port());
  const std::string set = SetBody("seed", 4);
  ASSERT_TRUE(within.Send(post("/api/param", "Transfer-Encoding: chunked\r\n") + "5\r\n" +
                          set.substr(0, 5) + "\r\n" + ToHex(set.size() - 5) + "\r\n" +
                          set.substr(5) + "\r\n0\r\n\r\n"));
  EXPECT_EQ(StatusOf(within.Answer()), 200);
  ASSERT_TRUE(within.Send("GET /api/params HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(StatusOf(within.Answer()), 200);
  EXPECT_EQ(s.Param("seed")["stored"], 4);
}

// A request for many ranges of an answer makes one many times its size:
// the page's files give one range at most, the API none.
TEST(Serve, RangesAreOneAtMostAndNoneOnTheApi) {
  Served s;
  httplib::Client client = s.Client();
  const std::string params = s.Get("/api/params").body;
  const std::string script = s.Get("/editor.js").body;
  std::string many = "bytes=0-0";
  for (int i = 2; i < 1200; i += 2) many += "," + std::to_string(i) + "-" + std::to_string(i);
  struct Case {
    const char* path;
    std::string range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/api/params", "bytes=0-9", 200, params},
      {"/api/params", many, 200, params},
      {"/editor.js", many, 200, script},
      {"/editor.js", "bytes=0-9", 206, script.substr(0, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.range.substr(0, 20));
    const httplib::Response r = Served::Checked(client.Get(c.path, {{"Range", c.range}}));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
  }
  const httplib::Response bake =
      Served::Checked(client.Get("/api/bake?size=32", {{"Range", many}}));
  EXPECT_EQ(bake.status, 200);
  EXPECT_EQ(bake.body.substr(1, 3), "PNG");
}

// Connections slow to send a request, its head or its body, or idle
// between requests, hold no thread that answers: with two of them, and
// more such connections open than that (their bounds longer than the
// test), others are answered as ever. Stop ends them all, and the bodies
// still coming in.
TEST(Serve, SlowAndIdleConnectionsHoldNoWorker) {
  ServerLimits limits;
  limits.workers = 2;
  limits.idle = limits.head = limits.pause = std::chrono::milliseconds(600000);
  Served s(ServedWith{0, {}, limits});
  const std::string host = "Host: " + s.Host() + "\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(held.back()->Send("GET /api/params HTTP/1.1\r\n" + host));  // a head not ended
    held.push_back(std::make_unique<RawClient>(s.Port()));                  // nothing yet
  }
  // Kept alive between their requests.
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(held.back()->Send("GET /api/params HTTP/1.1\r\n" + host + "\r\n"));
    EXPECT_EQ(StatusOf(held.back()->Answer()), 200);
  }
  // Bodies that come slowly, of a length or chunked.
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(held.back()->Send("POST /api/param HTTP/1.1\r\n" + host +
                                  "Content-Length: 100\r\n\r\n{\"name\""));
    held.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(held.back()->Send("POST /api/param HTTP/1.1\r\n" + host +
                                  "Transfer-Encoding: chunked\r\n\r\n3\r\n{\"n\r\n"));
  }
  httplib::Client client = s.Client();
  client.set_read_timeout(30);  // the bounds are longer: a held worker fails
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Served::Checked(client.Get("/api/params")).status, 200);
  EXPECT_EQ(s.Param("numScratches")["stored"], 75);
}

// A client slow to take a large answer holds no worker either: with one
// worker and the bounds longer than the test, others are answered while
// such answers are still going out, and each comes whole in the end.
TEST(Serve, SlowReadersOfLargeAnswersHoldNoWorker) {
  ServerLimits limits;
  limits.workers = 1;
  limits.idle = limits.pause = std::chrono::milliseconds(600000);
  Served s(ServedWith{0, {}, limits});
  // Noise, which PNG cannot shrink: a scene that carries it is larger than
  // what the sockets between hold.
  Image noise;
  noise.Resize(1200, 1200, 3);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (float& v : noise.pixels) v = unit(random);
  std::string png;
  ASSERT_TRUE(EncodeImage(ImageFormat::kPng, noise, kLinear16, png));
  ASSERT_EQ(s.Post("/api/map/map1?name=noise.png", png, "image/png").status, 200);
  const std::string scene = s.Get("/api/scene").body;
  ASSERT_GT(scene.size(), size_t{8} << 20);

  std::vector<std::unique_ptr<RawClient>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<RawClient>(s.Port(), 4096));
    ASSERT_TRUE(readers.back()->Send("GET /api/scene HTTP/1.1\r\nHost: " + s.Host() + "\r\n\r\n"));
  }
  httplib::Client client = s.Client();
  client.set_read_timeout(30);  // the bounds are longer: a held worker fails
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Served::Checked(client.Get("/api/params")).status, 200);
  for (const auto& reader : readers) {
    const std::string answer = reader->Answer();
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + scene)) << answer.size() << " bytes";
  }
}

// Each wait for a client ends by its own bound: an idle connection is
// closed, a head or a body that does not end is answered 408; and the
// server answers others as ever.
TEST(Serve, EachWaitForAClientEndsByItsBound) {
  ServerLimits limits;
  limits.idle = limits.head = limits.pause = limits.linger = std::chrono::milliseconds(50);
  Served s(ServedWith{0, {}, limits});
  const std::string host = "Host: " + s.Host() + "\r\n";
  RawClient idle(s.Port());
  EXPECT_EQ(idle.UntilClosed(), "");
  RawClient slowHead(s.Port());
  ASSERT_TRUE(slowHead.Send("GET /api/params HTTP/1.1\r\n" + host));
  const std::string timedOut = slowHead.UntilClosed();
  EXPECT_EQ(StatusOf(timedOut), 408) << timedOut;
  RawClient slowBody(s.Port());
  ASSERT_TRUE(slowBody.Send("POST /api/param HTTP/1.1\r\n" + host +
                            "Content-Length: 100\r\n\r\n{\"name\""));
  const std::string dropped = slowBody.UntilClosed();
  EXPECT_EQ(StatusOf(dropped), 408) << dropped;
  EXPECT_NE(dropped.find("body came too slowly"), std::string::npos) << dropped;
  RawClient kept(s.Port());
  ASSERT_TRUE(kept.Send("GET /api/params HTTP/1.1\r\n" + host + "\r\n"));
  EXPECT_EQ(StatusOf(kept.Answer()), 200);
  EXPECT_EQ(kept.UntilClosed(), "");  // idle after its answer
  EXPECT_EQ(s.Param("numScratches")["stored"], 75);
}

// A chunked body is decoded as it comes and refused at its first fault,
// at once rather than after a wait for more (the bounds are longer than
// the test); one well formed, with extensions and trailers, is taken. A
// body that waits for a 100 Continue is sent one, and only one.
TEST(Serve, ChunkedBodiesAreRefusedAtTheirFirstFault) {
  ServerLimits limits;
  limits.headers = 12;
  limits.idle = limits.head = limits.pause = std::chrono::milliseconds(600000);
  limits.linger = std::chrono::milliseconds(50);
  Served s(ServedWith{0, {}, limits});
  const json seed = s.Param("seed")["stored"];
  const std::string head =
      "POST /api/param HTTP/1.1\r\nHost: " + s.Host() + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string set = SetBody("seed", 7);
  std::string trailers;
  for (int i = 0; i < 13; ++i) trailers += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string body;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"-5\r\n", 400, "malformed chunk size line (-5)"},
      {"0x5\r\n", 400, "malformed chunk size"},
      {" 5\r\n", 400, "malformed chunk size"},
      {"5 x\r\n", 400, "malformed chunk size"},
      {"\r\n", 400, "malformed chunk size"},
      {"3\r\n{\"na\r\n", 400, "longer than its size says"},
      {"ffffffffffffffffffffffff\r\n", 413, "larger than 64 KiB"},
      {"10001\r\n", 413, "larger than 64 KiB"},
      {std::string(5000, '1'), 400, "longer than 4 KiB"},
      {"0\r\n" + trailers, 431, "more than 12 trailer lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 30));
    RawClient client(s.Port());
    ASSERT_TRUE(client.Send(head + c.body));
    const std::string answer = client.UntilClosed();
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << answer;
  }
  EXPECT_EQ(s.Param("seed")["stored"], seed);

  RawClient taken(s.Port());
  ASSERT_TRUE(taken.Send(head + "4;name=value\r\n" + set.substr(0, 4) + "\r\n" +
                         ToHex(set.size() - 4) + "\r\n" + set.substr(4) +
                         "\r\n0\r\nX-Checksum: 1\r\n\r\n"));
  EXPECT_EQ(StatusOf(taken.Answer()), 200);
  EXPECT_EQ(s.Param("seed")["stored"], 7);

  RawClient expecting(s.Port());
  const std::string other = SetBody("seed", 8);
  ASSERT_TRUE(expecting.Send(
      "POST /api/param HTTP/1.1\r\nHost: " + s.Host() +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(other.size()) + "\r\n\r\n"));
  EXPECT_EQ(expecting.Answer(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(expecting.Send(other));
  EXPECT_EQ(StatusOf(expecting.Answer()), 200);
  EXPECT_EQ(s.Param("seed")["stored"], 8);
}

// A refusal closes its connection once it is sent, whether the client
// asked to keep it or to close it (an idle connection would stay longer
// than the test).
TEST(Serve, RefusalsCloseTheirConnection) {
  ServerLimits limits;
  limits.idle = std::chrono::milliseconds(600000);
  limits.linger = std::chrono::milliseconds(50);
  Served s(ServedWith{0, {}, limits});
  const std::string host = "Host: " + s.Host() + "\r\n";
  const std::string longTarget = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host;
  const std::string empty = "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {longTarget + "Connection: close\r\n\r\n", 414},
      {longTarget + "\r\n", 414},
      {"GET /api/params HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
      {"GET /api/preview HTTP/1.1\r\n" + host + "\r\n", 403},
      {"GET /api/params HTTP/1.2\r\n" + host + "\r\n", 400},
      {"POST /api/param HTTP/1.1\r\n" + host + empty, 400},
      {"POST /api/param HTTP/1.1\r\n" + host + "Connection: keep-alive\r\n" + empty, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40) + " ... " + c.request.substr(c.request.size() - 40));
    RawClient client(s.Port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.UntilClosed();
    EXPECT_EQ(StatusOf(answer), c.status) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("Keep-Alive"), std::string::npos) << answer;
  }
}

// Beyond the requests that may be arriving at once, or the bytes they may
// hold, the one arriving slowest is refused: here the oldest of three heads
// that came at the same pace, then a body beyond the bytes on its own. The
// others go on.
TEST(Serve, RequestsArrivingBeyondTheirBoundsShedTheSlowest) {
  ServerLimits limits;
  limits.arriving = 2;
  limits.arrivingBytes = 4096;
  limits.idle = limits.head = limits.pause = std::chrono::milliseconds(600000);
  limits.linger = std::chrono::milliseconds(50);
  Served s(ServedWith{0, {}, limits});
  const std::string begun = "GET /api/params HTTP/1.1\r\nHost: " + s.Host() + "\r\n";
  std::vector<std::unique_ptr<RawClient>> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(std::make_unique<RawClient>(s.Port()));
    ASSERT_TRUE(heads.back()->Send(begun));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string shed = heads[0]->UntilClosed();
  EXPECT_EQ(StatusOf(shed), 503) << shed;
  EXPECT_NE(shed.find("this one came the slowest"), std::string::npos) << shed;
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(heads[i]->Send("\r\n"));
    EXPECT_EQ(StatusOf(heads[i]->Answer()), 200);
  }

  RawClient large(s.Port());
  ASSERT_TRUE(large.Send("POST /api/scene HTTP/1.1\r\nHost: " + s.Host() +
                         "\r\nContent-Length: 10000\r\n\r\n" + std::string(5000, ' ')));
  EXPECT_EQ(StatusOf(large.UntilClosed()), 503);
  EXPECT_EQ(s.Param("numScratches")["stored"], 75);
}

// A render that runs out of memory answers 503 with one line, and the
// editor and its map live on.
TEST(Serve, ARenderOutOfMemoryAnswers503AndTheMapLivesOn) {
  Served s;
  ASSERT_EQ(s.Post("/api/param", SetBody("numScratches", 300)).status, 200);
  // An upload whose texels take 64 MiB, from a PNG of a few kilobytes.
  Image grey;
  grey.Resize(2048, 2048, 1);
  std::string png;
  ASSERT_TRUE(EncodeImage(ImageFormat::kPng, grey, kSrgb8, png));
  {
    const FailingAllocations failing(16 << 20);  // a large picture's pixels, not a request's
    for (const char* path : {"/api/preview?size=2048x1024", "/api/bake?size=4096"}) {
      SCOPED_TRACE(path);
      const httplib::Response r = s.Get(path);
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind("out of memory: the ", 0), 0u)
          << r.body;
    }
    const httplib::Response upload = s.Post("/api/map/map1?name=grey.png", png, "image/png");
    EXPECT_EQ(upload.status, 503);
    EXPECT_EQ(json::parse(upload.body)["error"], "cannot read PNG 'grey.png': out of memory");
  }
  EXPECT_EQ(s.State()["maps"]["map1"]["source"], "none");
  EXPECT_EQ(s.Param("numScratches")["stored"], 300);
  s.Preview("?size=64x32");
}

// An edit (a field typed and committed, a spinner dragged) is one undo step
// however many changes it sends; any other change in between ends it.
TEST(Serve, AnEditIsOneUndoStep) {
  Served s;
  const auto set = [&s](int value, const char* edit) {
    json body = {{"name", "numScratches"}, {"value", value}};
    if (edit) body["edit"] = edit;
    ASSERT_EQ(s.Post("/api/param", body.dump()).status, 200);
  };
  set(100, "a");
  set(200, "a");
  set(300, "a");
  EXPECT_EQ(s.State()["undo"], 1);
  set(400, "b");  // another edit
  set(500, nullptr);
  set(600, nullptr);  // no edit: a step each
  set(700, "c");
  ASSERT_EQ(s.Post("/api/frame", R"({"frame": 0})").status, 200);
  set(800, "c");  // the frame came between
  EXPECT_EQ(s.State()["undo"], 6);
  for (const int back : {700, 600, 500, 400, 300, 75}) {
    ASSERT_EQ(s.Post("/api/undo", "").status, 200);
    EXPECT_EQ(s.Param("numScratches")["stored"], back);
  }
}

// The same image uploaded again is held once: the steps that keep it cost
// nothing more. Other images count against the steps' bound, and the
// oldest steps go.
TEST(Serve, UndoStepsShareUploadsAndHoldTheirImagesToABound) {
  const std::string png = TwoTexelPng();
  ServedWith with;
  with.historyImageBytes = 2 * (2 * sizeof(AColor) + png.size());  // two such images
  Served s(with);
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ(s.Post("/api/map/map1?name=two.png", png, "image/png").status, 200);
  EXPECT_EQ(s.State()["undo"], 6);
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/api/map/map1?name=other" + std::to_string(i) + ".png";
    ASSERT_EQ(s.Post(path, png, "image/png").status, 200);
  }
  EXPECT_EQ(s.State()["undo"], 2);
  ASSERT_EQ(s.Post("/api/undo", "").status, 200);
  ASSERT_EQ(s.Post("/api/undo", "").status, 200);
  EXPECT_EQ(s.State()["maps"]["map1"]["name"], "other3.png");
}

// A scene saved after an upload carries the image: it opens in a fresh
// editor, and in the tool, to the same pixels. A reader of the first
// version of scenes is told by the version.
// An image given on the command line under a name that is not UTF-8: the
// state shows the name escaped (JSON holds text) and the editor stays
// usable; the scene, which cannot name the file, is refused saying why.
TEST(Serve, AnImageNamedInNoUtf8IsShownEscapedAndNotSaved) {
  const std::string image = std::filesystem::temp_directory_path() /
                            ("grazel_serve_caf\xe9_" + std::to_string(getpid()) + ".png");
  std::ofstream(image, std::ios::binary) << TwoTexelPng();
  ServedWith with;
  with.map1 = image;
  {
    Served s(with);
    const httplib::Response state = s.Get("/api/params");
    ASSERT_EQ(state.status, 200) << state.body;
    const std::string name = json::parse(state.body)["maps"]["map1"]["name"];
    EXPECT_NE(name.find("grazel_serve_caf\\xe9_"), std::string::npos) << name;
    const httplib::Response scene = s.Get("/api/scene");
    EXPECT_EQ(scene.status, 500);
    EXPECT_NE(scene.body.find("a scene cannot name the image"), std::string::npos) << scene.body;
    EXPECT_EQ(s.Post("/api/param", SetBody("seed", 3)).status, 200);
  }
  std::filesystem::remove(image);
}

TEST(Serve, ScenesCarryTheirUploads) {
  std::string scene, picture, bake;
  {
    Served s;
    ASSERT_EQ(s.Post("/api/map/map2?name=dir/two.png", TwoTexelPng(), "image/png").status, 200);
    ASSERT_EQ(s.Post("/api/param", SetBody("numScratches", 300)).status, 200);
    scene = s.Get("/api/scene").body;
    picture = s.Preview("?size=64x32");
    bake = s.Get("/api/bake?size=16").body;
  }
  json saved = json::parse(scene);
  EXPECT_EQ(saved["version"], 2);
  Served fresh;
  ASSERT_EQ(fresh.Post("/api/scene", scene).status, 200);
  EXPECT_EQ(fresh.State()["maps"]["map2"], (json{{"source", "image"}, {"name", "two.png"}}));
  EXPECT_EQ(fresh.Preview("?size=64x32"), picture);
  EXPECT_EQ(fresh.Get("/api/scene").body, scene);

  const std::string base =
      std::filesystem::temp_directory_path() / ("grazel_serve_test_" + std::to_string(getpid()));
  std::ofstream(base + ".json") << scene;
  const std::string render = "'" GRAZEL_BIN_DIR "/grazel' render --scene '" + base +
                             ".json' --size 16 --out '" + base + ".png' >/dev/null 2>&1";
  EXPECT_EQ(std::system(render.c_str()), 0);
  std::ifstream in(base + ".png", std::ios::binary);
  const std::string rendered((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(Texels(rendered), Texels(bake));
  std::filesystem::remove(base + ".json");
  std::filesystem::remove(base + ".png");

  json& image = saved["map"]["references"][3];
  ASSERT_TRUE(image.contains("png")) << saved.dump();
  struct Case {
    json scene;
    const char* message;
  };
  json first = saved, garbled = saved;
  first["version"] = 1;
  garbled["map"]["references"][3]["png"] = "not base64!";
  for (const Case& c : {Case{first, "needs version 2"}, Case{garbled, "a PNG file in base64"}}) {
    const httplib::Response r = fresh.Post("/api/scene", c.scene.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace grazel
