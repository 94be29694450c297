// The resource-script reader: a lexer that turns the preprocessed script into
// tokens (following the preprocessor's line markers), and a recursive-descent
// parser over them. Every step checks what it reads, so malformed input ends
// in a message; nesting is bounded, so no input exhausts the stack.
#include "standin/rc/rc_script.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <new>

namespace hostrt {

namespace {

// Names ----------------------------------------------------------------------

struct Name {
  // Matched with exact case by FindName, unlike statement keywords, which are compared in upper
  // case.
  const char* name;
  // May cover several bits or none. WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so NOT
  // WS_CAPTION in a style clears both.
  uint32_t value;
};

// The standard constants a script may leave unexpanded when it is run
// through the preprocessor without the Windows headers.
constexpr Name kNames[] = {
    // Window styles.
    {"WS_OVERLAPPED", 0x00000000},
    {"WS_POPUP", 0x80000000},
    {"WS_CHILD", 0x40000000},
    {"WS_MINIMIZE", 0x20000000},
    {"WS_VISIBLE", 0x10000000},
    {"WS_DISABLED", 0x08000000},
    {"WS_CLIPSIBLINGS", 0x04000000},
    {"WS_CLIPCHILDREN", 0x02000000},
    {"WS_MAXIMIZE", 0x01000000},
    {"WS_CAPTION", 0x00C00000},
    {"WS_BORDER", 0x00800000},
    {"WS_DLGFRAME", 0x00400000},
    {"WS_VSCROLL", 0x00200000},
    {"WS_HSCROLL", 0x00100000},
    {"WS_SYSMENU", 0x00080000},
    {"WS_THICKFRAME", 0x00040000},
    {"WS_GROUP", 0x00020000},
    {"WS_TABSTOP", 0x00010000},
    {"WS_MINIMIZEBOX", 0x00020000},
    {"WS_MAXIMIZEBOX", 0x00010000},
    {"WS_SIZEBOX", 0x00040000},
    {"WS_OVERLAPPEDWINDOW", 0x00CF0000},
    {"WS_POPUPWINDOW", 0x80880000},
    // Extended window styles.
    {"WS_EX_DLGMODALFRAME", 0x1},
    {"WS_EX_NOPARENTNOTIFY", 0x4},
    {"WS_EX_TOPMOST", 0x8},
    {"WS_EX_ACCEPTFILES", 0x10},
    {"WS_EX_TRANSPARENT", 0x20},
    {"WS_EX_MDICHILD", 0x40},
    {"WS_EX_TOOLWINDOW", 0x80},
    {"WS_EX_WINDOWEDGE", 0x100},
    {"WS_EX_CLIENTEDGE", 0x200},
    {"WS_EX_CONTEXTHELP", 0x400},
    {"WS_EX_RIGHT", 0x1000},
    {"WS_EX_LEFT", 0x0},
    {"WS_EX_RTLREADING", 0x2000},
    {"WS_EX_LTRREADING", 0x0},
    {"WS_EX_LEFTSCROLLBAR", 0x4000},
    {"WS_EX_RIGHTSCROLLBAR", 0x0},
    {"WS_EX_CONTROLPARENT", 0x10000},
    {"WS_EX_STATICEDGE", 0x20000},
    {"WS_EX_APPWINDOW", 0x40000},
    // Dialog styles.
    {"DS_ABSALIGN", 0x01},
    {"DS_SYSMODAL", 0x02},
    {"DS_3DLOOK", 0x04},
    {"DS_FIXEDSYS", 0x08},
    {"DS_NOFAILCREATE", 0x10},
    {"DS_LOCALEDIT", 0x20},
    {"DS_SETFONT", 0x40},
    {"DS_MODALFRAME", 0x80},
    {"DS_NOIDLEMSG", 0x100},
    {"DS_SETFOREGROUND", 0x200},
    {"DS_CONTROL", 0x400},
    {"DS_CENTER", 0x800},
    {"DS_CENTERMOUSE", 0x1000},
    {"DS_CONTEXTHELP", 0x2000},
    {"DS_SHELLFONT", 0x48},
    // Static styles.
    {"SS_LEFT", 0x0},
    {"SS_CENTER", 0x1},
    {"SS_RIGHT", 0x2},
    {"SS_ICON", 0x3},
    {"SS_BLACKRECT", 0x4},
    {"SS_GRAYRECT", 0x5},
    {"SS_WHITERECT", 0x6},
    {"SS_BLACKFRAME", 0x7},
    {"SS_GRAYFRAME", 0x8},
    {"SS_WHITEFRAME", 0x9},
    {"SS_USERITEM", 0xA},
    {"SS_SIMPLE", 0xB},
    {"SS_LEFTNOWORDWRAP", 0xC},
    {"SS_OWNERDRAW", 0xD},
    {"SS_BITMAP", 0xE},
    {"SS_ENHMETAFILE", 0xF},
    {"SS_ETCHEDHORZ", 0x10},
    {"SS_ETCHEDVERT", 0x11},
    {"SS_ETCHEDFRAME", 0x12},
    {"SS_TYPEMASK", 0x1F},
    {"SS_NOPREFIX", 0x80},
    {"SS_NOTIFY", 0x100},
    {"SS_CENTERIMAGE", 0x200},
    {"SS_RIGHTJUST", 0x400},
    {"SS_REALSIZEIMAGE", 0x800},
    {"SS_SUNKEN", 0x1000},
    {"SS_EDITCONTROL", 0x2000},
    {"SS_ENDELLIPSIS", 0x4000},
    {"SS_PATHELLIPSIS", 0x8000},
    {"SS_WORDELLIPSIS", 0xC000},
    // Button styles.
    {"BS_PUSHBUTTON", 0x0},
    {"BS_DEFPUSHBUTTON", 0x1},
    {"BS_CHECKBOX", 0x2},
    {"BS_AUTOCHECKBOX", 0x3},
    {"BS_RADIOBUTTON", 0x4},
    {"BS_3STATE", 0x5},
    {"BS_AUTO3STATE", 0x6},
    {"BS_GROUPBOX", 0x7},
    {"BS_USERBUTTON", 0x8},
    {"BS_AUTORADIOBUTTON", 0x9},
    {"BS_PUSHBOX", 0xA},
    {"BS_OWNERDRAW", 0xB},
    {"BS_TYPEMASK", 0xF},
    {"BS_LEFTTEXT", 0x20},
    {"BS_RIGHTBUTTON", 0x20},
    {"BS_TEXT", 0x0},
    {"BS_ICON", 0x40},
    {"BS_BITMAP", 0x80},
    {"BS_LEFT", 0x100},
    {"BS_RIGHT", 0x200},
    {"BS_CENTER", 0x300},
    {"BS_TOP", 0x400},
    {"BS_BOTTOM", 0x800},
    {"BS_VCENTER", 0xC00},
    {"BS_PUSHLIKE", 0x1000},
    {"BS_MULTILINE", 0x2000},
    {"BS_NOTIFY", 0x4000},
    {"BS_FLAT", 0x8000},
    // Edit styles.
    {"ES_LEFT", 0x0},
    {"ES_CENTER", 0x1},
    {"ES_RIGHT", 0x2},
    {"ES_MULTILINE", 0x4},
    {"ES_UPPERCASE", 0x8},
    {"ES_LOWERCASE", 0x10},
    {"ES_PASSWORD", 0x20},
    {"ES_AUTOVSCROLL", 0x40},
    {"ES_AUTOHSCROLL", 0x80},
    {"ES_NOHIDESEL", 0x100},
    {"ES_OEMCONVERT", 0x400},
    {"ES_READONLY", 0x800},
    {"ES_WANTRETURN", 0x1000},
    {"ES_NUMBER", 0x2000},
    // Control IDs.
    {"IDC_STATIC", 0xFFFFFFFF},
    {"IDOK", 1},
    {"IDCANCEL", 2},
    // Version information.
    {"VS_VERSION_INFO", 1},
    {"VS_FFI_FILEFLAGSMASK", 0x3F},
    {"VS_FF_DEBUG", 0x1},
    {"VS_FF_PRERELEASE", 0x2},
    {"VS_FF_PATCHED", 0x4},
    {"VS_FF_PRIVATEBUILD", 0x8},
    {"VS_FF_INFOINFERRED", 0x10},
    {"VS_FF_SPECIALBUILD", 0x20},
    {"VOS_UNKNOWN", 0x0},
    {"VOS_DOS", 0x10000},
    {"VOS_NT", 0x40000},
    {"VOS__WINDOWS32", 0x4},
    {"VOS_DOS_WINDOWS32", 0x10004},
    {"VOS_NT_WINDOWS32", 0x40004},
    {"VFT_UNKNOWN", 0x0},
    {"VFT_APP", 0x1},
    {"VFT_DLL", 0x2},
    {"VFT_DRV", 0x3},
    {"VFT_FONT", 0x4},
    {"VFT_VXD", 0x5},
    {"VFT_STATIC_LIB", 0x7},
    {"VFT2_UNKNOWN", 0x0},
    // Languages.
    {"LANG_NEUTRAL", 0x00},
    {"LANG_ENGLISH", 0x09},
    {"LANG_GERMAN", 0x07},
    {"LANG_FRENCH", 0x0C},
    {"SUBLANG_NEUTRAL", 0x00},
    {"SUBLANG_DEFAULT", 0x01},
    {"SUBLANG_SYS_DEFAULT", 0x02},
    {"SUBLANG_ENGLISH_US", 0x01},
    {"SUBLANG_ENGLISH_UK", 0x02},
};

// Null means the script's name has no number, which the parser reports as a name without a
// #define, or takes as a class or menu name.
const Name* FindName(std::string_view name) {
  for (const Name& n : kNames)
    if (name == n.name) return &n;
  return nullptr;
}

// The styles the resource compiler adds by itself (named apart from the
// Windows headers' macros).
constexpr uint32_t kChild = 0x40000000, kVisible = 0x10000000, kGroup = 0x00020000,
                   kTabStop = 0x00010000, kBorder = 0x00800000, kPopup = 0x80000000,
                   kSysMenu = 0x00080000, kCaption = 0x00C00000, kSetFont = 0x40;

// Text -------------------------------------------------------------------------

void AppendCodePoint(std::wstring& out, uint32_t cp) {
  // Where wchar_t has 16 bits, a code point above 0xFFFF is stored as a surrogate pair. U+1F600
  // less 0x10000 is 0xF600, whose upper ten bits give 0xD83D and lower ten bits 0xDE00. Where
  // wchar_t is wider, one element holds it. Narrow reverses this.
  if constexpr (sizeof(wchar_t) == 2) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
      return;
    }
  }
  out.push_back(static_cast<wchar_t>(cp));
}

// The cast matters in these helpers: passing a negative char to the cctype functions is undefined,
// and bytes from 0x80 up are negative where char is signed.
bool IsIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string Upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// Lexer ------------------------------------------------------------------------

enum class Tok {
  kEnd,
  kIdent,
  kNumber,
  kString,
  kComma,
  kOr,
  kAnd,
  kPlus,
  kMinus,
  kTilde,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace
};

struct Token {
  // The default kind is the end marker, so a token must be given its kind before it is added to
  // the list.
  Tok kind = Tok::kEnd;
  std::string text;  // identifier, or the spelling for messages
  std::wstring str;  // string value
  uint32_t num = 0;  // number value
  int line = 0;
  // An index and not a string, so that tokens stay small and a file name is stored once however
  // many tokens come from it.
  int file = 0;  // index into the file names of the line markers
};

class Lexer {
 public:
  // Works on a view, so the script text must outlive the lexer. The empty first file name stands
  // for text before any line marker.
  explicit Lexer(std::string_view s) : s_(s) { files_.emplace_back(); }

  // Fills the list in one pass and ends it with a kEnd token, which Parser relies on: its Peek and
  // Next would have nothing to return from an empty list. On failure the list is left without that
  // end token and must not be parsed.
  bool Run(std::vector<Token>& out, std::string& error) {
    bool atLineStart = true;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
        atLineStart = true;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
        continue;
      }
      // Spaces before the # leave atLineStart set, so an indented marker counts. A # later in a
      // line falls through to the unexpected-character message.
      if (c == '#' && atLineStart) {
        if (!Directive(error)) return false;
        continue;
      }
      atLineStart = false;
      if (c == '/' && At(1) == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '/' && At(1) == '*') {
        // Remembered because the loop runs to the end of the text when the comment is not closed,
        // and the message should name the line where it opened.
        const int startLine = line_;
        pos_ += 2;
        while (pos_ < s_.size() && !(s_[pos_] == '*' && At(1) == '/')) {
          // Newlines inside a comment are counted here, as the main loop does not see them.
          if (s_[pos_] == '\n') ++line_;
          ++pos_;
        }
        // Checked before stepping over the closing mark, which would otherwise move the position
        // past the end.
        if (pos_ >= s_.size()) return Fail(error, startLine, "comment not closed");
        pos_ += 2;
        continue;
      }
      Token t;
      t.line = line_;
      t.file = file_;
      // Must be tested before identifiers, or the L would become a name of its own. The prefix is
      // dropped: both spellings give the same wide string token.
      if (c == 'L' && At(1) == '"') {
        ++pos_;
        if (!String(t, error)) return false;
      } else if (c == '"') {
        if (!String(t, error)) return false;
      } else if (IsIdentStart(c)) {
        const size_t start = pos_;
        while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
        t.kind = Tok::kIdent;
        t.text = std::string(s_.substr(start, pos_ - start));
      } else if (std::isdigit(static_cast<unsigned char>(c))) {
        if (!Number(t, error)) return false;
      } else {
        static constexpr struct {
          char c;
          Tok kind;
        } kPunct[] = {{',', Tok::kComma},  {'|', Tok::kOr},     {'&', Tok::kAnd},
                      {'+', Tok::kPlus},   {'-', Tok::kMinus},  {'~', Tok::kTilde},
                      {'(', Tok::kLParen}, {')', Tok::kRParen}, {'{', Tok::kLBrace},
                      {'}', Tok::kRBrace}};
        const auto* p = std::find_if(std::begin(kPunct), std::end(kPunct),
                                     [c](const auto& e) { return e.c == c; });
        if (p == std::end(kPunct)) {
          char buf[48];
          // Printable ASCII is shown as it is, other bytes in hexadecimal, so that a message does
          // not carry half of a UTF-8 sequence.
          if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F)
            std::snprintf(buf, sizeof buf, "unexpected character '%c'", c);
          else
            std::snprintf(buf, sizeof buf, "unexpected byte 0x%02X",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
          return Fail(error, line_, buf);
        }
        t.kind = p->kind;
        t.text = std::string(1, c);
        ++pos_;
      }
      out.push_back(std::move(t));
    }
    // Carries the last line and file, so that a message about a script that ends too early has a
    // place to point to.
    Token end;
    end.kind = Tok::kEnd;
    end.line = line_;
    end.file = file_;
    out.push_back(end);
    return true;
  }

  const std::vector<std::string>& Files() const { return files_; }

 private:
  // Gives a zero character beyond the end, which matches none of the characters looked for, so
  // callers can look ahead without a length check.
  char At(size_t ahead) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  bool Fail(std::string& error, int line, const std::string& what) {
    error = Where(files_[static_cast<size_t>(file_)], line) + what;
    return false;
  }

 public:
  static std::string Where(const std::string& file, int line) {
    return (file.empty() ? "line " : file + ":") + std::to_string(line) + ": ";
  }

 private:
  // A line from the preprocessor: a line marker (# 12 "file" flags, or
  // #line 12 "file") sets where the next line comes from; #pragma is
  // ignored; anything else should not have survived preprocessing.
  bool Directive(std::string& error) {
    // find returns npos on a last line without a newline, and min turns that into the end of the
    // text.
    const size_t lineEnd = std::min(s_.find('\n', pos_), s_.size());
    std::string_view d = s_.substr(pos_ + 1, lineEnd - pos_ - 1);
    const int here = line_;
    // Moves on at once, before anything is parsed, so each return below leaves the position at the
    // end of the line.
    pos_ = lineEnd;  // the newline itself advances the line
    auto skipSpace = [&d] {
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    };
    skipSpace();
    if (d.substr(0, 6) == "pragma") return true;
    if (d.substr(0, 4) == "line") d.remove_prefix(4), skipSpace();
    if (d.empty() || !std::isdigit(static_cast<unsigned char>(d.front())))
      return Fail(error, here,
                  "unexpected preprocessor directive (the script must be preprocessed)");
    long n = 0;
    while (!d.empty() && std::isdigit(static_cast<unsigned char>(d.front()))) {
      n = n * 10 + (d.front() - '0');
      // Tested after each digit. The value before a step is at most 100000000, so the next product
      // stays below 2^31 and fits even a 32-bit long.
      if (n > 100000000) return Fail(error, here, "line marker out of range");
      d.remove_prefix(1);
    }
    skipSpace();
    if (!d.empty() && d.front() == '"') {
      const size_t close = d.find('"', 1);
      if (close == std::string_view::npos) return Fail(error, here, "line marker not closed");
      std::string name(d.substr(1, close - 1));
      // Markers return to the same file again and again, after each include for example, so a
      // known name is reused. Indexes already stored in tokens stay valid because names are only
      // appended.
      auto it = std::find(files_.begin(), files_.end(), name);
      if (it == files_.end()) it = files_.insert(files_.end(), name);
      file_ = static_cast<int>(it - files_.begin());
    }
    // The line after the marker has number n; the newline ending the marker
    // adds one (a marker that ends the script has none, and what follows it,
    // the end, is on line n).
    line_ = static_cast<int>(n) - (lineEnd < s_.size() ? 1 : 0);
    return true;
  }

  // Reads a decimal or hexadecimal number and its L or U suffixes. A leading zero does not mean
  // octal: 010 is ten. The value must fit 32 bits without a sign; a minus is a separate token that
  // the parser applies.
  bool Number(Token& t, std::string& error) {
    const size_t start = pos_;
    uint64_t v = 0;
    bool any = false;
    if (s_[pos_] == '0' && (At(1) == 'x' || At(1) == 'X')) {
      pos_ += 2;
      while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s_[pos_])));
        v = v * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        // Tested after each digit, so the 64-bit value is at most sixteen times the 32-bit limit
        // plus one digit and cannot wrap before it is refused.
        if (v > 0xFFFFFFFFu) return Fail(error, line_, "number too large");
        any = true;
        ++pos_;
      }
    } else {
      while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        v = v * 10 + static_cast<uint64_t>(s_[pos_] - '0');
        if (v > 0xFFFFFFFFu) return Fail(error, line_, "number too large");
        any = true;
        ++pos_;
      }
    }
    while (pos_ < s_.size() &&
           (s_[pos_] == 'L' || s_[pos_] == 'l' || s_[pos_] == 'U' || s_[pos_] == 'u'))
      ++pos_;
    // Refuses 0x with no digits, and digits that run into letters, such as 12ab. The rest of the
    // word is consumed first so that the message quotes all of it.
    if (!any || (pos_ < s_.size() && IsIdentChar(s_[pos_]))) {
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
      return Fail(error, line_,
                  "malformed number '" + std::string(s_.substr(start, pos_ - start)) + "'");
    }
    t.text = std::string(s_.substr(start, pos_ - start));
    t.kind = Tok::kNumber;
    t.num = static_cast<uint32_t>(v);
    return true;
  }

  // A string literal at pos_ (on its opening quote), decoded from UTF-8.
  bool String(Token& t, std::string& error) {
    t.kind = Tok::kString;
    ++pos_;
    for (;;) {
      // A string may not run over a line end, so a missing closing quote is reported on its own
      // line and does not swallow the following statements.
      if (pos_ >= s_.size() || s_[pos_] == '\n') return Fail(error, line_, "string not closed");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (At(1) == '"') {  // "" stands for one quote
          t.str.push_back(L'"');
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      if (c == '\\') {
        if (!Escape(t.str, error)) return false;
        continue;
      }
      if (c < 0x80) {
        t.str.push_back(static_cast<wchar_t>(c));
        ++pos_;
        continue;
      }
      // UTF-8 sequence: lead byte, continuation bytes, shortest form only.
      int n = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
      // Here n is the number of continuation bytes and -1 marks a bad lead byte. Bytes of 0xF8 and
      // up would otherwise pass as leads of four-byte sequences.
      if (c >= 0xF8) n = -1;
      // Keeps the payload bits of the lead byte: five, four or three of them. For the bytes C3 A9,
      // n is 1 and cp starts as 3; the loop then makes it (3 << 6) | 0x29, which is 0xE9.
      uint32_t cp = n == 1 ? c & 0x1Fu : n == 2 ? c & 0x0Fu : c & 0x07u;
      for (int k = 1; n > 0 && k <= n; ++k) {
        // A sequence cut off by the end of the text reads a zero here, which is not a continuation
        // byte, so it is refused like other broken sequences.
        const unsigned char cc = static_cast<unsigned char>(At(static_cast<size_t>(k)));
        if ((cc & 0xC0) != 0x80) n = -1;
        cp = (cp << 6) | (cc & 0x3Fu);
      }
      // Indexed by n: the smallest code point that needs that many continuation bytes. The first
      // entry is a filler, because ASCII was handled above. C0 80 decodes to 0, below 0x80, and is
      // refused as overlong.
      static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
      // The test for a negative n has to come first, since n is the index in the next one.
      if (n < 0 || cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return Fail(error, line_, "string is not valid UTF-8");
      AppendCodePoint(t.str, cp);
      pos_ += static_cast<size_t>(n) + 1;
    }
    // Messages quote at most the first 24 elements, so a long string does not flood them; str
    // keeps the whole value.
    t.text = "\"" + Narrow(t.str.substr(0, 24)) + (t.str.size() > 24 ? "...\"" : "\"");
    return true;
  }

  // Called with the position on the backslash. Each successful path moves past the whole escape,
  // which String needs in order to make progress.
  bool Escape(std::wstring& out, std::string& error) {
    const char e = At(1);
    static constexpr struct {
      char c;
      wchar_t v;
    } kSimple[] = {{'n', L'\n'}, {'t', L'\t'},  {'r', L'\r'}, {'a', L'\a'},
                   {'b', L'\b'}, {'f', L'\f'},  {'v', L'\v'}, {'\\', L'\\'},
                   {'"', L'"'},  {'\'', L'\''}, {'?', L'?'}};
    for (const auto& s : kSimple) {
      if (s.c == e) {
        out.push_back(s.v);
        pos_ += 2;
        return true;
      }
    }
    uint32_t v = 0;
    int digits = 0;
    if (e >= '0' && e <= '7') {
      pos_ += 1;
      // Takes one to three octal digits: \101 is 65, the letter A, and \1011 is that letter
      // followed by the digit 1. The largest value, \777, is 511.
      while (digits < 3 && At(0) >= '0' && At(0) <= '7') {
        v = v * 8 + static_cast<uint32_t>(At(0) - '0');
        ++pos_;
        ++digits;
      }
    } else if (e == 'x' || e == 'X') {
      pos_ += 2;
      // Takes at most four digits, so the value stays within 0xFFFF, and a fifth hexadecimal digit
      // is read as ordinary text.
      while (digits < 4 && std::isxdigit(static_cast<unsigned char>(At(0)))) {
        const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(At(0))));
        v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
        ++pos_;
        ++digits;
      }
      if (digits == 0) return Fail(error, line_, "\\x without hexadecimal digits");
      // A lone surrogate is not a character, and no pair is put together from two escapes.
      // Characters above 0xFFFF have to be written directly in UTF-8.
      if (v >= 0xD800 && v <= 0xDFFF) return Fail(error, line_, "\\x names a surrogate");
    } else {
      std::string what = "unknown escape '\\";
      // A control character, a space or a byte outside ASCII is left out of the message.
      if (e > 0x20 && e < 0x7F) what += e;
      return Fail(error, line_, what + "' in string");
    }
    AppendCodePoint(out, v);
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  int file_ = 0;
  std::vector<std::string> files_;  // [0]: no marker seen
};

// Parser -----------------------------------------------------------------------

class Parser {
 public:
  // Holds references to all three arguments, so the tokens, the file names and the script must
  // outlive the parser.
  Parser(const std::vector<Token>& tokens, const std::vector<std::string>& files,
         ResourceScript& out)
      : t_(tokens), files_(files), out_(out) {}

  bool Run() {
    // Each successful statement consumes at least one token, so the loop ends. On a failure the
    // script may already hold earlier statements, and the caller has to discard it.
    while (Peek().kind != Tok::kEnd) {
      if (!Statement()) return false;
    }
    return true;
  }

  const std::string& Error() const { return error_; }

 private:
  // Bounds the recursion between Primary and Or. Each parenthesis, minus or tilde adds one level,
  // so 32 nested ones are accepted and a 33rd is refused.
  static constexpr int kMaxDepth = 32;

  // Looking past the end gives the end token again, so callers need no bounds check.
  const Token& Peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  const Token& Next() {
    const Token& t = t_[i_];
    // The end token is never passed, which keeps i_ a valid index. References to tokens stay good
    // after this call because the list does not change while it is parsed.
    if (i_ + 1 < t_.size()) ++i_;
    return t;
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::kEnd:
        return "the end of the script";
      case Tok::kString:
        return "string " + t.text;
      case Tok::kNumber:
        return "number " + t.text;
      default:
        return "'" + t.text + "'";
    }
  }

  bool Fail(const Token& at, const std::string& what) {
    error_ = Lexer::Where(files_[static_cast<size_t>(at.file)], at.line) + what;
    return false;
  }
  // Describes the token at the current position, so it has to be called before the unexpected
  // token is consumed.
  bool Expected(const std::string& what) {
    return Fail(Peek(), "expected " + what + ", found " + Describe(Peek()));
  }

  bool IsKeyword(const Token& t, const char* kw) const {
    // Only the script's side is put in upper case, so kw must be written in capitals. Keywords
    // thus match in any case, while the constants in FindName do not.
    return t.kind == Tok::kIdent && Upper(t.text) == kw;
  }
  // Consumes the token only if it matches, which makes it the test for optional commas and
  // operators.
  bool Accept(Tok kind) {
    if (Peek().kind != kind) return false;
    Next();
    return true;
  }
  bool ExpectComma(const char* after) {
    if (Accept(Tok::kComma)) return true;
    return Expected(std::string("',' after ") + after);
  }
  bool IsBegin() const { return Peek().kind == Tok::kLBrace || IsKeyword(Peek(), "BEGIN"); }
  bool IsEnd() const { return Peek().kind == Tok::kRBrace || IsKeyword(Peek(), "END"); }
  bool ExpectBegin(const char* of) {
    if (IsBegin()) {
      Next();
      return true;
    }
    return Expected(std::string("BEGIN of ") + of);
  }

  void SkipMemoryFlags() {
    static const char* const kFlags[] = {"PRELOAD",  "LOADONCALL",  "FIXED",
                                         "MOVEABLE", "DISCARDABLE", "PURE",
                                         "IMPURE",   "SHARED",      "NONSHARED"};
    while (Peek().kind == Tok::kIdent &&
           std::any_of(std::begin(kFlags), std::end(kFlags),
                       [this](const char* f) { return IsKeyword(Peek(), f); }))
      Next();
  }

  // Expressions: | over & over + - over unary - ~ and parentheses. Values
  // are 32-bit and wrap as the resource compiler's do.
  bool Primary(uint32_t& v, int depth) {
    if (depth > kMaxDepth) return Fail(Peek(), "expression nested too deeply");
    const Token& t = Peek();
    switch (t.kind) {
      case Tok::kNumber:
        v = Next().num;
        return true;
      case Tok::kMinus:
        Next();
        if (!Primary(v, depth + 1)) return false;
        // Unsigned arithmetic wraps, so -1 becomes 0xFFFFFFFF. Int turns that back into -1 where a
        // signed value is wanted.
        v = 0u - v;
        return true;
      case Tok::kTilde:
        Next();
        if (!Primary(v, depth + 1)) return false;
        v = ~v;
        return true;
      case Tok::kLParen:
        Next();
        // Starts again at the weakest operator, so a full expression may stand in parentheses.
        // That also lets one term of a style contain a | of its own.
        if (!Or(v, depth + 1)) return false;
        if (!Accept(Tok::kRParen)) return Expected("')'");
        return true;
      case Tok::kIdent:
        // Names are looked up only here and carry plain numbers, so a constant can be used
        // wherever an expression is allowed.
        if (const Name* n = FindName(t.text)) {
          Next();
          v = n->value;
          return true;
        }
        return Fail(t, "unknown name '" + t.text + "' (not #defined?)");
      default:
        return Expected("a number");
    }
  }
  bool Sum(uint32_t& v, int depth) {
    if (!Primary(v, depth)) return false;
    while (Peek().kind == Tok::kPlus || Peek().kind == Tok::kMinus) {
      const bool plus = Next().kind == Tok::kPlus;
      uint32_t w;
      if (!Primary(w, depth)) return false;
      // Applied as each operand is read, which makes the operators group from the left: 10 - 3 - 2
      // is 5.
      v = plus ? v + w : v - w;
    }
    return true;
  }
  bool And(uint32_t& v, int depth) {
    // Sums bind tighter than &, and & tighter than |, so 1 | 6 & 3 is 1 | 2, which is 3.
    if (!Sum(v, depth)) return false;
    while (Accept(Tok::kAnd)) {
      uint32_t w;
      if (!Sum(w, depth)) return false;
      v &= w;
    }
    return true;
  }
  bool Or(uint32_t& v, int depth) {
    if (!And(v, depth)) return false;
    while (Accept(Tok::kOr)) {
      uint32_t w;
      if (!And(w, depth)) return false;
      v |= w;
    }
    return true;
  }
  bool Value(uint32_t& v) { return Or(v, 0); }

  // A style: terms joined by |, each setting its bits, or with NOT clearing
  // them, in order, starting from the statement's default style.
  bool Style(uint32_t& style) {
    for (;;) {
      const bool clear = IsKeyword(Peek(), "NOT");
      if (clear) Next();
      uint32_t v;
      // Reads with And and not with Value, which would swallow the | and everything after it. NOT
      // then applies to its own term only. Starting from 0x50000000, NOT WS_VISIBLE | WS_TABSTOP
      // gives 0x40000000 and then 0x40010000.
      if (!And(v, 0)) return false;
      style = clear ? style & ~v : style | v;
      if (!Accept(Tok::kOr)) return true;
    }
  }

  // A value read as signed, or as unsigned where only that fits [lo, hi].
  bool Int(int& v, long long lo, long long hi, const char* what) {
    // Taken before the expression is read, so a range error points to its first token and not to
    // what follows it.
    const Token& at = Peek();
    uint32_t u;
    if (!Value(u)) return false;
    // For a control ID, 0xFFFFFFFF is read as -1 and accepted, which is how IDC_STATIC gets its
    // value. For a string ID the same number gives -1 and is refused, as it fits neither way.
    const long long s = static_cast<int32_t>(u);
    const long long value = (s < lo && static_cast<long long>(u) <= hi) ? u : s;
    if (value < lo || value > hi)
      return Fail(at, std::string(what) + " " + std::to_string(value) + " out of range");
    v = static_cast<int>(value);
    return true;
  }
  bool Coord(int& v, const char* what) { return Int(v, -32768, 32767, what); }

  bool Strings(std::wstring& s, const char* what) {
    if (Peek().kind != Tok::kString) return Expected(what);
    while (Peek().kind == Tok::kString) s += Next().str;  // adjacent strings join
    return true;
  }

  // Statements ---------------------------------------------------------------

  bool Statement() {
    const Token& first = Peek();
    if (IsKeyword(first, "LANGUAGE")) return Language();
    if (IsKeyword(first, "STRINGTABLE")) return StringTable();
    // A known constant is let through because it can be an ID, as VS_VERSION_INFO is in front of
    // VERSIONINFO. LANGUAGE and STRINGTABLE were tested earlier because they have no ID before
    // them.
    if (first.kind == Tok::kIdent && !FindName(first.text)) {
      // A name that no #define turned into a number.
      const Token& type = Peek(1);
      if (type.kind == Tok::kIdent && (IsKeyword(type, "DIALOG") || IsKeyword(type, "DIALOGEX") ||
                                       IsKeyword(type, "VERSIONINFO")))
        return Fail(first, "resource name '" + first.text + "' is not a number (not #defined?)");
      return Fail(first, "expected a resource statement, found " + Describe(first));
    }
    int id;
    // Reads the ID but leaves the type keyword for Dialog and Version to consume; Dialog still
    // needs it to tell DIALOG from DIALOGEX.
    if (!Int(id, 0, 65535, "resource ID")) return false;
    const Token& type = Peek();
    if (IsKeyword(type, "DIALOG") || IsKeyword(type, "DIALOGEX")) return Dialog(id, first);
    if (IsKeyword(type, "VERSIONINFO")) return Version(id, first);
    if (type.kind == Tok::kIdent)
      return Fail(type, "resource type '" + type.text + "' is not supported");
    return Expected("a resource type");
  }

  bool Language() {
    // Steps over the keyword, which the callers have only looked at. Both numbers are checked as
    // expressions and then dropped.
    Next();
    uint32_t lang, sub;
    return Value(lang) && ExpectComma("the language") && Value(sub);
  }

  // LANGUAGE, CHARACTERISTICS and VERSION before a block: read and dropped.
  bool CommonOption(bool& taken) {
    // taken reports whether an option was consumed, the return value whether reading went well.
    // With taken false and a true result nothing has moved, and the caller tries its own keywords.
    taken = true;
    if (IsKeyword(Peek(), "LANGUAGE")) return Language();
    uint32_t v;
    if (IsKeyword(Peek(), "CHARACTERISTICS") || IsKeyword(Peek(), "VERSION")) {
      Next();
      return Value(v);
    }
    taken = false;
    return true;
  }

  bool StringTable() {
    Next();
    SkipMemoryFlags();
    // Repeats until a pass finds no common option; taken starts as true so that the loop runs at
    // least once.
    for (bool taken = true; taken;)
      if (!CommonOption(taken)) return false;
    if (!ExpectBegin("STRINGTABLE")) return false;
    while (!IsEnd()) {
      const Token& at = Peek();
      if (at.kind == Tok::kEnd) return Expected("END of STRINGTABLE");
      if (at.kind == Tok::kIdent && !FindName(at.text))
        return Fail(at, "unknown name '" + at.text + "' (not #defined?)");
      int id;
      if (!Int(id, 0, 65535, "string ID")) return false;
      // The comma between ID and string is optional, so its absence is not an error.
      Accept(Tok::kComma);
      std::wstring text;
      if (!Strings(text, "the string of the string ID")) return false;
      // emplace leaves an existing entry alone and reports it, so the first string is not
      // overwritten. The table is shared by all STRINGTABLE blocks and the language is not part of
      // the key, so an ID may occur once in the whole script.
      if (!out_.strings.emplace(static_cast<unsigned>(id), std::move(text)).second)
        return Fail(at, "string " + std::to_string(id) + " given twice");
    }
    Next();
    return true;
  }

  bool Dialog(int id, const Token& at) {
    DialogTemplate d;
    d.id = id;
    d.line = at.line;
    // Consumes the type keyword that Statement looked at. The answer decides whether help IDs are
    // allowed for the dialog and its controls.
    d.extended = IsKeyword(Next(), "DIALOGEX");
    if (id == 0) return Fail(at, "dialog ID 0");
    if (out_.FindDialog(id)) return Fail(at, "dialog " + std::to_string(id) + " given twice");
    SkipMemoryFlags();
    if (!Coord(d.x, "x") || !ExpectComma("x") || !Coord(d.y, "y") || !ExpectComma("y") ||
        !Coord(d.cx, "width") || !ExpectComma("width") || !Coord(d.cy, "height"))
      return false;
    // Only DIALOGEX takes a fifth number. After a plain DIALOG the comma stays unread and is
    // reported by the loop below.
    if (d.extended && Accept(Tok::kComma) && !Value(d.helpId)) return false;

    // Optional statements up to BEGIN.
    d.style = kPopup | kBorder | kSysMenu;
    // Collects the bits that CAPTION and FONT imply. They are added after the loop, so a STYLE
    // that comes later cannot wipe them out and the order of the statements does not matter.
    uint32_t extra = 0;
    // A script that ends here does not loop for ever: the end token matches no statement and falls
    // into the last branch, which fails.
    while (!IsBegin()) {
      const Token& kw = Peek();
      bool taken;
      if (!CommonOption(taken)) return false;
      if (taken) continue;
      if (IsKeyword(kw, "STYLE")) {
        Next();
        // STYLE replaces the default and does not add to it. STYLE WS_POPUP with a CAPTION ends as
        // 0x80C00000, while a CAPTION without STYLE gives 0x80C80000.
        d.style = 0;
        if (!Style(d.style)) return false;
      } else if (IsKeyword(kw, "EXSTYLE")) {
        Next();
        if (!Value(d.exStyle)) return false;
      } else if (IsKeyword(kw, "CAPTION")) {
        Next();
        d.caption.clear();
        if (!Strings(d.caption, "the caption")) return false;
        extra |= kCaption;
      } else if (IsKeyword(kw, "FONT")) {
        Next();
        if (!Int(d.fontSize, 1, 1000, "font size") || !ExpectComma("the font size")) return false;
        d.fontFace.clear();
        if (!Strings(d.fontFace, "the font name")) return false;
        // The last three font fields go by position: the character set can be given only after
        // weight and italic flag.
        if (Accept(Tok::kComma) && !Int(d.fontWeight, 0, 1000, "font weight")) return false;
        if (Accept(Tok::kComma) && !Int(d.fontItalic, 0, 1, "font italic flag")) return false;
        if (Accept(Tok::kComma) && !Int(d.fontCharset, 0, 255, "font character set")) return false;
        extra |= kSetFont;
      } else if (IsKeyword(kw, "CLASS") || IsKeyword(kw, "MENU")) {
        Next();
        std::wstring& dst = IsKeyword(kw, "CLASS") ? d.className : d.menu;
        dst.clear();
        if (Peek().kind == Tok::kString) {
          // A class or menu can be given in three ways: a string, a name that is no known
          // constant, or a number. A number is stored as text with a # in front, so 105 becomes
          // #105.
          if (!Strings(dst, "a name")) return false;
        } else if (Peek().kind == Tok::kIdent && !FindName(Peek().text)) {
          const std::string& n = Next().text;
          dst.assign(n.begin(), n.end());
        } else {
          uint32_t v;
          if (!Value(v)) return false;
          dst = L"#" + std::to_wstring(v);
        }
      } else {
        return Expected("a dialog statement or BEGIN");
      }
    }
    d.style |= extra;
    Next();

    while (!IsEnd()) {
      if (Peek().kind == Tok::kEnd) return Expected("END of dialog " + std::to_string(id));
      DialogItem item;
      if (!Control(d.extended, item)) return false;
      // Item IDs are not checked for duplicates, since labels commonly share IDC_STATIC.
      // CountItems lets a caller find out whether an ID is unique.
      d.items.push_back(std::move(item));
    }
    Next();
    // Added only once the closing END has been read, so a dialog that fails half way does not
    // reach the script.
    out_.dialogs.push_back(std::move(d));
    return true;
  }

  struct ControlKind {
    const char* keyword;
    const wchar_t* className;
    // Holds the style bits that the keyword implies. With the two common ones added, PUSHBUTTON
    // starts at 0x50010000 and LTEXT at 0x50020000.
    uint32_t style;  // besides kChild | kVisible
    // False for kinds whose statement begins directly with the control ID; a string there is
    // refused as an ID.
    bool hasText;
  };

  bool Control(bool extended, DialogItem& item) {
    static constexpr ControlKind kKinds[] = {
        {"LTEXT", L"Static", 0x0 | kGroup, true},
        {"CTEXT", L"Static", 0x1 | kGroup, true},
        {"RTEXT", L"Static", 0x2 | kGroup, true},
        {"ICON", L"Static", 0x3, true},
        {"GROUPBOX", L"Button", 0x7, true},
        {"PUSHBUTTON", L"Button", 0x0 | kTabStop, true},
        {"DEFPUSHBUTTON", L"Button", 0x1 | kTabStop, true},
        {"PUSHBOX", L"Button", 0xA | kTabStop, true},
        {"CHECKBOX", L"Button", 0x2 | kTabStop, true},
        {"AUTOCHECKBOX", L"Button", 0x3 | kTabStop, true},
        {"STATE3", L"Button", 0x5 | kTabStop, true},
        {"AUTO3STATE", L"Button", 0x6 | kTabStop, true},
        {"RADIOBUTTON", L"Button", 0x4, true},
        {"AUTORADIOBUTTON", L"Button", 0x9, true},
        {"EDITTEXT", L"Edit", 0x0 | kBorder | kTabStop, false},
        {"COMBOBOX", L"ComboBox", 0x1 | kTabStop, false},
        {"LISTBOX", L"ListBox", 0x1 | kBorder, false},
        {"SCROLLBAR", L"ScrollBar", 0x0, false},
    };
    const Token& kw = Peek();
    item.line = kw.line;
    // The base for both forms. Style changes it in place, so a control is visible unless the
    // script says NOT WS_VISIBLE.
    item.style = kChild | kVisible;
    // The generic form names its class and must give a style before the rectangle, whereas the
    // short keywords below take both from the table and allow a style only at the end.
    if (IsKeyword(kw, "CONTROL")) {
      Next();
      if (!ItemText(item) || !ExpectComma("the control text") || !ItemId(item) ||
          !ExpectComma("the control ID"))
        return false;
      if (Peek().kind == Tok::kString) {
        if (!Strings(item.className, "the class name")) return false;
      } else if (Peek().kind == Tok::kIdent) {
        static const wchar_t* const kClasses[] = {L"Button",  L"Edit",      L"Static",
                                                  L"ListBox", L"ScrollBar", L"ComboBox"};
        const std::string name = Upper(Peek().text);
        // Compared without regard to case but stored in the spelling of the table, so button and
        // BUTTON both give Button. A class given as a string is kept as written.
        for (const wchar_t* c : kClasses)
          if (Upper(Narrow(c)) == name) item.className = c;
        if (item.className.empty()) return Expected("the class name of the control");
        Next();
      } else {
        return Expected("the class name of the control");
      }
      if (!ExpectComma("the class name") || !Style(item.style) || !ExpectComma("the style") ||
          !Rect(item))
        return false;
      return Trailing(extended, item, false);
    }
    const auto* k = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const ControlKind& c) { return IsKeyword(kw, c.keyword); });
    if (k == std::end(kKinds)) return Expected("a control or END");
    Next();
    item.className = k->className;
    // The table's bits are set before the optional style is read, so the script can remove them:
    // LTEXT with NOT WS_GROUP goes from 0x50020000 to 0x50000000.
    item.style |= k->style;
    if (k->hasText && (!ItemText(item) || !ExpectComma("the control text"))) return false;
    if (!ItemId(item) || !ExpectComma("the control ID")) return false;
    if (IsKeyword(kw, "ICON")) {
      // ICON text, id, x, y [, cx, cy [, style [, exstyle]]]
      if (!Coord(item.x, "x") || !ExpectComma("x") || !Coord(item.y, "y")) return false;
      // Width and height may be missing for an icon, but only together; a width alone fails at the
      // missing comma.
      if (Accept(Tok::kComma) &&
          (!Coord(item.cx, "width") || !ExpectComma("width") || !Coord(item.cy, "height")))
        return false;
      return Trailing(extended, item, true);
    }
    if (!Rect(item)) return false;
    return Trailing(extended, item, true);
  }

  bool ItemText(DialogItem& item) {
    if (Peek().kind == Tok::kString) return Strings(item.text, "the control text");
    uint32_t v;  // a resource ID (an icon's) in place of a text
    if (!Value(v)) return false;
    // Uses the same # form as numeric class and menu names, so an icon with resource ID 105 gets
    // the text #105.
    item.text = L"#" + std::to_wstring(v);
    return true;
  }
  bool ItemId(DialogItem& item) {
    if (Peek().kind == Tok::kIdent && !FindName(Peek().text))
      return Fail(Peek(), "unknown name '" + Peek().text + "' (not #defined?)");
    // Accepts both the signed and the unsigned 16-bit range and keeps the number as it is: -1 and
    // 65535 remain different IDs for FindItem.
    return Int(item.id, -32768, 65535, "control ID");
  }
  bool Rect(DialogItem& item) {
    return Coord(item.x, "x") && ExpectComma("x") && Coord(item.y, "y") && ExpectComma("y") &&
           Coord(item.cx, "width") && ExpectComma("width") && Coord(item.cy, "height");
  }
  // [, style] (standard controls) [, exstyle [, helpid (DIALOGEX)]]
  bool Trailing(bool extended, DialogItem& item, bool styleFirst) {
    // Fields go by position, so an extended style on a standard control needs a style before it.
    // CONTROL passes false because its style was read earlier.
    if (styleFirst && Accept(Tok::kComma) && !Style(item.style)) return false;
    if (Accept(Tok::kComma) && !Value(item.exStyle)) return false;
    if (extended && Accept(Tok::kComma) && !Value(item.helpId)) return false;
    // Reports surplus fields here, including a help ID in a plain DIALOG, where the message is
    // clearer than the one for a misplaced comma at the next control.
    if (Peek().kind == Tok::kComma) return Fail(Peek(), "too many fields for the control");
    return true;
  }

  bool Version(int id, const Token& at) {
    Next();
    // One version resource is allowed for the whole script, whatever its ID.
    if (!out_.versions.empty()) return Fail(at, "second VERSIONINFO");
    VersionInfo v;
    v.id = id;
    SkipMemoryFlags();
    while (!IsBegin()) {
      const Token& kw = Peek();
      if (IsKeyword(kw, "FILEVERSION") || IsKeyword(kw, "PRODUCTVERSION")) {
        Next();
        uint16_t* parts = IsKeyword(kw, "FILEVERSION") ? v.fileVersion : v.productVersion;
        for (int k = 0; k < 4; ++k) {
          int p;
          if (!Int(p, 0, 65535, "version part")) return false;
          parts[k] = static_cast<uint16_t>(p);
          // Fewer than four parts are accepted: after 1,2 no comma follows, the loop stops and the
          // remaining parts keep their initial values. No comma is taken after the fourth, so a
          // fifth part is refused.
          if (k < 3 && !Accept(Tok::kComma)) break;
        }
        continue;
      }
      // Maps keywords to members, so these single-number statements share one piece of code. A new
      // one needs only a line here.
      static constexpr struct {
        const char* kw;
        uint32_t VersionInfo::*field;
      } kFixed[] = {{"FILEFLAGSMASK", &VersionInfo::fileFlagsMask},
                    {"FILEFLAGS", &VersionInfo::fileFlags},
                    {"FILEOS", &VersionInfo::fileOS},
                    {"FILETYPE", &VersionInfo::fileType},
                    {"FILESUBTYPE", &VersionInfo::fileSubtype}};
      const auto* f = std::find_if(std::begin(kFixed), std::end(kFixed),
                                   [&](const auto& e) { return IsKeyword(kw, e.kw); });
      if (f == std::end(kFixed)) return Expected("a VERSIONINFO statement or BEGIN");
      Next();
      if (!Value(v.*(f->field))) return false;
    }
    Next();
    // The outermost level has no place for values, so it passes null and VALUE is refused there.
    if (!VersionItems(v.blocks, nullptr, 0)) return false;
    out_.versions.push_back(std::move(v));
    return true;
  }

  // Items up to and including END: BLOCK "name" BEGIN ... END, or (inside a
  // block) VALUE "key" {, string | number}.
  bool VersionItems(std::vector<VersionBlock>& blocks, std::vector<VersionValue>* values,
                    int depth) {
    // The contents of the outermost statement are depth 0 and each BLOCK adds one, so eight nested
    // blocks are accepted. This is what bounds the recursion.
    if (depth > 8) return Fail(Peek(), "version blocks nested too deeply");
    while (!IsEnd()) {
      if (IsKeyword(Peek(), "BLOCK")) {
        Next();
        VersionBlock b;
        // The nested call consumes the block's END, so this loop goes on directly behind it. The
        // block is added only after its contents were read in full.
        if (!Strings(b.name, "the block name") || !ExpectBegin("BLOCK") ||
            !VersionItems(b.blocks, &b.values, depth + 1))
          return false;
        blocks.push_back(std::move(b));
      } else if (values && IsKeyword(Peek(), "VALUE")) {
        Next();
        VersionValue val;
        if (!Strings(val.key, "the value name")) return false;
        while (Accept(Tok::kComma)) {
          if (Peek().kind == Tok::kString) {
            // Strings separated by commas are appended to one text, just like adjacent ones, while
            // numbers go into a list of their own. A value may have both, and their relative order
            // is not kept.
            if (!Strings(val.text, "a string")) return false;
          } else {
            uint32_t n;
            if (!Value(n)) return false;
            val.numbers.push_back(n);
          }
        }
        while (!val.text.empty() && val.text.back() == L'\0') val.text.pop_back();
        values->push_back(std::move(val));
      } else {
        return Expected(values ? "BLOCK, VALUE or END" : "BLOCK or END");
      }
    }
    Next();
    return true;
  }

  const std::vector<Token>& t_;
  const std::vector<std::string>& files_;
  ResourceScript& out_;
  // Always a valid index into the tokens; only Next changes it.
  size_t i_ = 0;
  std::string error_;
};

}  // namespace

int DialogTemplate::CountItems(int itemId) const {
  return static_cast<int>(std::count_if(items.begin(), items.end(),
                                        [itemId](const DialogItem& i) { return i.id == itemId; }));
}

// Returns the first match in script order. The pointer leads into the items and is valid until
// they change or the template goes away.
const DialogItem* DialogTemplate::FindItem(int itemId) const {
  for (const DialogItem& i : items)
    if (i.id == itemId) return &i;
  return nullptr;
}

const std::wstring* VersionInfo::StringValue(std::wstring_view key) const {
  for (const VersionBlock& b : blocks) {
    // The strings sit one level down, in a block for each language. Only the first of those is
    // searched, so translations in later ones are not found.
    if (b.name != L"StringFileInfo" || b.blocks.empty()) continue;
    for (const VersionValue& v : b.blocks.front().values)
      if (v.key == key) return &v.text;
  }
  return nullptr;
}

// Null means there is no such string, while a string that is present but empty gives a pointer to
// an empty text.
const std::wstring* ResourceScript::FindString(unsigned id) const {
  auto it = strings.find(id);
  return it != strings.end() ? &it->second : nullptr;
}

const DialogTemplate* ResourceScript::FindDialog(int id) const {
  for (const DialogTemplate& d : dialogs)
    if (d.id == id) return &d;
  return nullptr;
}

// Turns script text into a complete script or a message, never a partly filled one. The lexer
// finishes before the parser starts and has to stay alive as long as it, because the parser refers
// to its file names.
Expected<ResourceScript> ParseResourceScript(std::string_view text) {
  try {
    ResourceScript script;
    std::string error;
    std::vector<Token> tokens;
    Lexer lexer(text);
    if (!lexer.Run(tokens, error)) return Status::Fail(error);
    Parser parser(tokens, lexer.Files(), script);
    if (!parser.Run()) return Status::Fail(parser.Error());
    return script;
  } catch (const std::bad_alloc&) {
    return Status::Fail("out of memory reading the resource script");
  }
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = static_cast<uint32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // Joins a surrogate pair where wchar_t has 16 bits: D83D DE00 becomes 0x10000 + (0x3D << 10)
      // + 0x200, which is 0x1F600. The extra step skips the second half.
      if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size()) {
        const uint32_t lo = static_cast<uint32_t>(text[i + 1]);
        if (lo >= 0xDC00 && lo < 0xE000) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
    }
    // Whatever cannot be written as UTF-8, such as half a pair, becomes the replacement character,
    // so the conversion does not fail and messages can use it on unchecked text.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Three bytes hold 4, 6 and 6 bits: U+20AC becomes E2 82 AC. The other branches split the
      // value in the same way, with 5 and 6 bits or with 3, 6, 6 and 6.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace hostrt
