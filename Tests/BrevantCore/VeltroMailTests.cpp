/*
 * Checks the Veltro mail client in two layers. The first tests call its pure helpers directly:
 * error sentences, query parsing, path encoding, base address checks and strict JSON readers. The
 * later ones run whole operations (sign-in, sync, marking, sending, cancelling) against a
 * VeltroPeer that the fixture creates afresh for each test. Those tests typically write a
 * scenario, call the client, then read back the peer's request log, so what was sent is checked as
 * closely as what was returned. Where a log check must ignore earlier traffic, the log is cleared
 * first. Errors are compared as text through failure().
 */
#include "VeltroMail.h"
#include "VeltroMail/Internal.h"

#include "ChildProcesses.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Text.h"
#include "VeltroPeer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace brevant;
using brevant::testing::VeltroPeer;
using nlohmann::json;

namespace {

// Turns the outcome of a call into a string, so one EXPECT_EQ can tell a BrevantError sentence, a
// cancellation, a JSON error and plain success apart. Exceptions of other types are not caught
// here and fail the test through GoogleTest. A call that returns normally yields "(no failure)",
// so a missing error shows up as a mismatch.
template <class F> std::string failure(F&& f) {
    try {
        f();
    } catch (const BrevantError& e) {
        return e.what();
    } catch (const Cancelled&) {
        return "(cancelled)";
    } catch (const JsonError& e) {
        return std::string("(json) ") + e.what();
    }
    return "(no failure)";
}

MailAccount hostedAccount(const std::string& addressID = "a1") {
    MailAccount account;
    account.provider = MailProvider::veltro;
    account.email = "me@x.example";
    account.remoteAddressID = addressID;
    return account;
}

// Fills in nothing but the identifier, because that is what ties a message to its account and its
// remote copy when an original is fetched.
MailMessage messageWithID(const std::string& id) {
    MailMessage message;
    message.id = id;
    return message;
}

// Collects query pairs by name, so order is lost and a repeated name keeps its last value. A name
// without "=" becomes "(none)", which keeps it distinct from a name with an empty value. Use
// queryNames() where order or repetition matters.
std::map<std::string, std::string> decodedQuery(const std::string& url) {
    std::map<std::string, std::string> out;
    for (auto& [name, value] : veltro::queryPairs(url))
        out[name] = value.value_or("(none)");
    return out;
}

// Keeps names in the order they were sent, including repeats, which the map from decodedQuery()
// cannot show.
std::vector<std::string> queryNames(const std::string& url) {
    std::vector<std::string> out;
    for (auto& pair : veltro::queryPairs(url))
        out.push_back(pair.first);
    return out;
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool isURLSafe(const std::string& text) {
    for (char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    return true;
}

// Converts standard base64 to the URL alphabet and drops the padding. For example, a 32-byte
// digest gives 44 base64 characters ending in one "=", so 43 remain.
std::string base64URL(std::string_view bytes) {
    std::string out;
    for (char c : text::base64Encode(bytes)) {
        if (c == '+') out += '-';
        else if (c == '/') out += '_';
        else if (c != '=') out += c;
    }
    return out;
}

} // namespace

// ---- Pure pieces ----

TEST(VeltroMail, FailureSentences) {
    struct Case {
        long status;
        std::string body;
        std::string expected;
    };
    const std::string revoked = "Veltro access was revoked or expired. Reconnect Veltro in Connections.";
    // The less obvious rows: a null description is not skipped in favour of "error" but leads to
    // the generic sentence, a numeric error is not turned into text, and an array holding the word
    // "error" is not an object. The 302 row has text after a complete object, which makes the
    // whole body unreadable rather than partly used.
    const Case cases[] = {
        {401, R"({"error":"invalid_token","error_description":"gone"})", revoked},
        {401, "", revoked},
        {500, R"({"error":"server_error","error_description":"Disk full"})", "Veltro: Disk full."},
        {500, R"({"error":"server_error"})", "Veltro: server_error."},
        {500, R"({"error_description":null,"error":"x"})", "Veltro: request failed (HTTP 500)."},
        {400, R"({"error":42})", "Veltro: request failed (HTTP 400)."},
        {404, "no such page", "Veltro: request failed (HTTP 404)."},
        {404, R"(["error"])", "Veltro: request failed (HTTP 404)."},
        {0, "", "Veltro: request failed (HTTP 0)."},
        {302, R"({"error":"moved"} trailing)", "Veltro: request failed (HTTP 302)."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veltro::failureMessage(c.status, c.body), c.expected) << c.status << " " << c.body;
}

TEST(VeltroMail, RandomValuesAndTheAuthorizationAddress) {
    VeltroMail mail{"https://svc.example:8443", {}};
    EXPECT_EQ(mail.resource(), "https://svc.example:8443/api/brevant");
    auto first = mail.authorization("client 1");
    auto second = mail.authorization("client 1");
    // 43 characters is the length of 32 bytes in unpadded base64url, and also the shortest
    // verifier that PKCE permits. The values are compared across two calls and within one, so
    // neither a fixed value nor one value shared by verifier and state would pass.
    for (const auto* value : {&first.verifier, &first.state, &second.verifier, &second.state}) {
        EXPECT_EQ(value->size(), 43u);
        EXPECT_TRUE(isURLSafe(*value)) << *value;
    }
    EXPECT_NE(first.verifier, second.verifier);
    EXPECT_NE(first.state, second.state);
    EXPECT_NE(first.verifier, first.state);

    EXPECT_TRUE(text::startsWith(first.url, "https://svc.example:8443/authorize?")) << first.url;
    // The order of the names is fixed here as well as their presence; the values are checked
    // through the map below.
    EXPECT_EQ(queryNames(first.url), (std::vector<std::string>{"client_id", "redirect_uri", "resource", "state",
                                                               "code_challenge", "code_challenge_method"}));
    auto query = decodedQuery(first.url);
    EXPECT_EQ(query["client_id"], "client 1");
    EXPECT_EQ(query["redirect_uri"], "brevant://oauth");
    EXPECT_EQ(query["resource"], "https://svc.example:8443/api/brevant");
    EXPECT_EQ(query["state"], first.state);
    EXPECT_EQ(query["code_challenge_method"], "S256");
    // S256 hashes the verifier text and encodes the raw digest, not its hex form. A hex digest has
    // 64 characters and would encode to 86, so the length check below would catch that mix-up too.
    EXPECT_EQ(query["code_challenge"], base64URL(text::sha256(first.verifier)));
    EXPECT_EQ(query["code_challenge"].size(), 43u);
    EXPECT_EQ(VeltroMail::redirectURI, "brevant://oauth");
    EXPECT_EQ(VeltroMail::callbackScheme, "brevant");
}

// These limits are relied on elsewhere in the tests: 524,288 is 512 × 1024, which the import note
// calls 512 KB and the sync request sends as max_bytes. The limit for originals is a decimal
// 25,000,000.
TEST(VeltroMail, Defaults) {
    VeltroSession session;
    EXPECT_EQ(session.requestTimeout, std::chrono::seconds(60));
    EXPECT_EQ(session.livenessInterval, std::chrono::seconds(5));
    EXPECT_EQ(session.silenceLimit, std::chrono::seconds(20));
    EXPECT_TRUE(session.caFile.empty());
    EXPECT_TRUE(text::startsWith(VeltroMail::origin(), "https://"));
    EXPECT_EQ(VeltroMail::kImportBytes, 524'288u);
    EXPECT_EQ(VeltroMail::kOriginalBytes, 25'000'000u);
}

TEST(VeltroMail, CallbackQueryReading) {
    using Pairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
    // Percent escapes are decoded, but a literal "+" stays a plus and does not become a space as
    // it would in form decoding. Here "a%2Bb+c" therefore reads as "a+b+c".
    EXPECT_EQ(veltro::queryPairs("brevant://oauth?state=s&code=a%2Bb+c"),
              (Pairs{{"state", "s"}, {"code", "a+b+c"}}));
    // A name without "=" has no value, while "state=" has an empty one. The callback check depends
    // on that difference: a code without a value is reported as missing, but an empty code is sent
    // on. The fragment is not part of the last value.
    EXPECT_EQ(veltro::queryPairs("brevant://oauth?code&state=&x=1#frag"),
              (Pairs{{"code", std::nullopt}, {"state", ""}, {"x", "1"}}));
    EXPECT_EQ(veltro::queryPairs("brevant://oauth"), Pairs{});
    EXPECT_EQ(veltro::queryPairs("brevant://oauth?"), Pairs{});
    // One malformed escape discards the whole query, including the well-formed code=1 beside it,
    // so a damaged callback is not half read. The next case is an escape cut off at the end of the
    // text.
    EXPECT_EQ(veltro::queryPairs("brevant://oauth?state=%zz&code=1"), Pairs{});
    EXPECT_EQ(veltro::queryPairs("brevant://oauth?state=%4"), Pairs{});
}

// An identifier must stay one path segment, so "/", "?", "#", "%" and space are escaped, and
// non-ASCII text is escaped byte by byte in UTF-8: "é" becomes %C3%A9.
TEST(VeltroMail, PathComponents) {
    EXPECT_EQ(veltro::pathComponent("abc-1.2_~"), "abc-1.2_~");
    EXPECT_EQ(veltro::pathComponent("a/b"), "a%2Fb");
    EXPECT_EQ(veltro::pathComponent("../x?y#z"), "..%2Fx%3Fy%23z");
    EXPECT_EQ(veltro::pathComponent("é %"), "%C3%A9%20%25");
    EXPECT_EQ(veltro::pathComponent("..."), "...");
    // Empty, "." and ".." can't be protected by escaping, since dots are ordinary URL characters
    // and such segments are collapsed when a path is resolved. The request would then reach a
    // different resource. "..." has no such meaning and passes above.
    for (const char* refused : {"", ".", ".."})
        EXPECT_EQ(failure([&] { veltro::pathComponent(refused); }),
                  "Veltro sent a message identifier that can’t be used. Try syncing again later.")
            << refused;
}

// Local identifiers have the form account UUID, "/veltro/", remote identifier. Merged accounts'
// UUIDs are recognised when reading, but new identifiers are built with the account's own UUID.
TEST(VeltroMail, RemoteIdentifiers) {
    MailAccount account = hostedAccount();
    UUID merged = UUID::random();
    account.mergedIDs = std::vector<UUID>{merged};
    std::string own = account.id.string();
    EXPECT_EQ(VeltroMail::remoteID(account, own + "/veltro/m1"), "m1");
    // Everything after the prefix belongs to the remote identifier, so slashes inside it survive.
    // An empty remainder is still a match and returns "", not nullopt; it is refused later, when
    // it would become a path component.
    EXPECT_EQ(VeltroMail::remoteID(account, own + "/veltro/a/b"), "a/b");
    EXPECT_EQ(VeltroMail::remoteID(account, own + "/veltro/"), "");
    EXPECT_EQ(VeltroMail::remoteID(account, merged.string() + "/veltro/m2"), "m2");
    EXPECT_EQ(VeltroMail::remoteID(account, own + "/INBOX/7/12"), std::nullopt);
    // The prefix is compared with case, so the lowercased form of the account's own UUID counts as
    // foreign.
    EXPECT_EQ(VeltroMail::remoteID(account, text::asciiLowercased(own) + "/veltro/m1"), std::nullopt);
    EXPECT_EQ(VeltroMail::remoteID(account, UUID::random().string() + "/veltro/m1"), std::nullopt);
    EXPECT_EQ(VeltroMail::localID(account, "m1"), own + "/veltro/m1");
}

TEST(VeltroMail, BaseAddresses) {
    // HTTPS is accepted for these hosts, while plain HTTP is limited to loopback: the 127.x.x.x
    // range, localhost and [::1].
    for (const char* allowed : {"https://svc.example", "https://10.0.0.1:8443", "http://127.0.0.1:3000",
                                "http://127.8.9.10", "http://localhost:80", "http://[::1]:3000"})
        EXPECT_NO_THROW(veltro::checkedBase(allowed)) << allowed;
    // The third address is an ordinary host name that merely begins with loopback digits. A prefix
    // comparison on the text would let it use plain HTTP, so the host has to be judged as a whole.
    for (const char* refused : {"http://svc.example", "http://10.0.0.1", "http://127.0.0.1.example.com",
                                "ftp://127.0.0.1", "ws://127.0.0.1"})
        EXPECT_EQ(failure([&] { veltro::checkedBase(refused); }), "The Veltro service address must use HTTPS.")
            << refused;
    // Addresses that don't parse or that carry a user name get a different sentence from those
    // with the wrong scheme.
    EXPECT_EQ(failure([] { veltro::checkedBase("not a url"); }), "The Veltro service address is not valid.");
    EXPECT_EQ(failure([] { veltro::checkedBase("https://user@svc.example"); }),
              "The Veltro service address is not valid.");

    // The socket scheme follows the base scheme, http to ws and https to wss, so encryption is
    // kept. A trailing slash in the base does not lead to "//cable".
    EXPECT_EQ(veltro::cableAddress("http://127.0.0.1:3000"), "ws://127.0.0.1:3000/cable");
    EXPECT_EQ(veltro::cableAddress("https://svc.example"), "wss://svc.example/cable");
    EXPECT_EQ(veltro::cableAddress("https://svc.example/"), "wss://svc.example/cable");
    EXPECT_EQ(veltro::origin("http://127.0.0.1:3000"), "http://127.0.0.1:3000");
    EXPECT_EQ(veltro::origin("https://svc.example"), "https://svc.example");
    // An origin keeps the explicit port and drops the path.
    EXPECT_EQ(veltro::origin("https://svc.example:8443/x"), "https://svc.example:8443");
}

TEST(VeltroMail, StrictResponseReaders) {
    // Unknown fields such as "x", "refresh_token" and "expires_in" are ignored, so the service can
    // add fields without breaking the readers. Strictness applies to the fields that are read.
    EXPECT_EQ(veltro::readRegistered(R"({"client_id":"c","x":1})"), "c");
    EXPECT_EQ(veltro::readToken(R"({"access_token":"t","refresh_token":"r","expires_in":3})"), "t");
    // A null display name reads as no name. In the sign-in test below, a2 leaves the field out
    // altogether and gives the same result.
    EXPECT_EQ(veltro::readAddresses(R"({"addresses":[{"address_id":"a","email":"e","display_name":null},)"
                                    R"({"address_id":"b","email":"f","display_name":"F"}]})"),
              (std::vector<VeltroMail::Address>{{"a", "e", std::nullopt}, {"b", "f", "F"}}));
    EXPECT_EQ(veltro::readPage(R"({"messages":[{"message_id":"m","address_id":"a"}],"cursor":"","more":false})"),
              (VeltroMail::Page{{{"m", "a"}}, "", false}));
    // The result is a set, so the repeated d1 appears once.
    EXPECT_EQ(veltro::readScheduledList(R"({"scheduled":[{"draft_id":"d1"},{"draft_id":"d2"},{"draft_id":"d1"}]})"),
              (std::set<std::string>{"d1", "d2"}));
    // Each body breaks one expectation: "more" missing, a null cursor, an object where the list
    // belongs, 1 in place of a boolean, a numeric identifier, a null entry, a top-level array,
    // empty text and truncated text. These must throw rather than be read as an empty page, which
    // a sync would take for an empty mailbox.
    for (const char* bad : {R"({"messages":[],"cursor":"x"})", R"({"messages":[],"cursor":null,"more":false})",
                            R"({"messages":{},"cursor":"","more":false})", R"({"messages":[],"cursor":"","more":1})",
                            R"({"messages":[{"message_id":1,"address_id":"a"}],"cursor":"","more":false})",
                            R"({"messages":[null],"cursor":"","more":false})", "[]", "", "{"})
        EXPECT_THROW(veltro::readPage(bad), JsonError) << bad;
    EXPECT_THROW(veltro::readAddresses(R"({"addresses":[{"address_id":"a"}]})"), JsonError);
    EXPECT_THROW(veltro::readToken(R"({"access_token":5})"), JsonError);
    EXPECT_THROW(veltro::readScheduled(R"({})"), JsonError);
}

// ---- Against the stand-in service ----

namespace {

class VeltroService : public ::testing::Test {
protected:
    // A new peer for each test keeps scenarios and request logs from leaking between tests.
    void SetUp() override { peer = std::make_unique<VeltroPeer>(); }

    // a1 has a null display name and a2 has none, which covers both ways of saying that there is
    // no name.
    json scenario() const {
        return {{"addresses", json::array({{{"address_id", "a1"}, {"email", "me@x.example"}, {"display_name", nullptr}},
                                           {{"address_id", "a2"}, {"email", "two@x.example"}}})}};
    }

    // Identifiers count up from the given start, so messages(3, "a2", 10) gives m10, m11 and m12
    // and can be joined with another list without clashes.
    static json messages(int count, const std::string& address = "a1", int from = 1) {
        json out = json::array();
        for (int i = from; i < from + count; ++i)
            out.push_back({{"message_id", "m" + std::to_string(i)}, {"address_id", address}});
        return out;
    }

    // Matching is by prefix and keeps log order. With a trailing slash, "/messages/" selects
    // requests for single messages; without it, the list pages come along too. Logged paths are
    // still percent-encoded, so an identifier with a slash shows as %2F.
    std::vector<json> requestsTo(const std::string& prefix) const {
        std::vector<json> out;
        for (auto& request : peer->requests())
            if (text::startsWith(request["path"].get<std::string>(), prefix)) out.push_back(request);
        return out;
    }

    // The Location of the authorization address's answer, without following it.
    std::string redirectOf(const std::string& url) const {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, peer->path("cert.pem").c_str());
        // Without a write function libcurl prints the body to stdout. The callback must return the
        // full byte count, because a smaller one makes curl abort the transfer. The unary plus
        // turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
        // needs.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        char* location = nullptr;
        // libcurl does not follow redirects by default, so it reports here where it would have
        // gone. The string belongs to the handle and must be copied before curl_easy_cleanup frees
        // it.
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        std::string out = location ? location : "";
        curl_easy_cleanup(curl);
        return out;
    }

    std::unique_ptr<VeltroPeer> peer;
};

} // namespace

// Runs the four steps in the order they depend on one another: the client ID feeds the
// authorization address, its redirect carries the code, and the code with the stored verifier buys
// the token that lists the addresses.
TEST_F(VeltroService, SignInFromRegistrationToAddresses) {
    // The second code contains characters with a meaning of their own in form bodies. It must
    // reach the service unchanged after being decoded from the callback and encoded again for the
    // token request.
    for (const char* code : {"code-1", "a+b/c=d e"}) {
        peer->writeScenario(json{{"authorize", {{"code", code}}}, {"addresses", scenario()["addresses"]}});
        peer->clearLog();
        auto mail = peer->client();
        std::string client = mail.registerClient();
        EXPECT_EQ(client, "client-1");
        auto authorization = mail.authorization(client);
        std::string callback = redirectOf(authorization.url);
        ASSERT_TRUE(text::startsWith(callback, "brevant://oauth")) << callback;
        std::string token = mail.token(callback, authorization, client);
        EXPECT_EQ(token, "tok-1") << code;
        auto addresses = mail.addresses(token);
        EXPECT_EQ(addresses, (std::vector<VeltroMail::Address>{{"a1", "me@x.example", std::nullopt},
                                                               {"a2", "two@x.example", std::nullopt}}));

        auto log = peer->requests();
        // Registration, the authorization address opened by redirectOf(), the token request and
        // the address list. The second entry comes from the test itself, which is why the token
        // request is log[2].
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0]["method"], "POST");
        EXPECT_EQ(log[0]["path"], "/register");
        EXPECT_EQ(log[0]["headers"]["content-type"], "application/json");
        EXPECT_EQ(log[0]["headers"]["accept"], "application/json");
        EXPECT_FALSE(log[0]["headers"].contains("authorization"));
        EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()),
                  (json{{"client_name", "Brevant"}, {"redirect_uris", json::array({"brevant://oauth"})}}));
        EXPECT_EQ(log[2]["path"], "/token");
        EXPECT_EQ(log[2]["headers"]["content-type"], "application/x-www-form-urlencoded");
        EXPECT_FALSE(log[2]["headers"].contains("authorization"));
        std::string form = log[2]["body"];
        // A space must be sent as %20 and a plus as %2B. A bare "+" would be read as a space by a
        // form decoder, and the code "a+b/c=d e" would arrive altered.
        EXPECT_FALSE(text::contains(form, "+")) << form;
        // The leading "?" makes the form body look like a query, so the same decoder can read it.
        EXPECT_EQ(decodedQuery("?" + form), (std::map<std::string, std::string>{
                                                {"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"client_id", "client-1"},
                                                {"redirect_uri", "brevant://oauth"},
                                                {"code_verifier", authorization.verifier},
                                                {"resource", peer->httpsBase() + "/api/brevant"}}));
        EXPECT_EQ(queryNames("?" + form), (std::vector<std::string>{"grant_type", "code", "client_id", "redirect_uri",
                                                                    "code_verifier", "resource"}));
        EXPECT_EQ(log[3]["path"], "/api/brevant/v1/addresses");
        EXPECT_EQ(log[3]["query"], "");
        EXPECT_EQ(log[3]["headers"]["authorization"], "Bearer tok-1");
    }
}

TEST_F(VeltroService, CallbackChecksComeBeforeAnyRequest) {
    auto mail = peer->client();
    auto authorization = mail.authorization("client-1");
    const std::string state = authorization.state;
    struct Case {
        std::string callback;
        std::string expected;
    };
    const std::string mismatch = "Veltro sign-in didn’t match this request. Try connecting again.";
    // The rows fix the order of the checks. State comes first, so an error without a matching
    // state is a mismatch, not a refusal. An error comes next and wins even when a code is
    // present, and an empty "error=" counts as well. The code is looked at last.
    const Case cases[] = {
        {"brevant://oauth?code=c", mismatch},
        {"brevant://oauth?state=other&code=c", mismatch},
        {"brevant://oauth?state&code=c", mismatch},
        {"brevant://oauth?error=access_denied", mismatch},
        {"brevant://oauth?state=" + state + "&error=access_denied&code=c", "Veltro access was not allowed."},
        {"brevant://oauth?state=" + state + "&error=", "Veltro access was not allowed."},
        {"brevant://oauth?state=" + state, "Veltro didn’t return a sign-in code. Try connecting again."},
        {"brevant://oauth?state=" + state + "&code", "Veltro didn’t return a sign-in code. Try connecting again."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] { mail.token(c.callback, authorization, "client-1"); }), c.expected) << c.callback;
    EXPECT_TRUE(peer->requests().empty());
    // An empty code is sent as it is (and refused by this service).
    EXPECT_EQ(failure([&] { mail.token("brevant://oauth?state=" + state + "&code=", authorization, "client-1"); }),
              "Veltro: The code is not valid.");
}

TEST_F(VeltroService, FailedResponsesAndTransferErrors) {
    // The four replies are used once each, in order: a described error, an unreadable 404 body, a
    // 401 whose own error text must not be shown, and a 200 without the "addresses" field. The
    // calls below must therefore stay in the same order; after them the service answers by itself.
    peer->writeScenario(json{
        {"responses",
         json::array({{{"path", "/api/brevant/v1/addresses"}, {"status", 500}, {"times", 1},
                       {"body", R"({"error":"server_error","error_description":"Try later"})"}},
                      {{"path", "/api/brevant/v1/addresses"}, {"status", 404}, {"times", 1}, {"body", "gone"},
                       {"content_type", "text/plain"}},
                      {{"path", "/api/brevant/v1/addresses"}, {"status", 401}, {"times", 1},
                       {"body", R"({"error":"visible"})"}},
                      {{"path", "/api/brevant/v1/addresses"}, {"status", 200}, {"times", 1}, {"body", "{}"}}})}});
    auto mail = peer->client();
    EXPECT_EQ(failure([&] { mail.addresses("tok-1"); }), "Veltro: Try later.");
    EXPECT_EQ(failure([&] { mail.addresses("tok-1"); }), "Veltro: request failed (HTTP 404).");
    EXPECT_EQ(failure([&] { mail.addresses("tok-1"); }),
              "Veltro access was revoked or expired. Reconnect Veltro in Connections.");
    EXPECT_TRUE(text::startsWith(failure([&] { mail.addresses("tok-1"); }), "(json)"));
    // The service's own refusal of a wrong token.
    EXPECT_EQ(failure([&] { mail.addresses("wrong"); }),
              "Veltro access was revoked or expired. Reconnect Veltro in Connections.");
    // A token that cannot be one header value is never sent.
    peer->clearLog();
    EXPECT_EQ(failure([&] { mail.addresses("tok-1\r\nX-Injected: 1"); }),
              "Veltro access was revoked or expired. Reconnect Veltro in Connections.");
    EXPECT_TRUE(peer->requests().empty());

    // Untrusted certificate, a name the certificate does not carry, and a closed port.
    VeltroMail untrusted{peer->httpsBase(), {}};
    EXPECT_TRUE(text::startsWith(failure([&] { untrusted.addresses("tok-1"); }), "Veltro could not be reached: "));
    VeltroMail misnamed = peer->client();
    misnamed.base = "https://localhost:" + std::to_string(peer->httpsPort());
    EXPECT_TRUE(text::startsWith(failure([&] { misnamed.addresses("tok-1"); }), "Veltro could not be reached: "));
    VeltroMail closed = peer->client();
    closed.base = "https://127.0.0.1:1";
    EXPECT_TRUE(text::startsWith(failure([&] { closed.addresses("tok-1"); }), "Veltro could not be reached: "));
    // Plain http works on this machine's own address, and nowhere else.
    peer->writeScenario(scenario());
    EXPECT_EQ(peer->client(false).addresses("tok-1").size(), 2u);
    VeltroMail remote{"http://svc.example", {}};
    // The scheme is checked when a request is made, not when the object is built: the constructor
    // above succeeds and this call fails.
    EXPECT_EQ(failure([&] { remote.addresses("tok-1"); }), "The Veltro service address must use HTTPS.");
}

TEST_F(VeltroService, StopAndTimeLimit) {
    // The 8-second delay is well above both time bounds below, so a call that simply waited for
    // the answer would fail them.
    peer->writeScenario(json{{"delay", {{"/api/brevant/v1/addresses", 8}}}});
    auto mail = peer->client();
    std::stop_source source;
    std::chrono::steady_clock::time_point stopped;
    // The stop must come from a second thread because addresses() blocks this one. If the request
    // never shows up in the log, the expectation fails but the stop is still requested, so the
    // main thread isn't left waiting for the full delay.
    std::thread stopper([&] {
        // Stopped once the service holds the request.
        EXPECT_TRUE(brevant::testing::eventually([&] {
            for (const auto& request : peer->requests())
                if (request.value("path", "") == "/api/brevant/v1/addresses") return true;
            return false;
        }));
        stopped = std::chrono::steady_clock::now();
        source.request_stop();
    });
    EXPECT_EQ(failure([&] { mail.addresses("tok-1", source.get_token()); }), "(cancelled)");
    // Taken before the join, so waiting for the thread isn't counted. The stopper writes
    // "stopped", and the join is what makes it valid to read that value afterwards.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_LT(ended - stopped, std::chrono::milliseconds(2500));
    // Already stopped: nothing is sent.
    peer->clearLog();
    // A stop source can't be reset, so the same source now stands for a caller that had given up
    // before the call began.
    EXPECT_EQ(failure([&] { mail.addresses("tok-1", source.get_token()); }), "(cancelled)");
    EXPECT_TRUE(peer->requests().empty());

    // Running out of time is reported as a connection failure, not as "(cancelled)", so callers
    // can tell a user's stop from a slow service.
    mail.session.requestTimeout = std::chrono::seconds(1);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(text::startsWith(failure([&] { mail.addresses("tok-1"); }), "Veltro could not be reached: "));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
}

// An account bound to one address needs that address in the service's list. An account without a
// bound address passes as long as the list isn't empty. An empty list is a valid answer for
// addresses() and becomes an error in test().
TEST_F(VeltroService, AddressCheck) {
    peer->writeScenario(scenario());
    auto mail = peer->client();
    EXPECT_NO_THROW(mail.test(hostedAccount("a2"), "tok-1"));
    const std::string gone = "This Veltro mailbox is no longer available. Reconnect Veltro.";
    EXPECT_EQ(failure([&] { mail.test(hostedAccount("a9"), "tok-1"); }), gone);
    MailAccount multi = hostedAccount();
    multi.remoteAddressID.reset();
    EXPECT_NO_THROW(mail.test(multi, "tok-1"));
    peer->writeScenario(json{{"addresses", json::array()}});
    EXPECT_TRUE(mail.addresses("tok-1").empty());
    EXPECT_EQ(failure([&] { mail.test(multi, "tok-1"); }), gone);
}

TEST_F(VeltroService, SyncDownloadsTheNewestFirstWithinTheLimit) {
    json list = messages(5);
    // A slash in an identifier has to survive in the local ID yet be escaped in the download path.
    list[3]["message_id"] = "x/4";
    peer->writeScenario(json{{"messages", list}});
    FixedClock clock(*parseDate("2026-03-10 12:00:00", "yyyy-MM-dd HH:mm:ss", "UTC"));
    auto mail = peer->client();
    // The session holds a pointer, so the clock must outlive the client. Fixing the time makes the
    // "since" value below exact.
    mail.session.clock = &clock;
    MailAccount account = hostedAccount();
    account.syncLimit = 2;
    account.lookbackDays = 30;
    std::vector<MailProgress> steps;
    auto result = mail.sync(account, "tok-1", {}, [&](const MailProgress& p) { steps.push_back(p); });

    // The last message listed counts as the newest. With a limit of 2, the five listed messages
    // give m5 and then x/4. The limit applies to downloads alone: serverCount and matchingIDs
    // still cover the five.
    ASSERT_EQ(result.messages.size(), 2u);
    std::string prefix = account.id.string() + "/veltro/";
    EXPECT_EQ(result.messages[0].id, prefix + "m5");
    EXPECT_EQ(result.messages[0].subject, "Message m5");
    EXPECT_EQ(result.messages[0].uid, 0);
    EXPECT_EQ(result.messages[0].accountID, account.id);
    EXPECT_EQ(result.messages[1].id, prefix + "x/4");
    EXPECT_EQ(result.serverCount, 5);
    EXPECT_EQ(result.uidValidity, "veltro");
    EXPECT_EQ(result.matchingIDs, (std::set<std::string>{prefix + "m1", prefix + "m2", prefix + "m3", prefix + "x/4",
                                                          prefix + "m5"}));
    // Progress starts with the search, then reports 0 of 2 before the first download and one step
    // after each.
    EXPECT_EQ(steps, (std::vector<MailProgress>{MailProgress::searching(), MailProgress::importing(0, 2),
                                                MailProgress::importing(1, 2), MailProgress::importing(2, 2)}));

    auto raws = requestsTo("/api/brevant/v1/messages/");
    ASSERT_EQ(raws.size(), 2u);
    EXPECT_EQ(raws[0]["path"], "/api/brevant/v1/messages/m5/raw");
    EXPECT_EQ(raws[1]["path"], "/api/brevant/v1/messages/x%2F4/raw");
    EXPECT_EQ(raws[0]["query"], "max_bytes=524288");
    auto pages = requestsTo("/api/brevant/v1/messages");
    // 30 days before 10 March 2026, 12:00 UTC is 8 February, 12:00, as February has 28 days that
    // year. The limit of 200 is the page size and does not depend on the account's limit of 2.
    EXPECT_EQ(pages[0]["query"], "since=2026-02-08T12%3A00%3A00Z&limit=200");
    EXPECT_EQ(pages[0]["headers"]["authorization"], "Bearer tok-1");
}

TEST_F(VeltroService, SyncKnowsMergedAndStoredMessages) {
    peer->writeScenario(json{{"messages", messages(4)}, {"page_size", 3}});
    MailAccount account = hostedAccount();
    UUID merged = UUID::random();
    account.mergedIDs = std::vector<UUID>{merged};
    std::string own = account.id.string() + "/veltro/";
    std::string old = merged.string() + "/veltro/";
    // Of the three known identifiers, two belong to this account: m2 through the merged UUID and
    // m4 through its own. "other/veltro/m1" is foreign, so m1 is still downloaded, after the newer
    // m3. A null progress callback is accepted.
    auto result = peer->client().sync(account, "tok-1", {old + "m2", own + "m4", "other/veltro/m1"}, nullptr);
    ASSERT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0].id, own + "m3");
    EXPECT_EQ(result.messages[1].id, own + "m1");
    // The stored m2 is reported under its old identifier. Under a new one it would look like a
    // different message from the stored copy.
    EXPECT_EQ(result.matchingIDs, (std::set<std::string>{own + "m1", old + "m2", own + "m3", own + "m4"}));
    auto pages = requestsTo("/api/brevant/v1/messages");
    // The unslashed prefix also matches the downloads, hence a lower bound. The list is read to
    // its end before downloads start, so the first two entries are the pages.
    ASSERT_GE(pages.size(), 2u);
    EXPECT_FALSE(text::contains(pages[0]["query"].get<std::string>(), "cursor"));
    EXPECT_TRUE(text::endsWith(pages[1]["query"].get<std::string>(), "&limit=200&cursor=o3"));
}

TEST_F(VeltroService, SyncKeepsTheAccountsOwnAddresses) {
    // Two messages for a1 and three for a2 make the counts tell which addresses were kept: 3 for
    // a2 alone, 5 for both. serverCount is therefore the count after filtering.
    json list = messages(2, "a1");
    for (auto& m : messages(3, "a2", 10))
        list.push_back(m);
    peer->writeScenario(json{{"messages", list}});
    auto mail = peer->client();
    auto single = mail.sync(hostedAccount("a2"), "tok-1", {}, nullptr);
    EXPECT_EQ(single.serverCount, 3);
    EXPECT_EQ(single.messages.size(), 3u);
    MailAccount multi = hostedAccount();
    multi.remoteAddressID.reset();
    // An address list that is present but empty stands for an account with no restriction, so it
    // gets the five messages. When both the bound address and the list are unset, as in "neither"
    // below, nothing matches and nothing is downloaded.
    multi.addresses = std::vector<VeltroAddress>{};
    EXPECT_EQ(mail.sync(multi, "tok-1", {}, nullptr).serverCount, 5);
    MailAccount neither = hostedAccount();
    neither.remoteAddressID.reset();
    peer->clearLog();
    auto none = mail.sync(neither, "tok-1", {}, nullptr);
    EXPECT_EQ(none.serverCount, 0);
    EXPECT_TRUE(none.messages.empty());
    EXPECT_TRUE(none.matchingIDs.empty());
    EXPECT_TRUE(requestsTo("/api/brevant/v1/messages/").empty());
}

TEST_F(VeltroService, ImportLimitAndItsNote) {
    const std::string note =
        "[Only the first 512 KB of this message was imported. Attachment contents are not indexed.]";
    // The sizes sit exactly at the limit, one byte below it and far above it. ignore_max_bytes
    // makes the service send whole messages regardless of the request, so the client has to cut
    // the text itself.
    peer->writeScenario(json{{"messages", json::array({{{"message_id", "full"}, {"address_id", "a1"},
                                                        {"raw_size", 524288}},
                                                       {{"message_id", "short"}, {"address_id", "a1"},
                                                        {"raw_size", 524287}},
                                                       {{"message_id", "huge"}, {"address_id", "a1"},
                                                        {"raw_size", 3000000}}})},
                             {"ignore_max_bytes", true}});
    auto result = peer->client().sync(hostedAccount(), "tok-1", {}, nullptr);
    ASSERT_EQ(result.messages.size(), 3u);
    EXPECT_TRUE(text::endsWith(result.messages[0].body, "\n\n" + note)); // huge: cut at the limit
    EXPECT_FALSE(text::contains(result.messages[1].body, note));         // short
    // A message of exactly 524,288 bytes gets the note although nothing was lost: at that length
    // it can't be told from one the service cut off. One byte less is known to be complete.
    EXPECT_TRUE(text::endsWith(result.messages[2].body, "\n\n" + note)); // full

    MailAccount account = hostedAccount();
    // Originals have their own, larger limit, so the 3,000,000 bytes arrive whole. The sync has
    // already requested the same path with the smaller limit, which is why the last log entry is
    // the one checked.
    auto original = peer->client().fetchOriginal(account, "tok-1", messageWithID(account.id.string() + "/veltro/huge"));
    EXPECT_EQ(original.size(), 3000000u);
    auto raws = requestsTo("/api/brevant/v1/messages/huge/raw");
    EXPECT_EQ(raws.back()["query"], "max_bytes=25000000");
}

TEST_F(VeltroService, PagingThatWouldNeverEnd) {
    const std::string stuck = "Veltro’s message list didn’t continue where it left off. Try syncing again later.";
    auto page = [](const std::string& id, const std::string& cursor, bool more) {
        return json{{"messages", json::array({{{"message_id", id}, {"address_id", "a1"}}})},
                    {"cursor", cursor},
                    {"more", more}};
    };
    // More pages are promised but the cursor is empty, so the next request would start the list
    // again from the beginning.
    peer->writeScenario(json{{"pages", json::array({page("m1", "", true), page("m2", "", false)})}});
    auto mail = peer->client();
    EXPECT_EQ(failure([&] { mail.sync(hostedAccount(), "tok-1", {}, nullptr); }), stuck);
    // The cursors run c1, c2, c1. Comparing with the previous cursor alone would miss this loop,
    // so earlier ones have to be remembered too. The failure comes during listing, before a single
    // message is downloaded.
    peer->writeScenario(json{{"pages", json::array({page("m1", "c1", true), page("m2", "c2", true), page("m3", "c1", true)})}});
    EXPECT_EQ(failure([&] { mail.sync(hostedAccount(), "tok-1", {}, nullptr); }), stuck);
    EXPECT_TRUE(requestsTo("/api/brevant/v1/messages/").empty());
    // The cursor is required even on a last page; leaving it out is a format error and not a quiet
    // end of the list.
    peer->writeScenario(json{{"pages", json::array({page("m1", "c1", true), json{{"messages", json::array()}, {"more", false}}})}});
    EXPECT_TRUE(text::startsWith(failure([&] { mail.sync(hostedAccount(), "tok-1", {}, nullptr); }), "(json)"));
}

TEST_F(VeltroService, SyncStopsBetweenDownloads) {
    peer->writeScenario(json{{"messages", messages(5)}, {"delay", {{"/api/brevant/v1/messages/m", 0.2}}}});
    std::stop_source source;
    int imported = 0;
    auto mail = peer->client();
    EXPECT_EQ(failure([&] {
                  mail.sync(hostedAccount(), "tok-1", {},
                            [&](const MailProgress& p) {
                                // The stop is requested from inside the progress callback, on the
                                // syncing thread, after the second download. The sync must notice
                                // it before the third request, so two downloads are logged out of
                                // five, and it throws rather than returning the two messages.
                                if (p.step == MailProgress::Step::importing && p.completed == 2) {
                                    imported = 2;
                                    source.request_stop();
                                }
                            },
                            source.get_token());
              }),
              "(cancelled)");
    EXPECT_EQ(imported, 2);
    EXPECT_EQ(requestsTo("/api/brevant/v1/messages/").size(), 2u);
}

TEST_F(VeltroService, ReadSpamAndTrash) {
    peer->writeScenario(scenario());
    MailAccount account = hostedAccount();
    UUID merged = UUID::random();
    account.mergedIDs = std::vector<UUID>{merged};
    std::string own = account.id.string() + "/veltro/";
    // Two of the four identifiers are Veltro messages of this account, one through the merged
    // UUID. The others are dropped without an error, and the remaining m1 and m2 travel together
    // in one request per action.
    std::vector<std::string> ids{own + "m1", account.id.string() + "/INBOX/1/2", merged.string() + "/veltro/m2",
                                 "demo-1"};
    auto mail = peer->client();
    EXPECT_TRUE(mail.markRead(account, "tok-1", ids));
    mail.markSpam(account, "tok-1", ids, true);
    mail.markSpam(account, "tok-1", ids, false);
    mail.trash(account, "tok-1", ids);
    auto log = peer->requests();
    ASSERT_EQ(log.size(), 4u);
    const json both = json::array({"m1", "m2"});
    EXPECT_EQ(log[0]["path"], "/api/brevant/v1/messages/read");
    EXPECT_EQ(json::parse(log[0]["body"].get<std::string>()), (json{{"message_ids", both}}));
    EXPECT_EQ(log[1]["path"], "/api/brevant/v1/messages/spam");
    EXPECT_EQ(json::parse(log[1]["body"].get<std::string>()), (json{{"message_ids", both}, {"spam", true}}));
    EXPECT_EQ(json::parse(log[2]["body"].get<std::string>()), (json{{"message_ids", both}, {"spam", false}}));
    EXPECT_EQ(log[3]["path"], "/api/brevant/v1/messages/trash");
    for (auto& request : log) {
        EXPECT_EQ(request["method"], "POST");
        EXPECT_EQ(request["headers"]["content-type"], "application/json");
    }
    // Nothing of this account: nothing is sent.
    peer->clearLog();
    std::vector<std::string> foreign{"demo-1", UUID::random().string() + "/veltro/m1"};
    // Having nothing to mark counts as success, so callers with mixed selections need no special
    // case.
    EXPECT_TRUE(mail.markRead(account, "tok-1", foreign));
    mail.markSpam(account, "tok-1", foreign, true);
    mail.trash(account, "tok-1", {});
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(VeltroService, Originals) {
    json list = json::array({{{"message_id", "a/b"}, {"address_id", "a1"}, {"raw", "Subject: hi\r\n\r\nbody\r\n"}}});
    peer->writeScenario(json{{"messages", list}});
    MailAccount account = hostedAccount();
    auto mail = peer->client();
    // The message comes back byte for byte, with its CRLF line endings intact.
    EXPECT_EQ(mail.fetchOriginal(account, "tok-1", messageWithID(account.id.string() + "/veltro/a/b")),
              "Subject: hi\r\n\r\nbody\r\n");
    EXPECT_EQ(requestsTo("/api/brevant/v1/messages/")[0]["path"], "/api/brevant/v1/messages/a%2Fb/raw");
    peer->clearLog();
    EXPECT_EQ(failure([&] { mail.fetchOriginal(account, "tok-1", messageWithID("demo-3")); }),
              "This message isn’t from this Veltro mailbox.");
    // These do carry the account's prefix, so they pass the ownership check and are refused as
    // path components instead. Both refusals come before a request is made.
    for (const char* id : {"", ".", ".."})
        EXPECT_EQ(failure([&] {
                      mail.fetchOriginal(account, "tok-1", messageWithID(account.id.string() + "/veltro/" + id));
                  }),
                  "Veltro sent a message identifier that can’t be used. Try syncing again later.");
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(VeltroService, SendingAndScheduling) {
    peer->writeScenario(json{{"scheduled", json::array({"old-1"})}});
    MailAccount account = hostedAccount("a2");
    auto mail = peer->client();
    mail.send(account, "tok-1", "you@x.example", "Hello", "Plain line\nsecond");
    // The bold marks make this a formatted message: it goes out as body_html with no body_text,
    // while the plain message before it keeps its line break in body_text.
    mail.send(account, "tok-1", "you@x.example", "Hello", "A **bold** move");
    Date at = *parseDate("2026-03-02 09:30:00", "yyyy-MM-dd HH:mm:ss", "UTC");
    // A tab is allowed in a subject; line breaks are not, as the refused cases below show.
    std::string draft = mail.schedule(account, "tok-1", "you@x.example", "Later\ttab", "Text", at);
    EXPECT_EQ(draft, "draft-1");
    EXPECT_EQ(mail.scheduledIDs("tok-1"), (std::set<std::string>{"old-1", "draft-1"}));

    auto sends = requestsTo("/api/brevant/v1/send");
    // Scheduling uses the same endpoint as sending and differs by the scheduled_at field, so three
    // requests are logged here.
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(json::parse(sends[0]["body"].get<std::string>()),
              (json{{"address_id", "a2"}, {"to", "you@x.example"}, {"subject", "Hello"},
                    {"body_text", "Plain line\nsecond"}}));
    auto formatted = json::parse(sends[1]["body"].get<std::string>());
    EXPECT_FALSE(formatted.contains("body_text"));
    EXPECT_TRUE(text::startsWith(formatted["body_html"].get<std::string>(), "<html><body>"));
    auto scheduled = json::parse(sends[2]["body"].get<std::string>());
    EXPECT_EQ(scheduled["scheduled_at"], "2026-03-02T09:30:00Z");
    EXPECT_EQ(scheduled["subject"], "Later\ttab");

    MailAccount noAddress = hostedAccount();
    noAddress.remoteAddressID.reset();
    // A body of one space is accepted although an empty one is refused. An account without a bound
    // address sends an empty address_id instead of leaving the field out.
    mail.send(noAddress, "tok-1", "you@x.example", "S", " ");
    EXPECT_EQ(json::parse(requestsTo("/api/brevant/v1/send").back()["body"].get<std::string>())["address_id"], "");

    peer->clearLog();
    const std::string invalid = "Enter one valid recipient, a single-line subject, and a message.";
    struct Case {
        std::string to, subject, body;
    };
    // The recipient is not trimmed: a leading space or a trailing newline is refused rather than
    // repaired. U+2028 is a line separator encoded in several bytes, so looking for CR and LF
    // alone would miss it. send() and schedule() must refuse the same input, before a request is
    // made.
    const Case refused[] = {
        {" you@x.example", "S", "B"},     {"you@x.example\n", "S", "B"}, {"you", "S", "B"},
        {"you@x.example", "a\rb", "B"},   {"you@x.example", "a\u2028b", "B"},
        {"you@x.example", "a\nb", "B"},   {"you@x.example", "S", ""},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(failure([&] { mail.send(account, "tok-1", c.to, c.subject, c.body); }), invalid) << c.to << c.subject;
        EXPECT_EQ(failure([&] { mail.schedule(account, "tok-1", c.to, c.subject, c.body, at); }), invalid);
    }
    EXPECT_TRUE(peer->requests().empty());
}

TEST_F(VeltroService, CancellingScheduledSends) {
    peer->writeScenario(json{{"scheduled", json::array({"d1", "d/2"})},
                             {"responses", json::array({{{"method", "DELETE"},
                                                         {"path", "/api/brevant/v1/scheduled/boom"},
                                                         {"status", 500},
                                                         {"body", R"({"error":"Not found anywhere? no: broken"})"}},
                                                        {{"method", "DELETE"},
                                                         {"path", "/api/brevant/v1/scheduled/fail"},
                                                         {"status", 500},
                                                         {"body", R"({"error":"internal"})"}}})}});
    auto mail = peer->client();
    // The identifier comes first and the token second, unlike the calls that take an account. Both
    // are strings, so swapping them would still compile.
    mail.cancelScheduled("d1", "tok-1");
    mail.cancelScheduled("d/2", "tok-1");
    EXPECT_TRUE(mail.scheduledIDs("tok-1").empty());
    EXPECT_EQ(requestsTo("/api/brevant/v1/scheduled/")[1]["path"], "/api/brevant/v1/scheduled/d%2F2");
    const std::string gone = "This message was already sent or removed in Veltro.";
    EXPECT_EQ(failure([&] { mail.cancelScheduled("d1", "tok-1"); }), gone);
    // The status is 500, but the error text speaks of something not found, and that wording
    // decides the sentence. The "fail" reply has the same status with other wording and gets the
    // general error sentence.
    EXPECT_EQ(failure([&] { mail.cancelScheduled("boom", "tok-1"); }), gone);
    EXPECT_EQ(failure([&] { mail.cancelScheduled("fail", "tok-1"); }), "Veltro: internal.");
    EXPECT_EQ(failure([&] { mail.cancelScheduled("..", "tok-1"); }),
              "Veltro sent a message identifier that can’t be used. Try syncing again later.");
}
