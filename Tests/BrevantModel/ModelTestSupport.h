#pragma once

// What the model's tests share: virtual time, a fake machine wake, a private
// data folder per test, and waiting on the event loop with a deadline.

#include "AppModel.h"
#include "Timing.h"

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant {

// Test access to the model's private fields.
class AppModelTestAccess {
public:
    static std::uint64_t savesAsked(const AppModel& model) { return model.savesAsked_; }
    static void setChatTask(AppModel& model, TaskHandle task) { model.chatTask_ = std::move(task); }
    static void setLiveSync(AppModel& model, TaskHandle task) { model.liveSync_ = std::move(task); }
    static void arrive(AppModel& model, const UUID& account, std::vector<std::string> pending) {
        model.arrived_.insert(account);
        model.pendingAI_ = std::move(pending);
    }
    static std::optional<Date> planCheckedAt(const AppModel& model) { return model.planCheckedAt_; }
    static int liveTasks(const AppModel& model) { return model.liveTasks_; }
    // The start-up sweep of calendar invites has ended.
    static bool invitesSwept(const AppModel& model) { return model.invitesSwept_; }
    // Account sync: syncs waiting for their account's turn, and calls so far.
    static std::size_t syncsWaiting(const AppModel& model, const UUID& account) {
        auto found = model.turnWaiters_.find(account);
        return found == model.turnWaiters_.end() ? 0 : found->second.size();
    }
    static std::uint64_t syncCalls(const AppModel& model) { return model.syncCalls_; }
    // ---- Contacts ----
    static void replaceMessages(AppModel& model, std::vector<MailMessage> messages) {
        model.replaceMessages(std::make_shared<const MessageList>(std::move(messages)));
    }
    // Publishes this very list (one that shares the current list's messages,
    // as a sync's merge makes it).
    static void replaceMessages(AppModel& model, std::shared_ptr<const MessageList> messages) {
        model.replaceMessages(std::move(messages));
    }
    // ---- Automatic work: where pending mail is in the list ----
    static bool positionsReady(const AppModel& model) {
        return model.positions_ && model.positions_->list.lock() == model.messages_;
    }
    static std::vector<std::size_t> listedPositions(const AppModel& model, const std::vector<std::string>& ids) {
        return model.listedPositions(ids);
    }
    using PositionsByID = std::vector<std::pair<std::string_view, std::size_t>>;
    static PositionsByID madePositions(const std::shared_ptr<const MessageList>& list) {
        return AppModel::makePositions(list)->byID;
    }
    // The positions of `after` derived from those of `before`; none when they cannot be.
    static std::optional<PositionsByID> mergedPositions(const std::shared_ptr<const MessageList>& before,
                                                        const std::shared_ptr<const MessageList>& after) {
        auto made = AppModel::mergedPositions(*AppModel::makePositions(before), *before, after);
        if (!made) return std::nullopt;
        EXPECT_EQ(made->list.lock(), after);
        return made->byID;
    }
    // ---- Mail actions ----
    static const std::optional<MailDraft>& composeDraft(const AppModel& model) { return model.composeDraft_; }
    static const std::optional<UUID>& composeChatEntryID(const AppModel& model) {
        return model.composeChatEntryID_;
    }
    static const std::optional<UUID>& composeAccountID(const AppModel& model) {
        return model.composeAccountID_;
    }
    static const std::optional<std::string>& composeFrom(const AppModel& model) { return model.composeFrom_; }
    static const std::optional<ScheduledSend>& composeReplacing(const AppModel& model) {
        return model.composeReplacing_;
    }
    static void setComposeFrom(AppModel& model, std::string from) { model.composeFrom_ = std::move(from); }
    static const std::set<std::string>& unsubscribeChecked(const AppModel& model) {
        return model.unsubscribeChecked_;
    }
    static void select(AppModel& model, std::optional<std::string> person,
                       std::optional<MailMessage> source) {
        model.selectedPerson_ = std::move(person);
        model.source_ = std::move(source);
    }
    // The knowledge base's version the published list shows, when known.
    static std::optional<std::uint64_t> publishedVersion(const AppModel& model) {
        return model.publishedVersion();
    }
};

namespace testing {

// Virtual time: "now" moves only when the test advances it, and sleeps end
// when their deadline is passed.
class VirtualTime final : public Clock, public Sleeper {
public:
    explicit VirtualTime(Date start) : now_(start) {}

    Date now() const override { return now_; }

    QCoro::Task<void> sleep(double seconds, std::stop_token stop) override {
        auto wakeup = std::make_shared<Wakeup>(std::move(stop));
        sleepers_.push_back({now_.adding(seconds), wakeup});
        co_await wakeup->wait();
    }

    // Moves time forward, ending every sleep that falls due, in deadline order.
    void advance(double seconds) {
        now_ = now_.adding(seconds);
        std::stable_sort(sleepers_.begin(), sleepers_.end(),
                         [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
        std::vector<Sleeping> due;
        std::erase_if(sleepers_, [&](const Sleeping& sleeping) {
            if (sleeping.deadline > now_) return false;
            due.push_back(sleeping);
            return true;
        });
        for (auto& sleeping : due)
            sleeping.wakeup->fire();
    }
    void set(Date date) { now_ = date; }
    std::size_t sleeping() const { return sleepers_.size(); }

private:
    struct Sleeping {
        Date deadline;
        std::shared_ptr<Wakeup> wakeup;
    };
    Date now_;
    std::vector<Sleeping> sleepers_;
};

class FakeWake final : public SystemWake {
public:
    void observe(std::function<void()> woke) override { observers_.push_back(std::move(woke)); }
    void wake() {
        for (auto& observer : observers_)
            observer();
    }

private:
    std::vector<std::function<void()>> observers_;
};

// An enabled IMAP account of the address.
MailAccount account(std::string email, bool enabled = true);
// A stored message with the least a test needs.
MailMessage message(std::string id, std::string sender, Date date, std::string recipients = "");

// Runs the event loop until `done` holds; false after `seconds` of real time.
bool waitUntil(const std::function<bool()>& done, double seconds = 30);
// Runs the event loop for a few turns (lets queued work and worker calls finish).
void settle(int milliseconds = 50);

// How a model coroutine ended: its value or its failure.
template <class T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
};

template <class T> QCoro::Task<void> collect(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
    try {
        outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done = true;
}

// Runs the model's coroutine to its end (with a generous deadline) and
// returns its result or rethrows its failure.
template <class T> T finish(QCoro::Task<T> task, double seconds = 60) {
    auto outcome = std::make_shared<Outcome<T>>();
    collect(std::move(task), outcome);
    if (!waitUntil([&] { return outcome->done; }, seconds)) throw std::runtime_error("the call did not end");
    if (outcome->failure) std::rethrow_exception(outcome->failure);
    return std::move(*outcome->value);
}

// Expects the coroutine to fail with exactly this sentence.
template <class T> void expectSentence(QCoro::Task<T> task, const std::string& sentence) {
    try {
        finish(std::move(task));
        ADD_FAILURE() << "no error; expected: " << sentence;
    } catch (const BrevantError& error) {
        EXPECT_EQ(std::string(error.what()), sentence);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what() << "; expected: " << sentence;
    }
}

// A fresh folder for one test, removed afterwards.
class ModelTempFolder {
public:
    ModelTempFolder();
    ~ModelTempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// A model over a private data root with virtual time and a fake wake.
struct ModelFixture : ::testing::Test {
    ModelTempFolder folder;
    std::shared_ptr<VirtualTime> time =
        std::make_shared<VirtualTime>(Date::fromUnix(1780000000)); // 2026-05-28
    std::shared_ptr<FakeWake> wake = std::make_shared<FakeWake>();
    std::shared_ptr<QSettings> defaults;
    // The keyring of the tests: in memory.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // The mail transport of the model (none: the production one).
    std::shared_ptr<MailTransport> transport;
    std::unique_ptr<AppModel> model;

    ModelFixture();
    ~ModelFixture() override;

    std::filesystem::path root() const { return folder.path() / "data"; }
    std::filesystem::path personal() const { return root() / "Personal"; }
    std::filesystem::path sample() const { return root() / "Sample"; }
    // The folder AI runs of this test's model make their folders in.
    std::filesystem::path runFolders() const { return folder.path() / "runs"; }

    AppModel::Environment environment(QStringList extraArguments = {});
    // Makes the model (ending any earlier one) and waits for its first load.
    AppModel& start(QStringList extraArguments = {});
    // Waits for every load and save to be done.
    void idle();
    // Waits for the model's loads and saves and ends it, with every task and
    // worker call of it. A fixture whose members the model's workers use
    // (a seam, a keyring, a peer) calls this in its destructor: the model
    // itself lives in this base, which goes only after those members.
    void endModel();
    // Writes a workspace state into a workspace folder before a start.
    void writeState(const std::filesystem::path& workspace, const WorkspaceState& state);
    WorkspaceState savedState(const std::filesystem::path& workspace);
};

} // namespace testing
} // namespace brevant
