#pragma once

// The account editor's report on a connection attempt, between its form and
// its footer: the failure it is handed (the editor's own, else the model's
// error), and either the running operation (its title, the seconds since it
// started and its progress) or, when idle and nothing failed, the model's
// notice. It only reads the model; it starts nothing and has no controls.

#include "AppModel.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>
#include <string>

class QLabel;
class QProgressBar;

namespace brevant::views {

class IconLabel;
class Spinner;

class ConnectionFeedback final : public QWidget {
    Q_OBJECT

public:
    explicit ConnectionFeedback(AppModel& model, QWidget* parent = nullptr);

    // The failure to show (none hides it).
    void setError(std::optional<std::string> error);
    void sync(Aspects aspects);

    // What the parts show now (for the editor and tests).
    QWidget* failureBox() const { return failure_; }
    QWidget* progressBox() const { return progress_; }
    QLabel* busyLabel() const { return busy_; }
    QLabel* elapsedLabel() const { return elapsed_; }
    QProgressBar* bar() const { return bar_; }
    QWidget* waitingRow() const { return waiting_; }
    QLabel* noticeLabel() const { return notice_; }

    // Whole seconds from `start` to `now`, never below 0.
    static long long elapsedSeconds(Date start, Date now);

private:
    void refreshElapsed();

    AppModel& model_;
    std::optional<std::string> error_;
    QWidget* failure_;
    IconLabel* failureText_;
    QWidget* progress_;
    QLabel* busy_;
    QLabel* elapsed_;
    QProgressBar* bar_;
    QWidget* waiting_;
    QLabel* notice_;
    QTimer tick_;
};

} // namespace brevant::views
