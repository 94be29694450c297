// The material editor's rollups drawn for checking their layout by eye:
// each rollup's dialog template positioned in dialog units as the host lays
// it out, its controls showing the values they read from their parameters.
#pragma once

#include <string>

#include "standin/rollups/rollup.h"

namespace grazel {

/// Pixels per dialog unit: 1.5 across and 1.625 down, the base units of an
/// 8-point MS Sans Serif dialog font (6 x 13 pixels) over 4 x 8 units.
inline constexpr double kPixelsPerUnitX = 1.5;
inline constexpr double kPixelsPerUnitY = 1.625;

/// The rollups open in `editor`, in the order they opened, stacked as the
/// editor's panel stacks them: a title bar each (+ when rolled up, - when
/// open), then the dialog of an open one. `expand` opens the rolled-up ones
/// too. As an SVG document, or as an HTML page that holds it.
std::string DrawRollups(const hostrt::MtlEditor& editor, bool expand, bool html);

}  // namespace grazel
