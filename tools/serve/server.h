// The HTTP side of `grazel serve`: cpp-httplib serving the page and routing
// the JSON API to an Editor. It listens where it is told (the command keeps
// to loopback unless asked), refuses a request for another host than its own
// address and port (DNS rebinding), from a page of another origin or site,
// and a costly one without the editor's header; and it bounds what a
// connection may send and for how long before any of it costs much.
//
// Connections are read by one thread of their own (the reception) until a
// request is in whole, its head and its body, and only then handed to a
// worker that answers it; the rest of an answer that the client is slow to
// take goes back to that thread to send. So connections that are slow to
// send or to read, or idle between requests, hold no worker. A head beyond
// its bounds, a body whose length is beyond its route's, a compressed body
// and a method the server does not serve are refused from the head alone,
// before any of the body is read; a chunked body is decoded as it comes
// and refused at its first fault. A refusal closes the connection once it
// is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/session/scene.h"
#include "tools/serve/editor.h"

namespace httplib {
struct Request;
}

namespace grazel {

/// What a connection may send and how long it may take; tests make them
/// small.
struct ServerLimits {
  /// A request's line and headers together, and its header lines (431
  /// beyond either).
  size_t headBytes = size_t{64} << 10;
  int headers = 100;
  /// A connection's next request must begin within `idle` of its opening
  /// or of the last answer (else it is closed), and its head be in within
  /// `head` of its first byte (else 408).
  std::chrono::milliseconds idle{5000}, head{10000};
  /// A body must be in within `pause` of its head, and a further second
  /// for each `rate` bytes its length (a chunked one: its bound) may hold,
  /// else 408. An answer: no pause of more than `pause`, and after the
  /// first `pause` at least `rate` bytes a second on the whole.
  std::chrono::milliseconds pause{5000};
  size_t rate = size_t{1} << 20;
  /// The rest of an answer that the client does not take within `handOff`
  /// is sent by the reception, from a copy, so that no worker waits on a
  /// slow reader: such copies hold at most `sendingBytes` together (beyond
  /// them the worker waits, within the bounds above).
  std::chrono::milliseconds handOff{50};
  size_t sendingBytes = size_t{256} << 20;
  /// Requests partly in (a head begun, a body coming) at once, and the
  /// bytes they hold together: beyond either, the one arriving slowest is
  /// refused (503) until both are met again.
  int arriving = 64;
  size_t arrivingBytes = size_t{256} << 20;
  /// After a refusal the rest of what the client sends is read and dropped,
  /// for at most `linger` or `lingerBytes`, so that it sees the answer
  /// before the connection closes.
  std::chrono::milliseconds linger{2000};
  size_t lingerBytes = size_t{128} << 20;
  /// Threads that answer requests; connections open at once (beyond it the
  /// longest idle goes, or the newest is refused with 503); requests on one
  /// connection.
  int workers = 12;
  int connections = 1000;
  int requests = 100;
};

class EditorServer {
 public:
  /// Bounds of request bodies: JSON changes, scene files (a scene the tool
  /// reads, the editor opens), PNG images (any an upload makes, a scene
  /// carries). Enforced while the body is read.
  static constexpr size_t kMaxJsonBody = size_t{64} << 10;
  static constexpr size_t kMaxSceneBody = kSceneMaxBytes;
  static constexpr size_t kMaxImageBody = kSceneMaxImageBytes;
  /// The bound of the body of a POST to `path` (decoded, without the query)
  /// of `contentType`: the scene's for /api/scene, the image's for a PNG to
  /// /api/map/SLOT, the JSON one otherwise.
  static size_t BodyBound(std::string_view path, std::string_view contentType);

  /// Routes to `editor`, which must outlive the server.
  explicit EditorServer(Editor& editor, const ServerLimits& limits = {});
  EditorServer(const EditorServer&) = delete;
  EditorServer& operator=(const EditorServer&) = delete;
  ~EditorServer();

  /// Binds `address` (an IP address; "localhost" is 127.0.0.1) at `port`,
  /// 0 for a free one.
  Status Bind(const std::string& address, int port);
  /// The port bound.
  int Port() const { return port_; }
  /// "http://127.0.0.1:8765/": the page.
  std::string Url() const;

  /// Serves on the calling thread until Stop.
  void Run();
  /// Stops serving, from any thread, before or during Run: the renders in
  /// progress stop (Editor::Shutdown), every wait on a client ends, and Run
  /// returns once the requests being answered have given up.
  void Stop();

 private:
  class Http;       // httplib's server, fed the requests the reception takes
  class Reception;  // the connections and the threads that serve them

  /// Why the request may not be answered (empty when it may): a Host that
  /// names another server, an Origin other than this server's page, a
  /// Sec-Fetch-Site other than same-origin or none on the API, or a costly
  /// request without the editor's header.
  std::string Refusal(const httplib::Request& req) const;
  void Route();

  Editor& editor_;
  ServerLimits limits_;
  std::unique_ptr<Http> http_;
  std::unique_ptr<Reception> reception_;
  std::string address_;
  int port_ = 0;
  std::vector<std::string> hosts_;  ///< Host values that name this server
  bool anyAddress_ = false;         ///< bound to every address: any IP literal names it
};

}  // namespace grazel
