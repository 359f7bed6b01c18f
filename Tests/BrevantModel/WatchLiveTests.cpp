// End to end in real time: a message delivered to Dovecot arrives by live
// sync, is read automatically, produces a finding for a matching topic, runs
// the topic's rule with only the read-only tools of the integration it tags,
// and leaves a reply draft in the queue. The AI requests go to a recording
// stand-in; the tool found on the search path is the stand-in program.

#include "AssistantTestSupport.h"
#include "FakeAITool.h"
#include "NotificationServerPeer.h"
#include "Notifier.h"
#include "SyncTestSupport.h"

#include <gmock/gmock.h>

using namespace brevant;
using namespace brevant::testing;

namespace {

struct WatchLiveTest : SyncMailFixture {
    ScriptedAI ai;
    FakeAITool tool;
    NotificationServerPeer notes{folder.path()};
    std::shared_ptr<FreedesktopNotifier> notifier =
        std::make_shared<FreedesktopNotifier>(notes.address(), "Brevant", "org.brevant.Brevant");

    ~WatchLiveTest() override {
        if (model) idle();
        model.reset();
        notifier.reset();
    }
};

TEST_F(WatchLiveTest, NewMailIsReadAutomaticallyThroughTopicRuleAndReplyDraft) {
    ai.reply("brevant-watch-findings",
             "```brevant-watch-findings\n"
             R"({"findings":[{"topic":1,"finding":"Sender 1 sent message 1 [1]."}]})"
             "\n```");
    ai.reply("brevant-rule-actions", "Looked it up.\n```brevant-rule-actions\n"
                                     R"({"reply":true,"replyNote":"thank them","pin":true})"
                                     "\n```");
    ai.reply("Source [1] needs a reply",
             "They say hello [1].\n```brevant-draft\n"
             R"({"to":"sender@example.com","subject":"Re: Message 1","body":"Thanks!"})"
             "\n```");

    MCPTool lookup;
    lookup.name = "lookup_order";
    lookup.readOnly = true;
    lookup.definition = std::string(64, 'a');
    MCPTool cancel;
    cancel.name = "cancel_order";
    cancel.destructive = true;
    cancel.definition = std::string(64, 'b');
    MCPServer orders = MCPServer::make("Orders", "https://mcp.example.com/orders");
    orders.connected = true;
    orders.tools = {lookup, cancel};
    orders.enabled = {{lookup.name, lookup.definition}, {cancel.name, cancel.definition}};

    auto account = dovecotAccount("Work", "test@example.com");
    WorkspaceState state;
    state.accounts = {account};
    Watch messages("Messages", "Any numbered message", std::string("Pin it, reply, check @Orders"));
    messages.lastRun = Date::systemNow().adding(-3600);
    state.watches = {messages};
    state.mcpServers = std::vector<MCPServer>{orders};
    state.preferences.executablePath = tool.path("codex");
    state.preferences.notifications = true;
    // The budget's read of the Codex plan is answered at once.
    tool.scenario("codex", {{"appServer", codexPlanReply()}});
    writeState(personal(), state);
    auto env = environment();
    env.notifier = notifier;
    env.clock = nullptr;
    env.sleeper = nullptr;
    env.answerAI = ai.seam();
    model = std::make_unique<AppModel>(env);
    idle();
    ASSERT_TRUE(waitUntil([&] { return !model->liveSync() && !model->isLoading(); }, 60));

    auto delivered = std::chrono::steady_clock::now();
    server->save("INBOX", syncMailMessage(1));
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto& topics = model->state().watches;
            return !topics.empty() && topics[0].lastActions.has_value();
        },
        120));
    ASSERT_TRUE(waitUntil([&] { return !model->backgroundTask(); }, 60));
    idle();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - delivered).count();
    std::cout << "doveadm save to the rule's last actions: " << seconds << " s\n";

    ASSERT_EQ(model->messages().size(), 1u);
    auto checks = ai.requests("brevant-watch-findings");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].messages.front().subject, "Message 1");
    ASSERT_EQ(model->state().insights.size(), 1u);
    EXPECT_EQ(model->state().insights[0].detail, "Sender 1 sent message 1 [1].");

    auto rules = ai.requests("brevant-rule-actions");
    ASSERT_EQ(rules.size(), 1u);
    ASSERT_EQ(rules[0].tools.size(), 1u);
    EXPECT_EQ(rules[0].tools[0].tools, std::vector<std::string>{"lookup_order"});
    EXPECT_EQ(model->state().watches[0].lastActions,
              (std::vector<std::string>{"Pinned to Today", "Drafted a reply to Sender 1"}));

    ASSERT_TRUE(model->state().replies);
    ASSERT_EQ(model->state().replies->size(), 1u);
    EXPECT_EQ(model->state().replies->front().draft->to, "sender@example.com");
    // The pin and the unsent reply; the finding's mail is on Today through the pin.
    EXPECT_EQ(model->todayBadge(), 1 + 1);
    EXPECT_EQ(model->pendingAI(), std::vector<std::string>{});
    EXPECT_EQ(model->error(), std::nullopt);

    // The finding and the draft were announced on the desktop.
    using Note = std::pair<std::string, std::string>;
    std::vector<Note> posted;
    auto read = [&] {
        posted.clear();
        for (const auto& note : notes.notes())
            posted.emplace_back(note["summary"].toString().toStdString(),
                                note["body"].toString().toStdString());
        return posted.size() >= 2;
    };
    EXPECT_TRUE(waitUntil(read));
    EXPECT_THAT(posted, ::testing::IsSupersetOf(
                            std::vector<Note>{{"Brevant · Messages", "A watch topic has a new finding."},
                                              {"Brevant · Sender 1", "A reply draft is ready for review."}}));
}

} // namespace
