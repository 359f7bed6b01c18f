/*
 * Runs a test notification server under dbus-run-session and lets a test read what was posted and
 * act on it. The constructor blocks until the server has written a JSON ready file, from which it
 * takes the bus address and process id. Posted notes come back through a log file with one JSON
 * object per line, while clicks and closes go out as D-Bus calls on a separate control connection.
 */
#pragma once

// The notification server of the tests (Tests/Peers/notifications), started
// on a private session bus with dbus-run-session and stopped by process id.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QUuid>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brevant::testing {

// Owns the session process and the control connection, so it cannot be copied. The folder must not
// hold a ready file from an earlier peer, because the constructor takes the file's existence as
// the sign that this server is up.
class NotificationServerPeer {
public:
    // `markup`: the server reads markup in bodies; `silent`: it runs on the bus
    // without owning the notification service (a desktop without one).
    NotificationServerPeer(const std::filesystem::path& folder, bool markup = false, bool silent = false)
        : log_(folder / "notifications.log"), ready_(folder / "notifications.ready") {
        // The leading double dash ends the options of dbus-run-session; what follows is the server
        // program and its own arguments.
        QStringList arguments{"--",      BREVANT_TEST_NOTIFICATION_SERVER,
                              "--log",   QString::fromStdString(log_.string()),
                              "--ready", QString::fromStdString(ready_.string()),
                              "--watch", QString::number(::getpid())};
        if (markup) arguments << "--markup";
        if (silent) arguments << "--silent";
        session_.setProgram("dbus-run-session");
        session_.setArguments(arguments);
        session_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        session_.start();
        if (!session_.waitForStarted(30000)) throw std::runtime_error("dbus-run-session did not start");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(ready_)) {
            if (session_.state() == QProcess::NotRunning || std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the notification server did not get ready");
            // Serves as the 20 ms pause between checks and also lets QProcess notice an early
            // exit, which the state check above turns into an exception instead of a 30 second
            // wait.
            session_.waitForFinished(20);
        }
        QFile file(QString::fromStdString(ready_.string()));
        file.open(QIODevice::ReadOnly);
        auto ready = QJsonDocument::fromJson(file.readAll()).object();
        address_ = ready["address"].toString();
        serverPid_ = static_cast<pid_t>(ready["pid"].toInteger());
        // Qt keeps bus connections by name for the whole process, so a fresh name keeps two peers
        // from sharing one connection.
        connection_ = "notification-control-" + QUuid::createUuid().toString();
        QDBusConnection::connectToBus(address_, connection_);
    }

    ~NotificationServerPeer() {
        QDBusConnection::disconnectFromBus(connection_);
        // The server's end ends the session, which stops its bus.
        if (serverPid_ > 0) ::kill(serverPid_, SIGTERM);
        if (!session_.waitForFinished(30000)) {
            session_.kill();
            session_.waitForFinished(30000);
        }
    }

    NotificationServerPeer(const NotificationServerPeer&) = delete;
    NotificationServerPeer& operator=(const NotificationServerPeer&) = delete;

    const QString& address() const { return address_; }

    // Every Notify call so far, oldest first.
    std::vector<QJsonObject> notes() const {
        std::vector<QJsonObject> out;
        // The log is read again from its start at each call; a line that does not parse becomes an
        // empty object.
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                out.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
        return out;
    }

    // Clicks a notification as the desktop would (activation token first).
    bool click(uint id, const QString& action = "default", const QString& token = {}) {
        auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/control",
                                                      "org.brevant.TestNotifications", "Click");
        message << id << action << token;
        // True means that the server answered, not that the id was known: a click on 9999 also
        // succeeds.
        return QDBusConnection(connection_).call(message).type() == QDBusMessage::ReplyMessage;
    }
    bool close(uint id, uint reason = 2) {
        auto message = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/control",
                                                      "org.brevant.TestNotifications", "Close");
        message << id << reason;
        return QDBusConnection(connection_).call(message).type() == QDBusMessage::ReplyMessage;
    }

private:
    std::filesystem::path log_;
    std::filesystem::path ready_;
    QProcess session_;
    QString address_;
    // Stays at -1 until the ready file is read. The destructor signals only ids above zero, since
    // kill() takes zero and negative ids as process groups or more.
    pid_t serverPid_ = -1;
    QString connection_;
};

} // namespace brevant::testing
