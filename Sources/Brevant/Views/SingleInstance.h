#pragma once

// One running Brevant per data folder: the first start on a folder listens
// on a user-only local socket named after that folder; a later start on the
// same folder hands its arguments to it (the running app raises its window)
// and exits, so no second process ever writes the workspace. A start on
// another folder runs in a process of its own. A sign-in callback address
// ("brevant://…") goes first to the sign-in that waits for it
// (handOverSignInCallback), then the window is raised.

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>

namespace brevant::views {

// What names the sockets of the app running on `dataFolder`: the app's
// identifier and a digest of the folder with its links resolved, so every
// way of writing one folder gives the same key.
QString instanceKey(const QString& appIdentifier, const std::filesystem::path& dataFolder);

// Where the running app of that key listens: beside its sign-in socket
// (signInServerName of the same key).
QString instanceServerName(const QString& instanceKey);

// What a start of the app does with its arguments before making a window.
enum class StartUp {
    run,        // nobody else runs: start this app
    handedOver, // the running app took the arguments (and raised its window): exit 0
    refused,    // a sign-in callback with no sign-in waiting for it: exit (the sentence says why)
};

struct StartUpOutcome {
    StartUp action = StartUp::run;
    // One sentence for the terminal when the start does not run.
    QString sentence;
};

// Decides a start: a sign-in callback goes to the waiting sign-in, first
// the one of this start's own folder, else one of the app on another folder
// (the browser starts the app without a folder); any start while an app of
// this user runs on the same folder asks that one to raise its window.
StartUpOutcome handToRunningInstance(const QStringList& arguments, const QString& instanceKey,
                                     int timeoutMs = 3000);

// Asks the app listening on `serverName` to raise its window; true when it
// answered. The request carries the desktop's activation token.
bool askToRaise(const QString& serverName, int timeoutMs = 3000);

// The running app's end: raises the window whenever a later start asks.
class InstanceServer final : public QObject {
    Q_OBJECT

public:
    InstanceServer(QString serverName, QObject* parent = nullptr);
    ~InstanceServer() override;
    // Starts listening; false when another app answers there.
    bool listen();

Q_SIGNALS:
    // A later start asked for the window, with its activation token (may be empty).
    void raiseRequested(const QString& activationToken);

private:
    QString serverName_;
    QLocalServer server_;
};

} // namespace brevant::views
