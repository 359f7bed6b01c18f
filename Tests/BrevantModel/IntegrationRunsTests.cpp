// What tagged integrations lend an AI request: a chat question that tags an
// integration with "@" hands its enabled tools and its token to the AI tool,
// and tags that cannot be used fail the question with their sentences.

#include "AssistantTestSupport.h"

#include "Keychain.h"

#include <gmock/gmock.h>

using namespace brevant;
using namespace brevant::testing;

namespace {

MCPTool tool(std::string name, bool readOnly) {
    MCPTool made;
    made.name = std::move(name);
    made.summary = "Does " + made.name;
    made.readOnly = readOnly;
    made.destructive = !readOnly;
    made.definition = std::string(64, readOnly ? 'a' : 'b');
    return made;
}

// A connected integration whose tools are all approved.
MCPServer connected(std::string name, std::vector<MCPTool> tools) {
    MCPServer server =
        MCPServer::make(std::move(name), "https://mcp.example.com/" + std::to_string(tools.size()));
    server.connected = true;
    server.tools = std::move(tools);
    for (const auto& each : server.tools)
        server.enabled[each.name] = each.definition;
    return server;
}

struct IntegrationRunsTest : AssistantFixture {
    MCPServer orders = connected("Orders", {tool("lookup_order", true), tool("cancel_order", false)});
    MCPServer notes = connected("Notes", {tool("find_note", true)});
    MCPServer unready = MCPServer::make("Idle", "https://idle.example.com/mcp");

    AppModel& startTagged() {
        MailKeychain::save("orders-token", orders.id, "mcp", *secrets);
        WorkspaceState state;
        state.accounts = {brevant::testing::account("me@example.com")};
        state.mcpServers = std::vector<MCPServer>{orders, notes, unready};
        auto mail = brevant::testing::message("o-7", "shop@example.org", time->now().adding(-60));
        mail.subject = "Order 7 shipped";
        mail.body = "Your order 7 is on its way.";
        return startWith(state, {mail});
    }

    const ChatEntry& askAndWait(const std::string& question) {
        model->ask(question);
        EXPECT_TRUE(waitUntil([&] { return !model->asking(); }, 60));
        idle();
        return model->state().chat.back();
    }
};

TEST_F(IntegrationRunsTest, TaggedQuestionsHandTheirIntegrationsToTheAIOrFailWithTheirProblems) {
    ai.reply("", "It shipped [1].");
    auto& model = startTagged();

    // Tagged: each integration once, with its enabled tools and its token (none stored for Notes).
    const ChatEntry& answered = askAndWait("Ask @orders and @Notes where order 7 is, then @orders again");
    EXPECT_FALSE(answered.failed) << answered.text;
    ASSERT_EQ(ai.requests().size(), 1u);
    auto handed = ai.requests()[0].tools;
    std::sort(handed.begin(), handed.end(), [](const MCPRun& a, const MCPRun& b) { return a.name < b.name; });
    EXPECT_EQ(handed,
              (std::vector<MCPRun>{
                  {"Notes", notes.key(), notes.url, std::nullopt, {"find_note"}, {}},
                  {"Orders", orders.key(), orders.url, "orders-token", {"lookup_order", "cancel_order"}, {}},
              }));

    // Untagged, or a tag that names no integration: no tools.
    ai.reset();
    ai.reply("", "It shipped [1].");
    EXPECT_FALSE(askAndWait("Where is order 7? Ask @nobody").failed);
    ASSERT_EQ(ai.requests().size(), 1u);
    EXPECT_TRUE(ai.requests()[0].tools.empty());

    // Problems fail the question with their sentences, joined by blanks, before any AI request.
    struct Case {
        std::string question;
        std::string sentence;
    };
    const std::vector<Case> cases = {
        {"Ask @Idle about order 7",
         "Idle isn’t ready. Connect it and enable its tools in Settings → Integrations."},
        {"Ask @Idle and @orders about order 7",
         "Idle isn’t ready. Connect it and enable its tools in Settings → Integrations."},
    };
    for (const auto& each : cases) {
        ai.reset();
        const ChatEntry& failed = askAndWait(each.question);
        EXPECT_TRUE(failed.failed) << each.question;
        EXPECT_EQ(failed.text, each.sentence) << each.question;
        EXPECT_TRUE(ai.requests().empty()) << each.question;
    }
    EXPECT_EQ(model.asking(), std::nullopt);
}

TEST_F(IntegrationRunsTest, MoreThanFiveTaggedIntegrationsFailTheQuestion) {
    ai.reply("", "Done.");
    std::vector<MCPServer> six;
    std::string question = "Compare";
    for (int i = 1; i <= 6; ++i) {
        six.push_back(connected("Tracker" + std::to_string(i), {tool("find", true)}));
        question += " @Tracker" + std::to_string(i);
    }
    WorkspaceState state;
    state.accounts = {brevant::testing::account("me@example.com")};
    state.mcpServers = six;
    startWith(state, {brevant::testing::message("m", "a@example.org", time->now().adding(-60))});
    const ChatEntry& failed = askAndWait(question);
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.text, "Tag at most 5 integrations in one message.");
    // A search plan may have been asked for; the chat request itself never is.
    for (const auto& request : ai.requests())
        EXPECT_FALSE(request.allowDraft) << request.question;
}

} // namespace
