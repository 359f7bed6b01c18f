// The running app over a large workspace: the real `brevant` executable,
// started with a data folder of its own in a desktop session of its own (a
// private D-Bus session with an unlocked keyring, a virtual X display), its
// account's mailbox in a private Dovecot. It measures, from outside:
//
// 1. start-up: from spawning the process until its first window is painted,
//    until the user's mail is painted (its newest messages; the turn log's
//    "mail" line) and until every message is listed ("whole"), and the
//    processor time the process used until it settled;
// 2. memory at rest: resident memory once start-up has settled (/proc);
// 3. processor time at rest over a window of a minute or more, in which only
//    the 30-second tick runs (utime + stime from /proc);
// 4. in a second start, the longest main-thread event-loop turn while a
//    message delivered with `doveadm save` arrives by live sync, until it is
//    stored and published.
//
// The app reports its first paint and its long turns through its diagnostic
// turn log (BREVANT_TURN_LOG, see Sources/Brevant/TurnLog.h). Last, the same
// figures of the model and window run inside this process on the same data
// and server (as brevant-window-bench and brevant-sync-bench measure them)
// are printed beside them, and notmuch and mu on the same messages (a Maildir
// of the same corpus): `notmuch search` of the 50 newest threads and `mu find`
// of the 50 newest messages, each a whole process timed from spawn to exit, as
// the peers' "newest mail on screen". The peers are installed by scripts/setup;
// a missing one leaves its column out. Prints a report; asserts nothing.
//
//   brevant-app-bench [--messages 100000] [--rest-seconds 90] [--live-runs 3] [--work DIR] [--keep]
//
// Needs xvfb-run, dbus-run-session and gnome-keyring-daemon (the tests' own
// desktop session, Tests/Peers/keyring/keyring-session.sh).

#include "AppModel.h"
#include "BenchServer.h"
#include "BrevantApp.h"
#include "Components/AppStyle.h"
#include "Corpus.h"
#include "Database.h"
#include "DovecotServer.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "ProcessRunner.h"
#include "TurnLog.h"
#include "TurnRecorder.h"

#include <QApplication>
#include <QSettings>
#include <QWidget>

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace brevant;
using namespace brevant::bench;
using brevant::testing::DovecotServer;
namespace fs = std::filesystem;

namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInSession = "BREVANT_APP_BENCH_IN_SESSION";

double millisecondsBetween(Steady::time_point a, Steady::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double nowMilliseconds() {
    return TurnLog::monotonicMilliseconds(Steady::now());
}

// Polls `ready` every few milliseconds until it holds or `within` passed.
template <typename Condition> bool eventually(Condition ready, std::chrono::milliseconds within) {
    auto deadline = Steady::now() + within;
    for (;;) {
        if (ready()) return true;
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Options {
    std::size_t messages = 100000;
    int restSeconds = 90;
    int liveRuns = 3;
    fs::path work;
    bool keep = false;
};

Options readOptions(int argc, char** argv) {
    Options options;
    auto usage = [] {
        std::cerr
            << "usage: brevant-app-bench [--messages N] [--rest-seconds N] [--live-runs N] [--work DIR] "
               "[--keep]\n";
        std::exit(2);
    };
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (arg == "--messages")
            options.messages = std::stoul(value());
        else if (arg == "--rest-seconds")
            options.restSeconds = std::max(30, std::stoi(value()));
        else if (arg == "--live-runs")
            options.liveRuns = std::max(1, std::stoi(value()));
        else if (arg == "--work")
            options.work = value();
        else if (arg == "--keep")
            options.keep = true;
        else
            usage();
    }
    return options;
}

// ---- Processes, as /proc shows them ----

struct ProcessTimes {
    double cpuMilliseconds = 0; // utime + stime
    long rssKilobytes = 0;
    int threads = 0;
};

std::optional<ProcessTimes> processTimes(pid_t pid) {
    fs::path base = fs::path("/proc") / std::to_string(pid);
    std::string stat = readText(base / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> values;
    for (std::string field; fields >> field;)
        values.push_back(field);
    // Fields from the state (3) on: utime is field 14, stime 15, threads 20.
    if (values.size() < 18 || values[0] == "Z") return std::nullopt;
    ProcessTimes times;
    double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    times.cpuMilliseconds = (std::stod(values[11]) + std::stod(values[12])) * 1000 / tick;
    times.threads = std::stoi(values[17]);
    std::istringstream status(readText(base / "status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) times.rssKilobytes = std::stol(line.substr(6));
    return times;
}

// Every process below `root` (the app's AI tools, helpers, web views).
std::set<pid_t> descendantsOf(pid_t root) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = readText(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (state != 'Z') parents[static_cast<pid_t>(std::stol(name))] = parent;
    }
    std::set<pid_t> out;
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents)
            if ((parent == root || out.contains(parent)) && !out.contains(pid)) {
                out.insert(pid);
                grew = true;
            }
    }
    return out;
}

// The app and its descendants together.
ProcessTimes treeTimes(pid_t root) {
    ProcessTimes total = processTimes(root).value_or(ProcessTimes{});
    for (pid_t child : descendantsOf(root))
        if (auto times = processTimes(child)) {
            total.cpuMilliseconds += times->cpuMilliseconds;
            total.rssKilobytes += times->rssKilobytes;
        }
    return total;
}

std::string loadAverage() {
    std::istringstream text(readText("/proc/loadavg"));
    std::string one, five, fifteen;
    text >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// ---- The app ----

class RunningApp {
public:
    // Spawns `brevant --data-dir root`, its output going to `log`.
    RunningApp(const fs::path& root, const fs::path& turnLog, std::optional<double> minimumTurn,
               const std::string& caCertificate, const fs::path& log)
        : turnLog_(turnLog) {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto equals = text.find('=');
            if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        variables.erase(kInSession);
        variables["QT_QPA_PLATFORM"] = "xcb";
        // The test authority stands for the system's trusted ones.
        variables["SSL_CERT_FILE"] = caCertificate;
        variables["QTWEBENGINE_CHROMIUM_FLAGS"] = "--disable-gpu";
        if (::geteuid() == 0) variables["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
        variables["BREVANT_TURN_LOG"] = turnLog.string();
        variables.erase("BREVANT_TURN_LOG_MIN_MS");
        if (minimumTurn) variables["BREVANT_TURN_LOG_MIN_MS"] = std::to_string(*minimumTurn);
        std::vector<std::string> environment;
        for (const auto& [name, value] : variables)
            environment.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> args = {BREVANT_APP, "--data-dir", root.string()};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        spawned_ = Steady::now();
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ <= 0) throw std::runtime_error("brevant could not be started");
    }

    ~RunningApp() { stop(); }
    RunningApp(const RunningApp&) = delete;
    RunningApp& operator=(const RunningApp&) = delete;

    pid_t pid() const { return pid_; }
    Steady::time_point spawned() const { return spawned_; }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }

    // A line of the app's turn log: "painted TIME" or "turn START END CPU WAITS PREEMPTIONS".
    struct Logged {
        double first = 0;
        double second = 0;
        double cpu = 0;
        long waits = 0;
        long preemptions = 0;
    };
    // The log's lines of one kind ("painted", "turn").
    std::vector<Logged> logged(const std::string& kind) const {
        std::vector<Logged> out;
        std::istringstream text(readText(turnLog_));
        for (std::string line; std::getline(text, line);) {
            std::istringstream fields(line);
            std::string name;
            Logged entry;
            fields >> name >> entry.first;
            if (name == "turn") fields >> entry.second >> entry.cpu >> entry.waits >> entry.preemptions;
            if (name == kind && fields) out.push_back(entry);
        }
        return out;
    }

    // Milliseconds from the spawn to the first painted window; nullopt when
    // it does not paint within the deadline.
    std::optional<double> waitForFirstPaint(std::chrono::seconds within) {
        return waitForLogged("painted", within);
    }

    // Milliseconds from the spawn to the log's first line of `kind`.
    std::optional<double> waitForLogged(const std::string& kind, std::chrono::seconds within) {
        if (!eventually([&] { return !running() || !logged(kind).empty(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(within)))
            return std::nullopt;
        auto lines = logged(kind);
        if (lines.empty()) return std::nullopt;
        return lines.front().first - TurnLog::monotonicMilliseconds(spawned_);
    }

    // Ends the app as the desktop's log-out does (SIGTERM: the app quits as
    // Quit does) and waits for it; SIGKILL after a minute.
    void stop() {
        if (!running()) return;
        ::kill(pid_, SIGTERM);
        if (!eventually([&] { return !running(); }, 60s)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    fs::path turnLog_;
    pid_t pid_ = -1;
    Steady::time_point spawned_;
};

// Waits until the app's own processor use over `window` stays under
// `quietShare` of one core; the seconds since the spawn, or nullopt.
std::optional<double> waitUntilQuiet(RunningApp& app, std::chrono::milliseconds window, double quietShare,
                                     std::chrono::seconds within) {
    auto deadline = Steady::now() + within;
    auto before = processTimes(app.pid());
    while (before && Steady::now() < deadline) {
        std::this_thread::sleep_for(window);
        auto after = processTimes(app.pid());
        if (!after) return std::nullopt;
        double share =
            (after->cpuMilliseconds - before->cpuMilliseconds) / static_cast<double>(window.count());
        if (share < quietShare) return millisecondsBetween(app.spawned(), Steady::now()) / 1000;
        before = after;
    }
    return std::nullopt;
}

// The longest logged turn that overlaps [from, until] (monotonic ms), its
// processor time, and how many turns there were over 50 ms.
struct LongestTurn {
    double length = 0;
    double cpu = 0;
    double start = 0; // monotonic ms
    long waits = 0;
    long preemptions = 0;
    int over50 = 0;
};
LongestTurn longestTurnBetween(const RunningApp& app, double from, double until) {
    LongestTurn out;
    for (const auto& turn : app.logged("turn")) {
        if (turn.second < from || turn.first > until) continue;
        double length = turn.second - turn.first;
        if (length > out.length) {
            out.length = length;
            out.cpu = turn.cpu;
            out.start = turn.first;
            out.waits = turn.waits;
            out.preemptions = turn.preemptions;
        }
        if (length > 50) ++out.over50;
    }
    return out;
}

// Waits until no turn of `longerThan` ms was logged for `quiet`; the seconds
// since the spawn, or nullopt.
std::optional<double> waitUntilTurnsQuiet(RunningApp& app, double longerThan, std::chrono::seconds quiet,
                                          std::chrono::seconds within) {
    auto deadline = Steady::now() + within;
    double quietMs = std::chrono::duration<double, std::milli>(quiet).count();
    while (Steady::now() < deadline && app.running()) {
        double lastLong = TurnLog::monotonicMilliseconds(app.spawned());
        for (const auto& turn : app.logged("turn"))
            if (turn.second - turn.first >= longerThan) lastLong = std::max(lastLong, turn.second);
        if (nowMilliseconds() - lastLong >= quietMs)
            return millisecondsBetween(app.spawned(), Steady::now()) / 1000;
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

// The number of stored messages, read beside the app (the store is in WAL
// mode, so reading never blocks its writer).
std::optional<long> storedMessages(const fs::path& database) {
    sqlite3* handle = nullptr;
    std::string uri = "file:" + database.string() + "?mode=ro";
    std::optional<long> count;
    if (sqlite3_open_v2(uri.c_str(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(handle, 5000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle, "SELECT count(*) FROM messages", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(handle);
    return count;
}

std::string liveMessage(const std::string& side, int number) {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    std::string n = side + std::to_string(number);
    return "From: Live <live@example.com>\r\nTo: test@example.com\r\nDate: " + std::string(date) +
           "\r\nSubject: Live message " + n + "\r\nMessage-ID: <live-" + n + "." + std::to_string(now) +
           "@example.com>\r\n\r\nNew mail number " + n + ".\r\n";
}

// ---- The figures ----

struct AppFigures {
    std::optional<double> startUp;     // ms, spawn to first paint
    std::optional<double> mailShown;   // ms, spawn to the paint of the user's mail
    std::optional<double> wholeListed; // ms, spawn to the paint with every message listed
    double settledCPU = 0;             // ms of processor time, spawn to settled
    std::optional<double> settled;     // s, spawn to quiet
    ProcessTimes rest;                 // at the start of the rest window
    long treeRssKilobytes = 0;         // with its descendants
    double restCPU = 0;                // ms over the window, the app itself
    double restTreeCPU = 0;            // ms, with its descendants
    double restSeconds = 0;
    std::optional<double> startUpLogging; // ms, the second start (turns logged)
    std::vector<double> arrivals;         // ms, save to stored
    double longestTurn = 0;               // ms
    double longestTurnCPU = 0;            // ms, the main thread's processor time in it
    double longestRestTurn = 0;           // ms, at rest over one tick
    double longestRestTurnCPU = 0;
    int turnsOver50 = 0;
};

struct InProcessFigures {
    std::optional<double> firstPaint; // ms, from making the model and window
    std::optional<double> mailShown;  // ms, until the user's mail was painted
    std::size_t mallocLive = 0;       // bytes malloc holds for the program, after loading
    std::optional<double> loaded;     // ms, until every message is listed
    long rssKilobytes = 0;            // this process, after loading
    std::vector<double> arrivals;     // ms, save to published
    double longestTurn = 0;
    double cpuOfLongestTurn = 0;
};

AppFigures measureApp(const Options& options, const fs::path& root, DovecotServer& server, int& numbered) {
    AppFigures figures;
    fs::path database = root / "Personal" / "knowledge.sqlite";
    // ---- Start-up, memory and processor time at rest ----
    {
        RunningApp app(root, options.work / "rest-turns.log", std::nullopt, server.caCertificate(),
                       options.work / "app-rest.log");
        figures.startUp = app.waitForFirstPaint(300s);
        if (!figures.startUp) {
            std::printf("  the app did not paint a window within 5 minutes:\n%s\n",
                        readText(options.work / "app-rest.log").c_str());
            return figures;
        }
        std::printf("  start-up to the first painted window: %.0f ms\n", *figures.startUp);
        figures.mailShown = app.waitForLogged("mail", 300s);
        figures.wholeListed = app.waitForLogged("whole", 600s);
        std::printf("  the user's mail painted after %.0f ms; every message listed after %.0f ms\n",
                    figures.mailShown.value_or(-1), figures.wholeListed.value_or(-1));
        // Settled: three quiet seconds in a row (under 2 % of one core).
        figures.settled = waitUntilQuiet(app, 3000ms, 0.02, 600s);
        if (!figures.settled) {
            std::printf("  the app did not settle within 10 minutes\n");
            return figures;
        }
        auto rest = processTimes(app.pid());
        if (!rest) return figures;
        figures.rest = *rest;
        figures.settledCPU = rest->cpuMilliseconds;
        figures.treeRssKilobytes = treeTimes(app.pid()).rssKilobytes;
        std::printf(
            "  settled %.1f s after the spawn (%.0f ms of processor time); resident %.1f MB (with its child "
            "processes %.1f MB), %d threads\n",
            *figures.settled, figures.settledCPU, static_cast<double>(rest->rssKilobytes) / 1024,
            static_cast<double>(figures.treeRssKilobytes) / 1024, rest->threads);
        auto treeBefore = treeTimes(app.pid());
        auto start = Steady::now();
        // The measurement window itself: the app is left alone.
        std::this_thread::sleep_for(std::chrono::seconds(options.restSeconds));
        auto after = processTimes(app.pid());
        auto treeAfter = treeTimes(app.pid());
        figures.restSeconds = millisecondsBetween(start, Steady::now()) / 1000;
        if (after) {
            figures.restCPU = after->cpuMilliseconds - rest->cpuMilliseconds;
            figures.restTreeCPU = treeAfter.cpuMilliseconds - treeBefore.cpuMilliseconds;
            std::printf("  at rest for %.0f s: %.0f ms of processor time (%.3f %% of one core), with child "
                        "processes %.0f ms; resident at the end %.1f MB\n",
                        figures.restSeconds, figures.restCPU, figures.restCPU / (figures.restSeconds * 10),
                        figures.restTreeCPU, static_cast<double>(after->rssKilobytes) / 1024);
        }
        app.stop();
    }
    // ---- The longest main-thread turn while live sync brings a message ----
    {
        RunningApp app(root, options.work / "live-turns.log", 1.0, server.caCertificate(),
                       options.work / "app-live.log");
        figures.startUpLogging = app.waitForFirstPaint(300s);
        if (!figures.startUpLogging) {
            std::printf("  the second start did not paint a window within 5 minutes\n");
            return figures;
        }
        // Loaded and the first live-sync pass over: no turn of 10 ms or more for 5 s.
        auto settled = waitUntilTurnsQuiet(app, 10, 5s, 600s);
        char settledText[96];
        if (settled)
            std::snprintf(settledText, sizeof settledText, "settled after %.1f s", *settled);
        else
            std::snprintf(settledText, sizeof settledText, "%s",
                          app.running() ? "not settled within 600 s (turns of 10 ms or more went on)"
                                        : "the app ended before it settled");
        std::printf("  second start, with turns logged: painted after %.0f ms, %s\n", *figures.startUpLogging,
                    settledText);
        {
            // At rest for one tick and a little more: the turns the tick alone makes.
            double from = nowMilliseconds();
            std::this_thread::sleep_for(35s);
            auto longest = longestTurnBetween(app, from, nowMilliseconds());
            figures.longestRestTurn = longest.length;
            figures.longestRestTurnCPU = longest.cpu;
            std::printf(
                "    at rest for 35 s (one tick): longest main-thread turn %.1f ms (processor %.1f ms; %ld "
                "waits, %ld pre-emptions), %d over 50 ms\n",
                longest.length, longest.cpu, longest.waits, longest.preemptions, longest.over50);
        }
        for (int run = 0; run < options.liveRuns; ++run) {
            auto before = storedMessages(database).value_or(0);
            double from = nowMilliseconds();
            auto saved = Steady::now();
            server.save("INBOX", liveMessage("app-", numbered++));
            bool arrived = eventually([&] { return storedMessages(database).value_or(0) > before; }, 120s);
            auto stored = Steady::now();
            // The publish, the window's repaint and the rest of the live-sync
            // pass follow the store: the window of measurement takes in 3 s
            // more, and then until no turn of 10 ms or more came for 2 s.
            std::this_thread::sleep_for(3s);
            waitUntilTurnsQuiet(app, 10, 2s, 15s);
            double until = nowMilliseconds();
            auto turns = longestTurnBetween(app, from, until);
            double longest = turns.length, cpuOfLongest = turns.cpu;
            // Where the longest turn began, from the moment the message was seen stored.
            double offset = turns.start - TurnLog::monotonicMilliseconds(stored);
            int over50 = turns.over50;
            if (!arrived) {
                std::printf("    run %d: the message was not stored within 2 minutes\n", run + 1);
                continue;
            }
            figures.arrivals.push_back(millisecondsBetween(saved, stored));
            if (longest > figures.longestTurn) {
                figures.longestTurn = longest;
                figures.longestTurnCPU = cpuOfLongest;
            }
            figures.turnsOver50 += over50;
            std::printf(
                "    run %d: stored %.0f ms after doveadm save; longest main-thread turn %.1f ms (processor "
                "%.1f ms; %ld waits, %ld pre-emptions; began %+.0f ms from then), %d over 50 ms\n",
                run + 1, figures.arrivals.back(), longest, cpuOfLongest, turns.waits, turns.preemptions,
                offset, over50);
        }
        app.stop();
    }
    return figures;
}

// The model and its window in this process, on the same data and server:
// what brevant-window-bench and brevant-sync-bench time.
InProcessFigures measureInProcess(QApplication& qt, const Options& options, const fs::path& root,
                                  DovecotServer& server, const MailAccount& account, int& numbered) {
    InProcessFigures figures;
    MemorySecretStore secrets;
    MailKeychain::save(DovecotServer::password, account.id, "imap", secrets);
    auto transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    AppModel::Environment environment;
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((options.work / "in-process.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.transport = transport;
    environment.secrets = &secrets;
    environment.runFolderBase = options.work / "runs";

    fs::path paintLog = options.work / "in-process-paint.log";
    // The app's own look, as main() sets it.
    views::applyAppStyle(qt);
    TurnLog paint({paintLog, std::nullopt});
    auto start = Steady::now();
    auto model = std::make_unique<AppModel>(std::move(environment));
    AppModel& shown = *model;
    // The paint that shows the user's mail, as the app logs it.
    bool mailAsked = false;
    auto askForMail = [&] {
        if (mailAsked || (shown.isOpeningMail() && shown.messages().empty())) return;
        mailAsked = true;
        paint.logNextPaint("mail");
    };
    QObject::connect(&shown, &AppModel::changed, &paint, askForMail);
    askForMail();
    views::BrevantApp brevant(std::move(model), views::AppSettings{});
    brevant.window()->show();
    runUntil(
        qt, [&] { return readText(paintLog).rfind("painted", 0) == 0; }, 300);
    std::istringstream painted(readText(paintLog));
    std::string word;
    double at = 0;
    if (painted >> word >> at) figures.firstPaint = at - TurnLog::monotonicMilliseconds(start);
    runUntil(
        qt, [&] { return readText(paintLog).find("\nmail ") != std::string::npos; }, 300);
    {
        auto text = readText(paintLog);
        auto at = text.find("\nmail ");
        if (at != std::string::npos)
            figures.mailShown = std::stod(text.substr(at + 6)) - TurnLog::monotonicMilliseconds(start);
    }
    if (runUntil(
            qt, [&] { return !shown.isLoading() && shown.messages().size() >= options.messages; }, 600))
        figures.loaded = millisecondsBetween(start, Steady::now());
    runUntil(
        qt, [&] { return !shown.liveSync(); }, 600);
    runUntil(
        qt, [] { return false; }, 2);
    figures.rssKilobytes = processTimes(::getpid()).value_or(ProcessTimes{}).rssKilobytes;
    struct mallinfo2 heap = ::mallinfo2();
    figures.mallocLive = heap.uordblks + heap.hblkhd;
    std::printf(
        "  first paint %.0f ms, the user's mail painted after %.0f ms, every message listed after %.0f "
        "ms, resident %.1f MB, malloc's live bytes %.1f MB (this process)\n",
        figures.firstPaint.value_or(-1), figures.mailShown.value_or(-1), figures.loaded.value_or(-1),
        static_cast<double>(figures.rssKilobytes) / 1024, static_cast<double>(figures.mallocLive) / 1e6);
    TurnRecorder turns;
    for (int run = 0; run < options.liveRuns; ++run) {
        runUntil(
            qt, [] { return false; }, 0.5);
        auto before = shown.messages().size();
        auto saved = Steady::now();
        server.save("INBOX", liveMessage("model-", numbered++));
        // doveadm runs on this thread here; the model's turns count from its end.
        turns.beat();
        turns.reset();
        if (!runUntil(
                qt, [&] { return shown.messages().size() > before; }, 120)) {
            std::printf("    run %d: the message did not arrive\n", run + 1);
            continue;
        }
        auto published = Steady::now();
        // The window's own redraw of the change counts too.
        runUntil(
            qt, [&] { return !shown.liveSync(); }, 120);
        runUntil(
            qt, [] { return false; }, 0.3);
        figures.arrivals.push_back(millisecondsBetween(saved, published));
        if (turns.longest() > figures.longestTurn) {
            figures.longestTurn = turns.longest();
            figures.cpuOfLongestTurn = turns.cpuOfLongest();
        }
        std::printf("    run %d: published %.0f ms after doveadm save; longest main-thread turn %.1f ms "
                    "(processor %.1f ms)\n",
                    run + 1, figures.arrivals.back(), turns.longest(), turns.cpuOfLongest());
    }
    if (shown.error()) std::printf("  error: %s\n", shown.error()->c_str());
    return figures;
}

// ---- The peers: notmuch and mu over a Maildir of the same corpus ----

struct ChildRun {
    int status = -1;
    double wallMs = 0;
    double cpuMs = 0;
    long maxRssKilobytes = 0;
};

// Runs a program to its end with its output to `output`, timed from spawn to
// exit; its processor time and peak resident memory from wait4.
ChildRun runTimed(const std::vector<std::string>& arguments, const fs::path& output) {
    ChildRun run;
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (auto& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    auto started = Steady::now();
    pid_t pid = -1;
    bool spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return run;
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.wallMs = millisecondsBetween(started, Steady::now());
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpuMs =
        (static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_stime.tv_sec)) * 1000 +
        (static_cast<double>(usage.ru_utime.tv_usec) + static_cast<double>(usage.ru_stime.tv_usec)) / 1000;
    // Not the child's own peak: a spawned child's peak starts from this
    // process's resident size (the kernel carries it over the exec); see
    // peakResidentKilobytes.
    run.maxRssKilobytes = usage.ru_maxrss;
    return run;
}

// The peak resident memory of a program run to its end, as GNU time reports
// it from its own small process (0 when /usr/bin/time is missing).
long peakResidentKilobytes(const std::vector<std::string>& arguments, const fs::path& output) {
    if (::access("/usr/bin/time", X_OK) != 0) return 0;
    fs::path report = output.string() + ".peak";
    std::vector<std::string> timed = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
    timed.insert(timed.end(), arguments.begin(), arguments.end());
    if (runTimed(timed, output).status != 0) return 0;
    return std::atol(readText(report).c_str());
}

struct PeerFigures {
    bool ran = false;
    double indexSeconds = 0; // the peer's indexing of the Maildir (set-up)
    ChildRun newest;         // its listing of the newest 50 (median run by wall time)
    long listed = 0;         // lines it printed
};

struct Peers {
    PeerFigures notmuch; // notmuch search of the 50 newest threads
    PeerFigures mu;      // mu find of the 50 newest messages
};

// Runs `listing` five times and keeps the median by wall time: the first run
// warms the page cache as the app's first start does not need to (its store
// was just written too).
void medianListing(PeerFigures& figures, const std::vector<std::string>& listing, const fs::path& output) {
    std::vector<ChildRun> runs;
    for (int i = 0; i < 5; ++i)
        runs.push_back(runTimed(listing, output));
    std::sort(runs.begin(), runs.end(),
              [](const ChildRun& a, const ChildRun& b) { return a.wallMs < b.wallMs; });
    figures.newest = runs[runs.size() / 2];
    figures.newest.maxRssKilobytes = peakResidentKilobytes(listing, output);
    auto text = readText(output);
    figures.listed = std::count(text.begin(), text.end(), '\n');
    figures.ran = figures.newest.status == 0;
}

// Whether `program` is on the PATH (the peers are installed by scripts/setup).
bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// notmuch and mu over one Maildir of the same corpus, each indexing it with
// its own command (set-up, not compared) and then listing the newest 50.
Peers measurePeers(const Options& options) {
    Peers peers;
    fs::path folder = options.work / "peers";
    fs::path maildir = folder / "mail";
    fs::create_directories(maildir);
    Corpus corpus(CorpusOptions{.count = options.messages});
    corpus.writeMaildir(maildir / "INBOX");

    if (!installed("notmuch")) {
        std::printf("  notmuch is not installed (scripts/setup installs it); its column is left out\n");
    } else {
        fs::path config = folder / "notmuch-config";
        std::ofstream(config) << "[database]\npath=" << maildir.string()
                              << "\n[user]\nname=Bench\nprimary_email=test@example.com\n"
                                 "[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n";
        auto indexed = runTimed({"notmuch", "--config=" + config.string(), "new", "--quiet"},
                                folder / "notmuch-new.out");
        if (indexed.status != 0) {
            std::printf("  notmuch new failed (status %d); its column is left out\n", indexed.status);
        } else {
            auto& figures = peers.notmuch;
            figures.indexSeconds = indexed.wallMs / 1000;
            medianListing(figures,
                          {"notmuch", "--config=" + config.string(), "search", "--sort=newest-first",
                           "--limit=50", "--output=summary", "*"},
                          folder / "notmuch-search.out");
            std::printf(
                "  notmuch new %.1f s (set-up, not compared); notmuch search of the 50 newest threads: "
                "%.0f ms (median of 5), %.0f ms of processor time, peak resident %.1f MB, %ld lines\n",
                figures.indexSeconds, figures.newest.wallMs, figures.newest.cpuMs,
                static_cast<double>(figures.newest.maxRssKilobytes) / 1024, figures.listed);
        }
    }

    if (!installed("mu")) {
        std::printf("  mu is not installed (scripts/setup installs maildir-utils); its column is left out\n");
    } else {
        fs::path home = folder / "mu";
        auto made = runTimed({"mu", "init", "--muhome=" + home.string(), "--maildir=" + maildir.string(),
                              "--my-address=test@example.com"},
                             folder / "mu-init.out");
        auto indexed = made.status == 0 ? runTimed({"mu", "index", "--muhome=" + home.string(), "--quiet"},
                                                   folder / "mu-index.out")
                                        : made;
        if (indexed.status != 0) {
            std::printf("  mu init or mu index failed (status %d); its column is left out\n", indexed.status);
        } else {
            auto& figures = peers.mu;
            figures.indexSeconds = indexed.wallMs / 1000;
            medianListing(figures,
                          {"mu", "find", "--muhome=" + home.string(), "--sortfield=date", "--reverse",
                           "--maxnum=50", ""},
                          folder / "mu-find.out");
            std::printf(
                "  mu index %.1f s (set-up, not compared); mu find of the 50 newest messages: %.0f ms "
                "(median of 5), %.0f ms of processor time, peak resident %.1f MB, %ld lines\n",
                figures.indexSeconds, figures.newest.wallMs, figures.newest.cpuMs,
                static_cast<double>(figures.newest.maxRssKilobytes) / 1024, figures.listed);
        }
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return peers;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts this program again inside a private D-Bus session with an unlocked
// keyring and a virtual display of its own; its exit status.
int runInOwnSession(int argc, char** argv) {
    std::vector<std::string> args = {std::string(BREVANT_SOURCE_DIR) +
                                         "/Tests/Peers/keyring/keyring-session.sh",
                                     "xvfb-run",
                                     "--auto-servernum",
                                     "--server-num=140",
                                     "--server-args=-screen 0 1600x1000x24 -nolisten tcp",
                                     fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char*> pointers;
    for (auto& arg : args)
        pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    ::setenv(kInSession, "1", 1);
    pid_t pid = -1;
    if (::posix_spawn(&pid, pointers[0], nullptr, nullptr, pointers.data(), environ) != 0) {
        std::fprintf(stderr, "The desktop session could not be started.\n");
        return 1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

} // namespace

int main(int argc, char** argv) {
    Options options = readOptions(argc, argv);
    // Each figure shows as soon as it is taken, also when the report goes to a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!std::getenv(kInSession)) return runInOwnSession(argc, argv);
    ::unsetenv(kInSession);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    QApplication qt(argc, argv);

    bool ownWork = options.work.empty();
    if (ownWork)
        options.work = fs::temp_directory_path() / ("brevant-app-bench-" + std::to_string(::getpid()));
    fs::create_directories(options.work);
    fs::path root = options.work / "data";

    std::printf("App benchmark: the real brevant on a virtual X display (Xvfb, 1600x1000), a private D-Bus "
                "session with gnome-keyring, Dovecot on 127.0.0.1 (implicit TLS)\n");
    std::printf("Machine: %u processors, load average at the start %s\n", std::thread::hardware_concurrency(),
                loadAverage().c_str());
    DovecotServer server;
    MailAccount account = benchAccount(server);
    {
        auto start = Steady::now();
        Corpus corpus(CorpusOptions{.count = options.messages});
        MailDatabase database(root / "Personal");
        for (std::size_t first = 0; first < options.messages; first += 5000) {
            auto count = std::min<std::size_t>(5000, options.messages - first);
            database.upsert(corpus.messages(first, count, account));
        }
        WorkspaceState state;
        state.accounts = {account};
        database.saveState(state);
        std::printf(
            "Workspace: %zu corpus messages stored for one IMAP account (made in %.1f s); the account's "
            "INBOX on the server receives the live messages\n\n",
            options.messages, millisecondsBetween(start, Steady::now()) / 1000);
    }
    // The app reads the account's password from the session's keyring.
    MailKeychain::save(DovecotServer::password, account.id, "imap");
    int numbered = 0;

    std::printf("1. The running app (brevant --data-dir, its own process):\n");
    AppFigures app = measureApp(options, root, server, numbered);
    std::printf("   load average after the app runs: %s\n\n", loadAverage().c_str());

    std::printf("2. The model and its window in the benchmark's process (as brevant-window-bench and "
                "brevant-sync-bench measure them), same data and server:\n");
    InProcessFigures inProcess = measureInProcess(qt, options, root, server, account, numbered);
    std::printf("   load average at the end: %s\n\n", loadAverage().c_str());

    std::printf("3. notmuch and mu on the same messages (a Maildir of the same corpus), whole processes:\n");
    Peers peers = measurePeers(options);
    std::printf("   load average at the end: %s\n\n", loadAverage().c_str());

    const PeerFigures& notmuch = peers.notmuch;
    const PeerFigures& mu = peers.mu;
    auto peerMs = [](const PeerFigures& peer, double ChildRun::*field) {
        return peer.ran ? peer.newest.*field : -1;
    };
    auto peerMB = [](const PeerFigures& peer) {
        return peer.ran ? static_cast<double>(peer.newest.maxRssKilobytes) / 1024 : -1;
    };
    std::printf("Side by side (%zu messages; -1: not measured):\n", options.messages);
    std::printf("  %-58s %12s %12s %12s %12s\n", "", "app", "in process", "notmuch", "mu");
    std::printf("  %-58s %9.0f ms %9.0f ms %9.0f ms %9.0f ms\n",
                "the user's newest mail on screen (peers: list 50 newest)", app.mailShown.value_or(-1),
                inProcess.mailShown.value_or(-1), peerMs(notmuch, &ChildRun::wallMs),
                peerMs(mu, &ChildRun::wallMs));
    for (const auto* peer : {&notmuch, &mu})
        if (peer->ran && app.mailShown && peer->newest.wallMs > 0)
            std::printf("  %-58s %12.2f\n", peer == &notmuch ? "  ratio app / notmuch" : "  ratio app / mu",
                        *app.mailShown / peer->newest.wallMs);
    std::printf("  %-58s %9.0f ms %12s %9.0f ms %9.0f ms\n", "start-up processor time (app: until settled)",
                app.settledCPU, "-", peerMs(notmuch, &ChildRun::cpuMs), peerMs(mu, &ChildRun::cpuMs));
    std::printf("  %-58s %9.0f ms %9.0f ms %12s %12s\n", "every message listed", app.wholeListed.value_or(-1),
                inProcess.loaded.value_or(-1), "-", "-");
    std::printf("  %-58s %9.1f MB %9.1f MB %9.1f MB %9.1f MB\n",
                "resident at rest (peers: peak of the listing)",
                static_cast<double>(app.rest.rssKilobytes) / 1024,
                static_cast<double>(inProcess.rssKilobytes) / 1024, peerMB(notmuch), peerMB(mu));
    std::printf("  %-58s %12s %9.1f MB %12s %12s\n", "malloc's live bytes (mallinfo2)", "-",
                static_cast<double>(inProcess.mallocLive) / 1e6, "-", "-");
    std::printf("  %-58s %9.0f ms %9.0f ms\n", "start-up to the first painted window",
                app.startUp.value_or(-1), inProcess.firstPaint.value_or(-1));
    std::printf("  %-58s %9.1f s  %9.1f s\n", "settled (app: quiet; in process: every message listed)",
                app.settled.value_or(-1), inProcess.loaded.value_or(-1000) / 1000);
    std::printf("  %-58s %9.1f MB %9.1f MB\n", "resident memory at rest",
                static_cast<double>(app.rest.rssKilobytes) / 1024,
                static_cast<double>(inProcess.rssKilobytes) / 1024);
    std::printf("  %-58s %9.0f ms %12s\n", "processor time at rest per minute (the 30-second tick only)",
                app.restSeconds > 0 ? app.restCPU * 60 / app.restSeconds : -1, "-");
    std::printf("  %-58s %9.1f ms %12s\n", "longest main-thread turn at rest (one tick)", app.longestRestTurn,
                "-");
    std::printf("  %-58s %9.1f ms %12s\n", "  of it the main thread's own processor time",
                app.longestRestTurnCPU, "-");
    std::printf("  %-58s %9.0f ms %9.0f ms\n", "live sync: doveadm save to stored / to published (median)",
                median(app.arrivals), median(inProcess.arrivals));
    std::printf("  %-58s %9.1f ms %9.1f ms\n", "longest main-thread turn during the arrival (target 50 ms)",
                app.longestTurn, inProcess.longestTurn);
    std::printf("  %-58s %9.1f ms %9.1f ms\n", "  of it the main thread's own processor time",
                app.longestTurnCPU, inProcess.cpuOfLongestTurn);
    std::printf(
        "\nWhat differs: the app is the shipped executable in its own process: its start-up includes "
        "loading the program and its libraries, Qt's connection to the X server, the keyring and the data "
        "folder's lock, "
        "and its memory includes Qt WebEngine's and the widgets' libraries; the in-process side starts "
        "after Qt is up and shares this process with the benchmark (and the corpus made here), so its "
        "memory is only an upper bound of the model's. The app's arrival is timed until the message is in "
        "its store (read beside it); the publish and repaint follow, inside the window in which its turns "
        "are counted (until 3 s after the store, then until 2 s pass without a turn of 10 ms); in process "
        "it is timed until the model lists the message. Turns are the gaps between runs of a "
        "zero-interval timer on both sides; the app's, from its turn log (turns of 1 ms and more), are "
        "taken in a second start, as the timer keeps the main thread awake and would spoil the figures at "
        "rest. The machine is shared: see the load averages. notmuch and mu are timed as whole processes "
        "from spawn to exit, as the app is to its paint, but they print 50 lines to a file (notmuch 50 "
        "thread summaries, `notmuch search --sort=newest-first --limit=50`; mu 50 messages, `mu find "
        "--sortfield=date --reverse --maxnum=50`) while the app starts a GUI, connects to the X server, "
        "reads its workspace and paints a window, so the ratio mostly measures the app's own start-up; "
        "each peer's figure is the median of five runs after its own index (notmuch new, mu index; not "
        "timed here). The peers keep nothing resident, so their memory is the listing's peak. malloc's "
        "live bytes are this process's (the app's own are not read "
        "from outside).\n");

    if (ownWork && !options.keep) {
        std::error_code ignored;
        fs::remove_all(options.work, ignored);
    }
    return 0;
}
