/*
 * Shows a connection attempt as three stacked parts: a failure box, a progress box and a notice
 * line. The constructor builds them all once; from then on sync() shows, hides and fills them from
 * the failure stored by setError() and from what the model reports. The seconds count is kept
 * apart in refreshElapsed(), which both sync() and a one-second timer call, and which starts and
 * stops that timer itself.
 */
#include "ConnectionFeedback.h"

#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace brevant::views {

namespace {

// Writes a colour in style sheet form, with the alpha as a fraction of three decimals: black at
// 0.8 becomes rgba(0,0,0,0.800).
QString connectionFeedbackRgba(const QColor& c) {
    return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

// The bar counts in whole steps, so a fraction is scaled to thousandths: 0.256 becomes step 256.
constexpr int kBarSteps = 1000;

} // namespace

ConnectionFeedback::ConnectionFeedback(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("connectionFeedback");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(20);

    // The failure: selectable text beside the alert sign.
    failure_ = new TintedBox(Palette::at(Palette::error(), 0.08), 8, this);
    auto* failureLayout = new QHBoxLayout(failure_);
    failureLayout->setContentsMargins(12, 12, 12, 12);
    failureText_ =
        new IconLabel(Symbol{"exclamationmark.circle.fill"}, {}, Fonts::ui(12), Palette::error(), failure_);
    failureText_->setWraps(true);
    failureText_->setSelectable(true);
    failureLayout->addWidget(failureText_, 1);
    stack->addWidget(failure_);

    // The running operation.
    progress_ = new TintedBox(Palette::at(Palette::accent(), 0.07), 8, this);
    progress_->setObjectName("connectionProgress");
    auto* column = new QVBoxLayout(progress_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(8);
    auto* top = new QHBoxLayout();
    top->setSpacing(8);
    busy_ = makeLabel({}, Fonts::ui(12, QFont::Medium), Palette::ink(), progress_);
    busy_->setWordWrap(true);
    top->addWidget(busy_, 1);
    elapsed_ = makeLabel({}, Fonts::monospacedDigits(10), Palette::muted(), progress_);
    top->addWidget(elapsed_, 0, Qt::AlignRight | Qt::AlignVCenter);
    column->addLayout(top);
    bar_ = new QProgressBar(progress_);
    bar_->setRange(0, kBarSteps);
    bar_->setTextVisible(false);
    bar_->setFixedHeight(6);
    bar_->setAccessibleName("Import progress");
    bar_->setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                                "QProgressBar::chunk { background: %2; border-radius: 3px; }")
                            .arg(connectionFeedbackRgba(Palette::at(Palette::line(), 0.8)),
                                 connectionFeedbackRgba(Palette::accent())));
    column->addWidget(bar_);
    waiting_ = new QWidget(progress_);
    auto* waitingRow = new QHBoxLayout(waiting_);
    waitingRow->setContentsMargins(0, 0, 0, 0);
    waitingRow->setSpacing(8);
    waitingRow->addWidget(new Spinner(12, waiting_));
    waitingRow->addWidget(
        makeLabel("You can stop this attempt at any time.", Fonts::ui(10), Palette::muted(), waiting_), 1);
    column->addWidget(waiting_);
    stack->addWidget(progress_);

    // The outcome.
    notice_ = makeLabel({}, Fonts::ui(12), Palette::muted(), this);
    notice_->setWordWrap(true);
    notice_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(notice_);

    // The timer is set up here but not started; refreshElapsed() does that once an operation with
    // a start time is running.
    tick_.setInterval(1000);
    QObject::connect(&tick_, &QTimer::timeout, this, [this] { refreshElapsed(); });
    // Hides the parts that have nothing to show yet, and picks up an operation that is already
    // running when the widget is made.
    sync(Aspect::operation | Aspect::banner);
}

// An unchanged failure returns early without a refresh, so a caller that also wants the progress
// brought up to date calls sync() itself, as AccountEditor::sync does.
void ConnectionFeedback::setError(std::optional<std::string> error) {
    if (error == error_) return;
    error_ = std::move(error);
    sync(Aspect::banner);
}

long long ConnectionFeedback::elapsedSeconds(Date start, Date now) {
    // Rounds down, so 12.9 seconds read as 12. A clock that was set back gives a negative number,
    // which the next line turns into 0.
    double seconds = std::floor(now.seconds - start.seconds);
    return seconds > 0 ? static_cast<long long>(seconds) : 0;
}

void ConnectionFeedback::refreshElapsed() {
    const auto& started = model_.operationStartedAt();
    bool counting = model_.busy() && started;
    elapsed_->setVisible(counting);
    if (!counting) {
        tick_.stop();
        return;
    }
    elapsed_->setText(QString::number(elapsedSeconds(*started, model_.clock().now())) + "s elapsed");
    // Starting a running timer would begin its second anew, so frequent syncs could hold the count
    // back.
    if (!tick_.isActive()) tick_.start();
}

void ConnectionFeedback::sync(Aspects) {
    // Failure.
    failure_->setVisible(error_.has_value());
    if (error_) {
        QString text = QString::fromStdString(*error_);
        failureText_->set(Symbol{"exclamationmark.circle.fill"}, text, Palette::error());
        failureText_->setAccessibleName("Connection failed: " + text);
        failureText_->textLabel()->setAccessibleName("Connection failed: " + text);
    }

    // Activity, else the outcome.
    const auto& busy = model_.busy();
    progress_->setVisible(busy.has_value());
    if (busy) {
        busy_->setText(QString::fromStdString(*busy));
        std::optional<double> fraction;
        // Without a progress report the fraction stays empty, and the spinner row takes the bar's
        // place.
        if (const auto& progress = model_.mailProgress()) fraction = progress->fraction();
        bar_->setVisible(fraction.has_value());
        waiting_->setVisible(!fraction.has_value());
        // QProgressBar ignores a value outside its range, so the fraction is clamped first: 1.2
        // shows as 1000, a full bar.
        if (fraction)
            bar_->setValue(static_cast<int>(std::lround(std::clamp(*fraction, 0.0, 1.0) * kBarSteps)));
    }
    refreshElapsed();
    // A notice waits behind both a failure and a running operation, while those two can be visible
    // together.
    bool showNotice = !busy && !error_ && model_.notice();
    notice_->setVisible(showNotice);
    if (showNotice) notice_->setText(QString::fromStdString(*model_.notice()));
    // With all parts hidden the widget hides too, so the layout around it leaves no gap.
    setVisible(error_ || busy || showNotice);
}

} // namespace brevant::views
