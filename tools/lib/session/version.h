// What the tool tells of itself and of the module it loaded: --version, and
// the record every image carries.
#pragma once

#include <string>

#include "tools/lib/session/session.h"

namespace grazel {

/// The tool's own version (the project's).
std::string ToolVersion();

/// The loaded module's file version from its version resource ("1.21.0.0",
/// empty without one) and its LibVersion, as 0x-hex with its parts.
struct ModuleVersion {
  std::string file;
  std::string lib;
};
ModuleVersion VersionOf(const HostSession& session);

/// The --version text: the tool, then the module's path, file version and
/// LibVersion, one a line.
std::string VersionText(const HostSession& session);

}  // namespace grazel
