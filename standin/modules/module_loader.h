// Modules and classes: the loader that brings a plug-in library in as the
// host does, filling the runtime's table of loaded modules
// (standin/core/module_table.h, which the string and dialog-template lookups
// consult), and the directory where every class the host can create, built
// in or loaded, is found by its identity.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"
#include "host/classdesc.h"
#include "host/platform.h"
#include "standin/core/module_table.h"
#include "standin/rc/rc_script.h"

namespace hostrt {

using base::Expected;
using base::Status;

/// Checks that the host can take class `cd`: a super-class it knows (texture
/// maps, UV generators), and for a ClassDesc2 parameter-block descriptors
/// that are valid, belong to it, have distinct IDs, and whose rollups can be
/// built: each map's dialog template in the class's module (HInstance) with
/// every control bound (see BindControls). Fails with the reasons.
HOST_API Status CheckClass(ClassDesc* cd);

/// "Name" of a class for messages: its ClassName, or its class ID.
HOST_API std::string ClassLabel(ClassDesc* cd);

/// The classes the host can create, by super-class and class ID. Used on
/// the main thread.
class HOST_API ClassDirectory {
 public:
  /// Adds `cd` once CheckClass passes and no class of the same identity is
  /// there; fails saying why not.
  Status Add(ClassDesc* cd);
  void Remove(ClassDesc* cd);
  /// The class, or null.
  ClassDesc* Find(SClass_ID sclass, Class_ID id) const;
  int Count() const { return static_cast<int>(classes_.size()); }
  ClassDesc* Get(int i) const;

  /// Adds every class built into the runtime (see BuiltinClass); fails with
  /// the reasons for those it could not add.
  Status AddBuiltinClasses();

 private:
  std::vector<ClassDesc*> classes_;
};

/// Declares a class built into the runtime: a static object of this type in
/// the class's source file, defined after the class descriptor, puts the
/// descriptor on the list that ClassDirectory::AddBuiltinClasses adds.
class HOST_API BuiltinClass {
 public:
  explicit BuiltinClass(ClassDesc* cd);
};

/// The built-in classes, in the order their files registered them.
HOST_API const std::vector<ClassDesc*>& BuiltinClasses();

/// Loads plug-in libraries as the host does, registering their classes in a
/// directory. Used on the main thread.
///
/// Load: open the library (RTLD_NOW, so an unresolved symbol fails here);
/// read the resource script it carries (a malformed one refuses the
/// module); enter it in the module table; call its DllMain for process
/// attach as the system's loader would (a FALSE answer gets the detach call
/// and refuses the module); find LibDescription, LibNumberClasses,
/// LibClassDesc, LibVersion and CanAutoDefer, defined by the library itself;
/// take a LibVersion of this host's release and interface number (the
/// revision in the low 8 bits may differ); list LibClassDesc(i) for i below
/// LibNumberClasses() and check each class (CheckClass, and no identity
/// that the directory or the module already has). Only then are the
/// classes registered, all of them; any failure unwinds what was done and
/// registers nothing. Unload runs the reverse: classes out of the directory,
/// DllMain for process detach, out of the table, library closed; then the
/// module's class descriptors must be gone, destroyed with its static
/// objects in reverse order of construction (each after the block
/// descriptors registered with it), or the unload fails: the system kept
/// the image mapped. Every object of a module's classes must be gone before
/// it is unloaded.
///
/// On Windows the system's loader opens the library (LoadLibraryExW) and
/// runs its DllMain at attach and detach itself, a FALSE answer failing the
/// open; the resources are the image's own, read with the system's resource
/// calls. The rest is the same.
class HOST_API ModuleLoader {
 public:
  explicit ModuleLoader(ClassDirectory& classes) : classes_(classes) {}
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;
  /// Unloads the modules still loaded (UnloadAll); what fails is written to
  /// standard error, as a destructor cannot answer.
  ~ModuleLoader();

  /// Loads the library at `path`: its module handle, or the reason
  /// ("module <path>: ...").
  Expected<HINSTANCE> Load(const std::string& path);
  /// Unloads a module this loader loaded; fails saying why it could not, or
  /// what stayed behind.
  Status Unload(HINSTANCE module);
  /// Unloads every module still loaded, last first; fails with what each
  /// unload that failed said.
  Status UnloadAll();

  int NumModules() const { return static_cast<int>(modules_.size()); }
  HINSTANCE GetModule(int i) const;
  /// The classes a loaded module registered, in LibClassDesc order.
  std::vector<ClassDesc*> ModuleClasses(HINSTANCE module) const;
  /// What LibDescription answered at load (empty for null).
  std::wstring ModuleDescription(HINSTANCE module) const;

 private:
  struct Loaded {
    HINSTANCE module;
    std::vector<ClassDesc*> classes;
    std::wstring description;
  };
  const Loaded* FindLoaded(HINSTANCE module) const;

  ClassDirectory& classes_;
  std::vector<Loaded> modules_;
};

}  // namespace hostrt
