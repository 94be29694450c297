// Class descriptors: how the host learns a plug-in class's identity, creates
// its instances and manages the parameter blocks and rollups of the class.
#pragma once

#include <vector>

#include "host/heap.h"
#include "host/paramblock.h"
#include "host/types.h"

class IAutoMParamDlg;
class IMtlParams;
class IParamMap2;
class ReferenceMaker;
class ReferenceTarget;

/// The host's category text of two-dimensional texture maps.
extern "C" HOST_API const MCHAR TEXMAP_CAT_2D[];

class HOST_API ClassDesc : public MaxHeapOperators {
 public:
  virtual ~ClassDesc();
  /// Nonzero when the class is listed to the user.
  virtual int IsPublic() = 0;
  /// A new instance, or null. `loading` is TRUE while a scene is loaded.
  virtual void* Create(BOOL loading = FALSE) = 0;
  /// The localised class name.
  virtual const MCHAR* ClassName() = 0;
  /// The class name in the language the class was written in.
  virtual const MCHAR* NonLocalizedClassName() = 0;
  /// The fixed name that scripts use, independent of any resource.
  virtual const MCHAR* InternalName() { return nullptr; }
  virtual SClass_ID SuperClassID() = 0;
  virtual Class_ID ClassID() = 0;
  virtual const MCHAR* Category() = 0;
  /// The module that holds the class's resources.
  virtual HINSTANCE HInstance() { return nullptr; }
};

/// A class descriptor that also keeps the class's parameter-block
/// descriptors and builds their blocks and rollups.
class HOST_API ClassDesc2 : public ClassDesc {
 public:
  ClassDesc2();
  ~ClassDesc2() override;

  int NumParamBlockDescs();
  ParamBlockDesc2* GetParamBlockDesc(int i);
  ParamBlockDesc2* GetParamBlockDescByID(BlockID id);
  /// Registers `pbd` (once); called by the descriptor's constructor.
  void AddParamBlockDesc(ParamBlockDesc2* pbd);
  /// Forgets `pbd`; called by the descriptor's destructor.
  void RemoveParamBlockDesc(ParamBlockDesc2* pbd);

  virtual void BeginEditParams(ReferenceMaker* obj, IMtlParams* imp, ULONG flags);
  virtual void EndEditParams(ReferenceMaker* obj, IMtlParams* imp, ULONG flags);
  virtual void ResetClassParams(BOOL fileReset);

  /// Creates every automatically built block of the class for `owner` with
  /// its defaults and installs it as the owner's reference at the block's
  /// reference index (delete allowed). Refused descriptors make no block.
  virtual void MakeAutoParamBlocks(ReferenceMaker* owner);
  /// ResetAll(updateUI, callSetHandlers) on each of the owner's blocks of
  /// this class (found by block ID, then by reference index).
  virtual void Reset(ReferenceMaker* owner, BOOL updateUI = TRUE, BOOL callSetHandlers = TRUE);
  /// Builds the rollups of every rollup map of the class's automatic-UI
  /// blocks for `obj` from the dialog templates of HInstance(), in the order
  /// the descriptors list them, binding each control to its parameter by
  /// control ID, hands each to `imp` (AddRollupPage) and answers the master
  /// dialog that holds them; deleting the master (DeleteThis) closes them,
  /// and deletes the dialogs added to it with AddDlg too. What cannot be
  /// bound (a missing template or control, a control of the wrong class) is
  /// left unbound and listed in the rollup's errors; the module loader
  /// refuses such a class before it gets here.
  virtual IAutoMParamDlg* CreateParamDlgs(HWND hwMtlEdit, IMtlParams* imp, ReferenceTarget* obj);
  /// Redraws the controls bound to parameter `id` (every parameter for -1)
  /// of `pbd` in the class's open rollups: each such control reads its
  /// parameter again and counts one redraw. Rollups do not follow the block
  /// by themselves: a control shows what it read when built, at SetThing,
  /// SetTime, ReloadDialog, and at InvalidateUI. `tabIndex` is not used.
  virtual void InvalidateUI(ParamBlockDesc2* pbd, ParamID id = -1, int tabIndex = -1);
  /// Rollups of the class open now, in the order they were built.
  virtual int NumParamMaps();
  virtual IParamMap2* GetParamMap(int i);

  /// String `id` of HInstance(), or null. The text stays until the next call.
  virtual const MCHAR* GetRsrcString(StringResID id);

 private:
  friend class IParamMap2;  // opening and closing rollups
  void DetachParamMaps();
  std::vector<ParamBlockDesc2*> pbDescs_;
  std::vector<IParamMap2*> maps_;
  std::wstring rsrcString_;
};
