// The operating-system layer on POSIX systems: libraries through dlopen, the
// resource script a module hands over through an export, and the two
// Windows calls that the plug-in makes, served from the runtime's module
// table.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // dladdr1, dlinfo
#endif
#include <dlfcn.h>
#include <link.h>

#include "standin/core/internal.h"

namespace hostrt::os {

namespace {

Status SystemFailure() {
  const char* e = dlerror();
  return Status::Fail(e ? e : "unknown error");
}

}  // namespace

Expected<void*> OpenLibrary(const std::string& path) {
  // RTLD_NOW: an unresolved symbol fails the load, not a later call.
  // RTLD_LOCAL: modules do not see each other's symbols.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) return SystemFailure();
  return library;
}

Status CloseLibrary(void* library) {
  if (library && dlclose(library) != 0) return SystemFailure();
  return Status();
}

// dlsym searches the library's dependencies too, and every module depends on
// the runtime; only a definition in the library's own image counts.
void* LibrarySymbol(void* library, const char* name) {
  if (!library) return nullptr;
  void* symbol = dlsym(library, name);
  if (!symbol) return nullptr;
  link_map* own = nullptr;
  if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || !own) return nullptr;
  Dl_info info;
  void* extra = nullptr;
  if (!dladdr1(symbol, &info, &extra, RTLD_DL_LINKMAP)) return nullptr;
  return static_cast<link_map*>(extra) == own ? symbol : nullptr;
}

void* RuntimeLibrary() {
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&RuntimeLibrary), &info) || !info.dli_fname) return nullptr;
  // Already loaded: this takes a handle (kept for the process's life).
  return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

HINSTANCE ModuleHandle(void* library, void* record) {
  (void)library;
  return static_cast<HINSTANCE>(record);
}

bool SystemCallsEntryRoutine() { return false; }

// The build embeds each module's preprocessed script behind this export, a
// function answering a terminated byte array (see HostModule.cmake).
Expected<ResourceScript> ReadLibraryResources(void* library) {
  using ScriptFn = const unsigned char* (*)();
  auto script = reinterpret_cast<ScriptFn>(LibrarySymbol(library, "HostModuleResourceScript"));
  const char* text = script ? reinterpret_cast<const char*>(script()) : nullptr;
  Expected<ResourceScript> resources =
      ParseResourceScript(text ? std::string_view(text) : std::string_view());
  if (!resources) return resources.status().Prefixed("resource script: ");
  return resources;
}

}  // namespace hostrt::os

extern "C" {

BOOL DisableThreadLibraryCalls(HMODULE module) { return hostrt::DisableModuleThreadCalls(module); }

int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax) {
  return hostrt::LoadModuleString(instance, id, buffer, bufferMax);
}

}  // extern "C"
