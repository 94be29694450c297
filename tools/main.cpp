// grazel: the host's command line for the Grazel texture map. Loads the
// plug-in module as the host does, sets the map's parameters in its block,
// updates it to the frame asked and evaluates it through shading contexts,
// its UV generator and its outputs: to bake and preview it, probe it, draw
// its rollups, and save and restore it as a scene.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <exception>
#include <iostream>
#include <new>
#include <optional>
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

/// Options taken under another name, which the help does not show (the
/// option's one name is what it lists): the batch's --outputs, taken by
/// render as --output.
struct Alias {
  const char* command;
  const char* alias;
  const char* name;
};
constexpr Alias kAliases[] = {{"render", "--outputs", "--output"}};

/// The command line with every alias of its command given its option's name.
std::vector<std::string> WithoutAliases(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  for (const Alias& a : kAliases) {
    if (argc < 2 || words[1] != a.command) continue;
    const std::string alias = a.alias, given = alias + "=";
    for (size_t i = 2; i < words.size(); ++i) {
      if (words[i] == alias) words[i] = a.name;
      if (words[i].rfind(given, 0) == 0) words[i] = a.name + words[i].substr(alias.size());
    }
  }
  return words;
}

int Fail(const std::string& message) {
  std::cerr << "grazel: error: " << message << '\n';
  return kExitBadInput;
}

/// The commands a command line names, from the top down: none, or
/// {render}, or {scene, save}, as far as the parse reached.
std::vector<CLI::App*> Reached(CLI::App& app) {
  std::vector<CLI::App*> path;
  for (CLI::App* at = &app; !at->get_subcommands().empty();)
    path.push_back(at = at->get_subcommands().front());
  return path;
}

/// "render", "scene save": the commands of `path` as they are typed.
std::string Named(const std::vector<CLI::App*>& path) {
  std::string name;
  for (const CLI::App* c : path) (name += name.empty() ? "" : " ") += c->get_name();
  return name;
}

/// Where a message about `path` sends the reader for more.
std::string SeeHelp(const std::vector<CLI::App*>& path) {
  return path.empty() ? " (see --help)" : " (see grazel " + Named(path) + " --help)";
}

/// The names of `app`'s commands, comma-separated.
std::string CommandNames(const CLI::App& app) {
  std::string names;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    (names += names.empty() ? "" : ", ") += sub->get_name();
  return names;
}

/// An unknown command named as such, before CLI11 would only say that a
/// command is needed: "unknown scene command 'load'; scene takes: save".
std::optional<std::string> UnknownCommand(CLI::App& app, int argc, char** argv) {
  CLI::App* at = &app;
  for (int i = 1; i < argc && argv[i][0] != '-'; ++i) {
    if (at->get_subcommands([](const CLI::App*) { return true; }).empty()) break;
    const std::string word = argv[i];
    std::vector<CLI::App*> found =
        at->get_subcommands([&](const CLI::App* sub) { return sub->get_name() == word; });
    if (found.empty()) {
      if (at == &app)
        return "unknown command " + grazel::Quoted(word) + "; the commands are " +
               CommandNames(app);
      return "unknown " + at->get_name() + " command " + grazel::Quoted(word) + "; " +
             at->get_name() + " takes: " + CommandNames(*at);
    }
    at = found.front();
  }
  return std::nullopt;
}

/// What the option parser refused, in the tool's words: which option or
/// argument, and what was wrong with it. CLI11's own text, where the tool
/// has no words of its own for it.
std::string Reworded(const CLI::ParseError& e, CLI::App& app) {
  const std::vector<CLI::App*> path = Reached(app);
  CLI::App& at = path.empty() ? app : *path.back();
  const std::string see = SeeHelp(path);
  const std::string what = e.what();
  // CLI11 starts most messages with the option's name and a colon.
  const size_t colon = what.find(": ");
  const std::string option = colon == std::string::npos ? std::string() : what.substr(0, colon);
  const auto after = [&](const std::string& text, const std::string& from) {
    const size_t found = text.find(from);
    return found == std::string::npos ? std::string() : text.substr(found + from.size());
  };
  // What is left over, where the parse left it, the deepest command first:
  // told before what is missing, which may only follow from it (render -o
  // x.png lacks --out).
  if (dynamic_cast<const CLI::ExtrasError*>(&e) || dynamic_cast<const CLI::RequiredError*>(&e)) {
    for (size_t depth = path.size() + 1; depth-- > 0;) {
      const std::vector<CLI::App*> level(path.begin(), path.begin() + depth);
      const std::vector<std::string> extras = (depth ? *path[depth - 1] : app).remaining(false);
      if (extras.empty()) continue;
      const std::string& first = extras.front();
      return (first.size() > 1 && first[0] == '-' ? "unknown option " : "unexpected argument ") +
             grazel::Quoted(first) + SeeHelp(level);
    }
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    if (!at.get_subcommands([](const CLI::App*) { return true; }).empty() &&
        at.get_subcommands().empty())
      return "a " + at.get_name() + " command is needed: " + CommandNames(at) + see;
    for (const CLI::Option* o : at.get_options()) {
      if (!o->get_required() || o->count() > 0) continue;
      return Named(path) + " needs " + o->get_name() +
             (o->nonpositional() ? " " + o->get_type_name() : std::string()) + see;
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    if (const std::string received = after(what, " required but received "); !received.empty())
      return option + " is given " + received + " times: give it once" + see;
    if (what.size() > 8 && what.compare(what.size() - 8, 8, " missing") == 0)
      return option + " needs a value" + see;
  } else if (dynamic_cast<const CLI::ConversionError*>(&e)) {
    // "Could not convert: --quiet = maybe": a switch given a value.
    const std::string given = after(what, "Could not convert: ");
    if (const size_t eq = given.find(" = "); eq != std::string::npos)
      return given.substr(0, eq) +
             " is a switch: it takes no value, or on/off, true/false, yes/no or 1/0, not " +
             grazel::Quoted(given.substr(eq + 3)) + see;
  } else if (dynamic_cast<const CLI::ValidationError*>(&e)) {
    // CLI11's range check, "--port: Value 1e9 not in range 0 to 65535".
    const std::string value = after(what, ": Value ");
    const size_t range = value.find(" not in range ");
    if (range != std::string::npos) {
      const std::string ends = value.substr(range + 14);
      const size_t to = ends.find(" to ");
      return option + ": expected an integer from " + ends.substr(0, to) + " to " +
             ends.substr(to + 4) + ", not " + grazel::Quoted(value.substr(0, range)) + see;
    }
  }
  // The tool's own checks say it in their words already. (What CLI11 quotes
  // stands as it was typed.)
  return grazel::Escaped(what, grazel::kValueQuote * 4) + see;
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

  CommonOptions common;
  std::vector<Command> commands;
  for (const auto add : kCommands) commands.push_back(add(app, common));
  // Set after the commands are made, which would start from it: each
  // command's help shows its own examples.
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

  // CLI11 would only say that a command is needed.
  if (const std::optional<std::string> unknown = UnknownCommand(app, argc, argv))
    return Fail(*unknown);
  std::vector<std::string> words = WithoutAliases(argc, argv);
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  try {
    app.parse(argc, args.data());
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return Fail(Reworded(e, app));
  }
  // The options before a command are --version's alone: a command would run
  // with its own (default) module, or not at all.
  const bool command = std::any_of(commands.begin(), commands.end(),
                                   [](const Command& c) { return c.cli->parsed(); });
  if (version && command) return Fail("--version takes no command" + SeeHelp({}));
  if (!version && !versionPlugin.empty())
    return Fail(
        "--plugin before a command goes with --version; a command takes its own: "
        "grazel COMMAND --plugin FILE" +
        SeeHelp({}));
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
  return Fail("a command is needed: " + CommandNames(app) + SeeHelp({}));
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
