#pragma once

// A step of a worker that tests hold: the worker waits in `wait()` until the
// test calls `release()`. The destructor releases it, so a fixture never ends
// with a worker still held.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace brevant::testing {

class HeldStep {
public:
    HeldStep() : state_(std::make_shared<State>()) {}
    ~HeldStep() { release(); }
    HeldStep(const HeldStep&) = delete;
    HeldStep& operator=(const HeldStep&) = delete;

    // What the worker runs: waits while held, and counts that it arrived.
    std::function<void()> step() const {
        return [state = state_] {
            std::unique_lock guard(state->lock);
            ++state->arrived;
            state->changed.notify_all();
            state->changed.wait(guard, [&] { return state->released; });
        };
    }
    void release() {
        std::lock_guard guard(state_->lock);
        state_->released = true;
        state_->changed.notify_all();
    }
    int arrived() const {
        std::lock_guard guard(state_->lock);
        return state_->arrived;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        bool released = false;
        int arrived = 0;
    };
    std::shared_ptr<State> state_;
};

} // namespace brevant::testing
