// Fuzzes the reader of parameter-block descriptor lists, and the blocks made
// from the lists it accepts. The input is read as the block's header (ID,
// flags, internal name) and a list of arguments of every kind the reader
// takes: ints from the list's vocabulary (tags, types, flags, control kinds)
// or of any bits, doubles (NaN and infinities included), and pointers of
// each kind (names, colours, the accessor, dimensions, a dialog procedure,
// null), so that lists that end early, give the wrong kind of argument or
// break any rule of the vocabulary are all reached. A list that is read
// becomes a block, on which the rest of the input runs sets (with and
// without keys, at any time), gets, resets, key queries, clones and the
// binding of its controls to a dialog template.
//
// Invariants:
//   - the reader never reads past the list, nor a pointer as another kind;
//   - a refused list has a message naming the block, and makes no block;
//   - an accepted one has known types, distinct IDs and names, ranges in
//     order and a declared map for every control;
//   - a value read at the time of a set is held to the parameter's range
//     (NaN aside), and the validity interval still holds that time;
//   - every control bound to a template names an item of that template
//     with its control ID;
//   - nothing leaks (LeakSanitizer) and nothing is used after it goes.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/texmap.h"
#include "standin/params/desc_args.h"
#include "standin/rc/rc_script.h"
#include "standin/rollups/rollup.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

using hostrt::DescArg;
using hostrt::DescArgList;

class FuzzDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 0; }
  void* Create(BOOL) override { return nullptr; }
  const MCHAR* ClassName() override { return L"Fuzz"; }
  const MCHAR* NonLocalizedClassName() override { return L"Fuzz"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0xF022, 0xF022); }
  const MCHAR* Category() override { return L""; }
};

// An owner with a few references, of which it keeps only its own: like the
// host's objects, it ignores a slot it does not have.
class Owner : public ReferenceTarget {
 public:
  static constexpr int kRefs = 4;
  int NumRefs() override { return kRefs; }
  RefTargetHandle GetReference(int i) override { return i >= 0 && i < kRefs ? refs[i] : nullptr; }
  void SetReference(int i, RefTargetHandle t) override {
    if (i >= 0 && i < kRefs) refs[i] = t;
  }
  RefTargetHandle refs[kRefs] = {};
};

class PlainMap : public Texmap {
 public:
  void Update(TimeValue, Interval&) override {}
  void Reset() override {}
  Interval Validity(TimeValue) override { return FOREVER; }
  ParamDlg* CreateParamDlg(HWND, IMtlParams*) override { return nullptr; }
  AColor EvalColor(ShadeContext&) override { return AColor(0, 0, 0, 1); }
  Point3 EvalNormalPerturb(ShadeContext&) override { return Point3(0, 0, 0); }
  ReferenceTarget* Clone(RemapDir& remap) override {
    auto* c = new PlainMap;
    BaseClone(this, c, remap);
    return c;
  }
};

// A set hook that bends what it is given, as a hook may, within the value's
// type (the member of the union that the parameter's type names): the block
// must still hold the result to the range. It looks the type up in the
// descriptor of the input at hand.
const ParamBlockDesc2* currentDesc = nullptr;

class WildAccessor : public PBAccessor {
 public:
  void Set(PB2Value& v, ReferenceMaker*, ParamID id, int, TimeValue t) override {
    static Point3 wildColor(NAN, -1e30f, INFINITY);
    const ParamDef* d = currentDesc ? currentDesc->GetParamDefByID(id) : nullptr;
    if (!d || ((static_cast<unsigned>(id) + static_cast<unsigned>(t)) & 1u)) return;
    switch (d->type) {
      case TYPE_FLOAT:
        v.f = (t & 2) ? std::numeric_limits<float>::infinity() : NAN;
        break;
      case TYPE_INT:
      case TYPE_BOOL:
        v.i = std::numeric_limits<int>::min();
        break;
      case TYPE_RGBA:
        v.p = (t & 2) ? &wildColor : nullptr;
        break;
      default:
        v.r = nullptr;
    }
  }
};

PBAccessor plainAccessor;
WildAccessor wildAccessor;
int dialogProc;  // stands for a dialog procedure: any other pointer

// Enough distinct names for a list as long as the map's own.
// clang-format off
const MCHAR* const kNames[] = {
    L"coords", L"numScratches", L"minLength", L"maxLength", L"minWidth", L"maxWidth",
    L"minDepth", L"maxDepth", L"minAngle", L"maxAngle", L"rounded", L"soften", L"layer",
    L"seed", L"scale", L"color1", L"color2", L"map1", L"map2", L"map1Enabled", L"map2Enabled",
    L"params", L"", L"x\u00e9\u4e2d", L"a_long_internal_name_that_goes_on_and_on_for_a_while"};
const float kColors[][3] = {
    {1, 1, 1}, {0, 0, 0}, {NAN, 0, 1}, {INFINITY, -1, 2}, {-0.0f, 1e38f, 1e-45f}};

// The list's vocabulary, and values at the edges. The seed corpus picks
// entries by index: add at the end.
const int kInts[] = {
    p_end, p_default, p_range, p_ui, p_accessor, p_refno, p_subtexno, p_dim,
    TYPE_FLOAT, TYPE_INT, TYPE_RGBA, TYPE_BOOL, TYPE_TEXMAP, TYPE_REFTARG,
    P_ANIMATABLE, P_RESET_DEFAULT, P_OWNERS_REF, P_OWNERS_REF | P_ANIMATABLE,
    TYPE_SPINNER, TYPE_SINGLECHEKBOX, TYPE_COLORSWATCH, TYPE_TEXMAPBUTTON,
    EDITTYPE_INT, EDITTYPE_FLOAT,
    0, 1, 2, 3, -1, 32767, 32768, 1491, 1497, 101, 102,
    std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
const double kDoubles[] = {
    0.0, 0.5, 1.0, -1.0, 100.0, 400.0, -180.0, 1e30, -0.0, 1e-320,
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), 3.5e38, -3.5e38};
// clang-format on

DescArg TakeArg(FuzzInput& in) {
  const uint8_t kind = in.Byte();
  switch (kind % 10) {
    case 0:
    case 1:
      return DescArg(in.Pick(kInts));
    case 2:
      return DescArg(static_cast<int>(in.Byte()));
    case 3:
      return DescArg(in.Take<int32_t>());
    case 4:
      return DescArg(in.Pick(kDoubles));
    case 5:
      return DescArg(in.Take<double>());
    case 6:
      return DescArg(in.Pick(kNames));
    case 7:
      return DescArg(static_cast<const float*>(in.Pick(kColors)));
    case 8: {
      switch (in.Byte() % 6) {
        case 0:
          return DescArg(static_cast<const PBAccessor*>(&plainAccessor));
        case 1:
          return DescArg(static_cast<const PBAccessor*>(&wildAccessor));
        case 2:
          return DescArg(static_cast<const ParamDimension*>(defaultDim));
        case 3:
          return DescArg(static_cast<const ParamDimension*>(stdAngleDim));
        case 4:
          return DescArg(static_cast<const ParamDimension*>(stdPercentDim));
        default:
          return DescArg(static_cast<const void*>(&dialogProc));
      }
    }
    default:
      return DescArg(nullptr);
  }
}

void CheckAccepted(const ParamBlockDesc2& pbd) {
  for (size_t i = 0; i < pbd.paramdefs.size(); ++i) {
    const ParamDef& p = pbd.paramdefs[i];
    FUZZ_CHECK(p.type == TYPE_FLOAT || p.type == TYPE_INT || p.type == TYPE_RGBA ||
                   p.type == TYPE_BOOL || p.type == TYPE_TEXMAP || p.type == TYPE_REFTARG,
               "parameter %d has type %d", p.ID, p.type);
    for (size_t j = 0; j < i; ++j)
      FUZZ_CHECK(pbd.paramdefs[j].ID != p.ID && pbd.paramdefs[j].int_name != p.int_name,
                 "parameters %zu and %zu share an ID or a name", j, i);
    if (p.has_range && p.type == TYPE_INT)
      FUZZ_CHECK(p.range_lo_i <= p.range_hi_i, "int range out of order");
    if (p.has_range && p.type == TYPE_FLOAT)
      FUZZ_CHECK(p.range_lo_f <= p.range_hi_f, "float range out of order");
    if (p.flags & P_OWNERS_REF) FUZZ_CHECK(p.refno >= 0, "owner's reference without an index");
    if (p.has_ui) {
      bool declared = false;
      for (const ParamMapDesc& m : pbd.maps) declared |= m.map_id == p.ui_map;
      FUZZ_CHECK(declared, "control in the undeclared map %d", p.ui_map);
    }
  }
}

// The range of a parameter in stored units, as the block holds values.
bool InRange(const ParamDef& d, float v) {
  if (!d.has_range || std::isnan(v)) return true;
  float lo = d.range_lo_f, hi = d.range_hi_f;
  if (d.dim) lo = d.dim->UnConvert(lo), hi = d.dim->UnConvert(hi);
  if (lo > hi) std::swap(lo, hi);
  return lo <= v && v <= hi;
}

// One operation on the block, chosen by the input.
void Operate(FuzzInput& in, ParamBlockDesc2& pbd, IParamBlock2* pb, Owner* owner) {
  const ParamDef* d =
      pbd.paramdefs.empty() ? nullptr : &pbd.paramdefs[in.Byte() % pbd.paramdefs.size()];
  const ParamID id = d && in.Byte() % 8 ? d->ID : static_cast<ParamID>(in.Take<int16_t>());
  const TimeValue t =
      in.Bit() ? in.Take<int32_t>() : static_cast<TimeValue>(in.Take<int8_t>()) * 160;
  const BOOL key = in.Bit();
  Interval valid = FOREVER;
  switch (in.Byte() % 10) {
    case 0: {
      const int v = in.Take<int32_t>();
      if (pb->SetValue(id, t, v, 0, key) && d && d->ID == id) {
        int got = 0;
        FUZZ_CHECK(pb->GetValue(id, t, got, valid), "an int set cannot be read");
        FUZZ_CHECK(!d->has_range || (d->range_lo_i <= got && got <= d->range_hi_i),
                   "int %d read back outside [%d, %d]", got, d->range_lo_i, d->range_hi_i);
        FUZZ_CHECK(valid.InInterval(t), "the validity of a read leaves out its time");
      }
      break;
    }
    case 1: {
      const float v = in.Take<float>();
      if (pb->SetValue(id, t, v, 0, key) && d && d->ID == id) {
        float got = 0;
        FUZZ_CHECK(pb->GetValue(id, t, got, valid), "a float set cannot be read");
        FUZZ_CHECK(InRange(*d, got), "float %a read back outside its range", got);
        FUZZ_CHECK(valid.InInterval(t), "the validity of a read leaves out its time");
      }
      break;
    }
    case 2: {
      const Color c(in.Take<float>(), in.Take<float>(), in.Take<float>());
      pb->SetValue(id, t, c, 0, key);
      break;
    }
    case 3: {
      auto* map = new PlainMap;
      pb->SetValue(id, t, static_cast<Texmap*>(map), 0);
      if (map->NumDependents() == 0) map->DeleteThis();  // not taken
      break;
    }
    case 4: {
      pb->SetValue(id, t, static_cast<ReferenceTarget*>(nullptr), 0);
      break;
    }
    case 5: {
      int i;
      float f;
      Color c;
      Texmap* m;
      ReferenceTarget* r;
      pb->GetValue(id, t, i, valid);
      pb->GetValue(id, t, f, valid);
      pb->GetValue(id, t, c, valid);
      pb->GetValue(id, t, m, valid);
      pb->GetValue(id, t, r, valid);
      pb->GetValidity(t, valid);
      FUZZ_CHECK(valid.InInterval(t) || valid == NEVER, "validity leaves out its time");
      break;
    }
    case 6: {
      const int keys = pb->NumKeys(id);
      FUZZ_CHECK(keys >= 0, "%d keys", keys);
      TimeValue previous = TIME_NegInfinity;
      for (int k = 0; k < keys; ++k) {
        const TimeValue kt = pb->GetKeyTime(id, k);
        FUZZ_CHECK(k == 0 || kt > previous, "keys out of order");
        previous = kt;
      }
      pb->GetKeyTime(id, in.Take<int32_t>());
      if (in.Bit()) pb->DeleteKeys(id);
      break;
    }
    case 7:
      pb->ResetAll(in.Bit(), in.Bit());
      break;
    case 8: {
      RemapDir remap;
      if (ReferenceTarget* copy = pb->Clone(remap)) copy->DeleteThis();
      break;
    }
    default: {
      // Bind the block's maps to a template of items from the input.
      hostrt::DialogTemplate dlg;
      dlg.id = 101;
      const wchar_t* const kClasses[] = {L"CustEdit",   L"SpinnerControl", L"ColorSwatch",
                                         L"CustButton", L"Button",         L"Static"};
      const int items = in.Byte() % 16;
      for (int k = 0; k < items; ++k) {
        hostrt::DialogItem item;
        item.className = in.Pick(kClasses);
        item.style = in.Byte() % 8;
        item.id = in.Bit() && d ? d->ui_ctrl_ids[in.Bit()] : in.Take<int16_t>();
        dlg.items.push_back(item);
      }
      for (const ParamMapDesc& mapDesc : pbd.maps) {
        for (const hostrt::RollupControl& c : hostrt::BindControls(pbd, mapDesc, dlg).controls) {
          FUZZ_CHECK(c.item >= 0 && static_cast<size_t>(c.item) < dlg.items.size(),
                     "control bound to item %d of %zu", c.item, dlg.items.size());
          FUZZ_CHECK(dlg.items[static_cast<size_t>(c.item)].id == c.controlId,
                     "control %d bound to an item of another ID", c.controlId);
        }
      }
    }
  }
  (void)owner;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const BlockID id = static_cast<BlockID>(in.Take<int16_t>());
  const uint8_t f = in.Byte();
  const int flags = f & 0x80 ? in.Take<int32_t>()
                             : (f & 1 ? P_AUTO_CONSTRUCT : 0) | (f & 2 ? P_AUTO_UI : 0) |
                                   (f & 4 ? P_MULTIMAP : 0);
  const MCHAR* name = (f & 0x40) ? nullptr : in.Pick(kNames);
  // The list, then what is left drives the block.
  std::vector<DescArg> args;
  const size_t count = in.Take<uint16_t>() % 1024;
  for (size_t i = 0; i < count && !in.Empty(); ++i) args.push_back(TakeArg(in));

  FuzzDesc cd;
  DescArgList list(args);
  hostrt::BufferDesc pbd(id, name, 0, &cd, flags, list);
  FUZZ_CHECK(list.Position() <= args.size(), "read %zu of %zu arguments", list.Position(),
             args.size());
  FUZZ_CHECK(cd.NumParamBlockDescs() == 1, "the descriptor is not registered");
  if (const base::Status read = hostrt::DescriptorStatus(pbd); !read) {
    FUZZ_CHECK(read.message().rfind("parameter block \"", 0) == 0, "message %s",
               read.message().c_str());
    FUZZ_CHECK(CreateParameterBlock2(&pbd, nullptr) == nullptr, "a block from a refused list");
    return 0;
  }
  CheckAccepted(pbd);
  currentDesc = &pbd;

  auto* owner = new Owner;
  IParamBlock2* pb = nullptr;
  if (flags & P_AUTO_CONSTRUCT) {
    cd.MakeAutoParamBlocks(owner);
    // An owner keeps only the slots it has: a block for another slot is
    // held by the reference machinery alone, and goes with the owner.
    if (pbd.ref_no < Owner::kRefs) {
      pb = dynamic_cast<IParamBlock2*>(owner->refs[pbd.ref_no]);
      FUZZ_CHECK(pb && pb->GetDesc() == &pbd, "no block at reference %d", pbd.ref_no);
    }
  }
  if (!pb) {
    pb = CreateParameterBlock2(&pbd, owner);
    FUZZ_CHECK(pb != nullptr, "no block from an accepted list");
    owner->ReplaceReference(0, pb);
  }
  for (int k = 0; k < 64 && !in.Empty(); ++k) Operate(in, pbd, pb, owner);
  owner->DeleteThis();  // takes the block and the maps with it
  currentDesc = nullptr;
  return 0;
}
