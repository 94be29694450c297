// The object model: animatables, the reference bookkeeping between makers
// and targets, cloning through a remap table, and the base of materials and
// maps.
#include "host/reference.h"

#include <algorithm>
#include <set>
#include <vector>

#include "host/texmap.h"

// Animatable ------------------------------------------------------------------

Animatable::~Animatable() = default;

void Animatable::GetClassName(MSTR& s, bool localized) const {
  (void)localized;
  s.clear();
}

Animatable* Animatable::SubAnim(int i) {
  (void)i;
  return nullptr;
}

MSTR Animatable::SubAnimName(int i, bool localized) {
  (void)i, (void)localized;
  return MSTR();
}

IParamBlock2* Animatable::GetParamBlock(int i) {
  (void)i;
  return nullptr;
}

IParamBlock2* Animatable::GetParamBlockByID(BlockID id) {
  (void)id;
  return nullptr;
}

// ReferenceMaker ----------------------------------------------------------------
//
// The slot map is the runtime's record of what this maker references; the
// maker's own fields follow it through SetReference. Each slot that holds a
// target puts one entry for this maker into the target's dependents.

ReferenceMaker::~ReferenceMaker() {
  // The derived parts are gone, so SetReference is not called; the targets
  // only lose this maker as a dependent.
  std::map<int, Slot> slots;
  slots.swap(slots_);
  for (const auto& entry : slots) Release(entry.second.target, entry.second.deleteAllowed);
}

RefTargetHandle ReferenceMaker::GetReference(int i) {
  auto it = slots_.find(i);
  return it != slots_.end() ? it->second.target : nullptr;
}

void ReferenceMaker::SetReference(int i, RefTargetHandle target) { (void)i, (void)target; }

RefResult ReferenceMaker::NotifyRefChanged(const Interval& changeInt, RefTargetHandle target,
                                           PartID& partID, RefMessage message, BOOL propagate) {
  (void)changeInt, (void)target, (void)partID, (void)message, (void)propagate;
  return REF_SUCCEED;
}

void ReferenceMaker::Release(RefTargetHandle target, bool deleteAllowed) {
  auto& deps = target->dependents_;
  auto it = std::find(deps.begin(), deps.end(), this);
  if (it != deps.end()) deps.erase(it);
  if (deps.empty() && deleteAllowed) target->DeleteThis();
}

bool ReferenceMaker::DependsOn(const ReferenceMaker* maker) const {
  // Depth first over the slots, each target once: a scene shares targets
  // (one UV generator under several maps), and a walk without the set would
  // visit a shared one once per path to it.
  std::vector<const ReferenceMaker*> todo{this};
  std::set<const ReferenceMaker*> seen{this};
  while (!todo.empty()) {
    const ReferenceMaker* m = todo.back();
    todo.pop_back();
    for (const auto& entry : m->slots_) {
      const ReferenceMaker* target = entry.second.target;
      if (target == maker) return true;
      if (seen.insert(target).second) todo.push_back(target);
    }
  }
  return false;
}

RefResult ReferenceMaker::ReplaceReference(int which, RefTargetHandle target, BOOL deleteAllowed) {
  // A target that references this maker, directly or through any chain,
  // would make it depend on itself: a change would go round for ever, and
  // so would an Update that follows its references.
  if (which < 0 || target == this || (target && target->DependsOn(this))) return REF_FAIL;
  auto it = slots_.find(which);
  RefTargetHandle old = it != slots_.end() ? it->second.target : nullptr;
  if (old == target) {
    if (target) it->second.deleteAllowed = deleteAllowed != FALSE;
    SetReference(which, target);
    return REF_SUCCEED;
  }
  if (target) {
    target->dependents_.push_back(this);
    slots_[which] = Slot{target, deleteAllowed != FALSE};
  } else {
    slots_.erase(which);
  }
  SetReference(which, target);
  // Last, so that the maker no longer points at the old target when it goes.
  if (old) Release(old, deleteAllowed != FALSE);
  return REF_SUCCEED;
}

RefResult ReferenceMaker::DeleteReference(int which) { return ReplaceReference(which, nullptr); }

RefResult ReferenceMaker::DeleteAllRefsFromMe() {
  std::map<int, Slot> slots;
  slots.swap(slots_);
  for (const auto& entry : slots) SetReference(entry.first, nullptr);
  for (const auto& entry : slots) Release(entry.second.target, entry.second.deleteAllowed);
  return REF_SUCCEED;
}

// ReferenceTarget -------------------------------------------------------------

ReferenceTarget::~ReferenceTarget() {
  // Every maker lets go first and is told afterwards, so that a maker that
  // installs something else from its handler finds the slot already empty
  // and cannot release this target a second time.
  std::vector<ReferenceMaker*> makers;
  makers.swap(dependents_);
  std::sort(makers.begin(), makers.end());
  makers.erase(std::unique(makers.begin(), makers.end()), makers.end());
  for (ReferenceMaker* maker : makers) {
    for (auto it = maker->slots_.begin(); it != maker->slots_.end();) {
      if (it->second.target == this) {
        const int slot = it->first;
        it = maker->slots_.erase(it);
        maker->SetReference(slot, nullptr);
      } else {
        ++it;
      }
    }
  }
  for (ReferenceMaker* maker : makers) {
    PartID part = PART_ALL;
    maker->NotifyRefChanged(FOREVER, this, part, REFMSG_TARGET_DELETED, FALSE);
  }
}

ReferenceTarget* ReferenceTarget::Clone(RemapDir& remap) {
  (void)remap;
  return nullptr;
}

void ReferenceTarget::BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap) {
  (void)from, (void)to, (void)remap;
}

RefResult ReferenceTarget::NotifyDependents(const Interval& changeInt, PartID partID,
                                            RefMessage message, SClass_ID sclass, BOOL propagate,
                                            RefTargetHandle target) {
  if (notifying_) return REF_SUCCEED;  // a handler had this target send again
  notifying_ = true;
  std::vector<ReferenceMaker*> makers;
  for (ReferenceMaker* m : dependents_)
    if (std::find(makers.begin(), makers.end(), m) == makers.end()) makers.push_back(m);
  for (ReferenceMaker* maker : makers) {
    // An earlier handler may have dropped this maker's reference.
    if (std::find(dependents_.begin(), dependents_.end(), maker) == dependents_.end()) continue;
    if (sclass != NOTIFY_ALL && maker->SuperClassID() != sclass) continue;
    PartID part = partID;
    const RefResult r =
        maker->NotifyRefChanged(changeInt, target ? target : this, part, message, propagate);
    if (propagate && r != REF_STOP) {
      if (auto* next = dynamic_cast<ReferenceTarget*>(maker))
        next->NotifyDependents(changeInt, part, message, sclass, propagate, nullptr);
    }
  }
  notifying_ = false;
  return REF_SUCCEED;
}

// RemapDir --------------------------------------------------------------------

RemapDir::~RemapDir() = default;

RefTargetHandle RemapDir::CloneRef(RefTargetHandle original) {
  if (!original) return nullptr;
  if (RefTargetHandle copy = FindMapping(original)) return copy;
  RefTargetHandle copy = original->Clone(*this);
  if (copy) AddEntry(original, copy);
  return copy;
}

RefTargetHandle RemapDir::FindMapping(RefTargetHandle original) {
  auto it = copies_.find(original);
  return it != copies_.end() ? it->second : nullptr;
}

void RemapDir::AddEntry(RefTargetHandle original, RefTargetHandle copy) {
  copies_[original] = copy;
}

// MtlBase ---------------------------------------------------------------------

MtlBase::MtlBase() = default;
MtlBase::~MtlBase() = default;

MSTR MtlBase::GetFullName(bool localized) {
  MSTR cls;
  GetClassName(cls, localized);
  if (name_.empty()) return cls;
  if (cls.empty()) return name_;
  return name_ + L" (" + cls + L")";
}

MtlBase& MtlBase::operator=(const MtlBase& m) {
  name_ = m.name_;
  gbufID = m.gbufID;
  return *this;
}

ULONG MtlBase::Requirements(int subMtlNum) {
  ULONG req = LocalRequirements(subMtlNum);
  for (int i = 0; i < NumSubTexmaps(); ++i) {
    Texmap* map = GetSubTexmap(i);
    if (map && SubTexmapOn(i)) req |= map->Requirements(subMtlNum);
  }
  return req;
}

void MtlBase::BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap) {
  ReferenceTarget::BaseClone(from, to, remap);
}
