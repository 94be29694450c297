// Exact number text for the tool: strict parsing, round-trip formatting and
// output that is never left half-written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

/// The shortest decimal that reads back to exactly f.
std::string FormatFloat(float f);

/// Writes text to standard output, or, when path is not empty, to a
/// temporary file beside path that is renamed over it once complete, so a
/// failed run leaves neither a partial file nor a changed one. Returns an
/// error message, empty on success.
std::string WriteOutput(const std::string& path, std::string_view text);
