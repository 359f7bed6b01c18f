/*
 * Makes every font through one helper, so that size rounding, the fallback hint and hinting stay
 * uniform; the public functions choose the family and adjust the result.
 */
#include "Fonts.h"

#include <QApplication>
#include <QFontDatabase>

#include <algorithm>
#include <cmath>

namespace brevant::views::Fonts {

namespace {

QFont make(const char* family, double pixels, QFont::Weight weight, double tracking) {
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    // QFont takes only whole pixel sizes above zero here: 12.5 becomes 13, and 0.3 rounds to 0 and
    // is raised to 1.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixels))));
    font.setWeight(weight);
    if (tracking != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

} // namespace

QFont ui(double pixels, QFont::Weight weight, double tracking) {
    return make(kInterface, pixels, weight, tracking);
}

QFont mono(double pixels, QFont::Weight weight, double tracking) {
    QFont font = make(kMonospaced, pixels, weight, tracking);
    // Replaces the sans-serif hint from `make`, so a missing family falls back to a monospaced
    // one.
    font.setStyleHint(QFont::Monospace);
    font.setFixedPitch(true);
    return font;
}

QFont rounded(double pixels, QFont::Weight weight) {
    return make(kInterface, pixels, weight, 0);
}

QFont monospacedDigits(double pixels, QFont::Weight weight) {
    // Qt 6.4 cannot ask Inter for its tabular figures: the monospaced family
    // gives digits of equal width.
    return mono(pixels, weight);
}

bool install() {
    QStringList families = QFontDatabase::families();
    bool complete = families.contains(kInterface) && families.contains(kMonospaced);
    // Set even when a family is missing; the result only reports it.
    QApplication::setFont(ui(13));
    return complete;
}

} // namespace brevant::views::Fonts
