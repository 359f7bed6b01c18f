// The IMAP client against a scripted server, for what a real server will not do.

#include "IMAPConnection.h"
#include "IMAPTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

// The expected transcripts below spell this value out inside their LOGIN lines, so changing it
// here means changing those strings as well.
const std::string kPassword = "secret";

// Shortens three limits and leaves the rest at their defaults, so a test that waits for a time-out
// ends in seconds. It has to reach setLimits before the connection is first used, as the tests do.
IMAPConnection::Limits quickLimits() {
    IMAPConnection::Limits limits;
    // This limit also covers the wait for the greeting. ALateGreetingTimesOut depends on it
    // staying well below that test's bound of 3.5 seconds and the script's sleep of 4.
    limits.connect = std::chrono::milliseconds(1500);
    limits.command = std::chrono::milliseconds(5000);
    // The idle tests wait for 0.2 and 0.3 seconds, far less than the default socket time-out of 2
    // seconds, so they need a finer step than the default.
    limits.socketTimeout = std::chrono::milliseconds(100);
    return limits;
}

// The steps that answer EXAMINE and a UID SEARCH that finds UID 1.
std::vector<std::string> examinedAndFound() {
    // One recv step takes one command from the client, and {tag} then stands for the tag of the
    // command read last. Two commands are answered in turn here, so {tag} fits both: EXAMINE
    // first, then UID SEARCH.
    return {"recv",
            "send * 1 EXISTS",
            "send * OK [UIDVALIDITY 7] UIDs valid",
            "send {tag} OK [READ-ONLY] done",
            "recv",
            "send * SEARCH 1",
            "send {tag} OK search done"};
}

// The first list is taken by value, so a shared list of steps can be extended for one test without
// changing it for the next. The order matters, because the server plays the steps from front to
// back.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// Tests that skip setLimits, or that use quickLimits for a few of the values, run with these
// defaults. A changed default therefore shows up here before it alters the timing elsewhere.
TEST(IMAPScripted, TheTimeLimitsDefaultToTheirProductionValues) {
    IMAPConnection::Limits limits;
    EXPECT_EQ(limits.connect, std::chrono::seconds(20));
    EXPECT_EQ(limits.attempt, std::chrono::seconds(10));
    EXPECT_EQ(limits.command, std::chrono::seconds(45));
    EXPECT_EQ(limits.socketTimeout, std::chrono::seconds(2));
    EXPECT_EQ(limits.connectPoll, std::chrono::milliseconds(200));
    EXPECT_EQ(limits.idleSeconds, 600);
    EXPECT_EQ(limits.idleGrace, std::chrono::seconds(60));
    EXPECT_EQ(limits.pollSteps, 30);
    EXPECT_EQ(limits.pollStep, std::chrono::seconds(1));
    EXPECT_EQ(limits.pollDeadline, std::chrono::seconds(60));
    IMAPConnection connection("localhost");
    // 524,288 bytes is 512 KiB. The same number is the length in the partial range of each UID
    // FETCH, and the two literal tests below sit on either side of it: 524,288 is read and 524,289
    // fails.
    EXPECT_EQ(connection.literalLimit(), 524'288);
}

TEST(IMAPScripted, ALateGreetingTimesOut) {
    // The client may wait 1.5 seconds while the greeting comes after 4. The bound of 3.5 seconds
    // checked below lies between them, so the test passes when the client gives up by itself and
    // not when the greeting ends the wait.
    ScriptedIMAPServer server({"tls", "sleep 4", "send * OK late"});
    IMAPConnection connection("localhost", server.ca());
    connection.setLimits(quickLimits());
    auto started = std::chrono::steady_clock::now();
    expectError([&] { connection.sync(server.account(), kPassword, {}); },
                "The IMAP server timed out. Check your connection and try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
}

TEST(IMAPScripted, GreetingsOtherThanOKAreRefused) {
    // PREAUTH is a valid IMAP greeting, but it skips the login, so it is refused along with BYE
    // and plain text. A script is played once, hence a new server and connection for each
    // greeting.
    for (std::string greeting : {"* PREAUTH already signed in", "* BYE busy", "hello"}) {
        SCOPED_TRACE(greeting);
        ScriptedIMAPServer server({"tls", "send " + greeting, "wait"});
        IMAPConnection connection("localhost", server.ca());
        expectError([&] { connection.sync(server.account(), kPassword, {}); },
                    "The server did not return an IMAP greeting.");
    }
    // The greeting's word may be in any case.
    ScriptedIMAPServer lower({"tls", "send * ok ready", "recv", "send {tag} OK in", "wait"});
    IMAPConnection connection("localhost", lower.ca());
    EXPECT_NO_THROW(connection.authenticate(lower.account(), kPassword));
    // Tags start at L1 on a new IMAPConnection, and STARTTLS would take the first one if it were
    // used. The server is on TLS from the start here, so LOGIN gets L1.
    EXPECT_NE(lower.received().find("L1 LOGIN \"test\" \"secret\""), std::string::npos);
}

TEST(IMAPScripted, LoginArgumentsAreQuotedAndARefusalNamesTheLogin) {
    ScriptedIMAPServer server(
        {"tls", "send * OK ready", "recv", "send {tag} NO [AUTHENTICATIONFAILED] no", "wait"});
    MailAccount account = server.account();
    // The user name is a"b\c without the C++ escapes. In an IMAP quoted string the quote and the
    // backslash each need a backslash in front, so it must go out as "a\"b\\c".
    account.imapUser = "a\"b\\c";
    IMAPConnection connection("localhost", server.ca());
    // The password ends in a backslash on purpose: sent unescaped, it would escape the closing
    // quote and leave the argument open. The error must be the one about the login, not the
    // general one for a rejected request.
    expectError([&] { connection.authenticate(account, "p\"w\\"); },
                "The server rejected the login. Check the username and app password.");
    EXPECT_NE(server.received().find("L1 LOGIN \"a\\\"b\\\\c\" \"p\\\"w\\\\\""), std::string::npos)
        << server.received();
}

TEST(IMAPScripted, TaggedStatusIsMatchedWithItsSpaceAndInAnyCase) {
    // The login takes L1 and the first NOOP L2, so the second is L3 and "{tag}0" becomes L30. A
    // client that compared the first two characters alone would take "L30 NO" for the refusal of
    // its own command; the space after the tag tells them apart.
    ScriptedIMAPServer server(signedIn({"recv", "send {tag} OK noop", "recv", "send {tag}0 NO not this one",
                                        "send * 4 EXISTS", "send {tag} ok done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    connection.command("NOOP");
    auto response = connection.command("NOOP");
    // The text holds the lines before the completion, joined by CRLF, with no CRLF at the end and
    // without the tagged line itself. The lowercase "ok" has to be accepted as the completion for
    // this to return at all.
    EXPECT_EQ(response.text, "L30 NO not this one\r\n* 4 EXISTS");
    EXPECT_TRUE(response.literals.empty());
}

TEST(IMAPScripted, TwoResponsesInOneReadKeepTheSecondForTheNextCommand) {
    // One write carries the answers to L2 and L3 while the server has read only L2. The tags are
    // spelled out because {tag} would give L2 for both, and raw needs its line ends written into
    // the step.
    ScriptedIMAPServer server(
        signedIn({"recv", "raw * 1 EXISTS\\r\\nL2 OK a\\r\\n* 2 EXISTS\\r\\nL3 OK b\\r\\n", "recv", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    EXPECT_EQ(connection.command("NOOP").text, "* 1 EXISTS");
    // What is left is the answer to L3. Clearing the buffer when a command completes would lose
    // it.
    EXPECT_GT(connection.bufferedBytes(), 0u);
    // The script reads this command but sends nothing after it, so the result can come only from
    // the bytes kept earlier. A client that lost them would run into the command limit.
    EXPECT_EQ(connection.command("NOOP").text, "* 2 EXISTS");
}

TEST(IMAPScripted, LiteralsUpToTheLimitAreRead) {
    // The number in braces announces how many bytes follow the line end, and the fill step sends
    // exactly that many. The response line then goes on after the literal, which is why the next
    // step starts with an extra space.
    ScriptedIMAPServer server(signedIn({"recv", "send * 1 FETCH (UID 9 BODY[]<0> {524288}", "fill 524288 x",
                                        "send  FLAGS ())", "send {tag} OK done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    auto response = connection.command("UID FETCH 9 (BODY.PEEK[]<0.524288>)");
    ASSERT_EQ(response.literals.size(), 1u);
    EXPECT_EQ(response.literals[0], std::string(524'288, 'x'));
    // The literal's bytes go to literals and stay out of the text. The text keeps the {524288}
    // marker and the rest of the line, so the UID and what follows the literal can still be
    // parsed.
    EXPECT_EQ(response.text, "* 1 FETCH (UID 9 BODY[]<0> {524288}\r\n FLAGS ())");
}

TEST(IMAPScripted, ASyncFailsWhenTheServerIgnoresThePartialRange) {
    // The server answers with BODY[] in place of BODY[]<0> and announces 524,289 bytes, one more
    // than the limit. This fails the whole sync; the message is not skipped or cut short.
    ScriptedIMAPServer server(
        signedIn(plus(examinedAndFound(), {"recv", "send * 1 FETCH (UID 1 BODY[] {524289}", "fill 524289 x",
                                           "send )", "send {tag} OK done", "wait"})));
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.sync(server.account(), kPassword, {}); },
                "The IMAP server exceeded the message size limit.");
}

TEST(IMAPScripted, AFetchWithoutMessageDataIsSkippedButCounted) {
    // The search finds UID 1, but its fetch completes with OK and no FETCH line, as can happen
    // when a message is removed between the two commands.
    ScriptedIMAPServer server(
        signedIn(plus(examinedAndFound(), {"recv", "send {tag} OK nothing there", "wait"})));
    std::vector<MailProgress> steps;
    IMAPConnection connection("localhost", server.ca(),
                              [&](const MailProgress& step) { steps.push_back(step); });
    auto result = connection.sync(server.account(), kPassword, {});
    EXPECT_TRUE(result.messages.empty());
    // The count comes from the search and not from the messages that were read, so it stays 1
    // although the list is empty.
    EXPECT_EQ(result.serverCount, 1);
    ASSERT_GE(steps.size(), 2u);
    // The skipped message still moves the progress from 0 of 1 to 1 of 1. Otherwise the display
    // would stop short of its total.
    EXPECT_EQ(steps[steps.size() - 2], MailProgress::importing(0, 1));
    EXPECT_EQ(steps.back(), MailProgress::importing(1, 1));
    // PEEK keeps the server from marking the message as seen, and the range asks for at most
    // 524,288 bytes from offset 0, which keeps the literal within the client's limit.
    EXPECT_NE(server.received().find("UID FETCH 1 (BODY.PEEK[]<0.524288>)"), std::string::npos);
}

TEST(IMAPScripted, AnOverLongLineFails) {
    // No line end is ever sent, so a client that looked only for CRLF would go on collecting bytes
    // until its time ran out. The size has to stop it, and the error must say so.
    ScriptedIMAPServer server(signedIn({"recv", "fill 4000000 a", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    expectError([&] { connection.command("NOOP"); }, "The IMAP server returned an oversized response.");
}

TEST(IMAPScripted, TooManyResponseLinesFail) {
    // The boundary lies between these two answers: 9,999 untagged lines and a completion pass,
    // 10,000 and a completion do not. The lines are short, so the number of lines is what fails
    // and not their size.
    ScriptedIMAPServer server(signedIn({"recv", "repeat 9999 * OK fine", "send {tag} OK done", "recv",
                                        "repeat 10000 * OK too many", "send {tag} OK done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    EXPECT_NO_THROW(connection.command("NOOP"));
    expectError([&] { connection.command("NOOP"); }, "The IMAP server returned too many response lines.");
}

TEST(IMAPScripted, BytesAfterTheStartTLSAnswerAreRefused) {
    // There is no tls step, so the conversation starts in plain text. The extra line shares a
    // write with the OK: bytes received before the handshake must not be read later as if they had
    // come over TLS.
    ScriptedIMAPServer server(
        {"send * OK ready", "recv", "raw {tag} OK Begin TLS\\r\\n* injected\\r\\n", "wait"});
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.authenticate(server.account(MailSecurity::startTLS), kPassword); },
                "Unexpected data at the IMAP TLS boundary.");
    // The whole transcript is compared, not searched, which proves that no LOGIN, and so no
    // password, was sent after the boundary error.
    EXPECT_EQ(server.received(), "L1 STARTTLS\n");
}

TEST(IMAPScripted, StartTLSRefusedIsARejectedRequest) {
    // BAD is handled as a refusal in the same way as NO. The failure comes before any login, so
    // the message must not blame the user name or password.
    ScriptedIMAPServer server({"send * OK ready", "recv", "send {tag} BAD no TLS here", "wait"});
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.authenticate(server.account(MailSecurity::startTLS), kPassword); },
                "The IMAP server rejected the request. Check the folder name and server permissions.");
}

TEST(IMAPScripted, ACertificateForAnotherNameIsRefused) {
    // The second argument is the name in the server's certificate. The client is given the
    // matching CA and connects to localhost, so the name is the one thing that does not fit.
    ScriptedIMAPServer server({"tls", "send * OK ready", "wait"}, "DNS:mail.example.net");
    IMAPConnection connection("localhost", server.ca());
    expectError(
        [&] { connection.authenticate(server.account(), kPassword); },
        "The IMAP server\u2019s TLS certificate or handshake could not be verified. Check the hostname "
        "and certificate.");
}

// Each case has its own block, so its connection and then its server are destroyed before the next
// case starts. The tag is L2 in all of them, as IDLE is the first command after the login.
TEST(IMAPScripted, IdleRefusalsAndEndings) {
    {
        // An untagged line before the continuation counts as a refusal.
        ScriptedIMAPServer server(signedIn({"recv", "send * OK still here", "wait"}));
        IMAPConnection connection("localhost", server.ca());
        connection.authenticate(server.account(), kPassword);
        expectError([&] { connection.idle(5); }, "The IMAP server refused to wait for new mail.");
    }
    {
        // The second recv takes the DONE that the client sends after its 0.2 seconds. DONE has no
        // tag, so {tag} still names the IDLE command, and the NO behind it must be reported even
        // though the waiting itself went well.
        ScriptedIMAPServer server(signedIn({"recv", "send + idling", "recv", "send {tag} NO ended", "wait"}));
        IMAPConnection connection("localhost", server.ca());
        connection.setLimits(quickLimits());
        connection.authenticate(server.account(), kPassword);
        expectError([&] { connection.idle(0.2); }, "The IMAP server ended waiting for new mail.");
        EXPECT_EQ(server.received(), "L1 LOGIN \"test\" \"secret\"\nL2 IDLE\nDONE\n");
    }
    {
        // New mail ends the period at once; more arriving before the tagged OK counts too.
        ScriptedIMAPServer server(signedIn({"recv", "send + idling", "send * 3 EXISTS", "recv",
                                            "send * 4 EXISTS", "send {tag} OK done", "wait"}));
        IMAPConnection connection("localhost", server.ca());
        connection.authenticate(server.account(), kPassword);
        auto started = std::chrono::steady_clock::now();
        // The first EXISTS line has to end a wait of 30 seconds early, and the time check below
        // allows 5. The client still sends DONE and reads up to the tagged OK, which leaves the
        // connection ready for another command.
        EXPECT_TRUE(connection.idle(30));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    {
        // A quiet period ends without new mail.
        ScriptedIMAPServer server(
            signedIn({"recv", "send + idling", "send * 2 RECENT", "recv", "send {tag} OK done", "wait"}));
        IMAPConnection connection("localhost", server.ca());
        connection.setLimits(quickLimits());
        connection.authenticate(server.account(), kPassword);
        EXPECT_FALSE(connection.idle(0.3));
    }
}

TEST(IMAPScripted, ExamineWithoutValidityHasNoStableIdentity) {
    // UIDs identify messages only together with the mailbox's UIDVALIDITY, and it is part of the
    // stored message ids. Without it new and known messages could not be told apart, so the sync
    // must fail even though EXAMINE was answered with OK.
    ScriptedIMAPServer server(signedIn({"recv", "send * 3 EXISTS", "send {tag} OK done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.sync(server.account(), kPassword, {}); },
                "The IMAP server did not provide a stable mailbox identity.");
}

TEST(IMAPScripted, ClosedPortsAndPeerClosing) {
    MailAccount account;
    account.email = "test@example.com";
    account.imapHost = "127.0.0.1";
    // No server is started for this half of the test; the account is filled in by hand and points
    // at a port that nothing listens on. The failure comes before TLS, so the connection needs no
    // CA.
    account.imapPort = freePort();
    account.imapUser = "test";
    account.smtpHost = "localhost";
    account.smtpUser = "test";
    IMAPConnection refused("127.0.0.1");
    expectError([&] { refused.sync(account, kPassword, {}); },
                "Could not connect to the IMAP server. Check the hostname, port, and network.");

    // The server closes after reading the command and before answering it. A connection lost
    // midway has its own error, different from the one for a server that could not be reached.
    ScriptedIMAPServer server(signedIn({"recv", "close"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    expectError([&] { connection.command("NOOP"); },
                "The IMAP connection closed unexpectedly. Please try syncing again.");
}

TEST(IMAPScripted, CancelWakesAWaitingGreetingAndStaysCancelled) {
    // The mark step writes "-- greeting late" into the server's log, which is what the condition
    // below waits for. It comes after the tls step, so the cancel arrives while the client waits
    // for the greeting and not during the handshake.
    ScriptedIMAPServer server({"tls", "mark greeting late", "sleep 20", "send * OK late"});
    IMAPConnection connection("localhost", server.ca());
    expectStoppedByCancel(
        connection, [&] { connection.authenticate(server.account(), kPassword); },
        [&] { return server.received().find("-- greeting late") != std::string::npos; });
    // Cancelling is not undone when the interrupted call returns: a later check still throws.
    // Closing must also be allowed more than once, and after a cancel.
    EXPECT_TRUE(connection.isCancelled());
    EXPECT_THROW(connection.check(), Cancelled);
    connection.close();
    connection.close();
}

TEST(IMAPScripted, MarkSeenAndMoveSendAllUIDsInOneCommand) {
    // Flags can be changed only in a mailbox opened with SELECT; EXAMINE opens it read-only. The
    // script's UIDVALIDITY equals the "7" passed in, which makes the caller's UIDs valid for this
    // mailbox.
    ScriptedIMAPServer server(signedIn({"recv", "send * OK [UIDVALIDITY 7] ok", "send {tag} OK selected",
                                        "recv", "send {tag} OK stored", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    EXPECT_TRUE(connection.markSeen(server.account(), kPassword, "7", {4, 9, 12}));
    EXPECT_NE(server.received().find("L2 SELECT \"INBOX\"\nL3 UID STORE 4,9,12 +FLAGS.SILENT (\\Seen)"),
              std::string::npos)
        << server.received();

    // The order is L2 CAPABILITY to learn about MOVE, L3 LIST to find the target folder, L4 SELECT
    // and L5 UID MOVE. The folders carry no special-use flag, so the target has to be recognised
    // by its name.
    ScriptedIMAPServer mover(signedIn({"recv", "send * CAPABILITY IMAP4rev1 MOVE", "send {tag} OK caps",
                                       "recv", "send * LIST (\\HasNoChildren) \"/\" \"Deleted Items\"",
                                       "send * LIST (\\HasNoChildren) \"/\" INBOX", "send {tag} OK listed",
                                       "recv", "send * OK [UIDVALIDITY 7] ok", "send {tag} OK selected",
                                       "recv", "send {tag} OK moved", "wait"}));
    IMAPConnection moving("localhost", mover.ca());
    // The call returns the name of the folder it chose. That name contains a space, so it must be
    // quoted in the command.
    EXPECT_EQ(moving.move(mover.account(), kPassword, "7", {5, 6}, true), "Deleted Items");
    EXPECT_NE(
        mover.received().find("L3 LIST \"\" \"*\"\nL4 SELECT \"INBOX\"\nL5 UID MOVE 5,6 \"Deleted Items\""),
        std::string::npos)
        << mover.received();
}

// The inbox and then the Sent mailbox on one connection, while the Sent
// mailbox is not known yet: the search goes out right behind each EXAMINE, the
// folder list names Sent, and whatever fails about Sent only leaves it out.
// (A known Sent mailbox goes out in the first flight: tests below.)
TEST(IMAPScripted, TheSentMailboxSyncsOnTheSameConnectionAndItsFailuresOnlyLeaveItOut) {
    // Each EXAMINE comes with its SEARCH right behind it; the script answers them in turn.
    auto examined = [](const std::string& validity) {
        // The validity tells the mailboxes apart in the results: 7 for the inbox, 9 for Sent. The
        // SEARCH answer lists no UIDs, so no fetch follows and the next command is the first one
        // about Sent.
        return std::vector<std::string>{"recv",
                                        "send * OK [UIDVALIDITY " + validity + "] ok",
                                        "send {tag} OK examined",
                                        "recv",
                                        "send * SEARCH",
                                        "send {tag} OK searched"};
    };
    const std::vector<std::string> inbox = examined("7");
    // The field then holds the steps after the inbox's answers. The last three are the expected
    // results, where an empty received means that nothing more is looked up in the transcript.
    struct Case {
        const char* name;
        std::optional<std::string> known;
        std::vector<std::string> then;
        std::optional<std::string> sentMailbox;
        bool sentSynced;
        std::string received;
    };
    // The first case names its folder Outbox to show that the \Sent flag decides, not the name. A
    // listed folder keeps its name in the result even when syncing it fails. In the last case the
    // known Sent mailbox is the inbox itself, so it is not synced a second time and no LIST is
    // sent.
    const std::vector<Case> cases = {
        {"listed and synced", std::nullopt,
         plus({"recv", "send * LIST (\\Sent) \"/\" Outbox", "send {tag} OK listed"},
              plus(examined("9"), {"wait"})),
         "Outbox", true, "L4 LIST \"\" \"*\"\nL5 EXAMINE \"Outbox\"\nL6 UID SEARCH"},
        {"the folder list refused",
         std::nullopt,
         {"recv", "send {tag} NO not now", "wait"},
         std::nullopt,
         false,
         "L4 LIST \"\" \"*\""},
        {"the listed Sent mailbox refused", std::nullopt,
         plus({"recv", "send * LIST (\\Sent) \"/\" Sent", "send {tag} OK listed"},
              {"recv", "send {tag} NO no such mailbox", "wait"}),
         "Sent", false, "L5 EXAMINE \"Sent\""},
        {"the connection closing during the listed Sent", std::nullopt,
         plus({"recv", "send * LIST (\\Sent) \"/\" Sent", "send {tag} OK listed"}, {"recv", "close"}), "Sent",
         false, "L5 EXAMINE \"Sent\""},
        {"the synced mailbox itself", "INBOX", {"wait"}, "INBOX", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIMAPServer server(signedIn(plus(inbox, c.then)));
        IMAPConnection connection("localhost", server.ca());
        connection.setLimits(quickLimits());
        std::set<std::string> none;
        auto syncs =
            connection.syncWithSent(server.account(), kPassword, KnownMessageIDs::from(none), c.known);
        // The inbox's result has to be there in all five cases, including the one where the
        // connection closes while Sent is being opened.
        EXPECT_EQ(syncs.mailbox.uidValidity, "7");
        EXPECT_EQ(syncs.sentMailbox, c.sentMailbox);
        EXPECT_EQ(syncs.sent.has_value(), c.sentSynced);
        if (syncs.sent) {
            EXPECT_EQ(syncs.sent->uidValidity, "9");
        }
        std::string received = server.received();
        EXPECT_NE(received.find("L2 EXAMINE \"INBOX\"\nL3 UID SEARCH"), std::string::npos) << received;
        if (!c.received.empty()) {
            EXPECT_NE(received.find(c.received), std::string::npos) << received;
        }
    }
}

// A sync sends EXAMINE and its search right behind LOGIN: the script reads all
// three before it answers the login, which a client waiting for that answer
// would never get to. A refused login still names the login.
TEST(IMAPScripted, ASyncOpensItsFolderRightBehindTheLogin) {
    const std::vector<std::string> threeCommands = {"tls", "send * OK ready", "recv", "recv", "recv"};
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        std::optional<std::string> error;
    };
    // The answers spell out L1 to L3, because {tag} would stand for L3 once all three commands
    // have been read. In the refused case L2 and L3 fail as well, and those BAD answers must not
    // replace the error about the login.
    const std::vector<Case> cases = {
        {"signed in",
         {"send L1 OK Logged in", "send * OK [UIDVALIDITY 7] ok", "send L2 OK examined", "send * SEARCH",
          "send L3 OK searched", "wait"},
         std::nullopt},
        {"refused",
         {"send L1 NO [AUTHENTICATIONFAILED] no", "send L2 BAD not signed in", "send L3 BAD not signed in",
          "wait"},
         "The server rejected the login. Check the username and app password."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both entry points share the script. With "INBOX" given as the Sent mailbox there is
        // nothing to ask about Sent, so syncWithSent sends the same three commands as sync.
        for (bool withSent : {false, true}) {
            ScriptedIMAPServer server(plus(threeCommands, c.answers));
            IMAPConnection connection("localhost", server.ca());
            connection.setLimits(quickLimits());
            std::set<std::string> none;
            auto sync = [&] {
                if (withSent)
                    return connection
                        .syncWithSent(server.account(), kPassword, KnownMessageIDs::from(none), "INBOX")
                        .mailbox;
                return connection.sync(server.account(), kPassword, none);
            };
            if (c.error) {
                expectError(sync, *c.error);
            } else {
                EXPECT_EQ(sync().uidValidity, "7");
            }
            EXPECT_NE(
                server.received().find("L1 LOGIN \"test\" \"secret\"\nL2 EXAMINE \"INBOX\"\nL3 UID SEARCH"),
                std::string::npos)
                << server.received();
        }
    }
}

namespace {

// A scripted answer to the UID FETCH just received: a small message with
// this subject as UID `uid`, then the command's completion.
std::string knownSentFetched(int uid, const std::string& subject) {
    // The subject also forms the Message-ID, so different subjects give different messages. The
    // literal's size is taken from this string before it is escaped: for "Two" it is 14 + 31 + 2 +
    // 8 = 55 bytes.
    const std::string data =
        "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\nHello.\r\n";
    // A raw step writes its line ends as backslash sequences, so the message's real CR and LF
    // characters are turned into those. Counting the escaped text would announce too many bytes,
    // and the client would read past the message.
    std::string escaped;
    for (char c : data)
        escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return "raw * 1 FETCH (UID " + std::to_string(uid) + " BODY[]<0> {" + std::to_string(data.size()) +
           "}\\r\\n" + escaped + ")\\r\\n{tag} OK fetched\\r\\n";
}

// The answers to EXAMINE and UID SEARCH of a folder, tagged `examineTag` and the tag after it.
std::vector<std::string> knownSentExamined(int examineTag, const std::string& validity,
                                           const std::string& uids) {
    // The tags are given as numbers because the flight's commands are all read before the first
    // answer. For example, (2, "9", "3 4") answers EXAMINE as L2 and sends "* SEARCH 3 4" before
    // completing L3; empty uids leave a bare "* SEARCH".
    return {"send * OK [UIDVALIDITY " + validity + "] ok",
            "send L" + std::to_string(examineTag) + " OK examined",
            "send * SEARCH" + (uids.empty() ? "" : " " + uids),
            "send L" + std::to_string(examineTag + 1) + " OK searched"};
}

// A greeting, then the five commands of the first flight read before any of
// them is answered (a client waiting for the login's answer never sends the
// rest), then the login accepted.
std::vector<std::string> knownSentFlight(std::vector<std::string> sent, std::vector<std::string> inbox,
                                         const std::vector<std::string>& then) {
    // The five recv steps take LOGIN as L1, EXAMINE and UID SEARCH for Sent as L2 and L3, and the
    // same pair for the inbox as L4 and L5. The answers are added in that order, Sent before the
    // inbox.
    std::vector<std::string> steps = {"tls",  "send * OK ready",     "recv", "recv", "recv", "recv",
                                      "recv", "send L1 OK Logged in"};
    steps = plus(plus(plus(steps, sent), inbox), then);
    return steps;
}

// A second connection that syncs the inbox alone: UIDs 1 and 2, of which 2 is fetched.
std::vector<std::string> knownSentInboxAgain() {
    // The accept step leaves the first connection and takes the next one, which the log records as
    // "-- next connection". Tags go on from the first connection, so this login is L6. The
    // commands are answered one at a time, so {tag} can be used.
    return {"accept",
            "tls",
            "send * OK ready",
            "recv",
            "send {tag} OK Logged in",
            "recv",
            "send * OK [UIDVALIDITY 7] ok",
            "send {tag} OK examined",
            "recv",
            "send * SEARCH 1 2",
            "send {tag} OK searched",
            "recv",
            knownSentFetched(2, "Two"),
            "wait"};
}

std::vector<std::string> knownSentSubjects(const MailSyncResult& result) {
    std::vector<std::string> subjects;
    for (const auto& message : result.messages)
        subjects.push_back(message.subject);
    return subjects;
}

} // namespace

// A Sent mailbox known from an earlier sync is examined and searched in the
// first flight, ahead of the inbox: an up-to-date sync needs no round trip
// after it, the inbox's new messages are fetched at once, and Sent's after
// examining it again. Whatever fails about Sent only leaves it out, also when
// its answers break off (the inbox is then synced on a new connection).
TEST(IMAPScripted, AKnownSentMailboxIsAskedAboutInTheFirstFlight) {
    using Steps = std::vector<std::string>;
    using Progress = std::vector<MailProgress>;
    // The line end is included because the log puts one after each command, and most cases compare
    // the rest of the log exactly.
    const std::string fetch = " (BODY.PEEK[]<0.524288>)\n";
    struct Case {
        const char* name;
        Steps steps;
        // Stored ids, as mailbox/validity/UID.
        std::vector<std::string> known;
        std::vector<std::string> inboxNew;
        // No value means that Sent was left out of the result; an empty list means that it was
        // synced and had nothing new.
        std::optional<std::vector<std::string>> sentNew;
        // These are the ids that Sent's search found, known and new alike: with UID 3 stored and 4
        // new, both are expected.
        std::set<std::string> sentMatching;
        // What the server received after the first flight.
        std::string after;
        // The steps reported after signing in (none: not checked).
        Progress progress;
        // Shortened only for the case where Sent's answer comes too late: the client allows 1.5
        // seconds while the server sleeps for 3.
        std::chrono::milliseconds commandLimit{5000};
    };
    const auto open = MailProgress::openingFolder();
    const auto search = MailProgress::searching();
    const auto importing = [](std::int64_t done, std::int64_t total) {
        return MailProgress::importing(done, total);
    };
    // The tags follow from the order of the flight, so moving Sent behind the inbox would mean
    // swapping 2 and 4 here. With UID 3 stored, "3 4" makes 4 the new message.
    const Steps sentUpToDate = knownSentExamined(2, "9", "3");
    const Steps sentWithNew = knownSentExamined(2, "9", "3 4");
    const Steps inboxUpToDate = knownSentExamined(4, "7", "1");
    const Steps inboxWithNew = knownSentExamined(4, "7", "1 2");
    // Known ids are subtracted from what the search found: INBOX/7/1 stored and "1 2" found leaves
    // UID 2 to fetch. importing(0, 0) stands for a mailbox with nothing new. Where Sent changes to
    // validity 10 before its fetch, UID 4 may name another message, so the fetched one is dropped
    // and the progress stays at 0 of 1.
    const std::vector<Case> cases = {
        {"up to date",
         knownSentFlight(sentUpToDate, knownSentExamined(4, "7", "1 2"), {"wait"}),
         {"INBOX/7/1", "INBOX/7/2", "Sent/9/3"},
         {},
         std::vector<std::string>{},
         {"Sent/9/3"},
         "",
         {open, search, importing(0, 0), importing(0, 0)}},
        {"new in the inbox",
         knownSentFlight(sentUpToDate, inboxWithNew, {"recv", knownSentFetched(2, "Two"), "wait"}),
         {"INBOX/7/1", "Sent/9/3"},
         {"Two"},
         std::vector<std::string>{},
         {"Sent/9/3"},
         "L6 UID FETCH 2" + fetch,
         {open, search, importing(0, 1), importing(1, 1), importing(0, 0)}},
        {"new in Sent",
         knownSentFlight(sentWithNew, inboxUpToDate,
                         {"recv", "recv", "send * OK [UIDVALIDITY 9] ok", "send L6 OK examined",
                          knownSentFetched(4, "Four"), "wait"}),
         {"INBOX/7/1", "Sent/9/3"},
         {},
         std::vector<std::string>{"Four"},
         {"Sent/9/3", "Sent/9/4"},
         "L6 EXAMINE \"Sent\"\nL7 UID FETCH 4" + fetch,
         {open, search, importing(0, 0), open, importing(0, 1), importing(1, 1)}},
        {"new in both",
         knownSentFlight(sentWithNew, inboxWithNew,
                         {"recv", knownSentFetched(2, "Two"), "recv", "recv", "send * OK [UIDVALIDITY 9] ok",
                          "send L7 OK examined", knownSentFetched(4, "Four"), "wait"}),
         {"INBOX/7/1", "Sent/9/3"},
         {"Two"},
         std::vector<std::string>{"Four"},
         {"Sent/9/3", "Sent/9/4"},
         "L6 UID FETCH 2" + fetch + "L7 EXAMINE \"Sent\"\nL8 UID FETCH 4" + fetch,
         {open, search, importing(0, 1), importing(1, 1), open, importing(0, 1), importing(1, 1)}},
        {"Sent gone or renamed",
         knownSentFlight({"send L2 NO [NONEXISTENT] no such mailbox", "send L3 BAD no mailbox selected"},
                         inboxWithNew, {"recv", knownSentFetched(2, "Two"), "wait"}),
         {"INBOX/7/1"},
         {"Two"},
         std::nullopt,
         {},
         "L6 UID FETCH 2" + fetch,
         {open, search, importing(0, 1), importing(1, 1)}},
        {"Sent without a UID validity",
         knownSentFlight({"send * 3 EXISTS", "send L2 OK examined", "send * SEARCH 3", "send L3 OK searched"},
                         inboxUpToDate, {"wait"}),
         {"INBOX/7/1"},
         {},
         std::nullopt,
         {},
         "",
         {open, search, importing(0, 0)}},
        {"Sent's search refused",
         knownSentFlight({"send * OK [UIDVALIDITY 9] ok", "send L2 OK examined", "send L3 NO search failed"},
                         inboxUpToDate, {"wait"}),
         {"INBOX/7/1"},
         {},
         std::nullopt,
         {},
         "",
         {open, search, importing(0, 0)}},
        {"Sent rebuilt before its fetches",
         knownSentFlight(sentWithNew, inboxUpToDate,
                         {"recv", "recv", "send * OK [UIDVALIDITY 10] ok", "send L6 OK examined",
                          knownSentFetched(4, "Four"), "wait"}),
         {"INBOX/7/1", "Sent/9/3"},
         {},
         std::nullopt,
         {},
         "L6 EXAMINE \"Sent\"\nL7 UID FETCH 4" + fetch,
         {open, search, importing(0, 0), open, importing(0, 1)}},
        {"Sent gone before its fetches",
         knownSentFlight(
             sentWithNew, inboxUpToDate,
             {"recv", "recv", "send L6 NO no such mailbox", "send L7 BAD no mailbox selected", "wait"}),
         {"INBOX/7/1", "Sent/9/3"},
         {},
         std::nullopt,
         {},
         "L6 EXAMINE \"Sent\"\nL7 UID FETCH 4" + fetch,
         {open, search, importing(0, 0), open, importing(0, 1)}},
        {"the connection closing during Sent's answers",
         knownSentFlight({}, {}, knownSentInboxAgain()),
         {"INBOX/7/1"},
         {"Two"},
         std::nullopt,
         {},
         "-- next connection\nL6 LOGIN \"test\" \"secret\"\nL7 EXAMINE \"INBOX\"\nL8 UID SEARCH",
         {}},
        {"Sent's answer over its byte budget",
         knownSentFlight({"lines 2 3999000", "lines 1 100000"}, {}, knownSentInboxAgain()),
         {"INBOX/7/1"},
         {"Two"},
         std::nullopt,
         {},
         "-- next connection\nL6 LOGIN \"test\" \"secret\"\nL7 EXAMINE \"INBOX\"\nL8 UID SEARCH",
         {}},
        {"Sent's answer too late",
         knownSentFlight({"sleep 3"}, {}, knownSentInboxAgain()),
         {"INBOX/7/1"},
         {"Two"},
         std::nullopt,
         {},
         "-- next connection\nL6 LOGIN \"test\" \"secret\"\nL7 EXAMINE \"INBOX\"\nL8 UID SEARCH",
         {},
         std::chrono::milliseconds(1500)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIMAPServer server(c.steps);
        // The steps and their lock are declared before the connection, so they outlive it and the
        // callback that refers to them. Callback and comparison both take the lock, which keeps
        // this correct if progress is reported from another thread.
        Progress steps;
        std::mutex stepsLock;
        IMAPConnection connection("localhost", server.ca(), [&](const MailProgress& step) {
            std::lock_guard guard(stepsLock);
            steps.push_back(step);
        });
        IMAPConnection::Limits limits = quickLimits();
        // This puts back the default that quickLimits shortens. In the late case the command limit
        // must be the one that runs out, not the time allowed for connecting.
        limits.connect = std::chrono::seconds(20);
        limits.command = c.commandLimit;
        connection.setLimits(limits);
        MailAccount account = server.account();
        // Stored ids begin with the account's id, which is known only once the server has made the
        // account. The same account object is passed to the sync, so the ids built here match the
        // ones it forms.
        const std::string prefix = account.id.string() + "/";
        std::set<std::string> known;
        for (const auto& id : c.known)
            known.insert(prefix + id);
        auto syncs = connection.syncWithSent(account, kPassword, KnownMessageIDs::from(known), "Sent");

        EXPECT_EQ(syncs.mailbox.uidValidity, "7");
        EXPECT_EQ(knownSentSubjects(syncs.mailbox), c.inboxNew);
        // The name comes back in each case, also where Sent failed, since it was handed in by the
        // caller.
        EXPECT_EQ(syncs.sentMailbox, "Sent");
        // This has to be an ASSERT: the block below reads *c.sentNew whenever a Sent result
        // exists, which would be invalid if the two disagreed.
        ASSERT_EQ(syncs.sent.has_value(), c.sentNew.has_value());
        if (syncs.sent) {
            EXPECT_EQ(syncs.sent->uidValidity, "9");
            EXPECT_EQ(knownSentSubjects(*syncs.sent), *c.sentNew);
            std::set<std::string> matching;
            for (const auto& id : c.sentMatching)
                matching.insert(prefix + id);
            EXPECT_EQ(syncs.sent->matchingIDs, matching);
            // Both mailboxes are read over one connection, so a mix-up would show in the ids.
            // rfind with position 0 can match only at the start, which makes it a prefix test.
            for (const auto& message : syncs.sent->messages)
                EXPECT_EQ(message.id.rfind(prefix + "Sent/9/", 0), 0u) << message.id;
        }
        for (const auto& message : syncs.mailbox.messages)
            EXPECT_EQ(message.id.rfind(prefix + "INBOX/7/", 0), 0u) << message.id;

        // The first flight, then exactly what followed it.
        std::string received = server.received();
        // Finds the end of the fifth logged line, where the first flight stops. Zero doubles as
        // "not started": the first search begins at 0 and each later one just behind the previous
        // line end. A log with fewer than five lines gives npos, which the ASSERT catches.
        std::size_t flightEnd = 0;
        for (int line = 0; line < 5 && flightEnd != std::string::npos; ++line)
            flightEnd = received.find('\n', flightEnd == 0 ? 0 : flightEnd + 1);
        ASSERT_NE(flightEnd, std::string::npos) << received;
        EXPECT_EQ(received.rfind("L1 LOGIN \"test\" \"secret\"\nL2 EXAMINE \"Sent\"\nL3 UID SEARCH", 0), 0u)
            << received;
        EXPECT_NE(received.find("\nL4 EXAMINE \"INBOX\"\nL5 UID SEARCH"), std::string::npos) << received;
        // When nothing followed the flight, the fifth line end is the log's last character and
        // substr returns an empty string. That is how the cases with an empty after prove that no
        // further command was sent.
        std::string after = received.substr(flightEnd + 1);
        // After a reconnect only the start is compared, because the fetch of UID 2 and its line
        // follow the search. In the other cases the rest must match to the last character, so one
        // extra command fails the test.
        if (c.after.starts_with("-- next connection")) {
            EXPECT_EQ(after.rfind(c.after, 0), 0u) << received;
        } else {
            EXPECT_EQ(after, c.after) << received;
        }

        if (!c.progress.empty()) {
            std::lock_guard guard(stepsLock);
            // What is reported before signing in is not compared. The ASSERT comes before signedIn
            // + 1, which would step past the end if that step had not been reported.
            auto signedIn = std::find(steps.begin(), steps.end(), MailProgress::signingIn());
            ASSERT_NE(signedIn, steps.end());
            EXPECT_EQ(Progress(signedIn + 1, steps.end()), c.progress);
        }
    }
}

// A stop while the server has not answered the first flight, or while Sent's
// answers are under way, stops the sync: it is not taken for Sent failing.
TEST(IMAPScripted, AStopEndsASyncWhoseSentMailboxIsKnown) {
    // In the first script the server reads and answers nothing; in the second the login is
    // accepted and the first line about Sent is out. In both, the mark tells the test that this
    // point is reached, and wait leaves the sync hanging there for the cancel.
    const std::vector<std::vector<std::string>> cases = {
        {"tls", "send * OK ready", "mark waiting", "wait"},
        {"tls", "send * OK ready", "recv", "recv", "recv", "recv", "recv", "send L1 OK Logged in",
         "send * 3 EXISTS", "mark waiting", "wait"},
    };
    for (const auto& steps : cases) {
        ScriptedIMAPServer server(steps);
        IMAPConnection connection("localhost", server.ca());
        connection.setLimits(quickLimits());
        std::set<std::string> none;
        expectStoppedByCancel(
            connection,
            [&] {
                connection.syncWithSent(server.account(), kPassword, KnownMessageIDs::from(none), "Sent");
            },
            [&] { return server.received().find("-- waiting") != std::string::npos; });
        // When Sent's answers break off, the inbox is synced again on a new connection. A stop
        // reaches the client at the same point but must not start that second attempt.
        EXPECT_EQ(server.received().find("-- next connection"), std::string::npos);
    }
}

// An inbox whose search depends on the server's capabilities keeps the sync
// that asks for them first: nothing goes out behind the login, and the known
// Sent mailbox follows the inbox.
TEST(IMAPScripted, AnInboxSearchThatAsksForCapabilitiesKeepsSentBehindTheInbox) {
    // The inbox takes L2 to L4 one at a time, since the search can be written only after the
    // capabilities are known. Sent's EXAMINE and search then go out together, so the script reads
    // both first and must spell out L5 and L6.
    ScriptedIMAPServer server(
        signedIn({"recv", "send * OK [UIDVALIDITY 7] ok", "send {tag} OK examined", "recv",
                  "send * CAPABILITY IMAP4rev1 X-GM-EXT-1", "send {tag} OK done", "recv", "send * SEARCH",
                  "send {tag} OK searched", "recv", "recv", "send * OK [UIDVALIDITY 9] ok",
                  "send L5 OK examined", "send * SEARCH", "send L6 OK searched", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.setLimits(quickLimits());
    MailAccount account = server.account();
    MailSyncFilter filter;
    // This filter is what makes the search depend on the server: leaving out promotions needs
    // Gmail's X-GM-EXT-1 extension, so the client asks for CAPABILITY first.
    filter.excludePromotions = true;
    account.setFilters(filter);
    std::set<std::string> none;
    auto syncs = connection.syncWithSent(account, kPassword, KnownMessageIDs::from(none), "Sent");
    EXPECT_EQ(syncs.mailbox.uidValidity, "7");
    // An ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(syncs.sent);
    EXPECT_EQ(syncs.sent->uidValidity, "9");
    std::string received = server.received();
    // The position 0 pins the order from the first byte of the log: had Sent been asked about
    // ahead of the inbox, L2 would name it. The match stops after UID SEARCH, so the search terms
    // are not checked here.
    EXPECT_EQ(
        received.rfind("L1 LOGIN \"test\" \"secret\"\nL2 EXAMINE \"INBOX\"\nL3 CAPABILITY\nL4 UID SEARCH", 0),
        0u)
        << received;
    EXPECT_NE(received.find("\nL5 EXAMINE \"Sent\"\nL6 UID SEARCH"), std::string::npos) << received;
}
