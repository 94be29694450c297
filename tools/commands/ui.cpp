// grazel ui: the map's rollups drawn from the modules' dialog templates, as
// SVG or an HTML page.
#include <memory>

#include "standin/rollups/rollup.h"
#include "tools/commands/command.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/rollup_draw.h"

namespace grazel {
namespace {

struct UiArgs {
  std::string out;
  bool expand = false;
};

// The output name alone picks the format, and it is checked before the map is opened, so a name
// with another extension fails without that work.
Status Ui(const CommonOptions& common, const UiArgs& args) {
  const bool html = HasExtension(args.out, ".html");  // "-", standard output, takes SVG
  if (!html && !HasExtension(args.out, ".svg") && args.out != "-")
    return Status::Fail("cannot tell the drawing's format from " + Quoted(args.out, kPathQuote) +
                        ": name a .svg or .html file");
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  std::string text;
  {
    // The editor is given a pointer to the map that host owns, so it has to be destroyed first;
    // the early return below keeps that order too. The time is set before Open, so the rollups
    // open at host.time.
    hostrt::MtlEditor editor;
    editor.SetTime(host.time);
    if (!editor.Open(&host.map->texmap())) return Status::Fail("the map opened no rollups");
    // Drawn while the rollups are still open; the text is declared outside the block because it is
    // written after they close.
    text = DrawRollups(editor, args.expand, html);
  }  // the editor closes the rollups before the map goes
  return WriteText(args.out, text);
}

}  // namespace

Command UiCommand(CLI::App& app, CommonOptions& common) {
  auto args = std::make_shared<UiArgs>();
  CLI::App* cmd =
      app.add_subcommand("ui", "draw the map's rollups from the module's dialog templates");
  AddCommonOptions(*cmd, common,
                   "\nThe rollups stack as the material editor opens them, each control placed "
                   "in dialog units (1.5 px across, 1.625 px down a unit) and showing its value, "
                   "its text clipped to its rectangle as the host's dialogs clip it.\n"
                   "\nExamples:\n"
                   "  grazel ui --out rollups.svg\n"
                   "  grazel ui --expand --set color1=1,0.5,0 --map1 checker --out "
                   "rollups.html\n");
  // Required, with no fallback to standard output, since the name also chooses the format: "-" has
  // to be given to get SVG there.
  cmd->add_option("--out", args->out, "the drawing: .svg or .html (-: SVG to standard output)")
      ->type_name("FILE")
      ->required();
  cmd->add_flag("--expand", args->expand, "open the rollups that start rolled up");
  return Command{cmd, [&common, args] { return Ui(common, *args); }};
}

}  // namespace grazel
