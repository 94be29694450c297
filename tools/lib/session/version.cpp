// Versions of the tool and of the loaded module.
#include "tools/lib/session/version.h"

#include <cstdio>

#include "host/plugin.h"
#include "standin/modules/module_loader.h"
#include "standin/rc/rc_script.h"

namespace grazel {

std::string ToolVersion() { return GRAZEL_TOOL_VERSION; }

ModuleVersion VersionOf(const HostSession& session) {
  ModuleVersion v;
  const hostrt::ResourceScript* rc = hostrt::ModuleResources(session.Module());
  // A module without a resource script, or whose script has no version block, leaves `file` empty,
  // which VersionText prints as "(none)".
  if (const hostrt::VersionInfo* info = rc ? rc->Version() : nullptr) {
    const uint16_t* f = info->fileVersion;
    v.file = std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]) + "." +
             std::to_string(f[3]);
  }
  // The export is looked up by name and called only when found; otherwise `lib` stays empty.
  if (auto* lib =
          reinterpret_cast<LibVersionFn>(hostrt::ModuleSymbol(session.Module(), "LibVersion"))) {
    const ULONG n = lib();
    char text[96];
    // The upper 16 bits are the release, the next 8 the interface, the low 8 the revision, each
    // printed in decimal: 0x00100a03 gives "0x00100a03 (release 16, interface 10, revision 3)".
    // The casts match the %lu conversions whatever type ULONG is.
    std::snprintf(text, sizeof text, "0x%08lx (release %lu, interface %lu, revision %lu)",
                  static_cast<unsigned long>(n), static_cast<unsigned long>(n >> 16),
                  static_cast<unsigned long>((n >> 8) & 0xff),
                  static_cast<unsigned long>(n & 0xff));
    v.lib = text;
  }
  return v;
}

std::string VersionText(const HostSession& session) {
  const ModuleVersion v = VersionOf(session);
  return "grazel " + ToolVersion() + "\nmodule " + session.ModulePath() + "\n  file version " +
         (v.file.empty() ? "(none)" : v.file) + "\n  LibVersion " + v.lib + "\n";
}

}  // namespace grazel
