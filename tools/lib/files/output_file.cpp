// Output files through temporaries beside their targets, removed on every
// way out, signals included. What the operating system does for them is in
// output_file_system.h.
#include "tools/lib/files/output_file.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "tools/lib/files/output_file_system.h"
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
namespace sys = output_system;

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
// the thread that changes it with the cleaned-up signals held off in that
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

extern "C" void RemoveTempsAndDie(int sig) {
  Lock(2);
  // Only calls a signal handler may make: unlink, signal, raise.
  for (const LiveTemp* t = liveTemps; t; t = t->next) sys::RemoveInHandler(t->name.c_str());
  // Die of the signal, as without the handler: its default action, once
  // this handler returns and the signal is unblocked.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

/// Holds the list for a change: the signals held off in this thread, the
/// lock taken.
class ListChange {
 public:
  ListChange() { Lock(1); }
  ListChange(const ListChange&) = delete;
  ListChange& operator=(const ListChange&) = delete;
  ~ListChange() { listLock.store(0); }

 private:
  sys::SignalsHeld held_;  // made before the lock is taken, ended after it is let go
};

/// Adds `t` to the list (under the caller's ListChange), the handlers
/// installed first where `onSignal` asks for them.
LiveTemp* Publish(LiveTemp* t, OnSignal onSignal) {
  static bool installed = false;  // under the lock, like the list
  if (!installed && onSignal == OnSignal::kRemoveTemporary) {
    sys::InstallHandlers(RemoveTempsAndDie);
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

/// What is refused, by kind, as the message says it.
struct Kind {
  sys::Named::Kind kind;
  const char* what;
};
constexpr Kind kRefusedKinds[] = {
    {sys::Named::kDirectory, "it is a directory"},
    {sys::Named::kDevice, "it is a device"},
    {sys::Named::kFifo, "it is a FIFO"},
    {sys::Named::kSocket, "it is a socket"},
    {sys::Named::kOther, "it is not a regular file"},
};

/// The file that writing to `path` replaces: `path`, or where its symbolic
/// links lead. Sets `named` to what `path` names, and `exists`.
Status Resolve(const std::string& path, std::string& target, sys::Named& named, bool& exists) {
  target = path;
  const int err = sys::Examine(path, named);
  exists = err == 0;
  if (!exists && err != ENOENT) return CannotWrite(path, err);
  // Only a file is replaced, so only its links need following by name.
  if (exists && named.kind != sys::Named::kRegular) return {};
  if (const int links = sys::FollowLinks(path, target); links != 0) return CannotWrite(path, links);
  return {};
}

/// Whether the target may be written, as it stands.
Status CheckTarget(const std::string& path, const std::string& target, const sys::Named& named,
                   bool exists) {
  if (!exists) {
    // A name relative to a working directory that was removed: nothing can
    // be made there, and the system's answer (no such file) says it badly.
    if (std::filesystem::path(target).is_relative() && sys::WorkingDirectoryIsGone())
      return CannotWrite(path, "the working directory no longer exists");
    // A new file: its directory must take one.
    if (const int err = sys::CanMakeFileIn(DirectoryOf(target)); err != 0)
      return CannotWrite(path, err);
    return {};
  }
  for (const Kind& k : kRefusedKinds)
    if (named.kind == k.kind) return CannotWrite(path, k.what);
  // A file with no write permission is refused, for the superuser too, who
  // could otherwise replace anything.
  if (!named.writable || !sys::MayWrite(target)) return CannotWrite(path, "it is read-only");
  // Replacing it makes a file in its directory.
  if (const int err = sys::CanMakeFileIn(DirectoryOf(target)); err != 0)
    return CannotWrite(path,
                       std::string("cannot replace it in its directory: ") + std::strerror(err));
  return {};
}

/// What ends a directory in a path: '/', and the system's own separator.
constexpr char kSlashes[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator),
                             '\0'};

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
  sys::Named named;
  bool exists = false;
  if (Status s = Resolve(path, target, named, exists); !s) return s;
  if (Status s = CheckTarget(path, target, named, exists); !s) return s;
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
  sys::Named named;
  bool exists = false;
  if (Status s = Resolve(path_, target_, named, exists); !s) return s;
  if (Status s = CheckTarget(path_, target_, named, exists); !s) return s;

  const size_t cut = target_.find_last_of(kSlashes);
  const size_t start = cut == std::string::npos ? 0 : cut + 1;
  // The entry is made first: once the file exists, nothing may fail before
  // the handler knows of it.
  auto entry = std::make_unique<LiveTemp>();
  entry->name = target_.substr(0, start) + target_.substr(start, kTempStem) + kTempSuffix;
  int fd = -1;
  {
    ListChange change;
    fd = sys::CreateTemp(entry->name);
    if (fd < 0) return CannotWrite(path_, errno);
    live_ = Publish(entry.release(), onSignal_);
  }
  temp_ = live_->name;
  sys::TakeMode(fd, exists ? &named : nullptr);
  stream_ = sys::StreamOf(fd);
  if (!stream_) {
    const int err = errno;
    sys::CloseDescriptor(fd);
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
  if (const int err = sys::Rename(temp_, target_); err != 0) {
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
