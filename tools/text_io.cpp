// Number parsing and formatting, and output through temporary files.
#include "tools/text_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>

namespace {

// A leading '+' is accepted (std::from_chars takes only '-'), but not "+-".
std::string_view SkipPlus(std::string_view text) {
  // A lone "+" keeps its sign, and so does "+-5"; std::from_chars then rejects both, since it
  // takes no '+' itself. "+5" goes on as "5".
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <typename T>
std::optional<T> ParseReal(std::string_view text) {
  text = SkipPlus(text);
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // On text that is no number ptr stays at the start, and on "1.5x" it stops at the 'x', so both
  // fail here. Empty text has ptr equal to end and needs its own test. An out-of-range number such
  // as "1e400" is still matched to its end and goes on to the next step.
  if (ptr != end || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; strtod
    // and strtof round the same, already checked text correctly to an
    // infinity, a subnormal or zero.
    const std::string copy(text);
    if constexpr (std::is_same_v<T, float>)
      value = std::strtof(copy.c_str(), nullptr);
    else
      value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<float> ParseFloat(std::string_view text) { return ParseReal<float>(text); }
std::optional<double> ParseDouble(std::string_view text) { return ParseReal<double>(text); }

std::optional<int64_t> ParseInteger(std::string_view text) {
  text = SkipPlus(text);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ptr != end || text.empty()) return std::nullopt;
  // value is still 0 on overflow, so the sign picks the limit: "-9223372036854775809" gives the
  // minimum. text[0] can be read because empty text has already returned.
  if (ec == std::errc::result_out_of_range)
    return text[0] == '-' ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The parts are views into the caller's characters, which must outlive them. Empty text gives one
// empty part, not none.
std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    // After a trailing separator start equals text.size(), which substr accepts, giving the final
    // empty part.
    start = end + 1;
  }
}

std::string FormatFloat(float f) {
  char buf[32];
  // to_chars writes no terminating null, so the string is built from the range up to ptr.
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

// ---- Output through temporary files -----------------------------------------

namespace {

std::string CannotWrite(const std::string& path, int err) {
  return "cannot write '" + path + "': " + std::strerror(err);
}

// Writes all of text to the file; 0 or the errno of the failure.
int WriteFileErrno(const std::string& path, std::string_view text) {
  // Without O_CREAT the file must already exist; the temporaries do, as mkstemp created them.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  // A write may take only part of the text: if 4 of 10 bytes go out, the next round sends the
  // other 6. EINTR leaves err at 0, so the same bytes are tried again.
  while (!text.empty() && err == 0) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0)
      text.remove_prefix(static_cast<size_t>(n));
    else if (errno != EINTR)
      err = errno;
  }
  // close can report a delayed write error, but an earlier error is kept over it.
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// The temporaries of the live set, for the signal handler. The set's list
// and its length change only with the two signals blocked, so the handler
// never sees them half-updated.
const std::string* volatile signalTemps = nullptr;
volatile sig_atomic_t signalTempCount = 0;

// Restoring the default action and raising the signal again makes the process end by that signal,
// so its parent sees an interruption and not a normal exit.
extern "C" void RemoveTempsAndDie(int sig) {
  for (sig_atomic_t i = 0; i < signalTempCount; ++i) ::unlink(signalTemps[i].c_str());
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

/// Blocks SIGINT and SIGTERM for its lifetime.
class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;
  // Puts back the saved mask instead of unblocking both signals, so a signal the caller had
  // already blocked stays blocked. One that arrived meanwhile is delivered now.
  ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

PendingOutputs::PendingOutputs() {
  std::signal(SIGINT, RemoveTempsAndDie);
  std::signal(SIGTERM, RemoveTempsAndDie);
}

PendingOutputs::~PendingOutputs() {
  // Runs while the handlers are still installed, so a signal before this point still removes the
  // temporaries. After a Commit the list is empty and nothing is unlinked.
  Abort();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

// Needed after every change to temps_, since growing the vector can move its strings and leave the
// handler's pointer dangling.
void PendingOutputs::Publish() {
  signalTemps = temps_.data();
  signalTempCount = static_cast<sig_atomic_t>(temps_.size());
}

std::string PendingOutputs::Add(const std::string& path, std::string& temp) {
  int fd = -1;
  {
    // Covers everything from mkstemp to Publish, so no signal can strike when a temporary exists
    // that the handler does not know of.
    SignalBlock block;
    std::string name = path + ".tmp-XXXXXX";
    fd = ::mkstemp(name.data());
    if (fd < 0) return CannotWrite(path, errno);
    paths_.push_back(path);
    temps_.push_back(std::move(name));
    Publish();
  }
  // mkstemp makes the file private; give it the mode a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022 the mode becomes 0644.
  const int err = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  ::close(fd);
  // Abort drops the whole set here, including files added earlier.
  if (err != 0) {
    Abort();
    return CannotWrite(path, err);
  }
  temp = temps_.back();
  return {};
}

std::string PendingOutputs::Commit() {
  std::string error;
  {
    SignalBlock block;
    size_t done = 0;
    for (; done < temps_.size(); ++done) {
      if (::rename(temps_[done].c_str(), paths_[done].c_str()) != 0) {
        error = CannotWrite(paths_[done], errno);
        break;
      }
    }
    // If the second of three renames fails, done is 1: the first file stays under its final name
    // and leaves both lists, and Abort unlinks the other two temporaries.
    const auto renamed = static_cast<std::ptrdiff_t>(done);
    paths_.erase(paths_.begin(), paths_.begin() + renamed);
    temps_.erase(temps_.begin(), temps_.begin() + renamed);
    Publish();
  }
  Abort();
  return error;
}

void PendingOutputs::Abort() {
  SignalBlock block;
  for (const std::string& t : temps_) ::unlink(t.c_str());
  paths_.clear();
  temps_.clear();
  Publish();
}

std::string WriteWholeFile(const std::string& path, std::string_view text) {
  const int err = WriteFileErrno(path, text);
  return err == 0 ? std::string() : CannotWrite(path, err);
}

std::string WriteOutput(const std::string& path, std::string_view text) {
  if (path.empty()) {
    // The flush pushes buffered bytes out now, so that a full disk or closed pipe is reported
    // here.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return std::string("cannot write standard output: ") + std::strerror(errno);
    return {};
  }
  // Its destructor removes the temporary on the early returns below; the target is untouched until
  // Commit.
  PendingOutputs outputs;
  std::string temp;
  if (std::string error = outputs.Add(path, temp); !error.empty()) return error;
  if (const int err = WriteFileErrno(temp, text); err != 0) return CannotWrite(path, err);
  return outputs.Commit();
}

std::string ReadWholeFile(const std::string& path, std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "cannot read '" + path + "': " + std::strerror(errno);
  // Cleared only once the file is open, so a failed open leaves the caller's text as it was, while
  // a failed read leaves the part read so far.
  text.clear();
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 at the end of the file and on error alike; ferror tells them apart. errno is
  // saved before fclose can change it.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  return err == 0 ? std::string() : "cannot read '" + path + "': " + std::strerror(err);
}
