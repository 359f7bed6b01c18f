// Briefed mail marked read on the servers: account by account on a real
// Dovecot and the hosted-service stand-in, with the failures named and a stop
// ending it quietly; and whole briefing runs through the stand-in AI tool
// whose mail is \Seen on Dovecot afterwards.

#include "AssistantTestSupport.h"
#include "FakeAITool.h"
#include "SyncTestSupport.h"
#include "VeltroPeer.h"

#include "Platform/Text.h"

#include <gmock/gmock.h>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;

namespace {

// Both arguments are pasted in unescaped: `headline` sits inside a JSON string, so it must hold no
// bare quotes or line breaks, and `items` becomes the inside of the array, so it is zero or more
// complete objects joined by commas. The fence label matches the tag that the tests script their
// replies under.
std::string briefingBlock(const std::string& headline, const std::string& items) {
    return "```brevant-briefing\n{\"headline\":\"" + headline + "\",\"items\":[" + items + "]}\n```";
}

// Counts lines of the server's flag listing, not flags, so a line adds one however many other
// flags it carries. The answer comes from the server itself, independent of what the model
// believes it marked.
std::size_t seenCount(const DovecotServer& server, const std::string& mailbox) {
    std::size_t count = 0;
    for (const auto& line : text::split(server.flags(mailbox), "\n"))
        if (text::contains(line, "\\Seen")) ++count;
    return count;
}

// Base for the tests that answer briefings in process through `ScriptedAI`. `veltro` stays null
// except in the hosted-account test, which creates the peer itself.
struct MarkReadTest : SyncMailFixture {
    ScriptedAI ai;
    std::unique_ptr<VeltroPeer> veltro;

    // The model, without live sync (no watcher syncs an account behind the test's back).
    AppModel& startModel() {
        // An earlier model is left to settle and destroyed before the state is written, so it
        // can't save its own state over the one the new model is about to load.
        if (model) idle();
        model.reset();
        WorkspaceState state;
        state.preferences.monitoring = false;
        writeState(personal(), state);
        auto env = environment();
        env.answerAI = ai.seam();
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // Stores messages of an account straight into the knowledge base and opens the workspace again.
    void inject(const std::vector<MailMessage>& messages) {
        // The write goes past the model, which keeps its own list of messages; loading again is
        // what makes the injected mail show up in `model->messages()`.
        model->database()->with([&](MailDatabase& base) { base.upsert(messages); });
        model->load(false);
        idle();
    }

    // The id is prefixed with the account's id, so "INBOX/1/1" can be used for two accounts in one
    // test without the messages colliding.
    MailMessage messageOf(const MailAccount& account, std::string id) const {
        auto made = brevant::testing::message(account.id.string() + "/" + std::move(id), "ann@example.com",
                                              time->now().adding(-60), account.email);
        // The account is tied on by hand, since the message helper is given only the account's
        // email address.
        made.accountID = account.id;
        return made;
    }

    // Saves and settles before returning, so a briefing started next already runs under the new
    // setting.
    void setMarkRead(bool on) {
        model->updateState(Aspect::preferences, [&](WorkspaceState& state) {
            state.preferences.markBriefedRead = on;
            state.preferences.monitoring = false;
        });
        model->save();
        idle();
    }

    // Waits out the whole run, marking included. A test that has to act in the middle of a run
    // calls `refreshBriefing` itself instead.
    void refresh() {
        model->refreshBriefing();
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
        idle();
    }
};

// Four accounts cover four outcomes: First fails for want of a password, Work succeeds, Off is
// skipped without being named, and New is named because it never synced. Work comes after First,
// so its two seen messages also show that one failure doesn't end the loop.
TEST_F(MarkReadTest, EachEnabledAccountIsMarkedAndTheFailedOnesAreNamed) {
    server->put("INBOX", syncMailMessages(1, 2));
    server->createMailbox("Work");
    server->save("Work", syncMailMessage(3));
    server->save("Work", syncMailMessage(4));
    auto& model = startModel();
    auto first = dovecotAccount("First", "first@example.com");
    auto work = dovecotAccount("Work", "work@example.com", "Work");
    addAccounts({first, work});
    syncNow();
    ASSERT_EQ(model.messages().size(), 4u);

    // A disabled account and one never synced, each with mail in the batch.
    auto disabled = dovecotAccount("Off", "off@example.com");
    disabled.enabled = false;
    auto unsynced = dovecotAccount("New", "new@example.com");
    addAccounts({disabled, unsynced});
    inject({messageOf(disabled, "INBOX/1/1"), messageOf(unsynced, "INBOX/1/1")});
    ASSERT_EQ(model.messages().size(), 6u);
    // The first account's password is gone.
    MailKeychain::remove(first.id, {"imap"}, *secrets);
    setMarkRead(true);
    ai.reply("brevant-briefing", briefingBlock("Mail.", R"({"title":"Read it","detail":"Ann wrote [1]."})"));

    refresh();
    EXPECT_EQ(model.error(), "The briefing is ready, but mail couldn’t be marked read for first@example.com, "
                             "new@example.com. Sync and try again.");
    EXPECT_EQ(seenCount(*server, "Work"), 2u);
    // First, Off and New all point at INBOX, so a zero here rules out marking through any of them.
    EXPECT_EQ(seenCount(*server, "INBOX"), 0u);
    // The briefing itself was kept.
    ASSERT_TRUE(model.state().briefing);
    // Four synced messages plus two injected: mail counts as briefed even where its account is
    // disabled or couldn't be marked.
    EXPECT_EQ(model.state().briefedMessages->size(), 6u);
}

TEST_F(MarkReadTest, NothingIsMarkedUnlessTheUserTurnedItOn) {
    server->put("INBOX", syncMailMessages(1, 2));
    auto& model = startModel();
    addAccounts({dovecotAccount("Work", "work@example.com")});
    syncNow();
    setMarkRead(false);
    ai.reply("brevant-briefing", briefingBlock("Mail.", R"({"title":"Read it","detail":"Ann wrote [1]."})"));
    refresh();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(seenCount(*server, "INBOX"), 0u);
    // Shows that the briefing really ran over both messages, so the zero above comes from the
    // setting and not from a run that never happened.
    EXPECT_EQ(model.state().briefedMessages->size(), 2u);
}

TEST_F(MarkReadTest, HostedAccountsUseTheServicesReadRequestAndStopEndsMarkingQuietly) {
    veltro = std::make_unique<VeltroPeer>();
    transport->veltro = veltro->client();
    server->createMailbox("Work");
    server->save("Work", syncMailMessage(1));
    auto& model = startModel();
    MailAccount hosted = brevant::testing::account("me@veltro.example");
    hosted.provider = MailProvider::veltro;
    hosted.mailbox = "Veltro";
    // The hosted account's token goes in the same "imap" slot that holds a mail server password.
    MailKeychain::save("tok-1", hosted.id, "imap", *secrets);
    auto work = dovecotAccount("Work", "work@example.com", "Work");
    addAccounts({work});
    syncNow();
    // The hosted account is added after the sync: its mail is stored directly.
    addAccounts({hosted});
    // Moves the last account to the front, turning work, hosted into hosted, work. The stop check
    // below depends on this order: the hosted account must be in progress while Work is still
    // waiting its turn.
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) {
        std::rotate(state.accounts.begin(), state.accounts.end() - 1, state.accounts.end());
    });
    model.save();
    idle();
    MailMessage fromHosted = messageOf(hosted, "");
    // Replaces the id built by `messageOf`. The service is later sent only the last part, "v-17",
    // without the account and "veltro" prefix.
    fromHosted.id = hosted.id.string() + "/veltro/v-17";
    inject({fromHosted});
    setMarkRead(true);
    ai.reply("brevant-briefing", briefingBlock("Mail.", R"({"title":"Read it","detail":"Ann wrote [1]."})"));

    refresh();
    EXPECT_EQ(model.error(), std::nullopt);
    std::vector<nlohmann::json> reads;
    // The peer logs other requests too, so only those to the read path are kept.
    for (const auto& request : veltro->requests())
        if (request["path"] == "/api/brevant/v1/messages/read") reads.push_back(request);
    ASSERT_EQ(reads.size(), 1u);
    // The log holds the body as a string, so it is parsed a second time to reach the ids.
    EXPECT_EQ(nlohmann::json::parse(reads[0]["body"].get<std::string>())["message_ids"],
              nlohmann::json::array({"v-17"}));
    EXPECT_EQ(seenCount(*server, "Work"), 1u);

    // Stop while the hosted account is being marked: the next one is not contacted, and nothing is said.
    server->save("Work", syncMailMessage(2));
    syncNow();
    MailMessage another = fromHosted;
    another.id = hosted.id.string() + "/veltro/v-18";
    inject({another});
    // The read request of the first run is still in the log and would satisfy the wait below at
    // once.
    veltro->clearLog();
    // Holds the read request open so that the cancel lands while it is in flight.
    veltro->writeScenario({{"delay", {{"/api/brevant/v1/messages/read", 20}}}});
    model.refreshBriefing();
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const auto& request : veltro->requests())
                if (request["path"] == "/api/brevant/v1/messages/read") return true;
            return false;
        },
        60));
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
    idle();
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(seenCount(*server, "Work"), 1u) << "the second account was not marked";
    // The briefing was saved before marking began.
    EXPECT_EQ(savedState(personal()).briefedMessages->size(), 4u);
}

TEST_F(MarkReadTest, SampleWorkspaceMarksNothing) {
    auto& model = startModel();
    model.load(true);
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    // Switched on so that a quiet result can't be put down to the setting being off.
    model.updateState(Aspect::preferences,
                      [](WorkspaceState& state) { state.preferences.markBriefedRead = true; });
    // Needs at least two sample messages, as the range is not checked.
    std::vector<MailMessage> batch(model.messages().begin(), model.messages().begin() + 2);
    auto marking = model.markRead(batch, ModelTask::make());
    ASSERT_TRUE(waitUntil([&] { return marking.isReady(); }));
    EXPECT_EQ(model.error(), std::nullopt);
}

// ---- The whole way, through the stand-in AI tool ----

struct BriefingEndToEndTest : SyncMailFixture {
    FakeAITool tool;

    // The tool's answering runs (the budget also reads the Codex plan with it).
    std::vector<nlohmann::json> answers() const {
        // Plan reads are the runs whose arguments are exactly `app-server`. Leaving them out lets
        // the tests count and index the prompts.
        std::vector<nlohmann::json> out;
        for (auto& run : tool.records("codex"))
            if (run["arguments"] != nlohmann::json::array({"app-server"})) out.push_back(run);
        return out;
    }
};

TEST_F(BriefingEndToEndTest, BriefingIsMadeUpdatedWithNewMailAndItsMailIsSeenOnTheServer) {
    time->set(Date::systemNow());
    server->put("INBOX", syncMailMessages(1, 3, "ann@example.com"));
    WorkspaceState quiet;
    quiet.preferences.monitoring = false;
    writeState(personal(), quiet);
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    syncNow();
    ASSERT_EQ(model.messages().size(), 3u);
    model.updateState(Aspect::preferences, [&](WorkspaceState& state) {
        state.preferences.executablePath = tool.path("codex");
        state.preferences.markBriefedRead = true;
        state.preferences.monitoring = false;
    });
    std::string usage = std::string(ScriptedAI::kUsage) + "\n";
    // Plan reads get the `appServer` reply, while prompts are matched by their `when` text. The
    // answer opens with a line of prose before the fenced block, and the headline check below
    // shows that only the block's content is kept.
    tool.scenario(
        "codex",
        {{"appServer", codexPlanReply()},
         {"answers",
          {{{"when", "tagged brevant-briefing"},
            {"answerFile", "Here is your day.\n" +
                               briefingBlock("Ann needs two answers.",
                                     R"({"kind":"action","title":"Answer Ann","detail":"Ann asks [1]."},)"
                                     R"({"kind":"update","title":"Read the update","detail":"News [2]."})")},
            {"stdout", usage}}}}});
    model.refreshBriefing();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 120));
    idle();
    ASSERT_EQ(model.error(), std::nullopt);
    ASSERT_TRUE(model.state().briefing && model.state().briefing->items);
    EXPECT_EQ(model.state().briefing->text, "Ann needs two answers.");
    const auto& items = *model.state().briefing->items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].title, "Answer Ann");
    ASSERT_EQ(items[0].sources.size(), 1u);
    ASSERT_FALSE(model.messages().empty());
    EXPECT_EQ(items[0].sources[0].id, model.messages()[0].id) << "[1] is the newest message of the batch";
    EXPECT_EQ(seenCount(*server, "INBOX"), 3u);
    auto runs = answers();
    ASSERT_EQ(runs.size(), 1u);
    std::string prompt = runs[0]["stdin"];
    EXPECT_THAT(prompt, HasSubstr("The current time is "));
    EXPECT_THAT(prompt, HasSubstr("\"subject\":\"Message 1\""));

    // New mail: the next run rewrites the first item and adds nothing twice.
    server->save("INBOX", syncMailMessage(4, "ann@example.com"));
    syncNow();
    // `follows` is the item's number in the prompt's `<todays_items>` list: 1 is rewritten and 2
    // is closed, needing no title. Closing an item triggers a second request for a headline, so
    // "Unused." gives way to that answer.
    tool.scenario(
        "codex",
        {{"appServer", codexPlanReply()},
         {"answers",
          {{{"when", "tagged brevant-briefing"},
            {"answerFile",
             briefingBlock("Unused.", R"({"follows":1,"title":"Answer Ann today","detail":"Ann wrote again [1]."},)"
                              R"({"follows":2,"resolved":true})")},
            {"stdout", usage}},
           {{"when", "Write one short sentence"},
            {"answerFile", "Ann is waiting on you."},
            {"stdout", usage}}}}});
    model.refreshBriefing();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 120));
    idle();
    ASSERT_EQ(model.error(), std::nullopt);
    runs = answers();
    // The tool's record carries over from the first briefing: index 0 is that run, 1 the update
    // and 2 the headline request.
    ASSERT_EQ(runs.size(), 3u) << "a closed item asks for a new headline";
    std::string second = runs[1]["stdin"];
    // Items go back to the tool without their source markers: "Ann asks [1]." has become "Ann
    // asks."
    EXPECT_THAT(second, HasSubstr("<todays_items>\n1. Answer Ann: Ann asks.\n2. Read the update: News.\n"));
    EXPECT_THAT(second, HasSubstr("\"subject\":\"Message 4\""));
    // Mail already briefed is not sent again; only message 4 is new to this run.
    EXPECT_THAT(second, ::testing::Not(HasSubstr("\"subject\":\"Message 1\"")));
    const auto& updated = *model.state().briefing->items;
    ASSERT_EQ(updated.size(), 2u);
    EXPECT_EQ(updated[0].title, "Answer Ann today");
    EXPECT_EQ(updated[0].id, items[0].id);
    // A closed item stays in the list, marked done, which is why the size is still two.
    EXPECT_TRUE(updated[1].done);
    EXPECT_EQ(model.state().briefing->text, "Ann is waiting on you.");
    // Only the open item is offered for the new headline; the closed one is left out.
    EXPECT_THAT(std::string(runs[2]["stdin"]),
                HasSubstr("<briefing_items>\n- Answer Ann today: Ann wrote again.\n</briefing_items>"));
    EXPECT_EQ(seenCount(*server, "INBOX"), 4u);
}

} // namespace
