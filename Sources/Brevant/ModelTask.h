#pragma once

// The model's units of asynchronous work. Every piece of waiting work of the
// model is a coroutine on the main thread that belongs to one `ModelTask`: the
// task carries the stop request that the engine calls it awaits honour, and
// whether the work is automatic (started by the background operation).
//
// Blocking engine calls are awaited with `onWorker`: the call runs on a worker
// thread with the task's stop token, and the coroutine resumes on the main
// thread with the result (or the exception, `Cancelled` included).

#include "Platform/Error.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

namespace brevant {

// A task handle: cancelling it requests a stop, which the engine calls that
// the task awaits honour by throwing `Cancelled`.
class ModelTask final {
public:
    // A top-level task (not automatic unless told).
    static std::shared_ptr<ModelTask> make(bool automatic = false) {
        return std::shared_ptr<ModelTask>(new ModelTask(automatic));
    }

    // A task started by this one: it inherits the automatic flag, and a stop
    // of this task stops it too (not the other way round).
    std::shared_ptr<ModelTask> child() const {
        auto task = make(automatic_);
        auto* target = task.get();
        task->parentLink_.emplace(stop_.get_token(), [target] { target->cancel(); });
        return task;
    }

    void cancel() { stop_.request_stop(); }
    bool isCancelled() const { return stop_.stop_requested(); }
    std::stop_token stopToken() const { return stop_.get_token(); }
    // True for the background operation and every task it starts.
    bool automatic() const { return automatic_; }

private:
    explicit ModelTask(bool automatic) : automatic_(automatic) {}

    std::stop_source stop_;
    bool automatic_ = false;
    std::optional<std::stop_callback<std::function<void()>>> parentLink_;
};

using TaskHandle = std::shared_ptr<ModelTask>;

namespace detail {

// The threads that run blocking engine calls. Large enough that long calls
// (an IDLE session per account, an AI run) never starve short ones.
QThreadPool& workerPool();

// Posts `resume` to the main thread's event loop.
void resumeOnMainThread(std::function<void()> resume);

template <class R> struct WorkerOutcome {
    std::variant<std::monostate, std::conditional_t<std::is_void_v<R>, std::monostate, R>, std::exception_ptr>
        value;
};

} // namespace detail

// The one way the model awaits a blocking call: `work(std::stop_token)` runs on
// a worker thread with the task's stop token (a never-stopped token without a
// task); the awaiting coroutine resumes on the main thread in a later
// event-loop turn, with the result or the exception that the call threw.
template <class Work> class WorkerCall {
public:
    using Result = std::invoke_result_t<Work&, std::stop_token>;

    WorkerCall(TaskHandle task, Work work) : task_(std::move(task)), work_(std::move(work)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> awaiting) {
        auto outcome = outcome_;
        std::stop_token token = task_ ? task_->stopToken() : std::stop_token();
        auto work = std::make_shared<Work>(std::move(work_));
        // Moved, not copied: this thread must hold no reference to the work
        // once the worker may have finished with it.
        detail::workerPool().start([outcome, token, work = std::move(work), awaiting]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    (*work)(token);
                    outcome->value.template emplace<1>();
                } else {
                    outcome->value.template emplace<1>((*work)(token));
                }
            } catch (...) {
                outcome->value.template emplace<2>(std::current_exception());
            }
            // The work's captures go before the coroutine goes on.
            work.reset();
            detail::resumeOnMainThread([awaiting] { awaiting.resume(); });
        });
    }

    Result await_resume() {
        if (auto* error = std::get_if<2>(&outcome_->value)) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<Result>) return std::move(std::get<1>(outcome_->value));
    }

private:
    TaskHandle task_;
    Work work_;
    std::shared_ptr<detail::WorkerOutcome<Result>> outcome_ =
        std::make_shared<detail::WorkerOutcome<Result>>();
};

// The call is always named first, then awaited (it is consumed):
//
//     auto read = [database](std::stop_token stop) { return database->allMessages(); };
//     auto messages = co_await onWorker(task, read);
//
// GCC 12 destroys the captures of a lambda written inside a co_await
// expression twice, so a temporary is refused at compile time.
template <class Work> WorkerCall<Work> onWorker(TaskHandle task, Work& work) {
    return WorkerCall<Work>(std::move(task), std::move(work));
}
template <class Work>
requires(!std::is_lvalue_reference_v<Work>) void onWorker(TaskHandle task, Work&& work) = delete;

} // namespace brevant
