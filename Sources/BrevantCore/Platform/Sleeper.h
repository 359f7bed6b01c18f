#pragma once

#include <chrono>
#include <thread>

namespace brevant {

// Waits, injectable so that tests of timed behaviour do not wait for real.
class BlockingSleeper {
public:
    virtual ~BlockingSleeper() = default;
    virtual void sleep(std::chrono::milliseconds duration) = 0;

    // The process-wide sleeper that really waits.
    static BlockingSleeper& system();
};

class SystemSleeper final : public BlockingSleeper {
public:
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

inline BlockingSleeper& BlockingSleeper::system() {
    static SystemSleeper sleeper;
    return sleeper;
}

} // namespace brevant
