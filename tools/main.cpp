// grazel: the host's command line for the Grazel texture map. Loads the
// plug-in module as the host does, sets the map's parameters in its block,
// updates it to the frame asked and evaluates it through shading contexts,
// its UV generator and its outputs: to bake and preview it, probe it, draw
// its rollups, and save and restore it as a scene.
#include <CLI/CLI.hpp>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "tools/commands/command.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/session.h"
#include "tools/lib/session/version.h"

namespace {

using grazel::Command;
using grazel::CommonOptions;

/// The commands, in the order the help lists them.
constexpr Command (*kCommands[])(CLI::App&, CommonOptions&) = {
    grazel::RenderCommand, grazel::PreviewCommand, grazel::SampleCommand, grazel::StrokesCommand,
    grazel::ParamsCommand, grazel::UiCommand,      grazel::SceneCommand,
#ifdef TOOL_WITH_SERVE
    grazel::ServeCommand,
#endif
};

constexpr int kExitBadInput = 2;

int Fail(const std::string& message) {
  std::cerr << "grazel: error: " << message << '\n';
  return kExitBadInput;
}

int Run(int argc, char** argv) {
  CLI::App app{
      "grazel: the Grazel texture map from the command line, through the host's plug-in "
      "interface: bake it, preview it, probe it, draw its rollups, save it as a scene."};
  bool version = false;
  std::string versionPlugin;
  app.add_flag("--version", version, "the tool's version and the module's, then exit");
  app.add_option("--plugin", versionPlugin, "with --version: the module to tell of")
      ->type_name("PATH");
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

  CommonOptions common;
  std::vector<Command> commands;
  std::string names;
  for (const auto add : kCommands) {
    commands.push_back(add(app, common));
    (names += names.empty() ? "" : ", ") += commands.back().cli->get_name();
  }

  // CLI11 would only say that a command is needed.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string command = argv[1];
    if (app.get_subcommands([&](const CLI::App* sub) { return sub->get_name() == command; })
            .empty())
      return Fail("unknown command " + grazel::Quoted(command) + "; the commands are " + names);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // CLI11 quotes what was typed as it stands.
    return Fail(grazel::Escaped(e.what(), grazel::kValueQuote * 4) + " (see --help)");
  }
  if (version) {
    grazel::HostSession session;
    if (base::Status s =
            session.Load(versionPlugin.empty() ? grazel::DefaultPluginPath() : versionPlugin);
        !s) {
      std::cout << "grazel " << grazel::ToolVersion() << '\n';
      return Fail(s.message());
    }
    std::cout << grazel::VersionText(session);
    return 0;
  }
  for (const Command& c : commands) {
    if (!c.cli->parsed()) continue;
    if (base::Status s = c.run(); !s) return Fail(s.message());
    return 0;
  }
  return Fail("a command is needed: " + names + " (see --help)");
}

}  // namespace

int main(int argc, char** argv) {
  // What a command could not have, said in one line; on the way here every
  // output's guard has removed its temporary.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    return Fail("out of memory" +
                (argc > 1 ? " running " + grazel::Quoted("grazel " + std::string(argv[1]))
                          : std::string()));
  } catch (const std::exception& e) {
    return Fail(grazel::Escaped(e.what(), grazel::kPathQuote));
  }
}
