#pragma once

#include <chrono>
#include <thread>

namespace brevant {

// Waits, injectable so that tests of timed behaviour do not wait for real.
class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    // The process-wide sleeper that really waits.
    static Sleeper& system();
};

class SystemSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

inline Sleeper& Sleeper::system() {
    static SystemSleeper sleeper;
    return sleeper;
}

} // namespace brevant
