// The window over a large workspace: how long the main thread's longest
// event-loop turn lasts while the whole main window (sidebar, top bar,
// banner, screen) shows a workspace of 100,000 stored messages and a live
// sync against a private Dovecot publishes one new message, compared with the
// same live sync with no window at all. Prints a report; asserts nothing.
//
//   brevant-window-bench [--workspace N] [--repeat N]
//
// Runs headless (QT_QPA_PLATFORM=offscreen unless a platform is set).

#include "AppModel.h"
#include "BenchServer.h"
#include "BrevantApp.h"
#include "Corpus.h"
#include "Database.h"
#include "DovecotServer.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include <QApplication>
#include <QSettings>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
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

MailAccount serverAccount(const DovecotServer& server, SecretStore& secrets) {
    MailAccount account = benchAccount(server);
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

struct Figures {
    double worstTurn = 0;
    double worstCPU = 0;
    double worstDelay = 0;
    int arrived = 0;
};

// Live sync of one new message at a time, `repeat` times, into the open model.
Figures liveSync(QApplication& app, AppModel& model, DovecotServer& server, int repeat, int& numbered,
                 const char* side) {
    Figures figures;
    SyncTurnRecorder turns;
    for (int run = 0; run < repeat; ++run) {
        runUntil(
            app, [] { return false; }, 0.5);
        auto before = model.messages().size();
        auto saved = Timer::now();
        server.save("INBOX", newMessage(numbered++));
        turns.reset();
        if (!runUntil(
                app, [&] { return model.messages().size() > before; }, 120)) {
            std::printf("  %s run %d: the message did not arrive\n", side, run + 1);
            continue;
        }
        auto published = Timer::now();
        // The window's own redraw of the change counts too.
        runUntil(
            app, [&] { return !model.liveSync(); }, 120);
        runUntil(
            app, [] { return false; }, 0.3);
        ++figures.arrived;
        double delay = millisecondsBetween(saved, published);
        figures.worstDelay = std::max(figures.worstDelay, delay);
        figures.worstTurn = std::max(figures.worstTurn, turns.longest());
        figures.worstCPU = std::max(figures.worstCPU, turns.longestCPU());
        std::printf("  %s run %d: published after %.0f ms; longest turn %.1f ms (processor %.1f ms)\n", side,
                    run + 1, delay, turns.longest(), turns.longestCPU());
    }
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::size_t workspaceCount = 100000;
    int repeat = 5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--workspace" && i + 1 < argc)
            workspaceCount = std::stoul(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::stoi(argv[++i]);
        else {
            std::cerr << "usage: brevant-window-bench [--workspace N] [--repeat N]\n";
            return 2;
        }
    }
    fs::path work = fs::temp_directory_path() / ("brevant-window-bench-" + std::to_string(::getpid()));
    MemorySecretStore secrets;
    DovecotServer server;
    auto transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    Corpus corpus(CorpusOptions{.count = workspaceCount});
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
    int numbered = 0;
    Figures without, with;
    double showTurn = 0;
    {
        // Without a window: the model alone.
        AppModel model(environmentFor(root, transport, secrets));
        runUntil(
            app, [&] { return !model.isLoading() && model.messages().size() >= workspaceCount; }, 600);
        runUntil(
            app, [&] { return !model.liveSync(); }, 600);
        std::printf("Live sync, model alone (%zu messages):\n", model.messages().size());
        without = liveSync(app, model, server, repeat, numbered, "model");
    }
    {
        // With the window: the app as it runs, showing Today.
        auto model = std::make_unique<AppModel>(environmentFor(root, transport, secrets));
        AppModel& shown = *model;
        views::BrevantApp brevant(std::move(model), views::AppSettings{});
        SyncTurnRecorder turns;
        brevant.window()->show();
        runUntil(
            app, [&] { return !shown.isLoading() && shown.messages().size() >= workspaceCount; }, 600);
        runUntil(
            app, [&] { return !shown.liveSync(); }, 600);
        runUntil(
            app, [] { return false; }, 0.5);
        showTurn = turns.longest();
        std::printf("Live sync, with the main window (%zu messages; longest turn while it opened and loaded "
                    "%.1f ms):\n",
                    shown.messages().size(), showTurn);
        with = liveSync(app, shown, server, repeat, numbered, "window");
        if (shown.error()) std::printf("error: %s\n", shown.error()->c_str());
    }
    std::printf("\nLongest main-thread turn during live sync (worst of %d; target under 50 ms):\n", repeat);
    std::printf("  model alone:      %.1f ms wall clock, %.1f ms processor\n", without.worstTurn, without.worstCPU);
    std::printf("  with the window:  %.1f ms wall clock, %.1f ms processor (ratio %.2f)\n", with.worstTurn,
                with.worstCPU, without.worstTurn > 0 ? with.worstTurn / without.worstTurn : 0.0);
    std::printf("  %s\n", with.worstTurn < 50 && with.arrived == repeat ? "target reached" : "target missed");
    std::printf("Same data and server on both sides; the window side also lays out and paints the publish "
                "(offscreen raster).\n");
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
