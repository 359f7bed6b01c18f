#pragma once

// The content of the main window: the sidebar, a rule, and the content
// column (top bar, banner, the chosen destination's screen); over them the
// "Ask anything…" bubble and the code toast. It presents the window's three
// sheets (a message's source, compose, first run) while the model's flags
// say so, writes the flags back when a sheet closes, and opens Settings when
// the model asks. It keeps no state of its own beyond the widgets it shows.

#include "Screen.h"
#include "UpdateNotice.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QVBoxLayout;
class QAbstractButton;
class QShortcut;

namespace brevant::views {

class Sidebar;
class TopBar;
class Banner;
class CodeToast;
class SourceView;

class RootView final : public QWidget {
    Q_OBJECT

public:
    RootView(AppModel& model, UpdateNotice& notice, std::function<void()> openSettings, QWidget* parent = nullptr);
    ~RootView() override;

    void sync(Aspects aspects);

    Sidebar* sidebar() const { return sidebar_; }
    TopBar* topBar() const { return topBar_; }
    Banner* banner() const { return banner_; }
    Screen* screen() const { return screen_; }
    QAbstractButton* askBubble() const { return askBubble_; }
    CodeToast* toast() const { return toast_; }
    SourceView* sourceSheet() const;
    QDialog* composeSheet() const { return composeSheet_; }
    QDialog* onboardingSheet() const { return onboardingSheet_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showScreen();
    void syncSheets();
    void placeOverlays();

    AppModel& model_;
    UpdateNotice& notice_;
    std::function<void()> openSettings_;
    Sidebar* sidebar_;
    TopBar* topBar_;
    Banner* banner_;
    QWidget* host_;
    QVBoxLayout* hostLayout_;
    Screen* screen_ = nullptr;
    std::optional<Destination> shown_;
    QAbstractButton* askBubble_;
    QShortcut* askShortcut_;
    CodeToast* toast_;
    QPointer<SourceView> sourceSheet_;
    QPointer<QDialog> composeSheet_;
    QPointer<QDialog> onboardingSheet_;
    bool settingsRequested_;
};

} // namespace brevant::views
