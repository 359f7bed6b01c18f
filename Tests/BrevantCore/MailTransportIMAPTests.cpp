// The mail facade on plain IMAP/SMTP accounts: against a real Dovecot and a real SMTP server
// started by each test on 127.0.0.1, and against the scripted IMAP server for a server that stops
// answering.

#include "MailTransport.h"

#include "ChildProcesses.h"
#include "DovecotServer.h"
#include "IMAPTestSupport.h"
#include "Outcome.h"
#include "Platform/Text.h"
#include "ProcessRunner.h"
#include "TempFolder.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

using namespace brevant;
using namespace brevant::testing;
using namespace std::chrono_literals;

namespace {

// Builds a complete message whose sender, subject, Message-ID and body carry the number, so a test
// can tell from "Message 10" which one arrived. Lines end in CRLF as mail requires, and the
// original fetched later is compared with this text in full.
std::string transportMessage(int number) {
    return "From: Sender " + std::to_string(number) + " <sender" + std::to_string(number) +
           "@example.com>\r\nTo: test@example.com\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nSubject: "
           "Message " +
           std::to_string(number) + "\r\nMessage-ID: <m" + std::to_string(number) +
           "@example.com>\r\n\r\nBody of message " + std::to_string(number) + ".\r\n";
}

// Describes the Dovecot account that these tests share. The mailbox keeps its default, and the
// lookback of 3650 days is about ten years. No password is stored here: each transport call takes
// it as an argument.
MailAccount transportAccount(const DovecotServer& server) {
    MailAccount account;
    account.name = "Test";
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapPort = server.imapsPort();
    account.imapUser = DovecotServer::user;
    account.smtpHost = "localhost";
    account.smtpUser = DovecotServer::user;
    account.lookbackDays = 3650;
    return account;
}

// Spells out the id format that the transport gives its messages: account id, mailbox, UID
// validity and UID, joined by slashes. Validity "7" and UID 3 end the id in "/7/3". Tests build
// ids by hand to vary one part at a time.
std::string localID(const MailAccount& account, const std::string& validity, std::int64_t uid) {
    return account.id.string() + "/" + account.mailbox + "/" + validity + "/" + std::to_string(uid);
}

// The ids of the processes named `name` whose parent is `parent`.
std::vector<pid_t> transportChildrenNamed(pid_t parent, const std::string& name) {
    std::vector<pid_t> found;
    std::error_code error;
    // With the error code, a /proc that cannot be opened gives an empty loop and so an empty
    // result, not an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string file = entry.path().filename().string();
        // Process folders have purely numeric names; everything else in /proc is skipped, which
        // also keeps the number conversion below from failing.
        if (file.empty() || file.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, so an unreadable entry is passed
        // over.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: the name may hold spaces, so it ends at the last ')'.
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        // Reading starts after the closing bracket. For "12 (imap-login) S 7" the rest is " S 7",
        // which gives state S and parent 7.
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parentID = 0;
        rest >> state >> parentID;
        // Linux cuts this name to 15 characters, so a longer name passed in would never match.
        // "imap-login" has 10.
        if (parentID == parent && line.substr(open + 1, close - open - 1) == name)
            found.push_back(static_cast<pid_t>(std::stol(file)));
    }
    return found;
}

} // namespace

TEST(MailTransportDovecot, TestOpensTheMailboxAndLeavesSMTPAlone) {
    DovecotServer server;
    const MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    MailAccount account = transportAccount(server);
    // The outgoing settings are wrong and never contacted.
    account.smtpHost = "smtp.invalid";
    account.smtpPort = 1;
    std::vector<MailProgress> steps;
    // The callback notes the thread it runs on. It is compared after the call has returned, to
    // show that progress is reported from a thread other than the caller's.
    std::thread::id reportedOn;
    transport.test(account, DovecotServer::password, [&](const MailProgress& step) {
        steps.push_back(step);
        reportedOn = std::this_thread::get_id();
    });
    // The whole list is compared, so an extra, missing or reordered step fails. Opening the folder
    // is the last step, with no step for SMTP.
    EXPECT_EQ(steps, (std::vector<MailProgress>{MailProgress::connecting(), MailProgress::securing(),
                                                MailProgress::signingIn(), MailProgress::openingFolder()}));
    EXPECT_NE(reportedOn, std::this_thread::get_id());

    // A mailbox name that must be quoted works; a missing one and a wrong password fail.
    server.createMailbox("Work \"Q\\3\"");
    // The name contains a space, double quotes and a backslash, the characters that an IMAP quoted
    // string has to carry or escape. The copy leaves the original account usable for the wrong
    // password check below.
    MailAccount quoted = account;
    quoted.mailbox = "Work \"Q\\3\"";
    EXPECT_EQ(outcomeOf([&] { transport.test(quoted, DovecotServer::password, nullptr); }), "(no failure)");
    MailAccount missing = account;
    missing.mailbox = "Nowhere";
    // Only the fact of failing is checked here and below, because part of the wording may come
    // from the server.
    EXPECT_NE(outcomeOf([&] { transport.test(missing, DovecotServer::password, nullptr); }), "(no failure)");
    EXPECT_NE(outcomeOf([&] { transport.test(account, "wrong", nullptr); }), "(no failure)");
}

TEST(MailTransportDovecot, SyncMarkReadMoveAndFetchOnTheAccountsMailbox) {
    DovecotServer server;
    server.put("INBOX", {transportMessage(1), transportMessage(2), transportMessage(3), transportMessage(4),
                         transportMessage(5)});
    const MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    MailAccount account = transportAccount(server);

    std::vector<MailProgress> steps;
    // The set of known ids is empty, so all five messages are fetched.
    MailSyncResult result = transport.sync(account, DovecotServer::password, {},
                                           [&](const MailProgress& step) { steps.push_back(step); });
    ASSERT_EQ(result.messages.size(), 5u);
    ASSERT_FALSE(result.uidValidity.empty());
    EXPECT_EQ(result.serverCount, 5);
    EXPECT_EQ(steps.back(), MailProgress::importing(5, 5));
    const std::string validity = result.uidValidity;
    // Marking as read compares this recorded validity with the mailbox's own, so it has to be
    // stored before the calls below. The stale account further down shows what happens when they
    // differ.
    account.uidValidity = validity;
    EXPECT_EQ(result.matchingIDs.count(localID(account, validity, 1)), 1u);

    // Mark read: only ids of this mailbox and validity count.
    MailAccount other = account;
    // A different account id on otherwise equal settings yields ids that look right but belong to
    // another account.
    other.id = UUID::random();
    // Of the four ids only the first fits. The others have a foreign account, a changed validity
    // ("7" would become "70") and a UID with a trailing letter. They are ignored without failing
    // the call, which still returns true.
    EXPECT_TRUE(
        transport.markSeen(account, DovecotServer::password,
                           {localID(account, validity, 1), localID(other, validity, 2),
                            localID(account, validity + "0", 3), localID(account, validity, 4) + "x"}));
    std::string flags = server.flags("INBOX");
    // The search text spans two lines of the server's listing, so it ties the flag to its UID and
    // not just to the mailbox.
    EXPECT_NE(flags.find("uid: 1\nflags: \\Seen"), std::string::npos) << flags;
    for (const char* uid : {"2", "3", "4", "5"})
        EXPECT_EQ(flags.find(std::string("uid: ") + uid + "\nflags: \\Seen"), std::string::npos) << flags;
    // An account whose recorded validity is no longer the mailbox's changes nothing.
    MailAccount stale = account;
    stale.uidValidity = validity + "0";
    // The id agrees with the stale account, so the mismatch with the server's validity is what
    // makes the call return false.
    EXPECT_FALSE(transport.markSeen(stale, DovecotServer::password, {localID(stale, validity + "0", 2)}));

    // Originals: by the validity in the id; an older one finds the message gone.
    EXPECT_EQ(transport.fetchOriginal(account, DovecotServer::password,
                                      [&] {
                                          // The message is made from just an id and a UID, which
                                          // is enough to fetch the original. The result must equal
                                          // the stored text exactly.
                                          MailMessage m;
                                          m.id = localID(account, validity, 2);
                                          m.uid = 2;
                                          return m;
                                      }()),
              transportMessage(2));
    MailMessage older;
    // The UID exists, but a 1 put before the validity makes it a different number. The same UID
    // could mean another message after a rebuild, so it must not be fetched.
    older.id = localID(account, "1" + validity, 2);
    older.uid = 2;
    EXPECT_EQ(outcomeOf([&] { transport.fetchOriginal(account, DovecotServer::password, older); }),
              "The email is no longer on the server, or the folder was rebuilt.");
    MailMessage gone;
    // Here the validity is right and the UID was never used in this mailbox of five. The user sees
    // the same text as for a rebuilt folder.
    gone.id = localID(account, validity, 99);
    gone.uid = 99;
    EXPECT_EQ(outcomeOf([&] { transport.fetchOriginal(account, DovecotServer::password, gone); }),
              "The email is no longer on the server, or the folder was rebuilt.");

    // Moves name the server's folder.
    EXPECT_EQ(transport.moveToTrash(account, DovecotServer::password,
                                    {localID(account, validity, 3), localID(other, validity, 4)}),
              "Trash");
    EXPECT_EQ(transport.moveToJunk(account, DovecotServer::password, {localID(account, validity, 4)}),
              "Junk");
    // UID 3 went to Trash and UID 4 to Junk. UID 4 was also offered to Trash under the other
    // account's id; had that counted, Trash would hold two messages.
    EXPECT_EQ(server.uids("INBOX"), (std::vector<long>{1, 2, 5}));
    EXPECT_EQ(server.uids("Trash").size(), 1u);
    EXPECT_EQ(server.uids("Junk").size(), 1u);
    // No id of this mailbox: still connects, and names the folder.
    EXPECT_EQ(transport.moveToTrash(account, DovecotServer::password, {"demo-1"}), "Trash");
    EXPECT_EQ(server.uids("INBOX").size(), 3u);

    EXPECT_EQ(transport.sentMailbox(account, DovecotServer::password), "Sent");

    // A second sync with everything known fetches nothing.
    std::set<std::string> known(result.matchingIDs.begin(), result.matchingIDs.end());
    // The known set still includes the ids of the two moved messages, which does no harm: nothing
    // is fetched, and the server count is 3, for UIDs 1, 2 and 5.
    MailSyncResult again = transport.sync(account, DovecotServer::password, known, nullptr);
    EXPECT_TRUE(again.messages.empty());
    EXPECT_EQ(again.serverCount, 3);
}

TEST(MailTransportDovecot, InboxAndSentSyncOnOneConnectionAskingOnlyAboutTheNewest) {
    DovecotServer server;
    server.put("INBOX", {transportMessage(1), transportMessage(2), transportMessage(3)});
    server.save("Sent", transportMessage(10));
    MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    std::atomic<int> connections = 0;
    // The hook runs for each connection that the transport makes, so the counter shows whether
    // Inbox and Sent really share one.
    transport.prepareConnection = [&](IMAPConnection&) { ++connections; };
    MailAccount account = transportAccount(server);
    // The limit is below the three messages in the inbox, so the sync takes the newest two, UIDs 2
    // and 3. The server count still reports all three.
    account.syncLimit = 2;

    std::vector<std::vector<std::string>> asked;
    std::set<std::string> stored;
    // The first function answers which of the given ids are stored, the second returns the whole
    // set. Recording the requests of the first shows how much the sync asks about.
    KnownMessageIDs known(
        [&](const std::vector<std::string>& ids) {
            asked.push_back(ids);
            std::set<std::string> found;
            for (const auto& id : ids)
                if (stored.contains(id)) found.insert(id);
            return found;
        },
        [&] { return stored; });
    // No Sent name is passed, so the sync has to learn it from the server's folder list. The name
    // comes back in the result and can be passed next time, as the second call does.
    auto syncs = transport.syncWithSent(account, DovecotServer::password, known, std::nullopt, nullptr);
    EXPECT_EQ(connections, 1);
    EXPECT_EQ(syncs.mailbox.serverCount, 3);
    EXPECT_EQ(syncs.mailbox.messages.size(), 2u);
    EXPECT_EQ(syncs.sentMailbox, "Sent");
    ASSERT_TRUE(syncs.sent);
    EXPECT_EQ(syncs.sent->messages.size(), 1u);
    EXPECT_EQ(syncs.sent->messages.front().subject, "Message 10");
    // Only the newest of each mailbox are asked about, once per mailbox.
    ASSERT_EQ(asked.size(), 2u);
    // UID 1 is outside the limit and must not be asked about. The order, oldest first, is part of
    // the check.
    EXPECT_EQ(asked[0], (std::vector<std::string>{localID(account, syncs.mailbox.uidValidity, 2),
                                                  localID(account, syncs.mailbox.uidValidity, 3)}));
    EXPECT_EQ(asked[1].size(), 1u);

    // Known messages are not fetched again.
    for (const auto& message : syncs.mailbox.messages)
        stored.insert(message.id);
    // Only inbox ids were stored above, so the inbox brings nothing new while the one Sent message
    // is fetched again. This call adds one connection, which makes two in total.
    auto again = transport.syncWithSent(account, DovecotServer::password, known, "Sent", nullptr);
    EXPECT_TRUE(again.mailbox.messages.empty());
    EXPECT_EQ(again.sent->messages.size(), 1u);
    EXPECT_EQ(connections, 2);
}

// A Sent mailbox known from an earlier sync goes out in the first flight; what
// the sync finds is what it finds when the folder list names Sent, whatever
// changed on the server in between, and a known name the server no longer has
// only leaves Sent out.
TEST(MailTransportDovecot, AKnownSentMailboxSyncsAsWhenTheFolderListNamesIt) {
    DovecotServer server;
    server.put("INBOX", {transportMessage(1), transportMessage(2), transportMessage(3)});
    server.save("Sent", transportMessage(10));
    MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    std::atomic<int> connections = 0;
    transport.prepareConnection = [&](IMAPConnection&) { ++connections; };
    MailAccount account = transportAccount(server);

    std::set<std::string> stored;
    // The steps run in this order on one server, and their effects add up: each starts from the
    // mail left by those before it. The first finds nothing stored, and the second repeats it with
    // everything stored.
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"nothing stored", [] {}},
        {"up to date", [] {}},
        {"new in the inbox", [&] { server.save("INBOX", transportMessage(4)); }},
        {"new in Sent", [&] { server.save("Sent", transportMessage(11)); }},
        {"new in both",
         [&] {
             server.save("INBOX", transportMessage(5));
             server.save("Sent", transportMessage(12));
         }},
        {"Sent rebuilt",
         [&] {
             server.recreate("Sent");
             server.save("Sent", transportMessage(13));
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        change();
        // Both syncs of a round get the same known ids, and the store is updated only after both
        // have run. Otherwise the second would find less to fetch and the comparison would mean
        // nothing.
        KnownMessageIDs known = KnownMessageIDs::from(stored);
        // Reset in each round, since the second sync below connects as well. The check covers only
        // the sync that starts from the known name.
        connections = 0;
        auto fromKnown = transport.syncWithSent(account, DovecotServer::password, known, "Sent", nullptr);
        EXPECT_EQ(connections, 1);
        auto fromList =
            transport.syncWithSent(account, DovecotServer::password, known, std::nullopt, nullptr);
        EXPECT_EQ(fromKnown.sentMailbox, "Sent");
        EXPECT_EQ(fromList.sentMailbox, "Sent");
        // Whole results are compared, so messages, matching ids, counts and validity have to agree
        // however the Sent folder was found.
        EXPECT_EQ(fromKnown.mailbox, fromList.mailbox);
        ASSERT_TRUE(fromKnown.sent);
        EXPECT_EQ(fromKnown.sent, fromList.sent);
        for (const auto& message : fromKnown.mailbox.messages)
            stored.insert(message.id);
        for (const auto& message : fromKnown.sent->messages)
            stored.insert(message.id);
    }
    // Stored mail is not fetched again, in either mailbox.
    auto again = transport.syncWithSent(account, DovecotServer::password, KnownMessageIDs::from(stored),
                                        "Sent", nullptr);
    EXPECT_TRUE(again.mailbox.messages.empty());
    ASSERT_TRUE(again.sent);
    EXPECT_TRUE(again.sent->messages.empty());
    // The inbox began with three messages and gained 4 and 5, which makes five. Sent was rebuilt
    // and then received message 13 alone, so just one id matches although the store still holds
    // ids from before.
    EXPECT_EQ(again.mailbox.matchingIDs.size(), 5u);
    EXPECT_EQ(again.sent->matchingIDs.size(), 1u);

    // A name the server does not have (renamed there): the inbox as ever, no Sent.
    server.save("INBOX", transportMessage(6));
    KnownMessageIDs known = KnownMessageIDs::from(stored);
    connections = 0;
    auto renamed = transport.syncWithSent(account, DovecotServer::password, known, "Sent Items", nullptr);
    EXPECT_EQ(connections, 1);
    // The name that was passed in comes back unchanged even though the server lacks it. The empty
    // sent result is what tells the caller that it was not synced.
    EXPECT_EQ(renamed.sentMailbox, "Sent Items");
    EXPECT_FALSE(renamed.sent);
    // A plain inbox sync with the same known ids is the yardstick: failing to open Sent must not
    // change the inbox result in any way.
    auto inboxAlone = transport.sync(account, DovecotServer::password, known, nullptr);
    EXPECT_EQ(renamed.mailbox, inboxAlone);
    ASSERT_EQ(renamed.mailbox.messages.size(), 1u);
    EXPECT_EQ(renamed.mailbox.messages.front().subject, "Message 6");
}

// The benchmarks' server runs as busy servers do, so that a connection costs
// what the client and the network make it cost: one login process serves every
// connection, and sync and watch work there as on the test servers.
TEST(MailTransportDovecot, APrestartedServerServesEveryConnectionFromOneLoginProcess) {
    DovecotServer server({.prestarted = true});
    MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    MailAccount account = transportAccount(server);
    std::set<std::string> stored;
    // Both functions read the set by reference, so ids added in one round are known in the next
    // without building this object again.
    KnownMessageIDs known(
        [&](const std::vector<std::string>& ids) {
            std::set<std::string> found;
            for (const auto& id : ids)
                if (stored.contains(id)) found.insert(id);
            return found;
        },
        [&] { return stored; });
    std::optional<std::vector<pid_t>> firstLogin;
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        server.save("INBOX", transportMessage(round));
        auto syncs = transport.syncWithSent(account, DovecotServer::password, known, std::nullopt, nullptr);
        // One message is saved in each round and earlier ones are stored, so exactly one arrives.
        // In round 3 that is "Message 3", although the inbox holds three.
        ASSERT_EQ(syncs.mailbox.messages.size(), 1u);
        EXPECT_EQ(syncs.mailbox.messages.front().subject, "Message " + std::to_string(round));
        stored.insert(syncs.mailbox.messages.front().id);
        auto logins = transportChildrenNamed(server.pid(), "imap-login");
        EXPECT_EQ(logins.size(), 1u);
        if (!firstLogin) firstLogin = logins;
        // Equal counts would not be enough, as a login process could end and be replaced. The
        // process ids have to stay those of the first round.
        EXPECT_EQ(logins, *firstLogin);
    }

    std::stop_source source;
    std::atomic<int> changes = 0;
    // The watch blocks until it is stopped, so it needs its own thread. The wrapper catches the
    // exception that ends it, because one that left the thread function would end the whole
    // program.
    std::thread watcher([&] {
        outcomeOf([&] {
            transport.watch(
                account, DovecotServer::password, [&] { ++changes; }, source.get_token());
        });
    });
    // The first call of the callback says that the watch is ready. New mail is saved only after
    // that, so the second call can be put down to the new message.
    EXPECT_TRUE(waitUntil([&] { return changes.load() >= 1; }, 30s));
    server.save("INBOX", transportMessage(4));
    EXPECT_TRUE(waitUntil([&] { return changes.load() >= 2; }, 10s));
    source.request_stop();
    watcher.join();
}

TEST(MailTransportDovecot, WatchReportsReadyAndNewMailUntilStopped) {
    DovecotServer server;
    const MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    const MailAccount account = transportAccount(server);
    std::stop_source source;
    std::atomic<int> changes = 0;
    std::atomic<bool> onCaller = false;
    const auto caller = std::this_thread::get_id();
    std::string outcome;
    std::thread watcher([&] {
        const auto watching = std::this_thread::get_id();
        outcome = outcomeOf([&] {
            transport.watch(
                account, DovecotServer::password,
                [&] {
                    // Noted inside the callback and checked at the end: it must run neither on the
                    // thread that called watch nor on the test's own thread. The flag is atomic
                    // because another thread sets it.
                    if (std::this_thread::get_id() == watching || std::this_thread::get_id() == caller)
                        onCaller = true;
                    ++changes;
                },
                source.get_token());
        });
    });
    ASSERT_TRUE(waitUntil([&] { return changes.load() >= 1; }, 30s));
    server.save("INBOX", transportMessage(1));
    EXPECT_TRUE(waitUntil([&] { return changes.load() >= 2; }, 10s));
    const auto stopped = std::chrono::steady_clock::now();
    source.request_stop();
    // Joining comes before the outcome is read. The string is a plain variable written by the
    // watcher, and the join makes that write visible here.
    watcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    EXPECT_EQ(outcome, "(cancelled)");
    EXPECT_FALSE(onCaller.load()); // the callback runs on the worker thread
}

TEST(MailTransportDovecot, AStopWhileTheWorkCompletesDropsTheResult) {
    DovecotServer server;
    server.put("INBOX", {transportMessage(1), transportMessage(2)});
    const MailTransport transport(ProcessRunner::shared(), server.caCertificate());
    const MailAccount account = transportAccount(server);

    // The stop arrives with the last progress report, when nothing is left to do but return.
    std::stop_source sync;
    EXPECT_EQ(outcomeOf([&] {
                  transport.sync(
                      account, DovecotServer::password, {},
                      [&](const MailProgress& step) {
                          // Both messages have been imported at this point. The stop must still
                          // win, so the call ends as cancelled and does not return a finished
                          // result.
                          if (step == MailProgress::importing(2, 2)) sync.request_stop();
                      },
                      sync.get_token());
              }),
              "(cancelled)");

    std::stop_source test;
    EXPECT_EQ(outcomeOf([&] {
                  transport.test(
                      account, DovecotServer::password,
                      [&](const MailProgress& step) {
                          // Opening the folder is the last of the four steps that a test reports,
                          // so this stop also comes at the very end of the work.
                          if (step == MailProgress::openingFolder()) test.request_stop();
                      },
                      test.get_token());
              }),
              "(cancelled)");

    // A stop before the call: nothing is contacted and every operation reports it.
    std::stop_source early;
    early.request_stop();
    MailAccount synced = account;
    // The value need not match the mailbox, since the stop is noticed before the server is asked.
    // It makes the id below consistent with the account.
    synced.uidValidity = "1";
    MailMessage message;
    message.id = localID(synced, "1", 1);
    message.uid = 1;
    EXPECT_EQ(outcomeOf([&] {
                  transport.markSeen(synced, DovecotServer::password, {message.id}, early.get_token());
              }),
              "(cancelled)");
    // The id list is empty, and the call still reports the stop: having nothing to move is no
    // shortcut to success.
    EXPECT_EQ(
        outcomeOf([&] { transport.moveToJunk(synced, DovecotServer::password, {}, early.get_token()); }),
        "(cancelled)");
    EXPECT_EQ(outcomeOf([&] {
                  transport.fetchOriginal(synced, DovecotServer::password, message, early.get_token());
              }),
              "(cancelled)");
    EXPECT_EQ(outcomeOf([&] { transport.sentMailbox(synced, DovecotServer::password, early.get_token()); }),
              "(cancelled)");
    EXPECT_TRUE(server.flags("INBOX").find("\\Seen") == std::string::npos);
}

TEST(MailTransportScripted, AStopEndsEachCallWhileTheServerIsSilent) {
    // The server signs in and then never answers: only the stop ends each call.
    struct Case {
        const char* name;
        std::function<void(const MailTransport&, const MailAccount&, std::stop_token)> call;
    };
    // The validity "7" equals the one set on the account in the loop, so the id belongs to the
    // account and the call has work to send to the server.
    const auto id = [](const MailAccount& account) { return localID(account, "7", 3); };
    const Case cases[] = {
        {"test", [](const MailTransport& t, const MailAccount& a,
                    std::stop_token s) { t.test(a, "secret", nullptr, s); }},
        {"sync", [](const MailTransport& t, const MailAccount& a,
                    std::stop_token s) { t.sync(a, "secret", {}, nullptr, s); }},
        {"watch",
         [](const MailTransport& t, const MailAccount& a, std::stop_token s) {
             t.watch(
                 a, "secret", [] {}, s);
         }},
        {"markSeen", [&](const MailTransport& t, const MailAccount& a,
                         std::stop_token s) { t.markSeen(a, "secret", {id(a)}, s); }},
        {"moveToJunk", [&](const MailTransport& t, const MailAccount& a,
                           std::stop_token s) { t.moveToJunk(a, "secret", {id(a)}, s); }},
        {"moveToTrash", [&](const MailTransport& t, const MailAccount& a,
                            std::stop_token s) { t.moveToTrash(a, "secret", {id(a)}, s); }},
        {"fetchOriginal",
         [&](const MailTransport& t, const MailAccount& a, std::stop_token s) {
             MailMessage m;
             m.id = id(a);
             m.uid = 3;
             t.fetchOriginal(a, "secret", m, s);
         }},
        {"sentMailbox", [](const MailTransport& t, const MailAccount& a,
                           std::stop_token s) { t.sentMailbox(a, "secret", s); }},
        {"syncWithSent",
         [](const MailTransport& t, const MailAccount& a, std::stop_token s) {
             std::set<std::string> none;
             t.syncWithSent(a, "secret", KnownMessageIDs::from(none), "Sent", nullptr, s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, whose script after the login takes one command and then
        // stays silent. Without the stop the call would go on waiting for an answer.
        ScriptedIMAPServer server(signedIn({"recv", "wait"}));
        const MailTransport transport(ProcessRunner::shared(), server.ca());
        MailAccount account = server.account();
        account.uidValidity = "7";
        std::stop_source source;
        std::chrono::steady_clock::time_point requested;
        std::thread stopper([&] {
            // Once the command after the login has arrived, the call is blocked on the answer.
            waitUntil([&] { return text::splitNonEmpty(server.received(), "\n").size() >= 2; }, 30s);
            // The time is taken just before the stop, so the limit below measures the reaction
            // alone and not the connecting and signing in.
            requested = std::chrono::steady_clock::now();
            source.request_stop();
        });
        // The exception is kept, not examined on the spot, so that the stopper thread is joined
        // before a failed check can leave the test.
        std::exception_ptr ended;
        try {
            c.call(transport, account, source.get_token());
        } catch (...) {
            ended = std::current_exception();
        }
        // Taken before the join, so that waiting for the stopper thread does not count as time the
        // call needed.
        const auto stopped = std::chrono::steady_clock::now();
        stopper.join();
        // A call that returned normally leaves this empty, which fails the case: a stop has to
        // surface as an exception.
        ASSERT_TRUE(ended);
        if (std::string(c.name) == "sentMailbox") {
            expectStopped(ended); // its outcome passes as it is
        } else {
            EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(ended); }), "(cancelled)");
        }
        EXPECT_LT(stopped - requested, 2s);
    }
}

// ---- Sending through a real SMTP server ----

namespace {

// Starts a local SMTP server for each test and stops it afterwards. The server writes its chosen
// port to one file and each accepted message to another, both in a temporary folder. Tests send
// through the transport with the account built here and then read the log to see what arrived.
class MailTransportSMTP : public ::testing::Test {
protected:
    const std::string user = "ada@example.com";
    // The quote, colon and backslash are chosen to break a careless hand-over: the first and last
    // need escaping in quoted text, and a colon also separates user and password in curl's
    // credentials.
    const std::string password = "pa\"ss:w\\rd";

    void SetUp() override {
        // The certificates have to exist before the server starts, because their paths are on its
        // command line. The authority's certificate is what the tests give the transport to trust.
        certificates = makeTestCertificates(folder.path);
        ASSERT_TRUE(certificates);
        server = spawnProgram(
            {"/usr/bin/python3", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/smtp/smtp-server.py",
             "--cert", certificates->certificate.string(), "--key", certificates->key.string(), "--user",
             user, "--password", password, "--log", (folder.path / "mail.log").string(), "--port-file",
             (folder.path / "ports").string()},
            (folder.path / "server.log").string());
        ASSERT_GT(server, 0);
        // Existing is not enough, as the file can be seen while still empty. The next wait is for
        // content, and only then is it parsed for the TLS port.
        ASSERT_TRUE(eventually([&] { return fs::exists(folder.path / "ports"); }));
        // The port file is written once both ports listen.
        ASSERT_TRUE(eventually(
            [&] { return !ScriptedIMAPServer::readAll((folder.path / "ports").string()).empty(); }));
        auto ports = nlohmann::json::parse(ScriptedIMAPServer::readAll((folder.path / "ports").string()));
        tlsPort = ports["tls"];
    }

    void TearDown() override { stopProgram(server); }

    // Built on each call because the port is known only after the set-up. The tests change copies
    // of it. Only an SMTP server is started, so the IMAP values merely complete the account.
    MailAccount account() const {
        MailAccount a;
        a.email = user;
        a.imapHost = "127.0.0.1";
        a.imapUser = user;
        a.smtpHost = "127.0.0.1";
        a.smtpUser = user;
        a.smtpSecurity = MailSecurity::tls;
        a.smtpPort = tlsPort;
        return a;
    }

    // Reads the log anew on every call, one JSON object per line, so the result covers everything
    // the server has accepted since the test began.
    std::vector<nlohmann::json> received() const {
        std::vector<nlohmann::json> out;
        for (auto& line :
             text::splitNonEmpty(ScriptedIMAPServer::readAll((folder.path / "mail.log").string()), "\n"))
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

    TempFolder folder{"brevant-transport-smtp"};
    std::optional<TestCertificates> certificates;
    pid_t server = -1;
    int tlsPort = 0;
};

} // namespace

TEST_F(MailTransportSMTP, SendingGoesThroughCurlWithTheTransportsCertificate) {
    ProcessRunner runner;
    // The authority's certificate is passed to the transport and not to the account. The system
    // transport below leaves it out and has to fail on the same server.
    const MailTransport transport(runner, certificates->authority.string());
    transport.send(account(), password, "bob@example.org", "Hello", "A **short** note.");
    auto log = received();
    // Stops here if nothing arrived, since the next lines read the first entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["from"], user);
    EXPECT_EQ(log[0]["to"], nlohmann::json::array({"bob@example.org"}));

    // The account is checked first, then the draft.
    MailAccount invalid = account();
    invalid.smtpPort = 0;
    EXPECT_EQ(outcomeOf([&] { transport.send(invalid, password, "bob@example.org", "Hello", "Body"); }),
              "Server ports must be between 1 and 65535.");
    // The draft is refused for its line break: in mail a CRLF ends a header line, so the second
    // part of the subject would be read as a header of its own.
    EXPECT_EQ(
        outcomeOf([&] { transport.send(account(), password, "bob@example.org", "Two\r\nlines", "Body"); }),
        "Enter one valid recipient, a single-line subject, and a message.");
    // Without the transport's certificate the test authority is not trusted.
    const MailTransport system(runner);
    EXPECT_EQ(outcomeOf([&] { system.send(account(), password, "bob@example.org", "Hello", "Body"); }),
              "The server\u2019s TLS certificate could not be verified. Check the hostname and certificate.");
    // A stop requested before: nothing is sent.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(outcomeOf([&] {
                  transport.send(account(), password, "bob@example.org", "Hello", "Body", stop.get_token());
              }),
              "(cancelled)");
    // Still the single message from the start: neither the refused account and draft, nor the
    // untrusted certificate, nor the early stop led to a delivery.
    EXPECT_EQ(received().size(), 1u);
}

TEST_F(MailTransportSMTP, AStopEndsASendThatTheServerNeverAnswers) {
    // A port that accepts connections (the kernel completes them) but never greets.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero, which lets the kernel choose a free one. The getsockname call below
    // reads back the choice, and ntohs turns it into host byte order for the account.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    MailAccount silent = account();
    silent.smtpPort = ntohs(address.sin_port);

    ProcessRunner runner;
    const MailTransport transport(runner, certificates->authority.string());
    std::stop_source source;
    std::chrono::steady_clock::time_point requested;
    std::thread stopper([&] {
        // Stopped once the send's connection waits on the port for a greeting.
        pollfd pending{listener, POLLIN, 0};
        // A listening socket becomes readable when a connection waits to be accepted. The test
        // never accepts it, so the client is connected but gets no greeting. Each poll waits 0 ms
        // and the helper repeats it.
        EXPECT_TRUE(eventually([&] { return ::poll(&pending, 1, 0) == 1; }));
        requested = std::chrono::steady_clock::now();
        source.request_stop();
    });
    const std::string outcome = outcomeOf(
        [&] { transport.send(silent, password, "bob@example.org", "Hello", "Body", source.get_token()); });
    // Measured before the join, from the moment of the stop. The listener is closed only after the
    // join, because the stopper thread polls it.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    ::close(listener);
    EXPECT_EQ(outcome, "(cancelled)");
    EXPECT_LT(ended - requested, 3s);
    // The log stays empty: the account pointed at the silent port, and the stopped send must not
    // reach the fixture's server in another way.
    EXPECT_TRUE(received().empty());
}
