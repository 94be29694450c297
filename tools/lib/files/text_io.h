// Text for the tool: strict number parsing, round-trip formatting, input
// quoted in messages, and whole files read within a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace grazel {

/// The whole of text as a decimal number rounded once, straight to the
/// target type (a float is never read as a double first, which could round
/// twice). An optional sign, then what std::from_chars takes: no spaces, no
/// hex. Values too large become an infinity, values too small zero or a
/// subnormal. Null when text is not such a number.
std::optional<float> ParseFloat(std::string_view text);
std::optional<double> ParseDouble(std::string_view text);

/// The whole of text as an integer: decimal digits with an optional sign, or
/// a decimal number (as ParseDouble reads it) that is whole: "1e3", "2.0".
/// A value beyond int64 is held to its nearer end, so that a check against
/// any narrower range sees it as the number it is, never wrapped. Null when
/// text is no integer ("1.5", "inf", "0x10").
std::optional<int64_t> ParseInteger(std::string_view text);

/// text cut at every `sep`: "a,b," gives "a", "b", "".
std::vector<std::string_view> SplitAt(std::string_view text, char sep);

/// The shortest decimal that reads back to exactly f.
std::string FormatFloat(float f);

/// A 32-bit word as "0x" and eight upper-case hexadecimal digits.
std::string Hex(uint32_t word);

/// Whether `path` ends in `extension` (".png"), in any case.
bool HasExtension(std::string_view path, std::string_view extension);

/// The directory part of `path` as it is written: "a/b.png" gives "a",
/// "b.png" ".", "/b.png" "/". Nothing is resolved: "link/../b.png" gives
/// "link/..", which the system resolves from where the link points.
std::string DirectoryOf(const std::string& path);

/// How much of a value a message quotes: enough to recognise it.
inline constexpr size_t kValueQuote = 60;
/// How much of a path.
inline constexpr size_t kPathQuote = 240;

/// Whether `text` is well-formed UTF-8 throughout (no overlong forms,
/// surrogates or values beyond U+10FFFF), as JSON text must be.
bool IsUtf8(std::string_view text);
/// `text` itself where it is UTF-8, else the whole of it with its bytes
/// escaped as Escaped escapes them: a file name as JSON or Python text can
/// show it.
std::string Utf8Text(std::string_view text);

/// `text` as a message shows it, on one line whatever it holds: control
/// characters and bytes that are not UTF-8 escaped (\n, \t, \0, \x1b,
/// \u009b), cut after about `limit` bytes of that with "...".
std::string Escaped(std::string_view text, size_t limit = kValueQuote);
/// Escaped(text, limit) in single quotes, as messages name what was typed.
std::string Quoted(std::string_view text, size_t limit = kValueQuote);

/// What a file read whole may be. A path that a document or a script gives
/// (a scene file) must name a regular file; a path typed on the command
/// line may also name a pipe or FIFO (`<(cat x)`), read front to back.
/// Anything else, a directory, a device, a socket (or a FIFO where only
/// files are taken: opening one waits for something to write to it), is
/// refused by name ("cannot read 'x': it is a FIFO") without waiting.
enum class Readable { kRegularFile, kRegularFileOrPipe };

/// `path` open for binary reading, if it is what `readable` takes: "cannot
/// read 'path': ..." if not. The caller closes it.
base::Expected<std::FILE*> OpenToRead(const std::string& path,
                                      Readable readable = Readable::kRegularFile);

/// The whole file `path`, if it is what `readable` takes, refusing one of
/// more than `limit` bytes before reading it all (a pipe or FIFO is read as
/// far as the limit): "cannot read 'path': ..." if not.
base::Expected<std::string> ReadWholeFile(const std::string& path, size_t limit,
                                          Readable readable = Readable::kRegularFile);

}  // namespace grazel
