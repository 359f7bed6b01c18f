// The one foreground and the one background operation.

#include "AppModel.h"
#include "AppModelInternal.h"

namespace brevant {

void AppModel::run(std::string title, Operation operation, std::string cancellationNotice) {
    // A second request is dropped, not queued. A background operation, by contrast, is cancelled
    // to make way.
    if (busy_) return;
    cancelBackground();
    setBusy(std::move(title));
    setError(std::nullopt);
    setNotice(std::nullopt);
    setMailProgress(std::nullopt);
    isCancelling_ = false;
    // A fresh identifier makes applyProgress ignore steps still arriving from the previous
    // operation.
    operationID_ = UUID::random();
    operationStartedAt_ = clock().now();
    auto generation = generation_;
    // Linux does not throttle a working process and lets an idle machine
    // sleep, so no activity needs to be held while the operation runs.
    auto task = ModelTask::make(false);
    // Stored before the task is spawned, so cancel() can reach the operation from its first step.
    activeTask_ = task;
    spawn(task, [this, operation = std::move(operation), notice = std::move(cancellationNotice), generation](
                    TaskHandle task) { return foreground(std::move(task), operation, notice, generation); });
}

QCoro::Task<void> AppModel::foreground(TaskHandle task, Operation operation, std::string cancellationNotice,
                                       UUID generation) {
    std::exception_ptr failure;
    try {
        // Operations act on the whole mailbox, never on the newest part that
        // shows while it opens.
        co_await wholeMail(task);
        co_await operation(task);
    } catch (...) {
        // The failure is kept rather than handled here, so success, error and cancellation all
        // pass through the same reset below.
        failure = std::current_exception();
    }
    if (generation != generation_) co_return;
    if (failure) {
        // A cancelled operation may end with some other error, such as a broken download. The
        // task's own flag still makes it count as cancelled, so the user sees the notice and not
        // an error.
        if (isCancellation(failure) || task->isCancelled())
            setNotice(cancellationNotice);
        else
            setError(describe(failure));
    }
    setBusy(std::nullopt);
    activeTask_.reset();
    setMailProgress(std::nullopt);
    operationStartedAt_.reset();
    isCancelling_ = false;
    mark(Aspect::operation);
    // Waiters fire last, when busy_ is already clear. The list is emptied first, so a waiter that
    // registers again while being resumed does not alter the list being walked.
    for (auto& waiter : std::exchange(foregroundWaiters_, {}))
        waiter->fire();
}

void AppModel::cancel() {
    if (!busy_ || isCancelling_) return;
    // busy_ stays set until foreground() has really ended, so run() keeps refusing new work while
    // the old operation winds down.
    isCancelling_ = true;
    setBusy("Stopping…");
    if (activeTask_) activeTask_->cancel();
}

void AppModel::runBackground(std::string title, Operation operation) {
    // Background work yields to any running operation and is simply not started.
    if (backgroundTask_ || busy_) return;
    setBackgroundStatus(std::move(title));
    backgroundID_ = UUID::random();
    auto id = backgroundID_;
    auto generation = generation_;
    auto task = ModelTask::make(true);
    backgroundTask_ = task;
    spawn(task, [this, operation = std::move(operation), generation, id](TaskHandle task) {
        return background(std::move(task), operation, generation, id);
    });
}

QCoro::Task<void> AppModel::background(TaskHandle task, Operation operation, UUID generation,
                                       UUID backgroundID) {
    std::exception_ptr failure;
    try {
        co_await wholeMail(task);
        co_await operation(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && generation == generation_) {
        bool paused = false;
        try {
            std::rethrow_exception(failure);
        } catch (const UsagePaused&) {
            paused = true;
        } catch (...) {
        }
        // A usage pause and a cancellation end the work quietly; only other failures reach the
        // user.
        if (!paused && !isCancellation(failure) && !task->isCancelled()) setError(describe(failure));
    }
    // After cancelBackground() the identifier differs, so a cancelled operation that ends late
    // cannot wipe the status or task of its successor.
    if (generation == generation_ && backgroundID == backgroundID_) {
        setBackgroundStatus(std::nullopt);
        backgroundTask_.reset();
    }
}

void AppModel::cancelBackground() {
    if (backgroundTask_) backgroundTask_->cancel();
    backgroundTask_.reset();
    setBackgroundStatus(std::nullopt);
    // The cancelled coroutine is not awaited. The new identifier disowns it, and its late progress
    // and cleanup no longer match.
    backgroundID_ = UUID::random();
}

void AppModel::setStatus(std::string text, bool background) {
    if (background) {
        // No status means no background operation is showing, so a late text must not bring one
        // back.
        if (!backgroundStatus_) return;
        // "Saving …" follows an import, whose last step stays on screen.
        bool saving = text.starts_with("Saving");
        setBackgroundStatus(std::move(text));
        if (!saving) setBackgroundProgress(std::nullopt);
    } else {
        setBusy(std::move(text));
    }
}

AppModel::ProgressHandler AppModel::mailProgressHandler(bool background) {
    // The operation current now: a step that arrives once another one runs
    // (or none) finds a different identifier and changes nothing.
    UUID id = background ? backgroundID_ : operationID_;
    std::weak_ptr<bool> alive = alive_;
    // Progress hops to the main thread before it touches the model, and the flag is tested there,
    // since the model may end while the step is queued.
    return [this, alive, background, id](const MailProgress& progress) {
        detail::resumeOnMainThread([this, alive, background, id, progress] {
            auto still = alive.lock();
            if (still && *still) applyProgress(progress, background, id);
        });
    };
}

void AppModel::applyProgress(const MailProgress& progress, bool background, const UUID& id) {
    if (background) {
        if (id != backgroundID_ || !backgroundStatus_) return;
        setBackgroundStatus(progress.title());
        setBackgroundProgress(progress);
    } else {
        // Once cancelling has begun, a late step would otherwise replace "Stopping…" with its own
        // title.
        if (id != operationID_ || !busy_ || isCancelling_) return;
        setMailProgress(progress);
        setBusy(progress.title());
    }
}

QCoro::Task<void> AppModel::foregroundEnded() {
    // Returns at once when nothing runs; otherwise it waits until foreground() fires the wakeup
    // after its reset.
    if (!busy_) co_return;
    auto wakeup = std::make_shared<Wakeup>(std::stop_token());
    foregroundWaiters_.push_back(wakeup);
    co_await wakeup->wait();
}

} // namespace brevant
