// The application model opening a large workspace: how long the main thread's
// longest event-loop turn lasts while the model starts and loads, against what
// reading the same mailbox on the main thread would block it for. Prints a
// report; asserts nothing.
//
//   brevant-model-bench [--messages N] [--work DIR] [--keep] [--repeat N]

#include "AppModel.h"
#include "BenchOptions.h"
#include "Corpus.h"
#include "Database.h"
#include "TurnRecorder.h"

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
#include <unistd.h>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

double millisecondsBetween(Timer::time_point a, Timer::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

// Fills the workspace if it is too small, times plain blocking reads of it, then opens the model
// on the same folder `repeat` times within one process. app.exec() is never called, so the main
// thread's events are handled only where processEvents is called below.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    BenchOptions options = BenchOptions::read(argc, argv, "brevant-model-bench", {{100000}, {}, false, 3});
    auto root = options.work / "data";
    auto folder = root / "Personal";

    // The workspace: a corpus of real-looking mail as the sync stores it.
    std::size_t stored = 0;
    {
        // This block closes the database before the baseline and the models open the same folder.
        MailDatabase database(folder);
        MailAccount account;
        account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
        account.email = "me@example.com";
        // What the folder already holds decides how much is generated. A workspace with at least
        // the requested number is used as it stands, so `stored` can be larger than the request.
        stored = database.indexedMessageIDs(account.id).size();
        if (stored < options.sizes.front()) {
            Corpus corpus(CorpusOptions{.count = options.sizes.front()});
            auto start = Timer::now();
            // Tops the workspace up in batches of at most 5000, going on from the index after the
            // stored ones. With 12,000 stored of 100,000 wanted, `first` runs 12,000, 17,000 and
            // so on to 97,000, where the last batch is cut to 3000.
            for (std::size_t first = stored; first < options.sizes.front(); first += 5000) {
                auto count = std::min<std::size_t>(5000, options.sizes.front() - first);
                database.upsert(corpus.messages(first, count, account));
            }
            stored = options.sizes.front();
            std::cout << "Made a workspace of " << stored << " messages in "
                      << millisecondsBetween(start, Timer::now()) / 1000 << " s\n";
        }
    }

    std::cout << "Model load benchmark: workspace of " << stored << " messages (" << folder << ")\n\n";

    // What a load that read the mailbox on the main thread would block it for.
    double blocking = 1e300;
    // Setting the variable to any value, even an empty one, gives zero runs. `blocking` then keeps
    // its 1e300, which the report takes as "not measured".
    for (int run = 0; run < (std::getenv("BREVANT_BENCH_NO_BASELINE") ? 0 : options.repeat); ++run) {
        auto start = Timer::now();
        MailDatabase database(folder);
        auto messages = database.allMessages();
        auto state = database.loadState();
        // Opening the database is part of the time, but freeing the messages is not, because they
        // are still alive here. The fastest run is kept.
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
    double worstCPU = 0, worstUser = 0, bestLoad = 1e300;
    std::size_t loaded = 0;
    std::vector<double> runLongest;
    for (int run = 0; run < options.repeat; ++run) {
        AppModel::Environment environment;
        environment.defaults = settings;
        environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
        environment.runFolderBase = options.work / "runs";
        // Handles events left over from the set-up or the previous run's model before the recorder
        // is reset, so that they do not count towards this run.
        for (int spin = 0; spin < 5; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        turns.reset();
        turns.beat();
        auto start = Timer::now();
        // The constructor runs outside the event loop, so it is timed separately and joined with
        // the recorded turns further down.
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
        // Gives work queued at the end of the reload a chance to run while turns are still
        // recorded. These rounds also count in the printed reload time, up to roughly 20 x 5 ms if
        // events keep coming.
        for (int spin = 0; spin < 20; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        auto reloaded = Timer::now();
        loaded = model.messages().size();
        worstCPU = std::max(worstCPU, turns.longestCPU());
        worstUser = std::max(worstUser, turns.longestUser());
        bestLoad = std::min(bestLoad, millisecondsBetween(start, published));
        // A slow constructor blocks the main thread just as a long turn does, so the larger of the
        // two stands for the run: a 12 ms constructor and a longest turn of 8 ms give 12.
        runLongest.push_back(std::max(turns.longest(), millisecondsBetween(start, constructed)));
        std::printf("run %d: constructor %.1f ms, first load published after %.0f ms, reload %.0f ms; "
                    "%zu turns, longest %.1f ms (the main thread's own processor time in it %.1f ms), "
                    "turns over 50 ms: %zu, 99th percentile under %.2f ms; most processor time in one turn "
                    "%.1f ms, in user space %.1f ms\n",
                    run + 1, millisecondsBetween(start, constructed), millisecondsBetween(start, published),
                    millisecondsBetween(published, reloaded), turns.count(), turns.longest(),
                    turns.cpuOfLongest(), turns.over50(), turns.percentile(0.99), turns.longestCPU(),
                    turns.longestUser());
        auto [from, to] = turns.longestWindow();
        // On Linux steady_clock reads CLOCK_MONOTONIC, so this value in seconds can be compared
        // with the turn's window. A turn that began before publication but ended after it is
        // reported as part of the reload.
        double publishedAt = std::chrono::duration<double>(published.time_since_epoch()).count();
        std::printf("  longest turn %s, on CLOCK_MONOTONIC %.6f to %.6f (first load published at %.6f; "
                    "main thread %d)\n",
                    to <= publishedAt ? "during the first load" : "during the reload", from, to, publishedAt,
                    static_cast<int>(::gettid()));
        // A run that ended with an error is still included in the figures.
        if (model.error()) std::cout << "  error: " << *model.error() << "\n";
    }
    std::printf("\nMessages published: %zu\n", loaded);
    // Sorting puts the best run first and the worst last, and needs at least one run. The median
    // is the element at size / 2: the second of three runs, or the upper of the two middle ones
    // when there are four.
    std::sort(runLongest.begin(), runLongest.end());
    std::printf("Longest main-thread turn while loading, per run (target: under 50 ms): best %.1f ms, median "
                "%.1f ms, worst %.1f ms over %d runs\n",
                runLongest.front(), runLongest[runLongest.size() / 2], runLongest.back(), options.repeat);
    std::printf("  most processor time of the main thread in one turn: %.1f ms, in user space %.1f ms\n",
                worstCPU, worstUser);
    std::printf(
        "(Wall-clock gaps also hold the time the main thread waited for a processor while the reading "
        "threads and other processes ran, and kernel time spent on page faults while the reading threads "
        "allocate the mailbox.)\n");
    if (blocking < 1e300) {
        std::printf(
            "Reading the same workspace on the main thread would block it for: %.0f ms (best of %d)\n",
            blocking, options.repeat);
        // Sets the fastest blocking read against the slowest run, the least flattering pairing for
        // the model: 900 ms against 30 ms prints 30x. The floor of 0.001 ms keeps the divisor
        // above zero.
        std::printf("Ratio blocking read / worst turn: %.0fx\n",
                    blocking / std::max(runLongest.back(), 0.001));
    }
    std::printf("Load time until published (best): %.0f ms\n", bestLoad);

    // Called last, when every database and model opened on the workspace has gone out of scope.
    options.finish();
    return 0;
}
