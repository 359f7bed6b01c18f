#pragma once

// What the screens' tests measure of the main thread: how long its longest
// event-loop turn took, and how much memory the process holds.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace brevant::testing {

// Bytes of this process in memory now (/proc/self/status "VmRSS").
inline std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// The longest turn of the main thread's event loop since the last reset: a
// zero-interval timer fires once a turn, so the longest gap between two
// firings is the longest the window could not answer.
class TurnWatch {
public:
    TurnWatch() {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            qint64 now = clock_.elapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    void reset() {
        longest_ = 0;
        last_ = clock_.elapsed();
    }
    qint64 longest() const { return longest_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

} // namespace brevant::testing
