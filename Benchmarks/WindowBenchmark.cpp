// The window over a large workspace: how long the main thread's longest
// event-loop turn lasts while the whole main window (sidebar, top bar,
// banner, screen) shows a workspace of 100,000 stored messages and a live
// sync against a private Dovecot publishes one new message, compared with the
// same live sync with no window at all. Then, with a full day in the
// workspace (a briefing of 24 items, reply drafts, a chat of 24 entries), the
// longest turn of each page switch, of "Edit in chat" on a reply draft and of
// resizing the window between its smallest and a large size. Prints a report;
// asserts nothing.
//
//   brevant-window-bench [--workspace N] [--repeat N] [--work DIR] [--pages-only]
//
// --work keeps the workspace in DIR and uses it again on the next run (to
// profile the window without making 100,000 messages each time);
// --pages-only leaves out the live-sync comparison.
//
// Runs headless (QT_QPA_PLATFORM=offscreen unless a platform is set).

#include "AppModel.h"
#include "BenchServer.h"
#include "BrevantApp.h"
#include "Corpus.h"
#include "Database.h"
#include "DovecotServer.h"
#include "FullDay.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMainWindow>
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
#include <optional>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
using brevant::testing::DovecotServer;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

struct Turn {
    double wall = 0;
    double cpu = 0;
};

double threadCPU() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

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

// The main-thread turns around the window's first paint: the turn that
// painted it and the one after (both wall clock and processor).
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QWidget* window) : window_(window) {
        window->installEventFilter(this);
        heartbeat_.setInterval(0);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start();
        beat();
    }
    bool done() const { return turns_.size() >= 2; }
    Turn paintTurn() const { return turns_.empty() ? Turn{} : turns_[0]; }
    Turn nextTurn() const { return turns_.size() < 2 ? Turn{} : turns_[1]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && (event->type() == QEvent::UpdateRequest || event->type() == QEvent::Paint))
            painted_ = true;
        return false;
    }

private:
    void beat() {
        auto now = Timer::now();
        double cpu = threadCPU();
        if (painted_ && !done()) turns_.push_back({millisecondsBetween(last_, now), cpu - lastCPU_});
        if (done()) heartbeat_.stop();
        last_ = now;
        lastCPU_ = cpu;
    }
    QWidget* window_;
    QTimer heartbeat_;
    bool painted_ = false;
    Timer::time_point last_;
    double lastCPU_ = 0;
    std::vector<Turn> turns_;
};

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

// A full day in the workspace: a briefing of 24 items citing recent mail, two
// topics with findings, three reply drafts waiting, and a chat of twelve
// questions with their answers.
void addFullDay(WorkspaceState& state, const std::vector<MailMessage>& newest) {
    Date now = Clock::system().now();
    addBriefingAndTopics(state, newest, now);
    auto sources = [&](std::size_t first) { return citedSources(newest, first); };
    state.replies = std::vector<ChatEntry>{};
    for (std::size_t index = 0; index < 3 && index < newest.size(); ++index) {
        const MailMessage& message = newest[newest.size() - 1 - index];
        MailDraft draft{message.sender, "Re: " + message.subject,
                        "Thanks, that works for me. I will send the figures by Friday.\n\nBest,\nBench",
                        std::nullopt};
        state.replies->emplace_back("assistant", "A reply to " + message.sender + ".",
                                    std::vector<Source>{Source(message, 1)}, false, draft);
    }
    for (int question = 0; question < 12; ++question) {
        state.chat.emplace_back("user", "What did the team decide about item " +
                                            std::to_string(question + 1) + " and who is waiting for me?");
        state.chat.emplace_back(
            "assistant",
            "**The team agreed** to move the launch by a week [1].\n\n- The budget stays as it was [2].\n"
            "- Anna waits for your figures by Friday [3].\n- Nothing else needs you now.",
            sources(static_cast<std::size_t>(question) * 3));
    }
}

QAbstractButton* shownButton(QWidget* window, const QString& name) {
    for (auto* button : window->findChildren<QAbstractButton*>())
        if (button->accessibleName() == name && button->isVisible()) return button;
    return nullptr;
}

// The longest main-thread turn from `act` until the window has been quiet for
// a while (its later turns included).
template <class Act> Turn longestTurnOf(QApplication& app, Act act) {
    runUntil(
        app, [] { return false; }, 0.3);
    SyncTurnRecorder turns;
    turns.reset();
    act();
    runUntil(
        app, [] { return false; }, 0.6);
    return {turns.longest(), turns.longestCPU()};
}

// Page switches, "Edit in chat" and resizes of the shown window; the worst
// of `repeat` rounds of each. Returns the worst processor time of all.
double pageTurns(QApplication& app, views::BrevantApp& brevant, AppModel& model, int repeat) {
    QWidget* window = brevant.window();
    window->resize(1600, 1000);
    model.setDestination(Destination::today);
    runUntil(
        app, [] { return false; }, 1);
    std::vector<std::pair<std::string, Turn>> worst;
    auto note = [&](const std::string& what, Turn turn) {
        auto found =
            std::find_if(worst.begin(), worst.end(), [&](const auto& each) { return each.first == what; });
        if (found == worst.end())
            worst.emplace_back(what, turn);
        else
            found->second = {std::max(found->second.wall, turn.wall), std::max(found->second.cpu, turn.cpu)};
    };
    const Destination order[] = {Destination::ask, Destination::people, Destination::watches,
                                 Destination::scheduled, Destination::today};
    for (int run = 0; run < repeat; ++run) {
        for (auto destination : order)
            note("open " + std::string(rawValue(destination)),
                 longestTurnOf(app, [&] { model.setDestination(destination); }));
        note("resize to 1040x720 (Today)", longestTurnOf(app, [&] { window->resize(1040, 720); }));
        note("resize to 1600x1000 (Today)", longestTurnOf(app, [&] { window->resize(1600, 1000); }));
        model.setDestination(Destination::ask);
        note("resize to 1040x720 (Ask anything)", longestTurnOf(app, [&] { window->resize(1040, 720); }));
        note("resize to 1600x1000 (Ask anything)", longestTurnOf(app, [&] { window->resize(1600, 1000); }));
        model.setDestination(Destination::today);
        // Today makes its rows a few per turn: the reply drafts come last.
        runUntil(
            app, [&] { return shownButton(window, "Edit in chat") != nullptr; }, 30);
        runUntil(
            app, [] { return false; }, 0.3);
        // "Edit in chat" moves the draft into the chat; each round starts
        // from the same drafts and chat, so every round has one to edit.
        auto replies = model.state().replies;
        auto chat = model.state().chat;
        if (auto* edit = shownButton(window, "Edit in chat"))
            note("Edit in chat", longestTurnOf(app, [&] { edit->click(); }));
        else
            std::printf("  run %d: no \"Edit in chat\" button shown\n", run + 1);
        model.updateState(Aspect::briefing | Aspect::chat, [&](WorkspaceState& state) {
            state.replies = replies;
            state.chat = chat;
        });
        model.setDestination(Destination::today);
    }
    double worstCPU = 0;
    std::printf("Longest main-thread turn of each action (worst of %d; target under 50 ms of processor):\n",
                repeat);
    for (const auto& [what, turn] : worst) {
        std::printf("  %-36s %6.1f ms wall clock, %6.1f ms processor\n", what.c_str(), turn.wall, turn.cpu);
        worstCPU = std::max(worstCPU, turn.cpu);
    }
    return worstCPU;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::size_t workspaceCount = 100000;
    int repeat = 5;
    std::optional<fs::path> kept;
    bool pagesOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--workspace" && i + 1 < argc)
            workspaceCount = std::stoul(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::stoi(argv[++i]);
        else if (arg == "--work" && i + 1 < argc)
            kept = fs::path(argv[++i]);
        else if (arg == "--pages-only")
            pagesOnly = true;
        else {
            std::cerr << "usage: brevant-window-bench [--workspace N] [--repeat N] [--work DIR] [--pages-only]\n";
            return 2;
        }
    }
    fs::path work =
        kept ? *kept : fs::temp_directory_path() / ("brevant-window-bench-" + std::to_string(::getpid()));
    MemorySecretStore secrets;
    DovecotServer server;
    auto transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    Corpus corpus(CorpusOptions{.count = workspaceCount});
    fs::path root = work / "live";
    MailAccount account = serverAccount(server, secrets);
    // One account throughout, so that a kept workspace's messages stay its own.
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000002");
    MailKeychain::save(DovecotServer::password, account.id, "imap", secrets);
    {
        MailDatabase database(root / "Personal");
        auto start = Timer::now();
        bool made = kept && database.indexedMessageIDs(account.id).size() >= workspaceCount;
        for (std::size_t first = 0; !made && first < workspaceCount; first += 5000) {
            auto count = std::min<std::size_t>(5000, workspaceCount - first);
            database.upsert(corpus.messages(first, count, account));
        }
        WorkspaceState state;
        state.accounts = {account};
        addFullDay(state, corpus.messages(workspaceCount - std::min<std::size_t>(120, workspaceCount),
                                          std::min<std::size_t>(120, workspaceCount), account));
        database.saveState(state);
        std::printf("Made a workspace of %zu messages in %.1f s\n", workspaceCount,
                    millisecondsBetween(start, Timer::now()) / 1000);
    }
    int numbered = 0;
    Figures without, with;
    double showTurn = 0;
    Turn paintTurn;
    Turn afterPaintTurn;
    double pagesCPU = 0;
    if (!pagesOnly) {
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
        FirstPaint firstPaint(brevant.window());
        brevant.window()->show();
        runUntil(
            app, [&] { return !shown.isLoading() && shown.messages().size() >= workspaceCount; }, 600);
        runUntil(
            app, [&] { return !shown.liveSync(); }, 600);
        runUntil(
            app, [] { return false; }, 0.5);
        showTurn = turns.longest();
        paintTurn = firstPaint.paintTurn();
        afterPaintTurn = firstPaint.nextTurn();
        std::printf("The main window opened over %zu messages: longest turn while it opened and loaded %.1f ms "
                    "wall clock, %.1f ms processor; first paint's turn %.1f ms wall clock, %.1f ms processor; "
                    "the turn after it %.1f ms wall clock, %.1f ms processor\n",
                    shown.messages().size(), showTurn, turns.longestCPU(), paintTurn.wall, paintTurn.cpu,
                    afterPaintTurn.wall, afterPaintTurn.cpu);
        if (!pagesOnly) std::printf("Live sync, with the main window:\n");
        if (!pagesOnly) with = liveSync(app, shown, server, repeat, numbered, "window");
        if (shown.error()) std::printf("error: %s\n", shown.error()->c_str());
        std::printf("\n");
        pagesCPU = pageTurns(app, brevant, shown, repeat);
    }
    if (!pagesOnly) {
        std::printf("\nLongest main-thread turn during live sync (worst of %d; target under 50 ms):\n", repeat);
        std::printf("  model alone:      %.1f ms wall clock, %.1f ms processor\n", without.worstTurn,
                    without.worstCPU);
        std::printf("  with the window:  %.1f ms wall clock, %.1f ms processor (ratio %.2f)\n", with.worstTurn,
                    with.worstCPU, without.worstTurn > 0 ? with.worstTurn / without.worstTurn : 0.0);
        std::printf("  %s\n", with.worstTurn < 50 && with.arrived == repeat ? "target reached" : "target missed");
    }
    std::printf("\nFirst paint of the window: %.1f ms processor, the turn after it %.1f ms processor, %s\n",
                paintTurn.cpu, afterPaintTurn.cpu,
                std::max(paintTurn.cpu, afterPaintTurn.cpu) < 50 ? "target reached" : "target missed");
    std::printf("Page switches, Edit in chat and resizes: worst %.1f ms processor, %s\n", pagesCPU,
                pagesCPU < 50 ? "target reached" : "target missed");
    if (!pagesOnly)
        std::printf("Same data and server on both sides; the window side also lays out and paints the publish "
                    "(offscreen raster).\n");
    std::error_code ignored;
    if (!kept) fs::remove_all(work, ignored);
    return 0;
}
