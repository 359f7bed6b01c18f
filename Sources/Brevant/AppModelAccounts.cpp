// Connecting, editing and removing mail accounts, and the identities the user
// can send from.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "Platform/Text.h"

#include <algorithm>

namespace brevant {

namespace {

// Adds, edits and removes mail accounts, keeping the account list in state_, the keyring secrets,
// the mail database and the in-memory messages_ in step. Connecting tests the server first, then
// stores passwords, updates the list, saves and imports; removing goes from database to keyring to
// state. Slow work runs on workers, and state_ is changed after the coroutine resumes, so anything
// looked up before a co_await must be looked up again after it. The two paths share removing_,
// which bars connecting an account whose removal is running, and the account epoch, which cuts off
// syncs begun earlier.
const std::string kStillBeingRemoved = "This account is still being removed. Try again in a moment.";

// Host names compare without regard to case.
bool sameHost(std::string_view a, std::string_view b) {
    // A change of case alone, such as Mail.Example.org to mail.example.org, does not ask for the
    // password again.
    return text::lowercased(a) == text::lowercased(b);
}

} // namespace

// Ends the account's sync turn when it goes out of scope.
struct AppModel::AccountTurnEnd {
    // This does not take the turn: the caller must already hold it through waitForTurn.
    AccountTurnEnd(AppModel* model, const UUID& id) : model(model), id(id) {}
    ~AccountTurnEnd() { model->endTurn(id); }
    // A copy would end the same turn twice.
    AccountTurnEnd(const AccountTurnEnd&) = delete;
    AccountTurnEnd& operator=(const AccountTurnEnd&) = delete;
    AppModel* model;
    UUID id;
};

void AppModel::connect(MailAccount account, std::string imapPassword, std::string smtpPassword,
                       std::function<void()> completion) {
    run(
        "Checking your mail settings…",
        [this, account = std::move(account), imapPassword = std::move(imapPassword),
         smtpPassword = std::move(smtpPassword), completion = std::move(completion)](TaskHandle task) {
            // The coroutine takes its arguments by value, so they live in its own frame across
            // suspensions and do not depend on this closure.
            return connectAccount(std::move(task), account, imapPassword, smtpPassword, completion);
        },
        kDefaultCancellationNotice);
}

QCoro::Task<void> AppModel::connectAccount(TaskHandle task, MailAccount account, std::string imapPassword,
                                           std::string smtpPassword, std::function<void()> completion) {
    const UUID id = account.id;
    if (removing_.contains(id)) throw BrevantError(kStillBeingRemoved);
    // Searches afresh on each call, because state_.accounts can change during a co_await and leave
    // an older iterator dangling.
    auto findStored = [this, id] {
        return std::find_if(state_.accounts.begin(), state_.accounts.end(),
                            [&](const MailAccount& each) { return each.id == id; });
    };

    // A stored password only ever goes to the server it was entered for.
    if (auto before = findStored(); before != state_.accounts.end()) {
        if (!sameHost(before->imapHost, account.imapHost) && imapPassword.empty())
            throw BrevantError("The incoming mail server changed. Enter its password again.");
        // Either password will do here, since a newly entered incoming password also becomes the
        // outgoing one below when no separate one is given.
        if (!sameHost(before->smtpHost, account.smtpHost) && smtpPassword.empty() && imapPassword.empty())
            throw BrevantError("The outgoing mail server changed. Enter its password again.");
    }

    // The keyring is read and written on workers: it may take its time to answer.
    std::string raw = imapPassword;
    // An empty password means "keep the stored one", so it is read back for the connection test.
    if (raw.empty()) {
        auto readSecret = [secrets = environment_.secrets, id](std::stop_token) {
            return MailKeychain::read(id, "imap", *secrets);
        };
        raw = co_await onWorker(task, readSecret);
    }
    std::string imap = MailPassword::prepare(raw, account.imapHost);
    // Three cases: an entered outgoing password is used; with only an incoming one entered, that
    // one serves both; with neither, smtp stays empty and the keyring's outgoing entry is left
    // alone.
    std::optional<std::string> smtp;
    if (!smtpPassword.empty())
        smtp = MailPassword::prepare(smtpPassword, account.smtpHost);
    else if (!imapPassword.empty())
        smtp = MailPassword::prepare(imap, account.smtpHost);

    auto test = [transport = environment_.transport, account, imap, progress = mailProgressHandler(false)](
                    std::stop_token stop) { transport->test(account, imap, progress, stop); };
    // The test returns nothing, so a failure shows as an exception. It runs before anything is
    // stored, which leaves the old account and its passwords as they were.
    co_await onWorker(task, test);
    if (task->isCancelled()) throw Cancelled();

    setBusy("Saving your connection securely…");
    setMailProgress(std::nullopt);
    auto keep = [secrets = environment_.secrets, id, imap, smtp, email = account.email](std::stop_token) {
        MailKeychain::save(imap, id, "imap", *secrets, MailKeychain::label("IMAP password", email));
        if (smtp)
            MailKeychain::save(*smtp, id, "smtp", *secrets, MailKeychain::label("SMTP password", email));
    };
    // The task handle is left out on purpose of the order: the last cancellation check is behind
    // us, and the passwords must be in the keyring before the account list refers to them.
    co_await onWorker(nullptr, keep);

    auto stored = findStored();
    if (stored == state_.accounts.end()) {
        updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts.push_back(account); });
    } else if (stored->imapHost == account.imapHost && stored->imapUser == account.imapUser &&
               stored->imapPort == account.imapPort && stored->mailbox == account.mailbox) {
        *stored = account;
        // The entry was overwritten in place, outside updateState, so the change has to be marked
        // by hand.
        mark(Aspect::accounts);
    } else {
        // Another mailbox: the account's stored mail no longer matches its
        // server. No sync of it may run meanwhile.
        co_await waitForTurn(id, task);
        // Declared after the wait, so it ends a turn that was really obtained. It is released when
        // this block closes, before the save and the import below.
        AccountTurnEnd turn(this, id);
        // A fetch begun under the old epoch belongs to the previous mailbox and must not store its
        // results after the clearing below.
        renewAccountEpoch(id);
        auto rebuilt = std::make_shared<const MessageList>();
        if (auto database = database_) {
            auto clear = [database, id](std::stop_token) {
                return std::make_shared<const MessageList>(database->with([&](MailDatabase& base) {
                    // Deleting and rereading happen in one database call, so the returned list
                    // holds the other accounts' mail without this one's.
                    base.removeAccount(id);
                    return base.allMessages();
                }));
            };
            rebuilt = co_await onWorker(nullptr, clear);
        }
        // The list is replaced, not edited: whoever still holds the old shared pointer keeps an
        // unchanged snapshot.
        releaseOnWorker(std::exchange(messages_, std::move(rebuilt)));
        mark(Aspect::messages);
        // Chat and replies may rest on mail that has just been deleted.
        updateState(Aspect::chat | Aspect::briefing, [](WorkspaceState& state) {
            state.chat.clear();
            state.replies.reset();
        });
        invalidateSummaries();
        MailAccount fresh = account;
        // These fields describe the sync position in the old mailbox. IMAP UIDs mean nothing
        // outside their mailbox, so keeping them could make the first import skip mail.
        fresh.uidValidity.reset();
        fresh.lastSync.reset();
        fresh.sentMailbox.reset();
        fresh.sentValidity.reset();
        fresh.syncCheckpoint.reset();
        fresh.sentCheckpoint.reset();
        // The waits above may have changed the list, so the entry is found again, or added if it
        // is gone.
        if (auto again = findStored(); again != state_.accounts.end()) {
            *again = fresh;
        } else {
            state_.accounts.push_back(fresh);
        }
        mark(Aspect::accounts);
    }

    // The account is saved before anything is imported for it: a connection
    // whose save failed reports that and imports nothing.
    co_await saveAndCheck();

    setBusy("Importing your first messages");
    // Saving suspended the coroutine. If the account is gone by now, the run ends without a notice
    // and without calling completion.
    auto imported = findStored();
    if (imported == state_.accounts.end()) co_return;
    // Named first: GCC 12 cannot keep an initializer list alive across co_await.
    std::vector<MailAccount> first;
    first.push_back(*imported);
    co_await syncAccounts(task, std::move(first), false, false);
    // Cancelling here skips the notice and completion, but the account and its passwords are
    // already saved.
    if (task->isCancelled()) throw Cancelled();

    // Counts what is held for the account, not just what this import brought: 40 earlier messages
    // and 5 new ones are reported as 45.
    auto count = std::count_if(messages_->begin(), messages_->end(),
                               [&](const MailMessage& message) { return message.accountID == id; });
    setNotice(count > 0
                  ? "Connected. " + std::to_string(count) +
                        " messages from this account are ready to explore."
                  : "Connected. No messages were found in the selected history window. You can choose a "
                    "longer history or another folder.");
    if (completion) completion();
}

void AppModel::removeAccount(const UUID& id) {
    // A request made while other work is busy, or repeated during the removal, is dropped
    // silently.
    if (busy_ || removing_.contains(id)) return;
    cancelBackground();
    // Until the removal ends, syncs and connections of the account refuse it,
    // and a workspace load waits for it.
    removing_.insert(id);
    // A sync of the account that is still fetching stores nothing from now on.
    renewAccountEpoch(id);
    // The id is copied into the closure because the reference parameter may not outlive this call.
    spawn(ModelTask::make(), [this, id](TaskHandle) { return removeAccountNow(id); });
}

bool AppModel::isBeingRemoved(const UUID& id) const {
    return removing_.contains(id);
}

QCoro::Task<void> AppModel::removalsEnded() {
    // Checked again after each wakeup, since another removal may have begun before this coroutine
    // resumed.
    while (!removing_.empty()) {
        // A default stop token can never request a stop, so this wait ends by being fired.
        auto wakeup = std::make_shared<Wakeup>(std::stop_token());
        removalWaiters_.push_back(wakeup);
        co_await wakeup->wait();
    }
}

QCoro::Task<void> AppModel::removeAccountNow(UUID id) {
    // Its destructor clears the removal mark on success, early return and exception alike;
    // otherwise the account would stay blocked and waiting loads would hang.
    struct Removing {
        AppModel* model;
        UUID id;
        ~Removing() {
            model->removing_.erase(id);
            // With two removals running, the first to end fires nothing and the second wakes the
            // waiters. The list is swapped out first, so a waiter that registers again does not
            // alter the one being walked.
            if (model->removing_.empty())
                for (auto& waiter : std::exchange(model->removalWaiters_, {}))
                    waiter->fire();
        }
    } removing{this, id};
    // Loads wait for removals, so the workspace stays the one the removal
    // started on; it is checked all the same before its state is touched.
    const UUID generation = generation_;

    // The stored mail goes first; a failure here changes nothing else.
    if (auto database = database_) {
        try {
            auto remove = [database, id](std::stop_token) {
                database->with([&](MailDatabase& base) { base.removeAccount(id); });
            };
            co_await onWorker(nullptr, remove);
        } catch (const std::exception& error) {
            if (generation == generation_) setError(describe(error));
            co_return;
        }
    }
    // Then its secrets, off the main thread: the keyring may take its time.
    try {
        auto forget = [secrets = environment_.secrets, id](std::stop_token) {
            MailKeychain::remove(id, {"imap", "smtp"}, *secrets);
        };
        co_await onWorker(nullptr, forget);
    } catch (const std::exception& error) {
        // The stored mail is already deleted here, but the account stays listed, so the removal
        // can be started again.
        setError(describe(error));
        co_return;
    }
    if (generation != generation_) co_return;

    std::set<UUID> purge;
    purge.insert(id);
    updateState(
        Aspect::accounts | Aspect::briefing | Aspect::scheduled | Aspect::chat, [&](WorkspaceState& state) {
            // The merged ids must be collected before the account is erased below, as they are
            // stored in it.
            for (const auto& account : state.accounts)
                if (account.id == id && account.mergedIDs)
                    purge.insert(account.mergedIDs->begin(), account.mergedIDs->end());
            std::erase_if(state.accounts, [&](const MailAccount& account) { return account.id == id; });
            if (state.pinned) {
                std::vector<std::string> prefixes;
                for (const auto& gone : purge)
                    prefixes.push_back(gone.string());
                // Source ids begin with an account id. One source from a purged account is enough
                // to drop a pinned item, even if its other sources belong to accounts that remain.
                std::erase_if(*state.pinned, [&](const BriefingItem& item) {
                    return std::any_of(item.sources.begin(), item.sources.end(), [&](const Source& source) {
                        return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
                            return source.id.starts_with(prefix);
                        });
                    });
                });
            }
            if (state.scheduled)
                std::erase_if(*state.scheduled, [&](const ScheduledSend& send) {
                    // Scheduled sends that already have a remote draft stay in the list; the
                    // account's others go.
                    return send.accountID == id && !send.remoteDraftID;
                });
            state.chat.clear();
            state.replies.reset();
        });
    invalidateSummaries();

    if (auto database = database_) {
        try {
            auto read = [database](std::stop_token) {
                return std::make_shared<const MessageList>(
                    database->with([](MailDatabase& base) { return base.allMessages(); }));
            };
            auto messages = co_await onWorker(nullptr, read);
            // Another workspace was opened during the read, so this list must not replace its
            // messages.
            if (generation != generation_) {
                releaseOnWorker(std::move(messages));
                co_return;
            }
            releaseOnWorker(std::exchange(messages_, std::move(messages)));
        } catch (const std::exception& error) {
            // The state's changes stay in memory; the next save writes them.
            if (generation == generation_) setError(describe(error));
            co_return;
        }
    } else {
        releaseOnWorker(std::exchange(messages_, std::make_shared<const MessageList>()));
    }
    mark(Aspect::messages);
    save();
}

std::vector<MailAccount> AppModel::sendingAccounts() const {
    std::vector<MailAccount> senders;
    for (const auto& account : state_.accounts) {
        // One account can yield several identities; they stay together, in the order of the
        // account list.
        auto each = account.senders();
        senders.insert(senders.end(), each.begin(), each.end());
    }
    return senders;
}

} // namespace brevant
