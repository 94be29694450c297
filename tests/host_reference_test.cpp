// The host runtime's reference bookkeeping: installing and replacing
// references, deleting targets that nothing references, telling makers of
// changes and of deleted targets, cloning through a remap table, and the
// heap that counts host-visible objects.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "host/reference.h"
#include "standin/core/heap.h"

namespace {

struct Message {
  RefTargetHandle target;
  PartID part;
  RefMessage message;
  BOOL propagate;
};

// A target with three reference slots that logs what it is told.
class Node : public ReferenceTarget {
 public:
  Node() { ++live; }
  ~Node() override { --live; }

  int NumRefs() override { return 3; }
  RefTargetHandle GetReference(int i) override { return refs[i]; }
  void SetReference(int i, RefTargetHandle target) override {
    refs[i] = target;
    ++sets;
  }
  RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& partID,
                             RefMessage message, BOOL propagate) override {
    (void)changeInt;
    log.push_back({target, partID, message, propagate});
    return answer;
  }
  ReferenceTarget* Clone(RemapDir& remap) override {
    ++clones;
    auto* copy = new Node;
    copy->value = value;
    for (int i = 0; i < 3; ++i)
      if (refs[i]) copy->ReplaceReference(i, remap.CloneRef(refs[i]));
    BaseClone(this, copy, remap);
    return copy;
  }

  static inline int live = 0;
  RefTargetHandle refs[3] = {nullptr, nullptr, nullptr};
  std::vector<Message> log;
  RefResult answer = REF_SUCCEED;
  int sets = 0, clones = 0, value = 0;
};

class References : public testing::Test {
 protected:
  void SetUp() override {
    live0 = Node::live;
    heap0 = hostrt::LiveAllocations();
  }
  void TearDown() override {
    EXPECT_EQ(Node::live, live0) << "nodes leaked or deleted twice";
    EXPECT_EQ(hostrt::LiveAllocations(), heap0);
  }
  int live0 = 0;
  long heap0 = 0;
};

TEST_F(References, ReplaceStoresThroughSetReferenceAndRecordsTheDependent) {
  auto* maker = new Node;
  auto* target = new Node;
  EXPECT_EQ(maker->ReplaceReference(1, target), REF_SUCCEED);
  EXPECT_EQ(maker->refs[1], target);
  EXPECT_EQ(maker->sets, 1);
  ASSERT_EQ(target->NumDependents(), 1);
  EXPECT_EQ(target->GetDependent(0), maker);

  // A second slot holding the same target is a second dependent entry.
  maker->ReplaceReference(2, target);
  EXPECT_EQ(target->NumDependents(), 2);
  maker->DeleteThis();  // takes the target with it
}

TEST_F(References, ReplacedTargetGoesOnlyWhenUnreferencedAndDeletionAllowed) {
  auto* a = new Node;
  auto* b = new Node;
  auto* shared = new Node;
  a->ReplaceReference(0, shared);
  b->ReplaceReference(0, shared);
  const int before = Node::live;

  a->DeleteReference(0);  // b still references it
  EXPECT_EQ(Node::live, before);
  EXPECT_EQ(a->refs[0], nullptr);
  EXPECT_EQ(shared->NumDependents(), 1);

  auto* other = new Node;
  b->ReplaceReference(0, other, FALSE);  // not allowed to delete: it stays
  EXPECT_EQ(Node::live, before + 1);
  EXPECT_EQ(shared->NumDependents(), 0);
  shared->DeleteThis();

  b->ReplaceReference(0, nullptr, TRUE);  // last reference, allowed: deleted
  EXPECT_EQ(Node::live, before - 1);
  a->DeleteThis();
  b->DeleteThis();
}

TEST_F(References, ReplacingWithItselfOrOutOfRangeChangesNothing) {
  auto* maker = new Node;
  auto* target = new Node;
  maker->ReplaceReference(0, target);
  EXPECT_EQ(maker->ReplaceReference(0, target), REF_SUCCEED);
  EXPECT_EQ(target->NumDependents(), 1);
  EXPECT_EQ(maker->ReplaceReference(1, maker), REF_FAIL);
  EXPECT_EQ(maker->ReplaceReference(-1, target), REF_FAIL);
  EXPECT_EQ(maker->refs[1], nullptr);
  EXPECT_EQ(maker->NumDependents(), 0);
  maker->DeleteThis();
}

TEST_F(References, AMakerThatGoesReleasesItsTargetsInTurn) {
  // a -> b -> c, and a -> d that e also references.
  auto* a = new Node;
  auto* b = new Node;
  auto* c = new Node;
  auto* d = new Node;
  auto* e = new Node;
  a->ReplaceReference(0, b);
  b->ReplaceReference(0, c);
  a->ReplaceReference(1, d);
  e->ReplaceReference(0, d);
  const int before = Node::live;
  a->DeleteThis();
  EXPECT_EQ(Node::live, before - 3);  // a, b and c; d stays with e
  EXPECT_EQ(d->NumDependents(), 1);
  e->DeleteThis();
}

TEST_F(References, DeleteAllRefsFromMeClearsTheSlots) {
  auto* maker = new Node;
  maker->ReplaceReference(0, new Node);
  maker->ReplaceReference(2, new Node);
  const int before = Node::live;
  maker->DeleteAllRefsFromMe();
  EXPECT_EQ(Node::live, before - 2);
  EXPECT_EQ(maker->refs[0], nullptr);
  EXPECT_EQ(maker->refs[2], nullptr);
  maker->DeleteThis();
}

TEST_F(References, ATargetThatGoesClearsItsMakersAndTellsThem) {
  auto* a = new Node;
  auto* b = new Node;
  auto* target = new Node;
  a->ReplaceReference(0, target);
  a->ReplaceReference(1, target);
  b->ReplaceReference(2, target);
  target->DeleteThis();
  EXPECT_EQ(a->refs[0], nullptr);
  EXPECT_EQ(a->refs[1], nullptr);
  EXPECT_EQ(b->refs[2], nullptr);
  ASSERT_EQ(a->log.size(), 1u);  // once per maker
  EXPECT_EQ(a->log[0].message, REFMSG_TARGET_DELETED);
  EXPECT_EQ(a->log[0].target, target);
  ASSERT_EQ(b->log.size(), 1u);
  // Nothing of the deleted target is left to release.
  a->DeleteThis();
  b->DeleteThis();
}

TEST_F(References, ChangesReachEachMakerOnceWithMessagePartAndFlag) {
  auto* a = new Node;
  auto* b = new Node;
  auto* target = new Node;
  a->ReplaceReference(0, target);
  a->ReplaceReference(1, target);
  b->ReplaceReference(0, target);
  target->NotifyDependents(Interval(0, 10), 0x4, REFMSG_CHANGE, NOTIFY_ALL, FALSE);
  for (Node* m : {a, b}) {
    ASSERT_EQ(m->log.size(), 1u);
    EXPECT_EQ(m->log[0].target, target);
    EXPECT_EQ(m->log[0].part, PartID{0x4});
    EXPECT_EQ(m->log[0].message, REFMSG_CHANGE);
    EXPECT_EQ(m->log[0].propagate, FALSE);
  }
  a->DeleteThis();
  b->DeleteThis();
}

TEST_F(References, PropagatedChangesClimbUntilAMakerStopsThem) {
  // top -> middle -> leaf.
  auto* top = new Node;
  auto* middle = new Node;
  auto* leaf = new Node;
  top->ReplaceReference(0, middle);
  middle->ReplaceReference(0, leaf);

  leaf->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
  ASSERT_EQ(middle->log.size(), 1u);
  EXPECT_EQ(middle->log[0].target, leaf);
  ASSERT_EQ(top->log.size(), 1u);
  EXPECT_EQ(top->log[0].target, middle);  // each maker hears of its own target

  middle->answer = REF_STOP;
  leaf->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE);
  EXPECT_EQ(middle->log.size(), 2u);
  EXPECT_EQ(top->log.size(), 1u);

  middle->answer = REF_SUCCEED;
  leaf->NotifyDependents(FOREVER, PART_ALL, REFMSG_CHANGE, NOTIFY_ALL, FALSE);
  EXPECT_EQ(middle->log.size(), 3u);
  EXPECT_EQ(top->log.size(), 1u);

  top->DeleteThis();
}

TEST_F(References, AReferenceThatWouldMakeALoopIsRefused) {
  // a -> b -> c: c, or b, referencing a would make a depend on itself.
  auto* a = new Node;
  auto* b = new Node;
  auto* c = new Node;
  a->ReplaceReference(0, b);
  b->ReplaceReference(0, c);
  EXPECT_EQ(c->ReplaceReference(1, a), REF_FAIL);
  EXPECT_EQ(b->ReplaceReference(1, a), REF_FAIL);
  EXPECT_EQ(b->ReplaceReference(0, a), REF_FAIL);  // in place of c: refused, c kept
  EXPECT_EQ(c->refs[1], nullptr);
  EXPECT_EQ(b->refs[1], nullptr);
  EXPECT_EQ(b->refs[0], c);
  EXPECT_EQ(a->NumDependents(), 0);
  EXPECT_EQ(c->NumDependents(), 1);
  // A second path to a target is no loop.
  EXPECT_EQ(a->ReplaceReference(1, c), REF_SUCCEED);
  EXPECT_EQ(c->NumDependents(), 2);
  a->DeleteThis();
}

TEST_F(References, CloneRefClonesEachOriginalOncePerOperation) {
  // A node whose two slots hold one shared child, and a third a lone one.
  auto* original = new Node;
  auto* shared = new Node;
  auto* lone = new Node;
  shared->value = 7;
  original->ReplaceReference(0, shared);
  original->ReplaceReference(1, shared);
  original->ReplaceReference(2, lone);

  RemapDir remap;
  auto* copy = static_cast<Node*>(remap.CloneRef(original));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(shared->clones, 1);
  EXPECT_NE(copy->refs[0], shared);
  EXPECT_EQ(copy->refs[0], copy->refs[1]);  // still one shared child
  EXPECT_EQ(static_cast<Node*>(copy->refs[0])->value, 7);
  EXPECT_EQ(copy->refs[0]->NumDependents(), 2);
  EXPECT_EQ(remap.CloneRef(shared), copy->refs[0]);  // asked again: the same copy
  EXPECT_EQ(remap.FindMapping(lone), copy->refs[2]);
  EXPECT_EQ(remap.CloneRef(nullptr), nullptr);

  RemapDir another;  // a new operation clones anew
  auto* second = static_cast<Node*>(another.CloneRef(shared));
  EXPECT_NE(second, copy->refs[0]);
  EXPECT_EQ(shared->clones, 2);

  second->DeleteThis();
  copy->DeleteThis();
  original->DeleteThis();
}

TEST_F(References, HeapCountsLiveObjectsAndCanBeMadeToFail) {
  auto* n = new Node;
  EXPECT_EQ(hostrt::LiveAllocations(), heap0 + 1);
  hostrt::FailHeapAllocationsAfter(1);
  auto* ok = new (std::nothrow) Node;
  EXPECT_NE(ok, nullptr);
  EXPECT_EQ(new (std::nothrow) Node, nullptr);
  EXPECT_THROW(static_cast<void>(new Node), std::bad_alloc);
  hostrt::FailHeapAllocationsAfter(-1);
  delete ok;
  n->DeleteThis();
}

}  // namespace
