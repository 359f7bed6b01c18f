// Live sync: one watcher per watched account holds a live connection and
// restarts it with a back-off; every signal marks the account as arrived, and
// one live-sync task syncs the arrived accounts quietly and queues their new
// messages for automatic AI work.

#include "AppModel.h"
#include "AppModelInternal.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace brevant {

namespace {

// The pending ids after a live-sync pass: the earlier ones, then the messages
// listed now that were not listed before (newest first), the newest
// `limit` of them kept in that order.
// The messages of `after` that `before` did not list, newest first, when
// `after` is `before` with messages merged in (it shares each of their
// messages, in the same order, as a sync that merges its new mail makes it):
// then they are found without comparing ids. None otherwise.
std::optional<std::vector<const MailMessage*>> mergedInto(const MessageList& before,
                                                          const MessageList& after) {
    const auto& listed = before.entries();
    const auto& now = after.entries();
    if (now.size() < listed.size()) return std::nullopt;
    std::vector<const MailMessage*> added;
    added.reserve(now.size() - listed.size());
    auto at = listed.begin();
    for (const auto& entry : now) {
        if (at != listed.end() && entry == *at)
            ++at;
        else
            added.push_back(entry.get());
    }
    if (at != listed.end()) return std::nullopt;
    return added;
}

std::vector<std::string> pendingAfterPass(const MessageList& before, const MessageList& after,
                                          std::vector<std::string> pending, std::size_t limit) {
    std::unordered_set<std::string> queued(pending.begin(), pending.end());
    // Listed message ids are unique: a message merged in is one not listed before.
    if (auto added = mergedInto(before, after)) {
        for (const MailMessage* message : *added)
            if (queued.insert(message->id).second) pending.push_back(message->id);
    } else {
        std::unordered_set<std::string_view> listed;
        listed.reserve(before.size());
        for (const auto& message : before)
            listed.insert(message.id);
        for (const auto& message : after)
            if (!listed.contains(message.id) && queued.insert(message.id).second)
                pending.push_back(message.id);
    }
    if (pending.size() <= limit) return pending;

    // Too many: the newest messages stay. Ids no longer listed count as oldest.
    std::unordered_map<std::string_view, Date> dates;
    dates.reserve(after.size());
    for (const auto& message : after)
        dates.try_emplace(message.id, message.date);
    auto dateOf = [&](const std::string& id) {
        auto found = dates.find(id);
        return found == dates.end() ? std::optional<Date>() : std::optional<Date>(found->second);
    };
    std::vector<std::size_t> order(pending.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        auto da = dateOf(pending[a]);
        auto db = dateOf(pending[b]);
        if (da.has_value() != db.has_value()) return da.has_value();
        return da && *da > *db;
    });
    std::vector<bool> keep(pending.size(), false);
    for (std::size_t i = 0; i < limit; ++i)
        keep[order[i]] = true;
    std::vector<std::string> kept;
    kept.reserve(limit);
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (keep[i]) kept.push_back(std::move(pending[i]));
    return kept;
}

} // namespace

QCoro::Task<void> AppModel::watchAccount(TaskHandle task, UUID id) {
    double delay = kWatcherFirstDelay;
    std::weak_ptr<bool> alive = alive_;
    // Called on the worker that holds the live connection.
    std::function<void()> changed = [this, alive, id] {
        detail::resumeOnMainThread([this, alive, id] {
            auto still = alive.lock();
            if (still && *still) mailArrived(id);
        });
    };
    while (!task->isCancelled()) {
        double wait = delay;
        std::optional<MailAccount> account;
        std::string secret;
        auto found = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                                  [&](const MailAccount& each) { return each.id == id; });
        if (found != state_.accounts.end()) {
            // The keyring is asked on a worker; the account is taken as it
            // is once the secret is there.
            auto readSecret = [secrets = environment_.secrets, id](std::stop_token) {
                return MailKeychain::read(id, "imap", *secrets);
            };
            try {
                secret = co_await onWorker(task, readSecret);
                if (task->isCancelled()) co_return;
                auto now = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                                        [&](const MailAccount& each) { return each.id == id; });
                if (now != state_.accounts.end()) account = *now;
            } catch (...) {
                // No secret (or a stop): look again after the current delay.
            }
        }
        if (account) {
            Date started = clock().now();
            auto watch = [transport = environment_.transport, account = *account, secret, changed](
                             std::stop_token stop) { transport->watch(account, secret, changed, stop); };
            try {
                co_await onWorker(task, watch);
            } catch (...) {
                // A failed live connection is restarted after the wait; nothing is shown.
            }
            if (task->isCancelled()) co_return;
            double lasted = clock().now().timeIntervalSince(started);
            wait = lasted > kLongSessionSeconds ? kWatcherFirstDelay : std::min(delay * 2, kWatcherMaxDelay);
        }
        try {
            co_await sleeper().sleep(wait, task->stopToken());
        } catch (const Cancelled&) {
            co_return;
        }
        if (task->isCancelled()) co_return;
        delay = wait;
    }
}

void AppModel::mailArrived(const UUID& account) {
    arrived_.insert(account);
    if (liveSync_) return;
    auto task = ModelTask::make();
    liveSync_ = task;
    spawn(task, [this](TaskHandle task) { return runLiveSync(std::move(task)); });
}

QCoro::Task<void> AppModel::runLiveSync(TaskHandle task) {
    try {
        co_await sleeper().sleep(kLiveSyncPause, task->stopToken());
    } catch (const Cancelled&) {
        // Stopped while pausing: nothing more happens below.
    }
    // What a pass brought is told from the whole list before it, never from
    // the newest part that shows while the workspace opens.
    try {
        co_await wholeMail(task);
    } catch (...) {
        if (!task->isCancelled()) liveSync_.reset();
        co_return;
    }
    while (!arrived_.empty() && !task->isCancelled()) {
        auto taken = std::exchange(arrived_, {});
        auto before = messages_;
        std::vector<MailAccount> accounts;
        for (const auto& account : state_.accounts)
            if (taken.contains(account.id)) accounts.push_back(account);
        try {
            co_await syncAccounts(task, std::move(accounts), true, true);
        } catch (...) {
            // Live sync shows no errors; the next signal tries again.
        }
        if (task->isCancelled()) co_return;
        // A pass that published nothing new leaves the pending ids as they are.
        if (messages_ == before) {
            releaseOnWorker(std::move(before));
            continue;
        }
        // The list before the pass may be the last hold on a replaced mailbox:
        // it is let go of on the worker. The new list's positions come along,
        // for the gate that runs next.
        // A pass that merged its mail brought the new list's positions along.
        bool positioned = positions_ && sameMessageList(positions_->list, messages_);
        auto collect = [before = std::move(before), after = messages_, pending = pendingAI_,
                        positioned](std::stop_token) {
            auto kept = pendingAfterPass(*before, *after, pending, kPendingAILimit);
            return std::make_pair(std::move(kept), positioned ? std::shared_ptr<const MessagePositions>()
                                                              : makePositions(after));
        };
        auto collected = co_await onWorker(nullptr, collect);
        // stopWatchers() empties the pending list and stops this task: keep it empty.
        if (task->isCancelled()) co_return;
        pendingAI_ = std::move(collected.first);
        takePositions(std::move(collected.second));
    }
    if (task->isCancelled()) co_return;
    liveSync_.reset();
    runAutomaticAI();
}

} // namespace brevant
