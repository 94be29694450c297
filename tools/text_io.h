// Exact number text for the tool: strict parsing, round-trip formatting, and
// output files that are never left half-written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The whole of text as a decimal number rounded once, straight to the
/// target type (a float is never read as a double first, which could round
/// twice). An optional sign, then what std::from_chars takes: no spaces, no
/// hex. Values too large become an infinity, values too small zero or a
/// subnormal. Null when text is not such a number.
std::optional<float> ParseFloat(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);

/// The whole of text as a decimal integer with an optional sign; a value
/// beyond int64 is held to its nearer end. Null when text is not an integer.
std::optional<int64_t> ParseInteger(std::string_view text);

/// text cut at every `sep`: "a,b," gives "a", "b", "".
std::vector<std::string_view> SplitAt(std::string_view text, char sep);

/// The shortest decimal that reads back to exactly f.
std::string FormatFloat(float f);

/// Output files that appear under their names only once complete. Each file
/// is written under a temporary name beside its final one (so the rename
/// stays on one file system and replaces the target in one step); Commit
/// renames them all. Abort, destruction before Commit, and SIGINT or SIGTERM
/// while the set is alive remove the temporaries, so a failed or interrupted
/// run leaves neither a partial file nor a changed one. One set is alive at
/// a time (the signal handler cleans up after it); used on the main thread.
class PendingOutputs {
 public:
  PendingOutputs();
  PendingOutputs(const PendingOutputs&) = delete;
  PendingOutputs& operator=(const PendingOutputs&) = delete;
  ~PendingOutputs();

  /// Creates an empty temporary file for `path` with the mode a plain create
  /// would give, and sets `temp` to its name. Answers an error message
  /// ("cannot write 'path': ..."), empty on success.
  std::string Add(const std::string& path, std::string& temp);
  /// Renames every temporary to its final name; on failure removes the
  /// temporaries not yet renamed. Answers an error message, empty on success.
  std::string Commit();
  /// Removes every temporary.
  void Abort();

 private:
  /// Hands the list of temporaries to the signal handler.
  void Publish();
  std::vector<std::string> paths_, temps_;
};

/// Writes `text` to `path` through PendingOutputs, or to standard output
/// when path is empty. Returns an error message, empty on success.
std::string WriteOutput(const std::string& path, std::string_view text);

/// Writes `text` to the file `path` as it stands (no temporary). Returns an
/// error message, empty on success.
std::string WriteWholeFile(const std::string& path, std::string_view text);

/// Reads the file `path` into `text`. Returns an error message ("cannot
/// read 'path': ..."), empty on success.
std::string ReadWholeFile(const std::string& path, std::string& text);
