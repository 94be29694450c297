// Class descriptors: the parameter-block bookkeeping of a class and its
// strings. Building and resetting an object's automatic blocks is in
// paramblock.cpp, the rollup side of ClassDesc2 in rollup.cpp.
#include "host/classdesc.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "standin/core/internal.h"

extern "C" const MCHAR TEXMAP_CAT_2D[] = L"2D Maps";

ClassDesc::~ClassDesc() = default;

// Lifetimes ----------------------------------------------------------------------
//
// The class descriptors alive, and those destroyed while block descriptors
// were still registered with them (a module's static objects destroyed out
// of order), so that the loader can tell after closing a module that its
// descriptors went with it. Descriptors come and go as modules load and
// unload, so the table is guarded; it is never destroyed, so that the
// descriptors of modules unloaded at exit still find it.

namespace {

struct Lifetimes {
  std::mutex mutex;
  std::set<const ClassDesc*> alive, outOfOrder;
};

Lifetimes& TheLifetimes() {
  static auto* lifetimes = new Lifetimes;
  return *lifetimes;
}

}  // namespace

base::Status hostrt::ClassDescriptorGone(const ClassDesc* cd) {
  Lifetimes& l = TheLifetimes();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.alive.count(cd))
    return Status::Fail("its class descriptor is still alive: the system kept the module loaded");
  if (l.outOfOrder.erase(cd))
    return Status::Fail(
        "its class descriptor was destroyed before its parameter-block descriptors");
  return Status();
}

ClassDesc2::ClassDesc2() {
  Lifetimes& l = TheLifetimes();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.alive.insert(this);
  l.outOfOrder.erase(this);
}

ClassDesc2::~ClassDesc2() {
  // Descriptors that outlive their class must not call back into it.
  bool early = false;
  for (ParamBlockDesc2* pbd : pbDescs_) {
    if (pbd->cd == this) pbd->cd = nullptr;
    early = true;
  }
  DetachParamMaps();
  Lifetimes& l = TheLifetimes();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.alive.erase(this);
  if (early) l.outOfOrder.insert(this);
}

int ClassDesc2::NumParamBlockDescs() { return static_cast<int>(pbDescs_.size()); }

ParamBlockDesc2* ClassDesc2::GetParamBlockDesc(int i) {
  return i >= 0 && i < NumParamBlockDescs() ? pbDescs_[static_cast<size_t>(i)] : nullptr;
}

ParamBlockDesc2* ClassDesc2::GetParamBlockDescByID(BlockID id) {
  for (ParamBlockDesc2* pbd : pbDescs_)
    if (pbd->ID == id) return pbd;
  return nullptr;
}

void ClassDesc2::AddParamBlockDesc(ParamBlockDesc2* pbd) {
  if (pbd && std::find(pbDescs_.begin(), pbDescs_.end(), pbd) == pbDescs_.end())
    pbDescs_.push_back(pbd);
}

void ClassDesc2::RemoveParamBlockDesc(ParamBlockDesc2* pbd) {
  pbDescs_.erase(std::remove(pbDescs_.begin(), pbDescs_.end(), pbd), pbDescs_.end());
}

// The command panel is not part of this host: its edit hooks have nothing
// to do.
void ClassDesc2::BeginEditParams(ReferenceMaker* obj, IMtlParams* imp, ULONG flags) {
  (void)obj, (void)imp, (void)flags;
}
void ClassDesc2::EndEditParams(ReferenceMaker* obj, IMtlParams* imp, ULONG flags) {
  (void)obj, (void)imp, (void)flags;
}
void ClassDesc2::ResetClassParams(BOOL fileReset) { (void)fileReset; }

const MCHAR* ClassDesc2::GetRsrcString(StringResID id) {
  const MCHAR* text = nullptr;
  const int n = LoadStringW(HInstance(), static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
  if (n <= 0 || !text) return nullptr;
  rsrcString_.assign(text, static_cast<size_t>(n));
  return rsrcString_.c_str();
}

IParamBlock2* hostrt::FindBlock(ReferenceMaker* owner, ParamBlockDesc2* pbd) {
  if (!owner || !pbd) return nullptr;
  if (IParamBlock2* b = owner->GetParamBlockByID(pbd->ID); b && b->GetDesc() == pbd) return b;
  for (int i = 0; i < owner->NumParamBlocks(); ++i)
    if (IParamBlock2* b = owner->GetParamBlock(i); b && b->GetDesc() == pbd) return b;
  if (pbd->ref_no >= 0) {
    auto* b = dynamic_cast<IParamBlock2*>(owner->GetReference(pbd->ref_no));
    if (b && b->GetDesc() == pbd) return b;
  }
  return nullptr;
}
