// The parameter table as the loaded module declares it: every definition's
// ID, internal name, type, flags, display name, default, range, dimension,
// accessor, reference and sub-map index and control, in declaration order,
// and the block's fixed fields and rollup maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "standin/params/desc_args.h"
#include "tests/plugin_fixture.h"

namespace {

using namespace grazel;

// The values index the dims array in ParameterDefinitionsInDeclarationOrder, so their order must
// match it: kAngle is 1 and picks stdAngleDim, kPercent is 2 and picks stdPercentDim.
enum Dim { kNoDim, kAngle, kPercent };
// From kCheck on, the values index the kinds array in the same test, so a new kind of control
// needs an entry there at the same position.
enum Ui { kNoUi, kSpinI, kSpinF, kCheck, kSwatch, kMapButton };

// One row of the table below. Rows are filled by position, so a field added or moved here shifts
// the meaning of every value after it in each row.
struct Expected {
  ParamID id;
  const wchar_t* name;
  int type;
  int flags;
  int nameString;
  // A colour row holds one level for all three channels; the rows for coords and the two maps hold
  // a 0 that is not read.
  double def;  // int, bool and float defaults; colours below
  bool hasRange;
  // Read only when hasRange is true. These are in the units shown, unlike def: minAngle runs from
  // -180 to 0 in degrees, while its default of about -0.0873 is radians, or -5 degrees.
  double lo, hi;
  Dim dim;
  bool accessor;
  // -1 stands for no reference and no sub-map slot.
  int refno, subtexno;
  Ui ui;
  // ctrl2 and step are compared for spinners alone; the other controls have a single ID and leave
  // both at 0.
  int ctrl1, ctrl2;
  double step;
};

// Each row uses one of these or 0, and the test compares the whole flag word, so an extra flag on
// a definition fails as surely as a missing one.
constexpr int A = P_ANIMATABLE, R = P_RESET_DEFAULT, O = P_OWNERS_REF;

// Declaration order; defaults in stored units, ranges as the rollup shows them.
// clang-format off
const Expected kTable[] = {
    {1, L"numScratches", TYPE_INT, A, 16, 75, true, 1, 10000, kNoDim, true, -1, -1, kSpinI, 1491, 1497, 1.0},
    {2, L"minLength", TYPE_FLOAT, A, 8, 0.1, true, 0, 1, kNoDim, true, -1, -1, kSpinF, 1492, 1498, 0.01},
    {3, L"maxLength", TYPE_FLOAT, A, 9, 0.4, true, 0, 1, kNoDim, true, -1, -1, kSpinF, 1493, 1499, 0.01},
    {4, L"minWidth", TYPE_FLOAT, A, 10, 0.001, true, 0, 1, kNoDim, true, -1, -1, kSpinF, 1494, 1500, 0.01},
    {5, L"maxWidth", TYPE_FLOAT, A, 11, 0.002, true, 0, 1000, kNoDim, true, -1, -1, kSpinF, 1495, 1501, 0.01},
    {6, L"minDepth", TYPE_FLOAT, A, 12, 0.15, true, 0, 20, kNoDim, true, -1, -1, kSpinF, 1502, 1503, 0.01},
    {7, L"maxDepth", TYPE_FLOAT, A, 13, 0.7, true, 0, 20, kNoDim, true, -1, -1, kSpinF, 1504, 1505, 0.01},
    {8, L"minAngle", TYPE_FLOAT, A, 14, -0.0872664600610733, true, -180, 0, kAngle, true, -1, -1, kSpinF, 1506, 1507, 0.5},
    {9, L"maxAngle", TYPE_FLOAT, A, 15, 0.0872664600610733, true, 0, 180, kAngle, true, -1, -1, kSpinF, 1508, 1509, 0.5},
    {14, L"scale", TYPE_FLOAT, A, 17, 1.0, true, 0, 400, kPercent, false, -1, -1, kSpinF, 1496, 1512, 0.5},
    {11, L"soften", TYPE_BOOL, R, 5, 1, false, 0, 0, kNoDim, false, -1, -1, kCheck, 1003, 0, 0},
    {12, L"layer", TYPE_BOOL, R, 5, 0, false, 0, 0, kNoDim, false, -1, -1, kCheck, 1002, 0, 0},
    {10, L"rounded", TYPE_BOOL, R, 5, 1, false, 0, 0, kNoDim, false, -1, -1, kCheck, 1001, 0, 0},
    {13, L"seed", TYPE_INT, A, 20, 5154, true, 0, 32768, kNoDim, false, -1, -1, kSpinI, 1510, 1511, 1.0},
    {0, L"coords", TYPE_REFTARG, O, 7, 0, false, 0, 0, kNoDim, false, 0, -1, kNoUi, 0, 0, 0},
    {17, L"map1", TYPE_TEXMAP, O, 21, 0, false, 0, 0, kNoDim, false, 2, 0, kMapButton, 1136, 0, 0},
    {18, L"map2", TYPE_TEXMAP, O, 22, 0, false, 0, 0, kNoDim, false, 3, 1, kMapButton, 1137, 0, 0},
    {19, L"map1Enabled", TYPE_BOOL, 0, 5, 1, false, 0, 0, kNoDim, false, -1, -1, kCheck, 1004, 0, 0},
    {20, L"map2Enabled", TYPE_BOOL, 0, 5, 1, false, 0, 0, kNoDim, false, -1, -1, kCheck, 1005, 0, 0},
    {15, L"color1", TYPE_RGBA, A, 18, 0, false, 0, 0, kNoDim, false, -1, -1, kSwatch, 1134, 0, 0},
    {16, L"color2", TYPE_RGBA, A, 19, 1, false, 0, 0, kNoDim, false, -1, -1, kSwatch, 1135, 0, 0},
    {21, L"tileable", TYPE_BOOL, R, 25, 0, false, 0, 0, kNoDim, false, -1, -1, kCheck, 1006, 0, 0},
};
// clang-format on

TEST_F(PluginFixture, BlockDescriptorFixedFieldsAndRollupMaps) {
  ASSERT_EQ(desc->NumParamBlockDescs(), 1);
  ParamBlockDesc2* pbd = desc->GetParamBlockDesc(0);
  ASSERT_TRUE(hostrt::DescriptorStatus(*pbd).ok()) << hostrt::DescriptorStatus(*pbd).message();
  EXPECT_EQ(pbd->ID, 0);
  EXPECT_EQ(pbd->int_name, L"params");
  EXPECT_EQ(pbd->local_name, 0);
  EXPECT_EQ(pbd->cd, desc);
  EXPECT_EQ(pbd->flags, 0x26);
  // The block takes reference 1, between the 0 of coords and the 2 and 3 of the two maps in the
  // table, so the four do not collide.
  EXPECT_EQ(pbd->ref_no, 1);
  // Fatal on a mismatch, because both entries are indexed below.
  ASSERT_EQ(pbd->maps.size(), 2u);
  // The About rollup comes first and starts rolled up.
  EXPECT_EQ(pbd->maps[0].map_id, 1);
  EXPECT_EQ(pbd->maps[0].dialog_template, 102);
  EXPECT_EQ(pbd->maps[0].title, 6);
  EXPECT_EQ(pbd->maps[0].flag_mask, 0);
  EXPECT_EQ(pbd->maps[0].rollup_flags, 1);
  EXPECT_EQ(pbd->maps[0].dlg_proc, nullptr);
  // The main rollup is second in position but has ID 0, and that ID is what each control in the
  // table is expected to name as its ui_map.
  EXPECT_EQ(pbd->maps[1].map_id, 0);
  EXPECT_EQ(pbd->maps[1].dialog_template, 101);
  EXPECT_EQ(pbd->maps[1].title, 4);
  EXPECT_EQ(pbd->maps[1].rollup_flags, 0);
  EXPECT_EQ(pbd->maps[1].dlg_proc, nullptr);
}

TEST_F(PluginFixture, ParameterDefinitionsInDeclarationOrder) {
  ParamBlockDesc2* pbd = desc->GetParamBlockDesc(0);
  // Fatal on a mismatch: the loop below walks both lists by one index, and a longer block would
  // read past the end of kTable.
  ASSERT_EQ(pbd->Count(), static_cast<int>(std::size(kTable)));
  const PBAccessor* accessor = nullptr;
  for (int i = 0; i < pbd->Count(); ++i) {
    const ParamDef& d = pbd->paramdefs[static_cast<size_t>(i)];
    const Expected& e = kTable[i];
    SCOPED_TRACE(testing::Message() << "parameter " << e.id);
    EXPECT_EQ(d.ID, e.id);
    EXPECT_EQ(d.int_name, e.name);
    EXPECT_EQ(d.type, e.type);
    EXPECT_EQ(d.flags, e.flags);
    EXPECT_EQ(d.local_name, e.nameString);

    // Default in stored units, at the precision the block stores.
    switch (e.type) {
      case TYPE_INT:
      case TYPE_BOOL:
        EXPECT_TRUE(d.has_default);
        EXPECT_EQ(d.def_i, static_cast<int>(e.def));
        break;
      case TYPE_FLOAT:
        EXPECT_TRUE(d.has_default);
        // The table's double is narrowed first: 0.1 as a double differs from 0.1 as a float, so
        // comparing without the cast would fail on a correct default.
        EXPECT_EQ(d.def_f, static_cast<float>(e.def));
        break;
      case TYPE_RGBA: {
        const float v = static_cast<float>(e.def);
        EXPECT_TRUE(d.has_default);
        // One level fills the three channels, so color1 is expected black (0) and color2 white
        // (1).
        EXPECT_EQ(d.def_c, Color(v, v, v));
        break;
      }
      // Reference targets and maps are expected to declare no default.
      default:
        EXPECT_FALSE(d.has_default);
    }
    EXPECT_EQ(d.has_range, e.hasRange);
    if (e.hasRange && e.type == TYPE_INT) {
      EXPECT_EQ(d.range_lo_i, static_cast<int>(e.lo));
      EXPECT_EQ(d.range_hi_i, static_cast<int>(e.hi));
    } else if (e.hasRange) {
      EXPECT_EQ(d.range_lo_f, static_cast<float>(e.lo));
      EXPECT_EQ(d.range_hi_f, static_cast<float>(e.hi));
    }
    ParamDimension* const dims[] = {nullptr, stdAngleDim, stdPercentDim};
    EXPECT_EQ(d.dim, dims[e.dim]);
    if (e.accessor) {
      EXPECT_NE(d.accessor, nullptr);
      // The first row with an accessor, numScratches, only records the pointer; each later one is
      // compared with the one before it, which makes them all equal.
      if (accessor) {
        EXPECT_EQ(d.accessor, accessor);  // one static accessor for all nine
      }
      accessor = d.accessor;
    } else {
      EXPECT_EQ(d.accessor, nullptr);
    }
    EXPECT_EQ(d.refno, e.refno);
    EXPECT_EQ(d.subtexno, e.subtexno);

    switch (e.ui) {
      case kNoUi:
        EXPECT_FALSE(d.has_ui);
        break;
      case kSpinI:
      // Both spinner kinds expect the same two controls and differ only in the edit type.
      case kSpinF:
        EXPECT_EQ(d.ui_map, 0);
        EXPECT_EQ(d.ui_control, TYPE_SPINNER);
        EXPECT_EQ(d.ui_edit_type, e.ui == kSpinI ? EDITTYPE_INT : EDITTYPE_FLOAT);
        EXPECT_EQ(d.ui_ctrl_count, 2);
        EXPECT_EQ(d.ui_ctrl_ids[0], e.ctrl1);
        EXPECT_EQ(d.ui_ctrl_ids[1], e.ctrl2);
        EXPECT_EQ(d.ui_step, static_cast<float>(e.step));
        break;
      default: {
        // The three leading zeros fill the places of kNoUi, kSpinI and kSpinF, which the cases
        // above have taken; kCheck is 3 and lands on the first real entry.
        const int kinds[] = {0, 0, 0, TYPE_SINGLECHEKBOX, TYPE_COLORSWATCH, TYPE_TEXMAPBUTTON};
        EXPECT_EQ(d.ui_map, 0);
        EXPECT_EQ(d.ui_control, kinds[e.ui]);
        EXPECT_EQ(d.ui_ctrl_count, 1);
        EXPECT_EQ(d.ui_ctrl_ids[0], e.ctrl1);
      }
    }
  }
}

// Declaration order is not ID order (scale, 14, stands between 9 and 11), so this looks up by ID
// what the walk by position does not show. A parameter added with ID 22 would break the last
// check.
TEST_F(PluginFixture, IdsRunFromZeroToTwentyOneWithoutAGap) {
  ParamBlockDesc2* pbd = desc->GetParamBlockDesc(0);
  for (ParamID id = 0; id <= 21; ++id) EXPECT_GE(pbd->IDtoIndex(id), 0) << id;
  EXPECT_EQ(pbd->IDtoIndex(22), -1);
}

}  // namespace

// The pattern's initial settings (a field before its first generation) are
// the block's defaults, so that the two cannot drift apart. Both hold stored
// units: the angles in radians where the rollup shows degrees, the scale as
// a factor where it shows percent.
TEST_F(PluginFixture, PatternSettingsStartAtTheBlocksDefaults) {
  const PatternSettings s;
  struct Member {
    const wchar_t* name;
    double value;  // the member, exactly
    ParamDimension::DimType shown;
  };
  constexpr auto kPlain = ParamDimension::DIM_NONE;
  // Integers and bools are cast because a braced list refuses to turn them into double implicitly.
  // Colours, coords, the maps and their switches have no row here.
  const Member members[] = {
      {L"numScratches", static_cast<double>(s.numScratches), kPlain},
      {L"rounded", static_cast<double>(s.rounded), kPlain},
      {L"layer", static_cast<double>(s.layer), kPlain},
      {L"soften", static_cast<double>(s.soften), kPlain},
      {L"tileable", static_cast<double>(s.tileable), kPlain},
      {L"minLength", s.minLength, kPlain},
      {L"maxLength", s.maxLength, kPlain},
      {L"minWidth", s.minWidth, kPlain},
      {L"maxWidth", s.maxWidth, kPlain},
      {L"minDepth", s.minDepth, kPlain},
      {L"maxDepth", s.maxDepth, kPlain},
      {L"minAngle", s.minAngle, ParamDimension::DIM_ANGLE},
      {L"maxAngle", s.maxAngle, ParamDimension::DIM_ANGLE},
      {L"scale", s.scale, ParamDimension::DIM_PERCENT},
      {L"seed", static_cast<double>(s.seed), kPlain},
  };
  const ParamBlockDesc2& pbd = *desc->GetParamBlockDesc(0);
  for (const Member& m : members) {
    // Matched by name, since this list follows its own order, with rounded second.
    const auto d = std::find_if(pbd.paramdefs.begin(), pbd.paramdefs.end(),
                                [&](const ParamDef& p) { return p.int_name == m.name; });
    // Fatal, because d is dereferenced from here on.
    ASSERT_NE(d, pbd.paramdefs.end()) << hostrt::Narrow(m.name);
    SCOPED_TRACE(hostrt::Narrow(m.name));
    ASSERT_TRUE(d->has_default);
    // Bool defaults sit in def_i with the integers. Widening a float to double is exact, so the
    // comparison below needs no tolerance.
    const double def =
        d->type == TYPE_FLOAT ? static_cast<double>(d->def_f) : static_cast<double>(d->def_i);
    EXPECT_EQ(def, m.value);
    // A definition without a dimension counts as plain, which also avoids following a null
    // pointer.
    EXPECT_EQ(d->dim ? d->dim->DimensionType() : kPlain, m.shown);
  }
}
