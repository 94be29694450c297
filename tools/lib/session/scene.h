// Scene files: the map with everything it references, as JSON, saved and
// restored as the host saves and restores a scene.
//
// The file:
//   {"format": "grazel-scene", "version": 1, "map": OBJECT}
// (version 2 where the scene carries an image in it: see "png" below; a
// reader of version 1 refuses such a file by its version).
// An OBJECT is {"class": ["0xAAAAAAAA", "0xBBBBBBBB"], "className": "...",
// "references": [...]} with one entry per reference of its class, in
// reference order: null for an empty one, a BLOCK for a parameter block, an
// OBJECT for anything else. A checker map adds "color1", "color2" ([r, g,
// b]) and "divisions"; a bitmap map "path", the image's path relative to the
// scene file's directory (or absolute), or, for an image that was never a
// file (an upload to the editor), "path" naming it and "png", the PNG file's
// bytes in base64, from which it is read instead. "className" is for the
// reader and is not checked.
// A BLOCK is {"block": ID, "params": [...]}, one entry per value parameter
// in declaration order: {"id": ID, "name": "internalName", "value": V} or,
// for a parameter with keys, {"id", "name", "keys": [{"time": TICKS,
// "value": V}, ...]} in time order (160 ticks a frame). V is an integer for
// ints and bools, a number for floats (stored units: radians, factors), and
// [r, g, b] for colours. Parameters a file does not list keep their defaults.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/lib/session/session.h"

namespace grazel {

/// The newest format version this tool reads, and writes for a scene that
/// carries an image in it (others are written as version 1, which every
/// reader takes); newer files are refused.
inline constexpr int kSceneVersion = 2;

/// The largest PNG file a scene carries in it.
inline constexpr size_t kSceneMaxImageBytes = size_t{32} << 20;

/// What a scene file may hold. A file beyond any of these is refused,
/// naming the limit, before it costs much time or memory: the size before
/// the file is read, the nesting and count of JSON values while it is
/// parsed, the objects (maps, UV generators) as they are made. The size
/// leaves room for both sub-maps' images carried in it (4/3 of their bytes
/// as base64) and the rest of the scene.
inline constexpr size_t kSceneMaxBytes = size_t{96} << 20;
inline constexpr int kSceneMaxDepth = 64;  ///< arrays and objects within each other
inline constexpr size_t kSceneMaxValues = size_t{1} << 18;
inline constexpr int kSceneMaxObjects = 64;
inline constexpr int kSceneMaxNesting = 8;  ///< objects within objects: a map, its sub-map ...
/// The longest image path a scene may give.
inline constexpr size_t kScenePathBytes = 4096;

/// The scene of `map` as JSON text, for a file at `scenePath`. Throws
/// std::invalid_argument, naming the file, for an image whose file name is
/// not UTF-8 (JSON cannot name it).
std::string SaveScene(const GrazelMap& map, const std::string& scenePath);

/// The text of the scene file at `path`: a regular file of at most
/// kSceneMaxBytes. Anything else is refused by name without waiting (a FIFO
/// would wait for something to write to it), for the tool and Python alike.
base::Expected<std::string> ReadSceneFile(const std::string& path);

/// Restores the map of the scene file at `path` (ReadSceneFile): every object is made by its
/// class descriptor's Create (the classes of the session's directory: the
/// map's from the loaded module, the host's built-in classes), each
/// block is made from its class's descriptor, filled as saved (values go in
/// as they were stored, past the classes' set handlers, as a host restores
/// them; the ranges still hold) and installed with ReplaceReference, as is
/// every object referenced. The map's fields follow at its first Update.
/// On any fault nothing is kept: the failure names the file and every bad
/// field ("'look.json': map.references[1].params[3].value: ...") on one line.
base::Expected<GrazelMap> LoadScene(HostSession& session, const std::string& path);

/// LoadScene of a file at `path` that holds `text`: the reader alone, a
/// function of the text (paths of images are taken relative to `path`'s
/// directory), so that tests and fuzzing need no file.
base::Expected<GrazelMap> ReadScene(HostSession& session, std::string_view text,
                                    const std::string& path);

}  // namespace grazel
