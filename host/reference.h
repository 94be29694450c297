// The host's object model: animatables, the reference system that ties
// makers to the targets they depend on, and cloning through a remap table.
#pragma once

#include <map>
#include <vector>

#include "host/heap.h"
#include "host/time.h"
#include "host/types.h"

class BaseInterface;
class IParamBlock2;
class ReferenceTarget;
using RefTargetHandle = ReferenceTarget*;
class RemapDir;

/// Anything the host can show in its track view: it has a class identity
/// and sub-animatables (its tracks).
class HOST_API Animatable : public MaxHeapOperators {
 public:
  Animatable() = default;
  Animatable(const Animatable&) = delete;
  Animatable& operator=(const Animatable&) = delete;
  virtual ~Animatable();

  /// Deletes the object; the host never uses delete on it directly.
  virtual void DeleteThis() { delete this; }

  virtual void GetClassName(MSTR& s, bool localized = true) const;
  virtual SClass_ID SuperClassID() { return 0; }
  virtual Class_ID ClassID() { return Class_ID(); }
  /// True exactly when `id` is this object's class ID.
  virtual BOOL IsSubClassOf(Class_ID id) { return id == ClassID(); }

  virtual int NumSubs() { return 0; }
  virtual Animatable* SubAnim(int i);
  virtual MSTR SubAnimName(int i, bool localized = true);
  virtual int SubNumToRefNum(int subNum) { return subNum; }

  /// The interface published under `id` (host/interface.h), or null: by
  /// default an object publishes none.
  virtual BaseInterface* GetInterface(Interface_ID id) {
    (void)id;
    return nullptr;
  }

  virtual int NumParamBlocks() { return 0; }
  virtual IParamBlock2* GetParamBlock(int i);
  virtual IParamBlock2* GetParamBlockByID(BlockID id);
};

/// An object that holds references to targets. The runtime keeps, for each
/// maker, which target sits in which reference slot, so that a target's
/// change reaches its makers and a target that nothing references any more
/// is deleted.
class HOST_API ReferenceMaker : public Animatable {
 public:
  /// Drops every reference this maker holds; targets left with no maker are
  /// deleted when their references allowed it.
  ~ReferenceMaker() override;

  virtual int NumRefs() { return 0; }
  virtual RefTargetHandle GetReference(int i);
  /// Stores `target` in slot i. Called by the reference machinery only
  /// (ReplaceReference, DeleteReference, scene loading, target deletion).
  virtual void SetReference(int i, RefTargetHandle target);

  /// The maker's reaction to a message from one of its targets.
  virtual RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target,
                                     PartID& partID, RefMessage message, BOOL propagate);

  /// Puts `target` (may be null) in slot `which` through SetReference,
  /// records this maker as a dependent of it and releases the target that
  /// was there, deleting it once nothing references it if `deleteAllowed`.
  /// The slot remembers `deleteAllowed` for when the maker itself goes.
  /// REF_FAIL, changing nothing, for a negative slot, or a target that would
  /// make the maker depend on itself: the maker itself, or one that
  /// references it directly or through any chain of references.
  RefResult ReplaceReference(int which, RefTargetHandle target, BOOL deleteAllowed = TRUE);
  /// ReplaceReference(which, null, TRUE).
  RefResult DeleteReference(int which);
  /// Drops all references of this maker.
  RefResult DeleteAllRefsFromMe();

 private:
  friend class ReferenceTarget;
  struct Slot {
    RefTargetHandle target;
    bool deleteAllowed;
  };
  void Release(RefTargetHandle target, bool deleteAllowed);
  /// Whether `maker` is among the targets this maker references, directly
  /// or through their references.
  bool DependsOn(const ReferenceMaker* maker) const;
  std::map<int, Slot> slots_;
};

/// An object that others can reference.
///
/// A target that nothing references any more is deleted (DeleteThis) when
/// the reference that let go of it allowed deletion. A change goes to every
/// maker that references it, once per maker; a maker that answers anything
/// but REF_STOP passes a propagated message on to its own makers, naming
/// itself as the changed target. A target asked to send again while its
/// message is on its way (by a handler) sends nothing.
class HOST_API ReferenceTarget : public ReferenceMaker {
 public:
  /// Sends REFMSG_TARGET_DELETED to every maker that still references this
  /// target (the pointer is then only good for comparison) and clears their
  /// slots through SetReference.
  ~ReferenceTarget() override;

  /// A copy of this target, its own references cloned through `remap`;
  /// null when the class cannot be cloned.
  virtual ReferenceTarget* Clone(RemapDir& remap);
  /// Finishes a clone: base data of `from` onto `to`.
  virtual void BaseClone(ReferenceTarget* from, ReferenceTarget* to, RemapDir& remap);

  /// Sends `message` to every maker that references this target. A maker's
  /// handler may change references, but must not delete the sending target.
  RefResult NotifyDependents(const Interval& changeInt, PartID partID, RefMessage message,
                             SClass_ID sclass = NOTIFY_ALL, BOOL propagate = TRUE,
                             RefTargetHandle target = nullptr);
  /// Makers referencing this target, once per reference slot.
  int NumDependents() const { return static_cast<int>(dependents_.size()); }
  ReferenceMaker* GetDependent(int i) const { return dependents_[static_cast<size_t>(i)]; }

 private:
  friend class ReferenceMaker;
  std::vector<ReferenceMaker*> dependents_;
  bool notifying_ = false;  ///< a message from this target is on its way
};

/// The table of one clone operation: each original is cloned once, and
/// asking again for it answers the same copy.
class HOST_API RemapDir : public MaxHeapOperators {
 public:
  RemapDir() = default;
  RemapDir(const RemapDir&) = delete;
  RemapDir& operator=(const RemapDir&) = delete;
  virtual ~RemapDir();

  /// The copy of `original` in this operation (null for null).
  virtual RefTargetHandle CloneRef(RefTargetHandle original);
  /// The copy made so far for `original`, or null.
  virtual RefTargetHandle FindMapping(RefTargetHandle original);
  /// Records `copy` as the clone of `original`.
  virtual void AddEntry(RefTargetHandle original, RefTargetHandle copy);

 private:
  std::map<RefTargetHandle, RefTargetHandle> copies_;
};
