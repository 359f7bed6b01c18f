// Moving received mail to Trash: a briefing item's cited mail and chosen
// clean-up candidates move to each account's Trash on a real Dovecot (or the
// hosted service's stand-in) and leave the knowledge base; the user's own mail
// and disabled accounts' mail never move.

#include "MailActionsTestSupport.h"

#include "Database.h"
#include "VeltroMail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>

namespace brevant::testing {
namespace {

using ::testing::HasSubstr;

// Builds a raw message with CRLF line ends and a blank line before the body. The counter keeps
// Message-IDs apart even when several messages are made within the same second, as SetUp does: the
// first starts with <trash1., the second with <trash2.
std::string mailFrom(const std::string& address, const std::string& subject) {
    static int counter = 0;
    ++counter;
    char date[64];
    std::time_t now = std::time(nullptr);
    // The time is broken down as UTC because the format below ends in a literal +0000; local time
    // would give a date that is off by the zone's offset.
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return "From: <" + address + ">\r\nTo: me@example.com\r\nDate: " + date + "\r\nSubject: " + subject +
           "\r\nMessage-ID: <trash" + std::to_string(counter) + "." + std::to_string(now) +
           "@example.com>\r\n\r\nBody of " + subject + ".\r\n";
}

// Cites the messages in the order given and numbers the sources from 1, so messages[0] becomes
// source 1. An empty vector gives an item without sources, which no move of mail concerns.
BriefingItem itemCiting(const std::string& title, const std::vector<MailMessage>& messages) {
    std::vector<Source> sources;
    for (std::size_t i = 0; i < messages.size(); ++i)
        sources.emplace_back(messages[i], static_cast<std::int64_t>(i + 1));
    return BriefingItem(BriefingItem::Kind::update, title, "", std::nullopt, std::nullopt,
                        std::move(sources));
}

struct TrashTest : MailActionsFixture {
    MailAccount me;
    WorkspaceState base;

    // Prepares the servers and the base state but does not start the model. Each test calls
    // startWith itself, so it can change the state or the stored mail first.
    void SetUp() override {
        useMailServers();
        me = serverAccount("Me@Example.com");
        base.accounts = {me};
        base.preferences.monitoring = false;
        for (const char* subject : {"Digest 1", "Digest 2", "Digest 3"})
            dovecot->save("INBOX", mailFrom("news@lists.example", subject));
        dovecot->save("INBOX", mailFrom("me@example.com", "Note to self"));
    }

    // Fetches the four messages and checks that they arrived. A failed ASSERT returns from this
    // helper only: the test is marked as failed, but its body goes on.
    void sync() {
        model->sync();
        finish();
        ASSERT_EQ(error(), "");
        ASSERT_EQ(model->messages().size(), 4u);
    }

    // Adds today's briefing with these items, pinning the first too.
    void brief(std::vector<BriefingItem> items) {
        // The pinned entry is a copy of the first item, so a test can see whether both lists lose
        // it. The vector must not be empty, because front() is taken from it.
        model->updateState(Aspect::briefing, [&](WorkspaceState& state) {
            state.briefing = ProfileSummary("Today", {}, *time);
            state.briefing->items = items;
            state.pinned = std::vector<BriefingItem>{items.front()};
        });
    }

    // Asks the database itself rather than the model's message list, since a move has to take the
    // mail out of both.
    bool indexed(const std::string& id) {
        return model->database()->with([&](MailDatabase& base) { return base.contains(id); });
    }
};

TEST_F(TrashTest, AnItemsReceivedMailMovesToTrashAndTheItemGoes) {
    startWith(base);
    sync();
    // Copies are taken before the move, because the ids are still needed when the list has shrunk
    // to one message.
    std::vector<MailMessage> cited = model->messages().copies();
    auto item = itemCiting("Newsletters", cited); // three digests and the user's own note
    auto other = itemCiting("Keep me", {});
    brief({item, other});

    model->moveToTrash(item);
    // The operation already shows as running when the call returns; its results can be checked
    // only after finish().
    EXPECT_EQ(model->busy(), "Moving to Trash");
    finish();
    EXPECT_EQ(error(), "");
    EXPECT_EQ(notice(), "3 emails moved to Trash.");
    EXPECT_EQ(dovecot->uids("Trash").size(), 3u);
    EXPECT_EQ(dovecot->uids("INBOX").size(), 1u);
    ASSERT_EQ(model->messages().size(), 1u);
    EXPECT_EQ(model->messages().front().subject, "Note to self");
    // Being in the knowledge base must match being the user's own mail: the three digests are
    // gone, while the note stays although the item cited it too.
    for (const auto& message : cited)
        EXPECT_EQ(indexed(message.id), message.subject == "Note to self") << message.subject;
    // The item goes even though one of its four messages stayed. The other item is recognised by
    // its id.
    ASSERT_EQ(model->state().briefing->items->size(), 1u);
    EXPECT_EQ(model->state().briefing->items->front().id, other.id);
    // The pinned copy goes as well and leaves an empty list, not an absent one.
    EXPECT_TRUE(model->state().pinned->empty());
    // The shortened briefing must also have reached the saved state, or the item would be back at
    // the next start.
    EXPECT_EQ(savedState(personal()).briefing, model->state().briefing);
}

TEST_F(TrashTest, AnItemCitingOnlyTheUsersOwnMailMovesNothingAndGoes) {
    startWith(base);
    sync();
    // The sync left exactly one message with this subject, so the loop fills this in with the
    // user's own note.
    MailMessage own;
    for (const auto& message : model->messages())
        if (message.subject == "Note to self") own = message;
    auto item = itemCiting("Note", {own});
    brief({item});
    model->moveToTrash(item);
    finish();
    // Having nothing to move is told as a notice, not as an error, and the item is still removed.
    EXPECT_EQ(notice(), "There was no received mail to move.");
    EXPECT_EQ(error(), "");
    EXPECT_TRUE(model->state().briefing->items->empty());
    EXPECT_TRUE(dovecot->uids("Trash").empty());
    EXPECT_EQ(model->messages().size(), 4u);
}

// Four messages of four accounts are chosen: two can move, the locked account fails, and the
// disabled one is passed over without being mentioned in the notice or the error.
TEST_F(TrashTest, DestinationsOfSeveralAccountsAreNamedOnceEachAndFailuresKeepTheirMail) {
    useVeltro();
    MailAccount hosted = veltroAccount("me@veltro.example");
    MailAccount locked = serverAccount("locked@example.com", false);
    MailAccount disabled = serverAccount("off@example.com", false);
    disabled.enabled = false;
    // The local id is derived from the account and the service's own id m1. The trash request
    // checked below has to carry m1.
    MailMessage hostedMessage = message(VeltroMail::localID(hosted, "m1"), "promo@shop.example", time->now());
    hostedMessage.accountID = hosted.id;
    MailMessage lockedMessage = message("locked-1", "promo@shop.example", time->now());
    lockedMessage.accountID = locked.id;
    MailMessage offMessage = message("off-1", "promo@shop.example", time->now());
    offMessage.accountID = disabled.id;
    // The model starts with the Dovecot account alone, because sync() asserts that there is no
    // error and that there are exactly four messages.
    startWith(base);
    sync();
    // The other accounts join with mail of theirs already stored.
    model->database()->with([&](MailDatabase& base) {
        base.upsert({hostedMessage, lockedMessage, offMessage});
    });
    model->updateState(Aspect::accounts, [&](WorkspaceState& state) {
        state.accounts.insert(state.accounts.end(), {hosted, locked, disabled});
    });

    std::vector<MailMessage> chosen = {hostedMessage, lockedMessage, offMessage};
    for (const auto& message : model->messages())
        if (message.subject == "Digest 1") chosen.insert(chosen.begin(), message);
    // Makes sure Digest 1 was found; without it the counts below would fail for a misleading
    // reason.
    ASSERT_EQ(chosen.size(), 4u);
    model->clearMail(chosen, {});
    finish();
    // The count adds up both accounts, and each destination is named once.
    EXPECT_EQ(notice(), "2 emails moved to Trash, Trash in Veltro.");
    EXPECT_EQ(error(), "Some mail didn’t move to Trash. locked@example.com: " + kNeedsPassword);
    EXPECT_EQ(dovecot->uids("Trash").size(), 1u);
    int trashed = 0;
    for (const auto& request : veltro->requests())
        if (request["path"] == "/api/brevant/v1/messages/trash") {
            ++trashed;
            EXPECT_THAT(request["body"].get<std::string>(), HasSubstr("\"m1\""));
        }
    EXPECT_EQ(trashed, 1);
    // The failed and the disabled account's mail stays, here too.
    EXPECT_TRUE(indexed(lockedMessage.id));
    EXPECT_TRUE(indexed(offMessage.id));
    EXPECT_FALSE(indexed(hostedMessage.id));
    // Four synced and three stored messages make seven; the two that moved leave five.
    EXPECT_EQ(model->messages().size(), 5u);
}

TEST_F(TrashTest, WhenEveryAccountFailsNothingIsRemovedAndTheItemStays) {
    startWith(base);
    sync();
    // The password is removed after the sync, so fetching works and the later move fails for the
    // only account.
    MailKeychain::remove(me.id, {"imap"}, *secrets);
    std::vector<MailMessage> digests;
    for (const auto& message : model->messages())
        if (message.subject != "Note to self") digests.push_back(message);
    auto item = itemCiting("Newsletters", digests);
    brief({item});
    model->moveToTrash(item);
    finish();
    EXPECT_EQ(notice(), "0 emails removed.");
    EXPECT_EQ(error(), "Some mail didn’t move to Trash. Me@Example.com: " + kNeedsPassword);
    // An item whose mail failed to move stays, unlike one that had no received mail to move.
    EXPECT_EQ(model->state().briefing->items->size(), 1u);
    EXPECT_EQ(model->messages().size(), 4u);
}

TEST_F(TrashTest, TheSampleWorkspaceRemovesMailOnlyFromItsOwnKnowledgeBase) {
    startWith({}, true);
    ASSERT_TRUE(model->isDemo());
    std::vector<MailMessage> received;
    auto own = model->ownAddresses();
    // Takes the first two messages whose sender is not one of the sample user's addresses, since
    // the user's own mail would not be removed.
    for (const auto& message : model->messages())
        if (!own.contains(message.sender) && received.size() < 2) received.push_back(message);
    ASSERT_EQ(received.size(), 2u);
    std::size_t before = model->messages().size();
    model->clearMail(received, {});
    finish();
    EXPECT_EQ(error(), "");
    // The notice names no Trash, because the mail left the knowledge base without being moved on a
    // server.
    EXPECT_EQ(notice(), "2 emails removed.");
    EXPECT_EQ(model->messages().size(), before - 2);
}

TEST_F(TrashTest, DeselectedCandidatesAreKeptAtOnceAndTheListStaysBounded) {
    WorkspaceState state = base;
    // Fills the list with 5000 ids, its limit. Adding two makes 5002, so the two oldest, old-0 and
    // old-1, drop off the front: old-2 comes first, and kept-1 and kept-2 take positions 4998 and
    // 4999.
    state.keptMail = std::vector<std::string>();
    for (int i = 0; i < 5000; ++i)
        state.keptMail->push_back("old-" + std::to_string(i));
    startWith(state);

    // Even a move that is ignored because another operation runs keeps them.
    auto gate = holdForeground();
    model->clearMail({}, {"kept-1", "kept-2"});
    EXPECT_EQ(model->busy(), "Holding");
    // The gate is still held here, so finding the new ids in the saved state shows that keeping
    // them does not wait for the running operation.
    idle();
    auto saved = savedState(personal()).keptMail;
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 5000u);
    EXPECT_EQ(saved->front(), "old-2");
    EXPECT_EQ(saved->at(4998), "kept-1");
    EXPECT_EQ(saved->back(), "kept-2");
    release(gate);
}

TEST_F(TrashTest, CandidatesLeaveOutWhatTodayCitesAndWhatWasKept) {
    // 30 old list messages; some are cited or kept.
    std::vector<MailMessage> old;
    for (int i = 0; i < 30; ++i) {
        // A higher number means a newer message: list-0 is 10 days and 30 minutes old, list-29 is
        // 10 days and 1 minute old.
        MailMessage each = message("list-" + std::to_string(i), "news@lists.example",
                                   time->now().adding(-86400.0 * 10 - 60.0 * (30 - i)));
        each.accountID = me.id;
        each.unsubscribe = Unsubscribe{std::string("https://lists.example/u"), std::nullopt, false};
        old.push_back(each);
    }
    // Copies list-29 and changes only the id and the date, giving a list message that is just an
    // hour old.
    MailMessage fresh = old.back();
    fresh.id = "fresh";
    fresh.date = time->now().adding(-3600);
    old.push_back(fresh);
    {
        // The block closes this connection before startWith opens the model on the same workspace.
        MailDatabase database(personal());
        database.upsert(old);
    }
    WorkspaceState state = base;
    state.briefing = ProfileSummary("Today", {}, *time);
    // The first five messages each get one reason to be looked at: list-0 is cited by an open
    // item, list-1 by a done one, list-2 by a pinned one, list-3 by a chat reply, and list-4 was
    // kept.
    auto open = itemCiting("Open", {old[0]});
    auto done = itemCiting("Done", {old[1]});
    done.done = true;
    state.briefing->items = std::vector<BriefingItem>{open, done};
    state.pinned = std::vector<BriefingItem>{itemCiting("Pinned", {old[2]})};
    state.replies = std::vector<ChatEntry>{
        ChatEntry("assistant", "Reply", {Source(old[3], 1)}, false, std::nullopt, *time)};
    state.keptMail = std::vector<std::string>{old[4].id};
    startWith(state);

    auto candidates = resultOf(model->cleanupCandidates());
    // Twenty is a cap: list-1 and list-5 to list-23 make twenty, and list-24 to list-29 are left
    // over although they are more than ten days old too.
    ASSERT_EQ(candidates.size(), 20u);
    std::vector<std::string> ids;
    for (const auto& candidate : candidates) {
        ids.push_back(candidate.message.id);
        EXPECT_EQ(candidate.reason, "Mailing list");
    }
    // Oldest first: the done item's message is proposed, the open, pinned, replied and kept ones are not.
    EXPECT_EQ(ids.front(), "list-1");
    for (const char* left : {"list-0", "list-2", "list-3", "list-4", "fresh"})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), left), 0) << left;
    EXPECT_EQ(ids.back(), "list-23");
}

} // namespace
} // namespace brevant::testing
