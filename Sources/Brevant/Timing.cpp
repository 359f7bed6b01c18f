/*
 * Lets a coroutine wait for a deadline or a stop request, whichever comes first. The sleeper arms
 * a timer whose expiry fires a wake-up, then awaits it; both the timer and the stop end in the
 * same shared state, which keeps the first outcome and resumes the coroutine through the main
 * thread.
 */
#include "Timing.h"

#include "ModelTask.h"
#include "Platform/Error.h"

#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>

namespace brevant {

struct Wakeup::State {
    enum class Outcome { pending, fired, stopped };
    Outcome outcome = Outcome::pending;
    std::coroutine_handle<> awaiting;

    void finish(Outcome result) {
        // The first outcome wins, so a timer and a stop that arrive together resume the coroutine
        // once.
        if (outcome != Outcome::pending) return;
        outcome = result;
        if (awaiting) {
            auto handle = std::exchange(awaiting, nullptr);
            detail::resumeOnMainThread([handle] { handle.resume(); });
        }
    }
};

Wakeup::Wakeup(std::stop_token stop) : state_(std::make_shared<State>()) {
    if (stop.stop_possible()) {
        std::weak_ptr<State> weak = state_;
        onStop_.emplace(std::move(stop), [weak] {
            // A stop can be requested on any thread, so the state is only touched after the hop to
            // the main thread. The weak pointer lets a late hop find the state gone.
            detail::resumeOnMainThread([weak] {
                if (auto state = weak.lock()) state->finish(State::Outcome::stopped);
            });
        });
    }
}

Wakeup::~Wakeup() = default;

void Wakeup::fire() {
    state_->finish(State::Outcome::fired);
}

bool Wakeup::fired() const {
    return state_->outcome == State::Outcome::fired;
}

void Wakeup::Wait::await_suspend(std::coroutine_handle<> awaiting) {
    if (state->outcome != State::Outcome::pending) {
        detail::resumeOnMainThread([awaiting] { awaiting.resume(); });
        return;
    }
    state->awaiting = awaiting;
}

void Wakeup::Wait::await_resume() {
    if (state->outcome == State::Outcome::stopped) throw Cancelled();
}

namespace {

// A timerfd on CLOCK_BOOTTIME, closed on destruction.
struct BootTimer {
    int fd = -1;
    explicit BootTimer(double seconds) {
        fd = timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0) return;
        double whole = 0;
        double fraction = std::modf(std::max(seconds, 0.0), &whole);
        itimerspec due{};
        due.it_value.tv_sec = static_cast<time_t>(whole);
        due.it_value.tv_nsec = static_cast<long>(fraction * 1e9);
        // An all-zero time would disarm a timerfd, so a wait of 0 seconds or less becomes 1 ns.
        if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
        if (timerfd_settime(fd, 0, &due, nullptr) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~BootTimer() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

QCoro::Task<void> BootTimeSleeper::sleep(double seconds, std::stop_token stop) {
    Wakeup wakeup(std::move(stop));
    // Declared before the notifier, so the notifier is destroyed before its descriptor is closed.
    BootTimer timer(seconds);
    std::optional<QSocketNotifier> notifier;
    QTimer fallback;
    if (timer.fd >= 0) {
        notifier.emplace(timer.fd, QSocketNotifier::Read);
        QObject::connect(&*notifier, &QSocketNotifier::activated, [&wakeup] { wakeup.fire(); });
    } else {
        // No timerfd: a monotonic timer (it pauses while the machine sleeps).
        fallback.setSingleShot(true);
        QObject::connect(&fallback, &QTimer::timeout, [&wakeup] { wakeup.fire(); });
        // The cap keeps the cast within int, whose largest value is 2,147,483,647.
        fallback.start(static_cast<int>(std::min(seconds * 1000.0, 2.0e9)));
    }
    co_await wakeup.wait();
}

} // namespace brevant
