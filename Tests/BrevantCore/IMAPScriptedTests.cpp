// The IMAP client against a scripted server, for what a real server will not do.

#include "IMAPConnection.h"
#include "IMAPTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

const std::string kPassword = "secret";

IMAPConnection::Limits quickLimits() {
    IMAPConnection::Limits limits;
    limits.connect = std::chrono::milliseconds(1500);
    limits.command = std::chrono::milliseconds(5000);
    limits.socketTimeout = std::chrono::milliseconds(100);
    return limits;
}

// The steps that answer EXAMINE and a UID SEARCH that finds UID 1.
std::vector<std::string> examinedAndFound() {
    return {"recv",
            "send * 1 EXISTS",
            "send * OK [UIDVALIDITY 7] UIDs valid",
            "send {tag} OK [READ-ONLY] done",
            "recv",
            "send * SEARCH 1",
            "send {tag} OK search done"};
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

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
    EXPECT_EQ(connection.literalLimit(), 524'288);
}

TEST(IMAPScripted, ALateGreetingTimesOut) {
    ScriptedIMAPServer server({"tls", "sleep 4", "send * OK late"});
    IMAPConnection connection("localhost", server.ca());
    connection.setLimits(quickLimits());
    auto started = std::chrono::steady_clock::now();
    expectError([&] { connection.sync(server.account(), kPassword, {}); },
                "The IMAP server timed out. Check your connection and try again.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
}

TEST(IMAPScripted, GreetingsOtherThanOKAreRefused) {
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
    EXPECT_NE(lower.received().find("L1 LOGIN \"test\" \"secret\""), std::string::npos);
}

TEST(IMAPScripted, LoginArgumentsAreQuotedAndARefusalNamesTheLogin) {
    ScriptedIMAPServer server(
        {"tls", "send * OK ready", "recv", "send {tag} NO [AUTHENTICATIONFAILED] no", "wait"});
    MailAccount account = server.account();
    account.imapUser = "a\"b\\c";
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.authenticate(account, "p\"w\\"); },
                "The server rejected the login. Check the username and app password.");
    EXPECT_NE(server.received().find("L1 LOGIN \"a\\\"b\\\\c\" \"p\\\"w\\\\\""), std::string::npos)
        << server.received();
}

TEST(IMAPScripted, TaggedStatusIsMatchedWithItsSpaceAndInAnyCase) {
    ScriptedIMAPServer server(signedIn({"recv", "send {tag} OK noop", "recv", "send {tag}0 NO not this one",
                                        "send * 4 EXISTS", "send {tag} ok done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    connection.command("NOOP");
    auto response = connection.command("NOOP");
    EXPECT_EQ(response.text, "L30 NO not this one\r\n* 4 EXISTS");
    EXPECT_TRUE(response.literals.empty());
}

TEST(IMAPScripted, TwoResponsesInOneReadKeepTheSecondForTheNextCommand) {
    ScriptedIMAPServer server(
        signedIn({"recv", "raw * 1 EXISTS\\r\\nL2 OK a\\r\\n* 2 EXISTS\\r\\nL3 OK b\\r\\n", "recv", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    EXPECT_EQ(connection.command("NOOP").text, "* 1 EXISTS");
    EXPECT_GT(connection.bufferedBytes(), 0u);
    EXPECT_EQ(connection.command("NOOP").text, "* 2 EXISTS");
}

TEST(IMAPScripted, LiteralsUpToTheLimitAreRead) {
    ScriptedIMAPServer server(signedIn({"recv", "send * 1 FETCH (UID 9 BODY[]<0> {524288}", "fill 524288 x",
                                        "send  FLAGS ())", "send {tag} OK done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    auto response = connection.command("UID FETCH 9 (BODY.PEEK[]<0.524288>)");
    ASSERT_EQ(response.literals.size(), 1u);
    EXPECT_EQ(response.literals[0], std::string(524'288, 'x'));
    EXPECT_EQ(response.text, "* 1 FETCH (UID 9 BODY[]<0> {524288}\r\n FLAGS ())");
}

TEST(IMAPScripted, ASyncFailsWhenTheServerIgnoresThePartialRange) {
    ScriptedIMAPServer server(
        signedIn(plus(examinedAndFound(), {"recv", "send * 1 FETCH (UID 1 BODY[] {524289}", "fill 524289 x",
                                           "send )", "send {tag} OK done", "wait"})));
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.sync(server.account(), kPassword, {}); },
                "The IMAP server exceeded the message size limit.");
}

TEST(IMAPScripted, AFetchWithoutMessageDataIsSkippedButCounted) {
    ScriptedIMAPServer server(
        signedIn(plus(examinedAndFound(), {"recv", "send {tag} OK nothing there", "wait"})));
    std::vector<MailProgress> steps;
    IMAPConnection connection("localhost", server.ca(),
                              [&](const MailProgress& step) { steps.push_back(step); });
    auto result = connection.sync(server.account(), kPassword, {});
    EXPECT_TRUE(result.messages.empty());
    EXPECT_EQ(result.serverCount, 1);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[steps.size() - 2], MailProgress::importing(0, 1));
    EXPECT_EQ(steps.back(), MailProgress::importing(1, 1));
    EXPECT_NE(server.received().find("UID FETCH 1 (BODY.PEEK[]<0.524288>)"), std::string::npos);
}

TEST(IMAPScripted, AnOverLongLineFails) {
    ScriptedIMAPServer server(signedIn({"recv", "fill 4000000 a", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    expectError([&] { connection.command("NOOP"); }, "The IMAP server returned an oversized response.");
}

TEST(IMAPScripted, TooManyResponseLinesFail) {
    ScriptedIMAPServer server(signedIn({"recv", "repeat 9999 * OK fine", "send {tag} OK done", "recv",
                                        "repeat 10000 * OK too many", "send {tag} OK done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    EXPECT_NO_THROW(connection.command("NOOP"));
    expectError([&] { connection.command("NOOP"); }, "The IMAP server returned too many response lines.");
}

TEST(IMAPScripted, BytesAfterTheStartTLSAnswerAreRefused) {
    ScriptedIMAPServer server(
        {"send * OK ready", "recv", "raw {tag} OK Begin TLS\\r\\n* injected\\r\\n", "wait"});
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.authenticate(server.account(MailSecurity::startTLS), kPassword); },
                "Unexpected data at the IMAP TLS boundary.");
    EXPECT_EQ(server.received(), "L1 STARTTLS\n");
}

TEST(IMAPScripted, StartTLSRefusedIsARejectedRequest) {
    ScriptedIMAPServer server({"send * OK ready", "recv", "send {tag} BAD no TLS here", "wait"});
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.authenticate(server.account(MailSecurity::startTLS), kPassword); },
                "The IMAP server rejected the request. Check the folder name and server permissions.");
}

TEST(IMAPScripted, ACertificateForAnotherNameIsRefused) {
    ScriptedIMAPServer server({"tls", "send * OK ready", "wait"}, "DNS:mail.example.net");
    IMAPConnection connection("localhost", server.ca());
    expectError(
        [&] { connection.authenticate(server.account(), kPassword); },
        "The IMAP server\u2019s TLS certificate or handshake could not be verified. Check the hostname "
        "and certificate.");
}

TEST(IMAPScripted, IdleRefusalsAndEndings) {
    {
        // An untagged line before the continuation counts as a refusal.
        ScriptedIMAPServer server(signedIn({"recv", "send * OK still here", "wait"}));
        IMAPConnection connection("localhost", server.ca());
        connection.authenticate(server.account(), kPassword);
        expectError([&] { connection.idle(5); }, "The IMAP server refused to wait for new mail.");
    }
    {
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
    ScriptedIMAPServer server(signedIn({"recv", "send * 3 EXISTS", "send {tag} OK done", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    expectError([&] { connection.sync(server.account(), kPassword, {}); },
                "The IMAP server did not provide a stable mailbox identity.");
}

TEST(IMAPScripted, ClosedPortsAndPeerClosing) {
    MailAccount account;
    account.email = "test@example.com";
    account.imapHost = "127.0.0.1";
    account.imapPort = freePort();
    account.imapUser = "test";
    account.smtpHost = "localhost";
    account.smtpUser = "test";
    IMAPConnection refused("127.0.0.1");
    expectError([&] { refused.sync(account, kPassword, {}); },
                "Could not connect to the IMAP server. Check the hostname, port, and network.");

    ScriptedIMAPServer server(signedIn({"recv", "close"}));
    IMAPConnection connection("localhost", server.ca());
    connection.authenticate(server.account(), kPassword);
    expectError([&] { connection.command("NOOP"); },
                "The IMAP connection closed unexpectedly. Please try syncing again.");
}

TEST(IMAPScripted, CancelWakesAWaitingGreetingAndStaysCancelled) {
    ScriptedIMAPServer server({"tls", "sleep 20", "send * OK late"});
    IMAPConnection connection("localhost", server.ca());
    expectStoppedByCancel(connection, [&] { connection.authenticate(server.account(), kPassword); });
    EXPECT_TRUE(connection.isCancelled());
    EXPECT_THROW(connection.check(), Cancelled);
    connection.close();
    connection.close();
}

TEST(IMAPScripted, MarkSeenAndMoveSendAllUIDsInOneCommand) {
    ScriptedIMAPServer server(signedIn({"recv", "send * OK [UIDVALIDITY 7] ok", "send {tag} OK selected",
                                        "recv", "send {tag} OK stored", "wait"}));
    IMAPConnection connection("localhost", server.ca());
    EXPECT_TRUE(connection.markSeen(server.account(), kPassword, "7", {4, 9, 12}));
    EXPECT_NE(server.received().find("L2 SELECT \"INBOX\"\nL3 UID STORE 4,9,12 +FLAGS.SILENT (\\Seen)"),
              std::string::npos)
        << server.received();

    ScriptedIMAPServer mover(signedIn({"recv", "send * CAPABILITY IMAP4rev1 MOVE", "send {tag} OK caps",
                                       "recv", "send * LIST (\\HasNoChildren) \"/\" \"Deleted Items\"",
                                       "send * LIST (\\HasNoChildren) \"/\" INBOX", "send {tag} OK listed",
                                       "recv", "send * OK [UIDVALIDITY 7] ok", "send {tag} OK selected",
                                       "recv", "send {tag} OK moved", "wait"}));
    IMAPConnection moving("localhost", mover.ca());
    EXPECT_EQ(moving.move(mover.account(), kPassword, "7", {5, 6}, true), "Deleted Items");
    EXPECT_NE(
        mover.received().find("L3 LIST \"\" \"*\"\nL4 SELECT \"INBOX\"\nL5 UID MOVE 5,6 \"Deleted Items\""),
        std::string::npos)
        << mover.received();
}

// The inbox and then the Sent mailbox on one connection: the search goes out
// right behind each EXAMINE, the folder list is asked only when the Sent
// mailbox is not known, and whatever fails about Sent only leaves it out.
TEST(IMAPScripted, TheSentMailboxSyncsOnTheSameConnectionAndItsFailuresOnlyLeaveItOut) {
    // Each EXAMINE comes with its SEARCH right behind it; the script answers them in turn.
    auto examined = [](const std::string& validity) {
        return std::vector<std::string>{"recv",
                                        "send * OK [UIDVALIDITY " + validity + "] ok",
                                        "send {tag} OK examined",
                                        "recv",
                                        "send * SEARCH",
                                        "send {tag} OK searched"};
    };
    const std::vector<std::string> inbox = examined("7");
    struct Case {
        const char* name;
        std::optional<std::string> known;
        std::vector<std::string> then;
        std::optional<std::string> sentMailbox;
        bool sentSynced;
        std::string received;
    };
    const std::vector<Case> cases = {
        {"listed and synced", std::nullopt,
         plus({"recv", "send * LIST (\\Sent) \"/\" Outbox", "send {tag} OK listed"},
              plus(examined("9"), {"wait"})),
         "Outbox", true, "L4 LIST \"\" \"*\"\nL5 EXAMINE \"Outbox\"\nL6 UID SEARCH"},
        {"known, so not listed", "Sent", plus(examined("9"), {"wait"}), "Sent", true,
         "L4 EXAMINE \"Sent\"\nL5 UID SEARCH"},
        {"the folder list refused",
         std::nullopt,
         {"recv", "send {tag} NO not now", "wait"},
         std::nullopt,
         false,
         "L4 LIST \"\" \"*\""},
        {"the Sent mailbox refused",
         "Sent",
         {"recv", "send {tag} NO no such mailbox", "wait"},
         "Sent",
         false,
         "L4 EXAMINE \"Sent\""},
        {"the connection closing during Sent",
         "Sent",
         {"recv", "close"},
         "Sent",
         false,
         "L4 EXAMINE \"Sent\""},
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
