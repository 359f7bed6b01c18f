// Delivering scheduled sends from the tick: local records go out through a
// real SMTP server (aiosmtpd through curl), hosted records are looked up in
// the stand-in's queue; every record ends sent or failed with a notification,
// and a delivery never crosses into another workspace.

#include "MailActionsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace brevant::testing {
namespace {

using ::testing::HasSubstr;

// Drafts share one body and have nothing in the last field, so the tests tell messages apart by
// subject and recipient.
MailDraft draftTo(std::string to, std::string subject) {
    return MailDraft{std::move(to), std::move(subject), "See you there.", std::nullopt};
}

// Fixture for records the app sends itself over SMTP. SetUp only prepares the servers, the account
// and `base`; a test copies `base`, adds its records and calls startWith, and no model should be
// used before that. Deliveries run on in the background after they are started, so a test goes
// through deliverNow or tick, or waits on deliveringScheduled itself, before it reads the results.
struct DeliveryTest : MailActionsFixture {
    MailAccount ada;
    WorkspaceState base;

    void SetUp() override {
        useMailServers();
        ada = serverAccount("ada@example.com");
        base.accounts = {ada};
        // Several tests compare the posted notifications word for word, so the preference is
        // switched on for the whole fixture.
        base.preferences.notifications = true;
        base.preferences.monitoring = false;
    }

    // The record's time is now minus `secondsAgo`: the default 10 makes it ten seconds overdue,
    // and a negative value puts it ahead, so -3600 is due in an hour. `entry` names the chat entry
    // or reply that receives the receipt once the message is sent; without it the record stands
    // alone.
    ScheduledSend due(const std::string& to, const std::string& subject, double secondsAgo = 10,
                      std::optional<UUID> entry = std::nullopt) {
        return ScheduledSend(ada.id, ada.email, draftTo(to, subject), time->now().adding(-secondsAgo), entry);
    }

    // Runs one delivery to its end.
    void deliverNow() {
        // The call returns while the message is still on its way, so the result can be read only
        // after the flag has dropped and the model is idle. With nothing due the flag is never
        // raised and the wait passes at once.
        model->deliverScheduled();
        EXPECT_TRUE(waitUntil([&] { return !model->deliveringScheduled(); }, 60));
        idle();
    }

    // Lets the 30-second tick fire (virtual time) and waits for the delivery it started.
    void tick() {
        time->advance(AppModel::kTickSeconds);
        // Settling comes before the wait on purpose: until the tick has run, deliveringScheduled
        // is still false, and the wait would pass before the delivery had begun.
        settle();
        EXPECT_TRUE(waitUntil([&] { return !model->deliveringScheduled(); }, 60));
        idle();
    }
};

// The flag is checked straight after the call, without waiting, because a delivery that does start
// raises it before deliverScheduled returns.
TEST_F(DeliveryTest, NothingDueStartsNoDelivery) {
    WorkspaceState state = base;
    state.scheduled = std::vector<ScheduledSend>{due("bob@example.com", "Later", -3600)};
    startWith(state);
    model->deliverScheduled();
    EXPECT_FALSE(model->deliveringScheduled());
    // `base` assigns no scheduled list, so this second start covers a workspace without any
    // record, after the one whose record lies an hour ahead.
    startWith(base);
    model->deliverScheduled();
    EXPECT_FALSE(model->deliveringScheduled());
    EXPECT_TRUE(smtp->envelopes().empty());
}

// Two records are overdue, by 120 and 60 seconds, and a third lies two hours ahead. One due record
// belongs to a chat entry and the other to a reply, so the receipt has to find its way into both
// lists.
TEST_F(DeliveryTest, TwoDueSendsGoOutInOrderWithAReceiptAndANotificationEach) {
    auto entry = ChatEntry("assistant", "Draft", {}, false, draftTo("bob@example.com", "Agenda"), *time);
    auto reply =
        ChatEntry("assistant", "Reply", {}, false, draftTo("carol@example.com", "Re: Invoice"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    state.replies = std::vector<ChatEntry>{reply};
    auto first = due("bob@example.com", "Agenda", 120, entry.id);
    auto second = due("carol@example.com", "Re: Invoice", 60, reply.id);
    auto future = due("dan@example.com", "Next week", -7200);
    state.scheduled = std::vector<ScheduledSend>{first, second, future};
    startWith(state);

    model->deliverScheduled();
    EXPECT_TRUE(model->deliveringScheduled());
    // A second tick while it runs starts nothing more.
    model->deliverScheduled();
    ASSERT_TRUE(waitUntil([&] { return !model->deliveringScheduled(); }, 60));
    idle();

    auto delivered = smtp->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(deliveredHeader(delivered[0], "Subject"), "Agenda");
    EXPECT_EQ(deliveredHeader(delivered[1], "Subject"), "Re: Invoice");
    // Sent records leave the list, and the one that is not due stays exactly as it was.
    EXPECT_EQ(*model->state().scheduled, std::vector<ScheduledSend>{future});
    ASSERT_TRUE(model->state().chat.front().sendReceipt);
    EXPECT_EQ(model->state().chat.front().sendReceipt->from, "ada@example.com");
    ASSERT_TRUE(model->state().replies->front().sendReceipt);
    // One sent message leaves its recipient with a score of 2.
    EXPECT_EQ(model->state().senderScores->at("bob@example.com"), 2);
    EXPECT_EQ(model->state().senderScores->at("carol@example.com"), 2);
    EXPECT_EQ(notifications(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Brevant · Scheduled email sent", "\u201CAgenda\u201D to bob@example.com"},
                  {"Brevant · Scheduled email sent", "\u201CRe: Invoice\u201D to carol@example.com"}}));
    EXPECT_EQ(notifier->posted[0].userInfo.at("destination"), "Scheduled");
    // Failures and successes never reach the banners.
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "");
    // The outcome must be on disk as well as in memory, or the next start would find the sent
    // records still due.
    EXPECT_EQ(savedState(personal()).scheduled, model->state().scheduled);
}

// Ticks come 30 seconds apart, so a record set 90 seconds ahead goes out on the third one, when
// the time equals its own: equal counts as due. The fourth tick shows that it does not go out
// again.
TEST_F(DeliveryTest, AScheduledSendIsDeliveredByTheTickAtItsTime) {
    startWith(base);
    model->schedule(SendReview{ada, draftTo("bob@example.com", "Standup notes")}, time->now().adding(90),
                    std::nullopt);
    finish();
    ASSERT_EQ(model->state().scheduled->size(), 1u);

    tick(); // 30 s later: not due yet
    tick(); // 60 s
    EXPECT_TRUE(smtp->envelopes().empty());
    tick(); // 90 s: its time
    EXPECT_EQ(smtp->delivered().size(), 1u);
    EXPECT_TRUE(model->state().scheduled->empty());
    tick();
    EXPECT_EQ(smtp->delivered().size(), 1u);
    EXPECT_EQ(deliveredHeader(smtp->delivered().front(), "Subject"), "Standup notes");
}

// Four ways to fail in one delivery: the server refuses, the account is gone for a local record,
// the account is gone for a hosted one, and the password is missing. A failure does not stop the
// records behind it, and failed records keep their place in the list, which is why the indexes
// below match the order they were stored in.
TEST_F(DeliveryTest, FailedSendsAreRecordedNotifiedAndNeverRetried) {
    // This account is never added to `state.accounts`, so the records made from it point to an id
    // the workspace does not know.
    MailAccount removed = serverAccount("gone@example.com");
    MailAccount noPassword = serverAccount("eve@example.com", false);
    WorkspaceState state = base;
    state.accounts.push_back(noPassword);
    auto refused = due("bob@example.com", "Refused");
    auto orphan = ScheduledSend(removed.id, removed.email, draftTo("bob@example.com", "Orphan"), time->now());
    auto hostedOrphan = orphan;
    // The copy carries the id of `orphan`, so it needs a new one to count as a record of its own.
    hostedOrphan.id = UUID::random();
    hostedOrphan.draft.subject = "Hosted orphan";
    // The remote draft id is what makes a record hosted. With the account gone its failure reads
    // differently from the local orphan's, because the service may still send the message.
    hostedOrphan.remoteDraftID = "draft-7";
    auto locked =
        ScheduledSend(noPassword.id, noPassword.email, draftTo("bob@example.com", "Locked"), time->now());
    state.scheduled = std::vector<ScheduledSend>{refused, orphan, hostedOrphan, locked};
    startWith(state);
    smtp->refuse("554 Rejected for this test");

    deliverNow();
    const auto& records = *model->state().scheduled;
    ASSERT_EQ(records.size(), 4u);
    ASSERT_TRUE(records[0].failure);
    // The wording for a server refusal is not pinned here, just that there is some; the
    // notification below must repeat that same text after the subject.
    EXPECT_FALSE(records[0].failure->empty());
    EXPECT_EQ(records[1].failure, "The account it was sending from was removed.");
    EXPECT_EQ(records[2].failure,
              "This account was disconnected, so Brevant can’t confirm it. Veltro still sends it "
              "unless you delete the draft in Veltro Inbox.");
    EXPECT_EQ(records[3].failure, "This account needs a password. Open Connections to add it.");
    auto posted = notifications();
    ASSERT_EQ(posted.size(), 4u);
    for (const auto& [title, body] : posted)
        EXPECT_EQ(title, "Brevant · Scheduled email not sent");
    EXPECT_EQ(posted[0].second, "\u201CRefused\u201D: " + *records[0].failure);
    EXPECT_EQ(posted[1].second, "\u201COrphan\u201D: The account it was sending from was removed.");
    EXPECT_EQ(posted[3].second,
              "\u201CLocked\u201D: This account needs a password. Open Connections to add it.");
    EXPECT_EQ(error(), "");

    // Later ticks leave failed records alone, even once the server would take them.
    smtp->control(nlohmann::json::object());
    tick();
    tick();
    EXPECT_TRUE(smtp->envelopes().empty());
    EXPECT_EQ(notifier->posted.size(), 4u);
    EXPECT_EQ(model->state().scheduled->size(), 4u);
}

// The record is already ten seconds overdue when it is opened for editing, so the open sheet is
// what holds it back through two ticks. Sending it meanwhile would deliver the old text under the
// user's hands.
TEST_F(DeliveryTest, ASendOpenInTheComposeSheetWaitsUntilTheSheetCloses) {
    WorkspaceState state = base;
    auto record = due("bob@example.com", "Being edited");
    state.scheduled = std::vector<ScheduledSend>{record};
    startWith(state);
    model->editScheduled(record);
    ASSERT_TRUE(model->showCompose());
    tick();
    tick();
    EXPECT_TRUE(smtp->envelopes().empty());
    EXPECT_EQ(model->state().scheduled->size(), 1u);

    // Closed without sending or scheduling: the next tick sends it.
    model->composeClosed();
    tick();
    EXPECT_EQ(smtp->delivered().size(), 1u);
    EXPECT_TRUE(model->state().scheduled->empty());
}

TEST_F(DeliveryTest, TheSampleWorkspaceDeliversNothing) {
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    // The record is a minute overdue, which in the personal workspace would start a delivery. Here
    // neither the direct call nor a tick touches it.
    model->updateState(Aspect::scheduled, [&](WorkspaceState& sampleState) {
        sampleState.scheduled = std::vector<ScheduledSend>{ScheduledSend(
            ada.id, "me@example.com", draftTo("bob@example.com", "Sample"), time->now().adding(-60))};
    });
    model->deliverScheduled();
    EXPECT_FALSE(model->deliveringScheduled());
    tick();
    EXPECT_EQ(model->state().scheduled->size(), 1u);
    EXPECT_TRUE(smtp->envelopes().empty());
}

// A workspace switch while a message is on its way: nothing lands in the other
// workspace, and back in its own workspace the message counts as sent once.
TEST_F(DeliveryTest, ASwitchDuringDeliveryNeitherSendsTwiceNorWritesIntoTheOtherWorkspace) {
    auto entry = ChatEntry("assistant", "Draft", {}, false, draftTo("bob@example.com", "Slow one"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    auto record = due("bob@example.com", "Slow one", 10, entry.id);
    auto next = due("carol@example.com", "Next in line", 5);
    state.scheduled = std::vector<ScheduledSend>{record, next};
    startWith(state);
    // The slow server keeps the first message on its way long enough for the switch to be asked
    // for in the middle of it.
    smtp->delay(4);

    model->deliverScheduled();
    ASSERT_TRUE(model->deliveringScheduled());
    // The switch waits for the message on its way, which is recorded in its
    // own workspace; the next record is not started.
    model->load(true);
    ASSERT_TRUE(waitUntil([&] { return model->isDemo() && !model->isLoading(); }, 60));
    EXPECT_FALSE(model->deliveringScheduled());
    // The state is copied as soon as the sample workspace is loaded and compared again after
    // idling, so a late result written into the wrong workspace would show up as a difference.
    auto sampleBefore = model->state();
    idle();
    EXPECT_EQ(smtp->delivered().size(), 1u);
    EXPECT_EQ(model->state(), sampleBefore);
    EXPECT_EQ(notifier->posted.size(), 1u);
    auto personalState = savedState(personal());
    // Comparing with `next` as a whole also proves that it carries neither a failure nor a sending
    // mark, so it can still go out later.
    EXPECT_EQ(*personalState.scheduled, std::vector<ScheduledSend>{next});
    EXPECT_TRUE(personalState.chat.front().sendReceipt);

    // Back in its own workspace, the send counts as sent; the next record goes on its own.
    smtp->control(nlohmann::json::object());
    model->load(false);
    ASSERT_TRUE(waitUntil([&] { return !model->isDemo() && !model->isLoading(); }, 60));
    idle();
    deliverNow();
    auto delivered = smtp->delivered();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(deliveredHeader(delivered[0], "Subject"), "Slow one");
    EXPECT_EQ(deliveredHeader(delivered[1], "Subject"), "Next in line");
    EXPECT_TRUE(model->state().scheduled->empty());
    ASSERT_TRUE(model->state().chat.front().sendReceipt);
    // The score is 2, as after a single send: the switch and the reload did not count the message
    // again.
    EXPECT_EQ(model->state().senderScores->at("bob@example.com"), 2);
    EXPECT_EQ(notifications(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Brevant · Scheduled email sent", "\u201CSlow one\u201D to bob@example.com"},
                  {"Brevant · Scheduled email sent", "\u201CNext in line\u201D to carol@example.com"}}));
    tick();
    EXPECT_EQ(smtp->delivered().size(), 2u);
}

// ---- Hosted records ----

struct HostedDeliveryTest : MailActionsFixture {
    MailAccount hosted;
    WorkspaceState base;

    void SetUp() override {
        useVeltro();
        hosted = veltroAccount("ada@veltro.example");
        base.accounts = {hosted};
        base.preferences.notifications = true;
        base.preferences.monitoring = false;
    }

    ScheduledSend held(const std::string& draftID, double secondsAgo,
                       std::optional<UUID> entry = std::nullopt) {
        // The sender differs from the address the account is created with, so the receipt can show
        // that it takes the address stored in the record.
        ScheduledSend send(hosted.id, "ada.work@veltro.example",
                           draftTo("bob@example.com", "Held " + draftID), time->now().adding(-secondsAgo),
                           entry);
        // This id is matched against the queue, so a test keeps a record waiting by listing the
        // same string in the scenario.
        send.remoteDraftID = draftID;
        return send;
    }

    void deliverNow() {
        model->deliverScheduled();
        EXPECT_TRUE(waitUntil([&] { return !model->deliveringScheduled(); }, 60));
        idle();
    }
};

// Three records take the three ways out. `gone` is not in the queue and counts as sent; `recent`
// is queued and 300 seconds late, so it is left unchanged; `late` is queued and 601 seconds late,
// one past the limit of 600, and fails.
TEST_F(HostedDeliveryTest, HostedSendsAreSentOnceTheServiceNoLongerQueuesThemAndFailAfterTenMinutes) {
    auto entry = ChatEntry("assistant", "Draft", {}, false, draftTo("bob@example.com", "Held gone"), *time);
    WorkspaceState state = base;
    state.chat = {entry};
    auto gone = held("gone", 30, entry.id);
    auto recent = held("recent", 300);
    auto late = held("late", 601);
    state.scheduled = std::vector<ScheduledSend>{gone, recent, late};
    veltro->writeScenario({{"scheduled", {"recent", "late"}}});
    startWith(state);

    deliverNow();
    ASSERT_EQ(model->state().scheduled->size(), 2u);
    EXPECT_EQ(model->state().scheduled->at(0), recent);
    EXPECT_EQ(model->state().scheduled->at(1).failure,
              "Veltro hasn’t sent this yet. Check the draft in Veltro Inbox.");
    ASSERT_TRUE(model->state().chat.front().sendReceipt);
    EXPECT_EQ(model->state().chat.front().sendReceipt->from, "ada.work@veltro.example");
    EXPECT_EQ(notifications(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Brevant · Scheduled email sent", "\u201CHeld gone\u201D to bob@example.com"},
                  {"Brevant · Scheduled email not sent",
                   "\u201CHeld late\u201D: Veltro hasn’t sent this yet. Check the draft in Veltro Inbox."}}));
    // One look at the queue per hosted record, and nothing was sent by the app itself.
    int looks = 0;
    // Counted before time moves on, since the deliveries further down ask the queue again.
    for (const auto& request : veltro->requests()) {
        EXPECT_NE(request["path"], "/api/brevant/v1/send");
        if (request["path"] == "/api/brevant/v1/scheduled") ++looks;
    }
    EXPECT_EQ(looks, 3);

    // Still queued at exactly ten minutes: looked at again; then the service sends it.
    time->advance(300);
    deliverNow();
    EXPECT_FALSE(model->state().scheduled->at(0).failure);
    veltro->writeScenario({{"scheduled", nlohmann::json::array()}});
    deliverNow();
    // With the queue empty `recent` counts as sent and leaves the list. `late` is no longer queued
    // either, but a failed record is not looked at again, so it is the one that remains. The third
    // notification is the one for `recent`.
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    EXPECT_EQ(notifier->posted.size(), 3u);
}

// An error from the queue must not be read as the draft having left it, which would mark an
// unconfirmed message as sent. The record fails on the first such answer, though it is just 60
// seconds late, and the service's own error text ends up in the failure.
TEST_F(HostedDeliveryTest, AnUnreachableQueueFailsTheRecord) {
    WorkspaceState state = base;
    state.scheduled = std::vector<ScheduledSend>{held("any", 60)};
    veltro->writeScenario({{"responses",
                            {{{"method", "GET"},
                              {"path", "/api/brevant/v1/scheduled"},
                              {"status", 503},
                              {"body", {{"error", "maintenance"}}}}}}});
    startWith(state);
    deliverNow();
    ASSERT_TRUE(model->state().scheduled->front().failure);
    EXPECT_THAT(*model->state().scheduled->front().failure, HasSubstr("maintenance"));
}

} // namespace
} // namespace brevant::testing
