// Marking senders and messages as spam and restoring them: hidden in the
// knowledge base, moved to Junk (or Spam) on a real Dovecot and reported to
// the hosted service's stand-in when the user asked for it, and Today content
// that cited only hidden mail pruned.

#include "MailActionsTestSupport.h"

#include "Database.h"
#include "VeltroMail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace brevant::testing {
namespace {

using ::testing::HasSubstr;

// A message dated now (the servers' own clock decides what a sync takes).
std::string mailFrom(const std::string& name, const std::string& address, const std::string& subject,
                     const std::string& to = "me@example.com") {
    // Numbers the messages of the whole test process, because several made within one second would
    // otherwise share a Message-ID. Two made in the same second differ as spam1 and spam2 before
    // the time.
    static int counter = 0;
    ++counter;
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // The zone is a literal +0000, which is right only because gmtime_r filled the fields in UTC.
    // The text takes 31 characters, as in "Mon, 03 Jun 2024 12:00:00 +0000", so it fits the 64
    // bytes.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return "From: " + name + " <" + address + ">\r\nTo: " + to + "\r\nDate: " + date +
           "\r\nSubject: " + subject + "\r\nMessage-ID: <spam" + std::to_string(counter) + "." +
           std::to_string(now) + "@example.com>\r\n\r\nBody of " + subject + ".\r\n";
}

// Compares the address exactly, letter case included, and keeps the list's order. The result holds
// copies, so it stays usable after marking or restoring changes the model's list.
std::vector<MailMessage> from(const MessageList& messages, const std::string& sender) {
    std::vector<MailMessage> out;
    for (const auto& message : messages)
        if (message.sender == sender) out.push_back(message);
    return out;
}

// Seeds one inbox with four messages and leaves starting the model to each test, so that a test
// can first change its own copy of the base state. The counts in the tests follow from the seeds:
// two from News, one from Bob and one from the account's own address.
struct SpamTest : MailActionsFixture {
    MailAccount me;
    WorkspaceState base;

    void SetUp() override {
        useMailServers();
        me = serverAccount("Me@Example.com");
        base.accounts = {me};
        base.preferences.monitoring = false;
        dovecot->save("INBOX", mailFrom("News", "news@lists.example", "Weekly digest"));
        dovecot->save("INBOX", mailFrom("News", "news@lists.example", "Special offer"));
        dovecot->save("INBOX", mailFrom("Bob", "bob@example.com", "Budget"));
        dovecot->save("INBOX", mailFrom("Me", "me@example.com", "Note to self"));
    }

    // Returns void because the ASSERT macros need that. A failed one leaves only this helper, not
    // the test that called it.
    void startAndSync(WorkspaceState state) {
        startWith(state);
        model->sync();
        finish();
        ASSERT_EQ(error(), "");
        ASSERT_EQ(model->messages().size(), 4u);
    }

    // Returns a copy of the first match. A function with a return value can't use ASSERT, so a
    // missing subject is recorded as a failure and an empty message is handed back.
    MailMessage subject(const std::string& wanted) const {
        for (const auto& message : model->messages())
            if (message.subject == wanted) return message;
        ADD_FAILURE() << "no message " << wanted;
        return {};
    }
};

TEST_F(SpamTest, WithoutTheJunkOptionASenderIsHiddenAndTheServerLeftAlone) {
    // The base state doesn't set moveSpamToJunk, so this test runs with the preference's default.
    startAndSync(base);
    Person news("news@lists.example", "News", from(model->messages(), "news@lists.example"));
    // Selected beforehand so that the later check for no selected person shows that marking
    // cleared the selection.
    AppModelTestAccess::select(*model, news.email, std::nullopt);

    model->markSpam(news);
    // The busy text belongs to the running operation, so it has to be read before finish() waits
    // for the end.
    EXPECT_EQ(model->busy(), "Marking News as spam");
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "News is marked as spam and hidden in Brevant.");
    EXPECT_FALSE(model->selectedPerson());
    EXPECT_TRUE(from(model->messages(), "news@lists.example").empty());
    // Four listed messages less the two from News leave two, while the server still holds all four
    // in INBOX.
    EXPECT_EQ(model->messages().size(), 2u);
    EXPECT_EQ(dovecot->uids("INBOX").size(), 4u);
    EXPECT_TRUE(dovecot->uids("Junk").empty());

    auto list = resultOf(model->spamList());
    // Marking a person records the address, not the messages passed along with it, so the list of
    // spam messages stays empty.
    EXPECT_EQ(list.senders, std::vector<std::string>{"news@lists.example"});
    EXPECT_TRUE(list.messages.empty());

    model->notSpam("news@lists.example");
    EXPECT_EQ(model->busy(), "Restoring news@lists.example");
    finish();
    EXPECT_EQ(notice(), "news@lists.example is back in Brevant.");
    EXPECT_EQ(model->messages().size(), 4u);
    EXPECT_TRUE(resultOf(model->spamList()).empty());
}

TEST_F(SpamTest, WithTheJunkOptionReceivedMailMovesToJunkButTheUsersOwnMailNever) {
    WorkspaceState state = base;
    // Set before the model starts, on a copy of the base state.
    state.preferences.moveSpamToJunk = true;
    startAndSync(state);

    MailMessage budget = subject("Budget");
    AppModelTestAccess::select(*model, std::nullopt, budget);
    model->markSpam(budget);
    EXPECT_EQ(model->busy(), "Marking the message as spam");
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "\u201CBudget\u201D is marked as spam and moved to Junk.");
    EXPECT_FALSE(model->source());
    // Only the marked message moves: Junk goes from none to one and INBOX from four to three.
    EXPECT_EQ(dovecot->uids("Junk").size(), 1u);
    EXPECT_EQ(dovecot->uids("INBOX").size(), 3u);
    // Compares whole messages with the copy taken before marking, so the entry in the spam list
    // must be unchanged by the move on the server.
    EXPECT_EQ(resultOf(model->spamList()).messages, std::vector<MailMessage>{budget});

    // The user's own mail (the account's address in other letter case) is hidden, never moved.
    MailMessage own = subject("Note to self");
    model->markSpam(own);
    finish();
    EXPECT_EQ(notice(), "\u201CNote to self\u201D is marked as spam and hidden in Brevant.");
    // Both counts are the same as after Budget was moved, which shows that this message stayed in
    // INBOX although the option is on.
    EXPECT_EQ(dovecot->uids("INBOX").size(), 3u);
    EXPECT_EQ(dovecot->uids("Junk").size(), 1u);

    // Restoring IMAP mail asks nothing of the server; what moved stays in Junk.
    model->notSpam(budget);
    EXPECT_EQ(model->busy(), "Restoring the message");
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(
        notice(),
        "\u201CBudget\u201D is back in Brevant. If it’s in a Junk folder, move it back in your mail app.");
    EXPECT_EQ(dovecot->uids("Junk").size(), 1u);
    EXPECT_EQ(from(model->messages(), "bob@example.com").size(), 1u);
}

TEST_F(SpamTest, JunkFoldersOfSeveralServersAreNamedOnceEachInOrderAndDisabledAccountsAreSkipped) {
    // Two more servers under the first one's authority, one whose junk folder
    // is named Spam and one named Junk like the first's.
    DovecotServer spamServer(
        {.idleAndMove = true, .junkFolder = "Spam", .certificatesOf = dovecot->folder().string()});
    DovecotServer junkServer(
        {.idleAndMove = true, .junkFolder = "Junk", .certificatesOf = dovecot->folder().string()});
    spamServer.save("INBOX", mailFrom("News", "news@lists.example", "Digest two"));
    junkServer.save("INBOX", mailFrom("News", "news@lists.example", "Digest three"));
    MailAccount second = serverAccount("second@example.com");
    // Only the port tells the servers apart here; the account's other settings stay as
    // serverAccount() made them.
    second.imapPort = spamServer.imapsPort();
    MailAccount third = serverAccount("third@example.com");
    third.imapPort = junkServer.imapsPort();
    MailAccount disabled = serverAccount("off@example.com", false);
    disabled.enabled = false;
    WorkspaceState state = base;
    state.accounts = {me, second, third, disabled};
    state.preferences.moveSpamToJunk = true;
    startWith(state);
    model->sync();
    finish();
    ASSERT_EQ(error(), "");
    std::vector<MailMessage> news = from(model->messages(), "news@lists.example");
    // Two from the first server and one from each of the two others; the disabled account adds
    // none.
    ASSERT_EQ(news.size(), 4u);
    // One message of the disabled account, which has no password: trying it would fail.
    MailMessage offMessage = message(disabled.id.string() + "-1", "news@lists.example", time->now());
    offMessage.accountID = disabled.id;
    // The person now carries five messages for four accounts, the last one never having been in
    // the model's list.
    news.push_back(offMessage);

    model->markSpam(Person("news@lists.example", "News", news));
    finish();
    // A missing password would be reported here, as the next test shows for enabled accounts, so
    // an empty error means the disabled account was not tried.
    EXPECT_EQ(error(), "");
    // The three servers give Junk, Spam and Junk, and the repeated name is dropped.
    EXPECT_EQ(notice(), "News is marked as spam and moved to Junk, Spam.");
    EXPECT_EQ(dovecot->uids("Junk").size(), 2u);
    EXPECT_EQ(spamServer.uids("Spam").size(), 1u);
    EXPECT_EQ(junkServer.uids("Junk").size(), 1u);
    EXPECT_TRUE(spamServer.uids("INBOX").empty());
}

TEST_F(SpamTest, WhenEveryServerMoveFailsTheMailIsHiddenAndEachAccountSaysWhy) {
    MailAccount locked = serverAccount("locked@example.com", false);
    MailAccount alsoLocked = serverAccount("also@example.com", false);
    WorkspaceState state = base;
    state.accounts = {locked, alsoLocked};
    state.preferences.moveSpamToJunk = true;
    startWith(state);
    MailMessage first = message("a-1", "news@lists.example", time->now());
    first.accountID = locked.id;
    MailMessage second = message("b-1", "news@lists.example", time->now());
    second.accountID = alsoLocked.id;

    // The messages exist only in this call; nothing was synced or stored first. Both accounts lack
    // a password, so no move can succeed.
    model->markSpam(Person("news@lists.example", "News", {first, second}));
    finish();
    EXPECT_EQ(notice(), "News is marked as spam and hidden in Brevant.");
    // Notice and error are set together: hiding succeeded and only the moves failed. The reasons
    // follow one another in a single text, each after its account's address.
    EXPECT_EQ(error(), "Hidden in Brevant, but the server move didn’t finish. locked@example.com: " +
                           kNeedsPassword + " also@example.com: " + kNeedsPassword);
    EXPECT_EQ(resultOf(model->spamList()).senders, std::vector<std::string>{"news@lists.example"});
}

TEST_F(SpamTest, TodayContentCitingOnlyHiddenMailIsPruned) {
    {
        // The inner scope ends this database object before the model is started on the same
        // knowledge base.
        MailDatabase database(personal());
        database.upsert({message("m-hidden", "news@lists.example", time->now()),
                         message("m-visible", "bob@example.com", time->now())});
    }
    auto hiddenSource = Source(message("m-hidden", "news@lists.example", time->now()), 1);
    auto visibleSource = Source(message("m-visible", "bob@example.com", time->now()), 2);
    auto item = [&](std::string title, std::vector<Source> sources) {
        return BriefingItem(BriefingItem::Kind::update, std::move(title), "", std::nullopt, std::nullopt,
                            std::move(sources));
    };
    WorkspaceState state = base;
    state.accounts.clear();
    state.briefing = ProfileSummary("Today", {}, *time);
    // The items cover three cases: one that still has a visible source stays, one whose only
    // source is hidden goes, and one without sources stays, so an empty list must not count as
    // citing only hidden mail.
    state.briefing->items = std::vector<BriefingItem>{item("Both", {hiddenSource, visibleSource}),
                                                      item("Only hidden", {hiddenSource}), item("None", {})};
    state.insights = {Insight("Finding", "", "Watch", {hiddenSource}, std::nullopt, *time),
                      Insight("Other finding", "", "Watch", {visibleSource}, std::nullopt, *time)};
    auto unsent = ChatEntry("assistant", "Reply", {hiddenSource}, false, std::nullopt, *time);
    auto sent = ChatEntry("assistant", "Reply", {hiddenSource}, false, std::nullopt, *time);
    // The receipt is what separates the two replies, which otherwise cite the same hidden message.
    // The one already sent must survive pruning.
    sent.sendReceipt = SendReceipt(time->now(), "me@example.com");
    state.replies = std::vector<ChatEntry>{unsent, sent};
    state.pinned = std::vector<BriefingItem>{item("Pinned", {hiddenSource})};
    startWith(state);
    ASSERT_EQ(model->messages().size(), 2u);

    // Both messages are dated by the test's clock, so the test looks for the id instead of relying
    // on their order.
    MailMessage hidden =
        model->messages().front().id == "m-hidden" ? model->messages().front() : model->messages().back();
    model->markSpam(hidden);
    finish();
    std::vector<std::string> titles;
    for (const auto& each : *model->state().briefing->items)
        titles.push_back(each.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Both", "None"}));
    ASSERT_EQ(model->state().insights.size(), 1u);
    EXPECT_EQ(model->state().insights.front().title, "Other finding");
    ASSERT_EQ(model->state().replies->size(), 1u);
    // Both replies have the same text, so only the id tells which one was kept.
    EXPECT_EQ(model->state().replies->front().id, sent.id);
    // The pinned item cites only hidden mail too, yet pruning leaves it alone.
    EXPECT_EQ(model->state().pinned->size(), 1u);
    // The pruned briefing must also have reached the saved state, or the removed items would
    // return at the next start.
    EXPECT_EQ(savedState(personal()).briefing, model->state().briefing);

    // Restoring brings nothing pruned back.
    model->notSpam(hidden);
    finish();
    EXPECT_EQ(model->state().briefing->items->size(), 2u);
}

TEST_F(SpamTest, TheSampleWorkspaceNeverTouchesAServer) {
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    // With the option on, a notice that says hidden rather than moved can come only from this
    // being the sample workspace.
    model->updateState(Aspect::preferences, [](WorkspaceState& s) { s.preferences.moveSpamToJunk = true; });
    ASSERT_FALSE(model->messages().empty());
    MailMessage sampleMessage = model->messages().front();
    model->markSpam(Person(sampleMessage.sender, "Sample Sender", {sampleMessage}));
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "Sample Sender is marked as spam and hidden in Brevant.");
}

// ---- The hosted service ----

struct HostedSpamTest : MailActionsFixture {
    MailAccount hosted;
    MailMessage hi;

    void SetUp() override {
        useVeltro();
        hosted = veltroAccount("ada@veltro.example");
        hi = message(VeltroMail::localID(hosted, "m1"), "promo@shop.example", time->now());
        hi.accountID = hosted.id;
        hi.subject = "Hi";
        // Stored directly, so the tests need no sync to list the message. The database object ends
        // with SetUp, before a test starts the model.
        MailDatabase database(personal());
        database.upsert({hi});
    }

    std::vector<nlohmann::json> spamRequests() {
        std::vector<nlohmann::json> out;
        for (const auto& request : veltro->requests())
            if (request["path"] == "/api/brevant/v1/messages/spam") out.push_back(request);
        return out;
    }
};

TEST_F(HostedSpamTest, TheServiceIsToldWhenAMessageIsMarkedAndRestored) {
    WorkspaceState state;
    state.accounts = {hosted};
    state.preferences.monitoring = false;
    state.preferences.moveSpamToJunk = true;
    startWith(state);
    ASSERT_EQ(model->messages().size(), 1u);

    model->markSpam(model->messages().front());
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "\u201CHi\u201D is marked as spam and moved to Spam in Veltro.");
    EXPECT_TRUE(model->messages().empty());

    // Uses the fixture's copy because the model's list is empty by now.
    model->notSpam(hi);
    finish();
    EXPECT_EQ(error(), "");
    // Unlike IMAP mail, a hosted message is also restored on the server, which is why a second
    // request is expected below.
    EXPECT_EQ(notice(), "\u201CHi\u201D is back in Brevant and Veltro Inbox.");
    EXPECT_EQ(model->messages().size(), 1u);

    auto requests = spamRequests();
    ASSERT_EQ(requests.size(), 2u);
    // The recorded body is itself JSON text inside a string, so it needs a parse of its own.
    auto marked = nlohmann::json::parse(requests[0]["body"].get<std::string>());
    auto restored = nlohmann::json::parse(requests[1]["body"].get<std::string>());
    // The service gets its own id, m1, while the knowledge base stores the one localID() built
    // from it. Searching the dumped text keeps the checks free of field names.
    EXPECT_THAT(marked.dump(), HasSubstr("\"m1\""));
    EXPECT_THAT(marked.dump(), HasSubstr("true"));
    EXPECT_THAT(restored.dump(), HasSubstr("false"));
}

} // namespace
} // namespace brevant::testing
