// The live editor behind `grazel serve`: one map of one session, changed in
// the order the changes arrive, under one lock, with undo and redo; previews
// and bakes rendered from a copy of the map as it stood when they were asked
// for, outside the lock, so that no change or read waits for a picture; and
// the answers of the JSON API. Knows nothing of HTTP: tools/serve/server.h
// routes requests here and sends the replies as they are. Writes nothing to
// disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lib/session/session.h"

class BitmapMap;

namespace grazel {

/// An answer of the API: HTTP status, content type and body (JSON unless
/// told otherwise: {"error": "..."} for a refusal; none for 204); a download
/// names the file to offer.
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
  /// Memory that images held only by undo and redo steps may take (texels
  /// and PNG bytes; an image shared by several steps, or with the map as it
  /// stands, counts once, and the map's own images not at all): room for
  /// one of the largest (2^26 texels, 1 GiB, and its PNG file). Beyond it
  /// the oldest steps go.
  static constexpr size_t kHistoryImageBytes = size_t{3} << 29;
  /// Largest side of a preview (each panel of the sample view is half its
  /// width) and of a bake.
  static constexpr int kMaxPreviewSide = 2048;
  static constexpr int kMaxBakeSide = 4096;
  /// Longest `edit` of a change.
  static constexpr size_t kMaxEditLength = 64;

  /// Takes `map` of `session` (which must outlive the editor), shown at
  /// time t. Image paths in scenes opened and saved are relative to
  /// `sceneDir`. Renders use `threads` threads (0: one per core). The undo
  /// steps' images take at most `historyImageBytes`.
  Editor(HostSession& session, GrazelMap map, TimeValue t, std::string sceneDir, int threads,
         size_t historyImageBytes = kHistoryImageBytes);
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
  /// The map as a scene file (a download). Uploaded images go in it as
  /// their PNG bytes, so that it opens again here and in the tool.
  EditorReply Scene();
  /// A PNG of the map: view=sample (the sphere and tile of `grazel preview`,
  /// size WxH, default 768x384) or view=tile (`output` baked over the unit
  /// tile, size N or WxH, default 512); quality=coarse renders a quarter of
  /// each side at one sample, quality=full (the default) the whole at four.
  /// A newer preview or a change makes a render in progress stale: it stops
  /// and answers 204 with no body.
  EditorReply Preview(const EditorQuery& query);
  /// `output` baked at `size` (default 1024) with `samples` (default 4) as
  /// format=png or exr (a download), of the map as it stood when asked for:
  /// changes made meanwhile neither wait for it nor stop it. One bake runs
  /// at a time; another asked for meanwhile answers 429.
  EditorReply Bake(const EditorQuery& query);
  // A render that fails answers 503 when memory ran out, 500 otherwise, with
  // one line; the map is untouched.

  // Changes, each applied whole or not at all; every answer carries the
  // state after it ({"state": ...}), and sets their warnings.

  /// {"name": "numScratches", "value": V}: V a number (in the units the
  /// rollup shows), a boolean, [r, g, b] or text as `--set` takes it. Set at
  /// the current frame through the block: ranges hold the value and the
  /// map's set handler may hold it further (both warn). A whole number is
  /// taken as the number it is, whatever its JSON form (2^64 - 1, 1e20,
  /// 400.0): an integer parameter holds it to its range, as `--set` does.
  /// With "edit": TEXT (at most kMaxEditLength characters), a change whose
  /// edit is the edit of the change just before it (nothing else applied in
  /// between) joins that change's undo step, so that one undo takes back
  /// the whole edit.
  EditorReply SetParam(std::string_view body);
  /// Sub-map `slot` ("map1" or "map2"): {"source": "none" | "checker"}, or
  /// the bytes of a PNG file (`isImage`), named `name` in scenes. The same
  /// file uploaded again under the same name shares the image already held;
  /// one image is read at a time, another meanwhile answers 429.
  EditorReply SetMap(std::string_view slot, bool isImage, std::string_view body,
                     std::string_view name);
  /// {"frame": N}: the frame that values are shown, set and rendered at.
  EditorReply SetFrame(std::string_view body);
  /// Replaces the map by the scene file `body`; a refusal names it "the
  /// scene you opened".
  EditorReply OpenScene(std::string_view body);
  /// Takes back the last change (a set, a sub-map, an opened scene), or
  /// makes it again.
  EditorReply Undo();
  EditorReply Redo();

  /// Stops the renders in progress at their next tile and refuses new ones
  /// (503): the server is going. From any thread.
  void Shutdown();

 private:
  /// The map as it stood at a change, updated, for renders to read.
  struct Snapshot;

  /// A copy of the map as it stands: its block, UV generator and sub-maps
  /// cloned as the host clones them (images shared, not copied).
  Expected<GrazelMap> Copy() const;
  /// The snapshot of the map as it stands, made if need be, in `snapshot`;
  /// or the refusal of `what` (a preview, a bake). Under the lock.
  std::optional<EditorReply> Hold(const std::string& what, std::shared_ptr<Snapshot>& snapshot);
  /// Lets go of a render's snapshot under the lock, so that host objects
  /// come and go only there.
  void Release(std::shared_ptr<Snapshot>& snapshot);
  /// The bitmap of the map or of a step that shows the PNG file `png` under
  /// `name`, or null.
  const BitmapMap* HeldImage(std::string_view png, const std::string& name) const;
  /// After a change: keeps `before` as the undo step, drops the redo steps
  /// and then the oldest steps beyond the bounds.
  void Commit(GrazelMap before);
  /// Undo or redo: the map goes to `to`, the last of `from` comes back; a
  /// 409 with `none` where `from` is empty.
  EditorReply Step(std::vector<GrazelMap>& from, std::vector<GrazelMap>& to, const char* none);
  /// The state's version moves on; an edit in progress ends.
  void MarkChanged();
  /// The answer to a change: its warnings and the state after it.
  EditorReply Changed(const std::vector<std::string>& warnings);
  std::string StateJson();

  HostSession& session_;
  std::string sceneDir_;
  int threads_;
  size_t historyImageBytes_;

  std::mutex mutex_;  // guards everything below it
  GrazelMap map_;
  TimeValue time_;
  std::vector<GrazelMap> undo_, redo_;
  std::string edit_;  ///< the edit of the last change, while nothing else followed
  std::shared_ptr<Snapshot> snapshot_;

  // Outside the lock: a render asks them between tiles.
  std::atomic<uint64_t> version_{0};        ///< changes so far, undo and redo included
  std::atomic<uint64_t> previewTicket_{0};  ///< previews asked for so far
  std::atomic<bool> baking_{false};         ///< a bake is running
  std::atomic<bool> decoding_{false};       ///< an uploaded image is being read
  std::atomic<bool> closing_{false};        ///< Shutdown was called
};

}  // namespace grazel
