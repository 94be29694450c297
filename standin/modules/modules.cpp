// The table of loaded modules with their resources, the string and thread
// calls served from it, the class checks, the class directory, and the
// module loader.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>

#include "host/plugin.h"
#include "standin/core/internal.h"
#include "standin/modules/module_loader.h"
#include "standin/params/desc_args.h"
#include "standin/rollups/rollup.h"

namespace hostrt {

namespace {

// The module table ------------------------------------------------------------
//
// One record per loaded module and one for the runtime itself. LoadStringW
// may be called from any thread, so the table is guarded; a record's
// resources are read once, before it enters the table, and never change.
// The table outlives every static object (it is never destroyed), so a
// loader that goes at exit still finds it.

struct ModuleRecord {
  HINSTANCE handle = nullptr;
  std::string path;
  void* library = nullptr;
  ResourceScript resources;
  std::atomic<bool> threadCallsDisabled{false};
};

struct ModuleTable {
  std::mutex mutex;
  std::vector<std::unique_ptr<ModuleRecord>> records;
};

ModuleTable& Table() {
  static ModuleTable* table = new ModuleTable;
  return *table;
}

// The record behind a handle; the caller holds the table's lock.
ModuleRecord* FindRecordLocked(HINSTANCE module) {
  if (!module) return nullptr;
  for (auto& r : Table().records)
    if (r->handle == module) return r.get();
  return nullptr;
}

ModuleRecord* FindRecord(HINSTANCE module) {
  std::lock_guard<std::mutex> lock(Table().mutex);
  return FindRecordLocked(module);
}

// Enters a record under the handle the module sees as its HINSTANCE.
HINSTANCE AddRecord(std::unique_ptr<ModuleRecord> record) {
  record->handle = os::ModuleHandle(record->library, record.get());
  std::lock_guard<std::mutex> lock(Table().mutex);
  Table().records.push_back(std::move(record));
  return Table().records.back()->handle;
}

void RemoveRecord(HINSTANCE module) {
  std::unique_ptr<ModuleRecord> gone;
  {
    std::lock_guard<std::mutex> lock(Table().mutex);
    auto& v = Table().records;
    auto it = std::find_if(v.begin(), v.end(), [module](auto& r) { return r->handle == module; });
    if (it == v.end()) return;
    gone = std::move(*it);
    v.erase(it);
  }
}

// The runtime's own record, made on first use; `error` tells why its
// resources could not be read (an empty script then stands in), empty when
// they were.
struct HostModule {
  HINSTANCE handle = nullptr;
  std::string error;
};

const HostModule& Host() {
  static const HostModule* host = [] {
    auto* h = new HostModule;
    auto record = std::make_unique<ModuleRecord>();
    record->path = "(host runtime)";
    record->library = os::RuntimeLibrary();
    if (record->library) {
      Expected<ResourceScript> resources = os::ReadLibraryResources(record->library);
      if (resources)
        record->resources = std::move(resources).value();
      else
        h->error = "host runtime: " + resources.message();
    }
    h->handle = AddRecord(std::move(record));
    return h;
  }();
  return *host;
}

// Whether a record holds `library` already.
bool FindLibrary(void* library) {
  Host();
  std::lock_guard<std::mutex> lock(Table().mutex);
  for (auto& r : Table().records)
    if (r->library == library) return true;
  return false;
}

std::vector<ClassDesc*>& Builtins() {
  static auto* list = new std::vector<ClassDesc*>;
  return *list;
}

std::string Hex(unsigned long v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08lX", v);
  return buf;
}

std::string Identity(ClassDesc* cd) {
  const Class_ID id = cd->ClassID();
  return "super-class " + Hex(cd->SuperClassID()) + " and class ID (" + Hex(id.PartA()) + ", " +
         Hex(id.PartB()) + ")";
}

bool SameIdentity(ClassDesc* a, ClassDesc* b) {
  return a->SuperClassID() == b->SuperClassID() && a->ClassID() == b->ClassID();
}

// Success for no messages, else one failure listing them all.
Status Join(const std::vector<std::string>& parts) {
  std::string s;
  for (const std::string& p : parts) s += (s.empty() ? "" : "; ") + p;
  return parts.empty() ? Status() : Status::Fail(s);
}

template <class Fn>
Fn Symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(os::LibrarySymbol(library, name));
}

}  // namespace

// Lookups ----------------------------------------------------------------------

HINSTANCE HostInstance() { return Host().handle; }

const ResourceScript* ModuleResources(HINSTANCE module) {
  Host();  // the runtime's own record is there before anyone asks
  ModuleRecord* r = FindRecord(module);
  return r ? &r->resources : nullptr;
}

void* ModuleSymbol(HINSTANCE module, const char* name) {
  ModuleRecord* r = FindRecord(module);
  return r && name ? os::LibrarySymbol(r->library, name) : nullptr;
}

#ifndef _WIN32
bool ThreadCallsDisabled(HINSTANCE module) {
  ModuleRecord* r = FindRecord(module);
  return r && r->threadCallsDisabled.load();
}
#endif

int LoadModuleString(HINSTANCE module, UINT id, LPWSTR buffer, int bufferMax) {
  if (!buffer || bufferMax < 0) return 0;
  Host();
  std::lock_guard<std::mutex> lock(Table().mutex);
  const ModuleRecord* r = FindRecordLocked(module);
  if (!r) return 0;
  const std::wstring* s = r->resources.FindString(id & 0xFFFFu);
  if (bufferMax == 0) {
    if (!s) return 0;
    *reinterpret_cast<const wchar_t**>(buffer) = s->c_str();
    return static_cast<int>(s->size());
  }
  if (!s) {
    buffer[0] = L'\0';
    return 0;
  }
  const size_t n = std::min(s->size(), static_cast<size_t>(bufferMax - 1));
  std::copy(s->begin(), s->begin() + static_cast<std::ptrdiff_t>(n), buffer);
  buffer[n] = L'\0';
  return static_cast<int>(n);
}

BOOL DisableModuleThreadCalls(HINSTANCE module) {
  ModuleRecord* r = FindRecord(module);
  if (!r) return FALSE;
  r->threadCallsDisabled = true;
  return TRUE;
}

// Classes ------------------------------------------------------------------------

std::string ClassLabel(ClassDesc* cd) {
  if (!cd) return "(null)";
  const MCHAR* name = cd->ClassName();
  if (name && *name) return "\"" + Narrow(name) + "\"";
  const Class_ID id = cd->ClassID();
  return "(" + Hex(id.PartA()) + ", " + Hex(id.PartB()) + ")";
}

Status CheckClass(ClassDesc* cd) {
  if (!cd) return Status::Fail("no class descriptor");
  const SClass_ID sclass = cd->SuperClassID();
  if (sclass != TEXMAP_CLASS_ID && sclass != UVGEN_CLASS_ID)
    return Status::Fail("super-class " + Hex(sclass) + " is not one this host takes");
  auto* cd2 = dynamic_cast<ClassDesc2*>(cd);
  if (!cd2) return Status();

  std::vector<std::string> errors;
  for (int i = 0; i < cd2->NumParamBlockDescs(); ++i) {
    ParamBlockDesc2* pbd = cd2->GetParamBlockDesc(i);
    if (const Status read = DescriptorStatus(*pbd); !read) {
      errors.push_back(read.message());
      continue;
    }
    const std::string block = "parameter block \"" + Narrow(pbd->int_name) + "\": ";
    if (pbd->cd != cd2) errors.push_back(block + "belongs to another class descriptor");
    for (int j = 0; j < i; ++j)
      if (cd2->GetParamBlockDesc(j)->ID == pbd->ID)
        errors.push_back(block + "block ID " + std::to_string(pbd->ID) + " given twice");
    if (!(pbd->flags & P_AUTO_UI)) continue;
    const ResourceScript* resources = ModuleResources(cd2->HInstance());
    if (!resources) {
      errors.push_back(block + "the class's module handle (HInstance) is not a loaded module, " +
                       "so its rollups have no templates");
      continue;
    }
    for (const ParamMapDesc& mapDesc : pbd->maps) {
      const DialogTemplate* dlg = resources->FindDialog(mapDesc.dialog_template);
      if (!dlg) {
        errors.push_back(block + "dialog " + std::to_string(mapDesc.dialog_template) +
                         " of rollup map " + std::to_string(mapDesc.map_id) +
                         " is not in the module's resources");
        continue;
      }
      for (const std::string& u : BindControls(*pbd, mapDesc, *dlg).unbound)
        errors.push_back(block + u);
    }
  }
  return Join(errors);
}

Status ClassDirectory::Add(ClassDesc* cd) {
  if (const Status checked = CheckClass(cd); !checked)
    return checked.Prefixed("class " + ClassLabel(cd) + ": ");
  for (ClassDesc* other : classes_) {
    if (other == cd) return Status();
    if (SameIdentity(other, cd))
      return Status::Fail("class " + ClassLabel(cd) + ": class " + ClassLabel(other) +
                          " has the same " + Identity(cd));
  }
  classes_.push_back(cd);
  return Status();
}

void ClassDirectory::Remove(ClassDesc* cd) {
  classes_.erase(std::remove(classes_.begin(), classes_.end(), cd), classes_.end());
}

ClassDesc* ClassDirectory::Find(SClass_ID sclass, Class_ID id) const {
  for (ClassDesc* cd : classes_)
    if (cd->SuperClassID() == sclass && cd->ClassID() == id) return cd;
  return nullptr;
}

ClassDesc* ClassDirectory::Get(int i) const {
  return i >= 0 && i < Count() ? classes_[static_cast<size_t>(i)] : nullptr;
}

Status ClassDirectory::AddBuiltinClasses() {
  std::vector<std::string> errors;
  if (!Host().error.empty()) errors.push_back(Host().error);
  for (ClassDesc* cd : Builtins())
    if (const Status added = Add(cd); !added) errors.push_back(added.message());
  return Join(errors);
}

BuiltinClass::BuiltinClass(ClassDesc* cd) {
  if (cd) Builtins().push_back(cd);
}

const std::vector<ClassDesc*>& BuiltinClasses() { return Builtins(); }

// The loader -----------------------------------------------------------------------

ModuleLoader::~ModuleLoader() {
  // A destructor cannot answer: what the unloads report goes to the
  // host's log, standard error.
  if (const Status unloaded = UnloadAll(); !unloaded)
    std::fprintf(stderr, "hostrt: %s\n", unloaded.message().c_str());
}

Expected<HINSTANCE> ModuleLoader::Load(const std::string& path) {
  const std::string where = "module " + path + ": ";
  try {
    // The library and its resources.
    Expected<void*> opened = os::OpenLibrary(path);
    if (!opened) return opened.status().Prefixed(where + "cannot be loaded: ");
    void* library = *opened;
    // Closing a library we refuse: the refusal is what the caller hears of.
    auto close = [library] { (void)os::CloseLibrary(library); };
    // As on Windows, a library loaded again is the same module; the host
    // takes each module once.
    if (FindLibrary(library)) {
      close();
      return Status::Fail(where + "is loaded already");
    }
    Expected<ResourceScript> resources = os::ReadLibraryResources(library);
    if (!resources) {
      close();
      return resources.status().Prefixed(where);
    }
    auto record = std::make_unique<ModuleRecord>();
    record->path = path;
    record->library = library;
    record->resources = std::move(resources).value();
    const HINSTANCE h = AddRecord(std::move(record));

    // The entry routine, as the system's loader calls it (where the system
    // does not call it itself).
    auto dllMain = os::SystemCallsEntryRoutine() ? nullptr : Symbol<DllMainFn>(library, "DllMain");
    bool attached = false;
    auto refuse = [&](const std::string& why) {
      if (attached) dllMain(h, DLL_PROCESS_DETACH, nullptr);
      RemoveRecord(h);
      close();
      return Status::Fail(where + why);
    };
    if (dllMain) {
      attached = true;
      if (!dllMain(h, DLL_PROCESS_ATTACH, nullptr)) return refuse("DllMain refused process attach");
    }

    // The exports.
    auto libDescription = Symbol<LibDescriptionFn>(library, "LibDescription");
    auto libNumberClasses = Symbol<LibNumberClassesFn>(library, "LibNumberClasses");
    auto libClassDesc = Symbol<LibClassDescFn>(library, "LibClassDesc");
    auto libVersion = Symbol<LibVersionFn>(library, "LibVersion");
    auto canAutoDefer = Symbol<CanAutoDeferFn>(library, "CanAutoDefer");
    std::vector<std::string> missing;
    if (!libDescription) missing.push_back("LibDescription");
    if (!libNumberClasses) missing.push_back("LibNumberClasses");
    if (!libClassDesc) missing.push_back("LibClassDesc");
    if (!libVersion) missing.push_back("LibVersion");
    if (!canAutoDefer) missing.push_back("CanAutoDefer");
    if (!missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      return refuse("lacks the export" + std::string(missing.size() > 1 ? "s " : " ") + list);
    }

    // The version: the same release and interface; any revision.
    const ULONG version = libVersion();
    if ((version >> 8) != (kHostVersion >> 8)) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "LibVersion answers 0x%08lX; this host takes release %lu, interface %lu "
                    "(0x%08lX)",
                    static_cast<unsigned long>(version), static_cast<unsigned long>(kHostRelease),
                    static_cast<unsigned long>(kHostApiNumber),
                    static_cast<unsigned long>(kHostVersion));
      return refuse(buf);
    }

    // The classes, all checked before any is registered.
    const int count = libNumberClasses();
    if (count < 0 || count > 1000)
      return refuse("LibNumberClasses answers " + std::to_string(count));
    Loaded loaded{h, {}, {}};
    for (int i = 0; i < count; ++i) {
      ClassDesc* cd = libClassDesc(i);
      const std::string which = "class " + std::to_string(i);
      if (!cd) return refuse("LibClassDesc(" + std::to_string(i) + ") answers null");
      if (const Status checked = CheckClass(cd); !checked)
        return refuse(which + " " + ClassLabel(cd) + ": " + checked.message());
      for (ClassDesc* other : loaded.classes)
        if (SameIdentity(other, cd))
          return refuse(which + " " + ClassLabel(cd) + " has the same " + Identity(cd) +
                        " as class " + ClassLabel(other));
      if (ClassDesc* other = classes_.Find(cd->SuperClassID(), cd->ClassID()))
        return refuse(which + " " + ClassLabel(cd) + ": class " + ClassLabel(other) +
                      " has the same " + Identity(cd));
      loaded.classes.push_back(cd);
    }
    // Checked above: each is added.
    for (ClassDesc* cd : loaded.classes) (void)classes_.Add(cd);
    if (const MCHAR* d = libDescription()) loaded.description = d;
    (void)canAutoDefer;  // every module is loaded at once
    modules_.push_back(std::move(loaded));
    return h;
  } catch (const std::bad_alloc&) {
    return Status::Fail(where + "out of memory");
  }
}

Status ModuleLoader::Unload(HINSTANCE module) {
  auto it = std::find_if(modules_.begin(), modules_.end(),
                         [module](const Loaded& m) { return m.module == module; });
  if (it == modules_.end()) return Status::Fail("no module of this loader has that handle");
  ModuleRecord* r = FindRecord(module);
  void* library = r->library;
  const std::string where = "module " + r->path + ": ";
  // The classes' names, while they can still be asked.
  std::vector<std::pair<const ClassDesc*, std::string>> classes;
  for (ClassDesc* cd : it->classes) {
    classes_.Remove(cd);
    classes.emplace_back(cd, ClassLabel(cd));
  }
  if (!os::SystemCallsEntryRoutine()) {
    if (auto dllMain = Symbol<DllMainFn>(library, "DllMain"))
      dllMain(module, DLL_PROCESS_DETACH, nullptr);
  }
  modules_.erase(it);
  RemoveRecord(module);
  if (const Status closed = os::CloseLibrary(library); !closed)
    return closed.Prefixed(where + "cannot be unloaded: ");
  // Closed, the library's static objects are gone, its class descriptors
  // with them; a descriptor still alive means the system kept the image.
  std::vector<std::string> errors;
  for (const auto& [cd, label] : classes)
    if (const Status gone = ClassDescriptorGone(cd); !gone)
      errors.push_back("class " + label + ": " + gone.message());
  return Join(errors).Prefixed(where);
}

Status ModuleLoader::UnloadAll() {
  std::vector<std::string> errors;
  while (!modules_.empty())
    if (const Status unloaded = Unload(modules_.back().module); !unloaded)
      errors.push_back(unloaded.message());
  return Join(errors);
}

HINSTANCE ModuleLoader::GetModule(int i) const {
  return i >= 0 && i < NumModules() ? modules_[static_cast<size_t>(i)].module : nullptr;
}

const ModuleLoader::Loaded* ModuleLoader::FindLoaded(HINSTANCE module) const {
  for (const Loaded& m : modules_)
    if (m.module == module) return &m;
  return nullptr;
}

std::vector<ClassDesc*> ModuleLoader::ModuleClasses(HINSTANCE module) const {
  const Loaded* m = FindLoaded(module);
  return m ? m->classes : std::vector<ClassDesc*>();
}

std::wstring ModuleLoader::ModuleDescription(HINSTANCE module) const {
  const Loaded* m = FindLoaded(module);
  return m ? m->description : std::wstring();
}

}  // namespace hostrt
