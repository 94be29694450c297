// grazel scene save: the map and what it references as a scene file.
#include "tools/lib/session/scene.h"

#include <memory>

#include "tools/commands/command.h"
#include "tools/lib/files/output_file.h"
#include "tools/lib/files/text_io.h"

namespace grazel {
namespace {

// Opens the map from the common options and brings it up to date for host.time before SaveScene
// reads it. A failure in OpenMap returns before the file is touched.
Status Save(const CommonOptions& common, const std::string& file) {
  OpenHost host;
  if (Status s = OpenMap(common, host); !s) return s;
  host.map->Update(host.time);
  return WriteTextFile(file, SaveScene(*host.map, file));  // "-": standard output
}

}  // namespace

Command SceneCommand(CLI::App& app, CommonOptions& common) {
  // Shared, because the option writes into this string when the command line is parsed and the
  // returned closure reads it later, both after this function has returned. common is held by
  // reference and must outlive the command.
  auto file = std::make_shared<std::string>();
  CLI::App* cmd = app.add_subcommand("scene", "scene files");
  cmd->require_subcommand(1);
  CLI::App* save =
      cmd->add_subcommand("save", "write the map and what it references as a scene file");
  AddCommonOptions(*save, common,
                   "\nThe file holds the map by class ID with its references: the parameter "
                   "block (values and keys by parameter ID, internal names beside them), the UV "
                   "generator and its block, and the sub-maps. --scene FILE reads it back.\n"
                   "\nExamples:\n"
                   "  grazel scene save look.json --set seed=7 --map1 wood.png\n"
                   "  grazel scene save look2.json --scene look.json --uv-tiling 2,2\n");
  save->add_option("FILE", *file, "the scene file (JSON)")->required();
  // After save is made, which would start from it.
  cmd->footer(
      "\nExamples:\n"
      "  grazel scene save look.json --set seed=7 --map1 wood.png\n"
      "  grazel render --scene look.json --out look.png\n"
      "Run 'grazel scene save --help' for its options.");
  // The outer command is returned, not save: save is its one subcommand and is required, so a
  // parsed "scene" means save was asked for.
  return Command{cmd, [&common, file] { return Save(common, *file); }};
}

}  // namespace grazel
