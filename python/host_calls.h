// The Python module's one door into the host-side library: the plug-in
// module loaded as the tool loads it, maps made through the class
// descriptor, parameters set through the block, bakes, the pattern read back,
// scenes and image files. Plain C++: grazel_module.cpp turns it into Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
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

/// grazel.dlt beside the Python module's own shared object.
std::string PluginBesideModule();

/// The plug-in module, loaded once, and the host's class directory. Maps
/// hold a shared pointer to it, so it goes after the last of them.
class Session {
 public:
  /// Loads the module at `plugin`; throws kFile naming it when it cannot.
  explicit Session(const std::string& plugin);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& Plugin() const { return plugin_; }
  HostSession& Host() { return host_; }

 private:
  std::string plugin_;
  HostSession host_;
};

/// What a parameter holds, as Python gives it back.
struct ParamRead {
  int type = 0;      ///< TYPE_FLOAT, TYPE_INT, TYPE_BOOL or TYPE_RGBA
  ParamValue value;  ///< floats in the units the rollup shows
};

/// One map of a session. Calls may come from several threads: each takes the
/// map's lock, so that an Update never overlaps an evaluation of the map.
class Map {
 public:
  /// A default map, from the class descriptor's Create.
  explicit Map(std::shared_ptr<Session> session);
  /// The map of a scene file, restored as the tool restores it.
  Map(std::shared_ptr<Session> session, const std::string& scenePath);
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map();

  const std::shared_ptr<Session>& Owner() const { return session_; }

  /// The frame that Set, Get and reads of the pattern use.
  int64_t Frame() const { return frame_; }
  void SetFrame(int64_t frame);

  /// Sets `name` (an internal name, or "coords.NAME") from `text` in the
  /// rollup's units at the map's frame, or as a key at `keyFrame`; answers
  /// the warnings of a value held to its range or by the map.
  std::vector<std::string> Set(std::string_view name, std::string_view text);
  std::vector<std::string> Key(std::string_view name, int64_t keyFrame, std::string_view text);
  ParamRead Get(std::string_view name);
  /// The text for a number that reads back to it exactly: a float
  /// parameter in stored units is rounded once to float, one in degrees or
  /// percent keeps the double, as the tool reads each.
  std::string NumberText(std::string_view name, double value);

  /// Sub-map slot 1 or 2: a PNG file, "checker" or "none"; or a copy of
  /// another map of the same session as it stands.
  void SetSubMap(int slot, const std::string& source);
  void SetSubMap(int slot, Map& other);

  /// Bakes each output at `frame` as the tool's render does, with the
  /// samples, bump amount and normal convention of `settings`.
  std::vector<Image> Render(const std::vector<BakeOutput>& outputs, BakeSettings settings,
                            int width, int height, int threads, int64_t frame);
  /// Bakes `settings.output` at `frame` and writes it to `path` (PNG or EXR
  /// by its extension) with the tool's writer; the file appears only once
  /// complete.
  void RenderToFile(const std::string& path, const BakeSettings& settings, int width, int height,
                    int threads, int64_t frame);

  /// out[i] = the pattern's coverage at (u[i], v[i]), the point taken as is,
  /// in runs of points shared out to `threads` threads (0: one per core).
  void Coverage(const float* u, const float* v, float* out, size_t n, int threads);
  /// The table of scratches.
  std::vector<QueryStroke> Strokes();
  /// The parameters as `grazel params --format json` gives them.
  std::string ParamsJson();
  /// Writes the map as a scene file, as `grazel scene save` does.
  void SaveScene(const std::string& path);

 private:
  ParamHandle Find(std::string_view name);
  /// Brings the map to time t unless the last Update still holds there.
  void UpdateTo(TimeValue t);
  void Edited() { valid_.SetEmpty(); }

  std::shared_ptr<Session> session_;  // declared first: outlives the map
  GrazelMap map_;
  std::mutex mutex_;
  int64_t frame_ = 0;
  Interval valid_;  // where the last Update holds; empty after an edit
};

/// The bake output named `name`; throws kValue naming the outputs otherwise.
BakeOutput OutputNamed(std::string_view name);

}  // namespace grazel::python
