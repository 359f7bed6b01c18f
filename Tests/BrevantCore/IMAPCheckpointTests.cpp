// Syncs that start where the last one left the folder, against a real Dovecot:
// an up-to-date folder is not searched, new mail is searched alone, and
// everything else (expunges, flags under an unread-only filter, a rebuilt
// folder, the Sent mailbox, a server without CONDSTORE) gives what a whole
// search gives.

#include "IMAPConnection.h"
#include "IMAPTestSupport.h"

#include "DovecotServer.h"

#include <gtest/gtest.h>

#include <regex>

using namespace brevant;
using namespace brevant::testing;

namespace {

// The number runs through sender, subject, Message-ID and body, so a test can tell from a subject
// alone which message was fetched. It is not the UID: the server numbers each folder from 1 in
// order of arrival.
std::string message(int number) {
    return "From: Sender <sender" + std::to_string(number) +
           "@example.com>\r\nTo: test@example.com\r\nSubject: Message " + std::to_string(number) +
           "\r\nMessage-ID: <c" + std::to_string(number) + "@example.com>\r\n\r\nBody " +
           std::to_string(number) + ".\r\n";
}

// Both ends are included, so messages(100, 120) gives 21 messages; a range with from above to
// gives an empty list.
std::vector<std::string> messages(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i)
        out.push_back(message(i));
    return out;
}

// The bytes the server sent in each finished session, from its log, in order.
std::vector<long> sessionsSent(const DovecotServer& server) {
    std::vector<long> out;
    static const std::regex disconnected("Disconnected:.* out=([0-9]+)");
    // The log needs a name of its own because the regex iterators point into it for the whole
    // loop.
    std::string log = server.log();
    for (auto it = std::sregex_iterator(log.begin(), log.end(), disconnected); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stol((*it)[1].str()));
    return out;
}

// An account synced again and again, as the app does: what a sync fetched is
// stored, and its validities and checkpoints are remembered.
class SyncedAccount {
public:
    // Only a reference to the server is kept, so each test declares its server before this object.
    explicit SyncedAccount(const DovecotServer& server) : server_(server) {
        account.name = "Test";
        account.email = "test@example.com";
        account.imapHost = "localhost";
        account.imapPort = server.imapsPort();
        account.imapUser = DovecotServer::user;
        account.smtpHost = "localhost";
        account.smtpUser = DovecotServer::user;
    }

    MailSyncResult sync() {
        // Counted before connecting: counted later, this session's own log entry might already be
        // included, and sessionBytes would then wait in vain for one more.
        std::size_t before = sessionsSent(server_).size();
        IMAPConnection connection("localhost", server_.caCertificate());
        MailSyncResult result = connection.sync(account, DovecotServer::password, stored);
        keep(result);
        // Assigned even when the result has no checkpoint, so an old one does not survive a sync
        // that gave none.
        account.syncCheckpoint = result.checkpoint;
        bytesSent = sessionBytes(before);
        return result;
    }

    // Both folders are synced over one connection, so bytesSent covers the two together. Their ids
    // share one stored set and stay apart through the mailbox name in each id.
    FolderSyncs syncWithSent() {
        std::size_t before = sessionsSent(server_).size();
        IMAPConnection connection("localhost", server_.caCertificate());
        FolderSyncs result =
            connection.syncWithSent(account, DovecotServer::password, KnownMessageIDs::from(stored), "Sent");
        keep(result.mailbox);
        account.syncCheckpoint = result.mailbox.checkpoint;
        // When the result has no Sent part, the Sent checkpoint is cleared instead of being left
        // from an earlier sync.
        account.sentCheckpoint = result.sent ? result.sent->checkpoint : std::nullopt;
        if (result.sent) keep(*result.sent);
        bytesSent = sessionBytes(before);
        return result;
    }

    // The validity comes from the result, so the same UID in a rebuilt folder gives a different
    // id. UID 3001 under validity 7 ends in "/INBOX/7/3001".
    std::string id(const MailSyncResult& result, std::int64_t uid,
                   const std::string& mailbox = "INBOX") const {
        return account.id.string() + "/" + mailbox + "/" + result.uidValidity + "/" + std::to_string(uid);
    }

    // Tests change the mailbox and filter here between syncs, while the checkpoint of the previous
    // sync stays in place.
    MailAccount account;
    // Ids are only added, also when their messages are later expunged. Each sync gets this set,
    // which is why result.messages holds just what was not fetched before.
    std::set<std::string> stored;
    // What the server sent in the last sync's session.
    long bytesSent = 0;

private:
    void keep(const MailSyncResult& result) {
        for (const auto& fetched : result.messages)
            stored.insert(fetched.id);
    }
    // The server logs a session's end in its own time, so this polls until there are more entries
    // than before and takes the last one. After 60 seconds without a new entry it returns -1.
    long sessionBytes(std::size_t before) const {
        std::vector<long> sessions;
        bool logged = waitUntil(
            [&] {
                sessions = sessionsSent(server_);
                return sessions.size() > before;
            },
            std::chrono::seconds(60));
        return logged ? sessions.back() : -1;
    }

    const DovecotServer& server_;
};

// The order of the result is kept, so comparisons with a list also check that newer messages come
// first.
std::vector<std::int64_t> uidsOf(const MailSyncResult& result) {
    std::vector<std::int64_t> uids;
    for (const auto& fetched : result.messages)
        uids.push_back(fetched.uid);
    return uids;
}

} // namespace

TEST(IMAPCheckpoint, AnUpToDateFolderIsNotSearchedAndNewMailIsSearchedAlone) {
    DovecotServer server;
    server.put("INBOX", messages(1, 3000));
    SyncedAccount synced(server);

    auto first = synced.sync();
    EXPECT_FALSE(first.sinceCheckpoint);
    EXPECT_EQ(first.matchingIDs.size(), 3000u);
    // All 3000 messages match, but the sync limit lets only the newest 200 be fetched.
    EXPECT_EQ(first.messages.size(), 200u);
    ASSERT_TRUE(first.checkpoint);
    EXPECT_EQ(first.checkpoint->uidNext, 3001);
    EXPECT_EQ(first.checkpoint->messageCount, 3000);
    EXPECT_EQ(first.checkpoint->mailbox, "INBOX");
    // The whole search alone answers every UID: "* SEARCH 1 2 … 3000" is some 14 KB.
    EXPECT_GT(synced.bytesSent, 14'000);

    auto upToDate = synced.sync();
    EXPECT_TRUE(upToDate.sinceCheckpoint);
    EXPECT_TRUE(upToDate.messages.empty());
    // After a sync from a checkpoint, an empty set means that nothing new matched, not that the
    // folder is empty.
    EXPECT_TRUE(upToDate.matchingIDs.empty());
    EXPECT_EQ(upToDate.uidValidity, first.uidValidity);
    EXPECT_EQ(upToDate.checkpoint, first.checkpoint);
    // A session that was never logged gives -1, which would pass the upper bound below; this check
    // rules that out.
    EXPECT_GT(synced.bytesSent, 0);
    EXPECT_LT(synced.bytesSent, 4'000);

    server.save("INBOX", message(3001));
    auto arrived = synced.sync();
    EXPECT_TRUE(arrived.sinceCheckpoint);
    EXPECT_EQ(uidsOf(arrived), std::vector<std::int64_t>{3001});
    // Just the new id is listed here, unlike a whole search, which would list all 3001.
    EXPECT_EQ(arrived.matchingIDs, std::set<std::string>{synced.id(arrived, 3001)});
    ASSERT_TRUE(arrived.checkpoint);
    EXPECT_EQ(arrived.checkpoint->uidNext, 3002);
    EXPECT_EQ(arrived.checkpoint->messageCount, 3001);
    EXPECT_LT(synced.bytesSent, 4'000);

    auto again = synced.sync();
    EXPECT_TRUE(again.sinceCheckpoint);
    EXPECT_TRUE(again.messages.empty());
}

TEST(IMAPCheckpoint, ExpungesUnreadFiltersAndARebuiltFolderGetTheWholeSearch) {
    DovecotServer server;
    server.put("INBOX", messages(1, 300));
    SyncedAccount synced(server);
    auto first = synced.sync();
    // With 300 messages and a limit of 200, the newest are UIDs 300 down to 101, so the last one
    // fetched is 101.
    EXPECT_EQ(uidsOf(first).back(), 101);

    // An expunge among the newest makes room for one more under the sync limit.
    ASSERT_EQ(server.doveadm({"expunge", "-u", "test", "mailbox", "INBOX", "uid", "300"}).status, 0);
    auto expunged = synced.sync();
    EXPECT_FALSE(expunged.sinceCheckpoint);
    EXPECT_EQ(expunged.matchingIDs.size(), 299u);
    EXPECT_FALSE(expunged.matchingIDs.contains(synced.id(expunged, 300)));
    // Without UID 300 the newest 200 are 299 down to 100, and of these only 100 is not stored yet.
    EXPECT_EQ(uidsOf(expunged), std::vector<std::int64_t>{100});

    // New mail and an expunge together: the whole search again.
    server.save("INBOX", message(301));
    ASSERT_EQ(server.doveadm({"expunge", "-u", "test", "mailbox", "INBOX", "uid", "1"}).status, 0);
    // One message came and one went, so the count is 299 as before while the next UID moved from
    // 301 to 302. The count alone would not show the expunge; it shows only against the number of
    // new UIDs.
    auto both = synced.sync();
    EXPECT_FALSE(both.sinceCheckpoint);
    EXPECT_EQ(both.matchingIDs.size(), 299u);
    EXPECT_EQ(uidsOf(both), std::vector<std::int64_t>{301});

    // A flag matters only to a search of unread mail.
    ASSERT_EQ(server.doveadm({"flags", "add", "-u", "test", "\\Seen", "mailbox", "INBOX", "uid", "5"}).status,
              0);
    auto flagged = synced.sync();
    EXPECT_TRUE(flagged.sinceCheckpoint);
    EXPECT_TRUE(flagged.messages.empty());

    MailSyncFilter unread;
    unread.unreadOnly = true;
    // The filter changes what is searched for, so the checkpoint left by the unfiltered sync
    // cannot be used, though the folder itself is unchanged.
    synced.account.setFilters(unread);
    auto filtered = synced.sync();
    EXPECT_FALSE(filtered.sinceCheckpoint);
    EXPECT_EQ(filtered.matchingIDs.size(), 298u);
    EXPECT_FALSE(filtered.matchingIDs.contains(synced.id(filtered, 5)));
    EXPECT_TRUE(synced.sync().sinceCheckpoint);
    ASSERT_EQ(server.doveadm({"flags", "add", "-u", "test", "\\Seen", "mailbox", "INBOX", "uid", "6"}).status,
              0);
    // Reading UID 6 changes neither the next UID nor the count, yet it takes a message out of the
    // unread matches: 298 become 297.
    auto read = synced.sync();
    EXPECT_FALSE(read.sinceCheckpoint);
    EXPECT_EQ(read.matchingIDs.size(), 297u);
    EXPECT_FALSE(read.matchingIDs.contains(synced.id(read, 6)));
    synced.account.syncFilter.reset();

    // Another folder, synced, then rebuilt on the server under a new validity.
    server.createMailbox("Work");
    server.put("Work", messages(1, 3));
    // The account still holds the INBOX checkpoint at this point, and it must not be applied to
    // another folder.
    synced.account.mailbox = "Work";
    auto work = synced.sync();
    EXPECT_FALSE(work.sinceCheckpoint);
    EXPECT_EQ(work.messages.size(), 3u);
    EXPECT_TRUE(synced.sync().sinceCheckpoint);
    server.recreate("Work");
    server.put("Work", messages(10, 11));
    auto rebuilt = synced.sync();
    EXPECT_FALSE(rebuilt.sinceCheckpoint);
    EXPECT_NE(rebuilt.uidValidity, work.uidValidity);
    EXPECT_EQ(rebuilt.matchingIDs.size(), 2u);
    // Messages 10 and 11 get UIDs 1 and 2, which the old folder had used too. They are still
    // fetched, because the new validity makes their ids different from the stored ones.
    EXPECT_EQ(uidsOf(rebuilt), (std::vector<std::int64_t>{2, 1}));
}

TEST(IMAPCheckpoint, TheSentMailboxKeepsACheckpointOfItsOwn) {
    DovecotServer server;
    server.put("INBOX", messages(1, 50));
    server.put("Sent", messages(100, 120));
    SyncedAccount synced(server);

    auto first = synced.syncWithSent();
    ASSERT_TRUE(first.sent);
    EXPECT_EQ(first.sent->messages.size(), 21u);
    ASSERT_TRUE(first.sent->checkpoint);
    EXPECT_EQ(first.sent->checkpoint->mailbox, "Sent");
    EXPECT_TRUE(first.mailbox.checkpoint);

    auto upToDate = synced.syncWithSent();
    ASSERT_TRUE(upToDate.sent);
    EXPECT_TRUE(upToDate.mailbox.sinceCheckpoint);
    EXPECT_TRUE(upToDate.sent->sinceCheckpoint);
    EXPECT_TRUE(upToDate.mailbox.messages.empty());
    EXPECT_TRUE(upToDate.sent->messages.empty());
    EXPECT_LT(synced.bytesSent, 4'000);

    // Mail sent meanwhile: only Sent is searched again, for what is new.
    server.save("Sent", message(121));
    auto sentNew = synced.syncWithSent();
    ASSERT_TRUE(sentNew.sent);
    EXPECT_TRUE(sentNew.mailbox.sinceCheckpoint);
    EXPECT_TRUE(sentNew.sent->sinceCheckpoint);
    ASSERT_EQ(sentNew.sent->messages.size(), 1u);
    EXPECT_EQ(sentNew.sent->messages.front().subject, "Message 121");
    // Sent started with 21 messages, so this one is UID 22. INBOX has a stored UID 22 as well, and
    // only the mailbox part of the id separates them.
    EXPECT_EQ(sentNew.sent->messages.front().id, synced.id(*sentNew.sent, 22, "Sent"));

    // New mail in both folders at once.
    server.save("INBOX", message(51));
    server.save("Sent", message(122));
    auto bothNew = synced.syncWithSent();
    ASSERT_TRUE(bothNew.sent);
    EXPECT_EQ(uidsOf(bothNew.mailbox), std::vector<std::int64_t>{51});
    EXPECT_EQ(uidsOf(*bothNew.sent), std::vector<std::int64_t>{23});

    // A rebuilt Sent mailbox is searched whole under its new validity.
    server.recreate("Sent");
    server.save("Sent", message(200));
    auto rebuilt = synced.syncWithSent();
    ASSERT_TRUE(rebuilt.sent);
    EXPECT_TRUE(rebuilt.mailbox.sinceCheckpoint);
    EXPECT_FALSE(rebuilt.sent->sinceCheckpoint);
    EXPECT_NE(rebuilt.sent->uidValidity, first.sent->uidValidity);
    // UID 1 was stored under the old validity, so fetching it again shows that the new folder's
    // ids are treated as new.
    EXPECT_EQ(uidsOf(*rebuilt.sent), std::vector<std::int64_t>{1});
    EXPECT_EQ(rebuilt.sent->matchingIDs.size(), 1u);
}

TEST(IMAPCheckpoint, AServerWithoutCondstoreIsSearchedWholeEveryTime) {
    DovecotServer::Options options;
    options.condstore = false;
    DovecotServer server(options);
    server.put("INBOX", messages(1, 30));
    SyncedAccount synced(server);

    auto first = synced.sync();
    EXPECT_EQ(first.messages.size(), 30u);
    EXPECT_FALSE(first.checkpoint);
    auto again = synced.sync();
    EXPECT_FALSE(again.sinceCheckpoint);
    EXPECT_EQ(again.matchingIDs.size(), 30u);
    // Without a checkpoint the search lists all 30 messages each time, but the stored ids still
    // keep any from being fetched twice.
    EXPECT_TRUE(again.messages.empty());
    server.save("INBOX", message(31));
    auto arrived = synced.sync();
    EXPECT_FALSE(arrived.sinceCheckpoint);
    EXPECT_EQ(arrived.matchingIDs.size(), 31u);
    EXPECT_EQ(uidsOf(arrived), std::vector<std::int64_t>{31});

    // A checkpoint from before (the server offered CONDSTORE then) is not trusted.
    FolderCheckpoint old;
    old.mailbox = "INBOX";
    old.uidValidity = first.uidValidity;
    // Next UID 32 and count 31 describe the folder exactly as it is now, and the validity matches
    // too, so none of these gives a reason for a whole search.
    old.uidNext = 32;
    old.messageCount = 31;
    old.highestModSeq = 40;
    // The search text depends on a date 30 days back, so it is worked out from the clock at run
    // time.
    old.search = MailSyncFilter().searchCommand(addingDays(Clock::system().now(), -30), false);
    old.syncLimit = synced.account.syncLimit;
    synced.account.syncCheckpoint = old;
    auto stale = synced.sync();
    EXPECT_FALSE(stale.sinceCheckpoint);
    EXPECT_EQ(stale.matchingIDs.size(), 31u);
}
