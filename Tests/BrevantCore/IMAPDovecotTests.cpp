// The IMAP client against a real Dovecot started by each test on 127.0.0.1.

#include "IMAPConnection.h"
#include "IMAPTestSupport.h"

#include "ChildProcesses.h"
#include "DovecotServer.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

// Whether a session process of this server (a member of its process group)
// runs IDLE: with verbose process titles it shows "[user address IDLE]".
bool aSessionIdles(const DovecotServer& server) {
    namespace fs = std::filesystem;
    // With an error code the directory iterator does not throw when /proc can't be opened: it
    // starts at the end, and the function answers false.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process directories have purely numeric names, so entries such as "self" or "meminfo"
        // are skipped here.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // pid (comm) state ppid pgrp ...
        auto close = text.rfind(')');
        // A process may end between the listing and the opening of its stat. The text is then
        // empty, no bracket is found, and the entry is passed over.
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, group = 0;
        // Scanning starts after the last closing bracket because a command name may itself contain
        // blanks and brackets. From "71 (imap (x)) S 60 55" this reads S, 60 and 55, and 55 is the
        // group compared with the server's pid. That comparison keeps sessions of other servers
        // running on the same machine out of the answer.
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3 ||
            group != server.pid())
            continue;
        std::ifstream command(entry.path() / "cmdline");
        std::string title((std::istreambuf_iterator<char>(command)), std::istreambuf_iterator<char>());
        if (title.find(" IDLE]") != std::string::npos) return true;
    }
    return false;
}

// A small message dated now, with a subject that names its number.
std::string smallMessage(int number) {
    // The number goes into the sender, subject, Message-ID and body. Tests put these messages into
    // a fresh folder in counting order, so message n is expected under UID n and can be recognised
    // by its text.
    return "From: Sender " + std::to_string(number) + " <sender" + std::to_string(number) +
           "@example.com>\r\nTo: test@example.com\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nSubject: "
           "Message " +
           std::to_string(number) + "\r\nMessage-ID: <m" + std::to_string(number) +
           "@example.com>\r\n\r\nBody of message " + std::to_string(number) + ".\r\n";
}

// A message of exactly `size` bytes.
std::string messageOfSize(std::size_t size) {
    std::string head = "From: big@example.com\r\nSubject: Large\r\n\r\n";
    std::string message = head;
    // Each full line adds 76 letters and a line break, 78 bytes, but the break is left out once 78
    // bytes or fewer remain, so the loop can't overshoot. For size 200 the header takes 41 bytes,
    // two full lines bring it to 197, and a last line of three letters ends at 200.
    while (message.size() < size) {
        std::size_t room = size - message.size();
        std::string line(std::min<std::size_t>(76, room), 'a');
        if (room > 78) line += "\r\n";
        message += line;
    }
    // This changes something only for a size below the 41 header bytes, where it cuts the header
    // short.
    message.resize(size);
    return message;
}

// The port has to follow the security mode: implicit TLS and STARTTLS listen on different ports of
// the same server. The host is "localhost" because the server's certificate is checked against
// that name.
MailAccount dovecotAccount(const DovecotServer& server, MailSecurity security = MailSecurity::tls) {
    MailAccount account;
    account.name = "Test";
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapPort = security == MailSecurity::tls ? server.imapsPort() : server.imapPort();
    account.imapSecurity = security;
    account.imapUser = DovecotServer::user;
    account.smtpHost = "localhost";
    account.smtpUser = DovecotServer::user;
    return account;
}

// Learns the folder's current UID validity by running a real sync with nothing known, on a
// connection of its own. Tests call it first, because fetch, markSeen and move all take the
// validity that their UIDs belong to. The folder must exist, or the sync throws.
std::string validityOf(const DovecotServer& server, const MailAccount& account) {
    IMAPConnection connection(account.imapHost, server.caCertificate());
    return connection.sync(account, DovecotServer::password, {}).uidValidity;
}

} // namespace

// The limit of 200 selects UIDs 301 to 500. Of these, 351 to 500 are passed as known, so exactly
// the 50 messages from 350 down to 301 are left to download.
TEST(IMAPDovecot, SyncFetchesTheNewestUnknownMessagesHighestFirstAndChangesNoFlags) {
    DovecotServer server;
    std::vector<std::string> messages;
    for (int i = 1; i <= 500; ++i)
        messages.push_back(smallMessage(i));
    server.put("INBOX", messages);
    MailAccount account = dovecotAccount(server);
    account.syncLimit = 200;

    // The first pass learns the validity; the newest 150 count as known.
    std::string validity = validityOf(server, account);
    // A message ID is made of account, folder, validity and UID. The known IDs match what the sync
    // builds only if they carry the validity that the server reports now, which is why it is read
    // first.
    std::string prefix = account.id.string() + "/INBOX/" + validity + "/";
    std::set<std::string> known;
    for (int uid = 351; uid <= 500; ++uid)
        known.insert(prefix + std::to_string(uid));
    // Taken after the sync inside validityOf and before the one under test, so the comparison at
    // the end covers the second sync and the search for \Seen covers the first.
    std::string flagsBefore = server.flags("INBOX");

    std::vector<MailProgress> steps;
    IMAPConnection connection("localhost", server.caCertificate(),
                              [&](const MailProgress& step) { steps.push_back(step); });
    MailSyncResult result = connection.sync(account, DovecotServer::password, known);

    EXPECT_EQ(result.serverCount, 500);
    // The matching IDs cover every message that the search found, not just the newest 200: UID 1
    // lies far outside the limit and is still listed.
    EXPECT_EQ(result.matchingIDs.size(), 500u);
    EXPECT_TRUE(result.matchingIDs.contains(prefix + "1"));
    EXPECT_EQ(result.uidValidity, validity);
    ASSERT_EQ(result.messages.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) {
        // Index 0 must be UID 350 and index 49 UID 301, which checks the descending order and the
        // absence of gaps together.
        std::int64_t uid = 350 - static_cast<std::int64_t>(i);
        EXPECT_EQ(result.messages[i].uid, uid);
        EXPECT_EQ(result.messages[i].id, prefix + std::to_string(uid));
        EXPECT_EQ(result.messages[i].subject, "Message " + std::to_string(uid));
        EXPECT_EQ(result.messages[i].accountID, account.id);
    }

    std::vector<MailProgress> expected = {MailProgress::connecting(), MailProgress::securing(),
                                          MailProgress::signingIn(), MailProgress::openingFolder(),
                                          MailProgress::searching()};
    // Importing is reported once with 0 before the first message and then once after each, so 50
    // messages give 51 steps.
    for (int k = 0; k <= 50; ++k)
        expected.push_back(MailProgress::importing(k, 50));
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(server.flags("INBOX"), flagsBefore);
    EXPECT_EQ(flagsBefore.find("\\Seen"), std::string::npos);
}

// Pipelining the fetches may change the speed but not the outcome. With 40 messages and a limit of
// 30 both runs must return UIDs 40 down to 11, and the whole results are compared, including IDs
// and validity.
TEST(IMAPDovecot, SyncOneAtATimeGivesTheSameResult) {
    DovecotServer server;
    std::vector<std::string> messages;
    for (int i = 1; i <= 40; ++i)
        messages.push_back(smallMessage(i));
    server.put("INBOX", messages);
    MailAccount account = dovecotAccount(server);
    account.syncLimit = 30;

    IMAPConnection pipelined("localhost", server.caCertificate());
    MailSyncResult a = pipelined.sync(account, DovecotServer::password, {});
    IMAPConnection single("localhost", server.caCertificate());
    IMAPConnection::Limits limits;
    // A window of 1 means that the next fetch is sent after the previous one has been answered.
    // The limits must be set before the sync starts.
    limits.fetchWindow = 1;
    single.setLimits(limits);
    MailSyncResult b = single.sync(account, DovecotServer::password, {});
    ASSERT_EQ(a.messages.size(), 30u);
    EXPECT_EQ(a.messages.front().uid, 40);
    EXPECT_EQ(a.messages.back().uid, 11);
    EXPECT_EQ(a, b);
}

// The steps are the same as over implicit TLS. An empty folder still ends with an importing step
// of 0 out of 0, and its validity is still reported, so a caller can tell an empty folder from a
// sync that did not finish.
TEST(IMAPDovecot, SyncOverStartTLSAndAnEmptyCandidateList) {
    DovecotServer server;
    MailAccount account = dovecotAccount(server, MailSecurity::startTLS);
    std::vector<MailProgress> steps;
    IMAPConnection connection("localhost", server.caCertificate(),
                              [&](const MailProgress& step) { steps.push_back(step); });
    MailSyncResult result = connection.sync(account, DovecotServer::password, {});
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.serverCount, 0);
    EXPECT_FALSE(result.uidValidity.empty());
    std::vector<MailProgress> expected = {MailProgress::connecting(), MailProgress::securing(),
                                          MailProgress::signingIn(),  MailProgress::openingFolder(),
                                          MailProgress::searching(),  MailProgress::importing(0, 0)};
    EXPECT_EQ(steps, expected);
}

// The limit is 512 * 1024 = 524,288 bytes, and reaching it already counts as cut: 524,287 bytes is
// the largest size without the note. Results come highest UID first, so index 0 is the
// 600,000-byte message and index 2 the one just under the limit.
TEST(IMAPDovecot, TheSizeRuleAndItsNote) {
    DovecotServer server;
    // UIDs 1, 2, 3: one byte short of the limit, exactly the limit, 600 KB.
    server.put("INBOX", {messageOfSize(524'287), messageOfSize(524'288), messageOfSize(600'000)});
    MailAccount account = dovecotAccount(server);
    IMAPConnection connection("localhost", server.caCertificate());
    MailSyncResult result = connection.sync(account, DovecotServer::password, {});
    ASSERT_EQ(result.messages.size(), 3u);
    const std::string note =
        "\n\n[Only the first 512 KB of this message was imported. Attachment contents are not indexed.]";
    EXPECT_EQ(result.messages[0].uid, 3);
    EXPECT_TRUE(result.messages[0].body.ends_with(note));
    EXPECT_EQ(result.messages[1].uid, 2);
    EXPECT_TRUE(result.messages[1].body.ends_with(note));
    EXPECT_EQ(result.messages[2].uid, 1);
    EXPECT_FALSE(result.messages[2].body.ends_with(note));
}

// The 512 KB limit belongs to the sync. A fetch of the original must return all 600,000 bytes
// unchanged.
TEST(IMAPDovecot, FetchesAWholeOriginalWithoutChangingFlags) {
    DovecotServer server;
    std::string big = messageOfSize(600'000);
    server.put("INBOX", {smallMessage(1), big});
    MailAccount account = dovecotAccount(server);
    std::string validity = validityOf(server, account);

    IMAPConnection connection("localhost", server.caCertificate());
    auto original = connection.fetch(account, DovecotServer::password, validity, 2);
    ASSERT_TRUE(original.has_value());
    EXPECT_EQ(*original, big);
    EXPECT_EQ(server.flags("INBOX").find("\\Seen"), std::string::npos);

    IMAPConnection stale("localhost", server.caCertificate());
    // Appending a digit gives a validity that can't be the folder's, so the existing UID 2 is
    // refused for the validity alone. The case below has the right validity and a UID that does
    // not exist. Both give an empty result and no exception.
    EXPECT_FALSE(stale.fetch(account, DovecotServer::password, validity + "1", 2).has_value());
    IMAPConnection missing("localhost", server.caCertificate());
    EXPECT_FALSE(missing.fetch(account, DovecotServer::password, validity, 99).has_value());
}

TEST(IMAPDovecot, MarksMessagesRead) {
    DovecotServer server;
    server.put("INBOX", {smallMessage(1), smallMessage(2), smallMessage(3)});
    MailAccount account = dovecotAccount(server);
    std::string validity = validityOf(server, account);

    IMAPConnection connection("localhost", server.caCertificate());
    EXPECT_TRUE(connection.markSeen(account, DovecotServer::password, validity, {1, 3}));
    std::string flags = server.flags("INBOX");
    // Searching for the UID line and the flags line as one text ties the flag to its message. The
    // line break after the number also keeps UID 1 from matching UID 10 or higher.
    EXPECT_NE(flags.find("uid: 1\nflags: \\Seen"), std::string::npos) << flags;
    EXPECT_EQ(flags.find("uid: 2\nflags: \\Seen"), std::string::npos) << flags;
    EXPECT_NE(flags.find("uid: 3\nflags: \\Seen"), std::string::npos) << flags;

    // Nothing to do: no connection at all (the port is closed).
    MailAccount nowhere = account;
    nowhere.imapPort = freePort();
    IMAPConnection idle("localhost", server.caCertificate());
    EXPECT_TRUE(idle.markSeen(nowhere, DovecotServer::password, validity, {}));

    IMAPConnection stale("localhost", server.caCertificate());
    // An outdated validity makes markSeen return false, whereas move throws for the same reason.
    // Callers have to handle the two differently.
    EXPECT_FALSE(stale.markSeen(account, DovecotServer::password, validity + "1", {2}));
}

// The last argument of move chooses the target: true for Trash, false for Junk. The return value
// is the folder name found on the server.
TEST(IMAPDovecot, MovesToTrashAndJunk) {
    DovecotServer server;
    server.put("INBOX", {smallMessage(1), smallMessage(2), smallMessage(3)});
    MailAccount account = dovecotAccount(server);
    std::string validity = validityOf(server, account);

    IMAPConnection toTrash("localhost", server.caCertificate());
    EXPECT_EQ(toTrash.move(account, DovecotServer::password, validity, {1, 2}, true), "Trash");
    IMAPConnection toJunk("localhost", server.caCertificate());
    // UID 3 is still valid although messages 1 and 2 have left the folder, because UIDs, unlike
    // sequence numbers, don't shift when messages are removed.
    EXPECT_EQ(toJunk.move(account, DovecotServer::password, validity, {3}, false), "Junk");
    EXPECT_TRUE(server.uids("INBOX").empty());
    EXPECT_EQ(server.uids("Trash").size(), 2u);
    EXPECT_EQ(server.uids("Junk").size(), 1u);

    // No UIDs: still signs in, checks MOVE and the folder list.
    IMAPConnection nothing("localhost", server.caCertificate());
    EXPECT_EQ(nothing.move(account, DovecotServer::password, validity, {}, true), "Trash");
}

TEST(IMAPDovecot, ErrorSentencesOfTheMailboxOperations) {
    DovecotServer server;
    server.put("INBOX", {smallMessage(1)});
    MailAccount account = dovecotAccount(server);
    std::string validity = validityOf(server, account);

    // The synced folder is the Trash itself.
    MailAccount inTrash = account;
    inTrash.mailbox = "Trash";
    IMAPConnection a("localhost", server.caCertificate());
    // The validity passed here is the one of INBOX, while the account now points at Trash. The
    // expected sentence is about the missing target, so the search for a target folder must be
    // what stops the move.
    expectError([&] { a.move(inTrash, DovecotServer::password, validity, {1}, true); },
                "No Trash folder was found on the server, so nothing was moved to Trash.");
    MailAccount inJunk = account;
    inJunk.mailbox = "Junk";
    IMAPConnection b("localhost", server.caCertificate());
    expectError([&] { b.move(inJunk, DovecotServer::password, validity, {1}, false); },
                "No Junk or Spam folder was found on the server, so the spam was hidden in Brevant only.");

    // A folder that does not exist is refused by the server.
    MailAccount elsewhere = account;
    elsewhere.mailbox = "Missing";
    IMAPConnection c("localhost", server.caCertificate());
    expectError([&] { c.sync(elsewhere, DovecotServer::password, {}); },
                "The IMAP server rejected the request. Check the folder name and server permissions.");

    // Wrong password.
    IMAPConnection d("localhost", server.caCertificate());
    // A refused login has a sentence of its own, apart from the general one for a refused command,
    // so that the user is sent to the password and not to the folder name.
    expectError([&] { d.sync(account, "wrong", {}); },
                "The server rejected the login. Check the username and app password.");

    // Gmail filters on a server without Gmail's extension.
    MailAccount gmail = account;
    MailSyncFilter filter;
    // One Gmail category filter is enough to require the extension. The sync must fail here and
    // not silently ignore the filter, which would import mail that the user excluded.
    filter.excludePromotions = true;
    gmail.syncFilter = filter;
    IMAPConnection e("localhost", server.caCertificate());
    expectError([&] { e.sync(gmail, DovecotServer::password, {}); },
                "This server does not support Gmail category or search filters. Turn those filters off, or "
                "connect to Gmail IMAP.");

    // A re-created folder has a new UID validity.
    server.recreate("Junk");
    MailAccount junk = account;
    junk.mailbox = "Junk";
    // The validity is read between two re-creations, so it belongs to a folder that is gone by the
    // time it is used. Reading it after the second one would make it current and the checks below
    // pointless.
    std::string junkValidity = validityOf(server, junk);
    server.recreate("Junk");
    IMAPConnection f("localhost", server.caCertificate());
    EXPECT_FALSE(f.fetch(junk, DovecotServer::password, junkValidity, 1).has_value());
    IMAPConnection g("localhost", server.caCertificate());
    EXPECT_FALSE(g.markSeen(junk, DovecotServer::password, junkValidity, {1}));
    // The move case needs a source that is neither Trash nor Junk. With Junk or Trash as the
    // source the missing target could end the move before the validity matters.
    server.createMailbox("Projects");
    server.put("Projects", {smallMessage(2)});
    MailAccount projects = account;
    projects.mailbox = "Projects";
    std::string projectsValidity = validityOf(server, projects);
    server.recreate("Projects");
    IMAPConnection h("localhost", server.caCertificate());
    expectError([&] { h.move(projects, DovecotServer::password, projectsValidity, {1}, true); },
                "The folder changed since the last sync. Sync, then try again.");
}

TEST(IMAPDovecot, ServerWithoutMove) {
    // The switch takes away IDLE and MOVE together. Here MOVE matters; the polling test further
    // down uses the same switch for IDLE.
    DovecotServer server({.idleAndMove = false});
    server.put("INBOX", {smallMessage(1)});
    MailAccount account = dovecotAccount(server);
    std::string validity = validityOf(server, account);
    IMAPConnection trash("localhost", server.caCertificate());
    expectError([&] { trash.move(account, DovecotServer::password, validity, {1}, true); },
                "This mail server can\u2019t move messages, so nothing was moved to Trash.");
    IMAPConnection junk("localhost", server.caCertificate());
    expectError([&] { junk.move(account, DovecotServer::password, validity, {1}, false); },
                "This mail server can\u2019t move messages, so the spam was hidden in Brevant only.");
    // The message is still in place: without MOVE the client does not fall back to copying and
    // deleting.
    EXPECT_EQ(server.uids("INBOX").size(), 1u);
}

TEST(IMAPDovecot, CertificatesAreVerified) {
    DovecotServer server;
    MailAccount account = dovecotAccount(server);
    // One sentence serves all three refusals below: an unknown authority, a wrong pinned
    // certificate, and the same over STARTTLS. In each the sync must throw before it delivers
    // anything.
    const std::string refused =
        "The IMAP server\u2019s TLS certificate or handshake could not be verified. Check the hostname and "
        "certificate.";

    // The system's authorities do not know the test authority.
    IMAPConnection system("localhost");
    expectError([&] { system.sync(account, DovecotServer::password, {}); }, refused);

    // Another pinned certificate is refused, over STARTTLS too.
    ScriptCertificates other;
    IMAPConnection pinned("localhost", other.ca());
    expectError([&] { pinned.sync(account, DovecotServer::password, {}); }, refused);
    MailAccount startTLS = dovecotAccount(server, MailSecurity::startTLS);
    IMAPConnection pinnedStartTLS("localhost", other.ca());
    expectError([&] { pinnedStartTLS.sync(startTLS, DovecotServer::password, {}); }, refused);

    // The certificate names 127.0.0.1 as well as "localhost".
    MailAccount byAddress = account;
    byAddress.imapHost = "127.0.0.1";
    // The address is given both to the connection and to the account, so that the name checked
    // against the certificate and the host connected to agree.
    IMAPConnection good("127.0.0.1", server.caCertificate());
    EXPECT_NO_THROW(good.sync(byAddress, DovecotServer::password, {}));

    // The server's own leaf certificate may be pinned as well.
    IMAPConnection leaf("localhost", (server.folder() / "server.crt").string());
    // A pinned certificate need not be an authority: the one that the server presents itself is
    // accepted too.
    EXPECT_NO_THROW(leaf.sync(account, DovecotServer::password, {}));
}

TEST(IMAPDovecot, IdleReportsReadyThenNewMailAndStopsOnCancel) {
    DovecotServer server;
    MailAccount account = dovecotAccount(server);
    IMAPConnection connection("localhost", server.caCertificate());
    // Atomic because the callback runs on the watcher thread while this thread polls the count.
    std::atomic<int> changes = 0;
    // Written by the watcher and read here only after the join, which makes a lock unnecessary.
    std::exception_ptr ended;
    std::thread watcher([&] {
        try {
            // The call blocks until it is cancelled or fails, and it ends by throwing. An
            // exception that left the thread's function would terminate the program, so it is
            // caught and carried over to this thread.
            connection.watch(account, DovecotServer::password, [&] { ++changes; });
        } catch (...) {
            ended = std::current_exception();
        }
    });
    // The first call means "ready" and comes without any new mail. The message is saved only after
    // it, so the second call can be put down to that message.
    ASSERT_TRUE(waitUntil([&] { return changes.load() >= 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(changes.load(), 1);
    auto saved = std::chrono::steady_clock::now();
    server.save("INBOX", smallMessage(1));
    EXPECT_TRUE(waitUntil([&] { return changes.load() >= 2; }, std::chrono::seconds(10)));
    auto noticed = std::chrono::steady_clock::now() - saved;
    // The wait above allows ten seconds, but the notice has to come within 2.5, far sooner than
    // the thirty-second polling used without IDLE.
    EXPECT_LT(noticed, std::chrono::milliseconds(2500));

    auto cancelled = std::chrono::steady_clock::now();
    connection.cancel();
    watcher.join();
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(2));
    ASSERT_TRUE(ended);
    expectStopped(ended);
}

TEST(IMAPDovecot, WithoutIdleTheFirstNoopComesThirtySecondsAfterReady) {
    DovecotServer server({.idleAndMove = false});
    MailAccount account = dovecotAccount(server);
    IMAPConnection connection("localhost", server.caCertificate());
    // The sleeper stands in for real waiting and adds up the time asked for, so more than half a
    // minute of polling can be checked without spending it.
    RecordingSleeper sleeper;
    connection.setSleeper(sleeper);
    std::vector<std::chrono::milliseconds> changedAfter;
    // Watch runs on this thread, so this runs in the middle of its waits. Mail saved in sleep 10
    // must go unnoticed until the poll after sleep 30, and the cancel in sleep 35 falls five
    // seconds into the second wait.
    sleeper.onSleep = [&](int count) {
        // New mail while the first poll waits; stop during the second wait.
        if (count == 10) server.save("INBOX", smallMessage(1));
        if (count == 35) connection.cancel();
    };
    EXPECT_THROW(
        connection.watch(account, DovecotServer::password, [&] { changedAfter.push_back(sleeper.total); }),
        Cancelled);
    ASSERT_EQ(changedAfter.size(), 2u);
    // Ready is reported before any sleep, at total 0, and the new mail at total 30 seconds, the
    // moment of the first poll.
    EXPECT_EQ(changedAfter[0], std::chrono::milliseconds(0));
    EXPECT_EQ(changedAfter[1], std::chrono::seconds(30));
    // No sleep 36 follows, so the cancel is noticed right after the step in which it came.
    // Sleeping in steps of one second is what keeps that delay short.
    EXPECT_EQ(sleeper.count, 35);
    for (auto step : sleeper.steps)
        EXPECT_EQ(step, std::chrono::seconds(1));
}

// Signs in, opens the folder and idles by hand instead of through watch. The look at the process
// titles tells when the session has really entered IDLE, so that the cancel meets a blocked read
// and not an earlier command.
TEST(IMAPDovecot, CancellingABlockedReadReturnsAtOnce) {
    DovecotServer server;
    MailAccount account = dovecotAccount(server);
    IMAPConnection connection("localhost", server.caCertificate());
    connection.authenticate(account, DovecotServer::password);
    connection.command("EXAMINE INBOX");
    // IDLE with nothing arriving: only the cancel ends the wait.
    expectStoppedByCancel(
        connection, [&] { connection.idle(60); }, [&] { return aSessionIdles(server); });
    connection.close();
}

// Starts a server and holds it until killed, in the process that the test
// below starts and kills; writes the server's folder and process id first.
TEST(DovecotServerHeldUntilKilled, HoldsAServer) {
    // In an ordinary run the variable is not set and the test skips itself; otherwise it would
    // hang the whole program.
    const char* report = std::getenv("BREVANT_HOLD_DOVECOT");
    if (!report) GTEST_SKIP() << "runs inside DovecotServerLeftovers.AKilledProgramsFolderGoesAtTheNextStart";
    DovecotServer server;
    std::string temporary = std::string(report) + ".tmp";
    // The stream is a temporary object, so it is flushed and closed at the end of this statement,
    // before the rename. The rename within one folder is atomic: whoever sees the report can read
    // both lines complete.
    std::ofstream(temporary) << server.folder().string() << "\n" << server.pid() << "\n";
    std::filesystem::rename(temporary, report);
    // A handled signal makes pause return, hence the loop. The server's destructor is never
    // reached, which is the situation that the test below needs.
    for (;;)
        ::pause();
}

// A test program killed while its server runs leaves the server's folder
// behind (its destructor never runs); the next server started removes it,
// and leaves a live program's folder alone.
TEST(DovecotServerLeftovers, AKilledProgramsFolderGoesAtTheNextStart) {
    namespace fs = std::filesystem;
    // This must come before the holder is killed. From here on, orphaned descendants are handed to
    // this process, which can then collect the holder's server.
    adoptOrphans();
    // Started before the other servers, so that its folder exists, with its owner still running,
    // when the last server cleans up.
    DovecotServer alive;
    TempFolder temp;
    const std::string report = (temp.path / "held").string();
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=DovecotServerHeldUntilKilled.*";
    std::string variable = "BREVANT_HOLD_DOVECOT=" + report;
    std::vector<char*> environment;
    // The holder runs its one test whatever shard this program runs as.
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with("GTEST_SHARD_INDEX=") &&
            !std::string_view(*entry).starts_with("GTEST_TOTAL_SHARDS="))
            environment.push_back(*entry);
    // The arrays hold pointers into these strings, so the strings must stay alive and unchanged
    // until the spawn. Both arrays end with a null pointer, as the call requires.
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    char* arguments[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    // Standard error is made a copy of standard output, so the redirection to /dev/null has to
    // come first. The other way round it would still reach the test's own output.
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    pid_t holder = -1;
    ASSERT_EQ(::posix_spawn(&holder, self.c_str(), &quiet, nullptr, arguments, environment.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);

    ASSERT_TRUE(eventually([&] { return fs::exists(report); }, std::chrono::seconds(60)));
    std::ifstream in(report);
    std::string folder;
    pid_t server = -1;
    in >> folder >> server;
    // The stream is good only if both the folder and the process id were read. Without this check
    // a failed read would leave -1 as the id to stop.
    ASSERT_TRUE(in) << "the holder's report";
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // Its server ends by the parent-death signal; collected here, as this
    // process adopted it.
    stopGroup(server);

    // (A server that another test program starts meanwhile may remove it first.)
    DovecotServer next;
    // The holder and its server have to be gone before the next server starts, or the folder would
    // count as in use and stay. The live server's configuration, checked next, shows that the
    // cleanup tells the two apart.
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_TRUE(fs::exists(alive.folder() / "dovecot.conf"));
    EXPECT_TRUE(fs::exists(next.folder() / "dovecot.conf"));
}
