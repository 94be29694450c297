// The rollups of the stand-in material editor: what a class's automatic user
// interface builds from a dialog template of its module, with each control
// bound to its parameter by control ID, and the editor that lists them. No
// window is drawn; what a rollup would show is readable here (tests, and a
// tool that draws the rollups), including how often each control was told
// to redraw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "host/reference.h"
#include "host/texmap.h"
#include "standin/rc/rc_script.h"

namespace hostrt {

/// A template item bound to a parameter, and what it shows.
struct RollupControl {
  enum Role { kEditField, kSpinner, kCheckBox, kColorSwatch, kMapButton };
  Role role = kEditField;
  int item = -1;  ///< index into the rollup's Template().items
  int controlId = 0;
  ParamID param = -1;
  // What the control shows: edit fields and spinners the value in shown
  // units (through the dimension) in floatValue and, as an int, in
  // intValue; check boxes 0 or 1; swatches the colour; map buttons the map.
  int intValue = 0;
  float floatValue = 0.0f;
  Color color{0.0f, 0.0f, 0.0f};
  ReferenceTarget* map = nullptr;
  std::wstring text;  ///< edit field: the number ("0.1", "-5"); map button: the name or "None"
  int redraws = 0;    ///< InvalidateUI calls that reached the control
};

/// The kind of item each role needs, for messages: "CustEdit",
/// "SpinnerControl", "automatic check box", "ColorSwatch", "CustButton".
HOST_API const char* RoleClass(RollupControl::Role role);

/// What a template makes of a rollup map's controls: the bindings that
/// hold, and one line for each control that does not.
struct Binding {
  std::vector<RollupControl> controls;
  std::vector<std::string> unbound;
};

/// Binds the controls of rollup map `mapDesc` of `pbd` to the items of `dlg`:
/// every control ID of a parameter shown in this map must stand exactly
/// once in the template, with the class its role needs, and no control may
/// be bound twice.
HOST_API Binding BindControls(const ParamBlockDesc2& pbd, const ParamMapDesc& mapDesc,
                              const DialogTemplate& dlg);

class MtlEditor;

}  // namespace hostrt

/// One open rollup: a copy of its dialog template, the controls bound in it,
/// and the block whose values they show (a reference, so a block that goes
/// leaves the rollup empty rather than dangling). Built by
/// ClassDesc2::CreateParamDlgs, owned by the master dialog.
class HOST_API IParamMap2 : public ReferenceMaker {
 public:
  IParamMap2(ClassDesc2* cd, ParamBlockDesc2* pbd, const ParamMapDesc& mapDesc, IMtlParams* imp);
  ~IParamMap2() override;

  const std::wstring& Title() const { return title_; }
  int TemplateID() const { return mapDesc_.dialog_template; }
  MapID MapId() const { return mapDesc_.map_id; }
  /// Whether the rollup opened rolled up (rollup_flags bit 1).
  bool RolledUp() const { return (mapDesc_.rollup_flags & 1) != 0; }
  const hostrt::DialogTemplate& Template() const { return template_; }
  ParamBlockDesc2* Desc() const { return pbd_; }
  IParamBlock2* Block() const { return block_; }
  ClassDesc2* ClassDescriptor() const { return cd_; }

  const std::vector<hostrt::RollupControl>& Controls() const { return controls_; }
  /// The bound control with control ID `id`, or null.
  const hostrt::RollupControl* FindControl(int id) const;
  /// Redraws of control `id`; 0 for a control that is not bound.
  int Redraws(int id) const;
  /// What could not be built or bound; empty when all is well.
  const std::vector<std::string>& Errors() const { return errors_; }

  /// Shows `block` (or nothing) and reads every control.
  void SetBlock(IParamBlock2* block);
  /// Every control reads its parameter again (no redraw counted).
  void Refresh();
  /// The controls of parameter `id` (all for -1) read it again and count a
  /// redraw.
  void Invalidate(ParamID id);

  /// The runtime's own super-class for rollups, which no plug-in class has.
  SClass_ID SuperClassID() override;
  // The block is reference 0; its changes do not redraw by themselves.
  int NumRefs() override { return 1; }
  RefTargetHandle GetReference(int i) override;
  void SetReference(int i, RefTargetHandle target) override;
  RefResult NotifyRefChanged(const Interval& changeInt, RefTargetHandle target, PartID& partID,
                             RefMessage message, BOOL propagate) override;

 private:
  friend class ClassDesc2;
  friend class hostrt::MtlEditor;
  void Read(hostrt::RollupControl& c);

  ClassDesc2* cd_;
  ParamBlockDesc2* pbd_;
  ParamMapDesc mapDesc_;
  IMtlParams* imp_;
  std::wstring title_;
  hostrt::DialogTemplate template_;
  std::vector<hostrt::RollupControl> controls_;
  std::vector<std::string> errors_;
  IParamBlock2* block_ = nullptr;
};

namespace hostrt {

/// The stand-in material editor: the time rollups show values at, and the
/// rollups open in it, in the order they opened.
class HOST_API MtlEditor : public IMtlParams {
 public:
  MtlEditor() = default;
  MtlEditor(const MtlEditor&) = delete;
  MtlEditor& operator=(const MtlEditor&) = delete;
  /// Closes the open dialog; rollups of dialogs that others still hold stop
  /// reporting to the editor.
  ~MtlEditor() override;

  TimeValue GetTime() override { return time_; }
  /// Moves the editor to t; the open dialog shows values at t.
  void SetTime(TimeValue t);
  void AddRollupPage(IParamMap2* map) override;
  void DeleteRollupPage(IParamMap2* map) override;

  /// Opens `m` (closing what was open): its CreateParamDlg with this editor,
  /// kept until Close. Answers the dialog, or null if `m` made none.
  ParamDlg* Open(MtlBase* m);
  /// Deletes the open dialog, which closes its rollups.
  void Close();
  ParamDlg* Dialog() const { return dlg_; }
  /// The editor's window handle, as objects see it.
  HWND Window() const { return reinterpret_cast<HWND>(const_cast<MtlEditor*>(this)); }

  int NumRollups() const { return static_cast<int>(rollups_.size()); }
  IParamMap2* GetRollup(int i) const;
  /// The first open rollup titled `title`, or null.
  IParamMap2* FindRollup(std::wstring_view title) const;

 private:
  TimeValue time_ = 0;
  ParamDlg* dlg_ = nullptr;
  std::vector<IParamMap2*> rollups_;
};

}  // namespace hostrt
