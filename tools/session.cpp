// Loading the plug-in module and making objects through class descriptors.
#include "tools/session.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>

#include "standin/maps/bitmap_map.h"
#include "standin/maps/checker_map.h"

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

}  // namespace

std::string DefaultPluginPath() {
  const std::filesystem::path exe = ExecutablePath();
  return exe.empty() ? std::string() : (exe.parent_path() / "grazel.dlt").string();
}

bool FrameTime(int64_t frame, TimeValue& t) {
  constexpr int64_t kFirst = TIME_NegInfinity / kTicksPerFrame + 1;
  constexpr int64_t kLast = TIME_PosInfinity / kTicksPerFrame - 1;
  if (frame < kFirst || frame > kLast) return false;
  t = static_cast<TimeValue>(frame * kTicksPerFrame);
  return true;
}

std::string HostSession::Load(const std::string& path) {
  if (const hostrt::Status added = classes_.AddBuiltinClasses(); !added) return added.message();
  const hostrt::Expected<HINSTANCE> module = loader_.Load(path);
  if (!module) return module.message();
  for (ClassDesc* cd : loader_.ModuleClasses(*module)) {
    if (cd->SuperClassID() == TEXMAP_CLASS_ID && cd->ClassID() == kGrazelClassID)
      grazel_ = static_cast<ClassDesc2*>(cd);
  }
  if (!grazel_) return "module " + path + ": it holds no Grazel texture map class";
  return {};
}

HostPtr<Grazel> HostSession::NewMap(bool loading) const {
  if (!grazel_) return nullptr;
  // The descriptor answers the object as its Animatable, the start of its
  // primary base chain.
  auto* object = static_cast<Animatable*>(grazel_->Create(loading ? TRUE : FALSE));
  Grazel* map = AsGrazel(object);
  if (object && !map) object->DeleteThis();
  return HostPtr<Grazel>(map);
}

HostPtr<ReferenceTarget> HostSession::NewObject(SClass_ID sclass, Class_ID id, bool loading) {
  ClassDesc* cd = classes_.Find(sclass, id);
  if (!cd) return nullptr;
  auto* object = static_cast<Animatable*>(cd->Create(loading ? TRUE : FALSE));
  auto* target = dynamic_cast<ReferenceTarget*>(object);
  if (object && !target) object->DeleteThis();
  return HostPtr<ReferenceTarget>(target);
}

Grazel* AsGrazel(Animatable* object) {
  if (!object || object->SuperClassID() != TEXMAP_CLASS_ID || object->ClassID() != kGrazelClassID)
    return nullptr;
  return static_cast<Grazel*>(object);
}

std::string MakeSubMap(HostSession& session, const std::string& source,
                       HostPtr<ReferenceTarget>& m) {
  m.reset();
  if (source == "none") return {};
  if (source == "checker") {
    m = session.NewObject(TEXMAP_CLASS_ID, CheckerMap::kClassID);
    return m ? std::string() : "cannot make a checker map";
  }
  m = session.NewObject(TEXMAP_CLASS_ID, BitmapMap::kClassID);
  if (!m) return "cannot make a bitmap map";
  return static_cast<BitmapMap&>(*m).Read(source).message();
}
