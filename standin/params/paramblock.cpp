// The parameter block: the values of one object's parameters over time, with
// keys, ranges, the set hook, and the reference parameters it holds itself
// or reads from its owner; and the automatic blocks a class descriptor makes
// for an object.
#include "host/paramblock.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "host/classdesc.h"
#include "host/texmap.h"
#include "standin/core/internal.h"
#include "standin/params/desc_args.h"

namespace {

/// A value of any non-reference type: ints and bools in i, floats in f[0],
/// colours in f[0..2].
struct Value {
  int i = 0;
  float f[3] = {0.0f, 0.0f, 0.0f};
};

struct Key {
  TimeValue t;
  Value v;
};

struct Param {
  Value value;            // the value when there are no keys
  std::vector<Key> keys;  // in time order, at most one per time
  int refSlot = -1;       // this block's reference slot (reference types not in the owner)
  ReferenceTarget* ref = nullptr;
};

bool Same(int type, const Value& a, const Value& b) {
  switch (type) {
    case TYPE_FLOAT:
      return a.f[0] == b.f[0];
    case TYPE_RGBA:
      return a.f[0] == b.f[0] && a.f[1] == b.f[1] && a.f[2] == b.f[2];
    default:
      return a.i == b.i;
  }
}

// Between keys: floats and colours linearly in float; ints in double (exact
// for every int), rounded to nearest with halves away from zero.
Value Lerp(int type, const Value& a, const Value& b, double u) {
  Value v = a;
  if (type == TYPE_INT || type == TYPE_BOOL) {
    v.i = static_cast<int>(std::lround(a.i + (static_cast<double>(b.i) - a.i) * u));
  } else {
    const float uf = static_cast<float>(u);
    for (int k = 0; k < 3; ++k) v.f[k] = a.f[k] + (b.f[k] - a.f[k]) * uf;
  }
  return v;
}

Value DefaultOf(const ParamDef& d) {
  Value v;
  v.i = d.def_i;
  v.f[0] = d.type == TYPE_RGBA ? d.def_c.r : d.def_f;
  if (d.type == TYPE_RGBA) v.f[1] = d.def_c.g, v.f[2] = d.def_c.b;
  return v;
}

bool IsReference(int type) { return type == TYPE_TEXMAP || type == TYPE_REFTARG; }

class ParamBlock : public IParamBlock2 {
 public:
  ParamBlock(ParamBlockDesc2* desc, ReferenceMaker* owner) : desc_(desc), owner_(owner) {
    params_.resize(desc->paramdefs.size());
    for (size_t i = 0; i < params_.size(); ++i) {
      const ParamDef& d = desc->paramdefs[i];
      params_[i].value = DefaultOf(d);
      if (IsReference(d.type) && !(d.flags & P_OWNERS_REF)) {
        params_[i].refSlot = static_cast<int>(slots_.size());
        slots_.push_back(i);
      }
    }
  }

  // Identity and references ------------------------------------------------------

  BlockID ID() override { return desc_->ID; }
  ParamBlockDesc2* GetDesc() override { return desc_; }

  // The owner is the maker that the block was made for, while it still
  // references the block; a block made by Clone belongs to the first maker
  // (not a rollup) that references it.
  ReferenceMaker* GetOwner() override {
    ReferenceMaker* first = nullptr;
    for (int i = 0; i < NumDependents(); ++i) {
      ReferenceMaker* m = GetDependent(i);
      if (m == owner_) return owner_;
      if (!first && m->SuperClassID() != hostrt::kParamMapSuperClassID) first = m;
    }
    return first;
  }

  SClass_ID SuperClassID() override { return PARAMETER_BLOCK2_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(PARAMETER_BLOCK2_CLASS_ID, 0); }
  void GetClassName(MSTR& s, bool localized) const override {
    (void)localized;
    s = L"ParamBlock2";
  }

  int NumRefs() override { return static_cast<int>(slots_.size()); }
  RefTargetHandle GetReference(int i) override {
    return i >= 0 && i < NumRefs() ? params_[slots_[static_cast<size_t>(i)]].ref : nullptr;
  }
  void SetReference(int i, RefTargetHandle target) override {
    if (i >= 0 && i < NumRefs()) params_[slots_[static_cast<size_t>(i)]].ref = target;
  }

  ReferenceTarget* Clone(RemapDir& remap) override {
    auto* copy = new (std::nothrow) ParamBlock(desc_, nullptr);
    if (!copy) return nullptr;
    for (size_t i = 0; i < params_.size(); ++i) {
      copy->params_[i].value = params_[i].value;
      copy->params_[i].keys = params_[i].keys;
      if (params_[i].refSlot >= 0 && params_[i].ref)
        copy->ReplaceReference(params_[i].refSlot, remap.CloneRef(params_[i].ref));
    }
    copy->lastNotify_ = -1;
    BaseClone(this, copy, remap);
    return copy;
  }

  // Values ---------------------------------------------------------------------

  BOOL GetValue(ParamID id, TimeValue t, int& v, Interval& valid, int tab) override {
    const int i = Find(id, tab);
    if (i < 0 || !(Type(i) == TYPE_INT || Type(i) == TYPE_BOOL)) return FALSE;
    PB2Value pv;
    pv.i = At(i, t, valid).i;
    RunGet(i, pv, t, valid);
    v = pv.i;
    return TRUE;
  }

  BOOL GetValue(ParamID id, TimeValue t, float& v, Interval& valid, int tab) override {
    const int i = Find(id, tab);
    if (i < 0 || Type(i) != TYPE_FLOAT) return FALSE;
    PB2Value pv;
    pv.f = At(i, t, valid).f[0];
    RunGet(i, pv, t, valid);
    v = pv.f;
    return TRUE;
  }

  BOOL GetValue(ParamID id, TimeValue t, Color& v, Interval& valid, int tab) override {
    const int i = Find(id, tab);
    if (i < 0 || Type(i) != TYPE_RGBA) return FALSE;
    const Value x = At(i, t, valid);
    Point3 p(x.f[0], x.f[1], x.f[2]);
    PB2Value pv;
    pv.p = &p;
    RunGet(i, pv, t, valid);
    if (pv.p) p = *pv.p;
    v = Color(p.x, p.y, p.z);
    return TRUE;
  }

  BOOL GetValue(ParamID id, TimeValue t, Texmap*& v, Interval& valid, int tab) override {
    ReferenceTarget* r = nullptr;
    const int i = Find(id, tab);
    if (i < 0 || Type(i) != TYPE_TEXMAP || !GetValue(id, t, r, valid, tab)) return FALSE;
    v = dynamic_cast<Texmap*>(r);
    return TRUE;
  }

  BOOL GetValue(ParamID id, TimeValue t, ReferenceTarget*& v, Interval& valid, int tab) override {
    const int i = Find(id, tab);
    if (i < 0 || !IsReference(Type(i))) return FALSE;
    PB2Value pv;
    pv.r = RefOf(i);
    RunGet(i, pv, t, valid);
    v = pv.r;
    return TRUE;
  }

  BOOL SetValue(ParamID id, TimeValue t, int v, int tab, BOOL key) override {
    const int i = Find(id, tab);
    if (i < 0 || !(Type(i) == TYPE_INT || Type(i) == TYPE_BOOL)) return FALSE;
    PB2Value pv;
    pv.i = v;
    RunSet(i, pv, t);
    Value x;
    x.i = Hold(i, pv.i);
    Store(i, t, x, key);
    Changed(id);
    return TRUE;
  }

  BOOL SetValue(ParamID id, TimeValue t, float v, int tab, BOOL key) override {
    const int i = Find(id, tab);
    if (i < 0 || Type(i) != TYPE_FLOAT) return FALSE;
    PB2Value pv;
    pv.f = v;
    RunSet(i, pv, t);
    Value x;
    x.f[0] = Hold(i, pv.f);
    Store(i, t, x, key);
    Changed(id);
    return TRUE;
  }

  BOOL SetValue(ParamID id, TimeValue t, Color v, int tab, BOOL key) override {
    const int i = Find(id, tab);
    if (i < 0 || Type(i) != TYPE_RGBA) return FALSE;
    Point3 p(v.r, v.g, v.b);
    PB2Value pv;
    pv.p = &p;
    RunSet(i, pv, t);
    if (pv.p) p = *pv.p;
    Value x;
    x.f[0] = p.x, x.f[1] = p.y, x.f[2] = p.z;
    Store(i, t, x, key);
    Changed(id);
    return TRUE;
  }

  BOOL SetValue(ParamID id, TimeValue t, Texmap* v, int tab) override {
    const int i = Find(id, tab);
    if (i < 0 || Type(i) != TYPE_TEXMAP) return FALSE;
    return SetValue(id, t, static_cast<ReferenceTarget*>(v), tab);
  }

  BOOL SetValue(ParamID id, TimeValue t, ReferenceTarget* v, int tab) override {
    const int i = Find(id, tab);
    if (i < 0 || !IsReference(Type(i))) return FALSE;
    PB2Value pv;
    pv.r = v;
    RunSet(i, pv, t);
    if (Type(i) == TYPE_TEXMAP && pv.r && !dynamic_cast<Texmap*>(pv.r)) return FALSE;
    if (!SetRef(i, pv.r)) return FALSE;
    Changed(id);
    return TRUE;
  }

  void GetValidity(TimeValue t, Interval& valid) override {
    for (size_t i = 0; i < params_.size(); ++i)
      if (!params_[i].keys.empty()) At(static_cast<int>(i), t, valid);
  }

  ParamID LastNotifyParamID() override { return lastNotify_; }

  // Every default goes in first, then each set handler sees its default, in
  // declaration order, so that a handler comparing with another parameter
  // compares with that parameter's default, not with a value about to go.
  // References that the owner holds are the owner's to reset.
  void ResetAll(BOOL updateUI, BOOL callSetHandlers) override {
    for (size_t i = 0; i < params_.size(); ++i) {
      const ParamDef& d = desc_->paramdefs[i];
      params_[i].keys.clear();
      params_[i].value = DefaultOf(d);
      if (params_[i].refSlot >= 0) ReplaceReference(params_[i].refSlot, nullptr);
    }
    if (callSetHandlers) {
      for (size_t i = 0; i < params_.size(); ++i) {
        const ParamDef& d = desc_->paramdefs[i];
        if (!d.accessor || IsReference(d.type)) continue;
        const int k = static_cast<int>(i);
        Value& x = params_[i].value;
        Point3 p(x.f[0], x.f[1], x.f[2]);
        PB2Value pv;
        if (d.type == TYPE_FLOAT)
          pv.f = x.f[0];
        else if (d.type == TYPE_RGBA)
          pv.p = &p;
        else
          pv.i = x.i;
        RunSet(k, pv, 0);
        if (d.type == TYPE_FLOAT) {
          x.f[0] = Hold(k, pv.f);
        } else if (d.type == TYPE_RGBA) {
          if (pv.p) p = *pv.p;
          x.f[0] = p.x, x.f[1] = p.y, x.f[2] = p.z;
        } else {
          x.i = Hold(k, pv.i);
        }
      }
    }
    Changed(-1);
    if (updateUI && desc_->cd) desc_->cd->InvalidateUI(desc_, -1, -1);
  }

  // Keys ------------------------------------------------------------------------

  int NumKeys(ParamID id) override {
    const int i = Find(id, 0);
    return i < 0 ? 0 : static_cast<int>(params_[static_cast<size_t>(i)].keys.size());
  }

  TimeValue GetKeyTime(ParamID id, int key) override {
    const int i = Find(id, 0);
    if (i < 0 || key < 0 || key >= NumKeys(id)) return 0;
    return params_[static_cast<size_t>(i)].keys[static_cast<size_t>(key)].t;
  }

  // The value at time 0 stays, as a constant.
  void DeleteKeys(ParamID id) override {
    const int i = Find(id, 0);
    if (i < 0 || params_[static_cast<size_t>(i)].keys.empty()) return;
    Interval ignored = FOREVER;
    params_[static_cast<size_t>(i)].value = At(i, 0, ignored);
    params_[static_cast<size_t>(i)].keys.clear();
    Changed(id);
  }

 private:
  int Find(ParamID id, int tab) const {
    if (tab != 0) return -1;  // no parameter of this host is a table
    return desc_->IDtoIndex(id);
  }
  int Type(int i) const { return desc_->paramdefs[static_cast<size_t>(i)].type; }
  const ParamDef& Def(int i) const { return desc_->paramdefs[static_cast<size_t>(i)]; }

  // The value at t, narrowing `valid` to the interval around t over which it
  // stays as it is: the whole time line without keys; with keys, the run of
  // constant segments that holds t (before the first and after the last key
  // the value holds; between two keys of equal value it is constant), else
  // the instant t.
  Value At(int index, TimeValue t, Interval& valid) const {
    const Param& p = params_[static_cast<size_t>(index)];
    if (p.keys.empty()) return p.value;
    const std::vector<Key>& k = p.keys;
    const int type = Type(index);
    const size_t n = k.size();
    auto extendLeft = [&](size_t j) {
      while (j > 0 && Same(type, k[j - 1].v, k[j].v)) --j;
      return j == 0 ? TIME_NegInfinity : k[j].t;
    };
    auto extendRight = [&](size_t j) {
      while (j + 1 < n && Same(type, k[j].v, k[j + 1].v)) ++j;
      return j + 1 == n ? TIME_PosInfinity : k[j].t;
    };
    const size_t hi = static_cast<size_t>(
        std::lower_bound(k.begin(), k.end(), t, [](const Key& a, TimeValue b) { return a.t < b; }) -
        k.begin());
    Value v;
    Interval iv;
    if (hi == n) {  // after the last key
      v = k[n - 1].v;
      iv.Set(extendLeft(n - 1), TIME_PosInfinity);
    } else if (k[hi].t == t) {  // at a key
      v = k[hi].v;
      iv.Set(extendLeft(hi), extendRight(hi));
    } else if (hi == 0) {  // before the first key
      v = k[0].v;
      iv.Set(TIME_NegInfinity, extendRight(0));
    } else if (Same(type, k[hi - 1].v, k[hi].v)) {  // between equal keys
      v = k[hi].v;
      iv.Set(extendLeft(hi - 1), extendRight(hi));
    } else {
      const double u =
          (static_cast<double>(t) - k[hi - 1].t) / (static_cast<double>(k[hi].t) - k[hi - 1].t);
      v = Lerp(type, k[hi - 1].v, k[hi].v, u);
      iv.SetInstant(t);
    }
    valid &= iv;
    return v;
  }

  void Store(int index, TimeValue t, const Value& v, BOOL key) {
    Param& p = params_[static_cast<size_t>(index)];
    const bool animatable = (Def(index).flags & P_ANIMATABLE) != 0 && Def(index).type != TYPE_BOOL;
    if (p.keys.empty() && !(key && animatable)) {
      p.value = v;
      return;
    }
    auto it = std::lower_bound(p.keys.begin(), p.keys.end(), t,
                               [](const Key& a, TimeValue b) { return a.t < b; });
    if (it != p.keys.end() && it->t == t)
      it->v = v;
    else
      p.keys.insert(it, Key{t, v});
  }

  // Held to the parameter's range; float bounds are written in the units
  // the parameter is shown in, so they go through its dimension. NaN stays.
  int Hold(int index, int v) const {
    const ParamDef& d = Def(index);
    if (!d.has_range || d.type != TYPE_INT) return v;
    return std::clamp(v, d.range_lo_i, d.range_hi_i);
  }
  float Hold(int index, float v) const {
    const ParamDef& d = Def(index);
    if (!d.has_range) return v;
    float lo = d.range_lo_f, hi = d.range_hi_f;
    if (d.dim) lo = d.dim->UnConvert(lo), hi = d.dim->UnConvert(hi);
    if (lo > hi) std::swap(lo, hi);
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
  }

  ReferenceTarget* RefOf(int index) {
    const ParamDef& d = Def(index);
    if (d.flags & P_OWNERS_REF) {
      ReferenceMaker* owner = GetOwner();
      return owner ? owner->GetReference(d.refno) : nullptr;
    }
    return params_[static_cast<size_t>(index)].ref;
  }

  bool SetRef(int index, ReferenceTarget* target) {
    const ParamDef& d = Def(index);
    if (d.flags & P_OWNERS_REF) {
      ReferenceMaker* owner = GetOwner();
      // The owner's reference that holds this block is no parameter's to
      // replace: that would delete the block in the middle of the set.
      if (!owner || owner->GetReference(d.refno) == this) return false;
      return owner->ReplaceReference(d.refno, target) == REF_SUCCEED;
    }
    return ReplaceReference(params_[static_cast<size_t>(index)].refSlot, target) == REF_SUCCEED;
  }

  void RunSet(int index, PB2Value& v, TimeValue t) {
    if (PBAccessor* a = Def(index).accessor) a->Set(v, GetOwner(), Def(index).ID, 0, t);
  }
  void RunGet(int index, PB2Value& v, TimeValue t, Interval& valid) {
    if (PBAccessor* a = Def(index).accessor) a->Get(v, GetOwner(), Def(index).ID, 0, t, valid);
  }

  void Changed(ParamID id) {
    lastNotify_ = id;
    NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
  }

  ParamBlockDesc2* desc_;
  ReferenceMaker* owner_;
  std::vector<Param> params_;  // in declaration order
  std::vector<size_t> slots_;  // reference slot -> parameter index
  ParamID lastNotify_ = -1;
};

}  // namespace

IParamBlock2* CreateParameterBlock2(ParamBlockDesc2* pdesc, ReferenceMaker* owner) {
  if (!pdesc || !hostrt::DescriptorStatus(*pdesc)) return nullptr;
  // An exhausted heap throws, so that a constructor making its blocks fails
  // as a whole instead of leaving an object without its block.
  return new ParamBlock(pdesc, owner);
}

// A class's automatic blocks, made for and reset on an object.

void ClassDesc2::MakeAutoParamBlocks(ReferenceMaker* owner) {
  if (!owner) return;
  for (ParamBlockDesc2* pbd : pbDescs_) {
    if (!(pbd->flags & P_AUTO_CONSTRUCT) || !hostrt::DescriptorStatus(*pbd)) continue;
    if (IParamBlock2* block = CreateParameterBlock2(pbd, owner))
      owner->ReplaceReference(pbd->ref_no, block, TRUE);
  }
}

void ClassDesc2::Reset(ReferenceMaker* owner, BOOL updateUI, BOOL callSetHandlers) {
  if (!owner) return;
  for (ParamBlockDesc2* pbd : pbDescs_)
    if (IParamBlock2* block = hostrt::FindBlock(owner, pbd))
      block->ResetAll(updateUI, callSetHandlers);
}

int IParamBlock2::GetInt(ParamID id, TimeValue t) {
  int v = 0;
  Interval valid = FOREVER;
  GetValue(id, t, v, valid);
  return v;
}

float IParamBlock2::GetFloat(ParamID id, TimeValue t) {
  float v = 0.0f;
  Interval valid = FOREVER;
  GetValue(id, t, v, valid);
  return v;
}

Color IParamBlock2::GetColor(ParamID id, TimeValue t) {
  Color v(0.0f, 0.0f, 0.0f);
  Interval valid = FOREVER;
  GetValue(id, t, v, valid);
  return v;
}
