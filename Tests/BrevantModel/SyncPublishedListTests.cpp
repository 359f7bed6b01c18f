// What a sync publishes is what reading every message again gives: new mail
// merged into the listed messages in the knowledge base's own order (equal
// dates in storing order), visibility decided for the new messages (filters,
// spam senders and messages), other writes to the knowledge base noticed, and
// two syncs at once; a sync that brings nothing publishes nothing.

#include "SyncTestSupport.h"

#include <gmock/gmock.h>

#include <set>

using namespace brevant;
using namespace brevant::testing;

namespace {

struct SyncPublishedListTest : SyncMailFixture {
    // A message with its own date (RFC 5322 text) and sender.
    static std::string dated(int number, const std::string& date,
                             const std::string& from = "sender@example.com") {
        std::string n = std::to_string(number);
        return "From: Sender " + n + " <" + from + ">\r\nTo: test@example.com\r\nDate: " + date +
               "\r\nSubject: Dated " + n + "\r\nMessage-ID: <dated" + n + "@example.com>\r\n\r\nBody " + n +
               ".\r\n";
    }

    // The published list is exactly what the knowledge base lists now.
    void expectListedAsStored(const char* step) {
        SCOPED_TRACE(step);
        auto stored = model->database()->with([](MailDatabase& base) { return base.allMessages(); });
        ASSERT_EQ(model->messages().size(), stored.size());
        for (std::size_t i = 0; i < stored.size(); ++i)
            ASSERT_EQ(model->messages()[i], stored[i])
                << "at " << i << ": " << model->messages()[i].id << " listed, " << stored[i].id << " stored";
    }

    std::vector<std::string> subjects() const {
        std::vector<std::string> out;
        for (const auto& message : model->messages())
            out.push_back(message.subject);
        return out;
    }
};

TEST_F(SyncPublishedListTest, NewMailIsMergedExactlyWhereReadingEverythingPutsIt) {
    const std::string noon = "Mon, 03 Jun 2024 12:00:00 +0000";
    server->put("INBOX", {dated(1, noon), dated(2, noon), dated(3, "Sun, 02 Jun 2024 09:00:00 +0000")});
    server->save("Sent", dated(4, noon, "test@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    account.lookbackDays = 3650;
    addAccounts({account});
    syncNow();
    ASSERT_EQ(model.notice(), "Added 4 messages to your knowledge base.");
    expectListedAsStored("first import");

    // Nothing new: the list is not replaced, so it is not read again either.
    auto listed = model.messagesSnapshot();
    syncNow();
    EXPECT_EQ(model.notice(), "Your knowledge base is up to date.");
    EXPECT_EQ(model.messagesSnapshot(), listed);
    EXPECT_TRUE(AppModelTestAccess::publishedVersion(model));

    // The list's positions are made; the merged list's come along with it.
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::positionsReady(model); }));

    // Equal dates go after the listed ones, older mail to its place, newer first.
    server->put("INBOX", {dated(5, noon), dated(6, "Sat, 01 Jan 2000 00:00:00 +0000"),
                          dated(7, "Tue, 04 Jun 2024 08:00:00 +0000"), dated(8, noon)});
    server->save("Sent", dated(9, "Sun, 02 Jun 2024 09:00:00 +0000", "test@example.com"));
    syncNow();
    EXPECT_EQ(model.notice(), "Added 5 messages to your knowledge base.");
    expectListedAsStored("merged");
    ASSERT_EQ(subjects().size(), 9u) << model.error().value_or("no error");
    EXPECT_EQ(subjects().front(), "Dated 7");
    EXPECT_EQ(subjects().back(), "Dated 6");
    EXPECT_NE(model.messagesSnapshot(), listed);
    // The messages listed before are shared with the new list, not copied.
    std::set<const MailMessage*> sharedNow;
    for (const auto& entry : model.messagesSnapshot()->entries())
        sharedNow.insert(entry.get());
    for (const auto& entry : listed->entries())
        EXPECT_TRUE(sharedNow.contains(entry.get())) << entry->subject << " was copied";
    EXPECT_TRUE(AppModelTestAccess::positionsReady(model));
    std::vector<std::string> ids;
    std::vector<std::size_t> everywhere;
    for (const auto& message : model.messages()) {
        everywhere.push_back(ids.size());
        ids.push_back(message.id);
    }
    EXPECT_EQ(AppModelTestAccess::listedPositions(model, ids), everywhere);
}

TEST_F(SyncPublishedListTest, VisibilityIsDecidedForTheNewMailAsForAllMail) {
    server->put("INBOX", syncMailMessages(1, 2, "alice@example.com"));
    auto& model = start();
    auto account = dovecotAccount("Work", "test@example.com");
    addAccounts({account});
    syncNow();
    expectListedAsStored("first import");
    ASSERT_FALSE(model.messages().empty())
        << "the sync imported nothing: " << model.error().value_or("no error");

    // A sender and a message marked as spam in the knowledge base (as spam
    // marking does): the next sync sees the list no longer shows the store.
    auto listedID = model.messages().front().id;
    model.database()->with([&](MailDatabase& base) { base.setSpam("spam@example.com", {listedID}, true); });
    server->put("INBOX", syncMailMessages(10, 2, "spam@example.com"));
    server->put("INBOX", syncMailMessages(12, 1, "bob@example.com"));
    syncNow();
    expectListedAsStored("spam marked behind the list");
    // And again, now merging into a list that shows the store.
    server->put("INBOX", syncMailMessages(20, 1, "spam@example.com"));
    server->put("INBOX", syncMailMessages(21, 1, "carol@example.com"));
    syncNow();
    expectListedAsStored("spam sender's new mail");
    for (const auto& message : model.messages())
        EXPECT_NE(message.sender, "spam@example.com");

    // A filter hides listed mail and decides for the new mail.
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) {
        MailSyncFilter filter;
        filter.sender = "bob@example.com";
        state.accounts.front().syncFilter = filter;
    });
    syncNow();
    expectListedAsStored("filter turned on");
    server->put("INBOX", syncMailMessages(30, 1, "bob@example.com"));
    server->put("INBOX", syncMailMessages(31, 1, "alice@example.com"));
    syncNow();
    expectListedAsStored("filtered new mail");
    model.updateState(Aspect::accounts,
                      [&](WorkspaceState& state) { state.accounts.front().syncFilter.reset(); });
    syncNow();
    expectListedAsStored("filter turned off");
    EXPECT_EQ(storedIDs(account.id).size(), 9u);
}

TEST_F(SyncPublishedListTest, TwoSyncsAtOnceLeaveTheListAsStored) {
    server->put("INBOX", syncMailMessages(1, 3));
    server->createMailbox("Work");
    server->put("Work", syncMailMessages(10, 3));
    auto& model = start();
    auto home = dovecotAccount("Home", "home@example.com");
    auto work = dovecotAccount("Work", "work@example.com", "Work");
    addAccounts({home, work});
    syncNow();
    expectListedAsStored("first import");

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        server->put("INBOX", syncMailMessages(100 + 10 * round, 4));
        server->put("Work", syncMailMessages(200 + 10 * round, 4));
        // The user's sync of both accounts while a live sync of the second runs.
        model.sync();
        auto live = startSyncAccounts(std::vector<MailAccount>{work}, true, true);
        ASSERT_TRUE(waitUntil([&] { return !model.busy() && live->done; }, 60));
        idle();
        EXPECT_EQ(live->failure, nullptr);
        expectListedAsStored("two syncs");
    }
    EXPECT_EQ(model.messages().size(), 6u + 3u * 8u);
}

} // namespace
