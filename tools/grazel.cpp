// grazel: the scratch field from the command line. Lists the settings,
// writes the generated table and samples the coverage at given points.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/pattern.h"
#include "tools/pattern_params.h"
#include "tools/text_io.h"

namespace {

// Objects keep their keys in insertion order and floats print as the
// shortest decimal that reads back to the same float.
using Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, int64_t,
                                  uint64_t, float>;

constexpr int kExitBadInput = 2;

void Error(const std::string& message) { std::cerr << "grazel: error: " << message << '\n'; }

std::string ParamNames() {
  std::string names;
  for (const PatternParam& p : kPatternParams) {
    if (!names.empty()) names += ", ";
    names += p.name;
  }
  return names;
}

// --- Settings from --set ------------------------------------------------------

// A value for messages, with the unit the rollup shows it in.
std::string WithUnit(std::string_view value, ParamUnit unit) {
  std::string text(value);
  if (unit != ParamUnit::kPlain) (text += ' ') += UnitSuffix(unit);
  return text;
}

template <typename T>
T HoldToRange(T value, const PatternParam& p, std::string_view typed,
              std::vector<std::string>& warnings) {
  const T low = static_cast<T>(p.low), high = static_cast<T>(p.high);
  if (!(value < low) && !(value > high)) return value;
  const T held = value < low ? low : high;
  const auto bound = [&](double b) { return WithUnit(FormatFloat(static_cast<float>(b)), p.unit); };
  warnings.push_back(std::string(p.name) + "=" + WithUnit(typed, p.unit) + " is outside " +
                     bound(p.low) + " to " + bound(p.high) + "; held to " +
                     bound(static_cast<double>(held)));
  return held;
}

// Applies one NAME=VALUE, VALUE in the units the rollup shows. Returns an
// error message, empty on success; a value held to its range adds a warning.
std::string ApplySet(std::string_view assignment, PatternSettings& s,
                     std::vector<std::string>& warnings) {
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    return "--set expects NAME=VALUE, not '" + std::string(assignment) + "'";
  const std::string_view name = assignment.substr(0, eq);
  const std::string_view value = assignment.substr(eq + 1);
  const PatternParam* p = FindPatternParam(name);
  if (!p)
    return "unknown parameter '" + std::string(name) + "'; the parameters are " + ParamNames();
  const std::string quoted = "'" + std::string(value) + "'";

  switch (p->type) {
    case ParamType::kBool: {
      static constexpr std::pair<std::string_view, int32_t> kWords[] = {
          {"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}};
      for (const auto& [word, flag] : kWords)
        if (value == word) {
          s.*p->intField = flag;
          return {};
        }
      return std::string(p->name) + " takes 0/1 or on/off, not " + quoted;
    }
    case ParamType::kInt: {
      const std::optional<int64_t> n = ParseInteger(value);
      if (!n) return std::string(p->name) + " takes an integer, not " + quoted;
      s.*p->intField = static_cast<int32_t>(HoldToRange(*n, *p, value, warnings));
      return {};
    }
    case ParamType::kFloat:
      break;
  }

  // Plain floats are read straight to float. Degrees and percent are read
  // and converted in double, then rounded once to float.
  if (p->unit == ParamUnit::kPlain) {
    const std::optional<float> f = ParseFloat(value);
    if (!f || std::isnan(*f)) return std::string(p->name) + " takes a number, not " + quoted;
    s.*p->floatField = HoldToRange(*f, *p, value, warnings);
  } else {
    const std::optional<double> d = ParseDouble(value);
    if (!d || std::isnan(*d)) return std::string(p->name) + " takes a number, not " + quoted;
    const double shown = HoldToRange(*d, *p, value, warnings);
    s.*p->floatField = static_cast<float>(StoredFromShown(p->unit, shown));
  }
  return {};
}

// The defaults, then every --set in the order given. Warnings are printed
// only when all of them apply.
bool BuildSettings(const std::vector<std::string>& sets, PatternSettings& s) {
  s = DefaultPatternSettings();
  std::vector<std::string> warnings;
  for (const std::string& set : sets) {
    if (std::string error = ApplySet(set, s, warnings); !error.empty()) {
      Error(error);
      return false;
    }
  }
  for (const std::string& w : warnings) std::cerr << "grazel: warning: " << w << '\n';
  return true;
}

// --- Output formats ----------------------------------------------------------

// A JSON array with one compact element per line.
std::string JsonLines(const std::vector<Json>& items) {
  std::string text = "[";
  for (size_t i = 0; i < items.size(); ++i) (text += i ? ",\n  " : "\n  ") += items[i].dump();
  return text + "\n]\n";
}

Json Pair(Point2 p) { return Json::array({p.x, p.y}); }

// The shown value as the rollup's single-precision spinner holds it.
float ShownFloat(const PatternSettings& s, const PatternParam& p) {
  return static_cast<float>(ShownFromStored(p.unit, StoredValue(s, p)));
}

std::string ParamsJson(const PatternSettings& s) {
  std::vector<Json> items;
  for (const PatternParam& p : kPatternParams) {
    Json item = {{"id", p.id}, {"name", p.name}};
    if (p.type == ParamType::kFloat) {
      item["stored"] = s.*p.floatField;
      item["shown"] = ShownFloat(s, p);
    } else {
      item["stored"] = s.*p.intField;
      item["shown"] = s.*p.intField;
    }
    items.push_back(std::move(item));
  }
  return JsonLines(items);
}

std::string ParamsText(const PatternSettings& s) {
  char line[160];
  std::string text;
  const auto row = [&](const std::string& id, const char* name, const char* display,
                       const std::string& stored, const std::string& shown) {
    std::snprintf(line, sizeof line, "%3s  %-13s %-14s %-14s %s\n", id.c_str(), name, display,
                  stored.c_str(), shown.c_str());
    text += line;
  };
  row("id", "name", "display name", "stored", "shown");
  for (const PatternParam& p : kPatternParams) {
    std::string stored, shown;
    if (p.type == ParamType::kFloat) {
      stored = FormatFloat(s.*p.floatField);
      shown = WithUnit(FormatFloat(ShownFloat(s, p)), p.unit);
    } else {
      stored = shown = std::to_string(s.*p.intField);
      if (p.type == ParamType::kBool) shown = s.*p.intField ? "on" : "off";
    }
    row(std::to_string(p.id), p.name, p.displayName, stored, shown);
  }
  return text;
}

std::string StrokesCsv(const ScratchField& field) {
  std::string text =
      "index,start_x,start_y,end_x,end_y,halfWidth,depth,box_min_x,box_min_y,box_max_x,"
      "box_max_y\n";
  for (int32_t i = 0; i < field.Count(); ++i) {
    const StrokeRecord& r = field.strokes[static_cast<size_t>(i)];
    text += std::to_string(i);
    for (float f : {r.start.x, r.start.y, r.end.x, r.end.y, r.halfWidth, r.depth, r.box.min.x,
                    r.box.min.y, r.box.max.x, r.box.max.y})
      (text += ',') += FormatFloat(f);
    text += '\n';
  }
  return text;
}

std::string StrokesJson(const ScratchField& field) {
  std::vector<Json> items;
  for (int32_t i = 0; i < field.Count(); ++i) {
    const StrokeRecord& r = field.strokes[static_cast<size_t>(i)];
    items.push_back({{"index", i},
                     {"start", Pair(r.start)},
                     {"end", Pair(r.end)},
                     {"halfWidth", r.halfWidth},
                     {"depth", r.depth},
                     {"box", {{"min", Pair(r.box.min)}, {"max", Pair(r.box.max)}}}});
  }
  return JsonLines(items);
}

// The unit tile as a picture: v up, each scratch a stroked line of its full
// width, darker the deeper it is, with round caps when the ends are rounded.
// What lies outside the tile is never sampled, so it is clipped away.
std::string StrokesSvg(const ScratchField& field) {
  const PatternSettings& s = field.settings;
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\" "
      "viewBox=\"0 0 1 1\">\n";
  text += "<title>Grazel: " + std::to_string(field.Count()) + " scratches, seed " +
          std::to_string(s.seed) + "</title>\n";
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
    text += "<line x1=\"" + FormatFloat(r.start.x) + "\" y1=\"" + FormatFloat(r.start.y) +
            "\" x2=\"" + FormatFloat(r.end.x) + "\" y2=\"" + FormatFloat(r.end.y) +
            "\" stroke-width=\"" + FormatFloat(2.0f * r.halfWidth) + "\" stroke-opacity=\"" +
            FormatFloat(std::clamp(r.depth, 0.0f, 1.0f)) + "\"/>\n";
  }
  return text + "</g>\n</svg>\n";
}

// --- sample --------------------------------------------------------------------

// Reads every "u v" line first, so that a bad line stops the run before
// anything is written. Returns false after reporting the first bad line.
bool SampleLines(const ScratchField& field, std::istream& in, std::string& text) {
  std::vector<std::pair<float, float>> points;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> words;
    const std::string_view rest(line);
    for (size_t pos = 0;;) {
      pos = rest.find_first_not_of(" \t", pos);
      if (pos == std::string_view::npos) break;
      const size_t end = std::min(rest.find_first_of(" \t", pos), rest.size());
      words.push_back(rest.substr(pos, end - pos));
      pos = end;
    }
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
  for (const auto& [u, v] : points)
    text +=
        FormatFloat(u) + ' ' + FormatFloat(v) + ' ' + FormatFloat(field.EvalCoverage(u, v)) + '\n';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"grazel: the scratch field of the Grazel texture map, from the command line."};
  app.require_subcommand(1);

  std::vector<std::string> sets;
  std::string out;
  std::string paramsFormat = "text";
  std::string strokesFormat = "csv";
  const std::string footer =
      "NAME is one of: " + ParamNames() +
      ".\nVALUE is in the units the rollup shows: degrees for minAngle and maxAngle, percent "
      "for scale, 0/1 or on/off for soften, layer and rounded. A value outside its range is "
      "held to it, with a warning.";
  const auto common = [&](CLI::App* cmd) {
    cmd->add_option("--set", sets, "set a parameter; repeatable, applied in order")
        ->type_name("NAME=VALUE")
        ->allow_extra_args(false);
    cmd->add_option("--out", out, "write to FILE instead of standard output")->type_name("FILE");
    cmd->footer(footer);
  };

  CLI::App* params = app.add_subcommand("params", "print the pattern settings as they are stored");
  common(params);
  params->add_option("--format", paramsFormat, "output format")
      ->check(CLI::IsMember({"text", "json"}))
      ->capture_default_str();

  CLI::App* strokes =
      app.add_subcommand("strokes", "generate the table of scratches and write its records");
  common(strokes);
  strokes->add_option("--format", strokesFormat, "output format")
      ->check(CLI::IsMember({"csv", "json", "svg"}))
      ->capture_default_str();

  CLI::App* sample = app.add_subcommand(
      "sample", "read lines 'u v' from standard input, write 'u v coverage' for each");
  common(sample);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    Error(std::string(e.what()) + " (see --help)");
    return kExitBadInput;
  }

  PatternSettings settings;
  if (!BuildSettings(sets, settings)) return kExitBadInput;

  std::string text;
  if (params->parsed()) {
    text = paramsFormat == "json" ? ParamsJson(settings) : ParamsText(settings);
  } else {
    // The table is large (10000 records): keep it off the stack.
    const auto field = std::make_unique<ScratchField>();
    field->settings = settings;
    field->GenerateStrokes();
    if (sample->parsed()) {
      if (!SampleLines(*field, std::cin, text)) return kExitBadInput;
    } else if (strokesFormat == "json") {
      text = StrokesJson(*field);
    } else if (strokesFormat == "svg") {
      text = StrokesSvg(*field);
    } else {
      text = StrokesCsv(*field);
    }
  }

  if (std::string error = WriteOutput(out, text); !error.empty()) {
    Error(error);
    return kExitBadInput;
  }
  return 0;
}
