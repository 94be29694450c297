// What the runtime's sources share among themselves and export to no one:
// the operating-system layer (one file per system) and a few lookups.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/platform.h"
#include "standin/rc/rc_script.h"

namespace hostrt {

using base::Expected;
using base::Status;

/// The super-class of the runtime's open rollups (IParamMap2): what a block
/// asks of a maker that references it to tell a rollup showing it from the
/// object that owns it. No plug-in class has it.
inline constexpr SClass_ID kParamMapSuperClassID = 0x7F000001;

/// The block made from `pbd` that `owner` holds, or null: the owner's own
/// answer by block ID, else its blocks by index, else its reference at the
/// descriptor's reference index.
IParamBlock2* FindBlock(ReferenceMaker* owner, ParamBlockDesc2* pbd);

/// LoadStringW over the runtime's table of modules.
int LoadModuleString(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax);
/// DisableThreadLibraryCalls over the same table.
BOOL DisableModuleThreadCalls(HINSTANCE module);

/// Whether class descriptor `cd`, of a module just closed, went with it:
/// success when it was destroyed, and after the parameter-block descriptors
/// registered with it (its module's static objects went in reverse order of
/// construction); otherwise what is wrong. Forgets what it knew of `cd`.
Status ClassDescriptorGone(const ClassDesc* cd);

namespace os {

/// The library at `path`, opened, or the system's reason why not.
Expected<void*> OpenLibrary(const std::string& path);
/// Closes `library`; fails with the system's reason when it could not.
Status CloseLibrary(void* library);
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
/// The resources of `library`: the resource script the library carries
/// (POSIX), or the compiled resources of its image (Windows); or why they
/// cannot be read. A library without resources has empty ones.
Expected<ResourceScript> ReadLibraryResources(void* library);

}  // namespace os
}  // namespace hostrt
