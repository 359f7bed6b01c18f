/*
 * Shows the week's AI token use against the weekly limit and lets the user change that limit and
 * the Codex plan pause. A pick is written to the preferences and saved; the view itself is
 * refilled by sync(), which listens to the model's changed signal and works the week out from the
 * stored usage. Static helpers turn numbers into the texts shown. Reading the plan is a separate
 * cancellable task that runs only while the meter is visible, at most once per provider until the
 * meter is hidden.
 */
#include "UsageMeterView.h"

#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace brevant::views {

namespace {

const QString kClaudeNote =
    "Claude doesn’t share plan usage with other apps, so this weekly limit is the safeguard.";

QString figureOf(std::int64_t tokens) {
    return QString::fromStdString(UsageMeter::format(tokens));
}

// The rich text of a paragraph with `extra` pixels between its lines.
QString usageMeterViewSpaced(const QString& text, const QFont& font, double extra) {
    // Rich text takes its line height as a percentage, so the extra pixels are converted: a
    // natural spacing of 15 with 3 extra gives 18 / 15, or 120%. The text is escaped because it
    // becomes HTML, and it is inserted last so that a percent marker inside it is not taken for a
    // placeholder.
    double natural = QFontMetricsF(font).lineSpacing();
    int percent = static_cast<int>(std::lround((natural + extra) / natural * 100));
    return QString("<div style=\"line-height: %1%\">%2</div>").arg(percent).arg(text.toHtmlEscaped());
}

void usageMeterViewSetPlain(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
    label->setAccessibleName(text);
}

// cached × 100 ÷ tokens, rounded toward zero, without overflowing.
std::int64_t cacheShare(std::int64_t cached, std::int64_t tokens) {
    if (tokens <= 0) return 0;
    constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // Up to this bound the product fits in 64 bits and integer division truncates: 300 cached of
    // 1,200 tokens gives 25. Larger counts go through floating point, capped at the largest
    // integer so that the conversion back stays in range.
    if (cached <= most / 100) return cached * 100 / tokens;
    long double share = static_cast<long double>(cached) * 100 / static_cast<long double>(tokens);
    return share >= static_cast<long double>(most) ? most : static_cast<std::int64_t>(share);
}

// A free coroutine that takes the model as a parameter: the pointer is copied into the coroutine's
// frame and does not depend on the lambda that started it.
QCoro::Task<void> readPlanOf(AppModel* model) {
    co_await model->refreshPlan(true);
}

} // namespace

// ---- The bar ----

UsageBar::UsageBar(QWidget* parent) : QWidget(parent), tint_(Palette::accent()) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(6);
    setAccessibleName("AI usage this week");
}

void UsageBar::set(double fraction, QColor tint) {
    // Syncs come often, so an unchanged bar is not repainted.
    if (fraction == fraction_ && tint == tint_) return;
    fraction_ = fraction;
    tint_ = tint;
    update();
}

void UsageBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF track = QRectF(rect());
    double radius = track.height() / 2;
    QPainterPath shape;
    shape.addRoundedRect(track, radius, radius);
    painter.fillPath(shape, Palette::at(Palette::line(), 0.9));
    if (fraction_ <= 0) return;
    QRectF filled = track;
    // The fill is never narrower than the bar is high, which keeps its rounded ends whole: 1% of
    // 300 pixels would be 3, and 6 are drawn. At the other end it stops at the full track.
    filled.setWidth(std::max(track.height(), track.width() * std::min(1.0, fraction_)));
    QPainterPath fill;
    fill.addRoundedRect(filled, radius, radius);
    painter.fillPath(fill, tint_);
}

// ---- What the meter says ----

QString UsageMeterView::window(std::optional<std::int64_t> minutes) {
    if (!minutes) return "usage";
    std::int64_t length = *minutes;
    // Must precede the test for whole days, which would call this "7-day". The largest unit that
    // divides evenly is used: 2,880 is "2-day", 300 is "5-hour" and 90 stays "90-minute".
    if (length == 10'080) return "weekly";
    if (length % 1'440 == 0) return QString::number(length / 1'440) + "-day";
    if (length % 60 == 0) return QString::number(length / 60) + "-hour";
    return QString::number(length) + "-minute";
}

QString UsageMeterView::figure(std::int64_t tokens, std::int64_t limit) {
    if (limit >= 1) return figureOf(tokens) + " of " + figureOf(limit) + " tokens";
    return figureOf(tokens) + " tokens · no limit";
}

double UsageMeterView::fraction(std::int64_t tokens, std::int64_t limit) {
    // A limit below 1 means no limit, so there is no share to show and no division by zero. Use
    // above the limit fills the bar and no more, while figure() still gives the real count.
    if (limit < 1) return 0;
    return std::min(1.0, static_cast<double>(tokens) / static_cast<double>(limit));
}

QString UsageMeterView::detail(const UsageMeter::Week& week) {
    return QString::number(week.requests) + " requests · " +
           QString::number(cacheShare(week.cachedTokens, week.tokens)) + "% served from cache · " +
           figureOf(week.automaticTokens) + " automatic";
}

QString UsageMeterView::planLine(const CodexPlan& plan) {
    // With 42 percent used and a window of 300 minutes this reads "Your Codex plan: 42% of its
    // 5-hour limit used". A plan without a window length says "usage limit" instead.
    QString line = "Your Codex plan: " + QString::number(plan.usedPercent) + "% of its " +
                   window(plan.windowMinutes) + " limit used";
    if (plan.resetsAt) line += " · resets " + DateFormats::weekdayTime(*plan.resetsAt);
    return line;
}

QString UsageMeterView::explanation(AIProvider provider) {
    return QString("Brevant runs on your ") + (provider == AIProvider::claude ? "Claude" : "Codex") +
           " plan. This caps the tokens it uses each week so the rest stays yours. Near the cap, automatic "
           "checks slow down; at the cap, AI pauses until older usage ages out.";
}

// ---- The meter ----

UsageMeterView::UsageMeterView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("usageMeter");
    setAccessibleName("AI usage this week");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* header = new QHBoxLayout();
    header->setSpacing(8);
    header->addWidget(makeLabel("AI usage this week", Fonts::ui(13, QFont::Medium), Palette::ink(), this), 0,
                      Qt::AlignBottom);
    header->addStretch(1);
    figure_ = makeLabel({}, Fonts::mono(12), Palette::muted(), this);
    header->addWidget(figure_, 0, Qt::AlignBottom);
    column->addLayout(header);

    bar_ = new UsageBar(this);
    column->addWidget(bar_);

    explanation_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
    explanation_->setWordWrap(true);
    explanation_->setTextFormat(Qt::RichText);
    explanation_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    explanation_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    column->addWidget(explanation_);

    auto* limitRow = new QHBoxLayout();
    limitRow->setSpacing(10);
    limitRow->addWidget(makeLabel("Weekly limit", Fonts::ui(12), Palette::ink(), this), 0, Qt::AlignVCenter);
    std::vector<std::pair<qint64, QString>> limits;
    // A choice of 0 stands for no limit, the same meaning that figure() and fraction() give it.
    for (std::int64_t limit : UsageMeter::limitChoices) {
        QString title = limit == 0 ? QString("No limit") : figureOf(limit) + " tokens";
        if (limit == UsageMeter::defaultWeeklyTokens) title += " (recommended)";
        limits.emplace_back(limit, title);
    }
    limitPicker_ = new PopupPicker("Weekly limit", limits, this);
    limitPicker_->setFixedWidth(210);
    limitRow->addWidget(limitPicker_, 0, Qt::AlignVCenter);
    limitRow->addStretch(1);
    column->addLayout(limitRow);

    claudeNote_ = makeLabel(kClaudeNote, Fonts::ui(11), Palette::muted(), this);
    claudeNote_->setWordWrap(true);
    claudeNote_->setAccessibleName(kClaudeNote);
    column->addWidget(claudeNote_);
    plan_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
    plan_->setWordWrap(true);
    column->addWidget(plan_);
    // The label and its picker share one holder, so sync() can hide the pair together when the
    // provider is not Codex.
    pauseRow_ = new QWidget(this);
    auto* pause = new QHBoxLayout(pauseRow_);
    pause->setContentsMargins(0, 0, 0, 0);
    pause->setSpacing(10);
    pause->addWidget(
        makeLabel("Pause automatic AI when the Codex plan reaches", Fonts::ui(12), Palette::ink(), pauseRow_),
        0, Qt::AlignVCenter);
    std::vector<std::pair<qint64, QString>> shares;
    for (std::int64_t share : UsageMeter::planPauseChoices)
        shares.emplace_back(share, share == 0 ? QString("Never") : QString::number(share) + "%");
    pausePicker_ = new PopupPicker("Plan pause", shares, pauseRow_);
    pausePicker_->setFixedWidth(90);
    pause->addWidget(pausePicker_, 0, Qt::AlignVCenter);
    pause->addStretch(1);
    column->addWidget(pauseRow_);

    detail_ = makeLabel({}, Fonts::ui(10), Palette::muted(), this);
    column->addWidget(detail_);

    // Each choice goes into the preferences and is saved at once.
    QObject::connect(limitPicker_, &PopupPicker::picked, this, [this](qint64 limit) {
        model_.updateState(Aspect::preferences,
                           [limit](WorkspaceState& state) { state.preferences.weeklyTokenLimit = limit; });
        model_.save();
    });
    QObject::connect(pausePicker_, &PopupPicker::picked, this, [this](qint64 share) {
        model_.updateState(Aspect::preferences,
                           [share](WorkspaceState& state) { state.preferences.planPausePercent = share; });
        model_.save();
    });

    QObject::connect(&model_, &AppModel::changed, this, &UsageMeterView::sync);
    // All bits are set so that the first sync passes its aspect filter and fills the empty labels.
    sync(Aspects::fromInt(0xFFFFFFFFu));
}

UsageMeterView::~UsageMeterView() {
    if (planTask_) planTask_->cancel();
}

void UsageMeterView::sync(Aspects aspects) {
    if (!(aspects & (Aspect::usage | Aspect::preferences | Aspect::workspace))) return;
    const WorkspaceState& state = model_.state();
    const Preferences& preferences = state.preferences;
    UsageMeter::Week week =
        UsageMeter::week(state.usage.value_or(std::vector<AIUsage>{}), model_.clock().now());
    // An absent preference means the default limit, whereas a stored 0 means no limit; value_or
    // keeps the two apart.
    std::int64_t limit = preferences.weeklyTokenLimit.value_or(UsageMeter::defaultWeeklyTokens);
    bool warning = model_.usageLevel() != UsageMeter::Level::normal;
    QColor alert = warning ? Palette::error() : Palette::muted();

    usageMeterViewSetPlain(figure_, figure(week.tokens, limit));
    setTextColor(figure_, alert);
    bar_->setVisible(limit >= 1);
    bar_->set(fraction(week.tokens, limit), warning ? Palette::error() : Palette::accent());

    QString explained = explanation(preferences.provider);
    // Compared with the remembered plain text, because the label itself holds the HTML made from
    // it and would never match.
    if (explained != explanationText_) {
        explanationText_ = explained;
        explanation_->setText(usageMeterViewSpaced(explained, explanation_->font(), 3));
        explanation_->setAccessibleName(explained);
    }
    limitPicker_->showValue(limit);

    bool codex = preferences.provider == AIProvider::codex;
    claudeNote_->setVisible(!codex);
    pauseRow_->setVisible(codex);
    pausePicker_->showValue(preferences.planPausePercent.value_or(UsageMeter::defaultPlanPausePercent));
    const auto& plan = model_.codexPlan();
    // The plan line needs both the Codex provider and a plan that has been read; its text is
    // refreshed even while it is hidden.
    plan_->setVisible(codex && plan.has_value());
    if (plan) usageMeterViewSetPlain(plan_, planLine(*plan));

    detail_->setVisible(week.tokens >= 1);
    usageMeterViewSetPlain(detail_, detail(week));

    // Catches a change of provider while the meter is on screen. When it is hidden nothing is read
    // here, because showEvent() does it later.
    if (isVisible() && planFor_ != preferences.provider) readPlan();
}

void UsageMeterView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    readPlan();
}

void UsageMeterView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Shown again, it reads the plan again.
    if (planTask_) planTask_->cancel();
    // Clearing planFor_ as well as the task is what makes the next readPlan() start afresh;
    // otherwise it would take the plan as already read for this provider.
    planTask_.reset();
    planFor_.reset();
}

void UsageMeterView::readPlan() {
    AIProvider provider = model_.state().preferences.provider;
    // Syncs can call this again and again, so one read per provider is the rule. planFor_ is set
    // before the task is spawned, so that a publish caused by the read does not start another one.
    if (planFor_ == provider) return;
    // A read begun for the previous provider is cancelled before its handle is replaced, since
    // afterwards this view could no longer reach it.
    if (planTask_) planTask_->cancel();
    planFor_ = provider;
    planTask_ = ModelTask::make();
    ++planReads_;
    AppModel* model = &model_;
    model_.spawn(planTask_, [model](TaskHandle) { return readPlanOf(model); });
}

} // namespace brevant::views
