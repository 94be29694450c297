// Routes, checks and bounds of the editor's HTTP server.
#include "tools/serve/server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "tools/lib/files/text_io.h"
#include "tools/serve/web_files.h"

namespace grazel {
namespace {

void Send(httplib::Response& res, const EditorReply& reply) {
  res.status = reply.status;
  if (!reply.filename.empty())
    res.set_header("Content-Disposition", "attachment; filename=\"" + reply.filename + "\"");
  res.set_content(reply.body, reply.type.c_str());
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  Send(res, EditorReply{status, "application/json", nlohmann::json{{"error", message}}.dump(), {}});
}

bool IsIpLiteral(std::string_view host) {
  unsigned char address[16];
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), address) == 1;
  return inet_pton(AF_INET, std::string(host).c_str(), address) == 1;
}

/// "[::1]" for an IPv6 address, the address as it is otherwise.
std::string HostName(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

}  // namespace

EditorServer::EditorServer(Editor& editor) : editor_(editor) { Route(); }

Status EditorServer::Bind(const std::string& address, int port) {
  address_ = address == "localhost" ? "127.0.0.1" : address;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address_.c_str(), bytes) != 1 &&
      inet_pton(AF_INET6, address_.c_str(), bytes) != 1)
    return Status::Fail(Quoted(address) + " is not an IP address");
  if (port < 0 || port > 65535) return Status::Fail("the port must be 0 to 65535");
  if (address_.find(':') != std::string::npos) http_.set_address_family(AF_INET6);
  port_ = port == 0 ? http_.bind_to_any_port(address_) : port;
  if (port_ < 0 || (port != 0 && !http_.bind_to_port(address_, port)))
    return Status::Fail("cannot listen on " + HostName(address_) + ":" + std::to_string(port) +
                        " (in use, or not an address of this machine)");
  const std::string suffix = ":" + std::to_string(port_);
  hosts_ = {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix,
            HostName(address_) + suffix};
  anyAddress_ = address_ == "0.0.0.0" || address_ == "::";
  return {};
}

std::string EditorServer::Url() const {
  const bool any = address_ == "0.0.0.0" || address_ == "::";
  return "http://" + (any ? std::string("127.0.0.1") : HostName(address_)) + ":" +
         std::to_string(port_) + "/";
}

void EditorServer::Run() {
  running_ = true;
  if (!stopped_) http_.listen_after_bind();
  returned_ = true;
}

void EditorServer::Stop() {
  stopped_ = true;
  if (!running_) return;  // Run sees stopped_ and does not start
  while (!http_.is_running() && !returned_) std::this_thread::yield();
  http_.stop();
}

std::string EditorServer::Refusal(const httplib::Request& req) const {
  const std::string host = req.get_header_value("Host");
  bool ours = false;
  for (const std::string& h : hosts_) ours = ours || host == h;
  const std::string suffix = ":" + std::to_string(port_);
  if (!ours && anyAddress_ && host.size() > suffix.size() &&
      host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
    ours = IsIpLiteral(std::string_view(host).substr(0, host.size() - suffix.size()));
  if (!ours) return "this server answers requests for " + hosts_[0] + " only";
  // A page of another origin may make the browser send requests here; a
  // browser says where they come from, and only this server's own page may
  // act. (Scripts outside a browser send no Origin.)
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin != "http://" + host) return "requests from " + Quoted(origin) + " are refused";
  }
  return {};
}

void EditorServer::Route() {
  // Address reuse, so that a restart need not wait out the old connections;
  // but not httplib's default port sharing, under which a second server on
  // a taken port would bind without a word and take a share of the requests.
  http_.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_.set_payload_max_length(kMaxImageBody);
  http_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (std::string why = Refusal(req); !why.empty()) {
      Refuse(res, 403, why);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    // What httplib answers by itself: no such route, a body beyond every bound.
    Refuse(res, res.status, res.status == 413 ? "the body is too large" : "no such request");
  });
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) { Refuse(res, 500, "internal error"); });

  // The page, from the binary.
  for (const WebFile& f : kWebFiles) {
    const std::string path =
        f.path == std::string_view("index.html") ? "/" : "/" + std::string(f.path);
    http_.Get(path, [&f](const httplib::Request&, httplib::Response& res) {
      res.set_header(
          "Content-Security-Policy",
          "default-src 'self'; img-src 'self' blob:; connect-src 'self' blob:; style-src 'self'");
      res.set_content(reinterpret_cast<const char*>(f.data), f.size, f.type);
    });
  }

  // The page has no icon; browsers ask for one all the same.
  http_.Get("/favicon.ico",
            [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // Reads.
  const auto get = [this](const char* pattern, EditorReply (Editor::*read)()) {
    http_.Get(pattern, [this, read](const httplib::Request&, httplib::Response& res) {
      Send(res, (editor_.*read)());
    });
  };
  get("/api/params", &Editor::State);
  get("/api/layout", &Editor::Layout);
  get("/api/scene", &Editor::Scene);
  http_.Get("/api/preview", [this](const httplib::Request& req, httplib::Response& res) {
    Send(res, editor_.Preview(req.params));
  });
  http_.Get("/api/bake", [this](const httplib::Request& req, httplib::Response& res) {
    Send(res, editor_.Bake(req.params));
  });

  // Changes, each body within its bound.
  const auto post = [this](const char* pattern, size_t bound, auto change) {
    http_.Post(pattern, [bound, change](const httplib::Request& req, httplib::Response& res) {
      if (req.body.size() > bound)
        return Refuse(res, 413, "the body is larger than " + std::to_string(bound >> 10) + " KiB");
      Send(res, change(req));
    });
  };
  post("/api/param", kMaxJsonBody,
       [this](const httplib::Request& r) { return editor_.SetParam(r.body); });
  post("/api/frame", kMaxJsonBody,
       [this](const httplib::Request& r) { return editor_.SetFrame(r.body); });
  post("/api/scene", kMaxSceneBody,
       [this](const httplib::Request& r) { return editor_.OpenScene(r.body); });
  post("/api/undo", kMaxJsonBody, [this](const httplib::Request&) { return editor_.Undo(); });
  post("/api/redo", kMaxJsonBody, [this](const httplib::Request&) { return editor_.Redo(); });
  post(R"(/api/map/(\w+))", kMaxImageBody, [this](const httplib::Request& r) {
    const bool image = r.get_header_value("Content-Type") == "image/png";
    if (!image && r.body.size() > kMaxJsonBody)
      return EditorReply{413, "application/json", R"({"error":"the body is too large"})", {}};
    return editor_.SetMap(r.matches[1].str(), image, r.body, r.get_param_value("name"));
  });
}

}  // namespace grazel
