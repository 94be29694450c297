// Writing and reading the record of a bake.
#include "tools/bake_record.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "tools/image_io.h"
#include "tools/version.h"

namespace {

// Turns a bake into one JSON text and back. BakeRecordText joins a head of format, versions,
// command and settings to the scene's own text; ReadBakeRecord takes such text out of an image,
// checks it and fills a BakeRecord. Both use the format name and version declared here.
// ReadBakeRecord reports by string, and an empty one means success.
constexpr const char* kFormat = "grazel-bake";
constexpr int kVersion = 1;

}  // namespace

std::string BakeRecordText(const HostSession& session, const std::string& command,
                           const nlohmann::ordered_json& settings, const std::string& sceneText) {
  const ModuleVersion module = VersionOf(session);
  nlohmann::ordered_json head = {
      {"format", kFormat},
      {"version", kVersion},
      {"tool", ToolVersion()},
      {"module", {{"fileVersion", module.file}, {"libVersion", module.lib}}},
      {"command", command},
      {"settings", settings}};
  // The scene goes in as its file has it, so that it reads as one.
  std::string text = head.dump();
  // Drops the head's closing brace so that the scene can follow as one more member; sceneText must
  // itself be valid JSON, as nothing checks it here.
  text.pop_back();
  return text + ",\"scene\":" + sceneText + "}";
}

bool IsImagePath(const std::string& path) {
  const auto endsWith = [&](std::string_view tail) {
    return path.size() >= tail.size() &&
           std::equal(
               tail.begin(), tail.end(), path.end() - static_cast<std::ptrdiff_t>(tail.size()),
               [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  };
  return endsWith(".png") || endsWith(".exr");
}

std::string ReadBakeRecord(const std::string& path, BakeRecord& record) {
  std::string text;
  if (std::string error = ReadImageText(path, kBakeRecordKey, text); !error.empty()) {
    return error.find("holds no") != std::string::npos
               ? "'" + path + "' records no scene: it was not baked by grazel"
               : error;
  }
  // With exceptions off, bad JSON gives a discarded value, which is no object: field then returns
  // null for each name and the record is refused below.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  const auto field = [&](const char* name) -> const nlohmann::json* {
    return json.is_object() && json.contains(name) ? &json[name] : nullptr;
  };
  const nlohmann::json *format = field("format"), *version = field("version"),
                       *command = field("command"), *settings = field("settings"),
                       *scene = field("scene");
  if (!format || *format != kFormat || !version || !version->is_number_integer() || !command ||
      !command->is_string() || !settings || !settings->is_object() || !scene)
    return "'" + path + "': its " + kBakeRecordKey + " record is not one this tool reads";
  if (version->get<int64_t>() > kVersion)
    return "'" + path + "': its record is of version " + version->dump() +
           ", newer than this tool reads (" + std::to_string(kVersion) + ")";
  // The record is filled after the last check, so a failed read leaves it as it was.
  record.command = command->get<std::string>();
  record.settings = *settings;
  record.sceneText = scene->dump();
  return {};
}
