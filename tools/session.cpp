// Loading the plug-in module and making objects through class descriptors.
#include "tools/session.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <climits>
#include <filesystem>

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
  // readlink adds no terminator and cuts a long path without an error, so a result that fills the
  // buffer counts as a failure; the string is built from the length n.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
#endif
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
  // The error_code overloads of exists keep a failed lookup from throwing; it merely counts as not
  // there.
  std::error_code ignored;
  return (!std::filesystem::exists(beside, ignored) && std::filesystem::exists(installed, ignored)
              ? installed
              : beside)
      .string();
}

bool FrameTime(int64_t frame, TimeValue& t) {
  // The bounds sit one frame inside each end, as the division truncates towards zero. Checking
  // before multiplying keeps the product within a TimeValue: frame 30 gives 30 * 160 = 4800 ticks.
  // On false, t is left untouched.
  constexpr int64_t kFirst = TIME_NegInfinity / kTicksPerFrame + 1;
  constexpr int64_t kLast = TIME_PosInfinity / kTicksPerFrame - 1;
  if (frame < kFirst || frame > kLast) return false;
  t = static_cast<TimeValue>(frame * kTicksPerFrame);
  return true;
}

std::string HostSession::Load(const std::string& path) {
  if (std::string error = classes_.AddBuiltinClasses(); !error.empty()) return error;
  HINSTANCE module = nullptr;
  if (std::string error = loader_.Load(path, &module); !error.empty()) return error;
  for (ClassDesc* cd : loader_.ModuleClasses(module)) {
    // Both IDs must match before the downcast to ClassDesc2, which checks nothing itself.
    if (cd->SuperClassID() == TEXMAP_CLASS_ID && cd->ClassID() == kGrazelClassID)
      grazel_ = static_cast<ClassDesc2*>(cd);
  }
  if (!grazel_) return "module " + path + ": it holds no Grazel texture map class";
  // Recorded only once the class is found, so a first Load that fails leaves Module() null and
  // ModulePath() empty.
  module_ = module;
  path_ = path;
  return {};
}

HostPtr<Grazel> HostSession::NewMap(bool loading) const {
  if (!grazel_) return nullptr;
  // The descriptor answers the object as its Animatable, the start of its
  // primary base chain.
  auto* object = static_cast<Animatable*>(grazel_->Create(loading ? TRUE : FALSE));
  Grazel* map = AsGrazel(object);
  // An object of another class has no owner yet, so it is released here; the HostPtr returned is
  // then null.
  if (object && !map) object->DeleteThis();
  return HostPtr<Grazel>(map);
}

HostPtr<ReferenceTarget> HostSession::NewObject(SClass_ID sclass, Class_ID id, bool loading) {
  ClassDesc* cd = classes_.Find(sclass, id);
  if (!cd) return nullptr;
  auto* object = static_cast<Animatable*>(cd->Create(loading ? TRUE : FALSE));
  // Any class may be asked for here, so the cast is checked at run time, and an object that is no
  // ReferenceTarget is released.
  auto* target = dynamic_cast<ReferenceTarget*>(object);
  if (object && !target) object->DeleteThis();
  return HostPtr<ReferenceTarget>(target);
}

Grazel* AsGrazel(Animatable* object) {
  if (!object || object->SuperClassID() != TEXMAP_CLASS_ID || object->ClassID() != kGrazelClassID)
    return nullptr;
  return static_cast<Grazel*>(object);
}
