// Start-up and workspace loading against real workspace folders.

#include "ModelTestSupport.h"

#include "DemoData.h"

#include <QDir>

using namespace brevant;
using namespace brevant::testing;

namespace {

using LoadTest = ModelFixture;

// ---- The data root ----

struct RootCase {
    const char* name;
    // Starts with the program's name, as a command line does. {F} is replaced by the fixture's
    // folder before the model sees it.
    QStringList arguments;
    // Picks the folder name under the data home when no flag gives a path: the identifier ending
    // in .development leads to Brevant Development.
    const char* identifier;
    // Relative to the fixture's folder; "<cwd>" stands for the current directory.
    std::string expected;
};

TEST_F(LoadTest, DataRootFollowsTheFirstDataDirFlagOrTheDataHome) {
    // The rules on show: a flag without a value counts as no flag, the first of two flags wins,
    // and a relative path is taken from the current directory.
    std::vector<RootCase> cases = {
        {"no flag", {"brevant"}, "org.brevant.Brevant", "home/Brevant"},
        {"flag with a path", {"brevant", "--data-dir", "{F}/chosen"}, "org.brevant.Brevant", "chosen"},
        {"flag last", {"brevant", "--demo", "--data-dir"}, "org.brevant.Brevant", "home/Brevant"},
        {"flag twice",
         {"brevant", "--data-dir", "{F}/first", "--data-dir", "{F}/second"},
         "org.brevant.Brevant",
         "first"},
        {"development build", {"brevant"}, "org.brevant.Brevant.development", "home/Brevant Development"},
        {"relative path",
         {"brevant", "--data-dir", "relative-root"},
         "org.brevant.Brevant",
         "<cwd>/relative-root"},
    };
    auto base = QString::fromStdString(folder.path().string());
    auto cwd = std::filesystem::current_path();
    // The relative case creates its folder under the current directory. Moving here first keeps
    // that folder inside the fixture instead of wherever the tests were started.
    std::filesystem::current_path(folder.path());
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto env = environment();
        QStringList arguments;
        // The loop takes each argument by value, because replace changes the string in place and
        // the table should stay as written.
        for (auto argument : c.arguments)
            arguments << argument.replace("{F}", base);
        env.arguments = arguments;
        env.appIdentifier = c.identifier;
        auto made = std::make_unique<AppModel>(env);
        // After the swap the previous model sits in made and lives until the end of this pass.
        std::swap(model, made);
        idle();
        // The six characters of "<cwd>/" are cut off, so "<cwd>/relative-root" leaves
        // "relative-root". With the slash kept, the rest would be an absolute path and would
        // replace the current directory when joined.
        std::filesystem::path expected = c.expected.starts_with("<cwd>")
                                             ? std::filesystem::current_path() / c.expected.substr(6)
                                             : folder.path() / c.expected;
        EXPECT_EQ(model->root(), expected);
        // Opening the workspace made its folder, with the knowledge base in it.
        EXPECT_TRUE(std::filesystem::exists(
            expected / (c.arguments.contains("--demo") ? "Sample" : "Personal") / "knowledge.sqlite"));
        EXPECT_EQ(model->error(), std::nullopt);
    }
    // The current directory belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    std::filesystem::current_path(cwd);
}

TEST_F(LoadTest, StartUpRemovesRunFoldersACrashedRunLeftBehind) {
    auto stale = runFolders() / "brevant-ai-6F1C2D4E-0000-4000-8000-000000000001";
    writeFile(stale / "mcp.json", R"({"mcpServers":{}})");
    // A neighbour without the brevant-ai- prefix. Start-up must leave such folders alone, even
    // though they lie in the same place.
    auto other = runFolders() / "other-program";
    writeFile(other / "file.txt", "kept");
    start();
    // The removal may still be going on when start() returns, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return !std::filesystem::exists(stale); }));
    EXPECT_EQ(readFile(other / "file.txt"), "kept");
}

TEST_F(LoadTest, EmptySampleFolderIsFilledOnceAndReusedOnTheNextStart) {
    auto& first = start({"--demo"});
    ASSERT_TRUE(first.isDemo());
    EXPECT_EQ(first.messages().size(), DemoData::messages().size());
    EXPECT_FALSE(first.state().watches.empty());
    EXPECT_TRUE(std::filesystem::exists(sample() / "workspace.json"));
    // Held as a value, so it can be compared after the second start.
    auto firstIDs = first.state().watches.front().id;

    // A change to the sample is kept, and nothing is made again on the next start.
    first.updateState(Aspect::chat,
                      [](WorkspaceState& state) { state.chat.emplace_back("assistant", "Kept"); });
    first.save();
    // save() does not wait for the file to be written. Without idle() the second start might read
    // the workspace before the new entry is in it.
    idle();
    auto& second = start({"--demo"});
    EXPECT_TRUE(second.isDemo());
    EXPECT_EQ(second.state().watches.front().id, firstIDs);
    ASSERT_FALSE(second.state().chat.empty());
    EXPECT_EQ(second.state().chat.back().text, "Kept");
    // An unchanged count shows that the sample mail was not added a second time.
    EXPECT_EQ(second.messages().size(), DemoData::messages().size());
    EXPECT_EQ(second.ownAddresses(), std::set<std::string>{std::string(DemoData::ownAddress)});
}

TEST_F(LoadTest, UnansweredLastQuestionGainsTheInterruptedAnswerAtOnce) {
    WorkspaceState state;
    state.chat.emplace_back("user", "What did Dana send?");
    writeState(personal(), state);
    auto& model = start();
    // Nothing is awaited after start(), so the answer has to be part of loading and not of some
    // later work.
    ASSERT_EQ(model.state().chat.size(), 2u);
    const auto& added = model.state().chat.back();
    EXPECT_EQ(added.role, "assistant");
    EXPECT_EQ(added.text, "The previous request was interrupted when Brevant closed. You can ask again.");
    EXPECT_TRUE(added.failed);
    EXPECT_TRUE(added.sources.empty());
    EXPECT_FALSE(added.draft);
    // The answer carries the time of this start, since the moment of the interruption is not
    // known.
    EXPECT_EQ(added.date, time->now());
    // The answer is on disk as well, so the next start finds an answered question and has nothing
    // to add.
    EXPECT_EQ(savedState(personal()).chat, model.state().chat);
}

TEST_F(LoadTest, AnsweredLastQuestionLeavesTheFileAlone) {
    WorkspaceState state;
    state.chat.emplace_back("user", "Question");
    state.chat.emplace_back("assistant", "Answer");
    writeState(personal(), state);
    auto before = readFile(personal() / "workspace.json");
    auto& model = start();
    EXPECT_EQ(model.state().chat.size(), 2u);
    // Compares the raw text and not the parsed state, so even a rewrite with equal content in
    // another form would show.
    EXPECT_EQ(readFile(personal() / "workspace.json"), before);
}

TEST_F(LoadTest, UnreadableWorkspaceFileGivesTheSentenceAndStaysAsItWas) {
    writeFile(personal() / "workspace.json", "{\"accounts\": [ not json");
    auto before = readFile(personal() / "workspace.json");
    auto& model = start();
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->starts_with("Your workspace could not be opened: ")) << *model.error();
    // Something has to follow the fixed words, so that the user also gets a reason.
    EXPECT_GT(model.error()->size(), std::string("Your workspace could not be opened: ").size());
    EXPECT_EQ(readFile(personal() / "workspace.json"), before);
    // The missing database marks that no workspace is open. A save in this state must write
    // nothing, or the empty state in memory would replace a file the user may still be able to
    // repair.
    EXPECT_EQ(model.database(), nullptr);
    // Nothing is saved over it either.
    model.save();
    idle();
    EXPECT_EQ(readFile(personal() / "workspace.json"), before);
}

TEST_F(LoadTest, FailedSwitchLeavesThePreviousWorkspaceFullyInPlace) {
    auto& model = start({"--demo"});
    // What the model shows is noted before the failed switch, to be compared piece by piece
    // afterwards.
    auto database = model.database();
    auto generation = model.generation();
    auto messages = model.messages();
    auto state = model.state();
    // Valid JSON, but a list where the workspace is an object. The load therefore fails at a later
    // point than it does with broken text.
    writeFile(personal() / "workspace.json", "[]");
    model.load(false);
    idle();
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->starts_with("Your workspace could not be opened: "));
    EXPECT_TRUE(model.isDemo());
    EXPECT_EQ(model.database(), database);
    // The generation stays as well, so a load that failed does not look like a switch of
    // workspace.
    EXPECT_EQ(model.generation(), generation);
    EXPECT_EQ(model.messages(), messages);
    EXPECT_EQ(model.state(), state);
}

TEST_F(LoadTest, LoadWhileForegroundOperationRunsChangesNothing) {
    auto& model = start();
    model.setError("Earlier error");
    auto stopped = std::make_shared<bool>(false);
    model.run("Syncing your knowledge base", [](TaskHandle task) -> QCoro::Task<void> {
        // Tied to the task's stop token and never fired, so the operation lasts until cancel()
        // ends it.
        Wakeup wakeup(task->stopToken());
        co_await wakeup.wait();
    });
    // Set again because starting the operation may have taken the first one down. The check below
    // needs an error in place that a load could have cleared.
    model.setError("Earlier error");
    auto generation = model.generation();
    model.load(true);
    // The load is turned away at once and does not wait for its turn.
    EXPECT_FALSE(model.isLoading());
    settle();
    EXPECT_FALSE(model.isDemo());
    EXPECT_EQ(model.generation(), generation);
    EXPECT_EQ(model.error(), "Earlier error");
    // Not even the sample's folder has been made, so the refusal comes before any work on disk.
    EXPECT_FALSE(std::filesystem::exists(sample()));
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    // The request is not remembered either: when the operation ends, the workspace is still the
    // same.
    EXPECT_FALSE(model.isDemo());
}

TEST_F(LoadTest, LoadAskedBeforeAnOperationStartsPublishesAfterItEnds) {
    auto& model = start();
    // The order is the reverse of the test above. This load is accepted because nothing runs yet,
    // and the operation starts while it is under way.
    model.load(true);
    // An empty stop token never asks for a stop, so only fire() lets the operation end.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    model.run("Checking", [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    // Time in which the load could have published, had it not waited for the operation.
    settle(200);
    // The operation ends on the workspace it started on.
    EXPECT_FALSE(model.isDemo());
    EXPECT_TRUE(model.busy());
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    EXPECT_FALSE(model.busy());
    EXPECT_FALSE(model.activeTask());
}

TEST_F(LoadTest, SwitchingStopsLiveSyncChatAndBackgroundBeforePublishing) {
    WorkspaceState state;
    state.accounts = {account("me@example.com"), account("other@example.com")};
    writeState(personal(), state);
    auto& model = start();
    EXPECT_EQ(model.watchers().size(), 2u);
    // A copy of the map, so the watchers can still be asked for their state after the model has
    // let go of them.
    auto watchers = model.watchers();
    auto chat = ModelTask::make();
    auto live = ModelTask::make();
    // Plain tasks stand in for a running chat and a running sync. The switch only has to cancel
    // and forget them, so no real work is needed behind them.
    AppModelTestAccess::setChatTask(model, chat);
    AppModelTestAccess::setLiveSync(model, live);
    AppModelTestAccess::arrive(model, state.accounts[0].id, {"a", "b"});
    auto backgroundEnded = std::make_shared<bool>(false);
    model.runBackground("Reading new mail", [backgroundEnded](TaskHandle task) -> QCoro::Task<void> {
        Wakeup wakeup(task->stopToken());
        try {
            co_await wakeup.wait();
        } catch (const Cancelled&) {
            *backgroundEnded = true;
            // An ordinary error in place of Cancelled is the awkward end for stopped work: from an
            // operation still in force it would be shown. The model has to ignore it because the
            // work was stopped, not because of its type.
            throw BrevantError("The run failed after it was stopped.");
        }
    });
    ASSERT_TRUE(model.backgroundTask());
    // Keeps the task within reach, since the model drops its own handle during the switch.
    auto background = model.backgroundTask();

    bool stoppedFirst = false;
    // Looks at the three tasks from inside the model's signal, once the sample is in place. Work
    // not yet cancelled at that moment could still put results from the old workspace into the new
    // one.
    QObject::connect(&model, &AppModel::changed, [&](Aspects) {
        if (model.isDemo() && !stoppedFirst)
            stoppedFirst = chat->isCancelled() && live->isCancelled() && background->isCancelled();
    });
    model.load(true);
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    EXPECT_TRUE(waitUntil([&] { return stoppedFirst; }));
    EXPECT_TRUE(chat->isCancelled());
    EXPECT_TRUE(live->isCancelled());
    EXPECT_TRUE(background->isCancelled());
    for (const auto& [id, watcher] : watchers)
        EXPECT_TRUE(watcher->isCancelled());
    EXPECT_TRUE(model.watchers().empty());
    EXPECT_TRUE(model.arrived().empty());
    EXPECT_TRUE(model.pendingAI().empty());
    EXPECT_FALSE(model.chatTask());
    EXPECT_FALSE(model.liveSync());
    EXPECT_FALSE(model.backgroundTask());
    EXPECT_FALSE(model.backgroundStatus());
    EXPECT_FALSE(model.asking());
    // The stopped operation unwinds in its own time, so its end is waited for apart from the
    // switch.
    EXPECT_TRUE(waitUntil([&] { return *backgroundEnded; }));
    // Gives the late failure time to arrive; checking the error at once would prove little.
    settle();
    // The stopped background work's failure never shows.
    EXPECT_EQ(model.error(), std::nullopt);
}

TEST_F(LoadTest, FirstRunSheetOnlyForAFreshUserWorkspace) {
    EXPECT_TRUE(start().showOnboarding());
    defaults->setValue("onboardingComplete", true);
    EXPECT_FALSE(start().showOnboarding());
    // Put back to false so that the two cases below depend on the sample and on the account, not
    // on this flag.
    defaults->setValue("onboardingComplete", false);
    EXPECT_FALSE(start({"--demo"}).showOnboarding());
    WorkspaceState withAccount;
    withAccount.accounts = {account("me@example.com")};
    writeState(personal(), withAccount);
    EXPECT_FALSE(start().showOnboarding());
}

TEST_F(LoadTest, LoadRollsYesterdaysBriefingOverAndSaves) {
    WorkspaceState state;
    ProfileSummary briefing("Yesterday", {}, *time);
    // 86'400 seconds before the clock is one day back, which makes this a briefing of the day
    // before.
    briefing.date = time->now().adding(-86400);
    state.briefing = briefing;
    writeState(personal(), state);
    auto& model = start();
    EXPECT_FALSE(model.state().briefing);
    ASSERT_TRUE(model.state().pastBriefings);
    EXPECT_EQ(model.state().pastBriefings->size(), 1u);
    // The move is saved during the load, so the file and the model agree without a save from the
    // test.
    EXPECT_EQ(savedState(personal()).pastBriefings, model.state().pastBriefings);
}

// ---- Derived values and bookkeeping ----

TEST_F(LoadTest, OwnAddressesAreLowerCasedAndIncludeDisabledAccounts) {
    WorkspaceState state;
    // The second argument switches the account off. Its address still counts as the user's own.
    state.accounts = {account("Me@Example.COM"), account("Old@Example.com", false)};
    MailAccount hosted = account("first@veltro.example");
    hosted.addresses = std::vector<VeltroAddress>{{"1", "One@Veltro.example", std::nullopt},
                                                  {"2", "two@veltro.example", std::nullopt}};
    state.accounts.push_back(hosted);
    state.accounts[0].lastSync = Date(100);
    state.accounts[1].lastSync = Date(300);
    writeState(personal(), state);
    auto& model = start();
    EXPECT_EQ(model.ownAddresses(), (std::set<std::string>{"me@example.com", "old@example.com",
                                                           "one@veltro.example", "two@veltro.example"}));
    // The latest time of all accounts counts, here 300 from the disabled one over 100 from the
    // enabled one.
    EXPECT_EQ(model.lastSync(), Date(300));
}

BriefingItem item(BriefingItem::Kind kind, std::string title, bool done, std::vector<Source> sources = {}) {
    BriefingItem made(kind, std::move(title), "Detail", std::nullopt, std::nullopt, std::move(sources));
    made.done = done;
    return made;
}

TEST_F(LoadTest, CompletedLogKeepsTheLatest200) {
    auto& model = start();
    std::vector<BriefingItem> log;
    for (int i = 0; i < 199; ++i)
        log.push_back(item(BriefingItem::Kind::update, "Old " + std::to_string(i), true));
    ProfileSummary briefing("Today", {}, *time);
    // Three of the four items are done. B is not, so it must stay out of the log.
    briefing.items = std::vector<BriefingItem>{
        item(BriefingItem::Kind::action, "A", true), item(BriefingItem::Kind::update, "B", false),
        item(BriefingItem::Kind::deadline, "C", true), item(BriefingItem::Kind::update, "D", true)};
    // An item already logged moves to the end in its latest form.
    log[5] = (*briefing.items)[0];
    model.updateState(Aspect::briefing, [&](WorkspaceState& state) {
        state.briefing = briefing;
        state.completedBriefing = log;
    });
    model.logCompleted();
    const auto& result = *model.state().completedBriefing;
    // The log starts with 199 entries, one of them A in place of Old 5. A moves to the end and C
    // and D join it, which makes 201. The limit of 200 then drops the oldest, Old 0, so the log
    // begins with Old 1.
    ASSERT_EQ(result.size(), 200u);
    EXPECT_EQ(result.front().title, "Old 1");
    EXPECT_EQ(result[200 - 3].title, "A");
    EXPECT_EQ(result[200 - 2].title, "C");
    EXPECT_EQ(result.back().title, "D");
}

TEST_F(LoadTest, ReconcileClosesAnsweredWorkButNeverDeadlinesOrSentDrafts) {
    WorkspaceState state;
    MailAccount me = account("me@example.com");
    // The sent message below has this mailbox name in its id, after the account's id.
    me.sentMailbox = "Sent";
    state.accounts = {me};
    writeState(personal(), state);
    {
        // The user's answer lies in the Sent mailbox.
        MailDatabase database(personal());
        database.upsert(
            {message("in-1", "dana@example.org", Date(1000)),
             message(me.id.string() + "/Sent/4/1", "me@example.com", Date(2000), "Dana <DANA@example.org>"),
             message("in-2", "lee@example.org", Date(1500))});
    }
    auto& model = start();
    ASSERT_EQ(model.messages().size(), 3u);
    Source answered("in-1", 1, "Subject", "dana@example.org");
    Source open("in-2", 2, "Subject", "lee@example.org");
    ProfileSummary briefing("Today", {}, *time);
    briefing.items =
        std::vector<BriefingItem>{item(BriefingItem::Kind::action, "Reply to Dana", false, {answered}),
                                  item(BriefingItem::Kind::deadline, "Dana's deadline", false, {answered}),
                                  item(BriefingItem::Kind::action, "Reply to Lee", false, {open})};
    ChatEntry draftAnswered("assistant", "Draft", {answered});
    ChatEntry draftSent("assistant", "Sent", {answered});
    // The receipt marks this reply as sent. It has the same answered source as the draft before
    // it, so the receipt alone decides that it stays.
    draftSent.sendReceipt = SendReceipt{Date(2100), "me@example.com"};
    ChatEntry draftOpen("assistant", "Open", {open});
    model.updateState(Aspect::briefing, [&](WorkspaceState& state) {
        state.briefing = briefing;
        state.replies = std::vector<ChatEntry>{draftAnswered, draftSent, draftOpen};
    });
    auto done = model.reconcile();
    ASSERT_TRUE(waitUntil([&] { return done.isReady(); }));
    const auto& items = *model.state().briefing->items;
    // Only the open action with an answered source is closed. The deadline has the same source and
    // stays open, since a reply does not mean that the deadline is met.
    EXPECT_TRUE(items[0].done);
    EXPECT_FALSE(items[1].done);
    EXPECT_FALSE(items[2].done);
    ASSERT_TRUE(model.state().completedBriefing);
    // The item closed here also enters the completed log, so work finished by a reply is recorded
    // there too.
    EXPECT_EQ(model.state().completedBriefing->size(), 1u);
    ASSERT_TRUE(model.state().replies);
    std::vector<std::string> left;
    for (const auto& reply : *model.state().replies)
        left.push_back(reply.text);
    // The answered draft is gone, and the others keep their order.
    EXPECT_EQ(left, (std::vector<std::string>{"Sent", "Open"}));
    idle();
    EXPECT_EQ(savedState(personal()).replies, model.state().replies);
}

TEST_F(LoadTest, InvalidateSummariesForgetsWhatCameFromMail) {
    auto& model = start({"--demo"});
    ASSERT_TRUE(model.state().briefing);
    model.invalidateSummaries();
    const auto& state = model.state();
    EXPECT_FALSE(state.briefing);
    EXPECT_TRUE(state.profiles.empty());
    EXPECT_TRUE(state.insights.empty());
    EXPECT_FALSE(state.completedBriefing);
    EXPECT_FALSE(state.pastBriefings);
    EXPECT_FALSE(state.briefedMessages);
    // The watches themselves are the user's and stay. Only the results drawn from mail are
    // cleared.
    for (const auto& watch : state.watches) {
        EXPECT_FALSE(watch.lastResult);
        EXPECT_FALSE(watch.lastRun);
        EXPECT_FALSE(watch.lastSources);
    }
}

TEST_F(LoadTest, SavesAreWrittenInOrderAndTheLatestWins) {
    auto& model = start();
    for (int i = 0; i < 20; ++i) {
        model.updateState(Aspect::chat, [&](WorkspaceState& state) {
            state.chat.emplace_back("assistant", std::to_string(i));
        });
        // Saves are asked for without waiting in between, so up to twenty of them can be under way
        // at once.
        model.save();
    }
    idle();
    auto saved = savedState(personal());
    ASSERT_EQ(saved.chat.size(), 20u);
    // If an older save were written last, the file would end with a smaller number and hold fewer
    // than 20 entries.
    EXPECT_EQ(saved.chat.back().text, "19");
    // Only the owner may read or write the file. The mask leaves the permission bits and drops
    // special ones such as the sticky bit.
    EXPECT_EQ(std::filesystem::status(personal() / "workspace.json").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(LoadTest, FailedSaveShowsTheSentenceAndKeepsTheState) {
    auto& model = start();
    // A folder where the file should be makes the atomic replace fail.
    std::filesystem::remove(personal() / "workspace.json");
    // The inner folder keeps the outer one from being empty, so the finished file cannot take its
    // place.
    std::filesystem::create_directories(personal() / "workspace.json" / "blocker");
    model.updateState(Aspect::chat,
                      [](WorkspaceState& state) { state.chat.emplace_back("assistant", "Kept"); });
    model.save();
    idle();
    ASSERT_TRUE(model.error());
    EXPECT_TRUE(model.error()->starts_with("Changes could not be saved: ")) << *model.error();
    // A failed save takes nothing back in memory, so a later save can still write the change.
    EXPECT_EQ(model.state().chat.back().text, "Kept");
    // The sentence names the workspace's file, not the temporary one the
    // writing went through.
    const std::string expected = "Changes could not be saved: The workspace file " +
                                 (personal() / "workspace.json").string() + " could not be written (";
    EXPECT_TRUE(model.error()->starts_with(expected)) << *model.error();
    EXPECT_EQ(model.error()->find("brevant-tmp"), std::string::npos) << *model.error();
    // The next save that succeeds takes it down.
    std::filesystem::remove_all(personal() / "workspace.json");
    model.save();
    idle();
    // The error goes away without any action by the user, because the save that works proves it
    // out of date.
    EXPECT_FALSE(model.error()) << *model.error();
    EXPECT_EQ(savedState(personal()).chat.back().text, "Kept");
    // Another sentence shown since stays.
    std::filesystem::remove(personal() / "workspace.json");
    std::filesystem::create_directories(personal() / "workspace.json" / "blocker");
    model.save();
    idle();
    // This takes the place of the save's own sentence. A later save that works may only take down
    // a sentence about saving, or it would hide a problem it did not solve.
    model.setError("Something else went wrong.");
    std::filesystem::remove_all(personal() / "workspace.json");
    model.save();
    idle();
    EXPECT_EQ(model.error(), "Something else went wrong.");
}

} // namespace
