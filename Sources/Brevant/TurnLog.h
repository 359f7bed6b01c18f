#pragma once

// A diagnostic for measuring the running app from outside, off unless the
// environment asks for it when the app starts (nothing of it is ever shown to
// users):
//
//   BREVANT_TURN_LOG=FILE          write to FILE when the first window was painted
//   BREVANT_TURN_LOG_MIN_MS=N      and every main-thread event-loop turn of N ms or more
//
// Lines, with times in milliseconds on CLOCK_MONOTONIC (the clock every
// process of the machine shares, so a benchmark can lay them beside its own):
//
//   painted TIME                   once, after the first paint of a window is done
//   KIND TIME                      once per logNextPaint(KIND): after the next paint that
//                                  follows the call is done ("mail": the user's mail shows)
//   turn START END CPU WAITS PRE   one event-loop turn that kept the main thread busy,
//                                  the main thread's own processor time in it (less than
//                                  END - START when it waited or was pre-empted), and how
//                                  often in it the thread waited (blocked in a call) and
//                                  was pre-empted (its processor given to another thread)
//
// Turns are measured as the gaps between the runs of a zero-interval timer
// (it runs once per turn), which keeps the main thread awake: a measurement of
// the app at rest is taken without BREVANT_TURN_LOG_MIN_MS.

#include <QObject>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

class TurnLog : public QObject {
public:
    struct Options {
        std::filesystem::path file;
        // Turns at least this long are written; none when absent.
        std::optional<double> minimumTurnMilliseconds;
    };

    // The options the environment variables above give; nullopt when
    // BREVANT_TURN_LOG is unset or empty. A minimum that is not a
    // non-negative number writes no turns.
    static std::optional<Options> optionsFromEnvironment();

    // Starts logging on the calling (main) thread's event loop; nullptr when
    // the environment asks for nothing or the file cannot be opened (said on
    // standard error).
    static std::unique_ptr<TurnLog> startFromEnvironment();

    // Opens (truncates) the file; throws std::runtime_error when it cannot.
    explicit TurnLog(Options options);
    ~TurnLog() override;

    TurnLog(const TurnLog&) = delete;
    TurnLog& operator=(const TurnLog&) = delete;

    // Writes "KIND TIME" once the next paint after this call is done.
    void logNextPaint(std::string kind);

    // Milliseconds since CLOCK_MONOTONIC's origin, as written in the file.
    static double monotonicMilliseconds(std::chrono::steady_clock::time_point time);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void beat();
    void write(const std::string& line);

    Options options_;
    std::FILE* file_ = nullptr;
    QTimer heartbeat_;
    std::optional<std::chrono::steady_clock::time_point> lastBeat_;
    double lastBeatCPU_ = 0;
    long lastWaits_ = 0;
    long lastPreemptions_ = 0;
    bool paintSeen_ = false;
    // Kinds waiting for the next paint, and those whose paint was seen.
    std::vector<std::string> waitingKinds_;
};

} // namespace brevant
