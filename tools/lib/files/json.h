// The JSON value of the tool's files and outputs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace grazel {

/// Objects keep their keys in insertion order; numbers parse straight to
/// float and floats print as the shortest decimal that reads back to the
/// same float.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, int64_t,
                                  uint64_t, float>;

}  // namespace grazel
