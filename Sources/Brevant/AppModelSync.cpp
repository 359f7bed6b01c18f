// Account sync: the mail of every enabled account into the knowledge base,
// one account after the other, each stored and saved before the next starts.

#include "AppModel.h"
#include "AppModelInternal.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace brevant {

namespace {

// The listed messages with `added` merged in. Both are newest first, equal
// dates in the order the messages were stored, and each added message was
// stored after every listed one: so it goes after the listed messages of its
// date, as reading every message again would place it. The listed messages
// are shared with the new list, not copied.
MessageList mergedList(const MessageList& listed, std::vector<MailMessage> added) {
    const auto& entries = listed.entries();
    std::vector<MessageList::Entry> out;
    out.reserve(entries.size() + added.size());
    auto at = entries.begin();
    for (auto& message : added) {
        double date = message.date.unix();
        auto until = std::find_if(at, entries.end(),
                                  [&](const MessageList::Entry& one) { return one->date.unix() < date; });
        out.insert(out.end(), at, until);
        at = until;
        out.push_back(std::make_shared<const MailMessage>(std::move(message)));
    }
    out.insert(out.end(), at, entries.end());
    return MessageList(std::move(out));
}

const std::string kWorkspaceUnavailable = "The local workspace is unavailable. Reopen Brevant and try again.";

void appModelSyncThrowIfStopped(const TaskHandle& task) {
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
    // The list to publish; none when the listed messages still show what is stored.
    std::shared_ptr<const MessageList> messages;
    // The knowledge base's version once stored: what the list shows.
    std::uint64_t version = 0;
    // Every message of the account that was listed before the sync is still listed.
    bool loadedKept = true;
    // The positions of a merged list, from those of the list it was merged into.
    std::shared_ptr<const MessagePositions> positions;
};

// ---- The published list and the version of the knowledge base it shows ----

std::optional<std::uint64_t> AppModel::publishedVersion() const {
    bool same = !versionedMessages_.owner_before(messages_) && !messages_.owner_before(versionedMessages_);
    if (!same || versionedMessages_.expired()) return std::nullopt;
    return messagesVersion_;
}

void AppModel::setPublishedVersion(std::uint64_t version) {
    versionedMessages_ = messages_;
    messagesVersion_ = version;
}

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
    // Stored mail is checked against the whole list.
    co_await wholeMail(task);
    if (!database_) throw BrevantError(kWorkspaceUnavailable);
    std::vector<MailAccount> list = accounts ? std::move(*accounts) : state_.accounts;
    std::vector<std::string> failures;
    std::int64_t added = 0;
    for (const auto& account : list) {
        if (!account.enabled) continue;
        appModelSyncThrowIfStopped(task);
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
        appModelSyncThrowIfStopped(task);
        if (generation != generation_) throw Cancelled();
    };
    if (!database_) throw BrevantError(kWorkspaceUnavailable);
    auto database = database_;
    auto transport = environment_.transport;
    const std::uint64_t epoch = accountEpochs().of(id);
    auto epochs = accountEpochs_;

    // What the sync asks of the stored messages, on the worker that syncs: only
    // which of those it may fetch are stored (the hosted service needs them all).
    KnownMessageIDs known{
        [database](const std::vector<std::string>& ids) {
            return database->with([&](MailDatabase& base) { return base.storedAmong(ids); });
        },
        [database, id] {
            return database->with([&](MailDatabase& base) { return base.indexedMessageIDs(id); });
        }};

    MailTransport::Progress progress = [](const MailProgress&) {};
    if (!quiet) progress = mailProgressHandler(background);

    // The secret first (the keyring may take its time to answer), then the
    // inbox and the Sent mailbox (named once, then remembered with the
    // account) on one connection; what fails about Sent only leaves it out.
    // Both on the same worker: one hand-off fewer between it and this thread.
    auto syncFolders = [transport, secrets = environment_.secrets, account, known,
                        progress](std::stop_token stop) {
        std::string secret = MailKeychain::read(account.id, "imap", *secrets);
        if (stop.stop_requested()) throw Cancelled();
        return transport->syncWithSent(account, secret, known, account.sentMailbox, progress, stop);
    };
    FolderSyncs folders = co_await onWorker(task, syncFolders);
    stillCurrent();
    MailSyncResult inbox = std::move(folders.mailbox);
    std::optional<std::string> sentName = std::move(folders.sentMailbox);
    std::optional<MailSyncResult> sent = std::move(folders.sent);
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
    // A folder found as its checkpoint left it reported only its new
    // matches: its stored messages keep the visibility they had.
    const std::string inboxSincePrefix = inbox.sinceCheckpoint ? inboxPrefix + inbox.uidValidity + "/" : "";
    const std::string sentSincePrefix =
        sent && sent->sinceCheckpoint ? sentPrefix + sent->uidValidity + "/" : "";
    bool hidingKept = filtered && inbox.sinceCheckpoint && sent && sent->sinceCheckpoint;
    // The list the new rows are merged into, when it still shows what is stored.
    auto store = [database, epochs, epoch, id, sentRebuilt, sentPrefix, fetched = std::move(fetched),
                  filtered, hidingKept, inboxSincePrefix, sentSincePrefix,
                  inboxMatching = std::move(inbox.matchingIDs), sentMatching = std::move(sentMatching),
                  listed = messages_, listedVersion = publishedVersion(),
                  positions = positions_](std::stop_token) mutable {
        std::vector<std::string> fetchedIDs;
        fetchedIDs.reserve(fetched.size());
        for (const auto& message : fetched)
            fetchedIDs.push_back(message.id);
        StoredSync result;
        std::vector<MailMessage> added;
        std::optional<std::vector<MailMessage>> everything;
        bool stored = database->with([&](MailDatabase& base) {
            if (epochs->of(id) != epoch) return false;
            std::optional<std::set<std::string>> visible;
            if (filtered && !hidingKept) {
                visible = std::move(inboxMatching);
                if (sentMatching) {
                    visible->insert(sentMatching->begin(), sentMatching->end());
                } else {
                    auto storedSent = base.indexedMessageIDs(MailDatabase::Prefix{sentPrefix});
                    visible->insert(storedSent.begin(), storedSent.end());
                }
                // The stored messages of a folder that reported only its new
                // matches stay as visible as they are.
                std::set<std::string> hidden;
                if (!inboxSincePrefix.empty() || !sentSincePrefix.empty()) hidden = base.hiddenMessageIDs(id);
                for (const auto& prefix : {inboxSincePrefix, sentSincePrefix}) {
                    if (prefix.empty()) continue;
                    for (auto& known : base.indexedMessageIDs(MailDatabase::Prefix{prefix}))
                        if (!hidden.contains(known)) visible->insert(std::move(known));
                }
            }
            // The new rows can be merged into the list when it shows what is
            // stored now and each of them is stored after every listed one.
            bool merging = listedVersion && *listedVersion == base.version() && !sentRebuilt &&
                           base.lastMessageRow() < std::numeric_limits<std::int64_t>::max() &&
                           base.storedAmong(fetchedIDs).empty();
            if (sentRebuilt) base.removeMessages(MailDatabase::Prefix{sentPrefix});
            base.upsert(fetched);
            // Both folders as their checkpoints left them but for new matches,
            // which are shown: what is hidden stays hidden.
            bool hidingChanged = hidingKept ? false : base.setVisibleMessages(id, visible);
            if (merging && !hidingChanged)
                added = base.visibleAmong(fetchedIDs);
            else
                everything = base.allMessages();
            result.version = base.version();
            return true;
        });
        if (!stored) return result;
        result.stored = true;
        if (everything) {
            std::unordered_set<std::string_view> now;
            for (const auto& message : *everything)
                if (message.accountID == id) now.insert(message.id);
            result.loadedKept = std::all_of(listed->begin(), listed->end(), [&](const MailMessage& message) {
                return message.accountID != id || now.contains(message.id);
            });
            result.messages = std::make_shared<const MessageList>(std::move(*everything));
        } else if (!added.empty()) {
            result.messages = std::make_shared<const MessageList>(mergedList(*listed, std::move(added)));
            if (positions && sameMessageList(positions->list, listed))
                result.positions = mergedPositions(*positions, *listed, result.messages);
        }
        return result;
    };
    auto listedNow = messages_;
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
        // Both checkpoints are of this sync, or none is kept.
        recorded->syncCheckpoint = inbox.checkpoint;
        recorded->sentCheckpoint = sent ? sent->checkpoint : std::nullopt;
        mark(Aspect::accounts);
    }
    // Another list published meanwhile stays when it shows a later version.
    bool replaced = messages_ != listedNow;
    releaseOnWorker(std::move(listedNow));
    auto shown = publishedVersion();
    if (stored.messages && (!replaced || !shown || *shown < stored.version)) {
        releaseOnWorker(std::exchange(messages_, std::move(stored.messages)));
        setPublishedVersion(stored.version);
        // Positions that came along need not be made again for the new list.
        if (stored.positions) takePositions(std::move(stored.positions));
        mark(Aspect::messages);
    } else if (!stored.messages && !replaced) {
        setPublishedVersion(stored.version);
    }
    if (!stored.loadedKept) invalidateSummaries();
    save();
    co_return count;
}

} // namespace brevant
