// Number parsing and formatting, input quoted for messages, and whole files
// read within a limit.
#include "tools/lib/files/text_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace grazel {

using base::Expected;
using base::Status;

namespace {

// A leading '+' is accepted (std::from_chars takes only '-'), but not "+-".
std::string_view SkipPlus(std::string_view text) {
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  return text;
}

template <typename T>
std::optional<T> ParseReal(std::string_view text) {
  text = SkipPlus(text);
  T value{};
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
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
  constexpr int64_t kLeast = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  const std::string_view digits = SkipPlus(text);
  int64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (ptr == end && !digits.empty()) {
    if (ec == std::errc::result_out_of_range) return digits[0] == '-' ? kLeast : kMost;
    if (ec == std::errc()) return value;
  }
  // A number written with a point or an exponent, whole in value. One too
  // large for a double (1e400) is read as an infinity: held like the rest,
  // unlike the words "inf" and "nan".
  const std::optional<double> d = ParseDouble(text);
  if (!d || std::isnan(*d) || std::trunc(*d) != *d) return std::nullopt;
  if (std::isinf(*d) && digits.find_first_of("iI") != std::string_view::npos) return std::nullopt;
  // 2^63, the least double beyond int64, and -2^63, its least value.
  constexpr double kBeyond = 9223372036854775808.0;
  if (*d >= kBeyond) return kMost;
  if (*d < -kBeyond) return kLeast;
  return static_cast<int64_t>(*d);
}

std::vector<std::string_view> SplitAt(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string FormatFloat(float f) {
  char buf[32];
  const auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

std::string Hex(uint32_t word) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(word));
  return buf;
}

bool HasExtension(std::string_view path, std::string_view extension) {
  if (path.size() < extension.size()) return false;
  const std::string_view tail = path.substr(path.size() - extension.size());
  return std::equal(tail.begin(), tail.end(), extension.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

std::string DirectoryOf(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// ---- Text in messages -------------------------------------------------------------

namespace {

/// The code point of the UTF-8 sequence at the start of `s` and its length
/// in bytes; length 0 for a byte that starts no well-formed sequence
/// (overlong forms, surrogates and values beyond U+10FFFF included).
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  struct Form {
    unsigned char mask, bits;
    size_t length;
    uint32_t least;
  };
  static constexpr Form kForms[] = {
      {0xe0, 0xc0, 2, 0x80}, {0xf0, 0xe0, 3, 0x800}, {0xf8, 0xf0, 4, 0x10000}};
  for (const Form& f : kForms) {
    if ((lead & f.mask) != f.bits) continue;
    if (s.size() < f.length) return {0, 0};
    uint32_t cp = lead & static_cast<unsigned char>(~f.mask);
    for (size_t i = 1; i < f.length; ++i) {
      if ((byte(i) & 0xc0) != 0x80) return {0, 0};
      cp = (cp << 6) | (byte(i) & 0x3fu);
    }
    if (cp < f.least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return {0, 0};
    return {cp, f.length};
  }
  return {0, 0};
}

}  // namespace

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    const size_t length = DecodeUtf8(text).second;
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

std::string Utf8Text(std::string_view text) {
  // Escaped writes at most four characters a byte.
  return IsUtf8(text) ? std::string(text) : Escaped(text, text.size() * 4);
}

std::string Escaped(std::string_view text, size_t limit) {
  static constexpr std::pair<char, const char*> kNamed[] = {
      {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}, {'\0', "\\0"}};
  std::string out;
  while (!text.empty()) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    const auto [cp, length] = DecodeUtf8(text);
    char code[16];
    if (length == 0) {
      std::snprintf(code, sizeof code, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += code;
      text.remove_prefix(1);
      continue;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {  // C0, DEL and C1 controls
      const auto named = std::find_if(std::begin(kNamed), std::end(kNamed),
                                      [&](const auto& n) { return n.first == text[0]; });
      if (named != std::end(kNamed)) {
        out += named->second;
      } else {
        std::snprintf(code, sizeof code, cp < 0x80 ? "\\x%02x" : "\\u%04x",
                      static_cast<unsigned>(cp));
        out += code;
      }
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string Quoted(std::string_view text, size_t limit) { return "'" + Escaped(text, limit) + "'"; }

namespace {

/// Why a file of `mode` is not read as `readable` allows; null if it is.
const char* RefusedKind(unsigned mode, Readable readable) {
#ifdef _WIN32
  const unsigned kind = mode & _S_IFMT;
  if (kind == _S_IFREG || (readable == Readable::kRegularFileOrPipe && kind == _S_IFIFO))
    return nullptr;
  if (kind == _S_IFDIR) return "it is a directory";
  if (kind == _S_IFCHR) return "it is a device";
  if (kind == _S_IFIFO) return "it is a pipe";
  return "it is not a regular file";
#else
  if (S_ISREG(mode) || (readable == Readable::kRegularFileOrPipe && S_ISFIFO(mode))) return nullptr;
  if (S_ISDIR(mode)) return "it is a directory";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device";
  if (S_ISFIFO(mode)) return "it is a FIFO";
  if (S_ISSOCK(mode)) return "it is a socket";
  return "it is not a regular file";
#endif
}

}  // namespace

// A regular file is opened without waiting and held to what it is (the name
// may lead elsewhere by then): opening a FIFO waits for something to write
// to it.
Expected<std::FILE*> OpenToRead(const std::string& path, Readable readable) {
  const std::string cannot = "cannot read " + Quoted(path, kPathQuote) + ": ";
#ifdef _WIN32
  struct _stat64 st {};
  if (_stat64(path.c_str(), &st) != 0) return Status::Fail(cannot + std::strerror(errno));
  if (const char* why = RefusedKind(st.st_mode, readable)) return Status::Fail(cannot + why);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Status::Fail(cannot + std::strerror(errno));
  return f;
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Fail(cannot + std::strerror(errno));
  if (const char* why = RefusedKind(st.st_mode, readable)) return Status::Fail(cannot + why);
  const bool wait = S_ISFIFO(st.st_mode);  // a pipe typed on the command line: read as it comes
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (wait ? 0 : O_NONBLOCK));
  if (fd < 0) return Status::Fail(cannot + std::strerror(errno));
  const char* why =
      ::fstat(fd, &st) != 0 ? std::strerror(errno) : RefusedKind(st.st_mode, readable);
  if (!why && !wait && !S_ISREG(st.st_mode)) why = RefusedKind(st.st_mode, Readable::kRegularFile);
  if (!why) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::FILE* f = why ? nullptr : ::fdopen(fd, "rb");
  if (!f) {
    const int err = errno;
    ::close(fd);
    return Status::Fail(cannot + (why ? why : std::strerror(err)));
  }
  return f;
#endif
}

Expected<std::string> ReadWholeFile(const std::string& path, size_t limit, Readable readable) {
  const Expected<std::FILE*> opened = OpenToRead(path, readable);
  if (!opened) return opened.status();
  const std::string cannot = "cannot read " + Quoted(path, kPathQuote) + ": ";
  std::FILE* f = *opened;
  const Status tooLarge =
      Status::Fail(cannot + "it holds more than " + std::to_string(limit) + " bytes");
  // A file says its size: one too large is refused unread.
#ifdef _WIN32
  struct _stat64 st {};
  const bool sized = _fstat64(_fileno(f), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
  struct stat st {};
  const bool sized = ::fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
#endif
  if (sized && static_cast<unsigned long long>(st.st_size) > limit) {
    std::fclose(f);
    return tooLarge;
  }
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
    if (text.size() + n > limit) {
      std::fclose(f);
      return tooLarge;
    }
    text.append(buf, n);
  }
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) return Status::Fail(cannot + std::strerror(err));
  return text;
}

}  // namespace grazel
