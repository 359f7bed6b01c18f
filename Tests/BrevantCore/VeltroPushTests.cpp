/*
 * Runs Veltro's new-mail watch against a scripted local WebSocket peer and checks what it reports,
 * how it ends and what it sends. A typical test writes a scenario for the peer, blocks in the
 * watch helper until the connection ends, then compares the returned error text, change count and
 * duration with the peer's log of the client's side. Frame decoding is tested apart from this, as
 * a plain table without a connection. The parameterised tests run once over TLS and once over
 * plain HTTP, each with its own peer and with short silence limits.
 */
#include "VeltroMail.h"

#include "ChildProcesses.h"
#include "Platform/Error.h"
#include "Platform/Text.h"
#include "VeltroPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace brevant;
using brevant::testing::VeltroPeer;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A disconnect frame and a rejected subscription must both end in this same text.
const std::string kStopped =
    "Veltro stopped sending new-mail updates. Reconnect the account in Settings if this continues.";

// The error stays empty when the watch returns without throwing, and a cancelled watch is marked
// "(cancelled)".
struct Outcome {
    std::string error;
    int changed = 0;
    std::chrono::milliseconds took{};
};

// Blocks the calling thread until the watch ends. The callback gets the running count, starting at
// 1, because the counter is raised before the call.
Outcome watch(const VeltroMail& mail, std::stop_token stop = {}, std::function<void(int)> onChanged = nullptr) {
    Outcome out;
    auto started = std::chrono::steady_clock::now();
    try {
        mail.watch(MailAccount(), "tok-1",
                   [&] {
                       ++out.changed;
                       if (onChanged) onChanged(out.changed);
                   },
                   stop);
    } catch (const BrevantError& e) {
        out.error = e.what();
    } catch (const Cancelled&) {
        out.error = "(cancelled)";
    }
    // Taken after the catch blocks, so failed and cancelled runs are timed too.
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return out;
}

// Waits (generously) until the stand-in logged the client's close, and returns its code.
std::optional<int> closeCode(const VeltroPeer& peer) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Closed entries without a numeric code are passed over. The log is searched from its
        // start, so an earlier connection's code would win unless the log is cleared in between.
        for (auto& entry : peer.log())
            if (entry.value("ws", "") == "closed" && entry["code"].is_number()) return entry["code"].get<int>();
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// Does not wait: it is reliable only once the script's "expect" step or the close has shown that
// the frame arrived.
std::vector<std::string> received(const VeltroPeer& peer) {
    std::vector<std::string> out;
    for (auto& entry : peer.log())
        if (entry.value("ws", "") == "received") out.push_back(entry["data"]);
    return out;
}

// The one frame expected between the two sends is the subscribe command, which the client sends in
// answer to the welcome. The confirmation itself counts as a change, so a watch that runs this
// script reports at least 1.
json welcomeAndConfirm() {
    return json::array({{{"send", {{"type", "welcome"}}}},
                        {{"expect", 1}},
                        {{"send", {{"type", "confirm_subscription"}, {"identifier", "x"}}}}});
}

} // namespace

TEST(VeltroPushFrames, WhatEachFrameDoes) {
    using veltro::FrameAction;
    struct Case {
        const char* frame;
        FrameAction action;
    };
    // A known top-level type decides first, so a ping stays ignored even when it carries new_mail.
    // Otherwise message.type decides, even if the top-level type is unknown or a number. Type
    // names are case-sensitive, and trailing text makes the whole frame invalid.
    const Case cases[] = {
        {R"({"type":"welcome"})", FrameAction::subscribe},
        {R"({"type":"confirm_subscription","identifier":"{}"})", FrameAction::changed},
        {R"({"type":"reject_subscription"})", FrameAction::stopped},
        {R"({"type":"disconnect","reason":"unauthorized"})", FrameAction::stopped},
        {R"({"type":"ping","message":1})", FrameAction::ignore},
        {R"({"type":"ping","message":{"type":"new_mail"}})", FrameAction::ignore},
        {R"({"identifier":"x","message":{"type":"new_mail","id":3}})", FrameAction::changed},
        {R"({"type":"other","message":{"type":"new_mail"}})", FrameAction::changed},
        {R"({"type":5,"message":{"type":"new_mail"}})", FrameAction::changed},
        {R"({"message":{"type":"other"}})", FrameAction::ignore},
        {R"({"message":"new_mail"})", FrameAction::ignore},
        {R"({"type":"WELCOME"})", FrameAction::ignore},
        {"{}", FrameAction::ignore},
        {"[]", FrameAction::ignore},
        {"[{\"type\":\"welcome\"}]", FrameAction::ignore},
        {"not json", FrameAction::ignore},
        {"", FrameAction::ignore},
        {R"({"type":"welcome"} x)", FrameAction::ignore},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veltro::readFrame(c.frame), c.action) << c.frame;
    // Compared as parsed JSON, so key order is free, but the identifier is a string holding JSON
    // and must match character for character.
    EXPECT_EQ(json::parse(veltro::subscribeCommand()),
              (json{{"command", "subscribe"}, {"identifier", R"({"channel":"BrevantChannel"})"}}));
}

namespace {

class VeltroPush : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { peer = std::make_unique<VeltroPeer>(); }

    // Returns a copy with short limits, so a quiet connection ends after about a second. Tests may
    // change their copy further.
    VeltroMail client() const {
        VeltroMail mail = peer->client(GetParam());
        mail.session.livenessInterval = 100ms;
        mail.session.silenceLimit = 800ms;
        return mail;
    }

    std::unique_ptr<VeltroPeer> peer;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Schemes, VeltroPush, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

// Three changes are expected: the confirmation, the new_mail with an identifier and the new_mail
// under type "other". The other frames before the disconnect must neither count nor end the watch.
TEST_P(VeltroPush, SubscribesAndReportsNewMailUntilTheServiceDisconnects) {
    json script = welcomeAndConfirm();
    for (const json& frame : {json("not json"), json(json::array({1, 2})), json(json::object()),
                              json{{"type", "ping"}}, json{{"identifier", "x"}, {"message", {{"type", "new_mail"}}}},
                              json{{"type", "other"}, {"message", {{"type", "new_mail"}}}},
                              json{{"message", {{"type", "other"}}}}, json{{"type", "disconnect"}}})
        script.push_back({{"send", frame}});
    peer->writeScenario(json{{"push", {{"script", script}}}});
    auto outcome = watch(client());
    EXPECT_EQ(outcome.error, kStopped);
    EXPECT_EQ(outcome.changed, 3);
    EXPECT_EQ(closeCode(*peer), 1001);

    auto sent = received(*peer);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0]), (json{{"command", "subscribe"}, {"identifier", R"({"channel":"BrevantChannel"})"}}));
    auto requests = peer->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"], "/cable");
    auto headers = requests[0]["headers"];
    EXPECT_EQ(headers["authorization"], "Bearer tok-1");
    EXPECT_EQ(headers["sec-websocket-protocol"], "actioncable-v1-json");
    int port = GetParam() ? peer->httpsPort() : peer->httpPort();
    // The origin uses the http or https form of the address, with the port, not ws or wss.
    EXPECT_EQ(headers["origin"], std::string(GetParam() ? "https" : "http") + "://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(requests[0]["scheme"], GetParam() ? "https" : "http");
}

// A welcome in a binary frame must work like a text one: the single received frame is the
// subscription it triggered.
TEST_P(VeltroPush, BinaryWelcomeAndRejection) {
    peer->writeScenario(json{{"push",
                              {{"script", json::array({{{"send_binary", R"({"type":"welcome"})"}},
                                                       {{"expect", 1}},
                                                       {{"send", {{"type", "reject_subscription"}}}}})}}}});
    auto outcome = watch(client());
    EXPECT_EQ(outcome.error, kStopped);
    EXPECT_EQ(outcome.changed, 0);
    EXPECT_EQ(received(*peer).size(), 1u);
    EXPECT_EQ(closeCode(*peer), 1001);
}

TEST_P(VeltroPush, PingsKeepItAliveAndSilenceClosesIt) {
    json script = welcomeAndConfirm();
    script.push_back({{"ping", 0.2}, {"count", 8}}); // 1.6 s of pings, twice the silence limit
    peer->writeScenario(json{{"push", {{"script", script}}}});
    auto mail = client();
    auto outcome = watch(mail);
    EXPECT_EQ(outcome.error, "Veltro’s new-mail connection went quiet and was closed.");
    EXPECT_EQ(outcome.changed, 1);
    // Eight pings 0.2 s apart last 1.6 s. If they did not restart the 0.8 s silence limit, the
    // watch would end well before the 2.4 s required here.
    EXPECT_GE(outcome.took, 1600ms + mail.session.silenceLimit);
    EXPECT_LT(outcome.took, 1600ms + mail.session.silenceLimit + mail.session.livenessInterval + 2s);
    EXPECT_EQ(closeCode(*peer), 1001);
}

// The silence limit must also run when the peer never sends a first frame.
TEST_P(VeltroPush, NoFrameAtAll) {
    peer->writeScenario(json{{"push", {{"script", json::array()}}}});
    auto mail = client();
    auto outcome = watch(mail);
    EXPECT_EQ(outcome.error, "Veltro’s new-mail connection went quiet and was closed.");
    EXPECT_GE(outcome.took, mail.session.silenceLimit);
    EXPECT_LT(outcome.took, mail.session.silenceLimit + mail.session.livenessInterval + 2s);
    EXPECT_EQ(closeCode(*peer), 1001);
}

TEST_P(VeltroPush, StopClosesWithGoingAway) {
    peer->writeScenario(json{{"push", {{"script", welcomeAndConfirm()}}}});
    std::stop_source source;
    auto mail = client();
    // Far longer than the test, so only the stop can end the watch.
    mail.session.silenceLimit = 60s;
    std::atomic<bool> confirmed = false;
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
        // Stopped once subscribed: the watch then waits for news that never comes.
        EXPECT_TRUE(brevant::testing::eventually([&] { return confirmed.load(); }));
        // Noted before the request, so the measured span covers the whole way from the stop to the
        // return of the watch.
        stopped = std::chrono::steady_clock::now();
        source.request_stop();
    });
    auto outcome = watch(mail, source.get_token(), [&](int) { confirmed = true; });
    auto stoppedAfter = std::chrono::steady_clock::now() - stopped;
    stopper.join();
    EXPECT_EQ(outcome.error, "(cancelled)");
    EXPECT_EQ(outcome.changed, 1);
    EXPECT_LT(stoppedAfter, 3s);
    EXPECT_EQ(closeCode(*peer), 1001);

    // Stopped before it starts: no connection at all.
    peer->clearLog();
    // A stop source stays stopped for good, so this token is already stopped when the watch
    // begins.
    EXPECT_EQ(watch(mail, source.get_token()).error, "(cancelled)");
    EXPECT_TRUE(peer->requests().empty());
}

TEST_P(VeltroPush, RefusedAndLostConnections) {
    peer->writeScenario(json{{"push", {{"reject", 401}}}});
    auto refused = watch(client());
    EXPECT_EQ(refused.error, "Veltro refused the new-mail connection (HTTP 401).");
    EXPECT_LT(refused.took, 5s);

    // Even a normal close (1000) counts as a failed connection when the service did not send a
    // disconnect frame first.
    peer->writeScenario(json{{"push", {{"script", json::array({{{"send", {{"type", "welcome"}}}}, {{"close", 1000}}})}}}});
    auto outcome = watch(client());
    EXPECT_TRUE(text::startsWith(outcome.error, "Veltro’s new-mail connection failed: ")) << outcome.error;
    EXPECT_LT(outcome.took, 5s);

    VeltroMail closed = client();
    closed.base = GetParam() ? "https://127.0.0.1:1" : "http://127.0.0.1:1";
    EXPECT_TRUE(text::startsWith(watch(closed).error, "Veltro’s new-mail connection failed: "));
}

TEST(VeltroPushTrust, CertificateAndNameAreChecked) {
    VeltroPeer peer;
    peer.writeScenario(json{{"push", {{"script", welcomeAndConfirm()}}}});
    // Uses the peer's address without the settings that peer.client() supplies, so its certificate
    // must be turned down.
    VeltroMail untrusted{peer.httpsBase(), {}};
    auto outcome = watch(untrusted);
    EXPECT_TRUE(text::startsWith(outcome.error, "Veltro’s new-mail connection failed: the secure connection failed"))
        << outcome.error;
    VeltroMail misnamed = peer.client();
    misnamed.base = "https://localhost:" + std::to_string(peer.httpsPort());
    outcome = watch(misnamed);
    EXPECT_EQ(outcome.changed, 0);
    EXPECT_TRUE(text::startsWith(outcome.error, "Veltro’s new-mail connection failed: ")) << outcome.error;
    // Plain HTTP is refused for this host, although the ws runs above use it on 127.0.0.1.
    VeltroMail plain{"http://svc.example", {}};
    EXPECT_EQ(watch(plain).error, "The Veltro service address must use HTTPS.");
}
