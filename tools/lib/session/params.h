// The parameters of a map as the tool's options name them. Everything about
// a parameter (internal name, type, range, the unit it is shown in, display
// name) comes from the parameter-block descriptors of the loaded classes:
// the map's own block, and its UV generator's as "coords.NAME".
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/paramblock.h"
#include "host/texmap.h"
#include "tools/lib/files/json.h"

namespace grazel {

/// How a rollup shows a float parameter, by its dimension: as stored,
/// radians as degrees, a factor as percent, or through another dimension.
enum class ShownUnit { kPlain, kDegrees, kPercent, kOther };
ShownUnit UnitOf(const ParamDef& d);
/// " deg", " %", or empty: what text output puts after a shown value.
const char* UnitSuffix(ShownUnit unit);

/// Whether the parameter holds a value (int, float, bool, colour) rather
/// than a reference.
bool HoldsValue(const ParamDef& d);

/// The type's name in the tool's words: "float", "int", "color", "bool",
/// "texmap", "reference".
const char* TypeName(int type);

/// Whether keys can be set on the parameter: an animatable value that is
/// not a bool.
bool Keyable(const ParamDef& d);

/// A value of any value type: ints and bools in i, floats in f, colours in c.
struct ParamValue {
  int i = 0;
  float f = 0.0f;
  Color c{0.0f, 0.0f, 0.0f};
};

/// A value parameter found by name: its block, definition and the name
/// options give it.
struct ParamHandle {
  IParamBlock2* block = nullptr;
  const ParamDef* def = nullptr;
  std::string name;  ///< "seed", "coords.uOffset"
};

/// The names options give the map's value parameters, in declaration
/// order, its block's first, then its UV generator's as "coords.NAME":
/// "numScratches, minLength, ..., coords.uOffset, ...".
std::string ParamNames(Texmap& map);

/// The parameter `name` of the map: an internal name of its block, or
/// "coords.NAME" for one of its UV generator's; refused naming every
/// parameter there is.
base::Expected<ParamHandle> FindParam(Texmap& map, std::string_view name);

/// `text` as a value of the parameter, in the units its rollup shows:
/// degrees and percent read as double, converted in double and rounded once;
/// plain floats read straight to float; ints as integers (ParseInteger:
/// "1e3" is 1000); bools as 0/1, on/off or true/false; colours as r,g,b. A
/// number outside the parameter's range is held to it, with a warning (an
/// infinity too, as a spinner holds it); text that is no value is refused
/// (NaN, an integer that is not whole, a colour that is not finite).
base::Expected<ParamValue> ParseParamValue(const ParamHandle& p, std::string_view text,
                                           std::vector<std::string>& warnings);

/// Sets the value at t through the block (accessor, range, notification),
/// as a key when `key`; warns when the block then holds something else.
void StoreParamValue(const ParamHandle& p, TimeValue t, const ParamValue& v, bool key,
                     std::string_view typed, std::vector<std::string>& warnings);

/// The value at t, narrowing `valid`.
ParamValue ReadParamValue(IParamBlock2& block, const ParamDef& d, TimeValue t, Interval& valid);

/// The stored value as text ("0.1", "5154", "1,0,0.5"): floats in their
/// shortest round-trip form.
std::string StoredText(const ParamDef& d, const ParamValue& v);
/// The value as the rollup shows it, with its unit ("5 deg", "100 %", "on").
std::string ShownText(const ParamDef& d, const ParamValue& v);
/// A stored float in shown units, as a rollup's single-precision spinner
/// holds it.
float ShownFloat(const ParamDef& d, float stored);
/// A float in the units the rollup shows in stored units, converted as
/// ParseParamValue converts typed values (in double, rounded once).
float StoredFloat(const ParamDef& d, float shown);

/// The parameter's display name from its class's string resources; empty
/// when the string table has none.
std::string DisplayName(ParamBlockDesc2& pbd, const ParamDef& d);

/// A set read and checked, to be applied with others by ApplyTogether.
struct PendingSet {
  ParamHandle param;
  TimeValue t = 0;
  bool key = false;  ///< a key at t, or the value at t
  ParamValue value;
  std::string typed;                  ///< the value as it was typed, for messages
  std::vector<std::string> warnings;  ///< what reading it said (a value held to its range)
};

/// --set NAME=VALUE at time t, read and checked; refused with a message
/// naming what is wrong. Nothing is applied.
base::Expected<PendingSet> ReadSet(Texmap& map, std::string_view assignment, TimeValue t);
/// --key NAME@FRAME=VALUE: a key at that frame, read and checked likewise.
base::Expected<PendingSet> ReadKey(Texmap& map, std::string_view assignment);

/// Applies `sets` as one change, through the block (StoreParamValue), as
/// if all were given at once rather than one after another:
///   - of the sets of one parameter at one time (values, or keys), the
///     last takes effect;
///   - a pair of parameters named minNAME and maxNAME in one block, both
///     set at one time, is set in the order that holds neither against the
///     other's old value (the map's set handler holds each against its
///     partner as it is set): the minimum first where it does not pass the
///     old maximum, else the maximum first. Only a pair given out of order
///     (a minimum above its maximum) is then held, against the new value.
/// Everything else goes in the order given. The warnings of each set
/// (those from reading it, and "held by the map") are appended in the order
/// the sets were given.
void ApplyTogether(std::vector<PendingSet> sets, std::vector<std::string>& warnings);

/// Every "NAME=VALUE" of `assignments` at time t, read and then applied
/// together (ApplyTogether): the first that cannot be read refuses them
/// all, and nothing is applied.
base::Status ApplySets(Texmap& map, std::span<const std::string> assignments, TimeValue t,
                       std::vector<std::string>& warnings);

/// --set NAME=VALUE at time t: ReadSet, then ApplyTogether of the one set.
base::Status ApplySet(Texmap& map, std::string_view assignment, TimeValue t,
                      std::vector<std::string>& warnings);
/// --key NAME@FRAME=VALUE: a key at that frame, as ApplySet sets a value.
base::Status ApplyKey(Texmap& map, std::string_view assignment, std::vector<std::string>& warnings);

/// What a reference parameter of `block` holds at t, by name: its class
/// ("None" when empty), and a bitmap's file (its bytes escaped, as messages
/// show them, where the name is not UTF-8).
std::string ReferenceText(IParamBlock2& block, const ParamDef& d, TimeValue t);

/// The block's parameters at t as a JSON array, one object a line: id,
/// name, displayName, type, stored and shown value, and the frames over
/// which a value holds.
std::string ParamsJson(IParamBlock2& block, TimeValue t);

/// A value as JSON: a float (stored, or in shown units with `shown`), an
/// [r, g, b] array for a colour, an integer for ints and bools.
Json ValueJson(const ParamDef& d, const ParamValue& v, bool shown);

/// An interval of host time as text: "always", "frame 5", "frames 0 to 10",
/// "from frame 10", "until frame 0" (ticks where not on a frame).
std::string IntervalText(const Interval& valid);

}  // namespace grazel
