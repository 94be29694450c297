// Parameters by name, values in the units the rollups show, and the text of
// stored and shown values.
#include "tools/lib/session/params.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "standin/maps/bitmap_map.h"
#include "standin/rc/rc_script.h"
#include "tools/lib/files/json.h"
#include "tools/lib/files/text_io.h"
#include "tools/lib/session/session.h"

namespace grazel {

using base::Expected;
using base::Status;

namespace {

// Turns text such as NAME=VALUE or NAME@FRAME=VALUE into changes of a map's parameter blocks, and
// turns what the blocks hold back into text and JSON. A set goes through two stages: ReadSet or
// ReadKey finds the parameter and parses the value into a PendingSet, then ApplyTogether stores it
// through StoreParamValue. A ParamValue is in stored units while typed text and float ranges are
// in shown units, so UnitOf picks the conversion in both directions. Warnings gather in each
// PendingSet and reach the caller's list only when the sets are applied.
constexpr double kPi = 3.14159265358979323846;
// The dot belongs to the prefix: a bare "coords" does not match it and is looked up in the map's
// own block.
constexpr std::string_view kCoordsPrefix = "coords.";

std::string Name(const ParamDef& d) { return hostrt::Narrow(d.int_name); }

/// The value parameters of a block, as options name them.
std::string Names(const ParamBlockDesc2& pbd, std::string_view prefix) {
  // References are skipped, as FindParam refuses them too. The separator goes before each name but
  // the first, so a block without value parameters gives an empty string.
  std::string names;
  for (const ParamDef& d : pbd.paramdefs) {
    if (!HoldsValue(d)) continue;
    if (!names.empty()) names += ", ";
    (names += prefix) += Name(d);
  }
  return names;
}

// The first definition whose internal name matches exactly, case included, or null. References are
// found as well, so that FindParam can tell a sub-map from an unknown name. The pointer leads into
// the descriptor, which must outlive its use.
const ParamDef* FindDef(const ParamBlockDesc2& pbd, std::string_view name) {
  for (const ParamDef& d : pbd.paramdefs)
    if (Name(d) == name) return &d;
  return nullptr;
}

/// A shown value in stored units, in double: the caller rounds it once.
double StoredFromShown(ShownUnit unit, double shown) {
  // 45 degrees become 45 x pi / 180 = 0.785..., and 50 percent become 0.5. A kOther value comes
  // back unchanged: its conversion belongs to the dimension's UnConvert, which the callers choose
  // before they get here.
  switch (unit) {
    case ShownUnit::kDegrees:
      return shown * (kPi / 180.0);
    case ShownUnit::kPercent:
      return shown / 100.0;
    case ShownUnit::kPlain:
    case ShownUnit::kOther:
      break;
  }
  return shown;
}

/// Holds `value` to [low, high] (shown units) with a warning naming the
/// parameter as it was typed.
template <typename T>
T HoldToRange(T value, T low, T high, const ParamHandle& p, std::string_view typed,
              std::vector<std::string>& warnings) {
  // Written with negations so that a NaN would pass through unchanged; ParseParamValue refuses NaN
  // before it calls this. An infinity does compare as outside and ends at the nearer bound.
  if (!(value < low) && !(value > high)) return value;
  const T held = value < low ? low : high;
  // With a range of 0 to 100 percent, a typed 150 gives "NAME=150 % is outside 0 % to 100 %; held
  // to 100 %". Integers get no unit.
  const char* unit = p.def->type == TYPE_FLOAT ? UnitSuffix(UnitOf(*p.def)) : "";
  const auto text = [&](T b) {
    if constexpr (std::is_floating_point_v<T>)
      return FormatFloat(static_cast<float>(b)) + unit;
    else
      return std::to_string(b);
  };
  warnings.push_back(p.name + "=" + Escaped(typed) + unit + " is outside " + text(low) + " to " +
                     text(high) + "; held to " + text(held));
  return held;
}

// Floats are compared by their bits, so even a last-place difference counts, 0 and -0 differ, and
// a NaN equals itself. Ints and bools share the field i and take the default case.
bool SameValue(const ParamDef& d, const ParamValue& a, const ParamValue& b) {
  switch (d.type) {
    case TYPE_FLOAT:
      return std::bit_cast<uint32_t>(a.f) == std::bit_cast<uint32_t>(b.f);
    case TYPE_RGBA:
      return std::bit_cast<uint32_t>(a.c.r) == std::bit_cast<uint32_t>(b.c.r) &&
             std::bit_cast<uint32_t>(a.c.g) == std::bit_cast<uint32_t>(b.c.g) &&
             std::bit_cast<uint32_t>(a.c.b) == std::bit_cast<uint32_t>(b.c.b);
    default:
      return a.i == b.i;
  }
}

std::string TimeText(TimeValue t) {
  // The remainder is 0 for negative multiples too, so frames before 0 are named as frames. A time
  // between two frames is given in ticks rather than rounded.
  if (t % kTicksPerFrame == 0) return "frame " + std::to_string(t / kTicksPerFrame);
  return "tick " + std::to_string(t);
}

}  // namespace

Json ValueJson(const ParamDef& d, const ParamValue& v, bool shown) {
  switch (d.type) {
    // Only floats depend on `shown`; colours, ints and bools read the same in both forms.
    case TYPE_FLOAT:
      return shown ? ShownFloat(d, v.f) : v.f;
    case TYPE_RGBA:
      return Json::array({v.c.r, v.c.g, v.c.b});
    default:
      return v.i;
  }
}

ShownUnit UnitOf(const ParamDef& d) {
  // A parameter without a dimension is kPlain. As kOther is reached only past this test, code that
  // sees kOther may use d.dim without checking it for null.
  if (!d.dim) return ShownUnit::kPlain;
  switch (d.dim->DimensionType()) {
    case ParamDimension::DIM_ANGLE:
      return ShownUnit::kDegrees;
    case ParamDimension::DIM_PERCENT:
      return ShownUnit::kPercent;
    case ParamDimension::DIM_NONE:
      return ShownUnit::kPlain;
    case ParamDimension::DIM_WORLD:
      break;
  }
  return ShownUnit::kOther;
}

const char* UnitSuffix(ShownUnit unit) {
  switch (unit) {
    case ShownUnit::kDegrees:
      // The leading space lets callers append the suffix directly to a number; ParamsJson cuts it
      // off again for its "unit" entry.
      return " deg";
    case ShownUnit::kPercent:
      return " %";
    case ShownUnit::kPlain:
    case ShownUnit::kOther:
      break;
  }
  return "";
}

// The gate for everything that reads or writes a ParamValue. Several switches below treat a type
// they don't list as an int in field i, so a reference has to be turned away before it reaches
// them.
bool HoldsValue(const ParamDef& d) {
  return d.type == TYPE_INT || d.type == TYPE_FLOAT || d.type == TYPE_BOOL || d.type == TYPE_RGBA;
}

const char* TypeName(int type) {
  static constexpr std::pair<int, const char*> kNames[] = {{TYPE_FLOAT, "float"},
                                                           {TYPE_INT, "int"},
                                                           {TYPE_RGBA, "color"},
                                                           {TYPE_BOOL, "bool"},
                                                           {TYPE_TEXMAP, "texmap"}};
  for (const auto& [t, name] : kNames)
    if (t == type) return name;
  // Types outside the table, such as that of the UV generator's parameter, share this word.
  return "reference";
}

bool Keyable(const ParamDef& d) {
  // Bools are left out even when their definition is flagged animatable, so ReadKey sends them to
  // --set.
  return HoldsValue(d) && d.type != TYPE_BOOL && (d.flags & P_ANIMATABLE) != 0;
}

namespace {

/// The UV generator's block, if the map has one.
IParamBlock2* UVBlock(Texmap& map) {
  // Null both for a map without a UV generator and for a generator whose block 0 is null. Callers
  // treat the two alike: the map then has no "coords." names.
  UVGen* uvGen = map.GetTheUVGen();
  return uvGen ? uvGen->GetParamBlock(0) : nullptr;
}

}  // namespace

std::string ParamNames(Texmap& map) {
  // The map's own block is used without a null check here and in FindParam, so a map passed in
  // must have a block 0.
  std::string names = Names(*map.GetParamBlock(0)->GetDesc(), "");
  if (IParamBlock2* uvBlock = UVBlock(map))
    (names += ", ") += Names(*uvBlock->GetDesc(), kCoordsPrefix);
  return names;
}

Expected<ParamHandle> FindParam(Texmap& map, std::string_view name) {
  IParamBlock2* block = map.GetParamBlock(0);
  IParamBlock2* uvBlock = UVBlock(map);
  // Taken only when there is a UV block. Otherwise a "coords." name falls through to the map's own
  // block and is refused there with the list of names that do exist.
  if (name.substr(0, kCoordsPrefix.size()) == kCoordsPrefix && uvBlock) {
    const ParamDef* d = FindDef(*uvBlock->GetDesc(), name.substr(kCoordsPrefix.size()));
    if (!d || !HoldsValue(*d))
      return Status::Fail("unknown parameter " + Quoted(name) +
                          "; the UV generator's parameters are " +
                          Names(*uvBlock->GetDesc(), kCoordsPrefix));
    return ParamHandle{uvBlock, d, std::string(name)};
  }
  // The three refusals below go from unknown to sub-map to other reference, each telling the user
  // what to type instead. The order matters: a sub-map holds no value either, and would be called
  // the UV generator if HoldsValue were tested first.
  const ParamDef* d = FindDef(*block->GetDesc(), name);
  if (!d)
    return Status::Fail("unknown parameter " + Quoted(name) + "; the parameters are " +
                        ParamNames(map));
  if (d->type == TYPE_TEXMAP) {
    return Status::Fail(std::string(name) + " is a sub-map: give it with --" + std::string(name) +
                        " FILE.png|checker|none");
  }
  if (!HoldsValue(*d)) {
    return Status::Fail(
        std::string(name) + " is the UV generator: set its parameters as coords.NAME" +
        (uvBlock ? " (" + Names(*uvBlock->GetDesc(), kCoordsPrefix) + ")" : std::string()));
  }
  // The handle borrows the block and the definition and owns only the name, so it is good for as
  // long as the map keeps them.
  return ParamHandle{block, d, std::string(name)};
}

Expected<ParamValue> ParseParamValue(const ParamHandle& p, std::string_view text,
                                     std::vector<std::string>& warnings) {
  const ParamDef& d = *p.def;
  const std::string quoted = Quoted(text);
  // Puts the parameter's name in front and the quoted text behind, which is why the messages
  // passed in begin with a space and end in "not ".
  const auto refuse = [&](const std::string& what) { return Status::Fail(p.name + what + quoted); };
  ParamValue v;
  switch (d.type) {
    case TYPE_BOOL: {
      static constexpr std::pair<std::string_view, int> kWords[] = {
          {"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}, {"false", 0}, {"true", 1}};
      // Words must match exactly: "on" is taken, "On" is refused.
      for (const auto& [word, flag] : kWords) {
        if (text == word) {
          v.i = flag;
          return v;
        }
      }
      return refuse(" takes 0/1, on/off or true/false, not ");
    }
    case TYPE_INT: {
      std::optional<int64_t> n = ParseInteger(text);
      if (!n) return refuse(" takes an integer, not ");
      // Holding comes before the 32-bit check, in 64 bits. With a range of 0 to 100, a typed
      // 5000000000 is held to 100 with a warning; without a range the same text is refused below
      // instead of being cut down by the cast.
      if (d.has_range) n = HoldToRange<int64_t>(*n, d.range_lo_i, d.range_hi_i, p, text, warnings);
      if (*n < INT32_MIN || *n > INT32_MAX)
        return refuse(" takes an integer from -2147483648 to 2147483647, not ");
      v.i = static_cast<int>(*n);
      return v;
    }
    case TYPE_RGBA: {
      const std::vector<std::string_view> parts = SplitAt(text, ',');
      float rgb[3] = {};
      bool ok = parts.size() == 3;
      // Stops at the first part that is not a finite number. Components are not held to a range,
      // so 2,0,0 is kept as typed.
      for (size_t k = 0; ok && k < 3; ++k) {
        const std::optional<float> f = ParseFloat(parts[k]);
        ok = f && std::isfinite(*f);
        if (ok) rgb[k] = *f;
      }
      if (!ok) return refuse(" takes a colour r,g,b of three finite numbers, not ");
      v.c = Color(rgb[0], rgb[1], rgb[2]);
      return v;
    }
    case TYPE_FLOAT:
      break;
    default:
      return Status::Fail(p.name + " holds no value");
  }

  // Plain floats are read straight to float. Degrees and percent are read
  // and converted in double, then rounded once to float.
  const ShownUnit unit = UnitOf(d);
  if (unit == ShownUnit::kPlain || unit == ShownUnit::kOther) {
    std::optional<float> f = ParseFloat(text);
    if (!f || std::isnan(*f)) return refuse(" takes a number, not ");
    // The bounds are in shown units, so the value is held before it is converted. Without a range
    // an infinity is stored as it is, since only NaN was refused above.
    if (d.has_range) f = HoldToRange(*f, d.range_lo_f, d.range_hi_f, p, text, warnings);
    v.f = unit == ShownUnit::kOther ? d.dim->UnConvert(*f) : *f;
  } else {
    std::optional<double> shown = ParseDouble(text);
    if (!shown || std::isnan(*shown)) return refuse(" takes a number, not ");
    // Held in degrees or percent, then converted: with a range of 0 to 90 degrees, a typed 120
    // becomes 90 and is stored as 1.5707... radians.
    if (d.has_range) {
      shown = HoldToRange(*shown, static_cast<double>(d.range_lo_f),
                          static_cast<double>(d.range_hi_f), p, text, warnings);
    }
    v.f = static_cast<float>(StoredFromShown(unit, *shown));
  }
  return v;
}

void StoreParamValue(const ParamHandle& p, TimeValue t, const ParamValue& v, bool key,
                     std::string_view typed, std::vector<std::string>& warnings) {
  const ParamDef& d = *p.def;
  const BOOL asKey = key ? TRUE : FALSE;
  // The type of the argument picks the SetValue overload, so each case has to pass the matching
  // field of ParamValue. The fields that don't belong to the type are just zeros.
  switch (d.type) {
    case TYPE_FLOAT:
      p.block->SetValue(d.ID, t, v.f, 0, asKey);
      break;
    case TYPE_RGBA:
      p.block->SetValue(d.ID, t, v.c, 0, asKey);
      break;
    default:
      p.block->SetValue(d.ID, t, v.i, 0, asKey);
      break;
  }
  // The map's set handler may keep the value from crossing another.
  Interval valid = FOREVER;
  // Reads back at the same time t, since a value at another time could differ through animation
  // alone. The narrowed interval is not needed and is dropped.
  const ParamValue held = ReadParamValue(*p.block, d, t, valid);
  if (!SameValue(d, held, v)) {
    warnings.push_back(p.name + "=" + Escaped(typed) + " was stored as " + ShownText(d, held) +
                       " (held by the map)");
  }
}

// Callers start `valid` at FOREVER, so that what remains is this value's own interval. A reference
// type leaves both the zeroed result and `valid` untouched.
ParamValue ReadParamValue(IParamBlock2& block, const ParamDef& d, TimeValue t, Interval& valid) {
  ParamValue v;
  switch (d.type) {
    case TYPE_FLOAT:
      block.GetValue(d.ID, t, v.f, valid);
      break;
    case TYPE_RGBA:
      block.GetValue(d.ID, t, v.c, valid);
      break;
    case TYPE_INT:
    case TYPE_BOOL:
      block.GetValue(d.ID, t, v.i, valid);
      break;
    default:
      break;
  }
  return v;
}

std::string StoredText(const ParamDef& d, const ParamValue& v) {
  switch (d.type) {
    case TYPE_FLOAT:
      return FormatFloat(v.f);
    case TYPE_RGBA:
      return FormatFloat(v.c.r) + "," + FormatFloat(v.c.g) + "," + FormatFloat(v.c.b);
    default:
      // A bool comes out as 0 or 1 here; ShownText turns it into off or on.
      return std::to_string(v.i);
  }
}

float ShownFloat(const ParamDef& d, float stored) {
  return d.dim ? d.dim->Convert(stored) : stored;
}

float StoredFloat(const ParamDef& d, float shown) {
  // Goes through StoredFromShown rather than the dimension's UnConvert for degrees and percent, so
  // that a range bound in ParamsJson has the same bits as that bound typed by a user.
  const ShownUnit unit = UnitOf(d);
  if (unit == ShownUnit::kPlain) return shown;
  if (unit == ShownUnit::kOther) return d.dim->UnConvert(shown);
  return static_cast<float>(StoredFromShown(unit, shown));
}

std::string ShownText(const ParamDef& d, const ParamValue& v) {
  switch (d.type) {
    case TYPE_FLOAT:
      return FormatFloat(ShownFloat(d, v.f)) + UnitSuffix(UnitOf(d));
    case TYPE_BOOL:
      return v.i ? "on" : "off";
    default:
      // Ints and colours have no separate shown form, so their stored text serves for both.
      return StoredText(d, v);
  }
}

std::string DisplayName(ParamBlockDesc2& pbd, const ParamDef& d) {
  // A descriptor without a class descriptor, or a string id without text, gives an empty name
  // rather than a failure.
  const MCHAR* text = pbd.cd ? pbd.cd->GetRsrcString(d.local_name) : nullptr;
  return text ? hostrt::Narrow(text) : std::string();
}

namespace {

/// The set of `typed` to the parameter at t, read and checked.
Expected<PendingSet> Pending(ParamHandle p, TimeValue t, bool key, std::string_view typed) {
  // `p` is moved from here, so the parsing below works on the members of `set`. Its warnings stay
  // in the set until it is applied; a failed parse discards them with it.
  PendingSet set{std::move(p), t, key, {}, std::string(typed), {}};
  const Expected<ParamValue> v = ParseParamValue(set.param, set.typed, set.warnings);
  if (!v) return v.status();
  set.value = *v;
  return set;
}

/// ApplyTogether of the one set, if it could be read.
Status ApplyOne(Expected<PendingSet> set, std::vector<std::string>& warnings) {
  // On a failed read the map and the caller's warnings stay as they were.
  if (!set) return set.status();
  ApplyTogether({std::move(set).value()}, warnings);
  return {};
}

}  // namespace

Expected<PendingSet> ReadSet(Texmap& map, std::string_view assignment, TimeValue t) {
  // Splits at the first '=', so any further one belongs to the value and is left for the parser to
  // judge.
  const size_t eq = assignment.find('=');
  if (eq == std::string_view::npos)
    return Status::Fail("--set expects NAME=VALUE, not " + Quoted(assignment));
  Expected<ParamHandle> p = FindParam(map, assignment.substr(0, eq));
  if (!p) return p.status();
  return Pending(std::move(p).value(), t, false, assignment.substr(eq + 1));
}

Expected<PendingSet> ReadKey(Texmap& map, std::string_view assignment) {
  const size_t at = assignment.find('@');
  const size_t eq = assignment.find('=');
  // The '@' must stand before the '='; "seed=5@10" is refused here rather than read as a value of
  // "5@10".
  if (at == std::string_view::npos || eq == std::string_view::npos || eq < at)
    return Status::Fail("--key expects NAME@FRAME=VALUE, not " + Quoted(assignment));
  Expected<ParamHandle> p = FindParam(map, assignment.substr(0, at));
  if (!p) return p.status();
  if (!Keyable(*p->def))
    return Status::Fail(p->name + " is not animatable: give it with --set " + p->name + "=VALUE");
  // In "seed@10=5" the '@' is at 4 and the '=' at 7, so the frame text is the 2 characters from 5,
  // "10", and the value starts at 8.
  const std::string_view frameText = assignment.substr(at + 1, eq - at - 1);
  const std::optional<int64_t> frame = ParseInteger(frameText);
  // Text that is not an integer and a frame that FrameTime turns down both end as an empty `t` and
  // share one message.
  const std::optional<TimeValue> t = frame ? FrameTime(*frame) : std::nullopt;
  if (!t)
    return Status::Fail("--key " + Quoted(assignment) +
                        ": the frame must be an integer from -13421771 to 13421771, not " +
                        Quoted(frameText));
  return Pending(std::move(p).value(), *t, true, assignment.substr(eq + 1));
}

namespace {

/// Whether two sets go to the same parameter at the same time, alike.
bool SameSlot(const PendingSet& a, const PendingSet& b) {
  // A key and a plain value at the same time are different slots, so both are applied. Comparing
  // definitions by pointer works because FindDef returns pointers into the descriptor itself.
  return a.param.block == b.param.block && a.param.def == b.param.def && a.t == b.t &&
         a.key == b.key;
}

/// Whether `a` sets the minimum of a pair whose maximum `b` sets at the
/// same time: minNAME and maxNAME of one block, of one type.
bool MinimumOf(const PendingSet& a, const PendingSet& b) {
  if (a.param.block != b.param.block || a.t != b.t || a.key != b.key ||
      a.param.def->type != b.param.def->type)
    return false;
  // "minLength" and "maxLength" pair up because "Length" follows both prefixes. A parameter named
  // just "min" has nothing to match on and is left out.
  const std::string min = Name(*a.param.def), max = Name(*b.param.def);
  return min.size() > 3 && min.compare(0, 3, "min") == 0 && max.compare(0, 3, "max") == 0 &&
         min.compare(3, std::string::npos, max, 3, std::string::npos) == 0;
}

/// Whether the value `min` would set does not pass `max`'s value as the
/// block now holds it at max's time.
bool WithinOldMaximum(const PendingSet& min, const PendingSet& max) {
  // Say the block holds 10 to 20. For a new pair 30 to 40, 30 passes the old maximum 20, so the
  // maximum must go first. For 2 to 5 the minimum goes first, as a maximum of 5 would otherwise
  // meet the old minimum 10. Both sides are in stored units.
  Interval valid = FOREVER;
  const ParamValue old = ReadParamValue(*max.param.block, *max.param.def, max.t, valid);
  return min.param.def->type == TYPE_INT ? min.value.i <= old.i : min.value.f <= old.f;
}

}  // namespace

void ApplyTogether(std::vector<PendingSet> sets, std::vector<std::string>& warnings) {
  const size_t n = sets.size();
  // The set that takes effect for each slot: the last one given.
  std::vector<bool> effective(n, true);
  // A set loses its effect as soon as a later one has the same slot, so of seed=1, seed=2, seed=3
  // only the last stays effective.
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n && effective[i]; ++j)
      if (SameSlot(sets[i], sets[j])) effective[i] = false;
  std::vector<bool> stored(n, false);
  // Storing adds to the set's own warnings, behind those from reading it. They are handed over at
  // the end, so the order of storing doesn't show in the order of messages.
  const auto store = [&](size_t i) {
    PendingSet& s = sets[i];
    StoreParamValue(s.param, s.t, s.value, s.key, s.typed, s.warnings);
    stored[i] = true;
  };
  for (size_t i = 0; i < n; ++i) {
    if (!effective[i] || stored[i]) continue;
    size_t partner = n;
    // Looking forward is enough: a partner given earlier would have stored this set along with
    // itself. The pair takes the place of its first member, so minLength, seed, maxLength stores
    // both lengths before seed.
    for (size_t j = i + 1; j < n && partner == n; ++j)
      if (effective[j] && (MinimumOf(sets[i], sets[j]) || MinimumOf(sets[j], sets[i]))) partner = j;
    if (partner == n) {
      store(i);
      continue;
    }
    const bool iIsMin = MinimumOf(sets[i], sets[partner]);
    const size_t min = iIsMin ? i : partner, max = iIsMin ? partner : i;
    // Must be decided before either store, while the block still holds the old maximum.
    const bool minFirst = WithinOldMaximum(sets[min], sets[max]);
    store(minFirst ? min : max);
    store(minFirst ? max : min);
  }
  // Covers sets that a later one replaced as well, so a value held to its range is reported even
  // if it was not stored.
  for (PendingSet& s : sets)
    for (std::string& w : s.warnings) warnings.push_back(std::move(w));
}

Status ApplySets(Texmap& map, std::span<const std::string> assignments, TimeValue t,
                 std::vector<std::string>& warnings) {
  // All assignments are read before one is applied. A failure returns from inside the loop, with
  // the map unchanged and the warnings of the sets already read dropped.
  std::vector<PendingSet> sets;
  for (const std::string& a : assignments) {
    Expected<PendingSet> set = ReadSet(map, a, t);
    if (!set) return set.status();
    sets.push_back(std::move(set).value());
  }
  ApplyTogether(std::move(sets), warnings);
  return {};
}

Status ApplySet(Texmap& map, std::string_view assignment, TimeValue t,
                std::vector<std::string>& warnings) {
  return ApplyOne(ReadSet(map, assignment, t), warnings);
}

Status ApplyKey(Texmap& map, std::string_view assignment, std::vector<std::string>& warnings) {
  return ApplyOne(ReadKey(map, assignment), warnings);
}

std::string IntervalText(const Interval& valid) {
  // The open ends are dealt with first, as TimeText would print their marker values as if they
  // were ordinary times.
  const bool fromStart = valid.Start() == TIME_NegInfinity;
  const bool toEnd = valid.End() == TIME_PosInfinity;
  if (fromStart && toEnd) return "always";
  if (fromStart) return "until " + TimeText(valid.End());
  if (toEnd) return "from " + TimeText(valid.Start());
  if (valid.Start() == valid.End()) return TimeText(valid.Start());
  std::string from = TimeText(valid.Start()), to = TimeText(valid.End());
  // Drops the 6 characters of "frame " from both ends to write "frames 0 to 10". If either end is
  // off a frame, each keeps its own word.
  if (from.rfind("frame ", 0) == 0 && to.rfind("frame ", 0) == 0)
    return "frames " + from.substr(6) + " to " + to.substr(6);
  return from + " to " + to;
}

std::string ReferenceText(IParamBlock2& block, const ParamDef& d, TimeValue t) {
  ReferenceTarget* r = nullptr;
  Interval valid = FOREVER;
  block.GetValue(d.ID, t, r, valid);
  if (!r) return "None";
  MSTR name;
  r->GetClassName(name);
  std::string text = hostrt::Narrow(name);
  // The class check is what makes the cast below valid; a reference of another class is shown by
  // its class name alone.
  if (r->ClassID() == BitmapMap::kClassID) {
    // A file name that is not UTF-8 is shown with its bytes escaped, so that
    // the text is text (JSON takes nothing else).
    text += " '" + Utf8Text(static_cast<BitmapMap*>(r)->Path()) + "'";
  }
  return text;
}

std::string ParamsJson(IParamBlock2& block, TimeValue t) {
  ParamBlockDesc2& pbd = *block.GetDesc();
  std::string text = "[";
  for (const ParamDef& d : pbd.paramdefs) {
    Json item = {{"id", d.ID},
                 {"name", hostrt::Narrow(d.int_name)},
                 {"displayName", DisplayName(pbd, d)},
                 {"type", TypeName(d.type)}};
    if (HoldsValue(d)) {
      Interval valid = FOREVER;
      // Fills `valid` as well, so it has to come before the "valid" entry is written. That entry
      // holds raw ticks, not frames.
      const ParamValue v = ReadParamValue(block, d, t, valid);
      item["stored"] = ValueJson(d, v, false);
      item["shown"] = ValueJson(d, v, true);
      item["valid"] = Json::array({valid.Start(), valid.End()});
      // What the parameter takes: its default and range in both units, the
      // unit it is shown in, and whether keys can be set on it.
      const ParamValue byDefault{d.def_i, d.def_f, d.def_c};
      // A definition keeps its default in stored units but its float range in shown units, so the
      // default is converted towards shown and the range below towards stored.
      item["default"] = {{"stored", ValueJson(d, byDefault, false)},
                         {"shown", ValueJson(d, byDefault, true)}};
      if (d.has_range && d.type == TYPE_FLOAT) {
        item["range"] = {{"stored", {StoredFloat(d, d.range_lo_f), StoredFloat(d, d.range_hi_f)}},
                         {"shown", {d.range_lo_f, d.range_hi_f}}};
      } else if (d.has_range) {
        item["range"] = {{"stored", {d.range_lo_i, d.range_hi_i}},
                         {"shown", {d.range_lo_i, d.range_hi_i}}};
      }
      const std::string_view suffix = d.type == TYPE_FLOAT ? UnitSuffix(UnitOf(d)) : "";
      // Cuts the suffix's leading space, so " deg" is written as "deg"; without a unit the entry
      // is null.
      item["unit"] = suffix.empty() ? Json() : Json(suffix.substr(1));
      item["animatable"] = Keyable(d);
    } else {
      // A reference has no units, so both entries carry the same name, and the valid, default,
      // range, unit and animatable entries are absent.
      const std::string held = ReferenceText(block, d, t);
      item["stored"] = held;
      item["shown"] = held;
    }
    (text += text.size() > 1 ? ",\n  " : "\n  ") += item.dump();
  }
  // The text starts as "[", so a length above 1 means that an object came before and a comma is
  // due. A block without parameters gives "[" and "]" on two lines.
  return text + "\n]\n";
}

}  // namespace grazel
