// The live editor: changes under one lock, undo by whole-map copies,
// previews that give way to newer requests, and the API's JSON.
#include "tools/serve/editor.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "standin/maps/bitmap_map.h"
#include "standin/maps/checker_map.h"
#include "standin/rc/rc_script.h"
#include "standin/rollups/rollup.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/bake/preview.h"
#include "tools/lib/files/image_io.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/rollup_draw.h"
#include "tools/lib/session/scene.h"

namespace grazel {
namespace {

// Answers are Json (keys in order, floats the shortest decimal that reads
// back to the same float). Requests: numbers read as double, so that degrees and percent are
// converted in double and rounded once, as the command line reads them.
using Request = nlohmann::json;

constexpr std::string_view kCoordsPrefix = "coords.";
constexpr std::string_view kSlots[] = {"map1", "map2"};

EditorReply Refuse(int status, const std::string& message) {
  return EditorReply{status, "application/json", Json{{"error", message}}.dump(), {}};
}
EditorReply Bad(const std::string& message) { return Refuse(400, message); }
EditorReply Superseded() { return Refuse(409, "superseded by a newer request"); }

/// The body as a JSON object, or why not.
Expected<Request> ParseObject(std::string_view body) {
  Request j = Request::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return Status::Fail("the body is not JSON");
  if (!j.is_object()) return Status::Fail("the body must be a JSON object");
  return j;
}

std::string DoubleText(double d) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
}

/// A JSON value as the text `--set` takes; empty when it is none.
std::string ValueText(const Request& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) return DoubleText(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array() && v.size() == 3) {
    std::string text;
    for (const Request& c : v) {
      if (!c.is_number()) return {};
      if (!text.empty()) text += ',';
      text += DoubleText(c.get<double>());
    }
    return text;
  }
  return {};
}

/// One value parameter as the page and scripts see it.
Json ParamJson(IParamBlock2& block, const ParamDef& d, const std::string& name, TimeValue t) {
  ParamBlockDesc2& pbd = *block.GetDesc();
  Interval valid = FOREVER;
  const ParamValue v = ReadParamValue(block, d, t, valid);
  Json j = {{"name", name},
            {"displayName", DisplayName(pbd, d)},
            {"type", TypeName(d.type)},
            {"stored", ValueJson(d, v, false)},
            {"shown", ValueJson(d, v, true)}};
  if (d.has_range && d.type == TYPE_INT) j["range"] = Json::array({d.range_lo_i, d.range_hi_i});
  if (d.has_range && d.type == TYPE_FLOAT) j["range"] = Json::array({d.range_lo_f, d.range_hi_f});
  if (d.type == TYPE_FLOAT) {
    const std::string_view suffix = UnitSuffix(UnitOf(d));  // " deg", " %" or empty
    j["unit"] = suffix.empty() ? suffix : suffix.substr(1);
  }
  if (d.ui_step > 0.0f) j["step"] = d.ui_step;
  j["keys"] = block.NumKeys(d.ID);
  return j;
}

/// What a sub-map slot holds: none, a checker, or an image and its name.
Json SubMapJson(Texmap* m) {
  if (!m) return {{"source", "none"}};
  if (m->ClassID() == BitmapMap::kClassID)
    return {{"source", "image"}, {"name", static_cast<BitmapMap*>(m)->Path()}};
  if (m->ClassID() == CheckerMap::kClassID) return {{"source", "checker"}};
  MSTR name;
  m->GetClassName(name);
  return {{"source", hostrt::Narrow(name)}};
}

/// The internal name of a control's parameter as the API names it.
std::string ControlParam(const IParamMap2& rollup, const hostrt::RollupControl& c,
                         bool uvGenerator) {
  const ParamDef* d = rollup.Desc()->GetParamDefByID(c.param);
  if (!d) return {};
  return (uvGenerator ? std::string(kCoordsPrefix) : std::string()) + hostrt::Narrow(d->int_name);
}

const char* KindName(RollupItemKind kind) {
  static constexpr const char* kNames[] = {"label",   "group",  "checkbox",  "button", "edit",
                                           "spinner", "swatch", "mapbutton", "unknown"};
  return kNames[static_cast<int>(kind)];
}

/// `text` as a picture size: "N" for N x N or "WxH", each side 1 to `max`.
bool ParseSize(std::string_view text, int max, int& width, int& height) {
  const size_t x = text.find('x');
  const std::optional<int64_t> w = ParseInteger(text.substr(0, x));
  const std::optional<int64_t> h =
      x == std::string_view::npos ? w : ParseInteger(text.substr(x + 1));
  if (!w || !h || *w < 1 || *h < 1 || *w > max || *h > max) return false;
  width = static_cast<int>(*w);
  height = static_cast<int>(*h);
  return true;
}

/// The one value of `name` in the query, or `fallback`.
std::string QueryValue(const EditorQuery& query, const std::string& name, std::string fallback) {
  const auto it = query.find(name);
  return it == query.end() ? fallback : it->second;
}

/// A file name offered for an upload, reduced to its last part and to
/// printable characters other than quotes, so that it can stand in a scene
/// and a message.
std::string UploadName(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string clean;
  for (const char c : name)
    if (c > ' ' && c < 127 && c != '"' && c != '\'') clean += c;
  return clean.empty() ? "upload.png" : clean.substr(0, 100);
}

}  // namespace

Editor::Editor(HostSession& session, GrazelMap map, TimeValue t, std::string sceneDir, int threads)
    : session_(session),
      sceneDir_(std::move(sceneDir)),
      threads_(threads),
      map_(std::move(map)),
      time_(t) {}

// The undo steps and the map go before the session the caller keeps.
Editor::~Editor() = default;

bool Editor::Stale(uint64_t ticket) const {
  return changesWaiting_.load() > 0 || (ticket != 0 && previewTicket_.load() != ticket);
}

void Editor::UpdateMap() {
  if (updated_) return;
  map_.Update(time_);
  updated_ = true;
}

std::string Editor::StateJson() {
  Json params = Json::array();
  Texmap& map = map_.texmap();
  IParamBlock2& block = *map.GetParamBlock(0);
  for (const ParamDef& d : block.GetDesc()->paramdefs)
    if (HoldsValue(d)) params.push_back(ParamJson(block, d, hostrt::Narrow(d.int_name), time_));
  if (UVGen* uvGen = map.GetTheUVGen()) {
    IParamBlock2& uv = *uvGen->GetParamBlock(0);
    for (const ParamDef& d : uv.GetDesc()->paramdefs) {
      if (HoldsValue(d))
        params.push_back(
            ParamJson(uv, d, std::string(kCoordsPrefix) + hostrt::Narrow(d.int_name), time_));
    }
  }
  return Json{
      {"frame", time_ / kTicksPerFrame},
      {"version", version_},
      {"undo", undo_.size()},
      {"redo", redo_.size()},
      {"maps",
       {{"map1", SubMapJson(map.GetSubTexmap(0))}, {"map2", SubMapJson(map.GetSubTexmap(1))}}},
      {"params", std::move(params)}}
      .dump();
}

EditorReply Editor::State() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return EditorReply{200, "application/json", StateJson(), {}};
}

EditorReply Editor::Layout() {
  const std::lock_guard<std::mutex> lock(mutex_);
  hostrt::MtlEditor editor;
  editor.SetTime(time_);
  if (!editor.Open(&map_.texmap())) return Refuse(500, "the map opened no rollups");
  Json rollups = Json::array();
  IParamBlock2* ownBlock = map_.texmap().GetParamBlock(0);
  for (const RollupLayout& r : LayoutRollups(editor)) {
    const bool uvGenerator = r.map->Desc() != ownBlock->GetDesc();
    Json items = Json::array();
    for (const RollupItem& item : r.items) {
      Json j = {{"kind", KindName(item.kind)},
                {"x", item.x},
                {"y", item.y},
                {"w", item.w},
                {"h", item.h},
                {"text", item.text}};
      if (item.kind == RollupItemKind::kLabel) j["align"] = item.align;
      if (item.control) j["param"] = ControlParam(*r.map, *item.control, uvGenerator);
      items.push_back(std::move(j));
    }
    rollups.push_back({{"title", r.title},
                       {"rolledUp", r.rolledUp},
                       {"width", r.width},
                       {"height", r.height},
                       {"items", std::move(items)}});
  }
  return EditorReply{200, "application/json", Json{{"rollups", std::move(rollups)}}.dump(), {}};
}

EditorReply Editor::Scene() {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::string path = (std::filesystem::path(sceneDir_) / "scene.json").string();
  return EditorReply{200, "application/json", SaveScene(map_, path), "grazel-scene.json"};
}

EditorReply Editor::Preview(const EditorQuery& query) {
  const std::string view = QueryValue(query, "view", "sample");
  const std::string quality = QueryValue(query, "quality", "full");
  const std::optional<BakeOutput> output = BakeOutputNamed(QueryValue(query, "output", "color"));
  if (view != "sample" && view != "tile") return Bad("view is sample or tile, not '" + view + "'");
  if (quality != "coarse" && quality != "full")
    return Bad("quality is coarse or full, not '" + quality + "'");
  if (!output) return Bad("output is color, mono, mask, coverage, height, bump or normal");
  const bool sample = view == "sample";
  const std::string sizeText = QueryValue(query, "size", sample ? "768x384" : "512");
  int width = 0, height = 0;
  if (!ParseSize(sizeText, kMaxPreviewSide, width, height))
    return Bad("size is N or WxH, 1 to " + std::to_string(kMaxPreviewSide) + ", not '" + sizeText +
               "'");
  // The coarse pass: a quarter of each side, one sample a pixel; the page
  // shows it scaled up until the full picture comes.
  const bool coarse = quality == "coarse";
  if (coarse) width = std::max(1, width / 4), height = std::max(1, height / 4);
  const int samples = coarse ? 1 : 4;

  const uint64_t ticket = ++previewTicket_;
  std::unique_lock<std::mutex> lock(mutex_);
  if (Stale(ticket)) return Superseded();
  UpdateMap();
  const BakeStop stop = [this, ticket] { return Stale(ticket); };
  Image image;
  if (sample) {
    PreviewSettings settings;
    settings.samples = samples;
    RenderPreview(map_, settings, width, height, threads_, image, nullptr, &stop);
  } else {
    BakeSettings settings;
    settings.output = *output;
    settings.samples = samples;
    grazel::Bake(map_, settings, width, height, threads_, image, nullptr, &stop);
  }
  if (Stale(ticket)) return Superseded();
  lock.unlock();
  EditorReply reply{200, "image/png", {}, {}};
  const PngEncoding encoding = sample ? kSrgb8 : EncodingOf(*output);
  if (Status s = EncodeImage(ImageFormat::kPng, image, encoding, reply.body); !s)
    return Refuse(500, s.message());
  return reply;
}

EditorReply Editor::Bake(const EditorQuery& query) {
  const std::string outputName = QueryValue(query, "output", "color");
  const std::optional<BakeOutput> output = BakeOutputNamed(outputName);
  if (!output) return Bad("output is color, mono, mask, coverage, height, bump or normal");
  const std::string sizeText = QueryValue(query, "size", "1024");
  int width = 0, height = 0;
  if (!ParseSize(sizeText, kMaxBakeSide, width, height))
    return Bad("size is N or WxH, 1 to " + std::to_string(kMaxBakeSide) + ", not '" + sizeText +
               "'");
  const std::string samplesText = QueryValue(query, "samples", "4");
  const std::optional<int64_t> samples = ParseInteger(samplesText);
  if (!samples || *samples < 1 || *samples > 64)
    return Bad("samples is 1 to 64, not '" + samplesText + "'");
  const std::string formatText = QueryValue(query, "format", "png");
  if (formatText != "png" && formatText != "exr")
    return Bad("format is png or exr, not '" + formatText + "'");
  const Expected<ImageFormat> format = ImageFormatOf("bake." + formatText);
  if (!format) return Bad(format.message());

  std::unique_lock<std::mutex> lock(mutex_);
  UpdateMap();
  const BakeStop stop = [this] { return Stale(0); };
  BakeSettings settings;
  settings.output = *output;
  settings.samples = static_cast<int>(*samples);
  Image image;
  grazel::Bake(map_, settings, width, height, threads_, image, nullptr, &stop);
  if (Stale(0)) return Superseded();
  lock.unlock();
  EditorReply reply{200,
                    *format == ImageFormat::kExr ? "image/x-exr" : "image/png",
                    {},
                    "grazel-" + outputName + "." + formatText};
  if (Status s = EncodeImage(*format, image, EncodingOf(*output), reply.body); !s)
    return Refuse(500, s.message());
  return reply;
}

// ---- Changes ------------------------------------------------------------------

namespace {

/// The lock of a change: a render in progress sees the change waiting and
/// stops at its next tile, so changes never queue behind a stale picture.
class ChangeLock {
 public:
  ChangeLock(std::mutex& mutex, std::atomic<int>& waiting) : waiting_(waiting) {
    ++waiting_;
    lock_ = std::unique_lock<std::mutex>(mutex);
    --waiting_;
  }

 private:
  std::atomic<int>& waiting_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

Expected<GrazelMap> Editor::Copy() const {
  RemapDir remap;
  HostPtr<ReferenceTarget> copy(map_.texmap().Clone(remap));
  if (!copy) return Status::Fail("cannot keep the step for undo: the map made no copy");
  return session_.AdoptMap(std::move(copy));
}

EditorReply Editor::SetParam(std::string_view body) {
  const Expected<Request> j = ParseObject(body);
  if (!j) return Bad(j.message());
  const auto name = j->find("name");
  const auto value = j->find("value");
  if (name == j->end() || !name->is_string() || value == j->end())
    return Bad("expected {\"name\": NAME, \"value\": VALUE}");
  const std::string text = ValueText(*value);
  if (text.empty()) return Bad("the value must be a number, a boolean, [r, g, b] or text");

  const ChangeLock lock(mutex_, changesWaiting_);
  const Expected<ParamHandle> p = FindParam(map_.texmap(), name->get<std::string>());
  if (!p) return Bad(p.message());
  std::vector<std::string> warnings;
  const Expected<ParamValue> v = ParseParamValue(*p, text, warnings);
  if (!v) return Bad(v.message());
  Expected<GrazelMap> before = Copy();
  if (!before) return Refuse(500, before.message());
  StoreParamValue(*p, time_, *v, false, text, warnings);
  Commit(std::move(before).value());
  return Changed(warnings);
}

EditorReply Editor::SetMap(std::string_view slot, bool isImage, std::string_view body,
                           std::string_view name) {
  const auto found = std::find(std::begin(kSlots), std::end(kSlots), slot);
  if (found == std::end(kSlots)) return Bad("the sub-map slots are map1 and map2");
  const int index = static_cast<int>(found - std::begin(kSlots));

  HostPtr<ReferenceTarget> m;
  if (isImage) {
    m = session_.NewObject(TEXMAP_CLASS_ID, BitmapMap::kClassID);
    if (!m) return Refuse(500, "cannot make a bitmap map");
    if (Status s = static_cast<BitmapMap&>(*m).Decode(body, UploadName(name)); !s)
      return Bad(s.message());
  } else {
    const Expected<Request> j = ParseObject(body);
    if (!j) return Bad(j.message());
    const auto source = j->find("source");
    if (source == j->end() || !source->is_string() || (*source != "none" && *source != "checker"))
      return Bad("expected {\"source\": \"none\" | \"checker\"}, or a PNG file");
    if (*source == "checker") {
      m = session_.NewObject(TEXMAP_CLASS_ID, CheckerMap::kClassID);
      if (!m) return Refuse(500, "cannot make a checker map");
    }
  }

  const ChangeLock lock(mutex_, changesWaiting_);
  Expected<GrazelMap> before = Copy();
  if (!before) return Refuse(500, before.message());
  map_.texmap().SetSubTexmap(index, static_cast<Texmap*>(m.release()));
  Commit(std::move(before).value());
  return Changed({});
}

EditorReply Editor::SetFrame(std::string_view body) {
  const Expected<Request> j = ParseObject(body);
  if (!j) return Bad(j.message());
  const auto frame = j->find("frame");
  const std::optional<TimeValue> t = frame != j->end() && frame->is_number_integer()
                                         ? FrameTime(frame->get<int64_t>())
                                         : std::nullopt;
  if (!t) return Bad("expected {\"frame\": N}, N an integer from -13421771 to 13421771");
  const ChangeLock lock(mutex_, changesWaiting_);
  time_ = *t;
  MarkChanged();
  return Changed({});
}

EditorReply Editor::OpenScene(std::string_view body) {
  // Reading a scene sets blocks past their set handlers, which it does by
  // taking them out of the descriptors that every map shares: not while
  // another change or a render runs.
  const ChangeLock lock(mutex_, changesWaiting_);
  const std::string path = (std::filesystem::path(sceneDir_) / "scene.json").string();
  Expected<GrazelMap> map = ReadScene(session_, body, path);
  if (!map) return Bad(map.message());
  Commit(std::exchange(map_, std::move(map).value()));
  return Changed({});
}

EditorReply Editor::Undo() { return Step(undo_, redo_, "nothing to undo"); }

EditorReply Editor::Redo() { return Step(redo_, undo_, "nothing to redo"); }

EditorReply Editor::Step(std::vector<GrazelMap>& from, std::vector<GrazelMap>& to,
                         const char* none) {
  const ChangeLock lock(mutex_, changesWaiting_);
  if (from.empty()) return Refuse(409, none);
  to.push_back(std::exchange(map_, std::move(from.back())));
  from.pop_back();
  MarkChanged();
  return Changed({});
}

void Editor::Commit(GrazelMap before) {
  if (undo_.size() == kUndoDepth) undo_.erase(undo_.begin());
  undo_.push_back(std::move(before));
  redo_.clear();
  MarkChanged();
}

void Editor::MarkChanged() {
  updated_ = false;
  ++version_;
}

EditorReply Editor::Changed(const std::vector<std::string>& warnings) {
  std::string body = "{\"warnings\":" + Json(warnings).dump() + ",\"state\":" + StateJson() + "}";
  return EditorReply{200, "application/json", std::move(body), {}};
}

}  // namespace grazel
