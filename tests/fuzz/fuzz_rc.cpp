// Fuzzes the reader of resource scripts with any text: the scripts that a
// module carries (as the preprocessor leaves them) and anything a broken
// build or a hostile module could carry instead. The seed corpus holds the
// runtime's and the map's own scripts and one that uses every construct;
// rc.dict gives the fuzzer the language's words.
//
// Invariants:
//   - a refused script gets a message naming the line ("line N: ..." or
//     "file:N: ...") and leaves the result empty;
//   - the same text gives the same answer;
//   - what is read can be looked up and bound: every string and dialog is
//     found by its ID, every item by its control ID, and the controls of a
//     descriptor bound to any template name items of that template.
#include <string>
#include <string_view>
#include <vector>

#include "host/classdesc.h"
#include "host/paramblock.h"
#include "standin/params/desc_args.h"
#include "standin/rc/rc_script.h"
#include "standin/rollups/rollup.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

class FuzzDesc : public ClassDesc2 {
 public:
  int IsPublic() override { return 0; }
  void* Create(BOOL) override { return nullptr; }
  const MCHAR* ClassName() override { return L"Fuzz"; }
  const MCHAR* NonLocalizedClassName() override { return L"Fuzz"; }
  SClass_ID SuperClassID() override { return TEXMAP_CLASS_ID; }
  Class_ID ClassID() override { return Class_ID(0xF022, 0xF023); }
  const MCHAR* Category() override { return L""; }
};

// A block with one control of each kind, on the map's own control IDs, to
// bind to whatever templates the script holds.
const ParamBlockDesc2& Descriptor() {
  static FuzzDesc cd;
  static const Point3 white(1.0f, 1.0f, 1.0f);
  // clang-format off
  static hostrt::DescArgList args{
      101, 4, 0, 0, nullptr,
      1, L"count", TYPE_INT, 0, 16, p_ui, TYPE_SPINNER, EDITTYPE_INT, 1491, 1497, 1.0, p_end,
      10, L"rounded", TYPE_BOOL, 0, 5, p_ui, TYPE_SINGLECHEKBOX, 1001, p_end,
      15, L"color1", TYPE_RGBA, 0, 18, p_default, &white, p_ui, TYPE_COLORSWATCH, 1134, p_end,
      17, L"map1", TYPE_TEXMAP, 0, 21, p_ui, TYPE_TEXMAPBUTTON, 1136, p_end,
      p_end};
  // clang-format on
  static hostrt::BufferDesc pbd(0, L"params", 0, &cd, P_AUTO_UI, args);
  FUZZ_CHECK(hostrt::DescriptorStatus(pbd).ok(), "%s",
             hostrt::DescriptorStatus(pbd).message().c_str());
  return pbd;
}

// "line N: ..." or "file:N: ..." (the file named by a line marker, any text).
bool NamesALine(const std::string& message) {
  if (message.rfind("line ", 0) == 0) return true;
  for (size_t colon = message.find(':'); colon != std::string::npos;
       colon = message.find(':', colon + 1)) {
    size_t end = colon + 1;
    while (end < message.size() && message[end] >= '0' && message[end] <= '9') ++end;
    if (end > colon + 1 && message.compare(end, 2, ": ") == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Expected<hostrt::ResourceScript> read = hostrt::ParseResourceScript(text);
  const std::string& error = read.message();
  if (!read) FUZZ_CHECK(NamesALine(error), "message without a line: %s", error.c_str());
  FUZZ_CHECK(hostrt::ParseResourceScript(text).message() == error, "a second reading differs");
  if (!read) return 0;
  const hostrt::ResourceScript& script = *read;

  for (const auto& [id, s] : script.strings) {
    FUZZ_CHECK(script.FindString(id) == &s, "string %u not found by its ID", id);
    hostrt::Narrow(s);
  }
  for (const hostrt::DialogTemplate& dlg : script.dialogs) {
    FUZZ_CHECK(script.FindDialog(dlg.id) != nullptr, "dialog %d not found", dlg.id);
    for (const hostrt::DialogItem& item : dlg.items) {
      const hostrt::DialogItem* found = dlg.FindItem(item.id);
      FUZZ_CHECK(found && found->id == item.id && dlg.CountItems(item.id) >= 1, "item %d not found",
                 item.id);
      hostrt::Narrow(item.text);
      hostrt::Narrow(item.className);
    }
    const ParamBlockDesc2& pbd = Descriptor();
    for (const hostrt::RollupControl& c : hostrt::BindControls(pbd, pbd.maps[0], dlg).controls) {
      FUZZ_CHECK(c.item >= 0 && static_cast<size_t>(c.item) < dlg.items.size(),
                 "control bound to item %d of %zu", c.item, dlg.items.size());
      FUZZ_CHECK(dlg.items[static_cast<size_t>(c.item)].id == c.controlId,
                 "control %d bound to an item of another ID", c.controlId);
    }
  }
  if (const hostrt::VersionInfo* v = script.Version()) {
    for (const wchar_t* key : {L"InternalName", L"OriginalFilename", L"FileVersion"})
      if (const std::wstring* s = v->StringValue(key)) hostrt::Narrow(*s);
  }
  return 0;
}
