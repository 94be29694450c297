// grazel.dlt as Windows itself sees it: its strings, dialogs and version
// information through the system's own calls (LoadStringW, FindResourceW,
// the version API), and the runtime's decoding of its compiled resources
// held to the resource script they were compiled from, item by item.
#include <gtest/gtest.h>
#include <windows.h>

#include <cwctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "resources/resource.h"
#include "standin/modules/module_loader.h"
#include "standin/rc/rc_script.h"

namespace {

std::wstring ModulePath() {
  std::wstring path;
  for (const char* c = GRAZEL_BIN_DIR "/grazel.dlt"; *c; ++c)
    path.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(*c));
  return path;
}

// Resource types by number (the RT_ names follow the UNICODE setting).
const LPCWSTR kStringType = MAKEINTRESOURCEW(6);
const LPCWSTR kDialogType = MAKEINTRESOURCEW(5);
const LPCWSTR kVersionType = MAKEINTRESOURCEW(16);

/// The library loaded by the system alone (its DllMain runs), once for all
/// tests, and the script its resources were compiled from, as read by the
/// stand-in's reader.
class WindowsModule : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    module = LoadLibraryExW(ModulePath().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    ASSERT_NE(module, nullptr) << "LoadLibraryExW failed, error " << GetLastError();
    std::ifstream in(GRAZEL_RC_PREPROCESSED, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    base::Expected<hostrt::ResourceScript> read = hostrt::ParseResourceScript(text.str());
    ASSERT_TRUE(read.ok()) << read.message();
    script = std::move(read).value();
  }
  static void TearDownTestSuite() {
    if (module) FreeLibrary(module);
    module = nullptr;
  }

  static inline HMODULE module = nullptr;
  static inline hostrt::ResourceScript script;
};

TEST_F(WindowsModule, LoadStringWAnswersTheStringTable) {
  wchar_t buf[256];
  EXPECT_EQ(LoadStringW(module, IDS_CLASS_NAME, buf, 256), 6);
  EXPECT_STREQ(buf, L"Grazel");
  // Strings 1 (the library description) and 5 (the check boxes' name) are
  // not in the table.
  EXPECT_EQ(LoadStringW(module, 1, buf, 256), 0);
  EXPECT_EQ(LoadStringW(module, 5, buf, 256), 0);
  // Every string of the script, and no other below 64.
  for (UINT id = 0; id < 64; ++id) {
    const std::wstring* want = script.FindString(id);
    const int n = LoadStringW(module, id, buf, 256);
    EXPECT_EQ(n, want ? static_cast<int>(want->size()) : 0) << "string " << id;
    if (want && n > 0) {
      EXPECT_EQ(std::wstring(buf, static_cast<size_t>(n)), *want) << "string " << id;
    }
  }
  // The form with no buffer: a pointer into the module's image.
  const wchar_t* text = nullptr;
  EXPECT_EQ(LoadStringW(module, IDS_PARAMS, reinterpret_cast<LPWSTR>(&text), 0), 17);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::wstring(text, 17), L"Grazel Parameters");
}

TEST_F(WindowsModule, CarriesTwoDialogsAndOneVersionResource) {
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDD_GRAZEL_PARAMS), kDialogType), nullptr);
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(IDD_GRAZEL_ABOUT), kDialogType), nullptr);
  EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(103), kDialogType), nullptr);
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), kVersionType), nullptr);
  // Strings 3 to 24 fill string-table blocks 1 (IDs 0 to 15) and 2 (16 to 31).
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), kStringType), nullptr);
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(2), kStringType), nullptr);
  EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(3), kStringType), nullptr);
}

TEST_F(WindowsModule, VersionInformationNamesTheLibrary) {
  const std::wstring path = ModulePath();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<BYTE> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 21u);  // 1.21.0.0
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  // The string table of the first translation the resource lists.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &length));
  ASSERT_GE(length, 4u);
  wchar_t table[64];
  swprintf(table, 64, L"\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
  auto value = [&](const wchar_t* key) {
    wchar_t* text = nullptr;
    UINT chars = 0;
    const std::wstring query = std::wstring(table) + key;
    if (!VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &chars) ||
        !text)
      return std::wstring(L"(none)");
    return std::wstring(text);
  };
  EXPECT_EQ(value(L"InternalName"), L"Grazel");
  EXPECT_EQ(value(L"OriginalFilename"), L"Grazel.dlt");
}

// windres writes the class names it does not know in capitals, and those of
// the predefined controls maybe as ordinals, which the runtime names.
bool SameClass(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
      return false;
  return true;
}

TEST_F(WindowsModule, TheRuntimeDecodesWhatTheScriptSays) {
  hostrt::ClassDirectory classes;
  hostrt::ModuleLoader loader(classes);
  const base::Expected<HINSTANCE> load = loader.Load(GRAZEL_BIN_DIR "/grazel.dlt");
  ASSERT_TRUE(load.ok()) << load.message();
  const HINSTANCE loaded = *load;
  EXPECT_EQ(loaded, module);  // the system's handle: the same module
  const hostrt::ResourceScript* image = hostrt::ModuleResources(loaded);
  ASSERT_NE(image, nullptr);

  EXPECT_EQ(image->strings, script.strings);

  ASSERT_EQ(image->dialogs.size(), script.dialogs.size());
  for (const hostrt::DialogTemplate& want : script.dialogs) {
    SCOPED_TRACE("dialog " + std::to_string(want.id));
    const hostrt::DialogTemplate* got = image->FindDialog(want.id);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->extended, want.extended);
    EXPECT_EQ(got->style, want.style);
    EXPECT_EQ(got->exStyle, want.exStyle);
    EXPECT_EQ(got->helpId, want.helpId);
    EXPECT_EQ(std::vector<int>({got->x, got->y, got->cx, got->cy}),
              std::vector<int>({want.x, want.y, want.cx, want.cy}));
    EXPECT_EQ(got->caption, want.caption);
    EXPECT_EQ(got->fontSize, want.fontSize);
    EXPECT_EQ(got->fontFace, want.fontFace);
    ASSERT_EQ(got->items.size(), want.items.size());
    for (size_t i = 0; i < want.items.size(); ++i) {
      const hostrt::DialogItem& w = want.items[i];
      const hostrt::DialogItem& g = got->items[i];
      SCOPED_TRACE("item " + std::to_string(i + 1) + ", script line " + std::to_string(w.line));
      EXPECT_EQ(g.id, w.id);
      EXPECT_TRUE(SameClass(g.className, w.className))
          << hostrt::Narrow(g.className) << " vs " << hostrt::Narrow(w.className);
      EXPECT_EQ(g.text, w.text);
      EXPECT_EQ(std::vector<int>({g.x, g.y, g.cx, g.cy}), std::vector<int>({w.x, w.y, w.cx, w.cy}));
      EXPECT_EQ(g.style, w.style);
      EXPECT_EQ(g.exStyle, w.exStyle);
    }
  }

  const hostrt::VersionInfo* gotVersion = image->Version();
  const hostrt::VersionInfo* wantVersion = script.Version();
  ASSERT_TRUE(gotVersion && wantVersion);
  EXPECT_EQ(std::vector<uint16_t>(gotVersion->fileVersion, gotVersion->fileVersion + 4),
            std::vector<uint16_t>(wantVersion->fileVersion, wantVersion->fileVersion + 4));
  EXPECT_EQ(gotVersion->fileOS, wantVersion->fileOS);
  EXPECT_EQ(gotVersion->fileType, wantVersion->fileType);
  for (const wchar_t* key : {L"InternalName", L"OriginalFilename", L"FileVersion"}) {
    const std::wstring* g = gotVersion->StringValue(key);
    const std::wstring* w = wantVersion->StringValue(key);
    ASSERT_TRUE(g && w) << hostrt::Narrow(key);
    EXPECT_EQ(*g, *w);
  }
  ASSERT_EQ(gotVersion->blocks.size(), 2u);
  ASSERT_EQ(gotVersion->blocks[1].values.size(), 1u);
  EXPECT_EQ(gotVersion->blocks[1].values[0].key, L"Translation");
  EXPECT_EQ(gotVersion->blocks[1].values[0].numbers, std::vector<uint32_t>({0x409, 1200}));
}

}  // namespace
