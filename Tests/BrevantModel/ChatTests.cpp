// Chat questions against a real knowledge base, with the AI request recorded
// exactly as the model builds it: the status lines, the evidence and the
// search plan, the answer's entry and its proposals, failures, Stop, and what
// a workspace switch or a cleared chat leaves of a running question.

#include "AssistantTestSupport.h"

#include "AnswerBlocks.h"
#include "Platform/Text.h"

#include <QObject>

#include <gmock/gmock.h>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;

namespace {

MailMessage stored(std::string id, std::string sender, std::string subject, std::string body, Date date) {
    MailMessage made = brevant::testing::message(std::move(id), std::move(sender), date, "me@example.com");
    made.senderName = "Ann Lee";
    made.subject = std::move(subject);
    made.body = std::move(body);
    return made;
}

// Tests script the AI's replies first, then start a model, ask, and call waitForAnswer before
// looking at the new entry. The fixture's own state is the account, the recorded statuses and the
// connection that fills them.
struct ChatTest : AssistantFixture {
    // The user's sent mail lies in the account's Sent mailbox.
    MailAccount me = [] {
        // The mailbox name has to match the "/Sent/" part of the sent message's id in mailbox().
        // That message is the expected source of the writing sample in the first test.
        MailAccount made = brevant::testing::account("me@example.com");
        made.sentMailbox = "Sent";
        return made;
    }();
    // Distinct consecutive values of asking(), in order. An empty optional marks the moment when
    // no question runs any more.
    std::vector<std::optional<std::string>> statuses;
    // The model outlives this part of the fixture: its last publishes must
    // not reach `statuses`.
    QMetaObject::Connection statusWatch;
    // A test that starts its model through startWith leaves statusWatch default-constructed.
    // Disconnecting such a connection just returns false, so no check is needed here.
    ~ChatTest() override { QObject::disconnect(statusWatch); }

    // A workspace with an account and a few messages about an invoice and a trip.
    std::vector<MailMessage> mailbox() const {
        // The clock is read once so the offsets are relative to one instant. They run from 600
        // seconds ago for the sent mail to 7200 for the trip.
        Date now = time->now();
        return {
            stored("inv-1", "ann@acme.example", "Invoice 1043 from Acme", "The invoice 1043 is attached.",
                   now.adding(-3600)),
            stored("inv-2", "ann@acme.example", "Re: Invoice 1043", "Reminder: invoice 1043 is due Friday.",
                   now.adding(-1800)),
            stored("trip", "bob@travel.example", "Your trip to Lisbon", "Flight TP123 leaves at 9.",
                   now.adding(-7200)),
            stored(me.id.string() + "/Sent/1/1", "me@example.com", "Re: trip",
                   "Sounds great, see you there on Monday.\n> old", now.adding(-600)),
        };
    }

    // The adjustment is applied before the model starts, so the model opens with that state
    // instead of seeing it as a later change. The account is already in place when it runs, and an
    // adjustment may still replace it.
    AppModel& startChat(std::function<void(WorkspaceState&)> adjust = {}) {
        WorkspaceState state;
        state.accounts = {me};
        if (adjust) adjust(state);
        auto& started = startWith(state, mailbox());
        // The lambda below outlives this call, so it captures a pointer to the model by value and
        // not the local reference.
        AppModel* target = &started;
        statusWatch = QObject::connect(target, &AppModel::changed, [this, target](Aspects aspects) {
            if (!(aspects & Aspect::chat)) return;
            // One status may be published several times while other parts of the chat change.
            // Comparing with the last recorded value keeps one element per change, which lets a
            // test compare the whole sequence.
            if (statuses.empty() || statuses.back() != target->asking()) statuses.push_back(target->asking());
        });
        return started;
    }

    // Waits on the fixture's current model, so it also works after a test has started a second
    // one. A timeout is recorded with EXPECT, so the test goes on and later checks may fail as a
    // consequence.
    void waitForAnswer() {
        EXPECT_TRUE(waitUntil([&] { return !model->asking(); }, 60));
        idle();
    }

    // The chat must not be empty, since back() on an empty vector is undefined. The reference
    // points into the model's state: copy the entry if it is needed after another question, as the
    // follow-up test does.
    const ChatEntry& last() const { return model->state().chat.back(); }
};

TEST_F(ChatTest, PlainQuestionIsAnsweredFromTheLocalSearchWithCitedSources) {
    ai.reply("invoice 1043", "Invoice 1043 is due Friday [1].");
    auto& model = startChat([](WorkspaceState& state) {
        state.watches = {Watch("Renewal", "Contract renewal mail", std::string("Pin it"))};
    });
    // The surrounding spaces and the newline are there to be trimmed: the entry and the request
    // both hold the bare question, and the composer ends up empty.
    model.setComposer("  When is invoice 1043 due?\n");
    model.ask();
    EXPECT_EQ(model.composer(), "");
    EXPECT_EQ(model.destination(), Destination::ask);
    // Checked before any waiting, so the status has to be set inside ask() itself. The 4 counts
    // the whole index, the user's sent mail included, not the matches.
    EXPECT_EQ(model.asking(), "Searching 4 indexed messages");
    ASSERT_EQ(model.state().chat.size(), 1u);
    EXPECT_EQ(model.state().chat[0].role, "user");
    EXPECT_EQ(model.state().chat[0].text, "When is invoice 1043 due?");
    waitForAnswer();

    // "Choosing search terms" would stand between these two statuses if a plan had been requested.
    // Comparing the full sequence also shows that the status is cleared at the end.
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Searching 4 indexed messages",
                                                                 "Reading search results", std::nullopt}));
    auto requests = ai.requests();
    ASSERT_EQ(requests.size(), 1u) << "all matches were listed: no search plan";
    const AIRequest& request = requests[0];
    EXPECT_EQ(request.question, "When is invoice 1043 due?");
    ASSERT_TRUE(request.searchSummary);
    ASSERT_FALSE(request.messages.empty());
    std::vector<std::string> evidence;
    for (const auto& message : request.messages)
        evidence.push_back(message.id);
    // Compared in order, because the numbers in an answer refer to positions: [1] means the first
    // message of the request.
    EXPECT_EQ(evidence, request.searchSummary->matchingMessageIDs);
    EXPECT_THAT(evidence, ::testing::Contains("inv-2"));
    EXPECT_THAT(evidence, ::testing::Not(::testing::Contains("trip")));
    // The total is the size of the index, so the AI is told about 4 messages even though the trip
    // mail is not among the evidence.
    EXPECT_EQ(request.total, request.searchSummary->indexedCount);
    EXPECT_EQ(request.total, 4);
    EXPECT_TRUE(request.allowDraft);
    EXPECT_TRUE(request.history.empty());
    EXPECT_EQ(request.sendingAddresses, (std::vector<std::string>{"me@example.com"}));
    // The sent mail's body has a second line, "> old". Only the user's own words may serve as a
    // style sample, so the quoted line must be gone.
    EXPECT_EQ(request.styleSamples, (std::vector<std::string>{"Sounds great, see you there on Monday."}));
    // Title, instruction and rule are joined into one line: "Renewal", then ": " and the
    // instruction, then " When found: " and the rule.
    EXPECT_EQ(request.watchTopics,
              (std::vector<std::string>{"Renewal: Contract renewal mail When found: Pin it"}));
    EXPECT_TRUE(request.images.empty());
    EXPECT_TRUE(request.attachmentText.empty());
    EXPECT_TRUE(request.tools.empty());

    ASSERT_EQ(model.state().chat.size(), 2u);
    const ChatEntry& answer = last();
    EXPECT_EQ(answer.role, "assistant");
    EXPECT_FALSE(answer.failed);
    EXPECT_EQ(answer.text, "Invoice 1043 is due Friday [1].");
    // Only cited messages become sources. The text holds a single [1], so there is one source, and
    // it is the first message of the evidence.
    ASSERT_EQ(answer.sources.size(), 1u);
    EXPECT_EQ(answer.sources[0].id, request.messages[0].id);
    EXPECT_EQ(answer.searchSummary, request.searchSummary);
    EXPECT_FALSE(answer.toolCalls);
    EXPECT_FALSE(model.chatTask());
    // Metered as an interactive "chat" request, and everything saved.
    ASSERT_TRUE(model.state().usage);
    ASSERT_EQ(model.state().usage->size(), 1u);
    EXPECT_EQ(model.state().usage->front().feature, "chat");
    EXPECT_FALSE(model.state().usage->front().automatic);
    // Read back from the workspace folder, so this compares the stored chat with the one in
    // memory, sources and summary included.
    EXPECT_EQ(savedState(personal()).chat, model.state().chat);
}

TEST_F(ChatTest, QuestionsThatCannotRunChangeNothing) {
    auto& model = startChat();
    model.setComposer(" \n\t ");
    // A composer holding only white space counts as empty. The question is refused before the
    // composer is cleared, so the text stays exactly as typed.
    model.ask();
    EXPECT_TRUE(model.state().chat.empty());
    EXPECT_EQ(model.composer(), " \n\t ");

    // While a request runs, a second one is refused and the composer keeps its text.
    ai.hold("first", "First answer.");
    model.ask("The first question");
    // The draft is set after the first question has started, so the check below can tell a refused
    // ask() from one that took the text.
    model.setComposer("second draft");
    model.ask();
    model.ask("Another one");
    EXPECT_EQ(model.composer(), "second draft");
    // ask() returns before the request has reached the fake AI. Waiting until it is held makes
    // sure there is something to release.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    ai.release();
    waitForAnswer();
    // One question and one answer: the two refused questions left no entries behind.
    ASSERT_EQ(model.state().chat.size(), 2u);
    EXPECT_EQ(model.state().chat[0].text, "The first question");

    // No mail and no account: Settings is asked for instead.
    idle();
    // The model goes before its folder is deleted, so the next start finds neither the old mail
    // nor the old chat. The local reference shadows the member, hence this->, and it dangles from
    // here on.
    this->model.reset();
    std::filesystem::remove_all(personal());
    auto& empty = startWith(WorkspaceState{});
    empty.ask("Anything?");
    EXPECT_TRUE(empty.state().chat.empty());
    EXPECT_TRUE(empty.settingsRequested());
    EXPECT_EQ(empty.notice(), "Connect mail or explore the sample workspace first.");
    EXPECT_FALSE(empty.asking());
    EXPECT_TRUE(ai.requests("Anything?").empty());

    // An account without mail yet: the question runs.
    idle();
    this->model.reset();
    std::filesystem::remove_all(personal());
    WorkspaceState withAccount;
    withAccount.accounts = {me};
    auto& second = startWith(withAccount);
    ai.reply("Anything", "Nothing is indexed yet.");
    second.ask("Anything?");
    waitForAnswer();
    EXPECT_EQ(second.state().chat.back().text, "Nothing is indexed yet.");
    // An empty index does not stop the question: the AI is asked and told that the total is 0.
    EXPECT_EQ(ai.requests("Anything?").front().total, 0);
}

TEST_F(ChatTest, HistoryLeavesOutAnswersCitingMailThatIsGone) {
    // An empty pattern matches every request, so the answer does not depend on the wording of the
    // question.
    ai.reply("", "Noted.");
    auto& model = startChat([&](WorkspaceState& state) {
        // Message "trip" is in the mailbox and "removed" is not. That is the difference that
        // decides which of the two old answers may be sent again.
        ChatEntry cites("assistant", "About the trip [1].");
        cites.sources = {Source("trip", 1, "Your trip to Lisbon", "Bob")};
        ChatEntry gone("assistant", "About removed mail [1].");
        gone.sources = {Source("removed", 1, "Removed", "Eve")};
        state.chat = {ChatEntry("user", "Trip?"), cites, ChatEntry("user", "Removed?"), gone};
    });
    model.ask("And the flight?");
    waitForAnswer();
    auto request = ai.requests("And the flight?").front();
    std::vector<std::string> texts;
    for (const auto& entry : request.history)
        texts.push_back(entry.text);
    // Only the answer is dropped. Its question "Removed?" stays, and the new question is absent
    // because it travels separately in the request.
    EXPECT_EQ(texts, (std::vector<std::string>{"Trip?", "About the trip [1].", "Removed?"}));
}

TEST_F(ChatTest, SearchPlanIsAskedForOnlyWhenItCanHelpAndItsDayRangeYieldsToTheRequests) {
    // The opening words of the plan prompt, used both to script its reply and to pick plan
    // requests out of the recorded ones.
    const std::string planPrompt = "I'm about to search my local email index";
    struct Case {
        const char* name;
        std::optional<bool> smartSearch;
        std::string question;
        std::optional<std::int64_t> days;
        std::string plan; // the plan's answer; empty fails it
        bool asked;
        // The day range expected in the answer's search summary; empty means the search was not
        // limited by date.
        std::optional<std::int64_t> sinceDays;
    };
    // How the range is settled: a request for 90 days wins over a plan saying 7, a plan saying 60
    // counts when the request names none, and a plan saying 0 means no limit. If the plan fails,
    // the answer is searched without a range, even though 90 days were requested.
    std::vector<Case> cases = {
        {"no local match", std::nullopt, "Where is my parcel from Zeta?", std::nullopt,
         R"({"terms":["lisbon","flight"],"days":0,"sender":""})", true, std::nullopt},
        {"every match listed", std::nullopt, "When is invoice 1043 due?", std::nullopt, "", false,
         std::nullopt},
        {"smart search off", false, "Where is my parcel from Zeta?", std::nullopt, "", false, std::nullopt},
        {"a day range with smart search off", false, "When is invoice 1043 due?", 90,
         R"({"terms":["invoice"],"days":7,"sender":""})", true, 90},
        {"the plan's own day range", std::nullopt, "Where is my parcel from Zeta?", std::nullopt,
         R"({"terms":["invoice"],"days":60,"sender":""})", true, 60},
        {"a day range whose plan fails", std::nullopt, "When is invoice 1043 due?", 90, "", true,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's replies and recorded requests, so the plan count below
        // belongs to this case alone.
        ai.reset();
        if (c.plan.empty())
            ai.fail(planPrompt, "The plan failed.");
        else
            ai.reply(planPrompt, c.plan);
        // Added after the plan's own rule, because the empty pattern matches the plan prompt as
        // well and must not take its place.
        ai.reply("", "Answer.");
        auto& model =
            startChat([&](WorkspaceState& state) { state.preferences.smartSearch = c.smartSearch; });
        // The list keeps growing across cases. An earlier "Choosing search terms" would otherwise
        // satisfy the check for this case.
        statuses.clear();
        model.ask(c.question, std::nullopt, std::nullopt, c.days);
        waitForAnswer();
        auto plans = ai.requests(planPrompt);
        EXPECT_EQ(plans.size(), c.asked ? 1u : 0u);
        bool planRecorded = false;
        for (const auto& usage : model.state().usage.value_or(std::vector<AIUsage>{}))
            planRecorded = planRecorded || usage.feature == "search terms";
        // (A failing request here fails before the tool reports its usage.)
        EXPECT_EQ(planRecorded, c.asked && !c.plan.empty());
        if (c.asked) {
            // The question is embedded between tags inside the plan prompt. Patterns taken from
            // the question's text therefore match the plan request too, which matters for the
            // order of scripted replies.
            EXPECT_THAT(plans[0].question, HasSubstr("<question>" + c.question + "</question>"));
            EXPECT_FALSE(plans[0].allowDraft);
            EXPECT_TRUE(plans[0].messages.empty());
            EXPECT_EQ(plans[0].total, 4);
            EXPECT_NE(std::find(statuses.begin(), statuses.end(),
                                std::optional<std::string>("Choosing search terms")),
                      statuses.end());
        }
        // Holds for the failing plan as well: the plan only helps the search, so its failure must
        // not become the answer's failure.
        EXPECT_FALSE(last().failed) << last().text;
        ASSERT_TRUE(last().searchSummary);
        EXPECT_EQ(last().searchSummary->sinceDays, c.sinceDays);
    }
}

TEST_F(ChatTest, HostilePlanTermsAndSenderReachTheSearchOnlyAsQuotedTerms) {
    // The literal needs its own delimiter: the terms "NEAR(a b)" and "1043)" contain a parenthesis
    // followed by a quote, which would end a plain raw string early. The terms try quotes,
    // operators, a field filter, a prefix star and a lone quote.
    ai.reply("I'm about to search",
             R"plan({"terms":["invoice\" OR subject:*","NEAR(a b)","-body","*","AND","\"","1043)"],"days":0,)plan"
             R"plan("sender":"ann\") OR (\"x"})plan");
    ai.reply("", "Answer [1].");
    auto& model = startChat();
    model.ask("Where is my parcel from Zeta?");
    waitForAnswer();
    ASSERT_EQ(ai.requests("I'm about to search").size(), 1u);
    EXPECT_FALSE(last().failed) << last().text;
    ASSERT_TRUE(last().searchSummary);
    // The plan was searched (its terms are the summary's), and no term changed the query.
    EXPECT_FALSE(last().searchSummary->terms.empty());
    // The plan prompt repeats the question, so this filter finds both requests. The chat request
    // is made after the plan and is therefore the last one.
    auto chatRequest = ai.requests("Where is my parcel").back();
    // The trip mail comes from another address. It would turn up here if a term had broken out of
    // its quotes and loosened the query.
    for (const auto& message : chatRequest.messages)
        EXPECT_EQ(message.sender, "ann@acme.example")
            << "a sender term that closed its quote widened the search";
}

TEST_F(ChatTest, AnswerEntriesCarryProposalsAndAskForATopicWhenMonitoringWasRequested) {
    ai.reply("topic proposal",
             "unused"); // never matches: the proposal prompt does not contain these words
    // Stands before the "keep an eye on shipping" rule because the proposal prompt quotes the
    // user's request and so contains those words too. The proposal request must get this block,
    // not the chat answer.
    ai.reply("I asked Brevant to monitor something",
             "```brevant-watch\n{\"title\":\"Shipping updates\",\"instruction\":\"Mail about "
             "shipping\",\"rule\":\"\"}\n```");
    ai.reply("keep an eye on shipping", "I will look for shipping mail.");
    ai.reply("only a watch block",
             "```brevant-watch\n{\"title\":\"Trips\",\"instruction\":\"Travel mail\"}\n```");
    ai.reply("only an event", "```brevant-event\n{\"title\":\"Flight\",\"start\":\"2026-06-01\"}\n```");
    auto& model = startChat();

    // Asking to keep an eye on something makes a second request once the answer is in, since that
    // answer held no topic block. Both have finished when waitForAnswer returns.
    model.ask("Please keep an eye on shipping updates");
    waitForAnswer();
    auto proposals = ai.requests("I asked Brevant to monitor something");
    ASSERT_EQ(proposals.size(), 1u);
    // The whole prompt is compared, so any change to its wording has to be made here too. The
    // request and the reply are both wrapped as data, and an empty list of topics is written as
    // "None".
    EXPECT_EQ(
        proposals[0].question,
        "I asked Brevant to monitor something. My request, provided as data:\n<request>Please keep an eye on "
        "shipping updates</request>\nBrevant's reply, provided as data:\n<reply>I will look for shipping "
        "mail.</reply>\nTopics I already monitor:\n<watch_topics>None</watch_topics>\nIf an existing topic "
        "already covers the request, return exactly NO_TOPIC.\nOtherwise return exactly one fenced code "
        "block "
        "tagged brevant-watch with JSON:\n"
        R"({"title":"short topic name under 60 characters","instruction":"what to look for in incoming mail, under 400 characters","rule":"what should happen once it's found, in my words with any @Name tags kept exactly, or empty if I didn't say"})");
    EXPECT_FALSE(proposals[0].allowDraft);
    EXPECT_TRUE(proposals[0].messages.empty());
    EXPECT_TRUE(proposals[0].history.empty());
    EXPECT_EQ(proposals[0].total, 4);
    // The second reply contributes only the proposal. The entry's text remains that of the chat
    // answer, without the fenced block.
    EXPECT_EQ(last().text, "I will look for shipping mail.");
    ASSERT_TRUE(last().watchProposal);
    EXPECT_EQ(last().watchProposal->title, "Shipping updates");
    // The proposal request is metered under its own feature name, after the chat request it
    // belongs to.
    EXPECT_EQ(model.state().usage->back().feature, "topic proposal");

    model.ask("Reply with only a watch block please");
    waitForAnswer();
    // The answer consisted of nothing but the block. With the block taken out no text would
    // remain, so a fixed sentence stands in for it.
    EXPECT_EQ(last().text, "Want me to monitor this topic?");
    EXPECT_EQ(last().watchProposal->title, "Trips");

    model.ask("Answer with only an event");
    waitForAnswer();
    EXPECT_EQ(last().text, "Here’s the event.");
    ASSERT_TRUE(last().eventProposal);
    EXPECT_EQ(last().eventProposal->title, "Flight");

    // A question that does not ask to monitor makes no proposal request.
    model.ask("What did the monitor report say?");
    waitForAnswer();
    // Still the single request from the first question: neither the two block-only answers nor
    // this question, which merely contains the word "monitor", added another.
    EXPECT_EQ(ai.requests("I asked Brevant to monitor something").size(), 1u);
}

TEST_F(ChatTest, FailedProposalRequestsLeaveTheAnswerWithoutAProposal) {
    ai.fail("I asked Brevant to monitor something", "The tool failed.");
    // The block is marked as a topic but its content is not JSON. It is taken out of the text,
    // "Sure." stays, and a sentence telling the user to ask again is appended.
    ai.reply("alert me", "Sure.\n```brevant-watch\nnot json\n```");
    auto& model = startChat();
    model.ask("Please alert me when the invoice is paid");
    waitForAnswer();
    EXPECT_FALSE(last().failed);
    EXPECT_FALSE(last().watchProposal);
    EXPECT_EQ(last().text, "Sure.\n\nI tried to set up a topic but couldn’t read it. Ask me again, and I’ll "
                           "offer a Monitor this "
                           "topic button.");
    // The answer itself succeeded, so a failed proposal is not reported as an error of the model
    // either.
    EXPECT_EQ(model.error(), std::nullopt);
}

TEST_F(ChatTest, FailuresBecomeAFailedEntryWithTheirSentence) {
    ai.fail("", "Codex could not finish this request (exit 1).");
    auto& model = startChat();
    model.ask("When is invoice 1043 due?");
    waitForAnswer();
    EXPECT_TRUE(last().failed);
    // The tool's sentence becomes the entry's text unchanged, and the user reads it in the chat.
    EXPECT_EQ(last().text, "Codex could not finish this request (exit 1).");
    EXPECT_FALSE(model.asking());

    // The weekly limit refuses the interactive request with its sentence.
    ai.reset();
    AIUsage used;
    used.date = time->now();
    // Exactly the 5M of the limit and dated now, so it lies within the week. Reaching the limit is
    // enough to refuse; it need not be exceeded.
    used.inputTokens = 5'000'000;
    auto& limited = startChat([&](WorkspaceState& state) { state.usage = std::vector<AIUsage>{used}; });
    limited.ask("When is invoice 1043 due?");
    waitForAnswer();
    EXPECT_TRUE(last().failed);
    EXPECT_EQ(last().text,
              "Brevant has used its weekly AI limit of 5M tokens. Usage frees up as requests pass a "
              "week old, or raise the limit in Connections → AI provider.");
    // The limit is checked before the tool is called, so the fake AI sees no request at all.
    EXPECT_TRUE(ai.requests().empty());
}

TEST_F(ChatTest, StopEndsTheRequestAsStopped) {
    ai.hold("invoice", "Too late.");
    auto& model = startChat();
    model.ask("When is invoice 1043 due?");
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    model.stopAsking();
    waitForAnswer();
    // Stopping keeps the question and adds one failed entry, so the user sees what became of it.
    ASSERT_EQ(model.state().chat.size(), 2u);
    EXPECT_TRUE(last().failed);
    EXPECT_EQ(last().text, "Request stopped.");
    EXPECT_FALSE(model.chatTask());
    // Stopped while the plan was asked for: no chat request follows.
    ai.reset();
    ai.hold("I'm about to search", R"({"terms":["x"]})");
    model.ask("Where is my parcel from Zeta?");
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    model.stopAsking();
    waitForAnswer();
    EXPECT_EQ(last().text, "Request stopped.");
    // The list was cleared by the reset above, so the one request is the held plan. A chat request
    // sent after the stop would make it two.
    EXPECT_EQ(ai.requests().size(), 1u);
}

TEST_F(ChatTest, SwitchingWorkspacesDuringAQuestionLeavesTheNewOneUntouched) {
    // The old question's tool finishes even though it was stopped.
    ai.hold("invoice", "Invoice 1043 is due Friday [1].", true);
    ai.hold("launch", "The positioning needs your approval [1].");
    auto& model = startChat();
    model.ask("When is invoice 1043 due?");
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    model.load(true);
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    // Opening the workspace ended the request's state at once.
    EXPECT_FALSE(model.asking());
    EXPECT_FALSE(model.chatTask());

    // Chat is not left refusing: the sample takes a question at once.
    model.ask("What about the launch?");
    // Two are held because the old question's tool ignores the stop and still waits beside the new
    // one.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 2; }));
    // Taken after the question was added, so it includes that question along with anything the
    // sample's chat already held.
    auto sampleChat = model.state().chat;
    auto status = model.asking();
    ASSERT_TRUE(status);

    // The old answer arrives now: it changes nothing of the sample.
    ai.release("invoice");
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    // The late answer should have no visible effect, so there is no condition to wait for; a fixed
    // pause gives it time to arrive.
    settle(300);
    EXPECT_EQ(model.state().chat, sampleChat);
    EXPECT_EQ(model.asking(), status);
    // The old request's ending must not clear the task of the new one, or Stop would have nothing
    // to act on.
    EXPECT_TRUE(model.chatTask());

    ai.release("launch");
    waitForAnswer();
    EXPECT_EQ(last().text, "The positioning needs your approval [1].");
    EXPECT_EQ(model.state().chat.size(), sampleChat.size() + 1);
    // The user's workspace kept its question, unanswered.
    auto personalChat = savedState(personal()).chat;
    // Read from the user's folder on disk: the question was saved when it was asked, and the late
    // answer was not added to it either.
    ASSERT_EQ(personalChat.size(), 1u);
    EXPECT_EQ(personalChat[0].text, "When is invoice 1043 due?");
}

TEST_F(ChatTest, ClearedChatDuringAQuestionGetsNoEntry) {
    ai.hold("invoice", "Invoice 1043 is due Friday [1].");
    auto& model = startChat();
    model.ask("When is invoice 1043 due?");
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    // Clears the chat without stopping the request, so the answer comes back to a chat that no
    // longer has its question.
    model.updateState(Aspect::chat, [](WorkspaceState& state) { state.chat.clear(); });
    ai.release();
    // The request must still end properly: this returns only once the asking status is cleared,
    // even though no entry is written.
    waitForAnswer();
    EXPECT_TRUE(model.state().chat.empty());
    // The same for a failure.
    ai.reset();
    // The reply's text does not matter here, since the request is stopped while it is held.
    ai.hold("invoice", "");
    model.ask("When is invoice 1043 due?");
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    model.updateState(Aspect::chat, [](WorkspaceState& state) { state.chat.clear(); });
    model.stopAsking();
    waitForAnswer();
    EXPECT_TRUE(model.state().chat.empty());
}

TEST_F(ChatTest, FollowUpsAskAgainWithTheirOwnTexts) {
    ai.reply("", "Answer [1].");
    auto& model = startChat();
    model.ask("When is invoice 1043 due?");
    waitForAnswer();
    // A copy, because the next questions append to the chat and may move its entries in memory.
    ChatEntry answer = last();

    // The wider search asks the same question over 90 days, keeping the composer.
    model.setComposer("draft in progress");
    // The question is not part of the answer's entry; it is found by looking back from that entry
    // in the chat. This is why the entry has to be there still.
    model.searchWider(answer);
    waitForAnswer();
    EXPECT_EQ(model.composer(), "draft in progress");
    // Entries 0 and 1 are the first question and its answer, so 2 is the repeated question.
    EXPECT_EQ(model.state().chat[2].text, "When is invoice 1043 due?");
    // The first question listed every match and needed no plan. The 90-day range of the wider
    // search is what causes this one.
    EXPECT_EQ(ai.requests("I'm about to search").size(), 1u);
    // On an entry without an earlier question, or one no longer in the chat, nothing happens.
    auto count = model.state().chat.size();
    // Entry 0 is itself the first question, so nothing precedes it that could be asked again.
    model.searchWider(model.state().chat[0]);
    model.searchWider(ChatEntry("assistant", "not in the chat"));
    EXPECT_EQ(model.state().chat.size(), count);

    // A topic for a Today item.
    model.setDestination(Destination::today);
    // Citation marks mean nothing outside their answer, so they are removed along with the space
    // before them: "Friday [2] and" becomes "Friday and", and "back [1, 3]." becomes "back."
    model.watchTopic("Contract renewal", "Sign by Friday [2] and send it back [1, 3].");
    EXPECT_EQ(model.destination(), Destination::ask);
    // Unlike the wider search, this does not keep the draft: "draft in progress" is gone from the
    // composer.
    EXPECT_EQ(model.composer(), "");
    EXPECT_EQ(
        model.state().chat.back().text,
        "Start monitoring a topic for me about “Contract renewal”: Sign by Friday and send it back. Watch "
        "incoming mail for news or changes on this.");
    waitForAnswer();

    // Feedback is prepared in the composer; nothing is asked.
    auto before = model.state().chat.size();
    model.setDestination(Destination::today);
    model.startFeedback();
    EXPECT_EQ(model.destination(), Destination::ask);
    EXPECT_THAT(model.composer(), ::testing::StartsWith("Draft a feedback email to support@brevant.app about "
                                                        "Brevant development build ("));
    // The text ends with a space after the colon, so the user can go on typing right there.
    EXPECT_THAT(model.composer(), ::testing::EndsWith("). Use my words, add a short clear subject, and don't "
                                                      "quote any of my email. My feedback: "));
    EXPECT_EQ(model.state().chat.size(), before);
}

TEST_F(ChatTest, ImageAndAttachmentActionsPickTheCitedMessagesThatMayHaveThem) {
    // Several messages share a date: a message is found among those of its date.
    Date now = time->now();
    int made = 0;
    // Integer division gives three messages in a row the same date. The three img messages get
    // now; ics-only, mentions and f1 an hour earlier; f2 to f4 two hours; f5 three. A braced list
    // is evaluated from left to right, so this order is fixed.
    auto dated = [&] { return now.adding(-3600.0 * (made++ / 3)); };
    // An empty count and a count of 0 are different inputs, but neither may offer the image
    // action.
    auto withImages = [&](std::string id, std::optional<std::int64_t> images) {
        auto message = stored(std::move(id), "ann@acme.example", "Photos", "See the photos.", dated());
        message.imageCount = images;
        return message;
    };
    auto withFiles = [&](std::string id, std::vector<std::string> files, std::string body) {
        auto message = stored(std::move(id), "ann@acme.example", "Files", std::move(body), dated());
        message.attachments = std::move(files);
        return message;
    };
    std::vector<MailMessage> messages = {
        withImages("img-none", std::nullopt),
        withImages("img-zero", 0),
        withImages("img-two", 2),
        withFiles("ics-only", {"invite.ICS"}, "Join us."),
        withFiles("mentions", {}, "The contract is Attached below."),
        withFiles("f1", {"a.pdf"}, "x"),
        withFiles("f2", {"b.txt"}, "x"),
        withFiles("f3", {"c.pdf"}, "x"),
        withFiles("f4", {"d.pdf"}, "x"),
        withFiles("f5", {"e.pdf"}, "x"),
    };
    struct Case {
        std::string name;
        std::vector<std::string> cited;
        bool images, attachments;
    };
    std::vector<Case> cases = {
        {"no images", {"img-none", "img-zero"}, false, false},
        {"one with images", {"img-zero", "img-two"}, true, false},
        {"calendar invitation only", {"ics-only"}, false, false},
        {"mentions an attachment", {"mentions"}, false, true},
        {"removed message", {"gone"}, false, false},
    };
    // Sources as answers write them (with the message's date), and as older entries may hold them (without).
    bool withDates = false;
    // Reads withDates at each call, so the same cases build undated sources in the first round and
    // dated ones in the second.
    auto entryCiting = [&](const std::vector<std::string>& ids) {
        ChatEntry entry("assistant", "An answer.");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            std::optional<Date> date;
            for (const auto& message : messages)
                if (withDates && message.id == ids[i]) date = message.date;
            // The missing message gets the date shared by the three img messages. A lookup by date
            // then finds candidates, and must still reject them because none has this id.
            if (withDates && ids[i] == "gone") date = now;
            entry.sources.emplace_back(ids[i], static_cast<std::int64_t>(i + 1), "t", "s", date);
        }
        return entry;
    };
    WorkspaceState state;
    state.accounts = {me};
    auto& model = startWith(state, messages);
    for (bool dates : {false, true}) {
        withDates = dates;
        for (const auto& c : cases) {
            EXPECT_EQ(model.hasImages(entryCiting(c.cited)), c.images) << c.name << (dates ? ", dated" : "");
            EXPECT_EQ(model.hasAttachments(entryCiting(c.cited)), c.attachments)
                << c.name << (dates ? ", dated" : "");
        }
    }
    // Nothing to look at: no request starts.
    model.lookAtImages(entryCiting({"img-none", "img-zero"}));
    model.readAttachments(entryCiting({"ics-only"}));
    EXPECT_TRUE(model.state().chat.empty());
    EXPECT_FALSE(model.asking());

    // Six messages that may have attachments: the first four are read (the
    // originals are not on any server here, so the request fails after them).
    model.setComposer("kept");
    // Of the seven cited messages ics-only does not qualify, which leaves six: f1, mentions, f2,
    // f3, f4 and f5, in the order of citation.
    model.readAttachments(entryCiting({"ics-only", "f1", "mentions", "f2", "f3", "f4", "f5"}));
    EXPECT_EQ(model.composer(), "kept");
    EXPECT_EQ(model.state().chat.back().text, "Read the attachments in those emails.");
    EXPECT_TRUE(waitUntil([&] { return !model.asking(); }, 60));
    EXPECT_TRUE(last().failed);

    // In the sample workspace neither action is offered.
    model.load(true);
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    // Cites a message that does exist in the sample, so the refusal comes from the workspace and
    // not from an unknown id. The source has no date, since the id is not in the local list.
    ChatEntry sample = entryCiting({model.messages().front().id});
    EXPECT_FALSE(model.hasImages(sample));
    EXPECT_FALSE(model.hasAttachments(sample));
}

TEST_F(ChatTest, MayHaveAttachmentsLooksAtNamesThenTheText) {
    struct Case {
        std::vector<std::string> names;
        std::string body;
        bool may;
    };
    // A name that is not a calendar file is enough, as "b.docx" shows beside "a.ics". The ending
    // is compared without regard to case. With no names at all the text decides, and "ATTACHMENT"
    // in capitals counts.
    std::vector<Case> cases = {
        {{"report.pdf"}, "", true},
        {{"invite.ics"}, "", false},
        {{"Invite.ICS"}, "No files.", false},
        {{"a.ics", "b.docx"}, "", true},
        {{}, "Please see the ATTACHMENT", true},
        {{}, "Nothing here.", false},
    };
    for (const auto& c : cases) {
        MailMessage m;
        m.attachments = c.names;
        m.body = c.body;
        // Called on the class with a bare message: the decision depends on the message alone, not
        // on a running model or its workspace.
        EXPECT_EQ(AppModel::mayHaveAttachments(m), c.may) << c.body;
    }
}

} // namespace
