// Sending a reviewed draft now: the checks that refuse it, the send through the
// account's transport, and what a sent draft leaves behind (the receipt on its
// entry, the recipient's score, the notice).

#include "AppModel.h"
#include "AppModelInternal.h"

#include "Platform/Text.h"

#include <algorithm>

namespace brevant {

namespace {

const std::string kConnectBeforeSending = "Connect a personal mail account before sending.";
const std::string kAlreadyAccepted =
    "This draft was already accepted by your mail server. Create a new draft to send another message.";
const std::string kDraftScheduled = "This draft is scheduled. Edit or cancel it from Scheduled first.";

const std::string kSendStoppedReplaced =
    "Sending this message now was stopped, so it may already have gone out. Check Sent before you send it "
    "again.";

constexpr std::int64_t kSentScore = 2;

} // namespace

// ---- Shared by the mail actions ----

const MailAccount* AppModel::accountWithID(const UUID& id) const {
    auto found = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                              [&](const MailAccount& account) { return account.id == id; });
    return found == state_.accounts.end() ? nullptr : &*found;
}

void AppModel::recordDraft(const UUID& entryID, const MailDraft& draft,
                           const std::optional<SendReceipt>& receipt, bool replaceDraft) {
    auto apply = [&](ChatEntry& entry) {
        if (replaceDraft) entry.draft = draft;
        if (receipt) entry.sendReceipt = receipt;
    };
    auto inChat = std::find_if(state_.chat.begin(), state_.chat.end(),
                               [&](const ChatEntry& entry) { return entry.id == entryID; });
    if (inChat != state_.chat.end()) {
        apply(*inChat);
        mark(Aspect::chat);
    }
    if (state_.replies) {
        auto inReplies = std::find_if(state_.replies->begin(), state_.replies->end(),
                                      [&](const ChatEntry& entry) { return entry.id == entryID; });
        if (inReplies != state_.replies->end()) {
            apply(*inReplies);
            mark(Aspect::briefing);
        }
    }
}

void AppModel::suggestWatchAfterSend(const MailDraft& draft) {
    // An automatic task of its own that the send does not wait for; it never
    // reports anything.
    spawn(ModelTask::make(true), [this, draft](TaskHandle task) { return suggestWatch(draft, std::move(task)); });
}

void AppModel::replaceMessages(std::shared_ptr<const MessageList> messages) {
    releaseOnWorker(std::exchange(messages_, std::move(messages)));
    mark(Aspect::messages | Aspect::people);
}

// ---- Sending ----

std::optional<ChatEntry> AppModel::draftEntry(const UUID& id) const {
    for (const auto& entry : state_.chat)
        if (entry.id == id) return entry;
    if (state_.replies)
        for (const auto& entry : *state_.replies)
            if (entry.id == id) return entry;
    return std::nullopt;
}

void AppModel::send(SendReview review, std::optional<UUID> chatEntryID, std::function<void()> completion) {
    if (busy_) return;
    if (isDemo_ || !accountWithID(review.account.id)) {
        setError(kConnectBeforeSending);
        return;
    }
    if (chatEntryID) {
        auto entry = draftEntry(*chatEntryID);
        if (entry && entry->sendReceipt) {
            setError(kAlreadyAccepted);
            return;
        }
        auto pending = scheduled(*chatEntryID);
        if (pending && !(composeReplacing_ && composeReplacing_->id == pending->id)) {
            setError(kDraftScheduled);
            return;
        }
    }
    if (composeReplacing_ && deliveringScheduledID_ == composeReplacing_->id) {
        setError(kScheduledBeingSent);
        return;
    }
    sendingChatEntryID_ = chatEntryID;
    mark(Aspect::chat);
    // The send being edited now is the one replaced, whatever the sheet does meanwhile.
    auto replacing = composeReplacing_;
    run(
        "Sending your message",
        [this, review = std::move(review), chatEntryID, completion = std::move(completion), replacing](
            TaskHandle task) { return sendNow(std::move(task), review, chatEntryID, completion, replacing); },
        kSendCancellationNotice);
}

QCoro::Task<void> AppModel::sendNow(TaskHandle task, SendReview review, std::optional<UUID> chatEntryID,
                                    std::function<void()> completion,
                                    std::optional<ScheduledSend> replacing) {
    auto generation = generation_;
    // The scheduled send this one replaces is marked as being sent, on disk,
    // before the message leaves: were the app to end before the outcome is
    // saved, it is never sent again at its time.
    bool marked = false, leaving = false;
    try {
        review.draft.validateForSending();
        if (replacing) {
            if (deliveringScheduledID_ == replacing->id) throw BrevantError(kScheduledBeingSent);
            marked = markSending(replacing->id, clock().now());
            if (marked) {
                mark(Aspect::scheduled);
                co_await saveAndCheck();
            }
        }
        InFlight counted(sendsInFlight_);
        // The keyring and the transport both leave the main thread.
        auto deliver = [transport = environment_.transport, secrets = environment_.secrets,
                        review](std::stop_token stop) {
            std::string secret = MailKeychain::read(review.account.id, "smtp", *secrets);
            transport->send(review.account, secret, review.draft.to, review.draft.subject, review.draft.body,
                            stop);
        };
        leaving = true;
        co_await onWorker(task, deliver);
    } catch (...) {
        if (generation == generation_) {
            if (marked) {
                // Stopped halfway, the message may have left: the replaced
                // send is not sent again at its time. Otherwise it stays.
                if (leaving && (isCancellation(std::current_exception()) || (task && task->isCancelled()))) {
                    if (state_.scheduled)
                        for (auto& each : *state_.scheduled)
                            if (each.id == replacing->id) each.failure = kSendStoppedReplaced;
                }
                markSending(replacing->id, std::nullopt);
                mark(Aspect::scheduled);
                save();
            }
            sendingChatEntryID_.reset();
            mark(Aspect::chat);
        }
        throw;
    }
    if (generation != generation_) co_return;

    // The message is out: a hosted send it replaces is withdrawn on the
    // service only now, so a failed send leaves the user with that one; it is
    // not stopped halfway by Stop, since the message it replaces already left.
    std::optional<std::string> replacementFailure;
    if (replacing) {
        try {
            co_await withdraw(nullptr, *replacing);
        } catch (...) {
            replacementFailure = describe(std::current_exception());
        }
        if (generation != generation_) co_return;
        if (replacementFailure)
            markSending(replacing->id, std::nullopt);
        else
            dropScheduled(replacing->id);
    }

    // The outcome is saved in one write: the replaced send gone, the receipt.
    SendReceipt receipt(clock().now(), review.account.email);
    if (chatEntryID) recordDraft(*chatEntryID, review.draft, receipt, true);
    score(review.draft.to, kSentScore);
    save();
    setNotice(review.account.isVeltro() ? "Message sent through Veltro."
                                        : "Message accepted by the SMTP server.");
    if (replacementFailure)
        setError("The message was sent, but its earlier scheduled version couldn’t be removed: " +
                 *replacementFailure);
    if (completion) completion();
    suggestWatchAfterSend(review.draft);
    sendingChatEntryID_.reset();
    mark(Aspect::chat);
}

} // namespace brevant
