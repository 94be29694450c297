// The host side of the tool: the plug-in module loaded by path as the host
// loads it, the directory of every class the host can create, and objects
// made through their class descriptors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/texmap.h"
#include "plugin/grazel.h"
#include "standin/modules/module_loader.h"

/// Releases a host object through DeleteThis, as the host does.
struct HostDeleter {
  void operator()(Animatable* a) const {
    if (a) a->DeleteThis();
  }
};
template <typename T>
using HostPtr = std::unique_ptr<T, HostDeleter>;

/// grazel.dlt in the directory of the running executable (/proc/self/exe),
/// or else in ../lib/grazel from there, where an installed tree has it (the
/// first when neither is there); empty when the executable's path cannot
/// be read.
std::string DefaultPluginPath();

/// The host time of a frame (160 ticks a frame); false when it lies beyond
/// the host's time line.
bool FrameTime(int64_t frame, TimeValue& t);

/// The module, its class and the class directory, for one run. Every object
/// made from the module's classes must be released before the session goes
/// (declare the session first).
class HostSession {
 public:
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  /// Adds the host's built-in classes and loads the plug-in module at
  /// `path` through the module loader (entry routine, exports, class check,
  /// registration). Answers why not, or empty.
  std::string Load(const std::string& path);

  /// The module's class descriptor of the Grazel map; null before Load.
  ClassDesc2* GrazelClass() const { return grazel_; }
  /// The loaded module and its path; null and empty before Load.
  HINSTANCE Module() const { return module_; }
  const std::string& ModulePath() const { return path_; }
  hostrt::ClassDirectory& Classes() { return classes_; }

  /// A new map from the class descriptor's Create, as the host makes one
  /// (`loading` while a scene is restored); null if it made none.
  HostPtr<Grazel> NewMap(bool loading = false) const;

  /// A new object of a class in the directory, through its descriptor's
  /// Create; null for a class the directory does not have or that made none.
  HostPtr<ReferenceTarget> NewObject(SClass_ID sclass, Class_ID id, bool loading = false);

 private:
  hostrt::ClassDirectory classes_;
  hostrt::ModuleLoader loader_{classes_};  // unloads before the directory goes
  ClassDesc2* grazel_ = nullptr;
  HINSTANCE module_ = nullptr;
  std::string path_;
};

/// `object` as the Grazel map it is (by class ID), or null. The map's class
/// lives in the module, so its identity is asked rather than cast for.
Grazel* AsGrazel(Animatable* object);
