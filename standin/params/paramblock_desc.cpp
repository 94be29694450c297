// Parameter-block descriptors: the reader of the tagged descriptor list, its
// two argument sources, and the standard dimensions.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <new>
#include <string>

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "standin/params/desc_args.h"
#include "standin/rc/rc_script.h"

// Dimensions --------------------------------------------------------------------
//
// Conversions are worked out in double and rounded to float once, so that a
// bound written in degrees or percent lands on the float nearest its stored
// value (5 degrees becomes the float nearest 5 pi / 180).

namespace {

// Builds parameter-block descriptors from a flat list of tagged arguments. A constructor stores
// the fixed fields, registers the descriptor with its class, then has ReadList run DescReader over
// an argument source, either the variadic arguments or a typed array. The reader consumes values
// strictly in order, header first and then one parameter after another, and stops at the first
// value it cannot accept. A refused descriptor still exists with whatever was read so far; the
// reason goes into a mutex-guarded table keyed by its address, which DescriptorStatus consults and
// the destructor clears.
constexpr double kPi = 3.14159265358979323846;

// Stored values are radians and shown values are degrees: Convert goes from stored to shown,
// UnConvert back. UnConvert(180) gives the float nearest pi.
class AngleDimension : public ParamDimension {
 public:
  DimType DimensionType() override { return DIM_ANGLE; }
  float Convert(float value) override { return static_cast<float>(value * (180.0 / kPi)); }
  float UnConvert(float value) override { return static_cast<float>(value * (kPi / 180.0)); }
};

// Stored values are fractions and shown values are percent, so 0.25 converts to 25 and back.
class PercentDimension : public ParamDimension {
 public:
  DimType DimensionType() override { return DIM_PERCENT; }
  float Convert(float value) override { return static_cast<float>(value * 100.0); }
  // Dividing by 100 rounds once in double; multiplying by 0.01 would start from a constant that
  // double cannot hold exactly.
  float UnConvert(float value) override { return static_cast<float>(value / 100.0); }
};

ParamDimension theDefaultDim;
AngleDimension theAngleDim;
PercentDimension thePercentDim;

}  // namespace

// The public pointers are initialised with addresses of static objects, which needs no code at
// start-up, so a descriptor built by another file's static initialiser already finds them set.
ParamDimension* defaultDim = &theDefaultDim;
ParamDimension* stdAngleDim = &theAngleDim;
ParamDimension* stdPercentDim = &thePercentDim;

// Argument sources ----------------------------------------------------------------

using hostrt::DescArgs;

namespace {

/// The variadic constructor's arguments: ints as int, floating-point values
/// at double width (as C passes them), pointers as pointers. Nothing tells
/// where the list ends, so a list must close with its last p_end.
class VaListArgs : public DescArgs {
 public:
  // Keeps a pointer to the constructor's va_list, so that each read advances that one list. The
  // object may be used only between the constructor's va_start and va_end.
  explicit VaListArgs(va_list* ap) : ap_(ap) {}
  bool NextInt(int& v) override {
    // va_arg trusts the caller: if the argument was not passed as an int, the behaviour is
    // undefined. This source therefore cannot report a wrong or absent value, and its reads return
    // true whatever was passed.
    v = va_arg(*ap_, int);
    return true;
  }
  bool NextDouble(double& v) override {
    v = va_arg(*ap_, double);
    return true;
  }
  bool NextPtr(PtrKind kind, void*& v) override {
    (void)kind;
    // The expected kind of pointer cannot be checked here, because a variadic argument carries no
    // type.
    v = va_arg(*ap_, void*);
    return true;
  }

 private:
  va_list* ap_;
};

}  // namespace

// Returns the next argument if it has the wanted kind and steps past it. At the end of the list or
// on a mismatch it returns null and leaves the position alone, so nothing is skipped.
const hostrt::DescArg* hostrt::DescArgList::Take(DescArg::Kind kind, PtrKind ptrKind) {
  if (next_ >= args_.size()) return nullptr;
  const DescArg& a = args_[next_];
  if (a.kind != kind) return nullptr;
  // A null pointer matches whichever pointer kind is asked for; whether null is acceptable is
  // decided by the reader for each field.
  if (kind == DescArg::kPtr && !a.null && a.ptrKind != ptrKind) return nullptr;
  ++next_;
  return &a;
}

bool hostrt::DescArgList::NextInt(int& v) {
  const DescArg* a = Take(DescArg::kInt);
  // On failure v keeps its old value, here and in the two methods below.
  if (a) v = a->i;
  return a != nullptr;
}

bool hostrt::DescArgList::NextDouble(double& v) {
  const DescArg* a = Take(DescArg::kDouble);
  if (a) v = a->d;
  return a != nullptr;
}

bool hostrt::DescArgList::NextPtr(PtrKind kind, void*& v) {
  const DescArg* a = Take(DescArg::kPtr, kind);
  // The interface hands out every pointer as plain void*, so const is dropped here. The reader
  // puts it back for names and colours before it reads through them.
  if (a) v = const_cast<void*>(a->p);
  return a != nullptr;
}

// The reader ----------------------------------------------------------------------

namespace {

// Bits outside these two masks make the reader refuse the list. A new flag has to be added here as
// well as handled below.
constexpr int kKnownBlockFlags = P_AUTO_CONSTRUCT | P_AUTO_UI | P_MULTIMAP;
constexpr int kKnownParamFlags = P_ANIMATABLE | P_RESET_DEFAULT | P_OWNERS_REF;
constexpr int kMaxParams = 4096;
constexpr int kMaxMaps = 64;

// Doubles as the test for a known type: Param refuses a type for which this returns null, so later
// messages can use the result without checking. A new type needs a case here first.
const char* TypeName(int type) {
  switch (type) {
    case TYPE_FLOAT:
      return "float";
    case TYPE_INT:
      return "int";
    case TYPE_RGBA:
      return "colour";
    case TYPE_BOOL:
      return "bool";
    case TYPE_TEXMAP:
      return "texture map";
    case TYPE_REFTARG:
      return "reference target";
    default:
      return nullptr;
  }
}

bool IsReference(int type) { return type == TYPE_TEXMAP || type == TYPE_REFTARG; }
bool IsNumber(int type) { return type == TYPE_INT || type == TYPE_FLOAT; }

std::string Hex(int v) {
  // Sixteen bytes are enough for "0x", eight digits and the terminator. A negative value prints as
  // its 32-bit pattern, so -1 becomes 0xFFFFFFFF.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

/// Reads one descriptor list into a descriptor, stopping at the first thing
/// it cannot read with a message that names the parameter.
class DescReader {
 public:
  DescReader(ParamBlockDesc2& d, DescArgs& args) : d_(d), args_(args) {}

  base::Status Run() {
    if (!Header() || !Params() || !CrossCheck()) return base::Status::Fail(Label() + error_);
    return base::Status();
  }

 private:
  std::string Label() const {
    std::string s = "parameter block \"" + hostrt::Narrow(d_.int_name) + "\" (ID " +
                    std::to_string(d_.ID) + "): ";
    // Failures in the header or between parameters have no current parameter and name the block
    // only. Otherwise the text reads like: parameter block "main" (ID 0): parameter 3 "radius":
    // followed by the reason.
    if (param_) {
      s += "parameter " + std::to_string(param_->ID);
      if (!param_->int_name.empty()) s += " \"" + hostrt::Narrow(param_->int_name) + "\"";
      s += ": ";
    }
    return s;
  }
  // Returns false so that a caller can store the message and give up in one return statement.
  bool Fail(std::string what) {
    error_ = std::move(what);
    return false;
  }

  // A list held in a buffer can tell that it ends early, or gives another
  // kind of value than the one expected here.
  bool Missing(const char* what, const char* kind) {
    return Fail(std::string("no ") + kind + " for the " + what +
                " (the list ends early or gives another kind of value)");
  }
  // Missing returns false too, so the whole expression is true only when a value was read. Double
  // and Ptr work the same way.
  bool Int(int& v, const char* what) { return args_.NextInt(v) || Missing(what, "int"); }
  bool Double(double& v, const char* what) {
    return args_.NextDouble(v) || Missing(what, "floating-point value");
  }
  bool Ptr(DescArgs::PtrKind kind, void*& v, const char* what) {
    // Indexed by the pointer kind, so the order here has to follow the values of PtrKind.
    static const char* const kKinds[] = {"name", "colour pointer", "accessor pointer",
                                         "dimension pointer", "dialog-procedure pointer"};
    return args_.NextPtr(kind, v) || Missing(what, kKinds[kind]);
  }
  bool Float(float& v, const char* what) {
    // The value is fetched as double because C promotes a float passed through an ellipsis to
    // double.
    double x;
    if (!Double(x, what)) return false;
    // A NaN would also slip through the check for reversed bounds in Range, as comparisons with
    // NaN are false.
    if (!std::isfinite(x)) return Fail(std::string(what) + " is not a finite number");
    v = static_cast<float>(x);
    return true;
  }

  // The fixed fields after the flags: reference index, rollup maps.
  bool Header() {
    // A null name passed to the constructor is never assigned, so it ends up here as an empty one.
    if (d_.int_name.empty()) return Fail("no internal name");
    // A flag can add fields to the list, so after an unknown bit the reader could not tell where
    // the next field begins.
    if (d_.flags & ~kKnownBlockFlags)
      return Fail("block flags " + Hex(d_.flags) + " hold bits this host does not know");
    if (d_.flags & P_AUTO_CONSTRUCT) {
      if (!Int(d_.ref_no, "reference index")) return false;
      if (d_.ref_no < 0) return Fail("reference index " + std::to_string(d_.ref_no));
    }
    const bool multi = (d_.flags & P_MULTIMAP) != 0;
    // Without P_AUTO_UI the list holds no rollup fields, and the next value is already the first
    // parameter ID or the closing p_end.
    if (!(d_.flags & P_AUTO_UI)) {
      if (multi) return Fail("P_MULTIMAP without P_AUTO_UI");
      return true;
    }
    // A block with a single map gives neither a count nor a map ID; its list goes straight to the
    // dialog template.
    int count = 1;
    if (multi && !Int(count, "count of rollup maps")) return false;
    if (count < 1 || count > kMaxMaps)
      return Fail("count of rollup maps " + std::to_string(count) + " out of range");
    for (int i = 0; i < count; ++i) {
      ParamMapDesc m;
      int title = 0;
      if (multi && !Int(m.map_id, "rollup map ID")) return false;
      // The || operators fix the reading order from left to right and stop at the first missing
      // value. Splitting or reordering these calls would change which argument goes to which
      // field.
      if (!Int(m.dialog_template, "dialog template") || !Int(title, "rollup title") ||
          !Int(m.flag_mask, "flag mask") || !Int(m.rollup_flags, "rollup flags") ||
          !Ptr(DescArgs::kDialogProc, m.dlg_proc, "dialog procedure"))
        return false;
      m.title = title;
      // Runs before the map is added, so it is not compared with itself. Map IDs must be unique
      // because p_ui refers to a map by ID.
      for (const ParamMapDesc& other : d_.maps)
        if (other.map_id == m.map_id)
          return Fail("rollup map " + std::to_string(m.map_id) + " given twice");
      d_.maps.push_back(m);
    }
    return true;
  }

  bool Params() {
    for (;;) {
      int id;
      if (!Int(id, "next parameter ID or the closing p_end")) return false;
      // Has to come before the range test, so that the closing tag is not judged as a parameter
      // ID.
      if (id == p_end) return true;
      // Also catches a list that has slipped out of step, where a tag or some other value stands
      // in the place of an ID.
      if (id < 0 || id > 32767)
        return Fail("expected a parameter ID or the closing p_end, found " + Hex(id));
      if (d_.Count() >= kMaxParams)
        return Fail("more than " + std::to_string(kMaxParams) + " parameters");
      d_.paramdefs.emplace_back();
      // Points into the vector, so it holds only until the next emplace_back, which may move the
      // elements. It is set again after each addition.
      param_ = &d_.paramdefs.back();
      if (!Param(static_cast<ParamID>(id))) return false;
      // Cleared so that a failure while reading the next ID is not blamed on the parameter just
      // finished.
      param_ = nullptr;
    }
  }

  bool Param(ParamID id) {
    ParamDef& p = *param_;
    p.ID = id;
    void* name = nullptr;
    int localName = 0;
    if (!Ptr(DescArgs::kName, name, "internal name")) return false;
    if (!name) return Fail("no internal name");
    // Stored before the remaining fields are read, so that messages about them can already quote
    // the name.
    p.int_name = static_cast<const MCHAR*>(name);
    if (!Int(p.type, "type") || !Int(p.flags, "flags") || !Int(localName, "display name"))
      return false;
    p.local_name = localName;
    for (const ParamDef& other : d_.paramdefs) {
      // The current parameter is the last element, so stopping at it compares it with the earlier
      // ones only.
      if (&other == &p) break;
      if (other.ID == p.ID) return Fail("ID given twice");
      if (other.int_name == p.int_name) return Fail("internal name given twice");
    }
    // The type must be known before the options are read, because it decides how the values of
    // p_default, p_range and p_ui are laid out.
    if (!TypeName(p.type)) return Fail("unknown type " + std::to_string(p.type));
    if (p.flags & ~kKnownParamFlags)
      return Fail("flags " + Hex(p.flags) + " hold bits this host does not know");
    if ((p.flags & P_OWNERS_REF) && !IsReference(p.type))
      return Fail(std::string("P_OWNERS_REF on type ") + TypeName(p.type));

    // Kept apart from the pointer, since an accessor given as null would otherwise look as if none
    // had been given.
    bool accessor = false;
    for (;;) {
      int tag;
      // If a parameter lacks its p_end, the ID of the following parameter is read here as a tag
      // and normally ends in the unknown-tag message.
      if (!Int(tag, "next option tag or p_end")) return false;
      bool ok = true;
      switch (tag) {
        case p_end:
          return Closing();
        case p_default:
          // Once comes first, so a repeated option fails before its values are read. The other
          // options follow the same pattern.
          ok = Once(p.has_default, "default") && Default();
          break;
        case p_range:
          ok = Once(p.has_range, "range") && Range();
          break;
        case p_ui:
          ok = Once(p.has_ui, "user interface") && Ui();
          break;
        case p_accessor: {
          void* a = nullptr;
          ok = Once(accessor, "accessor") && Ptr(DescArgs::kAccessor, a, "accessor");
          p.accessor = static_cast<PBAccessor*>(a);
          break;
        }
        case p_refno: {
          // A negative index means not given yet. This holds because a negative index in the list
          // is itself refused a few lines down.
          bool seen = p.refno >= 0;
          ok = Once(seen, "reference index") && Int(p.refno, "reference index");
          if (ok && !(p.flags & P_OWNERS_REF)) ok = Fail("p_refno without P_OWNERS_REF");
          if (ok && p.refno < 0) ok = Fail("reference index " + std::to_string(p.refno));
          break;
        }
        case p_subtexno: {
          bool seen = p.subtexno >= 0;
          ok = Once(seen, "sub-map index") && Int(p.subtexno, "sub-map index");
          if (ok && p.type != TYPE_TEXMAP) ok = Fits(false, "a sub-map index");
          if (ok && p.subtexno < 0) ok = Fail("sub-map index " + std::to_string(p.subtexno));
          break;
        }
        case p_dim: {
          void* dim = nullptr;
          ok = Once(p.has_dim, "dimension") && Ptr(DescArgs::kDimension, dim, "dimension") &&
               Fits(IsNumber(p.type), "a dimension");
          // A null dimension is an error; a parameter that wants none leaves the tag out.
          if (ok && !dim) ok = Fail("dimension is a null pointer");
          p.dim = static_cast<ParamDimension*>(dim);
          break;
        }
        default:
          // An unknown tag cannot be skipped, as nothing says how many values follow it.
          ok = Fail("unknown option tag " + Hex(tag) + " (a missing p_end?)");
      }
      if (!ok) return false;
    }
  }

  bool Once(bool& seen, const char* what) {
    if (seen) return Fail(std::string(what) + " given twice");
    seen = true;
    return true;
  }
  bool Fits(bool fits, const char* what) {
    // The type name is not null here, because Param checked the type before reading any option.
    return fits || Fail(std::string(what) + " does not fit type " + TypeName(param_->type));
  }

  bool Default() {
    ParamDef& p = *param_;
    switch (p.type) {
      case TYPE_INT:
      case TYPE_BOOL:
        // A bool default is kept as the int that was given; it is not reduced to 0 or 1.
        return Int(p.def_i, "default");
      case TYPE_FLOAT:
        return Float(p.def_f, "default");
      case TYPE_RGBA: {
        void* c = nullptr;
        if (!Ptr(DescArgs::kColor, c, "default")) return false;
        if (!c) return Fail("colour default is a null pointer");
        // The pointer must lead to at least three consecutive floats, taken as the colour's
        // components in order. They are read at once, so the caller's array is not needed
        // afterwards.
        const float* f = static_cast<const float*>(c);
        p.def_c = Color(f[0], f[1], f[2]);
        return true;
      }
      default:
        return Fits(false, "a default");
    }
  }

  bool Range() {
    ParamDef& p = *param_;
    // Bounds must be written in the parameter's own type: 0, 100 for an int and 0.0, 100.0 for a
    // float, since a list converts nothing. Equal bounds are accepted.
    if (p.type == TYPE_INT) {
      if (!Int(p.range_lo_i, "range") || !Int(p.range_hi_i, "range")) return false;
      if (p.range_lo_i > p.range_hi_i) return Fail("range low bound above its high bound");
      return true;
    }
    if (p.type == TYPE_FLOAT) {
      if (!Float(p.range_lo_f, "range") || !Float(p.range_hi_f, "range")) return false;
      // Compared after rounding to float, so two bounds that differ only beyond float precision
      // count as equal.
      if (p.range_lo_f > p.range_hi_f) return Fail("range low bound above its high bound");
      return true;
    }
    return Fits(false, "a range");
  }

  // map ID (blocks with P_MULTIMAP only), control kind, then a spinner's
  // edit type, edit field, spinner and step, or another kind's control.
  bool Ui() {
    ParamDef& p = *param_;
    if (!(d_.flags & P_AUTO_UI)) return Fail("p_ui in a block without P_AUTO_UI");
    // A block with one map has no map ID in its p_ui, and its controls use map 0. CrossCheck later
    // looks for that ID among the declared maps.
    p.ui_map = 0;
    if ((d_.flags & P_MULTIMAP) && !Int(p.ui_map, "rollup map ID")) return false;
    if (!Int(p.ui_control, "control kind")) return false;
    switch (p.ui_control) {
      case TYPE_SPINNER: {
        if (!Fits(IsNumber(p.type), "a spinner")) return false;
        // The step is read as double even for an int parameter, so it must be written as 1.0 and
        // not 1.
        double step;
        if (!Int(p.ui_edit_type, "edit type") || !Int(p.ui_ctrl_ids[0], "edit field") ||
            !Int(p.ui_ctrl_ids[1], "spinner") || !Double(step, "spinner step"))
          return false;
        // The edit type is checked on its own and may differ from the parameter's type.
        if (p.ui_edit_type != EDITTYPE_INT && p.ui_edit_type != EDITTYPE_FLOAT)
          return Fail("unknown edit type " + std::to_string(p.ui_edit_type));
        if (!std::isfinite(step)) return Fail("spinner step is not a finite number");
        p.ui_step = static_cast<float>(step);
        p.ui_ctrl_count = 2;
        return true;
      }
      case TYPE_SINGLECHEKBOX:
        if (!Fits(p.type == TYPE_BOOL || p.type == TYPE_INT, "a check box")) return false;
        break;
      case TYPE_COLORSWATCH:
        if (!Fits(p.type == TYPE_RGBA, "a colour swatch")) return false;
        break;
      case TYPE_TEXMAPBUTTON:
        if (!Fits(p.type == TYPE_TEXMAP, "a texture-map button")) return false;
        break;
      default:
        return Fail("unknown control kind " + std::to_string(p.ui_control));
    }
    // Reached by the control kinds other than a spinner: they have one control, whose ID goes into
    // the first slot, where a spinner keeps its edit field.
    p.ui_ctrl_count = 1;
    return Int(p.ui_ctrl_ids[0], "control ID");
  }

  // Runs at the parameter's p_end, because options may come in any order and only then is it
  // certain that p_refno was left out.
  bool Closing() {
    const ParamDef& p = *param_;
    if ((p.flags & P_OWNERS_REF) && p.refno < 0) return Fail("P_OWNERS_REF without p_refno");
    // Setting such a parameter would replace, and so delete, the block itself.
    if ((p.flags & P_OWNERS_REF) && (d_.flags & P_AUTO_CONSTRUCT) && p.refno == d_.ref_no)
      return Fail("p_refno " + std::to_string(p.refno) + " is the block's own reference index");
    return true;
  }

  // What only the whole list shows: every control names a declared map.
  bool CrossCheck() {
    for (ParamDef& p : d_.paramdefs) {
      if (!p.has_ui) continue;
      bool declared = false;
      for (const ParamMapDesc& m : d_.maps) declared |= m.map_id == p.ui_map;
      if (!declared) {
        // Points the label at the offending parameter; Params had cleared it after the last one.
        param_ = &p;
        return Fail("p_ui names rollup map " + std::to_string(p.ui_map) +
                    ", which the block does not declare");
      }
    }
    return true;
  }

  ParamBlockDesc2& d_;
  DescArgs& args_;
  ParamDef* param_ = nullptr;  // the parameter being read
  // The bare reason, without the label that Run puts in front.
  std::string error_;
};

}  // namespace

// Refused lists ---------------------------------------------------------------------
//
// Why each descriptor whose list was refused was refused, by descriptor: the
// loader, block creation and rollups ask before they use one. Descriptors
// are built while modules load and go when they unload, on any thread that
// loads them, so the table is guarded; it is never destroyed, so that the
// descriptors of a module unloaded at exit still find it.

namespace {

struct Refusals {
  std::mutex mutex;
  // Holds refused descriptors only: one that is absent was either accepted or had no list to read.
  std::map<const ParamBlockDesc2*, std::string> byDesc;
};

Refusals& TheRefusals() {
  // Initialisation of a function-local static is thread-safe, so the first callers may arrive on
  // several threads at once.
  static auto* refusals = new Refusals;
  return *refusals;
}

// Reads the list into `d`, keeping why it was refused, if it was.
void ReadList(ParamBlockDesc2& d, const MCHAR* name, DescArgs& args) {
  base::Status read;
  try {
    if (name) d.int_name = name;
    read = DescReader(d, args).Run();
  } catch (const std::bad_alloc&) {
    read = base::Status::Fail("out of memory reading the descriptor list");
  }
  if (read) return;
  Refusals& r = TheRefusals();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.byDesc[&d] = read.message();
}

}  // namespace

base::Status hostrt::DescriptorStatus(const ParamBlockDesc2& pbd) {
  Refusals& r = TheRefusals();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.byDesc.find(&pbd);
  return it == r.byDesc.end() ? Status() : Status::Fail(it->second);
}

// Descriptors -----------------------------------------------------------------------

ParamBlockDesc2::ParamBlockDesc2(BlockID id, const MCHAR* name, StringResID localName,
                                 ClassDesc2* classDesc, int blockFlags, ...)
    : ParamBlockDesc2(classDesc, id, nullptr, localName, blockFlags) {
  va_list ap;
  va_start(ap, blockFlags);
  VaListArgs args(&ap);
  ReadList(*this, name, args);
  va_end(ap);
}

ParamBlockDesc2::ParamBlockDesc2(ClassDesc2* classDesc, BlockID id, const MCHAR* name,
                                 StringResID localName, int blockFlags)
    : ID(id), local_name(localName), cd(classDesc), flags(blockFlags) {
  if (name) int_name = name;
  // Registration stores no ownership here: the destructor below takes the descriptor off the class
  // again, so the class descriptor must still exist then, unless it was null from the start.
  if (cd) cd->AddParamBlockDesc(this);
}

ParamBlockDesc2::~ParamBlockDesc2() {
  if (cd) cd->RemoveParamBlockDesc(this);
  Refusals& r = TheRefusals();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Without this, a later descriptor built at the same address would inherit the old refusal.
  r.byDesc.erase(this);
}

// The same steps as the variadic constructor, but the caller supplies the argument source, which
// can report a missing or mistyped value if it keeps types.
hostrt::BufferDesc::BufferDesc(BlockID id, const MCHAR* name, StringResID localName,
                               ClassDesc2* classDesc, int blockFlags, DescArgs& args)
    : ParamBlockDesc2(classDesc, id, nullptr, localName, blockFlags) {
  ReadList(*this, name, args);
}

// The index is the position in list order, found by a linear search. An unknown ID gives -1, which
// GetParamDefByID turns into null.
int ParamBlockDesc2::IDtoIndex(ParamID id) const {
  for (size_t i = 0; i < paramdefs.size(); ++i)
    if (paramdefs[i].ID == id) return static_cast<int>(i);
  return -1;
}

ParamID ParamBlockDesc2::IndextoID(int index) const {
  // Checked while the index is still signed; a negative one cast to size_t would become huge.
  if (index < 0 || index >= Count()) return -1;
  return paramdefs[static_cast<size_t>(index)].ID;
}

const ParamDef* ParamBlockDesc2::GetParamDefByID(ParamID id) const {
  const int i = IDtoIndex(id);
  return i >= 0 ? &paramdefs[static_cast<size_t>(i)] : nullptr;
}
