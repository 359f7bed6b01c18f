#pragma once

// Waiting, injectable: the model never sleeps on a timer of its own, it asks
// its `Sleeper`, so tests run back-off sequences and schedules in virtual time.

#include <qcoro/qcorotask.h>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace brevant {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Resumes on the main thread once `seconds` have passed, or throws
    // `Cancelled` as soon as `stop` is requested.
    virtual QCoro::Task<void> sleep(double seconds, std::stop_token stop) = 0;
};

// The production sleeper: deadlines on the boot-time clock (CLOCK_BOOTTIME),
// which keeps counting while the machine sleeps, so a wait that fell due
// during sleep ends right after wake-up.
class BootTimeSleeper final : public Sleeper {
public:
    QCoro::Task<void> sleep(double seconds, std::stop_token stop) override;
};

// A one-shot wake-up a coroutine can await on the main thread: `fire` (main
// thread only) resumes it in a later event-loop turn; a stop request, from any
// thread, resumes it with `Cancelled`. Firing twice, or after the stop, does
// nothing.
class Wakeup {
public:
    explicit Wakeup(std::stop_token stop);
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    void fire();
    bool fired() const;

    struct State;
    struct Wait {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting);
        // Throws `Cancelled` when the stop came first.
        void await_resume();
    };
    // `co_await wakeup.wait()`.
    Wait wait() { return Wait{state_}; }

private:
    std::shared_ptr<State> state_;
    std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

} // namespace brevant
