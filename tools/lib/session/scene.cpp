// Saving and restoring scene files.
#include "tools/lib/session/scene.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "standin/maps/bitmap_map.h"
#include "standin/maps/checker_map.h"
#include "standin/rc/rc_script.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/params.h"

namespace grazel {

namespace fs = std::filesystem;
using base::Expected;
using base::Status;

namespace {

constexpr std::string_view kFormat = "grazel-scene";

// How much of the file one message quotes: a field name, one fault, all
// faults together (each fault whole, the first cut short if need be).
constexpr size_t kKeyQuote = 40;
constexpr size_t kSceneMessage = 300;
constexpr size_t kSceneMessages = 400;

Json ColorJson(Color c) { return Json::array({c.r, c.g, c.b}); }

/// A container on one line, with a space after each comma and colon.
std::string Compact(const Json& j) {
  std::string s;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items())
      (s += s.empty() ? "{" : ", ") += Json(key).dump() + ": " + Compact(value);
    return s.empty() ? "{}" : s + "}";
  }
  if (j.is_array()) {
    for (const Json& value : j) (s += s.empty() ? "[" : ", ") += Compact(value);
    return s.empty() ? "[]" : s + "]";
  }
  return j.dump();
}

/// The length of Compact(j) while it is at most `room`, else some length
/// beyond it: a container too long for its line (one that carries an
/// image, say) is not written out whole to find out, at every depth.
size_t CompactLength(const Json& j, size_t room) {
  if (j.is_string() && j.get_ref<const std::string&>().size() + 2 > room) return room + 1;
  if (!j.is_structured()) return j.dump().size();
  if (j.empty()) return 2;
  size_t length = 1;  // the bracket that opens; ", " between entries, and one that closes
  for (const auto& [key, value] : j.items()) {
    if (length > 1) length += 2;
    if (j.is_object()) length += Json(key).dump().size() + 2;
    if (length > room) return room + 1;
    length += CompactLength(value, room - length);
    if (length > room) return room + 1;
  }
  return length + 1;
}

/// Containers that fit on a line of 100 stay on one; others open up, an
/// entry a line.
std::string Pretty(const Json& j, int indent) {
  const size_t room = indent < 100 ? static_cast<size_t>(100 - indent) : 0;
  if (!j.is_structured() || CompactLength(j, room) <= room) return Compact(j);
  const std::string in(static_cast<size_t>(indent + 2), ' ');
  std::string s = j.is_object() ? "{" : "[";
  bool first = true;
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      s += (first ? "\n" : ",\n") + in + Json(key).dump() + ": " + Pretty(value, indent + 2);
      first = false;
    }
  } else {
    for (const Json& value : j) {
      s += (first ? "\n" : ",\n") + in + Pretty(value, indent + 2);
      first = false;
    }
  }
  return s + "\n" + std::string(static_cast<size_t>(indent), ' ') + (j.is_object() ? "}" : "]");
}

/// A value from the file as a message shows it: compact JSON, cut short
/// after kValueQuote characters, strings escaped. It walks the value with a
/// stack of its own, so that neither its depth nor its size tells.
std::string Excerpt(const Json& value) {
  std::string out;
  struct Open {
    const Json* container;
    size_t next;
  };
  std::vector<Open> open;
  const auto put = [&](const Json& j) {
    if (j.is_structured()) {
      out += j.is_array() ? '[' : '{';
      open.push_back({&j, 0});
    } else if (j.is_string()) {
      out += '"' + Escaped(j.get_ref<const std::string&>(), kValueQuote) + '"';
    } else {
      out += j.dump();  // a number, a boolean or null
    }
  };
  put(value);
  while (!open.empty() && out.size() <= kValueQuote) {
    const Json& c = *open.back().container;
    const size_t i = open.back().next++;
    if (i == c.size()) {
      out += c.is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (i > 0) out += ',';
    if (c.is_array()) {
      put(c[i]);
    } else {
      const auto& [key, item] =
          *(c.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(i));
      out += '"' + Escaped(key, kValueQuote) + "\":";
      put(item);
    }
  }
  if (out.size() > kValueQuote) {
    size_t cut = kValueQuote;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;  // UTF-8
    out.resize(cut);
    out += "...";
  }
  return out;
}

/// The directory that holds (or will hold) `file`, its symbolic links and
/// ".." resolved as the system resolves them, so that a path relative to it
/// leads where it says ("link/.." is the parent of where the link points,
/// not the directory the link stands in). Where the system cannot say (a
/// working directory that is gone) the lexical form stands.
fs::path ResolvedDirectoryOf(const std::string& file) {
  const fs::path parent = DirectoryOf(file);
  std::error_code ec;
  if (fs::path dir = fs::canonical(parent, ec); !ec) return dir;
  if (fs::path dir = fs::absolute(parent, ec); !ec) return dir.lexically_normal();
  return parent.lexically_normal();
}

/// Bytes as base64 (RFC 4648, with padding), the form a scene carries an
/// image's PNG file in.
std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t word = 0;
    for (size_t k = 0; k < 3; ++k)
      word = word << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) text += k <= n ? kDigits[(word >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

/// The bytes of base64 text as Base64 writes it; null for anything else
/// (another alphabet, a length not a multiple of 4, padding but at the end,
/// bits left over in the last digit).
std::optional<std::string> FromBase64(std::string_view text) {
  const auto value = [](char c) {
    return c >= 'A' && c <= 'Z'   ? c - 'A'
           : c >= 'a' && c <= 'z' ? c - 'a' + 26
           : c >= '0' && c <= '9' ? c - '0' + 52
           : c == '+'             ? 62
           : c == '/'             ? 63
                                  : -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  const size_t pad = text.empty() ? 0 : text.size() - text.find_last_not_of('=') - 1;
  if (pad > 2) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t digits = last ? 4 - pad : 4;
    uint32_t word = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = k < digits ? value(text[i + k]) : 0;
      if (v < 0) return std::nullopt;
      word = word << 6 | static_cast<uint32_t>(v);
    }
    // The bits below the last byte kept must be zero, so that every byte
    // string has one text.
    const size_t keep = digits - 1;
    if (keep < 3 && (word & ((1u << (8 * (3 - keep))) - 1)) != 0) return std::nullopt;
    for (size_t k = 0; k < keep; ++k) bytes += static_cast<char>((word >> (16 - 8 * k)) & 0xff);
  }
  return bytes;
}

// ---- Saving ---------------------------------------------------------------------

Json ValueJson(const ParamDef& d, const ParamValue& v) {
  switch (d.type) {
    case TYPE_FLOAT:
      return v.f;
    case TYPE_RGBA:
      return ColorJson(v.c);
    default:
      return v.i;
  }
}

Json BlockJson(IParamBlock2& block) {
  Json params = Json::array();
  for (const ParamDef& d : block.GetDesc()->paramdefs) {
    if (!HoldsValue(d)) continue;
    Json p = {{"id", d.ID}, {"name", hostrt::Narrow(d.int_name)}};
    const int keys = block.NumKeys(d.ID);
    Interval valid = FOREVER;
    if (keys == 0) {
      p["value"] = ValueJson(d, ReadParamValue(block, d, 0, valid));
    } else {
      Json list = Json::array();
      for (int k = 0; k < keys; ++k) {
        const TimeValue t = block.GetKeyTime(d.ID, k);
        list.push_back({{"time", t}, {"value", ValueJson(d, ReadParamValue(block, d, t, valid))}});
      }
      p["keys"] = std::move(list);
    }
    params.push_back(std::move(p));
  }
  return {{"block", block.ID()}, {"params", std::move(params)}};
}

/// The object as a scene holds it; `carried` is set where it carries an
/// image in the file.
Json ObjectJson(ReferenceTarget& object, const fs::path& sceneDir, bool& carried) {
  const Class_ID id = object.ClassID();
  MSTR name;
  object.GetClassName(name);
  Json j = {{"class", Json::array({Hex(id.PartA()), Hex(id.PartB())})},
            {"className", hostrt::Narrow(name)}};
  if (id == CheckerMap::kClassID) {
    const auto& checker = static_cast<CheckerMap&>(object);
    j["color1"] = ColorJson(checker.Color1());
    j["color2"] = ColorJson(checker.Color2());
    j["divisions"] = checker.Divisions();
  } else if (id == BitmapMap::kClassID && static_cast<BitmapMap&>(object).Png()) {
    // An image that no file holds (an upload): the scene carries it.
    const auto& bitmap = static_cast<BitmapMap&>(object);
    j["path"] = bitmap.Path();
    j["png"] = Base64(*bitmap.Png());
    carried = true;
  } else if (id == BitmapMap::kClassID) {
    // Both ends canonical, so that the relative path holds no link to go
    // back over.
    const std::string& path = static_cast<BitmapMap&>(object).Path();
    std::error_code ec;
    fs::path image = fs::canonical(path, ec);
    if (ec) image = ResolvedDirectoryOf(path) / fs::path(path).filename();
    const fs::path relative = image.lexically_relative(sceneDir);
    std::string named = (relative.empty() ? image : relative).generic_string();
    // JSON holds text: a name that is not UTF-8 cannot be written, and no
    // stand-in for it would find the file again.
    if (!IsUtf8(named))
      throw std::invalid_argument("a scene cannot name the image " + Quoted(path, kPathQuote) +
                                  ": its file name is not UTF-8; rename the file");
    j["path"] = std::move(named);
  }
  Json refs = Json::array();
  for (int i = 0; i < object.NumRefs(); ++i) {
    ReferenceTarget* r = object.GetReference(i);
    if (!r)
      refs.push_back(nullptr);
    else if (r->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID)
      refs.push_back(BlockJson(static_cast<IParamBlock2&>(*r)));
    else
      refs.push_back(ObjectJson(*r, sceneDir, carried));
  }
  j["references"] = std::move(refs);
  return j;
}

// ---- Loading --------------------------------------------------------------------

/// Takes the set handlers of a block's parameters out while a saved block is
/// filled in, and puts them back: a saved value went past them when it was
/// set, and a host restores what it saved.
class HandlersOff {
 public:
  explicit HandlersOff(ParamBlockDesc2& pbd) : pbd_(pbd) {
    for (ParamDef& d : pbd_.paramdefs) {
      saved_.push_back(d.accessor);
      d.accessor = nullptr;
    }
  }
  HandlersOff(const HandlersOff&) = delete;
  HandlersOff& operator=(const HandlersOff&) = delete;
  ~HandlersOff() {
    for (size_t i = 0; i < saved_.size(); ++i) pbd_.paramdefs[i].accessor = saved_[i];
  }

 private:
  ParamBlockDesc2& pbd_;
  std::vector<PBAccessor*> saved_;
};

class SceneReader {
 public:
  SceneReader(HostSession& session, fs::path sceneDir)
      : session_(session), sceneDir_(std::move(sceneDir)) {}

  std::vector<std::string> errors;
  int version = 1;  ///< the file's

  void Fault(const std::string& where, const std::string& what) {
    // What comes from the file is quoted short and escaped where it is
    // put in; this holds the line to one line of text whatever was missed.
    errors.push_back(Escaped(where + ": " + what, kSceneMessage));
  }

  /// Checks that `j` is an object whose keys are all in `allowed`.
  bool Fields(const Json& j, const std::string& where,
              std::initializer_list<std::string_view> allowed) {
    if (!j.is_object()) {
      Fault(where, "expected an object");
      return false;
    }
    for (const auto& [key, value] : j.items()) {
      bool known = false;
      for (std::string_view a : allowed) known = known || key == a;
      if (!known) Fault(where + "." + Escaped(key, kKeyQuote), "unknown field");
    }
    return true;
  }

  const Json* Field(const Json& j, const std::string& where, const char* key) {
    const auto it = j.find(key);
    if (it == j.end()) {
      Fault(where + "." + key, "missing");
      return nullptr;
    }
    return &*it;
  }

  std::optional<int32_t> Int(const Json& j, const std::string& where) {
    if (j.is_number_integer()) {
      const bool fits = j.is_number_unsigned()
                            ? j.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)
                            : j.get<int64_t>() >= INT32_MIN && j.get<int64_t>() <= INT32_MAX;
      if (fits) return static_cast<int32_t>(j.get<int64_t>());
    }
    Fault(where, "expected an integer from -2147483648 to 2147483647, not " + Excerpt(j));
    return std::nullopt;
  }

  std::optional<float> Float(const Json& j, const std::string& where) {
    if (j.is_number()) {
      const float f = j.is_number_float()      ? j.get<float>()
                      : j.is_number_unsigned() ? static_cast<float>(j.get<uint64_t>())
                                               : static_cast<float>(j.get<int64_t>());
      if (std::isfinite(f)) return f;
    }
    Fault(where, "expected a finite number, not " + Excerpt(j));
    return std::nullopt;
  }

  std::optional<Color> ColorValue(const Json& j, const std::string& where) {
    if (!j.is_array() || j.size() != 3) {
      Fault(where, "expected a colour [r, g, b], not " + Excerpt(j));
      return std::nullopt;
    }
    const auto r = Float(j[0], where + "[0]"), g = Float(j[1], where + "[1]"),
               b = Float(j[2], where + "[2]");
    if (!r || !g || !b) return std::nullopt;
    return Color(*r, *g, *b);
  }

  std::optional<ParamValue> Value(const ParamDef& d, const Json& j, const std::string& where) {
    ParamValue v;
    switch (d.type) {
      case TYPE_FLOAT: {
        const auto f = Float(j, where);
        if (!f) return std::nullopt;
        v.f = *f;
        return v;
      }
      case TYPE_RGBA: {
        const auto c = ColorValue(j, where);
        if (!c) return std::nullopt;
        v.c = *c;
        return v;
      }
      case TYPE_BOOL:
        if (j.is_number_integer() && (j.get<int64_t>() == 0 || j.get<int64_t>() == 1)) {
          v.i = static_cast<int>(j.get<int64_t>());
          return v;
        }
        Fault(where, "expected 0 or 1, not " + Excerpt(j));
        return std::nullopt;
      default: {
        const auto i = Int(j, where);
        if (!i) return std::nullopt;
        v.i = *i;
        return v;
      }
    }
  }

  /// Sets a saved value, then checks that the block holds it (a value
  /// outside the parameter's range is held to it, and refused here).
  void Restore(IParamBlock2& block, const ParamDef& d, TimeValue t, const ParamValue& v, bool key,
               const std::string& where) {
    const BOOL asKey = key ? TRUE : FALSE;
    if (d.type == TYPE_FLOAT)
      block.SetValue(d.ID, t, v.f, 0, asKey);
    else if (d.type == TYPE_RGBA)
      block.SetValue(d.ID, t, v.c, 0, asKey);
    else
      block.SetValue(d.ID, t, v.i, 0, asKey);
    Interval valid = FOREVER;
    const ParamValue held = ReadParamValue(block, d, t, valid);
    if (ValueJson(d, held) != ValueJson(d, v))
      Fault(where, StoredText(d, v) + " is outside the range of " + hostrt::Narrow(d.int_name));
  }

  void Param(IParamBlock2& block, const Json& j, const std::string& where, std::set<int>& seen) {
    if (!Fields(j, where, {"id", "name", "value", "keys"})) return;
    const Json* id = Field(j, where, "id");
    const Json* name = Field(j, where, "name");
    if (!id || !name) return;
    const auto pid = Int(*id, where + ".id");
    if (!pid) return;
    ParamBlockDesc2& pbd = *block.GetDesc();
    const ParamDef* d = *pid >= SHRT_MIN && *pid <= SHRT_MAX
                            ? pbd.GetParamDefByID(static_cast<ParamID>(*pid))
                            : nullptr;
    if (!d) {
      Fault(where + ".id", "unknown parameter ID " + std::to_string(*pid) + " in block \"" +
                               hostrt::Narrow(pbd.int_name) + "\"");
      return;
    }
    const std::string internal = hostrt::Narrow(d->int_name);
    if (!HoldsValue(*d)) {
      Fault(where + ".id", "parameter " + std::to_string(*pid) + " (" + internal +
                               ") is a reference, saved with the references");
      return;
    }
    if (!seen.insert(*pid).second)
      Fault(where + ".id", "parameter " + std::to_string(*pid) + " is given twice");
    if (!name->is_string() || name->get<std::string>() != internal)
      Fault(where + ".name", "parameter " + std::to_string(*pid) + " is " + Json(internal).dump() +
                                 ", not " + Excerpt(*name));

    const bool hasValue = j.contains("value"), hasKeys = j.contains("keys");
    if (hasValue == hasKeys) {
      Fault(where, "expected either \"value\" or \"keys\"");
      return;
    }
    if (hasValue) {
      if (const auto v = Value(*d, j["value"], where + ".value"))
        Restore(block, *d, 0, *v, false, where + ".value");
      return;
    }
    const Json& keys = j["keys"];
    if (!Keyable(*d)) {
      Fault(where + ".keys", internal + " is not animatable");
      return;
    }
    if (!keys.is_array() || keys.empty()) {
      Fault(where + ".keys", "expected a list of keys");
      return;
    }
    std::optional<TimeValue> last;
    for (size_t k = 0; k < keys.size(); ++k) {
      const std::string at = where + ".keys[" + std::to_string(k) + "]";
      if (!Fields(keys[k], at, {"time", "value"})) continue;
      const Json* time = Field(keys[k], at, "time");
      const Json* value = Field(keys[k], at, "value");
      if (!time || !value) continue;
      const auto t = Int(*time, at + ".time");
      const auto v = Value(*d, *value, at + ".value");
      if (!t || !v) continue;
      if (last && *t <= *last) {
        Fault(at + ".time", "keys must be in increasing time order");
        continue;
      }
      last = *t;
      Restore(block, *d, *t, *v, true, at + ".value");
    }
  }

  /// Fills the block as saved; the block is already installed, so its owner
  /// hears of every value.
  void Block(IParamBlock2& block, const Json& j, const std::string& where) {
    if (!Fields(j, where, {"block", "params"})) return;
    const Json* id = Field(j, where, "block");
    const Json* params = Field(j, where, "params");
    if (id) {
      const auto bid = Int(*id, where + ".block");
      if (bid && *bid != block.ID())
        Fault(where + ".block", "expected block " + std::to_string(block.ID()) + " here");
    }
    if (!params) return;
    if (!params->is_array()) {
      Fault(where + ".params", "expected a list of parameters");
      return;
    }
    HandlersOff off(*block.GetDesc());
    std::set<int> seen;
    for (size_t i = 0; i < params->size(); ++i)
      Param(block, (*params)[i], where + ".params[" + std::to_string(i) + "]", seen);
    block.NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
  }

  std::optional<Class_ID> ClassId(const Json& j, const std::string& where) {
    const auto word = [](const Json& w, ULONG& out) {
      if (!w.is_string()) return false;
      const std::string s = w.get<std::string>();
      if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X'))
        return false;
      unsigned long long value = 0;
      for (size_t i = 2; i < s.size(); ++i) {
        const char c = s[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return false;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      out = static_cast<ULONG>(value);
      return true;
    };
    ULONG a = 0, b = 0;
    if (!j.is_array() || j.size() != 2 || !word(j[0], a) || !word(j[1], b)) {
      Fault(where, "expected a class ID [\"0x...\", \"0x...\"], not " + Excerpt(j));
      return std::nullopt;
    }
    return Class_ID(a, b);
  }

  /// An object of super class `sclass` as saved, or null.
  HostPtr<ReferenceTarget> Object(const Json& j, const std::string& where, SClass_ID sclass) {
    if (!Fields(
            j, where,
            {"class", "className", "references", "color1", "color2", "divisions", "path", "png"}))
      return nullptr;
    const Json* cls = Field(j, where, "class");
    const Json* refs = Field(j, where, "references");
    if (!cls || !refs) return nullptr;
    const auto id = ClassId(*cls, where + ".class");
    if (!id) return nullptr;
    // Every object costs memory (a map its table of scratches) and time at
    // every evaluation: a scene holds a bounded number, nested boundedly.
    if (depth_ == kSceneMaxNesting) {
      Fault(where, "objects nest more than " + std::to_string(kSceneMaxNesting) +
                       " deep (a sub-map of a sub-map ...)");
      return nullptr;
    }
    if (objects_ == kSceneMaxObjects) {
      Fault(where, "a scene holds at most " + std::to_string(kSceneMaxObjects) + " objects");
      return nullptr;
    }
    ++objects_;
    HostPtr<ReferenceTarget> object = session_.NewObject(sclass, *id, true);
    if (!object) {
      Fault(where + ".class",
            "no class " + Excerpt(*cls) + " of super class " + Hex(sclass) + " is known");
      return nullptr;
    }
    if (j.contains("className") && !j["className"].is_string())
      Fault(where + ".className", "expected a string");

    // What only some classes hold.
    const bool checker = *id == CheckerMap::kClassID, bitmap = *id == BitmapMap::kClassID;
    for (const char* key : {"color1", "color2", "divisions"})
      if (j.contains(key) && !checker) Fault(where + "." + key, "unknown field for this class");
    for (const char* key : {"path", "png"})
      if (j.contains(key) && !bitmap) Fault(where + "." + key, "unknown field for this class");
    if (checker) Checker(static_cast<CheckerMap&>(*object), j, where);
    if (bitmap) Bitmap(static_cast<BitmapMap&>(*object), j, where);

    ++depth_;
    References(*object, *refs, where + ".references");
    --depth_;
    return object;
  }

  void Checker(CheckerMap& checker, const Json& j, const std::string& where) {
    Color c1 = checker.Color1(), c2 = checker.Color2();
    if (const Json* f = Field(j, where, "color1"))
      if (auto c = ColorValue(*f, where + ".color1")) c1 = *c;
    if (const Json* f = Field(j, where, "color2"))
      if (auto c = ColorValue(*f, where + ".color2")) c2 = *c;
    checker.SetColors(c1, c2);
    if (const Json* f = Field(j, where, "divisions")) {
      const auto n = Int(*f, where + ".divisions");
      if (n && *n < 1) Fault(where + ".divisions", "expected at least 1");
      if (n && *n >= 1) checker.SetDivisions(*n);
    }
  }

  void Bitmap(BitmapMap& bitmap, const Json& j, const std::string& where) {
    const Json* f = Field(j, where, "path");
    if (!f) return;
    // A NUL would end the name the system sees early: another file.
    if (!f->is_string() || f->get_ref<const std::string&>().empty() ||
        f->get_ref<const std::string&>().size() > kScenePathBytes ||
        f->get_ref<const std::string&>().find('\0') != std::string::npos) {
      Fault(where + ".path", "expected the path of a PNG file, not " + Excerpt(*f));
      return;
    }
    if (const auto png = j.find("png"); png != j.end())
      return Carried(bitmap, *png, f->get<std::string>(), where + ".png");
    fs::path image = f->get<std::string>();
    if (image.is_relative()) image = sceneDir_ / image;
    if (const base::Status read = bitmap.Read(image.lexically_normal().string()); !read)
      Fault(where + ".path", read.message());
  }

  /// An image the scene carries, named `name`: no file is read.
  void Carried(BitmapMap& bitmap, const Json& png, const std::string& name,
               const std::string& where) {
    if (version < 2) return Fault(where, "an image carried in the scene needs version 2");
    std::optional<std::string> bytes;
    if (png.is_string()) bytes = FromBase64(png.get_ref<const std::string&>());
    if (!bytes) return Fault(where, "expected a PNG file in base64");
    if (bytes->size() > kSceneMaxImageBytes)
      return Fault(where, "an image carried in a scene holds at most " +
                              std::to_string(kSceneMaxImageBytes >> 20) + " MiB");
    if (const base::Status read = bitmap.Decode(*bytes, name); !read) Fault(where, read.message());
  }

  void References(ReferenceTarget& object, const Json& refs, const std::string& where) {
    const int count = object.NumRefs();
    if (!refs.is_array() || refs.size() != static_cast<size_t>(count)) {
      Fault(where, "expected a list of " + std::to_string(count) + " references");
      return;
    }
    for (int i = 0; i < count; ++i) {
      const Json& r = refs[static_cast<size_t>(i)];
      const std::string at = where + "[" + std::to_string(i) + "]";
      ReferenceTarget* made = object.GetReference(i);
      if (r.is_null()) {
        if (made) Fault(at, "this reference cannot be empty");
        continue;
      }
      if (made && made->SuperClassID() == PARAMETER_BLOCK2_CLASS_ID) {
        // A new block from the class's descriptor, in the object's place.
        auto& old = static_cast<IParamBlock2&>(*made);
        IParamBlock2* block = CreateParameterBlock2(old.GetDesc(), &object);
        if (!block) {
          Fault(at, "cannot make the parameter block");
          continue;
        }
        object.ReplaceReference(i, block, TRUE);
        Block(*block, r, at);
        continue;
      }
      if (r.is_object() && r.contains("block")) {
        Fault(at, "this reference holds no parameter block");
        continue;
      }
      HostPtr<ReferenceTarget> child = Object(r, at, made ? made->SuperClassID() : TEXMAP_CLASS_ID);
      if (child) object.ReplaceReference(i, child.release(), TRUE);
    }
  }

 private:
  HostSession& session_;
  fs::path sceneDir_;
  int depth_ = 0;    ///< objects around the one being read
  int objects_ = 0;  ///< objects read so far
};

}  // namespace

std::string SaveScene(const GrazelMap& map, const std::string& scenePath) {
  const fs::path dir = ResolvedDirectoryOf(scenePath);
  bool carried = false;
  Json object = ObjectJson(map.texmap(), dir, carried);
  // Version 1 where it suffices, so that older readers take the file.
  const Json scene = {
      {"format", kFormat}, {"version", carried ? 2 : 1}, {"map", std::move(object)}};
  return Pretty(scene, 0) + "\n";
}

Expected<std::string> ReadSceneFile(const std::string& path) {
  return ReadWholeFile(path, kSceneMaxBytes, Readable::kRegularFile);
}

Expected<GrazelMap> LoadScene(HostSession& session, const std::string& path) {
  const Expected<std::string> text = ReadSceneFile(path);
  if (!text) return text.status();
  return ReadScene(session, *text, path);
}

Expected<GrazelMap> ReadScene(HostSession& session, std::string_view text,
                              const std::string& path) {
  const std::string name = Quoted(path, kPathQuote) + ": ";
  // The parser keeps its own stack, but whatever walks the value later
  // (comparison, messages, the reader) need not: the depth and the number
  // of values are held to the limits as the text is read.
  struct Refusal {
    std::string why;
  };
  size_t values = 0;
  const auto bounded = [&values](int depth, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::key || event == Json::parse_event_t::object_end ||
        event == Json::parse_event_t::array_end)
      return true;
    if (depth >= kSceneMaxDepth)
      throw Refusal{"arrays and objects nest more than " + std::to_string(kSceneMaxDepth) +
                    " deep"};
    if (++values > kSceneMaxValues)
      throw Refusal{"more than " + std::to_string(kSceneMaxValues) + " values"};
    return true;
  };
  Json scene;
  try {
    scene = Json::parse(text, bounded);
  } catch (const Refusal& r) {
    return Status::Fail(name + r.why);
  } catch (const Json::exception& e) {
    // A syntax error, or a number beyond the range of a float (the parser
    // reads numbers straight to float). The library's message after its
    // "[json.exception...] " tag; what it last read may hold any byte.
    std::string what = e.what();
    const size_t tag = what.find("] ");
    what = tag == std::string::npos ? what : what.substr(tag + 2);
    return Status::Fail(name + (dynamic_cast<const Json::parse_error*>(&e) ? "not JSON: " : "") +
                        Escaped(what, kSceneMessage));
  }

  SceneReader reader(session, ResolvedDirectoryOf(path));
  HostPtr<ReferenceTarget> object;
  if (reader.Fields(scene, "scene", {"format", "version", "map"})) {
    const Json* format = reader.Field(scene, "scene", "format");
    const Json* version = reader.Field(scene, "scene", "version");
    const Json* map = reader.Field(scene, "scene", "map");
    if (format && *format != kFormat)
      reader.Fault("format", "expected \"grazel-scene\", not " + Excerpt(*format));
    std::optional<int32_t> v;
    if (version) v = reader.Int(*version, "version");
    if (v && *v > kSceneVersion) {
      return Status::Fail(name + "version " + std::to_string(*v) +
                          " is newer than this tool reads (" + std::to_string(kSceneVersion) + ")");
    }
    if (v && *v < 1) reader.Fault("version", "expected 1 or 2, not " + std::to_string(*v));
    if (v) reader.version = *v;
    if (map && reader.errors.empty()) object = reader.Object(*map, "map", TEXMAP_CLASS_ID);
    if (object && object->ClassID() != session.MapClass()->ClassID())
      reader.Fault("map.class", "the scene's map must be a Grazel map");
  }
  if (!reader.errors.empty()) {
    // Up to six faults, as many as fit the line.
    constexpr size_t kShown = 6;
    std::string shown = reader.errors[0];
    size_t i = 1;
    for (; i < reader.errors.size() && i < kShown; ++i) {
      if (shown.size() + 2 + reader.errors[i].size() > kSceneMessages) break;
      (shown += "; ") += reader.errors[i];
    }
    if (i < reader.errors.size())
      shown += "; and " + std::to_string(reader.errors.size() - i) + " more";
    return Status::Fail(name + shown);  // `object` and all it holds go with it
  }
  Expected<GrazelMap> map = session.AdoptMap(std::move(object));
  if (!map) return map.status().Prefixed(name);
  return map;
}

}  // namespace grazel
