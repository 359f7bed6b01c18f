// Scheduling a reviewed draft for later (kept in the workspace, or handed to
// the hosted service, which sends it itself), and removing, cancelling and
// editing scheduled sends.

#include "AppModel.h"
#include "AppModelInternal.h"

#include <algorithm>

namespace brevant {

namespace {

const std::string kConnectBeforeScheduling = "Connect a personal mail account before scheduling.";
const std::string kAlreadySentOrScheduled =
    "This draft was already sent or scheduled. Edit it from Scheduled to change it.";

} // namespace

// Returns a copy of the first send tied to this chat entry, so the result stays valid when the
// list changes. An absent list and an absent match both give nullopt.
std::optional<ScheduledSend> AppModel::scheduled(const UUID& chatEntryID) const {
    if (!state_.scheduled) return std::nullopt;
    for (const auto& send : *state_.scheduled)
        if (send.chatEntryID == chatEntryID) return send;
    return std::nullopt;
}

void AppModel::schedule(SendReview review, Date at, std::optional<UUID> chatEntryID,
                        std::function<void()> completion) {
    // Returns without a word, and completion isn't called. The refusals below don't call it
    // either, but they do set an error.
    if (busy_) return;
    if (isDemo_ || !accountWithID(review.account.id)) {
        setError(kConnectBeforeScheduling);
        return;
    }
    if (chatEntryID) {
        auto entry = draftEntry(*chatEntryID);
        auto pending = scheduled(*chatEntryID);
        // A draft may be scheduled again only when its pending send is the one being edited. If
        // send A is pending and the sheet is replacing A, this passes; with the sheet replacing
        // nothing, it is refused.
        if ((entry && entry->sendReceipt) ||
            (pending && !(composeReplacing_ && composeReplacing_->id == pending->id))) {
            setError(kAlreadySentOrScheduled);
            return;
        }
    }
    if (composeReplacing_ && deliveringScheduledID_ == composeReplacing_->id) {
        setError(kScheduledBeingSent);
        return;
    }
    // Copied now, so that the task replaces the send being edited at this moment, even if
    // composeReplacing_ changes later.
    auto replacing = composeReplacing_;
    run("Scheduling your message", [this, review = std::move(review), at, chatEntryID,
                                    completion = std::move(completion), replacing](TaskHandle task) {
        return scheduleLater(std::move(task), review, at, chatEntryID, completion, replacing);
    });
}

QCoro::Task<void> AppModel::scheduleLater(TaskHandle task, SendReview review, Date at,
                                          std::optional<UUID> chatEntryID, std::function<void()> completion,
                                          std::optional<ScheduledSend> replacing) {
    auto generation = generation_;
    review.draft.validateForSending();
    // Both checks throw before anything is handed over, so a bad draft or time leaves no trace on
    // the service or in the list.
    ScheduledSend::validate(at, clock().now());

    ScheduledSend record(review.account.id, review.account.email, review.draft, at, chatEntryID);
    if (review.account.isVeltro()) {
        auto handOver = [veltro = environment_.transport->veltro, secrets = environment_.secrets, review,
                         at](std::stop_token stop) {
            // The secret is read inside the worker, right before use, which keeps the keyring
            // access off the main thread.
            std::string token = MailKeychain::read(review.account.id, "smtp", *secrets);
            return veltro.schedule(review.account, token, review.draft.to, review.draft.subject,
                                   review.draft.body, at, stop);
        };
        // This id is what withdraw later needs to cancel the send on the service. For other
        // accounts it stays empty and the record exists only in the workspace.
        record.remoteDraftID = co_await onWorker(task, handOver);
        if (generation != generation_) co_return;
    }

    // The new send exists: only now does the one it replaces go, so a failure
    // above leaves the user with that one. The old record goes and the new
    // one comes in the same write, so no end of the app loses both.
    std::optional<std::string> replacementFailure;
    if (replacing) {
        if (deliveringScheduledID_ == replacing->id) throw BrevantError(kScheduledBeingSent);
        try {
            // No task is passed, so stopping this run isn't handed on to the withdrawal.
            co_await withdraw(nullptr, *replacing);
        } catch (...) {
            // The failure is kept, not thrown: the new send must still be recorded. The old record
            // stays in the list, and the user is told at the end.
            replacementFailure = describe(std::current_exception());
        }
        if (generation != generation_) co_return;
        if (!replacementFailure) dropScheduled(replacing->id);
    }

    // The entry takes the reviewed text but no receipt, since nothing has been sent yet.
    if (chatEntryID) recordDraft(*chatEntryID, review.draft, std::nullopt, true);
    if (!state_.scheduled) state_.scheduled.emplace();
    state_.scheduled->push_back(record);
    mark(Aspect::scheduled);
    save();
    setNotice("Scheduled for " + formatMediumDateShortTime(at) + ".");
    if (replacementFailure)
        setError("The message was scheduled, but its earlier scheduled version couldn’t be removed: " +
                 *replacementFailure);
    if (completion) completion();
}

// Takes a send off the service only; removing the local record is left to dropScheduled. Without a
// remote id, or with its account gone, there is nothing to call and it returns as if it had
// succeeded.
QCoro::Task<void> AppModel::withdraw(TaskHandle task, ScheduledSend send) {
    auto generation = generation_;
    const MailAccount* account = accountWithID(send.accountID);
    if (!send.remoteDraftID || !account) co_return;
    // Takes the account's id by value, because the account pointer could go stale if
    // state_.accounts changes while the worker runs.
    auto withdrawing = [veltro = environment_.transport->veltro, secrets = environment_.secrets,
                        id = account->id, draft = *send.remoteDraftID](std::stop_token stop) {
        std::string token = MailKeychain::read(id, "smtp", *secrets);
        veltro.cancelScheduled(draft, token, stop);
    };
    try {
        co_await onWorker(task, withdrawing);
    } catch (...) {
        // A send whose delivery failed goes even when the service can't be told.
        bool stopped = isCancellation(std::current_exception()) || (task && task->isCancelled());
        // If the send has a failure and the service refuses, the error is swallowed and the caller
        // can drop the record. Without a failure it is thrown on, so the record stays. A stop is
        // always passed on.
        if (!send.failure || stopped) throw;
    }
    if (generation != generation_) throw Cancelled();
}

// Changes memory only: the caller must save, which lets scheduleLater put the removal and the new
// record in one write.
void AppModel::dropScheduled(const UUID& id) {
    if (state_.scheduled) {
        std::erase_if(*state_.scheduled, [&](const ScheduledSend& each) { return each.id == id; });
        mark(Aspect::scheduled);
    }
    // Keeps the compose sheet from later trying to replace a send that no longer exists.
    if (composeReplacing_ && composeReplacing_->id == id) composeReplacing_.reset();
}

QCoro::Task<void> AppModel::unschedule(TaskHandle task, ScheduledSend send) {
    // Must come first: if it throws, the record stays and the user can try again.
    co_await withdraw(std::move(task), send);
    dropScheduled(send.id);
    save();
}

void AppModel::cancelScheduled(ScheduledSend send) {
    // A send already on its way out can't be called back, so it is refused before a task is
    // started.
    if (deliveringScheduledID_ == send.id) {
        setError(kScheduledBeingSent);
        return;
    }
    run("Cancelling the scheduled message", [this, send = std::move(send)](TaskHandle task) {
        return cancelScheduledNow(std::move(task), send);
    });
}

QCoro::Task<void> AppModel::cancelScheduledNow(TaskHandle task, ScheduledSend send) {
    co_await unschedule(std::move(task), std::move(send));
    setNotice("Scheduled message cancelled.");
}

void AppModel::editScheduled(const ScheduledSend& send) {
    if (deliveringScheduledID_ == send.id) {
        setError(kScheduledBeingSent);
        return;
    }
    presentCompose(send.from, send.draft, send.chatEntryID, send.accountID);
    // Set only if the sheet really opened. The scheduled send stays in place while it is edited,
    // and goes only once its replacement is scheduled or sent.
    if (showCompose_) composeReplacing_ = send;
}

} // namespace brevant
