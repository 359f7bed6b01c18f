// The 30-second tick in virtual time, the machine's wake (through a fake and
// through logind's signal on a private D-Bus bus), and automatic AI's guards.

#include "ModelTestSupport.h"

#include "AssistantTestSupport.h"
#include "Database.h"
#include "FakeAITool.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>

#include <unistd.h>

using namespace brevant;
using namespace brevant::testing;

namespace {

using TickTest = ModelFixture;

// One tick: the timer's 30 seconds pass and the tick's work settles.
void tick(ModelFixture& fixture) {
    // The clock moves first, because the timer sleeps in virtual time and there is no tick for the
    // two waits to catch until its 30 seconds have passed.
    fixture.time->advance(AppModel::kTickSeconds);
    settle(30);
    fixture.idle();
}

// The tick is observed through one of its effects: it copies briefing items marked done into
// completedBriefing. The log therefore stays empty at 29 seconds and holds one item at 30, which
// pins the timer's period from both sides.
TEST_F(TickTest, TimerFiresEvery30Seconds) {
    auto& model = start();
    EXPECT_EQ(AppModel::kTickSeconds, 30);
    // The one sleeper is the tick's timer. It must already be asleep before the clock moves, or
    // the 29 and 1 seconds below would not be counted from the start of its wait.
    ASSERT_EQ(time->sleeping(), 1u);
    WorkspaceState state = model.state();
    ProfileSummary briefing("Today", {}, *time);
    BriefingItem done(BriefingItem::Kind::action, "Pay", "Detail", std::nullopt, std::nullopt, {});
    // The done flag is what makes the item eligible for the log; the constructor leaves the flag
    // for the caller to set.
    done.done = true;
    briefing.items = std::vector<BriefingItem>{done};
    model.updateState(Aspect::briefing, [&](WorkspaceState& s) { s.briefing = briefing; });
    time->advance(29);
    // A timer that fires too early needs a chance to do its work here. Without this pause the next
    // check could pass simply because nothing had run yet.
    settle(30);
    // completedBriefing is an optional, so comparing it with an empty vector asks for a list that
    // exists and is empty. An unset value would fail, and the dereference in the wait below relies
    // on the list being there.
    EXPECT_EQ(model.state().completedBriefing, std::vector<BriefingItem>{});
    time->advance(1);
    ASSERT_TRUE(waitUntil([&] { return model.state().completedBriefing->size() == 1; }));
    // The timer goes on.
    EXPECT_TRUE(waitUntil([&] { return time->sleeping() == 1; }));
}

TEST_F(TickTest, RollOverAfterMidnightSavesOnce) {
    // 23:59:00 UTC.
    time->set(Date::fromUnix(1780012740));
    // The clock is set before the model starts, so the timer counts from 23:59:00. The three ticks
    // below then fall at 23:59:30, 00:00:00 and 00:00:30: one before midnight, one that rolls over
    // and one with nothing left to move.
    auto& model = start();
    model.updateState(Aspect::briefing, [&](WorkspaceState& s) {
        ProfileSummary briefing("Today", {}, *time);
        BriefingItem done(BriefingItem::Kind::update, "Read", "Detail", std::nullopt, std::nullopt, {});
        done.done = true;
        briefing.items = std::vector<BriefingItem>{done};
        s.briefing = briefing;
    });
    // The count is read after the briefing is put in place, so that whatever saving the setup
    // asked for is left out and later differences come from the ticks.
    auto before = AppModelTestAccess::savesAsked(model);
    // A tick on the same day saves nothing on account of the roll-over.
    tick(*this);
    // The count has to stay the same even though a done item is waiting in the briefing, so this
    // tick may not be counted as a roll-over save.
    EXPECT_EQ(AppModelTestAccess::savesAsked(model), before);
    // The first tick of the new day moves the briefing and saves.
    tick(*this);
    // Rolling over moves the briefing: the current one becomes unset and the list of past ones
    // gains one entry. Leaving it in both places would roll it over again at the next tick.
    EXPECT_FALSE(model.state().briefing);
    ASSERT_TRUE(model.state().pastBriefings);
    EXPECT_EQ(model.state().pastBriefings->size(), 1u);
    // The done item was logged before its briefing moved into the past.
    ASSERT_TRUE(model.state().completedBriefing);
    // The ticks at 23:59:30 and 00:00:00 both saw the same done item, so a size of 1 also shows
    // that an item already in the log is not added a second time.
    EXPECT_EQ(model.state().completedBriefing->size(), 1u);
    tick(*this);
    // The third tick, at 00:00:30, finds no briefing to move. The total of one more than before
    // shows that the roll-over asked for a single save and that the quiet tick added none.
    EXPECT_EQ(AppModelTestAccess::savesAsked(model), before + 1);
    // The stored state is compared as well, since counting requests alone would not show that the
    // moved briefing reached the user's workspace.
    EXPECT_EQ(savedState(personal()).pastBriefings, model.state().pastBriefings);
}

// The state is loaded with things that would give a normal workspace work to do: an account to
// watch, a message due for sending, new mail, and a briefing from an earlier day with background
// AI switched on. What stays idle after the tick is therefore held back by the sample workspace
// itself.
TEST_F(TickTest, SampleWorkspaceDeliversNothingWatchesNothingAndRunsNoAutomaticWork) {
    auto& model = start({"--demo"});
    ASSERT_TRUE(model.isDemo());
    model.updateState(Aspect::accounts | Aspect::scheduled | Aspect::briefing, [&](WorkspaceState& s) {
        s.accounts = {account("me@example.com")};
        s.preferences.backgroundAI = true;
        // The send time lies 60 seconds in the past, so the message is already due when the tick
        // looks at it.
        s.scheduled = std::vector<ScheduledSend>{
            ScheduledSend(s.accounts[0].id, "me@example.com", MailDraft{}, time->now().adding(-60))};
        ProfileSummary old("Old", {}, *time);
        // Three days back puts the briefing on an earlier date whatever the time of day, so the
        // tick has to roll it over.
        old.date = time->now().adding(-3 * 86400);
        BriefingItem done(BriefingItem::Kind::update, "Read", "Detail", std::nullopt, std::nullopt, {});
        done.done = true;
        old.items = std::vector<BriefingItem>{done};
        s.briefing = old;
    });
    AppModelTestAccess::arrive(model, model.state().accounts[0].id, {"demo-1"});
    tick(*this);
    EXPECT_TRUE(model.watchers().empty());
    EXPECT_FALSE(model.deliveringScheduled());
    EXPECT_FALSE(model.lastAutoBriefing());
    // The arrived id is still pending, which shows that no reading took it. A reading that starts
    // empties this list at once, as the automatic AI tests below rely on.
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"demo-1"});
    EXPECT_FALSE(model.backgroundStatus());
    // It still logs and rolls over.
    EXPECT_FALSE(model.state().briefing);
    ASSERT_TRUE(model.state().completedBriefing);
    EXPECT_FALSE(model.state().completedBriefing->empty());
}

// The set of watchers is followed through each change that affects it: a disabled account has
// none, enabling it adds one at the next tick, and turning monitoring off removes and cancels
// them.
TEST_F(TickTest, WatchersFollowEnabledAccountsAndLiveSyncSwitch) {
    WorkspaceState state;
    state.accounts = {account("a@example.com"), account("b@example.com", false)};
    // The state is written before the model starts, so the first watcher comes from the start
    // itself and needs no tick.
    writeState(personal(), state);
    auto& model = start();
    ASSERT_EQ(model.watchers().size(), 1u);
    EXPECT_TRUE(model.watchers().contains(state.accounts[0].id));
    // This copy of the handle outlives its place in the model's map. It allows an identity check
    // after the ticks, and a look at its cancelled flag once the map is empty.
    auto first = model.watchers().begin()->second;
    // Overlapping ticks keep the same watcher.
    tick(*this);
    tick(*this);
    ASSERT_EQ(model.watchers().size(), 1u);
    EXPECT_EQ(model.watchers().begin()->second, first);
    EXPECT_FALSE(first->isCancelled());

    model.updateState(Aspect::accounts, [](WorkspaceState& s) { s.accounts[1].enabled = true; });
    tick(*this);
    EXPECT_EQ(model.watchers().size(), 2u);
    model.updateState(Aspect::preferences, [](WorkspaceState& s) { s.preferences.monitoring = false; });
    tick(*this);
    EXPECT_TRUE(model.watchers().empty());
    // Leaving the map is not enough: a watcher that was dropped but not cancelled would go on
    // working for an account that should no longer be watched.
    EXPECT_TRUE(first->isCancelled());
}

TEST_F(TickTest, WakeGivesEveryAccountExactlyOneNewWatcher) {
    WorkspaceState state;
    state.accounts = {account("a@example.com"), account("b@example.com")};
    writeState(personal(), state);
    auto& model = start();
    // This is a copy of the whole map, taken before the wake, so the old handles can still be
    // matched by account id with the ones that replace them.
    auto before = model.watchers();
    ASSERT_EQ(before.size(), 2u);
    // A live sync and an arrived message are put in place to show that the wake also clears work
    // begun before the sleep, and not the watchers alone.
    auto live = ModelTask::make();
    AppModelTestAccess::setLiveSync(model, live);
    AppModelTestAccess::arrive(model, state.accounts[0].id, {"x"});
    wake->wake();
    // The wait asks for a map that is both changed and not empty, because an empty map in the
    // middle of the restart would already differ from the old one.
    ASSERT_TRUE(waitUntil([&] { return !model.watchers().empty() && model.watchers() != before; }));
    EXPECT_EQ(model.watchers().size(), 2u);
    // For each account the old watcher is cancelled and a different, running one stands under the
    // same id. With the size of 2 checked above, that leaves exactly one per account.
    for (const auto& [id, watcher] : before) {
        EXPECT_TRUE(watcher->isCancelled());
        EXPECT_NE(model.watchers().at(id), watcher);
        EXPECT_FALSE(model.watchers().at(id)->isCancelled());
    }
    EXPECT_TRUE(live->isCancelled());
    EXPECT_FALSE(model.liveSync());
    EXPECT_TRUE(model.arrived().empty());
    EXPECT_TRUE(model.pendingAI().empty());
}

// A private bus stands in for the system bus; the test owns logind's name on
// it and announces the wake as logind does.
TEST_F(TickTest, LogindWakeSignalRestartsTheWatchers) {
    QProcess bus;
    // With --nofork the daemon stays the direct child of this QProcess, so terminate() reaches it
    // at the end. With --print-address it writes its address as a line on standard output, where
    // the test picks it up.
    bus.start("dbus-daemon", {"--session", "--nofork", "--print-address"});
    ASSERT_TRUE(bus.waitForStarted(30000));
    // waitForReadyRead moves the process's output along for up to 100 milliseconds a try;
    // canReadLine comes first because a line that has already arrived may bring no further signal.
    ASSERT_TRUE(waitUntil([&] { return bus.canReadLine() || bus.waitForReadyRead(100); }));
    QString address = QString::fromUtf8(bus.readLine()).trimmed();
    ASSERT_FALSE(address.isEmpty());
    {
        // The inner block ends this connection object before disconnectFromBus is called below. Qt
        // keeps a named connection open for as long as an object still refers to it.
        auto logind = QDBusConnection::connectToBus(address, "fake-logind");
        ASSERT_TRUE(logind.isConnected());
        ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

        WorkspaceState state;
        state.accounts = {account("a@example.com")};
        writeState(personal(), state);
        auto env = environment();
        // The address sends the listener to the private bus. It then replaces the fixture's fake
        // wake in the environment, so the rest of the path to the watchers is the model's own.
        auto logindWake = std::make_shared<LogindWake>(address);
        ASSERT_TRUE(logindWake->isListening());
        env.wake = logindWake;
        model = std::make_unique<AppModel>(env);
        idle();
        auto before = model->watchers();
        ASSERT_EQ(before.size(), 1u);

        auto signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep");
        // Going to sleep changes nothing; waking up restarts the watcher.
        signal << true;
        ASSERT_TRUE(logind.send(signal));
        // The signal crosses a real bus, in real time. This check expects no change, so it has to
        // wait long enough for a wrong reaction to appear.
        settle(300);
        EXPECT_EQ(model->watchers(), before);
        // A second message is built because `<<` appends an argument: the first one already
        // carries true, and reusing it would send two values.
        auto wakeUp = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep");
        wakeUp << false;
        ASSERT_TRUE(logind.send(wakeUp));
        EXPECT_TRUE(waitUntil([&] { return model->watchers() != before && model->watchers().size() == 1; }));
        EXPECT_TRUE(before.begin()->second->isCancelled());
        idle();
        // The model ends while the bus is still running, so its listener is not left reacting to a
        // connection that closes underneath it.
        model.reset();
    }
    QDBusConnection::disconnectFromBus("fake-logind");
    bus.terminate();
    ASSERT_TRUE(bus.waitForFinished(30000));
}

TEST_F(TickTest, WithoutABusTheWakeListenerStaysQuiet) {
    // No bus exists at this path. Constructing the listener must still succeed and report that it
    // is not listening, so that a system without a bus can run the model.
    LogindWake wake("unix:path=/nonexistent/brevant-test-bus");
    EXPECT_FALSE(wake.isListening());
}

// ---- Automatic AI work: when it may start ----

struct AutomaticFixture : ModelFixture {
    // Set by startWithMail, because the id exists once the account is made; reading it earlier
    // gives no account of the model.
    UUID accountID;
    FakeAITool tool;

    // The stand-in answers the budget's plan read at once (10 % used: the
    // tokens alone decide the level).
    AutomaticFixture() { tool.scenario("codex", {{"appServer", codexPlanReply()}}); }

    // Prepares a workspace in which automatic AI could run, then starts the model on it. The
    // adjust function runs after the defaults and before the state is written, so a test can
    // override a default and the model sees the result from its first moment.
    AppModel& startWithMail(std::function<void(WorkspaceState&)> adjust = {}) {
        WorkspaceState state;
        state.accounts = {account("me@example.com")};
        accountID = state.accounts[0].id;
        // The monitoring interval counts from this time, so pending mail has to wait by default.
        // Tests that are about another guard reset the value, to keep the interval from hiding
        // what they check.
        state.lastMonitor = time->now();
        state.preferences.executablePath = tool.path("codex");
        if (adjust) adjust(state);
        writeState(personal(), state);
        {
            // The block closes this database before the model opens the same workspace. m-2 is the
            // newer message, 30 seconds old against 60 for m-1, and its sender has no score.
            MailDatabase database(personal());
            database.upsert({message("m-1", "dana@example.org", time->now().adding(-60)),
                             message("m-2", "noreply@shop.example", time->now().adding(-30))});
        }
        return start();
    }
};

using AutomaticTest = AutomaticFixture;

TEST_F(AutomaticTest, PendingMailWaitsForTheIntervalUnlessAnImportantSenderWrote) {
    auto& model = startWithMail([](WorkspaceState& state) {
        // Two minutes is below the smallest interval the model accepts, so the checks further down
        // expect 5 minutes, or 300 seconds.
        state.preferences.intervalMinutes = 2;
        state.senderScores = std::map<std::string, std::int64_t>{{"dana@example.org", 2}};
    });
    AppModelTestAccess::arrive(model, accountID, {"m-2"});
    model.runAutomaticAI();
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"m-2"});
    EXPECT_FALSE(model.backgroundStatus());
    // Someone who scores above 1 is read at once.
    AppModelTestAccess::arrive(model, accountID, {"m-2", "m-1"});
    model.runAutomaticAI();
    // Taken by the reading.
    EXPECT_TRUE(model.pendingAI().empty());
    idle();
    // The reading has to finish before the next part, since running work would hold back
    // runAutomaticAI for a reason other than the interval.
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    // With the switch off, the interval (at least 5 minutes) holds.
    model.updateState(Aspect::preferences, [](WorkspaceState& s) { s.preferences.briefImportant = false; });
    AppModelTestAccess::arrive(model, accountID, {"m-1"});
    // Virtual time has stood still since the reading, so this makes 299 seconds, one short of the
    // interval. The single second added below reaches 300 and the mail is taken: the bound itself
    // counts as elapsed.
    time->advance(4 * 60 + 59);
    model.runAutomaticAI();
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"m-1"});
    time->advance(1);
    model.runAutomaticAI();
    EXPECT_TRUE(model.pendingAI().empty());
}

TEST_F(AutomaticTest, NothingStartsWhileOtherWorkRuns) {
    // Without a last monitoring time the interval holds nothing back, so the refusals below can be
    // put down to the work that is running.
    auto& model = startWithMail([](WorkspaceState& state) { state.lastMonitor.reset(); });
    AppModelTestAccess::arrive(model, accountID, {"m-1"});
    // The work waits on this until it is fired, which keeps the model busy for as long as the test
    // needs. The coroutine shares ownership of it.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    model.run("Syncing", [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    model.runAutomaticAI();
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"m-1"});
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    auto live = ModelTask::make();
    // A live sync blocks automatic work on its own, even when the model is not busy with a named
    // task.
    AppModelTestAccess::setLiveSync(model, live);
    model.runAutomaticAI();
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"m-1"});
    AppModelTestAccess::setLiveSync(model, nullptr);
    // Nothing but the live sync has changed since the last refusal, so the mail being taken now
    // shows that the mail was ready throughout.
    model.runAutomaticAI();
    EXPECT_TRUE(model.pendingAI().empty());
}

// With an attempt at time t, t + 3600 seconds is still too early and t + 3601 starts the next one:
// more than an hour has to pass. A briefing dated today then blocks further attempts however long
// ago the last one was.
TEST_F(AutomaticTest, BriefingIsAttemptedAtMostHourlyAndNotWhenOneIsDatedToday) {
    auto& model = startWithMail([](WorkspaceState& state) { state.preferences.backgroundAI = true; });
    model.runAutomaticAI();
    EXPECT_EQ(model.lastAutoBriefing(), time->now());
    // The attempt is recorded when it starts, while its task may still be running. Waiting here
    // keeps that task from being the reason why the next call does nothing.
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    auto first = *model.lastAutoBriefing();
    time->advance(3600);
    model.runAutomaticAI();
    EXPECT_EQ(model.lastAutoBriefing(), first);
    time->advance(1);
    model.runAutomaticAI();
    EXPECT_EQ(model.lastAutoBriefing(), time->now());
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    model.updateState(Aspect::briefing,
                      [&](WorkspaceState& s) { s.briefing = ProfileSummary("Today", {}, *time); });
    // Two hours is well past the hourly limit, which leaves the briefing dated today as the guard
    // under test.
    time->advance(7200);
    auto before = model.lastAutoBriefing();
    model.runAutomaticAI();
    EXPECT_EQ(model.lastAutoBriefing(), before);
}

TEST_F(AutomaticTest, ContactsStayAfterAReadingThatRefreshesTopProfiles) {
    auto& model = startWithMail([](WorkspaceState& state) {
        state.preferences.backgroundAI = true;
        state.senderScores = std::map<std::string, std::int64_t>{{"dana@example.org", 2}};
    });
    // The contact list is built from the two stored messages and must be complete first, since the
    // reading uses the list the model already holds.
    ASSERT_TRUE(waitUntil([&] { return model.contacts().people.size() == 2; }));
    // Read at once (an important sender), with the profiles of the top
    // contacts refreshed from the list the model already has.
    AppModelTestAccess::arrive(model, accountID, {"m-1"});
    model.runAutomaticAI();
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    idle();
    auto people = model.contacts().people;
    ASSERT_EQ(people.size(), 2u);
    // The order agrees with the newest message first, 30 seconds before 60, and not with the
    // sender scores, where dana has 2.
    EXPECT_EQ(people[0].email, "noreply@shop.example");
    EXPECT_EQ(people[1].email, "dana@example.org");
}

// Either condition is enough. The first call has neither and records no attempt; a past briefing,
// here two days old, then allows one although background AI was not switched on.
TEST_F(AutomaticTest, BriefingNeedsBackgroundAIOrAnEarlierBriefing) {
    auto& model = startWithMail();
    model.runAutomaticAI();
    EXPECT_FALSE(model.lastAutoBriefing());
    model.updateState(Aspect::briefing, [&](WorkspaceState& s) {
        ProfileSummary old("Old", {}, *time);
        old.date = time->now().adding(-2 * 86400);
        s.pastBriefings = std::vector<ProfileSummary>{old};
    });
    model.runAutomaticAI();
    EXPECT_TRUE(model.lastAutoBriefing());
}

} // namespace

namespace {

// Two guards are lifted in turn: first the tool's path leads nowhere, then the path is right but
// today's usage is too high. The mail stays pending until both are out of the way.
TEST_F(AutomaticTest, NothingStartsWithoutTheToolOrOutsideTheNormalBudget) {
    auto& model = startWithMail([](WorkspaceState& state) {
        state.lastMonitor.reset();
        state.preferences.executablePath = "/nonexistent/codex";
    });
    AppModelTestAccess::arrive(model, accountID, {"m-1"});
    model.runAutomaticAI();
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"m-1"});
    // Both values change in a single update, so there is no moment at which the tool is found
    // while the budget is still normal.
    model.updateState(Aspect::preferences | Aspect::usage, [&](WorkspaceState& s) {
        s.preferences.executablePath = tool.path("codex");
        AIUsage near;
        near.date = time->now();
        near.inputTokens = 4'000'000;
        s.usage = std::vector<AIUsage>{near};
    });
    model.runAutomaticAI();
    EXPECT_EQ(model.pendingAI(), std::vector<std::string>{"m-1"});
    model.updateState(Aspect::usage, [](WorkspaceState& s) { s.usage.reset(); });
    model.runAutomaticAI();
    EXPECT_TRUE(model.pendingAI().empty());
}

// The gate finds the pending mail through the list's positions once they are
// made on a worker, and by a pass over the list before: in list order, mail
// gone meanwhile left out, either way.
TEST_F(AutomaticTest, PendingMailIsFoundInListOrderBeforeAndAfterThePositionsAreMade) {
    auto& model = startWithMail();
    std::vector<MailMessage> list;
    // m-c stands in the list twice, at positions 2 and 4, so a lookup that keeps one position per
    // id would be caught.
    for (std::string id : {"m-a", "m-b", "m-c", "m-d", "m-c"})
        list.push_back(message(id, "dana@example.org", time->now()));
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::size_t> positions;
    };
    // Answers follow the list's order and not the order asked: m-d and m-a give 0 and 3. Asking
    // for m-c twice still gives each of its two positions once, and unknown ids such as gone and
    // m-e add nothing.
    const std::vector<Case> cases = {
        {{}, {}},
        {{"m-d", "m-a"}, {0, 3}},
        {{"gone"}, {}},
        {{"m-c", "m-c", "gone", "m-b"}, {1, 2, 4}},
        {{"m-e", "m-d", "m-c", "m-b", "m-a"}, {0, 1, 2, 3, 4}},
    };
    AppModelTestAccess::replaceMessages(model, list);
    // This has to hold before the first loop, or that loop would use the finished positions and
    // the pass over the list would go untested.
    ASSERT_FALSE(AppModelTestAccess::positionsReady(model));
    for (const auto& each : cases)
        EXPECT_EQ(AppModelTestAccess::listedPositions(model, each.ids), each.positions) << "by a pass";
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::positionsReady(model); }));
    for (const auto& each : cases)
        EXPECT_EQ(AppModelTestAccess::listedPositions(model, each.ids), each.positions) << "by positions";
    // A new list: its own positions, never the old ones.
    list.erase(list.begin());
    AppModelTestAccess::replaceMessages(model, list);
    EXPECT_FALSE(AppModelTestAccess::positionsReady(model));
    // Without m-a the list is m-b, m-c, m-d, m-c, so m-d has moved from 3 to 2. Positions kept
    // from the old list would have given 0 and 3.
    EXPECT_EQ(AppModelTestAccess::listedPositions(model, {"m-d", "m-a"}), std::vector<std::size_t>{2});
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::positionsReady(model); }));
    EXPECT_EQ(AppModelTestAccess::listedPositions(model, {"m-d", "m-a"}), std::vector<std::size_t>{2});
}

// A list with mail merged in gets its positions from the earlier list's,
// exactly as making them anew gives them; any other list gets none that way.
TEST_F(AutomaticTest, PositionsOfAMergedListAreThoseOfTheListMadeAnew) {
    std::vector<MailMessage> base;
    for (std::string id : {"m-c", "m-a", "m-e", "m-a"})
        base.push_back(message(id, "dana@example.org", time->now()));
    auto before = std::make_shared<const MessageList>(base);
    // The entries are shared pointers to messages, so a list made from another list's entries
    // holds the same message objects. The merge depends on that identity, as the "read again" case
    // below shows.
    auto listWith = [&](std::vector<MessageList::Entry> entries) {
        return std::make_shared<const MessageList>(MessageList(std::move(entries)));
    };
    struct Merge {
        const char* name;
        // Each new message's position in the merged list, in order.
        std::vector<std::pair<std::size_t, std::string>> inserted;
    };
    // Positions refer to the finished list and rise, so they can be applied one after another. For
    // the namesakes, m-c m-a m-e m-a becomes m-a m-c m-a m-a m-e m-a, with new entries at 0 and 3.
    const std::vector<Merge> merges = {
        {"nothing merged", {}},
        {"newest first", {{0, "m-z"}}},
        {"in between and at the end", {{2, "m-b"}, {5, "m-0"}}},
        {"ids listed already, before and between their namesakes", {{0, "m-a"}, {3, "m-a"}}},
        {"a run of new mail", {{1, "m-f"}, {2, "m-0"}, {3, "m-d"}}},
    };
    for (const auto& merge : merges) {
        auto entries = before->entries();
        for (const auto& [position, id] : merge.inserted)
            entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(position),
                           std::make_shared<const MailMessage>(message(id, "erin@example.org", time->now())));
        auto after = listWith(std::move(entries));
        auto merged = AppModelTestAccess::mergedPositions(before, after);
        ASSERT_TRUE(merged) << merge.name;
        // Positions made from scratch serve as the reference, so the shortcut may differ from them
        // in speed but not in result.
        EXPECT_EQ(*merged, AppModelTestAccess::madePositions(after)) << merge.name;
    }

    auto dropped = before->entries();
    dropped.erase(dropped.begin() + 2);
    auto swapped = before->entries();
    std::swap(swapped[0], swapped[1]);
    // These lists are not the earlier one with mail added. "Read again" has equal messages in the
    // same order, but as new objects, and is refused as well. Without a result the positions have
    // to be made anew.
    const std::vector<std::pair<const char*, std::shared_ptr<const MessageList>>> others = {
        {"one dropped", listWith(dropped)},
        {"reordered", listWith(swapped)},
        {"read again", std::make_shared<const MessageList>(base)},
        {"empty", listWith({})},
    };
    for (const auto& [name, after] : others)
        EXPECT_FALSE(AppModelTestAccess::mergedPositions(before, after)) << name;
}

} // namespace
