// Output files that appear under their names only once complete, and never
// replace what should not be replaced.
//
// An OutputFile names where an output goes. Nothing is made on disk until
// Open, when there is something to write: then a temporary file is made
// beside the target (so that the rename stays on one file system and
// replaces the target in one step), and Commit renames it over the target.
// Every way out before Commit removes the temporary: Discard, the
// destructor (an error return, an exception such as std::bad_alloc), and the
// signals INT, TERM, HUP, QUIT, PIPE and XFSZ (a file beyond the limit on
// file size, ulimit -f), whose handler removes every live temporary of the
// process and then dies of the signal as it would have. A signal that was
// ignored when the first temporary was made stays ignored (a write beyond
// the limit then fails, and the temporary goes with the error).
//
// What a target may be:
//   - a new file, in a directory that exists;
//   - a regular file the user may write: it is replaced with its permission
//     bits (and, where the system allows, its owner and group) kept; one
//     without write permission is refused, and stays as it is;
//   - a symbolic link: followed, its final target is replaced and the link
//     kept;
//   - "-": standard output, where the caller allows it (text, and images in
//     a format that needs no seeking);
//   - a directory, device node, FIFO or socket: refused by name.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/status.h"

namespace grazel {

/// Whether "-" names standard output or is refused.
enum class DashMeans { kStandardOutput, kRefused };

/// Whether the temporary is also removed by the signal handlers (a program of
/// its own), or the process's signals are left as the embedding program set
/// them (a library inside an interpreter, whose Ctrl-C must stay its own):
/// the temporary then goes on every way out but a signal.
enum class OnSignal { kRemoveTemporary, kLeaveSignalsAlone };

class OutputFile {
 public:
  /// Checks what `path` names, as above, before any work is done, so that a
  /// long bake does not end in a refusal; nothing is made on disk. Messages
  /// are one line, "cannot write 'path': why".
  static base::Expected<OutputFile> Prepare(const std::string& path,
                                            DashMeans dash = DashMeans::kRefused,
                                            OnSignal onSignal = OnSignal::kRemoveTemporary);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  /// Discards what is not committed.
  ~OutputFile();

  /// The path as the user gave it, for messages.
  const std::string& Path() const { return path_; }
  bool IsStandardOutput() const { return toStdout_; }

  /// Makes the temporary (checking the target again: it may have changed
  /// during the work) and opens it for binary writing; for standard output,
  /// nothing is made. Once only.
  base::Status Open();
  /// The open stream: the temporary, or stdout. Null before Open and after
  /// Commit or Discard. The writer writes and may flush it; it does not
  /// close it.
  std::FILE* Stream() const { return stream_; }
  /// The temporary's name after Open (empty for standard output), for a
  /// library that opens files by name: it may truncate and write it
  /// instead of Stream.
  const std::string& TempPath() const { return temp_; }

  /// Closes the stream, checking that every byte reached the file; the
  /// temporary waits for Commit or Discard (so that a run of many files
  /// holds no descriptor for each). For standard output, flushes it. On
  /// failure the temporary goes.
  base::Status Close();
  /// Closes (as above) and renames the temporary over the target. On
  /// failure the temporary goes and the target stays as it was.
  base::Status Commit();
  /// Closes and removes the temporary; the target stays as it was.
  void Discard();

 private:
  OutputFile(std::string path, std::string target, bool toStdout, OnSignal onSignal)
      : path_(std::move(path)),
        target_(std::move(target)),
        toStdout_(toStdout),
        onSignal_(onSignal) {}

  std::string path_;    ///< as given
  std::string target_;  ///< the file to replace, symbolic links followed
  bool toStdout_ = false;
  OnSignal onSignal_ = OnSignal::kRemoveTemporary;
  std::FILE* stream_ = nullptr;
  std::string temp_;
  struct LiveTemp* live_ = nullptr;  ///< the temporary's entry for the signal handler
};

/// Writes `text` to `path` through an OutputFile ("-" is standard output).
base::Status WriteTextFile(const std::string& path, std::string_view text,
                           OnSignal onSignal = OnSignal::kRemoveTemporary);

}  // namespace grazel
