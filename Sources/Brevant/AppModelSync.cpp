// Account sync: the mail of every enabled account into the knowledge base,
// one account after the other, each stored and saved before the next starts.

#include "AppModel.h"
#include "AppModelInternal.h"

#include <algorithm>
#include <limits>

namespace brevant {

namespace {

const std::string kWorkspaceUnavailable = "The local workspace is unavailable. Reopen Brevant and try again.";

void throwIfStopped(const TaskHandle& task) {
    if (task && task->isCancelled()) throw Cancelled();
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// The UID validity in a message id of a folder: the id is the folder's
// prefix, the validity, "/" and the UID.
std::string_view validityOf(std::string_view id, std::string_view folderPrefix) {
    std::string_view rest = id.substr(folderPrefix.size());
    auto slash = rest.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(0, slash);
}

} // namespace

// The epoch of each account's stored mail, read and compared by the worker
// that stores a sync's messages while it holds the knowledge base.
struct AppModel::AccountEpochs {
    std::mutex mutex;
    std::map<UUID, std::uint64_t> epochs;

    std::uint64_t of(const UUID& account) {
        std::lock_guard lock(mutex);
        auto found = epochs.find(account);
        return found == epochs.end() ? 0 : found->second;
    }
    void renew(const UUID& account) {
        std::lock_guard lock(mutex);
        ++epochs[account];
    }
};

AppModel::AccountEpochs& AppModel::accountEpochs() {
    if (!accountEpochs_) accountEpochs_ = std::make_shared<AccountEpochs>();
    return *accountEpochs_;
}

void AppModel::renewAccountEpoch(const UUID& account) {
    accountEpochs().renew(account);
}

// What storing one account's sync left in the knowledge base.
struct AppModel::StoredSync {
    // False when the account's stored mail was deleted meanwhile: nothing was stored.
    bool stored = false;
    std::shared_ptr<const std::vector<MailMessage>> messages;
    // Every message of the account that was listed before the sync is still listed.
    bool loadedKept = true;
};

// ---- Turns: one sync of an account at a time ----

QCoro::Task<void> AppModel::waitForTurn(UUID account, TaskHandle task) {
    while (syncingAccounts_.contains(account)) {
        auto wakeup = std::make_shared<Wakeup>(task ? task->stopToken() : std::stop_token());
        turnWaiters_[account].push_back(wakeup);
        try {
            co_await wakeup->wait();
        } catch (...) {
            auto& waiting = turnWaiters_[account];
            std::erase(waiting, wakeup);
            // A turn handed to this waiter as it was stopped goes to the next one.
            if (!syncingAccounts_.contains(account) && !waiting.empty()) {
                auto next = waiting.front();
                waiting.pop_front();
                next->fire();
            }
            if (waiting.empty()) turnWaiters_.erase(account);
            throw;
        }
    }
    syncingAccounts_.insert(account);
}

void AppModel::endTurn(const UUID& account) {
    syncingAccounts_.erase(account);
    auto found = turnWaiters_.find(account);
    if (found == turnWaiters_.end()) return;
    auto next = found->second.front();
    found->second.pop_front();
    if (found->second.empty()) turnWaiters_.erase(found);
    next->fire();
}

// ---- Entries ----

void AppModel::sync() {
    if (isDemo_) {
        setNotice("Sample mode uses fictional mail. Switch to your workspace to connect an account.");
        return;
    }
    run(
        "Syncing your knowledge base",
        [this](TaskHandle task) { return syncAccounts(std::move(task), std::nullopt, false, false); },
        kDefaultCancellationNotice);
}

QCoro::Task<void> AppModel::syncAccounts(TaskHandle task, std::optional<std::vector<MailAccount>> accounts,
                                         bool background, bool quiet) {
    ++syncCalls_;
    if (!database_) throw BrevantError(kWorkspaceUnavailable);
    std::vector<MailAccount> list = accounts ? std::move(*accounts) : state_.accounts;
    std::vector<std::string> failures;
    std::int64_t added = 0;
    for (const auto& account : list) {
        if (!account.enabled) continue;
        throwIfStopped(task);
        try {
            std::int64_t count = co_await syncAccount(task, account.id, background, quiet);
            if (count > std::numeric_limits<std::int64_t>::max() - added)
                added = std::numeric_limits<std::int64_t>::max();
            else
                added += count;
        } catch (...) {
            auto failure = std::current_exception();
            if (isCancellation(failure) || (task && task->isCancelled())) throw Cancelled();
            failures.push_back((account.name.empty() ? account.email : account.name) + ": " +
                               describe(failure));
        }
    }
    co_await reconcile();
    if (failures.empty()) {
        if (!background)
            setNotice(added == 0 ? "Your knowledge base is up to date."
                                 : "Added " + std::to_string(added) + " messages to your knowledge base.");
        co_return;
    }
    std::string joined;
    for (const auto& line : failures)
        joined += (joined.empty() ? "" : "\n\n") + line;
    throw BrevantError(joined);
}

// One account: fetch on workers, store on a worker, publish and record here.
QCoro::Task<std::int64_t> AppModel::syncAccount(TaskHandle task, UUID id, bool background, bool quiet) {
    co_await waitForTurn(id, task);
    // The turn ends with this coroutine, however it ends.
    struct Turn {
        AppModel* model;
        UUID id;
        ~Turn() { model->endTurn(id); }
    } turn{this, id};

    // The account as the workspace holds it now: an earlier sync of it may
    // have recorded a new UID validity or Sent mailbox while this one waited.
    auto current = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                                [&](const MailAccount& account) { return account.id == id; });
    // An account gone, or being removed, keeps nothing a sync would fetch.
    if (current == state_.accounts.end() || removing_.contains(id)) co_return 0;
    MailAccount account = *current;

    const UUID generation = generation_;
    auto stillCurrent = [&] {
        throwIfStopped(task);
        if (generation != generation_) throw Cancelled();
    };
    if (!database_) throw BrevantError(kWorkspaceUnavailable);
    auto database = database_;
    auto transport = environment_.transport;
    const std::uint64_t epoch = accountEpochs().of(id);
    auto epochs = accountEpochs_;

    // The keyring may take its time to answer: it is asked on a worker.
    auto readSecret = [secrets = environment_.secrets, id](std::stop_token) {
        return MailKeychain::read(id, "imap", *secrets);
    };
    std::string secret = co_await onWorker(task, readSecret);
    stillCurrent();

    // The ids listed and stored before the sync: large sets, made, read and
    // freed on workers only.
    struct Before {
        std::shared_ptr<const std::set<std::string>> loaded;
        std::shared_ptr<const std::set<std::string>> known;
    };
    auto readBefore = [database, listed = messages_, id](std::stop_token) {
        std::set<std::string> loaded;
        for (const auto& message : *listed)
            if (message.accountID == id) loaded.insert(message.id);
        auto known = database->with([&](MailDatabase& base) { return base.indexedMessageIDs(id); });
        return Before{std::make_shared<const std::set<std::string>>(std::move(loaded)),
                      std::make_shared<const std::set<std::string>>(std::move(known))};
    };
    Before before = co_await onWorker(task, readBefore);
    struct ReleaseBefore {
        Before& before;
        ~ReleaseBefore() { releaseOnWorker(std::move(before)); }
    } releaseBefore{before};
    stillCurrent();

    MailTransport::Progress progress = [](const MailProgress&) {};
    if (!quiet) progress = mailProgressHandler(background);

    auto syncInbox = [transport, account, secret, known = before.known, progress](std::stop_token stop) {
        return transport->sync(account, secret, *known, progress, stop);
    };
    MailSyncResult inbox = co_await onWorker(task, syncInbox);
    stillCurrent();

    // The Sent mailbox: named once, then remembered with the account.
    std::optional<std::string> sentName = account.sentMailbox;
    if (!sentName) {
        auto lookUp = [transport, account, secret](std::stop_token stop) {
            return transport->sentMailbox(account, secret, stop);
        };
        try {
            sentName = co_await onWorker(task, lookUp);
        } catch (...) {
            sentName.reset();
        }
    }
    std::optional<MailSyncResult> sent;
    if (sentName && !sentName->empty() && *sentName != account.mailbox) {
        MailAccount sentAccount = account;
        sentAccount.mailbox = *sentName;
        sentAccount.syncFilter.reset();
        auto syncSent = [transport, sentAccount, secret, known = before.known,
                         progress](std::stop_token stop) {
            return transport->sync(sentAccount, secret, *known, progress, stop);
        };
        try {
            sent = co_await onWorker(task, syncSent);
        } catch (...) {
            sent.reset();
        }
    }
    stillCurrent();
    if (!quiet) setStatus("Saving imported messages…", background);

    // An account removed (or rebuilt) while its mail was fetched keeps nothing of it.
    auto found = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                              [&](const MailAccount& each) { return each.id == id; });
    if (found == state_.accounts.end() || removing_.contains(id) || epochs->of(id) != epoch) co_return 0;

    const std::string accountText = id.string();
    const std::string inboxPrefix = accountText + "/" + account.mailbox + "/";
    const std::string sentPrefix = accountText + "/" + sentName.value_or("") + "/";

    // A rebuilt inbox on the server: its messages under their old validity go;
    // those of the Sent mailbox stay, and so do any already stored under the
    // new validity (a sync that stored them may have ended before it saved).
    bool inboxRebuilt = account.uidValidity && *account.uidValidity != inbox.uidValidity;
    if (inboxRebuilt) {
        bool sentInside = sentName && !sentName->empty() && startsWith(sentPrefix, inboxPrefix);
        auto removeInbox = [database, epochs, epoch, id, inboxPrefix, sentPrefix, sentInside,
                            validity = inbox.uidValidity](std::stop_token) {
            return database->with([&](MailDatabase& base) {
                if (epochs->of(id) != epoch) return false;
                std::vector<std::string> gone;
                for (const auto& known : base.indexedMessageIDs(id))
                    if (startsWith(known, inboxPrefix) && !(sentInside && startsWith(known, sentPrefix)) &&
                        validityOf(known, inboxPrefix) != validity)
                        gone.push_back(known);
                base.removeMessages(gone);
                return true;
            });
        };
        bool removed = co_await onWorker(nullptr, removeInbox);
        if (!removed) co_return 0;
        updateState(Aspect::chat | Aspect::briefing, [](WorkspaceState& state) {
            state.chat.clear();
            state.replies.reset();
        });
        invalidateSummaries();
    }

    bool sentRebuilt = sent && account.sentValidity && *account.sentValidity != sent->uidValidity;
    std::vector<MailMessage> fetched = inbox.messages;
    if (sent) fetched.insert(fetched.end(), sent->messages.begin(), sent->messages.end());
    // Visibility under an active filter: what the server matched, and the
    // Sent mail (as synced now, else as stored).
    bool filtered = account.filters().isActive();
    std::optional<std::set<std::string>> sentMatching;
    if (sent) sentMatching = std::move(sent->matchingIDs);
    auto store = [database, epochs, epoch, id, sentRebuilt, sentPrefix, fetched = std::move(fetched),
                  filtered, inboxMatching = std::move(inbox.matchingIDs),
                  sentMatching = std::move(sentMatching), known = before.known,
                  loaded = before.loaded](std::stop_token) mutable {
        std::optional<std::set<std::string>> visible;
        if (filtered) {
            visible = std::move(inboxMatching);
            if (sentMatching) {
                visible->insert(sentMatching->begin(), sentMatching->end());
            } else {
                for (const auto& one : *known)
                    if (startsWith(one, sentPrefix)) visible->insert(one);
            }
        }
        StoredSync result;
        std::vector<MailMessage> messages;
        bool stored = database->with([&](MailDatabase& base) {
            if (epochs->of(id) != epoch) return false;
            if (sentRebuilt) base.removeMessages(MailDatabase::Prefix{sentPrefix});
            base.upsert(fetched);
            base.setVisibleMessages(id, visible);
            messages = base.allMessages();
            return true;
        });
        if (!stored) return result;
        result.stored = true;
        std::set<std::string_view> listed;
        for (const auto& message : messages)
            if (message.accountID == id) listed.insert(message.id);
        result.loadedKept = std::all_of(loaded->begin(), loaded->end(),
                                        [&](const std::string& one) { return listed.contains(one); });
        result.messages = std::make_shared<const std::vector<MailMessage>>(std::move(messages));
        return result;
    };
    StoredSync stored = co_await onWorker(nullptr, store);
    if (!stored.stored || generation != generation_) co_return 0;

    // Codes and links of the newly fetched inbox mail (never of Sent mail).
    surfaceCode(inbox.messages);

    std::int64_t count = static_cast<std::int64_t>(inbox.messages.size()) +
                         static_cast<std::int64_t>(sent ? sent->messages.size() : 0);

    auto recorded = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                                 [&](const MailAccount& each) { return each.id == id; });
    if (recorded != state_.accounts.end()) {
        recorded->lastSync = clock().now();
        recorded->uidValidity = inbox.uidValidity;
        recorded->sentMailbox = sentName;
        if (sent) recorded->sentValidity = sent->uidValidity;
        mark(Aspect::accounts);
    }
    releaseOnWorker(std::exchange(messages_, std::move(stored.messages)));
    contactsCache_.reset();
    mark(Aspect::messages);
    if (!stored.loadedKept) invalidateSummaries();
    save();
    co_return count;
}

} // namespace brevant
