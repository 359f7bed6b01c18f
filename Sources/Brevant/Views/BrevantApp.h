#pragma once

// The app: the one model, the main window with its menus, the Settings
// window, the software-update notice and what the process does when it is
// reopened or quits. Closing the main window keeps the app (and with it live
// sync, scheduled sends and automatic work) running; a later start of the
// app brings the window back; quitting cancels every child process.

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

private:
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
