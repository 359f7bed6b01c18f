#pragma once

// The app: the one model, the main window with its menus, the Settings
// window, the software-update notice and what the process does when it is
// reopened or quits. Closing the last window quits the app; a later start of
// the app brings a hidden window back; quitting cancels every child process.
// The main window opens where and as large as it was last (within the
// screen's available area).

#include "RootView.h"
#include "UpdateNotice.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>

class QAction;

namespace brevant::views {

class InstanceServer;

struct AppSettings {
    // This build's identifier and the release identifier (build settings):
    // only the release build checks for updates.
    QString appIdentifier;
    QString releaseIdentifier;
    // The update feed's address (a build setting; empty: no updates).
    QString updateFeed;
};

// The user default that keeps the main window's last geometry.
inline constexpr const char* kWindowGeometryKey = "windowGeometry";

// Sizes and places the main window within `available` (the screen's area
// without panels): the `stored` geometry (QWidget::saveGeometry) when there
// is one, else 1320 × 880 in the middle; never larger than the area, and a
// minimum of 1040 × 720 only as far as the area allows.
void fitMainWindow(QWidget* window, const QRect& available, const QByteArray& stored);

class BrevantApp final : public QObject {
    Q_OBJECT

public:
    // Takes over the model (made by the caller with the app's services).
    BrevantApp(std::unique_ptr<AppModel> model, AppSettings settings, QObject* parent = nullptr);
    ~BrevantApp() override;

    AppModel& model() { return *model_; }
    QMainWindow* window() const { return window_; }
    RootView* root() const { return root_; }
    UpdateNotice& updateNotice() { return notice_; }
    QWidget* settingsWindow() const { return settingsWindow_; }
    // The update controller, made on first use.
    Updater& updates();
    bool hasUpdater() const { return updater_ != nullptr; }

    // The menu commands, by their titles.
    QAction* command(const QString& title) const;

    // Shows the main window (again) and brings it to the front.
    void raiseWindow(const QString& activationToken = {});
    // Opens the Settings window, or brings it to the front.
    void openSettings();
    // Listens for later starts of the app on `serverName`.
    bool listenForLaterStarts(const QString& serverName);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void saveWindowGeometry();
    void buildMenus();
    void syncCommands();
    bool isRelease() const;

    std::unique_ptr<AppModel> model_;
    AppSettings config_;
    UpdateNotice notice_;
    std::unique_ptr<Updater> updater_;
    QMainWindow* window_;
    RootView* root_;
    QPointer<QWidget> settingsWindow_;
    InstanceServer* instance_ = nullptr;
    QAction* checkForUpdates_;
    QAction* ask_;
    QAction* newMessage_;
    QAction* syncMail_;
    QAction* feedback_;
    QAction* settingsAction_;
    QAction* quit_;
};

} // namespace brevant::views
