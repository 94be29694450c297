// grazel: the host's command line for the Grazel texture map. Loads the
// plug-in module as the host does, sets the map's parameters in its block,
// updates it to the frame asked and evaluates it through shading contexts,
// its UV generator and its outputs: to bake and preview it, probe it, draw
// its rollups, and save and restore it as a scene.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "standin/maps/bitmap_map.h"
#include "standin/maps/checker_map.h"
#include "standin/rc/rc_script.h"
#include "standin/rollups/rollup.h"
#include "tools/bake.h"
#include "tools/bake_record.h"
#include "tools/image_io.h"
#include "tools/params.h"
#include "tools/preview.h"
#include "tools/rollup_draw.h"
#include "tools/scene.h"
#include "tools/session.h"
#include "tools/text_io.h"
#include "tools/version.h"

namespace {

// Objects keep their keys in insertion order and floats print as the
// shortest decimal that reads back to the same float.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, int64_t,
                                  uint64_t, float>;

// Every failure told through Error ends with this status, from a refused option to a write that
// failed; help and a finished run answer 0.
constexpr int kExitBadInput = 2;

// Goes to standard error, so that standard output holds nothing but the data a command prints and
// can be piped on.
void Error(const std::string& message) { std::cerr << "grazel: error: " << message << '\n'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

/// Help text wrapped at 100 columns; lines that start with a space (the
/// examples) stand as they are.
std::string Wrapped(const std::string& text) {
  std::string out;
  for (const std::string_view line : SplitAt(text, '\n')) {
    if (line.empty() || line[0] == ' ') {
      (out += line) += '\n';
      continue;
    }
    // Characters already on the current output line; 0 marks a line still empty, which takes its
    // first word with no space before it.
    size_t column = 0;
    for (const std::string_view word : SplitAt(line, ' ')) {
      // The 1 is the space before the word: at column 95 a word of 4 letters ends at 100 and
      // stays, one of 5 starts a new line. A word longer than 100 is never cut, because at column
      // 0 this test is skipped.
      if (column > 0 && column + 1 + word.size() > 100) {
        out += '\n';
        column = 0;
      } else if (column > 0) {
        out += ' ';
        ++column;
      }
      out += word;
      column += word.size();
    }
    out += '\n';
  }
  return out;
}

// ---- Options every command takes --------------------------------------------

/// A change to the map, applied in the order the options stand.
struct Edit {
  // The option's text is kept raw next to its kind. It can be parsed only by ApplyEdit, once the
  // module is loaded, the map exists and --time is known.
  enum Kind { kSet, kKey, kMap1, kMap2, kUvOffset, kUvTiling, kUvAngle } kind;
  std::string text;
};

// What AddCommon fills while the command line is parsed and OpenMap reads afterwards. The time
// stays text until then, which lets TakeRecordedSettings put an image's recorded frame in its
// place before ParseFrame checks it.
struct Common {
  std::vector<Edit> edits;
  std::string time = "0";
  std::string scene;
  std::string plugin;
};

// Each paragraph is one long line here, which Wrapped breaks at 100 columns; it must not begin
// with a space, or it would be printed unbroken as an example is.
const char* const kCommonHelp =
    "\nParameters: --set NAME=VALUE and --key NAME@FRAME=VALUE take the map's internal names "
    "(numScratches, minLength, maxLength, minWidth, maxWidth, minDepth, maxDepth, minAngle, "
    "maxAngle, scale, soften, layer, rounded, seed, color1, color2, map1Enabled, map2Enabled) "
    "and the UV generator's as coords.NAME (coords.uOffset, coords.uTiling, coords.angle, ...). "
    "VALUE is in the units the rollup shows: degrees for angles, percent for scale, 0/1 or "
    "on/off for switches, r,g,b for colours. A value outside its range is held to it, with a "
    "warning. Frames are host time at 160 ticks a frame.\n";

// Binds the shared options of one command to `c`, which must outlive the parse because the options
// keep references to it. The options that change the map append to one list, so that `--set seed=1
// --map1 checker --set seed=2` gives three edits in just that order, the later value winning.
void AddCommon(CLI::App* cmd, Common& c) {
  // Makes the callback for one kind of edit. The callback runs long after this function has
  // returned: its reference is to the caller's Common, and the kind is copied into it.
  const auto edit = [&c](Edit::Kind kind) {
    return [&c, kind](const std::string& text) { c.edits.push_back(Edit{kind, text}); };
  };
  // trigger_on_parse runs the callback as each occurrence is met. Otherwise CLI11 would run
  // callbacks after the whole line is read, option by option, and the order between --set, --key,
  // --map1 and the others would be lost. Each option that adds an edit needs it.
  cmd->add_option_function<std::string>("--set", edit(Edit::kSet),
                                        "set a parameter at --time; repeatable, applied in order")
      ->type_name("NAME=VALUE")
      ->trigger_on_parse();
  cmd->add_option_function<std::string>("--key", edit(Edit::kKey),
                                        "set a key on an animatable parameter; repeatable")
      ->type_name("NAME@FRAME=VALUE")
      ->trigger_on_parse();
  cmd->add_option("--time", c.time, "the frame to update and evaluate at (default 0)")
      ->type_name("FRAME");
  cmd->add_option("--scene", c.scene, "start from a saved scene (grazel scene save)")
      ->type_name("FILE");
  cmd->add_option_function<std::string>("--map1", edit(Edit::kMap1),
                                        "sub-map 1: a PNG file, 'checker' or 'none'")
      ->type_name("FILE")
      ->trigger_on_parse();
  cmd->add_option_function<std::string>("--map2", edit(Edit::kMap2),
                                        "sub-map 2: a PNG file, 'checker' or 'none'")
      ->type_name("FILE")
      ->trigger_on_parse();
  cmd->add_option_function<std::string>("--uv-offset", edit(Edit::kUvOffset),
                                        "the UV generator's offset (coords.uOffset, vOffset)")
      ->type_name("U,V")
      ->trigger_on_parse();
  cmd->add_option_function<std::string>("--uv-tiling", edit(Edit::kUvTiling),
                                        "the UV generator's tiling (coords.uTiling, vTiling)")
      ->type_name("U,V")
      ->trigger_on_parse();
  cmd->add_option_function<std::string>("--uv-angle", edit(Edit::kUvAngle),
                                        "the UV generator's angle in degrees (coords.angle)")
      ->type_name("DEG")
      ->trigger_on_parse();
  cmd->add_option("--plugin", c.plugin, "the plug-in module (default: grazel.dlt beside grazel)")
      ->type_name("PATH");
}

// ---- The map ----------------------------------------------------------------

/// A sub-map made through its class descriptor: a PNG bitmap, the checker,
/// or none. Answers why not, or empty.
std::string MakeSubMap(HostSession& session, const std::string& source,
                       HostPtr<ReferenceTarget>& m) {
  // Starting from null makes null with an empty error the answer for "none"; ApplyEdit then hands
  // that null to the map's slot.
  m.reset();
  if (source == "none") return {};
  if (source == "checker") {
    m = session.NewObject(TEXMAP_CLASS_ID, CheckerMap::kClassID);
    return m ? std::string() : "cannot make a checker map";
  }
  m = session.NewObject(TEXMAP_CLASS_ID, BitmapMap::kClassID);
  if (!m) return "cannot make a bitmap map";
  std::string error;
  // The cast rests on the class ID the object was just made with. When the file cannot be read,
  // `m` still holds the new map, and it is left to the caller's pointer to let it go.
  if (!static_cast<BitmapMap&>(*m).Read(source, error)) return error;
  return {};
}

/// "U,V" as two option values of the UV generator.
std::string ApplyPair(Grazel& map, const Edit& e, const char* option, const char* u, const char* v,
                      TimeValue t, std::vector<std::string>& warnings) {
  // Rewrites the pair as two NAME=VALUE texts, so that both go through the same parsing, range
  // limits and warnings as --set: `--uv-offset 0.5,2` becomes `coords.uOffset=0.5` and then
  // `coords.vOffset=2`. If the second is refused the first has already been applied, which does no
  // harm as OpenMap then gives up the run.
  const std::vector<std::string_view> parts = SplitAt(e.text, ',');
  if (parts.size() != 2) return std::string(option) + " expects U,V, not " + Quoted(e.text);
  if (std::string error = ApplySet(map, std::string(u) + "=" + std::string(parts[0]), t, warnings);
      !error.empty())
    return error;
  return ApplySet(map, std::string(v) + "=" + std::string(parts[1]), t, warnings);
}

// Applies one option's change to the map and answers why not, or empty. `t` is the time of --time
// and serves the plain sets; a key carries its own frame in its text and does not look at it.
std::string ApplyEdit(HostSession& session, Grazel& map, const Edit& e, TimeValue t,
                      std::vector<std::string>& warnings) {
  switch (e.kind) {
    case Edit::kSet:
      return ApplySet(map, e.text, t, warnings);
    case Edit::kKey:
      return ApplyKey(map, e.text, warnings);
    case Edit::kMap1:
    case Edit::kMap2: {
      HostPtr<ReferenceTarget> m;
      // The error from MakeSubMap names no option, so the one the user typed is put in front of it
      // here.
      if (std::string error = MakeSubMap(session, e.text, m); !error.empty())
        return std::string(e.kind == Edit::kMap1 ? "--map1: " : "--map2: ") + error;
      // release() gives up the local pointer's hold, so that its end of scope does not take away
      // the sub-map just placed in the slot. Slot 0 is --map1 and slot 1 is --map2.
      map.SetSubTexmap(e.kind == Edit::kMap1 ? 0 : 1, static_cast<Texmap*>(m.release()));
      return {};
    }
    case Edit::kUvOffset:
      return ApplyPair(map, e, "--uv-offset", "coords.uOffset", "coords.vOffset", t, warnings);
    case Edit::kUvTiling:
      return ApplyPair(map, e, "--uv-tiling", "coords.uTiling", "coords.vTiling", t, warnings);
    case Edit::kUvAngle:
      return ApplySet(map, "coords.angle=" + e.text, t, warnings);
  }
  return {};
}

/// The frame text of --time or --frames as host time.
std::optional<TimeValue> ParseFrame(std::string_view text) {
  // Two things can fail here, text that is no integer and a frame FrameTime refuses; both come
  // back as no value, and the caller words the message for its own option.
  const std::optional<int64_t> frame = ParseInteger(text);
  TimeValue t = 0;
  if (!frame || !FrameTime(*frame, t)) return std::nullopt;
  return t;
}

/// The session, the map and the time, once the module is loaded, the scene
/// read and every edit applied. Declared in this order so that the map goes
/// before the module.
struct Host {
  // Members are destroyed from the last to the first, so the session stays at the top: moved below
  // the map, it would unload the module while the map still needs the module's code.
  HostSession session;
  HostPtr<Grazel> map;
  // In ticks, not frames; divide by kTicksPerFrame to get the frame back.
  TimeValue time = 0;
};

/// Opens the map as the options ask; reports and answers false on bad input.
bool OpenMap(const Common& c, Host& host) {
  // The order matters: the time comes first because sets are applied at it, the module is loaded
  // before any object is made, and the scene is read before the edits so that options change what
  // the scene holds. A bad frame is told before anything is loaded.
  const std::optional<TimeValue> t = ParseFrame(c.time);
  if (!t) {
    // At 160 ticks a frame the limit of 13421771 frames is 2147483360 ticks, just under the
    // 2147483647 a signed 32-bit time can hold.
    Error("--time expects a frame from -13421771 to 13421771, not " + Quoted(c.time));
    return false;
  }
  host.time = *t;
  const std::string plugin = c.plugin.empty() ? DefaultPluginPath() : c.plugin;
  if (std::string error = host.session.Load(plugin); !error.empty()) {
    Error("cannot load the plug-in: " + error);
    return false;
  }
  if (!c.scene.empty()) {
    std::string error;
    if (IsImagePath(c.scene)) {
      // An image that records the scene it was baked from.
      BakeRecord record;
      // If the record cannot be read, the scene is not tried and the map stays null, so that the
      // check shared with plain scene files below reports the reason.
      error = ReadBakeRecord(c.scene, record);
      if (error.empty()) host.map = ReadScene(host.session, record.sceneText, c.scene, error);
    } else {
      host.map = LoadScene(host.session, c.scene, error);
    }
    // A null map is the sign of failure for both ways of reading a scene; `error` only holds the
    // words for it.
    if (!host.map) {
      Error("--scene: " + error);
      return false;
    }
  } else {
    host.map = host.session.NewMap();
    if (!host.map) {
      Error("the plug-in made no map");
      return false;
    }
  }
  // Gathered over all the edits and printed after the last one has passed. When an edit is
  // refused, the user sees that error alone, without the warnings of a run that did nothing.
  std::vector<std::string> warnings;
  // Stops at the first refused edit. The map is then partly changed, so a caller must not go on
  // with it after a false answer.
  for (const Edit& e : c.edits) {
    if (std::string error = ApplyEdit(host.session, *host.map, e, host.time, warnings);
        !error.empty()) {
      Error(error);
      return false;
    }
  }
  for (const std::string& w : warnings) std::cerr << "grazel: warning: " << w << '\n';
  return true;
}

/// Brings the map to time t; answers the interval over which it holds.
Interval UpdateMap(Grazel& map, TimeValue t) {
  // Starts at FOREVER because Update narrows the interval it is given to the span where its result
  // holds. Call this before reading `map.field` or evaluating the map; Render also uses the answer
  // to tell whether the next frame needs a bake at all.
  Interval valid = FOREVER;
  map.Update(t, valid);
  return valid;
}

// ---- params ---------------------------------------------------------------------

const char* TypeName(int type) {
  switch (type) {
    case TYPE_FLOAT:
      return "float";
    case TYPE_INT:
      return "int";
    case TYPE_RGBA:
      return "color";
    case TYPE_BOOL:
      return "bool";
    case TYPE_TEXMAP:
      return "texmap";
    default:
      return "reference";
  }
}

/// What a reference parameter holds, by name: its class (and a bitmap's file).
std::string ReferenceText(Grazel& map, const ParamDef& d, TimeValue t) {
  ReferenceTarget* r = nullptr;
  Interval valid = FOREVER;
  // An empty slot leaves `r` null, which is printed as "None". The interval is asked for by the
  // call but not used here, since references are listed without one.
  map.GetParamBlock(0)->GetValue(d.ID, t, r, valid);
  if (!r) return "None";
  MSTR name;
  r->GetClassName(name);
  std::string text = hostrt::Narrow(name);
  // The class ID is compared first because only a bitmap map may be cast to BitmapMap to ask for
  // its path.
  if (r->ClassID() == BitmapMap::kClassID) text += " '" + static_cast<BitmapMap*>(r)->Path() + "'";
  return text;
}

// The value of a parameter for which HoldsValue is true; both callers check that first. Stored and
// shown differ only for floats, where ShownFloat turns the value into the rollup's units; colours
// and whole numbers are the same in both.
Json ValueJson(const ParamDef& d, const ParamValue& v, bool shown) {
  switch (d.type) {
    case TYPE_FLOAT:
      return shown ? ShownFloat(d, v.f) : v.f;
    case TYPE_RGBA:
      return Json::array({v.c.r, v.c.g, v.c.b});
    default:
      return v.i;
  }
}

// Builds the array's brackets and commas by hand and dumps each parameter compactly, so that the
// output has one parameter a line and compares well line by line.
std::string ParamsJson(Grazel& map, TimeValue t) {
  IParamBlock2& block = *map.GetParamBlock(0);
  ParamBlockDesc2& pbd = *block.GetDesc();
  std::string text = "[";
  for (const ParamDef& d : pbd.paramdefs) {
    Json item = {{"id", d.ID},
                 {"name", hostrt::Narrow(d.int_name)},
                 {"displayName", DisplayName(pbd, d)},
                 {"type", TypeName(d.type)}};
    if (HoldsValue(d)) {
      // ReadParamValue narrows this to the span around `t` where the value holds; FOREVER means
      // nothing limits it.
      Interval valid = FOREVER;
      const ParamValue v = ReadParamValue(block, d, t, valid);
      item["stored"] = ValueJson(d, v, false);
      item["shown"] = ValueJson(d, v, true);
      // Both ends are in ticks, as the host counts time, not in frames.
      item["valid"] = Json::array({valid.Start(), valid.End()});
    } else {
      // A reference has no number to convert, so its class name stands for both stored and shown,
      // and the item carries no "valid" member.
      const std::string held = ReferenceText(map, d, t);
      item["stored"] = held;
      item["shown"] = held;
    }
    (text += text.size() > 1 ? ",\n  " : "\n  ") += item.dump();
  }
  return text + "\n]\n";
}

// Gathers all cells as text first, the heading as row 0, since a column's width is known only
// after its last row. Every row must have the same six cells as the heading, or `widths` and the
// rows no longer match.
std::string ParamsText(Grazel& map, TimeValue t) {
  IParamBlock2& block = *map.GetParamBlock(0);
  ParamBlockDesc2& pbd = *block.GetDesc();
  std::vector<std::vector<std::string>> rows = {
      {"id", "name", "display name", "stored", "shown", "valid"}};
  for (const ParamDef& d : pbd.paramdefs) {
    std::string stored, shown, valid;
    if (HoldsValue(d)) {
      Interval iv = FOREVER;
      const ParamValue v = ReadParamValue(block, d, t, iv);
      stored = StoredText(d, v);
      shown = ShownText(d, v);
      valid = IntervalText(iv);
    } else {
      // `valid` stays empty for a reference; the blank cell still has to be pushed to keep the row
      // at six cells.
      stored = shown = ReferenceText(map, d, t);
    }
    rows.push_back({std::to_string(d.ID), hostrt::Narrow(d.int_name), DisplayName(pbd, d), stored,
                    shown, valid});
  }
  // Columns as wide as their widest cell; the ID right-aligned.
  size_t widths[6] = {};
  // The heading takes part too, so a column is never narrower than its title.
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string text;
  for (const auto& row : rows) {
    // Pads on the left: under the heading "id", two wide, ID 7 prints as " 7" and ID 12 as "12".
    // The other columns are padded on the right, and the blanks that leaves at the end of the line
    // are then trimmed.
    std::string line = std::string(widths[0] - row[0].size(), ' ') + row[0];
    for (size_t c = 1; c < row.size(); ++c)
      line += "  " + row[c] + std::string(widths[c] - row[c].size(), ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + '\n';
  }
  return text;
}

// ---- strokes --------------------------------------------------------------------

Json Pair(Point2 p) { return Json::array({p.x, p.y}); }

// One row for each scratch in the order the field holds them, the index being its place there. The
// map must have been updated first, as the table is the one the last update left.
std::string StrokesCsv(const ScratchField& field) {
  std::string text =
      "index,start_x,start_y,end_x,end_y,halfWidth,depth,box_min_x,box_min_y,box_max_x,"
      "box_max_y\n";
  for (int32_t i = 0; i < field.Count(); ++i) {
    const StrokeRecord& r = field.strokes[static_cast<size_t>(i)];
    text += std::to_string(i);
    // The ten floats stand in the order of the heading after "index"; a change to one must be made
    // to the other.
    for (float f : {r.start.x, r.start.y, r.end.x, r.end.y, r.halfWidth, r.depth, r.box.min.x,
                    r.box.min.y, r.box.max.x, r.box.max.y})
      (text += ',') += FormatFloat(f);
    text += '\n';
  }
  return text;
}

// The same scratches and fields as the CSV, one object a line. With no scratches the loop adds
// nothing, and the closing text still leaves a valid empty array.
std::string StrokesJson(const ScratchField& field) {
  std::string text = "[";
  for (int32_t i = 0; i < field.Count(); ++i) {
    const StrokeRecord& r = field.strokes[static_cast<size_t>(i)];
    // The inner braces of "box" are a list of name and value pairs, which the JSON library reads
    // as an object, not as an array.
    const Json item = {
        {"index", i},         {"start", Pair(r.start)},
        {"end", Pair(r.end)}, {"halfWidth", r.halfWidth},
        {"depth", r.depth},   {"box", {{"min", Pair(r.box.min)}, {"max", Pair(r.box.max)}}}};
    (text += i ? ",\n  " : "\n  ") += item.dump();
  }
  return text + "\n]\n";
}

// The unit tile as a picture: v up, each scratch a stroked line of its full
// width, darker the deeper it is, with round caps when the ends are rounded.
// What lies outside the tile is never sampled, so it is clipped away.
std::string StrokesSvg(const ScratchField& field) {
  const PatternSettings& s = field.settings;
  // The view box is the unit square, so UV coordinates and widths can be written as they are and
  // the drawing scales to 1024 pixels.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\" "
      "viewBox=\"0 0 1 1\">\n";
  text += "<title>Grazel: " + std::to_string(field.Count()) + " scratches, seed " +
          std::to_string(s.seed) + "</title>\n";
  // The matrix sends (x, y) to (x, 1 - y), since SVG counts y downwards: a point at v = 0.25 is
  // drawn at y = 0.75. The clip rectangle is flipped along with the group, but the unit square
  // falls on itself, so it still cuts at the tile's edges.
  text +=
      "<desc>The unit UV tile, u to the right and v up; opacity follows depth.</desc>\n"
      "<clipPath id=\"tile\"><rect width=\"1\" height=\"1\"/></clipPath>\n"
      "<rect width=\"1\" height=\"1\" fill=\"#fff\" stroke=\"#ccc\" stroke-width=\"0.002\"/>\n"
      "<g clip-path=\"url(#tile)\" transform=\"matrix(1 0 0 -1 0 1)\" fill=\"none\" "
      "stroke=\"#000\" stroke-linecap=\"";
  text += s.rounded ? "round" : "butt";
  text += "\">\n";
  for (int32_t i = 0; i < field.Count(); ++i) {
    const StrokeRecord& r = field.strokes[static_cast<size_t>(i)];
    // SVG strokes a line by its full width, hence twice the half width: 0.002 becomes 0.004. The
    // depth is held to 0 to 1, the range an opacity can take.
    text += "<line x1=\"" + FormatFloat(r.start.x) + "\" y1=\"" + FormatFloat(r.start.y) +
            "\" x2=\"" + FormatFloat(r.end.x) + "\" y2=\"" + FormatFloat(r.end.y) +
            "\" stroke-width=\"" + FormatFloat(2.0f * r.halfWidth) + "\" stroke-opacity=\"" +
            FormatFloat(std::clamp(r.depth, 0.0f, 1.0f)) + "\"/>\n";
  }
  return text + "</g>\n</svg>\n";
}

// ---- sample ---------------------------------------------------------------------

enum class Column { kCoverage, kColor, kMono, kBump };

// Adds the columns in the order they are named, and a name given twice is printed twice. An
// unknown or empty name refuses the whole list; `columns` may then hold the names before it, so
// the caller must not use it.
bool ParseColumns(const std::string& text, std::vector<Column>& columns) {
  static constexpr std::pair<std::string_view, Column> kNames[] = {{"coverage", Column::kCoverage},
                                                                   {"color", Column::kColor},
                                                                   {"mono", Column::kMono},
                                                                   {"bump", Column::kBump}};
  for (std::string_view word : SplitAt(text, ',')) {
    const auto it = std::find_if(std::begin(kNames), std::end(kNames),
                                 [&](const auto& n) { return n.first == word; });
    if (it == std::end(kNames)) return false;
    columns.push_back(it->second);
  }
  return true;
}

/// Reads every "u v" line first, so that a bad line stops the run before
/// anything is written. Returns false after reporting the first bad line.
bool ReadPoints(std::istream& in, std::vector<std::pair<float, float>>& points) {
  std::string line;
  // Counts every line from 1, so that the number in the message is the one an editor shows.
  for (int number = 1; std::getline(in, line); ++number) {
    // getline takes off the newline only; in a file with Windows line ends a carriage return would
    // otherwise stay on the second number.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> words;
    const std::string_view rest(line);
    // Splits at runs of spaces and tabs. For "0.25 0.75" the first word is 0 to 4, the search goes
    // on from 4, skips the space and takes 5 to 9; blanks before, between or after the words make
    // no empty ones.
    for (size_t pos = 0;;) {
      pos = rest.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) break;
      // At the last word find_first_of answers npos, the largest size_t, and min brings that back
      // to the end of the line.
      const size_t end = std::min(rest.find_first_of(" \t", pos), rest.size());
      words.push_back(rest.substr(pos, end - pos));
      pos = end;
    }
    // They stay empty unless there are exactly two words, so a blank line, a single number and
    // three numbers all fail in the same check as a word that is no number.
    std::optional<float> u, v;
    if (words.size() == 2) {
      u = ParseFloat(words[0]);
      v = ParseFloat(words[1]);
    }
    if (!u || !v) {
      Error("standard input line " + std::to_string(number) + ": expected 'u v', got '" + line +
            "'");
      return false;
    }
    points.emplace_back(*u, *v);
  }
  return true;
}

/// Each point through the map's outputs, with the shading context of a bake
/// at a point with no footprint.
std::string SampleText(Grazel& map, const std::vector<std::pair<float, float>>& points,
                       const std::vector<Column>& columns) {
  // One output line for each point: u and v, then the columns asked, where color adds four
  // numbers, bump three and the others one. The map must already be updated to the wanted time,
  // because coverage reads the field directly.
  std::string text;
  ShadeContext sc;
  for (const auto& [u, v] : points) {
    text += FormatFloat(u) + ' ' + FormatFloat(v);
    for (Column column : columns) {
      // Set again for every column, so that each output starts from the same context whatever the
      // evaluation before it left in `sc`. The two zeros are the filter widths: a point, not an
      // area.
      SetTileContext(sc, u, v, 0.0f, 0.0f);
      switch (column) {
        case Column::kCoverage: {
          Point2 uv, duv;
          // Coverage is not one of the map's outputs, so the steps are taken by hand: the UV
          // generator moves the point, then the field is asked there. `duv` is filled by the call
          // and not needed without a footprint.
          map.uvGen->GetUV(sc, uv, duv);
          text += ' ' + FormatFloat(map.field.EvalCoverage(uv.x, uv.y));
          break;
        }
        case Column::kColor: {
          const AColor c = map.EvalColor(sc);
          for (float f : {c.r, c.g, c.b, c.a}) text += ' ' + FormatFloat(f);
          break;
        }
        case Column::kMono:
          text += ' ' + FormatFloat(map.EvalMono(sc));
          break;
        case Column::kBump: {
          const Point3 p = map.EvalNormalPerturb(sc);
          for (float f : {p.x, p.y, p.z}) text += ' ' + FormatFloat(f);
          break;
        }
      }
    }
    text += '\n';
  }
  return text;
}

// ---- render and preview ----------------------------------------------------------

/// A progress bar on standard error, drawn only when it is a terminal.
class ProgressBar {
 public:
  // Descriptor 2 is standard error. When it goes to a file or a pipe, nothing is drawn and the
  // bake is given no callback.
  ProgressBar(bool quiet, std::string label)
      : on_(!quiet && ::isatty(2)), label_(std::move(label)) {}
  // Copying is ruled out because `callback_` holds this object's address; a copy's callback would
  // draw through the first one.
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;
  ~ProgressBar() {
    // Draw leaves the cursor at the end of the bar, so the line is ended here, and only if a bar
    // was drawn.
    if (on_ && drawn_ >= 0) std::fputs("\n", stderr);
  }
  /// The callback for a bake, or null when nothing is drawn.
  const BakeProgress* Callback() { return on_ ? &callback_ : nullptr; }
  void SetLabel(std::string label) { label_ = std::move(label); }

 private:
  void Draw(int done, int total) {
    constexpr int kWidth = 40;
    // With nothing to do the bar stands at 100 and nothing is divided by zero. Otherwise both
    // divisions round down: 37 of 150 is 24 percent, which fills 9 of the 40 places.
    const int percent = total ? done * 100 / total : 100;
    // Draws only when the whole percent has changed, so a bake that reports many small steps does
    // not flood the terminal.
    if (percent == drawn_) return;
    drawn_ = percent;
    const int filled = percent * kWidth / 100;
    // The carriage return goes back to the start of the line, so that each drawing covers the last
    // one; with no newline the text has to be flushed to appear.
    std::fprintf(stderr, "\r%s [%s%s] %3d%%", label_.c_str(), std::string(filled, '#').c_str(),
                 std::string(kWidth - filled, '.').c_str(), percent);
    std::fflush(stderr);
  }

  bool on_;
  std::string label_;
  // The percent last drawn; -1 equals no percent, so that the first call draws, and tells the
  // destructor when none was.
  int drawn_ = -1;
  // Kept as a member so that Callback can hand out a pointer to it, which is good for as long as
  // the bar lives.
  BakeProgress callback_ = [this](int done, int total) { Draw(done, total); };
};

/// "W" or "WxH", each 1 to 16384.
bool ParseSize(const std::string& text, int& width, int& height) {
  const size_t x = text.find('x');
  // Reads one side. ParseInteger alone would not hold it to 1 to 16384, and a leading plus sign is
  // refused here; the test for empty text comes before the look at its first character.
  const auto side = [](std::string_view s, int& out) {
    const std::optional<int64_t> n = ParseInteger(s);
    if (!n || *n < 1 || *n > 16384 || s.empty() || s[0] == '+') return false;
    out = static_cast<int>(*n);
    return true;
  };
  // A single number is used for both sides: "512" gives 512 by 512. Only the first "x" separates
  // the two, and whatever follows it must be a number as a whole.
  if (x == std::string::npos) return side(text, width) && side(text, height);
  return side(std::string_view(text).substr(0, x), width) &&
         side(std::string_view(text).substr(x + 1), height);
}

/// "name.png" for frame 12 as "name_0012.png".
std::string FramePath(const std::string& path, int64_t frame) {
  const std::filesystem::path p(path);
  char number[32];
  // At least four places, the sign included: 12 gives _0012, 12345 gives _12345 and -5 gives
  // _-005.
  std::snprintf(number, sizeof number, "_%04lld", static_cast<long long>(frame));
  // Only the last extension is split off, so "a.b.png" at frame 12 becomes "a.b_0012.png", in the
  // same directory.
  return (p.parent_path() / (p.stem().string() + number + p.extension().string())).string();
}

/// How PNG stores an output at `bits` (0: the output's own depth): colour
/// pictures as 8-bit sRGB, data maps as 16-bit linear levels, the bump's
/// signed slopes over [-32, 32], which holds every slope of the defaults
/// and those of finer bakes but for the steepest few.
PngEncoding EncodingOf(BakeOutput output, int bits) {
  struct Row {
    BakeOutput output;
    PngEncoding encoding;
  };
  static constexpr Row kEncodings[] = {
      {BakeOutput::kColor, {8, true, 0.0f, 1.0f}},
      {BakeOutput::kMono, {8, true, 0.0f, 1.0f}},
      {BakeOutput::kCoverage, {16, false, 0.0f, 1.0f}},
      {BakeOutput::kHeight, {16, false, 0.0f, 1.0f}},
      {BakeOutput::kMask, {16, false, 0.0f, 1.0f}},
      {BakeOutput::kBump, {16, false, -32.0f, 32.0f}},
      {BakeOutput::kNormal, {16, false, 0.0f, 1.0f}},
  };
  // The row found is used without a check, so every BakeOutput must have its row in the table; an
  // output added to the enum needs one here too.
  PngEncoding e = std::find_if(std::begin(kEncodings), std::end(kEncodings), [&](const Row& r) {
                    return r.output == output;
                  })->encoding;
  // Replaces the depth alone. The transfer curve and the range stay the output's own, so color at
  // 16 bits is still sRGB.
  if (bits) e.bits = bits;
  return e;
}

/// The format of image file `out` (by its extension) and the size `size`
/// (W or WxH); false, with the reason told, when either is refused.
bool ImageTarget(const std::string& out, const std::string& size, ImageFormat& format, int& width,
                 int& height) {
  if (std::string error = ImageFormatOf(out, format); !error.empty()) {
    Error(error);
    return false;
  }
  if (!ParseSize(size, width, height)) {
    Error("--size expects W or WxH, each from 1 to 16384, not " + Quoted(size));
    return false;
  }
  return true;
}

/// The warning for an image some of whose pixels its file could not hold.
void WarnClipped(const std::string& path, ImageFormat format, const ImageLayout& layout,
                 uint64_t clipped) {
  // The share of the image's pixels in percent. Below 0.1 it is printed with two significant
  // digits, so a few pixels do not read as 0.0%: 3 pixels of 1024 by 1024 print as 0.00029%.
  const double share =
      100.0 * static_cast<double>(clipped) / (static_cast<double>(layout.width) * layout.height);
  char percent[32];
  std::snprintf(percent, sizeof percent, share < 0.1 ? "%.2g%%" : "%.1f%%", share);
  std::cerr << "grazel: warning: " << percent << " of the pixels of '" << path << "' (" << clipped
            << ") have values outside "
            << (format == ImageFormat::kPng
                    ? FormatFloat(layout.png.low) + " to " + FormatFloat(layout.png.high)
                    : std::string("a half's range"))
            << ", which it cannot hold, and are clipped; "
            << (format == ImageFormat::kPng ? "an .exr file holds every value"
                                            : "--depth float holds every value")
            << '\n';
}

// The options of render before they are checked. Output, size and depth stay text because an image
// given as the scene may replace them; Render parses them after that. An empty `depth` means the
// format's own default, and empty `frames` means one image at --time.
struct RenderArgs {
  std::string out, output = "color", size = "1024", frames, convention = "opengl", depth,
                   report = "text";
  int samples = 4, threads = 0;
  float bumpAmount = 1.0f;
  bool quiet = false;
  std::set<std::string> given;  // the options on the command line, "--size", "--time", ...
};

/// The settings an image records as the defaults of the options not given,
/// for --scene IMAGE: the same options make the same file. Answers why not.
std::string TakeRecordedSettings(const std::string& path, const nlohmann::json& settings,
                                 RenderArgs& args, Common& common) {
  // Each setting is taken only if the record has it and its option was not given, so the command
  // line always wins. Depending on the order of calls is not needed between settings, but this
  // must run before Render parses any of them.
  const auto bad = [&](const char* key) {
    return "--scene: '" + path + "': its record's setting " + key + " is not one render takes";
  };
  // True also when there was nothing to take; false only means that the record holds something
  // other than text.
  const auto text = [&](const char* key, const char* option, std::string& to) {
    if (!settings.contains(key) || args.given.count(option)) return true;
    if (!settings[key].is_string()) return false;
    to = settings[key].get<std::string>();
    return true;
  };
  // CLI11 checks only what was typed, so a number from a record has its range tested here. The
  // limits for samples must stay the same as those of the --samples option.
  const auto integer = [&](const char* key, const char* option, int64_t low, int64_t high,
                           auto& to) {
    if (!settings.contains(key) || args.given.count(option)) return true;
    if (!settings[key].is_number_integer()) return false;
    const int64_t n = settings[key].get<int64_t>();
    if (n < low || n > high) return false;
    to = static_cast<std::remove_reference_t<decltype(to)>>(n);
    return true;
  };
  int64_t frame = 0;
  // Asked separately because `integer` also answers true when it took nothing; without this, the 0
  // in `frame` would overwrite a --time the user gave.
  const bool framed = settings.contains("frame") && !args.given.count("--time");
  if (!text("output", "--output", args.output)) return bad("output");
  if (!text("size", "--size", args.size)) return bad("size");
  if (!text("normalConvention", "--normal-convention", args.convention))
    return bad("normalConvention");
  if (!text("depth", "--depth", args.depth)) return bad("depth");
  if (!integer("samples", "--samples", 1, 1024, args.samples)) return bad("samples");
  if (!integer("frame", "--time", INT32_MIN, INT32_MAX, frame)) return bad("frame");
  // Goes back as text, so that OpenMap holds a recorded frame to the same limits as a typed one.
  if (framed) common.time = std::to_string(frame);
  if (settings.contains("bumpAmount") && !args.given.count("--bump-amount")) {
    const nlohmann::json& a = settings["bumpAmount"];
    // Written as "not at most" so that a NaN, for which every comparison is false, is refused as
    // well. The limit is the one the --bump-amount option checks.
    if (!a.is_number() || !(std::fabs(a.get<double>()) <= 1.0e6)) return bad("bumpAmount");
    args.bumpAmount = a.get<float>();
  }
  return {};
}

/// The outputs of --output, comma-separated, each named once; empty when
/// refused.
std::vector<BakeOutput> ParseOutputs(const std::string& text) {
  std::vector<BakeOutput> outputs;
  for (const std::string_view name : SplitAt(text, ',')) {
    const auto* found = std::find(std::begin(kBakeOutputNames), std::end(kBakeOutputNames), name);
    // The place of the name in the table is taken as the enum's value, so kBakeOutputNames must
    // keep the order of BakeOutput. For an unknown name this is a value past the end, and the
    // check just below drops it unused.
    const auto output = static_cast<BakeOutput>(found - std::begin(kBakeOutputNames));
    if (found == std::end(kBakeOutputNames) ||
        std::find(outputs.begin(), outputs.end(), output) != outputs.end())
      return {};
    // Order is kept as typed. A repeated name was refused above, since its two images would go to
    // the same path.
    outputs.push_back(output);
  }
  return outputs;
}

/// `pattern` with every "{output}" replaced by `name`.
std::string OutputPath(std::string pattern, std::string_view name) {
  static constexpr std::string_view kField = "{output}";
  // Searches again from the start after each replacement until no field is left:
  // "{output}/n_{output}.png" for mask becomes "mask/n_mask.png". It ends because an output's name
  // does not itself hold the field.
  for (size_t at; (at = pattern.find(kField)) != std::string::npos;)
    pattern.replace(at, kField.size(), name);
  return pattern;
}

// Takes its arguments by value because an image's recorded settings are written into them. All
// options are checked before the module is loaded; then each shot updates the map, bakes every
// output in one pass and writes to temporary files, which get their real names together at the
// very end.
int Render(Common common, RenderArgs args) {
  // An image as the scene: what it records of its bake is the default.
  if (IsImagePath(common.scene)) {
    BakeRecord record;
    if (std::string error = ReadBakeRecord(common.scene, record); !error.empty()) {
      Error("--scene: " + error);
      return kExitBadInput;
    }
    // Only the settings of a render fit these options. An image made by preview still serves as a
    // scene, since OpenMap reads the map from it, but its size and samples are not taken.
    if (record.command == "render") {
      if (std::string error = TakeRecordedSettings(common.scene, record.settings, args, common);
          !error.empty()) {
        Error(error);
        return kExitBadInput;
      }
    }
  }
  const std::vector<BakeOutput> outputs = ParseOutputs(args.output);
  if (outputs.empty()) {
    Error(
        "--output takes color, mono, coverage, height, mask, bump and normal, each once, "
        "comma-separated, not " +
        Quoted(args.output));
    return kExitBadInput;
  }
  // Without the field every output would be given the same path and they would overwrite one
  // another.
  if (outputs.size() > 1 && args.out.find("{output}") == std::string::npos) {
    Error("--out must hold {output} when several outputs are baked, as in name_{output}.png, not " +
          Quoted(args.out));
    return kExitBadInput;
  }
  ImageFormat format;
  int width = 0, height = 0;
  if (!ImageTarget(args.out, args.size, format, width, height)) return kExitBadInput;
  // --depth: the PNG's bits (0: each output's own), the EXR's half or float.
  int bits = 0;
  ExrDepth exrDepth = ExrDepth::kFloat;
  if (!args.depth.empty()) {
    // The depths allowed depend on the file format, which is why --out is looked at first and the
    // option itself has no check.
    const bool png = format == ImageFormat::kPng;
    if (png && (args.depth == "8" || args.depth == "16")) {
      bits = args.depth == "8" ? 8 : 16;
    } else if (!png && (args.depth == "half" || args.depth == "float")) {
      exrDepth = args.depth == "half" ? ExrDepth::kHalf : ExrDepth::kFloat;
    } else {
      Error(std::string("--depth for ") +
            (png ? "a .png file is 8 or 16" : "an .exr file is half or float") + ", not " +
            Quoted(args.depth));
      return kExitBadInput;
    }
  }

  // The files to write: one an output, for one frame or for each.
  struct Shot {
    std::optional<int64_t> frame;
    std::vector<std::string> paths;  // one an output
  };
  std::vector<Shot> shots;
  // Builds the paths in the order of `outputs`; from here on index i means the same output in
  // `paths`, `temps`, `files`, `layouts` and the bands. The output's name goes in before the
  // frame's number: n_{output}.png gives n_mask_0012.png.
  const auto shotOf = [&](std::optional<int64_t> frame) {
    Shot shot{frame, {}};
    for (const BakeOutput o : outputs) {
      const std::string path = OutputPath(args.out, kBakeOutputNames[static_cast<int>(o)]);
      shot.paths.push_back(frame ? FramePath(path, *frame) : path);
    }
    return shot;
  };
  if (!args.frames.empty()) {
    const std::vector<std::string_view> ends = SplitAt(args.frames, ':');
    std::optional<int64_t> a, b;
    if (ends.size() == 2) a = ParseInteger(ends[0]), b = ParseInteger(ends[1]);
    TimeValue ignored;
    // Both ends are tried through FrameTime for its answer alone. As the ends are in range, so is
    // every frame between them, and the loop over the shots need not check again.
    if (!a || !b || *a > *b || !FrameTime(*a, ignored) || !FrameTime(*b, ignored)) {
      Error("--frames expects A:B, two frames with A <= B, not " + Quoted(args.frames));
      return kExitBadInput;
    }
    // Both ends are included: 0:24 makes 25 shots.
    for (int64_t f = *a; f <= *b; ++f) shots.push_back(shotOf(f));
  } else {
    shots.push_back(shotOf(std::nullopt));
  }

  Host host;
  if (!OpenMap(common, host)) return kExitBadInput;
  BakeSettings settings;
  settings.samples = args.samples;
  settings.bumpAmount = args.bumpAmount;
  settings.flipGreen = args.convention == "directx";
  // Points into the map, so each UpdateMap in the loop changes what the bake reads without a new
  // source.
  const BakeSource source{host.map.get(), &host.map->field};

  // Every file goes under a temporary name first; all appear at the end.
  PendingOutputs pending;
  ProgressBar bar(args.quiet, "render");
  Interval baked;  // where the last images hold; empty before the first
  // An empty interval holds no time, so the first shot is always baked and there is always a file
  // to copy from afterwards.
  baked.SetEmpty();
  std::vector<std::string> lastTemps(outputs.size());
  nlohmann::ordered_json report = nlohmann::ordered_json::array();
  for (const Shot& shot : shots) {
    std::vector<std::string> temps(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      // Claimed before the bake, so that a path that cannot be written is told before the time is
      // spent. Returning from here on without Commit puts none of the images under its own name.
      if (std::string error = pending.Add(shot.paths[i], temps[i]); !error.empty()) {
        Error(error);
        return kExitBadInput;
      }
    }
    TimeValue t = host.time;
    if (shot.frame) FrameTime(*shot.frame, t);
    std::string error;
    // With no keys on the map the first update holds forever, so --frames 0:24 bakes once and
    // copies 24 times. With keys, a frame is baked again when it falls outside the span of the
    // last bake.
    if (baked.InInterval(t)) {
      // A map that does not change from one frame to the next is baked
      // once: the same bake makes the same files.
      for (size_t i = 0; i < outputs.size() && error.empty(); ++i) {
        std::error_code failed;
        // Copies from the previous shot's temporary file, because no image has its final name
        // until Commit.
        std::filesystem::copy_file(lastTemps[i], temps[i],
                                   std::filesystem::copy_options::overwrite_existing, failed);
        if (failed) error = "cannot write '" + shot.paths[i] + "': " + failed.message();
      }
    } else {
      if (shot.frame) bar.SetLabel("render frame " + std::to_string(*shot.frame));
      // Must come before the loop below as well as before the bake: SaveScene and BakeInBands both
      // work on the map as this update leaves it.
      baked = UpdateMap(*host.map, t);
      // All files are open at once, because the bake hands over one band of every output at a
      // time; no image has to be held in memory whole.
      std::vector<ImageFile> files(outputs.size());
      std::vector<ImageLayout> layouts(outputs.size());
      for (size_t i = 0; i < outputs.size() && error.empty(); ++i) {
        const std::string_view name = kBakeOutputNames[static_cast<int>(outputs[i])];
        ImageLayout& layout = layouts[i];
        layout.width = width, layout.height = height;
        layout.channels = OutputChannels(outputs[i]);
        layout.png = EncodingOf(outputs[i], bits);
        layout.exr = exrDepth;
        // The member names are the ones TakeRecordedSettings looks for and must change together
        // with it. Each file names only its own output and the size, depth and frame really used,
        // so rendering from it repeats that one image.
        nlohmann::ordered_json recorded = {
            {"output", name},
            {"size", std::to_string(width) + "x" + std::to_string(height)},
            {"samples", args.samples},
            {"frame", t / kTicksPerFrame},
            {"bumpAmount", args.bumpAmount},
            {"normalConvention", args.convention},
            {"depth", format == ImageFormat::kPng
                          ? std::to_string(layout.png.bits)
                          : std::string(exrDepth == ExrDepth::kHalf ? "half" : "float")}};
        layout.text = {{kBakeRecordKey, BakeRecordText(host.session, "render", recorded,
                                                       SaveScene(*host.map, shot.paths[i]))}};
        error = files[i].Open(temps[i], shot.paths[i], format, layout, args.threads);
      }
      if (error.empty()) {
        error = BakeInBands(
            source, settings, outputs, width, height, args.threads,
            [&](const Image* bands) {
              // One band for each output, in the order of `outputs`. The first write that fails
              // ends the loop, and its reason is the answer.
              for (size_t i = 0; i < outputs.size(); ++i)
                if (std::string e = files[i].Write(bands[i]); !e.empty()) return e;
              return std::string();
            },
            bar.Callback());
      }
      for (size_t i = 0; i < outputs.size() && error.empty(); ++i) {
        // Asked after the last band, when the count is complete, and before the file is closed.
        // Clipping is a warning only; the image is still kept.
        if (const uint64_t clipped = files[i].ClippedPixels())
          WarnClipped(shot.paths[i], format, layouts[i], clipped);
        error = files[i].Close();
      }
    }
    if (!error.empty()) {
      Error(error);
      return kExitBadInput;
    }
    // Also after a copy: the temporary files then hold the same images as those they were copied
    // from, so either would do as the next source.
    lastTemps = temps;
    for (size_t i = 0; i < outputs.size(); ++i) {
      report.push_back({{"path", shot.paths[i]},
                        {"output", kBakeOutputNames[static_cast<int>(outputs[i])]},
                        {"frame", shot.frame ? nlohmann::ordered_json(*shot.frame) : nullptr}});
    }
  }
  // Reached only when every shot of every output is written. The list of paths is printed after
  // it, so standard output never names a file that is not in place.
  if (std::string error = pending.Commit(); !error.empty()) {
    Error(error);
    return kExitBadInput;
  }
  if (args.report == "json") {
    std::cout << nlohmann::ordered_json{{"files", report}}.dump(2) << '\n';
  } else {
    for (const auto& file : report) std::cout << file["path"].get<std::string>() << '\n';
  }
  return 0;
}

struct PreviewArgs {
  std::string out, size = "768x384";
  int samples = 4, threads = 0;
  float bumpAmount = 1.0f;
  bool quiet = false;
};

// Makes one image, held in memory whole, unlike the bands of Render. The target's format, the map
// and the temporary file are settled before the rendering starts, so that bad input is told at
// once.
int Preview(const Common& common, const PreviewArgs& args) {
  ImageFormat format;
  int width = 0, height = 0;
  if (!ImageTarget(args.out, args.size, format, width, height)) return kExitBadInput;
  Host host;
  if (!OpenMap(common, host)) return kExitBadInput;
  PendingOutputs outputs;
  std::string temp;
  if (std::string error = outputs.Add(args.out, temp); !error.empty()) {
    Error(error);
    return kExitBadInput;
  }
  // Needed before RenderPreview and SaveScene, so that the pattern they work from is the one of
  // --time.
  UpdateMap(*host.map, host.time);
  PreviewSettings settings;
  settings.samples = args.samples;
  settings.bumpAmount = args.bumpAmount;
  Image image;
  {
    // The inner block ends the bar, and with it its line on the terminal, before a failed write
    // can print an error there.
    ProgressBar bar(args.quiet, "preview");
    RenderPreview(BakeSource{host.map.get(), &host.map->field}, settings, width, height,
                  args.threads, image, bar.Callback());
  }
  ImageLayout layout;
  // The number of channels is known only once RenderPreview has filled the image, so the layout
  // has to be set up after it.
  layout.width = width, layout.height = height, layout.channels = image.channels;
  const nlohmann::ordered_json recorded = {
      {"size", std::to_string(width) + "x" + std::to_string(height)},
      {"samples", args.samples},
      {"frame", host.time / kTicksPerFrame},
      {"bumpAmount", args.bumpAmount}};
  layout.text = {{kBakeRecordKey, BakeRecordText(host.session, "preview", recorded,
                                                 SaveScene(*host.map, args.out))}};
  std::string error = WriteImageFile(temp, args.out, format, layout, args.threads, image);
  // The file gets its real name only if the write succeeded; otherwise the write's own error is
  // the one reported.
  if (error.empty()) error = outputs.Commit();
  if (!error.empty()) {
    Error(error);
    return kExitBadInput;
  }
  return 0;
}

/// Text output of the commands that print: to --out or standard output.
int Emit(const std::string& out, const std::string& text) {
  if (std::string error = WriteOutput(out, text); !error.empty()) {
    Error(error);
    return kExitBadInput;
  }
  return 0;
}

bool EndsWithLower(std::string s, std::string_view tail) {
  // Only `s` is turned to lower case, so `tail` must be given in it. The cast to unsigned char is
  // needed because tolower is undefined for negative characters, which bytes of accented file
  // names can be.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The length is tested first: for a name shorter than the tail the subtraction would wrap round
  // to a huge position.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int Ui(const Common& common, const std::string& out, bool expand) {
  // The format is settled by the file's name before the module is loaded, with HTML chosen by
  // .html and SVG by .svg, in either case of letters.
  const bool html = EndsWithLower(out, ".html");
  if (!html && !EndsWithLower(out, ".svg")) {
    Error("cannot tell the drawing's format from " + Quoted(out) + ": name a .svg or .html file");
    return kExitBadInput;
  }
  Host host;
  if (!OpenMap(common, host)) return kExitBadInput;
  std::string text;
  {
    hostrt::MtlEditor editor;
    // Set before Open, so that the rollups come up with the values of --time.
    editor.SetTime(host.time);
    if (!editor.Open(host.map.get())) {
      Error("the map opened no rollups");
      return kExitBadInput;
    }
    // `text` is declared outside the block, as the drawing has to be made while the editor is open
    // but written after it has closed.
    text = DrawRollups(editor, expand, html);
  }  // the editor closes the rollups before the map goes
  return Emit(out, text);
}

}  // namespace

// Declares every command with its options, parses, and then runs the one that was named. Render,
// preview and ui open the map themselves; the others share the opening and update near the end.
// The variables the options fill are locals here and live until the command is done.
int main(int argc, char** argv) {
  CLI::App app{
      "grazel: the Grazel texture map from the command line, through the host's plug-in "
      "interface: bake it, preview it, probe it, draw its rollups, save it as a scene."};
  bool version = false;
  std::string versionPlugin;
  app.add_flag("--version", version, "the tool's version and the module's, then exit");
  // Read by the --version path alone. A command has its own --plugin, given after the command's
  // name and kept in Common.
  app.add_option("--plugin", versionPlugin, "with --version: the module to tell of");
  // None is allowed so that --version can stand alone; a line with neither is refused by hand
  // after the parse.
  app.require_subcommand(0, 1);
  app.footer(
      "\nExamples:\n"
      "  grazel render --out scratches.png\n"
      "  grazel render --output normal --size 2048 --set numScratches=400 --out normal.png\n"
      "  grazel preview --set layer=on --set color1=0.6,0.1,0.1 --out preview.png\n"
      "  echo '0.25 0.75' | grazel sample --columns coverage,color\n"
      "  grazel params --key seed@0=1 --key seed@10=9 --time 5\n"
      "  grazel scene save look.json --set scale=150 && grazel render --scene look.json --out "
      "look.exr\n"
      "Run 'grazel COMMAND --help' for a command's options.");

  // One object serves all the commands. Their edits cannot mix, since at most one command is
  // accepted on a line.
  Common common;

  // render
  RenderArgs render;
  CLI::App* renderCmd =
      app.add_subcommand("render", "bake the unit tile of one output to an image");
  AddCommon(renderCmd, common);
  renderCmd->add_option("--out", render.out, "the image: .png or .exr")
      ->type_name("FILE")
      ->required();
  renderCmd
      ->add_option("--output", render.output,
                   "what to bake: color, mono, coverage, height, mask, bump, normal, or several "
                   "comma-separated")
      ->capture_default_str();
  // Has no check of its own because the words allowed depend on whether --out names a .png or an
  // .exr; Render decides.
  renderCmd->add_option("--depth", render.depth,
                        "PNG: 8 or 16 bits (default 8 for color and mono, 16 for the others); "
                        "EXR: half or float (default)");
  renderCmd->add_option("--report", render.report, "the files written: one a line, or json")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  renderCmd->add_option("--size", render.size, "pixels, W or WxH")
      ->type_name("W[xH]")
      ->capture_default_str();
  // The range is repeated in TakeRecordedSettings for samples read from an image's record; change
  // both together.
  renderCmd->add_option("--samples", render.samples, "samples per pixel, stratified in the pixel")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  renderCmd->add_option("--threads", render.threads, "threads; 0 for one per core")
      ->check(CLI::Range(0, 4096))
      ->capture_default_str();
  renderCmd->add_option("--frames", render.frames, "one file a frame, name_0012.png")
      ->type_name("A:B");
  renderCmd->add_option("--normal-convention", render.convention, "green up (opengl) or down")
      ->check(CLI::IsMember({"opengl", "directx"}))
      ->capture_default_str();
  renderCmd->add_option("--bump-amount", render.bumpAmount, "a, the normal map's slope factor")
      ->check(CLI::Range(-1.0e6, 1.0e6))
      ->capture_default_str();
  renderCmd->add_flag("--quiet", render.quiet, "no progress bar");
  renderCmd->footer(
      Wrapped(std::string(kCommonHelp) +
              "\nOutputs: color (r g b a) and mono as the map gives them; coverage straight "
              "from the pattern at the UV point the UV generator gives; height = 1 - "
              "coverage; bump the perturbation vector (x y z); normal a tangent-space "
              "normal map: each sample's n = normalize(-a P.x, -a P.y, 1) with P the "
              "perturbation and a = --bump-amount, the pixel's the normalized sum of its "
              "samples', y negated for --normal-convention directx, stored as n x 0.5 + "
              "0.5 (OpenGL convention: green points up the tile, v).\n"
              "Samples: N per pixel at ((k + 1/2)/N, R(k) + 2^-(m+1)) of the pixel, R the "
              "base-2 radical inverse and 2^m the least power of two >= N (a Hammersley "
              "set), each with filter widths of 1/sqrt(N) pixel; the pixel is their mean.\n"
              "Files: PNG 8-bit sRGB for color and mono, 16-bit linear for coverage, height "
              "and normal, 16-bit x 0.5 + 0.5 for bump; OpenEXR 32-bit float as computed.\n"
              "\nExamples:\n"
              "  grazel render --out scratches.png\n"
              "  grazel render --output normal --normal-convention directx --out n.png\n"
              "  grazel render --output coverage --size 512 --samples 16 --out c.exr\n"
              "  grazel render --key seed@0=1 --key seed@24=2 --frames 0:24 --out s.png\n"));

  // preview
  PreviewArgs preview;
  CLI::App* previewCmd =
      app.add_subcommand("preview", "a shaded sample sphere and a flat tile of the map");
  AddCommon(previewCmd, common);
  previewCmd->add_option("--out", preview.out, "the image: .png or .exr")
      ->type_name("FILE")
      ->required();
  previewCmd->add_option("--size", preview.size, "pixels, W or WxH")
      ->type_name("W[xH]")
      ->capture_default_str();
  previewCmd->add_option("--samples", preview.samples, "samples per pixel")
      ->check(CLI::Range(1, 1024))
      ->capture_default_str();
  previewCmd->add_option("--threads", preview.threads, "threads; 0 for one per core")
      ->check(CLI::Range(0, 4096))
      ->capture_default_str();
  previewCmd->add_option("--bump-amount", preview.bumpAmount, "a: the normal is normalize(N - a P)")
      ->check(CLI::Range(-1.0e6, 1.0e6))
      ->capture_default_str();
  previewCmd->add_flag("--quiet", preview.quiet, "no progress bar");
  previewCmd->footer(
      Wrapped(std::string(kCommonHelp) +
              "\nThe sphere takes the colour output as its diffuse colour and the bump "
              "output to perturb its normal (N' = normalize(N - a P)), lit by one key "
              "light over a checker background; u runs with the longitude, v with the "
              "latitude. Beside it, the flat tile lit the same way.\n"
              "\nExamples:\n"
              "  grazel preview --out preview.png\n"
              "  grazel preview --set numScratches=2000 --set layer=on --map2 checker "
              "--out p.png\n"));

  // sample
  std::string sampleOut, columnsText = "coverage";
  CLI::App* sampleCmd = app.add_subcommand(
      "sample", "read lines 'u v' from standard input; write 'u v' and the asked columns");
  AddCommon(sampleCmd, common);
  sampleCmd->add_option("--out", sampleOut, "write to FILE instead of standard output")
      ->type_name("FILE");
  // The list is not checked by CLI11; ParseColumns reads it after the parse and refuses unknown
  // names.
  sampleCmd
      ->add_option("--columns", columnsText,
                   "comma-separated: coverage, color (r g b a), mono, bump (x y z)")
      ->capture_default_str();
  sampleCmd->footer(
      Wrapped(std::string(kCommonHelp) +
              "\nEach point is evaluated through the map's outputs with a shading context "
              "at UVW (u, v, 0) on map channel 1, no filter footprint, bump basis (1,0,0), "
              "(0,1,0). With the default UV generator the point reaches the map unchanged, "
              "bit for bit.\n"
              "\nExamples:\n"
              "  echo '0.25 0.75' | grazel sample --set numScratches=2000 --set layer=on\n"
              "  grazel sample --columns color,bump < points.txt\n"));

  // strokes
  std::string strokesOut, strokesFormat = "csv";
  CLI::App* strokesCmd = app.add_subcommand("strokes", "the map's table of scratches at --time");
  AddCommon(strokesCmd, common);
  strokesCmd->add_option("--out", strokesOut, "write to FILE instead of standard output")
      ->type_name("FILE");
  strokesCmd->add_option("--format", strokesFormat, "output format")
      ->check(CLI::IsMember({"csv", "json", "svg"}))
      ->capture_default_str();
  strokesCmd->footer(Wrapped(std::string(kCommonHelp) +
                             "\nExamples:\n"
                             "  grazel strokes --format svg --out scratches.svg\n"
                             "  grazel strokes --key seed@0=1 --key seed@10=2 --time 10\n"));

  // params
  std::string paramsOut, paramsFormat = "text";
  CLI::App* paramsCmd = app.add_subcommand(
      "params", "the map's 21 parameters at --time: stored, shown and how long they hold");
  AddCommon(paramsCmd, common);
  paramsCmd->add_option("--out", paramsOut, "write to FILE instead of standard output")
      ->type_name("FILE");
  paramsCmd->add_option("--format", paramsFormat, "output format")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();
  paramsCmd->footer(
      Wrapped(std::string(kCommonHelp) +
              "\nExamples:\n"
              "  grazel params --set minAngle=-30 --set scale=150\n"
              "  grazel params --format json --key seed@0=1 --key seed@10=9 --time 5\n"));

  // ui
  std::string uiOut;
  bool uiExpand = false;
  CLI::App* uiCmd =
      app.add_subcommand("ui", "draw the map's rollups from the module's dialog templates");
  AddCommon(uiCmd, common);
  uiCmd->add_option("--out", uiOut, "the drawing: .svg or .html")->type_name("FILE")->required();
  uiCmd->add_flag("--expand", uiExpand, "open the rollups that start rolled up");
  uiCmd->footer(
      Wrapped(std::string(kCommonHelp) +
              "\nThe rollups stack as the material editor opens them, each control placed in "
              "dialog units (1.5 px across, 1.625 px down a unit) and showing its value.\n"
              "\nExamples:\n"
              "  grazel ui --out rollups.svg\n"
              "  grazel ui --expand --set color1=1,0.5,0 --map1 checker --out rollups.html\n"));

  // scene save
  std::string sceneFile;
  CLI::App* sceneCmd = app.add_subcommand("scene", "scene files");
  // Makes `grazel scene` alone an error, so that past the parse the command scene always means
  // save.
  sceneCmd->require_subcommand(1);
  CLI::App* saveCmd =
      sceneCmd->add_subcommand("save", "write the map and what it references as a scene file");
  AddCommon(saveCmd, common);
  saveCmd->add_option("FILE", sceneFile, "the scene file (JSON)")->required();
  saveCmd->footer(
      Wrapped(std::string(kCommonHelp) +
              "\nThe file holds the map by class ID with its references: the parameter "
              "block (values and keys by parameter ID, internal names beside them), the UV "
              "generator and its block, and the sub-maps. --scene FILE reads it back.\n"
              "\nExamples:\n"
              "  grazel scene save look.json --set seed=7 --map1 wood.png\n"
              "  grazel scene save look2.json --scene look.json --uv-tiling 2,2\n"));

  // CLI11 would only say that a command is needed.
  if (argc > 1 && argv[1][0] != '-') {
    // Only the first argument is looked at, and only if it is no option; a line that starts with
    // an option is left to CLI11.
    const std::string command = argv[1];
    // With a filter get_subcommands searches all declared commands; without one, as further down,
    // it lists those found on the command line. Before the parse only the first form can tell what
    // exists.
    const auto known =
        app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == command; });
    if (known.empty()) {
      Error("unknown command " + Quoted(command) +
            "; the commands are render, preview, sample, strokes, params, ui, scene");
      return kExitBadInput;
    }
  }
  try {
    // The edit callbacks run during this call, so `common.edits` is complete when it returns. The
    // two help exceptions are also ParseErrors, so they must be caught before it, or asking for
    // help would be reported as an error.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    Error(std::string(e.what()) + " (see --help)");
    return kExitBadInput;
  }

  if (version) {
    HostSession session;
    const std::string path = versionPlugin.empty() ? DefaultPluginPath() : versionPlugin;
    if (std::string error = session.Load(path); !error.empty()) {
      // The tool's own version is printed even if the module cannot be loaded, but the run still
      // answers the error status.
      std::cout << "grazel " << ToolVersion() << '\n';
      Error(error);
      return kExitBadInput;
    }
    std::cout << VersionText(session);
    return 0;
  }
  if (app.get_subcommands().empty()) {
    Error(
        "a command is needed: render, preview, sample, strokes, params, ui or scene (see --help)");
    return kExitBadInput;
  }
  if (renderCmd->parsed()) {
    // Collects the options really typed, as defaults have a count of 0. TakeRecordedSettings uses
    // the names to know which settings an image's record may not replace; --time is among them
    // since AddCommon put it on this command too.
    for (const CLI::Option* option : renderCmd->get_options())
      if (option->count()) render.given.insert(option->get_name());
    return Render(common, render);
  }
  if (previewCmd->parsed()) return Preview(common, preview);
  if (uiCmd->parsed()) return Ui(common, uiOut, uiExpand);

  std::vector<Column> columns;
  // Checked before the module is loaded and before standard input is read, so that a wrong name is
  // told at once.
  if (sampleCmd->parsed() && !ParseColumns(columnsText, columns)) {
    Error("--columns takes coverage, color, mono and bump, comma-separated, not " +
          Quoted(columnsText));
    return kExitBadInput;
  }
  Host host;
  if (!OpenMap(common, host)) return kExitBadInput;
  Grazel& map = *host.map;
  // Everything below reads the map as of this time; without it the strokes and the samples would
  // not be those of --time.
  UpdateMap(map, host.time);

  if (saveCmd->parsed()) return Emit(sceneFile, SaveScene(map, sceneFile));
  if (paramsCmd->parsed())
    return Emit(paramsOut,
                paramsFormat == "json" ? ParamsJson(map, host.time) : ParamsText(map, host.time));
  if (strokesCmd->parsed()) {
    const std::string text = strokesFormat == "json"  ? StrokesJson(map.field)
                             : strokesFormat == "svg" ? StrokesSvg(map.field)
                                                      : StrokesCsv(map.field);
    return Emit(strokesOut, text);
  }
  // Only sample gets this far, every other command having returned above. Its points are read
  // after the map has opened, so a bad option is reported without waiting for input.
  std::vector<std::pair<float, float>> points;
  if (!ReadPoints(std::cin, points)) return kExitBadInput;
  return Emit(sampleOut, SampleText(map, points, columns));
}
