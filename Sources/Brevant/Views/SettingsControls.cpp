/*
 * Builds and paints the small form controls: custom-drawn switches, check boxes and segments, a
 * combo box over 64-bit values, and factories for styled fields, labels and captions. User input
 * travels through a button's clicked signal, which setChecked does not raise, into flipped or
 * chosen. The setters meant for code block signals or, in the pop-up, raise a flag that mutes its
 * handler. Switches, check boxes and segments ask Palette for colours at each paint, while labels
 * and line edits receive theirs when built or set. Child widgets belong to their Qt parents, so
 * the raw pointers kept as fields own nothing.
 */
#include "SettingsControls.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>

namespace brevant::views {

namespace {

constexpr double kDisabledOpacity = 0.4;

// Writes a colour in style sheet syntax with its alpha as a fixed three-decimal fraction: an alpha
// of 0.6 ends in "0.600)". Printing alpha explicitly keeps translucent fills translucent.
QString rgba(const QColor& c) {
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// One segment of a segmented picker.
class Segment final : public QAbstractButton {
public:
    Segment(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setAccessibleName(text);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFont(Fonts::ui(12, QFont::Medium));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The text plus 12 pixels on each side. The row gives every segment the same stretch, so this
    // sets the least comfortable width rather than the final one.
    QSize sizeHint() const override {
        QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 24, 24};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1 : kDisabledOpacity);
        QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
        // Only the checked segment gets a raised shape. An unchecked one paints just its text, so
        // the track shows through behind it.
        if (isChecked()) {
            QPainterPath shape;
            shape.addRoundedRect(box, 6, 6);
            painter.fillPath(shape, Palette::elevated());
            painter.setPen(QPen(Palette::at(Palette::accent(), 0.45), 1));
            painter.drawPath(shape);
        }
        painter.setFont(font());
        painter.setPen(isChecked() ? Palette::ink() : Palette::muted());
        painter.drawText(box, Qt::AlignCenter, text());
        if (showsFocusRing(this)) {
            painter.setPen(QPen(Palette::at(Palette::accent(), 0.6), 1));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        }
    }
};

// The track behind the segments.
class Track final : public QWidget {
public:
    explicit Track(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setOpacity(isEnabled() ? 1 : kDisabledOpacity);
        QPainterPath shape;
        // The half-pixel inset puts the centre of the 1-pixel pen on pixel centres, so the border
        // stays crisp and is not clipped at the widget's edge.
        shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        painter.fillPath(shape, Palette::at(Palette::background(), 0.6));
        painter.setPen(QPen(Palette::line(), 1));
        painter.drawPath(shape);
    }
};

} // namespace

// ---- ToggleSwitch ----

ToggleSwitch::ToggleSwitch(const QString& label, QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setAccessibleName(label);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // clicked arrives after the button has changed state, so `on` is the new value. Mouse,
    // keyboard and click() all come this way, setChecked does not.
    QObject::connect(this, &QAbstractButton::clicked, this, [this](bool on) { Q_EMIT flipped(on); });
}

void ToggleSwitch::setOn(bool on) {
    if (isChecked() == on) return;
    // setChecked would raise toggled, and the blocker silences that for outside listeners as well.
    // flipped hangs on clicked and would stay quiet anyway.
    QSignalBlocker quiet(this);
    setChecked(on);
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1 : kDisabledOpacity);
    QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    double radius = track.height() / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(isChecked() ? Palette::accent() : Palette::line());
    painter.drawRoundedRect(track, radius, radius);
    double knob = track.height() - 4;
    // The knob keeps 2 pixels from the track on every side. At 32 by 18 the track is 30 by 16 from
    // (1, 1), the knob is 12 wide, and x is 3 when off and 31 - 2 - 12 = 17 when on.
    double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setBrush(isChecked() ? Palette::background() : Palette::ink());
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
    if (showsFocusRing(this)) {
        painter.setPen(QPen(Palette::at(Palette::accent(), 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

SwitchRow::SwitchRow(const QString& label, QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    auto* text = paragraph(label, Fonts::ui(13), Palette::ink(), 0, this);
    // paragraph() names the label after its text. The name is dropped here because the switch
    // already carries the same one.
    text->setAccessibleName({});
    row->addWidget(text, 1, Qt::AlignVCenter);
    toggle_ = new ToggleSwitch(label, this);
    row->addWidget(toggle_, 0, Qt::AlignVCenter);
}

void SwitchRow::mouseReleaseEvent(QMouseEvent* event) {
    // The label ignores mouse events, so a release over it reaches the row, while the switch
    // handles its own clicks and is not flipped twice. A release outside the row cancels. click()
    // takes the same route as a direct click, so flipped is emitted.
    if (event->button() == Qt::LeftButton && toggle_->isEnabled() && rect().contains(event->pos()))
        toggle_->click();
    QWidget::mouseReleaseEvent(event);
}

// ---- CheckBox ----

CheckBox::CheckBox(const QString& text, const QFont& font, QWidget* parent)
    : QAbstractButton(parent), font_(font) {
    setText(text);
    setAccessibleName(text);
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    QObject::connect(this, &QAbstractButton::clicked, this, [this](bool on) { Q_EMIT flipped(on); });
}

void CheckBox::setOn(bool on) {
    if (isChecked() == on) return;
    // Keeps toggled from reaching listeners when the value comes from code, as in
    // ToggleSwitch::setOn.
    QSignalBlocker quiet(this);
    setChecked(on);
    update();
}

QSize CheckBox::sizeHint() const {
    QFontMetrics metrics(font_);
    // 14 for the box, 7 for the gap, then the text and 2 spare pixels. paintEvent starts the text
    // at 21 = 14 + 7, so the two must change together.
    return {14 + 7 + metrics.horizontalAdvance(text()) + 2, std::max(16, metrics.height() + 2)};
}

void paintCheckBox(QPainter& painter, const QRectF& box, bool on, const QColor& edge) {
    QPainterPath shape;
    shape.addRoundedRect(box, 4, 4);
    if (on) {
        painter.fillPath(shape, Palette::accent());
        QPen tick(Palette::background(), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        painter.setPen(tick);
        // The three corners of the tick are offsets measured for a 13 by 13 box and do not scale.
        // With the box at (0.5, 1.5) they are (3.7, 8.2), (6.1, 11.1) and (10.5, 5.1).
        QPointF a(box.left() + 3.2, box.center().y() + 0.2);
        QPointF b(box.left() + 5.6, box.bottom() - 3.4);
        QPointF c(box.right() - 3, box.top() + 3.6);
        painter.drawPolyline(QPolygonF({a, b, c}));
    } else {
        painter.fillPath(shape, Palette::at(Palette::background(), 0.6));
        painter.setPen(QPen(edge, 1));
        painter.drawPath(shape);
    }
}

void CheckBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1 : kDisabledOpacity);
    // Centres the box vertically and shifts it by half a pixel so its 1-pixel edge is sharp. At a
    // height of 16 the top is (16 - 14) / 2 + 0.5 = 1.5.
    QRectF box(0.5, (height() - 14) / 2.0 + 0.5, 13, 13);
    paintCheckBox(painter, box, isChecked(),
                  showsFocusRing(this) ? Palette::at(Palette::accent(), 0.7) : Palette::muted());
    painter.setFont(font_);
    painter.setPen(Palette::ink());
    painter.drawText(QRectF(21, 0, width() - 21, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    if (showsFocusRing(this) && isChecked()) {
        // A ticked box has no border to light up: the focus rings the whole line.
        drawFocusRing(painter, rect());
    }
}

// ---- SegmentedPicker ----

SegmentedPicker::SegmentedPicker(const QString& title, const QStringList& choices, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(title);
    auto* frame = new QHBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    auto* track = new Track(this);
    frame->addWidget(track);
    auto* row = new QHBoxLayout(track);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    for (int index = 0; index < choices.size(); ++index) {
        auto* segment = new Segment(choices[index], track);
        segments_.push_back(segment);
        row->addWidget(segment, 1);
        // A click has already toggled the checkable segment, so clicking the chosen one unchecks
        // it. setCurrent() checks it again, and nothing is emitted because the index is the same.
        // The comparison has to come first, since setCurrent() overwrites current_.
        QObject::connect(segment, &QAbstractButton::clicked, this, [this, index] {
            bool changed = index != current_;
            setCurrent(index);
            if (changed) Q_EMIT chosen(index);
        });
    }
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Makes exactly the segment at `index` checked, which is what keeps the choice exclusive. An index
// that matches no segment, such as -1, leaves all of them unchecked but is still stored. chosen is
// not emitted here.
void SegmentedPicker::setCurrent(int index) {
    current_ = index;
    for (std::size_t each = 0; each < segments_.size(); ++each) {
        QSignalBlocker quiet(segments_[each]);
        segments_[each]->setChecked(static_cast<int>(each) == index);
        segments_[each]->update();
    }
}

// ---- PopupPicker ----

PopupPicker::PopupPicker(const QString& title, std::vector<std::pair<qint64, QString>> choices,
                         QWidget* parent)
    : QComboBox(parent), choices_(std::move(choices)) {
    setAccessibleName(title);
    setFont(Fonts::ui(12));
    for (const auto& [value, label] : choices_)
        addItem(label, QVariant::fromValue(value));
    // Adding the first item to an empty combo box selects it, so the selection is cleared again.
    // This happens before the connection below, so building the picker emits nothing.
    setCurrentIndex(-1);
    setCursor(Qt::PointingHandCursor);
    QObject::connect(this, &QComboBox::currentIndexChanged, this, [this](int index) {
        // `showing_` marks a change made by showValue(). The range check covers -1, the state with
        // no selection, before the index is used on choices_. Item positions match choices_ only
        // while no items are added or removed elsewhere.
        if (showing_ || index < 0 || index >= static_cast<int>(choices_.size())) return;
        Q_EMIT picked(choices_[static_cast<std::size_t>(index)].first);
    });
}

void PopupPicker::showValue(qint64 value) {
    // Stays -1 for an unknown value, which clears the selection. There is no early exit, so among
    // equal values the last one wins.
    int index = -1;
    for (std::size_t each = 0; each < choices_.size(); ++each)
        if (choices_[each].first == value) index = static_cast<int>(each);
    if (index == currentIndex()) return;
    // A flag rather than a signal blocker: other listeners of currentIndexChanged still hear the
    // change, and only picked is held back.
    showing_ = true;
    setCurrentIndex(index);
    showing_ = false;
}

// Empty while nothing is selected, including after showValue() was given a value that is not among
// the choices.
std::optional<qint64> PopupPicker::value() const {
    int index = currentIndex();
    if (index < 0 || index >= static_cast<int>(choices_.size())) return std::nullopt;
    return choices_[static_cast<std::size_t>(index)].first;
}

// ---- Fields and texts ----

QLineEdit* formField(const QString& accessibleName, const QString& placeholder, bool secure,
                     QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setAccessibleName(accessibleName);
    field->setPlaceholderText(placeholder);
    field->setFont(Fonts::ui(12));
    // The colours are baked into the sheet as text when the field is built, so a later palette
    // change does not reach an existing field. The markers are matched by number, not by their
    // order in the string: %5 stands before %4.
    field->setStyleSheet(
        QString("QLineEdit { color: %1; background: %2; border: 1px solid %3; border-radius: 7px; "
                "padding: 5px 8px; selection-background-color: %5; }"
                "QLineEdit:focus { border: 1px solid %4; }"
                "QLineEdit:disabled { color: %6; }")
            .arg(rgba(Palette::ink()), rgba(Palette::at(Palette::background(), 0.6)),
                 rgba(Palette::at(Palette::line(), 0.9)), rgba(Palette::at(Palette::accent(), 0.6)),
                 rgba(Palette::at(Palette::accent(), 0.35)), rgba(Palette::muted())));
    if (secure) {
        field->setEchoMode(QLineEdit::Password);
        // Tells input methods that the text is hidden and sensitive, and asks for no prediction or
        // automatic capitals, which would get in the way of typing an exact secret.
        field->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                   Qt::ImhNoAutoUppercase);
        field->setContextMenuPolicy(Qt::NoContextMenu);
    }
    return field;
}

void showText(QLineEdit* field, const QString& text) {
    // A value skipped because of focus is not kept for later; it appears only if this is called
    // again after the focus has left. Skipping equal text also leaves the cursor and undo history
    // alone.
    if (field->text() == text || field->hasFocus()) return;
    field->setText(text);
}

QLabel* paragraph(const QString& text, const QFont& font, const QColor& color, double lineSpacing,
                  QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setFont(font);
    setTextColor(label, color);
    label->setWordWrap(true);
    label->setAccessibleName(text);
    if (lineSpacing > 0) {
        double natural = QFontMetricsF(font).lineSpacing();
        // Turns extra pixels into the percentage that rich text expects. With a natural spacing of
        // 16 and 4 extra, (16 + 4) / 16 * 100 gives 125.
        int percent = static_cast<int>(std::lround((natural + lineSpacing) / natural * 100));
        label->setTextFormat(Qt::RichText);
        // The text becomes part of markup here, so it is escaped: a "<" in it is shown as a
        // character instead of starting a tag.
        label->setText(
            QString("<div style=\"line-height: %1%\">%2</div>").arg(percent).arg(text.toHtmlEscaped()));
    } else {
        // Without a fixed format QLabel guesses, and text that looks like markup would be rendered
        // as such.
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
    }
    // Its height follows the width it is given (a wrapped label's own size
    // hint is measured at a narrower width and would leave gaps).
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

IconLabel::IconLabel(Symbol symbol, const QString& text, const QFont& font, const QColor& color,
                     QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    // QFontInfo reports the pixel size even when a font was set in points. The icon is 15 percent
    // larger than the type: 20-pixel text gets a 23-pixel icon.
    icon_ = new SymbolView(symbol, QFontInfo(font).pixelSize() * 1.15, color, this);
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = makeLabel(text, font, color, this);
    row->addWidget(text_, 1, Qt::AlignTop);
    setAccessibleName(text);
}

// Replaces icon, colour and text together and renames the widget, so that the accessible name does
// not go stale. The font and icon size stay as built.
void IconLabel::set(Symbol symbol, const QString& text, const QColor& color) {
    icon_->setSymbol(symbol);
    icon_->setColor(color);
    setTextColor(text_, color);
    text_->setText(text);
    setAccessibleName(text);
}

void IconLabel::setWraps(bool wraps) {
    text_->setWordWrap(wraps);
}

void IconLabel::setSelectable(bool selectable) {
    text_->setTextInteractionFlags(selectable ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                              : Qt::NoTextInteraction);
    if (selectable) text_->setCursor(Qt::IBeamCursor);
}

TintedBox::TintedBox(QColor fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(std::move(fill)), radius_(radius) {}

void TintedBox::setFill(QColor fill) {
    fill_ = std::move(fill);
    update();
}

void TintedBox::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = rect();
    // Any negative radius means half the current height, worked out at each paint so that the ends
    // stay round after a resize: 24 high gives 12.
    double radius = radius_ < 0 ? box.height() / 2 : radius_;
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);
    painter.fillPath(shape, fill_);
}

QWidget* captioned(const QString& caption, QWidget* control, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    stack->addWidget(makeLabel(caption, Fonts::ui(11), Palette::muted(), column));
    // The column takes over the control, wherever it was before, and deletes it with itself.
    control->setParent(column);
    stack->addWidget(control);
    return column;
}

QWidget* sectionTitle(Symbol symbol, const QString& title, QWidget* parent) {
    auto* heading = new IconLabel(symbol, title, Fonts::ui(20, QFont::Medium), Palette::ink(), parent);
    heading->icon()->setColor(Palette::ink());
    return heading;
}

void noAutoDefault(QWidget* root) {
    // Searches all depths but finds only the buttons that exist now, so it has to run after the
    // window is built. The button already marked as default keeps that mark.
    for (QPushButton* button : root->findChildren<QPushButton*>()) {
        button->setAutoDefault(false);
        if (!button->isDefault()) button->setDefault(false);
    }
}

} // namespace brevant::views
