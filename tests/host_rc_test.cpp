// The resource-script reader on its own: every construct of the subset with
// the values the resource compiler would give, the refusals with their line,
// robustness on cut-off input, and the library's own script as the build
// preprocesses it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "standin/rc/rc_script.h"

namespace {

using base::Expected;
using hostrt::DialogItem;
using hostrt::DialogTemplate;
using hostrt::ParseResourceScript;
using hostrt::ResourceScript;

// Window, static, button and edit styles the expectations are written in.
constexpr uint32_t kChild = 0x40000000, kVisible = 0x10000000, kGroup = 0x00020000,
                   kTabStop = 0x00010000, kBorder = 0x00800000, kCaption = 0x00C00000,
                   kSetFont = 0x40;

// The script is a raw literal, so backslashes reach the reader undecoded: the \0 in "Grazel.dlt\0"
// is two characters here. A closing parenthesis directly followed by a quote would end the literal
// early. Names such as WS_TABSTOP, IDC_STATIC and VFT_DLL are not defined in the text, so the
// expected values also prove that the reader knows them itself. Adding or removing a line before
// the CTEXT control shifts the line numbers checked below.
const char kScript[] = R"(# 1 "demo.rc"
LANGUAGE LANG_ENGLISH, SUBLANG_ENGLISH_US
101 DIALOGEX DISCARDABLE 0, 0, 217, 231, 7
STYLE DS_SETFONT | WS_CHILD | WS_VISIBLE
EXSTYLE WS_EX_CONTROLPARENT
CAPTION "Demo"
FONT 8, "MS Sans Serif", 400, 0, 0x1
BEGIN
    CONTROL "", 1491, "CustEdit", WS_TABSTOP, 111, 9, 35, 10
    CONTROL "Layer", 1002, "Button", BS_AUTOCHECKBOX | WS_TABSTOP, 26, 142, 33, 10
    LTEXT "Num Scratches", IDC_STATIC, 26, 10, 55, 8
    CTEXT "Mid", -1, 1, 2, 3, 4, SS_NOPREFIX | NOT WS_GROUP
    GROUPBOX "Frame", IDC_STATIC, 18, 24, 182, 80
    AUTOCHECKBOX "Auto", 1003, 0, 0, 10, 10
    EDITTEXT 1500, 5, 6, 7, 8, ES_AUTOHSCROLL
    control "x", 1600, button, 3, -1, 1, 1, 1, WS_EX_STATICEDGE, 9
END

102 DIALOG 0, 0, 10, 10
{
}

STRINGTABLE
BEGIN
    3, "Grazel"
    4 "Two" " parts"
    (0x10 + 1) L"Wide"
    65535 ""
END

VS_VERSION_INFO VERSIONINFO
 FILEVERSION 1,21,0,7
 PRODUCTVERSION 1,21
 FILEFLAGSMASK VS_FFI_FILEFLAGSMASK
 FILEOS VOS_NT_WINDOWS32
 FILETYPE VFT_DLL
BEGIN
    BLOCK "StringFileInfo"
    BEGIN
        BLOCK "040904b0"
        BEGIN
            VALUE "InternalName", "Grazel"
            VALUE "OriginalFilename", "Grazel.dlt\0"
        END
    END
    BLOCK "VarFileInfo"
    BEGIN
        VALUE "Translation", 0x409, 1200
    END
END
)";

// One expected control. The rows below fill it by position, so the field order must stay in step
// with them: class, text, ID, rectangle, then style, extended style and help ID.
struct Item {
  const wchar_t* cls;
  const wchar_t* text;
  int id, x, y, cx, cy;
  uint32_t style, exStyle, helpId;
};

// Parses the sample once and checks the result from dialogs through strings to version data. The
// ASSERT checks stop the test where later lines would dereference or index a missing result; the
// EXPECT checks let it go on and report further differences.
TEST(ResourceScript, ReadsEveryConstructWithTheCompilersValues) {
  const Expected<ResourceScript> read = ParseResourceScript(kScript);
  ASSERT_TRUE(read.ok()) << read.message();
  const ResourceScript& rc = *read;

  ASSERT_EQ(rc.dialogs.size(), 2u);
  const DialogTemplate& d = *rc.FindDialog(101);
  EXPECT_TRUE(d.extended);
  EXPECT_EQ(d.line, 2);  // the line marker names the line after it 1
  EXPECT_EQ(d.cx, 217);
  EXPECT_EQ(d.cy, 231);
  // The help ID is the optional fifth number after the four coordinates of DIALOGEX.
  EXPECT_EQ(d.helpId, 7u);
  // A STYLE statement replaces the default style instead of adding to it: the popup bit that
  // dialog 102 gets by default is absent here.
  EXPECT_EQ(d.style, kSetFont | kChild | kVisible | kCaption);  // CAPTION adds its style
  EXPECT_EQ(d.exStyle, 0x10000u);
  EXPECT_EQ(d.caption, L"Demo");
  EXPECT_EQ(d.fontSize, 8);
  EXPECT_EQ(d.fontFace, L"MS Sans Serif");
  EXPECT_EQ(d.fontWeight, 400);
  EXPECT_EQ(d.fontCharset, 1);

  // Each row combines the defaults of its statement with the styles written in the script. CTEXT
  // starts as child, visible and group with alignment 0x1; SS_NOPREFIX adds 0x80 and NOT WS_GROUP
  // removes 0x00020000. AUTOCHECKBOX gets a tab stop unasked, while a generic CONTROL has one only
  // where the script names it. The last row shows that a lower-case keyword and an unquoted class
  // name are accepted, and that the fields after the rectangle are the extended style and the help
  // ID.
  const Item items[] = {
      {L"CustEdit", L"", 1491, 111, 9, 35, 10, kChild | kVisible | kTabStop, 0, 0},
      {L"Button", L"Layer", 1002, 26, 142, 33, 10, kChild | kVisible | kTabStop | 3, 0, 0},
      {L"Static", L"Num Scratches", -1, 26, 10, 55, 8, kChild | kVisible | kGroup, 0, 0},
      {L"Static", L"Mid", -1, 1, 2, 3, 4, kChild | kVisible | 0x1 | 0x80, 0, 0},  // NOT clears
      {L"Button", L"Frame", -1, 18, 24, 182, 80, kChild | kVisible | 0x7, 0, 0},
      {L"Button", L"Auto", 1003, 0, 0, 10, 10, kChild | kVisible | kTabStop | 3, 0, 0},
      {L"Edit", L"", 1500, 5, 6, 7, 8, kChild | kVisible | kBorder | kTabStop | 0x80, 0, 0},
      {L"Button", L"x", 1600, -1, 1, 1, 1, kChild | kVisible | 3, 0x20000, 9},
  };
  // This must stop the test on a mismatch, because the loop takes its bound from the parsed items
  // and uses the same index into the expected array.
  ASSERT_EQ(d.items.size(), std::size(items));
  for (size_t i = 0; i < d.items.size(); ++i) {
    SCOPED_TRACE(i);
    const DialogItem& got = d.items[i];
    const Item& want = items[i];
    EXPECT_EQ(got.className, want.cls);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
    EXPECT_EQ(got.cx, want.cx);
    EXPECT_EQ(got.cy, want.cy);
    EXPECT_EQ(got.style, want.style);
    EXPECT_EQ(got.exStyle, want.exStyle);
    EXPECT_EQ(got.helpId, want.helpId);
  }
  EXPECT_EQ(d.items[3].line, 11);
  // Two IDC_STATIC controls and the CTEXT with a literal -1 share this ID, so duplicate control
  // IDs are kept rather than refused.
  EXPECT_EQ(d.CountItems(-1), 3);
  // Comparing addresses shows that the lookup returns the stored item itself, not a copy.
  EXPECT_EQ(d.FindItem(1500), &d.items[6]);
  EXPECT_EQ(d.FindItem(1), nullptr);

  const DialogTemplate& empty = *rc.FindDialog(102);
  EXPECT_FALSE(empty.extended);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.style, 0x80880000u);  // the default: popup, border, system menu

  EXPECT_EQ(rc.strings.size(), 4u);
  EXPECT_EQ(*rc.FindString(3), L"Grazel");
  EXPECT_EQ(*rc.FindString(4), L"Two parts");  // adjacent strings join
  // This entry also has no comma between ID and text, unlike entry 3; both forms are accepted.
  EXPECT_EQ(*rc.FindString(17), L"Wide");
  // An empty string is still an entry and is found at the highest 16-bit ID, whereas an absent ID
  // gives null.
  EXPECT_EQ(*rc.FindString(65535), L"");
  EXPECT_EQ(rc.FindString(5), nullptr);

  const hostrt::VersionInfo& v = *rc.Version();
  EXPECT_EQ(v.id, 1);
  EXPECT_EQ(v.fileVersion[1], 21);
  EXPECT_EQ(v.fileVersion[3], 7);
  // PRODUCTVERSION gives just 1,21, so the remaining parts must be filled with zero.
  EXPECT_EQ(v.productVersion[2], 0);
  EXPECT_EQ(v.fileFlagsMask, 0x3Fu);
  EXPECT_EQ(v.fileOS, 0x40004u);
  EXPECT_EQ(v.fileType, 2u);
  // The value sits two blocks deep, under StringFileInfo and 040904b0, and is found by its name
  // alone.
  EXPECT_EQ(*v.StringValue(L"InternalName"), L"Grazel");
  EXPECT_EQ(*v.StringValue(L"OriginalFilename"), L"Grazel.dlt");  // trailing NUL dropped
  EXPECT_EQ(v.StringValue(L"CompanyName"), nullptr);
  ASSERT_EQ(v.blocks.size(), 2u);
  EXPECT_EQ(v.blocks[1].values[0].numbers, (std::vector<uint32_t>{0x409, 1200}));
}

// Within the script, a doubled quote stands for one quote, and \x41 (hexadecimal) and \101 (octal)
// both give A. The raw bytes C3 A9 decode to U+00E9, and the last four bytes to U+1F642.
TEST(ResourceScript, StringsDecodeEscapesAndUtf8) {
  const Expected<ResourceScript> read = ParseResourceScript(
      "STRINGTABLE BEGIN 1 \"a\"\"b\\n\\t\\\\\\x41\\101\xC3\xA9\xF0\x9F\x99\x82\" END");
  ASSERT_TRUE(read.ok()) << read.message();
  const ResourceScript& rc = *read;
  std::wstring want = L"a\"b\n\t\\AA\u00e9";
  // With 16-bit wchar_t the character needs a surrogate pair: 0x1F642 - 0x10000 = 0xF642, whose
  // upper ten bits 0x3D give D83D and lower ten bits 0x242 give DE42. A wider wchar_t holds it in
  // one unit.
  if constexpr (sizeof(wchar_t) == 2)
    want += L"\xD83D\xDE42";
  else
    want += static_cast<wchar_t>(0x1F642);
  EXPECT_EQ(*rc.FindString(1), want);
}

TEST(ResourceScript, RefusesMalformedScriptsWithTheirLine) {
  struct Case {
    const char* what;
    std::string script;
    const char* message;
  };
  const Case cases[] = {
      {"missing field", "101 DIALOG 0, 0, 10\nBEGIN\nEND",
       "line 2: expected ',' after width, found 'BEGIN'"},
      {"undefined resource name", "IDD_PANEL DIALOG 0, 0, 10, 10\nBEGIN\nEND",
       "line 1: resource name 'IDD_PANEL' is not a number (not #defined?)"},
      {"undefined control ID", "1 DIALOG 0,0,1,1\nBEGIN\n LTEXT \"a\", IDC_X, 1,2,3,4\nEND",
       "line 3: unknown name 'IDC_X' (not #defined?)"},
      {"unsupported resource", "\n101 MENU\nBEGIN\nEND",
       "line 2: resource type 'MENU' is not supported"},
      {"unpreprocessed", "#include \"resource.h\"\n",
       "line 1: unexpected preprocessor directive (the script must be preprocessed)"},
      {"unclosed string", "STRINGTABLE\nBEGIN\n1 \"abc\nEND", "line 3: string not closed"},
      {"unknown escape", "STRINGTABLE BEGIN 1 \"\\q\" END", "unknown escape '\\q' in string"},
      {"bad UTF-8", "STRINGTABLE BEGIN 1 \"\xC3(\" END", "string is not valid UTF-8"},
      {"overlong UTF-8", "STRINGTABLE BEGIN 1 \"\xC0\xAF\" END", "string is not valid UTF-8"},
      {"duplicate string", "STRINGTABLE\nBEGIN\n1 \"a\"\n1 \"b\"\nEND",
       "line 4: string 1 given twice"},
      {"missing END", "STRINGTABLE\nBEGIN\n1 \"a\"\n",
       "line 4: expected END of STRINGTABLE, found the end of the script"},
      {"string ID out of range", "STRINGTABLE BEGIN 70000 \"a\" END",
       "string ID 70000 out of range"},
      {"number too large", "STRINGTABLE BEGIN 0x100000000 \"a\" END", "number too large"},
      {"malformed number", "STRINGTABLE BEGIN 12ab \"a\" END", "malformed number '12ab'"},
      {"stray character", "1 DIALOG 0,0,1,1 @", "unexpected character '@'"},
      {"too many fields", "1 DIALOG 0,0,1,1\nBEGIN\n LTEXT \"a\", 1, 1,2,3,4, 0, 0, 0\nEND",
       "line 3: too many fields for the control"},
      {"unknown control", "1 DIALOG 0,0,1,1\nBEGIN\n SLIDER 1, 2\nEND",
       "line 3: expected a control or END, found 'SLIDER'"},
      {"duplicate dialog", "1 DIALOG 0,0,1,1 BEGIN END\n1 DIALOG 0,0,1,1 BEGIN END",
       "line 2: dialog 1 given twice"},
      {"coordinate out of range", "1 DIALOG 0,0,40000,1 BEGIN END", "width 40000 out of range"},
      {"unclosed comment", "/* a\n\n", "line 1: comment not closed"},
      {"NOT outside a style", "STRINGTABLE BEGIN NOT 1 \"a\" END", "unknown name 'NOT'"},
      {"deep nesting",
       "STRINGTABLE BEGIN " + std::string(100, '(') + "1" + std::string(100, ')') + " \"a\" END",
       "expression nested too deeply"},
      {"after a line marker", "# 40 \"grazel.rc\"\nSTRINGTABLE\nBEGIN 1 2 END",
       "grazel.rc:41: expected the string of the string ID, found number 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Expected<ResourceScript> read = ParseResourceScript(c.script);
    EXPECT_FALSE(read.ok());
    // Matching a part of the message lets rows leave out the location where it is not the point of
    // the case.
    EXPECT_NE(read.message().find(c.message), std::string::npos) << read.message();
  }
}

// Whatever is cut off, the reader answers: read, or refused with a message.
TEST(ResourceScript, EveryCutOffScriptIsReadOrRefused) {
  const std::string full = kScript;
  for (size_t n = 0; n < full.size(); ++n) {
    // The view ends exactly at the cut with no terminator there, so the reader has to respect the
    // length. Lengths run from 0, the empty script, to one character short of the whole.
    const Expected<ResourceScript> read = ParseResourceScript(std::string_view(full).substr(0, n));
    if (!read) {
      EXPECT_NE(read.message().find(": "), std::string::npos) << n;
    }
  }
}

// The library's own script, as the build preprocesses it for the module.
TEST(ResourceScript, ReadsTheLibraryScript) {
  // The macro holds the path of the preprocessed script and must be defined when this test is
  // compiled. Binary mode keeps line endings as they are in the file.
  std::ifstream in(GRAZEL_RC_PREPROCESSED, std::ios::binary);
  ASSERT_TRUE(in) << GRAZEL_RC_PREPROCESSED;
  std::stringstream text;
  text << in.rdbuf();
  const Expected<ResourceScript> read = ParseResourceScript(text.str());
  ASSERT_TRUE(read.ok()) << read.message();
  const ResourceScript& rc = *read;

  const DialogTemplate* params = rc.FindDialog(101);
  const DialogTemplate* about = rc.FindDialog(102);
  ASSERT_TRUE(params && about);
  EXPECT_EQ(params->items.size(), 49u);
  EXPECT_EQ(about->items.size(), 2u);
  EXPECT_EQ(params->cx, 217);
  EXPECT_EQ(params->cy, 231);
  EXPECT_EQ(params->fontFace, L"MS Sans Serif");
  EXPECT_EQ(params->fontSize, 8);
  EXPECT_EQ(params->style & (kChild | kVisible), kChild | kVisible);
  // Masking with both bits shows that this dialog is a child window without the visible style,
  // unlike the parameter dialog.
  EXPECT_EQ(about->style & (kChild | kVisible), kChild);
  EXPECT_EQ(params->FindItem(1491)->className, L"CustEdit");
  EXPECT_EQ(params->FindItem(1497)->className, L"SpinnerControl");
  // The low four bits hold the button type, so the mask leaves out the window styles and other
  // button flags.
  EXPECT_EQ(params->FindItem(1003)->style & 0xF, 3u);  // an automatic check box
  EXPECT_EQ(params->items[47].text, L"o");

  EXPECT_EQ(*rc.FindString(3), L"Grazel");
  EXPECT_EQ(rc.FindString(1), nullptr);
  EXPECT_EQ(rc.FindString(5), nullptr);
  ASSERT_NE(rc.Version(), nullptr);
  EXPECT_EQ(*rc.Version()->StringValue(L"InternalName"), L"Grazel");
  EXPECT_EQ(*rc.Version()->StringValue(L"OriginalFilename"), L"Grazel.dlt");
}

}  // namespace
