// The HTTP side of `grazel serve`: cpp-httplib serving the page and routing
// the JSON API to an Editor. It listens where it is told (the command keeps
// to loopback unless asked), refuses a request for another host than its own
// address and port (DNS rebinding) or from a page of another origin, and a
// body beyond the bound of what it carries.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "tools/serve/editor.h"

namespace grazel {

class EditorServer {
 public:
  /// Bounds of request bodies: JSON changes, scene files, PNG images.
  static constexpr size_t kMaxJsonBody = 64 << 10;
  static constexpr size_t kMaxSceneBody = 4 << 20;
  static constexpr size_t kMaxImageBody = 32 << 20;

  /// Routes to `editor`, which must outlive the server.
  explicit EditorServer(Editor& editor);

  /// Binds `address` (an IP address; "localhost" is 127.0.0.1) at `port`,
  /// 0 for a free one.
  Status Bind(const std::string& address, int port);
  /// The port bound.
  int Port() const { return port_; }
  /// "http://127.0.0.1:8765/": the page.
  std::string Url() const;

  /// Serves on the calling thread until Stop.
  void Run();
  /// Stops serving; from any thread, before or during Run.
  void Stop();

 private:
  /// Whether the request names this server as its Host and, if it says where
  /// it comes from, comes from this server's own page; else why not.
  std::string Refusal(const httplib::Request& req) const;
  void Route();

  Editor& editor_;
  httplib::Server http_;
  std::string address_;
  int port_ = 0;
  std::vector<std::string> hosts_;  ///< Host values that name this server
  bool anyAddress_ = false;         ///< bound to every address: any IP literal names it
  // Stop before, during or after Run: each side sees the other's flag.
  std::atomic<bool> running_{false}, stopped_{false}, returned_{false};
};

}  // namespace grazel
