// Rollups: binding a dialog template's controls to parameters, the rollup
// that shows a block's values, the master dialog that holds a class's
// rollups, the rollup side of ClassDesc2, and the stand-in material editor.
#include "standin/rollups/rollup.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <new>

#include "standin/core/internal.h"
#include "standin/core/module_table.h"
#include "standin/params/desc_args.h"

namespace hostrt {

namespace {

// The low four bits of a Win32 button's style hold its type, and 3 is BS_AUTOCHECKBOX. A style of
// 0x50010003 masks to 3 and fits a check box; 0x50010000, a push button, masks to 0 and does not.
constexpr uint32_t kButtonTypeMask = 0xF, kAutoCheckBox = 0x3;

// Compares without regard to case, as window class names do. b must end in a null character.
bool SameClass(const std::wstring& a, const wchar_t* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
      return false;
  // Both strings must end together, so a mere prefix such as "Butt" does not match "Button".
  return i == a.size() && !b[i];
}

// Indexed by the enum value, so the table must keep the order of RollupControl::Role; a new role
// needs an entry here and in RoleClass.
const char* RoleName(RollupControl::Role role) {
  static const char* const kNames[] = {"edit field", "spinner", "check box", "colour swatch",
                                       "texture-map button"};
  return kNames[role];
}

// The class an item of each role must have.
bool Fits(RollupControl::Role role, const DialogItem& item) {
  switch (role) {
    case RollupControl::kEditField:
      return SameClass(item.className, L"CustEdit");
    case RollupControl::kSpinner:
      return SameClass(item.className, L"SpinnerControl");
    case RollupControl::kCheckBox:
      return SameClass(item.className, L"Button") &&
             (item.style & kButtonTypeMask) == kAutoCheckBox;
    case RollupControl::kColorSwatch:
      return SameClass(item.className, L"ColorSwatch");
    case RollupControl::kMapButton:
      return SameClass(item.className, L"CustButton");
  }
  return false;
}

// The style is added for buttons alone, because there the class can be right and the item still
// fail Fits on its button type.
std::string Describe(const DialogItem& item) {
  std::string s = "a \"" + Narrow(item.className) + "\"";
  if (SameClass(item.className, L"Button")) {
    char buf[32];
    std::snprintf(buf, sizeof buf, " of style 0x%X", static_cast<unsigned>(item.style));
    s += buf;
  }
  return s;
}

// A float as an edit field shows it: three decimals, trailing zeros gone.
std::wstring Shown(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(v));
  std::string s = buf;
  // Zeros are cut only behind a decimal point: 0.1 goes from "0.100" to "0.1", and 5 from "5.000"
  // to "5." to "5". Text without a point, such as "inf", stays as it is.
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  // A small negative value rounds to a signed zero: -0.0001 prints as "-0.000", is cut to "-0",
  // and is shown as "0".
  if (s == "-0") s = "0";
  return std::wstring(s.begin(), s.end());
}

}  // namespace

const char* RoleClass(RollupControl::Role role) {
  // Kept in the order of Role, as in RoleName. The check box entry is a description and not a
  // class name, which is why BindControls leaves off the quotes around it.
  static const char* const kClasses[] = {"CustEdit", "SpinnerControl", "automatic check box",
                                         "ColorSwatch", "CustButton"};
  return kClasses[role];
}

// Each wanted control is checked by itself, and a failure adds one line and moves on. A spinner
// parameter can therefore end up with its edit field bound and its spinner not, or the other way
// round.
Binding BindControls(const ParamBlockDesc2& pbd, const ParamMapDesc& mapDesc,
                     const DialogTemplate& dlg) {
  Binding binding;
  std::vector<RollupControl>& bound = binding.controls;
  std::vector<std::string>& errors = binding.unbound;
  const std::string where = "dialog " + std::to_string(dlg.id) + ": ";
  for (const ParamDef& p : pbd.paramdefs) {
    if (!p.has_ui || p.ui_map != mapDesc.map_id) continue;
    struct Want {
      int id;
      RollupControl::Role role;
    } wants[2] = {};
    int count = 1;
    switch (p.ui_control) {
      case TYPE_SPINNER:
        // A spinner parameter takes two control IDs, and their order matters: the edit field
        // first, then the spinner.
        wants[0] = {p.ui_ctrl_ids[0], RollupControl::kEditField};
        wants[1] = {p.ui_ctrl_ids[1], RollupControl::kSpinner};
        count = 2;
        break;
      case TYPE_SINGLECHEKBOX:
        wants[0] = {p.ui_ctrl_ids[0], RollupControl::kCheckBox};
        break;
      case TYPE_COLORSWATCH:
        wants[0] = {p.ui_ctrl_ids[0], RollupControl::kColorSwatch};
        break;
      case TYPE_TEXMAPBUTTON:
        wants[0] = {p.ui_ctrl_ids[0], RollupControl::kMapButton};
        break;
      default:
        // Inside the switch this continues the loop over the parameters, so nothing is looked up
        // for this one.
        continue;  // the descriptor reader refuses other kinds
    }
    const std::string param =
        "parameter " + std::to_string(p.ID) + " \"" + Narrow(p.int_name) + "\": ";
    for (int k = 0; k < count; ++k) {
      const Want& w = wants[k];
      const std::string control =
          where + param + RoleName(w.role) + " " + std::to_string(w.id) + " ";
      // Counting comes first so that the FindItem result below can be dereferenced: past both
      // checks, exactly one item has this ID.
      const int n = dlg.CountItems(w.id);
      if (n == 0) {
        errors.push_back(control + "is not in the template");
        continue;
      }
      if (n > 1) {
        errors.push_back(control + "stands " + std::to_string(n) + " times in the template");
        continue;
      }
      const DialogItem& item = *dlg.FindItem(w.id);
      if (!Fits(w.role, item)) {
        errors.push_back(control + "is " + Describe(item) + ", not a " +
                         (w.role == RollupControl::kCheckBox ? "" : "\"") + RoleClass(w.role) +
                         (w.role == RollupControl::kCheckBox ? "" : "\""));
        continue;
      }
      // Only controls that passed all checks claim their ID, so among parameters that want the
      // same item the first in paramdefs order keeps it.
      auto taken = std::find_if(bound.begin(), bound.end(),
                                [&](const RollupControl& c) { return c.controlId == w.id; });
      if (taken != bound.end()) {
        errors.push_back(control + "is bound to parameter " + std::to_string(taken->param) +
                         " already");
        continue;
      }
      RollupControl c;
      c.role = w.role;
      // The item's position, found by pointer difference, which needs item to be a reference into
      // dlg.items and not a copy. An index stays good when the template is copied.
      c.item = static_cast<int>(&item - dlg.items.data());
      c.controlId = w.id;
      c.param = p.ID;
      bound.push_back(c);
    }
  }
  return binding;
}

// The master dialog ------------------------------------------------------------

namespace {

/// The dialog CreateParamDlgs answers: the rollups of one object's class,
/// and the dialogs added to it, which it deletes with itself.
class AutoMParamDlg : public IAutoMParamDlg {
 public:
  AutoMParamDlg(ClassDesc2* cd, ReferenceTarget* thing) : classId_(cd->ClassID()), thing_(thing) {}
  ~AutoMParamDlg() override {
    // Deleting a map takes it off the class descriptor's and the editor's lists, not off maps_, so
    // the loop below can walk maps_ while it deletes.
    for (ParamDlg* d : dlgs_) d->DeleteThis();
    for (IParamMap2* m : maps_) delete m;
  }

  Class_ID ClassID() override { return classId_; }
  void SetThing(ReferenceTarget* m) override {
    thing_ = m;
    // The rollups stay open and change blocks: each looks up, in the new object, the block of its
    // own descriptor.
    for (IParamMap2* map : maps_) map->SetBlock(FindBlock(m, map->Desc()));
  }
  ReferenceTarget* GetThing() override { return thing_; }
  void SetTime(TimeValue t) override {
    // The maps are not given t. Refresh asks the editor for its time, so the editor must have
    // moved to t before this call.
    for (IParamMap2* map : maps_) map->Refresh();
    for (ParamDlg* d : dlgs_) d->SetTime(t);
  }
  void ReloadDialog() override {
    for (IParamMap2* map : maps_) map->Refresh();
    for (ParamDlg* d : dlgs_) d->ReloadDialog();
  }
  // The object must come from new, as it does in CreateParamDlgs.
  void DeleteThis() override { delete this; }

  void AddDlg(ParamDlg* dlg) override {
    // A dialog added twice would get DeleteThis twice, and one added to itself would recurse
    // without end in SetTime, so both are ignored, as is null.
    if (dlg && dlg != this && std::find(dlgs_.begin(), dlgs_.end(), dlg) == dlgs_.end())
      dlgs_.push_back(dlg);
  }
  int NumDlgs() override { return static_cast<int>(dlgs_.size()); }
  ParamDlg* GetDlg(int i) override {
    return i >= 0 && i < NumDlgs() ? dlgs_[static_cast<size_t>(i)] : nullptr;
  }

  std::vector<IParamMap2*> maps_;

 private:
  Class_ID classId_;
  ReferenceTarget* thing_;
  std::vector<ParamDlg*> dlgs_;
};

}  // namespace

// The editor ---------------------------------------------------------------------

MtlEditor::~MtlEditor() {
  // The own dialog goes first, while its rollups can still take themselves off the list. Those
  // left belong to other holders; with imp_ cleared they no longer call this editor and read their
  // values at time 0.
  Close();
  for (IParamMap2* map : rollups_) map->imp_ = nullptr;
}

void MtlEditor::SetTime(TimeValue t) {
  // Stored before the dialog is told, because its rollups read the time back through GetTime.
  time_ = t;
  if (dlg_) dlg_->SetTime(t);
}

void MtlEditor::AddRollupPage(IParamMap2* map) {
  if (map && std::find(rollups_.begin(), rollups_.end(), map) == rollups_.end())
    rollups_.push_back(map);
}

void MtlEditor::DeleteRollupPage(IParamMap2* map) {
  rollups_.erase(std::remove(rollups_.begin(), rollups_.end(), map), rollups_.end());
}

ParamDlg* MtlEditor::Open(MtlBase* m) {
  // Closing first takes the old rollups off the list before the new ones are added. A null m
  // therefore just closes and answers null.
  Close();
  if (m) dlg_ = m->CreateParamDlg(Window(), this);
  return dlg_;
}

void MtlEditor::Close() {
  ParamDlg* d = dlg_;
  // Cleared before the deletion, so that a call back into the editor meanwhile finds no dialog and
  // cannot delete it twice.
  dlg_ = nullptr;
  if (d) d->DeleteThis();
}

IParamMap2* MtlEditor::GetRollup(int i) const {
  return i >= 0 && i < NumRollups() ? rollups_[static_cast<size_t>(i)] : nullptr;
}

IParamMap2* MtlEditor::FindRollup(std::wstring_view title) const {
  for (IParamMap2* map : rollups_)
    if (map->Title() == title) return map;
  return nullptr;
}

}  // namespace hostrt

// The rollup -----------------------------------------------------------------------

using hostrt::RollupControl;

IParamMap2::IParamMap2(ClassDesc2* cd, ParamBlockDesc2* pbd, const ParamMapDesc& mapDesc,
                       IMtlParams* imp)
    : cd_(cd), pbd_(pbd), mapDesc_(mapDesc), imp_(imp) {
  const HINSTANCE module = cd->HInstance();
  const MCHAR* title = nullptr;
  if (mapDesc.title != 0) {
    // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself and
    // returns its length. That text need not end in a null character, so the title is copied by
    // length.
    const int n =
        LoadStringW(module, static_cast<UINT>(mapDesc.title), reinterpret_cast<LPWSTR>(&title), 0);
    if (n > 0 && title) title_.assign(title, static_cast<size_t>(n));
  }
  const hostrt::ResourceScript* resources = hostrt::ModuleResources(module);
  const hostrt::DialogTemplate* dlg =
      resources ? resources->FindDialog(mapDesc.dialog_template) : nullptr;
  if (dlg) {
    template_ = *dlg;
    // Binds against the rollup's own copy, the one the item indexes refer to.
    hostrt::Binding binding = hostrt::BindControls(*pbd, mapDesc, template_);
    controls_ = std::move(binding.controls);
    errors_ = std::move(binding.unbound);
  } else {
    // The rollup still opens, with no controls, and keeps the ID it asked for along with the
    // reason.
    template_.id = mapDesc.dialog_template;
    errors_.push_back("dialog " + std::to_string(mapDesc.dialog_template) + ": not in the " +
                      (resources ? "module's resources" : "resources of an unknown module"));
  }
  // From here on InvalidateUI and GetParamMap reach the rollup. The destructor undoes both
  // registrations.
  cd_->maps_.push_back(this);
  if (imp_) imp_->AddRollupPage(this);
}

IParamMap2::~IParamMap2() {
  // Null once DetachParamMaps has run, when there is no list left to leave.
  if (cd_)
    cd_->maps_.erase(std::remove(cd_->maps_.begin(), cd_->maps_.end(), this), cd_->maps_.end());
  if (imp_) imp_->DeleteRollupPage(this);
}

const RollupControl* IParamMap2::FindControl(int id) const {
  for (const RollupControl& c : controls_)
    if (c.controlId == id) return &c;
  return nullptr;
}

int IParamMap2::Redraws(int id) const {
  const RollupControl* c = FindControl(id);
  return c ? c->redraws : 0;
}

void IParamMap2::SetBlock(IParamBlock2* block) {
  // block_ itself changes in SetReference; the controls are read afterwards so that they show the
  // new block.
  ReplaceReference(0, block, TRUE);
  Refresh();
}

void IParamMap2::Refresh() {
  for (RollupControl& c : controls_) Read(c);
}

void IParamMap2::Invalidate(ParamID id) {
  for (RollupControl& c : controls_) {
    // An ID of -1 stands for every parameter. A spinner parameter counts a redraw on both its edit
    // field and its spinner.
    if (id != -1 && c.param != id) continue;
    ++c.redraws;
    Read(c);
  }
}

void IParamMap2::Read(RollupControl& c) {
  // Everything shown is reset first, so a rollup without a block shows zeros and empty text, even
  // on a map button. The redraw count is left alone.
  c.intValue = 0;
  c.floatValue = 0.0f;
  c.color = Color(0.0f, 0.0f, 0.0f);
  c.map = nullptr;
  c.text.clear();
  const ParamDef* d = pbd_->GetParamDefByID(c.param);
  if (!block_ || !d) return;
  const TimeValue t = imp_ ? imp_->GetTime() : 0;
  // GetValue narrows this interval, but nothing here is cached by it: values are read again on
  // each Refresh or Invalidate.
  Interval valid = FOREVER;
  switch (c.role) {
    case RollupControl::kEditField:
    case RollupControl::kSpinner:
      // Integers skip the dimension; other types are converted to shown units first.
      if (d->type == TYPE_INT) {
        block_->GetValue(c.param, t, c.intValue, valid);
        c.floatValue = static_cast<float>(c.intValue);
        c.text = std::to_wstring(c.intValue);
      } else {
        float v = 0.0f;
        block_->GetValue(c.param, t, v, valid);
        c.floatValue = d->dim ? d->dim->Convert(v) : v;
        const double r = std::nearbyint(static_cast<double>(c.floatValue));
        // The range check keeps the cast defined: a value such as 3e9, or a NaN, for which the
        // comparison is false, gives 0. Halves go to the even neighbour in the default rounding
        // mode, so 2.5 gives 2.
        c.intValue = std::fabs(r) < 2147483647.0 ? static_cast<int>(r) : 0;
        c.text = d->ui_edit_type == EDITTYPE_INT ? std::to_wstring(c.intValue)
                                                 : hostrt::Shown(c.floatValue);
      }
      // A spinner carries only the numbers; the text belongs to the edit field beside it.
      if (c.role == RollupControl::kSpinner) c.text.clear();
      break;
    case RollupControl::kCheckBox:
      block_->GetValue(c.param, t, c.intValue, valid);
      // Any value other than 0 counts as checked and is stored as 1.
      c.intValue = c.intValue != 0;
      break;
    case RollupControl::kColorSwatch:
      block_->GetValue(c.param, t, c.color, valid);
      break;
    case RollupControl::kMapButton: {
      ReferenceTarget* r = nullptr;
      block_->GetValue(c.param, t, r, valid);
      c.map = r;
      // Materials and maps show their full name, other targets their class name. If that is empty
      // the button reads "Map", and "None" is kept for no target at all.
      if (auto* m = dynamic_cast<MtlBase*>(r))
        c.text = m->GetFullName();
      else if (r)
        r->GetClassName(c.text);
      if (c.text.empty()) c.text = r ? L"Map" : L"None";
      break;
    }
  }
}

SClass_ID IParamMap2::SuperClassID() { return hostrt::kParamMapSuperClassID; }

RefTargetHandle IParamMap2::GetReference(int i) { return i == 0 ? block_ : nullptr; }

void IParamMap2::SetReference(int i, RefTargetHandle target) {
  // A target that is not a parameter block is stored as null, which leaves the rollup empty.
  if (i == 0) block_ = dynamic_cast<IParamBlock2*>(target);
}

RefResult IParamMap2::NotifyRefChanged(const Interval& changeInt, RefTargetHandle target,
                                       PartID& partID, RefMessage message, BOOL propagate) {
  (void)changeInt, (void)target, (void)partID, (void)message, (void)propagate;
  return REF_DONTCARE;
}

// ClassDesc2's rollups ---------------------------------------------------------------

IAutoMParamDlg* ClassDesc2::CreateParamDlgs(HWND hwMtlEdit, IMtlParams* imp, ReferenceTarget* obj) {
  (void)hwMtlEdit;
  auto* master = new (std::nothrow) hostrt::AutoMParamDlg(this, obj);
  if (!master) return nullptr;
  for (ParamBlockDesc2* pbd : pbDescs_) {
    // Blocks without automatic UI, and those whose descriptor was read with an error, get no
    // rollup.
    if (!(pbd->flags & P_AUTO_UI) || !hostrt::DescriptorStatus(*pbd)) continue;
    IParamBlock2* block = hostrt::FindBlock(obj, pbd);
    for (const ParamMapDesc& mapDesc : pbd->maps) {
      auto* map = new (std::nothrow) IParamMap2(this, pbd, mapDesc, imp);
      // Leaves only the inner loop: rollups already made stay with the master, and the next
      // descriptor is still tried.
      if (!map) break;
      master->maps_.push_back(map);
      // The rollup opens all the same, with the reason in its errors and its controls empty.
      if (!block)
        map->errors_.push_back("the object holds no block " + std::to_string(pbd->ID) +
                               " of this class");
      // Also the first read of the controls; the constructor only binds them.
      map->SetBlock(block);
    }
  }
  return master;
}

void ClassDesc2::InvalidateUI(ParamBlockDesc2* pbd, ParamID id, int tabIndex) {
  (void)tabIndex;
  const std::vector<IParamMap2*> maps = maps_;  // a redraw may not reshape the list
  // Several rollups can share one descriptor, so each match is told. The tab index is ignored, and
  // the whole parameter redraws.
  for (IParamMap2* map : maps)
    if (map->Desc() == pbd) map->Invalidate(id);
}

int ClassDesc2::NumParamMaps() { return static_cast<int>(maps_.size()); }

IParamMap2* ClassDesc2::GetParamMap(int i) {
  return i >= 0 && i < NumParamMaps() ? maps_[static_cast<size_t>(i)] : nullptr;
}

void ClassDesc2::DetachParamMaps() {
  // The rollups are not deleted here, since their master dialogs own them. Clearing cd_ keeps
  // their destructors from reaching back into this descriptor.
  for (IParamMap2* map : maps_) map->cd_ = nullptr;
  maps_.clear();
}
