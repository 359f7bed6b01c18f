#pragma once

// The app's one dark colour set. Every colour a screen draws is one of these
// eleven, or one of them at a reduced opacity (`Palette::at`); nothing
// follows the desktop's light or dark theme.

#include <QColor>

namespace brevant::views {

namespace Palette {

// Window backdrop; text on accent fills; field fill.
inline QColor background() { return QColor::fromRgbF(0.043f, 0.055f, 0.078f); }
// Sidebar fill.
inline QColor sidebar() { return QColor::fromRgbF(0.035f, 0.047f, 0.067f); }
// Card and quiet-button fill.
inline QColor surface() { return QColor::fromRgbF(0.071f, 0.090f, 0.122f); }
// Raised fill: card gradient top, pressed quiet button.
inline QColor elevated() { return QColor::fromRgbF(0.098f, 0.122f, 0.165f); }
// Primary text.
inline QColor ink() { return QColor::fromRgbF(0.91f, 0.94f, 0.98f); }
// Secondary text and icons.
inline QColor muted() { return QColor::fromRgbF(0.60f, 0.66f, 0.75f); }
// Strokes, borders and dividers.
inline QColor line() { return QColor::fromRgbF(0.17f, 0.21f, 0.28f); }
// Primary accent: primary buttons, links, focus, hover, chips.
inline QColor accent() { return QColor::fromRgbF(0.61f, 0.86f, 0.96f); }
// Secondary accent.
inline QColor violet() { return QColor::fromRgbF(0.58f, 0.57f, 0.95f); }
// Success.
inline QColor signal() { return QColor::fromRgbF(0.50f, 0.85f, 0.72f); }
// Errors.
inline QColor error() { return QColor::fromRgbF(1.0f, 0.57f, 0.57f); }

// The colour at `opacity` (which multiplies its alpha).
inline QColor at(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

} // namespace Palette

} // namespace brevant::views
