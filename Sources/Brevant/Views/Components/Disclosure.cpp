/*
 * Stacks a clickable header row over a content widget and shows or hides the content with the
 * expanded flag. A click only emits the wish for the opposite state; the flag, the content, the
 * accessible description and the chevron change together in `setExpanded`. The content switches at
 * once, while the chevron may turn gradually.
 */
#include "Disclosure.h"

#include "Buttons.h"
#include "Palette.h"

#include <QHBoxLayout>
#include <QPainter>

namespace brevant::views {

namespace {

// The header: a plain button whose whole row, empty space included, clicks.
class HeaderButton final : public QAbstractButton {
public:
    explicit HeaderButton(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        // Reached with Tab, not taken by a click, like the app's other plain buttons.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The vertical policy is Fixed, so this hint, taken from the chevron and label, sets the row's
    // height.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!showsFocusRing(this)) return;
        QPainter painter(this);
        drawFocusRing(painter, rect());
    }
};

} // namespace

DisclosureSection::DisclosureSection(QWidget* label, QWidget* content, bool expanded, QWidget* parent)
    : QWidget(parent), content_(content), expanded_(expanded) {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    header_ = new HeaderButton(this);
    auto* row = new QHBoxLayout(header_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    chevron_ = new SymbolView(Symbol{"chevron.right"}, 11, Palette::muted(), header_);
    row->addWidget(chevron_, 0, Qt::AlignVCenter);
    label->setParent(header_);
    // Lets clicks on the label fall through to the header button beneath it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label, 0, Qt::AlignVCenter);
    row->addStretch(1);
    stack->addWidget(header_);
    content_->setParent(this);
    stack->addWidget(content_);
    // Comes after `setParent`, which hides the widget it moves.
    content_->setVisible(expanded_);
    chevron_->setRotation(expanded_ ? 90 : 0);
    header_->setAccessibleDescription(expanded_ ? "Expanded" : "Collapsed");
    turn_.setDuration(150);
    turn_.setEasingCurve(QEasingCurve::InOutQuad);
    QObject::connect(&turn_, &QVariantAnimation::valueChanged, this,
                     [this](const QVariant& value) { chevron_->setRotation(value.toDouble()); });
    // `expanded_` stays as it is here, so a second click before the owner answers asks for the
    // same state again.
    QObject::connect(header_, &QAbstractButton::clicked, this, [this] { Q_EMIT toggled(!expanded_); });
}

void DisclosureSection::setExpanded(bool expanded, bool animated) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    header_->setAccessibleDescription(expanded_ ? "Expanded" : "Collapsed");
    content_->setVisible(expanded_);
    // Stopped in both cases, or a turn still running would overwrite the angle set directly below.
    turn_.stop();
    double target = expanded_ ? 90 : 0;
    if (animated) {
        // Starts from the angle reached so far: a section closed when its chevron is at 40 degrees
        // turns from 40 to 0, without a jump.
        turn_.setStartValue(chevron_->rotation());
        turn_.setEndValue(target);
        turn_.start();
    } else {
        chevron_->setRotation(target);
    }
}

} // namespace brevant::views
