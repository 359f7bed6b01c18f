// Delivering scheduled sends that fell due: the tick starts one delivery task
// at a time, which sends the app's own records through the transport and asks
// the hosted service whether its records left its queue. Every record ends
// sent or failed (and is never retried by itself), except a hosted one still
// within its grace time, which the next tick looks at again.
//
// A delivery belongs to the workspace it started in: once another workspace
// was opened it sends nothing more, and what its running send found is kept
// by record until that record's workspace is open again, so a message is
// neither sent twice nor recorded in a workspace it does not belong to.

#include "AppModel.h"
#include "AppModelInternal.h"

#include <algorithm>

namespace brevant {

namespace {

const std::string kAccountRemoved = "The account it was sending from was removed.";
const std::string kHostedAccountRemoved =
    "This account was disconnected, so Brevant can’t confirm it. Veltro still "
    "sends it unless you delete the draft in Veltro Inbox.";
const std::string kStillQueued = "Veltro hasn’t sent this yet. Check the draft in Veltro Inbox.";

constexpr std::int64_t kDeliveredScore = 2;

} // namespace

void AppModel::deliverScheduled() {
    if (isDemo_) return;
    settleDeliveries();
    if (deliveringScheduled_) return;
    Date now = clock().now();
    std::vector<ScheduledSend> due;
    for (const auto& send : state_.scheduled.value_or(std::vector<ScheduledSend>{}))
        if (send.sendAt <= now && !send.failure && !(composeReplacing_ && composeReplacing_->id == send.id))
            due.push_back(send);
    if (due.empty()) return;
    deliveringScheduled_ = true;
    spawn(ModelTask::make(),
          [this, due = std::move(due)](TaskHandle task) { return deliver(std::move(task), due); });
}

QCoro::Task<void> AppModel::deliver(TaskHandle task, std::vector<ScheduledSend> due) {
    auto generation = generation_;
    for (const auto& record : due) {
        if (generation != generation_) break;
        // A record cancelled, replaced or opened for editing since the list was made is left alone.
        bool listed =
            state_.scheduled && std::any_of(state_.scheduled->begin(), state_.scheduled->end(),
                                            [&](const ScheduledSend& each) { return each.id == record.id; });
        if (!listed || (composeReplacing_ && composeReplacing_->id == record.id)) continue;

        const MailAccount* found = accountWithID(record.accountID);
        if (!found) {
            scheduleFailed(record, record.remoteDraftID ? kHostedAccountRemoved : kAccountRemoved);
            continue;
        }
        MailAccount account = *found;

        // Empty: sent; a text: failed with it; none at all: still queued within its grace time.
        std::optional<std::optional<std::string>> outcome;
        try {
            if (record.remoteDraftID) {
                auto look = [veltro = environment_.transport->veltro, secrets = environment_.secrets,
                             id = account.id](std::stop_token stop) {
                    std::string token = MailKeychain::read(id, "smtp", *secrets);
                    return veltro.scheduledIDs(token, stop);
                };
                auto queued = co_await onWorker(task, look);
                if (!queued.contains(*record.remoteDraftID))
                    outcome.emplace();
                else if (clock().now().timeIntervalSince(record.sendAt) > kHostedSendGrace)
                    outcome.emplace(kStillQueued);
            } else {
                auto transmit = [transport = environment_.transport, secrets = environment_.secrets, account,
                                 draft = record.draft](std::stop_token stop) {
                    std::string secret = MailKeychain::read(account.id, "smtp", *secrets);
                    transport->send(account, secret, draft.to, draft.subject, draft.body, stop);
                };
                co_await onWorker(task, transmit);
                outcome.emplace();
            }
        } catch (...) {
            outcome.emplace(describe(std::current_exception()));
        }
        if (generation != generation_) {
            // Another workspace is open: what this record met waits for its own workspace.
            if (outcome) unsettledDeliveries_[record.id] = {record, *outcome};
            break;
        }
        if (!outcome) continue;
        if (*outcome)
            scheduleFailed(record, **outcome);
        else
            scheduleSent(record);
    }
    deliveringScheduled_ = false;
}

void AppModel::settleDeliveries() {
    if (unsettledDeliveries_.empty() || !state_.scheduled) return;
    std::vector<std::pair<ScheduledSend, std::optional<std::string>>> settled;
    for (const auto& send : *state_.scheduled) {
        auto found = unsettledDeliveries_.find(send.id);
        if (found == unsettledDeliveries_.end()) continue;
        settled.push_back(found->second);
        unsettledDeliveries_.erase(found);
    }
    for (const auto& [record, failure] : settled) {
        if (failure)
            scheduleFailed(record, *failure);
        else
            scheduleSent(record);
    }
}

void AppModel::scheduleFailed(const ScheduledSend& send, const std::string& message) {
    if (!state_.scheduled) return;
    auto found = std::find_if(state_.scheduled->begin(), state_.scheduled->end(),
                              [&](const ScheduledSend& each) { return each.id == send.id; });
    if (found == state_.scheduled->end()) return;
    found->failure = message;
    mark(Aspect::scheduled);
    save();
    notify("Scheduled email not sent", "\u201C" + send.draft.subject + "\u201D: " + message,
           Destination::scheduled);
}

void AppModel::scheduleSent(const ScheduledSend& send) {
    if (state_.scheduled) {
        std::erase_if(*state_.scheduled, [&](const ScheduledSend& each) { return each.id == send.id; });
        mark(Aspect::scheduled);
    }
    SendReceipt receipt(clock().now(), send.from);
    if (send.chatEntryID) recordDraft(*send.chatEntryID, send.draft, receipt, false);
    score(send.draft.to, kDeliveredScore);
    save();
    notify("Scheduled email sent", "\u201C" + send.draft.subject + "\u201D to " + send.draft.to,
           Destination::scheduled);
}

} // namespace brevant
