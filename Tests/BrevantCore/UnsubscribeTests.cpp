/*
 * Checks unsubscribing from the raw header text to the request on the wire. Table-driven tests
 * cover parsing headers into an offer, choosing a method for that offer, and judging addresses and
 * host names, all without a network. The fixture tests then run `oneClick` against a local Python
 * HTTPS server that is started once for the suite, and read its request log to learn what really
 * arrived. The log is emptied before each of those tests, so entry counts belong to one test
 * alone. The server sits on loopback with an explicit port, which the default policy refuses, so
 * reaching it takes a session with a looser policy.
 */
#include "Unsubscribe.h"

#include "ChildProcesses.h"
#include "Platform/Error.h"
#include "TestCertificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace brevant;
using namespace brevant::unsubscribe;
namespace fs = std::filesystem;

// ---- Reading the headers ----

TEST(Unsubscribe, ParseHeaders) {
    // An absent header and an empty one are separate inputs, hence the optionals. An `expected` of
    // nullopt means the message offers no way to unsubscribe, which differs from an offer with
    // empty fields.
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> post;
        std::optional<Unsubscribe> expected;
    };
    const std::string long2048 = "https://x.example/" + std::string(2048 - 18, 'a');
    const std::string long2049 = long2048 + "a";
    const Case cases[] = {
        {"<mailto:u@x.example>, <https://x.example/u>", "List-Unsubscribe=One-Click",
         Unsubscribe{"https://x.example/u", "u@x.example", true}},
        {"<mailto:u@x.example>, <https://x.example/u>", "List-Unsubscribe = One-Click",
         Unsubscribe{"https://x.example/u", "u@x.example", true}},
        {"<https://x.example/u>", "LIST-UNSUBSCRIBE=ONE-CLICK",
         Unsubscribe{"https://x.example/u", std::nullopt, true}},
        {"<https://x.example/u>", std::nullopt, Unsubscribe{"https://x.example/u", std::nullopt, false}},
        {"<https://a.example/1>,<https://b.example/2>", std::nullopt,
         Unsubscribe{"https://a.example/1", std::nullopt, false}},
        {"<https://user@a.example/1>, <https://b.example/2>", std::nullopt,
         Unsubscribe{"https://b.example/2", std::nullopt, false}},
        {"<HTTPS://X.example/U>, <MAILTO:Me@X.example>", std::nullopt,
         Unsubscribe{"HTTPS://X.example/U", "Me@X.example", false}},
        {"< https://x.example/u\t>", std::nullopt, Unsubscribe{"https://x.example/u", std::nullopt, false}},
        {"<http://x.example/u>", std::nullopt, std::nullopt},
        {"<" + long2048 + ">", std::nullopt, Unsubscribe{long2048, std::nullopt, false}},
        {"<" + long2049 + ">", std::nullopt, std::nullopt},
        {"https://x.example/u, mailto:u@x.example", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, "List-Unsubscribe=One-Click", std::nullopt},
        {"<mailto:u@x.example>", "List-Unsubscribe=One-Click",
         Unsubscribe{std::nullopt, "u@x.example", false}},
        {"<mailto:a@x.example>, <mailto:b@x.example>", std::nullopt,
         Unsubscribe{std::nullopt, "a@x.example", false}},
        {"<ftp://x.example/>, <<mailto:u@x.example>>", std::nullopt,
         Unsubscribe{std::nullopt, "u@x.example", false}},
        {"<https://>, <https://x.example/ok>", std::nullopt,
         Unsubscribe{"https://x.example/ok", std::nullopt, false}},
    };
    for (const auto& c : cases) {
        // The view points into the case's own string, which outlives the call to `parse`. The
        // nullopt branch keeps an absent header absent instead of turning it into an empty one.
        auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
        auto post = c.post ? std::optional<std::string_view>(*c.post) : std::nullopt;
        EXPECT_EQ(parse(header, post), c.expected) << c.header.value_or("(absent)");
    }
}

// Works on a whole message. The list header is folded over two lines and its first address sits in
// an encoded word, and both addresses must still be found. In the second message the same header
// text comes after the blank line, so it is body and must yield nothing.
TEST(Unsubscribe, FromRawMessage) {
    std::string raw =
        "From: x@y.z\r\nList-Unsubscribe: =?UTF-8?Q?<https://x.example/u>?=,\r\n <mailto:u@x.example>\r\n"
        "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\nbody";
    EXPECT_EQ(from(raw), (Unsubscribe{"https://x.example/u", "u@x.example", true}));
    EXPECT_EQ(from("From: x@y.z\r\n\r\nList-Unsubscribe: <https://x.example/u>"), std::nullopt);
}

// Pins the order of preference: one-click when the flag is set and the address is usable, then
// mail, then the web page. A mailto that is no valid address falls through to the web page rather
// than ending the search.
TEST(Unsubscribe, Method) {
    struct Case {
        Unsubscribe offer;
        std::optional<Method> expected;
    };
    // Longer than the limit on purpose: the matching case expects 200 characters, so an overlong
    // subject is cut and not refused.
    const std::string subject300(300, 's');
    // `subject=` gives an empty subject, while a bare `subject` gets the default one. Line breaks
    // in a body become single spaces, so `line%0D%0Aone%0Atwo` turns into "line one two" with CRLF
    // counted once. A broken escape (`%zz`), a raw space or bytes that are not UTF-8 (`%FF`) make
    // the whole mailto unusable, and with no web address beside it nothing is left to choose.
    const Case cases[] = {
        {{"https://x.example/u", "u@x.example", true}, OneClick{"https://x.example/u"}},
        {{"https://x.example/u", "u@x.example", false},
         Email{"u@x.example", "Unsubscribe", "Please unsubscribe me."}},
        {{"https://x.example/u", "not-an-address", false}, WebPage{"https://x.example/u"}},
        {{"https://x.example/u", std::nullopt, false}, WebPage{"https://x.example/u"}},
        {{std::nullopt, "u@x.example?SUBJECT=Remove%20me", false},
         Email{"u@x.example", "Remove me", "Please unsubscribe me."}},
        {{std::nullopt, "u@x.example?subject=&body=line%0D%0Aone%0Atwo", false},
         Email{"u@x.example", "", "line one two"}},
        {{std::nullopt, "u@x.example?subject", false},
         Email{"u@x.example", "Unsubscribe", "Please unsubscribe me."}},
        {{std::nullopt, "list%2Bleave@x.example", false},
         Email{"list+leave@x.example", "Unsubscribe", "Please unsubscribe me."}},
        {{std::nullopt, "u@x.example?subject=" + subject300, false},
         Email{"u@x.example", std::string(200, 's'), "Please unsubscribe me."}},
        {{std::nullopt, "u@x.example?subject=bad%zz", false}, std::nullopt},
        {{std::nullopt, "u@x.example?subject=has space", false}, std::nullopt},
        {{std::nullopt, "%FF@x.example", false}, std::nullopt},
        {{std::nullopt, std::nullopt, false}, std::nullopt},
        {{"not a url", std::nullopt, true}, std::nullopt},
    };
    // The failure label is the mailto if there is one, else the web address, else empty.
    for (const auto& c : cases)
        EXPECT_EQ(method(c.offer), c.expected) << c.offer.mailto.value_or(c.offer.url.value_or(""));
}

// ---- Address policy ----

namespace {
// Turns a numeric address into the socket form that `isPublicAddress` takes. The text must be a
// written-out address, since no name is looked up here.
sockaddr_storage address(const char* text) {
    // Zeroed first, so the port, the scope and the bytes that the chosen family does not use hold
    // no leftovers. The storage type is large and aligned enough for both families.
    sockaddr_storage storage{};
    if (std::string(text).find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &v6->sin6_addr);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, text, &v4->sin_addr);
    }
    return storage;
}
} // namespace

TEST(Unsubscribe, AddressPolicy) {
    struct Case {
        const char* address;
        bool isPublic;
    };
    const Case cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"127.0.0.1", false},
        {"127.200.1.1", false},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"169.254.169.254", false},
        {"0.0.0.0", false},
        {"::", false},
        {"::1", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"fc00::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::a00:1", false},
        {"2001:4860:4860::8888", true},
        // Every range the special-purpose registries mark as not globally reachable, at its edges.
        {"100.63.255.255", true},
        {"100.64.0.1", false}, // shared address space (carrier-grade NAT)
        {"100.127.255.254", false},
        {"100.128.0.1", true},
        {"192.0.0.9", false}, // IETF protocol assignments, refused as a whole
        {"192.0.2.10", false},
        {"192.0.3.1", true},
        {"192.88.99.1", false},
        {"198.17.255.255", true},
        {"198.18.0.1", false}, // benchmarking
        {"198.19.255.254", false},
        {"198.20.0.1", true},
        {"198.51.100.7", false},
        {"203.0.113.7", false},
        {"223.255.255.254", true},
        {"224.0.0.251", false}, // multicast
        {"239.255.255.250", false},
        {"240.0.0.1", false}, // reserved
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"::ffff:100.64.0.1", false},
        {"::ffff:198.18.0.1", false},
        {"::ffff:224.0.0.1", false},
        {"::a00:1", false},         // IPv4-compatible (deprecated)
        {"::8.8.8.8", false},       // likewise, whatever it carries
        {"64:ff9b::808:808", true}, // NAT64 of a public address
        {"64:ff9b::c612:1", false}, // NAT64 of benchmarking
        {"64:ff9b:1::1", false},    // local-use NAT64
        {"100::1", false},          // discard-only
        {"2001::1", false},         // Teredo
        {"2001:2::1", false},       // benchmarking
        {"2001:1ff:ffff::1", false},
        {"2001:200::1", true},  // just past the protocol assignments
        {"2001:db8::1", false}, // documentation
        {"2001:db9::1", true},
        {"3fff::1", false},        // documentation
        {"2002:808:808::1", true}, // 6to4 of a public address
        {"2002:a00:1::1", false},  // 6to4 of a private one
        {"2002:6440:1::1", false}, // 6to4 of shared address space
        {"fec0::1", false},        // site-local
        {"ff02::1", false},        // multicast
        {"ff0e::1", false},
        {"4000::1", false}, // unassigned, outside global unicast
        {"5f00::1", false},
    };
    for (const auto& c : cases) {
        auto storage = address(c.address);
        EXPECT_EQ(isPublicAddress(reinterpret_cast<const sockaddr*>(&storage)), c.isPublic) << c.address;
    }
    // Neither letter case nor a trailing dot gets a local name through, and an empty host is
    // refused as well.
    for (const char* host : {"localhost", "LOCALHOST.", "printer.local", "db.internal", "x.localhost", ""})
        EXPECT_FALSE(isPublicHostName(host)) << host;
    // Only the end of a name makes it local: `db.internal` is refused above, while
    // `internal.example` and `local.example.com` pass.
    for (const char* host : {"example.com", "local.example.com", "internal.example", "93.184.216.34"})
        EXPECT_TRUE(isPublicHostName(host)) << host;
    // Written-out addresses follow the same rule.
    for (const char* host :
         {"100.64.0.1", "198.18.0.1", "224.0.0.1", "240.0.0.1", "[2001:db8::1]", "fc00::1"})
        EXPECT_FALSE(isPublicHostName(host)) << host;
}

// A one-click address is judged before any name is looked up: written-out
// addresses of this machine or a private network, local names and explicit
// ports are refused by the app's policy.
TEST(UnsubscribeAddressRule, OneClickGoesOnlyToPublicHttpsHostsOnTheirStandardPort) {
    struct Case {
        const char* url;
        bool allowed;
    };
    // The colon after the host is enough for a refusal: `:443` names the standard port and a bare
    // `:` names none, yet both fail. A trailing dot or capitals in a public name do no harm, and a
    // user part is refused even before a public host.
    const Case cases[] = {
        {"https://news.example.com/u?id=1", true},
        {"https://NEWS.Example.com./u", true},
        {"https://93.184.216.34/u", true},
        {"https://[2001:4860:4860::8888]/u", true},
        {"https://127.0.0.1/u", false},
        {"https://127.1.2.3/u", false},
        {"https://10.0.0.1/u", false},
        {"https://172.16.5.4/u", false},
        {"https://192.168.1.20/u", false},
        {"https://169.254.169.254/latest", false},
        {"https://0.0.0.0/u", false},
        {"https://[::1]/u", false},
        {"https://[fe80::1]/u", false},
        {"https://[fd12::1]/u", false},
        {"https://[::ffff:10.0.0.1]/u", false},
        {"https://100.64.0.1/u", false},
        {"https://198.18.0.1/u", false},
        {"https://224.0.0.1/u", false},
        {"https://240.0.0.1/u", false},
        {"https://203.0.113.9/u", false},
        {"https://[2001:db8::1]/u", false},
        {"https://[2002:a00:1::1]/u", false},
        {"https://[ff02::1]/u", false},
        {"https://localhost/u", false},
        {"https://printer.local/u", false},
        {"https://svc.internal/u", false},
        {"https://news.example.com:443/u", false},
        {"https://news.example.com:8443/u", false},
        {"https://news.example.com:/u", false},
        {"http://news.example.com/u", false},
        {"https://user@news.example.com/u", false},
        {"https:///u", false},
        {"not a url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowsOneClick(c.url, AddressPolicy::publicOnly()), c.allowed) << c.url;
    // The tests' own policy lets them reach their receiver on 127.0.0.1 and a port.
    EXPECT_TRUE(allowsOneClick("https://127.0.0.1:8443/u", AddressPolicy::any()));
    // The loose policy lifts the limits on address and port but not the one on scheme: the same
    // address with http is still refused.
    EXPECT_FALSE(allowsOneClick("http://127.0.0.1:8443/u", AddressPolicy::any()));
}

// ---- The one-click request against a real HTTPS server ----

namespace {

// Runs one server for the whole suite. The state is static because GoogleTest builds a new fixture
// object for each test, while the suite setup and teardown are static functions.
class UnsubscribeOneClick : public ::testing::Test {
protected:
    static inline fs::path folder;
    static inline pid_t server = -1;
    // Stays 0 until the server has reported its port, which lets `SetUp` tell a failed start from
    // a good one.
    static inline int port = 0;
    // Path of the certificate authority that sessions must trust to accept the server's
    // certificate.
    static inline std::string authority;

    // The order matters: the certificates must exist before the server is started with their
    // paths, and the port is known only after the server has written it to a file. A failed ASSERT
    // returns from this function at once and leaves `port` at 0.
    static void SetUpTestSuite() {
        // A writable array, since `mkdtemp` replaces the X characters in place.
        char pattern[] = "/tmp/brevant-unsubscribe-XXXXXX";
        folder = mkdtemp(pattern);
        auto certificates = brevant::testing::makeTestCertificates(folder);
        ASSERT_TRUE(certificates);
        authority = certificates->authority.string();
        server = brevant::testing::spawnProgram(
            {"python3", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/unsubscribe-server.py", "--cert",
             certificates->certificate.string(), "--key", certificates->key.string(), "--log",
             (folder / "requests.log").string(), "--port-file", (folder / "port").string()});
        ASSERT_GT(server, 0);
        ASSERT_TRUE(brevant::testing::eventually([] { return fs::exists(folder / "port"); }));
        std::ifstream in(folder / "port");
        in >> port;
        // Also catches a port file that exists but holds no number yet, because the failed read
        // leaves `port` at 0.
        ASSERT_GT(port, 0);
    }

    // The server goes first, as its log lives in the folder removed next. The error code overload
    // keeps a failed removal from throwing.
    static void TearDownTestSuite() {
        brevant::testing::stopProgram(server);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    // A fatal failure here keeps the test body from running without a server. Emptying the log
    // lets each test count its requests from zero.
    void SetUp() override {
        ASSERT_GT(port, 0);
        std::ofstream(folder / "requests.log", std::ios::trunc).close();
    }

    static std::string url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port) + path;
    }

    // Both settings are needed to reach the server: without the policy the address is refused
    // before any connection, and without the authority the TLS handshake fails.
    static Session testSession() {
        Session session;
        session.policy = AddressPolicy::any();
        session.caFile = authority;
        return session;
    }

    // Reads the log afresh on each call, one JSON object per line, in the order written.
    // `NoCookieIsSentBack` relies on that order when it looks at `log[1]`. A log that can't be
    // opened gives an empty list.
    static std::vector<nlohmann::json> requests() {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder / "requests.log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // Returns the error's message, or an empty string when the request succeeded. Exceptions
    // outside `BrevantError` pass through and fail the test.
    static std::string failure(const std::string& path, const Session& session) {
        try {
            oneClick(url(path), &session);
        } catch (const BrevantError& e) {
            return e.what();
        }
        return "";
    }
};

} // namespace

TEST_F(UnsubscribeOneClick, SuccessfulAnswersAndTheRequestSent) {
    Session session = testSession();
    for (const char* path : {"/status/200", "/status/204", "/status/202"})
        EXPECT_NO_THROW(oneClick(url(path), &session)) << path;
    auto log = requests();
    // Fatal, because the loop below would pass without checking anything if the log were empty.
    ASSERT_EQ(log.size(), 3u);
    for (const auto& request : log) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["body"], "List-Unsubscribe=One-Click");
        EXPECT_EQ(request["headers"]["content-type"], "application/x-www-form-urlencoded");
        // "List-Unsubscribe" is 16 characters, the equals sign 1 and "One-Click" 9, which makes 26
        // with no trailing line break.
        EXPECT_EQ(request["headers"]["content-length"], "26");
        EXPECT_FALSE(request["headers"].contains("cookie"));
    }
}

// A redirect counts as a failure like any other status outside the successful ones, and is not
// followed: a followed one would add a fourth log entry or show the path `/followed`.
TEST_F(UnsubscribeOneClick, OtherAnswersFailWithTheirStatus) {
    Session session = testSession();
    EXPECT_EQ(failure("/redirect", session), "The sender’s unsubscribe address answered HTTP 302. Try its "
                                             "web page instead, or check again later.");
    EXPECT_EQ(failure("/status/500", session), "The sender’s unsubscribe address answered HTTP 500. Try its "
                                               "web page instead, or check again later.");
    EXPECT_EQ(failure("/status/404", session), "The sender’s unsubscribe address answered HTTP 404. Try its "
                                               "web page instead, or check again later.");
    auto log = requests();
    ASSERT_EQ(log.size(), 3u);
    for (const auto& request : log)
        EXPECT_NE(request["path"], "/followed");
}

TEST_F(UnsubscribeOneClick, NoCookieIsSentBack) {
    Session session = testSession();
    EXPECT_NO_THROW(oneClick(url("/cookie"), &session));
    EXPECT_NO_THROW(oneClick(url("/status/200"), &session));
    auto log = requests();
    ASSERT_EQ(log.size(), 2u);
    // Both requests used the same session, so a cookie kept from the first answer would turn up in
    // this second one.
    EXPECT_FALSE(log[1]["headers"].contains("cookie"));
}

TEST_F(UnsubscribeOneClick, DefaultPolicyRefusesThisMachine) {
    Session session;
    // The authority is trusted here so that a refusal can only come from the policy, not from the
    // certificate.
    session.caFile = authority;
    EXPECT_EQ(failure("/status/200", session), kUnusableLink);
    EXPECT_EQ(std::string(kUnusableLink), "This sender’s unsubscribe link couldn’t be used.");
    // Also by name, and for addresses that are no https ones.
    for (const char* target : {"https://localhost/x", "https://nas.local/x", "https://svc.internal/x",
                               "http://example.com/x", "https://user@example.com/x", "not a url"}) {
        try {
            // With no session given, the default rules must still apply.
            oneClick(target, nullptr);
            ADD_FAILURE() << target;
        } catch (const BrevantError& e) {
            EXPECT_EQ(std::string(e.what()), kUnusableLink) << target;
        }
    }
    // The message alone would not prove that nothing was sent; the empty log shows that no request
    // reached the server.
    EXPECT_TRUE(requests().empty());
}

// A public-looking name may resolve to an address that is not public: the
// addresses are judged again right before each connection, and a refused one
// is never connected to. The names are pinned to the addresses, as a sender's
// DNS could answer them.
TEST_F(UnsubscribeOneClick, NamesResolvingToSpecialPurposeAddressesAreRefusedAtConnectTime) {
    Session session;
    session.caFile = authority;
    session.policy = AddressPolicy::publicOnly();
    // The target needs the test server's port. Without this it would be refused for the port, and
    // the pinned addresses would never be judged.
    session.policy.allowsPort = true;
    session.timeoutSeconds = 5;
    // A pinned name reaches the test server (whose certificate names
    // localhost) when the policy lets it.
    Session reachable = session;
    // The control case: the same pinning with a loose policy gets through. The refusals below
    // therefore come from the address and not from pinning that doesn't work.
    reachable.policy = AddressPolicy::any();
    reachable.pinnedNames = {"localhost:" + std::to_string(port) + ":127.0.0.1"};
    EXPECT_NO_THROW(oneClick("https://localhost:" + std::to_string(port) + "/status/200", &reachable));
    ASSERT_EQ(requests().size(), 1u);
    // Drops the control request, so that the final check sees only what the refused names might
    // have sent.
    std::ofstream(folder / "requests.log", std::ios::trunc).close();

    std::string target = "https://unsubscribe.example.com:" + std::to_string(port) + "/status/200";

    for (const char* pinned : {"127.0.0.1",
                               "10.1.2.3",
                               "100.64.0.1",
                               "100.127.255.254",
                               "169.254.169.254",
                               "172.16.0.1",
                               "192.0.0.9",
                               "192.0.2.1",
                               "192.168.0.1",
                               "198.18.0.1",
                               "198.19.0.1",
                               "198.51.100.1",
                               "203.0.113.1",
                               "224.0.0.1",
                               "240.0.0.1",
                               "0.0.0.0",
                               "[::1]",
                               "[fc00::1]",
                               "[fe80::1]",
                               "[2001:db8::1]",
                               "[ff02::1]",
                               "[::ffff:100.64.0.1]",
                               "[64:ff9b::c612:1]",
                               "[2002:c612:1::1]",
                               "[100::1]"}) {
        session.pinnedNames = {"unsubscribe.example.com:" + std::to_string(port) + ":" + pinned};
        // Only `AddressRefused` passes. Any other `BrevantError`, such as one for a timeout or a
        // failed connection, fails the case, so an address that was tried without success can't be
        // mistaken for a refused one.
        try {
            oneClick(target, &session);
            ADD_FAILURE() << pinned;
        } catch (const AddressRefused& e) {
            EXPECT_EQ(std::string(e.what()), kUnusableLink) << pinned;
        } catch (const BrevantError& e) {
            ADD_FAILURE() << pinned << ": " << e.what();
        }
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(UnsubscribeOneClick, UntrustedCertificateAndClosedPortAreTransportFailures) {
    // The loose policy lets the connection start, but no authority is set, so the failure has to
    // come from the certificate check. Its message must differ from the one for a refused link.
    Session untrusted;
    untrusted.policy = AddressPolicy::any();
    std::string message = failure("/status/200", untrusted);
    EXPECT_FALSE(message.empty());
    EXPECT_NE(message, kUnusableLink);
    EXPECT_TRUE(requests().empty());

    // A port nobody listens on.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the system to pick a free one.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
    socklen_t length = sizeof any;
    // Learns which port was picked. This has to happen before the socket is closed; as `listen` is
    // never called, a connection to that port finds no one there.
    getsockname(probe, reinterpret_cast<sockaddr*>(&any), &length);
    int closedPort = ntohs(any.sin_port);
    close(probe);
    Session session = testSession();
    try {
        oneClick("https://127.0.0.1:" + std::to_string(closedPort) + "/", &session);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const BrevantError& e) {
        EXPECT_NE(std::string(e.what()), kUnusableLink);
    }
}

TEST_F(UnsubscribeOneClick, StoppingCancelsTheRequest) {
    Session session = testSession();
    std::stop_source stop;
    std::chrono::steady_clock::time_point stopped;
    // `oneClick` blocks the calling thread, so the stop has to come from another one. If the
    // request never shows up, the wait ends with a failed check and the stop is still requested.
    std::thread stopper([&] {
        // Stopped once the server holds the request.
        EXPECT_TRUE(brevant::testing::eventually([&] {
            for (const auto& request : requests())
                if (request.value("path", "") == "/slow") return true;
            return false;
        }));
        // Taken before the stop is requested, so the measured time covers the whole reaction to
        // it.
        stopped = std::chrono::steady_clock::now();
        stop.request_stop();
    });
    EXPECT_THROW(oneClick(url("/slow"), &session, stop.get_token()), Cancelled);
    const auto ended = std::chrono::steady_clock::now();
    // Joined before `stopped` is read, since the other thread writes it. EXPECT_THROW catches
    // exceptions of other types too, so this line is reached even when the wrong one is thrown.
    stopper.join();
    // Limits the time from the stop to the return, not the length of the whole request.
    EXPECT_LT(ended - stopped, std::chrono::seconds(10));
}
