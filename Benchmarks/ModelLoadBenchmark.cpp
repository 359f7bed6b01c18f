// The application model opening a large workspace: how long the main thread's
// longest event-loop turn lasts while the model starts and loads, against what
// reading the same mailbox on the main thread would block it for. Prints a
// report; asserts nothing.
//
//   brevant-model-bench [--messages N] [--work DIR] [--keep] [--repeat N]

#include "AppModel.h"
#include "Corpus.h"
#include "Database.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

double millisecondsBetween(Timer::time_point a, Timer::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records how long the main thread stays busy between two turns of its event
// loop: a zero-interval timer runs once per turn, so the gap between two of
// its runs is the length of the turn in between.
class TurnRecorder {
public:
    TurnRecorder() {
        heartbeat_.setInterval(0);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start();
    }
    void beat() {
        auto now = Timer::now();
        double cpu = threadCPUMilliseconds();
        double user = threadUserMilliseconds();
        if (started_) {
            turns_.push_back(millisecondsBetween(last_, now));
            cpuTurns_.push_back(cpu - lastCPU_);
            userTurns_.push_back(user - lastUser_);
        }
        last_ = now;
        lastCPU_ = cpu;
        lastUser_ = user;
        started_ = true;
    }
    // Starts a new series; the time since the last beat counts as a turn.
    void reset() {
        turns_.clear();
        cpuTurns_.clear();
        userTurns_.clear();
    }
    // Wall-clock length: includes time the thread waited for a processor.
    double longest() const { return turns_.empty() ? 0 : *std::max_element(turns_.begin(), turns_.end()); }
    // Processor time the main thread itself used in its longest turn.
    double longestCPU() const {
        return cpuTurns_.empty() ? 0 : *std::max_element(cpuTurns_.begin(), cpuTurns_.end());
    }
    // Of that, the time in user space (the model's own code, Qt and the allocator).
    double longestUser() const {
        return userTurns_.empty() ? 0 : *std::max_element(userTurns_.begin(), userTurns_.end());
    }
    std::size_t count() const { return turns_.size(); }
    double percentile(double p) const {
        if (turns_.empty()) return 0;
        auto sorted = turns_;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1,
                               static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
    }

private:
    QTimer heartbeat_;
    bool started_ = false;
    Timer::time_point last_;
    double lastCPU_ = 0;
    double lastUser_ = 0;
    std::vector<double> turns_;
    std::vector<double> cpuTurns_;
    std::vector<double> userTurns_;

    static double threadCPUMilliseconds() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    static double threadUserMilliseconds() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return static_cast<double>(usage.ru_utime.tv_sec) * 1e3 +
               static_cast<double>(usage.ru_utime.tv_usec) / 1e3;
    }
};

struct Options {
    std::size_t messages = 100000;
    fs::path work;
    bool keep = false;
    int repeat = 3;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "missing value for " << arg << "\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--messages")
            options.messages = std::stoul(value());
        else if (arg == "--work")
            options.work = value();
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--repeat")
            options.repeat = std::stoi(value());
        else {
            std::cerr << "usage: brevant-model-bench [--messages N] [--work DIR] [--keep] [--repeat N]\n";
            return 2;
        }
    }
    bool madeWork = options.work.empty();
    if (madeWork)
        options.work = fs::temp_directory_path() / ("brevant-model-bench-" + std::to_string(::getpid()));
    auto root = options.work / "data";
    auto folder = root / "Personal";

    // The workspace: a corpus of real-looking mail as the sync stores it.
    std::size_t stored = 0;
    {
        MailDatabase database(folder);
        MailAccount account;
        account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
        account.email = "me@example.com";
        stored = database.indexedMessageIDs(account.id).size();
        if (stored < options.messages) {
            Corpus corpus(CorpusOptions{.count = options.messages});
            auto start = Timer::now();
            for (std::size_t first = stored; first < options.messages; first += 5000) {
                auto count = std::min<std::size_t>(5000, options.messages - first);
                database.upsert(corpus.messages(first, count, account));
            }
            stored = options.messages;
            std::cout << "Made a workspace of " << stored << " messages in "
                      << millisecondsBetween(start, Timer::now()) / 1000 << " s\n";
        }
    }

    std::cout << "Model load benchmark: workspace of " << stored << " messages (" << folder << ")\n\n";

    // What a load that read the mailbox on the main thread would block it for.
    double blocking = 1e300;
    for (int run = 0; run < (std::getenv("BREVANT_BENCH_NO_BASELINE") ? 0 : options.repeat); ++run) {
        auto start = Timer::now();
        MailDatabase database(folder);
        auto messages = database.allMessages();
        auto state = database.loadState();
        blocking = std::min(blocking, millisecondsBetween(start, Timer::now()));
    }

    // Connecting to the system bus for the wake signal is a fixed cost of the
    // first model of a process (the D-Bus library is loaded then).
    {
        auto start = Timer::now();
        LogindWake wake;
        std::printf("System-bus wake listener set-up (once per process): %.1f ms, %s\n",
                    millisecondsBetween(start, Timer::now()),
                    wake.isListening() ? "listening" : "no system bus");
    }
    TurnRecorder turns;
    auto settings = std::make_shared<QSettings>(
        QString::fromStdString((options.work / "defaults.ini").string()), QSettings::IniFormat);
    double worstTurn = 0, worstCPU = 0, worstUser = 0, worstConstruction = 0, bestLoad = 1e300;
    std::size_t loaded = 0;
    for (int run = 0; run < options.repeat; ++run) {
        AppModel::Environment environment;
        environment.defaults = settings;
        environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
        environment.runFolderBase = options.work / "runs";
        for (int spin = 0; spin < 5; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        turns.reset();
        turns.beat();
        auto start = Timer::now();
        AppModel model(environment);
        auto constructed = Timer::now();
        while (model.isLoading())
            app.processEvents(QEventLoop::AllEvents, 50);
        auto published = Timer::now();
        // A second load replaces the 100,000 messages with themselves: the old
        // list is freed while the new one is published.
        model.load(false);
        while (model.isLoading())
            app.processEvents(QEventLoop::AllEvents, 50);
        for (int spin = 0; spin < 20; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        auto reloaded = Timer::now();
        loaded = model.messages().size();
        worstConstruction = std::max(worstConstruction, millisecondsBetween(start, constructed));
        worstTurn = std::max(worstTurn, turns.longest());
        worstCPU = std::max(worstCPU, turns.longestCPU());
        worstUser = std::max(worstUser, turns.longestUser());
        bestLoad = std::min(bestLoad, millisecondsBetween(start, published));
        std::printf("run %d: constructor %.1f ms, first load published after %.0f ms, reload %.0f ms; "
                    "%zu turns, longest %.1f ms (main-thread processor time %.1f ms, in user space %.1f ms), "
                    "99th percentile %.2f ms\n",
                    run + 1, millisecondsBetween(start, constructed), millisecondsBetween(start, published),
                    millisecondsBetween(published, reloaded), turns.count(), turns.longest(),
                    turns.longestCPU(), turns.longestUser(), turns.percentile(0.99));
        if (model.error()) std::cout << "  error: " << *model.error() << "\n";
    }
    std::printf("\nMessages published: %zu\n", loaded);
    std::printf(
        "Longest main-thread turn while loading (worst of %d runs, target: under 50 ms):\n"
        "  wall clock %.1f ms; processor time of the main thread in its longest turn %.1f ms, of which "
        "%.1f ms in user space\n",
        options.repeat, std::max(worstTurn, worstConstruction), worstCPU, worstUser);
    std::printf(
        "(Wall-clock gaps also hold the time the main thread waited for a processor while the reading "
        "threads and other processes ran, and kernel time spent on page faults while the reading threads "
        "allocate the mailbox.)\n");
    std::printf("Reading the same workspace on the main thread would block it for: %.0f ms (best of %d)\n",
                blocking, options.repeat);
    std::printf("Ratio blocking read / longest turn: %.0fx\n", blocking / std::max(worstTurn, 0.001));
    std::printf("Load time until published (best): %.0f ms\n", bestLoad);

    if (madeWork && !options.keep) fs::remove_all(options.work);
    return 0;
}
