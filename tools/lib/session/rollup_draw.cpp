// Rollups as SVG: title bars, frames, labels and the bound controls.
#include "tools/lib/session/rollup_draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/rc/rc_script.h"

namespace grazel {
namespace {

// Draws the editor's rollups as one SVG picture, wrapped in an HTML page on request. LayoutRollups
// turns each dialog template into items in pixels, relative to their own dialog, with their kind
// and bound control. DrawRollups then goes down the panel with a running y, and DrawItem adds the
// offset and appends shapes to one Svg. Later shapes cover earlier ones, so the order of calls is
// the painting order. The body is built before the enclosing svg element because the height is
// known only once the rollups are placed.
constexpr double kMargin = 8;     // around the panel, pixels
constexpr double kTitle = 16;     // title bar height
constexpr double kGap = 6;        // between rollups
constexpr double kFontSize = 11;  // 8 points at 96 dots an inch
constexpr double kLineHeight = 13;
// The low four bits of a button's style hold one type number, not separate flags, so KindOf
// compares the masked value as a whole.
constexpr uint32_t kButtonTypeMask = 0xF;
constexpr uint32_t kCheckBox = 0x2, kAutoCheckBox = 0x3, kGroupBox = 0x7;
constexpr uint32_t kStaticAlignMask = 0x3;

std::string Num(double v) {
  char buf[32];
  // Two decimals are always printed, so there is a point that stops the stripping of zeros:
  // "100.00" ends as "100", not "1", and "1.50" as "1.5". A small negative such as -0.001 prints
  // as "-0.00" and is turned into "0" at the end.
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
}

// Serves both element text and attribute values in double quotes; the single quote is passed
// through, so the result must not go into a single-quoted attribute.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Window class names are compared without regard to case, as Windows does, so "STATIC" in a
// template matches "Static".
bool IsClass(const hostrt::DialogItem& item, std::wstring_view name) {
  if (item.className.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::towlower(static_cast<wint_t>(item.className[i])) !=
        std::towlower(static_cast<wint_t>(name[i])))
      return false;
  return true;
}

/// A colour as a swatch shows it: each component x 255, clamped.
std::string CssColor(Color c) {
  const auto level = [](float v) {
    // A NaN counts as 0, since clamp would let it through to the rounding. 0.5 gives 127.5,
    // rounded to 128, which is written as 80. The clamp keeps each level at two digits, so the
    // text fits the buffer's 7 characters and terminator.
    return static_cast<int>(std::lround(std::clamp(std::isnan(v) ? 0.0f : v, 0.0f, 1.0f) * 255));
  };
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", level(c.r), level(c.g), level(c.b));
  return buf;
}

// A rectangle in pixels, with x and y at its top left corner and y growing downwards.
struct Box {
  double x, y, w, h;
};

// Collects SVG elements as text, in painting order. Each method appends complete elements, and the
// enclosing svg element with the picture's size is left to DrawRollups.
class Svg {
 public:
  // Open to direct appending, for shapes whose attributes the methods don't offer, such as the
  // dashed frame of an unknown control.
  std::string text;

  void Rect(const Box& b, std::string_view fill, std::string_view stroke, double rx = 0) {
    text += "<rect x=\"" + Num(b.x) + "\" y=\"" + Num(b.y) + "\" width=\"" + Num(b.w) +
            "\" height=\"" + Num(b.h) + "\" fill=\"" + std::string(fill) + "\" stroke=\"" +
            std::string(stroke) + "\"";
    if (rx > 0) text += " rx=\"" + Num(rx) + "\"";
    text += "/>\n";
  }
  /// Lines of text, the first line's top at y; anchor start, middle or end.
  void Text(double x, double y, std::string_view anchor, std::string_view lines,
            std::string_view fill = "#000") {
    // SVG places text by its baseline, so the top given by the caller is moved down by 11 - 2 = 9
    // pixels.
    text += "<text x=\"" + Num(x) + "\" y=\"" + Num(y + kFontSize - 2) + "\" text-anchor=\"" +
            std::string(anchor) + "\" fill=\"" + std::string(fill) + "\">";
    size_t start = 0;
    for (bool first = true;; first = false) {
      const size_t end = lines.find('\n', start);
      // On the last line `end` is npos; the length is then larger than what is left, and substr
      // stops at the end of the text.
      const std::string_view line = lines.substr(start, end - start);
      if (first)
        text += Escape(line);
      else
        text += "<tspan x=\"" + Num(x) + "\" dy=\"" + Num(kLineHeight) + "\">" + Escape(line) +
                "</tspan>";
      // The break comes after the line is written, so empty text still passes once and yields an
      // empty element.
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    text += "</text>\n";
  }
  /// Text as Text draws it, clipped to `clip` as a dialog control clips its
  /// text: a nested viewport whose view box is its own rectangle, so that the
  /// text keeps its coordinates and what falls outside is not drawn.
  void ClippedText(const Box& clip, double x, double y, std::string_view anchor,
                   std::string_view lines, std::string_view fill = "#000") {
    // The same four numbers serve as position and view box, which makes the scale 1 and lets x and
    // y stay in the outer picture's coordinates.
    const std::string rect[] = {Num(clip.x), Num(clip.y), Num(clip.w), Num(clip.h)};
    text += "<svg x=\"" + rect[0] + "\" y=\"" + rect[1] + "\" width=\"" + rect[2] + "\" height=\"" +
            rect[3] + "\" viewBox=\"" + rect[0] + " " + rect[1] + " " + rect[2] + " " + rect[3] +
            "\" overflow=\"hidden\">\n";
    Text(x, y, anchor, lines, fill);
    text += "</svg>\n";
  }
  void Path(std::string_view d, std::string_view fill, std::string_view stroke) {
    text += "<path d=\"" + std::string(d) + "\" fill=\"" + std::string(fill) + "\" stroke=\"" +
            std::string(stroke) + "\"/>\n";
  }
};

// The control bound to the template item at index `item`, or null for an item without one, such as
// a plain label.
const hostrt::RollupControl* ControlOf(const IParamMap2& map, int item) {
  for (const hostrt::RollupControl& c : map.Controls())
    if (c.item == item) return &c;
  return nullptr;
}

/// What the template item is, by its window class and button style.
RollupItemKind KindOf(const hostrt::DialogItem& item) {
  if (IsClass(item, L"Static")) return RollupItemKind::kLabel;
  if (IsClass(item, L"Button")) {
    // A style ending in hex 3 is an automatic check box, in 7 a group box. The types not named
    // here are drawn as push buttons.
    const uint32_t type = item.style & kButtonTypeMask;
    if (type == kGroupBox) return RollupItemKind::kGroupBox;
    if (type == kAutoCheckBox || type == kCheckBox) return RollupItemKind::kCheckBox;
    return RollupItemKind::kButton;
  }
  static constexpr std::pair<std::wstring_view, RollupItemKind> kClasses[] = {
      {L"CustEdit", RollupItemKind::kEditField},
      {L"SpinnerControl", RollupItemKind::kSpinner},
      {L"ColorSwatch", RollupItemKind::kSwatch},
      {L"CustButton", RollupItemKind::kMapButton},
  };
  // A class outside the table becomes kUnknown, which DrawItem shows as a dashed red frame, so
  // that it stands out and is not lost.
  for (const auto& [name, kind] : kClasses)
    if (IsClass(item, name)) return kind;
  return RollupItemKind::kUnknown;
}

void DrawItem(Svg& svg, const RollupItem& item, double left, double top) {
  const Box b{left + item.x, top + item.y, item.w, item.h};
  const Box inside{b.x + 1, b.y + 1, b.w - 2, b.h - 2};  // within a field's border
  const hostrt::RollupControl* control = item.control;
  const std::string& label = item.text;
  // The top of a text line centred in the box: at a height of 16.25 it lies 8.125 - 5.5 = 2.625
  // pixels below the box's top.
  const double midY = b.y + b.h / 2 - kFontSize / 2;

  switch (item.kind) {
    case RollupItemKind::kLabel: {
      static constexpr std::string_view kAnchors[] = {"start", "middle", "end", "start"};
      // The point has to agree with the anchor: the centre for "middle", the right edge for "end",
      // otherwise the left edge. The mask allows 0 to 3, and the fourth entry of kAnchors keeps a
      // 3 within the table.
      const double x = item.align == 1 ? b.x + b.w / 2 : item.align == 2 ? b.x + b.w : b.x;
      svg.ClippedText(b, x, b.y, kAnchors[item.align], label);
      break;
    }
    case RollupItemKind::kGroupBox: {
      // The frame starts half a text line down, so that the caption sits across its top edge; the
      // height is cut by the same amount to keep the bottom edge in place.
      const double frameTop = b.y + kFontSize / 2;
      svg.Rect(Box{b.x, frameTop, b.w, b.h - kFontSize / 2}, "none", "#808080", 2);
      if (!label.empty()) {
        const double width = 6.0 * static_cast<double>(label.size()) + 4;
        // Painted after the frame and before the caption, in the dialog's own background colour,
        // to open a gap in the frame line behind the text. A change of the panel colour in
        // DrawRollups has to be made here too.
        svg.Rect(Box{b.x + 5, b.y, width, kFontSize}, "#d4d0c8", "none");
        // The caption stands in the frame's first line, clipped to its width.
        svg.ClippedText(Box{b.x, b.y, b.w, std::min(b.h, kLineHeight)}, b.x + 7, b.y - 1, "start",
                        label);
      }
      break;
    }
    case RollupItemKind::kCheckBox: {
      // The square is at most 12 pixels and shrinks with a low item. At a height of 16.25 it is
      // 12, set 2.125 pixels down to be centred.
      const double side = std::min(12.0, b.h);
      const Box box{b.x, b.y + (b.h - side) / 2, side, side};
      svg.Rect(box, "#fff", "#404040");
      // The tick needs a bound control with a nonzero value; without a control the box is drawn
      // empty.
      if (control && control->intValue) {
        svg.Path("M" + Num(box.x + 2.5) + " " + Num(box.y + side / 2) + " L" +
                     Num(box.x + side * 0.42) + " " + Num(box.y + side - 3) + " L" +
                     Num(box.x + side - 2.5) + " " + Num(box.y + 2.5),
                 "none", "#000");
      }
      if (!label.empty()) svg.ClippedText(b, b.x + side + 4, midY, "start", label);
      break;
    }
    case RollupItemKind::kButton:
      svg.Rect(b, "#e4e4e4", "#606060", 2);
      svg.ClippedText(inside, b.x + b.w / 2, midY, "middle", label);
      break;
    case RollupItemKind::kEditField:
      svg.Rect(b, "#fff", "#808080");
      // Without a bound control the field stays empty; the template's own text is not drawn.
      if (control) svg.ClippedText(inside, b.x + 2, midY, "start", hostrt::Narrow(control->text));
      break;
    case RollupItemKind::kSpinner: {
      svg.Rect(b, "#e4e4e4", "#808080");
      // The arrows are centred a quarter and three quarters of the way down, the first pointing up
      // and the second down.
      const double cx = b.x + b.w / 2, q = b.h / 4;
      svg.Path("M" + Num(cx - 2) + " " + Num(b.y + q + 1.5) + " L" + Num(cx + 2) + " " +
                   Num(b.y + q + 1.5) + " L" + Num(cx) + " " + Num(b.y + q - 1.5) + " Z",
               "#000", "none");
      svg.Path("M" + Num(cx - 2) + " " + Num(b.y + 3 * q - 1.5) + " L" + Num(cx + 2) + " " +
                   Num(b.y + 3 * q - 1.5) + " L" + Num(cx) + " " + Num(b.y + 3 * q + 1.5) + " Z",
               "#000", "none");
      break;
    }
    case RollupItemKind::kSwatch:
      svg.Rect(b, control ? CssColor(control->color) : "#ffffff", "#404040");
      break;
    case RollupItemKind::kMapButton:
      svg.Rect(b, "#e4e4e4", "#606060", 2);
      // Shows the control's current text if one is bound, else the caption from the template.
      svg.ClippedText(inside, b.x + b.w / 2, midY, "middle",
                      control ? hostrt::Narrow(control->text) : label);
      break;
    case RollupItemKind::kUnknown:
      // A control class this drawing does not know: its frame and class name.
      svg.text += "<rect x=\"" + Num(b.x) + "\" y=\"" + Num(b.y) + "\" width=\"" + Num(b.w) +
                  "\" height=\"" + Num(b.h) + "\" fill=\"none\" stroke=\"#c00\" " +
                  "stroke-dasharray=\"3 2\"/>\n";
      svg.ClippedText(b, b.x + 2, midY, "start", label, "#c00");
      break;
  }
}

}  // namespace

std::vector<RollupLayout> LayoutRollups(const hostrt::MtlEditor& editor) {
  std::vector<RollupLayout> rollups;
  for (int i = 0; i < editor.NumRollups(); ++i) {
    const IParamMap2& map = *editor.GetRollup(i);
    const hostrt::DialogTemplate& dlg = map.Template();
    // The reference from emplace_back stays valid through this pass, as the vector grows again
    // only in the next one. The layout points to the map instead of copying it, so it must not
    // outlive the editor's rollups.
    RollupLayout& r = rollups.emplace_back(RollupLayout{&map,
                                                        hostrt::Narrow(map.Title()),
                                                        map.RolledUp(),
                                                        dlg.cx * kPixelsPerUnitX,
                                                        dlg.cy * kPixelsPerUnitY,
                                                        {}});
    for (size_t k = 0; k < dlg.items.size(); ++k) {
      const hostrt::DialogItem& item = dlg.items[k];
      // Decided before the item is built, since an unknown kind carries its class name in place of
      // its text.
      const RollupItemKind kind = KindOf(item);
      // Units become pixels here and nowhere later: an item 40 by 10 units is 60 by 16.25 pixels.
      // The index k ties the item to its control, so items are not skipped or reordered. The
      // alignment bits are read for every item, but only labels use them.
      r.items.push_back(RollupItem{
          kind, item.x * kPixelsPerUnitX, item.y * kPixelsPerUnitY, item.cx * kPixelsPerUnitX,
          item.cy * kPixelsPerUnitY,
          hostrt::Narrow(kind == RollupItemKind::kUnknown ? item.className : item.text),
          static_cast<int>(item.style & kStaticAlignMask), ControlOf(map, static_cast<int>(k))});
    }
  }
  return rollups;
}

std::string DrawRollups(const hostrt::MtlEditor& editor, bool expand, bool html) {
  const std::vector<RollupLayout> rollups = LayoutRollups(editor);
  double width = 0;
  // The widest rollup sets the width of all title bars and panels, closed rollups included, so the
  // picture's width doesn't depend on `expand`.
  for (const RollupLayout& r : rollups) width = std::max(width, r.width);

  Svg body;
  double y = kMargin;
  for (const RollupLayout& r : rollups) {
    const bool open = expand || !r.rolledUp;
    body.Rect(Box{kMargin, y, width, kTitle}, "#b8b8b8", "#808080", 3);
    body.Text(kMargin + 6, y + (kTitle - kFontSize) / 2, "start", open ? "-" : "+");
    body.Text(kMargin + width / 2, y + (kTitle - kFontSize) / 2, "middle", r.title);
    y += kTitle;
    if (open) {
      // The panel goes down before its items, which would otherwise be covered by it.
      body.Rect(Box{kMargin, y, width, r.height}, "#d4d0c8", "#a0a0a0");
      for (const RollupItem& item : r.items) DrawItem(body, item, kMargin, y);
      y += r.height;
    }
    y += kGap;
  }

  // Takes back the gap added after the last rollup and puts the margin there. One closed rollup
  // gives y = 8 + 16 + 6 = 30 and a height of 30 - 6 + 8 = 32.
  const double w = width + 2 * kMargin, h = y - kGap + kMargin;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(w) + "\" height=\"" +
                    Num(h) + "\" viewBox=\"0 0 " + Num(w) + " " + Num(h) +
                    "\" font-family=\"'MS Sans Serif', Tahoma, Arial, 'DejaVu Sans Condensed', "
                    "sans-serif\" font-size=\"" +
                    Num(kFontSize) + "\">\n";
  svg += "<rect width=\"" + Num(w) + "\" height=\"" + Num(h) + "\" fill=\"#9a9a9a\"/>\n";
  svg += body.text + "</svg>\n";
  // The XML declaration belongs only to the standalone document; within the HTML page the svg
  // element is placed inline without it.
  if (!html) return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + svg;
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<title>Grazel rollups</title>\n</head>\n<body style=\"margin:0\">\n" +
         svg + "</body>\n</html>\n";
}

}  // namespace grazel
