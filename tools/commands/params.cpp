// grazel params: every parameter of the map at --time, as a table or JSON.
#include "tools/lib/session/params.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "standin/maps/bitmap_map.h"
#include "standin/rc/rc_script.h"
#include "tools/commands/command.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"

namespace grazel {
namespace {

// The rows are gathered first, headings included, then measured and then padded, since no column's
// width is known before its last cell.
std::string ParamsText(IParamBlock2& block, TimeValue t) {
  ParamBlockDesc2& pbd = *block.GetDesc();
  std::vector<std::vector<std::string>> rows = {
      {"id", "name", "display name", "stored", "shown", "valid"}};
  for (const ParamDef& d : pbd.paramdefs) {
    std::string stored, shown, valid;
    if (HoldsValue(d)) {
      // FOREVER is the widest interval, so only what ReadParamValue does to iv can make the
      // printed span shorter.
      Interval iv = FOREVER;
      const ParamValue v = ReadParamValue(block, d, t, iv);
      stored = StoredText(d, v);
      shown = ShownText(d, v);
      valid = IntervalText(iv);
    } else {
      // A parameter that holds no value shows one text in both columns and leaves its "valid" cell
      // empty.
      stored = shown = ReferenceText(block, d, t);
    }
    rows.push_back({std::to_string(d.ID), hostrt::Narrow(d.int_name), DisplayName(pbd, d), stored,
                    shown, valid});
  }
  // Columns as wide as their widest cell; the ID right-aligned.
  size_t widths[6] = {};
  // widths has six entries, one for each heading: a column added to the rows needs a larger array
  // too.
  for (const auto& row : rows)
    for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string text;
  for (const auto& row : rows) {
    // In a column two wide, ID 7 becomes " 7". The padding that the other cells leave at the
    // line's end is stripped before the line is added.
    std::string line = std::string(widths[0] - row[0].size(), ' ') + row[0];
    for (size_t c = 1; c < row.size(); ++c)
      line += "  " + row[c] + std::string(widths[c] - row[c].size(), ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + '\n';
  }
  return text;
}

struct ParamsArgs {
  std::string out, format = "text";
};

Status Params(const CommonOptions& common, const ParamsArgs& args) {
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  host.map->Update(host.time);
  // The block belongs to the map inside host, so host has to stay alive until the text is built.
  IParamBlock2& block = *host.map->texmap().GetParamBlock(0);
  return WriteText(args.out, args.format == "json" ? ParamsJson(block, host.time)
                                                   : ParamsText(block, host.time));
}

}  // namespace

Command ParamsCommand(CLI::App& app, CommonOptions& common) {
  // CLI11 keeps references to these fields and fills them in when it parses, after this function
  // has returned. The callback's copy of the pointer keeps them alive, so the returned Command
  // must be held until parsing is done.
  auto args = std::make_shared<ParamsArgs>();
  CLI::App* cmd = app.add_subcommand(
      "params", "the map's parameters at --time: stored, shown and how long they hold");
  AddCommonOptions(*cmd, common,
                   "\nExamples:\n"
                   "  grazel params --set minAngle=-30 --set scale=150\n"
                   "  grazel params --format json --key seed@0=1 --key seed@10=9 --time 5\n");
  cmd->add_option("--out", args->out, "write to FILE instead of standard output")
      ->type_name("FILE");
  cmd->add_option("--format", args->format, "output format")
      ->check(OneOf({"text", "json"}))
      ->capture_default_str();
  return Command{cmd, [&common, args] { return Params(common, *args); }};
}

}  // namespace grazel
