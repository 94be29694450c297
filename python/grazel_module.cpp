// grazel._grazel: the Python binding of the host-side library. Sessions load
// the plug-in module; maps are made through its class descriptor and baked
// into NumPy arrays.
//
// Python's arguments are taken here, each by what it is (an integer of
// Python or NumPy, a number, text, a path), so that a wrong type is a
// TypeError and a bad value a ValueError, one line naming the argument.
// Every call that can wait for a map (another thread may hold it) or that
// takes long runs without the GIL; the long ones (bakes, coverage) take it
// back now and then to hear signals, and stop with what the handler raised.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/host_calls.h"
#include "tools/lib/session/version.h"

namespace py = pybind11;

namespace grazel::python {
namespace {

// ---- Arguments ----------------------------------------------------------------

std::string TypeName(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void Refuse(const std::string& name, const std::string& takes,
                         const py::handle& value) {
  throw py::type_error(name + " takes " + takes + ", not " + TypeName(value));
}

/// A switch of Python or NumPy.
bool IsBool(const py::handle& value) {
  return PyBool_Check(value.ptr()) ||
         py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

/// An integer of Python or NumPy (anything that is an index) but a switch.
std::optional<py::int_> AsInteger(const py::handle& value) {
  if (IsBool(value) || !PyIndex_Check(value.ptr())) return std::nullopt;
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) {
    // An array of more than one value, or of floats, is no index.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::int_>(index);
}

int64_t Integer(const py::handle& value, const std::string& name,
                const std::string& takes = "an integer") {
  const std::optional<py::int_> integer = AsInteger(value);
  if (!integer) Refuse(name, takes, value);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(integer->ptr(), &overflow);
  if (overflow != 0)
    throw py::value_error(name +
                          " is out of range: " + py::str(integer->ptr()).cast<std::string>());
  return n;
}

/// A number of Python or NumPy (anything with __float__ or __index__) but a
/// switch.
std::optional<double> AsNumber(const py::handle& value) {
  if (IsBool(value) || py::isinstance<py::str>(value)) return std::nullopt;
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  return number;
}

double Number(const py::handle& value, const std::string& name) {
  const std::optional<double> number = AsNumber(value);
  if (!number) Refuse(name, "a number", value);
  return *number;
}

/// A str as UTF-8; a ValueError naming the argument for one that UTF-8
/// cannot hold (a lone surrogate).
std::string Utf8(const py::handle& text, const std::string& name) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (!data) {
    PyErr_Clear();
    throw py::value_error(name +
                          " takes text that UTF-8 can encode, not text with a lone "
                          "surrogate");
  }
  return std::string(data, static_cast<size_t>(size));
}

std::string Text(const py::handle& value, const std::string& name) {
  if (!py::isinstance<py::str>(value)) Refuse(name, "text (a str)", value);
  return Utf8(value, name);
}

/// A file name: text, bytes or a path object, as the file system names it
/// (os.fsencode: a name that is not UTF-8, as os.listdir gives it, is the
/// bytes it stands for).
std::string PathOf(const py::handle& value, const std::string& name,
                   const std::string& takes = "a file name (str or os.PathLike)") {
  try {
    return py::module_::import("os").attr("fsencode")(value).cast<std::string>();
  } catch (const py::error_already_set& e) {
    if (e.matches(PyExc_UnicodeError))
      throw py::value_error(name +
                            " takes a file name that the file system can encode, not "
                            "text with a lone surrogate");
    if (!e.matches(PyExc_TypeError)) throw;
  }
  Refuse(name, takes, value);
}

/// A file name of the library's as Python names files (os.fsdecode).
py::object PathObject(const std::string& path) {
  return py::module_::import("os").attr("fsdecode")(py::bytes(path));
}

/// Text of the library's that may quote a file name in no UTF-8, as a str:
/// such bytes escaped.
py::str Shown(const std::string& text) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

/// A value that holds items one by one, as a size, outputs or a colour may:
/// a sequence but text or bytes.
bool IsSequence(const py::handle& value) {
  return py::isinstance<py::sequence>(value) && !py::isinstance<py::str>(value) &&
         !py::isinstance<py::bytes>(value) && !PyByteArray_Check(value.ptr());
}

int64_t ThreadsOf(const py::handle& threads) {
  return threads.is_none() ? 0 : Integer(threads, "threads", "an integer or None");
}

/// A Python value as parts of the text the tool would be given for it:
/// text as it is, a switch as 0/1, an integer in full, any other number or
/// each of a colour's three as a number.
GivenValue ValueOf(const std::string& name, const py::handle& value) {
  const auto part = [&](const py::handle& item) -> ValuePart {
    if (py::isinstance<py::str>(item)) return Utf8(item, name);
    if (IsBool(item)) return std::string(PyObject_IsTrue(item.ptr()) ? "1" : "0");
    if (const std::optional<py::int_> integer = AsInteger(item))
      return py::str(integer->ptr()).cast<std::string>();
    if (const std::optional<double> number = AsNumber(item)) return *number;
    Refuse(name, "a number, a switch, a colour (r, g, b) or text", item);
  };
  if (py::isinstance<py::bytes>(value) || PyByteArray_Check(value.ptr()))
    Refuse(name, "a number, a switch, a colour (r, g, b) or text", value);
  if (!IsSequence(value)) return {part(value)};
  GivenValue parts;
  for (const py::handle item : value.cast<py::sequence>()) parts.push_back(part(item));
  return parts;
}

/// size: a side for a square, or (width, height).
std::pair<int64_t, int64_t> SizeOf(const py::handle& size) {
  if (AsInteger(size)) {
    const int64_t side = Integer(size, "size");
    return {side, side};
  }
  if (!IsSequence(size)) Refuse("size", "an integer or (width, height)", size);
  const auto sides = size.cast<py::sequence>();
  if (sides.size() != 2)
    throw py::value_error("size takes an integer or (width, height), not " +
                          std::to_string(sides.size()) +
                          (sides.size() == 1 ? " value" : " values"));
  const std::string takes = "(width, height) of integers";
  return {Integer(sides[0], "size", takes), Integer(sides[1], "size", takes)};
}

/// output: one output's name, or a list of them.
std::vector<BakeOutput> OutputsOf(const py::handle& output) {
  const std::string takes = "an output's name or a list of them";
  if (py::isinstance<py::str>(output)) return {OutputNamed(Utf8(output, "output"))};
  if (!IsSequence(output)) Refuse("output", takes, output);
  std::vector<BakeOutput> outputs;
  for (const py::handle name : output.cast<py::sequence>()) {
    if (!py::isinstance<py::str>(name)) Refuse("output", takes, name);
    outputs.push_back(OutputNamed(Utf8(name, "output")));
  }
  return outputs;
}

BakeRequest RequestOf(const Map& map, const py::handle& size, const py::handle& samples,
                      const py::handle& time, const py::handle& threads,
                      const py::handle& bumpAmount, const py::handle& convention) {
  BakeRequest request;
  std::tie(request.width, request.height) = SizeOf(size);
  request.samples = Integer(samples, "samples");
  request.frame = time.is_none() ? map.Frame() : Integer(time, "time", "an integer frame or None");
  request.threads = ThreadsOf(threads);
  request.bumpAmount = Number(bumpAmount, "bump_amount");
  request.convention = Text(convention, "normal_convention");
  return request;
}

// ---- Calls ------------------------------------------------------------------

/// `call()` with the GIL let go, for a call that may wait for a map or
/// take long; it must touch no Python object.
template <typename Call>
auto WithoutGil(Call&& call) {
  const py::gil_scoped_release unlocked;
  return call();
}

/// The checkpoint of a long call: now and then (at most every 20 ms) it
/// takes the GIL back to run Python's signal handlers, and raises what a
/// handler raised (KeyboardInterrupt for Ctrl-C), which stops the call.
/// Handlers run on the main thread only: a call on another thread is told
/// of nothing and goes on.
Checkpoint SignalCheck() {
  using Clock = std::chrono::steady_clock;
  return [next = Clock::time_point()]() mutable {
    const Clock::time_point now = Clock::now();
    if (now < next) return;
    next = now + std::chrono::milliseconds(20);
    const py::gil_scoped_acquire locked;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  };
}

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

py::object Render(Map& map, const py::object& output, const py::object& size,
                  const py::object& samples, const py::object& time, const py::object& threads,
                  const py::object& bumpAmount, const py::object& convention) {
  const std::vector<BakeOutput> outputs = OutputsOf(output);
  const BakeRequest request = RequestOf(map, size, samples, time, threads, bumpAmount, convention);
  const Checkpoint check = SignalCheck();
  std::vector<Image> images = WithoutGil([&] { return map.Render(outputs, request, check); });
  if (py::isinstance<py::str>(output)) return ToArray(std::move(images[0]));
  py::dict arrays;
  for (size_t i = 0; i < outputs.size(); ++i)
    arrays[py::str(std::string(BakeOutputName(outputs[i])))] = ToArray(std::move(images[i]));
  return arrays;
}

void RenderFile(Map& map, const py::object& path, const py::object& output, const py::object& size,
                const py::object& samples, const py::object& time, const py::object& threads,
                const py::object& bumpAmount, const py::object& convention) {
  const std::string file = PathOf(path, "path");
  const BakeOutput one = OutputNamed(Text(output, "output"));
  const BakeRequest request = RequestOf(map, size, samples, time, threads, bumpAmount, convention);
  const Checkpoint check = SignalCheck();
  WithoutGil([&] { map.RenderToFile(file, one, request, check); });
}

/// Points as a float32 array, refused naming the argument.
py::object Points(const py::module_& np, const py::object& points, const std::string& name) {
  if (points.is_none()) Refuse(name, "an array of numbers", points);
  try {
    return np.attr("asarray")(points, "float32");
  } catch (const py::error_already_set& e) {
    // NumPy's kind of error kept: a wrong type is a TypeError, a bad value
    // (text that is no number, ragged lists) a ValueError.
    const std::string why = name + " takes an array of numbers: " + std::string(py::str(e.value()));
    if (e.matches(PyExc_TypeError)) throw py::type_error(why);
    if (e.matches(PyExc_ValueError)) throw py::value_error(why);
    throw;
  }
}

py::array_t<float> Coverage(Map& map, const py::object& u, const py::object& v,
                            const py::object& threads) {
  const int64_t threadCount = ThreadsOf(threads);
  const py::module_ np = py::module_::import("numpy");
  py::tuple pair;
  try {
    pair = np.attr("broadcast_arrays")(Points(np, u, "u"), Points(np, v, "v"));
  } catch (const py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    throw py::value_error("u and v do not broadcast together: " + std::string(py::str(e.value())));
  }
  // Contiguous copies where they are not (broadcast inputs are not), by
  // NumPy, so that one too large is its MemoryError.
  using Floats = py::array_t<float, py::array::c_style>;
  const auto us = Floats::ensure(np.attr("ascontiguousarray")(pair[0]));
  const auto vs = Floats::ensure(np.attr("ascontiguousarray")(pair[1]));
  if (!us || !vs) throw py::value_error("u and v take arrays of numbers");
  py::array_t<float> out(std::vector<py::ssize_t>(us.shape(), us.shape() + us.ndim()));
  const float* pu = us.data();
  const float* pv = vs.data();
  float* po = out.mutable_data();
  const auto n = static_cast<size_t>(us.size());
  const Checkpoint check = SignalCheck();
  WithoutGil([&] { map.Coverage(pu, pv, po, n, threadCount, check); });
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
  const std::vector<QueryStroke> strokes = WithoutGil([&] { return map.Strokes(); });
  py::array table = np.attr("zeros")(strokes.size(), np.attr("dtype")(fields));
  struct Row {
    int32_t index;
    float values[10];
  };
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

void Set(Map& map, const py::object& name, const py::object& value) {
  const std::string param = Text(name, "name");
  const GivenValue given = ValueOf(param, value);
  Warn(WithoutGil([&] { return map.Set(param, given); }));
}

/// values: a mapping, or (name, value) pairs.
void Update(Map& map, const py::object& values) {
  const std::string takes = "a mapping or (name, value) pairs";
  const py::object pairs = py::hasattr(values, "items") ? values.attr("items")() : values;
  if (py::isinstance<py::str>(pairs) || py::isinstance<py::bytes>(pairs) ||
      !py::isinstance<py::iterable>(pairs))
    Refuse("values", takes, values);
  std::vector<std::pair<std::string, GivenValue>> given;
  for (const py::handle pair : pairs) {
    if (!IsSequence(pair) || py::len(pair) != 2) Refuse("values", takes, pair);
    const auto items = pair.cast<py::sequence>();
    std::string name = Text(items[0], "name");
    GivenValue value = ValueOf(name, items[1]);
    given.emplace_back(std::move(name), std::move(value));
  }
  Warn(WithoutGil([&] { return map.SetTogether(given); }));
}

py::object Get(Map& map, const py::object& name) {
  const std::string param = Text(name, "name");
  return ReadValue(WithoutGil([&] { return map.Get(param); }));
}

void SetSubMap(Map& map, const py::object& slot, const py::object& source) {
  const int64_t n = Integer(slot, "slot");
  if (py::isinstance<Map>(source)) {
    Map& other = source.cast<Map&>();
    return WithoutGil([&] { map.SetSubMap(n, other); });
  }
  const std::string named =
      source.is_none() ? "none"
                       : PathOf(source, "source", "a PNG file's path, 'checker', None or a Map");
  WithoutGil([&] { map.SetSubMap(n, named); });
}

/// "<grazel.Map: numScratches=400, seed=9 (keyed), map1=Checker, time=4>":
/// what differs from a new map.
py::str MapRepr(Map& map) {
  const auto [changed, slots] = WithoutGil([&] { return std::pair(map.Changed(), map.SubMaps()); });
  std::string text;
  const auto add = [&text](const std::string& item) { (text += text.empty() ? "" : ", ") += item; };
  for (const ChangedParam& p : changed)
    add(p.name + "=" + std::string(py::repr(ReadValue(p.read))) + (p.keyed ? " (keyed)" : ""));
  for (const auto& [slot, held] : slots) add(slot + "=" + held);
  if (const int64_t frame = map.Frame(); frame != 0) add("time=" + std::to_string(frame));
  return Shown("<grazel.Map: " + (text.empty() ? std::string("the defaults") : text) + ">");
}

constexpr char kMapsComeFromSessions[] =
    "a Map is made by a session: session.new_map() or session.load_scene(path)";

std::shared_ptr<Session> OpenSession(const std::string& plugin) {
  return WithoutGil([&] { return Session::Open(plugin); });
}

// ---- Signatures -----------------------------------------------------------
// The calls take Python's arguments as Python binds them to a signature,
// with Python's one-line messages, rather than through pybind11's overload
// dispatch (whose refusal lists the overloads over several lines).

/// A parameter: its name and, when it may be left out, its default.
struct Param {
  const char* name;
  std::optional<py::object> fallback = std::nullopt;
};

struct Signature {
  std::string call;  ///< "render"
  std::vector<Param> params;

  /// The arguments, one for each parameter.
  std::vector<py::object> Bind(const py::args& args, const py::kwargs& kwargs) const {
    const std::string of = call + "()";
    if (args.size() > params.size())
      throw py::type_error(of + " takes " +
                           (params.empty()
                                ? std::string("no arguments")
                                : "at most " + std::to_string(params.size()) + " arguments") +
                           " (" + std::to_string(args.size()) + " given)");
    std::vector<py::object> values(params.size());
    for (size_t i = 0; i < args.size(); ++i) values[i] = args[i];
    for (const auto [key, value] : kwargs) {
      const std::string name = py::str(key);
      const auto named = std::find_if(params.begin(), params.end(),
                                      [&](const Param& p) { return name == p.name; });
      if (named == params.end())
        throw py::type_error(of + " got an unexpected keyword argument '" + name + "'");
      py::object& slot = values[static_cast<size_t>(named - params.begin())];
      if (slot) throw py::type_error(of + " got multiple values for argument '" + name + "'");
      slot = py::reinterpret_borrow<py::object>(value);
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (values[i]) continue;
      if (!params[i].fallback)
        throw py::type_error(of + " missing required argument '" + params[i].name + "'");
      values[i] = *params[i].fallback;
    }
    return values;
  }

  /// `text` after the signature as inspect reads it.
  std::string Doc(const std::string& text) const {
    std::string line = call + "($self, /";
    for (const Param& p : params) {
      (line += ", ") += p.name;
      if (p.fallback) (line += "=") += std::string(py::repr(*p.fallback));
    }
    return line + ")\n--\n\n" + text;
  }
};

/// A method of T with `signature`: body(self, arguments).
template <typename T, typename Body>
auto Method(const Signature& signature, Body body) {
  return [signature, body](T& self, const py::args& args, const py::kwargs& kwargs) {
    return body(self, signature.Bind(args, kwargs));
  };
}

}  // namespace
}  // namespace grazel::python

PYBIND11_MODULE(_grazel, m) {
  using namespace grazel;
  using namespace grazel::python;
  using Args = std::vector<py::object>;

  // Made now, while the import holds the GIL, and never lazily on a call:
  // NumPy, and pybind11's table of its C calls. Made first on a call, a
  // thread could hold the table's initialisation while NumPy's import waits
  // for the GIL that another thread holds waiting for the table.
  py::module_::import("numpy");
  static_cast<void>(py::dtype::of<float>());

  py::options options;
  options.disable_function_signatures();  // each text gives its own
  m.doc() = "The Grazel texture map through the host's plug-in interface.";
  m.attr("__version__") = ToolVersion();

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const HostError& e) {
      PyObject* type = e.fault() == Fault::kName    ? PyExc_KeyError
                       : e.fault() == Fault::kValue ? PyExc_ValueError
                                                    : PyExc_OSError;
      // A message may quote a file name in no UTF-8.
      PyErr_SetObject(type, Shown(e.what()).ptr());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory");
    }
  });

  py::tuple outputs(std::size(kBakeOutputNames));
  for (size_t i = 0; i < std::size(kBakeOutputNames); ++i)
    outputs[i] = py::str(std::string(kBakeOutputNames[i]));
  m.attr("OUTPUTS") = outputs;
  m.def("_host_allocations", &HostAllocations,
        "_host_allocations()\n--\n\nHost objects alive in the process: for tests of lifetimes.");
  m.def(
      "_restore_map",
      [](const py::object& plugin, const py::object& scene, const py::object& time) {
        const std::string path = PathOf(plugin, "plugin");
        const std::string text = Text(scene, "scene");
        const int64_t frame = Integer(time, "time");
        return WithoutGil([&] { return Map::FromSceneText(Session::Open(path), text, frame); });
      },
      "_restore_map(plugin, scene, time)\n--\n\nA pickled map, in a session of its module "
      "file (through grazel._restore_map, which pickle can name).");

  // ---- Session
  const Signature open{"Session", {{"plugin", py::none()}}};
  const Signature newMap{"new_map", {}};
  const Signature loadScene{"load_scene", {{"path"}}};
  py::class_<Session, std::shared_ptr<Session>> sessions(
      m, "Session",
      ("Session(plugin=None)\n--\n\n"
       "The plug-in module, loaded as the host loads it, and the host's classes.\n\n"
       "A process loads a module file once: every Session of the same file shares it, and it\n"
       "unloads when the last of its sessions and maps has gone."));
  sessions
      .def(py::init([open](const py::args& args, const py::kwargs& kwargs) {
             const py::object plugin = open.Bind(args, kwargs)[0];
             if (plugin.is_none()) return OpenSession(PluginBesideModule());
             const std::string path = PathOf(plugin, "plugin");
             // An empty name would load the program itself (dlopen's "").
             if (path.empty())
               throw py::value_error(
                   "plugin names no file: give a module file, or None for grazel.dlt beside "
                   "the package");
             return OpenSession(path);
           }),
           Signature{"__init__", open.params}
               .Doc("Opens the module at `plugin` (a path; None: grazel.dlt beside this "
                    "package), or the\nsession of that file already open.")
               .c_str())
      // Through the holder, which pybind11 checks is there (Session.__new__
      // makes an object with none).
      .def_property_readonly(
          "plugin", [](const std::shared_ptr<Session>& s) { return PathObject(s->Plugin()); },
          "The module file's path.")
      .def("new_map",
           Method<std::shared_ptr<Session>>(newMap,
                                            [](const std::shared_ptr<Session>& s, const Args&) {
                                              return WithoutGil(
                                                  [&] { return std::make_unique<Map>(s); });
                                            }),
           newMap.Doc("A new map with the defaults, from the class descriptor.").c_str())
      .def("load_scene",
           Method<std::shared_ptr<Session>>(loadScene,
                                            [](const std::shared_ptr<Session>& s, const Args& a) {
                                              const std::string file = PathOf(a[0], "path");
                                              return WithoutGil(
                                                  [&] { return std::make_unique<Map>(s, file); });
                                            }),
           loadScene.Doc("The map of a scene file (grazel scene save).").c_str())
      .def(
          "__repr__",
          [](const std::shared_ptr<Session>& s) {
            return s->Plugin() == PluginBesideModule()
                       ? std::string("grazel.Session()")
                       : "grazel.Session(" + std::string(py::repr(PathObject(s->Plugin()))) + ")";
          },
          "__repr__($self, /)\n--\n\nThe call that opens this session.");
  sessions.attr("__module__") = "grazel";

  // ---- Map
  const std::vector<Param> bake = {{"output", py::str("color")},
                                   {"size", py::int_(1024)},
                                   {"samples", py::int_(4)},
                                   {"time", py::none()},
                                   {"threads", py::none()},
                                   {"bump_amount", py::float_(1.0)},
                                   {"normal_convention", py::str("opengl")}};
  std::vector<Param> bakeToFile = {{"path"}};
  bakeToFile.insert(bakeToFile.end(), bake.begin(), bake.end());
  const Signature set{"set", {{"name"}, {"value"}}};
  const Signature update{"update", {{"values"}}};
  const Signature get{"get", {{"name"}}};
  const Signature key{"key", {{"name"}, {"frame"}, {"value"}}};
  const Signature setMap{"set_map", {{"slot"}, {"source"}}};
  const Signature render{"render", bake};
  const Signature renderFile{"render_file", bakeToFile};
  const Signature coverage{"coverage", {{"u"}, {"v"}, {"threads", py::none()}}};
  const Signature strokes{"strokes", {}};
  const Signature params{"params", {}};
  const Signature saveScene{"save_scene", {{"path"}}};

  py::class_<Map> maps(m, "Map",
                       "A Grazel map of a session (Session.new_map, Session.load_scene).\n\n"
                       "Parameters are read and set by name, in the units the rollup shows "
                       "(degrees,\npercent, switches, (r, g, b)): map['seed'] = 7. A map pickles "
                       "as its scene and\ntime, and unpickles into a map of a session of the "
                       "same module file.");
  // The class's own way to make an object (Map.__new__(Map), a subclass's
  // constructor) runs no __init__ and would answer a map that is none: maps
  // are made by sessions alone (the binding makes those it answers without
  // it).
  maps.def_static(
          "__new__",
          [](const py::args&, const py::kwargs&) -> py::object {
            throw py::type_error(kMapsComeFromSessions);
          },
          "__new__(cls, /, *args, **kwargs)\n--\n\nMaps are made by a session.")
      .def(py::init([](const py::args&, const py::kwargs&) -> std::unique_ptr<Map> {
             throw py::type_error(kMapsComeFromSessions);
           }),
           "__init__($self, /, *args, **kwargs)\n--\n\nMaps are made by a session: "
           "Session.new_map() or Session.load_scene(path).")
      .def_property_readonly("session", &Map::Owner, "The session whose module made the map.")
      .def_property(
          "time", &Map::Frame,
          [](Map& map, const py::object& time) {
            const int64_t frame = Integer(time, "time", "an integer frame");
            map.SetFrame(frame);
          },
          "The frame that set, get, coverage, strokes and params use, and render by default.")
      .def("set", Method<Map>(set, [](Map& map, const Args& a) { Set(map, a[0], a[1]); }),
           set.Doc("Sets a parameter at the map's time, in the units its rollup shows (degrees, "
                   "percent,\nswitches as True/False, 0/1 or text, colours as (r, g, b)); text "
                   "is read as the tool\nreads --set. A value held to its range warns "
                   "(UserWarning).")
               .c_str())
      .def("update", Method<Map>(update, [](Map& map, const Args& a) { Update(map, a[0]); }),
           update
               .Doc("Sets several parameters at once, as the tool sets the --set and --key "
                    "options of one\ncommand: `values` is a mapping or (name, value) pairs, a "
                    "name NAME@FRAME a key at\nthat frame. Of one parameter the last wins; a "
                    "min/max pair given together is set in\nthe order that holds neither "
                    "against the old value; nothing is set if one is refused.")
               .c_str())
      .def("__setitem__", &Set, "__setitem__($self, name, value, /)\n--\n\nmap[name] = value: set.")
      .def("get", Method<Map>(get, [](Map& map, const Args& a) { return Get(map, a[0]); }),
           get.Doc("A parameter's value at the map's time, in its rollup's units.").c_str())
      .def("__getitem__", &Get, "__getitem__($self, name, /)\n--\n\nmap[name]: get.")
      .def("key",
           Method<Map>(key,
                       [](Map& map, const Args& a) {
                         const std::string param = Text(a[0], "name");
                         const int64_t at = Integer(a[1], "frame");
                         const GivenValue given = ValueOf(param, a[2]);
                         Warn(WithoutGil([&] { return map.Key(param, at, given); }));
                       }),
           key.Doc("Sets a key on an animatable parameter at `frame`.").c_str())
      .def("set_map",
           Method<Map>(setMap, [](Map& map, const Args& a) { SetSubMap(map, a[0], a[1]); }),
           setMap
               .Doc("Sub-map 1 or 2: a PNG file, 'checker', None, or a copy of another map as it "
                    "stands.")
               .c_str())
      .def("render",
           Method<Map>(render,
                       [](Map& map, const Args& a) {
                         return Render(map, a[0], a[1], a[2], a[3], a[4], a[5], a[6]);
                       }),
           render
               .Doc("Bakes the unit tile as `grazel render` does: an H x W x C float32 array, or "
                    "for a list\nof outputs a dict of them by name.\n\n"
                    "size is a side or (width, height), each from 1 to 16384; samples a pixel "
                    "from 1 to 1024;\ntime the frame (None: the map's); threads from 0 (one per "
                    "core, as None) to 4096;\nnormal_convention 'opengl' (green up the tile) or "
                    "'directx'. Ctrl-C stops the bake.")
               .c_str())
      .def("render_file",
           Method<Map>(renderFile,
                       [](Map& map, const Args& a) {
                         RenderFile(map, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
                       }),
           renderFile
               .Doc("Bakes one output to a PNG or EXR file (by the extension), the same bytes "
                    "as\n`grazel render --out`. The file appears only once complete: a failure "
                    "or Ctrl-C\nleaves none. The arguments are render's.")
               .c_str())
      .def("coverage",
           Method<Map>(coverage,
                       [](Map& map, const Args& a) { return Coverage(map, a[0], a[1], a[2]); }),
           coverage
               .Doc("The pattern's coverage at UV points (arrays of any shape, broadcast "
                    "together), the\npoints taken as they are, as float32. Ctrl-C stops it.")
               .c_str())
      .def("strokes", Method<Map>(strokes, [](Map& map, const Args&) { return Strokes(map); }),
           strokes.Doc("The table of scratches, with the columns of `grazel strokes`.").c_str())
      .def("params",
           Method<Map>(params,
                       [](Map& map, const Args&) {
                         const std::string json = WithoutGil([&] { return map.ParamsJson(); });
                         return py::module_::import("json").attr("loads")(json);
                       }),
           params.Doc("The parameters as `grazel params --format json` lists them.").c_str())
      .def("save_scene",
           Method<Map>(saveScene,
                       [](Map& map, const Args& a) {
                         const std::string file = PathOf(a[0], "path");
                         WithoutGil([&] { map.SaveScene(file); });
                       }),
           saveScene.Doc("Writes the map as a scene file, as `grazel scene save` does.").c_str())
      .def("__repr__", &MapRepr,
           "__repr__($self, /)\n--\n\nThe parameters and sub-maps that differ from a new map's, "
           "and the time.")
      .def(
          "__reduce__",
          [](Map& map) {
            const std::string scene = WithoutGil([&] { return map.SceneText(); });
            return py::make_tuple(
                py::module_::import("grazel").attr("_restore_map"),
                py::make_tuple(PathObject(map.Owner()->Plugin()), scene, map.Frame()));
          },
          "__reduce__($self, /)\n--\n\nFor pickle: the map as its module file, scene and time.");
  maps.attr("__module__") = "grazel";
}
