// The record an image carries of how it was made: the tool's and the
// module's versions, the bake's settings and the scene, so that the image
// can be baked again from itself (--scene IMAGE).
//
// The record is JSON, a PNG's iTXt chunk or an OpenEXR string attribute
// named kBakeRecordKey:
//   {"format": "grazel-bake", "version": 1, "tool": "1.21.0",
//    "module": {"fileVersion": "1.21.0.0", "libVersion": "0x65904000 (...)"},
//    "command": "render", "settings": {...}, "scene": SCENE}
// SCENE is the scene file's JSON (tools/scene.h), image paths relative to
// the image's directory; "settings" the command's options that shaped the
// pixels ("output", "size", "samples", "frame", ...).
#pragma once

#include <string>

#include "base/status.h"
#include "tools/lib/files/json.h"
#include "tools/lib/session/session.h"

namespace grazel {

inline constexpr const char* kBakeRecordKey = "grazel.bake";

/// The record of a bake by `command` with `settings` (a JSON object) of the
/// scene `sceneText`, with the versions of the tool and of the session's
/// module.
std::string BakeRecordText(const HostSession& session, const std::string& command,
                           const Json& settings, const std::string& sceneText);

/// Whether `path` names an image (.png or .exr, any case) rather than a
/// scene file.
bool IsImagePath(const std::string& path);

/// What an image records: the command that made it, its settings and the
/// scene's text.
struct BakeRecord {
  std::string command;
  Json settings;
  std::string sceneText;
};

/// The record of the image file `path`; refused when it has none, or one
/// this tool does not read.
base::Expected<BakeRecord> ReadBakeRecord(const std::string& path);

}  // namespace grazel
