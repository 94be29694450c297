// The host runtime's parameter blocks: reading the tagged descriptor list
// (from C varargs and from a buffer), refusing lists it cannot read, the
// block's values over time with their validity, the set hook running before
// a value is stored, ranges and dimensions, reset, reference parameters and
// cloning, and the class descriptor's automatic blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/texmap.h"
#include "standin/core/heap.h"
#include "standin/params/desc_args.h"

namespace {

using base::Status;
using hostrt::BufferDesc;
using hostrt::DescArg;
using hostrt::DescArgList;
using hostrt::DescriptorStatus;

// Serves as the registry that descriptors join and as the maker of their automatic blocks. Create
// returns null because these tests make their owners themselves and ask the class just for
// MakeAutoParamBlocks, Reset and the descriptor list.
class TestDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 0; }
  void* Create(BOOL loading) override {
    (void)loading;
    return nullptr;
  }
  const MCHAR* ClassName() override { return L"Test"; }
  const MCHAR* NonLocalizedClassName() override { return L"Test"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0x1234, 0x5678); }
  const MCHAR* Category() override { return L""; }
};

enum : ParamID {
  kCount = 1,
  kLo = 2,
  kHi = 3,
  kAngle = 4,
  kScale = 5,
  kOn = 6,
  kTint = 7,
  kMap = 8,
  kTarget = 9
};

// An owner with four references (the block at 0) that records, at each
// change message of its block, which parameter the block names and the
// value of kLo then.
class Owner : public ReferenceTarget {
 public:
  // Four slots, of which ValueList uses two: 0 for the block and 1 for kMap through p_refno. Valid
  // indices are therefore 0 to 3, and GetReference and SetReference index the array directly.
  int NumRefs() override { return 4; }
  RefTargetHandle GetReference(int i) override { return refs[i]; }
  void SetReference(int i, RefTargetHandle t) override { refs[i] = t; }
  int NumParamBlocks() override { return 1; }
  IParamBlock2* GetParamBlock(int i) override {
    (void)i;
    return Block();
  }
  IParamBlock2* GetParamBlockByID(BlockID id) override {
    // Null until a block sits in slot 0, and null for an ID other than that block's.
    return Block() && Block()->ID() == id ? Block() : nullptr;
  }
  RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& partID,
                             RefMessage message, BOOL propagate) override {
    (void)changeInt, (void)partID, (void)propagate;
    // Comparing the target with the block filters out changes that come from the texture map in
    // slot 1, so the two logs hold messages of the block alone and stay the same length.
    if (message == REFMSG_CHANGE && target == Block()) {
      notified.push_back(Block()->LastNotifyParamID());
      // Read while the message is being delivered, not afterwards. A block that notified before
      // storing would leave the old value here, which is how the order of store and notification
      // becomes testable.
      loAtNotify.push_back(Block()->GetFloat(kLo));
    }
    return REF_SUCCEED;
  }
  IParamBlock2* Block() { return dynamic_cast<IParamBlock2*>(refs[0]); }

  RefTargetHandle refs[4] = {nullptr, nullptr, nullptr, nullptr};
  std::vector<ParamID> notified;
  std::vector<float> loAtNotify;
};

// A reference target that is not a texture map. It fits kTarget but must be turned away by kMap,
// and its Clone lets the clone test see whether a referenced object is duplicated along with the
// block.
class Node : public ReferenceTarget {
 public:
  ReferenceTarget* Clone(RemapDir& remap) override {
    auto* c = new Node;
    BaseClone(this, c, remap);
    return c;
  }
};

// The least a Texmap needs to be instantiated. The tests store it, read it back and look at its
// dependents, so the evaluation methods just return constants.
class PlainMap : public Texmap {
 public:
  void Update(TimeValue t, Interval& valid) override { (void)t, (void)valid; }
  void Reset() override {}
  Interval Validity(TimeValue t) override {
    (void)t;
    return FOREVER;
  }
  ParamDlg* CreateParamDlg(HWND hw, IMtlParams* imp) override {
    (void)hw, (void)imp;
    return nullptr;
  }
  AColor EvalColor(ShadeContext& sc) override {
    (void)sc;
    return AColor(0, 0, 0, 1);
  }
  Point3 EvalNormalPerturb(ShadeContext& sc) override {
    (void)sc;
    return Point3(0, 0, 0);
  }
};

// Keeps kLo at or below kHi and kHi at or above kLo (as read at the time of
// the set), caps kCount at 50, and logs each call with the partner it saw.
class OrderAccessor : public PBAccessor {
 public:
  // One record per hook call. The partner is kHi's value for a call on kLo and the reverse for a
  // call on kHi; for kCount it stays NaN, since no partner is read.
  struct Call {
    ParamID id;
    TimeValue t;
    ReferenceMaker* owner;
    float partner;
  };
  // The value arrives by reference before it is stored, so changing v here changes what the block
  // keeps. The partner is read back from the owner's block at the same time t, which makes the
  // outcome depend on what the block holds at that moment.
  void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) override {
    (void)tabIndex;
    float partner = std::numeric_limits<float>::quiet_NaN();
    if (id == kLo || id == kHi) {
      Interval ignored = FOREVER;
      owner->GetParamBlock(0)->GetValue(id == kLo ? kHi : kLo, t, partner, ignored);
      // With kHi at 0.75, a set of 0.9 becomes 0.75. The negated comparison is also true when v.f
      // is NaN, so a NaN is replaced by the partner, which a plain greater-than test would let
      // through.
      if (id == kLo && !(v.f <= partner)) v.f = partner;
      if (id == kHi && !(v.f >= partner)) v.f = partner;
    }
    // Handles the upper side alone. A negative count passes unchanged and is left to the declared
    // range of 0 to 100.
    if (id == kCount && v.i > 50) v.i = 50;
    calls.push_back({id, t, owner, partner});
  }
  std::vector<Call> calls;
};

// The descriptor list takes this default by address, so it lives at namespace scope, where it
// outlasts every list that points to it.
Point3 tintDefault(0.1f, 0.2f, 0.3f);

// The block the value tests use: built automatically as reference 0.
std::vector<DescArg> ValueList(OrderAccessor* accessor) {
  // After the reference index, each parameter gives ID, internal name, type, flags and string ID,
  // then tagged options up to its p_end; one more p_end closes the list. Literal types matter: a
  // float parameter needs 0.25 or 1.0, since an int there is refused. kAngle puts p_dim before
  // p_range and kScale puts it after, and both ranges must still be converted. kMap lives in the
  // owner's slot 1, while kTarget, having no P_OWNERS_REF, becomes a reference of the block
  // itself.
  return {0,  // reference index
          kCount,
          L"count",
          TYPE_INT,
          P_ANIMATABLE,
          11,
          p_accessor,
          accessor,
          p_default,
          5,
          p_range,
          0,
          100,
          p_end,
          kLo,
          L"lo",
          TYPE_FLOAT,
          P_ANIMATABLE,
          12,
          p_accessor,
          accessor,
          p_default,
          0.25,
          p_range,
          0.0,
          1.0,
          p_end,
          kHi,
          L"hi",
          TYPE_FLOAT,
          P_ANIMATABLE,
          13,
          p_accessor,
          accessor,
          p_default,
          0.75,
          p_range,
          0.0,
          1.0,
          p_end,
          kAngle,
          L"angle",
          TYPE_FLOAT,
          P_ANIMATABLE,
          14,
          p_default,
          0.5,
          p_dim,
          stdAngleDim,
          p_range,
          -90.0,
          90.0,
          p_end,
          kScale,
          L"scale",
          TYPE_FLOAT,
          P_ANIMATABLE,
          15,
          p_default,
          1.0,
          p_range,
          0.0,
          400.0,
          p_dim,
          stdPercentDim,
          p_end,
          kOn,
          L"on",
          TYPE_BOOL,
          0,
          16,
          p_default,
          1,
          p_end,
          kTint,
          L"tint",
          TYPE_RGBA,
          P_ANIMATABLE,
          17,
          p_default,
          &tintDefault,
          p_end,
          kMap,
          L"map",
          TYPE_TEXMAP,
          P_OWNERS_REF,
          18,
          p_refno,
          1,
          p_subtexno,
          0,
          p_end,
          kTarget,
          L"target",
          TYPE_REFTARG,
          0,
          19,
          p_end,
          p_end};
}

class Blocks : public testing::Test {
 protected:
  // P_AUTO_CONSTRUCT is what makes the list begin with a reference index. Without P_AUTO_UI there
  // are no rollup fields, so the first parameter follows directly.
  Blocks() : args(ValueList(&accessor)), pbd(0, L"values", 0, &cd, P_AUTO_CONSTRUCT, args) {}
  void SetUp() override {
    ASSERT_TRUE(DescriptorStatus(pbd).ok()) << DescriptorStatus(pbd).message();
    // Taken after the descriptor is built, because the descriptor outlives TearDown and must not
    // count. What is measured is the owner, its block and whatever the test body creates.
    heap0 = hostrt::LiveAllocations();
    owner = new Owner;
    // The block is installed in the slot named by the list's first argument, 0, which is why
    // owner->Block() can find it on the next line.
    cd.MakeAutoParamBlocks(owner);
    pb = owner->Block();
    ASSERT_NE(pb, nullptr);
    // Drops any calls logged while the block was being built, so that a test can count from
    // calls[0].
    accessor.calls.clear();
  }
  void TearDown() override {
    owner->DeleteThis();  // takes the block with it
    EXPECT_EQ(hostrt::LiveAllocations(), heap0);
  }
  // Reads through GetValue rather than GetFloat because the validity is wanted too. The caller's
  // interval is both input and output: the block narrows it. The -1 start value shows up in the
  // comparison if nothing was written.
  float Float(ParamID id, TimeValue t, Interval& valid) {
    float v = -1.0f;
    EXPECT_TRUE(pb->GetValue(id, t, v, valid));
    return v;
  }

  // Declaration order matters here. The arguments hold the accessor's address and the descriptor
  // takes the class and the arguments, so cd and accessor must be constructed before args and pbd,
  // and destroyed after them.
  TestDesc cd;
  OrderAccessor accessor;
  DescArgList args;
  BufferDesc pbd;
  long heap0 = 0;
  Owner* owner = nullptr;
  IParamBlock2* pb = nullptr;
};

// The descriptor list -------------------------------------------------------------

PBAccessor anAccessor;
// Used by address in two ways: as a proper colour default, and as a pointer of the wrong kind
// where a parameter name is expected.
Point3 white(1.0f, 1.0f, 1.0f);

// The flags decide how a list is laid out. P_AUTO_CONSTRUCT adds the leading reference index;
// P_AUTO_UI with P_MULTIMAP adds a map count, six fields for each map, and a map ID as the first
// argument of each p_ui. Changing a flag without changing the list shifts every later argument.
constexpr int kUiFlags = P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP;

// Two rollups, a parameter of each control kind.
ParamBlockDesc2* VariadicDesc(ClassDesc2* cd) {
  // clang-format off
  return new ParamBlockDesc2(
      7, L"params", 30, cd, kUiFlags,
      3,  // reference index
      2,
      4, 102, 6, 0, 1, nullptr,
      0, 101, 4, 0, 0, nullptr,
      1, L"count", TYPE_INT, P_ANIMATABLE, 16,
          p_accessor, &anAccessor, p_default, 75, p_range, 1, 10000,
          p_ui, 0, TYPE_SPINNER, EDITTYPE_INT, 1491, 1497, 1.0f, p_end,
      8, L"angle", TYPE_FLOAT, P_ANIMATABLE, 14,
          p_default, -0.0872664600610733f, p_dim, stdAngleDim, p_range, -180.0f, 0.0f,
          p_ui, 0, TYPE_SPINNER, EDITTYPE_FLOAT, 1506, 1507, 0.5f, p_end,
      11, L"soft", TYPE_BOOL, P_RESET_DEFAULT, 5,
          p_default, TRUE, p_ui, 0, TYPE_SINGLECHEKBOX, 1003, p_end,
      16, L"tint", TYPE_RGBA, P_ANIMATABLE, 19,
          p_default, &white, p_ui, 0, TYPE_COLORSWATCH, 1135, p_end,
      17, L"map", TYPE_TEXMAP, P_OWNERS_REF, 21,
          p_refno, 2, p_subtexno, 0, p_ui, 0, TYPE_TEXMAPBUTTON, 1136, p_end,
      0, L"coords", TYPE_REFTARG, P_OWNERS_REF, 7, p_refno, 0, p_end,
      p_end);
  // clang-format on
}

TEST(DescriptorList, VariadicListReadsEveryField) {
  TestDesc cd;
  // The test owns this descriptor and deletes it at the end, while cd is still alive, to see that
  // the class lets go of it.
  ParamBlockDesc2* pbd = VariadicDesc(&cd);
  ASSERT_TRUE(DescriptorStatus(*pbd).ok()) << DescriptorStatus(*pbd).message();
  EXPECT_EQ(pbd->ID, 7);
  EXPECT_EQ(pbd->int_name, L"params");
  EXPECT_EQ(pbd->local_name, 30);
  EXPECT_EQ(pbd->ref_no, 3);
  ASSERT_EQ(pbd->maps.size(), 2u);
  EXPECT_EQ(pbd->maps[0].map_id, 4);
  EXPECT_EQ(pbd->maps[0].dialog_template, 102);
  EXPECT_EQ(pbd->maps[0].title, 6);
  EXPECT_EQ(pbd->maps[0].rollup_flags, 1);
  EXPECT_EQ(pbd->maps[1].map_id, 0);
  EXPECT_EQ(pbd->maps[1].dialog_template, 101);

  ASSERT_EQ(pbd->Count(), 6);
  // Declaration order, not ID order: the parameter with ID 0 comes last. It also shows that 0 is
  // an ordinary parameter ID and does not end the list.
  const std::vector<ParamID> order = {1, 8, 11, 16, 17, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pbd->IndextoID(i), order[static_cast<size_t>(i)]);
  EXPECT_EQ(pbd->IDtoIndex(16), 3);
  EXPECT_EQ(pbd->IDtoIndex(2), -1);

  const ParamDef& count = *pbd->GetParamDefByID(1);
  EXPECT_EQ(count.int_name, L"count");
  EXPECT_EQ(count.local_name, 16);
  EXPECT_EQ(count.accessor, &anAccessor);
  EXPECT_EQ(count.def_i, 75);
  EXPECT_EQ(count.range_lo_i, 1);
  EXPECT_EQ(count.range_hi_i, 10000);
  EXPECT_EQ(count.ui_map, 0);
  EXPECT_EQ(count.ui_control, TYPE_SPINNER);
  EXPECT_EQ(count.ui_edit_type, EDITTYPE_INT);
  // A spinner takes two control IDs, the edit field and then the spinner, between its edit type
  // and its step. A check box, a swatch or a map button takes one.
  EXPECT_EQ(count.ui_ctrl_count, 2);
  EXPECT_EQ(count.ui_ctrl_ids[0], 1491);
  EXPECT_EQ(count.ui_ctrl_ids[1], 1497);
  EXPECT_EQ(count.ui_step, 1.0f);
  EXPECT_EQ(count.dim, nullptr);

  const ParamDef& angle = *pbd->GetParamDefByID(8);
  // A float passed through C varargs travels as a double and is narrowed again when read. That
  // round trip loses nothing, so exact equality is right here.
  EXPECT_EQ(angle.def_f, -0.0872664600610733f);
  EXPECT_EQ(angle.dim, stdAngleDim);
  // The descriptor keeps the range in degrees although the default above is in radians. Conversion
  // through the dimension belongs to the block, when a value is set.
  EXPECT_EQ(angle.range_lo_f, -180.0f);  // as written: shown units
  EXPECT_EQ(angle.range_hi_f, 0.0f);
  EXPECT_EQ(angle.ui_step, 0.5f);

  const ParamDef& soft = *pbd->GetParamDefByID(11);
  EXPECT_EQ(soft.flags, P_RESET_DEFAULT);
  EXPECT_TRUE(soft.has_default);
  EXPECT_EQ(soft.def_i, 1);
  EXPECT_FALSE(soft.has_range);
  EXPECT_EQ(soft.ui_control, TYPE_SINGLECHEKBOX);
  EXPECT_EQ(soft.ui_ctrl_count, 1);
  EXPECT_EQ(soft.ui_ctrl_ids[0], 1003);

  EXPECT_EQ(pbd->GetParamDefByID(16)->def_c, Color(1, 1, 1));
  const ParamDef& map = *pbd->GetParamDefByID(17);
  EXPECT_EQ(map.refno, 2);
  EXPECT_EQ(map.subtexno, 0);
  EXPECT_FALSE(map.has_default);
  EXPECT_EQ(map.ui_control, TYPE_TEXMAPBUTTON);
  const ParamDef& coords = *pbd->GetParamDefByID(0);
  EXPECT_EQ(coords.refno, 0);
  EXPECT_FALSE(coords.has_ui);

  // Registered with its class while it lives.
  EXPECT_EQ(cd.NumParamBlockDescs(), 1);
  EXPECT_EQ(cd.GetParamBlockDescByID(7), pbd);
  delete pbd;
  EXPECT_EQ(cd.NumParamBlockDescs(), 0);
}

// Without P_MULTIMAP the rollup has no count and no map ID, and p_ui goes straight to the control
// type. Without P_AUTO_CONSTRUCT there is no reference index either, so the list opens with the
// dialog template. The reader has to supply map 0 itself.
TEST(DescriptorList, SingleMapBlocksGiveNoMapIDs) {
  TestDesc cd;
  DescArgList args{
      201,  2,       0,          0,    nullptr,  // one rollup: template, title, mask, flags, proc
      1,    L"on",   TYPE_BOOL,  0,    5,       p_ui, TYPE_SINGLECHEKBOX, 1004,           p_end,
      2,    L"size", TYPE_FLOAT, 0,    6,       p_ui, TYPE_SPINNER,       EDITTYPE_FLOAT, 1005,
      1006, 0.1,     p_end,      p_end};
  BufferDesc pbd(0, L"single", 0, &cd, P_AUTO_UI, args);
  ASSERT_TRUE(DescriptorStatus(pbd).ok()) << DescriptorStatus(pbd).message();
  // 5 rollup fields, 9 arguments for "on", 12 for "size" and the closing p_end make 27. A wrong
  // layout assumption would stop the reader elsewhere.
  EXPECT_EQ(args.Position(), 27u);  // every argument read, none past the end
  ASSERT_EQ(pbd.maps.size(), 1u);
  EXPECT_EQ(pbd.maps[0].map_id, 0);
  EXPECT_EQ(pbd.maps[0].dialog_template, 201);
  EXPECT_EQ(pbd.GetParamDefByID(1)->ui_map, 0);
  EXPECT_EQ(pbd.GetParamDefByID(2)->ui_ctrl_ids[1], 1006);
  EXPECT_EQ(pbd.GetParamDefByID(2)->ui_step, 0.1f);
}

TEST(DescriptorList, RefusesWhatItCannotReadNamingTheParameter) {
  struct Case {
    const char* what;
    int flags;
    std::vector<DescArg> args;
    // A fragment to be found in the status text. The prefix naming the block is checked separately
    // for all cases.
    const char* message;
  };
  // In the missing p_end case the reader takes the next parameter's ID, 4, for an option tag,
  // hence 0x00000004 in the message. The int with P_OWNERS_REF also lacks p_refno, so the
  // complaint about its type has to come ahead of the one about the index. Cases with controls or
  // rollups set P_AUTO_UI and carry the rollup fields; the others start at the first parameter,
  // except the one that tests p_ui without that flag.
  const Case cases[] = {
      {"unknown tag",
       0,
       {3, L"x", TYPE_INT, 0, 0, 0x7777, p_end, p_end},
       "parameter 3 \"x\": unknown option tag 0x00007777 (a missing p_end?)"},
      {"missing p_end",
       0,
       {3, L"x", TYPE_INT, 0, 0, p_default, 1, 4, L"y", TYPE_INT, 0, 0, p_end, p_end},
       "parameter 3 \"x\": unknown option tag 0x00000004 (a missing p_end?)"},
      {"unknown type", 0, {3, L"x", 99, 0, 0, p_end, p_end}, "parameter 3 \"x\": unknown type 99"},
      {"unknown flag",
       0,
       {3, L"x", TYPE_INT, 0x4000, 0, p_end, p_end},
       "flags 0x00004000 hold bits this host does not know"},
      {"range on a bool",
       0,
       {3, L"x", TYPE_BOOL, 0, 0, p_range, 0, 1, p_end, p_end},
       "parameter 3 \"x\": a range does not fit type bool"},
      {"default on a texture map",
       0,
       {3, L"x", TYPE_TEXMAP, 0, 0, p_default, nullptr, p_end, p_end},
       "a default does not fit type texture map"},
      {"spinner on a colour",
       P_AUTO_UI,
       {101, 0, 0, 0, nullptr, 3, L"x", TYPE_RGBA, 0, 0, p_ui, TYPE_SPINNER, EDITTYPE_FLOAT, 1, 2,
        0.1, p_end, p_end},
       "a spinner does not fit type colour"},
      {"float default given as an int",
       0,
       {3, L"x", TYPE_FLOAT, 0, 0, p_default, 1, p_end, p_end},
       "no floating-point value for the default"},
      {"option given twice",
       0,
       {3, L"x", TYPE_INT, 0, 0, p_default, 1, p_default, 2, p_end, p_end},
       "default given twice"},
      {"inverted range",
       0,
       {3, L"x", TYPE_INT, 0, 0, p_range, 5, 1, p_end, p_end},
       "range low bound above its high bound"},
      {"duplicate ID",
       0,
       {3, L"x", TYPE_INT, 0, 0, p_end, 3, L"y", TYPE_INT, 0, 0, p_end, p_end},
       "parameter 3 \"y\": ID given twice"},
      {"owner's reference without index",
       0,
       {3, L"x", TYPE_TEXMAP, P_OWNERS_REF, 0, p_end, p_end},
       "P_OWNERS_REF without p_refno"},
      {"index without owner's reference",
       0,
       {3, L"x", TYPE_TEXMAP, 0, 0, p_refno, 2, p_end, p_end},
       "p_refno without P_OWNERS_REF"},
      {"owner's reference on an int",
       0,
       {3, L"x", TYPE_INT, P_OWNERS_REF, 0, p_end, p_end},
       "P_OWNERS_REF on type int"},
      {"control in a block without rollups",
       0,
       {3, L"x", TYPE_BOOL, 0, 0, p_ui, TYPE_SINGLECHEKBOX, 1, p_end, p_end},
       "p_ui in a block without P_AUTO_UI"},
      {"control in an undeclared map",
       P_AUTO_UI | P_MULTIMAP,
       {1, 0, 101, 0, 0, 0, nullptr, 3, L"x", TYPE_BOOL, 0, 0, p_ui, 9, TYPE_SINGLECHEKBOX, 1,
        p_end, p_end},
       "parameter 3 \"x\": p_ui names rollup map 9, which the block does not declare"},
      {"list without its closing p_end",
       0,
       {3, L"x", TYPE_INT, 0, 0, p_end},
       "no int for the next parameter ID or the closing p_end"},
      {"no internal name",
       0,
       {3, nullptr, TYPE_INT, 0, 0, p_end, p_end},
       "parameter 3: no internal name"},
      {"a colour for the name",
       0,
       {3, &white, TYPE_INT, 0, 0, p_end, p_end},
       "parameter 3: no name for the internal name"},
      {"a name for the colour",
       0,
       {3, L"x", TYPE_RGBA, 0, 0, p_default, L"white", p_end, p_end},
       "no colour pointer for the default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh class for each case keeps the registration count below at exactly 1, and a fresh
    // argument list starts reading from its first argument.
    TestDesc cd;
    DescArgList args(c.args);
    BufferDesc pbd(2, L"blk", 0, &cd, c.flags, args);
    const Status read = DescriptorStatus(pbd);
    EXPECT_FALSE(read.ok());
    EXPECT_NE(read.message().find("parameter block \"blk\" (ID 2): "), std::string::npos)
        << read.message();
    EXPECT_NE(read.message().find(c.message), std::string::npos) << read.message();
    // Registered all the same, so that the loader can name it; but no block
    // is ever made from it.
    EXPECT_EQ(cd.NumParamBlockDescs(), 1);
    EXPECT_EQ(CreateParameterBlock2(&pbd, nullptr), nullptr);
  }
}

// Convert goes from stored to shown units and UnConvert goes back: 5 degrees are stored as about
// 0.0873 radians, and 400 percent as a factor of 4. The comparisons are exact, so even 90 degrees
// must survive the round trip unchanged. The default dimension leaves values as they are.
TEST(Dimensions, AngleAndPercentConvertStoredToShownUnits) {
  EXPECT_EQ(stdAngleDim->DimensionType(), ParamDimension::DIM_ANGLE);
  EXPECT_EQ(stdAngleDim->UnConvert(5.0f), 0.0872664600610733f);
  EXPECT_EQ(stdAngleDim->Convert(0.0872664600610733f), 5.0f);
  EXPECT_EQ(stdAngleDim->Convert(stdAngleDim->UnConvert(90.0f)), 90.0f);
  EXPECT_EQ(stdPercentDim->DimensionType(), ParamDimension::DIM_PERCENT);
  EXPECT_EQ(stdPercentDim->Convert(1.0f), 100.0f);
  EXPECT_EQ(stdPercentDim->UnConvert(400.0f), 4.0f);
  EXPECT_EQ(defaultDim->Convert(0.3f), 0.3f);
}

// Values -----------------------------------------------------------------------------

TEST_F(Blocks, AutomaticBlockHoldsTheDefaults) {
  EXPECT_EQ(pb->ID(), 0);
  EXPECT_EQ(pb->GetDesc(), &pbd);
  EXPECT_EQ(pb->GetOwner(), owner);
  EXPECT_EQ(pb->GetInt(kCount), 5);
  EXPECT_EQ(pb->GetFloat(kLo), 0.25f);
  EXPECT_EQ(pb->GetFloat(kAngle), 0.5f);
  EXPECT_EQ(pb->GetInt(kOn), 1);
  EXPECT_EQ(pb->GetColor(kTint), Color(0.1f, 0.2f, 0.3f));
  EXPECT_EQ(pb->LastNotifyParamID(), -1);

  // Wrong type, unknown ID or a table index: FALSE, nothing written.
  int i = -7;
  // Together with i, a marker value that no parameter holds, so a write by a failing call would be
  // noticed.
  float f = -7.0f;
  Interval valid = FOREVER;
  EXPECT_FALSE(pb->GetValue(kLo, 0, i, valid));
  EXPECT_FALSE(pb->GetValue(kCount, 0, f, valid));
  EXPECT_FALSE(pb->GetValue(99, 0, i, valid));
  EXPECT_FALSE(pb->GetValue(kCount, 0, i, valid, 1));
  // The int literal picks the int overload, and the block does not convert it for a float
  // parameter: the set fails and kLo keeps its value.
  EXPECT_FALSE(pb->SetValue(kLo, 0, 3));
  EXPECT_EQ(i, -7);
  EXPECT_EQ(f, -7.0f);
  EXPECT_EQ(valid, FOREVER);
}

TEST_F(Blocks, SetRunsTheAccessorFirstThenStoresThenNotifies) {
  EXPECT_TRUE(pb->SetValue(kLo, 40, 0.9f));  // above kHi (0.75): the hook holds it there
  ASSERT_EQ(accessor.calls.size(), 1u);
  EXPECT_EQ(accessor.calls[0].id, kLo);
  EXPECT_EQ(accessor.calls[0].t, 40);
  EXPECT_EQ(accessor.calls[0].owner, owner);
  EXPECT_EQ(accessor.calls[0].partner, 0.75f);
  // Set at time 40 but read at the default time. Without a key the value holds for all time, and
  // the time serves just to tell the hook when the set happened.
  EXPECT_EQ(pb->GetFloat(kLo), 0.75f);
  // The owner heard of it after the store, with the parameter's ID.
  ASSERT_EQ(owner->notified.size(), 1u);
  EXPECT_EQ(owner->notified[0], kLo);
  EXPECT_EQ(owner->loAtNotify[0], 0.75f);
  EXPECT_EQ(pb->LastNotifyParamID(), kLo);

  // Parameters without the hook never reach it.
  pb->SetValue(kAngle, 0, 0.25f);
  pb->SetValue(kOn, 0, 0);
  EXPECT_EQ(accessor.calls.size(), 1u);
  EXPECT_EQ(owner->notified.back(), kOn);
}

TEST_F(Blocks, RangesHoldWhatIsSetInStoredUnits) {
  // Two limits act on kCount: 500 ends at the hook's 50, which is tighter than the range's 100,
  // while -5 passes the hook and is raised to the range's low bound.
  pb->SetValue(kCount, 0, 500);  // the hook caps at 50
  EXPECT_EQ(pb->GetInt(kCount), 50);
  pb->SetValue(kCount, 0, -5);  // the range at 0
  EXPECT_EQ(pb->GetInt(kCount), 0);
  // -90 to 90 degrees hold radians to -pi/2 to pi/2.
  pb->SetValue(kAngle, 0, 2.0f);
  // 2.0 radians lie above pi/2, about 1.5708, so the bound is stored. Comparing 2.0 with the
  // written 90 would have let it through.
  EXPECT_EQ(pb->GetFloat(kAngle), stdAngleDim->UnConvert(90.0f));
  pb->SetValue(kAngle, 0, -1.0f);
  EXPECT_EQ(pb->GetFloat(kAngle), -1.0f);
  // 0 to 400 percent holds the factor to 0 to 4.
  pb->SetValue(kScale, 0, 5.0f);
  EXPECT_EQ(pb->GetFloat(kScale), 4.0f);
  // A NaN is neither below nor above a bound, so the range leaves it alone. kAngle has no hook
  // that would replace it.
  pb->SetValue(kAngle, 0, std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(pb->GetFloat(kAngle)));
}

TEST_F(Blocks, KeyedFloatsInterpolateAndNarrowValidity) {
  // 0.2 at 0, 0.6 at 100 and 200, 0.1 at 300.
  const std::pair<TimeValue, float> keys[] = {{0, 0.2f}, {200, 0.6f}, {100, 0.6f}, {300, 0.1f}};
  // The key at 200 is set before the one at 100 on purpose: keys must be ordered by time, not by
  // insertion. All values stay below kHi's 0.75, so the hook changes none of them.
  for (auto [t, v] : keys) pb->SetValue(kLo, t, v, 0, TRUE);
  ASSERT_EQ(pb->NumKeys(kLo), 4);
  EXPECT_EQ(pb->GetKeyTime(kLo, 1), 100);
  struct Case {
    TimeValue t;
    float value;
    Interval valid;
  };
  // Validity covers the span over which the value does not change. Between 0.2 and 0.6 it is the
  // single instant, at 50 giving 0.4; between the equal keys it is the whole of 100 to 200. The
  // expected values are written as the interpolation itself so that they compare exactly.
  const Case cases[] = {
      {-50, 0.2f, {TIME_NegInfinity, 0}},           // before the first key: held
      {0, 0.2f, {TIME_NegInfinity, 0}},             // at it
      {50, 0.2f + (0.6f - 0.2f) * 0.5f, {50, 50}},  // between different keys
      {100, 0.6f, {100, 200}},                      // at a key that starts a flat span
      {150, 0.6f, {100, 200}},                      // between equal keys
      {250, 0.6f + (0.1f - 0.6f) * 0.5f, {250, 250}},
      {300, 0.1f, {300, TIME_PosInfinity}},
      {1000, 0.1f, {300, TIME_PosInfinity}},  // after the last key: held
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    // A bounded interval instead of FOREVER shows that the block intersects with what it is given.
    // At time -50 the result must be -10000 to 0, not reach back to negative infinity.
    Interval valid(-10000, 10000);
    EXPECT_EQ(Float(kLo, c.t, valid), c.value);
    EXPECT_EQ(valid, Interval(-10000, 10000) & c.valid);
  }

  // Setting with keys on the parameter changes the key at that time.
  pb->SetValue(kLo, 100, 0.5f);
  EXPECT_EQ(pb->NumKeys(kLo), 4);
  EXPECT_EQ(pb->GetFloat(kLo, 100), 0.5f);
  pb->DeleteKeys(kLo);
  EXPECT_EQ(pb->NumKeys(kLo), 0);
  Interval valid = FOREVER;
  // Time 250 lay between keys before, and the key at 100 had just become 0.5. With the keys gone,
  // the value from time 0 answers for every time.
  EXPECT_EQ(Float(kLo, 250, valid), 0.2f);  // the value at 0 stays
  EXPECT_EQ(valid, FOREVER);
}

TEST_F(Blocks, KeyedIntsRoundAndColoursInterpolatePerComponent) {
  pb->SetValue(kCount, 0, 0, 0, TRUE);
  pb->SetValue(kCount, 10, 3, 0, TRUE);
  // Keys of 0 at time 0 and 3 at time 10 give 0.3 per tick, and the interpolated value is rounded,
  // not truncated: truncation would give 0 at time 2 and 1 at time 5.
  EXPECT_EQ(pb->GetInt(kCount, 1), 0);  // 0.3
  EXPECT_EQ(pb->GetInt(kCount, 2), 1);  // 0.6
  EXPECT_EQ(pb->GetInt(kCount, 5), 2);  // 1.5: halves away from zero

  pb->SetValue(kTint, 0, Color(0, 0, 0), 0, TRUE);
  pb->SetValue(kTint, 100, Color(1.0f, 0.5f, 0.25f), 0, TRUE);
  EXPECT_EQ(pb->GetColor(kTint, 50), Color(0.5f, 0.25f, 0.125f));

  // One key alone holds for all time.
  pb->SetValue(kScale, 70, 2.0f, 0, TRUE);
  Interval valid = FOREVER;
  // Read well before the key at 70. With no second key there is nothing to interpolate towards, so
  // the validity is not cut at the key either.
  EXPECT_EQ(Float(kScale, -5, valid), 2.0f);
  EXPECT_EQ(valid, FOREVER);

  // A bool is never keyed; key TRUE sets its value.
  pb->SetValue(kOn, 30, 0, 0, TRUE);
  // kOn is declared without P_ANIMATABLE. The request for a key at time 30 turns into a plain set,
  // which is why the value is also seen at time 0.
  EXPECT_EQ(pb->NumKeys(kOn), 0);
  EXPECT_EQ(pb->GetInt(kOn, 0), 0);

  // The block's validity is that of all its parameters.
  valid = FOREVER;
  pb->GetValidity(50, valid);
  // The tint is moving between its keys at 0 and 100, so its single instant decides, although the
  // count has been constant since 10 and the scale is constant throughout.
  EXPECT_EQ(valid, Interval(50, 50));
  valid = FOREVER;
  pb->GetValidity(200, valid);
  // Count is constant from 10 on, tint from 100 on, and scale for all time. The intersection
  // starts at the latest of these, 100.
  EXPECT_EQ(valid, Interval(100, TIME_PosInfinity));
}

// Reset has to work in two passes: store all defaults, then run the hooks. Done one parameter at a
// time, kLo's default of 0.25 would meet the old kHi of 0.1 and be cut down to it. The values set
// first are chosen to bring that out.
TEST_F(Blocks, ResetPutsEveryDefaultInBeforeTheHandlersSeeThem) {
  pb->SetValue(kLo, 0, 0.05f);
  pb->SetValue(kHi, 0, 0.1f);
  pb->SetValue(kLo, 50, 0.08f, 0, TRUE);
  pb->SetValue(kTint, 0, Color(1, 1, 1));
  accessor.calls.clear();
  owner->notified.clear();

  pb->ResetAll(TRUE, TRUE);
  EXPECT_EQ(pb->NumKeys(kLo), 0);
  EXPECT_EQ(pb->GetFloat(kLo), 0.25f);  // compared with kHi's default, not with 0.1
  EXPECT_EQ(pb->GetFloat(kHi), 0.75f);
  EXPECT_EQ(pb->GetColor(kTint), Color(0.1f, 0.2f, 0.3f));
  // Three calls because just kCount, kLo and kHi declare the accessor.
  ASSERT_EQ(accessor.calls.size(), 3u);  // in declaration order, each on its default
  EXPECT_EQ(accessor.calls[0].id, kCount);
  EXPECT_EQ(accessor.calls[1].id, kLo);
  EXPECT_EQ(accessor.calls[1].partner, 0.75f);
  EXPECT_EQ(accessor.calls[2].id, kHi);
  EXPECT_EQ(accessor.calls[2].partner, 0.25f);
  // A whole reset is announced once, with -1 in place of a parameter ID, rather than once for each
  // parameter.
  EXPECT_EQ(owner->notified, std::vector<ParamID>{-1});

  accessor.calls.clear();
  cd.Reset(owner, FALSE, FALSE);  // through the class: the owner's block, no handlers
  EXPECT_TRUE(accessor.calls.empty());
  // One message from each of the two resets: switching the handlers off does not silence the
  // notification to the owner.
  EXPECT_EQ(owner->notified.size(), 2u);
}

TEST_F(Blocks, ReferenceParametersLiveInTheOwnerOrTheBlock) {
  auto* map = new PlainMap;
  EXPECT_TRUE(pb->SetValue(kMap, 0, map));
  EXPECT_EQ(owner->refs[1], map);  // the owner's reference at p_refno
  // The map's sole dependent is the owner. The block reads and writes the owner's slot but holds
  // no reference of its own to the map.
  ASSERT_EQ(map->NumDependents(), 1);
  EXPECT_EQ(map->GetDependent(0), owner);
  Texmap* got = nullptr;
  Interval valid = FOREVER;
  EXPECT_TRUE(pb->GetValue(kMap, 0, got, valid));
  EXPECT_EQ(got, map);
  EXPECT_EQ(owner->notified.back(), kMap);

  auto* node = new Node;
  // The type is checked on the object itself, even though the argument is passed as a plain
  // ReferenceTarget. The refused node stays usable and is handed to kTarget next.
  EXPECT_FALSE(pb->SetValue(kMap, 0, static_cast<ReferenceTarget*>(node)));  // not a map
  EXPECT_TRUE(pb->SetValue(kTarget, 0, static_cast<ReferenceTarget*>(node)));
  // kTarget alone counts. kMap, being the owner's reference, takes no slot here, so kTarget is the
  // block's reference 0 even though it is declared last.
  EXPECT_EQ(pb->NumRefs(), 1);  // the block's own
  EXPECT_EQ(pb->GetReference(0), node);
  ReferenceTarget* r = nullptr;
  EXPECT_TRUE(pb->GetValue(kTarget, 0, r, valid));
  EXPECT_EQ(r, node);

  // Reset leaves the owner's references to the owner.
  pb->ResetAll(FALSE, FALSE);
  EXPECT_EQ(owner->refs[1], map);
  // The block lets go of its own reference, unlike the owner's map above. The heap check in
  // TearDown then requires the node to have been freed.
  EXPECT_EQ(pb->GetReference(0), nullptr);
}

TEST_F(Blocks, CloneCopiesValuesAndKeysAndBelongsToItsNewOwner) {
  pb->SetValue(kLo, 0, 0.1f, 0, TRUE);
  pb->SetValue(kLo, 100, 0.3f, 0, TRUE);
  pb->SetValue(kCount, 0, 42);
  pb->SetValue(kTarget, 0, static_cast<ReferenceTarget*>(new Node));

  RemapDir remap;
  auto* copy = dynamic_cast<IParamBlock2*>(remap.CloneRef(pb));
  ASSERT_NE(copy, nullptr);
  auto* other = new Owner;
  // The clone gets its owner from being referenced, so it goes in through ReplaceReference;
  // writing the slot directly would not register the dependency.
  other->ReplaceReference(0, copy);
  EXPECT_EQ(copy->GetOwner(), other);
  EXPECT_EQ(copy->GetInt(kCount), 42);
  EXPECT_EQ(copy->NumKeys(kLo), 2);
  // Halfway between the keys 0.1 and 0.3, so the comparison covers the copied keys and not merely
  // their number.
  EXPECT_EQ(copy->GetFloat(kLo, 50), pb->GetFloat(kLo, 50));
  ASSERT_NE(copy->GetReference(0), nullptr);
  EXPECT_NE(copy->GetReference(0), pb->GetReference(0));  // cloned through the remap

  // Its hook calls name the new owner.
  copy->SetValue(kLo, 0, 0.2f);
  EXPECT_EQ(accessor.calls.back().owner, other);
  // TearDown deletes the fixture's owner alone, so this one and the cloned block must go here or
  // the heap count would not balance.
  other->DeleteThis();
}

TEST_F(Blocks, InvalidDescriptorsMakeNoAutomaticBlock) {
  // A range on a bool makes the descriptor invalid. The leading 0 is the reference index that
  // P_AUTO_CONSTRUCT calls for, so the list is otherwise laid out correctly. A separate class and
  // owner keep the fixture's valid block out of the result.
  DescArgList bad{0, 1, L"x", TYPE_BOOL, 0, 0, p_range, 0, 1, p_end, p_end};
  TestDesc otherClass;
  BufferDesc invalid(0, L"bad", 0, &otherClass, P_AUTO_CONSTRUCT, bad);
  auto* o = new Owner;
  otherClass.MakeAutoParamBlocks(o);
  EXPECT_EQ(o->refs[0], nullptr);
  o->DeleteThis();
}

}  // namespace
