// The runtime's table of loaded modules, looked up by module handle: what
// the rooms below the module loader (rollups building their dialogs, class
// descriptors loading their strings) ask of a module. The loader
// (standin/modules/module_loader.h) fills the table and answers these.
//
// A module handle (HINSTANCE) names a module record of the runtime: the
// loaded library and the resources it carries, read once when it is loaded.
// The runtime has a record for itself (HostInstance), whose resources are
// standin/core/hostrt.rc, for the host's own classes.
#pragma once

#include "host/platform.h"
#include "standin/rc/rc_script.h"

namespace hostrt {

/// The runtime's own module: what the host's built-in classes answer from
/// HInstance(), so that their strings and rollups come from hostrt.rc.
HOST_API HINSTANCE HostInstance();

/// The resources of a module, or null for a null or unknown handle. They
/// stay valid while the module is loaded.
HOST_API const ResourceScript* ModuleResources(HINSTANCE module);

/// Address of export `name` of the module's own library (not one it links
/// to), or null: what GetProcAddress answers on Windows.
HOST_API void* ModuleSymbol(HINSTANCE module, const char* name);

#ifndef _WIN32
/// Whether the module has turned its thread notifications off
/// (DisableThreadLibraryCalls). The runtime sends none either way. (On
/// Windows the system keeps this out of the runtime's sight, and sends them
/// unless the module turned them off.)
HOST_API bool ThreadCallsDisabled(HINSTANCE module);
#endif

}  // namespace hostrt
