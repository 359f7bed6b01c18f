#pragma once

// The strip at the head of the main window's content column: on the left
// what the workspace is doing (the sample marker, mail progress, or a dot
// and the status line), on the right the controls that fit the moment (Stop,
// "Connect email", or New message and Sync). Beneath it the root view shows
// at most one `Banner`: the error, or else the notice.

#include "Components/Buttons.h"
#include "Components/Surfaces.h"
#include "Screen.h"

#include <QProgressBar>
#include <QTimer>

#include <functional>

namespace brevant::views {

// The status line: the running operation's title, else the background
// status, else "No accounts connected", else the sync mode and, when mail
// was synced, " · synced " and how long ago, measured at `now`.
QString statusLine(const AppModel& model, Date now);

class TopBar final : public QWidget {
    Q_OBJECT

public:
    TopBar(AppModel& model, std::function<void()> openSettings, QWidget* parent = nullptr);
    void sync(Aspects aspects);
    // Redraws the status line against the clock (every minute, on the minute).
    void minutePassed();

    QLabel* statusLabel() const { return status_; }
    QProgressBar* progressBar() const { return progress_; }
    QWidget* statusDot() const { return dot_; }
    QColor dotColour() const { return dotColour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void scheduleMinute();

    AppModel& model_;
    std::function<void()> openSettings_;
    // Status group: sample marker, progress, or dot and line.
    QWidget* sample_;
    QWidget* syncing_;
    QProgressBar* progress_;
    QWidget* dot_;
    QColor dotColour_;
    QLabel* status_;
    QLabel* fictional_;
    // Control group.
    Spinner* spinner_;
    QuietButton* stop_;
    Spinner* backgroundSpinner_;
    QuietButton* stopBackground_;
    PlainButton* connect_;
    PlainButton* newMessage_;
    QWidget* separator_;
    PlainButton* sync_;
    QTimer minute_;
};

class Banner final : public QWidget {
    Q_OBJECT

public:
    Banner(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects);
    bool isError() const { return isError_; }
    QLabel* textLabel() const { return text_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel& model_;
    bool isError_ = false;
    SymbolView* icon_;
    QLabel* text_;
    PlainButton* dismiss_;
};

} // namespace brevant::views
