// Parameter blocks: the descriptor that a class declares once (read from the
// host's tagged descriptor list), the per-object block that holds values
// over time, the set hook, and the dimensions that convert stored values to
// what the user sees.
#pragma once

#include <string>
#include <vector>

#include "host/color.h"
#include "host/geometry.h"
#include "host/heap.h"
#include "host/reference.h"
#include "host/time.h"
#include "host/types.h"

class ClassDesc2;
class Texmap;

/// Codes of the tagged descriptor list.
enum ParamType2 : int {
  TYPE_FLOAT = 0,
  TYPE_INT = 1,
  TYPE_RGBA = 2,  ///< colour: red, green, blue
  TYPE_BOOL = 4,
  TYPE_TEXMAP = 15,
  TYPE_REFTARG = 18,
};

enum ParamTag : int {
  p_default = static_cast<int>(0xC0000000),
  p_range = static_cast<int>(0xC0000002),
  p_ui = static_cast<int>(0xC0000003),
  p_accessor = static_cast<int>(0xC0000005),
  p_refno = static_cast<int>(0xC0000007),
  p_subtexno = static_cast<int>(0xC0000008),
  p_dim = static_cast<int>(0xC000000A),
  p_end = static_cast<int>(0xC0000400),
};

/// Parameter flags.
inline constexpr int P_ANIMATABLE = 0x1;
inline constexpr int P_RESET_DEFAULT = 0x20;
inline constexpr int P_OWNERS_REF = 0x200;

/// Block flags.
inline constexpr int P_AUTO_CONSTRUCT = 0x02;  ///< followed by the owner's reference index
inline constexpr int P_AUTO_UI = 0x04;         ///< followed by rollup map descriptions
inline constexpr int P_MULTIMAP = 0x20;        ///< the map descriptions are preceded by their count

/// Rollup control kinds and spinner edit types.
enum ControlType2 : int {
  TYPE_SPINNER = 0,
  TYPE_SINGLECHEKBOX = 2,
  TYPE_COLORSWATCH = 4,
  TYPE_TEXMAPBUTTON = 8
};
enum EditSpinnerType : int { EDITTYPE_INT = 0, EDITTYPE_FLOAT = 1 };

/// A parameter value as the set hook sees it.
struct PB2Value {
  union {
    int i;
    float f;
    Point3* p;  ///< colours: red, green, blue in x, y, z
    ReferenceTarget* r;
  };
};

/// How a stored value is shown: Convert maps stored to shown units,
/// UnConvert back.
class HOST_API ParamDimension {
 public:
  enum DimType { DIM_WORLD, DIM_ANGLE, DIM_PERCENT, DIM_NONE };
  virtual ~ParamDimension() = default;
  virtual DimType DimensionType() { return DIM_NONE; }
  virtual float Convert(float value) { return value; }
  virtual float UnConvert(float value) { return value; }
};

extern "C" {
HOST_API extern ParamDimension* defaultDim;
HOST_API extern ParamDimension* stdAngleDim;    ///< radians shown as degrees
HOST_API extern ParamDimension* stdPercentDim;  ///< a factor shown as percent
}

class ReferenceMaker;

/// Hook that the block calls around value access of the parameters that
/// name it.
class HOST_API PBAccessor {
 public:
  virtual ~PBAccessor() = default;
  /// Interface lookup; answers null.
  virtual void* GetInterface(ULONG id) {
    (void)id;
    return nullptr;
  }
  /// After a value is read; may change it.
  virtual void Get(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t,
                   Interval& valid) {
    (void)v, (void)owner, (void)id, (void)tabIndex, (void)t, (void)valid;
  }
  /// Before a value is stored; the block stores the value as the hook leaves it.
  virtual void Set(PB2Value& v, ReferenceMaker* owner, ParamID id, int tabIndex, TimeValue t) {
    (void)v, (void)owner, (void)id, (void)tabIndex, (void)t;
  }
  /// Computed display name of a parameter; empty for none.
  virtual MSTR GetLocalName(ReferenceMaker* owner, ParamID id, int tabIndex) {
    return GetLocalName(owner, id, tabIndex, true);
  }
  virtual MSTR GetLocalName(ReferenceMaker* owner, ParamID id, int tabIndex, bool localized) {
    (void)owner, (void)id, (void)tabIndex, (void)localized;
    return MSTR();
  }
  virtual void DeleteThis() {}
};

/// One parameter definition of a block descriptor.
struct ParamDef {
  ParamID ID = -1;
  std::wstring int_name;  ///< internal name (saved with scenes)
  int type = TYPE_FLOAT;  ///< ParamType2
  int flags = 0;
  StringResID local_name = 0;  ///< display-name string of the owning module
  // Options; each has_ flag tells whether the list gave it.
  bool has_default = false, has_range = false, has_ui = false, has_dim = false;
  int def_i = 0;
  float def_f = 0.0f;
  Color def_c{0.0f, 0.0f, 0.0f};
  int range_lo_i = 0, range_hi_i = 0;
  float range_lo_f = 0.0f, range_hi_f = 0.0f;  ///< as written: in shown units
  PBAccessor* accessor = nullptr;
  ParamDimension* dim = nullptr;  ///< null without p_dim
  int refno = -1;                 ///< owner's reference index (P_OWNERS_REF)
  int subtexno = -1;              ///< sub-map index
  // User interface: map, control kind, then for a spinner the edit type,
  // edit field, spinner and step; for the other kinds one control ID.
  MapID ui_map = -1;
  int ui_control = -1;
  int ui_edit_type = -1;
  int ui_ctrl_ids[2] = {0, 0};
  int ui_ctrl_count = 0;
  float ui_step = 0.0f;
};

/// One rollup of a block's automatic user interface.
struct ParamMapDesc {
  MapID map_id = 0;
  int dialog_template = 0;  ///< dialog resource of the owning module
  StringResID title = 0;    ///< title string
  int flag_mask = 0;
  int rollup_flags = 0;  ///< 1: the rollup starts rolled up
  void* dlg_proc = nullptr;
};

/// A class's descriptor of one parameter block, built from the host's tagged
/// list. Building it registers it with its class descriptor (even when the
/// list was refused, so that the loader can name it). A list that cannot be
/// read leaves the descriptor refused, with a message naming the block and
/// the parameter (ID and internal name); the loader refuses a module with a
/// refused descriptor, and no block is made from one. The constructors never
/// throw.
///
/// What a list is refused for: an unknown type, flag bit or option tag; a
/// non-tag where a tag was expected (the sign of a missing p_end); an option
/// that does not fit the type (a range on a bool, a default on a texture
/// map, a spinner on a colour, P_OWNERS_REF on an int, ...); an option given
/// twice; a duplicate parameter ID or internal name; P_OWNERS_REF without
/// p_refno or p_refno without the flag; in a block with P_AUTO_CONSTRUCT, a
/// p_refno that is the block's own reference index; p_ui in a block without
/// P_AUTO_UI or naming a map the block does not declare; an inverted range;
/// a non-finite float. A variadic list cannot tell where it ends, so it must
/// end with its closing p_end.
///
/// Argument kinds: ints as int (IDs, codes, flags, string IDs, control IDs),
/// floating-point values at double width (C promotes float arguments), the
/// colour default as a pointer to three floats (Point3* or float[3]),
/// names, accessors and dimensions as pointers, a dialog procedure as a
/// pointer (NULL or nullptr, not 0).
class HOST_API ParamBlockDesc2 : public MaxHeapOperators {
 public:
  /// The fixed fields, then: the owner's reference index (when flags has
  /// P_AUTO_CONSTRUCT); with P_AUTO_UI the rollup maps: with P_MULTIMAP
  /// their count and per map its ID, dialog template, title, flag mask,
  /// rollup flags and dialog procedure, without it one map (ID 0) given
  /// without its ID; then each parameter's ID, internal name, type, flags
  /// and display-name string with its tagged options, closed by p_end; the
  /// whole list closed by one more p_end. p_ui gives the map ID only in a
  /// block with P_MULTIMAP (the map is 0 otherwise), then the control kind,
  /// then for a spinner the edit type, edit field, spinner and step, for the
  /// other kinds one control ID.
  ParamBlockDesc2(BlockID id, const MCHAR* int_name, StringResID local_name, ClassDesc2* cd,
                  int flags, ...);
  ParamBlockDesc2(const ParamBlockDesc2&) = delete;
  ParamBlockDesc2& operator=(const ParamBlockDesc2&) = delete;
  virtual ~ParamBlockDesc2();

  BlockID ID;
  std::wstring int_name;
  StringResID local_name;
  ClassDesc2* cd;
  int flags;
  int ref_no = -1;  ///< owner's reference index of an automatic block
  std::vector<ParamMapDesc> maps;
  std::vector<ParamDef> paramdefs;  ///< in declaration order (as far as read, if refused)

  int Count() const { return static_cast<int>(paramdefs.size()); }
  /// Index of parameter `id` in declaration order, or -1.
  int IDtoIndex(ParamID id) const;
  ParamID IndextoID(int index) const;
  /// Definition of parameter `id`, or null.
  const ParamDef* GetParamDefByID(ParamID id) const;

 protected:
  /// The fixed fields alone, registered with `cd`: for a descriptor whose
  /// parameters come from elsewhere than a variadic list.
  ParamBlockDesc2(ClassDesc2* cd, BlockID id, const MCHAR* int_name, StringResID local_name,
                  int flags);
};

/// The block of parameter values of one object, at any time. Values of
/// animatable int, float and colour parameters may carry keys; between keys
/// they interpolate linearly (ints in double, rounded to nearest with halves
/// away from zero), before the first and after the last they hold. One key
/// alone holds for all time.
///
/// Validity: a parameter without keys is constant for ever. With keys, the
/// interval around t over which the value is constant is the run of
/// constant segments that holds t: before the first key it reaches up to
/// that key, after the last from it; between two keys of equal value it
/// spans them (and its equal neighbours); anywhere else, at a key or between
/// two different keys, it is the instant [t, t].
///
/// Ranges hold every value set (the hook's result, then the range); a float
/// range is written in the units the parameter is shown in and goes through
/// the parameter's dimension (so -180 to 180 on an angle holds radians to
/// -pi to pi). A NaN passes unchanged. Defaults are stored as written.
///
/// Texture-map and reference-target parameters with P_OWNERS_REF read and
/// write the owner's reference at their p_refno; the others are references
/// of the block itself. The owner is the maker the block was made for while
/// it references the block; a block made by Clone belongs to the first maker
/// (other than a rollup) that references it. Every new block starts from the
/// defaults, so P_RESET_DEFAULT changes nothing here. No parameter is a
/// table: a tab index other than 0 finds no parameter.
class HOST_API IParamBlock2 : public ReferenceTarget {
 public:
  virtual BlockID ID() = 0;
  virtual ParamBlockDesc2* GetDesc() = 0;
  /// The object that owns the block.
  virtual ReferenceMaker* GetOwner() = 0;

  /// The value of `id` at t, narrowing `valid` to the interval around t over
  /// which it stays as it is. FALSE when there is no such parameter or it has
  /// another type.
  virtual BOOL GetValue(ParamID id, TimeValue t, int& v, Interval& valid, int tabIndex = 0) = 0;
  virtual BOOL GetValue(ParamID id, TimeValue t, float& v, Interval& valid, int tabIndex = 0) = 0;
  virtual BOOL GetValue(ParamID id, TimeValue t, Color& v, Interval& valid, int tabIndex = 0) = 0;
  virtual BOOL GetValue(ParamID id, TimeValue t, Texmap*& v, Interval& valid, int tabIndex = 0) = 0;
  virtual BOOL GetValue(ParamID id, TimeValue t, ReferenceTarget*& v, Interval& valid,
                        int tabIndex = 0) = 0;

  /// Sets `id` at t: the parameter's accessor sees the value first, the block
  /// stores what it leaves (held to the parameter's range), then notifies
  /// the owner with REFMSG_CHANGE. With keys on the parameter, or `key`
  /// TRUE for an animatable one, the value becomes a key at t. A reference
  /// parameter held in the owner's reference that holds this very block is
  /// not set (FALSE): replacing it would delete the block.
  virtual BOOL SetValue(ParamID id, TimeValue t, int v, int tabIndex = 0, BOOL key = FALSE) = 0;
  virtual BOOL SetValue(ParamID id, TimeValue t, float v, int tabIndex = 0, BOOL key = FALSE) = 0;
  virtual BOOL SetValue(ParamID id, TimeValue t, Color v, int tabIndex = 0, BOOL key = FALSE) = 0;
  virtual BOOL SetValue(ParamID id, TimeValue t, Texmap* v, int tabIndex = 0) = 0;
  virtual BOOL SetValue(ParamID id, TimeValue t, ReferenceTarget* v, int tabIndex = 0) = 0;

  /// Narrows `valid` to the validity of every parameter at t.
  virtual void GetValidity(TimeValue t, Interval& valid) = 0;
  /// The parameter whose change caused the last notification, or -1.
  virtual ParamID LastNotifyParamID() = 0;
  /// Every parameter back to its default, keys dropped, the block's own
  /// references emptied (the owner's references are the owner's to reset).
  /// With `callSetHandlers`, once every default is in, each accessor sees
  /// its parameter's default in declaration order (at time 0) and the block
  /// stores what it leaves, held to the range. Then the owner is notified
  /// (LastNotifyParamID -1) and, with `updateUI`, the open rollups of the
  /// block's descriptor redraw every control.
  virtual void ResetAll(BOOL updateUI = TRUE, BOOL callSetHandlers = TRUE) = 0;

  /// Keys of parameter `id`, in time order (empty for an unanimated one).
  virtual int NumKeys(ParamID id) = 0;
  virtual TimeValue GetKeyTime(ParamID id, int key) = 0;
  /// Drops the keys; the value at time 0 stays as a constant.
  virtual void DeleteKeys(ParamID id) = 0;

  /// The value at t, or zero (black) for no such parameter.
  int GetInt(ParamID id, TimeValue t = 0);
  float GetFloat(ParamID id, TimeValue t = 0);
  Color GetColor(ParamID id, TimeValue t = 0);
};

/// A new block made from `pdesc` with its defaults, for `owner`; null for a
/// refused descriptor; std::bad_alloc when the host's heap is exhausted. It
/// is the owner's to install as a reference.
HOST_API IParamBlock2* CreateParameterBlock2(ParamBlockDesc2* pdesc, ReferenceMaker* owner);
