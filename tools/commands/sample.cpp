// grazel sample: 'u v' lines in, each point through the map's outputs out.
#include <algorithm>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "standin/core/sample_context.h"
#include "tools/commands/command.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/files/text_io.h"

namespace grazel {
namespace {

enum class Column { kCoverage, kColor, kMono, kBump };

constexpr std::pair<std::string_view, Column> kColumns[] = {{"coverage", Column::kCoverage},
                                                            {"color", Column::kColor},
                                                            {"mono", Column::kMono},
                                                            {"bump", Column::kBump}};

Expected<std::vector<Column>> ReadColumns(const std::string& text) {
  std::vector<Column> columns;
  for (std::string_view word : SplitAt(text, ',')) {
    const auto it = std::find_if(std::begin(kColumns), std::end(kColumns),
                                 [&](const auto& n) { return n.first == word; });
    if (it == std::end(kColumns))
      return Status::Fail("--columns takes coverage, color, mono and bump, comma-separated, not " +
                          Quoted(text));
    columns.push_back(it->second);
  }
  return columns;
}

/// The longest line taken: far more than two numbers need, and a bound on
/// what input without line breaks (/dev/zero) can cost.
constexpr size_t kLineMax = 4096;

/// The next line of `in` without its line break, into `line`; false at the
/// end of the input. A line longer than kLineMax is cut there.
bool ReadLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf& buf = *in.rdbuf();
  for (int c = buf.sbumpc(); c != std::char_traits<char>::eof(); c = buf.sbumpc()) {
    if (c == '\n') return true;
    line += static_cast<char>(c);
    if (line.size() > kLineMax) return true;
  }
  return !line.empty();
}

/// Line `number` of the input as a point "u v" (blanks around and between).
Expected<std::pair<float, float>> ReadPoint(std::string line, int number) {
  if (line.size() > kLineMax)
    return Status::Fail("standard input line " + std::to_string(number) + " is longer than " +
                        std::to_string(kLineMax) + " characters: " + Quoted(line));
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
  if (!u || !v)
    return Status::Fail("standard input line " + std::to_string(number) + ": expected 'u v', got " +
                        Quoted(line));
  return std::pair(*u, *v);
}

/// The point through the map's outputs, with the shading context of a bake
/// at a point with no footprint; coverage from the query at the UV point
/// the UV generator gives. One line, "u v" and the columns.
std::string SampleLine(const GrazelMap& map, hostrt::SampleContext& sc, float u, float v,
                       const std::vector<Column>& columns) {
  Texmap& texmap = map.texmap();
  std::string text = FormatFloat(u) + ' ' + FormatFloat(v);
  for (Column column : columns) {
    SetTileContext(sc, u, v, 0.0f, 0.0f);
    switch (column) {
      case Column::kCoverage: {
        Point2 uv, duv;
        texmap.GetTheUVGen()->GetUV(sc, uv, duv);
        text += ' ' + FormatFloat(map.query().Coverage(uv.x, uv.y));
        break;
      }
      case Column::kColor: {
        const AColor c = texmap.EvalColor(sc);
        for (float f : {c.r, c.g, c.b, c.a}) text += ' ' + FormatFloat(f);
        break;
      }
      case Column::kMono:
        text += ' ' + FormatFloat(texmap.EvalMono(sc));
        break;
      case Column::kBump: {
        const Point3 p = texmap.EvalNormalPerturb(sc);
        for (float f : {p.x, p.y, p.z}) text += ' ' + FormatFloat(f);
        break;
      }
    }
  }
  return text + '\n';
}

struct SampleArgs {
  std::string out, columns = "coverage";
};

Status Sample(const CommonOptions& common, const SampleArgs& args) {
  const Expected<std::vector<Column>> columns = ReadColumns(args.columns);
  if (!columns) return columns.status();
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  host.map->Update(host.time);
  // Each line is answered as it is read, so that a program at the other
  // end of a pipe gets its answer at once; a bad line stops the run. A file
  // is written whole, or not at all.
  const bool streamed = args.out.empty() || args.out == "-";
  std::string text;
  hostrt::SampleContext sc;
  std::string line;
  for (int number = 1; ReadLine(std::cin, line); ++number) {
    const Expected<std::pair<float, float>> point = ReadPoint(line, number);
    if (!point) return point.status();
    const std::string answer = SampleLine(*host.map, sc, point->first, point->second, *columns);
    if (streamed)
      std::cout << answer << std::flush;
    else
      text += answer;
  }
  return streamed ? Status() : WriteText(args.out, text);
}

}  // namespace

Command SampleCommand(CLI::App& app, CommonOptions& common) {
  auto args = std::make_shared<SampleArgs>();
  CLI::App* cmd = app.add_subcommand(
      "sample", "read lines 'u v' from standard input; write 'u v' and the asked columns");
  AddCommonOptions(*cmd, common,
                   "\nEach point is evaluated through the map's outputs with a shading context "
                   "at UVW (u, v, 0) on map channel 1, no filter footprint, bump basis (1,0,0), "
                   "(0,1,0). With the default UV generator the point reaches the map unchanged, "
                   "bit for bit. Each line is answered as it is read; a line that is not 'u v' "
                   "stops the run, naming its number (the lines before it stay answered; "
                   "--out FILE is written only whole).\n"
                   "\nExamples:\n"
                   "  echo '0.25 0.75' | grazel sample --set numScratches=2000 --set layer=on\n"
                   "  grazel sample --columns color,bump < points.txt\n");
  cmd->add_option("--out", args->out, "write to FILE instead of standard output")
      ->type_name("FILE");
  cmd->add_option("--columns", args->columns,
                  "comma-separated: coverage, color (r g b a), mono, bump (x y z)")
      ->capture_default_str();
  return Command{cmd, [&common, args] { return Sample(common, *args); }};
}

}  // namespace grazel
