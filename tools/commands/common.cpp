// The options every command takes, and opening the map as they ask.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string_view>

#include "tools/commands/command.h"
#include "tools/lib/bake/bake_record.h"
#include "tools/lib/files/output_file.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/scene.h"

namespace grazel {
namespace {

/// What the help says of parameters, naming those of the module that the
/// options load (or why it could not be loaded).
std::string ParametersHelp(const CommonOptions& common) {
  OpenHost host;
  std::string names;
  if (Status loaded =
          host.session.Load(common.plugin.empty() ? DefaultPluginPath() : common.plugin);
      !loaded) {
    names = "(listed when the plug-in loads; " + loaded.message() + ")";
  } else {
    const Expected<GrazelMap> map = host.session.NewMap();
    names = map ? ParamNames(map->texmap()) : "(" + map.message() + ")";
  }
  return "\nParameters: --set NAME=VALUE and --key NAME@FRAME=VALUE take the internal names of "
         "the map's parameters and, as coords.NAME, of its UV generator's: " +
         names +
         ". VALUE is in the units the rollup shows: degrees for angles, percent for scale, 0/1, "
         "on/off or true/false for switches, r,g,b for colours. A value outside its range is "
         "held to it, with a warning. The sets and keys of one command apply together: a "
         "minimum and maximum given at one time are set in the order that holds neither "
         "against the old value. Frames are host time at 160 ticks a frame.\n";
}

/// "U,V" as two option values of the UV generator.
Status ReadPair(Texmap& map, const Edit& e, const char* option, const char* u, const char* v,
                TimeValue t, std::vector<PendingSet>& sets) {
  const std::vector<std::string_view> parts = SplitAt(e.text, ',');
  if (parts.size() != 2)
    return Status::Fail(std::string(option) + " expects U,V, not " + Quoted(e.text));
  for (const auto& [name, value] : {std::pair(u, parts[0]), std::pair(v, parts[1])}) {
    Expected<PendingSet> set = ReadSet(map, std::string(name) + "=" + std::string(value), t);
    if (!set) return set.status();
    sets.push_back(std::move(set).value());
  }
  return {};
}

/// An edit: a sub-map put in its slot, or sets read into `sets`, which are
/// applied together once every edit is read.
Status ReadEdit(HostSession& session, Texmap& map, const Edit& e, TimeValue t,
                std::vector<PendingSet>& sets) {
  const auto add = [&](Expected<PendingSet> set) -> Status {
    if (!set) return set.status();
    sets.push_back(std::move(set).value());
    return {};
  };
  switch (e.kind) {
    case Edit::kSet:
      return add(ReadSet(map, e.text, t));
    case Edit::kKey:
      return add(ReadKey(map, e.text));
    case Edit::kMap1:
    case Edit::kMap2: {
      // A path typed here may be a pipe (--map2 <(cat x.png)).
      Expected<HostPtr<ReferenceTarget>> m =
          MakeSubMap(session, e.text, BitmapMap::Opening::kRegularFileOrPipe);
      // The image reader names the path as it was typed.
      if (!m)
        return Status::Fail(std::string(e.kind == Edit::kMap1 ? "--map1: " : "--map2: ") +
                            Escaped(m.message(), kPathQuote + kValueQuote));
      map.SetSubTexmap(e.kind == Edit::kMap1 ? 0 : 1, static_cast<Texmap*>(m->release()));
      return {};
    }
    case Edit::kUvOffset:
      return ReadPair(map, e, "--uv-offset", "coords.uOffset", "coords.vOffset", t, sets);
    case Edit::kUvTiling:
      return ReadPair(map, e, "--uv-tiling", "coords.uTiling", "coords.vTiling", t, sets);
    case Edit::kUvAngle:
      return add(ReadSet(map, "coords.angle=" + e.text, t));
  }
  return {};
}

}  // namespace

void AddCommonOptions(CLI::App& cmd, CommonOptions& c, std::string help) {
  const auto edit = [&c](Edit::Kind kind) {
    return [&c, kind](const std::string& text) { c.edits.push_back(Edit{kind, text}); };
  };
  // The options that edit the map, before and after --time and --scene.
  struct EditOption {
    const char* name;
    const char* type;
    const char* help;
    Edit::Kind kind;
  };
  static constexpr EditOption kEdits[] = {
      {"--set", "NAME=VALUE", "set a parameter at --time; repeatable, applied in order",
       Edit::kSet},
      {"--key", "NAME@FRAME=VALUE", "set a key on an animatable parameter; repeatable", Edit::kKey},
  };
  static constexpr EditOption kMaps[] = {
      {"--map1", "FILE", "sub-map 1: a PNG file, 'checker' or 'none'", Edit::kMap1},
      {"--map2", "FILE", "sub-map 2: a PNG file, 'checker' or 'none'", Edit::kMap2},
      {"--uv-offset", "U,V", "the UV generator's offset (coords.uOffset, vOffset)",
       Edit::kUvOffset},
      {"--uv-tiling", "U,V", "the UV generator's tiling (coords.uTiling, vTiling)",
       Edit::kUvTiling},
      {"--uv-angle", "DEG", "the UV generator's angle in degrees (coords.angle)", Edit::kUvAngle},
  };
  const auto add = [&](const EditOption& o) {
    cmd.add_option_function<std::string>(o.name, edit(o.kind), o.help)
        ->type_name(o.type)
        ->trigger_on_parse();
  };
  for (const EditOption& o : kEdits) add(o);
  cmd.add_option("--time", c.time, "the frame to update and evaluate at (default 0)")
      ->type_name("FRAME");
  cmd.add_option("--scene", c.scene,
                 "start from a saved scene (grazel scene save), or the one an image records")
      ->type_name("FILE");
  for (const EditOption& o : kMaps) add(o);
  cmd.add_option("--plugin", c.plugin, "the plug-in module (default: grazel.dlt beside grazel)")
      ->type_name("PATH");
  // The help names the parameters of the module the options load, so it is
  // made when asked for, after the command line is read. (CLI11 puts a line
  // break between it and the fixed footer, which is empty.)
  cmd.footer([&c, help = std::move(help)] {
    std::string text = Wrapped(ParametersHelp(c) + help);
    text.pop_back();
    return text;
  });
}

Status OpenMap(const CommonOptions& c, OpenHost& host) {
  const std::optional<int64_t> frame = ParseInteger(c.time);
  const std::optional<TimeValue> t = frame ? FrameTime(*frame) : std::nullopt;
  if (!t)
    return Status::Fail("--time expects a frame from -13421771 to 13421771, not " + Quoted(c.time));
  host.time = *t;
  const std::string plugin = c.plugin.empty() ? DefaultPluginPath() : c.plugin;
  if (Status loaded = host.session.Load(plugin); !loaded)
    return Status::Fail("cannot load the plug-in: " +
                        Escaped(loaded.message(), kPathQuote + kValueQuote));
  const auto open = [&]() -> Expected<GrazelMap> {
    if (c.scene.empty()) return host.session.NewMap();
    if (!IsImagePath(c.scene)) return LoadScene(host.session, c.scene);
    // An image that records the scene it was baked from.
    const Expected<BakeRecord> record = ReadBakeRecord(c.scene);
    if (!record) return record.status();
    return ReadScene(host.session, record->sceneText, c.scene);
  };
  Expected<GrazelMap> map = open();
  if (!map) return c.scene.empty() ? map.status() : map.status().Prefixed("--scene: ");
  host.map.emplace(std::move(map).value());
  // Every edit read and checked first, in order; then the sets applied as
  // one change, so that a pair given together holds neither against its old
  // value (--set minWidth=0.05 --set maxWidth=0.05).
  std::vector<PendingSet> sets;
  for (const Edit& e : c.edits) {
    if (Status s = ReadEdit(host.session, host.map->texmap(), e, host.time, sets); !s) return s;
  }
  std::vector<std::string> warnings;
  ApplyTogether(std::move(sets), warnings);
  for (const std::string& w : warnings) std::cerr << "grazel: warning: " << w << '\n';
  return {};
}

// The bounds are captured by value because the validator outlives this call. To CLI11 an empty
// string means that the text passed.
CLI::Validator FiniteIn(double low, double high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const std::optional<double> v = ParseDouble(text);
        // NaN makes both comparisons false and so falls through to the message; with finite
        // bounds, an infinity fails one of them.
        if (v && *v >= low && *v <= high) return std::string();
        return "expected a finite number from " + FormatFloat(static_cast<float>(low)) + " to " +
               FormatFloat(static_cast<float>(high)) + ", not " + Quoted(text);
      },
      "");
}

CLI::Validator IntegerIn(int64_t low, int64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) {
        const std::optional<int64_t> v = ParseInteger(text);
        if (!v || *v < low || *v > high)
          return "expected an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                 ", not " + Quoted(text);
        text = std::to_string(*v);
        return std::string();
      },
      // As the help has always named an integer's range (CLI11's own words).
      "INT in [" + std::to_string(low) + " - " + std::to_string(high) + "]");
}

CLI::Validator OneOf(std::vector<std::string> words) {
  std::string named, listed;
  for (size_t i = 0; i < words.size(); ++i) {
    (named += i ? "," : "{") += words[i];
    (listed += i == 0 ? "" : i + 1 < words.size() ? ", " : " or ") += words[i];
  }
  return CLI::Validator(
      [words = std::move(words), listed](std::string& text) {
        if (std::find(words.begin(), words.end(), text) != words.end()) return std::string();
        return "expected " + listed + ", not " + Quoted(text);
      },
      named + "}");
}

Status WriteText(const std::string& out, std::string_view text) {
  return WriteTextFile(out.empty() ? "-" : out, text);
}

// Fills lines greedily. Input line breaks are kept, so text is split further but lines are not
// joined.
std::string Wrapped(const std::string& text) {
  std::string out;
  for (const std::string_view line : SplitAt(text, '\n')) {
    if (line.empty() || line[0] == ' ') {
      (out += line) += '\n';
      continue;
    }
    size_t column = 0;
    for (const std::string_view word : SplitAt(line, ' ')) {
      // The 1 is the space before the word: at column 95 a word of 4 fits exactly in 100, and one
      // of 5 starts a new line. The test for column > 0 keeps a word longer than 100 from leaving
      // an empty line before it; such a word is not broken.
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

}  // namespace grazel
