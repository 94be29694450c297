// The operating-system layer on Windows: libraries through LoadLibraryExW and
// GetProcAddress (the system's loader runs their entry routines), and each
// module's resources read from its image with the system's resource calls,
// decoded into the structures that the resource-script reader fills on
// other systems. The plug-in's LoadStringW and DisableThreadLibraryCalls are
// the system's own.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "standin/core/internal.h"

namespace hostrt::os {

namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

/// The system's text for error `code`, without its line end.
std::string SystemMessage(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                              message.back() == L' ' || message.back() == L'.'))
    message.pop_back();
  const std::string number = "error " + std::to_string(code);
  return message.empty() ? number : Narrow(message) + " (" + number + ")";
}

// ---- Compiled resources --------------------------------------------------------
//
// The resource compiler writes dialogs, string tables and version
// information in fixed binary layouts of little-endian words, texts in
// UTF-16 (which wchar_t is here). The reader checks every read against the
// resource's size, so a damaged image is refused, never overrun.

class Reader {
 public:
  Reader(const BYTE* data, size_t size) : data_(data), size_(size) {}

  size_t Offset() const { return at_; }
  size_t Size() const { return size_; }
  bool AtEnd() const { return at_ >= size_; }

  bool Word(uint16_t& v) { return Bytes(&v, 2); }
  bool DWord(uint32_t& v) { return Bytes(&v, 4); }
  bool Short(int& v) {
    int16_t s = 0;
    if (!Bytes(&s, 2)) return false;
    v = s;
    return true;
  }
  bool Byte(int& v) {
    uint8_t b = 0;
    if (!Bytes(&b, 1)) return false;
    v = b;
    return true;
  }
  bool Skip(size_t n) {
    if (n > size_ - at_) return false;
    at_ += n;
    return true;
  }
  /// To the next multiple of four bytes from the start (records begin
  /// there), or to the end.
  void Align() { at_ = std::min((at_ + 3) & ~size_t{3}, size_); }
  /// A text up to its terminator.
  bool Text(std::wstring& text) {
    text.clear();
    for (uint16_t c = 0;;) {
      if (!Word(c)) return false;
      if (c == 0) return true;
      text.push_back(static_cast<wchar_t>(c));
    }
  }
  /// `n` characters, not terminated.
  bool Chars(size_t n, std::wstring& text) {
    if (n > (size_ - at_) / 2) return false;
    text.assign(n, L'\0');
    std::memcpy(text.data(), data_ + at_, n * 2);
    at_ += n * 2;
    return true;
  }
  /// A name or an ordinal: 0xFFFF and a word, or a terminated text (empty
  /// for none).
  bool NameOrOrdinal(std::wstring& name, int& ordinal) {
    ordinal = -1;
    uint16_t first = 0;
    if (!Word(first)) return false;
    if (first == 0xFFFF) {
      uint16_t v = 0;
      if (!Word(v)) return false;
      ordinal = v;
      name.clear();
      return true;
    }
    at_ -= 2;
    return Text(name);
  }

 private:
  bool Bytes(void* out, size_t n) {
    if (n > size_ - at_) return false;
    std::memcpy(out, data_ + at_, n);
    at_ += n;
    return true;
  }

  const BYTE* data_;
  size_t size_;
  size_t at_ = 0;
};

/// A name, or "#<ordinal>" as the script reader writes a numeric one.
std::wstring NameText(const std::wstring& name, int ordinal) {
  return ordinal < 0 ? name : L"#" + std::to_wstring(ordinal);
}

/// The window classes that dialog items name by ordinal.
std::wstring ItemClass(const std::wstring& name, int ordinal) {
  static const wchar_t* const kClasses[] = {L"Button",  L"Edit",      L"Static",
                                            L"ListBox", L"ScrollBar", L"ComboBox"};
  if (ordinal >= 0x80 && ordinal < 0x80 + 6) return kClasses[ordinal - 0x80];
  return NameText(name, ordinal);
}

/// A dialog template, DLGTEMPLATE or DLGTEMPLATEEX.
Status DecodeDialog(Reader r, int id, DialogTemplate& d) {
  const Status cut = Status::Fail("dialog " + std::to_string(id) + " is cut short");
  d = DialogTemplate();
  d.id = id;
  uint16_t version = 0, signature = 0;
  if (!r.Word(version) || !r.Word(signature)) return cut;
  d.extended = version == 1 && signature == 0xFFFF;
  uint16_t count = 0;
  int ordinal = -1;
  if (d.extended) {
    if (!r.DWord(d.helpId) || !r.DWord(d.exStyle) || !r.DWord(d.style)) return cut;
  } else {
    d.style = version | uint32_t{signature} << 16;
    if (!r.DWord(d.exStyle)) return cut;
  }
  if (!r.Word(count) || !r.Short(d.x) || !r.Short(d.y) || !r.Short(d.cx) || !r.Short(d.cy))
    return cut;
  if (!r.NameOrOrdinal(d.menu, ordinal)) return cut;
  d.menu = NameText(d.menu, ordinal);
  if (!r.NameOrOrdinal(d.className, ordinal)) return cut;
  d.className = NameText(d.className, ordinal);
  if (!r.Text(d.caption)) return cut;
  if (d.style & DS_SETFONT) {
    if (!r.Short(d.fontSize)) return cut;
    if (d.extended && (!r.Short(d.fontWeight) || !r.Byte(d.fontItalic) || !r.Byte(d.fontCharset)))
      return cut;
    if (!r.Text(d.fontFace)) return cut;
  }

  for (uint16_t i = 0; i < count; ++i) {
    DialogItem item;
    r.Align();
    if (d.extended) {
      if (!r.DWord(item.helpId) || !r.DWord(item.exStyle) || !r.DWord(item.style)) return cut;
    } else if (!r.DWord(item.style) || !r.DWord(item.exStyle)) {
      return cut;
    }
    if (!r.Short(item.x) || !r.Short(item.y) || !r.Short(item.cx) || !r.Short(item.cy)) return cut;
    if (d.extended) {
      uint32_t itemId = 0;
      if (!r.DWord(itemId)) return cut;
      item.id = static_cast<int32_t>(itemId);
    } else {
      uint16_t itemId = 0;
      if (!r.Word(itemId)) return cut;
      item.id = itemId == 0xFFFF ? -1 : itemId;  // IDC_STATIC
    }
    if (!r.NameOrOrdinal(item.className, ordinal)) return cut;
    item.className = ItemClass(item.className, ordinal);
    if (!r.NameOrOrdinal(item.text, ordinal)) return cut;
    item.text = NameText(item.text, ordinal);
    uint16_t extra = 0;
    if (!r.Word(extra) || !r.Skip(extra)) return cut;
    d.items.push_back(std::move(item));
  }
  return Status();
}

/// String-table block `block`: strings (block - 1) * 16 to (block - 1) * 16 + 15,
/// each a length and that many characters. An empty string is no string.
Status DecodeStringBlock(Reader r, unsigned block, std::map<unsigned, std::wstring>& strings) {
  for (unsigned k = 0; k < 16; ++k) {
    uint16_t length = 0;
    std::wstring text;
    if (!r.Word(length) || !r.Chars(length, text))
      return Status::Fail("string table block " + std::to_string(block) + " is cut short");
    if (length) strings[(block - 1) * 16 + k] = std::move(text);
  }
  return Status();
}

/// One node of the version information's tree: a length, a value length, a
/// type (1 text, 0 binary), a key, a value, then child nodes, each starting
/// on a four-byte boundary. A node with a value and no children is a VALUE;
/// any other node below the root is a BLOCK.
struct VersionNode {
  std::wstring key;
  std::wstring text;
  std::vector<uint16_t> words;
  bool hasValue = false;
  std::vector<VersionNode> children;
};

bool ReadVersionNode(Reader& r, const BYTE* data, VersionNode& node, int depth) {
  const size_t start = r.Offset();
  uint16_t length = 0, valueLength = 0, type = 0;
  if (depth > 8 || !r.Word(length) || !r.Word(valueLength) || !r.Word(type)) return false;
  if (length < 6 || length > r.Size() - start) return false;
  Reader body(data + start, length);
  body.Skip(6);
  if (!body.Text(node.key)) return false;
  body.Align();
  if (valueLength) {
    node.hasValue = true;
    if (type == 1) {
      // Characters, the terminator among them (some compilers count bytes:
      // never read past the node).
      const size_t chars = std::min<size_t>(valueLength, (length - body.Offset()) / 2);
      if (!body.Chars(chars, node.text)) return false;
      while (!node.text.empty() && node.text.back() == L'\0') node.text.pop_back();
    } else {
      for (size_t k = 0; k + 2 <= valueLength; k += 2) {
        uint16_t w = 0;
        if (!body.Word(w)) return false;
        node.words.push_back(w);
      }
      if (valueLength % 2 && !body.Skip(1)) return false;
    }
  }
  for (body.Align(); !body.AtEnd(); body.Align()) {
    VersionNode child;
    if (!ReadVersionNode(body, data + start, child, depth + 1)) return false;
    node.children.push_back(std::move(child));
  }
  return r.Skip(length - 6);
}

void ToVersionBlocks(const std::vector<VersionNode>& nodes, std::vector<VersionBlock>& blocks,
                     std::vector<VersionValue>* values) {
  for (const VersionNode& n : nodes) {
    if (values && n.hasValue && n.children.empty()) {
      VersionValue v;
      v.key = n.key;
      v.text = n.text;
      v.numbers.assign(n.words.begin(), n.words.end());
      values->push_back(std::move(v));
    } else {
      VersionBlock b;
      b.name = n.key;
      ToVersionBlocks(n.children, b.blocks, &b.values);
      blocks.push_back(std::move(b));
    }
  }
}

/// VS_VERSIONINFO: the fixed file information, then the blocks.
Status DecodeVersion(Reader r, const BYTE* data, int id, VersionInfo& v) {
  const Status bad = Status::Fail("version information " + std::to_string(id) + " is damaged");
  VersionNode root;
  if (!ReadVersionNode(r, data, root, 0) || root.key != L"VS_VERSION_INFO") return bad;
  VS_FIXEDFILEINFO fixed;
  if (root.words.size() * 2 < sizeof fixed) return bad;
  std::memcpy(&fixed, root.words.data(), sizeof fixed);
  if (fixed.dwSignature != 0xFEEF04BD) return bad;
  v = VersionInfo();
  v.id = id;
  const DWORD parts[4] = {fixed.dwFileVersionMS, fixed.dwFileVersionLS, fixed.dwProductVersionMS,
                          fixed.dwProductVersionLS};
  for (int k = 0; k < 2; ++k) {
    v.fileVersion[2 * k] = static_cast<uint16_t>(parts[k] >> 16);
    v.fileVersion[2 * k + 1] = static_cast<uint16_t>(parts[k] & 0xFFFF);
    v.productVersion[2 * k] = static_cast<uint16_t>(parts[2 + k] >> 16);
    v.productVersion[2 * k + 1] = static_cast<uint16_t>(parts[2 + k] & 0xFFFF);
  }
  v.fileFlagsMask = fixed.dwFileFlagsMask;
  v.fileFlags = fixed.dwFileFlags;
  v.fileOS = fixed.dwFileOS;
  v.fileType = fixed.dwFileType;
  v.fileSubtype = fixed.dwFileSubtype;
  ToVersionBlocks(root.children, v.blocks, nullptr);
  return Status();
}

// Resource types by number: the RT_ names follow the UNICODE setting, which
// this file does not make.
const LPCWSTR kStringType = MAKEINTRESOURCEW(6);
const LPCWSTR kDialogType = MAKEINTRESOURCEW(5);
const LPCWSTR kVersionType = MAKEINTRESOURCEW(16);

/// The integer IDs of the resources of `type` in `module`, in the order the
/// system lists them (ascending). Resources named by text are not ours.
std::vector<int> ResourceIds(HMODULE module, LPCWSTR type) {
  std::vector<int> ids;
  EnumResourceNamesW(
      module, type,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) -> BOOL {
        if (IS_INTRESOURCE(name))
          reinterpret_cast<std::vector<int>*>(out)->push_back(
              static_cast<int>(reinterpret_cast<ULONG_PTR>(name)));
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&ids));
  return ids;
}

/// The bytes of resource (type, id); false when it cannot be loaded.
bool ResourceBytes(HMODULE module, LPCWSTR type, int id, const BYTE*& data, size_t& size) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  size = found ? SizeofResource(module, found) : 0;
  return data != nullptr;
}

}  // namespace

Expected<void*> OpenLibrary(const std::string& path) {
  // The library's own folder first for what it links to (hostrt.dll beside
  // the plug-ins), which the altered search path wants written with
  // backslashes. No error boxes: a failure is reported here.
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide)
    if (c == L'/') c = L'\\';
  DWORD oldMode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
  HMODULE library = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD code = GetLastError();
  SetThreadErrorMode(oldMode, nullptr);
  // The system ran the entry routine, which said no.
  if (!library)
    return Status::Fail(code == ERROR_DLL_INIT_FAILED
                            ? "DllMain refused process attach (" + SystemMessage(code) + ")"
                            : SystemMessage(code));
  return static_cast<void*>(library);
}

Status CloseLibrary(void* library) {
  if (library && !FreeLibrary(static_cast<HMODULE>(library)))
    return Status::Fail(SystemMessage(GetLastError()));
  return Status();
}

// GetProcAddress reads the library's own export table only.
void* LibrarySymbol(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void* RuntimeLibrary() {
  HMODULE self = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&RuntimeLibrary), &self);
  return self;
}

// The module's handle is the system's: what its DllMain receives.
HINSTANCE ModuleHandle(void* library, void*) { return static_cast<HINSTANCE>(library); }

bool SystemCallsEntryRoutine() { return true; }

Expected<ResourceScript> ReadLibraryResources(void* library) {
  ResourceScript resources;
  const auto module = static_cast<HMODULE>(library);
  const BYTE* data = nullptr;
  size_t size = 0;
  auto fail = [](const std::string& why) { return Status::Fail("resources: " + why); };
  auto failed = [](const Status& decoded) { return decoded.Prefixed("resources: "); };
  for (int block : ResourceIds(module, kStringType)) {
    if (!ResourceBytes(module, kStringType, block, data, size))
      return fail("string table block " + std::to_string(block) + " cannot be loaded");
    const Status decoded =
        DecodeStringBlock(Reader(data, size), static_cast<unsigned>(block), resources.strings);
    if (!decoded) return failed(decoded);
  }
  for (int id : ResourceIds(module, kDialogType)) {
    if (!ResourceBytes(module, kDialogType, id, data, size))
      return fail("dialog " + std::to_string(id) + " cannot be loaded");
    DialogTemplate d;
    if (const Status decoded = DecodeDialog(Reader(data, size), id, d); !decoded)
      return failed(decoded);
    resources.dialogs.push_back(std::move(d));
  }
  // One version resource, as in a script; the first if there are more.
  const std::vector<int> versions = ResourceIds(module, kVersionType);
  if (!versions.empty()) {
    const int id = versions.front();
    if (!ResourceBytes(module, kVersionType, id, data, size))
      return fail("version information " + std::to_string(id) + " cannot be loaded");
    VersionInfo v;
    if (const Status decoded = DecodeVersion(Reader(data, size), data, id, v); !decoded)
      return failed(decoded);
    resources.versions.push_back(std::move(v));
  }
  return resources;
}

}  // namespace hostrt::os
