#pragma once

// Records how long the main thread's event-loop turns last, for benchmarks of
// the application model.

#include <QObject>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <utility>
#include <vector>

namespace brevant::bench {

using TurnClock = std::chrono::steady_clock;

inline double turnMilliseconds(TurnClock::time_point a, TurnClock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records how long the main thread stays busy between two turns of its event
// loop: a zero-interval timer runs once per turn, so the gap between two of
// its runs is the length of the turn in between.
//
// The recorder allocates nothing while it records (its histogram is allocated
// and touched up front): growing a list of hundreds of thousands of turns
// would itself take page faults on the main thread, competing with the
// reading threads for the process's memory map, and show up as long turns.
class TurnRecorder {
public:
    TurnRecorder() : histogram_(kBuckets, 0) {
        heartbeat_.setInterval(0);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start();
    }
    void beat() {
        auto now = TurnClock::now();
        double cpu = threadCPUMilliseconds();
        double user = threadUserMilliseconds();
        if (started_) {
            double turn = turnMilliseconds(last_, now);
            ++count_;
            ++histogram_[std::min(kBuckets - 1, static_cast<std::size_t>(turn / kBucketMilliseconds))];
            if (turn > 50) ++over50_;
            if (turn >= longest_) {
                longest_ = turn;
                longestAt_ = {last_, now};
                cpuOfLongest_ = cpu - lastCPU_;
            }
            longestCPU_ = std::max(longestCPU_, cpu - lastCPU_);
            longestUser_ = std::max(longestUser_, user - lastUser_);
        }
        last_ = now;
        lastCPU_ = cpu;
        lastUser_ = user;
        started_ = true;
    }
    // Starts a new series; the time since the last beat counts as a turn.
    void reset() {
        std::fill(histogram_.begin(), histogram_.end(), 0);
        count_ = over50_ = 0;
        longest_ = longestCPU_ = longestUser_ = cpuOfLongest_ = 0;
    }
    // Wall-clock length: includes time the thread waited for a processor.
    double longest() const { return longest_; }
    // The main thread's own processor time in its longest turn.
    double cpuOfLongest() const { return cpuOfLongest_; }
    // The most processor time the main thread itself used in one turn.
    double longestCPU() const { return longestCPU_; }
    // The most time in user space in one turn (the model's own code, Qt and the allocator).
    double longestUser() const { return longestUser_; }
    std::size_t count() const { return count_; }
    std::size_t over50() const { return over50_; }
    // Where the longest turn lies on CLOCK_MONOTONIC (seconds), to find it in
    // a profile recorded with `perf record -k CLOCK_MONOTONIC`.
    std::pair<double, double> longestWindow() const {
        auto seconds = [](TurnClock::time_point t) {
            return std::chrono::duration<double>(t.time_since_epoch()).count();
        };
        return {seconds(longestAt_.first), seconds(longestAt_.second)};
    }
    // The upper edge of the bucket that holds the p-th fraction of the turns.
    double percentile(double p) const {
        auto wanted = static_cast<std::size_t>(p * static_cast<double>(count_));
        std::size_t seen = 0;
        for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
            seen += histogram_[bucket];
            if (seen > wanted) return static_cast<double>(bucket + 1) * kBucketMilliseconds;
        }
        return longest_;
    }

private:
    static constexpr double kBucketMilliseconds = 0.01;
    static constexpr std::size_t kBuckets = 100'000; // up to one second

    QTimer heartbeat_;
    bool started_ = false;
    TurnClock::time_point last_;
    std::pair<TurnClock::time_point, TurnClock::time_point> longestAt_;
    double lastCPU_ = 0;
    double lastUser_ = 0;
    std::vector<std::uint32_t> histogram_;
    std::size_t count_ = 0;
    std::size_t over50_ = 0;
    double longest_ = 0;
    double cpuOfLongest_ = 0;
    double longestCPU_ = 0;
    double longestUser_ = 0;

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

} // namespace brevant::bench
