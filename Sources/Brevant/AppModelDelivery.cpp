// Delivering scheduled sends that fell due: the tick starts one delivery task
// at a time, which sends the app's own records through the transport and asks
// the hosted service whether its records left its queue. Every record ends
// sent or failed (and is never retried by itself), except a hosted one still
// within its grace time, which the next tick looks at again.
//
// A record the app sends itself is marked as being sent, and that mark is on
// disk, before curl starts; its outcome is saved before anything else. A run
// that ends in between leaves the mark, and the next start turns it into a
// failure the user sees, so a message is never sent twice by itself. While a
// delivery runs, a workspace switch waits for it, and quitting lets the
// message reach the server first.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "MailTransport/SMTP.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace brevant {

namespace {

const std::string kAccountRemoved = "The account it was sending from was removed.";
const std::string kHostedAccountRemoved =
    "This account was disconnected, so Brevant can’t confirm it. Veltro still "
    "sends it unless you delete the draft in Veltro Inbox.";
const std::string kStillQueued = "Veltro hasn’t sent this yet. Check the draft in Veltro Inbox.";

const std::string kMarkNotSaved =
    "Brevant couldn’t record that it was sending this message, so it didn’t send "
    "it: ";

constexpr std::int64_t kDeliveredScore = 2;
// Send folders younger than this may belong to a send of another Brevant of
// this user; a send ends well within it.
constexpr double kSendFolderAge = 120;

} // namespace

void AppModel::deliverScheduled() {
    if (isDemo_ || quitting_) return;
    if (deliveringScheduled_) return;
    Date now = clock().now();
    std::vector<ScheduledSend> due;
    for (const auto& send : state_.scheduled.value_or(std::vector<ScheduledSend>{}))
        if (send.sendAt <= now && !send.failure && !send.sendingSince &&
            !(composeReplacing_ && composeReplacing_->id == send.id))
            due.push_back(send);
    if (due.empty()) return;
    deliveringScheduled_ = true;
    spawn(ModelTask::make(),
          [this, due = std::move(due)](TaskHandle task) { return deliver(std::move(task), due); });
}

QCoro::Task<void> AppModel::deliver(TaskHandle task, std::vector<ScheduledSend> due) {
    struct Ending {
        AppModel* model;
        ~Ending() {
            model->deliveringScheduled_ = false;
            for (auto& waiter : std::exchange(model->deliveryWaiters_, {}))
                waiter->fire();
        }
    } ending{this};
    auto generation = generation_;
    for (const auto& record : due) {
        // A workspace being opened waits for this delivery: it ends here, and
        // what is left is taken by a later tick.
        if (generation != generation_ || quitting_ || loadsInFlight_ > 0) break;
        // A record cancelled, replaced, opened for editing or being sent now
        // since the list was made is left alone.
        const ScheduledSend* listed = nullptr;
        if (state_.scheduled)
            for (const auto& each : *state_.scheduled)
                if (each.id == record.id) listed = &each;
        if (!listed || listed->failure || listed->sendingSince ||
            (composeReplacing_ && composeReplacing_->id == record.id))
            continue;

        const MailAccount* found = accountWithID(record.accountID);
        if (!found) {
            scheduleFailed(record, record.remoteDraftID ? kHostedAccountRemoved : kAccountRemoved);
            continue;
        }
        MailAccount account = *found;

        // Empty: sent; a text: failed with it; none at all: still queued within its grace time.
        std::optional<std::optional<std::string>> outcome;
        if (record.remoteDraftID) {
            try {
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
            } catch (...) {
                if (isCancellation(std::current_exception()) || (task && task->isCancelled())) break;
                outcome.emplace(describe(std::current_exception()));
            }
        } else {
            // The mark reaches the disk before the message leaves.
            deliveringScheduledID_ = record.id;
            markSending(record.id, clock().now());
            mark(Aspect::scheduled);
            std::optional<std::string> notMarked;
            try {
                co_await saveAndCheck();
            } catch (...) {
                notMarked = describe(std::current_exception());
            }
            if (notMarked || quitting_ || generation != generation_) {
                deliveringScheduledID_.reset();
                if (generation != generation_) break;
                markSending(record.id, std::nullopt);
                mark(Aspect::scheduled);
                if (notMarked) {
                    scheduleFailed(record, kMarkNotSaved + *notMarked);
                    continue;
                }
                save();
                break;
            }
            bool stopped = false;
            try {
                InFlight counted(sendsInFlight_);
                auto transmit = [transport = environment_.transport, secrets = environment_.secrets, account,
                                 draft = record.draft](std::stop_token stop) {
                    std::string secret = MailKeychain::read(account.id, "smtp", *secrets);
                    transport->send(account, secret, draft.to, draft.subject, draft.body, stop);
                };
                co_await onWorker(task, transmit);
                outcome.emplace();
            } catch (...) {
                stopped = isCancellation(std::current_exception()) || (task && task->isCancelled());
                outcome.emplace(describe(std::current_exception()));
            }
            deliveringScheduledID_.reset();
            mark(Aspect::scheduled);
            // Only the model's own end stops a delivery: whether the message
            // left is unknown, so the saved mark stays for the next start.
            if (stopped) break;
        }
        if (generation != generation_) break;
        if (!outcome) continue;
        if (*outcome)
            scheduleFailed(record, **outcome);
        else
            scheduleSent(record);
    }
}

QCoro::Task<void> AppModel::deliveriesEnded() {
    while (deliveringScheduled_) {
        auto wakeup = std::make_shared<Wakeup>(std::stop_token());
        deliveryWaiters_.push_back(wakeup);
        co_await wakeup->wait();
    }
}

void AppModel::prepareToQuit() {
    quitting_ = true;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(SMTP::kSendTimeout + SMTP::kProcessExtra + 5);
    // The timer wakes the wait now and then even when nothing else happens.
    QTimer wake;
    wake.start(50);
    while ((sendsInFlight_ > 0 || deliveringScheduled_) && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

bool AppModel::markSending(const UUID& id, std::optional<Date> since) {
    if (!state_.scheduled) return false;
    for (auto& each : *state_.scheduled)
        if (each.id == id) {
            each.sendingSince = since;
            return true;
        }
    return false;
}

QCoro::Task<void> AppModel::sweepSendFolders(TaskHandle task) {
    auto sweep = [](std::stop_token) {
        SMTP::removeLeftoverSendFolders(SMTP::temporaryDirectory(), kSendFolderAge);
    };
    try {
        co_await onWorker(task, sweep);
    } catch (...) {
        // Only a stop at shutdown.
    }
}

void AppModel::scheduleFailed(const ScheduledSend& send, const std::string& message) {
    if (!state_.scheduled) return;
    auto found = std::find_if(state_.scheduled->begin(), state_.scheduled->end(),
                              [&](const ScheduledSend& each) { return each.id == send.id; });
    if (found == state_.scheduled->end()) return;
    found->failure = message;
    found->sendingSince.reset();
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
