// Output files on a POSIX system: stat, links, access, mkostemp, and the
// signals blocked with pthread_sigmask and handled with sigaction.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/lib/files/output_file_system.h"
#include "tools/lib/files/text_io.h"

namespace grazel::output_system {
namespace {

// XFSZ is sent when a write would take a file beyond the limit on file size
// (ulimit -f), as it dies: the temporary goes with it.
constexpr int kCleanedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

Named::Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Named::kRegular;
  if (S_ISDIR(mode)) return Named::kDirectory;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return Named::kDevice;
  if (S_ISFIFO(mode)) return Named::kFifo;
  if (S_ISSOCK(mode)) return Named::kSocket;
  return Named::kOther;
}

}  // namespace

int Examine(const std::string& path, Named& named) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  named.kind = KindOf(st.st_mode);
  named.writable = (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
  named.mode = st.st_mode & 0777;
  named.owner = st.st_uid;
  named.group = st.st_gid;
  return 0;
}

int FollowLinks(const std::string& path, std::string& target) {
  target = path;
  for (int links = 0;; ++links) {
    struct stat link {};
    if (::lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return 0;
    if (links == 40) return ELOOP;
    std::string to(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(target.c_str(), to.data(), to.size());
    if (n <= 0) return n < 0 ? errno : ENOENT;
    to.resize(static_cast<size_t>(n));
    target = to.front() == '/' ? to : DirectoryOf(target) + "/" + to;
  }
}

bool WorkingDirectoryIsGone() {
  char cwd[4096];
  return !::getcwd(cwd, sizeof cwd) && errno == ENOENT;
}

int CanMakeFileIn(const std::string& dir) {
  return ::access(dir.c_str(), W_OK | X_OK) == 0 ? 0 : errno;
}

bool MayWrite(const std::string& target) { return ::access(target.c_str(), W_OK) == 0; }

int CreateTemp(std::string& name) { return ::mkostemp(name.data(), O_CLOEXEC); }

void TakeMode(int fd, const Named* replaced) {
  if (replaced) {
    // Best effort: as anyone but the owner or the superuser this fails, and
    // the file becomes ours, as any replacement would.
    if (replaced->owner != ::geteuid() || replaced->group != ::getegid())
      if (::fchown(fd, replaced->owner, replaced->group) != 0)
        (void)::fchown(fd, ::geteuid(), replaced->group);
    ::fchmod(fd, replaced->mode);
  } else {
    // mkstemp makes the file private.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
}

std::FILE* StreamOf(int fd) { return ::fdopen(fd, "wb"); }

void CloseDescriptor(int fd) { ::close(fd); }

int Rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void InstallHandlers(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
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

void RemoveInHandler(const char* name) { ::unlink(name); }

SignalsHeld::SignalsHeld() {
  static_assert(sizeof(sigset_t) <= sizeof saved_);
  sigset_t set, old;
  sigemptyset(&set);
  for (const int sig : kCleanedSignals) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  std::memcpy(saved_, &old, sizeof old);
}

SignalsHeld::~SignalsHeld() {
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace grazel::output_system
