// Number parsing and formatting, and output through temporary files.
#include "tools/lib/text_io.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "host/platform.h"  // windows.h
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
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

namespace grazel {

using hostrt::Expected;
using hostrt::Status;

namespace {

// A leading '+' is accepted (std::from_chars takes only '-'), but not "+-".
std::string_view SkipPlus(std::string_view text) {
  // "+5" becomes "5", while "+-5" and a lone "+" are left as they are for from_chars to refuse at
  // the sign. "++5" loses one plus and fails on the other.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <typename T>
std::optional<T> ParseReal(std::string_view text) {
  // The sign must go before end is computed, because the test below compares ptr with the end of
  // the text that was parsed.
  text = SkipPlus(text);
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Requiring ptr to reach the end is what makes the parse strict: "1.5x" stops at the x and gives
  // null. The test also holds for a value out of range, since from_chars still moves ptr past the
  // whole number then, so "1e400x" is refused before the fallback sees it.
  if (ptr != end || text.empty()) return std::nullopt;
  // For a double, "1e400" comes here and leaves as infinity, and "1e-400" leaves as zero. The copy
  // is needed because a string_view need not end in a null byte, which strtod and strtof rely on.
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

// Unlike the real parser, this one needs no second parse on overflow: the sign alone tells which
// end of the range is nearer. "99999999999999999999" gives the largest int64, and with a minus in
// front the smallest. Callers can therefore range-check the result without a separate overflow
// case.
std::optional<int64_t> ParseInteger(std::string_view text) {
  text = SkipPlus(text);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // This also rules out empty text before text[0] is read below.
  if (ptr != end || text.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    return text[0] == '-' ? std::numeric_limits<int64_t>::min()
                          : std::numeric_limits<int64_t>::max();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// The parts are views into text, so the caller must keep its characters alive as long as the parts
// are used. There is one part more than there are separators, so empty text gives a single empty
// part.
std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    // After a separator at the very end, start equals text.size(), which substr still accepts and
    // answers with an empty view. For "a,b," the last round starts at 4 and adds "".
    start = end + 1;
  }
}

std::string FormatFloat(float f) {
  char buf[32];
  // to_chars without a precision picks the shortest round-trip form and ignores the locale. It
  // writes no terminating null, so the string is built from the range up to ptr, or is empty on an
  // error.
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

std::string Hex(uint32_t word) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(word));
  return buf;
}

bool HasExtension(std::string_view path, std::string_view extension) {
  // Without this test the subtraction below would wrap around for a path shorter than the
  // extension.
  if (path.size() < extension.size()) return false;
  const std::string_view tail = path.substr(path.size() - extension.size());
  return std::equal(tail.begin(), tail.end(), extension.begin(), [](char a, char b) {
    // tolower is undefined for negative values other than EOF, and char may be signed, hence the
    // casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

// ---- Output through temporary files -----------------------------------------

namespace {

std::string CannotWrite(const std::string& path, int err) {
  return "cannot write '" + path + "': " + std::strerror(err);
}

// Writes all of text to the file, replacing what it held; 0 or the errno
// of the failure.
int WriteFileErrno(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return errno;
  int err = std::fwrite(text.data(), 1, text.size(), f) == text.size() ? 0 : errno;
  if (std::fclose(f) != 0 && err == 0) err = errno;
  return err;
}

#ifdef _WIN32
// A new empty file under a name of its own: `name` ends in XXXXXX, replaced
// by a number no other file has. 0 or the errno of the failure.
int CreateTemp(std::string& name) {
  const std::string stem = name.substr(0, name.size() - 6);
  static unsigned counter = 0;
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06u",
                  (static_cast<unsigned>(GetCurrentProcessId()) * 7919u + counter++) % 1000000u);
    name = stem + suffix;
    const int fd =
        _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0) return _close(fd) == 0 ? 0 : errno;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int ReplaceFile(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : EACCES;
}

/// The console's interrupt cannot be held off here; the handler still
/// removes what it finds.
class SignalBlock {
 public:
  SignalBlock() {}  // user-provided, so that holding one is not an unused variable
};
#else
int CreateTemp(std::string& name) {
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return errno;
  // mkstemp makes the file private; give it the mode a plain create would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  int err = ::fchmod(fd, 0666 & ~mask) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) std::remove(name.c_str());
  return err;
}

int ReplaceFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
  ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};
#endif

// The temporaries of the live set, for the signal handler. The set's list
// and its length change only with the two signals blocked, so the handler
// never sees them half-updated.
const std::string* volatile signalTemps = nullptr;
volatile std::sig_atomic_t signalTempCount = 0;

extern "C" void RemoveTempsAndDie(int sig) {
  for (std::sig_atomic_t i = 0; i < signalTempCount; ++i) std::remove(signalTemps[i].c_str());
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

PendingOutputs::PendingOutputs() {
  std::signal(SIGINT, RemoveTempsAndDie);
  std::signal(SIGTERM, RemoveTempsAndDie);
}

PendingOutputs::~PendingOutputs() {
  Abort();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

void PendingOutputs::Publish() {
  signalTemps = temps_.data();
  signalTempCount = static_cast<std::sig_atomic_t>(temps_.size());
}

Expected<std::string> PendingOutputs::Add(const std::string& path) {
  SignalBlock block;
  std::string name = path + ".tmp-XXXXXX";
  if (const int err = CreateTemp(name); err != 0) return Status::Fail(CannotWrite(path, err));
  paths_.push_back(path);
  temps_.push_back(name);
  Publish();
  return name;
}

Status PendingOutputs::Commit() {
  Status result;
  {
    SignalBlock block;
    size_t done = 0;
    for (; done < temps_.size(); ++done) {
      if (const int err = ReplaceFile(temps_[done], paths_[done]); err != 0) {
        result = Status::Fail(CannotWrite(paths_[done], err));
        break;
      }
    }
    const auto renamed = static_cast<std::ptrdiff_t>(done);
    paths_.erase(paths_.begin(), paths_.begin() + renamed);
    temps_.erase(temps_.begin(), temps_.begin() + renamed);
    Publish();
  }
  Abort();
  return result;
}

void PendingOutputs::Abort() {
  SignalBlock block;
  for (const std::string& t : temps_) std::remove(t.c_str());
  paths_.clear();
  temps_.clear();
  Publish();
}

Status WriteOutput(const std::string& path, std::string_view text) {
  if (path.empty()) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
      return Status::Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    return {};
  }
  PendingOutputs outputs;
  const Expected<std::string> temp = outputs.Add(path);
  if (!temp) return temp.status();
  if (const int err = WriteFileErrno(*temp, text); err != 0)
    return Status::Fail(CannotWrite(path, err));
  return outputs.Commit();
}

Expected<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Status::Fail("cannot read '" + path + "': " + std::strerror(errno));
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return Status::Fail("cannot read '" + path + "': " + std::strerror(err));
  return text;
}

}  // namespace grazel
