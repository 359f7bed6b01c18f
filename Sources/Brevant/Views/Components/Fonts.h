#pragma once

// The app's fonts: Inter for the interface and JetBrains Mono where a text is
// monospaced. Sizes are logical pixels (the sizes the screens are drawn at).

#include <QFont>

namespace brevant::views {

namespace Fonts {

inline constexpr const char* kInterface = "Inter";
inline constexpr const char* kMonospaced = "JetBrains Mono";

// The interface font at `pixels`, with `weight` and letter spacing
// `tracking` (pixels added between letters; negative draws them closer).
QFont ui(double pixels, QFont::Weight weight = QFont::Normal, double tracking = 0);
// The monospaced design.
QFont mono(double pixels, QFont::Weight weight = QFont::Normal, double tracking = 0);
// The rounded design (Inter stands in: it has no rounded cut).
QFont rounded(double pixels, QFont::Weight weight = QFont::Normal);
// Digits of equal width in the interface font.
QFont monospacedDigits(double pixels, QFont::Weight weight = QFont::Normal);

// Makes the app's fonts the application's default; true when both families
// are installed.
bool install();

} // namespace Fonts

} // namespace brevant::views
