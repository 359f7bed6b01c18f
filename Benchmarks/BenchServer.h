#pragma once

// What the benchmarks that sync against a private Dovecot share: the account
// that signs in to it, and an event loop run until something happened.

#include "DovecotServer.h"
#include "Models/MailAccount.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>

namespace brevant::bench {

// The benchmark account of `server` (its password goes to a secret store
// separately, where the benchmark keeps it).
inline MailAccount benchAccount(const brevant::testing::DovecotServer& server) {
    MailAccount account;
    account.name = "Bench";
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapPort = server.imapsPort();
    account.imapUser = brevant::testing::DovecotServer::user;
    account.smtpHost = "localhost";
    account.smtpUser = brevant::testing::DovecotServer::user;
    account.syncLimit = 1000;
    account.lookbackDays = 3650;
    return account;
}

// Runs the event loop until `done` holds (true) or `seconds` passed (false).
inline bool runUntil(QCoreApplication& app, const std::function<bool()>& done, double seconds) {
    using Steady = std::chrono::steady_clock;
    auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Steady::now() > deadline) return false;
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

} // namespace brevant::bench
