#pragma once

// How the mail facade runs one blocking IMAP operation: the work runs on a thread of its own while
// the caller waits, a stop request of the caller runs a cancel that wakes the work (the connection
// shuts its socket down), and the work's outcome is then settled with whether the caller stopped.

#include "Platform/Error.h"

#include <exception>
#include <functional>
#include <future>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace brevant {

// What a stop request of the caller makes of the work's outcome.
enum class StopRule {
    // Success and failure alike become Cancelled (a sync's result is dropped).
    stopWins,
    // A failure becomes Cancelled; a success stands, since the server did what was asked.
    stopExplainsFailure,
    // The outcome stands as it is.
    asItIs,
};

// The facade's operations that run on a worker.
enum class MailOperation { test, sync, watch, markSeen, move, fetchOriginal, sentMailbox };

// How each operation settles a stop. A stopped test or sync reports the stop whatever the work did,
// and drops a sync's result. Marking read, moves and originals report a stop rather than the
// connection error it caused, but a change the server already made stands; a live session that
// ended normally ends normally. Finding the Sent mailbox passes its outcome on as it is.
constexpr StopRule stopRule(MailOperation operation) {
    switch (operation) {
    case MailOperation::test:
    case MailOperation::sync:
        return StopRule::stopWins;
    case MailOperation::watch:
    case MailOperation::markSeen:
    case MailOperation::move:
    case MailOperation::fetchOriginal:
        return StopRule::stopExplainsFailure;
    case MailOperation::sentMailbox:
        return StopRule::asItIs;
    }
    return StopRule::asItIs;
}

// Settles a finished outcome: `stopped` is whether the caller's stop was requested by the time the
// work ended.
template <class T> T settleOutcome(StopRule rule, bool stopped, std::future<T>& outcome) {
    if (!stopped || rule == StopRule::asItIs) return outcome.get();
    if (rule == StopRule::stopWins) {
        outcome.wait();
        throw Cancelled();
    }
    try {
        return outcome.get();
    } catch (...) {
        throw Cancelled();
    }
}

// Runs `work` on a new thread and waits for it. While it runs, a stop request calls `cancel` (on
// whichever thread requests the stop; it must be safe to call concurrently with the work and must
// make the work end soon). The work's result or error is then settled by `rule`.
template <class Work>
std::invoke_result_t<Work&> runOnWorker(StopRule rule, std::stop_token stop,
                                        const std::function<void()>& cancel, Work&& work) {
    using T = std::invoke_result_t<Work&>;
    std::promise<T> promise;
    std::future<T> outcome = promise.get_future();
    std::thread worker([&] {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
                promise.set_value();
            } else {
                promise.set_value(work());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    {
        // Its destructor waits for a cancel that is running on another thread.
        std::stop_callback onStop(stop, cancel);
        outcome.wait();
    }
    worker.join();
    return settleOutcome(rule, stop.stop_requested(), outcome);
}

} // namespace brevant
