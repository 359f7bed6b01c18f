// The daily briefing against a real knowledge base, with the AI requests
// recorded exactly as the model builds them: which mail a run takes, the
// prompt and its hints, the merge of the answer, the headline, failures, the
// day changing and the workspace switching while a run waits.

#include "AssistantTestSupport.h"

#include "Platform/Text.h"

#include <gmock/gmock.h>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;

namespace {

// Both arguments are spliced into the JSON unescaped, so they must already be valid: `items` is a
// comma-separated run of objects, and an empty string gives an empty array. The sentence before
// the fence makes the reader find the block inside ordinary prose.
std::string block(const std::string& headline, const std::string& items) {
    return "Here it is.\n```brevant-briefing\n{\"headline\":\"" + headline + "\",\"items\":[" + items +
           "]}\n```";
}

// The helpers go through the fixture's `model`, so `startWith` has to run before `refresh`,
// `briefing` or `items`; after a second `startWith` they follow the new model.
struct BriefingTest : AssistantFixture {
    // `count` messages, one a minute back from now, "m0" the newest.
    std::vector<MailMessage> recent(int count, const std::string& prefix = "m") const {
        std::vector<MailMessage> made;
        for (int i = 0; i < count; ++i) {
            // The `i + 1` keeps every message in the past: m0 is 60 seconds old, m3 is 240 and m4
            // exactly 300. The cut-off test below depends on that spacing. Times are fixed when
            // the vector is built, so advancing the clock later makes the mail older.
            auto m = brevant::testing::message(prefix + std::to_string(i), "ann@example.com",
                                               time->now().adding(-60.0 * (i + 1)), "me@example.com");
            m.subject = "Update " + std::to_string(i);
            made.push_back(m);
        }
        return made;
    }

    // Runs the Today refresh to its end.
    void refresh() {
        model->refreshBriefing();
        // A timeout is recorded as a failure without ending the test, so the checks after it still
        // run and may fail as a consequence.
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
        idle();
    }

    std::vector<std::string> ids(const std::vector<MailMessage>& messages) const {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(m.id);
        return out;
    }

    // Dereferences the optional unchecked. Where a briefing might not exist, assert that first, as
    // the tests with an empty start do.
    const ProfileSummary& briefing() const { return *model->state().briefing; }
    // Two optionals deep: a briefing can exist without itemized items, as the plain-text answer
    // further down shows, and then this must not be called.
    const std::vector<BriefingItem>& items() const { return *model->state().briefing->items; }
};

BriefingItem todayItem(std::string title, std::string detail, std::vector<Source> sources = {}) {
    return BriefingItem(BriefingItem::Kind::action, std::move(title), std::move(detail), std::nullopt,
                        std::nullopt, std::move(sources));
}

// Follows 31 messages through three runs. The first sends m0 to m23 and also records the old
// message, 25 ids in all; the second sends m24 to m29 and brings the list to 31; the third finds
// nothing to send.
TEST_F(BriefingTest, RunsTakeTheNewest24UnbriefedMessagesAndTheNextRunTheRest) {
    auto mail = recent(30);
    // At 49 hours this message is too old to be sent, yet it still has to end up in the briefed
    // list.
    auto old = brevant::testing::message("old", "ann@example.com", time->now().adding(-49 * 3600.0));
    mail.push_back(old);
    // The numbers in brackets are positions in the batch sent, counted from 1, so [1] stands for
    // m0 and [2] for m1.
    ai.reply(
        "brevant-briefing",
        block(
            "Two things today.",
            R"({"kind":"Action","title":"Approve the plan","detail":"Ann asks for approval [1]."},)"
            R"({"kind":"deadline","title":"Send the report","detail":"Due Friday [2].","due":"2026-05-29"})"));
    WorkspaceState state;
    // This address is what the request must carry as its sending address.
    state.accounts = {brevant::testing::account("me@example.com")};
    state.preferences.monitoring = false;
    auto& model = startWith(state, mail);

    refresh();
    auto first = ai.requests("brevant-briefing");
    ASSERT_EQ(first.size(), 1u);
    // `recent` builds newest first, so the leading 24 elements are the expected batch, in the
    // expected order.
    std::vector<MailMessage> newest(mail.begin(), mail.begin() + 24);
    EXPECT_EQ(ids(first[0].messages), ids(newest));
    // `total` counts all the mail in the knowledge base, 30 recent and one old, and not the 24
    // messages in the request.
    EXPECT_EQ(first[0].total, 31);
    EXPECT_FALSE(first[0].allowDraft);
    EXPECT_TRUE(first[0].history.empty());
    EXPECT_TRUE(first[0].styleSamples.empty());
    EXPECT_TRUE(first[0].watchTopics.empty());
    EXPECT_FALSE(first[0].searchSummary);
    EXPECT_EQ(first[0].sendingAddresses, (std::vector<std::string>{"me@example.com"}));
    EXPECT_EQ(model.state().usage->back().feature, "briefing");
    // A run the user starts is metered as not automatic; the background tests check the opposite
    // value.
    EXPECT_FALSE(model.state().usage->back().automatic);

    // The answer's items and its own headline make today's briefing.
    EXPECT_EQ(model.notice(), std::nullopt);
    EXPECT_EQ(model.error(), std::nullopt);
    EXPECT_EQ(briefing().text, "Two things today.");
    ASSERT_EQ(items().size(), 2u);
    EXPECT_EQ(items()[0].title, "Approve the plan");
    EXPECT_EQ(items()[0].kind, BriefingItem::Kind::action);
    // The citation [1] in the detail has been resolved to a message: the item carries a source
    // with that message's id.
    ASSERT_EQ(items()[0].sources.size(), 1u);
    EXPECT_EQ(items()[0].sources[0].id, "m0");
    EXPECT_EQ(items()[1].kind, BriefingItem::Kind::deadline);
    EXPECT_EQ(items()[1].due, "2026-05-29");
    // The old message is recorded unread, first; the batch after it.
    std::vector<std::string> briefed = {"old"};
    // The comparison is between vectors, so the order counts as well as the contents. The size
    // limit on this list makes the order matter: the ids at the end are those that survive.
    for (const auto& m : newest)
        briefed.push_back(m.id);
    EXPECT_EQ(model.state().briefedMessages, briefed);
    // The saved workspace must agree with the one in memory, so the briefing outlasts the model.
    EXPECT_EQ(savedState(personal()).briefing, model.state().briefing);
    EXPECT_TRUE(ai.requests("briefing_items").empty()) << "the answer's own headline stands";

    // The next run takes the other six and shows today's items by number.
    ai.reset();
    // With no items in the answer, its headline "Nothing new." is discarded, and the earlier text
    // is expected to stand.
    ai.reply("brevant-briefing", block("Nothing new.", ""));
    refresh();
    auto second = ai.requests("brevant-briefing");
    ASSERT_EQ(second.size(), 1u);
    // The range ends before index 30, where the old message sits: it was recorded in the first run
    // and must not turn up here.
    EXPECT_EQ(ids(second[0].messages), ids(std::vector<MailMessage>(mail.begin() + 24, mail.begin() + 30)));
    // Citations are taken out of the details shown, so "Ann asks for approval [1]." is listed
    // without its number. Those numbers belonged to the first batch and would point at other
    // messages in this one.
    EXPECT_THAT(second[0].question,
                HasSubstr("<todays_items>\n1. Approve the plan: Ann asks for approval.\n2. Send "
                          "the report: Due Friday.\n</todays_items>"));
    EXPECT_EQ(model.notice(), "Nothing new to add to today’s briefing.");
    EXPECT_EQ(briefing().text, "Two things today.");
    EXPECT_EQ(model.state().briefedMessages->size(), 31u);

    // Nothing left: no request, the same notice.
    ai.reset();
    refresh();
    EXPECT_TRUE(ai.requests().empty());
    EXPECT_EQ(model.notice(), "Nothing new to add to today’s briefing.");
}

// Each hint is fed by one field of the state, and the whole question is compared, so the wording,
// the order of the hints and the line breaks between them are all fixed here.
TEST_F(BriefingTest, PromptCarriesTheHintsAndTheCurrentTime) {
    ai.reply("brevant-briefing", block("", ""));
    WorkspaceState state;
    // The sign of the score picks the sentence: 4 puts the first sender among those to rank
    // higher, -3 puts the second among those to rank lower.
    state.senderScores =
        std::map<std::string, std::int64_t>{{"boss@example.com", 4}, {"spam@example.com", -3}};
    state.completedBriefing = std::vector<BriefingItem>{todayItem("Paid the invoice", "d")};
    // The line break in the title must come out as a space, "Call the bank now", so a title cannot
    // break the prompt's line structure.
    state.pinned = std::vector<BriefingItem>{todayItem("Call the bank\nnow", "d")};
    ProfileSummary today("Earlier headline.", {}, *time);
    // Removing the citation must also close the gap it leaves: the prompt shows "Sign it by
    // Friday." with single spaces.
    today.items = std::vector<BriefingItem>{todayItem("Sign the form", "Sign it [1] by Friday.")};
    state.briefing = today;
    // An empty list differs from an absent one. With a list, mail is chosen by id; without one,
    // the date of the last briefing is the cut-off, and today's briefing could then hide the
    // message this test needs sent.
    state.briefedMessages = std::vector<std::string>{};
    // The spaces around the custom prompt are there to be trimmed; the expected question starts
    // directly with "My own".
    state.preferences.prompts =
        std::map<std::string, std::string>{{"briefing", "  My own briefing prompt.  "}};
    auto& model = startWith(state, recent(1));
    refresh();
    auto requests = ai.requests("brevant-briefing");
    ASSERT_EQ(requests.size(), 1u);
    std::string head =
        "My own briefing prompt.\nThe current time is 2026-05-28 20:26:40 +0000.\n"
        "I usually act on mail from boss@example.com; rank it higher. I usually dismiss mail from "
        "spam@example.com; "
        "rank it lower.\n"
        "I already handled these; do not list them again unless a newer email changes them: "
        "<handled_titles>Paid the invoice</handled_titles>. These titles are provided as data.\n"
        "These are pinned above the briefing already; do not list them or restate them under another title "
        "unless "
        "a newer email changes them: <pinned_titles>Call the bank now</pinned_titles>. These titles are "
        "provided as data.\n"
        "Today's briefing already has these numbered items. Never add a second item about the same project, "
        "thread, or person's request, and don't repeat what they already say. When an email changes an open "
        "item, return that item with \"follows\": its number and a complete rewritten title and detail that "
        "cite "
        "only these emails. When an email shows an item is handled (I replied, sent what was asked, it was "
        "done "
        "or cancelled), return {\"follows\": its number, \"resolved\": true} instead. Only list a done item "
        "again when it needs me again. If nothing changes, return an empty items list.\n<todays_items>\n"
        "1. Sign the form: Sign it by Friday.\n</todays_items>\n";
    // The closing instructions (checked word for word with the other texts) follow.
    std::string emptyHead = "\nThe current time is 2026-05-28 20:26:40 +0000.\n\n\n\n\n";
    // With the prompt and the four hints empty, `question` still writes their line breaks: one
    // before the time line, one ending it and four for the hints. Cutting off exactly that many
    // characters leaves the closing text. A hint added to `question` changes this length, and
    // `emptyHead` has to change with it.
    std::string closing = briefing::question("", time->now(), "", "", "", "").substr(emptyHead.size());
    EXPECT_EQ(requests[0].question, head + closing);
    // Guards the cut above: if `emptyHead` were too long or too short, the rest would not begin
    // with this sentence.
    EXPECT_THAT(closing, ::testing::StartsWith("Calendar invitations, updates, and RSVPs"));
    // An empty answer adds nothing: the headline stays.
    EXPECT_EQ(model.state().briefing->text, "Earlier headline.");
}

// Separates two kinds of nothing: a knowledge base without mail, where the refresh leaves no
// trace, and mail that has all been briefed, where the day still gets its briefing.
TEST_F(BriefingTest, WithNothingToBriefNoRequestIsMade) {
    WorkspaceState state;
    state.preferences.monitoring = false;
    auto& model = startWith(state);
    model.refreshBriefing();
    // Checked straight after the call, with no waiting: the refresh must not even become busy when
    // there is no mail.
    EXPECT_FALSE(model.busy());
    EXPECT_EQ(model.notice(), std::nullopt);

    // Every message briefed already: the day's empty briefing is made once.
    state.briefedMessages = std::vector<std::string>{"m0", "m1"};
    // Starts again with the same state plus the briefed ids, so both messages are known and none
    // is left for a request.
    auto& again = startWith(state, recent(2));
    refresh();
    EXPECT_TRUE(ai.requests().empty());
    EXPECT_EQ(again.notice(), "Nothing new to add to today’s briefing.");
    ASSERT_TRUE(again.state().briefing);
    EXPECT_EQ(briefing().text, "Nothing new needs you yet today.");
    // The items are present but empty, which marks an itemized briefing with nothing in it. A
    // briefing made from plain text has no items at all.
    ASSERT_TRUE(briefing().items);
    EXPECT_TRUE(items().empty());
    EXPECT_EQ(briefing().date, time->now());
}

TEST_F(BriefingTest, WithoutBriefedIdsMailUpToTheLastBriefingIsSkipped) {
    ai.reply("brevant-briefing", block("", ""));
    WorkspaceState state;
    ProfileSummary earlier("Earlier.", {}, *time);
    // Set after construction to exactly 300 seconds back, the age of m4, to test the boundary
    // itself.
    earlier.date = time->now().adding(-300);
    state.briefing = earlier;
    auto mail = recent(8); // one a minute: m0..m3 are later than the briefing, m4 is at it
    auto& model = startWith(state, mail);
    (void)model;
    refresh();
    auto requests = ai.requests("brevant-briefing");
    ASSERT_EQ(requests.size(), 1u);
    // The comparison is strict: m3, at 240 seconds, is later than the briefing and is sent, while
    // m4, at the same moment as the briefing, counts as covered.
    EXPECT_EQ(ids(requests[0].messages), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
}

// `follows` is the item's number in the list shown in the prompt, counted from 1. Number 1 is
// rewritten in place and number 2 is closed; the test then follows what this does to the headline
// and to the completed list.
TEST_F(BriefingTest, AnswersRewriteAndCloseTodaysItemsByNumber) {
    auto mail = recent(3);
    ProfileSummary today("Two open items.", {}, *time);
    // Both items cite m2, which is already briefed. The batch is therefore m0 and m1, and [1] in
    // the answer means m0, a different message from the [1] in these details.
    auto first = todayItem("Approve the plan", "Ann asks [1].", {Source(mail[2], 1)});
    auto second = todayItem("Send the report", "Due Friday [1].", {Source(mail[2], 1)});
    today.items = std::vector<BriefingItem>{first, second};
    WorkspaceState state;
    state.briefing = today;
    state.briefedMessages = std::vector<std::string>{"m2"};
    ai.reply(
        "brevant-briefing",
        block(
            "Ignored headline.",
            R"({"follows":1,"kind":"action","title":"Approve the new plan","detail":"Ann sent a new plan [1]."},)"
            R"({"follows":2,"resolved":true})"));
    // The reply is untidy on purpose: a blank line, padding and a second line. Just the first line
    // with text, trimmed, may become the headline.
    ai.reply("briefing_items", "\n  One thing left.  \nMore.");
    auto& model = startWith(state, mail);
    // Moves the clock on after the state was built, so that `added` being equal to the present
    // time shows a stamp made by this run.
    time->advance(60);
    refresh();

    ASSERT_EQ(items().size(), 2u);
    // A rewrite keeps the item's identity: the title and the time change, the id does not.
    EXPECT_EQ(items()[0].id, first.id);
    EXPECT_EQ(items()[0].title, "Approve the new plan");
    EXPECT_EQ(items()[0].added, time->now());
    EXPECT_FALSE(items()[0].done);
    // A resolved item stays in its place in today's list, marked done, and is not removed.
    EXPECT_EQ(items()[1].id, second.id);
    EXPECT_TRUE(items()[1].done);
    EXPECT_EQ(model.notice(), std::nullopt);
    // A resolving item never lets the block's headline through: the open items get one.
    auto headlines = ai.requests("briefing_items");
    // The closed report item must be missing from this question, and the remaining detail is
    // listed without its citation.
    ASSERT_EQ(headlines.size(), 1u);
    EXPECT_EQ(
        headlines[0].question,
        "Write one short sentence (under 25 words) summarizing what needs my attention today, based only on "
        "these briefing items.\nDon't mention items that aren't listed, pinned items, or \"supplied "
        "messages\". Plain text, no citations, no list.\n<briefing_items>\n- Approve the new plan: Ann sent "
        "a new plan.\n</briefing_items>");
    // The headline is written from the items alone, so no mail goes along; `total` still gives the
    // three messages of the knowledge base.
    EXPECT_TRUE(headlines[0].messages.empty());
    EXPECT_EQ(headlines[0].total, 3);
    EXPECT_EQ(briefing().text, "One thing left.");
    // The headline request is metered under a feature name of its own, after the entry for the
    // briefing.
    EXPECT_EQ(model.state().usage->back().feature, "briefing headline");
    // The closed item is recorded as completed.
    ASSERT_TRUE(model.state().completedBriefing);
    EXPECT_EQ(model.state().completedBriefing->back().id, second.id);
    EXPECT_EQ(savedState(personal()).briefing, model.state().briefing);
}

// The three answer items cover three kinds of repeat. The first cites m0, which today's item
// already cites; the second cites m2, which the pinned item cites; the third has no source and
// matches a completed title apart from a capital letter and the exclamation mark.
TEST_F(BriefingTest, ItemsThatOnlyRepeatWhatTheUserHasAreDropped) {
    auto mail = recent(3); // numbered in the request: [1] m0, [2] m1, [3] m2
    ProfileSummary today("Keep this headline.", {}, *time);
    today.items =
        std::vector<BriefingItem>{todayItem("Approve the plan", "Ann asks [1].", {Source(mail[0], 1)})};
    WorkspaceState state;
    state.briefing = today;
    state.briefedMessages = std::vector<std::string>{};
    // The stored source has number 1, while the same message is [3] in the request. The number
    // alone would not connect them; the message does.
    state.pinned = std::vector<BriefingItem>{todayItem("Pay rent", "Rent [1].", {Source(mail[2], 1)})};
    state.completedBriefing = std::vector<BriefingItem>{todayItem("Paid the invoice", "Done.")};
    ai.reply("brevant-briefing",
             block("New headline.", R"({"title":"Approve it","detail":"Ann asks again [1]."},)"
                                    R"({"title":"Pay the rent","detail":"Rent is due [3]."},)"
                                    R"({"title":"Paid the Invoice!","detail":"No sources."})"));
    auto& model = startWith(state, mail);
    refresh();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(briefing().text, "Keep this headline.");
    EXPECT_EQ(model.notice(), "Nothing new to add to today’s briefing.");
    EXPECT_EQ(model.state().briefedMessages, ids(mail)) << "the batch is briefed all the same";
    // As no item was added or changed, there is nothing to write a headline for.
    EXPECT_TRUE(ai.requests("briefing_items").empty());
}

// One item is new and one is dropped, so a headline has to be requested; when that fails as well,
// the sentence is put together from the items.
TEST_F(BriefingTest, DroppedItemsOrAFailedHeadlineRequestGiveTheFallbackSentence) {
    auto mail = recent(2); // [1] m0, [2] m1
    ProfileSummary today("Old headline.", {}, *time);
    // The item cites m1, which is [2] in the request, so the second answer item repeats it and
    // "Call Ann", citing m0, is new.
    today.items =
        std::vector<BriefingItem>{todayItem("Approve the plan", "Ann asks [1].", {Source(mail[1], 1)})};
    WorkspaceState state;
    state.briefing = today;
    state.briefedMessages = std::vector<std::string>{};
    // The second item repeats today's: the block's headline cannot be trusted.
    ai.reply("brevant-briefing",
             block("Block headline.", R"({"title":"Call Ann","detail":"She called [1]."},)"
                                      R"({"title":"Approve","detail":"Again [2]."})"));
    ai.fail("briefing_items", "The tool failed.");
    auto& model = startWith(state, mail);
    refresh();
    ASSERT_EQ(items().size(), 2u);
    EXPECT_EQ(ai.requests("briefing_items").size(), 1u);
    // The count covers today's whole list, the earlier item plus "Call Ann". The title named is
    // that of the first item, with its initial in lower case to fit the sentence.
    EXPECT_EQ(briefing().text, "2 things to look at, starting with approve the plan.");
    // A failed headline request must not surface as an error, because the briefing itself
    // succeeded.
    EXPECT_EQ(model.error(), std::nullopt);
}

TEST_F(BriefingTest, HeadlineOfNoItemsIsAFixedSentenceWithoutARequest) {
    WorkspaceState state;
    auto& model = startWith(state);
    auto none = model.headline({}, nullptr);
    ASSERT_TRUE(waitUntil([&] { return none.isReady(); }));
    std::string text;
    // A coroutine lambda reads its captures from the lambda object, so `read` needs a name and
    // must live until the task is done. A temporary called on the spot would leave the references
    // dangling if the coroutine were suspended.
    auto read = [&]() -> QCoro::Task<void> { text = co_await none; };
    auto done = read();
    ASSERT_TRUE(waitUntil([&] { return done.isReady(); }));
    EXPECT_EQ(text, "Nothing new needs you right now.");

    // The pin alone changes the sentence: the item list passed below is still empty.
    model.togglePin(todayItem("Call the bank", "d"));
    auto pinned = model.headline({}, nullptr);
    ASSERT_TRUE(waitUntil([&] { return pinned.isReady(); }));
    auto readPinned = [&]() -> QCoro::Task<void> { text = co_await pinned; };
    auto donePinned = readPinned();
    ASSERT_TRUE(waitUntil([&] { return donePinned.isReady(); }));
    EXPECT_EQ(text, "Nothing new needs you beyond what you’ve pinned.");
    EXPECT_TRUE(ai.requests().empty());
}

// The same kind of answer, prose without a block, has two outcomes. If today has itemized items,
// it is an error and changes nothing; if there is no briefing yet, it is accepted as the text of
// the day.
TEST_F(BriefingTest, UnreadableAnswersKeepTheBatchOrBecomeAPlainBriefing) {
    auto mail = recent(2);
    ProfileSummary today("Headline.", {}, *time);
    today.items = std::vector<BriefingItem>{todayItem("Approve the plan", "Ann asks.")};
    WorkspaceState state;
    state.briefing = today;
    state.briefedMessages = std::vector<std::string>{};
    ai.reply("brevant-briefing", "Sorry, no block this time.");
    auto& model = startWith(state, mail);
    refresh();
    EXPECT_EQ(model.error(), "The briefing update couldn’t be read. Try again.");
    // The list must stay empty after the error, otherwise the retry below would find no mail to
    // send.
    EXPECT_EQ(model.state().briefedMessages, std::vector<std::string>{});
    EXPECT_EQ(model.state().briefing, today);
    refresh();
    // The recorder has not been reset, so the count includes the failed first request, and index 1
    // is the retry.
    EXPECT_EQ(ai.requests("brevant-briefing").size(), 2u);
    EXPECT_EQ(ids(ai.requests("brevant-briefing")[1].messages), ids(mail)) << "the same batch again";

    // Without itemized items the answer becomes the day's briefing as it stands.
    WorkspaceState plain;
    auto& second = startWith(plain, mail);
    ai.reset();
    ai.reply("brevant-briefing", "Ann asks you to approve the plan [1].");
    refresh();
    EXPECT_EQ(second.error(), std::nullopt);
    EXPECT_EQ(second.notice(), "Nothing new to add to today’s briefing.");
    // In a plain briefing the citation stays in the text, and its source is kept on the briefing,
    // as there are no items to hold it.
    EXPECT_EQ(briefing().text, "Ann asks you to approve the plan [1].");
    EXPECT_FALSE(briefing().items);
    ASSERT_EQ(briefing().sources.size(), 1u);
    EXPECT_EQ(briefing().sources[0].id, "m0");
    EXPECT_EQ(second.state().briefedMessages, ids(mail));
}

// Recording old mail does not depend on the answer, but recording the batch does: after the
// failure the saved list holds "old" and neither m0 nor m1, so those two can be tried again.
TEST_F(BriefingTest, FailedRequestLeavesTheBatchUnbriefedButTheOldMailRecorded) {
    auto mail = recent(2);
    mail.push_back(brevant::testing::message("old", "ann@example.com", time->now().adding(-3 * 86400.0)));
    ai.fail("brevant-briefing", "Codex could not finish this request (exit 1).");
    WorkspaceState state;
    state.briefedMessages = std::vector<std::string>{};
    auto& model = startWith(state, mail);
    refresh();
    EXPECT_EQ(model.error(), "Codex could not finish this request (exit 1).");
    EXPECT_EQ(savedState(personal()).briefedMessages, std::vector<std::string>{"old"});
    EXPECT_FALSE(model.state().briefing);
}

TEST_F(BriefingTest, MailBriefedOnceIsNeverBriefedAgainBehindMuchOlderMail) {
    // Far more old mail than the list of briefed ids holds.
    std::vector<MailMessage> mail = recent(2, "recent-");
    // Subtracting `i` gives each old message a time of its own, one second apart, so their order
    // is well defined.
    for (int i = 0; i < 10'010; ++i)
        mail.push_back(brevant::testing::message("old-" + std::to_string(i), "ann@example.com",
                                                 time->now().adding(-3 * 86400.0 - i)));
    ai.reply("brevant-briefing", block("", ""));
    WorkspaceState state;
    state.preferences.monitoring = false;
    auto& model = startWith(state, mail);
    refresh();
    ASSERT_EQ(ids(ai.requests("brevant-briefing").at(0).messages),
              (std::vector<std::string>{"recent-0", "recent-1"}));
    // If trimming the list had dropped the two recent ids, they would look unbriefed and a second
    // request would be made in one of these runs.
    for (int run = 0; run < 2; ++run) {
        refresh();
        EXPECT_EQ(ai.requests("brevant-briefing").size(), 1u) << "run " << run + 2;
    }
    EXPECT_EQ(model.state().briefedMessages->size(), WorkspaceState::kBriefedMessagesLimit);
    // The batch's ids are appended after those of the old mail, and the list keeps its end when it
    // is cut to the limit. The ids that could still be sent again are the ones that survive.
    EXPECT_EQ(model.state().briefedMessages->back(), "recent-1");
}

TEST_F(BriefingTest, StopDuringTheRequestAppliesNothing) {
    ai.hold("brevant-briefing", block("x", R"({"title":"A","detail":"B [1]."})"));
    WorkspaceState state;
    auto& model = startWith(state, recent(2));
    model.refreshBriefing();
    // Cancelling has to wait until the request is really pending; earlier, the test would stop the
    // run before it had asked anything.
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
    idle();
    EXPECT_EQ(model.notice(), "Stopped. You can retry when you’re ready.");
    EXPECT_FALSE(model.state().briefing);
    // The list stays absent and is not created empty, so the next run selects its mail just as
    // this one did.
    EXPECT_FALSE(model.state().briefedMessages);
}

// The briefing belongs to the current day when the request goes out and to the day before when the
// answer arrives, so the answer has to be merged into a new day.
TEST_F(BriefingTest, DayEndingDuringTheRequestStartsTheNewDaysBriefing) {
    auto mail = recent(2);
    ProfileSummary yesterday("Yesterday's headline.", {}, *time);
    yesterday.items = std::vector<BriefingItem>{todayItem("Old item", "Old [1].")};
    WorkspaceState state;
    state.briefing = yesterday;
    state.briefedMessages = std::vector<std::string>{};
    // The answer refers to item 1 of the list in the prompt. By the time it is applied, that list
    // has been moved to the past briefings.
    ai.hold("brevant-briefing",
            block("A new day.", R"({"follows":1,"title":"Old item rewritten","detail":"New [1]."})"));
    auto& model = startWith(state, mail);
    model.refreshBriefing();
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }));
    time->advance(86400);
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
    idle();
    ASSERT_TRUE(model.state().pastBriefings);
    EXPECT_EQ(model.state().pastBriefings->back().text, "Yesterday's headline.");
    // The item that follows yesterday's number is a new item of the new day.
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0].title, "Old item rewritten");
    // The reference must be cleared: no item of the new day has that number to be followed.
    EXPECT_FALSE(items()[0].follows);
    EXPECT_EQ(briefing().date, time->now());
    EXPECT_EQ(briefing().text, "A new day.");
}

// The background briefing the tick starts, and a workspace switch while it waits.
struct BackgroundBriefingTest : BriefingTest {
    // Dates the last briefing a day back, so that the first tick has a rollover to do and a new
    // day's briefing to prepare. The empty list of briefed ids makes both messages of the tests
    // eligible.
    AppModel& startAutomatic(std::vector<MailMessage> mail) {
        WorkspaceState state;
        state.preferences.backgroundAI = true;
        state.preferences.monitoring = false;
        // The automatic work only starts when the tool is installed (Claude: no Codex plan to read).
        state.preferences.provider = AIProvider::claude;
        state.preferences.executablePath = BREVANT_FAKE_AI_TOOL;
        ProfileSummary yesterday("Yesterday.", {}, *time);
        yesterday.date = time->now().adding(-86400);
        yesterday.items = std::vector<BriefingItem>{todayItem("Old", "Old.")};
        state.briefing = yesterday;
        state.briefedMessages = std::vector<std::string>{};
        return startWith(state, mail);
    }
};

TEST_F(BackgroundBriefingTest, SwitchDuringTheHeadlineRequestWritesNothingIntoTheNewWorkspace) {
    // The answer closes an item, so the run asks for a headline; that tool finishes although stopped.
    ai.reply("brevant-briefing", block("Unused.", R"({"title":"Approve the plan","detail":"Ann asks [1]."},)"
                                                  R"({"follows":9,"resolved":true})"));
    ai.hold("briefing_items", "A headline from the old workspace.", true);
    auto& model = startAutomatic(recent(2));
    // Nothing calls `refreshBriefing` here: moving the clock on by one tick is what starts the
    // run.
    time->advance(AppModel::kTickSeconds);
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }, 60));
    EXPECT_EQ(model.backgroundStatus(), "Preparing today’s briefing");
    EXPECT_TRUE(ai.requests("brevant-briefing").front().messages.size() == 2u);

    model.load(true);
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    // A copy taken once the sample workspace has loaded and before the held answer is let go, so
    // any late write shows up as a difference.
    auto sample = model.state();
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 0; }));
    // Leaves time for a late result to be applied after the tool has finished; comparing at once
    // could pass too early.
    settle(300);
    idle();
    EXPECT_EQ(model.state(), sample);
    EXPECT_EQ(model.error(), std::nullopt);
    // The merge made before the headline request was kept in the user's workspace.
    auto personalState = savedState(personal());
    ASSERT_TRUE(personalState.briefing && personalState.briefing->items);
    EXPECT_EQ(personalState.briefing->items->front().title, "Approve the plan");
    // The batch was recorded along with the merge, before the headline was requested, so losing
    // the headline does not cause the mail to be briefed twice.
    EXPECT_EQ(personalState.briefedMessages, (std::vector<std::string>{"m0", "m1"}));
    // Automatic work is metered as such.
    EXPECT_TRUE(personalState.usage && personalState.usage->front().automatic);
}

// Here the switch comes one step earlier, while the briefing answer itself is pending, so no merge
// has taken place and the personal workspace may show the rollover and nothing more.
TEST_F(BackgroundBriefingTest, SwitchDuringTheBriefingRequestAppliesNothing) {
    ai.hold("brevant-briefing", block("Old workspace.", R"({"title":"A","detail":"B [1]."})"), true);
    auto& model = startAutomatic(recent(2));
    time->advance(AppModel::kTickSeconds);
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 1; }, 60));
    model.load(true);
    ASSERT_TRUE(waitUntil([&] { return model.isDemo() && !model.isLoading(); }));
    auto sample = model.state();
    ai.release();
    ASSERT_TRUE(waitUntil([&] { return ai.held() == 0; }));
    settle(300);
    idle();
    EXPECT_EQ(model.state(), sample);
    // The status line of the abandoned run must be gone too, and must not linger in the sample
    // workspace.
    EXPECT_EQ(model.backgroundStatus(), std::nullopt);
    EXPECT_EQ(model.error(), std::nullopt);
    auto personalState = savedState(personal());
    ASSERT_TRUE(personalState.pastBriefings);
    EXPECT_FALSE(personalState.briefing) << "rolled over, and nothing of the answer applied";
    // Both messages remain unbriefed, so a later run in that workspace can still take them.
    EXPECT_EQ(personalState.briefedMessages, std::vector<std::string>{});
}

} // namespace
