// Output files on Windows: the C runtime's _stat64, _open and _fdopen,
// MoveFileEx, and the C signals (a console's interrupt runs its handler on
// a thread of its own). Windows has no symbolic links the tool follows by
// name, no owner to keep and no FIFOs.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "host/platform.h"  // windows.h
#include "tools/lib/files/output_file_system.h"

namespace grazel::output_system {
namespace {

constexpr int kCleanedSignals[] = {SIGINT, SIGTERM};

}  // namespace

int Examine(const std::string& path, Named& named) {
  struct _stat64 st {};
  if (_stat64(path.c_str(), &st) != 0) return errno;
  switch (st.st_mode & _S_IFMT) {
    case _S_IFREG:
      named.kind = Named::kRegular;
      break;
    case _S_IFDIR:
      named.kind = Named::kDirectory;
      break;
    case _S_IFCHR:
      named.kind = Named::kDevice;
      break;
    default:
      named.kind = Named::kOther;
      break;
  }
  named.writable = (st.st_mode & _S_IWRITE) != 0;
  return 0;
}

int FollowLinks(const std::string& path, std::string& target) {
  target = path;
  return 0;
}

bool WorkingDirectoryIsGone() { return false; }

int CanMakeFileIn(const std::string& dir) {
  struct _stat64 st {};
  if (_stat64(dir.c_str(), &st) != 0) return errno;
  return (st.st_mode & _S_IFMT) == _S_IFDIR ? 0 : ENOTDIR;
}

bool MayWrite(const std::string&) { return true; }

int CreateTemp(std::string& name) {
  static unsigned counter = 0;  // under the list's lock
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
}

void TakeMode(int, const Named*) {}

std::FILE* StreamOf(int fd) { return _fdopen(fd, "wb"); }

void CloseDescriptor(int fd) { _close(fd); }

int Rename(const std::string& from, const std::string& to) {
  return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : EACCES;
}

void InstallHandlers(void (*handler)(int)) {
  for (const int sig : kCleanedSignals) {
    // A signal ignored when the tool started stays ignored.
    if (std::signal(sig, handler) == SIG_IGN) std::signal(sig, SIG_IGN);
  }
}

void RemoveInHandler(const char* name) { _unlink(name); }

SignalsHeld::SignalsHeld() = default;
SignalsHeld::~SignalsHeld() = default;

}  // namespace grazel::output_system
