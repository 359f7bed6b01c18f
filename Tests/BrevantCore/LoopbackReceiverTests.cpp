// The loopback receiver of integration sign-ins, spoken to over real sockets
// the way a browser (or any other program on this machine) would.

#include "LoopbackReceiver.h"

#include "PeerProcess.h"

#include "Platform/Error.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace brevant {
namespace {

using namespace std::chrono_literals;

// Letters, digits, "-" and "_" only, so it can stand in a query without percent-encoding and the
// address comes back unchanged.
const std::string kState = "s7-Xyz_0123456789abcdefghijklmnopqrstuvwxyz";

// Sends `request` on a new connection and reads the whole answer.
std::string talk(int port, const std::string& request) {
    // Close-on-exec keeps the descriptor out of child processes, where a copy would hold the
    // connection open after the close here.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Any failure to connect reads as "refused"; the tests use this to see that the listener is
    // gone.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "refused";
    }
    // A server that never answers or never closes makes recv fail after ten seconds, so the test
    // fails on the comparison instead of hanging.
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // Reads until the peer closes (0) or an error or timeout (-1). Content-Length is not looked
    // at, so the answer is complete only because the receiver closes the connection.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

std::string get(int port, const std::string& target, const std::string& method = "GET") {
    return talk(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n");
}

// The exact bytes expected, so the order and spelling of the headers count as well. The length is
// in bytes: the curly apostrophe in the page counts as three.
std::string answer(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// A receiver that already listens and knows the state to expect. Both must happen before a
// redirect is sent, since one that arrives without an expected state gets a 400.
struct Started {
    LoopbackReceiver receiver;
    Started() {
        receiver.start();
        receiver.expectState(kState);
    }
    int port() { return receiver.port(); }
};

TEST(LoopbackReceiver, ListensOnLoopbackAndNamesItsRedirectAddress) {
    LoopbackReceiver receiver;
    // No port is bound before start(), and 0 stands for that.
    EXPECT_EQ(receiver.port(), 0);
    receiver.start();
    EXPECT_NE(receiver.port(), 0);
    EXPECT_EQ(receiver.redirectURI(), "http://127.0.0.1:" + std::to_string(receiver.port()) + "/callback");
    EXPECT_TRUE(testing::portAccepts(receiver.port()));
}

TEST(LoopbackReceiver, TheRedirectGetsThePageAndEndsTheWait) {
    Started s;
    // callback() blocks, so it waits on its own thread while this one plays the browser. The
    // future is declared after the receiver it refers to and is destroyed first, which joins the
    // thread while the receiver still exists.
    auto waiting = std::async(std::launch::async, [&] { return s.receiver.callback(30); });
    // The %2B must come back still encoded: the receiver hands on the target as it was sent and
    // leaves decoding to the sign-in.
    std::string target = "/callback?code=abc%2Bdef&state=" + kState;
    EXPECT_EQ(get(s.port(), target), answer("200 OK", LoopbackReceiver::page()));
    EXPECT_EQ(waiting.get(), "http://127.0.0.1:" + std::to_string(s.port()) + target);
    // The page, byte for byte.
    EXPECT_EQ(
        LoopbackReceiver::page(),
        "<!doctype html><meta charset=utf-8><title>Brevant</title><body style=\"font:16px -apple-system;"
        "margin:15vh auto;max-width:28em;text-align:center\"><h2>You’re signed in</h2><p>Return to Brevant. "
        "You can close this tab.</p>");
    // The listener stopped with the outcome.
    EXPECT_EQ(get(s.port(), "/callback?state=" + kState), "refused");
}

// Requests other than the redirect are refused and the wait goes on; so is a
// redirect without the sign-in's state (any page on this machine could
// otherwise end the sign-in with a code of its choosing).
TEST(LoopbackReceiver, EverythingButTheRedirectIsRefusedAndTheWaitGoesOn) {
    Started s;
    auto waiting = std::async(std::launch::async, [&] { return s.receiver.callback(30); });
    struct Case {
        std::string request;
        std::string status;
        std::string_view body;
    };
    // The smallest request with a request line and a Host header; method and target go in as they
    // are, so malformed ones can be sent too.
    auto line = [](std::string method, std::string target) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    };
    // A wrong method, path or request line gives 404; the right path with a missing or wrong state
    // gives 400. The method is case-sensitive, so "get" fails. A correct state after a wrong one
    // does not help, as the last case shows.
    std::vector<Case> cases = {
        {line("POST", "/callback?state=" + kState), "404 Not Found", LoopbackReceiver::kNotFound},
        {line("GET", "/favicon.ico"), "404 Not Found", LoopbackReceiver::kNotFound},
        {line("GET", "/"), "404 Not Found", LoopbackReceiver::kNotFound},
        {line("get", "/callback?state=" + kState), "404 Not Found", LoopbackReceiver::kNotFound},
        {"GET\r\n\r\n", "404 Not Found", LoopbackReceiver::kNotFound},
        {"GET /callback\xff?state=" + kState + " HTTP/1.1\r\n\r\n", "404 Not Found",
         LoopbackReceiver::kNotFound},
        {"\r\n", "404 Not Found", LoopbackReceiver::kNotFound},
        {line("GET", "/callback?code=abc"), "400 Bad Request", LoopbackReceiver::kBadRequest},
        {line("GET", "/callback?code=abc&state=other"), "400 Bad Request", LoopbackReceiver::kBadRequest},
        {line("GET", "/callback?code=abc&state"), "400 Bad Request", LoopbackReceiver::kBadRequest},
        {line("GET", "/callback?code=abc&state=other&state=" + kState), "400 Bad Request",
         LoopbackReceiver::kBadRequest},
    };
    for (const auto& c : cases)
        EXPECT_EQ(talk(s.port(), c.request), answer(c.status, c.body)) << c.request;
    // The future still has no result after 100 ms, so none of the refused requests ended the wait.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "still waiting";
    // Anything after "/callback" still counts; so does a refusal from the
    // server, which the sign-in reports later.
    std::string target = "/callbackish?error=access_denied&state=" + kState;
    EXPECT_EQ(get(s.port(), target), answer("200 OK", LoopbackReceiver::page()));
    EXPECT_EQ(waiting.get(), "http://127.0.0.1:" + std::to_string(s.port()) + target);
}

// With no call to expectState there is nothing to match, so whatever state a redirect carries is
// refused.
TEST(LoopbackReceiver, ARedirectWithoutAnExpectedStateIsRefused) {
    LoopbackReceiver receiver;
    receiver.start();
    EXPECT_EQ(get(receiver.port(), "/callback?code=a&state=anything"),
              answer("400 Bad Request", LoopbackReceiver::kBadRequest));
}

// The redirect is stored when it arrives, so it doesn't matter whether anyone is waiting yet, and
// asking again gives the same address.
TEST(LoopbackReceiver, ARedirectBeforeTheWaitIsReturnedAtOnce) {
    Started s;
    get(s.port(), "/callback?code=1&state=" + kState);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(s.receiver.callback(30),
              "http://127.0.0.1:" + std::to_string(s.port()) + "/callback?code=1&state=" + kState);
    // Far below the limit of 30 seconds, so the stored address was returned without waiting.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    // The outcome stays: cancelling afterwards changes nothing.
    s.receiver.cancel();
    EXPECT_EQ(s.receiver.callback(30),
              "http://127.0.0.1:" + std::to_string(s.port()) + "/callback?code=1&state=" + kState);
}

TEST(LoopbackReceiver, TimesOutWithItsSentence) {
    Started s;
    auto started = std::chrono::steady_clock::now();
    try {
        s.receiver.callback(1);
        // Reached only when callback() returns instead of throwing.
        ADD_FAILURE();
    } catch (const BrevantError& error) {
        EXPECT_STREQ(error.what(), "Sign-in timed out. Choose Connect to try again.");
    }
    auto waited = std::chrono::steady_clock::now() - started;
    // The limit is one second; 900 ms leaves room for timer rounding and 10 s for a busy machine.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 10s);
    EXPECT_EQ(get(s.port(), "/callback?state=" + kState), "refused");
    EXPECT_THROW(s.receiver.callback(1), BrevantError) << "the outcome stays";
}

TEST(LoopbackReceiver, CancelAndStopEndTheWait) {
    {
        Started s;
        auto waiting = std::async(std::launch::async, [&] { return s.receiver.callback(30); });
        // Gives the other thread time to enter callback(), so that the cancel meets a running
        // wait. The last block covers a cancel that comes first.
        std::this_thread::sleep_for(100ms);
        s.receiver.cancel();
        // A second cancel must be harmless and leave the outcome as it is.
        s.receiver.cancel();
        EXPECT_THROW(waiting.get(), Cancelled);
        EXPECT_EQ(get(s.port(), "/callback?state=" + kState), "refused");
    }
    {
        Started s;
        std::stop_source stop;
        auto waiting =
            std::async(std::launch::async, [&] { return s.receiver.callback(30, stop.get_token()); });
        std::this_thread::sleep_for(100ms);
        auto stopped = std::chrono::steady_clock::now();
        // The stop token ends the wait with the same exception as cancel(), and well before the 30
        // seconds are over.
        stop.request_stop();
        EXPECT_THROW(waiting.get(), Cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 2s);
    }
    {
        // Ending the receiver ends a wait.
        auto receiver = std::make_unique<LoopbackReceiver>();
        receiver->start();
        // Cancelled before anyone waits: the outcome is kept, so the later callback() throws
        // instead of waiting.
        receiver->cancel();
        EXPECT_THROW(receiver->callback(30), Cancelled);
        receiver.reset();
    }
}

TEST(LoopbackReceiver, IdleConnectionsDoNotHoldUpTheRedirect) {
    Started s;
    // Connections that never send anything.
    std::vector<int> idle;
    // Forty open connections that send nothing. A receiver that read them one after another would
    // be stuck on the first and never reach the real redirect.
    for (int i = 0; i < 40; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(s.port()));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        // Kept open until the checks are done; closed earlier, they would no longer be idle
        // connections.
        idle.push_back(fd);
    }
    EXPECT_EQ(get(s.port(), "/callback?code=9&state=" + kState), answer("200 OK", LoopbackReceiver::page()));
    EXPECT_EQ(s.receiver.callback(5),
              "http://127.0.0.1:" + std::to_string(s.port()) + "/callback?code=9&state=" + kState);
    for (int fd : idle)
        ::close(fd);
}

} // namespace
} // namespace brevant
