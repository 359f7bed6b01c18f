/*
 * Paints three kinds of button by hand: a filled one with a glow, a bordered one and a bare symbol
 * or text. Each `sizeHint` reserves the room that the matching `paintEvent` fills, so icon scale,
 * gap and padding must change in both together. All three hand the focus to a neighbour when they
 * are disabled while holding it.
 */
#include "Buttons.h"

#include "Focus.h"
#include "Fonts.h"
#include "Palette.h"
#include "Surfaces.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace brevant::views {

namespace {

constexpr double kButtonsDisabledOpacity = 0.4;

QPainterPath rounded(const QRectF& box, double radius) {
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    return path;
}

// A border of `width` lying wholly inside the rounded box.
void innerBorder(QPainter& painter, const QRectF& box, double radius, const QColor& color, double width = 1) {
    QPen pen(color, width);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // A pen straddles its path, so the path moves in by half the width. For width 1 and radius 10
    // that is 0.5 and 9.5, which keeps the curves parallel to the box.
    double inset = width / 2;
    painter.drawPath(rounded(box.adjusted(inset, inset, -inset, -inset), std::max(0.0, radius - inset)));
}

// The padding counts on both sides, while `extra` is added once, for an icon and its gap. Text
// 40.2 wide with a padding of 18 gives 41 + 36 = 77.
QSize textBox(const QFont& font, const QString& text, int horizontal, int vertical, int extra = 0) {
    QFontMetricsF metrics(font);
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text))) + 2 * horizontal + extra,
            static_cast<int>(std::ceil(metrics.height())) + 2 * vertical};
}

} // namespace

// ---- PrimaryButton ----

PrimaryButton::PrimaryButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(Fonts::ui(12, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    // Does nothing yet for a button without a parent; the ParentChange event brings it back here
    // later.
    updateGlow();
}

PrimaryButton::PrimaryButton(Symbol symbol, const QString& text, QWidget* parent) : PrimaryButton(text, parent) {
    symbol_ = symbol;
}

QSize PrimaryButton::sizeHint() const {
    // With a font 12 pixels high the icon is 13.8 rounded up to 14, and with the gap of 6 it adds
    // 20.
    int icon = symbol_ ? static_cast<int>(std::ceil(QFontInfo(font()).pixelSize() * 1.15)) + 6 : 0;
    return textBox(font(), text(), 18, 12, icon);
}

void PrimaryButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::ParentChange) updateGlow();
    QPushButton::changeEvent(event);
}

void PrimaryButton::updateGlow() {
    // The glow lives beside the button (it reaches past its edges), made once
    // the button has a parent to draw it in.
    if (!glow_ && parentWidget()) glow_ = new Halo(this, {}, 14, QPointF(0, 3), 10);
    // A disabled button keeps its glow object and only turns the colour fully transparent, so
    // enabling it again is just a recolouring.
    if (glow_) static_cast<Halo*>(glow_.data())->setColour(Palette::at(Palette::accent(), isEnabled() ? 0.12 : 0));
}

void PrimaryButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1 : kButtonsDisabledOpacity);
    QRectF box = rect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::at(Palette::accent(), isDown() ? 0.75 : 1));
    painter.drawPath(rounded(box, 10));
    innerBorder(painter, box, 10, QColor::fromRgbF(1, 1, 1, 0.16f));
    if (symbol_) {
        QFontMetricsF metrics(font());
        double textWidth = metrics.horizontalAdvance(text());
        double iconSide = std::ceil(QFontInfo(font()).pixelSize() * 1.15);
        // Icon, gap and text are centred as one group. In a box 100 wide with an icon of 14 and
        // text of 40, the group is 60 wide, starts at 20 and has its text at 40.
        double left = box.center().x() - (iconSide + 6 + textWidth) / 2;
        painter.setFont(Symbols::font(iconSide));
        painter.setPen(Palette::background());
        painter.drawText(QRectF(left, box.center().y() - iconSide / 2, iconSide, iconSide), Qt::AlignCenter,
                         Symbols::text(*symbol_));
        painter.setFont(font());
        // The spare pixel leaves room for rounding, so the last letter is not clipped.
        painter.drawText(QRectF(left + iconSide + 6, box.top(), textWidth + 1, box.height()),
                         Qt::AlignVCenter | Qt::AlignLeft, text());
    } else {
        painter.setFont(font());
        painter.setPen(Palette::background());
        painter.drawText(box, Qt::AlignCenter, text());
    }
    // The ring sits inside the face and uses the background colour, since an accent ring would
    // vanish on the accent fill.
    if (showsFocusRing(this) && focusPolicy() != Qt::NoFocus) {
        innerBorder(painter, box.adjusted(1, 1, -1, -1), 9, Palette::at(Palette::background(), 0.5));
    }
}

bool PrimaryButton::focusNextPrevChild(bool next) {
    // Called by the toolkit on a button disabled while it has the focus (it
    // would pass the focus along the whole window, scrolling to it): the focus
    // goes to a neighbour instead. Otherwise Tab moves on as usual.
    if (!isEnabled() && moveFocusOutOf(this)) return true;
    return QPushButton::focusNextPrevChild(next);
}

// ---- QuietButton ----

QuietButton::QuietButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setFont(Fonts::ui(12, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
}

QuietButton::QuietButton(Symbol symbol, const QString& text, QWidget* parent) : QuietButton(text, parent) {
    symbol_ = symbol;
}

QSize QuietButton::sizeHint() const {
    int icon = symbol_ ? static_cast<int>(std::ceil(QFontInfo(font()).pixelSize() * 1.15)) + 6 : 0;
    return textBox(font(), text(), 13, 10, icon);
}

void QuietButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(isEnabled() ? 1 : kButtonsDisabledOpacity);
    QRectF box = rect();
    painter.setPen(Qt::NoPen);
    painter.setBrush(isDown() ? Palette::elevated() : Palette::surface());
    painter.drawPath(rounded(box, 9));
    // Focus recolours the one border instead of adding a ring, so the button's outline keeps its
    // shape.
    innerBorder(painter, box, 9,
                showsFocusRing(this) ? Palette::at(Palette::accent(), 0.6) : Palette::line());
    QFontMetricsF metrics(font());
    double textWidth = metrics.horizontalAdvance(text());
    // Without a symbol both icon and gap are 0, and the same sums centre the text alone.
    double iconSide = symbol_ ? std::ceil(QFontInfo(font()).pixelSize() * 1.15) : 0;
    double gap = symbol_ ? 6 : 0;
    double left = box.center().x() - (iconSide + gap + textWidth) / 2;
    if (symbol_) {
        painter.setFont(Symbols::font(iconSide));
        painter.setPen(Palette::ink());
        painter.drawText(QRectF(left, box.center().y() - iconSide / 2, iconSide, iconSide), Qt::AlignCenter,
                         Symbols::text(*symbol_));
    }
    painter.setFont(font());
    painter.setPen(Palette::ink());
    painter.drawText(QRectF(left + iconSide + gap, box.top(), textWidth + 1, box.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
}

bool QuietButton::focusNextPrevChild(bool next) {
    // True tells the toolkit that the focus has been dealt with. If no neighbour takes it, the
    // usual Tab order applies.
    if (!isEnabled() && moveFocusOutOf(this)) return true;
    return QPushButton::focusNextPrevChild(next);
}

// ---- PlainButton ----

PlainButton::PlainButton(std::optional<Symbol> symbol, const QString& text, QFont font, QColor color,
                         QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), font_(std::move(font)), color_(std::move(color)) {
    setText(text);
    // Reads the member because the `font` parameter has been moved from. This is only a starting
    // size; `setSymbolPixels` replaces it.
    symbolPixels_ = QFontInfo(font_).pixelSize() * 1.15;
    setCursor(Qt::PointingHandCursor);
    // Tab reaches the button, but a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
}

void PlainButton::setColor(QColor color) {
    color_ = std::move(color);
    // Colour does not affect the size, so a repaint is enough.
    update();
}

void PlainButton::setSymbol(Symbol symbol) {
    symbol_ = symbol;
    update();
}

void PlainButton::setSymbolPixels(double pixels) {
    symbolPixels_ = pixels;
    updateGeometry();
    update();
}

void PlainButton::setSpacing(int spacing) {
    spacing_ = spacing;
    updateGeometry();
}

QSize PlainButton::sizeHint() const {
    QFontMetricsF metrics(font_);
    double width = text().isEmpty() ? 0 : metrics.horizontalAdvance(text());
    double icon = symbol_ ? symbolPixels_ : 0;
    // The gap counts only between a symbol and a text. A lone symbol of 14 therefore asks for 16
    // by 16, the last 2 being a pixel on each side.
    double gap = symbol_ && !text().isEmpty() ? spacing_ : 0;
    double height = std::max(text().isEmpty() ? 0 : metrics.height(), icon);
    return {static_cast<int>(std::ceil(icon + gap + width)) + 2, static_cast<int>(std::ceil(height)) + 2};
}

void PlainButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    // Being disabled outweighs being pressed; a press dims the whole content to 0.7, as there is
    // no face to darken.
    painter.setOpacity(isEnabled() ? (isDown() ? 0.7 : 1) : kButtonsDisabledOpacity);
    QRectF box = rect();
    // Begins after the one-pixel margin from `sizeHint`. The content stays at the left when a
    // layout makes the button wider.
    double x = 1;
    if (symbol_) {
        painter.setFont(Symbols::font(symbolPixels_));
        painter.setPen(color_);
        painter.drawText(QRectF(x, box.center().y() - symbolPixels_ / 2, symbolPixels_, symbolPixels_),
                         Qt::AlignCenter, Symbols::text(*symbol_));
        x += symbolPixels_ + (text().isEmpty() ? 0 : spacing_);
    }
    if (!text().isEmpty()) {
        painter.setFont(font_);
        painter.setPen(color_);
        painter.drawText(QRectF(x, box.top(), box.width() - x, box.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         text());
    }
    // Drawn last because it changes the painter's pen and brush without restoring them.
    if (showsFocusRing(this)) drawFocusRing(painter, box);
}

bool PlainButton::focusNextPrevChild(bool next) {
    if (!isEnabled() && moveFocusOutOf(this)) return true;
    return QAbstractButton::focusNextPrevChild(next);
}

void drawFocusRing(QPainter& painter, const QRectF& box, double radius) {
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Palette::at(Palette::accent(), 0.6), 1));
    painter.setBrush(Qt::NoBrush);
    // Moving in by half a pixel keeps the one-pixel line inside the box and on whole pixels, so
    // the straight sides stay sharp and nothing is cut off.
    painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

} // namespace brevant::views
