#pragma once

// The weekly AI usage meter, placed by the AI tab of Settings and by the
// first-run sheet: the tokens of the last seven days against the weekly
// limit (a figure and a bar, red once the budget is near or reached), the
// limit's choice, and for Codex the plan's own usage and the plan share at
// which automatic work pauses. It has no frame or padding of its own.
//
// The figures come from the workspace and the engine's usage functions; the
// budget itself is the model's. While the meter is shown it asks the model
// to read the Codex plan afresh, again whenever the AI tool changes.

#include "AppModel.h"

#include <QWidget>

#include <optional>

class QLabel;

namespace brevant::views {

class PopupPicker;

// A linear progress bar: a rounded track filled to a fraction in a tint.
class UsageBar final : public QWidget {
    Q_OBJECT

public:
    explicit UsageBar(QWidget* parent = nullptr);
    void set(double fraction, QColor tint);
    double fraction() const { return fraction_; }
    QColor tint() const { return tint_; }
    QSize sizeHint() const override { return {200, 6}; }
    QSize minimumSizeHint() const override { return {20, 6}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_ = 0;
    QColor tint_;
};

class UsageMeterView final : public QWidget {
    Q_OBJECT

public:
    explicit UsageMeterView(AppModel& model, QWidget* parent = nullptr);
    ~UsageMeterView() override;
    void sync(Aspects aspects);

    // ---- What the meter shows, as plain functions ----

    // The name of a Codex plan window of this many minutes: "usage" without
    // one, "weekly", "N-day", "N-hour", else "N-minute".
    static QString window(std::optional<std::int64_t> minutes);
    // "1.2M of 5M tokens", or "1.2M tokens · no limit" when `limit` is 0 or less.
    static QString figure(std::int64_t tokens, std::int64_t limit);
    // The share of the limit the bar shows: tokens ÷ limit, at most 1.
    static double fraction(std::int64_t tokens, std::int64_t limit);
    // "12 requests · 40% served from cache · 3K automatic".
    static QString detail(const UsageMeter::Week& week);
    // "Your Codex plan: 42% of its 5-hour limit used", with " · resets " and
    // the weekday and time when the plan says when.
    static QString planLine(const CodexPlan& plan);
    // The explanation naming the AI tool's plan.
    static QString explanation(AIProvider provider);

    // ---- For the tests ----

    QLabel* figureLabel() const { return figure_; }
    UsageBar* bar() const { return bar_; }
    QLabel* explanationLabel() const { return explanation_; }
    PopupPicker* limitPicker() const { return limitPicker_; }
    PopupPicker* pausePicker() const { return pausePicker_; }
    QLabel* claudeNote() const { return claudeNote_; }
    QLabel* planLabel() const { return plan_; }
    QLabel* detailLabel() const { return detail_; }
    // How many plan reads the meter asked for.
    int planReads() const { return planReads_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    // Asks for a fresh plan read for the AI tool now chosen, unless one was
    // asked for it while the meter has been shown.
    void readPlan();

    AppModel& model_;
    QLabel* figure_;
    UsageBar* bar_;
    QLabel* explanation_;
    QString explanationText_;
    PopupPicker* limitPicker_;
    QLabel* claudeNote_;
    QLabel* plan_;
    QWidget* pauseRow_;
    PopupPicker* pausePicker_;
    QLabel* detail_;
    std::optional<AIProvider> planFor_;
    TaskHandle planTask_;
    int planReads_ = 0;
};

} // namespace brevant::views
