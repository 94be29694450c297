// What the runtime's sources share among themselves and export to no one:
// the operating-system layer (one file per system) and a few lookups.
#pragma once

#include <string>
#include <string_view>

#include "host/paramblock.h"
#include "host/platform.h"
#include "standin/rc/rc_script.h"

namespace hostrt {

/// The block made from `pbd` that `owner` holds, or null: the owner's own
/// answer by block ID, else its blocks by index, else its reference at the
/// descriptor's reference index.
IParamBlock2* FindBlock(ReferenceMaker* owner, ParamBlockDesc2* pbd);

/// LoadStringW over the runtime's table of modules.
int LoadModuleString(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax);
/// DisableThreadLibraryCalls over the same table.
BOOL DisableModuleThreadCalls(HINSTANCE module);

namespace os {

/// Opens the library at `path`, or answers null with the system's reason.
void* OpenLibrary(const std::string& path, std::string& error);
void CloseLibrary(void* library);
/// Address of `name` as defined by `library` itself (not by a library it
/// depends on), or null.
void* LibrarySymbol(void* library, const char* name);
/// The runtime's own library.
void* RuntimeLibrary();
/// The handle that a module's own code sees for the runtime's record of it:
/// the record itself here, the system's module handle where the system has
/// one (Windows).
HINSTANCE ModuleHandle(void* library, void* record);
/// Whether the system's loader runs a module's entry routine itself
/// (Windows); where it does not, the runtime calls it as the system would.
bool SystemCallsEntryRoutine();
/// Reads the resources of `library` into `resources`: the resource script
/// the library carries (POSIX), or the compiled resources of its image
/// (Windows). Answers an empty string, or why they cannot be read (then
/// `resources` is empty). A library without resources has empty ones.
std::string ReadLibraryResources(void* library, ResourceScript& resources);

}  // namespace os
}  // namespace hostrt
