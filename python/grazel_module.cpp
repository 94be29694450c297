// grazel._grazel: the Python binding of the host-side library. Sessions load
// the plug-in module; maps are made through its class descriptor and baked
// into NumPy arrays. Bakes and coverage run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/host_calls.h"

namespace py = pybind11;

namespace grazel::python {
namespace {

// Converts Python arguments to the host-side library's types, calls Session and Map, and wraps the
// results as Python objects. Parameter writes turn the value into text with ValueText, call the
// map, then hand its messages to Warn; reads come back through ReadValue. Bakes first resolve
// names, size, frame and thread count while the GIL is held, then release it around the map call
// alone, so code inside such a scope must not touch Python objects. A HostError thrown on the way
// becomes a Python exception through the translator registered at module start.
void Warn(const std::vector<std::string>& warnings) {
  // PyErr_WarnEx returns nonzero when the caller's warning filter turns the warning into an error;
  // the Python error is then already set and is thrown on, and later warnings are dropped. The Set
  // or Key call has finished by then and nothing here undoes it.
  for (const std::string& w : warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, w.c_str(), 1) != 0) throw py::error_already_set();
}

/// A Python value as the text the tool would be given for it: text as it
/// is, a switch as 0/1, a number or each of a colour's three numbers so that
/// it reads back to exactly that number.
std::string ValueText(Map& map, const std::string& name, const py::handle& value) {
  // Text is tested first because a Python str is also a sequence and would otherwise be split into
  // characters joined by commas.
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  // This must precede the integer test: Python's bool is a subclass of int, so True would
  // otherwise become the text "True" instead of "1".
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "1" : "0";
  // Python's own str writes the integer's digits, so a large value is not rounded through a
  // double.
  if (py::isinstance<py::int_>(value)) return py::str(value).cast<std::string>();
  if (py::isinstance<py::sequence>(value)) {
    std::string text;
    const char* separator = "";
    for (const py::handle item : value.cast<py::sequence>()) {
      // The exchange yields "" for the first item and "," from then on, so ("a", "b", "c") gives
      // "a,b,c" without a trailing comma. An empty sequence gives empty text, and the number of
      // items is not checked here.
      text += std::exchange(separator, ",");
      text += py::isinstance<py::str>(item) ? item.cast<std::string>()
                                            : map.NumberText(name, item.cast<double>());
    }
    return text;
  }
  // A Python float arrives here, being neither text, switch, integer nor sequence. NumberText gets
  // the parameter's name as well as the number.
  if (py::hasattr(value, "__float__")) return map.NumberText(name, value.cast<double>());
  throw py::type_error(name + " takes a number, a switch, a colour (r, g, b) or text, not " +
                       py::str(value.get_type().attr("__name__")).cast<std::string>());
}

py::object ReadValue(const ParamRead& read) {
  // The type tag says which member of the value holds the data. Types without a case are read as
  // the integer member, so a parameter type stored elsewhere needs its own case.
  switch (read.type) {
    case TYPE_FLOAT:
      return py::float_(read.value.f);
    case TYPE_BOOL:
      return py::bool_(read.value.i != 0);
    case TYPE_RGBA:
      return py::make_tuple(read.value.c.r, read.value.c.g, read.value.c.b);
    default:
      return py::int_(read.value.i);
  }
}

/// The image as an H x W x C float32 array that owns its pixels.
py::array_t<float> ToArray(Image&& image) {
  // Moving the pixels into a heap vector gives them an address that outlives this call. Until the
  // capsule exists the unique_ptr owns the vector, so an exception while building the capsule
  // still frees it.
  auto pixels = std::make_unique<std::vector<float>>(std::move(image.pixels));
  float* data = pixels->data();
  const py::capsule owner(pixels.get(),
                          [](void* p) { delete static_cast<std::vector<float>*>(p); });
  pixels.release();  // the capsule owns them now
  const auto c = static_cast<py::ssize_t>(image.channels);
  const auto w = static_cast<py::ssize_t>(image.width);
  const auto h = static_cast<py::ssize_t>(image.height);
  constexpr auto f = static_cast<py::ssize_t>(sizeof(float));
  // Strides are in bytes, with channels interleaved: at width 4 and 3 channels a row is 48 bytes,
  // a pixel 12 and a channel 4. Passing the capsule as base makes the array refer to the pixels
  // without copying and keeps them alive as long as the array.
  return py::array_t<float>({h, w, c}, {w * c * f, c * f, f}, data, owner);
}

std::pair<int, int> SizeOf(const py::object& size) {
  // One integer means a square, so 512 gives {512, 512}. A pair is read as width then height, the
  // reverse of the first two axes of the resulting array.
  if (py::isinstance<py::int_>(size)) {
    const int side = size.cast<int>();
    return {side, side};
  }
  return size.cast<std::pair<int, int>>();
}

// None becomes 0, the value handed to the map when the caller names no thread count.
int ThreadsOf(const py::object& threads) { return threads.is_none() ? 0 : threads.cast<int>(); }

int64_t FrameOf(const Map& map, const py::object& time) {
  return time.is_none() ? map.Frame() : time.cast<int64_t>();
}

std::string PathOf(const py::object& path) {
  // os.fspath accepts text and path objects such as pathlib.Path, and raises TypeError for objects
  // that are neither.
  return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

/// The bake's settings but for its output: "opengl" normal maps have green
/// up the tile, "directx" down.
BakeSettings SettingsOf(int samples, float bumpAmount, const std::string& convention) {
  // Checked before any bake starts; the kValue fault reaches Python as a ValueError. The output
  // field is left for the caller: Render passes its outputs separately, and render_file fills it
  // in.
  if (convention != "opengl" && convention != "directx")
    throw HostError(Fault::kValue,
                    "the normal convention is opengl or directx, not '" + convention + "'");
  BakeSettings settings;
  settings.samples = samples;
  settings.bumpAmount = bumpAmount;
  settings.flipGreen = convention == "directx";
  return settings;
}

py::object Render(Map& map, const py::object& output, const py::object& size, int samples,
                  const py::object& time, const py::object& threads, float bumpAmount,
                  const std::string& convention) {
  // Remembered because it decides the shape of the answer: a plain string returns one array, while
  // a list returns a dict, even when it has one name.
  const bool one = py::isinstance<py::str>(output);
  std::vector<std::string> names;
  if (one)
    names.push_back(output.cast<std::string>());
  else
    names = output.cast<std::vector<std::string>>();
  std::vector<BakeOutput> outputs;
  for (const std::string& name : names) outputs.push_back(OutputNamed(name));
  const BakeSettings settings = SettingsOf(samples, bumpAmount, convention);
  const auto [width, height] = SizeOf(size);
  const int64_t frame = FrameOf(map, time);
  const int n = ThreadsOf(threads);
  std::vector<Image> images;
  {
    // The GIL is taken back when this block ends, also on an exception, so ToArray and the dict
    // below run with it held. Names and settings were converted beforehand for the same reason.
    py::gil_scoped_release unlocked;
    images = map.Render(outputs, settings, width, height, n, frame);
  }
  if (one) return ToArray(std::move(images[0]));
  // Images are matched to names by position. A name listed twice leaves one entry, since the later
  // image replaces the earlier under the same key.
  py::dict arrays;
  for (size_t i = 0; i < names.size(); ++i)
    arrays[py::str(names[i])] = ToArray(std::move(images[i]));
  return arrays;
}

py::array_t<float> Coverage(Map& map, const py::object& u, const py::object& v,
                            const py::object& threads) {
  const py::module_ np = py::module_::import("numpy");
  // Broadcasting gives both inputs one shape: u of shape (3, 1) and v of shape (1, 4) both become
  // (3, 4), which is 12 points. Shapes that do not broadcast raise NumPy's own error.
  const py::tuple pair = np.attr("broadcast_arrays")(np.attr("asarray")(u, "float32"),
                                                     np.attr("asarray")(v, "float32"));
  // A broadcast array can be a view that repeats elements through zero strides. Asking for C order
  // yields contiguous data, which the plain pointers and the single count n below depend on.
  const auto us = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(pair[0]);
  const auto vs = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(pair[1]);
  if (!us || !vs) throw py::error_already_set();
  std::vector<py::ssize_t> shape(us.shape(), us.shape() + us.ndim());
  // Newly allocated, so it cannot overlap u or v, and laid out in the same C order, so point i of
  // the inputs matches element i of the result.
  py::array_t<float> out(shape);
  const float* pu = us.data();
  const float* pv = vs.data();
  float* po = out.mutable_data();
  const auto n = static_cast<size_t>(us.size());
  const int threadCount = ThreadsOf(threads);
  {
    // us, vs and out hold references to their arrays throughout this scope, so the raw pointers
    // stay valid while other Python threads run.
    py::gil_scoped_release unlocked;
    map.Coverage(pu, pv, po, n, threadCount);
  }
  return out;
}

/// The table of scratches with the columns of `grazel strokes`.
py::array Strokes(Map& map) {
  const py::module_ np = py::module_::import("numpy");
  py::list fields;
  fields.append(py::make_tuple("index", "<i4"));
  for (const char* name : {"start_x", "start_y", "end_x", "end_y", "halfWidth", "depth",
                           "box_min_x", "box_min_y", "box_max_x", "box_max_y"})
    fields.append(py::make_tuple(name, "<f4"));
  std::vector<QueryStroke> strokes;
  {
    py::gil_scoped_release unlocked;
    strokes = map.Strokes();
  }
  // The dtype is built without alignment, so its columns are packed in list order: 4 bytes of
  // index plus 10 floats of 4 bytes make 44 bytes a row.
  py::array table = np.attr("zeros")(strokes.size(), np.attr("dtype")(fields));
  struct Row {
    int32_t index;
    float values[10];
  };
  // Rows are written straight into NumPy's memory, so Row must match the dtype's size exactly. A
  // new column has to be added to the field list, to Row and to the initializer below, in the same
  // position.
  static_assert(sizeof(Row) == 44);
  auto* rows = static_cast<Row*>(table.mutable_data());
  for (size_t i = 0; i < strokes.size(); ++i) {
    const QueryStroke& s = strokes[i];
    rows[i] = Row{static_cast<int32_t>(i),
                  {s.start.x, s.start.y, s.end.x, s.end.y, s.halfWidth, s.depth, s.box.min.x,
                   s.box.min.y, s.box.max.x, s.box.max.y}};
  }
  return table;
}

void SetSubMap(Map& map, int slot, const py::object& source) {
  if (source.is_none()) return map.SetSubMap(slot, std::string("none"));
  // Tested before the path case because os.fspath would raise TypeError for a Map. Text such as
  // 'checker' passes through fspath unchanged and is told from a file name by the map, not here.
  if (py::isinstance<Map>(source)) return map.SetSubMap(slot, source.cast<Map&>());
  map.SetSubMap(slot, PathOf(source));
}

}  // namespace
}  // namespace grazel::python

PYBIND11_MODULE(_grazel, m) {
  using namespace grazel;
  using namespace grazel::python;
  m.doc() = "The Grazel texture map through the host's plug-in interface.";

  // Only HostError is handled: kName becomes KeyError, kValue ValueError and the other faults
  // OSError. Any other exception leaves the lambda again, which lets pybind11 try its remaining
  // translators.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const HostError& e) {
      PyObject* type = e.fault() == Fault::kName    ? PyExc_KeyError
                       : e.fault() == Fault::kValue ? PyExc_ValueError
                                                    : PyExc_OSError;
      PyErr_SetString(type, e.what());
    }
  });

  py::tuple outputs(std::size(kBakeOutputNames));
  // Filled from the C++ name table, so the tuple Python sees keeps that table's order and length.
  for (size_t i = 0; i < std::size(kBakeOutputNames); ++i)
    outputs[i] = py::str(std::string(kBakeOutputNames[i]));
  m.attr("OUTPUTS") = outputs;
  m.def("_host_allocations", &HostAllocations,
        "Host objects alive in the process: for tests of lifetimes.");

  // The shared_ptr holder is required: new_map and load_scene take the session as a shared_ptr and
  // pass it to Map, so Python and the maps share one count.
  py::class_<Session, std::shared_ptr<Session>>(m, "Session",
                                                "The plug-in module, loaded once, and the host's "
                                                "classes. Maps keep their session alive.")
      .def(py::init([](const py::object& plugin) {
             return std::make_shared<Session>(plugin.is_none() ? PluginBesideModule()
                                                               : PathOf(plugin));
           }),
           py::arg("plugin") = py::none(),
           "Loads the plug-in module (default: grazel.dlt beside this package) as the host "
           "loads it.")
      .def_property_readonly("plugin", &Session::Plugin, "The module's path.")
      .def(
          "new_map", [](const std::shared_ptr<Session>& s) { return std::make_unique<Map>(s); },
          "A new map with the defaults, from the class descriptor.")
      .def(
          "load_scene",
          [](const std::shared_ptr<Session>& s, const py::object& path) {
            return std::make_unique<Map>(s, PathOf(path));
          },
          py::arg("path"), "The map of a scene file (grazel scene save).");

  // With the default holder Python is the sole owner of each map, which fits the unique_ptr that
  // new_map and load_scene return.
  py::class_<Map>(m, "Map", "A Grazel map of a session.")
      .def_property_readonly("session", &Map::Owner)
      .def_property("time", &Map::Frame, &Map::SetFrame,
                    "The frame that set, get, coverage, strokes and params use, and render by "
                    "default.")
      .def(
          "set",
          [](Map& map, const std::string& name, const py::object& value) {
            Warn(map.Set(name, ValueText(map, name, value)));
          },
          py::arg("name"), py::arg("value"),
          "Sets a parameter at the map's time, in the units its rollup shows (degrees, "
          "percent, on/off, (r, g, b)); text is read as the tool reads --set.")
      .def("__setitem__",
           [](Map& map, const std::string& name, const py::object& value) {
             Warn(map.Set(name, ValueText(map, name, value)));
           })
      .def(
          "get", [](Map& map, const std::string& name) { return ReadValue(map.Get(name)); },
          py::arg("name"), "A parameter's value at the map's time, in its rollup's units.")
      .def("__getitem__",
           [](Map& map, const std::string& name) { return ReadValue(map.Get(name)); })
      .def(
          "key",
          [](Map& map, const std::string& name, int64_t frame, const py::object& value) {
            // The key goes to the given frame, and the map's current time is not changed here.
            Warn(map.Key(name, frame, ValueText(map, name, value)));
          },
          py::arg("name"), py::arg("frame"), py::arg("value"),
          "Sets a key on an animatable parameter at `frame`.")
      .def("set_map", &SetSubMap, py::arg("slot"), py::arg("source"),
           "Sub-map 1 or 2: a PNG file, 'checker', None, or a copy of another map as it stands.")
      .def("render", &Render, py::arg("output") = "color", py::arg("size") = 1024,
           py::arg("samples") = 4, py::arg("time") = py::none(), py::arg("threads") = py::none(),
           py::arg("bump_amount") = 1.0f, py::arg("normal_convention") = "opengl",
           "Bakes the unit tile as `grazel render` does: an H x W x C float32 array, or for a "
           "list of outputs a dict of them.")
      .def(
          "render_file",
          [](Map& map, const py::object& path, const std::string& output, const py::object& size,
             int samples, const py::object& time, const py::object& threads, float bumpAmount,
             const std::string& convention) {
            const std::string file = PathOf(path);
            BakeSettings settings = SettingsOf(samples, bumpAmount, convention);
            settings.output = OutputNamed(output);
            const auto [width, height] = SizeOf(size);
            const int64_t frame = FrameOf(map, time);
            const int n = ThreadsOf(threads);
            // Declared last, so it is destroyed first and the GIL is back before the other locals
            // go. Every conversion of a Python argument must stay above this line.
            py::gil_scoped_release unlocked;
            map.RenderToFile(file, settings, width, height, n, frame);
          },
          py::arg("path"), py::arg("output") = "color", py::arg("size") = 1024,
          py::arg("samples") = 4, py::arg("time") = py::none(), py::arg("threads") = py::none(),
          py::arg("bump_amount") = 1.0f, py::arg("normal_convention") = "opengl",
          "Bakes to a PNG or EXR file, the same bytes as `grazel render --out`; the file "
          "appears only once complete.")
      .def("coverage", &Coverage, py::arg("u"), py::arg("v"), py::arg("threads") = py::none(),
           "The pattern's coverage at UV points (arrays of any shape, broadcast together), the "
           "points taken as they are.")
      .def("strokes", &Strokes, "The table of scratches, with the columns of `grazel strokes`.")
      .def(
          "params",
          [](Map& map) { return py::module_::import("json").attr("loads")(map.ParamsJson()); },
          "The parameters as `grazel params --format json` lists them.")
      .def(
          "save_scene", [](Map& map, const py::object& path) { map.SaveScene(PathOf(path)); },
          py::arg("path"), "Writes the map as a scene file, as `grazel scene save` does.");
}
