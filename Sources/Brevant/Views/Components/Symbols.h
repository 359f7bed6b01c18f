#pragma once

// The icons the screens name, drawn from one icon font (Material Icons,
// Debian's fonts-material-design-icons-iconfont). A screen names an icon by
// the name its description uses, always written as a Symbol of that name
// (Symbol{"sun.max"}), so a test can find every name used in the sources and
// check that it resolves.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QWidget>

#include <optional>
#include <string_view>
#include <vector>

namespace brevant::views {

struct Symbol {
    const char* name;
};

namespace Symbols {

inline constexpr const char* kFamily = "Material Icons";

// The glyph of a name; none for a name the table does not know.
std::optional<char32_t> glyph(std::string_view name);
// Every name the table knows.
std::vector<std::string_view> names();
// The icon font at `pixels` (the glyph's box).
QFont font(double pixels);
// The glyph as text (an unknown name gives a white square, so it shows).
QString text(Symbol symbol);
// The glyph drawn in `color`, `pixels` square, for the device pixel ratio
// of the screen.
QPixmap pixmap(Symbol symbol, double pixels, const QColor& color, qreal devicePixelRatio = 2);
QIcon icon(Symbol symbol, double pixels, const QColor& color);

} // namespace Symbols

// One icon as a widget, `pixels` square, in a colour; it can be turned about
// its centre (the chevron of a folding header).
class SymbolView final : public QWidget {
    Q_OBJECT

public:
    SymbolView(Symbol symbol, double pixels, QColor color, QWidget* parent = nullptr);

    void setSymbol(Symbol symbol);
    void setColor(QColor color);
    void setRotation(double degrees);
    // The glyph is drawn at `pixels` inside a box of `box` (at least `pixels`).
    void setBox(double box);
    const char* symbolName() const { return symbol_.name; }
    double rotation() const { return rotation_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
    double pixels_;
    double box_;
    QColor color_;
    double rotation_ = 0;
};

} // namespace brevant::views
