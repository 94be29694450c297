// Output files through temporaries beside their targets, removed on every
// way out, signals included.
#include "tools/lib/files/output_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "host/platform.h"  // windows.h
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include "tools/lib/files/text_io.h"

namespace grazel {

/// One live temporary, in the list the signal handler walks.
struct LiveTemp {
  std::string name;
  LiveTemp* prev = nullptr;
  LiveTemp* next = nullptr;
};

namespace {

using base::Status;

Status CannotWrite(const std::string& path, const std::string& why) {
  return Status::Fail("cannot write " + Quoted(path, kPathQuote) + ": " + why);
}

Status CannotWrite(const std::string& path, int err) {
  return CannotWrite(path, std::strerror(err));
}

// ---- The live temporaries, for the signal handler ------------------------------------
//
// The only state the process shares, and it has to be: a signal handler can
// reach nothing else. The list changes only under `listLock` (1), taken by
// the thread that changes it with the cleaned-up signals blocked in that
// thread; a handler, on whatever thread the signal came to, takes the lock
// for good (2), so it never sees the list half-changed and nothing changes
// it afterwards. Both spin: the holder of 1 cannot be interrupted by the
// signals, and the holder of 2 is about to end the process.

LiveTemp* liveTemps = nullptr;
std::atomic<int> listLock{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler takes the lock");

void Lock(int holder) {
  for (int free = 0; !listLock.compare_exchange_weak(free, holder); free = 0) {
  }
}

#ifdef _WIN32
constexpr int kCleanedSignals[] = {SIGINT, SIGTERM};
#else
constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
#endif

extern "C" void RemoveTempsAndDie(int sig) {
  Lock(2);
  // Only calls a signal handler may make: unlink, signal, raise.
#ifdef _WIN32
  for (const LiveTemp* t = liveTemps; t; t = t->next) _unlink(t->name.c_str());
#else
  for (const LiveTemp* t = liveTemps; t; t = t->next) ::unlink(t->name.c_str());
#endif
  // Die of the signal, as without the handler: its default action, once
  // this handler returns and the signal is unblocked.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

#ifdef _WIN32
/// The console's interrupt runs its handler on a thread of its own: the
/// lock alone keeps it off a list being changed.
class ListChange {
 public:
  ListChange() { Lock(1); }
  ListChange(const ListChange&) = delete;
  ListChange& operator=(const ListChange&) = delete;
  ~ListChange() { listLock.store(0); }
};

void InstallHandlers() {
  for (const int sig : kCleanedSignals) {
    // A signal ignored when the tool started stays ignored.
    if (std::signal(sig, RemoveTempsAndDie) == SIG_IGN) std::signal(sig, SIG_IGN);
  }
}
#else
/// Holds the list for a change: the signals blocked in this thread, the
/// lock taken.
class ListChange {
 public:
  ListChange() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : kCleanedSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    Lock(1);
  }
  ListChange(const ListChange&) = delete;
  ListChange& operator=(const ListChange&) = delete;
  ~ListChange() {
    listLock.store(0);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

void InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveTempsAndDie;
  sigemptyset(&action.sa_mask);
  // One handler at a time on a thread: the lock it takes is its own.
  for (const int sig : kCleanedSignals) sigaddset(&action.sa_mask, sig);
  for (const int sig : kCleanedSignals) {
    struct sigaction old {};
    // A signal ignored when the tool started (nohup, a background job)
    // stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      ::sigaction(sig, &action, nullptr);
  }
}
#endif

/// Adds `t` to the list (under the caller's ListChange), the handlers
/// installed first where `onSignal` asks for them.
LiveTemp* Publish(LiveTemp* t, OnSignal onSignal) {
  static bool installed = false;  // under the lock, like the list
  if (!installed && onSignal == OnSignal::kRemoveTemporary) {
    InstallHandlers();
    installed = true;
  }
  t->next = liveTemps;
  if (liveTemps) liveTemps->prev = t;
  liveTemps = t;
  return t;
}

/// Takes `t` off the list (under the caller's ListChange) and frees it.
void Unpublish(LiveTemp* t) {
  (t->prev ? t->prev->next : liveTemps) = t->next;
  if (t->next) t->next->prev = t->prev;
  delete t;
}

// ---- What a target is ------------------------------------------------------------------

#ifdef _WIN32
constexpr const char* kSlashes = "/\\";
#else
constexpr const char* kSlashes = "/";
#endif

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of(kSlashes);
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

#ifdef _WIN32
using Stat = struct _stat64;
int StatOf(const std::string& path, Stat& st) { return _stat64(path.c_str(), &st); }
constexpr unsigned kTypeMask = _S_IFMT, kRegular = _S_IFREG;
constexpr unsigned kWritable = _S_IWRITE;
#else
using Stat = struct stat;
int StatOf(const std::string& path, Stat& st) { return ::stat(path.c_str(), &st); }
constexpr unsigned kTypeMask = S_IFMT, kRegular = S_IFREG;
constexpr unsigned kWritable = S_IWUSR | S_IWGRP | S_IWOTH;
#endif

/// What is refused, by kind, as the message says it.
struct Kind {
  unsigned type;
  const char* what;
};
constexpr Kind kRefusedKinds[] = {
#ifdef _WIN32
    {_S_IFDIR, "it is a directory"},
    {_S_IFCHR, "it is a device"},
#else
    {S_IFDIR, "it is a directory"}, {S_IFCHR, "it is a device"},  {S_IFBLK, "it is a device"},
    {S_IFIFO, "it is a FIFO"},      {S_IFSOCK, "it is a socket"},
#endif
};

/// The file that writing to `path` replaces: `path`, or where its symbolic
/// links lead (a link to nothing yet leads to the file it will make). Sets
/// `st` to what `path` names, and `exists`.
Status Resolve(const std::string& path, std::string& target, Stat& st, bool& exists) {
  target = path;
  exists = StatOf(path, st) == 0;
  if (!exists && errno != ENOENT) return CannotWrite(path, errno);
#ifndef _WIN32
  // Only a file is replaced, so only its links need following by name.
  if (exists && !S_ISREG(st.st_mode)) return {};
  for (int links = 0;; ++links) {
    Stat link{};
    if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return {};
    if (links == 40) return CannotWrite(path, ELOOP);
    std::string to(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), to.data(), to.size());
    if (n <= 0) return CannotWrite(path, n < 0 ? errno : ENOENT);
    to.resize(static_cast<size_t>(n));
    target = to.front() == '/' ? to : DirectoryOf(target) + "/" + to;
  }
#else
  return {};
#endif
}

/// Whether the target may be written, as it stands.
Status CheckTarget(const std::string& path, const std::string& target, const Stat& st,
                   bool exists) {
  if (!exists) {
#ifndef _WIN32
    // A name relative to a working directory that was removed: nothing can
    // be made there, and the system's answer (no such file) says it badly.
    char cwd[4096];
    if (target.front() != '/' && !::getcwd(cwd, sizeof cwd) && errno == ENOENT)
      return CannotWrite(path, "the working directory no longer exists");
#endif
      // A new file: its directory must take one.
#ifdef _WIN32
    Stat dir;
    if (StatOf(DirectoryOf(target), dir) != 0) return CannotWrite(path, errno);
    if ((dir.st_mode & _S_IFMT) != _S_IFDIR) return CannotWrite(path, ENOTDIR);
#else
    if (::access(DirectoryOf(target).c_str(), W_OK | X_OK) != 0) return CannotWrite(path, errno);
#endif
    return {};
  }
  for (const Kind& k : kRefusedKinds)
    if ((st.st_mode & kTypeMask) == k.type) return CannotWrite(path, k.what);
  if ((st.st_mode & kTypeMask) != kRegular) return CannotWrite(path, "it is not a regular file");
  // A file with no write permission is refused, for the superuser too, who
  // could otherwise replace anything.
  bool writable = (st.st_mode & kWritable) != 0;
#ifndef _WIN32
  writable = writable && ::access(target.c_str(), W_OK) == 0;
#endif
  if (!writable) return CannotWrite(path, "it is read-only");
#ifndef _WIN32
  // Replacing it makes a file in its directory.
  if (::access(DirectoryOf(target).c_str(), W_OK | X_OK) != 0)
    return CannotWrite(path,
                       std::string("cannot replace it in its directory: ") + std::strerror(errno));
#endif
  return {};
}

/// A new empty file named `name` with its XXXXXX replaced by a name no
/// other file has, open for writing; -1 with errno set on failure.
int CreateTemp(std::string& name) {
#ifdef _WIN32
  static unsigned counter = 0;  // under the lock
  for (int tries = 0; tries < 100; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%06u",
                  (static_cast<unsigned>(GetCurrentProcessId()) * 7919u + counter++) % 1000000u);
    name.replace(name.size() - 6, 6, suffix, 6);  // in place: nothing allocated
    const int fd =
        _open(name.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
#else
  return ::mkostemp(name.data(), O_CLOEXEC);
#endif
}

/// Gives the new temporary the target's permission bits (and owner and
/// group where the system lets us), or those a plain create would.
void TakeMode(int fd, const Stat& st, bool exists) {
#ifdef _WIN32
  (void)fd, (void)st, (void)exists;
#else
  if (exists) {
    // Best effort: as anyone but the owner or the superuser this fails, and
    // the file becomes ours, as any replacement would.
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid())
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, ::geteuid(), st.st_gid);
    ::fchmod(fd, st.st_mode & 0777);
  } else {
    // mkstemp makes the file private.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
#endif
}

int Rename(const std::string& from, const std::string& to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : EACCES;
#else
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
#endif
}

// The longest file name a temporary starts with: the target's, cut short
// so that the suffix still fits a file system's 255 bytes.
constexpr size_t kTempStem = 200;
constexpr const char* kTempSuffix = ".tmp-XXXXXX";

}  // namespace

// ---- OutputFile ------------------------------------------------------------------------

base::Expected<OutputFile> OutputFile::Prepare(const std::string& path, DashMeans dash,
                                               OnSignal onSignal) {
  if (path == "-") {
    if (dash == DashMeans::kStandardOutput) return OutputFile(path, std::string(), true, onSignal);
    return Status::Fail("cannot write to standard output here: name a file");
  }
  if (path.empty()) return Status::Fail("cannot write '': name a file");
  std::string target;
  Stat st{};
  bool exists = false;
  if (Status s = Resolve(path, target, st, exists); !s) return s;
  if (Status s = CheckTarget(path, target, st, exists); !s) return s;
  return OutputFile(path, std::move(target), false, onSignal);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      toStdout_(other.toStdout_),
      onSignal_(other.onSignal_),
      stream_(std::exchange(other.stream_, nullptr)),
      temp_(std::move(other.temp_)),
      live_(std::exchange(other.live_, nullptr)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    toStdout_ = other.toStdout_;
    onSignal_ = other.onSignal_;
    stream_ = std::exchange(other.stream_, nullptr);
    temp_ = std::move(other.temp_);
    live_ = std::exchange(other.live_, nullptr);
  }
  return *this;
}

OutputFile::~OutputFile() { Discard(); }

Status OutputFile::Open() {
  if (toStdout_) {
    stream_ = stdout;
    return {};
  }
  if (live_) return CannotWrite(path_, "it is open already");
  // What the work took long over may have changed the target meanwhile.
  Stat st{};
  bool exists = false;
  if (Status s = Resolve(path_, target_, st, exists); !s) return s;
  if (Status s = CheckTarget(path_, target_, st, exists); !s) return s;

  const size_t cut = target_.find_last_of(kSlashes);
  const size_t start = cut == std::string::npos ? 0 : cut + 1;
  // The entry is made first: once the file exists, nothing may fail before
  // the handler knows of it.
  auto entry = std::make_unique<LiveTemp>();
  entry->name = target_.substr(0, start) + target_.substr(start, kTempStem) + kTempSuffix;
  int fd = -1;
  {
    ListChange change;
    fd = CreateTemp(entry->name);
    if (fd < 0) return CannotWrite(path_, errno);
    live_ = Publish(entry.release(), onSignal_);
  }
  temp_ = live_->name;
  TakeMode(fd, st, exists);
#ifdef _WIN32
  stream_ = _fdopen(fd, "wb");
#else
  stream_ = ::fdopen(fd, "wb");
#endif
  if (!stream_) {
    const int err = errno;
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    Discard();
    return CannotWrite(path_, err);
  }
  return {};
}

Status OutputFile::Close() {
  if (toStdout_) {
    stream_ = nullptr;
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
      return Status::Fail(std::string("cannot write standard output: ") + std::strerror(errno));
    return {};
  }
  if (!live_) return CannotWrite(path_, "nothing was written");
  if (!stream_) return {};
  int err = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) err = errno ? errno : EIO;
  if (std::fclose(stream_) != 0 && err == 0) err = errno;
  stream_ = nullptr;
  if (err == 0) return {};
  Discard();
  return CannotWrite(path_, err);
}

Status OutputFile::Commit() {
  if (Status s = Close(); !s || toStdout_) return s;
  ListChange change;
  if (const int err = Rename(temp_, target_); err != 0) {
    std::remove(temp_.c_str());
    Unpublish(live_);
    live_ = nullptr;
    temp_.clear();
    return CannotWrite(path_, err);
  }
  Unpublish(live_);
  live_ = nullptr;
  temp_.clear();
  return {};
}

void OutputFile::Discard() {
  if (toStdout_) {
    stream_ = nullptr;
    return;
  }
  if (stream_) std::fclose(stream_);
  stream_ = nullptr;
  if (!live_) return;
  ListChange change;
  std::remove(temp_.c_str());
  Unpublish(live_);
  live_ = nullptr;
  temp_.clear();
}

Status WriteTextFile(const std::string& path, std::string_view text, OnSignal onSignal) {
  base::Expected<OutputFile> out = OutputFile::Prepare(path, DashMeans::kStandardOutput, onSignal);
  if (!out) return out.status();
  if (Status s = out->Open(); !s) return s;
  if (std::fwrite(text.data(), 1, text.size(), out->Stream()) != text.size()) {
    const int err = errno;
    out->Discard();
    return out->IsStandardOutput()
               ? Status::Fail(std::string("cannot write standard output: ") + std::strerror(err))
               : CannotWrite(path, err);
  }
  return out->Commit();
}

}  // namespace grazel
