// The application model's mail sync against a private Dovecot, end to end:
//
// 1. a first import: connecting an account whose inbox holds N messages
//    (1,000 by default), from the call until the "Connected." notice;
// 2. live sync into a large workspace (100,000 stored messages by default):
//    from `doveadm save` of one new message until the model publishes it,
//    and the longest main-thread event-loop turn meanwhile (target: under
//    50 ms).
//
// Prints a report; asserts nothing.
//
//   brevant-sync-bench [--import N] [--workspace N] [--repeat N]

#include "AppModel.h"
#include "Corpus.h"
#include "Database.h"
#include "DovecotServer.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
using brevant::testing::DovecotServer;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

double millisecondsBetween(Timer::time_point a, Timer::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The gap between two runs of a zero-interval timer is the length of the
// event-loop turn in between (wall clock, and the main thread's processor time).
class SyncTurnRecorder {
public:
    SyncTurnRecorder() {
        heartbeat_.setInterval(0);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start();
    }
    void beat() {
        auto now = Timer::now();
        double cpu = threadCPU();
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        if (started_) {
            double gap = millisecondsBetween(last_, now);
            if (gap > longest_) {
                longest_ = gap;
                // Why the longest turn took long: waits (voluntary switches)
                // or being pre-empted (involuntary ones).
                waits_ = usage.ru_nvcsw - lastWaits_;
                preemptions_ = usage.ru_nivcsw - lastPreemptions_;
            }
            longestCPU_ = std::max(longestCPU_, cpu - lastCPU_);
        }
        last_ = now;
        lastCPU_ = cpu;
        lastWaits_ = usage.ru_nvcsw;
        lastPreemptions_ = usage.ru_nivcsw;
        started_ = true;
    }
    void reset() {
        longest_ = 0;
        longestCPU_ = 0;
        waits_ = preemptions_ = 0;
        beat();
    }
    long waits() const { return waits_; }
    long preemptions() const { return preemptions_; }
    double longest() const { return longest_; }
    double longestCPU() const { return longestCPU_; }

private:
    static double threadCPU() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    QTimer heartbeat_;
    bool started_ = false;
    Timer::time_point last_;
    double lastCPU_ = 0;
    double longest_ = 0;
    double longestCPU_ = 0;
    long lastWaits_ = 0;
    long lastPreemptions_ = 0;
    long waits_ = 0;
    long preemptions_ = 0;
};

bool runUntil(QCoreApplication& app, const std::function<bool()>& done, double seconds) {
    auto deadline = Timer::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (Timer::now() > deadline) return false;
        app.processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

MailAccount serverAccount(const DovecotServer& server, SecretStore& secrets) {
    MailAccount account;
    account.name = "Bench";
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapPort = server.imapsPort();
    account.imapUser = DovecotServer::user;
    account.smtpHost = "localhost";
    account.smtpUser = DovecotServer::user;
    account.syncLimit = 1000;
    account.lookbackDays = 3650;
    MailKeychain::save(DovecotServer::password, account.id, "imap", secrets);
    return account;
}

AppModel::Environment environmentFor(const fs::path& root, const std::shared_ptr<MailTransport>& transport,
                                     SecretStore& secrets) {
    AppModel::Environment environment;
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((root / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.transport = transport;
    environment.secrets = &secrets;
    // AI run folders stay inside the benchmark's own folder.
    environment.runFolderBase = root / "runs";
    return environment;
}

std::string newMessage(int number) {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    std::string n = std::to_string(number);
    return "From: Live <live@example.com>\r\nTo: test@example.com\r\nDate: " + std::string(date) +
           "\r\nSubject: Live message " + n + "\r\nMessage-ID: <live" + n + "." + std::to_string(now) +
           "@example.com>\r\n\r\nNew mail number " + n + ".\r\n";
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::size_t importCount = 1000;
    std::size_t workspaceCount = 100000;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--import" && i + 1 < argc)
            importCount = std::stoul(argv[++i]);
        else if (arg == "--workspace" && i + 1 < argc)
            workspaceCount = std::stoul(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::stoi(argv[++i]);
        else {
            std::cerr << "usage: brevant-sync-bench [--import N] [--workspace N] [--repeat N]\n";
            return 2;
        }
    }
    fs::path work = fs::temp_directory_path() / ("brevant-sync-bench-" + std::to_string(::getpid()));
    MemorySecretStore secrets;
    DovecotServer server;
    auto transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    Corpus corpus(CorpusOptions{.count = std::max(importCount, workspaceCount)});
    {
        std::vector<std::string> raw;
        for (std::size_t i = 0; i < importCount; ++i)
            raw.push_back(corpus.raw(i));
        server.put("INBOX", raw);
    }
    std::printf("Sync benchmark: Dovecot on 127.0.0.1 (TLS), inbox of %zu messages\n\n", importCount);

    // ---- 1. First import through connect ----
    std::printf("First import (connect, test, keyring, import of %zu messages, saved):\n", importCount);
    double bestImport = 1e300;
    for (int run = 0; run < 3; ++run) {
        fs::path root = work / ("import-" + std::to_string(run));
        SyncTurnRecorder turns;
        AppModel model(environmentFor(root, transport, secrets));
        runUntil(
            app, [&] { return !model.isLoading(); }, 60);
        MailAccount account = serverAccount(server, secrets);
        turns.reset();
        auto start = Timer::now();
        model.connect(account, DovecotServer::password, "");
        runUntil(
            app, [&] { return !model.busy(); }, 600);
        auto done = Timer::now();
        bestImport = std::min(bestImport, millisecondsBetween(start, done));
        std::printf(
            "  run %d: %.0f ms (%.0f messages/s), longest main-thread turn %.1f ms (processor %.1f ms); %s\n",
            run + 1, millisecondsBetween(start, done),
            static_cast<double>(importCount) / (millisecondsBetween(start, done) / 1000.0), turns.longest(),
            turns.longestCPU(), model.error() ? model.error()->c_str() : model.notice().value_or("").c_str());
    }
    std::printf("  best: %.0f ms\n\n", bestImport);

    // ---- 2. Live sync of one new message into a large workspace ----
    fs::path root = work / "live";
    MailAccount account = serverAccount(server, secrets);
    {
        MailDatabase database(root / "Personal");
        auto start = Timer::now();
        for (std::size_t first = 0; first < workspaceCount; first += 5000) {
            auto count = std::min<std::size_t>(5000, workspaceCount - first);
            database.upsert(corpus.messages(first, count, account));
        }
        WorkspaceState state;
        state.accounts = {account};
        database.saveState(state);
        std::printf("Made a workspace of %zu messages in %.1f s\n", workspaceCount,
                    millisecondsBetween(start, Timer::now()) / 1000);
    }
    SyncTurnRecorder turns;
    AppModel model(environmentFor(root, transport, secrets));
    if (!runUntil(
            app, [&] { return !model.isLoading(); }, 600))
        return 1;
    // The watcher's first signal imports the inbox; wait until that pass is over.
    std::size_t expected = workspaceCount + importCount;
    runUntil(
        app, [&] { return model.messages().size() >= expected && !model.liveSync(); }, 600);
    std::printf("Live sync into a workspace of %zu messages (%zu published before the new mail):\n",
                model.messages().size(), model.messages().size());
    double worstTurn = 0, worstCPU = 0, bestDelay = 1e300, worstDelay = 0;
    for (int run = 0; run < repeat; ++run) {
        runUntil(
            app, [] { return false; }, 0.5);
        auto before = model.messages().size();
        auto saved = Timer::now();
        server.save("INBOX", newMessage(run));
        // doveadm runs on this thread here; the model's turns count from its end.
        turns.reset();
        if (!runUntil(
                app, [&] { return model.messages().size() > before; }, 120)) {
            std::printf("  run %d: the message did not arrive\n", run + 1);
            continue;
        }
        auto published = Timer::now();
        runUntil(
            app, [&] { return !model.liveSync(); }, 120);
        double delay = millisecondsBetween(saved, published);
        bestDelay = std::min(bestDelay, delay);
        worstDelay = std::max(worstDelay, delay);
        worstTurn = std::max(worstTurn, turns.longest());
        worstCPU = std::max(worstCPU, turns.longestCPU());
        std::printf(
            "  run %d: doveadm save to published %.0f ms (of which the live-sync pause 1000 ms); "
            "longest main-thread turn %.1f ms (processor %.1f ms; in it %ld waits, %ld pre-emptions)\n",
            run + 1, delay, turns.longest(), turns.longestCPU(), turns.waits(), turns.preemptions());
    }
    std::printf("\nSave to published: best %.0f ms, worst %.0f ms\n", bestDelay, worstDelay);
    std::printf(
        "Longest main-thread turn during live sync (worst of %d, target under 50 ms): %.1f ms wall clock, "
        "%.1f ms processor time\n",
        repeat, worstTurn, worstCPU);
    if (model.error()) std::printf("error: %s\n", model.error()->c_str());
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
