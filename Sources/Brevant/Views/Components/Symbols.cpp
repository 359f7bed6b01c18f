/*
 * Turns icon names into drawings through one icon font. A name is looked up in a fixed table to
 * get its glyph, the glyph becomes a one-character string, and that string is painted as text in
 * the icon font, either into a pixmap or straight onto a SymbolView. An unknown name does not fail
 * on the way: it comes out as an outlined square, so the mistake shows on screen. SymbolView keeps
 * its name, colour, angle and box as plain state, and its setters ask for a repaint; the box also
 * decides the widget's fixed size.
 */
#include "Symbols.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <map>

namespace brevant::views {

namespace Symbols {

namespace {

// The names the screens use, with the Material Icons glyph of each.
const std::map<std::string_view, char32_t>& table() {
    // Built on the first call and kept for the life of the program. The keys are views of string
    // literals, so they never dangle. Two names may share a glyph ("pin" and "pin.fill" do), but a
    // name entered twice would keep just one of its entries, without a warning.
    static const std::map<std::string_view, char32_t> glyphs{
        {"arrow.clockwise", 0xe5d5},                      // refresh
        {"arrow.down.circle.fill", 0xf181},               // arrow_circle_down
        {"arrow.left", 0xe5c4},                           // arrow_back
        {"arrow.triangle.2.circlepath", 0xe627},          // sync
        {"arrow.up", 0xe5d8},                             // arrow_upward
        {"arrow.up.right", 0xf1e1},                       // north_east
        {"bolt", 0xea0b},                                 // bolt
        {"bubble.left", 0xe0cb},                          // chat_bubble_outline
        {"calendar", 0xe935},                             // calendar_today
        {"checkmark.circle", 0xe92d},                     // check_circle_outline
        {"checkmark.circle.fill", 0xe86c},                // check_circle
        {"chevron.down", 0xe5cf},                         // expand_more
        {"chevron.right", 0xe5cc},                        // chevron_right
        {"circle", 0xe836},                               // radio_button_unchecked
        {"circle.dotted", 0xe836},                        // radio_button_unchecked
        {"clock", 0xe8b5},                                // schedule
        {"clock.arrow.circlepath", 0xe889},               // history
        {"doc.on.doc", 0xe14d},                           // content_copy
        {"envelope", 0xe0e1},                             // mail_outline
        {"envelope.badge", 0xf18a},                       // mark_email_unread
        {"envelope.badge.minus", 0xe0eb},                 // unsubscribe
        {"envelope.badge.shield.half.filled", 0xe32a},    // security
        {"exclamationmark.bubble", 0xe87f},               // feedback
        {"exclamationmark.circle", 0xe001},               // error_outline
        {"exclamationmark.circle.fill", 0xe000},          // error
        {"hand.raised", 0xe925},                          // pan_tool
        {"hourglass", 0xe88b},                            // hourglass_empty
        {"info.circle", 0xe88f},                          // info_outline
        {"internaldrive", 0xe1db},                        // storage
        {"key", 0xe0da},                                  // vpn_key
        {"key.fill", 0xe73c},                             // key
        {"lock.rotation", 0xeade},                        // lock_reset
        {"magnifyingglass", 0xe8b6},                      // search
        {"mappin.and.ellipse", 0xe0c8},                   // location_on
        {"paperclip", 0xe226},                            // attach_file
        {"person.2", 0xe7ef},                             // group
        {"person.badge.key", 0xf02e},                     // manage_accounts
        {"person.crop.circle.badge.xmark", 0xe510},       // person_off
        {"photo", 0xe3f4},                                // image
        {"pin", 0xf10d},                                  // push_pin
        {"pin.fill", 0xf10d},                             // push_pin
        {"pin.slash", 0xe0c7},                            // location_off: a struck-out pin
        {"plus", 0xe145},                                 // add
        {"point.3.connected.trianglepath.dotted", 0xe9f4}, // hub
        {"slider.horizontal.3", 0xe429},                  // tune
        {"sparkle", 0xe65f},                              // auto_awesome: the four-pointed star
        {"square.and.pencil", 0xe3c9},                    // edit
        {"square.stack.3d.up", 0xe53b},                   // layers
        {"sun.max", 0xe430},                              // wb_sunny
        {"text.quote", 0xe244},                           // format_quote
        {"trash", 0xe872},                                // delete
        {"tray", 0xe156},                                 // inbox
        {"video.fill", 0xe04b},                           // videocam
        {"waveform.path", 0xe1b8},                        // graphic_eq
        {"xmark", 0xe5cd},                                // close
        {"xmark.bin", 0xe14b},                            // block
        {"xmark.circle", 0xe888},                         // highlight_off
    };
    return glyphs;
}

} // namespace

// The match is exact and case-sensitive, so "Pin" gives nothing although "pin" is in the table.
std::optional<char32_t> glyph(std::string_view name) {
    auto found = table().find(name);
    if (found == table().end()) return std::nullopt;
    return found->second;
}

// The names come out in the map's byte order rather than grouped by theme, and the views stay
// valid after the call because they point at the table's literals.
std::vector<std::string_view> names() {
    std::vector<std::string_view> all;
    for (const auto& [name, code] : table())
        all.push_back(name);
    return all;
}

QFont font(double pixels) {
    QFont font(kFamily);
    // Rounds to whole pixels, as a QFont pixel size is an integer: 13.5 becomes 14. The floor of 1
    // covers sizes below a half, which would round to 0, a size Qt refuses.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixels))));
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QString text(Symbol symbol) {
    // A null name is replaced before the lookup, because building a string_view from a null
    // pointer is undefined behaviour. The fallback is the code point of the white square.
    char32_t code = glyph(symbol.name ? symbol.name : "").value_or(U'\u25A1');
    return QString::fromUcs4(&code, 1);
}

QPixmap pixmap(Symbol symbol, double pixels, const QColor& color, qreal devicePixelRatio) {
    // The size in device pixels is rounded up so that the glyph's box is not cut: 13 at a ratio of
    // 1.25 is 16.25, which gives 17. At least one pixel is kept, since a QPixmap of no size is
    // null and cannot be painted on.
    int side = std::max(1, static_cast<int>(std::ceil(pixels * devicePixelRatio)));
    QPixmap image(side, side);
    // Set before the painter opens, so that the painter works in logical units. The font size and
    // the rectangle below can then stay in `pixels`, whatever the ratio.
    image.setDevicePixelRatio(devicePixelRatio);
    // A new pixmap holds undefined pixels, so it has to be cleared before the glyph is drawn over
    // it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font(pixels));
    painter.setPen(color);
    painter.drawText(QRectF(0, 0, pixels, pixels), Qt::AlignCenter, text(symbol));
    return image;
}

// Holds the same glyph drawn for ratios 1 and 2, so that QIcon can pick the sharper match for the
// screen instead of scaling one image.
QIcon icon(Symbol symbol, double pixels, const QColor& color) {
    QIcon made;
    made.addPixmap(pixmap(symbol, pixels, color, 1));
    made.addPixmap(pixmap(symbol, pixels, color, 2));
    return made;
}

} // namespace Symbols

// The box starts out equal to the glyph size and grows only through setBox. Mouse events pass
// through to whatever lies beneath, so an icon placed on a button does not swallow its clicks.
SymbolView::SymbolView(Symbol symbol, double pixels, QColor color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), pixels_(pixels), box_(pixels), color_(std::move(color)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(sizeHint());
}

void SymbolView::setSymbol(Symbol symbol) {
    // Compares the characters, not the pointers: equal literals from two source files may have
    // different addresses, and that would cause needless repaints.
    if (std::string_view(symbol.name) == std::string_view(symbol_.name)) return;
    symbol_ = symbol;
    update();
}

void SymbolView::setColor(QColor color) {
    if (color == color_) return;
    color_ = std::move(color);
    update();
}

// Degrees turn clockwise, as QPainter does. The widget keeps its size at any angle, so no new
// layout is needed.
void SymbolView::setRotation(double degrees) {
    if (degrees == rotation_) return;
    rotation_ = degrees;
    update();
}

void SymbolView::setBox(double box) {
    // A box smaller than the glyph is raised to the glyph size: 10 asked for a 16-pixel icon gives
    // 16. The fixed size must be set again afterwards, since sizeHint reads `box_`.
    box_ = std::max(box, pixels_);
    setFixedSize(sizeHint());
    updateGeometry();
}

QSize SymbolView::sizeHint() const {
    // Rounded up so that a fractional box still fits: 13.5 gives a widget of 14 by 14.
    int side = static_cast<int>(std::ceil(box_));
    return {side, side};
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Taken from a QRectF to keep the half pixel: a side of 15 has its centre at 7.5, where
    // QRect's own centre would be the whole number 7 and the icon would sit off to one side.
    QPointF centre = QRectF(rect()).center();
    // Moving the origin to the centre before rotating makes the glyph turn about its own middle;
    // in the other order it would swing around the widget's corner.
    painter.translate(centre);
    painter.rotate(rotation_);
    painter.setFont(Symbols::font(pixels_));
    painter.setPen(color_);
    // The rectangle is centred on the moved origin: for 16 pixels it runs from -8 to 8 both ways.
    // It uses the glyph size, not the box, so a larger box just adds empty space around the icon.
    painter.drawText(QRectF(-pixels_ / 2, -pixels_ / 2, pixels_, pixels_), Qt::AlignCenter, Symbols::text(symbol_));
}

} // namespace brevant::views
