// The material editor's rollups drawn for checking their layout by eye:
// each rollup's dialog template positioned in dialog units as the host lays
// it out, its controls showing the values they read from their parameters.
#pragma once

#include <string>
#include <vector>

#include "standin/rollups/rollup.h"

namespace grazel {

/// Pixels per dialog unit: 1.5 across and 1.625 down, the base units of an
/// 8-point MS Sans Serif dialog font (6 x 13 pixels) over 4 x 8 units.
inline constexpr double kPixelsPerUnitX = 1.5;
inline constexpr double kPixelsPerUnitY = 1.625;

/// What a dialog item is, as a rollup shows it.
enum class RollupItemKind {
  kLabel,      ///< static text
  kGroupBox,   ///< a frame with a caption
  kCheckBox,   ///< a check box and its label
  kButton,     ///< a push button
  kEditField,  ///< a spinner's number
  kSpinner,    ///< a spinner's arrows
  kSwatch,     ///< a colour swatch
  kMapButton,  ///< a button that shows and picks a sub-map
  kUnknown,    ///< a control class the layout does not know (text: the class)
};

/// One item of a dialog template, placed in pixels from its rollup's top left.
struct RollupItem {
  RollupItemKind kind;
  double x, y, w, h;
  std::string text;                                ///< the caption or label
  int align = 0;                                   ///< labels: 0 left, 1 centred, 2 right
  const hostrt::RollupControl* control = nullptr;  ///< the bound control, or null
};

/// One rollup: its title, whether it starts rolled up, the size of its
/// dialog in pixels and its items in template order.
struct RollupLayout {
  const IParamMap2* map;
  std::string title;
  bool rolledUp;
  double width, height;
  std::vector<RollupItem> items;
};

/// The rollups open in `editor`, in the order they opened, each dialog
/// template placed in dialog units as the host lays it out. Points into the
/// editor's rollups: valid while they stay open.
std::vector<RollupLayout> LayoutRollups(const hostrt::MtlEditor& editor);

/// The rollups open in `editor`, in the order they opened, stacked as the
/// editor's panel stacks them: a title bar each (+ when rolled up, - when
/// open), then the dialog of an open one. `expand` opens the rolled-up ones
/// too. Each control's text is clipped to the control's rectangle (a field's
/// and a button's to within their border), as the host's dialogs clip it.
/// As an SVG document, or as an HTML page that holds it.
std::string DrawRollups(const hostrt::MtlEditor& editor, bool expand, bool html);

}  // namespace grazel
