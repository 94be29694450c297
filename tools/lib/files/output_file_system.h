// What output files ask of the operating system, one file a system
// (output_file_posix.cpp, output_file_windows.cpp, chosen by CMake), so that
// output_file.cpp holds the logic once. Not for other users: only
// output_file.cpp includes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace grazel::output_system {

/// What a path names, symbolic links followed.
struct Named {
  enum Kind { kRegular, kDirectory, kDevice, kFifo, kSocket, kOther } kind = kOther;
  bool writable = false;  ///< its permission bits let someone write it
  /// What a replacement takes over from it where the system keeps them.
  uint32_t mode = 0, owner = 0, group = 0;
};

/// What `path` names: 0, or the system's error number (ENOENT: nothing).
int Examine(const std::string& path, Named& named);

/// The file that writing to `path` replaces: where its symbolic links lead
/// (a link to nothing yet leads to the file it will make), or `path` itself
/// where there are none or the system has none. 0, or an error number.
int FollowLinks(const std::string& path, std::string& target);

/// Whether a path relative to the working directory can name nothing
/// because that directory was removed.
bool WorkingDirectoryIsGone();

/// 0 when a new file can be made in the directory `dir`, or an error
/// number saying why not.
int CanMakeFileIn(const std::string& dir);

/// Whether this process may write `target`, beyond what its permission
/// bits say (the superuser passes every check of access(2) but this one is
/// held to the bits too, by the caller).
bool MayWrite(const std::string& target);

/// A new empty file named `name` with its last six characters replaced by a
/// name no other file has, open for writing; -1 with errno set on failure.
/// Called under the list's lock.
int CreateTemp(std::string& name);

/// Gives the new temporary the permission bits (and owner and group where
/// the system lets us) of the file it replaces, or those a plain create
/// would give when `replaced` is null.
void TakeMode(int fd, const Named* replaced);

/// The descriptor as a stream for binary writing; null with errno set, the
/// descriptor then still open.
std::FILE* StreamOf(int fd);
void CloseDescriptor(int fd);

/// Renames `from` over `to` in one step: 0, or an error number.
int Rename(const std::string& from, const std::string& to);

// ---- Signals ---------------------------------------------------------------------

/// Installs `handler` for each signal whose handler removes every live
/// temporary (the cleaned signals: INT, TERM, HUP, QUIT, PIPE and XFSZ; INT
/// and TERM on Windows), but those ignored when the
/// process started, which stay ignored; the handler runs with every cleaned
/// signal blocked in its thread.
void InstallHandlers(void (*handler)(int));

/// Removes the file `name`, as only a signal handler may.
void RemoveInHandler(const char* name);

/// Holds off the cleaned signals in this thread while it lives, so that
/// their handler cannot run on the thread that is changing the list (where
/// a console's interrupt runs a handler on a thread of its own, nothing is
/// held off: the list's lock alone keeps it out).
class SignalsHeld {
 public:
  SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld();

 private:
  /// The thread's signal mask as it was, in the system's own form.
  unsigned char saved_[128];
};

}  // namespace grazel::output_system
