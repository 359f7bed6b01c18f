// Sending a reviewed draft now and scheduling it for later, against a real
// SMTP server (aiosmtpd, reached through curl) and the hosted service's
// stand-in: the refusals, what a send or a schedule records, and replacing a
// scheduled send that is open in the compose sheet.

#include "MailActionsTestSupport.h"

#include "Platform/Date.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brevant::testing {
namespace {

using ::testing::HasSubstr;

// Two calls with the same arguments give equal drafts, so a test can build the draft again where
// it needs it instead of keeping a copy. The body is fixed; just the recipient and subject tell
// drafts apart.
MailDraft sendDraftTo(std::string to, std::string subject = "Lunch on Friday") {
    return MailDraft{std::move(to), std::move(subject), "Shall we meet at noon?", std::nullopt};
}

// The entry starts out unsent: a test that needs a sent one adds the receipt itself, and one that
// needs a scheduled one adds a ScheduledSend carrying the entry's id.
ChatEntry entryWith(const MailDraft& draft, const Clock& clock) {
    return ChatEntry("assistant", "Here is a draft.", {}, false, draft, clock);
}

std::string header(const std::string& raw, const std::string& name) {
    return deliveredHeader(raw, name);
}

// Fixture for the tests that send over SMTP. Each test copies base, adds its own entries or
// scheduled sends, and then calls startWith itself, because the model takes its state at that
// point and SetUp can't know what the test needs.
struct SendTest : MailActionsFixture {
    MailAccount ada;
    WorkspaceState base;

    void SetUp() override {
        useMailServers();
        ada = serverAccount("ada@example.com");
        base.accounts = {ada};
        base.preferences.notifications = true;
        base.preferences.monitoring = false;
    }
};

// ---- Refusals ----

TEST_F(SendTest, RefusedSendsAndSchedulesSayWhyAndStartNothing) {
    // One entry for each way a draft can be used up: a chat entry with a receipt, a chat entry
    // with a scheduled send, and a reply entry with a receipt. The reply is kept in a separate
    // list, so it shows that the check looks beyond the chat.
    auto entrySent = entryWith(sendDraftTo("bob@example.com"), *time);
    entrySent.sendReceipt = SendReceipt(time->now(), "ada@example.com");
    auto entryScheduled = entryWith(sendDraftTo("bob@example.com"), *time);
    auto reply = entryWith(sendDraftTo("carol@example.com"), *time);
    reply.sendReceipt = SendReceipt(time->now(), "ada@example.com");
    WorkspaceState state = base;
    state.chat = {entrySent, entryScheduled};
    state.replies = std::vector<ChatEntry>{reply};
    // Nothing on the entry itself says it is scheduled. The link is the entry's id in the last
    // argument here, and without it the "scheduled entry" case would have nothing to refuse.
    ScheduledSend pending(ada.id, ada.email, sendDraftTo("bob@example.com"), time->now().adding(3600),
                          entryScheduled.id);
    state.scheduled = std::vector<ScheduledSend>{pending};
    startWith(state);

    // A complete server account that is left out of state.accounts, so what makes it refusable is
    // that the workspace doesn't hold it.
    MailAccount gone = serverAccount("gone@example.com");
    struct Case {
        std::string name;
        MailAccount account;
        std::optional<UUID> entry;
        std::string sendRefusal;
        std::string scheduleRefusal;
    };
    // A send has one sentence for a sent draft and another for a scheduled one, while a schedule
    // uses the same sentence for both. The removed account comes without an entry, so the account
    // is the sole reason left for its refusal.
    const std::vector<Case> cases = {
        {"removed account", gone, std::nullopt, "Connect a personal mail account before sending.",
         "Connect a personal mail account before scheduling."},
        {"sent chat entry", ada, entrySent.id,
         "This draft was already accepted by your mail server. Create a new draft to send another message.",
         "This draft was already sent or scheduled. Edit it from Scheduled to change it."},
        {"sent reply entry", ada, reply.id,
         "This draft was already accepted by your mail server. Create a new draft to send another message.",
         "This draft was already sent or scheduled. Edit it from Scheduled to change it."},
        {"scheduled entry", ada, entryScheduled.id,
         "This draft is scheduled. Edit or cancel it from Scheduled first.",
         "This draft was already sent or scheduled. Edit it from Scheduled to change it."},
    };
    int completions = 0;
    for (const auto& c : cases) {
        // Clears the previous message before each call. The two sent entries expect the same
        // sentences, so a banner left over from the first could otherwise make the second pass.
        model->dismissBanner();
        model->send(SendReview{c.account, sendDraftTo("bob@example.com")}, c.entry, [&] { ++completions; });
        // Checked without finish() in between: a refusal is decided inside the call, before the
        // model turns busy or marks an entry as being sent.
        EXPECT_FALSE(model->busy()) << c.name;
        EXPECT_EQ(error(), c.sendRefusal) << c.name;
        EXPECT_FALSE(model->sendingChatEntryID()) << c.name;
        model->dismissBanner();
        model->schedule(SendReview{c.account, sendDraftTo("bob@example.com")}, time->now().adding(3600),
                        c.entry, [&] { ++completions; });
        EXPECT_FALSE(model->busy()) << c.name;
        EXPECT_EQ(error(), c.scheduleRefusal) << c.name;
    }
    // Lets anything that was started after all run to its end, so that the zero completions and
    // the empty server below mean more than "not yet".
    finish();
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(smtp->envelopes().empty());
    // The one record is the pending send from the setup: the refused schedules added nothing, and
    // the refused sends didn't remove it.
    EXPECT_EQ(model->state().scheduled->size(), 1u);

    // While an operation runs, both are ignored without a word.
    auto gate = holdForeground();
    // This account and draft would be accepted on an idle model, so the held operation is what
    // stops both calls. The busy text staying at "Holding" shows that neither took its place.
    model->send(SendReview{ada, sendDraftTo("bob@example.com")}, std::nullopt);
    model->schedule(SendReview{ada, sendDraftTo("bob@example.com")}, time->now().adding(3600), std::nullopt);
    EXPECT_EQ(model->busy(), "Holding");
    EXPECT_EQ(error(), "");
    release(gate);
    // Looked at after the release, so a send that had merely been put off until the held operation
    // ended would count as a failure here.
    EXPECT_TRUE(smtp->envelopes().empty());
}

TEST_F(SendTest, TheSampleWorkspaceNeitherSendsNorSchedules) {
    // The second argument starts the sample workspace. The assertion after it ends the test if
    // that didn't happen, since the refusals below would then have another cause.
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    // The sample has no account of its own; any account is refused there.
    MailAccount sampleAccount = ada;
    model->send(SendReview{sampleAccount, sendDraftTo("bob@example.com")}, std::nullopt);
    EXPECT_EQ(error(), "Connect a personal mail account before sending.");
    // No banner is dismissed between the two calls. The sentences differ, so this check can't pass
    // on what the send left behind.
    model->schedule(SendReview{sampleAccount, sendDraftTo("bob@example.com")}, time->now().adding(3600),
                    std::nullopt);
    EXPECT_EQ(error(), "Connect a personal mail account before scheduling.");
    EXPECT_FALSE(model->busy());
}

// ---- Sending now ----

TEST_F(SendTest, ADraftSentFromItsCardArrivesFromTheAccountAndIsRecordedOnItsEntry) {
    auto entry = entryWith(sendDraftTo("Bob@Example.com", "Quarterly numbers"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    state.senderScores = std::map<std::string, std::int64_t>{{"bob@example.com", 9}};
    startWith(state);

    // The card's text was edited in the compose sheet before sending.
    MailDraft edited = sendDraftTo("Bob@Example.com", "Quarterly numbers, final");
    // The callback must run once for an accepted send. The refusal and failure tests count it the
    // same way and expect zero.
    int completions = 0;
    model->send(SendReview{ada, edited}, entry.id, [&] { ++completions; });
    // Both values are set before send() returns, ahead of any work on the server, so the card can
    // show its progress at once.
    EXPECT_EQ(model->busy(), "Sending your message");
    EXPECT_EQ(model->sendingChatEntryID(), entry.id);
    finish();

    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "Message accepted by the SMTP server.");
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(model->sendingChatEntryID());
    auto delivered = smtp->delivered();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_THAT(header(delivered[0], "From"), HasSubstr("ada@example.com"));
    // The address keeps the capitals the user typed; lower case is used for the score's key, not
    // for the message.
    EXPECT_THAT(header(delivered[0], "To"), HasSubstr("Bob@Example.com"));
    EXPECT_EQ(header(delivered[0], "Subject"), "Quarterly numbers, final");
    // The envelope sender is given to the server apart from the From header, so each is checked by
    // itself.
    EXPECT_EQ(smtp->envelopes()[0]["from"], "ada@example.com");

    const auto& sent = model->state().chat.front();
    ASSERT_TRUE(sent.sendReceipt);
    EXPECT_EQ(sent.sendReceipt->from, "ada@example.com");
    // An exact comparison works because the receipt takes its time from the fixture's clock, which
    // reads the same here as it did during the send.
    EXPECT_EQ(sent.sendReceipt->acceptedAt, time->now());
    // The entry now holds the text that went out, not the one it was created with, so the card
    // matches what the recipient got.
    EXPECT_EQ(sent.draft, edited);
    // The recipient's score rose by 2, within its bound.
    EXPECT_EQ(model->state().senderScores->at("bob@example.com"), 10);
    // The receipt must reach the saved state too. If it lived in memory alone, the card would look
    // unsent after a restart and could be sent twice.
    EXPECT_EQ(savedState(personal()).chat.front().sendReceipt, sent.sendReceipt);

    // A second send of the same card is refused.
    model->send(SendReview{ada, edited}, entry.id);
    EXPECT_EQ(
        error(),
        "This draft was already accepted by your mail server. Create a new draft to send another message.");
    EXPECT_EQ(smtp->delivered().size(), 1u);
}

TEST_F(SendTest, ANewMessageAndAReplyDraftAreSentAndOnlyTheReplyEntryChanges) {
    auto reply = entryWith(sendDraftTo("carol@example.com"), *time);
    WorkspaceState state = base;
    state.replies = std::vector<ChatEntry>{reply};
    startWith(state);

    // Without an entry id there is no card to put a receipt on, but the recipient's score still
    // counts. The state had no scores at all, so the map is created and dan goes from nothing to
    // 2.
    model->send(SendReview{ada, sendDraftTo("dan@example.com")}, std::nullopt);
    finish();
    EXPECT_EQ(notice(), "Message accepted by the SMTP server.");
    EXPECT_EQ(model->state().senderScores->at("dan@example.com"), 2);
    // Guards against a receipt landing on an entry that has nothing to do with the message.
    EXPECT_FALSE(model->state().replies->front().sendReceipt);

    // The id belongs to an entry in replies, not in chat, so recording the receipt has to search
    // that list as well.
    model->send(SendReview{ada, sendDraftTo("carol@example.com")}, reply.id);
    finish();
    ASSERT_TRUE(model->state().replies->front().sendReceipt);
    EXPECT_EQ(smtp->delivered().size(), 2u);
}

TEST_F(SendTest, FailedSendsShowTheirSentenceAndLeaveTheEntryUnsent) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    // The false leaves the account without a stored password. It is still added to the workspace
    // below; otherwise the send would be refused for the missing account and not reach the
    // password.
    MailAccount noPassword = serverAccount("eve@example.com", false);
    state.accounts.push_back(noPassword);
    startWith(state);

    struct Case {
        std::string name;
        MailAccount account;
        MailDraft draft;
        // Runs just before its case's send. The server is told to refuse in the last case, so the
        // earlier three fail against a server that would have taken the message.
        std::function<void()> prepare;
        std::string failure; // empty: any transport sentence
    };
    const std::vector<Case> cases = {
        {"invalid recipient", ada, sendDraftTo("not an address"), [] {},
         "Enter one valid recipient, a single-line subject, and a message before sending."},
        {"two-line subject", ada, sendDraftTo("bob@example.com", "One\nTwo"), [] {},
         "Enter one valid recipient, a single-line subject, and a message before sending."},
        {"no password", noPassword, sendDraftTo("bob@example.com"), [] {}, kNeedsPassword},
        {"server refuses", ada, sendDraftTo("bob@example.com"),
         [&] { smtp->refuse("554 Rejected for this test"); }, ""},
    };
    int completions = 0;
    for (const auto& c : cases) {
        c.prepare();
        // The cases share one entry, which works because a failed send leaves no receipt. Had one
        // been recorded, the next case would get the "already accepted" sentence instead of its
        // own.
        model->send(SendReview{c.account, c.draft}, entry.id, [&] { ++completions; });
        finish();
        if (c.failure.empty())
            EXPECT_FALSE(error().empty()) << c.name;
        else
            EXPECT_EQ(error(), c.failure) << c.name;
        EXPECT_EQ(notice(), "") << c.name;
        EXPECT_FALSE(model->sendingChatEntryID()) << c.name;
        EXPECT_FALSE(model->state().chat.front().sendReceipt) << c.name;
    }
    EXPECT_EQ(completions, 0);
    EXPECT_TRUE(smtp->delivered().empty());
    // A score moves when a message is accepted, not when a send is tried, so after four failures
    // the map hasn't even been created.
    EXPECT_FALSE(model->state().senderScores);
}

TEST_F(SendTest, StoppingASendSaysDeliveryIsUnconfirmed) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    startWith(state);
    // Holds back the server's answer so that the send is still under way when cancel() comes.
    smtp->delay(20);
    model->send(SendReview{ada, sendDraftTo("bob@example.com")}, entry.id);
    model->cancel();
    // Cancelling doesn't free the model at once: it stays busy with a text of its own until the
    // running send has come to an end.
    EXPECT_EQ(model->busy(), "Stopping…");
    finish(30);
    // A stopped send gives a notice, not an error, and no receipt. The server may have taken the
    // message before the connection ended, so the model can claim neither success nor failure, and
    // the entry stays open for another try.
    EXPECT_EQ(notice(), "Send stopped. Delivery is unconfirmed; check your mail before retrying.");
    EXPECT_EQ(error(), "");
    EXPECT_FALSE(model->sendingChatEntryID());
    EXPECT_FALSE(model->state().chat.front().sendReceipt);
}

// ---- Replacing a scheduled send ----

TEST_F(SendTest, ASendReplacingAScheduledOneKeepsItUntilTheNewMessageWasAccepted) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    startWith(state);
    model->schedule(SendReview{ada, sendDraftTo("bob@example.com")}, time->now().adding(7200), entry.id);
    finish();
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    // Taken as a copy, because the list it comes from is compared with it after a failed send and
    // emptied by the successful one.
    ScheduledSend pending = model->state().scheduled->front();

    // Opened from Scheduled, then sent while the keyring has lost the password.
    model->editScheduled(pending);
    ASSERT_TRUE(model->showCompose());
    ASSERT_EQ(AppModelTestAccess::composeReplacing(*model), pending);
    // Makes the send fail after it has been let through, which is the moment when the old record
    // could get lost.
    MailKeychain::remove(ada.id, {"smtp"}, *secrets);
    model->send(SendReview{ada, sendDraftTo("bob@example.com")}, entry.id);
    finish();
    EXPECT_EQ(error(), kNeedsPassword);
    ASSERT_TRUE(model->state().scheduled);
    // The record must survive unchanged, in memory and in the saved state. If it were dropped
    // before the new message was accepted, a failure would leave the user with neither message.
    EXPECT_EQ(*model->state().scheduled, std::vector<ScheduledSend>{pending});
    EXPECT_EQ(savedState(personal()).scheduled, model->state().scheduled);
    EXPECT_TRUE(smtp->delivered().empty());

    // With the password back the message goes, and the scheduled one with it.
    MailKeychain::save(DovecotServer::password, ada.id, "smtp", *secrets);
    // The sheet isn't opened again: the failed send kept the note of which record is being
    // replaced. It is cleared once this send succeeds.
    model->send(SendReview{ada, sendDraftTo("bob@example.com")}, entry.id);
    finish();
    EXPECT_EQ(notice(), "Message accepted by the SMTP server.");
    EXPECT_TRUE(model->state().scheduled->empty());
    EXPECT_FALSE(AppModelTestAccess::composeReplacing(*model));
    EXPECT_TRUE(model->state().chat.front().sendReceipt);
    EXPECT_EQ(smtp->delivered().size(), 1u);
}

// ---- Scheduling ----

TEST_F(SendTest, SendTimesMustBeAMinuteToAYearAhead) {
    startWith(base);
    struct Case {
        double seconds;
        std::string failure;
    };
    // Both limits are themselves refused: exactly 60 seconds, and exactly 365 * 86400 = 31,536,000
    // seconds. A time in the past gets the same sentence as one that is too close.
    for (const auto& c : std::vector<Case>{{30, "Pick a send time at least a minute from now."},
                                           {60, "Pick a send time at least a minute from now."},
                                           {-600, "Pick a send time at least a minute from now."},
                                           {366 * 86400.0, "Schedule sends within a year."},
                                           {365 * 86400.0, "Schedule sends within a year."}}) {
        int completions = 0;
        model->schedule(SendReview{ada, sendDraftTo("bob@example.com")}, time->now().adding(c.seconds),
                        std::nullopt, [&] { ++completions; });
        finish();
        EXPECT_EQ(error(), c.failure) << c.seconds;
        EXPECT_EQ(completions, 0);
        // The list isn't merely empty but still unset, so a refused time leaves no trace in the
        // state.
        EXPECT_FALSE(model->state().scheduled) << c.seconds;
    }
}

TEST_F(SendTest, SchedulingKeepsTheDraftOnItsEntryAndNamesTheTimeInTheUsersLocale) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    startWith(state);

    // 2026-05-28 20:26:40 UTC plus an hour, in the zone and locale the user has.
    Date at = time->now().adding(3600);
    struct Case {
        std::string locale;
        std::string zone;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"en_US", "UTC", "May 28, 2026, 9:26\u202FPM"},
        {"de_DE", "Europe/Berlin", "28.05.2026, 23:26"},
        {"en_GB", "America/New_York", "28 May 2026, 17:26"},
    };
    // Locale and zone are settings of the whole process, so the zone is remembered here and put
    // back once the notice has been made.
    std::string zone = currentTimeZoneID();
    for (const auto& c : cases) {
        ASSERT_TRUE(setCurrentLocale(c.locale));
        ASSERT_TRUE(setCurrentTimeZone(c.zone));
        EXPECT_EQ(formatMediumDateShortTime(at), c.shown) << c.locale;
    }
    // The loop ends on British English and New York time. The notice expected below is in US
    // English and UTC, so both are set again before scheduling.
    setCurrentLocale("en_US");
    setCurrentTimeZone("UTC");

    MailDraft edited = sendDraftTo("bob@example.com", "Lunch moved");
    int completions = 0;
    model->schedule(SendReview{ada, edited}, at, entry.id, [&] { ++completions; });
    finish();
    setCurrentTimeZone(zone);
    EXPECT_EQ(notice(), "Scheduled for May 28, 2026, 9:26\u202FPM.");
    EXPECT_EQ(completions, 1);
    ASSERT_TRUE(model->state().scheduled);
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    // A reference into the model's list, good for the checks below as long as nothing schedules or
    // cancels in between.
    const auto& record = model->state().scheduled->front();
    EXPECT_EQ(record.accountID, ada.id);
    EXPECT_EQ(record.from, "ada@example.com");
    EXPECT_EQ(record.draft, edited);
    EXPECT_EQ(record.sendAt, at);
    EXPECT_EQ(record.chatEntryID, entry.id);
    // An empty remoteDraftID marks a send that this program has to deliver itself; the hosted
    // service's sends carry the id of their draft there.
    EXPECT_FALSE(record.remoteDraftID);
    EXPECT_FALSE(record.failure);
    // The lookup goes by the chat entry's id, not by the record's own, and gives nothing for an id
    // that no record names.
    EXPECT_EQ(model->scheduled(entry.id), record);
    EXPECT_FALSE(model->scheduled(UUID::random()));
    // The entry holds the text that will go, but no receipt yet; no score moved.
    EXPECT_EQ(model->state().chat.front().draft, edited);
    EXPECT_FALSE(model->state().chat.front().sendReceipt);
    EXPECT_FALSE(model->state().senderScores);
    EXPECT_TRUE(smtp->envelopes().empty());
    EXPECT_EQ(savedState(personal()).scheduled, model->state().scheduled);
}

TEST_F(SendTest, EditingAScheduledSendOpensItUnlessAnOperationRuns) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    // The sender differs from the account's own address, so the check on composeFrom can tell the
    // record's address from the account's.
    ScheduledSend pending(ada.id, "ada+work@example.com", sendDraftTo("bob@example.com"),
                          time->now().adding(3600), entry.id);
    state.scheduled = std::vector<ScheduledSend>{pending};
    startWith(state);

    auto gate = holdForeground();
    model->editScheduled(pending);
    // While another operation runs, the sender is already taken over from the record, but the
    // sheet stays closed and neither the draft nor the record to replace is set.
    EXPECT_EQ(AppModelTestAccess::composeFrom(*model), "ada+work@example.com");
    EXPECT_FALSE(model->showCompose());
    EXPECT_FALSE(AppModelTestAccess::composeReplacing(*model));
    EXPECT_FALSE(AppModelTestAccess::composeDraft(*model));
    release(gate);

    model->editScheduled(pending);
    EXPECT_TRUE(model->showCompose());
    EXPECT_EQ(AppModelTestAccess::composeDraft(*model), pending.draft);
    EXPECT_EQ(AppModelTestAccess::composeChatEntryID(*model), entry.id);
    EXPECT_EQ(AppModelTestAccess::composeAccountID(*model), ada.id);
    EXPECT_EQ(AppModelTestAccess::composeReplacing(*model), pending);

    // Rescheduled from the sheet: the old record goes, a new one with a new id comes.
    Date later = time->now().adding(86400);
    // The entry still has a scheduled send, which would normally refuse this call. It is accepted
    // because the sheet was opened on that very record, and the list ends with one record, not
    // two.
    model->schedule(SendReview{ada, sendDraftTo("bob@example.com", "Lunch, later")}, later, entry.id);
    finish();
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    const auto& record = model->state().scheduled->front();
    EXPECT_NE(record.id, pending.id);
    EXPECT_EQ(record.sendAt, later);
    // The expected text comes from the same formatter, so this check holds in whatever locale and
    // zone the test runs.
    EXPECT_EQ(notice(), "Scheduled for " + formatMediumDateShortTime(later) + ".");
    EXPECT_FALSE(AppModelTestAccess::composeReplacing(*model));

    // With the sheet already open while an operation runs, the send still becomes the one replaced.
    gate = holdForeground();
    // The sheet opened earlier was not closed by the reschedule, and that is the difference from
    // the first held call, where the record to replace stayed unset.
    model->editScheduled(record);
    EXPECT_EQ(AppModelTestAccess::composeReplacing(*model), record);
    release(gate);
}

TEST_F(SendTest, CancellingALocalScheduledSendRemovesIt) {
    WorkspaceState state = base;
    // Made without a chat entry, so cancelling has to work from the record alone.
    ScheduledSend pending(ada.id, ada.email, sendDraftTo("bob@example.com"), time->now().adding(3600));
    state.scheduled = std::vector<ScheduledSend>{pending};
    startWith(state);
    model->cancelScheduled(pending);
    finish();
    EXPECT_EQ(notice(), "Scheduled message cancelled.");
    // The list stays present but empty, unlike the unset list of a workspace that has not
    // scheduled anything.
    EXPECT_TRUE(model->state().scheduled->empty());
    EXPECT_TRUE(savedState(personal()).scheduled->empty());
}

// ---- The hosted service ----

struct HostedSendTest : MailActionsFixture {
    MailAccount hosted;
    MailAccount chosen;
    WorkspaceState base;

    void SetUp() override {
        useVeltro();
        hosted = veltroAccount("ada@veltro.example", "addr-1");
        hosted.addresses =
            std::vector<VeltroAddress>{{"addr-1", "ada@veltro.example", std::nullopt},
                                       {"addr-2", "ada.work@veltro.example", std::string("Ada at work")}};
        // The From picker hands over the account's copy for the chosen address.
        chosen = hosted;
        chosen.email = "ada.work@veltro.example";
        chosen.remoteAddressID = "addr-2";
        base.accounts = {hosted};
        base.preferences.monitoring = false;
    }

    std::vector<nlohmann::json> requestsTo(const std::string& method, const std::string& prefix) {
        std::vector<nlohmann::json> out;
        for (const auto& request : veltro->requests())
            if (request["method"] == method && request["path"].get<std::string>().starts_with(prefix))
                out.push_back(request);
        return out;
    }
};

TEST_F(HostedSendTest, ASendGoesThroughTheServiceFromTheChosenAddress) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    startWith(state);
    model->send(SendReview{chosen, sendDraftTo("bob@example.com")}, entry.id);
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "Message sent through Veltro.");
    ASSERT_TRUE(model->state().chat.front().sendReceipt);
    // The receipt names the chosen address, not the account's main one.
    EXPECT_EQ(model->state().chat.front().sendReceipt->from, "ada.work@veltro.example");
    auto sends = requestsTo("POST", "/api/brevant/v1/send");
    ASSERT_EQ(sends.size(), 1u);
    // The message must carry the id of the chosen address; "addr-1" here would mean that the
    // picker's choice was lost on the way.
    EXPECT_THAT(sends[0]["body"].get<std::string>(), HasSubstr("addr-2"));
}

TEST_F(HostedSendTest, SchedulingHandsTheMessageToTheServiceAndReplacingWithdrawsTheOldDraft) {
    auto entry = entryWith(sendDraftTo("bob@example.com"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    startWith(state);
    model->schedule(SendReview{chosen, sendDraftTo("bob@example.com")}, time->now().adding(3600), entry.id);
    EXPECT_EQ(model->busy(), "Scheduling your message");
    finish();
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    ScheduledSend first = model->state().scheduled->front();
    // The id the service gave the draft is kept on the record, because replacing or cancelling the
    // send later has to name it.
    EXPECT_EQ(first.remoteDraftID, "draft-1");
    EXPECT_EQ(first.from, "ada.work@veltro.example");
    ASSERT_EQ(requestsTo("POST", "/api/brevant/v1/send").size(), 1u);
    // Sending now and scheduling use the same path, so the field with the time is what tells the
    // two requests apart.
    EXPECT_THAT(requestsTo("POST", "/api/brevant/v1/send")[0]["body"].get<std::string>(),
                HasSubstr("scheduled_at"));

    // A new schedule that the service refuses leaves the old one in place, here and there.
    model->editScheduled(first);
    // (A new scenario starts the service's queue afresh, from its "scheduled".)
    veltro->writeScenario({{"scheduled", {"draft-1"}},
                           {"responses",
                            {{{"method", "POST"},
                              {"path", "/api/brevant/v1/send"},
                              {"status", 500},
                              {"body", {{"error", "scheduling is down"}}}}}}});
    model->schedule(SendReview{chosen, sendDraftTo("bob@example.com")}, time->now().adding(7200), entry.id);
    finish();
    EXPECT_THAT(error(), HasSubstr("scheduling is down"));
    EXPECT_EQ(*model->state().scheduled, std::vector<ScheduledSend>{first});
    // No withdrawal was asked for, which fixes the order: the new message is handed over first and
    // the old draft goes after that was accepted. The other way round, this failure would have
    // cost the user both.
    EXPECT_TRUE(requestsTo("DELETE", "/api/brevant/v1/scheduled/").empty());

    // Accepted: the old draft is withdrawn on the service and its record replaced.
    veltro->writeScenario({{"scheduled", {"draft-1"}}});
    // As with SMTP, the refused attempt kept the record to replace, so the sheet needn't be opened
    // a second time.
    model->schedule(SendReview{chosen, sendDraftTo("bob@example.com")}, time->now().adding(7200), entry.id);
    finish();
    EXPECT_EQ(error(), "");
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    EXPECT_EQ(model->state().scheduled->front().remoteDraftID, "draft-2");
    auto deletes = requestsTo("DELETE", "/api/brevant/v1/scheduled/");
    // The log covers the whole test, so one entry also means that the refused attempt sent no
    // withdrawal later on.
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["path"], "/api/brevant/v1/scheduled/draft-1");
}

TEST_F(HostedSendTest, CancellingHostedSendsFollowsWhatTheServiceAndTheRecordSay) {
    MailAccount removed = veltroAccount("old@veltro.example", "addr-9");
    ScheduledSend queued(hosted.id, hosted.email, sendDraftTo("bob@example.com"), time->now().adding(3600));
    queued.remoteDraftID = "draft-queued";
    // A copy shares the original's id, so a new one is set; with the same id, cancelling one
    // record couldn't be told apart from cancelling the other.
    ScheduledSend unknown = queued;
    unknown.id = UUID::random();
    unknown.remoteDraftID = "draft-unknown";
    // Its account is not in base.accounts, so the workspace has nothing left with which to reach
    // the service for it.
    ScheduledSend orphan(removed.id, removed.email, sendDraftTo("bob@example.com"), time->now().adding(3600));
    orphan.remoteDraftID = "draft-orphan";
    ScheduledSend failed = queued;
    failed.id = UUID::random();
    failed.remoteDraftID = "draft-failed";
    // The recorded failure is what sets this record apart from the others of the same account: it
    // may be dropped whatever the service answers.
    failed.failure = "Veltro hasn’t sent this yet. Check the draft in Veltro Inbox.";
    WorkspaceState state = base;
    state.scheduled = std::vector<ScheduledSend>{queued, unknown, orphan, failed};
    // The service knows draft-queued and draft-failed. Leaving out draft-unknown is what produces
    // the "already sent or removed" answer.
    veltro->writeScenario({{"scheduled", {"draft-queued", "draft-failed"}}});
    startWith(state);

    model->cancelScheduled(queued);
    EXPECT_EQ(model->busy(), "Cancelling the scheduled message");
    finish();
    EXPECT_EQ(notice(), "Scheduled message cancelled.");

    // Already gone from the service, and no failure recorded: the record stays.
    model->cancelScheduled(unknown);
    finish();
    // Shown as an error, since the message may have gone out already and calling it cancelled
    // could be untrue.
    EXPECT_EQ(error(), "This message was already sent or removed in Veltro.");

    // Its account is gone: removed without asking the service.
    model->cancelScheduled(orphan);
    finish();
    EXPECT_EQ(notice(), "Scheduled message cancelled.");

    // A failed one goes even while the service can't be reached.
    veltro->writeScenario({{"scheduled", {"draft-failed"}},
                           {"responses",
                            {{{"method", "DELETE"},
                              {"path", "/api/brevant/v1/scheduled/"},
                              {"status", 503},
                              {"body", {{"error", "unavailable"}}}}}}});
    model->cancelScheduled(failed);
    finish();
    EXPECT_EQ(notice(), "Scheduled message cancelled.");

    // Of the four records, the one whose cancellation ended in an error is left.
    EXPECT_EQ(*model->state().scheduled, std::vector<ScheduledSend>{unknown});
    std::vector<std::string> paths;
    for (const auto& request : requestsTo("DELETE", "/api/brevant/v1/scheduled/"))
        paths.push_back(request["path"]);
    // Four cancellations make three requests: the orphan is missing, while the failed one was
    // still tried and its 503 didn't keep the record. The first two are from before the second
    // scenario, so writing a scenario doesn't clear the request log.
    EXPECT_EQ(paths, (std::vector<std::string>{"/api/brevant/v1/scheduled/draft-queued",
                                               "/api/brevant/v1/scheduled/draft-unknown",
                                               "/api/brevant/v1/scheduled/draft-failed"}));
}

} // namespace
} // namespace brevant::testing
