// The fourteen parameters that shape the scratch field, as the tool knows
// them: identity, type, default, range and the units the rollup shows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "pattern/pattern.h"

enum class ParamType { kInt, kFloat, kBool };

/// How the rollup shows a stored value: as it stands, degrees for an angle
/// stored in radians, percent for a factor.
enum class ParamUnit { kPlain, kDegrees, kPercent };

/// One parameter of the field.
struct PatternParam {
  int id;                   ///< parameter ID in the block
  const char* name;         ///< internal name, as --set takes it
  const char* displayName;  ///< label in the rollup; empty for the check boxes, which have none
  ParamType type;
  ParamUnit unit;
  double defaultStored;                ///< default in stored units (exact for a float parameter)
  double low, high;                    ///< range in shown units; 0 to 1 for a boolean
  int32_t PatternSettings::*intField;  ///< the setting, for int and bool parameters
  float PatternSettings::*floatField;  ///< the setting, for float parameters
};

/// The parameters in the block's declaration order.
extern const std::array<PatternParam, 14> kPatternParams;

/// The parameter with this internal name, or null.
const PatternParam* FindPatternParam(std::string_view name);

/// Every setting at its parameter's default.
PatternSettings DefaultPatternSettings();

/// The setting of p in stored units, widened to double (exact).
double StoredValue(const PatternSettings& s, const PatternParam& p);

/// A stored value in the units the rollup shows, computed in double.
double ShownFromStored(ParamUnit unit, double stored);

/// A shown value in stored units, computed in double; the caller rounds it
/// once to the setting's type.
double StoredFromShown(ParamUnit unit, double shown);

/// The unit's suffix for text output ("deg", "%"), empty for plain values.
const char* UnitSuffix(ParamUnit unit);
