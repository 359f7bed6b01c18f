// A notification server for the tests, on the session bus it is started on
// (run it under dbus-run-session):
//
//   brevant-test-notification-server --log FILE --ready FILE --watch PID [--markup] [--silent]
//
// It ends when the process PID (the test) is gone, so that a test that dies
// leaves nothing running.
// It owns org.freedesktop.Notifications (unless --silent), answers Notify,
// GetCapabilities ("body-markup" only with --markup), GetServerInformation and
// CloseNotification, and appends each Notify call to the log as one JSON
// object per line. The object /control (interface org.brevant.TestNotifications)
// lets the test click a notification (Click: id, action, activation token) or
// close it (Close: id, reason). Once it is ready it writes
// {"address": <bus address>, "pid": <its process id>} to the ready file.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include <signal.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

class Notifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    Notifications(QString log, bool markup) : log_(std::move(log)), markup_(markup) {}

    void click(uint id, const QString& action, const QString& token) {
        if (!token.isEmpty()) Q_EMIT ActivationToken(id, token);
        Q_EMIT ActionInvoked(id, action);
    }
    void close(uint id, uint reason) { Q_EMIT NotificationClosed(id, reason); }

public Q_SLOTS:
    Q_SCRIPTABLE uint Notify(const QString& appName, uint replacesID, const QString& appIcon,
                             const QString& summary, const QString& body, const QStringList& actions,
                             const QVariantMap& hints, int expireTimeout) {
        uint id = ++last_;
        QJsonObject hintsJson;
        for (auto it = hints.begin(); it != hints.end(); ++it) {
            const QVariant& value = it.value();
            QString text =
                value.typeId() == QMetaType::UChar ? QString::number(value.value<uchar>()) : value.toString();
            hintsJson[it.key()] = QJsonObject{{"type", QString(value.typeName())}, {"value", text}};
        }
        QJsonObject entry{{"id", static_cast<qint64>(id)},
                          {"app_name", appName},
                          {"replaces_id", static_cast<qint64>(replacesID)},
                          {"app_icon", appIcon},
                          {"summary", summary},
                          {"body", body},
                          {"actions", QJsonArray::fromStringList(actions)},
                          {"hints", hintsJson},
                          {"expire_timeout", expireTimeout}};
        QFile file(log_);
        if (file.open(QIODevice::Append)) {
            file.write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + "\n");
        }
        return id;
    }
    Q_SCRIPTABLE QStringList GetCapabilities() {
        QStringList capabilities{"actions", "body"};
        if (markup_) capabilities << "body-markup";
        return capabilities;
    }
    Q_SCRIPTABLE QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
        vendor = "Brevant tests";
        version = "1";
        specVersion = "1.2";
        return "test-notifications";
    }
    Q_SCRIPTABLE void CloseNotification(uint id) { Q_EMIT NotificationClosed(id, 3); }

Q_SIGNALS:
    Q_SCRIPTABLE void ActionInvoked(uint id, const QString& action);
    Q_SCRIPTABLE void ActivationToken(uint id, const QString& token);
    Q_SCRIPTABLE void NotificationClosed(uint id, uint reason);

private:
    QString log_;
    bool markup_ = false;
    uint last_ = 0;
};

class Control : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.brevant.TestNotifications")

public:
    explicit Control(Notifications& notifications) : notifications_(notifications) {}

public Q_SLOTS:
    Q_SCRIPTABLE void Click(uint id, const QString& action, const QString& token) {
        notifications_.click(id, action, token);
    }
    Q_SCRIPTABLE void Close(uint id, uint reason) { notifications_.close(id, reason); }

private:
    Notifications& notifications_;
};

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { _exit(0); });
    QStringList arguments = app.arguments();
    auto option = [&](const QString& name) {
        auto at = arguments.indexOf(name);
        return at >= 0 && at + 1 < arguments.size() ? arguments[at + 1] : QString();
    };
    QString log = option("--log");
    QString ready = option("--ready");
    if (log.isEmpty() || ready.isEmpty()) {
        std::fprintf(stderr, "usage: --log FILE --ready FILE [--markup] [--silent]\n");
        return 2;
    }
    pid_t watched = static_cast<pid_t>(option("--watch").toLongLong());
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [watched] {
        if (watched > 0 && ::kill(watched, 0) != 0) _exit(0);
    });
    watch.start(500);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    Notifications notifications(log, arguments.contains("--markup"));
    Control control(notifications);
    bus.registerObject("/org/freedesktop/Notifications", &notifications,
                       QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals);
    bus.registerObject("/control", &control, QDBusConnection::ExportScriptableSlots);
    if (!arguments.contains("--silent") && !bus.registerService("org.freedesktop.Notifications")) {
        std::fprintf(stderr, "could not own the name: %s\n", qPrintable(bus.lastError().message()));
        return 1;
    }
    QFile file(ready + ".tmp");
    if (!file.open(QIODevice::WriteOnly)) return 1;
    file.write(QJsonDocument(QJsonObject{{"address", qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")},
                                         {"pid", static_cast<qint64>(::getpid())}})
                   .toJson(QJsonDocument::Compact));
    file.close();
    QFile::rename(ready + ".tmp", ready);
    return app.exec();
}

#include "main.moc"
