// Live sync against a real Dovecot: new mail reaches the model within about a
// second plus one sync, signals of two accounts make one sync, the watcher's
// back-off in virtual time, stopping a pass, and the pending AI work.

#include "SyncTestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <set>

using namespace brevant;
using namespace brevant::testing;

namespace {

// Records every wait the model asks for, then waits in virtual time.
class LiveSyncRecordingSleeper final : public Sleeper {
public:
    explicit LiveSyncRecordingSleeper(std::shared_ptr<VirtualTime> time) : time_(std::move(time)) {}

    QCoro::Task<void> sleep(double seconds, std::stop_token stop) override {
        waits.push_back(seconds);
        co_await time_->sleep(seconds, std::move(stop));
    }

    // The waits of the watchers (the tick's 30 seconds and the live-sync
    // pause left out).
    std::vector<double> watcherWaits() const {
        std::vector<double> out;
        for (double wait : waits)
            if (wait != AppModel::kTickSeconds && wait != AppModel::kLiveSyncPause) out.push_back(wait);
        return out;
    }

    std::vector<double> waits;

private:
    std::shared_ptr<VirtualTime> time_;
};

struct LiveSyncTest : SyncMailFixture {
    std::shared_ptr<LiveSyncRecordingSleeper> recorder = std::make_shared<LiveSyncRecordingSleeper>(time);

    // Starts the model on a workspace holding these accounts, waits recorded.
    AppModel& startWatching(const std::vector<MailAccount>& accounts) {
        WorkspaceState state;
        state.accounts = accounts;
        writeState(personal(), state);
        auto env = environment();
        env.sleeper = recorder;
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // Waits until the watchers asked for `count` waits; the last one.
    double nextWait(std::size_t count) {
        EXPECT_TRUE(waitUntil([&] { return recorder->watcherWaits().size() >= count; }, 60))
            << "waits so far: " << recorder->watcherWaits().size();
        auto waits = recorder->watcherWaits();
        return waits.empty() ? 0 : waits.back();
    }

    // Lets the pending live-sync pause pass and waits for the pass to end.
    void runPass() {
        ASSERT_TRUE(waitUntil([&] { return model->liveSync() != nullptr; }, 60));
        time->advance(AppModel::kLiveSyncPause);
        ASSERT_TRUE(waitUntil([&] { return model->liveSync() == nullptr; }, 60));
        idle();
    }
};

TEST(LiveSyncConstants, AreTheDocumentedOnes) {
    EXPECT_EQ(AppModel::kWatcherFirstDelay, 5);
    EXPECT_EQ(AppModel::kLongSessionSeconds, 120);
    EXPECT_EQ(AppModel::kWatcherMaxDelay, 300);
    EXPECT_EQ(AppModel::kLiveSyncPause, 1);
    EXPECT_EQ(AppModel::kPendingAILimit, 300u);
}

// Real time end to end: doveadm save, IDLE, the live-sync pass, the model.
TEST_F(LiveSyncTest, NewMailReachesTheModelAndPendingAIWork) {
    server->put("INBOX", syncMailMessages(1, 2));
    auto account = dovecotAccount("Work", "test@example.com");
    WorkspaceState state;
    state.accounts = {account};
    writeState(personal(), state);
    auto env = environment();
    env.clock = nullptr;
    env.sleeper = nullptr;
    model = std::make_unique<AppModel>(env);
    idle();
    // The live connection's first signal syncs what is already there.
    ASSERT_TRUE(waitUntil([&] { return model->messages().size() == 2; }, 60));
    ASSERT_TRUE(waitUntil([&] { return !model->liveSync(); }, 60));
    EXPECT_EQ(model->pendingAI().size(), 2u);

    auto saved = std::chrono::steady_clock::now();
    server->save("INBOX", syncMailMessage(3));
    ASSERT_TRUE(waitUntil([&] { return model->messages().size() == 3; }, 60));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count();
    std::cout << "doveadm save to published: " << seconds << " s\n";
    EXPECT_EQ(model->messages().front().subject, "Message 3");
    ASSERT_TRUE(waitUntil([&] { return !model->liveSync(); }, 60));
    ASSERT_EQ(model->pendingAI().size(), 3u);
    EXPECT_EQ(model->pendingAI().back(), model->messages().front().id);
    // Live sync never sets a notice or an error.
    EXPECT_EQ(model->notice(), std::nullopt);
    EXPECT_EQ(model->error(), std::nullopt);
}

TEST_F(LiveSyncTest, SignalsOfTwoAccountsWithinTheFirstSecondMakeOneSync) {
    server->put("INBOX", syncMailMessages(1, 1));
    server->createMailbox("Work");
    server->put("Work", syncMailMessages(10, 1));
    auto first = dovecotAccount("First", "first@example.com");
    auto second = dovecotAccount("Second", "second@example.com", "Work");
    auto& model = startWatching({first, second});
    // Both live connections signal once they are ready.
    ASSERT_TRUE(waitUntil([&] { return model.arrived().size() == 2; }, 60));
    auto before = AppModelTestAccess::syncCalls(model);
    runPass();
    EXPECT_EQ(AppModelTestAccess::syncCalls(model) - before, 1u);
    EXPECT_EQ(model.messages().size(), 2u);
    EXPECT_TRUE(stored(first.id)->lastSync);
    EXPECT_TRUE(stored(second.id)->lastSync);

    // A signal during a pass is synced by the next pass of the same task.
    server->save("INBOX", syncMailMessage(2));
    ASSERT_TRUE(waitUntil([&] { return model.liveSync() != nullptr; }, 60));
    auto task = model.liveSync();
    model.mailArrived(second.id);
    EXPECT_EQ(model.liveSync(), task);
    time->advance(AppModel::kLiveSyncPause);
    ASSERT_TRUE(waitUntil([&] { return model.liveSync() == nullptr; }, 60));
    EXPECT_EQ(model.messages().size(), 3u);
}

TEST_F(LiveSyncTest, FailingConnectionsBackOffAndALongSessionResetsTheSequence) {
    auto account = dovecotAccount("Work", "test@example.com");
    int closed = freePort();
    int open = account.imapPort;
    account.imapPort = closed;
    auto& model = startWatching({account});
    std::vector<double> expected = {10, 20, 40, 80, 160, 300, 300};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(nextWait(i + 1), expected[i]) << "restart " << i + 1;
        time->advance(expected[i]);
    }
    EXPECT_EQ(nextWait(expected.size() + 1), 300);

    // A live connection of more than 120 seconds starts the sequence over.
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts[0].imapPort = open; });
    time->advance(300);
    ASSERT_TRUE(waitUntil([&] { return !model.arrived().empty() || model.liveSync(); }, 60));
    std::size_t waitsSoFar = recorder->watcherWaits().size();
    time->advance(600);
    server->doveadm({"kick", DovecotServer::user});
    EXPECT_EQ(nextWait(waitsSoFar + 1), 5);
    // If the next one fails at once, the wait is 10 seconds.
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) { state.accounts[0].imapPort = closed; });
    time->advance(5);
    EXPECT_EQ(nextWait(waitsSoFar + 2), 10);
}

TEST_F(LiveSyncTest, WithoutASecretTheWatcherLooksAgainEveryFiveSeconds) {
    auto account = dovecotAccount("Work", "test@example.com", "INBOX", false);
    startWatching({account});
    for (std::size_t i = 1; i <= 4; ++i) {
        EXPECT_EQ(nextWait(i), 5);
        time->advance(5);
    }
    EXPECT_TRUE(model->arrived().empty());
}

TEST_F(LiveSyncTest, StoppingDuringAPassLeavesNothingArrivedOrPending) {
    server->put("INBOX", syncMailMessages(1, 400));
    auto account = dovecotAccount("Work", "test@example.com");
    auto& model = startWatching({});
    addAccounts({account});
    int tasksBefore = AppModelTestAccess::liveTasks(model);
    model.mailArrived(account.id);
    auto task = model.liveSync();
    ASSERT_TRUE(task);
    time->advance(AppModel::kLiveSyncPause);
    settle(50);
    model.stopWatchers();
    EXPECT_TRUE(task->isCancelled());
    // The stopped pass ends without touching the live-sync state.
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::liveTasks(model) <= tasksBefore; }, 60));
    EXPECT_FALSE(model.liveSync());
    EXPECT_TRUE(model.arrived().empty());
    EXPECT_TRUE(model.pendingAI().empty());
}

TEST_F(LiveSyncTest, PendingAIWorkKeepsTheNewest300) {
    // 400 messages, message i an hour newer than message i - 1.
    std::vector<std::string> mail;
    for (int i = 1; i <= 400; ++i) {
        std::string message = syncMailMessage(i);
        auto at = message.find("Date: ");
        auto end = message.find("\r\n", at);
        char date[64];
        std::time_t when = std::time(nullptr) - (401 - i) * 3600;
        std::tm utc{};
        ::gmtime_r(&when, &utc);
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
        message.replace(at + 6, end - at - 6, date);
        mail.push_back(message);
    }
    server->put("INBOX", mail);
    auto account = dovecotAccount("Work", "test@example.com");
    auto& model = startWatching({});
    addAccounts({account});
    model.mailArrived(account.id);
    runPass();
    ASSERT_EQ(model.messages().size(), 400u);
    ASSERT_EQ(model.pendingAI().size(), 300u);
    std::set<std::string> newest;
    for (std::size_t i = 0; i < 300; ++i)
        newest.insert(model.messages()[i].id);
    EXPECT_EQ(std::set<std::string>(model.pendingAI().begin(), model.pendingAI().end()), newest);
    // Kept in the order they came: newest first.
    EXPECT_EQ(model.pendingAI().front(), model.messages().front().id);

    // One more: it goes in, the oldest goes out.
    server->save("INBOX", syncMailMessage(401));
    model.mailArrived(account.id);
    runPass();
    ASSERT_EQ(model.pendingAI().size(), 300u);
    EXPECT_EQ(model.pendingAI().back(), model.messages().front().id);
    EXPECT_EQ(std::count(model.pendingAI().begin(), model.pendingAI().end(), model.messages()[300].id), 0);
}

TEST_F(LiveSyncTest, OnlyNewMailIsQueuedWhetherAPassMergesItOrReadsEverythingAgain) {
    server->put("INBOX", syncMailMessages(1, 3));
    auto account = dovecotAccount("Work", "test@example.com");
    auto& model = startWatching({});
    addAccounts({account});
    model.mailArrived(account.id);
    runPass();
    ASSERT_EQ(model.messages().size(), 3u);

    struct Pass {
        const char* name;
        // A message is marked as spam behind the list first (as spam marking
        // does): the pass then reads every message again.
        bool behindTheList;
    };
    int next = 4;
    for (Pass pass : {Pass{"merged", false}, Pass{"read again", true}, Pass{"merged after", false}}) {
        SCOPED_TRACE(pass.name);
        auto before = model.messagesSnapshot();
        if (pass.behindTheList) {
            auto hidden = model.messages().back().id;
            model.database()->with([&](MailDatabase& base) { base.setSpam(std::nullopt, {hidden}, true); });
        }
        server->save("INBOX", syncMailMessage(next));
        AppModelTestAccess::arrive(model, account.id, {});
        model.mailArrived(account.id);
        runPass();
        ASSERT_EQ(model.messages().size(), before->size() + (pass.behindTheList ? 0u : 1u));
        auto added =
            std::find_if(model.messages().begin(), model.messages().end(), [&](const MailMessage& m) {
                return m.subject == "Message " + std::to_string(next);
            });
        ASSERT_NE(added, model.messages().end());
        EXPECT_EQ(model.pendingAI(), std::vector<std::string>{added->id});
        // A merge shares the listed messages; reading again does not.
        std::set<const MailMessage*> listedNow;
        for (const auto& message : model.messages())
            listedNow.insert(&message);
        auto shared = std::count_if(before->begin(), before->end(),
                                    [&](const MailMessage& message) { return listedNow.contains(&message); });
        EXPECT_EQ(shared, pass.behindTheList ? 0 : static_cast<std::ptrdiff_t>(before->size()));
        ++next;
    }
}

TEST_F(LiveSyncTest, AfterWakeEveryAccountIsWatchedAndSyncedAgain) {
    server->put("INBOX", syncMailMessages(1, 1));
    auto first = dovecotAccount("First", "first@example.com");
    auto second = dovecotAccount("Second", "second@example.com");
    auto& model = startWatching({first, second});
    ASSERT_TRUE(waitUntil([&] { return model.arrived().size() == 2; }, 60));
    runPass();
    auto before = model.watchers();
    auto calls = AppModelTestAccess::syncCalls(model);
    time->advance(60);
    wake->wake();
    ASSERT_TRUE(waitUntil([&] { return model.watchers() != before && !model.watchers().empty(); }, 60));
    ASSERT_EQ(model.watchers().size(), 2u);
    for (const auto& [id, watcher] : before)
        EXPECT_TRUE(watcher->isCancelled());
    // The new live connections signal at once: no back-off carried over.
    ASSERT_TRUE(waitUntil([&] { return model.arrived().size() == 2; }, 60));
    runPass();
    EXPECT_EQ(AppModelTestAccess::syncCalls(model) - calls, 1u);
    EXPECT_EQ(stored(first.id)->lastSync, time->now());
    EXPECT_EQ(stored(second.id)->lastSync, time->now());
}

} // namespace
