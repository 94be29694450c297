// The parameter table of the scratch field.
#include "tools/pattern_params.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// Angles are stored in radians but ranged and shown in degrees, so the two factors serve the two
// directions of conversion below.
constexpr double kRadiansPerDegree = kPi / 180.0;
constexpr double kDegreesPerRadian = 180.0 / kPi;

using S = PatternSettings;
// These aliases keep a table row short. A row's type must agree with its last two entries: kFloat
// with the float member set, kInt and kBool with the int member set, because the code below picks
// the member by type and never tests it for null.
constexpr auto kInt = ParamType::kInt;
constexpr auto kFloat = ParamType::kFloat;
constexpr auto kBool = ParamType::kBool;
constexpr auto kPlain = ParamUnit::kPlain;

}  // namespace

// Float defaults are written as float literals so that widening them to
// double and back is exact: a decimal read as double and then rounded to
// float could land on a neighbour of the block's stored default.
const std::array<PatternParam, 14> kPatternParams = {{
    {1, "numScratches", "Num Scratches", kInt, kPlain, 75, 1, 10000, &S::numScratches, nullptr},
    {2, "minLength", "Min Length", kFloat, kPlain, 0.1f, 0, 1, nullptr, &S::minLength},
    {3, "maxLength", "Max Length", kFloat, kPlain, 0.4f, 0, 1, nullptr, &S::maxLength},
    {4, "minWidth", "Min Width", kFloat, kPlain, 0.001f, 0, 1, nullptr, &S::minWidth},
    {5, "maxWidth", "Max Width", kFloat, kPlain, 0.002f, 0, 1000, nullptr, &S::maxWidth},
    {6, "minDepth", "Min Depth", kFloat, kPlain, 0.15f, 0, 20, nullptr, &S::minDepth},
    {7, "maxDepth", "Max Depth", kFloat, kPlain, 0.7f, 0, 20, nullptr, &S::maxDepth},
    {8, "minAngle", "Min Angle", kFloat, ParamUnit::kDegrees, -0.0872664600610733f, -180, 0,
     nullptr, &S::minAngle},
    {9, "maxAngle", "Max Angle", kFloat, ParamUnit::kDegrees, 0.0872664600610733f, 0, 180, nullptr,
     &S::maxAngle},
    {14, "scale", "Scale", kFloat, ParamUnit::kPercent, 1.0f, 0, 400, nullptr, &S::scale},
    {11, "soften", "", kBool, kPlain, 1, 0, 1, &S::soften, nullptr},
    {12, "layer", "", kBool, kPlain, 0, 0, 1, &S::layer, nullptr},
    {10, "rounded", "", kBool, kPlain, 1, 0, 1, &S::rounded, nullptr},
    {13, "seed", "Seed", kInt, kPlain, 5154, 0, 32768, &S::seed, nullptr},
}};

// The match is exact, including case. The pointer leads into the static table, so it stays valid
// and must not be freed.
const PatternParam* FindPatternParam(std::string_view name) {
  for (const PatternParam& p : kPatternParams)
    if (name == p.name) return &p;
  return nullptr;
}

PatternSettings DefaultPatternSettings() {
  PatternSettings s;
  for (const PatternParam& p : kPatternParams) {
    // Booleans take the other branch and are stored as 0 or 1 in an int32_t. Narrowing a float
    // default gives back the very literal in the table, because it was widened from a float.
    if (p.type == ParamType::kFloat)
      s.*p.floatField = static_cast<float>(p.defaultStored);
    else
      s.*p.intField = static_cast<int32_t>(p.defaultStored);
  }
  return s;
}

// Both conversions are exact, since a double holds any float and any int32_t.
double StoredValue(const PatternSettings& s, const PatternParam& p) {
  return p.type == ParamType::kFloat ? static_cast<double>(s.*p.floatField)
                                     : static_cast<double>(s.*p.intField);
}

double ShownFromStored(ParamUnit unit, double stored) {
  switch (unit) {
    case ParamUnit::kDegrees:
      // The default maxAngle, stored as about 0.0873 radians, shows as about 5 degrees.
      return stored * kDegreesPerRadian;
    case ParamUnit::kPercent:
      return stored * 100.0;
    // Naming the plain case instead of writing a default label lets a compiler that checks enum
    // switches point out a unit added later.
    case ParamUnit::kPlain:
      break;
  }
  return stored;
}

// Undoes ShownFromStored up to rounding; the table's low and high are in shown units, so compare
// them before this conversion.
double StoredFromShown(ParamUnit unit, double shown) {
  switch (unit) {
    case ParamUnit::kDegrees:
      return shown * kRadiansPerDegree;
    case ParamUnit::kPercent:
      // Dividing by 100 rounds once; multiplying by 0.01 would bring in the error of a factor that
      // binary cannot hold exactly. A shown 150 becomes 1.5.
      return shown / 100.0;
    case ParamUnit::kPlain:
      break;
  }
  return shown;
}

const char* UnitSuffix(ParamUnit unit) {
  switch (unit) {
    case ParamUnit::kDegrees:
      return "deg";
    case ParamUnit::kPercent:
      return "%";
    case ParamUnit::kPlain:
      break;
  }
  return "";
}
