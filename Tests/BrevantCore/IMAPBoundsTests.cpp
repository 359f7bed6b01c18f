// What a hostile or broken server cannot make the IMAP client do: hold a read
// past its time limit by dripping bytes inside one TLS record, fill memory
// with one endless response, have bodies nobody asked for kept (or taken for
// the message asked for), or spend seconds of processor time on a long SEARCH.

#include "IMAPConnection.h"
#include "IMAPTestSupport.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <functional>

using namespace brevant;
using namespace brevant::testing;

namespace {

const std::string kPassword = "secret";
const std::string kTimedOut = "The IMAP server timed out. Check your connection and try again.";
const std::string kOversized = "The IMAP server returned an oversized response.";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPlainAllocator = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPlainAllocator = false;
#else
constexpr bool kPlainAllocator = true;
#endif
#else
constexpr bool kPlainAllocator = true;
#endif

IMAPConnection::Limits quickLimits() {
    IMAPConnection::Limits limits;
    limits.connect = std::chrono::milliseconds(1500);
    limits.command = std::chrono::milliseconds(2000);
    limits.socketTimeout = std::chrono::milliseconds(100);
    limits.idleGrace = std::chrono::milliseconds(1000);
    return limits;
}

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The steps that answer EXAMINE (validity 7).
std::vector<std::string> examined() {
    return {"recv", "send * OK [UIDVALIDITY 7] UIDs valid", "send {tag} OK [READ-ONLY] done"};
}

// The steps that answer EXAMINE and a UID SEARCH with `uids`.
std::vector<std::string> examinedAndFound(const std::string& uids) {
    return plus(examined(), {"recv", "send * SEARCH " + uids, "send {tag} OK search done"});
}

std::string smallMessage(const std::string& subject) {
    return "From: a@example.com\r\nSubject: " + subject + "\r\n\r\nBody.\r\n";
}

// A script step sending a FETCH response for `uid` with `message` as its literal.
std::string fetched(int uid, const std::string& message) {
    std::string escaped = text::replacingAll(text::replacingAll(message, "\r", "\\r"), "\n", "\\n");
    return "raw * " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[]<0> {" +
           std::to_string(message.size()) + "}\\r\\n" + escaped + ")\\r\\n";
}

// The bytes the allocator has handed out and not got back (heap and mapped).
std::size_t allocatedBytes() {
    struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

// Each row: a server that drips its answer one byte every 0.2 s, so that the
// bytes of one encrypted record take several seconds to arrive, while each
// byte comes well within the socket time-out (2 s, as in production); the
// call must end with the timed-out sentence within its limit, not once the
// record is whole.
TEST(IMAPBounds, ADrippingServerCannotHoldAReadPastItsLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::function<void(IMAPConnection&, const MailAccount&)> call;
        std::chrono::milliseconds limit;
    };
    std::vector<Case> cases = {
        {"the greeting, within the connect limit",
         {"tls", "drip 0.2 * OK a greeting that takes seconds to arrive", "wait"},
         [](IMAPConnection& c, const MailAccount& a) { c.authenticate(a, kPassword); },
         quickLimits().connect},
        {"a command's answer, within the command limit",
         signedIn({"recv", "drip 0.2 * 4 EXISTS and more words to drip", "send {tag} OK done", "wait"}),
         [](IMAPConnection& c, const MailAccount& a) {
             c.authenticate(a, kPassword);
             c.command("NOOP");
         },
         quickLimits().command},
        {"an IDLE period, within its end and grace",
         signedIn({"recv", "send + idling", "drip 0.2 * OK a line that drips past the period's end", "wait"}),
         [](IMAPConnection& c, const MailAccount& a) {
             c.authenticate(a, kPassword);
             c.idle(0.5);
         },
         std::chrono::milliseconds(500) + quickLimits().idleGrace},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIMAPServer server(c.steps);
        IMAPConnection connection("localhost", server.ca());
        auto limits = quickLimits();
        limits.socketTimeout = IMAPConnection::Limits().socketTimeout;
        connection.setLimits(limits);
        auto started = std::chrono::steady_clock::now();
        expectError([&] { c.call(connection, server.account()); }, kTimedOut);
        // The limit and some slack for a busy machine; a record of this drip
        // takes over six seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - started, c.limit + std::chrono::milliseconds(1500));
    }
}

// Each row: a response that stays within the line, literal and line-count
// limits but carries far more bytes than any answer should; it fails with the
// oversized-response sentence instead of being gathered into memory.
TEST(IMAPBounds, EveryResponseHasAByteBudget) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::function<void(IMAPConnection&, const MailAccount&)> call;
    };
    auto noop = [](IMAPConnection& c, const MailAccount& a) {
        c.authenticate(a, kPassword);
        c.command("NOOP");
    };
    std::vector<Case> cases = {
        {"endless literals of the largest size",
         signedIn(
             {"recv", "literals 20 524288 * {i} FETCH (UID {i} BODY[]<0>", "send {tag} OK done", "wait"}),
         noop},
        {"lines just short of the line limit",
         signedIn({"recv", "lines 3 3900000", "send {tag} OK done", "wait"}), noop},
        {"garbage after the greeting",
         {"tls", "send * OK ready", "recv", "lines 3 3900000", "send {tag} OK in", "wait"},
         [](IMAPConnection& c, const MailAccount& a) { c.authenticate(a, kPassword); }},
        {"a second whole message besides the one asked for",
         signedIn(plus(examined(), {"recv", "literals 2 10000000 * 1 FETCH (UID 9 BODY[]",
                                    "send {tag} OK done", "wait"})),
         [](IMAPConnection& c, const MailAccount& a) { c.fetch(a, kPassword, "7", 9); }},
        {"unrequested bodies in the answer to one import fetch",
         signedIn(plus(examinedAndFound("1"), {"recv", "literals 20 524288 * {i} FETCH (UID 1{i} BODY[]<0>",
                                               "send {tag} OK done", "wait"})),
         [](IMAPConnection& c, const MailAccount& a) { c.sync(a, kPassword, {}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIMAPServer server(c.steps);
        IMAPConnection connection("localhost", server.ca());
        expectError([&] { c.call(connection, server.account()); }, kOversized);
    }

    // The message data asked for is allowed besides the budget: a whole
    // message of 10 MB is fetched.
    ScriptedIMAPServer server(signedIn(plus(
        examined(), {"recv", "literals 1 10000000 * 1 FETCH (UID 9 BODY[]", "send {tag} OK done", "wait"})));
    IMAPConnection connection("localhost", server.ca());
    auto original = connection.fetch(server.account(), kPassword, "7", 9);
    ASSERT_TRUE(original);
    EXPECT_EQ(original->size(), 10'000'000u);
}

// A body sent for a UID that no command is waiting for is read past: it is
// neither kept nor taken for that UID's message when its own fetch comes.
TEST(IMAPBounds, BodiesNobodyAskedForAreDropped) {
    // One fetch at a time: UID 3 is asked first, and its answer carries a
    // body for UID 2 before UID 2 was asked for.
    ScriptedIMAPServer server(signedIn(
        plus(examinedAndFound("2 3"),
             {"recv", fetched(2, smallMessage("Not asked for")), fetched(3, smallMessage("Three")),
              "send {tag} OK done", "recv", fetched(2, smallMessage("Two")), "send {tag} OK done", "wait"})));
    IMAPConnection connection("localhost", server.ca());
    auto limits = connection.limits();
    limits.fetchWindow = 1;
    connection.setLimits(limits);
    auto result = connection.sync(server.account(), kPassword, {});
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0].subject, "Three");
    EXPECT_EQ(result.messages[1].subject, "Two");

    // Within the budget of each answer, 12 unrequested bodies of 512 KB come
    // with each of three fetches (18 MB in all); none of them stays in memory.
    std::vector<std::string> steps = examinedAndFound("1 2 3");
    for (int uid = 3; uid >= 1; --uid) {
        steps.push_back("recv");
        steps.push_back("literals 12 524288 * {i} FETCH (UID 10" + std::to_string(uid) + "{i} BODY[]<0>");
        steps.push_back(fetched(uid, smallMessage("Asked")));
        steps.push_back("send {tag} OK done");
    }
    steps.push_back("wait");
    ScriptedIMAPServer flooding(signedIn(steps));
    std::size_t before = 0, most = 0;
    IMAPConnection flooded("localhost", flooding.ca(), [&](const MailProgress& step) {
        if (step == MailProgress::importing(0, 3)) before = allocatedBytes();
        most = std::max(most, allocatedBytes());
    });
    auto limits1 = flooded.limits();
    limits1.fetchWindow = 1;
    flooded.setLimits(limits1);
    auto imported = flooded.sync(flooding.account(), kPassword, {});
    EXPECT_EQ(imported.messages.size(), 3u);
    if (kPlainAllocator) {
        EXPECT_LT(most - before, std::size_t(4) << 20);
    }
}

// A SEARCH answer of nearly 4 MB (573,000 UIDs) is read, turned into ids and
// synced in linear time: most of the processor time is making the ids of the
// result. The cost of the whole line is compared with the cost of a quarter of
// it in the same run (about 4 times as much when linear, 16 when quadratic), so
// a busy machine slows both sides alike.
namespace {

struct SearchLineRun {
    int count = 0;
    double seconds = 0;
};

SearchLineRun syncWithSearchLineOf(std::size_t bytes) {
    std::string uids;
    int count = 0;
    while (uids.size() < bytes)
        uids += (uids.empty() ? "" : " ") + std::to_string(++count);
    ScriptedIMAPServer server(
        signedIn(plus(examinedAndFound(uids),
                      {"recv", fetched(count, smallMessage("Newest")), "send {tag} OK done", "wait"})));
    IMAPConnection connection("localhost", server.ca());
    // What is bounded is the reader's processor time: a busy machine, or the
    // sanitizers, may stretch the command's wall time past the usual limit.
    IMAPConnection::Limits patient;
    patient.connect = std::chrono::minutes(2);
    patient.command = std::chrono::minutes(10);
    connection.setLimits(patient);
    MailAccount account = server.account();
    account.syncLimit = 1;
    double started = threadSeconds();
    auto result = connection.sync(account, kPassword, {});
    double spent = threadSeconds() - started;
    EXPECT_EQ(result.serverCount, count);
    EXPECT_EQ(result.matchingIDs.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(result.messages.size(), 1u);
    if (!result.messages.empty()) {
        EXPECT_EQ(result.messages[0].subject, "Newest");
    }
    return {count, spent};
}

} // namespace

TEST(IMAPBounds, ALongSearchLineCostsLinearTime) {
    SearchLineRun quarter = syncWithSearchLineOf(972'500);
    SearchLineRun whole = syncWithSearchLineOf(3'890'000);
    ASSERT_GT(whole.count, 3 * quarter.count);
    // Timer resolution on tiny runs: never divide by less than a millisecond.
    double ratio = whole.seconds / std::max(quarter.seconds, 0.001);
    EXPECT_LT(ratio, 9.0) << "whole line " << whole.seconds << " s, quarter " << quarter.seconds
                          << " s of processor time";
    EXPECT_LT(whole.seconds, kPlainAllocator ? 20.0 : 60.0) << "processor seconds";
}
