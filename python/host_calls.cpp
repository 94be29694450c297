// The Python module's calls into the host-side library.
#include "python/host_calls.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "standin/core/heap.h"
#include "standin/rc/rc_script.h"
#include "tools/lib/bake/bake_file.h"
#include "tools/lib/bake/parallel.h"
#include "tools/lib/files/image_io.h"
#include "tools/lib/files/output_file.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/scene.h"

namespace grazel::python {
namespace {

[[noreturn]] void Fail(Fault fault, const std::string& message) { throw HostError(fault, message); }

/// Throws `fault` with the library's message when `status` is a failure.
void Check(Fault fault, const base::Status& status) {
  if (!status) Fail(fault, status.message());
}

/// The value, or `fault` with the library's message.
template <typename T>
T Take(Fault fault, base::Expected<T> expected) {
  if (!expected) Fail(fault, expected.message());
  return std::move(expected).value();
}

TimeValue TimeOfFrame(int64_t frame) {
  const std::optional<TimeValue> t = FrameTime(frame);
  if (!t)
    Fail(Fault::kValue,
         "the frame must be from -13421771 to 13421771, not " + std::to_string(frame));
  return *t;
}

/// The tool's output file for `path` (a temporary renamed over it once
/// complete, gone on every way out), leaving Python's own signal handlers
/// alone.
OutputFile Prepared(const std::string& path) {
  return Take(Fault::kFile,
              OutputFile::Prepare(path, DashMeans::kRefused, OnSignal::kLeaveSignalsAlone));
}

/// The scene file's place for pickles: images are named from the root,
/// wherever the map is restored.
constexpr char kRoot[] = "/";

// The host's classes are the process's, shared by every session (the
// built-in ones by every module file): restoring a scene takes their set
// handlers out while it fills its blocks (ReadScene), so a restore has the
// classes to itself, and every other call that reaches a map shares them.
// Made as the module loads, never destroyed: a call may outlive statics.
std::shared_mutex* const classes = new std::shared_mutex;

std::shared_lock<std::shared_mutex> SharingClasses() { return std::shared_lock(*classes); }
std::unique_lock<std::shared_mutex> HavingClasses() { return std::unique_lock(*classes); }

}  // namespace

long HostAllocations() { return hostrt::LiveAllocations(); }

std::string PluginBesideModule() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<const void*>(&PluginBesideModule), &info) || !info.dli_fname)
    return {};
  std::error_code ec;
  const std::filesystem::path module = std::filesystem::absolute(info.dli_fname, ec);
  return ((ec ? std::filesystem::path(info.dli_fname) : module).lexically_normal().parent_path() /
          "grazel.dlt")
      .string();
}

namespace {

std::string OutputNames() {
  std::string names;
  for (const std::string_view known : kBakeOutputNames)
    (names += names.empty() ? "" : ", ") += known;
  return names;
}

}  // namespace

BakeOutput OutputNamed(std::string_view name) {
  if (const std::optional<BakeOutput> output = BakeOutputNamed(name)) return *output;
  Fail(Fault::kValue, "unknown output " + Quoted(name) + "; the outputs are " + OutputNames());
}

// ---- Session ---------------------------------------------------------------

// The sessions alive, by their module file. The process loads a module file
// once (the loader refuses it again), so this is the process's own fact,
// kept where every session can find it. A session whose last holder has
// gone is still listed until its deleter has unloaded it: a new session of
// the same file waits for that, and then loads the file afresh.
class Session::Registry {
 public:
  static Registry& Of() {
    static auto* registry = new Registry;  // never destroyed: sessions may outlive statics
    return *registry;
  }

  std::shared_ptr<Session> Open(const std::string& plugin) {
    struct stat st {};
    // A file that cannot be looked at is left to the loader to name.
    if (::stat(plugin.c_str(), &st) != 0) return std::shared_ptr<Session>(new Session(plugin, {}));
    const FileId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto found = open_.find(id);
      if (found == open_.end()) break;
      if (std::shared_ptr<Session> session = found->second.lock()) return session;
      unloaded_.wait(lock);
    }
    std::shared_ptr<Session> session(new Session(plugin, id), [this](Session* s) { Close(s); });
    open_[id] = session;
    return session;
  }

 private:
  void Close(Session* session) {
    const std::lock_guard lock(mutex_);
    const FileId id = session->id_;
    delete session;
    open_.erase(id);
    unloaded_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable unloaded_;
  std::map<FileId, std::weak_ptr<Session>> open_;
};

std::shared_ptr<Session> Session::Open(const std::string& plugin) {
  // By its whole path, so that a pickle names it from anywhere.
  std::error_code ec;
  const std::filesystem::path whole = std::filesystem::absolute(plugin, ec);
  return Registry::Of().Open(ec ? plugin : whole.lexically_normal().string());
}

namespace {

GrazelMap NewMap(Session& session) {
  const auto shared = SharingClasses();
  return Take(Fault::kFile, session.Host().NewMap());
}

/// The map of a scene's text; `fault` with the reader's message, which
/// names the file at `path` or, given `as`, names the text so instead.
GrazelMap Restored(Session& session, std::string_view text, const std::string& path, Fault fault,
                   const std::string& as = "") {
  Expected<GrazelMap> read = [&] {
    const auto alone = HavingClasses();
    return ReadScene(session.Host(), text, path);
  }();
  if (!read) {
    std::string message = read.message();
    const std::string named = Quoted(path, kPathQuote) + ": ";
    if (!as.empty() && message.rfind(named, 0) == 0) message = as + message.substr(named.size());
    Fail(fault, message);
  }
  return std::move(read).value();
}

}  // namespace

Session::Session(const std::string& plugin, FileId id) : plugin_(plugin), id_(id) {
  Check(Fault::kFile, host_.Load(plugin));
  defaults_.emplace(NewMap(*this));
}

// ---- Map -------------------------------------------------------------------

Map::Map(std::shared_ptr<Session> session) : Map(session, NewMap(*session)) {}

// A file that cannot be read is an OSError; one that is not a scene a
// ValueError naming its bad fields.
Map::Map(std::shared_ptr<Session> session, const std::string& scenePath)
    : Map(session, Restored(*session, Take(Fault::kFile, ReadSceneFile(scenePath)), scenePath,
                            Fault::kValue)) {}

Map::Map(std::shared_ptr<Session> session, GrazelMap map)
    : session_(std::move(session)), map_(std::move(map)) {
  valid_.SetEmpty();
}

Map::~Map() = default;

std::unique_ptr<Map> Map::FromSceneText(std::shared_ptr<Session> session, std::string_view text,
                                        int64_t frame) {
  TimeOfFrame(frame);
  GrazelMap restored =
      Restored(*session, text, kRoot, Fault::kValue, "cannot restore the pickled map: ");
  std::unique_ptr<Map> map(new Map(std::move(session), std::move(restored)));
  map->frame_ = frame;
  return map;
}

void Map::SetFrame(int64_t frame) {
  TimeOfFrame(frame);
  frame_ = frame;
}

// Takes no lock itself: callers must already hold mutex_, which is not recursive.
ParamHandle Map::Find(std::string_view name) {
  return Take(Fault::kName, FindParam(map_.texmap(), name));
}

std::string Map::TextOf(const ParamHandle& p, const GivenValue& value) {
  const ShownUnit unit = UnitOf(*p.def);
  const bool shownInDouble =
      p.def->type == TYPE_FLOAT && (unit == ShownUnit::kDegrees || unit == ShownUnit::kPercent);
  std::string text;
  for (const ValuePart& part : value) {
    if (&part != value.data()) text += ',';
    if (const std::string* given = std::get_if<std::string>(&part)) {
      text += *given;
      continue;
    }
    const double number = std::get<double>(part);
    if (shownInDouble) {
      char digits[64];
      text.append(digits, std::to_chars(digits, digits + sizeof digits, number).ptr);
    } else if (p.def->type != TYPE_FLOAT && std::trunc(number) == number &&
               std::fabs(number) < 1e18) {
      text += std::to_string(static_cast<int64_t>(number));
    } else {
      text += FormatFloat(static_cast<float>(number));
    }
  }
  return text;
}

PendingSet Map::Read(std::string_view name, std::optional<int64_t> keyFrame,
                     const GivenValue& value) {
  PendingSet set;
  set.param = Find(name);
  if (keyFrame && !Keyable(*set.param.def))
    Fail(Fault::kValue, set.param.name + " is not animatable: set it without a key");
  set.t = TimeOfFrame(keyFrame ? *keyFrame : frame_.load());
  set.key = keyFrame.has_value();
  set.typed = TextOf(set.param, value);
  set.value = Take(Fault::kValue, ParseParamValue(set.param, set.typed, set.warnings));
  return set;
}

std::vector<std::string> Map::Apply(std::vector<PendingSet> sets) {
  std::vector<std::string> warnings;
  ApplyTogether(std::move(sets), warnings);
  Edited();
  return warnings;
}

std::vector<std::string> Map::Set(std::string_view name, const GivenValue& value) {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  std::vector<PendingSet> sets;
  sets.push_back(Read(name, std::nullopt, value));
  return Apply(std::move(sets));
}

std::vector<std::string> Map::Key(std::string_view name, int64_t keyFrame,
                                  const GivenValue& value) {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  std::vector<PendingSet> sets;
  sets.push_back(Read(name, keyFrame, value));
  return Apply(std::move(sets));
}

std::vector<std::string> Map::SetTogether(
    const std::vector<std::pair<std::string, GivenValue>>& values) {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  std::vector<PendingSet> sets;
  for (const auto& [name, value] : values) {
    const size_t at = name.find('@');
    std::optional<int64_t> keyFrame;
    if (at != std::string::npos) {
      keyFrame = ParseInteger(std::string_view(name).substr(at + 1));
      if (!keyFrame)
        Fail(Fault::kValue, Quoted(name) + ": a key is NAME@FRAME, the frame an integer");
    }
    sets.push_back(Read(std::string_view(name).substr(0, at), keyFrame, value));
  }
  return Apply(std::move(sets));
}

namespace {

ParamRead Shown(const ParamHandle& p, TimeValue t) {
  Interval valid = FOREVER;
  ParamRead read{p.def->type, ReadParamValue(*p.block, *p.def, t, valid)};
  if (read.type == TYPE_FLOAT) read.value.f = ShownFloat(*p.def, read.value.f);
  return read;
}

bool SameValue(const ParamRead& a, const ParamRead& b) {
  switch (a.type) {
    case TYPE_FLOAT:
      return std::memcmp(&a.value.f, &b.value.f, sizeof a.value.f) == 0;
    case TYPE_RGBA:
      return std::memcmp(&a.value.c, &b.value.c, sizeof a.value.c) == 0;
    default:
      return a.value.i == b.value.i;
  }
}

}  // namespace

ParamRead Map::Get(std::string_view name) {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  return Shown(Find(name), TimeOfFrame(frame_));
}

std::vector<ChangedParam> Map::Changed() {
  Texmap& defaults = session_->Defaults().texmap();
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  const TimeValue t = TimeOfFrame(frame_);
  std::vector<ChangedParam> changed;
  const std::string names = ParamNames(map_.texmap());
  for (size_t at = 0; at < names.size();) {
    const size_t end = std::min(names.find(", ", at), names.size());
    const ParamHandle p = Find(std::string_view(names).substr(at, end - at));
    at = end + 2;
    const bool keyed = p.block->NumKeys(p.def->ID) > 0;
    const ParamRead read = Shown(p, t);
    const ParamRead given = Shown(Take(Fault::kName, FindParam(defaults, p.name)), 0);
    if (keyed || !SameValue(read, given)) changed.push_back({p.name, read, keyed});
  }
  return changed;
}

std::vector<std::pair<std::string, std::string>> Map::SubMaps() {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  const TimeValue t = TimeOfFrame(frame_);
  IParamBlock2& block = *map_.texmap().GetParamBlock(0);
  std::vector<std::pair<std::string, std::string>> slots;
  for (const ParamDef& d : block.GetDesc()->paramdefs) {
    if (d.type != TYPE_TEXMAP) continue;
    std::string held = ReferenceText(block, d, t);
    if (held != "None") slots.emplace_back(hostrt::Narrow(d.int_name), std::move(held));
  }
  return slots;
}

namespace {

void CheckSlot(int64_t slot) {
  if (slot != 1 && slot != 2)
    Fail(Fault::kValue, "the sub-map slots are 1 and 2, not " + std::to_string(slot));
}

}  // namespace

// The sub-map is made (an image read) before the map is locked, so that
// reads of the map need not wait for the file.
void Map::SetSubMap(int64_t slot, const std::string& source) {
  CheckSlot(slot);
  const auto shared = SharingClasses();
  HostPtr<ReferenceTarget> m = Take(Fault::kFile, MakeSubMap(session_->Host(), source));
  std::lock_guard lock(mutex_);
  map_.texmap().SetSubTexmap(static_cast<int>(slot - 1), static_cast<Texmap*>(m.release()));
  Edited();
}

void Map::SetSubMap(int64_t slot, Map& other) {
  CheckSlot(slot);
  if (other.session_ != session_)
    Fail(Fault::kValue, "a sub-map must come from the same session as its map");
  // The copy is made under the other map's lock, installed under this one's.
  const auto shared = SharingClasses();
  ReferenceTarget* copy = nullptr;
  {
    std::lock_guard lock(other.mutex_);
    RemapDir remap;
    copy = other.map_.texmap().Clone(remap);
  }
  if (!copy) Fail(Fault::kValue, "the map could not be copied");
  std::lock_guard lock(mutex_);
  map_.texmap().SetSubTexmap(static_cast<int>(slot - 1), static_cast<Texmap*>(copy));
  Edited();
}

void Map::UpdateTo(TimeValue t) {
  // The caller must hold mutex_. If the last Update answered an interval from 0 to 800, time 480
  // does nothing while 960 runs Update again and replaces the interval.
  if (!valid_.InInterval(t)) valid_ = map_.Update(t);
}

void CheckThreads(int64_t threads) {
  if (threads < 0 || threads > 4096)
    Fail(Fault::kValue,
         "threads must be from 0 (one per core) to 4096, not " + std::to_string(threads));
}

namespace {

/// The request's settings for `output`, once every part of it but the frame
/// is checked.
BakeSettings Checked(const BakeRequest& r, BakeOutput output) {
  if (r.width < 1 || r.width > 16384 || r.height < 1 || r.height > 16384)
    Fail(Fault::kValue, "size expects (W, H), each from 1 to 16384, not (" +
                            std::to_string(r.width) + ", " + std::to_string(r.height) + ")");
  if (r.samples < 1 || r.samples > 1024)
    Fail(Fault::kValue, "samples must be from 1 to 1024, not " + std::to_string(r.samples));
  if (!(std::fabs(r.bumpAmount) <= 1.0e6))
    Fail(Fault::kValue, "bump_amount must be from -1e6 to 1e6, not " +
                            FormatFloat(static_cast<float>(r.bumpAmount)));
  if (r.convention != "opengl" && r.convention != "directx")
    Fail(Fault::kValue, "normal_convention is opengl or directx, not " + Quoted(r.convention));
  CheckThreads(r.threads);
  BakeSettings settings;
  settings.output = output;
  settings.samples = static_cast<int>(r.samples);
  settings.bumpAmount = static_cast<float>(r.bumpAmount);
  settings.flipGreen = r.convention == "directx";
  return settings;
}

/// `checkpoint` for the pieces of a long call, on whichever thread they
/// run: called on the caller's thread only (the others go on until it
/// throws, and then stop with it).
std::function<void()> OnCaller(const Checkpoint& checkpoint) {
  if (!checkpoint) return [] {};
  return [&checkpoint, caller = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == caller) checkpoint();
  };
}

}  // namespace

std::vector<Image> Map::Render(const std::vector<BakeOutput>& outputs, const BakeRequest& request,
                               const Checkpoint& checkpoint) {
  const BakeSettings settings = Checked(request, BakeOutput::kColor);
  const TimeValue t = TimeOfFrame(request.frame);
  // A bake of nothing is no bake: the baker takes at least one output.
  if (outputs.empty())
    Fail(Fault::kValue, "output names no output; the outputs are " + OutputNames());
  const auto check = OnCaller(checkpoint);
  const BakeStop stop = [&check] {
    check();
    return false;
  };
  const int width = static_cast<int>(request.width), height = static_cast<int>(request.height);
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  UpdateTo(t);
  // Each output once, all in one pass, the work they share done once a
  // sample; an output asked twice gets the same pixels twice.
  std::vector<BakeOutput> distinct;
  for (const BakeOutput o : outputs)
    if (std::find(distinct.begin(), distinct.end(), o) == distinct.end()) distinct.push_back(o);
  std::vector<Image> baked(distinct.size());
  Check(Fault::kValue, Bake(map_, settings, distinct, width, height,
                            static_cast<int>(request.threads), baked.data(), &stop));
  std::vector<Image> images;
  for (const BakeOutput o : outputs)
    images.push_back(baked[static_cast<size_t>(std::find(distinct.begin(), distinct.end(), o) -
                                               distinct.begin())]);
  return images;
}

void Map::RenderToFile(const std::string& path, BakeOutput output, const BakeRequest& request,
                       const Checkpoint& checkpoint) {
  const ImageFormat format = Take(Fault::kValue, ImageFormatOf(path));
  const BakeSettings settings = Checked(request, output);
  const TimeValue t = TimeOfFrame(request.frame);
  const auto check = OnCaller(checkpoint);
  const BakeProgress progress = [&check](int, int) { check(); };
  OutputFile file = Prepared(path);
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  UpdateTo(t);
  Take(Fault::kFile, BakeToFiles(session_->Host(), map_, t, settings, {&settings.output, 1},
                                 BakeFileFormat{format, static_cast<int>(request.width),
                                                static_cast<int>(request.height)},
                                 static_cast<int>(request.threads), {&file, 1}, &progress));
  Check(Fault::kFile, file.Commit());
}

void Map::Coverage(const float* u, const float* v, float* out, size_t n, int64_t threads,
                   const Checkpoint& checkpoint) {
  CheckThreads(threads);
  const auto check = OnCaller(checkpoint);
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  UpdateTo(TimeOfFrame(frame_));
  // A point's coverage is the same whatever run it is in.
  constexpr size_t kRun = size_t{1} << 16;
  const IGrazelQuery& query = map_.query();
  ParallelFor(static_cast<int>((n + kRun - 1) / kRun), static_cast<int>(threads),
              [&](int run, int) {
                check();
                const size_t first = static_cast<size_t>(run) * kRun;
                query.CoverageBatch(u + first, v + first, out + first, std::min(kRun, n - first));
              });
}

std::vector<QueryStroke> Map::Strokes() {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  UpdateTo(TimeOfFrame(frame_));
  const IGrazelQuery& query = map_.query();
  std::vector<QueryStroke> strokes(static_cast<size_t>(std::max(query.Count(), 0)));
  const int32_t copied = query.CopyStrokes(0, strokes.data(), static_cast<int32_t>(strokes.size()));
  strokes.resize(static_cast<size_t>(copied));
  return strokes;
}

std::string Map::ParamsJson() {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  const TimeValue t = TimeOfFrame(frame_);
  UpdateTo(t);
  return grazel::ParamsJson(*map_.texmap().GetParamBlock(0), t);
}

void Map::SaveScene(const std::string& path) {
  std::string text;
  {
    const auto shared = SharingClasses();
    std::lock_guard lock(mutex_);
    UpdateTo(TimeOfFrame(frame_));
    text = grazel::SaveScene(map_, path);
  }
  if (path == "-") Fail(Fault::kValue, "cannot write a scene to '-': name a file");
  Check(Fault::kFile, WriteTextFile(path, text, OnSignal::kLeaveSignalsAlone));
}

std::string Map::SceneText() {
  const auto shared = SharingClasses();
  std::lock_guard lock(mutex_);
  UpdateTo(TimeOfFrame(frame_));
  return grazel::SaveScene(map_, kRoot);
}

}  // namespace grazel::python
