// The AI budget gate against the stand-in AI tool: levels, the limit
// sentence, the Codex plan's pause and refresh interval, and usage records.

#include "ModelTestSupport.h"

#include "FakeAITool.h"

#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

// Couples the model fixture with a fake command line tool. A test scripts the tool's answers,
// starts a model on a written workspace, and counts the tool's runs through records() to see
// whether a request got as far as the tool.
struct BudgetTest : ModelFixture {
    FakeAITool tool;

    // The state goes to disk before the model is built, so the model meets it as it would at a
    // real start. The Codex path is set before adjust runs, which lets the Claude cases replace
    // it. A second call in the same test destroys the first model, so a reference from the earlier
    // call must not be used afterwards.
    AppModel& startWith(std::function<void(WorkspaceState&)> adjust) {
        WorkspaceState state;
        state.preferences.executablePath = tool.path("codex");
        adjust(state);
        writeState(personal(), state);
        auto env = environment();
        // Shorter than CodexPlan's default of 10, so a plan read that gets no answer ends sooner
        // in the tests.
        env.planReadTimeout = 2;
        if (model) idle();
        model.reset();
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // The age is in seconds, counted back from the fixture's clock, so a record keeps its place in
    // the week whatever the real date is. Only input tokens are set; they are the whole amount
    // that counts.
    AIUsage used(std::int64_t tokens, double age = 0) const {
        AIUsage record;
        record.date = time->now().adding(-age);
        record.inputTokens = tokens;
        return record;
    }

    // The codex app-server answers with a plan at this percentage.
    void planAt(std::int64_t percent) {
        // The shape of a JSON-RPC answer, sent as one line ending in a newline. windowDurationMins
        // becomes the plan's windowMinutes, so 300 here is the 300 checked in the pause test.
        nlohmann::json reply = {
            {"jsonrpc", "2.0"},
            {"id", 2},
            {"result",
             {{"rateLimits", {{"primary", {{"usedPercent", percent}, {"windowDurationMins", 300}}}}}}}};
        tool.scenario("codex", {{"appServer", {{"reply", reply.dump() + "\n"}}}});
    }

    // Runs the gate as a request of an automatic or an interactive task would.
    std::string ask(bool automatic) {
        auto done = model->allowAI(automatic);
        std::string outcome;
        // The gate finishes before its task is awaited, so the coroutine below only collects the
        // result or the exception.
        EXPECT_TRUE(waitUntil([&] { return done.isReady(); }));
        // The lambda has a name because its coroutine reaches the captures through the lambda
        // object. A temporary would be gone while the coroutine might still need it.
        auto check = [&]() -> QCoro::Task<void> {
            try {
                co_await done;
                outcome = "allowed";
            } catch (const AppModel::UsagePaused&) {
                // A pause is recognised by its type. Other refusals are compared by their exact
                // sentence, because that sentence is what the user reads.
                outcome = "paused";
            } catch (const BrevantError& error) {
                outcome = error.what();
            }
        };
        auto checked = check();
        EXPECT_TRUE(waitUntil([&] { return checked.isReady(); }));
        return outcome;
    }
};

// The sentence for the default limit, with 5'000'000 tokens written as 5M. A test that sets
// another limit spells out its own text.
const std::string kLimitSentence =
    "Brevant has used its weekly AI limit of 5M tokens. Usage frees up as requests "
    "pass a week old, or raise the limit in Connections → AI provider.";

TEST_F(BudgetTest, DefaultsAreThoseOfTheBudget) {
    // The numbers in the other tests lean on these defaults: 85 percent lies above the pause at
    // 80, 601 seconds is just past the refresh interval, and 5'000'000 tokens is the limit when a
    // test sets none.
    EXPECT_EQ(AppModel::kPlanRefreshSeconds, 600);
    EXPECT_EQ(CodexPlan::defaultTimeout, 10);
    EXPECT_EQ(Preferences().tokenLimit(), 5'000'000);
    EXPECT_EQ(Preferences().planPause(), 80);
}

TEST_F(BudgetTest, WeeklyLimitPausesAutomaticWorkFirstAndRefusesChatAtTheLimit) {
    struct Case {
        std::int64_t tokens;
        UsageMeter::Level level;
        std::string chat, automatic;
    };
    // Each row sits on a boundary of the default limit: one token below 80 percent, exactly 80
    // percent, and exactly 100 percent. Both thresholds therefore take effect at equality.
    std::vector<Case> cases = {
        {3'999'999, UsageMeter::Level::normal, "allowed", "allowed"},
        {4'000'000, UsageMeter::Level::near, "allowed", "paused"},
        {5'000'000, UsageMeter::Level::reached, kLimitSentence, "paused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        auto& model = startWith([&](WorkspaceState& state) {
            // With Claude chosen, no Codex plan has a say and the token count alone decides the
            // level.
            state.preferences.provider = AIProvider::claude;
            // Half of it outside the week does not count.
            state.usage = std::vector<AIUsage>{used(1'000'000, 7 * 86400), used(c.tokens - 1, 60), used(1)};
        });
        // In the second row the records hold 1'000'000, 3'999'999 and 1 tokens. The first is
        // 604'800 seconds old and drops out, which leaves 4'000'000 and the level near. Had it
        // counted, the sum would be 5'000'000 and the level reached.
        EXPECT_EQ(model.usageLevel(), c.level);
        EXPECT_EQ(ask(false), c.chat);
        // At the limit one state gives two answers: chat gets the sentence to show, while
        // automatic work still gets the pause, which nobody has to read.
        EXPECT_EQ(ask(true), c.automatic);
    }
}

TEST_F(BudgetTest, LimitSentenceNamesTheUsersLimit) {
    auto& model = startWith([&](WorkspaceState& state) {
        state.preferences.provider = AIProvider::claude;
        state.preferences.weeklyTokenLimit = 2'000'000;
        state.usage = std::vector<AIUsage>{used(2'000'000)};
    });
    // Usage equal to the user's own limit is enough. With the default limit, 2'000'000 tokens
    // would still be normal.
    EXPECT_EQ(model.usageLevel(), UsageMeter::Level::reached);
    EXPECT_EQ(ask(false),
              "Brevant has used its weekly AI limit of 2M tokens. Usage frees up as requests pass a "
              "week old, or raise the limit in Connections → AI provider.");
}

TEST_F(BudgetTest, CodexPlanPausesAutomaticWorkUnlessThePauseIsOff) {
    // The answer is scripted before the model starts, so whichever call reads the plan first finds
    // it.
    planAt(85);
    // Zero means no weekly limit. No usage is recorded here, and if zero were an ordinary limit, 0
    // of 0 tokens would count as reached and the chat request below would be refused.
    auto& model = startWith([](WorkspaceState& state) { state.preferences.weeklyTokenLimit = 0; });
    // The test asks for no refresh itself. By the time the gate answers, the plan has been read
    // and its 85 percent weighed against the pause at 80.
    EXPECT_EQ(ask(true), "paused");
    ASSERT_TRUE(model.codexPlan());
    EXPECT_EQ(model.codexPlan()->usedPercent, 85);
    EXPECT_EQ(model.codexPlan()->windowMinutes, 300);
    // The plan's pause holds back automatic work only, so a question from the user goes through at
    // the same 85 percent.
    EXPECT_EQ(ask(false), "allowed");
    // Zero switches the pause off and does not mean a pause from 0 percent on. The plan is still
    // held, so the preference alone brings the level back to normal.
    model.updateState(Aspect::preferences, [](WorkspaceState& s) { s.preferences.planPausePercent = 0; });
    EXPECT_EQ(model.usageLevel(), UsageMeter::Level::normal);
    EXPECT_EQ(ask(true), "allowed");
}

TEST_F(BudgetTest, PlanHeldFromCodexDoesNotCountForClaudeAndIsNotReadAgain) {
    planAt(99);
    auto& model = startWith([](WorkspaceState&) {});
    auto refreshed = model.refreshPlan(true);
    ASSERT_TRUE(waitUntil([&] { return refreshed.isReady(); }));
    ASSERT_EQ(model.codexPlan()->usedPercent, 99);
    EXPECT_EQ(model.usageLevel(), UsageMeter::Level::near);
    // The plan stays in memory after the switch, so the level has to look at the provider as well
    // as at the percentage.
    model.updateState(Aspect::preferences,
                      [](WorkspaceState& s) { s.preferences.provider = AIProvider::claude; });
    EXPECT_EQ(model.usageLevel(), UsageMeter::Level::normal);
    // Counted after the switch, so a difference can only come from the refresh that follows.
    auto runs = tool.records("codex").size();
    // Force sets the interval aside, which leaves the provider as the only reason for the tool not
    // to run.
    auto forced = model.refreshPlan(true);
    ASSERT_TRUE(waitUntil([&] { return forced.isReady(); }));
    EXPECT_EQ(tool.records("codex").size(), runs);
    EXPECT_EQ(ask(true), "allowed");
    // The plan is kept, unchanged.
    EXPECT_EQ(model.codexPlan()->usedPercent, 99);
}

TEST_F(BudgetTest, PlanIsReadAtMostEvery600SecondsUnlessForced) {
    planAt(10);
    auto& model = startWith([](WorkspaceState&) {});
    // Returns the total number of runs so far, not the runs of this one call, so an unchanged
    // number means that nothing was read.
    auto refresh = [&](bool force) {
        auto done = model.refreshPlan(force);
        EXPECT_TRUE(waitUntil([&] { return done.isReady(); }));
        return tool.records("codex").size();
    };
    EXPECT_EQ(refresh(false), 1u);
    // The read is stamped with the model's clock, which is why advancing the fixture's time is
    // enough to let the interval pass.
    EXPECT_EQ(AppModelTestAccess::planCheckedAt(model), time->now());
    // Exactly 600 seconds is still too early for an unforced read; it takes 601. A forced read
    // does not wait for either.
    time->advance(600);
    EXPECT_EQ(refresh(false), 1u);
    EXPECT_EQ(refresh(true), 2u);
    time->advance(601);
    EXPECT_EQ(refresh(false), 3u);
    // The tick reads it as well, within the same interval.
    time->advance(601);
    time->advance(0);
    EXPECT_TRUE(waitUntil([&] { return tool.records("codex").size() == 3u; }));
}

TEST_F(BudgetTest, FailedPlanReadDropsThePlanAndWaitsTheFullInterval) {
    planAt(90);
    auto& model = startWith([](WorkspaceState&) {});
    auto first = model.refreshPlan(true);
    ASSERT_TRUE(waitUntil([&] { return first.isReady(); }));
    ASSERT_TRUE(model.codexPlan());
    // A reply with an error instead of a result.
    tool.scenario("codex", {{"appServer",
                             {{"reply", R"({"jsonrpc":"2.0","id":2,"error":{"code":1}})"
                                        "\n"}}}});
    // Past the interval, so the unforced refresh really runs the tool and meets the error reply.
    time->advance(601);
    auto failed = model.refreshPlan(false);
    ASSERT_TRUE(waitUntil([&] { return failed.isReady(); }));
    // The 90 percent from the earlier read is not kept. A plan that can no longer be confirmed
    // would otherwise go on pausing automatic work.
    EXPECT_FALSE(model.codexPlan());
    EXPECT_EQ(model.usageLevel(), UsageMeter::Level::normal);
    auto runs = tool.records("codex").size();
    // A failed attempt starts the interval just as a good one does. Without that, a tool that
    // keeps failing would be run again at every refresh.
    time->advance(600);
    auto early = model.refreshPlan(false);
    ASSERT_TRUE(waitUntil([&] { return early.isReady(); }));
    EXPECT_EQ(tool.records("codex").size(), runs);
}

TEST_F(BudgetTest, OverlappingTicksReadThePlanOnce) {
    // The tool answers slowly: the first tick is still waiting when the next comes.
    nlohmann::json reply = {
        {"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"rateLimits", {{"primary", {{"usedPercent", 20}}}}}}}};
    // The delay must outlast both short settles below, so that the second tick falls into the
    // first read. The reply also leaves out windowDurationMins, and the plan is accepted without
    // it.
    tool.scenario("codex", {{"appServer", {{"reply", reply.dump() + "\n"}, {"delay", 0.5}}}});
    auto& model = startWith(
        [](WorkspaceState& state) { state.accounts = {brevant::testing::account("me@example.com")}; });
    // The account gives the model a watcher. This copy lets the last check see that the ticks did
    // not replace it.
    auto watcher = model.watchers();
    time->advance(AppModel::kTickSeconds);
    settle(50);
    time->advance(AppModel::kTickSeconds);
    settle(50);
    // Still no plan here, which shows that the second tick came while the first read was open.
    EXPECT_FALSE(model.codexPlan());
    ASSERT_TRUE(waitUntil([&] { return model.codexPlan().has_value(); }));
    // Leaves time for a second read to show up, had the second tick started one.
    settle(100);
    EXPECT_EQ(tool.records("codex").size(), 1u);
    EXPECT_EQ(model.watchers(), watcher);
}

TEST_F(BudgetTest, MissingToolMeansNoReadAndNothingChanges) {
    auto& model =
        startWith([](WorkspaceState& state) { state.preferences.executablePath = "/nonexistent/codex"; });
    // Forced, so the interval cannot be what keeps the read from happening.
    auto done = model.refreshPlan(true);
    ASSERT_TRUE(waitUntil([&] { return done.isReady(); }));
    // No time is noted when the tool could not be run, so the attempt does not hold back the next
    // refresh.
    EXPECT_FALSE(AppModelTestAccess::planCheckedAt(model));
    EXPECT_FALSE(model.codexPlan());
}

// The actions run where the AI client runs them: on a worker thread.
std::exception_ptr onThread(const std::function<void()>& action) {
    // Written by the worker and read only after the join, so it needs no lock of its own.
    std::exception_ptr failure;
    std::atomic<bool> done = false;
    std::thread worker([&] {
        try {
            action();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    // The action waits for the model, which lives on this thread. waitUntil lets the model work in
    // the meantime; joining at once could leave each thread waiting for the other.
    EXPECT_TRUE(waitUntil([&] { return done.load(); }));
    worker.join();
    return failure;
}

TEST_F(BudgetTest, RecordsCarryTheFeatureTheTasksAutomaticFlagAndTheTimeOfRecording) {
    auto& model = startWith([&](WorkspaceState& state) {
        state.preferences.provider = AIProvider::claude;
        // 31 days old after the time moves on below.
        state.usage = std::vector<AIUsage>{used(10, 31 * 86400 - 5)};
    });
    auto background = ModelTask::make(true);
    // The first client gets a child of the automatic task. The flag checked on its record below
    // therefore has to pass from parent to child.
    auto inBackground = model.metered("briefing", background->child());
    auto inForeground = model.metered("briefing", ModelTask::make());
    AIUsage read;
    read.provider = AIProvider::claude;
    // Far away from the fixture's clock, so the check on the date shows that recording replaces
    // the one the record came with.
    read.date = Date(12345);
    read.inputTokens = 100;
    read.outputTokens = 7;
    // The clock moves after the clients are made, which tells the time of recording from the time
    // of making them. It also brings the old record to exactly 31 days.
    time->advance(5);
    // An empty exception pointer means the action returned without throwing.
    EXPECT_FALSE(onThread([&] { inBackground.allow(); }));
    EXPECT_FALSE(onThread([&] { inBackground.record(read); }));
    EXPECT_FALSE(onThread([&] { inForeground.record(read); }));
    const auto& usage = *model.state().usage;
    // Two records and not three: the one that reached 31 days has been dropped by the time the new
    // ones are in.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage[0].feature, "briefing");
    EXPECT_TRUE(usage[0].automatic);
    EXPECT_EQ(usage[0].date, time->now());
    EXPECT_EQ(usage[0].inputTokens, 100);
    EXPECT_FALSE(usage[1].automatic);
    // Saved before the record action returned.
    EXPECT_EQ(savedState(personal()).usage, model.state().usage);
}

TEST_F(BudgetTest, RefusalsReachTheRequestOnItsThread) {
    auto& model = startWith([&](WorkspaceState& state) {
        state.preferences.provider = AIProvider::claude;
        state.usage = std::vector<AIUsage>{used(5'000'000)};
    });
    auto automatic = model.metered("watch topics", ModelTask::make(true));
    auto interactive = model.metered("chat", ModelTask::make());
    // The exception is caught on the worker and carried here, which shows that the refusal reaches
    // the thread that made the request.
    auto paused = onThread([&] { automatic.allow(); });
    ASSERT_TRUE(paused);
    EXPECT_THROW(std::rethrow_exception(paused), AppModel::UsagePaused);
    auto refused = onThread([&] { interactive.allow(); });
    ASSERT_TRUE(refused);
    try {
        std::rethrow_exception(refused);
    } catch (const BrevantError& error) {
        EXPECT_EQ(std::string(error.what()), kLimitSentence);
    }
    // A stopped request stops waiting for the gate.
    auto stopped = ModelTask::make();
    auto actions = model.metered("chat", stopped);
    // Cancelled before the worker starts, so allow() meets a task that is already stopped.
    stopped->cancel();
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            actions.allow();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Joined directly, without waitUntil. This thread cannot serve the gate while it is blocked,
    // so the worker has to end through its cancelled task alone.
    worker.join();
    EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
    // Gives anything the abandoned request left on this thread time to run before the fixture is
    // torn down.
    settle();
}

// ---- Metered requests through the AI client ----

struct MeteredCase {
    const char* name;
    bool background;
    // Zero leaves the state's usage unset, which is not the same as an empty list.
    std::int64_t usedThisWeek;
    // The answer's text, or "!" + the error shown; empty for a silent end.
    std::string outcome;
    // Also settles the metering: a case without a run must leave the usage as it was, and a case
    // with a run must add one record.
    bool toolRuns;
};

// A chat request as the assistant features make it: a metered client run on
// a worker thread.
QCoro::Task<void> askWithTheMeteredClient(AppModel& model, TaskHandle task,
                                          std::shared_ptr<std::string> text) {
    AIRequest request;
    request.question = "What is due?";
    // What the request needs from the model is read here, before the work is handed to the worker
    // thread.
    request.preferences = model.state().preferences;
    request.messages = {message("m1", "ann@example.com", Date::fromUnix(1779990000))};
    request.total = 1;
    auto client = model.metered("chat", task);
    auto answer = [client, request](std::stop_token stop) { return client.answer(request, stop); };
    *text = (co_await onWorker(task, answer)).text;
}

TEST_F(BudgetTest, MeteredClientAsksTheGateBeforeTheToolRunsAndRecordsItsUsage) {
    // 4'500'000 of 5'000'000 tokens is 90 percent. That is past the point where automatic work
    // pauses and short of the point where chat is refused, so the same usage gives two outcomes.
    const std::vector<MeteredCase> cases = {
        {"interactive, within the budget", false, 0, "Due Friday [1].", true},
        {"automatic, within the budget", true, 0, "Due Friday [1].", true},
        {"automatic, near the limit", true, 4'500'000, "", false},
        {"interactive, near the limit", false, 4'500'000, "Due Friday [1].", true},
        {"interactive, at the limit", false, 5'000'000, "!" + kLimitSentence, false},
    };
    tool.scenario("claude", {{"stdout", R"({"type":"result","result":"Due Friday [1].","is_error":false,)"
                                        R"("usage":{"input_tokens":40,"output_tokens":3}})"
                                        "\n"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& model = startWith([&](WorkspaceState& state) {
            state.preferences.provider = AIProvider::claude;
            state.preferences.executablePath = tool.path("claude");
            if (c.usedThisWeek) state.usage = std::vector<AIUsage>{used(c.usedThisWeek)};
        });
        auto before = model.state().usage.value_or(std::vector<AIUsage>{});
        // The tool's records run on through all cases, so each case counts from its own starting
        // number.
        auto runs = tool.records("claude").size();
        auto text = std::make_shared<std::string>();
        AppModel::Operation ask = [&model, text](TaskHandle task) {
            return askWithTheMeteredClient(model, std::move(task), text);
        };
        // The operation is the same in both branches. Only the way it is started makes its task
        // automatic or interactive, and the usage record later carries that flag.
        if (c.background) {
            model.runBackground("Reading new mail", ask);
            ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
        } else {
            model.run("Asking", ask);
            ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        }
        // A paused background run sets no error and no text, so it ends up as the empty outcome of
        // the third case.
        std::string outcome = model.error() ? "!" + *model.error() : *text;
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(model.notice(), std::nullopt);
        EXPECT_EQ(tool.records("claude").size(), runs + (c.toolRuns ? 1 : 0));
        auto usage = model.state().usage.value_or(std::vector<AIUsage>{});
        if (!c.toolRuns) {
            EXPECT_EQ(usage, before);
            continue;
        }
        ASSERT_EQ(usage.size(), before.size() + 1);
        EXPECT_EQ(usage.back().feature, "chat");
        EXPECT_EQ(usage.back().automatic, c.background);
        EXPECT_EQ(usage.back().provider, AIProvider::claude);
        EXPECT_EQ(usage.back().inputTokens, 40);
        EXPECT_EQ(usage.back().outputTokens, 3);
        EXPECT_EQ(savedState(personal()).usage, model.state().usage);
        // The run folder went with the run, inside the model's own place.
        EXPECT_TRUE(std::filesystem::is_empty(runFolders()));
        // The run folder is already gone, so only its parent can be compared. The expected path is
        // made canonical because the directory the tool reports may have its links resolved.
        EXPECT_EQ(std::filesystem::path(tool.records("claude").back()["directory"].get<std::string>())
                      .parent_path(),
                  std::filesystem::canonical(runFolders()));
    }
}

// ---- The AI tool check ----

struct CheckCase {
    const char* name;
    AIProvider provider;
    nlohmann::json scenario;
    // The sentence shown as status and notice, or "!" + the error shown.
    std::string outcome;
};

TEST_F(BudgetTest, CheckAIShowsTheToolsStatusAndIsNeitherGatedNorMetered) {
    // Claude's signed-out case is told by the loggedIn field in the output, the Codex failure by
    // the exit code.
    const std::vector<CheckCase> cases = {
        {"claude signed in",
         AIProvider::claude,
         {{"stdout", R"({"loggedIn":true})"}},
         "Claude is installed and signed in."},
        {"claude signed out",
         AIProvider::claude,
         {{"stdout", R"({"loggedIn":false})"}},
         "!Claude is installed but signed out. Run claude auth login in a terminal."},
        {"codex signed in",
         AIProvider::codex,
         {{"stdout", "Logged in using ChatGPT"}},
         "Codex is installed and signed in."},
        {"codex failing",
         AIProvider::codex,
         {{"exit", 2}},
         "!Sign in to Codex in a terminal, then check the connection again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.provider == AIProvider::claude ? "claude" : "codex";
        tool.scenario(name, c.scenario);
        auto& model = startWith([&](WorkspaceState& state) {
            state.preferences.provider = c.provider;
            state.preferences.executablePath = tool.path(name);
            // The weekly limit is used up: the check runs all the same.
            state.usage = std::vector<AIUsage>{used(5'000'000)};
        });
        auto runs = tool.records(name).size();
        model.checkAI();
        // The operation is shown as busy before checkAI returns, so no wait is needed here.
        EXPECT_EQ(model.busy(), "Checking your AI connection");
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        EXPECT_EQ(tool.records(name).size(), runs + 1);
        if (c.outcome.starts_with("!")) {
            EXPECT_EQ(model.error(), c.outcome.substr(1));
            EXPECT_EQ(model.notice(), std::nullopt);
            // The status line keeps a general sentence while the error carries the detail. On
            // success, status and notice share one sentence.
            EXPECT_EQ(model.aiStatus(), "Check your CLI connection");
        } else {
            EXPECT_EQ(model.aiStatus(), c.outcome);
            EXPECT_EQ(model.notice(), c.outcome);
            EXPECT_EQ(model.error(), std::nullopt);
        }
        // The one record written above is still alone, so the check has added none.
        EXPECT_EQ(model.state().usage->size(), 1u);
    }
}

TEST_F(BudgetTest, CheckAIWaitsForNoOtherOperationAndStopsOnStop) {
    tool.scenario("claude", {{"sleep", 20}});
    auto& model = startWith([&](WorkspaceState& state) {
        state.preferences.provider = AIProvider::claude;
        state.preferences.executablePath = tool.path("claude");
    });
    // While another foreground operation runs, nothing happens.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    model.run("Syncing your knowledge base",
              [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    model.checkAI();
    EXPECT_EQ(model.busy(), "Syncing your knowledge base");
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    // The tool has not run even after the other operation ended: the check was dropped and not
    // queued.
    EXPECT_TRUE(tool.records("claude").empty());

    // A check that hangs ends on Stop with the usual notice.
    model.checkAI();
    // Waits for the tool to start, so that Stop meets a running process and not a check still
    // being prepared.
    ASSERT_TRUE(waitUntil([&] { return !tool.records("claude").empty(); }));
    model.cancel();
    // The wait of 10 is shorter than the tool's sleep of 20, so the check cannot pass just because
    // the tool finished by itself.
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 10));
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.aiStatus(), "Check your CLI connection");
}

TEST_F(BudgetTest, BackgroundOperationEndsSilentlyWhenTheGatePausesIt) {
    auto& model = startWith([&](WorkspaceState& state) {
        state.preferences.provider = AIProvider::claude;
        state.usage = std::vector<AIUsage>{used(4'500'000)};
    });
    model.runBackground("Reading new mail", [&model](TaskHandle task) -> QCoro::Task<void> {
        auto client = model.metered("reply triage", task);
        // The gate throws on the worker, and onWorker brings the exception back into the
        // operation. The model has to take it as a quiet end and not as a failure to show.
        auto allow = [client](std::stop_token) { client.allow(); };
        co_await onWorker(task, allow);
    });
    ASSERT_TRUE(waitUntil([&] { return !model.backgroundTask(); }));
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(model.notice(), std::nullopt);
}

} // namespace
