// Loading the plug-in module and making objects through class descriptors.
#include "tools/lib/session/session.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>

#include "standin/maps/bitmap_map.h"
#include "standin/maps/checker_map.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/scene.h"

namespace grazel {
namespace {

/// The running executable's path, or empty.
std::filesystem::path ExecutablePath() {
#ifdef _WIN32
  wchar_t buf[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buf, sizeof buf / sizeof buf[0]);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return {};
  return std::filesystem::path(std::wstring(buf, n));
#else
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
#endif
}

/// The query `object` publishes, when it is of version kGrazelQueryVersion.
/// What GetInterface answers for an ID is the interface of that ID, so it
/// is cast, not looked up by type (the module keeps its type information).
const IGrazelQuery* QueryOf(Animatable& object) {
  BaseInterface* found = object.GetInterface(kGrazelQueryID);
  if (!found || found->GetID() != kGrazelQueryID) return nullptr;
  const auto* query = static_cast<const IGrazelQuery*>(found);
  return query->Version() == kGrazelQueryVersion ? query : nullptr;
}

}  // namespace

std::string DefaultPluginPath() {
  const std::filesystem::path exe = ExecutablePath();
  if (exe.empty()) return {};
  // Beside the tool in a build; in an installed tree, in lib/grazel beside
  // its bin (cmake/install.cmake).
  const std::filesystem::path beside = exe.parent_path() / "grazel.dlt";
  const std::filesystem::path installed =
      exe.parent_path().parent_path() / "lib" / "grazel" / "grazel.dlt";
  std::error_code ignored;
  const bool useInstalled =
      !std::filesystem::exists(beside, ignored) && std::filesystem::exists(installed, ignored);
  return (useInstalled ? installed : beside).string();
}

std::optional<TimeValue> FrameTime(int64_t frame) {
  constexpr int64_t kFirst = TIME_NegInfinity / kTicksPerFrame + 1;
  constexpr int64_t kLast = TIME_PosInfinity / kTicksPerFrame - 1;
  if (frame < kFirst || frame > kLast) return std::nullopt;
  return static_cast<TimeValue>(frame * kTicksPerFrame);
}

Interval GrazelMap::Update(TimeValue t) {
  Interval valid = FOREVER;
  object_->Update(t, valid);
  return valid;
}

Status HostSession::Load(const std::string& path) {
  path_ = path;
  if (Status added = classes_.AddBuiltinClasses(); !added) return added;
  const Expected<HINSTANCE> module = loader_.Load(path);
  if (!module) return module.status();
  module_ = *module;
  for (ClassDesc* cd : loader_.ModuleClasses(*module)) {
    if (cd->SuperClassID() == TEXMAP_CLASS_ID) {
      mapClass_ = static_cast<ClassDesc2*>(cd);
      break;
    }
  }
  if (!mapClass_) return Status::Fail("module " + path + ": it holds no texture map class");
  // A module whose map answers no query, or another version, is refused
  // here, before any command reads it.
  const Expected<GrazelMap> probe = NewMap();
  if (!probe) {
    mapClass_ = nullptr;
    return probe.status();
  }
  return {};
}

Expected<GrazelMap> HostSession::NewMap(bool loading) const {
  if (!mapClass_) return Status::Fail("no plug-in module is loaded");
  // The descriptor answers the object as its Animatable, the start of its
  // primary base chain.
  auto* object = static_cast<Animatable*>(mapClass_->Create(loading ? TRUE : FALSE));
  auto* target = dynamic_cast<ReferenceTarget*>(object);
  if (!target) {
    if (object) object->DeleteThis();
    return Status::Fail("'" + path_ + "': its map class made no map");
  }
  return AdoptMap(HostPtr<ReferenceTarget>(target));
}

Expected<GrazelMap> HostSession::AdoptMap(HostPtr<ReferenceTarget> object) const {
  auto* map = dynamic_cast<Texmap*>(object.get());
  if (!map || !mapClass_ || map->ClassID() != mapClass_->ClassID())
    return Status::Fail("the object is not a map of the module's class");
  const IGrazelQuery* query = QueryOf(*map);
  if (!query)
    return Status::Fail("'" + path_ + "': its map does not publish the query interface version " +
                        std::to_string(kGrazelQueryVersion));
  object.release();
  return GrazelMap(HostPtr<Texmap>(map), query);
}

HostPtr<ReferenceTarget> HostSession::NewObject(SClass_ID sclass, Class_ID id, bool loading) {
  ClassDesc* cd = classes_.Find(sclass, id);
  if (!cd) return nullptr;
  auto* object = static_cast<Animatable*>(cd->Create(loading ? TRUE : FALSE));
  auto* target = dynamic_cast<ReferenceTarget*>(object);
  if (object && !target) object->DeleteThis();
  return HostPtr<ReferenceTarget>(target);
}

Expected<HostPtr<ReferenceTarget>> MakeSubMap(HostSession& session, const std::string& source,
                                              BitmapMap::Opening opening) {
  if (source == "none") return HostPtr<ReferenceTarget>();
  if (source == "checker") {
    HostPtr<ReferenceTarget> m = session.NewObject(TEXMAP_CLASS_ID, CheckerMap::kClassID);
    if (!m) return Status::Fail("cannot make a checker map");
    return m;
  }
  HostPtr<ReferenceTarget> m = session.NewObject(TEXMAP_CLASS_ID, BitmapMap::kClassID);
  if (!m) return Status::Fail("cannot make a bitmap map");
  auto& bitmap = static_cast<BitmapMap&>(*m);
  // A pipe is read once: its bytes are kept with the map, as an upload's
  // are, so that a scene saved from it (a bake's record too) carries the
  // picture, not a name that nothing can open again ("/dev/fd/63"), and at
  // most what a scene carries.
  std::error_code ec;
  if (opening == BitmapMap::Opening::kRegularFileOrPipe &&
      std::filesystem::status(source, ec).type() == std::filesystem::file_type::fifo) {
    const Expected<std::string> png =
        ReadWholeFile(source, kSceneMaxImageBytes, Readable::kRegularFileOrPipe);
    if (!png) return png.status();
    if (Status read = bitmap.Decode(*png, source); !read) return read;
    return m;
  }
  if (Status read = bitmap.Read(source, opening); !read) return read;
  return m;
}

}  // namespace grazel
