/*
 * Shows the model's current alert as a card that slides in, bounces and slides out. `sync` is the
 * way in: it copies the alert to `alert_`, has `present` fill the labels and buttons, and starts
 * the animations. These write only `arrival_` and `bounce_`, and `place` turns both, with the last
 * `area_`, into the widget's geometry. Dismissing goes through the model, so the card leaves only
 * when a later `sync` finds no alert.
 */
#include "CodeToast.h"

#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Links.h"
#include "Components/Palette.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace brevant::views {

namespace {

// The shadow is painted inside the widget, so this must cover its furthest reach: 8 down plus a
// spread of 18 makes 26. A smaller value would cut off the lower edge.
constexpr int kShadow = 26;    // room around the card for its shadow
constexpr int kTop = 18;       // the card's distance from the top
constexpr int kMaxWidth = 560; // the card's widest

// Empty when the link has no host part, as with a mailto link; `present` then falls back to the
// whole link.
QString hostOf(const std::string& link) {
    return QUrl(QString::fromStdString(link)).host();
}

// A meeting takes precedence over `kind`, which is consulted only for alerts without one.
QString titleOf(const CodeAlert& alert) {
    if (alert.meeting) return "Meeting at " + DateFormats::shortTime(alert.meeting->start);
    if (alert.kind == ResetLink::Kind::verify) return "Verification link";
    if (alert.kind == ResetLink::Kind::reset) return "Password reset";
    return "Sign-in code";
}

// Turns "4071" into "4 0 7 1", so that a screen reader speaks single characters instead of one
// number. Only the accessible name uses it; the visible code stays unspaced for selecting.
QString spaced(const QString& code) {
    QStringList characters;
    for (QChar c : code)
        characters << QString(c);
    return characters.join(' ');
}

} // namespace

// Starting from the model's present count keeps bounces raised before the card existed from being
// replayed.
CodeToast::CodeToast(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), bounceSeen_(model.toastBounce()) {
    setObjectName("codeToast");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kShadow + 20, kShadow + 14, kShadow + 20, kShadow + 14);
    row->setSpacing(18);
    icon_ = new SymbolView(Symbol{"key.fill"}, 18, Palette::accent(), this);
    row->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    title_ = new ElidedLabel({}, Fonts::ui(11, QFont::Medium), Palette::muted(), Qt::ElideRight, this);
    // With an ignored width the text cannot widen the card: the label takes the room left over and
    // elides what does not fit.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(title_);
    code_ = makeLabel({}, Fonts::mono(30, QFont::DemiBold, 4), Palette::ink(), this);
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(code_);
    link_ = new ElidedLabel({}, Fonts::ui(18, QFont::DemiBold), Palette::ink(), Qt::ElideMiddle, this);
    link_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    column->addWidget(link_);
    row->addLayout(column, 1);
    open_ = new PrimaryButton("Open", this);
    open_->setAccessibleName("Open");
    row->addWidget(open_, 0, Qt::AlignVCenter);
    copy_ = new QuietButton("Copy", this);
    row->addWidget(copy_, 0, Qt::AlignVCenter);
    view_ = new QuietButton("View", this);
    view_->setAccessibleName("View");
    row->addWidget(view_, 0, Qt::AlignVCenter);
    dismiss_ = new PlainButton(Symbol{"xmark"}, {}, Fonts::ui(12), Palette::muted(), this);
    dismiss_->setSymbolPixels(14);
    row->addWidget(dismiss_, 0, Qt::AlignVCenter);

    QObject::connect(open_, &QPushButton::clicked, this, [this] {
        if (!alert_ || !alert_->link) return;
        Links::open(model_, QString::fromStdString(*alert_->link));
        model_.dismissCode();
    });
    QObject::connect(copy_, &QPushButton::clicked, this, [this] {
        if (!alert_) return;
        model_.copyCode(*alert_);
        copied_ = true;
        showCopied();
    });
    // The shortcut belongs to the parent, so it can outlive the card. Using `copy_` as the
    // connection's context ends the connection along with the button.
    auto* copyShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), parent ? parent : this);
    copyShortcut->setContext(Qt::WindowShortcut);
    QObject::connect(copyShortcut, &QShortcut::activated, copy_, [this] {
        // While the card slides out it is still visible but `alert_` is already empty, so the keys
        // copy nothing.
        if (isVisible() && alert_) copy_->click();
    });
    QObject::connect(view_, &QPushButton::clicked, this, [this] {
        if (alert_) model_.setSource(alert_->message);
    });
    QObject::connect(dismiss_, &QAbstractButton::clicked, this, [this] { model_.dismissCode(); });

    fade_ = new QGraphicsOpacityEffect(this);
    fade_->setOpacity(0);
    setGraphicsEffect(fade_);
    // Arrival and removal: a move from the top with a fade, springing without overshoot.
    arriving_.setDuration(350);
    arriving_.setEasingCurve(QEasingCurve::OutCubic);
    QObject::connect(&arriving_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        arrival_ = value.toDouble();
        fade_->setOpacity(arrival_);
        place(area_);
    });
    // Both directions share this animation. An empty `alert_` tells that the removal has ended;
    // after an arrival the card stays up.
    QObject::connect(&arriving_, &QVariantAnimation::finished, this, [this] {
        if (!alert_) hide();
    });
    // The bounce: up 16 and back, three times in 0.9 seconds.
    bouncing_.setDuration(900);
    bouncing_.setStartValue(0.0);
    // Each pair is a time in seconds and an offset in pixels. Dividing by 0.9 gives the
    // animation's 0 to 1 scale: 0.14 becomes about 0.156, and the last key lands on 1 and so
    // serves as the end value.
    const double keys[][2] = {{0.14, -16}, {0.30, 0}, {0.44, -16}, {0.60, 0}, {0.74, -16}, {0.90, 0}};
    for (auto [at, value] : keys)
        bouncing_.setKeyValueAt(at / 0.9, value);
    QObject::connect(&bouncing_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        bounce_ = value.toDouble();
        place(area_);
    });
    hide();
}

void CodeToast::sync(Aspects aspects) {
    if (!aspects.testFlag(Aspect::toast) && aspects != kAllAspects) return;
    const auto& alert = model_.oneTimeCode();
    if (alert) {
        // Only a different alert in an open card takes back the "Copied" label; a repeated `sync`
        // with the same alert keeps it.
        bool changed = alert_.has_value() && !(*alert_ == *alert);
        if (changed) copied_ = false;
        // Must be read before `present`, which fills `alert_`. It is also true while an earlier
        // card is still sliding out.
        bool arriving = !alert_.has_value();
        present(*alert);
        if (arriving) {
            copied_ = false;
            // `present` has already labelled the button, but with the `copied_` left from the
            // previous card, so the label is set again.
            showCopied();
            QWidget::show();
            raise();
            arriving_.stop();
            // Starting from the current value lets a card caught halfway out turn round without a
            // jump.
            arriving_.setStartValue(arrival_);
            arriving_.setEndValue(1.0);
            arriving_.start();
        }
    } else if (alert_) {
        // Emptied before the animation runs, because its finished handler hides the card only when
        // there is no alert. The labels keep their text during the slide.
        alert_.reset();
        arriving_.stop();
        arriving_.setStartValue(arrival_);
        arriving_.setEndValue(0.0);
        arriving_.start();
    }
    if (model_.toastBounce() != bounceSeen_) {
        // Noted even when no card is up, so that a missed bounce does not play on the next one.
        bounceSeen_ = model_.toastBounce();
        if (alert_) {
            bouncing_.stop();
            bouncing_.start();
        }
    }
}

void CodeToast::present(const CodeAlert& alert) {
    alert_ = alert;
    bool hasLink = alert.link.has_value();
    icon_->setSymbol(alert.meeting ? Symbol{"video.fill"} : hasLink ? Symbol{"lock.rotation"} : Symbol{"key.fill"});
    QString sender = QString::fromStdString(alert.message.senderName.empty() ? alert.message.sender
                                                                              : alert.message.senderName);
    title_->setText(titleOf(alert) + " · " + sender);
    code_->setVisible(alert.code.has_value());
    // A code wins the large line over a link. An alert with both shows the code and still offers
    // Open; one with neither shows just the title line.
    link_->setVisible(!alert.code && hasLink);
    if (alert.code) {
        QString code = QString::fromStdString(*alert.code);
        code_->setText(code);
        code_->setAccessibleName("Code " + spaced(code));
    } else if (hasLink) {
        QString address = QString::fromStdString(*alert.link);
        QString host = hostOf(*alert.link);
        link_->setText(host.isEmpty() ? address : host);
        link_->setToolTip(address);
        link_->setAccessibleName("Link to " + (host.isEmpty() ? QString("a website") : host));
    }
    open_->setVisible(hasLink);
    dismiss_->setAccessibleName(hasLink ? "Dismiss link" : "Dismiss code");
    showCopied();
    place(area_);
}

void CodeToast::showCopied() {
    bool hasLink = alert_ && alert_->link;
    bool hasCode = alert_ && alert_->code;
    QString label = copied_ ? "Copied" : hasLink ? "Copy link" : "Copy";
    copy_->setText(label);
    // Read out, the button says what it puts on the clipboard.
    copy_->setAccessibleName(copied_ ? label : hasCode ? "Copy code" : label);
    copy_->updateGeometry();
}

// Also called on every animation step with the stored area, so it must give the same result for
// the same state.
void CodeToast::place(const QRect& area) {
    area_ = area;
    if (area.isEmpty()) return;
    // The card keeps 24 free on each side until it reaches its widest. An area 1000 wide gives 560
    // + 52 = 612, placed at x = 194, so the card itself starts at 220.
    int width = std::min(kMaxWidth, area.width() - 2 * 24) + 2 * kShadow;
    // Texts and visibility may just have changed; without this the height could come from the old
    // layout.
    layout()->activate();
    int height = layout()->heightForWidth(width) > 0 ? layout()->heightForWidth(width) : sizeHint().height();
    int cardHeight = height - 2 * kShadow;
    // In place, y is 18 - 26 = -8, which puts the card's top at 18. With `arrival_` 0 and a card
    // 100 high, y is -126: the card spans -100 to 0, just above the area.
    double y = kTop - kShadow + bounce_ - (1 - arrival_) * (cardHeight + kTop);
    setGeometry(area.x() + (area.width() - width) / 2, area.y() + static_cast<int>(std::lround(y)), width, height);
}

void CodeToast::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF card = QRectF(rect()).adjusted(kShadow, kShadow, -kShadow, -kShadow);
    // The shadow: black at 25 %, radius 18, 8 down.
    constexpr int kRings = 9;
    // Nine faint layers, widest first, pile up towards the card: the outermost grows by 18, the
    // innermost by 2, so the edge fades out softly.
    for (int ring = kRings; ring >= 1; --ring) {
        double grow = 18.0 * ring / kRings;
        QPainterPath shadow;
        shadow.addRoundedRect(card.translated(0, 8).adjusted(-grow, -grow, grow, grow), 14 + grow, 14 + grow);
        painter.fillPath(shadow, QColor::fromRgbF(0, 0, 0, 0.25f / kRings));
    }
    QPainterPath shape;
    shape.addRoundedRect(card, 14, 14);
    painter.fillPath(shape, Palette::surface());
    QPainterPath border;
    // Half the pen's width is taken off the box and the radius, so the stroke's outer edge meets
    // the card's edge.
    border.addRoundedRect(card.adjusted(0.75, 0.75, -0.75, -0.75), 13.25, 13.25);
    painter.setPen(QPen(Palette::at(Palette::accent(), 0.6), 1.5));
    painter.drawPath(border);
}

} // namespace brevant::views
