// Writing and reading the record of a bake.
#include "tools/lib/bake/bake_record.h"

#include "tools/lib/files/image_io.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/version.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

// Builds the JSON record stored in an image and reads it back as command, settings and scene. The
// writer splices the scene's text into a serialized head, while the reader parses the whole and
// checks the format name, the field types and then the version before handing anything out. Both
// sides share the two constants here, so changing either affects which existing images can still
// be read.
constexpr const char* kFormat = "grazel-bake";
constexpr int kVersion = 1;

}  // namespace

std::string BakeRecordText(const HostSession& session, const std::string& command,
                           const Json& settings, const std::string& sceneText) {
  const ModuleVersion module = VersionOf(session);
  Json head = {{"format", kFormat},
               {"version", kVersion},
               {"tool", ToolVersion()},
               {"module", {{"fileVersion", module.file}, {"libVersion", module.lib}}},
               {"command", command},
               {"settings", settings}};
  // The scene goes in as its file has it, so that it reads as one.
  std::string text = head.dump();
  // Drops the head's closing brace so the scene can follow as a last member: {"a":1} becomes
  // {"a":1,"scene":S}. The scene text is not checked, so it must itself be valid JSON.
  text.pop_back();
  return text + ",\"scene\":" + sceneText + "}";
}

bool IsImagePath(const std::string& path) {
  return HasExtension(path, ".png") || HasExtension(path, ".exr");
}

Expected<BakeRecord> ReadBakeRecord(const std::string& path) {
  const Expected<std::string> text = ReadImageText(path, kBakeRecordKey);
  if (!text) {
    // Only the words "holds no" in the message tell a missing record from other read failures, so
    // they must stay in step with ReadImageText.
    if (text.message().find("holds no") == std::string::npos) return text.status();
    return Status::Fail(Quoted(path, kPathQuote) + " records no scene: it was not baked by grazel");
  }
  // With exceptions off, malformed text yields a discarded value, which is no object; each field
  // is then null and the check below refuses it.
  const Json json = Json::parse(*text, nullptr, false);
  const auto field = [&](const char* name) -> const Json* {
    return json.is_object() && json.contains(name) ? &json[name] : nullptr;
  };
  const Json *format = field("format"), *version = field("version"), *command = field("command"),
             *settings = field("settings"), *scene = field("scene");
  // Each pointer is tested before it is dereferenced, so the order within each pair matters.
  if (!format || *format != kFormat || !version || !version->is_number_integer() || !command ||
      !command->is_string() || !settings || !settings->is_object() || !scene)
    return Status::Fail(Quoted(path, kPathQuote) + ": its " + kBakeRecordKey +
                        " record is not one this tool reads");
  // Version 1 passes and 2 is refused.
  if (version->get<int64_t>() > kVersion)
    return Status::Fail(Quoted(path, kPathQuote) + ": its record is of version " + version->dump() +
                        ", newer than this tool reads (" + std::to_string(kVersion) + ")");
  // The scene is serialized again, so its spacing may differ from the text that was stored.
  return BakeRecord{command->get<std::string>(), *settings, scene->dump()};
}

}  // namespace grazel
