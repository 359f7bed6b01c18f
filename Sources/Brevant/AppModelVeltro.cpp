// The hosted service: connecting it through the browser sign-in, and folding
// hosted accounts that were stored with one address each into one account per
// sign-in.

#include "AppModel.h"
#include "AppModelInternal.h"
#include "WebSignIn.h"

#include "Keychain.h"
#include "Models/VeltroMerge.h"
#include "Platform/Text.h"
#include "VeltroMail.h"

#include <algorithm>

namespace brevant {

namespace {

// Runs the hosted sign-in as one task: a client id is read from the settings or registered, the
// browser step and a token exchange follow, and the token lists the addresses that make up one
// account. The token is in the keychain before the account enters the state, and the account is
// saved before its first sync. Network and keychain work goes through onWorker, with the state
// changed between those waits. The merge is separate: it works on the database, state and message
// list handed to it and returns a failure as text.
const QString kClientIDKey = "veltroClientID";

} // namespace

// A call made while the model is busy is dropped, and its completion does not run. Leaving the
// sample workspace needs a task of its own because the load may have to be awaited.
void AppModel::connectVeltro(std::function<void()> completion) {
    if (busy_) return;
    if (isDemo_) {
        // A real account never lands in the sample workspace.
        spawn(ModelTask::make(), [this, completion = std::move(completion)](TaskHandle task) {
            return leaveSampleThenConnect(std::move(task), completion);
        });
        return;
    }
    startVeltroConnection(std::move(completion));
}

// Both parameters are taken by value so that they live in the coroutine frame across the wait.
QCoro::Task<void> AppModel::leaveSampleThenConnect(TaskHandle task, std::function<void()> completion) {
    load(false);
    if (isLoading()) {
        // The waiter is shared with loadWaiters_, so it stays alive on both sides, and it carries
        // the stop token of this task.
        auto ended = std::make_shared<Wakeup>(task->stopToken());
        loadWaiters_.push_back(ended);
        co_await ended->wait();
    }
    // A failed switch leaves its error on screen and connects nothing.
    if (isDemo_ || busy_) co_return;
    // The flags were read again after the wait because either can change while this coroutine is
    // suspended.
    startVeltroConnection(std::move(completion));
}

void AppModel::startVeltroConnection(std::function<void()> completion) {
    run(
        "Connecting Veltro…",
        [this, completion = std::move(completion)](TaskHandle task) {
            return connectVeltroOperation(std::move(task), completion);
        },
        kDefaultCancellationNotice);
}

// Completion is called only on the last line, so a step that throws skips it. Until updateState
// runs, a failure leaves the account list as it was.
QCoro::Task<void> AppModel::connectVeltroOperation(TaskHandle task, std::function<void()> completion) {
    // Held by value and copied into each worker lambda, so the workers do not reach into
    // environment_.
    const VeltroMail client = environment_.transport->veltro;
    QSettings& defaults = *environment_.defaults;

    // The client registered once is kept for later sign-ins.
    std::string clientID = defaults.value(kClientIDKey).toString().toStdString();
    if (clientID.empty()) {
        auto registration = [client](std::stop_token stop) { return client.registerClient(stop); };
        clientID = co_await onWorker(task, registration);
        defaults.setValue(kClientIDKey, QString::fromStdString(clientID));
        defaults.sync();
    }
    // Called when the browser step or the token exchange throws, for whatever reason, cancellation
    // included. The next attempt then finds no id and registers again. A failure further down,
    // such as in the address listing, keeps the id.
    auto forgetClient = [&defaults] {
        defaults.remove(kClientIDKey);
        defaults.sync();
    };

    // This one value supplies the browser's URL and later goes into the token exchange, so both
    // steps belong to the same sign-in.
    VeltroMail::Authorization authorization = client.authorization(clientID);
    std::string callback;
    try {
        QString server = environment_.signInServer.value_or(signInServerName(*environment_.appIdentifier));
        callback = co_await WebSignIn::start(authorization.url, std::string(VeltroMail::callbackScheme),
                                             *environment_.opener, server, task->stopToken());
    } catch (...) {
        forgetClient();
        throw;
    }
    std::string token;
    try {
        auto exchange = [client, callback, authorization, clientID](std::stop_token stop) {
            return client.token(callback, authorization, clientID, stop);
        };
        token = co_await onWorker(task, exchange);
    } catch (...) {
        forgetClient();
        throw;
    }
    auto listing = [client, token](std::stop_token stop) { return client.addresses(token, stop); };
    std::vector<VeltroMail::Address> listed = co_await onWorker(task, listing);

    std::vector<VeltroMail::Address> usable;
    for (auto& address : listed)
        if (MailAccount::validEmail(address.email)) usable.push_back(std::move(address));
    // Thrown before a token is stored or an account is touched.
    if (usable.empty())
        throw BrevantError(
            "Your Veltro account has no Inbox mailboxes yet. Add one in Veltro, then connect again.");

    // The hosted account that already holds one of these addresses is updated in place.
    std::set<std::string> ids;
    for (const auto& address : usable)
        ids.insert(address.address_id);
    // The match is by address id, not by email text, and the first matching account wins. An
    // account holding ids a and b matches a sign-in that lists b and c, and its addresses then
    // become b and c. An account without an address list cannot match.
    auto existing =
        std::find_if(state_.accounts.begin(), state_.accounts.end(), [&](const MailAccount& account) {
            if (!account.provider) return false;
            for (const auto& address : account.addresses.value_or(std::vector<VeltroAddress>{}))
                if (ids.contains(address.id)) return true;
            return false;
        });
    // Edited as a copy, so the state stays unchanged until updateState below.
    MailAccount account = existing != state_.accounts.end() ? *existing : MailAccount();
    // Checked before a token is written under this id.
    if (isBeingRemoved(account.id))
        throw BrevantError("This account is still being removed. Try again in a moment.");
    account.provider = MailProvider::veltro;
    account.remoteAddressID.reset();
    account.mailbox = "Veltro";
    std::vector<VeltroAddress> addresses;
    for (const auto& address : usable)
        addresses.push_back(
            VeltroAddress{address.address_id, text::lowercased(address.email), address.display_name});
    account.addresses = std::move(addresses);
    // The first usable address names the account, so the email can change on a reconnect, while a
    // name already set is kept.
    account.email = text::lowercased(usable.front().email);
    if (account.name.empty()) account.name = "Veltro";

    // The token serves both the reading and the sending side.
    auto keep = [secrets = environment_.secrets, token, id = account.id,
                 email = account.email](std::stop_token) {
        MailKeychain::save(token, id, "imap", *secrets,
                           MailKeychain::label("Veltro Inbox token (reading)", email));
        MailKeychain::save(token, id, "smtp", *secrets,
                           MailKeychain::label("Veltro Inbox token (sending)", email));
    };
    // Stored before the account enters the state: if the keychain refuses, no account without its
    // token is added.
    co_await onWorker(task, keep);

    // The account is looked up again by id, because the list may have changed during the waits and
    // the iterator found earlier may no longer be valid.
    updateState(Aspect::accounts, [&account](WorkspaceState& state) {
        auto same = std::find_if(state.accounts.begin(), state.accounts.end(),
                                 [&](const MailAccount& each) { return each.id == account.id; });
        if (same != state.accounts.end())
            *same = account;
        else
            state.accounts.push_back(account);
    });
    // Saved before anything is imported for it; a failed save ends the connection.
    co_await saveAndCheck();

    setStatus("Importing your first messages", false);
    // (Named first: GCC 12 miscompiles an initializer list inside co_await.)
    std::vector<MailAccount> importing;
    importing.push_back(account);
    co_await syncAccounts(task, std::move(importing), false, false);

    // Counts every message held for the account, so a reconnect includes those from before. One
    // address is named by its email; three give "3 addresses".
    auto count = std::count_if(messages_->begin(), messages_->end(),
                               [&](const MailMessage& message) { return message.accountID == account.id; });
    std::string named =
        usable.size() == 1 ? usable.front().email : std::to_string(usable.size()) + " addresses";
    setNotice("Connected Veltro with " + named + ". " + std::to_string(count) +
              " messages are ready to explore.");
    if (completion) completion();
}

// ---- Merge ----

std::optional<std::string> AppModel::mergeVeltroAccounts(MailDatabase& database, WorkspaceState& state,
                                                         std::vector<MailMessage>& messages,
                                                         SecretStore& secrets) {
    // A hosted account without an address list is what calls for a merge. If there is none, the
    // method returns before it reads a token or makes a backup.
    bool single = std::any_of(state.accounts.begin(), state.accounts.end(), [](const MailAccount& account) {
        return account.provider && !account.addresses;
    });
    if (!single) return std::nullopt;
    try {
        // Accounts of one sign-in share their token; an unreadable one stands alone.
        auto result = VeltroAddress::merge(state.accounts, [&secrets](const MailAccount& account) {
            try {
                return MailKeychain::read(account.id, "imap", secrets);
            } catch (...) {
                return account.id.string();
            }
        });
        // Taken before the first write, so a failed backup ends the merge with no row moved.
        database.backup("veltro-merge");
        // Every stored row of a folded account, hidden and spam ones too, moves
        // to the account that absorbed it; ids stay, so citations still hold.
        std::vector<MailMessage> moved;
        // Each pair maps a folded account to the one that absorbs it. If B folds into A and has
        // three stored messages, all three get A's id and go into the single upsert below.
        for (const auto& [from, to] : result.moved)
            for (const auto& id : database.indexedMessageIDs(from))
                if (auto message = database.message(id)) {
                    message->accountID = to;
                    moved.push_back(std::move(*message));
                }
        database.upsert(moved);
        // Scheduled sends follow too; otherwise they would name an account that is no longer in
        // the list.
        if (state.scheduled)
            for (auto& send : *state.scheduled)
                if (auto found = result.moved.find(send.accountID); found != result.moved.end())
                    send.accountID = found->second;
        state.accounts = std::move(result.accounts);
        database.saveState(state);
        // Tokens are removed only after the new state is saved, so a failure before this point
        // leaves the folded accounts' tokens in place.
        for (const auto& [from, to] : result.moved) {
            try {
                MailKeychain::remove(from, {"imap", "smtp"}, secrets);
            } catch (...) {
                // An item that cannot be removed now stays; the next one is tried.
            }
        }
        // The caller's list still carries the old account ids, so it is read afresh.
        messages = database.allMessages();
    } catch (const std::exception& failure) {
        // Text means the merge failed; an empty result means it succeeded or was not needed.
        return describe(failure);
    }
    return std::nullopt;
}

} // namespace brevant
