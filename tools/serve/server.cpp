// Routes, checks and bounds of the editor's HTTP server, and the reception
// that reads requests, heads and bodies, before a worker answers them.
#include "tools/serve/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <utility>

#include "tools/lib/files/text_io.h"
#include "tools/serve/web_files.h"

namespace grazel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

void Send(httplib::Response& res, const EditorReply& reply) {
  res.status = reply.status;
  if (reply.status == 204) return;
  if (!reply.filename.empty())
    res.set_header("Content-Disposition", "attachment; filename=\"" + reply.filename + "\"");
  res.set_content(reply.body, reply.type.c_str());
}

std::string ErrorJson(const std::string& message) {
  return nlohmann::json{{"error", message}}.dump();
}

void Refuse(httplib::Response& res, int status, const std::string& message) {
  Send(res, EditorReply{status, "application/json", ErrorJson(message), {}});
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

/// A bound as a message gives it: "64 KiB", "96 MiB".
std::string SizeText(size_t bytes) {
  if (bytes >= (size_t{1} << 20) && bytes % (size_t{1} << 20) == 0)
    return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

std::string TooLarge(size_t bound) { return "the body is larger than " + SizeText(bound); }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// ---- Heads ------------------------------------------------------------------------

/// What the reception reads of a request's head before httplib parses it
/// again: whether it is refused before any of its body is read, and how
/// much body it may then send.
struct Head {
  size_t bytes = 0;  ///< the head's, its blank line included
  std::optional<size_t> length;
  bool chunked = false;
  bool expect = false;  ///< Expect: 100-continue
  size_t bound = 0;     ///< of the body
  int refusal = 0;      ///< a status, or 0
  std::string why;
};

/// Where the head that `in` begins with ends (just past its blank line),
/// searching from `from`; npos while it has not ended. Lines end in CRLF or
/// LF.
size_t HeadEnd(std::string_view in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string_view::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return i + 2;
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

Head Refused(Head head, int status, std::string why) {
  head.refusal = status;
  head.why = std::move(why);
  return head;
}

/// The head `text` (request line, headers and blank line) as the reception
/// judges it.
Head ReadHead(std::string_view text, const ServerLimits& limits) {
  Head head;
  head.bytes = text.size();
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return Refused(head, 400, "an empty request");
  if (lines.size() - 1 > static_cast<size_t>(limits.headers))
    return Refused(head, 431,
                   "the request has more than " + std::to_string(limits.headers) + " header lines");
  const std::string_view request = lines[0];
  // httplib's own bound, which it answers without closing: here first.
  if (request.size() + 2 > CPPHTTPLIB_REQUEST_URI_MAX_LENGTH)
    return Refused(head, 414, "the request's target is too long");
  const size_t sp1 = request.find(' '), sp2 = request.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 ||
      !request.substr(sp2 + 1).starts_with("HTTP/1."))
    return Refused(head, 400, "not an HTTP/1 request line");
  const std::string_view method = request.substr(0, sp1);
  const std::string_view target = request.substr(sp1 + 1, sp2 - sp1 - 1);

  std::string_view type;
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        lines[i].substr(0, colon).find_first_of(" \t") != std::string_view::npos)
      return Refused(head, 400, "a malformed header line");
    const std::string_view name = lines[i].substr(0, colon);
    const std::string_view value = Trimmed(lines[i].substr(colon + 1));
    if (EqualsNoCase(name, "Content-Length")) {
      size_t n = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size() ||
          (head.length && *head.length != n))
        return Refused(head, 400, "a malformed Content-Length");
      head.length = n;
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      if (!EqualsNoCase(value, "chunked"))
        return Refused(head, 501, "the only transfer coding taken is chunked");
      head.chunked = true;
    } else if (EqualsNoCase(name, "Content-Encoding")) {
      // An inflated body could be any size: bodies come as they are.
      if (!EqualsNoCase(value, "identity"))
        return Refused(head, 415,
                       "compressed bodies are refused (Content-Encoding: " + Escaped(value) + ")");
    } else if (EqualsNoCase(name, "Content-Type")) {
      type = value;
    } else if (EqualsNoCase(name, "Expect")) {
      head.expect = EqualsNoCase(value, "100-continue");
    }
  }
  if (head.chunked && head.length)
    return Refused(head, 400, "a request with both Content-Length and Transfer-Encoding");
  const bool body = head.chunked || (head.length && *head.length > 0);
  if (method == "GET" || method == "HEAD") {
    if (body) return Refused(head, 400, "a " + std::string(method) + " request carries no body");
    return head;
  }
  if (method != "POST")
    return Refused(head, 405, Escaped(method) + " is not served: GET, HEAD and POST are");
  if (type.starts_with("multipart/")) return Refused(head, 415, "multipart bodies are refused");
  const std::string path =
      httplib::detail::decode_url(std::string(target.substr(0, target.find('?'))), false);
  head.bound = EditorServer::BodyBound(path, type);
  if (head.length && *head.length > head.bound) return Refused(head, 413, TooLarge(head.bound));
  return head;
}

/// How far a chunked body has been decoded.
struct Chunks {
  enum class Part { kSize, kData, kDataEnd, kTrailer, kDone };
  Part part = Part::kSize;
  size_t left = 0;  ///< of the chunk being read
  int trailers = 0;
};

/// A chunk's size line, and each trailer line, at most.
constexpr size_t kChunkLine = 4096;

/// Decodes what has come of a chunked body, from `begin` of `in` on, onto
/// `body`, and drops it from `in`: the status that refuses the body at its
/// first fault (its `why` set), or 0 while it is whole so far (done once
/// `k.part` is kDone). `body` is never longer than `bound`, and `in` holds
/// at most a line that has not ended.
int Unchunk(std::string& in, size_t begin, std::string& body, Chunks& k, size_t bound, int trailers,
            std::string& why) {
  using Part = Chunks::Part;
  size_t at = begin;  // the first byte not yet read
  const auto fail = [&](int status, std::string text) {
    why = std::move(text);
    return status;
  };
  while (k.part != Part::kDone) {
    if (k.part == Part::kData) {
      const size_t n = std::min(k.left, in.size() - at);
      if (n == 0) break;
      body.append(in, at, n);
      at += n;
      k.left -= n;
      if (k.left == 0) k.part = Part::kDataEnd;
      continue;
    }
    const size_t nl = in.find('\n', at);
    if (nl == std::string::npos) {
      if (in.size() - at > kChunkLine)
        return fail(400, "a line of a chunked body is longer than " + SizeText(kChunkLine));
      break;
    }
    std::string_view line(in.data() + at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (k.part == Part::kDataEnd) {
      if (!line.empty()) return fail(400, "a chunk is longer than its size says");
      k.part = Part::kSize;
    } else if (k.part == Part::kTrailer) {
      if (line.empty()) {
        k.part = Part::kDone;
      } else if (++k.trailers > trailers) {
        return fail(431,
                    "the request has more than " + std::to_string(trailers) + " trailer lines");
      }
    } else {
      // Hex digits, then perhaps extensions after a ';', which say nothing
      // here.
      uint64_t size = 0;
      const char* const end = line.data() + line.size();
      const auto [digits, ec] = std::from_chars(line.data(), end, size, 16);
      const std::string_view rest = Trimmed(std::string_view(digits, end - digits));
      if (digits == line.data() || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
          (!rest.empty() && rest.front() != ';'))
        return fail(400, "a malformed chunk size line (" + Escaped(line) + ")");
      if (ec == std::errc::result_out_of_range || size > bound - body.size())
        return fail(413, TooLarge(bound));
      k.left = static_cast<size_t>(size);
      k.part = size == 0 ? Part::kTrailer : Part::kData;
    }
  }
  in.erase(begin, at - begin);
  return 0;
}

const char* Reason(int status) {
  // clang-format off
  static constexpr std::pair<int, const char*> kReasons[] = {
      {400, "Bad Request"},       {405, "Method Not Allowed"},
      {408, "Request Timeout"},   {413, "Payload Too Large"},
      {414, "URI Too Long"},      {415, "Unsupported Media Type"},
      {431, "Request Header Fields Too Large"},
      {501, "Not Implemented"},   {503, "Service Unavailable"}};
  // clang-format on
  for (const auto& [code, reason] : kReasons)
    if (code == status) return reason;
  return "Error";
}

/// Whether an answer of `status` refuses the request before it was acted
/// on, or could not act on it: the connection closes once it is sent, as
/// what the client sends next may be the rest of what was refused.
bool Closes(int status) {
  static constexpr int kClosing[] = {400, 403, 405, 408, 411, 413, 414,
                                     415, 417, 429, 431, 501, 503};
  return std::find(std::begin(kClosing), std::end(kClosing), status) != std::end(kClosing);
}

constexpr const char* kNoRoom = "out of memory: the request was not taken";

/// A whole answer that closes the connection: the reception's refusals.
std::string ClosingAnswer(int status, const std::string& why) {
  const std::string body = ErrorJson(why);
  return "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n" +
         (status == 405 ? "Allow: GET, HEAD, POST\r\n" : "") + "Connection: close\r\n\r\n" + body;
}

// ---- Waiting on sockets ---------------------------------------------------------

/// Waits until `fd` is ready for `events`; false at `deadline`, once
/// `stop` is readable (Stop), or on an error.
bool WaitFor(int fd, short events, Clock::time_point deadline, int stop) {
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (fds[1].revents) return false;
    return (fds[0].revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

/// The address and port of one end of a socket, as httplib wants them.
void Endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ip.clear();
  port = -1;
  if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size)
            : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size)) != 0)
    return;
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  }
  ip = text;
}

}  // namespace

// ---- httplib's side ---------------------------------------------------------------

/// httplib's server, with its listening socket and its parser of requests
/// in reach: it answers requests on streams the reception gives it, and
/// never listens itself.
class EditorServer::Http : public httplib::Server {
 public:
  using httplib::Server::process_request;
  int Listening() const { return svr_sock_; }
  void CloseListening() {
    const int fd = svr_sock_.exchange(INVALID_SOCKET);
    if (fd != INVALID_SOCKET) ::close(fd);
  }
};

// ---- The reception ----------------------------------------------------------------

class EditorServer::Reception {
 public:
  Reception(Http& http, const ServerLimits& limits) : http_(http), limits_(limits) {
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Reception() {
    for (const int fd : {wake_, stop_})
      if (fd >= 0) ::close(fd);
  }

  void Run();
  void Stop();

 private:
  /// Waiting for a request, or for the rest of its head; for the rest of
  /// its body; with a worker; sending the rest of an answer; refused,
  /// dropping what still comes.
  enum class State { kWaiting, kBody, kBusy, kSending, kLingering };
  struct Connection {
    int fd = -1;
    State state = State::kWaiting;
    std::string in;        ///< received and not yet taken: a head, what follows
    std::string body;      ///< of the request coming in, decoded
    size_t scanned = 0;    ///< of `in`, searched for the end of the head
    bool started = false;  ///< a head has begun to arrive
    Clock::time_point deadline, since;
    Clock::time_point begun;  ///< when the request's first byte came
    size_t drained = 0;       ///< bytes dropped while lingering
    int served = 0;
    Head head;          ///< of the request coming in or being answered
    Chunks chunks;      ///< of its body, when chunked
    bool keep = false;  ///< after the answer: wait for another request
    /// The rest of an answer that the client was slow to take, for the
    /// reception to send; when the answer began, bytes the worker sent,
    /// and the last time any went.
    std::string out;
    size_t sent = 0;  ///< of `out`
    Clock::time_point answered, lastSent;
    size_t wrote = 0;

    /// A request partly in: a head begun, or a body coming.
    bool Arriving() const { return state == State::kBody || (state == State::kWaiting && started); }
    size_t Held() const { return in.size() + body.size(); }
  };
  class Stream;

  /// Takes the connections waiting; false when the system has no room for
  /// another.
  bool Accept(std::vector<std::unique_ptr<Connection>>& connections);
  /// Reads what the client sent, and acts on it.
  void Receive(Connection& c);
  /// Acts on what `c` holds: a whole head begins its body, a whole request
  /// goes to a worker, one beyond its bounds is refused (and one that finds
  /// no memory: 503).
  void Advance(Connection& c);
  /// Takes a head as far as it has come, and then its body.
  void TakeHead(Connection& c);
  /// Takes the body that follows a whole head as far as it has come.
  void TakeBody(Connection& c);
  /// Refuses the requests arriving slowest while more are arriving, or
  /// hold more, than the bounds allow.
  void Shed(const std::vector<std::unique_ptr<Connection>>& connections);
  /// Sends what it can of the rest of an answer; once all is sent, takes
  /// the connection back.
  void SendOut(Connection& c);
  /// When the sending of an answer gives up, as the worker's would.
  Clock::time_point SendDeadline(const Connection& c) const;
  /// Lets go of the rest of an answer, sent or not.
  void DropOut(Connection& c);
  /// Answers `status` and lingers.
  void RefuseNow(Connection& c, int status, const std::string& why);
  void Linger(Connection& c);
  void Expire(Connection& c);
  void Close(Connection& c);
  void Dispatch(Connection& c);
  /// Hands an answered connection back to the reception.
  void Answered(Connection& c);
  void Back(Connection& c);
  void Work();
  /// Answers the request that `c` holds in whole; whether the connection
  /// may take another.
  bool Answer(Connection& c);

  Http& http_;
  const ServerLimits& limits_;
  int wake_ = -1;  ///< eventfd: a worker handed a connection back, or Stop
  int stop_ = -1;  ///< eventfd: readable for good once Stop was called
  std::atomic<bool> stopped_{false};
  std::atomic<size_t> sending_{0};  ///< bytes held in every connection's `out`
  std::vector<std::thread> workers_;

  std::mutex mutex_;  // guards the queues
  std::condition_variable ready_;
  std::deque<Connection*> waiting_;    ///< requests in, for a worker
  std::vector<Connection*> answered_;  ///< for the reception again
};

/// A connection as httplib reads and writes it: the head of the request the
/// reception has read in whole (its body is handed over as read already),
/// and the socket for the answer, with no pause beyond its bound and no
/// less than the rate, Stop ending every wait. What the client does not
/// take within `handOff` goes to the reception to send, room allowing.
class EditorServer::Reception::Stream final : public httplib::Stream {
 public:
  Stream(Connection& c, Reception& r)
      : c_(c),
        r_(r),
        limits_(r.limits_),
        stop_(r.stop_),
        start_(Clock::now()),
        request_(c.head.bytes) {}
  /// The request goes, read or not: what follows is the next one.
  ~Stream() override {
    c_.in.erase(0, request_);
    c_.answered = start_;
    c_.lastSent = last_;
    c_.wrote = written_;
  }

  bool Failed() const { return failed_; }
  /// The status of the answer written, 0 before it.
  int Status() const { return status_; }

  bool is_readable() const override { return pos_ < request_; }
  bool is_writable() const override { return !failed_; }

  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, request_ - pos_);
    std::memcpy(ptr, c_.in.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (failed_) return -1;
    if (status_ == 0 && size >= 12 && std::memcmp(ptr, "HTTP/1.1 ", 9) == 0) {
      int status = 0;
      std::from_chars(ptr + 9, ptr + 12, status);
      if (status >= 200) status_ = status;  // not 100 Continue
    }
    // Behind what was handed over already, or once that is sent.
    if (!c_.out.empty() && !HandOff(ptr, size) && !Drain()) return Fail();
    if (!c_.out.empty()) return static_cast<ssize_t>(size);
    for (;;) {
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) {
        written_ += static_cast<size_t>(n);
        last_ = Clock::now();
        return n;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail();
      const Clock::time_point deadline = Deadline(), patience = Clock::now() + limits_.handOff;
      if (WaitFor(c_.fd, POLLOUT, std::min(deadline, patience), stop_)) continue;
      // A client this slow gets the rest from the reception, which waits
      // for it while this worker answers others.
      const Clock::time_point now = Clock::now();
      if (now >= patience && now < deadline && HandOff(ptr, size))
        return static_cast<ssize_t>(size);
      if (now >= deadline || r_.stopped_ || !WaitFor(c_.fd, POLLOUT, deadline, stop_))
        return Fail();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Endpoint(c_.fd, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Endpoint(c_.fd, false, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

 private:
  /// When a wait for the client gives up: a pause too long, or a rate too
  /// slow on the whole.
  Clock::time_point Deadline() const {
    const auto rate = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(written_) / static_cast<double>(limits_.rate)));
    return std::min(last_ + limits_.pause, start_ + limits_.pause + rate);
  }

  ssize_t Fail() {
    failed_ = true;
    return -1;
  }

  /// Adds `size` bytes to what the reception sends, if the bound of all
  /// such bytes allows.
  bool HandOff(const char* ptr, size_t size) {
    size_t held = r_.sending_.load();
    do {
      if (r_.stopped_ || size > limits_.sendingBytes - std::min(held, limits_.sendingBytes))
        return false;
    } while (!r_.sending_.compare_exchange_weak(held, held + size));
    try {
      c_.out.append(ptr, size);
    } catch (const std::bad_alloc&) {
      r_.sending_ -= size;
      return false;
    }
    return true;
  }

  /// Sends what was handed over, waiting as for the rest.
  bool Drain() {
    while (c_.sent < c_.out.size()) {
      const ssize_t n =
          ::send(c_.fd, c_.out.data() + c_.sent, c_.out.size() - c_.sent, MSG_NOSIGNAL);
      if (n >= 0) {
        c_.sent += static_cast<size_t>(n);
        written_ += static_cast<size_t>(n);
        last_ = Clock::now();
      } else if ((errno != EAGAIN && errno != EINTR) ||
                 !WaitFor(c_.fd, POLLOUT, Deadline(), stop_)) {
        return false;
      }
    }
    r_.DropOut(c_);
    return true;
  }

  Connection& c_;
  Reception& r_;
  const ServerLimits& limits_;
  int stop_;
  Clock::time_point start_, last_ = Clock::now();
  size_t request_;  ///< bytes of c_.in that are the request's head
  size_t pos_ = 0;  ///< of them, taken
  size_t written_ = 0;
  int status_ = 0;
  bool failed_ = false;
};

void EditorServer::Reception::Stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  ready_.notify_all();
  const uint64_t one = 1;
  for (const int fd : {stop_, wake_})
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void EditorServer::Reception::Run() {
  if (stopped_ || wake_ < 0 || stop_ < 0) return;
  // Workers as many as start (none: the reception answers itself).
  for (int i = 0; i < limits_.workers; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  Clock::time_point acceptFrom;  // out of descriptors: a pause, not a busy loop
  while (!stopped_) {
    const Clock::time_point now = Clock::now();
    Clock::time_point next = now + milliseconds(60000);
    for (const auto& c : connections) {
      if (c->fd >= 0 && c->state != State::kBusy && now >= c->deadline) Expire(*c);
      if (c->fd >= 0 && c->state != State::kBusy) next = std::min(next, c->deadline);
    }
    std::erase_if(connections, [](const auto& c) { return c->fd < 0; });

    fds.clear();
    polled.clear();
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({now < acceptFrom ? -1 : http_.Listening(), POLLIN, 0});
    if (now < acceptFrom) next = std::min(next, acceptFrom);
    for (const auto& c : connections) {
      if (c->state == State::kBusy) continue;
      fds.push_back({c->fd, c->state == State::kSending ? short{POLLOUT} : short{POLLIN}, 0});
      polled.push_back(c.get());
    }
    const auto wait = std::chrono::ceil<milliseconds>(next - now).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0 &&
        errno != EINTR)
      break;
    if (stopped_) break;
    for (size_t i = 0; i < polled.size(); ++i) {
      if (!fds[i + 2].revents) continue;
      polled[i]->state == State::kSending ? SendOut(*polled[i]) : Receive(*polled[i]);
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      std::vector<Connection*> back;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        back.swap(answered_);
      }
      for (Connection* c : back) Back(*c);
    }
    if (fds[1].revents && !Accept(connections)) acceptFrom = Clock::now() + milliseconds(100);
    Shed(connections);
  }

  ready_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  for (const auto& c : connections) Close(*c);
}

bool EditorServer::Reception::Accept(std::vector<std::unique_ptr<Connection>>& connections) {
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(http_.Listening(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    size_t open = 0;
    Connection* idlest = nullptr;
    for (const auto& c : connections) {
      if (c->fd < 0) continue;
      ++open;
      if (c->state == State::kWaiting && !c->started && (!idlest || c->since < idlest->since))
        idlest = c.get();
    }
    if (open >= static_cast<size_t>(std::max(1, limits_.connections))) {
      if (!idlest) {
        const std::string answer = ClosingAnswer(503, "too many connections: try again");
        [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
        continue;
      }
      Close(*idlest);
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->since = Clock::now();
    c->deadline = c->since + limits_.idle;
    connections.push_back(std::move(c));
  }
  return true;
}

void EditorServer::Reception::Receive(Connection& c) {
  char buffer[16 << 10];
  for (;;) {
    // No more than a head's bound and a byte while a head comes in, and
    // than the body's length while one with a length does.
    size_t room = sizeof buffer;
    if (c.state == State::kWaiting) {
      if (c.in.size() > limits_.headBytes) break;
      room = std::min(room, limits_.headBytes + 1 - c.in.size());
    } else if (c.state == State::kBody && c.head.length) {
      if (c.body.size() >= *c.head.length) break;
      room = std::min(room, *c.head.length - c.body.size());
    }
    const ssize_t n = ::recv(c.fd, buffer, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return Close(c);  // the client is gone
    if (c.state == State::kLingering) {
      c.drained += static_cast<size_t>(n);
      if (c.drained > limits_.lingerBytes) return Close(c);
      continue;
    }
    try {
      (c.state == State::kBody && c.head.length ? c.body : c.in)
          .append(buffer, static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      return RefuseNow(c, 503, kNoRoom);
    }
    // A chunked body is decoded as it comes, so that it takes no more room
    // than its bound.
    if (c.state == State::kBody && c.head.chunked) break;
  }
  if (c.state == State::kWaiting || c.state == State::kBody) Advance(c);
}

void EditorServer::Reception::Advance(Connection& c) {
  try {
    c.state == State::kBody ? TakeBody(c) : TakeHead(c);
  } catch (const std::bad_alloc&) {
    RefuseNow(c, 503, kNoRoom);
  }
}

void EditorServer::Reception::TakeHead(Connection& c) {
  // Empty lines before a request are taken as nothing.
  const size_t first = c.in.find_first_not_of("\r\n");
  c.in.erase(0, first == std::string::npos ? c.in.size() : first);
  if (c.in.empty()) return;
  if (!c.started) {
    c.started = true;
    c.begun = Clock::now();
    c.deadline = c.begun + limits_.head;
  }
  const size_t end = HeadEnd(c.in, c.scanned);
  if (end == std::string::npos || end > limits_.headBytes) {
    c.scanned = c.in.size() < 2 ? 0 : c.in.size() - 2;
    if (c.in.size() > limits_.headBytes)
      RefuseNow(c, 431,
                "the request's line and headers are larger than " + SizeText(limits_.headBytes));
    return;
  }
  c.head = ReadHead(std::string_view(c.in).substr(0, end), limits_);
  if (c.head.refusal) return RefuseNow(c, c.head.refusal, c.head.why);
  if (!c.head.chunked && c.head.length.value_or(0) == 0) {
    c.head.length = 0;
    return Dispatch(c);
  }
  // The body, all of it, before a worker: in `pause`, and a second more
  // for each `rate` bytes it may hold.
  c.state = State::kBody;
  c.chunks = {};
  c.body.clear();
  if (c.head.length) {
    // What came behind the head.
    const size_t behind = std::min(c.in.size() - c.head.bytes, *c.head.length);
    c.body.assign(c.in, c.head.bytes, behind);
    c.in.erase(c.head.bytes, behind);
  }
  const size_t most = c.head.length.value_or(c.head.bound);
  c.deadline = Clock::now() + limits_.pause +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                   static_cast<double>(most) / static_cast<double>(limits_.rate)));
  if (c.head.expect && c.in.size() == c.head.bytes && c.body.empty()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] const ssize_t n =
        ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL);
  }
  TakeBody(c);
}

void EditorServer::Reception::TakeBody(Connection& c) {
  const Head& h = c.head;
  if (h.chunked) {
    std::string why;
    if (const int status = Unchunk(c.in, h.bytes, c.body, c.chunks, h.bound, limits_.headers, why))
      return RefuseNow(c, status, why);
    if (c.chunks.part != Chunks::Part::kDone) return;
  } else if (c.body.size() < *h.length) {
    return;
  }
  Dispatch(c);
}

void EditorServer::Reception::Shed(const std::vector<std::unique_ptr<Connection>>& connections) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    size_t count = 0, bytes = 0;
    Connection* slowest = nullptr;
    double slowestRate = 0;
    for (const auto& c : connections) {
      if (c->fd < 0 || !c->Arriving()) continue;
      ++count;
      bytes += c->Held();
      // Bytes a second since the request began; the older of two as slow.
      const double seconds = std::chrono::duration<double>(now - c->begun).count();
      const double rate = static_cast<double>(c->Held()) / std::max(seconds, 1e-3);
      if (!slowest || rate < slowestRate || (rate == slowestRate && c->begun < slowest->begun)) {
        slowest = c.get();
        slowestRate = rate;
      }
    }
    if (count <= static_cast<size_t>(std::max(1, limits_.arriving)) &&
        bytes <= limits_.arrivingBytes)
      return;
    RefuseNow(*slowest, 503,
              "too many requests are coming in at once: this one came the slowest; try again");
  }
}

void EditorServer::Reception::RefuseNow(Connection& c, int status, const std::string& why) {
  // The answer is small and the first thing written: the socket takes it.
  const std::string answer = ClosingAnswer(status, why);
  [[maybe_unused]] const ssize_t n = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  Linger(c);
}

void EditorServer::Reception::Linger(Connection& c) {
  ::shutdown(c.fd, SHUT_WR);
  c.state = State::kLingering;
  c.in = {};
  c.body = {};
  c.deadline = Clock::now() + limits_.linger;
}

void EditorServer::Reception::Expire(Connection& c) {
  if (c.state == State::kWaiting && c.started)
    return RefuseNow(
        c, 408,
        "the request's head took longer than " + std::to_string(limits_.head.count()) + " ms");
  if (c.state == State::kBody)
    return RefuseNow(c, 408,
                     "the request's body came too slowly (in " +
                         std::to_string(limits_.pause.count()) + " ms, and a second for each " +
                         SizeText(limits_.rate) + " it may hold)");
  Close(c);  // idle, or done lingering
}

void EditorServer::Reception::Close(Connection& c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  DropOut(c);
}

void EditorServer::Reception::SendOut(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      c.deadline = SendDeadline(c);
      return;
    }
    if (n < 0) return Close(c);
    c.sent += static_cast<size_t>(n);
    c.lastSent = Clock::now();
  }
  DropOut(c);
  Back(c);
}

Clock::time_point EditorServer::Reception::SendDeadline(const Connection& c) const {
  const auto rate = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(c.wrote + c.sent) / static_cast<double>(limits_.rate)));
  return std::min(c.lastSent + limits_.pause, c.answered + limits_.pause + rate);
}

void EditorServer::Reception::DropOut(Connection& c) {
  sending_ -= c.out.size();
  c.out = {};
  c.sent = 0;
}

void EditorServer::Reception::Dispatch(Connection& c) {
  c.state = State::kBusy;
  if (!workers_.empty()) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      waiting_.push_back(&c);
    }
    return ready_.notify_one();
  }
  // No worker would start: the reception answers, and takes the connection
  // back as from a worker.
  c.keep = Answer(c);
  Answered(c);
}

void EditorServer::Reception::Answered(Connection& c) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    answered_.push_back(&c);
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

void EditorServer::Reception::Back(Connection& c) {
  if (!c.out.empty()) {
    c.state = State::kSending;
    c.deadline = SendDeadline(c);
    return SendOut(c);
  }
  if (!c.keep) return Linger(c);
  c.state = State::kWaiting;
  c.started = false;
  c.scanned = 0;
  c.since = Clock::now();
  c.deadline = c.since + limits_.idle;
  Advance(c);  // a request sent behind the last one
}

void EditorServer::Reception::Work() {
  for (;;) {
    Connection* c;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopped_ || !waiting_.empty(); });
      if (stopped_) return;
      c = waiting_.front();
      waiting_.pop_front();
    }
    c->keep = Answer(*c);
    Answered(*c);
  }
}

bool EditorServer::Reception::Answer(Connection& c) {
  const bool last = ++c.served >= limits_.requests;
  bool closed = false, ok = false, failed = false;
  int status = 0;
  {
    Stream stream(c, *this);
    ok = http_.process_request(stream, last, closed, [&c](httplib::Request& req) {
      // One range at most, and none of the API's answers: a request for
      // many parts of a picture makes an answer many times its size.
      if (req.ranges.size() > 1 || req.path.starts_with("/api/")) req.ranges.clear();
      // The body as httplib holds one it has read, whole and decoded:
      // nothing of it is left to read, and no 100 Continue to send.
      req.body = std::move(c.body);
      for (const char* name : {"Content-Length", "Transfer-Encoding", "Expect"})
        req.headers.erase(name);
    });
    c.body = {};
    failed = stream.Failed();
    status = stream.Status();
  }
  return ok && !closed && !last && !failed && !Closes(status) && !stopped_;
}

// ---- The server -------------------------------------------------------------------

size_t EditorServer::BodyBound(std::string_view path, std::string_view contentType) {
  if (path == "/api/scene") return kMaxSceneBody;
  if (path.starts_with("/api/map/") && contentType == "image/png") return kMaxImageBody;
  return kMaxJsonBody;
}

EditorServer::EditorServer(Editor& editor, const ServerLimits& limits)
    : editor_(editor),
      limits_(limits),
      http_(std::make_unique<Http>()),
      reception_(std::make_unique<Reception>(*http_, limits_)) {
  Route();
}

EditorServer::~EditorServer() { http_->CloseListening(); }

Status EditorServer::Bind(const std::string& address, int port) {
  address_ = address == "localhost" ? "127.0.0.1" : address;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, address_.c_str(), bytes) != 1 &&
      inet_pton(AF_INET6, address_.c_str(), bytes) != 1)
    return Status::Fail(Quoted(address) + " is not an IP address");
  if (port < 0 || port > 65535) return Status::Fail("the port must be 0 to 65535");
  if (address_.find(':') != std::string::npos) http_->set_address_family(AF_INET6);
  port_ = port == 0 ? http_->bind_to_any_port(address_) : port;
  if (port_ < 0 || (port != 0 && !http_->bind_to_port(address_, port)))
    return Status::Fail("cannot listen on " + HostName(address_) + ":" + std::to_string(port) +
                        " (in use, or not an address of this machine)");
  // A longer queue of connections than httplib's, and a socket the
  // reception polls.
  const int fd = http_->Listening();
  ::listen(fd, SOMAXCONN);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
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
  if (http_->Listening() != INVALID_SOCKET) reception_->Run();
}

void EditorServer::Stop() {
  editor_.Shutdown();
  reception_->Stop();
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
  // A browser sends no Origin with a GET of the same origin, nor with an
  // image or a link of another site; it does say where such a request
  // comes from.
  const bool api = req.path.starts_with("/api/");
  if (api && req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none")
      return "requests from another site are refused (Sec-Fetch-Site: " + Escaped(site) + ")";
  }
  // What costs: a page of another site cannot send this header without
  // asking first (a preflight), which this server never grants.
  if ((req.path == "/api/preview" || req.path == "/api/bake") &&
      req.get_header_value("X-Grazel-Editor").empty())
    return "this request needs the header X-Grazel-Editor: 1 (the editor's page sends it)";
  return {};
}

void EditorServer::Route() {
  // Address reuse, so that a restart need not wait out the old connections;
  // but not httplib's default port sharing, under which a second server on
  // a taken port would bind without a word and take a share of the requests.
  http_->set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  http_->set_payload_max_length(kMaxSceneBody);
  // What the answers say of keep-alive: the reception's bounds.
  http_->set_keep_alive_max_count(static_cast<size_t>(std::max(1, limits_.requests)));
  http_->set_keep_alive_timeout(std::max<time_t>(
      1, static_cast<time_t>(std::chrono::ceil<std::chrono::seconds>(limits_.idle).count())));
  http_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (std::string why = Refusal(req); !why.empty()) {
      Refuse(res, 403, why);
      return httplib::Server::HandlerResponse::Handled;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // A refusal closes the connection, whatever the client asked: what it
  // sends next may be the rest of what was refused.
  http_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!Closes(res.status)) return;
    res.headers.erase("Keep-Alive");
    if (!res.has_header("Connection")) res.set_header("Connection", "close");
  });
  http_->set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    // What httplib answers by itself.
    // clang-format off
    static constexpr std::pair<int, const char*> kMessages[] = {
        {400, "a malformed request"},          {404, "no such request"},
        {413, "the body is too large"},         {414, "the request's target is too long"},
        {416, "a Range this server cannot answer"}};
    // clang-format on
    const char* message = "the request was refused";
    for (const auto& [status, text] : kMessages)
      if (status == res.status) message = text;
    Refuse(res, res.status, message);
  });
  http_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::bad_alloc&) {
          Refuse(res, 503, "out of memory: the request was not answered");
        } catch (...) {
          Refuse(res, 500, "internal error");
        }
      });

  // The page, from the binary.
  for (const WebFile& f : kWebFiles) {
    const std::string path =
        f.path == std::string_view("index.html") ? "/" : "/" + std::string(f.path);
    http_->Get(path, [&f](const httplib::Request&, httplib::Response& res) {
      res.set_header(
          "Content-Security-Policy",
          "default-src 'self'; img-src 'self' blob:; connect-src 'self' blob:; style-src 'self'");
      res.set_content(reinterpret_cast<const char*>(f.data), f.size, f.type);
    });
  }

  // The page has no icon; browsers ask for one all the same.
  http_->Get("/favicon.ico",
             [](const httplib::Request&, httplib::Response& res) { res.status = 204; });

  // Reads.
  const auto get = [this](const char* pattern, EditorReply (Editor::*read)()) {
    http_->Get(pattern, [this, read](const httplib::Request&, httplib::Response& res) {
      Send(res, (editor_.*read)());
    });
  };
  get("/api/params", &Editor::State);
  get("/api/layout", &Editor::Layout);
  get("/api/scene", &Editor::Scene);
  http_->Get("/api/preview", [this](const httplib::Request& req, httplib::Response& res) {
    Send(res, editor_.Preview(req.params));
  });
  http_->Get("/api/bake", [this](const httplib::Request& req, httplib::Response& res) {
    Send(res, editor_.Bake(req.params));
  });

  // Changes: the reception has read each body in whole, within its bound
  // (BodyBound), before a worker is given it.
  const auto post = [this](const char* pattern, auto change) {
    http_->Post(pattern, [change](const httplib::Request& req, httplib::Response& res) {
      Send(res, change(req, req.body));
    });
  };
  post("/api/param",
       [this](const httplib::Request&, std::string_view body) { return editor_.SetParam(body); });
  post("/api/frame",
       [this](const httplib::Request&, std::string_view body) { return editor_.SetFrame(body); });
  post("/api/scene",
       [this](const httplib::Request&, std::string_view body) { return editor_.OpenScene(body); });
  post("/api/undo", [this](const httplib::Request&, std::string_view) { return editor_.Undo(); });
  post("/api/redo", [this](const httplib::Request&, std::string_view) { return editor_.Redo(); });
  post(R"(/api/map/(\w+))", [this](const httplib::Request& req, std::string_view body) {
    return editor_.SetMap(req.matches[1].str(), req.get_header_value("Content-Type") == "image/png",
                          body, req.get_param_value("name"));
  });
}

}  // namespace grazel
