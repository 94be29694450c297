// The Python module's calls into the host-side library.
#include "python/host_calls.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "standin/core/heap.h"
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

}  // namespace

long HostAllocations() { return hostrt::LiveAllocations(); }

std::string PluginBesideModule() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<const void*>(&PluginBesideModule), &info) || !info.dli_fname)
    return {};
  return (std::filesystem::path(info.dli_fname).parent_path() / "grazel.dlt").string();
}

BakeOutput OutputNamed(std::string_view name) {
  if (const std::optional<BakeOutput> output = BakeOutputNamed(name)) return *output;
  std::string names;
  for (const std::string_view known : kBakeOutputNames)
    (names += names.empty() ? "" : ", ") += known;
  Fail(Fault::kValue, "unknown output " + Quoted(name) + "; the outputs are " + names);
}

// ---- Session ---------------------------------------------------------------

Session::Session(const std::string& plugin) : plugin_(plugin) {
  Check(Fault::kFile, host_.Load(plugin));
}

// ---- Map -------------------------------------------------------------------

Map::Map(std::shared_ptr<Session> session)
    : session_(std::move(session)), map_(Take(Fault::kFile, session_->Host().NewMap())) {
  valid_.SetEmpty();
}

// A file that cannot be read is an OSError; one that is not a scene a
// ValueError naming its bad fields.
Map::Map(std::shared_ptr<Session> session, const std::string& scenePath)
    : session_(std::move(session)),
      map_(Take(
          Fault::kValue,
          ReadScene(session_->Host(), Take(Fault::kFile, ReadWholeFile(scenePath, kSceneMaxBytes)),
                    scenePath))) {
  valid_.SetEmpty();
}

Map::~Map() = default;

void Map::SetFrame(int64_t frame) {
  TimeOfFrame(frame);
  std::lock_guard lock(mutex_);
  frame_ = frame;
}

ParamHandle Map::Find(std::string_view name) {
  return Take(Fault::kName, FindParam(map_.texmap(), name));
}

std::vector<std::string> Map::Set(std::string_view name, std::string_view text) {
  std::lock_guard lock(mutex_);
  const ParamHandle p = Find(name);
  std::vector<std::string> warnings;
  const ParamValue v = Take(Fault::kValue, ParseParamValue(p, text, warnings));
  StoreParamValue(p, TimeOfFrame(frame_), v, false, text, warnings);
  Edited();
  return warnings;
}

std::vector<std::string> Map::Key(std::string_view name, int64_t keyFrame, std::string_view text) {
  std::lock_guard lock(mutex_);
  const ParamHandle p = Find(name);
  if (!Keyable(*p.def)) Fail(Fault::kValue, p.name + " is not animatable: set it without a key");
  const TimeValue t = TimeOfFrame(keyFrame);
  std::vector<std::string> warnings;
  const ParamValue v = Take(Fault::kValue, ParseParamValue(p, text, warnings));
  StoreParamValue(p, t, v, true, text, warnings);
  Edited();
  return warnings;
}

ParamRead Map::Get(std::string_view name) {
  std::lock_guard lock(mutex_);
  const ParamHandle p = Find(name);
  Interval valid = FOREVER;
  ParamRead read{p.def->type, ReadParamValue(*p.block, *p.def, TimeOfFrame(frame_), valid)};
  if (read.type == TYPE_FLOAT) read.value.f = ShownFloat(*p.def, read.value.f);
  return read;
}

std::string Map::NumberText(std::string_view name, double value) {
  std::lock_guard lock(mutex_);
  const ParamHandle p = Find(name);
  const ShownUnit unit = UnitOf(*p.def);
  if (p.def->type == TYPE_FLOAT && (unit == ShownUnit::kDegrees || unit == ShownUnit::kPercent)) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
  }
  if (p.def->type != TYPE_FLOAT && std::trunc(value) == value && std::fabs(value) < 1e18)
    return std::to_string(static_cast<int64_t>(value));
  return FormatFloat(static_cast<float>(value));
}

void Map::SetSubMap(int slot, const std::string& source) {
  if (slot != 1 && slot != 2)
    Fail(Fault::kValue, "the sub-map slots are 1 and 2, not " + std::to_string(slot));
  std::lock_guard lock(mutex_);
  HostPtr<ReferenceTarget> m = Take(Fault::kFile, MakeSubMap(session_->Host(), source));
  map_.texmap().SetSubTexmap(slot - 1, static_cast<Texmap*>(m.release()));
  Edited();
}

void Map::SetSubMap(int slot, Map& other) {
  if (slot != 1 && slot != 2)
    Fail(Fault::kValue, "the sub-map slots are 1 and 2, not " + std::to_string(slot));
  if (other.session_ != session_)
    Fail(Fault::kValue, "a sub-map must come from the same session as its map");
  // The copy is made under the other map's lock, installed under this one's.
  ReferenceTarget* copy = nullptr;
  {
    std::lock_guard lock(other.mutex_);
    RemapDir remap;
    copy = other.map_.texmap().Clone(remap);
  }
  if (!copy) Fail(Fault::kValue, "the map could not be copied");
  std::lock_guard lock(mutex_);
  map_.texmap().SetSubTexmap(slot - 1, static_cast<Texmap*>(copy));
  Edited();
}

void Map::UpdateTo(TimeValue t) {
  if (!valid_.InInterval(t)) valid_ = map_.Update(t);
}

namespace {

void CheckBake(const BakeSettings& settings, int width, int height, int threads) {
  if (width < 1 || width > 16384 || height < 1 || height > 16384)
    Fail(Fault::kValue, "size expects (W, H), each from 1 to 16384, not (" + std::to_string(width) +
                            ", " + std::to_string(height) + ")");
  if (settings.samples < 1 || settings.samples > 1024)
    Fail(Fault::kValue, "samples must be from 1 to 1024, not " + std::to_string(settings.samples));
  if (!(std::fabs(settings.bumpAmount) <= 1.0e6f))
    Fail(Fault::kValue,
         "the bump amount must be from -1e6 to 1e6, not " + FormatFloat(settings.bumpAmount));
  if (threads < 0 || threads > 4096)
    Fail(Fault::kValue,
         "threads must be from 0 (one per core) to 4096, not " + std::to_string(threads));
}

}  // namespace

std::vector<Image> Map::Render(const std::vector<BakeOutput>& outputs, BakeSettings settings,
                               int width, int height, int threads, int64_t frame) {
  CheckBake(settings, width, height, threads);
  const TimeValue t = TimeOfFrame(frame);
  std::lock_guard lock(mutex_);
  UpdateTo(t);
  // Each output once, all in one pass, the work they share done once a
  // sample; an output asked twice gets the same pixels twice.
  std::vector<BakeOutput> distinct;
  for (const BakeOutput o : outputs)
    if (std::find(distinct.begin(), distinct.end(), o) == distinct.end()) distinct.push_back(o);
  std::vector<Image> baked(distinct.size());
  Bake(map_, settings, distinct, width, height, threads, baked.data());
  std::vector<Image> images;
  for (const BakeOutput o : outputs)
    images.push_back(baked[static_cast<size_t>(std::find(distinct.begin(), distinct.end(), o) -
                                               distinct.begin())]);
  return images;
}

void Map::RenderToFile(const std::string& path, const BakeSettings& settings, int width, int height,
                       int threads, int64_t frame) {
  const ImageFormat format = Take(Fault::kValue, ImageFormatOf(path));
  CheckBake(settings, width, height, threads);
  const TimeValue t = TimeOfFrame(frame);
  OutputFile file = Prepared(path);
  std::lock_guard lock(mutex_);
  UpdateTo(t);
  Take(Fault::kFile, BakeToFiles(session_->Host(), map_, t, settings, {&settings.output, 1},
                                 BakeFileFormat{format, width, height}, threads, {&file, 1}));
  Check(Fault::kFile, file.Commit());
}

void Map::Coverage(const float* u, const float* v, float* out, size_t n, int threads) {
  if (threads < 0 || threads > 4096)
    Fail(Fault::kValue,
         "threads must be from 0 (one per core) to 4096, not " + std::to_string(threads));
  std::lock_guard lock(mutex_);
  UpdateTo(TimeOfFrame(frame_));
  // A point's coverage is the same whatever run it is in.
  constexpr size_t kRun = size_t{1} << 16;
  const IGrazelQuery& query = map_.query();
  ParallelFor(static_cast<int>((n + kRun - 1) / kRun), threads, [&](int run, int) {
    const size_t first = static_cast<size_t>(run) * kRun;
    query.CoverageBatch(u + first, v + first, out + first, std::min(kRun, n - first));
  });
}

std::vector<QueryStroke> Map::Strokes() {
  std::lock_guard lock(mutex_);
  UpdateTo(TimeOfFrame(frame_));
  const IGrazelQuery& query = map_.query();
  std::vector<QueryStroke> strokes(static_cast<size_t>(std::max(query.Count(), 0)));
  const int32_t copied = query.CopyStrokes(0, strokes.data(), static_cast<int32_t>(strokes.size()));
  strokes.resize(static_cast<size_t>(copied));
  return strokes;
}

std::string Map::ParamsJson() {
  std::lock_guard lock(mutex_);
  const TimeValue t = TimeOfFrame(frame_);
  UpdateTo(t);
  return grazel::ParamsJson(*map_.texmap().GetParamBlock(0), t);
}

void Map::SaveScene(const std::string& path) {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    UpdateTo(TimeOfFrame(frame_));
    text = grazel::SaveScene(map_, path);
  }
  if (path == "-") Fail(Fault::kValue, "cannot write a scene to '-': name a file");
  Check(Fault::kFile, WriteTextFile(path, text, OnSignal::kLeaveSignalsAlone));
}

}  // namespace grazel::python
