/*
 * Holds the shared widgets and painting helpers that screens are built from, with their colours
 * taken from Palette. Most widgets here draw themselves in paintEvent from a few stored values.
 * HoverOverlay and Halo instead attach to another widget: they watch its events through an event
 * filter, follow its geometry, and return false so that the widget still receives everything.
 * TextLabel keeps measured heights and drops them when something that affects them changes.
 * orderTabsAsRead works on a finished layout, so it belongs after the widgets have been added.
 */
#include "Surfaces.h"

#include "Fonts.h"
#include "Palette.h"

#include <QEvent>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QRadialGradient>
#include <QScrollArea>
#include <QTextEdit>

#include <cmath>
#include <vector>

namespace brevant::views {

// Measuring wrapped text is costly and layouts ask for the same widths repeatedly, so recent
// answers are kept. They hold for one combination of text, wrapping and format; a change in any of
// these, found by comparison, clears them.
int TextLabel::heightForWidth(int width) const {
    if (text() != text_ || wordWrap() != wraps_ || textFormat() != format_) {
        text_ = text();
        wraps_ = wordWrap();
        format_ = textFormat();
        heights_.fill({});
    }
    for (const Measured& known : heights_)
        if (known.width == width) return known.height;
    int height = QLabel::heightForWidth(width);
    heights_[next_] = {width, height};
    // The slots are reused in a circle, so a new width replaces the oldest one.
    next_ = (next_ + 1) % heights_.size();
    return height;
}

bool TextLabel::event(QEvent* event) {
    switch (event->type()) {
    // These changes alter the height without touching the text, wrapping or format compared in
    // heightForWidth, so the heights are dropped here. The base class still handles the event.
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::Polish:
        heights_.fill({});
        break;
    default:
        break;
    }
    return QLabel::event(event);
}

QLabel* makeLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent) {
    auto* label = new TextLabel(text, parent);
    label->setFont(font);
    // QLabel would otherwise guess the format and could render text that looks like HTML as
    // markup.
    label->setTextFormat(Qt::PlainText);
    setTextColor(label, color);
    return label;
}

void setTextColor(QWidget* widget, const QColor& color) {
    // Starts from the widget's own palette so that its other roles stay. Three roles are set
    // because labels, text fields and buttons each take their text colour from a different one.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

// ---- The backdrop ----

void paintWorkspaceBackground(QPainter& painter, const QRect& area) {
    painter.fillRect(area, Palette::background());
    constexpr int kGlowRadius = 650;
    QPointF corner = area.topRight();
    QRadialGradient glow(corner, kGlowRadius);
    glow.setColorAt(0, Palette::at(Palette::accent(), 0.055));
    glow.setColorAt(1, Palette::at(Palette::accent(), 0));
    // Beyond its radius the glow is clear: a large window blends only the
    // corner square it reaches.
    QRect reach(area.right() - kGlowRadius - 1, area.top(), kGlowRadius + 2, kGlowRadius + 2);
    // For an area 1000 wide starting at 0, right() is 999 and the square covers columns 348 to
    // 999. The intersection keeps the glow inside a smaller area.
    painter.fillRect(area & reach, glow);
}

WorkspaceBackground::WorkspaceBackground(QWidget* parent) : QWidget(parent) {
    // Tells Qt not to clear the widget first. It holds because paintEvent covers the whole
    // rectangle with an opaque colour.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void WorkspaceBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintWorkspaceBackground(painter, rect());
}

// ---- Hover ----

namespace {

// Transparent child laid over its target, drawing a tint and border while the target is
// highlighted. As a child it is destroyed with the target.
class HoverOverlay final : public QWidget {
public:
    HoverOverlay(QWidget* target, double radius) : QWidget(target), target_(target), radius_(radius) {
        setObjectName("hoverSurface");
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        // Makes Qt send the target hover events, which the filter below listens for.
        target->setAttribute(Qt::WA_Hover);
        target->installEventFilter(this);
        setGeometry(target->rect());
        raise();
    }

    // Pointed at, or reached with the keyboard: a person who moves through
    // the window with Tab sees where Space and Return will go.
    bool highlighted() const { return (hovered_ || keyboardFocus_) && target_->isEnabled(); }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Enter:
        case QEvent::HoverEnter:
            hovered_ = true;
            update();
            break;
        case QEvent::Leave:
        case QEvent::HoverLeave:
            hovered_ = false;
            update();
            break;
        case QEvent::FocusIn: {
            auto reason = static_cast<QFocusEvent*>(event)->reason();
            // Focus gained by a mouse click does not count, so clicking a widget does not leave it
            // outlined once the pointer moves away.
            keyboardFocus_ = reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                             reason == Qt::ShortcutFocusReason;
            update();
            break;
        }
        case QEvent::FocusOut:
            keyboardFocus_ = false;
            update();
            break;
        case QEvent::Resize:
            setGeometry(target_->rect());
            break;
        // A child added later would lie above the overlay, so it moves back to the top.
        case QEvent::ChildAdded:
        case QEvent::Show:
            raise();
            break;
        // highlighted() also depends on the target being enabled, so the overlay must repaint when
        // that changes.
        case QEvent::EnabledChange:
            update();
            break;
        default:
            break;
        }
        return false;
    }

    void paintEvent(QPaintEvent*) override {
        if (!highlighted()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QRectF box = rect();
        QPainterPath shape;
        shape.addRoundedRect(box, radius_, radius_);
        painter.fillPath(shape, Palette::at(Palette::accent(), 0.035));
        QPainterPath border;
        // A one-pixel line is centred on its path; moving the path in by half a pixel keeps the
        // line whole instead of clipping its outer half. The radius shrinks by the same amount to
        // stay parallel.
        border.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius_ - 0.5, radius_ - 0.5);
        painter.setPen(QPen(Palette::at(Palette::accent(), 0.3), 1));
        painter.drawPath(border);
    }

private:
    QWidget* target_;
    double radius_;
    bool hovered_ = false;
    bool keyboardFocus_ = false;
};

// `type` is the class name used as the style sheet selector, so it must match the field's class
// for the rules to apply.
template <class Field> Field* surfacesStyled(Field* field, const char* type) {
    field->setFont(Fonts::ui(13));
    QColor fill = Palette::at(Palette::background(), 0.6);
    QColor idle = Palette::at(Palette::line(), 0.7);
    QColor focused = Palette::at(Palette::accent(), 0.5);
    auto rgba = [](const QColor& c) {
        return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
    };
    // The focus rule changes just the border colour; with its width the same, the field does not
    // shift when focused. All values go in with one arg() call, so the %1 used in both rules is
    // filled in each.
    field->setStyleSheet(QString("%1 { color: %2; background: %3; border: 1px solid %4; border-radius: 9px; "
                                 "padding: 12px; selection-background-color: %6; }"
                                 "%1:focus { border: 1px solid %5; }")
                             .arg(type, rgba(Palette::ink()), rgba(fill), rgba(idle), rgba(focused),
                                  rgba(Palette::at(Palette::accent(), 0.35))));
    return field;
}

} // namespace

QWidget* hoverSurface(QWidget* widget, double radius) {
    // The overlay belongs to the widget, so no pointer is kept here. Call this once per widget: a
    // second call would stack a second tint on the first.
    new HoverOverlay(widget, radius);
    return widget;
}

bool isHoverHighlighted(const QWidget* widget) {
    // HoverOverlay has no Q_OBJECT, so dynamic_cast is used instead of qobject_cast. A widget
    // without an overlay gives false.
    for (auto* child : widget->children())
        if (auto* overlay = dynamic_cast<HoverOverlay*>(child)) return overlay->highlighted();
    return false;
}

QLineEdit* inputSurface(QLineEdit* field) {
    return surfacesStyled(field, "QLineEdit");
}
QPlainTextEdit* inputSurface(QPlainTextEdit* field) {
    return surfacesStyled(field, "QPlainTextEdit");
}
QTextEdit* inputSurface(QTextEdit* field) {
    return surfacesStyled(field, "QTextEdit");
}

// ---- Eyebrow and title ----

Eyebrow::Eyebrow(const QString& text, QWidget* parent) : QLabel(parent) {
    setFont(Fonts::mono(10, QFont::Medium, 1.6));
    setTextFormat(Qt::PlainText);
    setTextColor(this, Palette::muted());
    setEyebrowText(text);
}

void Eyebrow::setEyebrowText(const QString& text) {
    // Capitals are made here, so later changes of text should come through this method, not
    // setText.
    setText(text.toUpper());
}

PageTitle::PageTitle(const QString& title, std::optional<QString> eyebrow, QWidget* parent) : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);
    // With no eyebrow no label is added, so the title starts at the top without the 12-pixel gap.
    if (eyebrow) {
        eyebrow_ = new Eyebrow(*eyebrow, this);
        stack->addWidget(eyebrow_);
    }
    title_ = makeLabel(title, Fonts::ui(36, QFont::Medium, -1.4), Palette::ink(), this);
    stack->addWidget(title_);
}

// ---- Card ----

SurfaceCard::SurfaceCard(QWidget* parent) : QFrame(parent) {
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(24, 24, 24, 24);
    content_->setSpacing(12);
    // Keeps the contents at the top when the card is made taller than they need.
    content_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void SurfaceCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = rect();
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    // The start colour is translucent, so what lies behind the card shows through at its top left.
    // The corners outside the rounded shape are not painted at all.
    fill.setColorAt(0, Palette::at(Palette::elevated(), 0.75));
    fill.setColorAt(1, Palette::surface());
    QPainterPath shape;
    shape.addRoundedRect(box, 16, 16);
    painter.fillPath(shape, fill);
    QLinearGradient stroke(box.topLeft(), box.bottomRight());
    stroke.setColorAt(0, Palette::line());
    stroke.setColorAt(1, Palette::at(Palette::line(), 0.45));
    QPainterPath border;
    border.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 15.5, 15.5);
    painter.setPen(QPen(QBrush(stroke), 1));
    painter.drawPath(border);
}

// ---- Empty state ----

namespace {

class IconTile final : public QWidget {
public:
    IconTile(Symbol symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) { setFixedSize(64, 64); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(rect(), 20, 20);
        painter.fillPath(shape, Palette::at(Palette::accent(), 0.06));
        painter.setFont(Symbols::font(28));
        painter.setPen(Palette::accent());
        painter.drawText(rect(), Qt::AlignCenter, Symbols::text(symbol_));
    }

private:
    Symbol symbol_;
};

} // namespace

EmptyContent::EmptyContent(Symbol symbol, const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(50, 50, 50, 50);
    stack->setSpacing(15);
    stack->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    stack->addWidget(new IconTile(symbol, this), 0, Qt::AlignHCenter);
    auto* heading = makeLabel(title, Fonts::ui(22, QFont::Medium), Palette::ink(), this);
    heading->setAccessibleName(title);
    stack->addWidget(heading, 0, Qt::AlignHCenter);
    auto* body = new QLabel(this);
    body->setFont(Fonts::ui(13));
    setTextColor(body, Palette::muted());
    // Rich text is used for the line height, which a plain label cannot set; the detail is escaped
    // so that it still shows literally.
    body->setTextFormat(Qt::RichText);
    body->setText(QString("<div style=\"line-height: 150%\">%1</div>").arg(detail.toHtmlEscaped()));
    body->setAlignment(Qt::AlignHCenter);
    body->setWordWrap(true);
    // A fixed width gives the wrapped text one definite height, whatever the width of the page.
    body->setFixedWidth(380);
    body->setAccessibleName(detail);
    stack->addWidget(body, 0, Qt::AlignHCenter);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// ---- Divider ----

Divider::Divider(Qt::Orientation orientation, double opacity, QWidget* parent)
    : QWidget(parent), orientation_(orientation), opacity_(opacity) {
    // One pixel thick across, and free to stretch along its length.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::at(Palette::line(), opacity_));
}

// ---- Spinner ----

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent), side_(side) {
    setFixedSize(side, side);
    timer_.setInterval(80);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        // Twelve steps of 80 ms make one turn in 960 ms.
        step_ = (step_ + 1) % 12;
        update();
    });
    setAccessibleName("Working");
}

void Spinner::showEvent(QShowEvent* event) {
    // The timer runs just while the spinner is shown, so a hidden one causes no wake-ups.
    timer_.start();
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // With the origin in the centre, each spoke is the same upright line and the 30-degree turns
    // bring all twelve round the circle.
    painter.translate(QRectF(rect()).center());
    double outer = side_ / 2.0;
    // Scales with the size but never gets thinner than 1.2: a side of 18 gives 2, a side of 9
    // would give 1.
    double width = std::max(1.2, side_ / 9.0);
    for (int spoke = 0; spoke < 12; ++spoke) {
        // Steps since this spoke was the leading one; adding 12 keeps the remainder from going
        // negative. At step 2, spoke 2 has age 0 and full opacity, spoke 1 has 12/13, and spoke 3
        // has age 11 and 2/13. Dividing by 13 keeps the oldest visible.
        int age = (step_ - spoke + 12) % 12;
        painter.setPen(QPen(Palette::at(Palette::muted(), 1.0 - age / 13.0), width, Qt::SolidLine, Qt::RoundCap));
        // Ends half a line width short of the edge, leaving room for the round cap.
        painter.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer + width / 2));
        painter.rotate(30);
    }
}

} // namespace brevant::views

namespace brevant::views {

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, const QColor& color, Qt::TextElideMode mode,
                         QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color), mode_(mode) {
    setFont(font_);
    // The full text, so that assistive tools read what is cut on screen.
    setAccessibleName(text_);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text_);
    // The size hint depends on the text, so the layout has to ask for it again; a new colour needs
    // a repaint alone.
    updateGeometry();
    update();
}

void ElidedLabel::setColor(const QColor& color) {
    color_ = color;
    update();
}

QString ElidedLabel::shownText() const {
    // Cut to the present width on each call, so a resize needs no stored state to be refreshed.
    return QFontMetricsF(font_).elidedText(text_, mode_, width());
}

QSize ElidedLabel::sizeHint() const {
    QFontMetricsF metrics(font_);
    // Rounded up with a pixel to spare, so that the text is not cut at its own preferred width: an
    // advance of 72.3 gives 74.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text_))) + 1,
            static_cast<int>(std::ceil(metrics.height()))};
}

QSize ElidedLabel::minimumSizeHint() const {
    QFontMetricsF metrics(font_);
    // The label may shrink until there is room for just the ellipsis.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(QStringLiteral("…")))) + 1,
            static_cast<int>(std::ceil(metrics.height()))};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font_);
    painter.setPen(color_);
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shownText());
}

} // namespace brevant::views

namespace brevant::views {

// Soft glow or shadow behind `target`. It is a sibling, not a child, because a child would be
// clipped to the target; the target must therefore already have its parent. A negative radius
// means fully rounded ends.
Halo::Halo(QWidget* target, QColor colour, double blur, QPointF offset, double radius)
    : QWidget(target->parentWidget()), target_(target), colour_(std::move(colour)), blur_(blur), offset_(offset),
      radius_(radius) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    target_->installEventFilter(this);
    follow();
}

void Halo::setColour(QColor colour) {
    if (colour == colour_) return;
    colour_ = std::move(colour);
    update();
}

bool Halo::eventFilter(QObject*, QEvent* event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    // When the target is raised or lowered, the halo has to be put directly beneath it again.
    case QEvent::ZOrderChange:
        follow();
        break;
    default:
        break;
    }
    return false;
}

void Halo::follow() {
    // Room on each side for the blur and the larger of the two offsets: a blur of 20 with an
    // offset of (0, 8) gives 28.
    int margin = static_cast<int>(std::ceil(blur_ + std::max(std::fabs(offset_.x()), std::fabs(offset_.y()))));
    setGeometry(target_->geometry().adjusted(-margin, -margin, margin, margin));
    setVisible(target_->isVisible());
    stackUnder(target_);
}

void Halo::paintEvent(QPaintEvent*) {
    if (colour_.alphaF() <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The target's rectangle moved from the parent's coordinates into the halo's, then shifted.
    // With the margin of 28 and offset (0, 8) it starts at (28, 36).
    QRectF shape = QRectF(target_->geometry()).translated(-QPointF(geometry().topLeft())).translated(offset_);
    double corner = radius_ < 0 ? shape.height() / 2 : radius_;
    constexpr int kRings = 10;
    // Approximates a blur with ten overlapping shapes, the largest first. Each has 0.16 of the
    // colour's alpha, so an opaque colour is about 16 percent at the outer edge, where one shape
    // lies, and builds up to about 83 percent in the middle, where all ten do.
    for (int ring = kRings; ring >= 1; --ring) {
        double grow = blur_ * ring / kRings;
        QPainterPath layer;
        layer.addRoundedRect(shape.adjusted(-grow, -grow, grow, grow), corner + grow, corner + grow);
        painter.fillPath(layer, Palette::at(colour_, 1.6 / kRings));
    }
}

namespace {

// Declared ahead because the layout and widget versions call each other.
void collectTabStops(QWidget* widget, std::vector<QWidget*>& stops);

void collectTabStops(QLayout* layout, std::vector<QWidget*>& stops) {
    for (int index = 0; index < layout->count(); ++index) {
        // Items come in the layout's own order, and nested layouts are entered where they stand. A
        // spacer has neither widget nor layout and is passed over.
        QLayoutItem* item = layout->itemAt(index);
        if (QWidget* widget = item->widget())
            collectTabStops(widget, stops);
        else if (QLayout* inner = item->layout())
            collectTabStops(inner, stops);
    }
}

void collectTabStops(QWidget* widget, std::vector<QWidget*>& stops) {
    if (widget->isWindow() && !stops.empty()) return;
    // The widget goes in before its contents, so a focusable container is reached ahead of what it
    // holds.
    if (widget->focusPolicy() & Qt::TabFocus) stops.push_back(widget);
    if (auto* area = qobject_cast<QScrollArea*>(widget)) {
        // The scrolled content is not in the area's layout, so it has to be followed through
        // widget().
        if (area->widget()) collectTabStops(area->widget(), stops);
        return;
    }
    // A text field or list: its viewport is part of it.
    if (qobject_cast<QAbstractScrollArea*>(widget)) return;
    if (widget->layout()) collectTabStops(widget->layout(), stops);
}

} // namespace

void orderTabsAsRead(QWidget* root) {
    std::vector<QWidget*> stops;
    if (root->layout()) collectTabStops(root->layout(), stops);
    // Links each stop to the next, from first to last: A, B, C become (A, B) and then (B, C).
    // Starting at 1 means that an empty or single-entry list does nothing.
    for (std::size_t index = 1; index < stops.size(); ++index)
        QWidget::setTabOrder(stops[index - 1], stops[index]);
}

} // namespace brevant::views
