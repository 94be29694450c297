// The host side of the tool: the plug-in module loaded by path as the host
// loads it, the directory of every class the host can create, and maps made
// through their class descriptor. The map is reached only through host
// calls and the pattern query it publishes; nothing here knows its layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "host/texmap.h"
#include "plugin/grazel_query.h"
#include "standin/maps/bitmap_map.h"
#include "standin/modules/module_loader.h"

namespace grazel {

using base::Expected;
using base::Status;

/// Releases a host object through DeleteThis, as the host does.
struct HostDeleter {
  void operator()(Animatable* a) const {
    if (a) a->DeleteThis();
  }
};
template <typename T>
using HostPtr = std::unique_ptr<T, HostDeleter>;

/// grazel.dlt in the directory of the running executable, or else in
/// ../lib/grazel from there, where an installed tree has it (the first when
/// neither is there); empty when the executable's path cannot be read.
std::string DefaultPluginPath();

/// The host time of a frame (160 ticks a frame); null when it lies beyond
/// the host's time line.
std::optional<TimeValue> FrameTime(int64_t frame);

/// A map of the module's class as the host holds one: the host object and
/// the pattern query it publishes (its version checked when it was made).
/// Owns the object; its outputs only read it, so any number of threads may
/// evaluate one map at once, none while it updates.
class GrazelMap {
 public:
  Texmap& texmap() const { return *object_; }
  const IGrazelQuery& query() const { return *query_; }

  /// Brings the map to time t (Update from FOREVER); answers the interval
  /// over which it then holds.
  Interval Update(TimeValue t);

 private:
  friend class HostSession;
  GrazelMap(HostPtr<Texmap> object, const IGrazelQuery* query)
      : object_(std::move(object)), query_(query) {}
  HostPtr<Texmap> object_;
  const IGrazelQuery* query_;
};

/// The module, its map class and the class directory, for one run. Every
/// object made from the module's classes must be released before the
/// session goes (declare the session first).
class HostSession {
 public:
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  /// Adds the host's built-in classes and loads the plug-in module at
  /// `path` through the module loader (entry routine, exports, class check,
  /// registration). Refuses a module without a texture map class, or whose
  /// map does not publish the query interface of this version.
  Status Load(const std::string& path);

  /// The module's texture map class; null before Load.
  ClassDesc2* MapClass() const { return mapClass_; }
  /// The loaded module and the path it was loaded from; null and empty
  /// before Load.
  HINSTANCE Module() const { return module_; }
  const std::string& ModulePath() const { return path_; }

  /// A new map from the class descriptor's Create, as the host makes one
  /// (`loading` while a scene is restored).
  Expected<GrazelMap> NewMap(bool loading = false) const;

  /// `object` as a map: an object of the module's map class that publishes
  /// the query. The object goes when it is refused.
  Expected<GrazelMap> AdoptMap(HostPtr<ReferenceTarget> object) const;

  /// A new object of a class in the directory, through its descriptor's
  /// Create; null for a class the directory does not have or that made none.
  HostPtr<ReferenceTarget> NewObject(SClass_ID sclass, Class_ID id, bool loading = false);

 private:
  hostrt::ClassDirectory classes_;
  hostrt::ModuleLoader loader_{classes_};  // unloads before the directory goes
  ClassDesc2* mapClass_ = nullptr;
  HINSTANCE module_ = nullptr;
  std::string path_;
};

/// A sub-map made through its class descriptor from `source`: the path of a
/// PNG image (the host's bitmap map), "checker", or "none" (null). The image
/// must be a regular file unless `opening` takes a pipe too (a path typed on
/// the command line); a pipe's bytes, read once, are kept with the map
/// (BitmapMap::Png), at most kSceneMaxImageBytes, so that a scene saved from
/// it carries the image as it carries an upload.
Expected<HostPtr<ReferenceTarget>> MakeSubMap(
    HostSession& session, const std::string& source,
    BitmapMap::Opening opening = BitmapMap::Opening::kRegularFile);

}  // namespace grazel
