/*
 * Turns the wake half of logind's sleep signal into calls of the registered observers. The
 * constructor subscribes on the system bus, or on a named connection of its own that the
 * destructor closes again.
 */
#include "SystemWake.h"

#include <QDBusConnection>
#include <QUuid>

namespace brevant {

LogindWake::LogindWake(const QString& busAddress, QObject* parent) : QObject(parent) {
    QDBusConnection bus =
        busAddress.isEmpty()
            ? QDBusConnection::systemBus()
            : QDBusConnection::connectToBus(busAddress, connectionName_ =
                                                            "brevant-wake-" + QUuid::createUuid().toString());
    if (!bus.isConnected()) return;
    listening_ =
        bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                    "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

LogindWake::~LogindWake() {
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void LogindWake::observe(std::function<void()> woke) {
    observers_.push_back(std::move(woke));
}

void LogindWake::prepareForSleep(bool sleeping) {
    // The signal comes with true before sleep and with false after it; only the second is a wake.
    if (sleeping) return;
    for (const auto& observer : observers_)
        observer();
}

} // namespace brevant
