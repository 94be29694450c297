// The Python module's one door into the host-side library: the plug-in
// module loaded as the tool loads it, maps made through the class
// descriptor, parameters set through the block, bakes, the pattern read back,
// scenes and image files. Plain C++: grazel_module.cpp turns it into Python.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/grazel_query.h"
#include "tools/lib/bake/bake.h"
#include "tools/lib/session/params.h"
#include "tools/lib/session/session.h"

namespace grazel::python {

/// What kind of input a failure is about, so that Python raises the
/// exception it expects: a bad name (KeyError), a bad value (ValueError), a
/// file that cannot be read or written (OSError).
enum class Fault { kName, kValue, kFile };

/// A failure with the tool's one-line message.
class HostError : public std::runtime_error {
 public:
  HostError(Fault fault, const std::string& message) : std::runtime_error(message), fault_(fault) {}
  Fault fault() const { return fault_; }

 private:
  Fault fault_;
};

/// Host objects alive in this process (the stand-in's count), for tests
/// that check that nothing is left once maps and sessions go.
long HostAllocations();

/// grazel.dlt beside the Python module's own shared object, by its whole
/// path.
std::string PluginBesideModule();

/// The plug-in module, loaded once in the process, and the host's class
/// directory. Every session of one module file is the same object: maps
/// hold a shared pointer to it, so it unloads after the last of them and of
/// its sessions.
class Session {
 public:
  /// The session of the module at `plugin`: the one already loaded from
  /// that file (by its identity, whatever the path names it), or else one
  /// loaded now from its whole path; throws kFile naming it when it cannot
  /// be loaded.
  static std::shared_ptr<Session> Open(const std::string& plugin);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Plugin() const { return plugin_; }
  HostSession& Host() { return host_; }
  /// A map with the class's defaults, for telling what another has changed.
  const GrazelMap& Defaults() const { return *defaults_; }

 private:
  struct FileId {
    uint64_t device = 0, inode = 0;
    auto operator<=>(const FileId&) const = default;
  };
  class Registry;
  Session(const std::string& plugin, FileId id);

  std::string plugin_;
  FileId id_;
  HostSession host_;
  std::optional<GrazelMap> defaults_;  // after the module: goes before it
};

/// What a parameter holds, as Python gives it back.
struct ParamRead {
  int type = 0;      ///< TYPE_FLOAT, TYPE_INT, TYPE_BOOL or TYPE_RGBA
  ParamValue value;  ///< floats in the units the rollup shows
};

/// A value as a caller gives it: parts joined by commas (one for a number,
/// a switch or text, three for a colour), each either text read as the tool
/// reads --set, or a number, which becomes the text that reads back to
/// exactly that number (a float parameter in stored units rounded once to
/// float, one in degrees or percent keeping the double).
using ValuePart = std::variant<std::string, double>;
using GivenValue = std::vector<ValuePart>;

/// A parameter that differs from the class's defaults: its value at the
/// map's time, and whether it has keys.
struct ChangedParam {
  std::string name;
  ParamRead read;
  bool keyed = false;
};

/// A bake as a caller asks for it, checked by the calls that take it:
/// sides from 1 to 16384, samples from 1 to 1024, a bump amount within
/// 1e6, "opengl" or "directx", threads from 0 (one per core) to 4096, a
/// frame on the host's time line.
struct BakeRequest {
  int64_t width = 1024, height = 1024;
  int64_t samples = 4;
  double bumpAmount = 1.0;
  std::string convention = "opengl";  ///< of normal maps: green up the tile, or down
  int64_t threads = 0;
  int64_t frame = 0;
};

/// Called now and then on the thread that made a long call (render,
/// render to a file, coverage), between its pieces (tiles, runs of points),
/// to hear of a wish to stop: when it throws, the call stops at once,
/// leaving nothing written, and the exception reaches its caller.
using Checkpoint = std::function<void()>;

/// Refuses threads beyond 0 (one per core) to 4096, naming the count.
void CheckThreads(int64_t threads);

/// One map of a session. Calls may come from several threads: each takes the
/// map's lock, so that an Update never overlaps an evaluation of the map.
class Map {
 public:
  /// A default map, from the class descriptor's Create.
  explicit Map(std::shared_ptr<Session> session);
  /// The map of a scene file, restored as the tool restores it.
  Map(std::shared_ptr<Session> session, const std::string& scenePath);
  /// The map of SceneText() at `frame`, for pickles; kValue when the text
  /// is no scene of this module.
  static std::unique_ptr<Map> FromSceneText(std::shared_ptr<Session> session, std::string_view text,
                                            int64_t frame);
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map();

  const std::shared_ptr<Session>& Owner() const { return session_; }

  /// The frame that Set, Get and reads of the pattern use.
  int64_t Frame() const { return frame_.load(); }
  void SetFrame(int64_t frame);

  /// Sets `name` (an internal name, or "coords.NAME") to `value` in the
  /// rollup's units at the map's frame, or as a key at `keyFrame`; answers
  /// the warnings of a value held to its range or by the map.
  std::vector<std::string> Set(std::string_view name, const GivenValue& value);
  std::vector<std::string> Key(std::string_view name, int64_t keyFrame, const GivenValue& value);
  /// Sets each of `values` (a name, or NAME@FRAME for a key at that frame)
  /// as the tool sets the --set and --key options of one command, all read
  /// before any is set (ApplyTogether): of one parameter at one time the
  /// last wins, and a min/max pair is set in the order that holds neither
  /// against the old value. Nothing is set when one is refused.
  std::vector<std::string> SetTogether(
      const std::vector<std::pair<std::string, GivenValue>>& values);
  ParamRead Get(std::string_view name);
  /// The value parameters that differ from the defaults, in the order
  /// ParamNames gives them, and what the sub-map slots hold that are not
  /// empty, as "map1" -> ReferenceText.
  std::vector<ChangedParam> Changed();
  std::vector<std::pair<std::string, std::string>> SubMaps();

  /// Sub-map slot 1 or 2: a PNG file, "checker" or "none"; or a copy of
  /// another map of the same session as it stands.
  void SetSubMap(int64_t slot, const std::string& source);
  void SetSubMap(int64_t slot, Map& other);

  /// Bakes each output as the tool's render does; at least one (kValue otherwise).
  std::vector<Image> Render(const std::vector<BakeOutput>& outputs, const BakeRequest& request,
                            const Checkpoint& checkpoint = {});
  /// Bakes `output` and writes it to `path` (PNG or EXR by its extension)
  /// with the tool's writer; the file appears only once complete.
  void RenderToFile(const std::string& path, BakeOutput output, const BakeRequest& request,
                    const Checkpoint& checkpoint = {});

  /// out[i] = the pattern's coverage at (u[i], v[i]), the point taken as is,
  /// in runs of points shared out to `threads` threads (0: one per core).
  void Coverage(const float* u, const float* v, float* out, size_t n, int64_t threads,
                const Checkpoint& checkpoint = {});
  /// The table of scratches.
  std::vector<QueryStroke> Strokes();
  /// The parameters as `grazel params --format json` gives them.
  std::string ParamsJson();
  /// Writes the map as a scene file, as `grazel scene save` does.
  void SaveScene(const std::string& path);
  /// The map's scene, its images by absolute path, for FromSceneText.
  std::string SceneText();

 private:
  Map(std::shared_ptr<Session> session, GrazelMap map);
  ParamHandle Find(std::string_view name);
  /// `value` for `name` at the map's frame, or as a key at `keyFrame`, read
  /// and checked; nothing is set.
  PendingSet Read(std::string_view name, std::optional<int64_t> keyFrame, const GivenValue& value);
  /// Sets what Read read, together; its warnings.
  std::vector<std::string> Apply(std::vector<PendingSet> sets);
  /// The text for `value` as the parameter `p` reads it.
  std::string TextOf(const ParamHandle& p, const GivenValue& value);
  /// Brings the map to time t unless the last Update still holds there.
  void UpdateTo(TimeValue t);
  void Edited() { valid_.SetEmpty(); }

  std::shared_ptr<Session> session_;  // declared first: outlives the map
  GrazelMap map_;
  std::mutex mutex_;
  std::atomic<int64_t> frame_{0};
  Interval valid_;  // where the last Update holds; empty after an edit
};

/// The bake output named `name`; throws kValue naming the outputs otherwise.
BakeOutput OutputNamed(std::string_view name);

}  // namespace grazel::python
