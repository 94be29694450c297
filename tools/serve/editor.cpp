// The live editor: changes under one lock, undo by whole-map copies,
// renders of snapshots outside it that give way to newer requests, and the
// API's JSON.
#include "tools/serve/editor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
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

// Marks the UV generator's parameters, so that their names cannot be taken for those of the map's
// own block.
constexpr std::string_view kCoordsPrefix = "coords.";
// The position in this list is the sub-texmap index that SetMap passes to the host, and StateJson
// reads the same two indices, so the order must not change.
constexpr std::string_view kSlots[] = {"map1", "map2"};

EditorReply Refuse(int status, const std::string& message) {
  return EditorReply{status, "application/json", Json{{"error", message}}.dump(), {}};
}
EditorReply Bad(const std::string& message) { return Refuse(400, message); }
/// A render that a newer request overtook: nothing to show, and nothing a
/// browser takes for an error.
EditorReply Superseded() { return EditorReply{204, {}, {}, {}}; }
EditorReply Stopping() { return Refuse(503, "the editor is stopping"); }

/// Runs `work` (a render, an encoding) that may run out of memory or fail:
/// null when it did not, else the refusal, one line naming `what`.
std::optional<EditorReply> Failure(const std::string& what, const std::function<void()>& work) {
  try {
    work();
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return Refuse(503, "out of memory: " + what + " was not made");
  } catch (const std::exception& e) {
    return Refuse(500, what + " failed: " + Escaped(e.what()));
  } catch (...) {
    return Refuse(500, what + " failed");
  }
}

/// Lowers a flag raised for a piece of work, however the work ends.
struct Lowers {
  std::atomic<bool>& flag;
  ~Lowers() { flag = false; }
};

/// The body as a JSON object, or why not.
Expected<Request> ParseObject(std::string_view body) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // has to be tested before anything else is asked of it.
  Request j = Request::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return Status::Fail("the body is not JSON");
  if (!j.is_object()) return Status::Fail("the body must be a JSON object");
  return j;
}

/// A number as text: a whole one as all its digits (1e20 as
/// 100000000000000000000), so that an integer parameter reads it as the
/// number it is; any other the shortest that reads back.
std::string DoubleText(double d) {
  char buf[400];  // the longest whole double has 309 digits
  const bool whole = std::isfinite(d) && d == std::floor(d);
  const std::to_chars_result end =
      whole ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
            : std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end.ptr);
}

/// A JSON value as the text `--set` takes; empty when it is none. JSON
/// keeps integers as unsigned or signed 64-bit ones, each read as what it
/// is, so that none wraps.
std::string ValueText(const Request& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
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

/// A JSON number that is a whole number of the 64-bit signed range
/// (unsigned, signed, or a float that is whole), or null.
std::optional<int64_t> WholeNumber(const Request& v) {
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    // -2^63 is a double; 2^63 is the first beyond the range.
    const double d = v.get<double>();
    if (d == std::floor(d) && d >= -0x1p63 && d < 0x1p63) return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

/// One value parameter as the page and scripts see it.
Json ParamJson(IParamBlock2& block, const ParamDef& d, const std::string& name, TimeValue t) {
  ParamBlockDesc2& pbd = *block.GetDesc();
  // ReadParamValue wants an interval to work on; the record describes one time and does not use
  // it.
  Interval valid = FOREVER;
  const ParamValue v = ReadParamValue(block, d, t, valid);
  // The same value is given twice, as the block stores it and as the rollup shows it, so the page
  // need not know the conversion.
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
  if (m->ClassID() == BitmapMap::kClassID) {
    // JSON holds text: a file name that is not UTF-8 is shown escaped.
    return {{"source", "image"}, {"name", Utf8Text(static_cast<BitmapMap*>(m)->Path())}};
  }
  if (m->ClassID() == CheckerMap::kClassID) return {{"source", "checker"}};
  MSTR name;
  m->GetClassName(name);
  return {{"source", hostrt::Narrow(name)}};
}

/// The internal name of a control's parameter as the API names it.
std::string ControlParam(const IParamMap2& rollup, const hostrt::RollupControl& c,
                         bool uvGenerator) {
  // The parameter ID is looked up in the descriptor of the rollup it sits in, since IDs are
  // particular to a block. A control without a parameter gives an empty name.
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
  // "768x384" is cut at the x. In "512" there is none, so substr takes the whole text and the
  // height copies the width.
  const size_t x = text.find('x');
  const std::optional<int64_t> w = ParseInteger(text.substr(0, x));
  const std::optional<int64_t> h =
      x == std::string_view::npos ? w : ParseInteger(text.substr(x + 1));
  // Numbers beyond int64 arrive held to its ends and fail here too. The casts below are therefore
  // within range, and width and height are left untouched on failure.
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
  // Both kinds of slash count, as the name may come from another system: "C:\pics\my photo.png"
  // becomes "myphoto.png", the space being dropped below.
  const size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string clean;
  for (const char c : name)
    if (c > ' ' && c < 127 && c != '"' && c != '\'') clean += c;
  return clean.empty() ? "upload.png" : clean.substr(0, 100);
}

/// Calls `visit` for every bitmap map among `map` and its sub-maps, at any
/// depth.
void ForEachBitmap(Texmap* map, const std::function<void(const BitmapMap&)>& visit) {
  if (!map) return;
  if (map->ClassID() == BitmapMap::kClassID) visit(static_cast<const BitmapMap&>(*map));
  for (int i = 0; i < map->NumSubTexmaps(); ++i) ForEachBitmap(map->GetSubTexmap(i), visit);
}

/// The images `map` shows, each with the memory it takes: its texels and
/// the PNG bytes kept with it.
void AddImages(Texmap& map, std::map<const void*, size_t>& images) {
  ForEachBitmap(&map, [&](const BitmapMap& b) {
    if (!b.ImageKey()) return;
    images[b.ImageKey()] =
        static_cast<size_t>(b.Width()) * static_cast<size_t>(b.Height()) * sizeof(AColor) +
        (b.Png() ? b.Png()->size() : 0);
  });
}

}  // namespace

struct Editor::Snapshot {
  GrazelMap map;
  uint64_t version;  ///< the editor's when it was made
};

Editor::Editor(HostSession& session, GrazelMap map, TimeValue t, std::string sceneDir, int threads,
               size_t historyImageBytes)
    : session_(session),
      sceneDir_(std::move(sceneDir)),
      threads_(threads),
      historyImageBytes_(historyImageBytes),
      map_(std::move(map)),
      time_(t) {
  // Commit then only moves maps: it cannot fail half done.
  undo_.reserve(kUndoDepth + 1);
  redo_.reserve(kUndoDepth + 1);
}

// The snapshot, the undo steps and the map go before the session the
// caller keeps.
Editor::~Editor() = default;

void Editor::Shutdown() { closing_ = true; }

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
      {"version", version_.load()},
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
  // A material editor made for this one answer opens the live map, so the lock must last until the
  // layout has been read.
  hostrt::MtlEditor editor;
  editor.SetTime(time_);
  if (!editor.Open(&map_.texmap())) return Refuse(500, "the map opened no rollups");
  Json rollups = Json::array();
  IParamBlock2* ownBlock = map_.texmap().GetParamBlock(0);
  for (const RollupLayout& r : LayoutRollups(editor)) {
    // A rollup that is not described by the map's own block is taken to be the UV generator's. Its
    // names then get the same prefix as in StateJson, which lets the page match controls to
    // parameters.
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
  try {
    return EditorReply{200, "application/json", SaveScene(map_, path), "grazel-scene.json"};
  } catch (const std::invalid_argument& e) {
    return Refuse(500, e.what());  // an image the scene cannot name
  }
}

// ---- Renders --------------------------------------------------------------------

std::optional<EditorReply> Editor::Hold(const std::string& what,
                                        std::shared_ptr<Snapshot>& snapshot) {
  Status made;
  std::optional<EditorReply> failed = Failure(what, [&] {
    if (snapshot_ && snapshot_->version == version_.load()) return;
    Expected<GrazelMap> copy = Copy();
    if (!copy) {
      made = copy.status();
      return;
    }
    copy->Update(time_);
    snapshot_ = std::make_shared<Snapshot>(Snapshot{std::move(copy).value(), version_.load()});
  });
  if (failed) return failed;
  if (!made) return Refuse(500, made.message());
  snapshot = snapshot_;
  return std::nullopt;
}

void Editor::Release(std::shared_ptr<Snapshot>& snapshot) {
  const std::lock_guard<std::mutex> lock(mutex_);
  snapshot.reset();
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
  std::shared_ptr<Snapshot> snapshot;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (closing_) return Stopping();
    if (previewTicket_.load() != ticket) return Superseded();
    if (std::optional<EditorReply> failed = Hold("the preview", snapshot)) return *failed;
  }
  const uint64_t version = snapshot->version;
  const BakeStop stop = [this, ticket, version] {
    return closing_.load() || previewTicket_.load() != ticket || version_.load() != version;
  };
  Image image;
  std::optional<EditorReply> failed = Failure("the preview", [&] {
    if (sample) {
      PreviewSettings settings;
      settings.samples = samples;
      RenderPreview(snapshot->map, settings, width, height, threads_, image, nullptr, &stop);
    } else {
      BakeSettings settings;
      settings.output = *output;
      settings.samples = samples;
      grazel::Bake(snapshot->map, settings, width, height, threads_, image, nullptr, &stop);
    }
  });
  Release(snapshot);
  if (failed) return *failed;
  if (closing_) return Stopping();
  if (stop()) return Superseded();
  EditorReply reply{200, "image/png", {}, {}};
  const PngEncoding encoding = sample ? kSrgb8 : EncodingOf(*output);
  Status encoded;
  failed = Failure("the preview",
                   [&] { encoded = EncodeImage(ImageFormat::kPng, image, encoding, reply.body); });
  if (failed) return *failed;
  if (!encoded) return Refuse(500, encoded.message());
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

  // One bake at a time, and none waits behind it: a bake costs the machine
  // for long, and whoever asks for another (a page, a script, or a page of
  // another site that got past the checks) gets told so at once.
  if (closing_) return Stopping();
  if (baking_.exchange(true))
    return Refuse(429, "a bake is running already; one runs at a time: ask again when it is done");
  const Lowers done{baking_};

  std::shared_ptr<Snapshot> snapshot;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (std::optional<EditorReply> failed = Hold("the bake", snapshot)) return *failed;
  }
  const BakeStop stop = [this] { return closing_.load(); };
  BakeSettings settings;
  settings.output = *output;
  settings.samples = static_cast<int>(*samples);
  Image image;
  std::optional<EditorReply> failed = Failure("the bake", [&] {
    grazel::Bake(snapshot->map, settings, width, height, threads_, image, nullptr, &stop);
  });
  Release(snapshot);
  if (failed) return *failed;
  if (closing_) return Stopping();
  EditorReply reply{200,
                    *format == ImageFormat::kExr ? "image/x-exr" : "image/png",
                    {},
                    "grazel-" + outputName + "." + formatText};
  Status encoded;
  failed = Failure("the bake",
                   [&] { encoded = EncodeImage(*format, image, EncodingOf(*output), reply.body); });
  if (failed) return *failed;
  if (!encoded) return Refuse(500, encoded.message());
  return reply;
}

// ---- Changes ------------------------------------------------------------------

Expected<GrazelMap> Editor::Copy() const {
  RemapDir remap;
  HostPtr<ReferenceTarget> copy(map_.texmap().Clone(remap));
  if (!copy) return Status::Fail("cannot copy the map: it made no copy");
  return session_.AdoptMap(std::move(copy));
}

EditorReply Editor::SetParam(std::string_view body) {
  const Expected<Request> j = ParseObject(body);
  if (!j) return Bad(j.message());
  const auto name = j->find("name");
  const auto value = j->find("value");
  if (name == j->end() || !name->is_string() || value == j->end())
    return Bad("expected {\"name\": NAME, \"value\": VALUE}");
  std::string edit;
  if (const auto e = j->find("edit"); e != j->end()) {
    if (!e->is_string() || e->get_ref<const std::string&>().size() > kMaxEditLength)
      return Bad("edit is text of at most " + std::to_string(kMaxEditLength) + " characters");
    edit = e->get<std::string>();
  }
  const std::string text = ValueText(*value);
  if (text.empty()) return Bad("the value must be a number, a boolean, [r, g, b] or text");

  const std::lock_guard<std::mutex> lock(mutex_);
  const Expected<ParamHandle> p = FindParam(map_.texmap(), name->get<std::string>());
  if (!p) return Bad(p.message());
  std::vector<std::string> warnings;
  const Expected<ParamValue> v = ParseParamValue(*p, text, warnings);
  if (!v) return Bad(v.message());
  // The next step of an edit in progress joins its undo step, which holds
  // the map as it was before the edit began.
  const bool joins = !edit.empty() && edit == edit_;
  std::optional<GrazelMap> before;
  if (!joins) {
    Expected<GrazelMap> copy = Copy();
    if (!copy) return Refuse(500, copy.message());
    before.emplace(std::move(copy).value());
  }
  StoreParamValue(*p, time_, *v, false, text, warnings);
  if (before)
    Commit(std::move(*before));
  else
    MarkChanged();
  edit_ = edit;
  return Changed(warnings);
}

const BitmapMap* Editor::HeldImage(std::string_view png, const std::string& name) const {
  const BitmapMap* held = nullptr;
  const auto find = [&](const BitmapMap& b) {
    if (!held && b.Png() && *b.Png() == png && b.Path() == name) held = &b;
  };
  ForEachBitmap(&map_.texmap(), find);
  for (const std::vector<GrazelMap>* steps : {&undo_, &redo_})
    for (const GrazelMap& m : *steps) ForEachBitmap(&m.texmap(), find);
  return held;
}

EditorReply Editor::SetMap(std::string_view slot, bool isImage, std::string_view body,
                           std::string_view name) {
  const auto found = std::find(std::begin(kSlots), std::end(kSlots), slot);
  if (found == std::end(kSlots)) return Bad("the sub-map slots are map1 and map2");
  const int index = static_cast<int>(found - std::begin(kSlots));
  bool checker = false;
  if (!isImage) {
    const Expected<Request> j = ParseObject(body);
    if (!j) return Bad(j.message());
    const auto source = j->find("source");
    if (source == j->end() || !source->is_string() || (*source != "none" && *source != "checker"))
      return Bad("expected {\"source\": \"none\" | \"checker\"}, or a PNG file");
    checker = *source == "checker";
  }

  // Host objects come and go under the lock; only the decoding of a new
  // image, which takes long, runs outside it. (`m` goes before the lock.)
  std::unique_lock<std::mutex> lock(mutex_);
  HostPtr<ReferenceTarget> m;
  if (isImage) {
    m = session_.NewObject(TEXMAP_CLASS_ID, BitmapMap::kClassID);
    if (!m) return Refuse(500, "cannot make a bitmap map");
    auto& bitmap = static_cast<BitmapMap&>(*m);
    const std::string shownAs = UploadName(name);
    if (const BitmapMap* held = HeldImage(body, shownAs)) {
      bitmap.Share(*held, shownAs);
    } else {
      // An image may take a gigabyte while it is read: one at a time, and
      // none waits behind it holding a thread that answers.
      if (decoding_.exchange(true))
        return Refuse(429, "an image is being read already: send this one when that is done");
      Status decoded;
      {
        const Lowers done{decoding_};
        lock.unlock();
        decoded = bitmap.Decode(body, shownAs, &closing_);  // Shutdown stops it
      }
      lock.lock();
      if (closing_) return Stopping();
      // Memory the server lacks is no fault of the image sent.
      if (!decoded)
        return Refuse(decoded.message().ends_with(": out of memory") ? 503 : 400,
                      decoded.message());
    }
  } else if (checker) {
    m = session_.NewObject(TEXMAP_CLASS_ID, CheckerMap::kClassID);
    if (!m) return Refuse(500, "cannot make a checker map");
  }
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
  const std::optional<int64_t> n = frame != j->end() ? WholeNumber(*frame) : std::nullopt;
  const std::optional<TimeValue> t = n ? FrameTime(*n) : std::nullopt;
  if (!t) return Bad("expected {\"frame\": N}, N an integer from -13421771 to 13421771");
  const std::lock_guard<std::mutex> lock(mutex_);
  time_ = *t;
  MarkChanged();
  return Changed({});
}

EditorReply Editor::OpenScene(std::string_view body) {
  // Reading a scene sets blocks past their set handlers, which it does by
  // taking them out of the descriptors that every map shares: not while
  // another change runs (renders only read their snapshots).
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::string path = (std::filesystem::path(sceneDir_) / "scene.json").string();
  Expected<GrazelMap> map = ReadScene(session_, body, path);
  if (!map) {
    // The reader names the file it was given; here that is no file of the
    // person's, but what they sent.
    std::string message = map.message();
    const std::string named = Quoted(path, kPathQuote) + ": ";
    if (message.rfind(named, 0) == 0) message = message.substr(named.size());
    return Bad("the scene you opened: " + message);
  }
  Commit(std::exchange(map_, std::move(map).value()));
  return Changed({});
}

EditorReply Editor::Undo() { return Step(undo_, redo_, "nothing to undo"); }

EditorReply Editor::Redo() { return Step(redo_, undo_, "nothing to redo"); }

EditorReply Editor::Step(std::vector<GrazelMap>& from, std::vector<GrazelMap>& to,
                         const char* none) {
  const std::lock_guard<std::mutex> lock(mutex_);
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
  // The images only the steps hold, within their bound: the oldest steps go
  // until they fit.
  for (;;) {
    std::map<const void*, size_t> shown, kept;
    AddImages(map_.texmap(), shown);
    for (const GrazelMap& m : undo_) AddImages(m.texmap(), kept);
    size_t bytes = 0;
    for (const auto& [image, size] : kept)
      if (!shown.count(image)) bytes += size;
    if (bytes <= historyImageBytes_ || undo_.empty()) return;
    undo_.erase(undo_.begin());
  }
}

void Editor::MarkChanged() {
  ++version_;
  edit_.clear();
}

EditorReply Editor::Changed(const std::vector<std::string>& warnings) {
  // StateJson already returns JSON text, so it is spliced in as it stands; putting it through Json
  // would quote it as a string. The change's lock must still be held, so that the state is the one
  // this change produced.
  std::string body = "{\"warnings\":" + Json(warnings).dump() + ",\"state\":" + StateJson() + "}";
  return EditorReply{200, "application/json", std::move(body), {}};
}

}  // namespace grazel
