// Moving received mail to Trash: the mail a briefing or pinned item cites, and
// the unimportant mail the clean-up review proposes. Each account's messages
// move to its own Trash on the server and leave the knowledge base; mail the
// user sent is never moved.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "Platform/Text.h"

#include <algorithm>

namespace brevant {

namespace {

std::set<std::string> lowercasedAll(const std::set<std::string>& addresses) {
    std::set<std::string> out;
    for (const auto& address : addresses)
        out.insert(text::lowercased(address));
    return out;
}

} // namespace

// Picks the cited messages out of the full list, leaves out those sent from the user's own
// addresses, and hands the rest to trash() with a callback that drops the item itself.
void AppModel::moveToTrash(const BriefingItem& item) {
    if (!hasWholeMail()) {
        // The cited mail is looked up in the whole list, once it is read.
        auto generation = generation_;
        // The item is captured by value because the caller's reference may be gone when the wait
        // ends. The generation check keeps a request made in one workspace from acting on the
        // next.
        spawn(ModelTask::make(), [this, item, generation](TaskHandle task) -> QCoro::Task<void> {
            try {
                co_await wholeMail(task);
            } catch (...) {
                // The reason already shows.
                co_return;
            }
            if (generation == generation_) moveToTrash(item);
        });
        return;
    }
    std::set<std::string> cited;
    for (const auto& source : item.sources)
        cited.insert(source.id);
    auto own = lowercasedAll(ownAddresses());
    std::vector<MailMessage> chosen;
    for (const auto& message : *messages_)
        if (cited.contains(message.id) && !own.contains(text::lowercased(message.sender)))
            chosen.push_back(message);
    // The callback runs after the server moves, so it keeps its own copy of the id instead of the
    // item reference.
    UUID id = item.id;
    trash(std::move(chosen), [this, id] {
        if (state_.briefing && state_.briefing->items)
            std::erase_if(*state_.briefing->items, [&](const BriefingItem& each) { return each.id == id; });
        if (state_.pinned)
            std::erase_if(*state_.pinned, [&](const BriefingItem& each) { return each.id == id; });
        mark(Aspect::briefing);
    });
}

// Gathers the ids that must not be proposed, then lets a worker choose from the rest. Protected
// are the sources of briefing items not yet done, of pins whether done or not, and of reply
// drafts, plus mail the user chose to keep earlier.
QCoro::Task<std::vector<MailCleanup::Candidate>> AppModel::cleanupCandidates() {
    // Candidates come from the whole mailbox.
    co_await wholeMail(nullptr);
    std::set<std::string> keep;
    auto cite = [&](const std::vector<Source>& sources) {
        for (const auto& source : sources)
            keep.insert(source.id);
    };
    if (state_.briefing && state_.briefing->items)
        for (const auto& item : *state_.briefing->items)
            if (!item.done) cite(item.sources);
    if (state_.pinned)
        for (const auto& item : *state_.pinned)
            cite(item.sources);
    if (state_.replies)
        for (const auto& reply : *state_.replies)
            cite(reply.sources);
    if (state_.keptMail) keep.insert(state_.keptMail->begin(), state_.keptMail->end());

    // Everything the choice needs is captured by value here, so the worker never reads the model's
    // state while this thread may be changing it.
    auto choose = [messages = messages_, own = lowercasedAll(ownAddresses()), keep = std::move(keep),
                   scores = state_.senderScores.value_or(std::map<std::string, std::int64_t>{}),
                   now = clock().now()](std::stop_token) {
        return MailCleanup::candidates(*messages, own, keep, scores, now, kCleanupLimit);
    };
    auto candidates = co_await onWorker(nullptr, choose);
    co_return candidates;
}

void AppModel::clearMail(std::vector<MailMessage> messages, std::vector<std::string> kept) {
    // Deselected candidates are remembered at once, whatever becomes of the move.
    std::vector<std::string> keptMail = state_.keptMail.value_or(std::vector<std::string>{});
    // New ids go to the end and the excess is cut from the front, so the oldest choices are
    // forgotten first: three ids over the limit drop the first three.
    keptMail.insert(keptMail.end(), kept.begin(), kept.end());
    if (keptMail.size() > kKeptMailLimit)
        keptMail.erase(keptMail.begin(), keptMail.end() - static_cast<std::ptrdiff_t>(kKeptMailLimit));
    state_.keptMail = std::move(keptMail);
    mark(Aspect::workspace);
    save();

    auto own = lowercasedAll(ownAddresses());
    std::erase_if(messages,
                  [&](const MailMessage& message) { return own.contains(text::lowercased(message.sender)); });
    trash(std::move(messages), {});
}

void AppModel::trash(std::vector<MailMessage> messages, std::function<void()> moved) {
    run("Moving to Trash", [this, messages = std::move(messages), moved = std::move(moved)](TaskHandle task) {
        return trashNow(std::move(task), messages, moved);
    });
}

// Moves mail account by account, then removes what was moved from the knowledge base, publishes
// the reloaded list and reports the result. The messages are taken by value so that they live in
// the coroutine across its waits.
QCoro::Task<void> AppModel::trashNow(TaskHandle task, std::vector<MailMessage> messages,
                                     std::function<void()> moved) {
    auto generation = generation_;
    std::vector<std::string> removed;
    std::vector<std::string> destinations;
    std::vector<std::string> failures;
    // Sample mail belongs to no account: it leaves the sample's own knowledge base only.
    if (isDemo_)
        for (const auto& message : messages)
            removed.push_back(message.id);
    // An empty account list skips the server loop entirely in sample mode.
    auto accounts = isDemo_ ? std::vector<MailAccount>{} : state_.accounts;
    for (const auto& account : accounts) {
        // Mail of disabled accounts is left alone.
        if (!account.enabled) continue;
        std::vector<std::string> ids;
        for (const auto& message : messages)
            if (message.accountID == account.id) ids.push_back(message.id);
        if (ids.empty()) continue;
        // Each account fails on its own: the error is kept for the final message and the next
        // account is still tried.
        try {
            auto move = [transport = environment_.transport, secrets = environment_.secrets, account,
                         ids](std::stop_token stop) {
                std::string secret = MailKeychain::read(account.id, "imap", *secrets);
                return transport->moveToTrash(account, secret, ids, stop);
            };
            std::string destination = co_await onWorker(task, move);
            destinations.push_back(std::move(destination));
            // Ids count as removed only once the server move has returned, so mail of a failed
            // account stays in the knowledge base.
            removed.insert(removed.end(), ids.begin(), ids.end());
        } catch (...) {
            failures.push_back(account.email + ": " + describe(std::current_exception()));
        }
        // The workspace may have changed during the wait; its successor must not receive this
        // result. Moves already made on the server stand.
        if (generation != generation_) co_return;
    }

    // Moved mail leaves the knowledge base; a failure here ends the operation
    // with the server moves standing.
    auto reloaded = std::make_shared<const MessageList>();
    if (auto database = database_) {
        // Removal and reload share one database access, so the list published next already lacks
        // the moved mail.
        auto remove = [database, removed](std::stop_token) {
            return std::make_shared<const MessageList>(database->with([&](MailDatabase& base) {
                base.removeMessages(removed);
                return base.allMessages();
            }));
        };
        reloaded = co_await onWorker(nullptr, remove);
        if (generation != generation_) co_return;
    }
    replaceMessages(std::move(reloaded));
    // One failed account is enough to keep the briefing item or pin. With nothing to move there is
    // no failure either, so the item still goes.
    if (failures.empty() && moved) moved();
    co_await pruneHiddenSources();
    if (generation != generation_) co_return;

    std::string count = removed.size() == 1 ? "1 email" : std::to_string(removed.size()) + " emails";
    // Sorting puts equal names side by side, which unique() needs. Three emails moved to "Trash",
    // "Bin" and "Trash" read "3 emails moved to Bin, Trash."
    std::sort(destinations.begin(), destinations.end());
    destinations.erase(std::unique(destinations.begin(), destinations.end()), destinations.end());
    if (removed.empty() && failures.empty())
        setNotice("There was no received mail to move.");
    else if (!destinations.empty())
        setNotice(count + " moved to " + text::join(destinations, ", ") + ".");
    else
        setNotice(count + " removed.");
    // After a partial success both show: the notice counts what moved, the error names the
    // accounts that failed.
    if (!failures.empty()) setError("Some mail didn’t move to Trash. " + text::join(failures, " "));
}

} // namespace brevant
