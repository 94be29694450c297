// Exact number text for the tool: strict parsing, round-trip formatting,
// the text of messages, and output files that are never left half-written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/status.h"

namespace grazel {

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

/// A 32-bit word as "0x" and eight upper-case hexadecimal digits.
std::string Hex(uint32_t word);

/// Whether `path` ends in `extension` (".png"), in any case.
bool HasExtension(std::string_view path, std::string_view extension);

/// `text` in single quotes, as messages name what was typed.
std::string Quoted(std::string_view text);

/// `text` with every control character (below 0x20, and 0x7f) as '?': text
/// from a file or a library that goes into a message keeps it one line.
std::string Printable(std::string text);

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
  /// would give, and answers its name ("cannot write 'path': ..." if not).
  hostrt::Expected<std::string> Add(const std::string& path);
  /// Renames every temporary to its final name; on failure removes the
  /// temporaries not yet renamed.
  hostrt::Status Commit();
  /// Removes every temporary.
  void Abort();

 private:
  /// Hands the list of temporaries to the signal handler.
  void Publish();
  std::vector<std::string> paths_, temps_;
};

/// Writes `text` to `path` through PendingOutputs, or to standard output
/// when path is empty.
hostrt::Status WriteOutput(const std::string& path, std::string_view text);

/// The whole file `path` ("cannot read 'path': ..." if not).
hostrt::Expected<std::string> ReadWholeFile(const std::string& path);

}  // namespace grazel
