// grazel strokes: the map's table of scratches after Update, as CSV, JSON or
// an SVG picture, read through the map's query.
#include <algorithm>
#include <memory>
#include <vector>

#include "tools/commands/command.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"

namespace grazel {
namespace {

/// The table as the query gives it.
std::vector<QueryStroke> Table(const IGrazelQuery& query) {
  // Sized by Count first, then cut to what CopyStrokes reports as written, so that entries it left
  // unfilled never reach the output: room for 2000 and 1990 copied gives 1990 rows.
  std::vector<QueryStroke> strokes(static_cast<size_t>(query.Count()));
  strokes.resize(static_cast<size_t>(
      query.CopyStrokes(0, strokes.data(), static_cast<int32_t>(strokes.size()))));
  return strokes;
}

Json Pair(Point2 p) { return Json::array({p.x, p.y}); }

// One header row, then one row a scratch; an empty table gives the header alone.
std::string StrokesCsv(const IGrazelQuery& query) {
  std::string text =
      "index,start_x,start_y,end_x,end_y,halfWidth,depth,box_min_x,box_min_y,box_max_x,"
      "box_max_y\n";
  const std::vector<QueryStroke> strokes = Table(query);
  for (size_t i = 0; i < strokes.size(); ++i) {
    const QueryStroke& r = strokes[i];
    text += std::to_string(i);
    // The order here must match the header: the index and these ten numbers fill its eleven
    // columns. The comma goes before each number, so a row ends without one.
    for (float f : {r.start.x, r.start.y, r.end.x, r.end.y, r.halfWidth, r.depth, r.box.min.x,
                    r.box.min.y, r.box.max.x, r.box.max.y})
      (text += ',') += FormatFloat(f);
    text += '\n';
  }
  return text;
}

// The outer array is joined by hand so that each scratch sits on a line of its own. The separator
// goes before an item and has no comma for the first; with no scratches the result is "[", a line
// break and "]", still valid JSON.
std::string StrokesJson(const IGrazelQuery& query) {
  std::string text = "[";
  const std::vector<QueryStroke> strokes = Table(query);
  for (size_t i = 0; i < strokes.size(); ++i) {
    const QueryStroke& r = strokes[i];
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
std::string StrokesSvg(const IGrazelQuery& query) {
  const QuerySettings s = query.Settings();
  const std::vector<QueryStroke> strokes = Table(query);
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1024\" height=\"1024\" "
      "viewBox=\"0 0 1 1\">\n";
  text += "<title>Grazel: " + std::to_string(query.Count()) + " scratches, seed " +
          std::to_string(s.seed) + "</title>\n";
  // SVG's y runs down, so the group's matrix maps y to 1 - y: a point at v = 0.25 is drawn at
  // 0.75. The clip square is flipped along with the group and lands on itself.
  text +=
      "<desc>The unit UV tile, u to the right and v up; opacity follows depth.</desc>\n"
      "<clipPath id=\"tile\"><rect width=\"1\" height=\"1\"/></clipPath>\n"
      "<rect width=\"1\" height=\"1\" fill=\"#fff\" stroke=\"#ccc\" stroke-width=\"0.002\"/>\n"
      "<g clip-path=\"url(#tile)\" transform=\"matrix(1 0 0 -1 0 1)\" fill=\"none\" "
      "stroke=\"#000\" stroke-linecap=\"";
  text += s.rounded ? "round" : "butt";
  text += "\">\n";
  for (const QueryStroke& r : strokes) {
    // The numbers are in tile units, as the viewBox is 1 by 1: a halfWidth of 0.01 gives a stroke
    // 0.02 wide. Depth is clamped because opacity runs from 0 to 1, so a depth of 1.3 draws as
    // solid black.
    text += "<line x1=\"" + FormatFloat(r.start.x) + "\" y1=\"" + FormatFloat(r.start.y) +
            "\" x2=\"" + FormatFloat(r.end.x) + "\" y2=\"" + FormatFloat(r.end.y) +
            "\" stroke-width=\"" + FormatFloat(2.0f * r.halfWidth) + "\" stroke-opacity=\"" +
            FormatFloat(std::clamp(r.depth, 0.0f, 1.0f)) + "\"/>\n";
  }
  return text + "</g>\n</svg>\n";
}

/// The formats, by the name --format takes.
struct Format {
  const char* name;
  std::string (*write)(const IGrazelQuery&);
};
// Both the names --format accepts and the lookup in Strokes come from this table, so a new format
// needs a writer and a row here.
constexpr Format kFormats[] = {{"csv", StrokesCsv}, {"json", StrokesJson}, {"svg", StrokesSvg}};

struct StrokesArgs {
  std::string out, format = "csv";
};

Status Strokes(const CommonOptions& common, const StrokesArgs& args) {
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  host.map->Update(host.time);
  // The result is used without a test for the end of the table. That rests on the check on
  // --format, which admits only names from kFormats, and on the default "csv" being one of them.
  const Format* format = std::find_if(std::begin(kFormats), std::end(kFormats),
                                      [&](const Format& f) { return args.format == f.name; });
  return WriteText(args.out, format->write(host.map->query()));
}

}  // namespace

Command StrokesCommand(CLI::App& app, CommonOptions& common) {
  auto args = std::make_shared<StrokesArgs>();
  CLI::App* cmd = app.add_subcommand("strokes", "the map's table of scratches at --time");
  AddCommonOptions(*cmd, common,
                   "\nExamples:\n"
                   "  grazel strokes --format svg --out scratches.svg\n"
                   "  grazel strokes --key seed@0=1 --key seed@10=2 --time 10\n");
  cmd->add_option("--out", args->out, "write to FILE instead of standard output")
      ->type_name("FILE");
  std::vector<std::string> names;
  for (const Format& f : kFormats) names.emplace_back(f.name);
  cmd->add_option("--format", args->format, "output format")
      ->check(OneOf(names))
      ->capture_default_str();
  return Command{cmd, [&common, args] { return Strokes(common, *args); }};
}

}  // namespace grazel
