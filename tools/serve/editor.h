// The live editor behind `grazel serve`: one map of one session, changed in
// the order the changes arrive, under one lock, with undo and redo; previews
// and bakes rendered from the state of the moment, a render in progress
// giving way to a newer request; and the answers of the JSON API. Knows
// nothing of HTTP: tools/editor_server.h routes requests here and sends the
// replies as they are. Writes nothing to disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/session/session.h"

namespace grazel {

/// An answer of the API: HTTP status, content type and body (JSON unless
/// told otherwise: {"error": "..."} for a refusal); a download names the file
/// to offer.
struct EditorReply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  std::string filename;
};

/// The query of a request, name to value.
using EditorQuery = std::multimap<std::string, std::string>;

class Editor {
 public:
  /// Undo steps kept; the oldest go first.
  static constexpr size_t kUndoDepth = 64;
  /// Largest side of a preview (each panel of the sample view is half its
  /// width) and of a bake.
  static constexpr int kMaxPreviewSide = 2048;
  static constexpr int kMaxBakeSide = 4096;

  /// Takes `map` of `session` (which must outlive the editor), shown at
  /// time t. Image paths in scenes opened and saved are relative to
  /// `sceneDir`. Renders use `threads` threads (0: one per core).
  Editor(HostSession& session, GrazelMap map, TimeValue t, std::string sceneDir, int threads);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  ~Editor();

  // Reads.

  /// Every parameter of the map and its UV generator at the current frame:
  /// value stored and as shown, range and spinner step in shown units; the
  /// sub-maps, the frame, the change count and what undo and redo can do.
  EditorReply State();
  /// The rollups as the material editor lays them out from the modules'
  /// dialog templates, each control naming its parameter.
  EditorReply Layout();
  /// The map as a scene file (a download).
  EditorReply Scene();
  /// A PNG of the map: view=sample (the sphere and tile of `grazel preview`,
  /// size WxH, default 768x384) or view=tile (`output` baked over the unit
  /// tile, size N or WxH, default 512); quality=coarse renders a quarter of
  /// each side at one sample, quality=full (the default) the whole at four.
  /// A newer preview or a change makes a render in progress stale: it stops
  /// and answers 409.
  EditorReply Preview(const EditorQuery& query);
  /// `output` baked at `size` (default 1024) with `samples` (default 4) as
  /// format=png or exr (a download). A change makes it stale (409).
  EditorReply Bake(const EditorQuery& query);

  // Changes, each applied whole or not at all; every answer carries the
  // state after it ({"state": ...}), and sets their warnings.

  /// {"name": "numScratches", "value": V}: V a number (in the units the
  /// rollup shows), a boolean, [r, g, b] or text as `--set` takes it. Set at
  /// the current frame through the block: ranges hold the value and the
  /// map's set handler may hold it further (both warn).
  EditorReply SetParam(std::string_view body);
  /// Sub-map `slot` ("map1" or "map2"): {"source": "none" | "checker"}, or
  /// the bytes of a PNG file (`isImage`), named `name` in scenes.
  EditorReply SetMap(std::string_view slot, bool isImage, std::string_view body,
                     std::string_view name);
  /// {"frame": N}: the frame that values are shown, set and rendered at.
  EditorReply SetFrame(std::string_view body);
  /// Replaces the map by the scene file `body`.
  EditorReply OpenScene(std::string_view body);
  /// Takes back the last change (a set, a sub-map, an opened scene), or
  /// makes it again.
  EditorReply Undo();
  EditorReply Redo();

 private:
  /// A copy of the map as it stands, for undo: its block, UV generator and
  /// sub-maps cloned as the host clones them.
  Expected<GrazelMap> Copy() const;
  /// After a change: keeps `before` as the undo step, drops the redo steps.
  void Commit(GrazelMap before);
  /// Undo or redo: the map goes to `to`, the last of `from` comes back; a
  /// 409 with `none` where `from` is empty.
  EditorReply Step(std::vector<GrazelMap>& from, std::vector<GrazelMap>& to, const char* none);
  /// The map must be updated again, and the state's version moves on.
  void MarkChanged();
  /// The answer to a change: its warnings and the state after it.
  EditorReply Changed(const std::vector<std::string>& warnings);
  std::string StateJson();
  void UpdateMap();
  /// Whether the render begun with `ticket` has been overtaken.
  bool Stale(uint64_t ticket) const;

  HostSession& session_;
  std::string sceneDir_;
  int threads_;

  std::mutex mutex_;  // guards everything below it
  GrazelMap map_;
  TimeValue time_;
  uint64_t version_ = 0;  ///< changes so far, undo and redo included
  bool updated_ = false;  ///< the map is updated to time_ and its block
  std::vector<GrazelMap> undo_, redo_;

  // Outside the lock: a render asks them between tiles.
  std::atomic<uint64_t> previewTicket_{0};  ///< previews asked for so far
  std::atomic<int> changesWaiting_{0};      ///< changes queued behind the lock
};

}  // namespace grazel
