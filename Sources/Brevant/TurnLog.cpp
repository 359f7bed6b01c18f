// Writes when the app's first window was painted and how long its main
// thread's event-loop turns last, for benchmarks of the running app.

#include "TurnLog.h"

#include <QCoreApplication>
#include <QEvent>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <tuple>
#include <utility>

namespace brevant {

namespace {

using TurnLogClock = std::chrono::steady_clock;

// The calling thread's processor time in milliseconds.
double threadCPUMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The calling thread's voluntary and involuntary context switches so far.
std::pair<long, long> threadSwitches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_nvcsw, usage.ru_nivcsw};
}

std::optional<double> nonNegativeNumber(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // The whole text has to be a number: "16" passes, "16ms" stops at the "m" and is refused. The
    // negated comparison also refuses NaN, for which value < 0 would be false.
    if (errno != 0 || *end != '\0' || !(value >= 0) || value > 1e9) return std::nullopt;
    return value;
}

} // namespace

std::optional<TurnLog::Options> TurnLog::optionsFromEnvironment() {
    const char* file = std::getenv("BREVANT_TURN_LOG");
    if (!file || !*file) return std::nullopt;
    return Options{file, nonNegativeNumber(std::getenv("BREVANT_TURN_LOG_MIN_MS"))};
}

std::unique_ptr<TurnLog> TurnLog::startFromEnvironment() {
    auto options = optionsFromEnvironment();
    if (!options) return nullptr;
    try {
        return std::make_unique<TurnLog>(std::move(*options));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return nullptr;
    }
}

TurnLog::TurnLog(Options options) : options_(std::move(options)) {
    // The "e" closes the descriptor on exec, so programs the app starts do not inherit the log.
    file_ = std::fopen(options_.file.c_str(), "we");
    if (!file_)
        throw std::runtime_error("The turn log " + options_.file.string() +
                                 " could not be opened: " + std::strerror(errno) + ".");
    // Paint events reach widgets through the application, whose filters see them all.
    QCoreApplication::instance()->installEventFilter(this);
    if (options_.minimumTurnMilliseconds) {
        // A zero interval times out once in each event-loop turn, so the time between two beats is
        // the length of a turn.
        heartbeat_.setInterval(0);
        QObject::connect(&heartbeat_, &QTimer::timeout, this, [this] { beat(); });
        heartbeat_.start();
    }
}

TurnLog::~TurnLog() {
    if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
    if (file_) std::fclose(file_);
}

double TurnLog::monotonicMilliseconds(TurnLogClock::time_point time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
}

void TurnLog::logNextPaint(std::string kind) {
    // The filter is taken off once a paint was logged and nothing waits, so the first new kind has
    // to put it back. Before the first paint the constructor's filter is still in place.
    if (waitingKinds_.empty() && paintSeen_) QCoreApplication::instance()->installEventFilter(this);
    waitingKinds_.push_back(std::move(kind));
}

bool TurnLog::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && (!paintSeen_ || !waitingKinds_.empty())) {
        // Taking the list here ties these kinds to this paint; a kind added before the timer below
        // runs waits for a later one.
        std::vector<std::string> kinds = std::exchange(waitingKinds_, {});
        if (!paintSeen_) kinds.insert(kinds.begin(), "painted");
        paintSeen_ = true;
        // The rest of the window paints and reaches the screen in this same
        // turn; the next turn sees it done.
        QTimer::singleShot(0, this, [this, kinds = std::move(kinds)] {
            double now = monotonicMilliseconds(TurnLogClock::now());
            for (const auto& kind : kinds) {
                char line[96];
                std::snprintf(line, sizeof line, "%s %.3f\n", kind.c_str(), now);
                write(line);
            }
            // Without a waiting kind the filter comes off, so that the application's events no
            // longer pass through it. A kind added since the paint keeps it installed.
            if (waitingKinds_.empty()) QCoreApplication::instance()->removeEventFilter(this);
        });
    }
    // The filter only watches: the base class returns false, so the paint goes on to its widget.
    return QObject::eventFilter(watched, event);
}

void TurnLog::beat() {
    auto now = TurnLogClock::now();
    double cpu = threadCPUMilliseconds();
    auto [waits, preemptions] = threadSwitches();
    // The first beat has nothing to compare with and only sets the starting values. After that,
    // with a minimum of 16, beats at 100 ms and 120 ms give a turn of 20 ms, which is written; if
    // the processor time grew by 15 ms in it, the thread was off the processor for the other 5.
    if (lastBeat_) {
        double length = std::chrono::duration<double, std::milli>(now - *lastBeat_).count();
        if (length >= *options_.minimumTurnMilliseconds) {
            char line[160];
            std::snprintf(line, sizeof line, "turn %.3f %.3f %.3f %ld %ld\n",
                          monotonicMilliseconds(*lastBeat_), monotonicMilliseconds(now), cpu - lastBeatCPU_,
                          waits - lastWaits_, preemptions - lastPreemptions_);
            write(line);
        }
    }
    // Writing belongs to no turn: the clocks are read after it.
    lastBeat_ = TurnLogClock::now();
    lastBeatCPU_ = threadCPUMilliseconds();
    std::tie(lastWaits_, lastPreemptions_) = threadSwitches();
}

void TurnLog::write(const std::string& line) {
    std::fputs(line.c_str(), file_);
    // Flushed line by line, so that a benchmark can read the file while the app runs.
    std::fflush(file_);
}

} // namespace brevant
