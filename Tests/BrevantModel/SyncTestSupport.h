#pragma once

// What the tests of account sync, live sync and account connection share: a
// model whose transport talks to a private Dovecot, accounts of that server
// with their secrets, and running the model's sync from a test.

#include "ModelTestSupport.h"

#include "DovecotServer.h"
#include "Keychain.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include <qcoro/qcorotask.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevant::testing {

// A small message dated now, from `from`, whose subject names its number.
inline std::string syncMailMessage(int number, const std::string& from = "sender@example.com",
                                   const std::string& to = "test@example.com") {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    std::string n = std::to_string(number);
    return "From: Sender " + n + " <" + from + ">\r\nTo: " + to + "\r\nDate: " + date +
           "\r\nSubject: Message " + n + "\r\nMessage-ID: <sync" + n + "." + std::to_string(now) +
           "@example.com>\r\n\r\nBody of message " + n + ".\r\n";
}

inline std::vector<std::string> syncMailMessages(int first, int count,
                                                 const std::string& from = "sender@example.com") {
    std::vector<std::string> made;
    for (int i = first; i < first + count; ++i)
        made.push_back(syncMailMessage(i, from));
    return made;
}

// A model test with a Dovecot of its own that the model's transport trusts.
struct SyncMailFixture : ModelFixture {
    std::unique_ptr<DovecotServer> server = std::make_unique<DovecotServer>();

    SyncMailFixture() {
        transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server->caCertificate());
    }

    // An account of the test server's user; its password is kept unless told.
    MailAccount dovecotAccount(std::string name, std::string email, std::string mailbox = "INBOX",
                               bool keepPassword = true) {
        MailAccount account;
        account.name = std::move(name);
        account.email = std::move(email);
        account.imapHost = "localhost";
        account.imapPort = server->imapsPort();
        account.imapUser = DovecotServer::user;
        account.smtpHost = "localhost";
        account.smtpUser = DovecotServer::user;
        account.mailbox = std::move(mailbox);
        account.syncLimit = 1000;
        account.lookbackDays = 30;
        if (keepPassword) MailKeychain::save(DovecotServer::password, account.id, "imap", *secrets);
        return account;
    }

    // Adds the accounts to the open workspace and saves it.
    void addAccounts(const std::vector<MailAccount>& accounts) {
        model->updateState(Aspect::accounts, [&](WorkspaceState& state) {
            state.accounts.insert(state.accounts.end(), accounts.begin(), accounts.end());
        });
        model->save();
        idle();
    }

    const MailAccount* stored(const UUID& id) const {
        for (const auto& account : model->state().accounts)
            if (account.id == id) return &account;
        return nullptr;
    }

    // The user's sync, waited for until the foreground operation ends.
    void syncNow() {
        model->sync();
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
        idle();
    }

    // Runs syncAccounts in a task of its own until it ends; its failure, if any.
    std::exception_ptr syncAccountsNow(std::optional<std::vector<MailAccount>> accounts, bool background,
                                       bool quiet, TaskHandle task = ModelTask::make()) {
        auto outcome = startSyncAccounts(std::move(accounts), background, quiet, std::move(task));
        EXPECT_TRUE(waitUntil([&] { return outcome->done; }, 60));
        idle();
        return outcome->failure;
    }

    struct SyncOutcome {
        bool done = false;
        std::exception_ptr failure;
    };
    std::shared_ptr<SyncOutcome> startSyncAccounts(std::optional<std::vector<MailAccount>> accounts,
                                                   bool background, bool quiet,
                                                   TaskHandle task = ModelTask::make()) {
        auto outcome = std::make_shared<SyncOutcome>();
        AppModel* target = model.get();
        model->spawn(std::move(task), [target, outcome, accounts, background, quiet](TaskHandle task) {
            return runSync(target, outcome, accounts, background, quiet, std::move(task));
        });
        return outcome;
    }

    static QCoro::Task<void> runSync(AppModel* model, std::shared_ptr<SyncOutcome> outcome,
                                     std::optional<std::vector<MailAccount>> accounts, bool background,
                                     bool quiet, TaskHandle task) {
        try {
            co_await model->syncAccounts(std::move(task), std::move(accounts), background, quiet);
        } catch (...) {
            outcome->failure = std::current_exception();
        }
        outcome->done = true;
    }

    // The ids the knowledge base holds for the account, hidden ones included.
    std::set<std::string> storedIDs(const UUID& account) {
        return model->database()->with([&](MailDatabase& base) { return base.indexedMessageIDs(account); });
    }

    std::string validity(const std::string& mailbox) const {
        auto output =
            server->doveadm({"mailbox", "status", "-u", DovecotServer::user, "uidvalidity", mailbox}).output;
        auto at = output.find('=');
        std::string digits;
        for (char c : output.substr(at == std::string::npos ? 0 : at + 1))
            if (c >= '0' && c <= '9') digits += c;
        return digits;
    }
};

// ---- A keyring that takes its time ----

// The in-memory keyring behind a Secret Service as the model meets it: it may
// be asked on any thread, it notes the threads that asked, and it can hold
// its removals and reads until the test releases them (or, so that a model that asks on
// its main thread fails instead of hanging, until a deadline passes).
class SlowKeyring final : public SecretStore {
public:
    explicit SlowKeyring(MemorySecretStore& store) : store_(store), main_(std::this_thread::get_id()) {}

    bool update(const SecretAddress& address, std::string_view secret, std::string_view label) override {
        auto lock = asked("update");
        return store_.update(address, secret, label);
    }
    void add(const SecretAddress& address, std::string_view secret, std::string_view label) override {
        auto lock = asked("add");
        store_.add(address, secret, label);
    }
    std::optional<std::string> read(const SecretAddress& address) override {
        std::unique_lock lock = asked("read");
        ++readsWaiting_;
        changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                            [&] { return !holdReads_; });
        --readsWaiting_;
        return store_.read(address);
    }
    bool remove(const SecretAddress& address) override {
        std::unique_lock lock(mutex_);
        note("remove");
        ++removalsWaiting_;
        changed_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                            [&] { return !holdRemovals_; });
        --removalsWaiting_;
        return store_.remove(address);
    }

    void holdRemovals() {
        std::lock_guard lock(mutex_);
        holdRemovals_ = true;
    }
    // Reads wait too, until released (or the same deadline).
    void holdReads() {
        std::lock_guard lock(mutex_);
        holdReads_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            holdRemovals_ = false;
            holdReads_ = false;
        }
        changed_.notify_all();
    }
    int removalsWaiting() {
        std::lock_guard lock(mutex_);
        return removalsWaiting_;
    }
    int readsWaiting() {
        std::lock_guard lock(mutex_);
        return readsWaiting_;
    }
    // How many calls of a kind ("read", "add", "update", "remove") were made,
    // and how many of all of them on the thread that made the keyring.
    int calls(const std::string& kind) {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [each, onMain] : calls_)
            if (each == kind) ++count;
        return count;
    }
    int callsOnMainThread() {
        std::lock_guard lock(mutex_);
        int count = 0;
        for (const auto& [each, onMain] : calls_)
            if (onMain) ++count;
        return count;
    }

private:
    std::unique_lock<std::mutex> asked(const char* kind) {
        std::unique_lock lock(mutex_);
        note(kind);
        return lock;
    }
    void note(const char* kind) { calls_.emplace_back(kind, std::this_thread::get_id() == main_); }

    MemorySecretStore& store_;
    std::thread::id main_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdRemovals_ = false;
    int removalsWaiting_ = 0;
    bool holdReads_ = false;
    int readsWaiting_ = 0;
    std::vector<std::pair<std::string, bool>> calls_;
};

inline std::string failureText(std::exception_ptr failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return "Cancelled";
    } catch (const std::exception& error) {
        return error.what();
    }
}

} // namespace brevant::testing
