// The mail facade: how a stop settles each operation's outcome, the choice of UIDs from local ids,
// the calls that need no connection, and the dispatch of hosted accounts to the service.

#include "MailTransport.h"
#include "MailTransport/Worker.h"

#include "ChildProcesses.h"
#include "Outcome.h"
#include "Platform/Error.h"
#include "Platform/Text.h"
#include "ProcessRunner.h"
#include "VeltroPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace brevant;
using namespace brevant::testing;
using brevant::testing::VeltroPeer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One text serves both as the work's failure and as the expected outcome, so a row that expects it
// shows that the message came through unchanged.
const std::string kConnectionError = "The IMAP connection closed unexpectedly. Please try syncing again.";

// Work that waits until it is woken by a cancel (or released), like a read on a socket.
struct TransportGate {
    // Guards both flags. One condition variable carries both directions, work to stopper and
    // canceller to work, and each waiter rechecks its own flag.
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    // Stays set once woken. A cancel that runs before the work reaches the gate is therefore not
    // lost: the later wait() returns at once.
    bool woken = false;

    void wake() {
        std::lock_guard guard(lock);
        woken = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock guard(lock);
        // The flag is set while the lock is held, and the lock is released only by the wait below.
        // waitUntilStarted() therefore cannot return before the work is waiting or has been woken
        // already.
        started = true;
        changed.notify_all();
        changed.wait(guard, [&] { return woken; });
    }
    void waitUntilStarted() {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return started; });
    }
};

// The mailbox name contains a slash on purpose. Local ids have the form account
// id/mailbox/validity/UID, so code that split an id at the first slash after the account id would
// read "Work" as the validity.
MailAccount imapAccount() {
    MailAccount account;
    account.email = "me@x.example";
    account.imapHost = "127.0.0.1";
    account.imapUser = "me";
    account.smtpHost = "127.0.0.1";
    account.smtpUser = "me";
    account.mailbox = "Lists/Work";
    account.uidValidity = "77";
    return account;
}

MailMessage messageWithID(const std::string& id, std::int64_t uid = 1) {
    MailMessage message;
    message.id = id;
    message.uid = uid;
    return message;
}

} // namespace

// ---- The worker and the outcome table ----

TEST(MailTransportWorker, OutcomeOfEachOperationWithAndWithoutAStop) {
    // What the caller gets, by operation: without a stop the work's outcome; with a stop the
    // operation's rule. The work's value is "done"; its failure is a connection error.
    struct Row {
        // The two texts hold what the caller gets when the work returns, or throws, although a
        // stop was requested. Without a stop they are not consulted.
        MailOperation operation;
        std::string succeededAfterStop;
        std::string failedAfterStop;
    };
    // Three behaviours appear here. The first two operations lose even a finished result to a
    // stop, the next four keep a finished result and report only a failure as cancelled, and the
    // last keeps its own result or error.
    const Row rows[] = {
        {MailOperation::test, "(cancelled)", "(cancelled)"},
        {MailOperation::sync, "(cancelled)", "(cancelled)"},
        {MailOperation::watch, "done", "(cancelled)"},
        {MailOperation::markSeen, "done", "(cancelled)"},
        {MailOperation::move, "done", "(cancelled)"},
        {MailOperation::fetchOriginal, "done", "(cancelled)"},
        {MailOperation::sentMailbox, "done", kConnectionError},
    };
    // When the stop arrives: before the call, while the work is blocked (the cancel wakes it), or
    // while the work completes (it has done its job and is returning).
    enum class Stop { none, beforeTheCall, whileBlocked, whileCompleting };
    // Seven operations, four stop times and two results give 56 combinations.
    for (const auto& row : rows) {
        for (Stop when : {Stop::none, Stop::beforeTheCall, Stop::whileBlocked, Stop::whileCompleting}) {
            for (bool succeeds : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << "operation " << static_cast<int>(row.operation) << ", stop "
                             << static_cast<int>(when) << ", succeeds " << succeeds);
                // A stop request cannot be withdrawn and the gate stays woken, so both have to be
                // new for each combination.
                std::stop_source source;
                TransportGate gate;
                // Atomic because cancel may run on a different thread from the one that reads the
                // count at the end.
                std::atomic<int> cancels = 0;
                auto cancel = [&] {
                    ++cancels;
                    gate.wake();
                };
                // The token is already stopped when runOnWorker gets it. The work still blocks in
                // the gate, so the case can end only if cancel is also called for a stop that came
                // earlier.
                if (when == Stop::beforeTheCall) source.request_stop();
                // Stays without a thread except in the blocked case, which is why the join below
                // asks joinable() first.
                std::thread stopper;
                if (when == Stop::whileBlocked)
                    stopper = std::thread([&] {
                        // Without this wait the stop could come before the work has begun, and the
                        // case would merely repeat the one before the call.
                        gate.waitUntilStarted();
                        source.request_stop();
                    });
                std::string value;
                // outcomeOf reports a failure as text and a normal return as "(no failure)", so
                // the returned value has to be carried out separately.
                std::string outcome = outcomeOf([&] {
                    value = runOnWorker(stopRule(row.operation), source.get_token(), cancel,
                                        [&]() -> std::string {
                                            // Only the two cases whose stop comes from outside the
                                            // work may wait. In the others nobody would have woken
                                            // the gate, and the work would hang here.
                                            if (when == Stop::beforeTheCall || when == Stop::whileBlocked)
                                                gate.wait();
                                            // Requested by the work itself, so the stop is certain
                                            // to be in place before the work returns or throws.
                                            if (when == Stop::whileCompleting) source.request_stop();
                                            if (!succeeds) throw BrevantError(kConnectionError);
                                            return "done";
                                        });
                });
                // The stopper uses the gate and the source of this iteration, and destroying a
                // std::thread that is still joinable ends the program.
                if (stopper.joinable()) stopper.join();
                // Puts value and failure into one string to compare. A sentMailbox that succeeds
                // after a stop gives "(no failure)" first and then "done".
                if (outcome == "(no failure)") outcome = value;
                // For example, a failing markSeen stopped while blocked expects "(cancelled)",
                // while sentMailbox in the same case expects the connection error itself.
                const std::string expected = when == Stop::none ? (succeeds ? "done" : kConnectionError)
                                             : succeeds         ? row.succeededAfterStop
                                                                : row.failedAfterStop;
                EXPECT_EQ(outcome, expected);
                // The cancel is expected exactly once after a stop, for sentMailbox too: its rule
                // affects the outcome, not whether blocked work is woken.
                EXPECT_EQ(cancels.load(), when == Stop::none ? 0 : 1);
            }
        }
    }
}

// Calls settleOutcome directly with a future that is already fulfilled, so no thread timing is
// involved and only the rule, the stop flag and the result decide.
TEST(MailTransportWorker, AStopAfterTheWorkEndedStillCounts) {
    // The outcome is settled with the stop state at the moment the caller looks, so a stop that
    // arrives between the work's end and the settling is seen too.
    struct Row {
        StopRule rule;
        bool stopped;
        bool succeeded;
        std::string expected;
    };
    // With stopExplainsFailure and a stop, the value 7 is kept but "failed" becomes "(cancelled)";
    // without a stop "failed" stays. With asItIs the flag changes nothing.
    const Row rows[] = {
        {StopRule::stopWins, true, true, "(cancelled)"},
        {StopRule::stopWins, true, false, "(cancelled)"},
        {StopRule::stopWins, false, true, "7"},
        {StopRule::stopExplainsFailure, true, true, "7"},
        {StopRule::stopExplainsFailure, true, false, "(cancelled)"},
        {StopRule::stopExplainsFailure, false, false, "failed"},
        {StopRule::asItIs, true, true, "7"},
        {StopRule::asItIs, true, false, "failed"},
    };
    for (const auto& row : rows) {
        // A future gives up its result only once, so each row needs a promise of its own.
        std::promise<int> promise;
        auto future = promise.get_future();
        if (row.succeeded)
            promise.set_value(7);
        else
            promise.set_exception(std::make_exception_ptr(BrevantError("failed")));
        int value = 0;
        std::string outcome = outcomeOf([&] { value = settleOutcome(row.rule, row.stopped, future); });
        if (outcome == "(no failure)") outcome = std::to_string(value);
        EXPECT_EQ(outcome, row.expected) << static_cast<int>(row.rule) << row.stopped << row.succeeded;
    }
}

TEST(MailTransportWorker, AStopWakesBlockedWorkThatRunsOnAThreadOfItsOwn) {
    TransportGate gate;
    std::stop_source source;
    const auto caller = std::this_thread::get_id();
    // A default id stands for no thread. The check against it below shows that the work really
    // ran, which a mere difference from the caller would not.
    std::thread::id worker;
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
        // Once started, the work is blocked in the gate (it waits there as it says so).
        gate.waitUntilStarted();
        // Taken before the request, so the time spent in any stop callbacks counts towards the
        // limit below.
        stopped = std::chrono::steady_clock::now();
        source.request_stop();
    });
    EXPECT_EQ(outcomeOf([&] {
                  runOnWorker(
                      StopRule::stopWins, source.get_token(), [&] { gate.wake(); },
                      [&] {
                          worker = std::this_thread::get_id();
                          gate.wait();
                          // The woken work fails as a read on a closed connection would. The rule
                          // stopWins has to hide this error behind "(cancelled)".
                          throw BrevantError(kConnectionError);
                      });
              }),
              "(cancelled)");
    // Taken before the join, so that waiting for the stopper is not measured. The join must still
    // come before the comparison, because the stopper writes the start time.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_NE(worker, caller);
    EXPECT_NE(worker, std::thread::id());
    EXPECT_LT(ended - stopped, 2s);
}

// ---- Choosing UIDs from local ids ----

TEST(MailTransport, SelectingUIDsByTheExactPrefixOfTheCurrentMailbox) {
    MailAccount account = imapAccount(); // mailbox "Lists/Work", validity 77
    const std::string own = account.id.string();
    // The whole prefix, final slash included, has to match. That slash is what separates validity
    // 77 from 770.
    const std::string prefix = own + "/Lists/Work/77/";
    const std::vector<std::string> ids{
        prefix + "5",
        prefix + "5", // duplicates are kept
        prefix + "12",
        prefix + "x",                                    // not a number
        prefix,                                          // nothing after the prefix
        prefix + "1/2",                                  // not a number
        prefix + "0",                                    // no UID
        prefix + "4294967296",                           // too large for a UID
        prefix + "-3",                                   // signed
        prefix + "+7",                                   // signed
        prefix + " 8",                                   // blank
        prefix + "99999999999999999999999",              // beyond any integer
        own + "/Lists/Work/76/9",                        // an older validity
        own + "/Lists/77/9",                             // another mailbox
        own + "/Lists/Work/Sub/77/9",                    // a mailbox below this one
        own + "/Lists/Work/770/9",                       // a validity that merely begins the same
        text::asciiLowercased(own) + "/Lists/Work/77/9", // the id is compared exactly
        UUID::random().string() + "/Lists/Work/77/9",    // another account
        own + "/veltro/m1",
        "demo-1",
        prefix + "4294967295",
        prefix + "007",
    };
    // The order of the ids is kept and the duplicate 5 appears twice. 4294967295 is the largest
    // 32-bit value and passes, one more is dropped, and "007" is read as 7.
    EXPECT_EQ(MailTransport::selectUIDs(account, ids), (std::vector<std::int64_t>{5, 5, 12, 4294967295, 7}));

    // The same ids seen from the mailbox "Lists": only the one of that mailbox.
    account.mailbox = "Lists";
    // The prefix now ends in "/Lists/77/". Ids of "Lists/Work" have "Work" where 77 is expected,
    // so only the entry with UID 9 fits.
    EXPECT_EQ(MailTransport::selectUIDs(account, ids), (std::vector<std::int64_t>{9}));
    account.mailbox = "Lists/Work";
    // Without a validity no current prefix exists. The mailbox is restored first, so the empty
    // result comes from the missing validity alone.
    account.uidValidity.reset();
    EXPECT_TRUE(MailTransport::selectUIDs(account, ids).empty());
}

// Unlike selectUIDs, this reads the validity out of the id instead of comparing it with the
// account's. An empty result means that the id is not of this account and mailbox, or carries no
// validity.
TEST(MailTransport, TheValidityInAnOriginalsId) {
    const MailAccount account = imapAccount();
    const std::string own = account.id.string();
    // The UID may be missing, as in the third case, but the mailbox must match in full:
    // "Lists/5/1" gives nothing because the account's mailbox is "Lists/Work".
    const std::pair<std::string, std::string> cases[] = {
        {own + "/Lists/Work/77/5", "77"},
        {own + "/Lists/Work/12/5", "12"}, // an older validity is taken as it is
        {own + "/Lists/Work/77", "77"},
        {own + "/Lists/Work//5", ""},
        {own + "/Lists/Work/", ""},
        {own + "/Lists/Work", ""},
        {own + "/Sent/5/1", ""},
        {own + "/Lists/5/1", ""},
        {text::asciiLowercased(own) + "/Lists/Work/77/5", ""},
        {UUID::random().string() + "/Lists/Work/77/5", ""},
        {"demo-1", ""},
    };
    for (const auto& [id, validity] : cases)
        EXPECT_EQ(MailTransport::originalValidity(account, id), validity) << id;
}

// ---- Calls that need no connection ----

TEST(MailTransport, ImapCallsThatNeedNoConnection) {
    // Nothing listens on the account's port: any connection attempt would fail differently.
    MailTransport transport(ProcessRunner::shared());
    MailAccount account = imapAccount();
    account.imapPort = 1;
    account.uidValidity.reset();
    // Without a validity no UID can be chosen. Marking as seen reports this with false, while the
    // moves below raise an error.
    EXPECT_FALSE(transport.markSeen(account, "pw", {account.id.string() + "/Lists/Work/77/5"}));
    EXPECT_EQ(
        outcomeOf([&] { transport.moveToTrash(account, "pw", {account.id.string() + "/Lists/Work/77/5"}); }),
        "Sync this account first.");
    // The list is empty here, so the missing validity is reported even when there is nothing to
    // move.
    EXPECT_EQ(outcomeOf([&] { transport.moveToJunk(account, "pw", {}); }), "Sync this account first.");

    // With the validity set again, the refusals below depend on the id. For each of these ids
    // originalValidity gives an empty string: a foreign id, another mailbox, an empty validity and
    // nothing after the mailbox.
    account.uidValidity = "77";
    for (const std::string& id :
         {std::string("demo-1"), account.id.string() + "/Sent/5/1", account.id.string() + "/Lists/Work//1",
          account.id.string() + "/Lists/Work/"}) {
        EXPECT_EQ(outcomeOf([&] { transport.fetchOriginal(account, "pw", messageWithID(id)); }),
                  "This email is from a folder Brevant no longer syncs.")
            << id;
    }
}

TEST(MailTransport, DefaultsAreTheAppsOwn) {
    MailTransport transport(ProcessRunner::shared());
    // Compares addresses: the facade has to refer to the shared runner itself, not to another one
    // like it.
    EXPECT_EQ(transport.runner, &ProcessRunner::shared());
    EXPECT_FALSE(transport.certificate);
    EXPECT_EQ(transport.veltro.base, VeltroMail::origin());
    EXPECT_EQ(transport.veltro.session.requestTimeout, std::chrono::seconds(60));
    EXPECT_FALSE(transport.prepareConnection);
    EXPECT_EQ(MailTransport(ProcessRunner::shared(), "/tmp/ca.pem").certificate, "/tmp/ca.pem");
    // The readers of LIST responses are reachable through the facade.
    EXPECT_EQ(MailTransport::sentMailbox(R"(* LIST (\HasNoChildren \Sent) "/" "Gesendet")"), "Gesendet");
}

// ---- Hosted accounts ----

namespace {

// Gives each test a peer that plays the service and an account set up for it. GoogleTest builds a
// new fixture for each test, so scenarios and request logs do not carry over.
class MailTransportHosted : public ::testing::Test {
protected:
    void SetUp() override {
        peer = std::make_unique<VeltroPeer>();
        account.provider = MailProvider::veltro;
        account.name = "Veltro";
        account.email = "me@x.example";
        // Must equal the address_id used in the scenarios below, or the account would not be found
        // among the service's addresses.
        account.remoteAddressID = "a1";
        account.mailbox = "veltro";
        // IMAP settings that must never be used.
        account.imapHost = "127.0.0.1";
        account.imapPort = 1;
    }

    // Replaces the default client, which points at the real origin, with the peer's. The peer
    // belongs to the fixture and outlives the transports that the tests hold as locals.
    MailTransport transport() const {
        MailTransport t(ProcessRunner::shared());
        t.veltro = peer->client();
        return t;
    }

    // Keeps the order of the peer's log, so back() on the result is the latest matching request.
    std::vector<json> requestsTo(const std::string& prefix) const {
        std::vector<json> out;
        for (auto& request : peer->requests())
            if (text::startsWith(request["path"].get<std::string>(), prefix)) out.push_back(request);
        return out;
    }

    std::unique_ptr<VeltroPeer> peer;
    MailAccount account;
};

} // namespace

TEST_F(MailTransportHosted, EveryOperationGoesToTheService) {
    // One address that matches the account and two messages. Message m1 is later passed to sync as
    // already known.
    peer->writeScenario(json{{"addresses", json::array({{{"address_id", "a1"}, {"email", "me@x.example"}}})},
                             {"messages", json::array({{{"message_id", "m1"}, {"address_id", "a1"}},
                                                       {{"message_id", "m2"}, {"address_id", "a1"}}})}});
    const auto t = transport();
    std::vector<MailProgress> steps;
    t.test(account, "tok-1", [&](const MailProgress& p) { steps.push_back(p); });
    EXPECT_EQ(steps, std::vector<MailProgress>{MailProgress::signingIn()});
    ASSERT_EQ(peer->requests().size(), 1u);
    EXPECT_EQ(peer->requests()[0]["path"], "/api/brevant/v1/addresses");

    const std::string own = account.id.string() + "/veltro/";
    steps.clear();
    // Only the unknown m2 comes back as a message, while matchingIDs names both, so a known
    // message still counts as present on the service.
    auto result = t.sync(account, "tok-1", {own + "m1"}, [&](const MailProgress& p) { steps.push_back(p); });
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].id, own + "m2");
    EXPECT_EQ(result.uidValidity, "veltro");
    EXPECT_EQ(result.matchingIDs, (std::set<std::string>{own + "m1", own + "m2"}));
    EXPECT_FALSE(steps.empty());

    // Empties the log so that the three calls below are found at positions 0 to 2.
    peer->clearLog();
    // The foreign id "demo-1" is dropped without an error. The body checked below names only "m1",
    // with the local prefix removed.
    EXPECT_TRUE(t.markSeen(account, "tok-1", {own + "m1", "demo-1"}));
    EXPECT_EQ(t.moveToJunk(account, "tok-1", {own + "m1"}), "Spam in Veltro");
    EXPECT_EQ(t.moveToTrash(account, "tok-1", {own + "m2"}), "Trash in Veltro");
    auto log = peer->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["path"], "/api/brevant/v1/messages/read");
    // Parsed before comparing, so the order of keys and the spacing in the body do not matter.
    EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), (json{{"message_ids", json::array({"m1"})}}));
    EXPECT_EQ(log[1]["path"], "/api/brevant/v1/messages/spam");
    EXPECT_EQ(json::parse(log[1]["body"].get<std::string>()),
              (json{{"message_ids", json::array({"m1"})}, {"spam", true}}));
    EXPECT_EQ(log[2]["path"], "/api/brevant/v1/messages/trash");

    // The UID is 0 here, because a hosted message is found by the last part of its id.
    EXPECT_TRUE(text::contains(t.fetchOriginal(account, "tok-1", messageWithID(own + "m2", 0)), "m2"));
    EXPECT_EQ(requestsTo("/api/brevant/v1/messages/m2/raw").back()["query"], "max_bytes=25000000");
    peer->clearLog();
    // A foreign id is refused here, not skipped as in markSeen, and the empty log checked below
    // shows that this happens without a request.
    EXPECT_EQ(outcomeOf([&] { t.fetchOriginal(account, "tok-1", messageWithID("demo-1")); }),
              "This message isn\u2019t from this Veltro mailbox.");
    // The hosted service has no Sent mailbox to find: nothing is asked.
    EXPECT_EQ(t.sentMailbox(account, "tok-1"), std::nullopt);
    EXPECT_TRUE(peer->requests().empty());

    // The account still holds "a1", but the service now lists no address, so the same test call
    // that passed above has to fail.
    peer->writeScenario(json{{"addresses", json::array()}});
    EXPECT_EQ(outcomeOf([&] { t.test(account, "tok-1", nullptr); }),
              "This Veltro mailbox is no longer available. Reconnect Veltro.");
}

TEST_F(MailTransportHosted, SendingChecksTheAccountFirst) {
    const auto t = transport();
    t.send(account, "tok-1", "you@x.example", "Hello", "Plain text");
    auto sends = requestsTo("/api/brevant/v1/send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(json::parse(sends[0]["body"].get<std::string>()), (json{{"address_id", "a1"},
                                                                      {"to", "you@x.example"},
                                                                      {"subject", "Hello"},
                                                                      {"body_text", "Plain text"}}));

    // An account without a chosen address, or with an invalid one, is refused before any request.
    peer->clearLog();
    // The changes are made on copies, so each refusal has a single cause and the fixture's account
    // stays valid for the recipient case.
    MailAccount noAddress = account;
    noAddress.remoteAddressID.reset();
    EXPECT_EQ(outcomeOf([&] { t.send(noAddress, "tok-1", "you@x.example", "S", "B"); }),
              "Reconnect Veltro to choose a mailbox.");
    MailAccount badAddress = account;
    badAddress.email = "me";
    EXPECT_EQ(outcomeOf([&] { t.send(badAddress, "tok-1", "you@x.example", "S", "B"); }),
              "Enter a valid email address.");
    // A display name with the address in angle brackets is refused; the recipient has to be the
    // bare address.
    EXPECT_EQ(outcomeOf([&] { t.send(account, "tok-1", "You <you@x.example>", "S", "B"); }),
              "Enter one valid recipient, a single-line subject, and a message.");
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(MailTransportHosted, WatchPassesChangesOnAndEndsWithAStop) {
    // The peer greets, waits for one message from the client and then confirms the subscription.
    // The script contains no event about new mail, yet one change is expected.
    peer->writeScenario(json{{"push",
                              {{"script", json::array({{{"send", {{"type", "welcome"}}}},
                                                       {{"expect", 1}},
                                                       {{"send", {{"type", "confirm_subscription"}}}}})}}}});
    const auto t = transport();
    std::stop_source source;
    int changed = 0;
    EXPECT_EQ(outcomeOf([&] {
                  t.watch(
                      account, "tok-1",
                      [&] {
                          ++changed;
                          // The stop comes from inside the callback, while watch is still running.
                          // The expected outcome is "(cancelled)", not a normal return.
                          source.request_stop();
                      },
                      source.get_token());
              }),
              "(cancelled)");
    EXPECT_EQ(changed, 1);
}

TEST_F(MailTransportHosted, AStopEndsAHostedCallAsCancelled) {
    // The delay holds back both replies, so the stop arrives while the call is still waiting for
    // its answer.
    peer->writeScenario(
        json{{"delay", {{"/api/brevant/v1/messages/read", 30}, {"/api/brevant/v1/messages/m1/raw", 30}}},
             {"messages", json::array({{{"message_id", "m1"}, {"address_id", "a1"}}})}});
    const auto t = transport();
    const std::string own = account.id.string() + "/veltro/";
    // The functions refer to the transport and the id prefix by reference, so both must stay in
    // scope until the loop ends.
    const std::vector<std::pair<std::string, std::function<void(std::stop_token)>>> calls = {
        {"/api/brevant/v1/messages/read",
         [&](std::stop_token stop) { t.markSeen(account, "tok-1", {own + "m1"}, stop); }},
        {"/api/brevant/v1/messages/m1/raw",
         [&](std::stop_token stop) {
             t.fetchOriginal(account, "tok-1", messageWithID(own + "m1", 0), stop);
         }},
    };
    for (const auto& entry : calls) {
        const std::string& path = entry.first;
        // Without this, a request logged by the previous call could be taken for the one being
        // waited for.
        peer->clearLog();
        std::stop_source source;
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            // Stopped once the service holds the slow request.
            EXPECT_TRUE(eventually([&] {
                for (const auto& request : peer->requests())
                    if (request.value("path", "").starts_with(path)) return true;
                return false;
            })) << path;
            // Reached even if the request was not seen, because EXPECT_TRUE does not leave the
            // function as an ASSERT would. The call below is therefore stopped in that case too.
            stopped = std::chrono::steady_clock::now();
            source.request_stop();
        });
        EXPECT_EQ(outcomeOf([&] { entry.second(source.get_token()); }), "(cancelled)") << path;
        // Taken before the join, so the limit covers only the time from the stop to the return of
        // the call.
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        EXPECT_LT(ended - stopped, 3s) << path;
    }
}
