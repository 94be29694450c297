// Reader of the resource scripts that modules carry: the subset of the
// Windows resource-script language that our modules use, read from the
// script as the C preprocessor leaves it (includes and #defines resolved,
// comments gone). A pure function over a string, so that any input, however
// malformed, is refused with a message and never crashes the reader.
//
// The subset:
//   - LANGUAGE statements (read and ignored);
//   - STRINGTABLE: string ID, optional comma, one or more adjacent strings;
//   - DIALOG and DIALOGEX: position, optional help ID (DIALOGEX), the
//     statements STYLE, EXSTYLE, CAPTION, FONT, CLASS, MENU, LANGUAGE,
//     CHARACTERISTICS and VERSION, then the controls: CONTROL with its class
//     name, and LTEXT, CTEXT, RTEXT, ICON, GROUPBOX, PUSHBUTTON,
//     DEFPUSHBUTTON, PUSHBOX, CHECKBOX, AUTOCHECKBOX, STATE3, AUTO3STATE,
//     RADIOBUTTON, AUTORADIOBUTTON, EDITTEXT, COMBOBOX, LISTBOX, SCROLLBAR
//     with the class and default style the resource compiler gives them;
//   - VERSIONINFO with its fixed statements and nested BLOCK / VALUE items;
//   - numbers (decimal, hexadecimal, with L or U suffixes), the standard
//     names of window, dialog, static, button, edit and version constants
//     (WS_*, WS_EX_*, DS_*, SS_*, BS_*, ES_*, VS_*, VOS_*, VFT_*, LANG_*,
//     SUBLANG_*, IDC_STATIC, IDOK, IDCANCEL), expressions with | & + - ~ and
//     parentheses, and NOT in style expressions (clears the bits from the
//     control's default style);
//   - strings "..." and L"..." in UTF-8, with the escapes \n \t \r \a \b \f
//     \v \\ \" \' \? \ooo \xhhhh and "" for a quote;
//   - keywords in any case, BEGIN/END or braces, memory flags (DISCARDABLE,
//     PRELOAD, ...), line markers (# 12 "file.rc") and #pragma lines from the
//     preprocessor; // and /* */ comments as well.
// Anything else (another resource type, a directive the preprocessor should
// have handled, a name that no #define resolved) is refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "host/platform.h"

namespace hostrt {

using base::Expected;
using base::Status;

/// One control of a dialog template.
struct DialogItem {
  std::wstring className;  ///< "Button", "Static", "Edit", ... or a custom class
  std::wstring text;
  int id = -1;                       ///< control ID; -1 (IDC_STATIC) for none
  int x = 0, y = 0, cx = 0, cy = 0;  ///< dialog units
  uint32_t style = 0;                ///< with the default style of its statement
  uint32_t exStyle = 0;
  uint32_t helpId = 0;
  int line = 0;  ///< where the script gives it
};

/// A dialog template: a rollup's layout.
struct HOST_API DialogTemplate {
  int id = 0;
  bool extended = false;  ///< DIALOGEX
  int x = 0, y = 0, cx = 0, cy = 0;
  uint32_t style = 0, exStyle = 0, helpId = 0;
  std::wstring caption, className, menu;
  int fontSize = 0;  ///< points; 0 without FONT
  std::wstring fontFace;
  int fontWeight = 0, fontItalic = 0, fontCharset = 0;
  std::vector<DialogItem> items;  ///< in template (tab) order
  int line = 0;

  /// How many items carry control ID `id`, and the first of them (or null).
  int CountItems(int id) const;
  const DialogItem* FindItem(int id) const;
};

/// One VALUE of a version block: its strings joined, and its numbers.
struct VersionValue {
  std::wstring key;
  std::wstring text;  ///< trailing NULs of the script's strings dropped
  std::vector<uint32_t> numbers;
};

struct VersionBlock {
  std::wstring name;
  std::vector<VersionValue> values;
  std::vector<VersionBlock> blocks;
};

struct HOST_API VersionInfo {
  int id = 1;
  uint16_t fileVersion[4] = {0, 0, 0, 0};
  uint16_t productVersion[4] = {0, 0, 0, 0};
  uint32_t fileFlagsMask = 0, fileFlags = 0, fileOS = 0, fileType = 0, fileSubtype = 0;
  std::vector<VersionBlock> blocks;  ///< "StringFileInfo", "VarFileInfo"

  /// Value `key` ("InternalName", "OriginalFilename", ...) of the first
  /// string table of StringFileInfo, or null.
  const std::wstring* StringValue(std::wstring_view key) const;
};

/// The resources of one module.
struct HOST_API ResourceScript {
  std::map<unsigned, std::wstring> strings;  ///< string table by ID (0 to 65535)
  std::vector<DialogTemplate> dialogs;       ///< in script order
  std::vector<VersionInfo> versions;         ///< at most one

  const std::wstring* FindString(unsigned id) const;
  const DialogTemplate* FindDialog(int id) const;
  const VersionInfo* Version() const { return versions.empty() ? nullptr : &versions.front(); }
};

/// The resources that `text` declares, or where and why the script was
/// refused ("grazel.rc:12: ..." after a line marker, "line 12: ..."
/// without).
HOST_API Expected<ResourceScript> ParseResourceScript(std::string_view text);

/// UTF-8 of a wide text, for messages.
HOST_API std::string Narrow(std::wstring_view text);

}  // namespace hostrt
