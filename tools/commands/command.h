// What every command of the grazel tool shares: the options that set up the
// map, opening it as they ask, text output, and the shape of a command. One
// file per command (render.cpp, ...) holds its options, help and output;
// main.cpp lists them.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "tools/lib/session/session.h"

namespace grazel {

/// A change to the map, applied in the order the options stand.
struct Edit {
  enum Kind { kSet, kKey, kMap1, kMap2, kUvOffset, kUvTiling, kUvAngle } kind;
  std::string text;
};

/// The options every command takes.
struct CommonOptions {
  std::vector<Edit> edits;
  std::string time = "0";
  std::string scene;
  std::string plugin;
};

/// Adds the common options to `cmd` and ends its help with `help` after the
/// common options' own text (which names the loaded module's parameters).
void AddCommonOptions(CLI::App& cmd, CommonOptions& common, std::string help);

/// The session, the map and the time, once the module is loaded, the scene
/// read and every edit applied. Declared in this order so that the map goes
/// before the module.
struct OpenHost {
  HostSession session;
  std::optional<GrazelMap> map;
  TimeValue time = 0;
};

/// Opens the map as the options ask, printing the warnings of its edits.
Status OpenMap(const CommonOptions& common, OpenHost& host);

/// A float option's check: a finite number in [low, high]. (CLI11's Range
/// compares, and NaN passes every comparison it makes.)
CLI::Validator FiniteIn(double low, double high);
/// An integer option's check, given with transform: an integer in [low,
/// high] as ParseInteger reads it ("1e3" is 1000), checked as the number it
/// is and handed on in plain digits.
CLI::Validator IntegerIn(int64_t low, int64_t high);
/// A word option's check: one of `words`, named in the help as CLI11 names
/// a set ({text,json}).
CLI::Validator OneOf(std::vector<std::string> words);

/// A command's text output: to the file `out`, or standard output when
/// `out` is empty or "-"; the file appears only once complete.
Status WriteText(const std::string& out, std::string_view text);

/// Help text wrapped at 100 columns; lines that start with a space (the
/// examples) stand as they are.
std::string Wrapped(const std::string& text);

/// A command once its options are added: its parser, and what runs it once
/// the command line is parsed.
struct Command {
  CLI::App* cli;
  std::function<Status()> run;
};

/// The commands, each adding itself to `app` as a subcommand.
Command RenderCommand(CLI::App& app, CommonOptions& common);
Command PreviewCommand(CLI::App& app, CommonOptions& common);
Command SampleCommand(CLI::App& app, CommonOptions& common);
Command StrokesCommand(CLI::App& app, CommonOptions& common);
Command ParamsCommand(CLI::App& app, CommonOptions& common);
Command UiCommand(CLI::App& app, CommonOptions& common);
Command SceneCommand(CLI::App& app, CommonOptions& common);
/// Only where the build has the editor's server (not on Windows).
Command ServeCommand(CLI::App& app, CommonOptions& common);

}  // namespace grazel
