// The OAuth sign-in of integrations: against a scripted authorization server
// for the metadata variants and refusals, and end to end against the MCP
// SDK's example authorization server with its protected MCP endpoint (the
// browser follows the authorization address with redirects off and hands
// the address it is sent to to the loopback receiver).

#include "MCP.h"

#include "ChildProcesses.h"
#include "LoopbackReceiver.h"
#include "MCPPeers.h"
#include "ScriptedHTTPServer.h"

#include "Platform/Error.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

namespace brevant {
namespace {

using nlohmann::json;
using testing::ScriptedHTTPServer;
using Request = ScriptedHTTPServer::Request;
using Response = ScriptedHTTPServer::Response;

// Expected when discovery finds no usable resource metadata, or no usable authorization server
// named in it.
const std::string kNotAdvertised =
    "This server doesn't advertise OAuth sign-in. Paste an access token instead, if it gives you one.";
// Expected when an authorization server is named, but its metadata is missing or lacks something
// the sign-in needs.
const std::string kUnsupported =
    "This server's sign-in needs a setup Brevant doesn't support yet (dynamic registration with PKCE).";
// Nothing has to listen here: the scripted tests only pass this address on as text and build the
// callback from it by hand.
const std::string kRedirect = "http://127.0.0.1:9/callback";

// Time stands still, so an expiry can be compared exactly with now plus the lifetime.
class FixedClock final : public Clock {
public:
    Date now() const override { return Date(800000000); }
};
// Lives as long as the program, so the pointer that authorization() stores stays valid.
const FixedClock kClock;

// An authorization server and protected resource on one scripted server:
// each path answers with the JSON the test put there (404 elsewhere).
struct ScriptedAuth {
    // Must be declared before the server: members are destroyed in reverse order, so the server,
    // whose handler reads this map, goes first. The handler also holds "this", so the struct must
    // stay where it was built.
    std::map<std::string, std::function<Response(const Request&)>> routes;
    ScriptedHTTPServer server{[this](const Request& request) {
        auto route = routes.find(request.path());
        if (route == routes.end()) return Response{404, {}, "", {}, {}};
        return route->second(request);
    }};

    // Sets up a sign-in that succeeds from start to finish; each test then changes or removes only
    // the part it is about. The server is already constructed here, as the metadata contains its
    // address.
    ScriptedAuth() {
        put("/.well-known/oauth-protected-resource/mcp", resourceMetadata());
        put("/.well-known/oauth-authorization-server", serverMetadata());
        put("/register", {{"client_id", "client-1"}}, 201);
        put("/token", {{"access_token", "access-1"}, {"refresh_token", "refresh-1"}, {"expires_in", 60}});
    }

    std::string base() const { return server.url(); }
    std::string resource() const { return base() + "/mcp"; }
    // The "resource" must equal the address the sign-in was started for, or the metadata is passed
    // over. The authorization server is named with a trailing slash, as in the issuer below.
    json resourceMetadata() const {
        return {{"resource", resource()}, {"authorization_servers", json::array({base() + "/"})}};
    }
    // The issuer must match the authorization server named in the resource metadata; a missing
    // trailing slash is the one difference the tests show to be accepted.
    json serverMetadata() const {
        return {{"issuer", base() + "/"},
                {"authorization_endpoint", base() + "/authorize"},
                {"token_endpoint", base() + "/token"},
                {"registration_endpoint", base() + "/register"},
                {"code_challenge_methods_supported", json::array({"S256"})}};
    }
    // The JSON is turned into text now, so later changes to the caller's object don't reach the
    // route. A second put on the same path replaces the first.
    void put(const std::string& path, json body, int status = 200) {
        routes[path] = [body = body.dump(), status](const Request&) { return Response::json(body, status); };
    }
    void remove(const std::string& path) { routes.erase(path); }

    // Builds a new object on each call. What finish() needs from start() therefore has to travel
    // in the Pending value and not in the object.
    MCPAuthorization authorization() const {
        MCPAuthorization out;
        out.session.clock = &kClock;
        out.session.metadataTimeout = std::chrono::seconds(10);
        out.session.requestTimeout = std::chrono::seconds(10);
        return out;
    }
    // By default there is no challenge, so discovery begins with the well-known addresses.
    MCPAuthorization::Pending start(std::optional<std::string> challenge = std::nullopt) const {
        return authorization().start(resource(), challenge, kRedirect);
    }
    // The paths asked for, in order.
    std::vector<std::string> asked() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests())
            out.push_back(request.path());
        return out;
    }
};

// Turns a failed start into its message so that outcomes can be compared as text. Only
// BrevantError is caught; another exception fails the test.
std::string startFailure(const ScriptedAuth& auth, std::optional<std::string> challenge = std::nullopt) {
    try {
        auth.start(challenge);
    } catch (const BrevantError& error) {
        return error.what();
    }
    return "no failure";
}

std::map<std::string, std::string> queryOf(const std::string& address) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : url::queryPairs(address))
        out.emplace(name, value.value_or("<none>"));
    return out;
}

TEST(MCPAuthorization, WellKnownAddressesAndRandomValues) {
    using List = std::vector<std::string>;
    // The well-known part goes between host and path, not after the path. The second candidate
    // leaves the path out.
    EXPECT_EQ(MCPAuthorization::wellKnown("https://mcp.example.com/mcp", "oauth-protected-resource"),
              (List{"https://mcp.example.com/.well-known/oauth-protected-resource/mcp",
                    "https://mcp.example.com/.well-known/oauth-protected-resource"}));
    // The port is kept; query and fragment are dropped.
    EXPECT_EQ(MCPAuthorization::wellKnown("https://mcp.example.com:8443/a/b?x=1#f", "openid-configuration"),
              (List{"https://mcp.example.com:8443/.well-known/openid-configuration/a/b",
                    "https://mcp.example.com:8443/.well-known/openid-configuration"}));
    // With no path beyond "/", both candidates are the same address. The list still has two
    // entries, which is why such a server is asked twice in the discovery test below.
    EXPECT_EQ(MCPAuthorization::wellKnown("https://as.example.com/", "oauth-authorization-server"),
              (List{"https://as.example.com/.well-known/oauth-authorization-server",
                    "https://as.example.com/.well-known/oauth-authorization-server"}));
    EXPECT_EQ(MCPAuthorization::wellKnown("https://as.example.com", "x"),
              (List{"https://as.example.com/.well-known/x", "https://as.example.com/.well-known/x"}));
    EXPECT_TRUE(MCPAuthorization::wellKnown("not an address", "x").empty());

    std::string one = MCPAuthorization::random();
    // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 per
    // character, rounded up. The alphabet checked next needs no encoding in a query.
    EXPECT_EQ(one.size(), 43u);
    EXPECT_EQ(one.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(one, MCPAuthorization::random());
    // The example of RFC 7636.
    EXPECT_EQ(MCPAuthorization::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(MCPAuthorization, StartRegistersAPublicClientAndBuildsTheAuthorizationAddress) {
    ScriptedAuth auth;
    // The lambda is called on the spot to build the metadata. Its authorization endpoint already
    // has a query, so the sign-in's parameters must be joined with "&" and not with a second "?".
    auth.put("/.well-known/oauth-authorization-server", [&] {
        json metadata = auth.serverMetadata();
        metadata["authorization_endpoint"] = auth.base() + "/authorize?tenant=a%20b";
        metadata["scopes_supported"] = json::array({"mcp:tools", "read"});
        return metadata;
    }());
    auto pending = auth.start();
    // Start stops after registering: the authorization address is only built, and the token
    // endpoint is not asked before finish() or refresh().
    EXPECT_EQ(auth.asked(),
              (std::vector<std::string>{"/.well-known/oauth-protected-resource/mcp",
                                        "/.well-known/oauth-authorization-server", "/register"}));
    // at() throws when there was no such request, so a missing one fails the test instead of
    // reading past the end.
    auto registration = auth.server.requests("/register").at(0);
    EXPECT_EQ(registration.method, "POST");
    EXPECT_EQ(registration.header("Content-Type"), "application/json");
    // Compared as parsed JSON, so the order of the keys doesn't matter. The method "none" makes
    // this a public client, one that has no secret to send with its token requests.
    EXPECT_EQ(json::parse(registration.body),
              (json{{"client_name", "Brevant"},
                    {"redirect_uris", json::array({kRedirect})},
                    {"grant_types", json::array({"authorization_code", "refresh_token"})},
                    {"response_types", json::array({"code"})},
                    {"token_endpoint_auth_method", "none"}}));
    EXPECT_EQ(auth.server.requests("/.well-known/oauth-protected-resource/mcp").at(0).header("Accept"),
              "application/json");

    // The listed scopes are joined with a space: "mcp:tools" and "read" become "mcp:tools read".
    // The endpoint keeps its own query exactly as advertised.
    EXPECT_EQ(pending.oauth, (MCPOAuth{"client-1", auth.base() + "/authorize?tenant=a%20b",
                                       auth.base() + "/token", auth.resource(), "mcp:tools read"}));
    EXPECT_EQ(pending.redirectURI, kRedirect);
    EXPECT_EQ(pending.verifier.size(), 43u);
    EXPECT_EQ(pending.state.size(), 43u);
    // The state is visible in the browser's address while the verifier must stay private, so one
    // value must not serve as both.
    EXPECT_NE(pending.verifier, pending.state);
    // The endpoint's own parameters first, then ours in order.
    EXPECT_TRUE(
        pending.url.starts_with(auth.base() + "/authorize?tenant=a%20b&response_type=code&client_id="))
        << pending.url;
    // Read as pairs, because the map from queryOf sorts by name and would lose the order.
    auto query = url::queryPairs(pending.url);
    std::vector<std::string> order;
    for (const auto& [name, value] : query)
        order.push_back(name);
    EXPECT_EQ(order,
              (std::vector<std::string>{"tenant", "response_type", "client_id", "redirect_uri", "state",
                                        "code_challenge", "code_challenge_method", "resource", "scope"}));
    auto values = queryOf(pending.url);
    EXPECT_EQ(values["tenant"], "a b");
    EXPECT_EQ(values["client_id"], "client-1");
    EXPECT_EQ(values["redirect_uri"], kRedirect);
    EXPECT_EQ(values["state"], pending.state);
    // Only the hash of the verifier goes into the address. The verifier itself stays in Pending
    // until finish() sends it with the code.
    EXPECT_EQ(values["code_challenge"], MCPAuthorization::challenge(pending.verifier));
    EXPECT_EQ(values["code_challenge_method"], "S256");
    EXPECT_EQ(values["resource"], auth.resource());
    EXPECT_EQ(values["scope"], "mcp:tools read");

    // Every sign-in registers anew.
    auto again = auth.start();
    EXPECT_EQ(auth.server.requests("/register").size(), 2u);
    EXPECT_NE(again.state, pending.state);
}

TEST(MCPAuthorization, ResourceMetadataIsLookedForInOrder) {
    {
        // The challenge's address first, then the path form, then the root.
        ScriptedAuth auth;
        auth.remove("/.well-known/oauth-protected-resource/mcp");
        // The metadata is moved from the path form to the root, so the first two lookups must fail
        // before the third succeeds.
        auth.put("/.well-known/oauth-protected-resource", auth.resourceMetadata());
        // No route exists for this address, so it answers 404 and discovery has to go on to the
        // next candidate.
        auth.start(auth.base() + "/named-by-challenge");
        auto asked = auth.asked();
        // Only the first three requests matter here; those to the authorization server follow
        // them.
        EXPECT_EQ(
            std::vector<std::string>(asked.begin(), asked.begin() + 3),
            (std::vector<std::string>{"/named-by-challenge", "/.well-known/oauth-protected-resource/mcp",
                                      "/.well-known/oauth-protected-resource"}));
    }
    {
        // A server address without a path asks the root, twice when it fails.
        ScriptedAuth auth;
        auth.remove("/.well-known/oauth-protected-resource/mcp");
        try {
            auth.authorization().start(auth.base(), std::nullopt, kRedirect);
            ADD_FAILURE();
        } catch (const MCPError& error) {
            EXPECT_EQ(error.what(), kNotAdvertised);
        }
        EXPECT_EQ(auth.asked(), (std::vector<std::string>{"/.well-known/oauth-protected-resource",
                                                          "/.well-known/oauth-protected-resource"}));
        json metadata = auth.resourceMetadata();
        // Here the sign-in is for the server's bare address, so the metadata has to name that
        // instead of the one ending in /mcp.
        metadata["resource"] = auth.base();
        auth.put("/.well-known/oauth-protected-resource", metadata);
        EXPECT_EQ(auth.authorization().start(auth.base(), std::nullopt, kRedirect).oauth.resource,
                  auth.base());
    }
    {
        ScriptedAuth auth;
        auth.remove("/.well-known/oauth-protected-resource/mcp");
        EXPECT_EQ(startFailure(auth), kNotAdvertised);
        EXPECT_EQ(auth.asked(), (std::vector<std::string>{"/.well-known/oauth-protected-resource/mcp",
                                                          "/.well-known/oauth-protected-resource"}));
    }
    {
        // Metadata for another resource is passed over; without "resource" it is used.
        ScriptedAuth auth;
        json other = auth.resourceMetadata();
        // The path form is found but describes something else, so it must not end the search: the
        // root form is asked next.
        other["resource"] = "https://elsewhere.example.com/mcp";
        auth.put("/.well-known/oauth-protected-resource/mcp", other);
        json without = auth.resourceMetadata();
        without.erase("resource");
        auth.put("/.well-known/oauth-protected-resource", without);
        auto pending = auth.start();
        EXPECT_EQ(pending.oauth.resource, auth.resource());
        // With the root gone only the mismatched metadata is left, which counts as none at all.
        auth.remove("/.well-known/oauth-protected-resource");
        EXPECT_EQ(startFailure(auth), kNotAdvertised);
    }
    {
        // A challenge address that would travel in the clear is not asked.
        ScriptedAuth auth;
        // Plain http is accepted for the scripted server at its loopback address, but not for a
        // remote name like this one. The first request received is therefore the path form.
        auth.start("http://mcp.example.com/.well-known/oauth-protected-resource");
        EXPECT_EQ(auth.asked().front(), "/.well-known/oauth-protected-resource/mcp");
    }
}

TEST(MCPAuthorization, MetadataVariantsAndWhatTheyLeadTo) {
    struct Case {
        const char* what;
        // Applied to a working setup before the sign-in starts, so each case differs from the
        // successful one in a single respect.
        std::function<void(ScriptedAuth&)> change;
        std::string outcome; // "ok" or the failure
    };
    // Makes a change that edits the standard resource metadata and publishes it again. The edit is
    // captured by value, because the returned function outlives this call.
    auto resource = [](std::function<void(json&)> edit) {
        return [edit](ScriptedAuth& auth) {
            json metadata = auth.resourceMetadata();
            edit(metadata);
            auth.put("/.well-known/oauth-protected-resource/mcp", metadata);
        };
    };
    // The same for the authorization server's metadata; the edit also gets the server, as one case
    // needs its address.
    auto server = [](std::function<void(ScriptedAuth&, json&)> edit) {
        return [edit](ScriptedAuth& auth) {
            json metadata = auth.serverMetadata();
            edit(auth, metadata);
            auth.put("/.well-known/oauth-authorization-server", metadata);
        };
    };
    // The message tells how far the sign-in came. Without a usable authorization server it is "not
    // advertised", with unusable metadata of that server "unsupported", and after that the failure
    // comes from registration. Plain http to "localhost" is refused although the numeric loopback
    // address is accepted.
    std::vector<Case> cases = {
        {"no authorization servers", resource([](json& m) { m.erase("authorization_servers"); }),
         kNotAdvertised},
        {"an empty list", resource([](json& m) { m["authorization_servers"] = json::array(); }),
         kNotAdvertised},
        {"not a list of texts", resource([](json& m) { m["authorization_servers"] = json::array({1}); }),
         kNotAdvertised},
        {"plain http to a named loopback host",
         resource([](json& m) { m["authorization_servers"] = json::array({"http://localhost:1/"}); }),
         kNotAdvertised},
        {"plain http elsewhere",
         resource([](json& m) { m["authorization_servers"] = json::array({"http://as.example.com/"}); }),
         kNotAdvertised},
        {"not an address",
         resource([](json& m) { m["authorization_servers"] = json::array({"as example"}); }), kNotAdvertised},
        {"no authorization-server metadata anywhere",
         [](ScriptedAuth& auth) { auth.remove("/.well-known/oauth-authorization-server"); }, kUnsupported},
        {"OpenID Connect discovery",
         [](ScriptedAuth& auth) {
             // The same metadata under the OpenID Connect address, which is tried when the OAuth
             // one has nothing to offer.
             auth.put("/.well-known/openid-configuration", auth.serverMetadata());
             auth.remove("/.well-known/oauth-authorization-server");
         },
         "ok"},
        {"no challenge methods listed",
         server([](ScriptedAuth&, json& m) { m.erase("code_challenge_methods_supported"); }), "ok"},
        {"challenge methods in another form",
         server([](ScriptedAuth&, json& m) { m["code_challenge_methods_supported"] = "plain"; }), "ok"},
        {"only plain challenges", server([](ScriptedAuth&, json& m) {
             // A proper list without S256 is a clear no. A missing list, or one in another form,
             // says nothing either way and the sign-in goes on, as the two cases before this show.
             m["code_challenge_methods_supported"] = json::array({"plain"});
         }),
         kUnsupported},
        {"no registration endpoint", server([](ScriptedAuth&, json& m) { m.erase("registration_endpoint"); }),
         kUnsupported},
        {"no token endpoint", server([](ScriptedAuth&, json& m) { m["token_endpoint"] = 5; }), kUnsupported},
        {"a plain http token endpoint",
         server([](ScriptedAuth&, json& m) { m["token_endpoint"] = "http://as.example.com/token"; }),
         kUnsupported},
        {"a plain http authorization endpoint", server([](ScriptedAuth&, json& m) {
             m["authorization_endpoint"] = "http://as.example.com/authorize";
         }),
         kUnsupported},
        {"a plain http registration endpoint", server([](ScriptedAuth&, json& m) {
             m["registration_endpoint"] = "http://as.example.com/register";
         }),
         kUnsupported},
        {"an https endpoint elsewhere is fine", server([](ScriptedAuth&, json& m) {
             // This host is never contacted by start(), which only puts the endpoint into the
             // address for the browser; https is all that is asked of it.
             m["authorization_endpoint"] = "https://login.example.com/authorize";
         }),
         "ok"},
        {"another issuer", server([](ScriptedAuth&, json& m) { m["issuer"] = "https://evil.example.com/"; }),
         kUnsupported},
        {"no issuer", server([](ScriptedAuth&, json& m) { m.erase("issuer"); }), kUnsupported},
        {"the issuer without its trailing slash",
         server([](ScriptedAuth& auth, json& m) { m["issuer"] = auth.base(); }), "ok"},
        {"registration refused",
         [](ScriptedAuth& auth) {
             auth.put("/register", {{"error", "no"}}, 400);
         },
         "The server didn't register Brevant."},
        {"registration without a client id",
         [](ScriptedAuth& auth) {
             // Answers with status 200, so it is the missing client_id that makes this a failure.
             auth.put("/register", {{"id", "x"}});
         },
         "The server didn't register Brevant."},
        {"registration answered with a list",
         [](ScriptedAuth& auth) { auth.put("/register", json::array()); },
         "The server didn't register Brevant."},
        {"registration answered with text",
         [](ScriptedAuth& auth) {
             // Set directly, because put() can only answer with JSON.
             auth.routes["/register"] = [](const Request&) { return Response{200, {}, "<html>", {}, {}}; };
         },
         "The data couldn’t be read because it isn’t in the correct format."},
        {"a redirect from the registration endpoint is not followed",
         [](ScriptedAuth& auth) {
             auth.routes["/register"] = [&auth](const Request&) {
                 // A 307 asks for the same POST at the new address. Following it would register as
                 // "redirected" and succeed, so the expected failure shows that it is not
                 // followed.
                 return Response{307, {{"Location", auth.base() + "/register-elsewhere"}}, "", {}, {}};
             };
             auth.put("/register-elsewhere", {{"client_id", "redirected"}}, 201);
         },
         "The server didn't register Brevant."},
        {"an empty scope list is still a scope",
         server([](ScriptedAuth&, json& m) { m["scopes_supported"] = json::array(); }), "ok"},
    };
    for (const auto& c : cases) {
        // Each case gets its own server, so a change or a recorded request cannot leak into the
        // next.
        ScriptedAuth auth;
        c.change(auth);
        std::string outcome = startFailure(auth);
        EXPECT_EQ(outcome == "no failure" ? "ok" : outcome, c.outcome) << c.what;
    }
    // The wrong issuer: the next candidate may still be the right one.
    ScriptedAuth auth;
    // The first candidate is readable but names a foreign issuer. Discovery must pass over it and
    // go on to the OpenID address, which has the right one.
    json wrong = auth.serverMetadata();
    wrong["issuer"] = "https://evil.example.com/";
    auth.put("/.well-known/oauth-authorization-server", wrong);
    auth.put("/.well-known/openid-configuration", auth.serverMetadata());
    EXPECT_EQ(auth.start().oauth.clientID, "client-1");
    // An empty scope list is sent as an empty scope.
    ScriptedAuth empty;
    json metadata = empty.serverMetadata();
    // An empty list and no list are different: the first gives the scope "", which is sent, and
    // the second gives no scope at all.
    metadata["scopes_supported"] = json::array();
    empty.put("/.well-known/oauth-authorization-server", metadata);
    auto pending = empty.start();
    EXPECT_EQ(pending.oauth.scope, "");
    EXPECT_EQ(queryOf(pending.url)["scope"], "");
    EXPECT_FALSE(ScriptedAuth().start().oauth.scope) << "no scopes listed, no scope";
}

TEST(MCPAuthorization, FinishChecksTheCallbackAndExchangesTheCode) {
    ScriptedAuth auth;
    auto pending = auth.start();
    struct Case {
        std::string query;
        std::string outcome;
    };
    // The state is new on each run, so the callbacks are built from the pending sign-in and not
    // written out.
    std::string state = "state=" + pending.state;
    // With two states the first one counts: the right one first is accepted, a wrong one first is
    // refused. "%zz" cannot be decoded and so cannot match. An error from the server is reported
    // even when a code comes with it.
    std::vector<Case> cases = {
        {"?code=c1&" + state, "access-1"},
        {"?" + state + "&code=c1&state=another", "access-1"},
        {"?code=c1", "Sign-in didn't match this request. Try connecting again."},
        {"?code=c1&state=another&" + state, "Sign-in didn't match this request. Try connecting again."},
        {"?code=c1&state", "Sign-in didn't match this request. Try connecting again."},
        {"?code=c1&state=%zz", "Sign-in didn't match this request. Try connecting again."},
        {"?error=access_denied&code=c1&" + state, "Access was not allowed."},
        {"?" + state, "The server didn't return a sign-in code."},
        {"?code&" + state, "The server didn't return a sign-in code."},
        {"", "Sign-in didn't match this request. Try connecting again."},
    };
    for (const auto& c : cases) {
        std::string outcome;
        try {
            // A new object finishes the sign-in each time, so all it knows comes from the pending
            // value. On success the outcome is the access token, otherwise the message.
            outcome = auth.authorization().finish(kRedirect + c.query, pending).access;
        } catch (const MCPError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.query;
    }
    // The code exchange, as the token endpoint received it.
    auto exchange = auth.server.requests("/token").at(0);
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(exchange.header("Content-Type"), "application/x-www-form-urlencoded");
    // The body has the form of a query, so a "?" in front lets the address parser read it.
    auto form = queryOf("?" + exchange.body);
    EXPECT_EQ(form, (std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                        {"code", "c1"},
                                                        {"redirect_uri", kRedirect},
                                                        {"client_id", "client-1"},
                                                        {"code_verifier", pending.verifier},
                                                        {"resource", auth.resource()}}));
    // Of all the callbacks only the first two pass the checks, and each of them makes one
    // exchange.
    EXPECT_EQ(auth.server.requests("/token").size(), 2u) << "refused callbacks send nothing";
}

TEST(MCPAuthorization, TokenAnswers) {
    struct Case {
        const char* what;
        Response answer;
        // Empty when the answer must be refused; otherwise the exact tokens, expiry included.
        std::optional<MCPAuthorization::Tokens> tokens;
    };
    const std::string refused = "The server didn't issue an access token. Connect again.";
    auto ok = [](std::string body) { return Response::json(std::move(body)); };
    Date now = kClock.now();
    // The access token is what counts: an unusable lifetime or refresh token is left out and the
    // rest still used. The lifetime is capped at 100 * 365 * 24 * 3600 = 3153600000 seconds. In
    // the raw string "\r\n" is a JSON escape, so the parsed token holds a real line break, which
    // would split the Authorization header.
    std::vector<Case> cases = {
        {"expires in a minute", ok(R"({"access_token":"a","refresh_token":"r","expires_in":60})"),
         MCPAuthorization::Tokens{"a", "r", now.adding(60)}},
        {"a fraction counts", ok(R"({"access_token":"a","expires_in":1.5})"),
         MCPAuthorization::Tokens{"a", std::nullopt, now.adding(1.5)}},
        {"expires_in as text", ok(R"({"access_token":"a","expires_in":"60"})"),
         MCPAuthorization::Tokens{"a", std::nullopt, std::nullopt}},
        {"a refresh token that is not text", ok(R"({"access_token":"a","refresh_token":5})"),
         MCPAuthorization::Tokens{"a", std::nullopt, std::nullopt}},
        {"an absurd lifetime is held to a hundred years", ok(R"({"access_token":"a","expires_in":1e300})"),
         MCPAuthorization::Tokens{"a", std::nullopt, now.adding(100.0 * 365 * 24 * 3600)}},
        {"status 400 with a JSON error", Response::json(R"({"error":"invalid_grant"})", 400), std::nullopt},
        {"no access token", ok(R"({"token":"a"})"), std::nullopt},
        {"an empty access token", ok(R"({"access_token":""})"), std::nullopt},
        {"an access token that cannot be sent", ok(R"({"access_token":"a\r\nX-Injected: 1"})"), std::nullopt},
        {"not JSON", ok("access_token=a"), std::nullopt},
        {"a redirect", Response{302, {{"Location", "/token2"}}, "", {}, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedAuth auth;
        auth.routes["/token"] = [&](const Request&) { return c.answer; };
        // A trap for the redirect case: if it were followed, the refresh would succeed with this
        // token.
        auth.put("/token2", {{"access_token", "redirected"}});
        // A scope is given on purpose, so that its absence from the request below means something.
        MCPOAuth oauth{"client-1", auth.base() + "/authorize", auth.base() + "/token", auth.resource(), "s"};
        try {
            // The plus sign, slash and equals sign each have to survive form encoding.
            auto tokens = auth.authorization().refresh(oauth, "r+1/=");
            // When the answer should have been refused, returning at all is the failure. ASSERT
            // leaves the test here, before the empty value would be read.
            ASSERT_TRUE(c.tokens) << c.what << " gave " << tokens.access;
            EXPECT_EQ(tokens, *c.tokens) << c.what;
        } catch (const MCPError& error) {
            EXPECT_FALSE(c.tokens) << c.what;
            EXPECT_EQ(error.what(), refused) << c.what;
        }
        // A refresh sends no scope, and a plus sign as %2B.
        auto request = auth.server.requests("/token").at(0);
        // The whole form is compared, so an extra field such as the scope would fail as well.
        EXPECT_EQ(queryOf("?" + request.body),
                  (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                      {"refresh_token", "r+1/="},
                                                      {"client_id", "client-1"},
                                                      {"resource", auth.resource()}}))
            << c.what;
        // Checked in the raw body, because a bare plus sign in a form means a space and the server
        // would read a different token.
        EXPECT_NE(request.body.find("r%2B1"), std::string::npos) << request.body;
        EXPECT_TRUE(auth.server.requests("/token2").empty()) << c.what;
    }
}

TEST(MCPAuthorization, StoredTokenEndpointsAreCheckedAgain) {
    // One fails to be an address, one is plain http to another host, and one is on loopback but
    // neither http nor https. The stored endpoint skipped discovery, so refresh() has to check it
    // by itself before sending the refresh token.
    for (std::string endpoint : {"not an address", "http://as.example.com/token", "ftp://127.0.0.1/token"}) {
        MCPOAuth oauth{"client-1", "https://as.example.com/authorize", endpoint,
                       "https://mcp.example.com/mcp", std::nullopt};
        try {
            MCPAuthorization{}.refresh(oauth, "r");
            ADD_FAILURE() << endpoint;
        } catch (const MCPError& error) {
            EXPECT_STREQ(error.what(), "The token address is invalid.") << endpoint;
        }
    }
}

TEST(MCPAuthorization, StopsEndDiscoveryAtOnce) {
    ScriptedAuth auth;
    auth.routes["/.well-known/oauth-protected-resource/mcp"] = [](const Request&) {
        Response slow = Response::json("{}");
        // Longer than the five seconds allowed below but shorter than the ten-second metadata
        // timeout, so neither an answer nor a timeout can pass for a prompt stop.
        slow.delay = std::chrono::seconds(8);
        return slow;
    };
    std::stop_source stop;
    // Started on another thread, since start() blocks on the slow answer. The future is declared
    // after the server and the stop source, so it is joined before either is destroyed.
    auto signIn = std::async(std::launch::async, [&] {
        return auth.authorization().start(auth.resource(), std::nullopt, kRedirect, stop.get_token());
    });
    // Stopped once the server holds the discovery request.
    EXPECT_TRUE(testing::eventually(
        [&] { return !auth.server.requests("/.well-known/oauth-protected-resource/mcp").empty(); }));
    auto stopped = std::chrono::steady_clock::now();
    stop.request_stop();
    // A stop must come out as Cancelled and not as a failed discovery, which would tell the user
    // that the server has no sign-in.
    EXPECT_THROW(signIn.get(), Cancelled);
    // Well before the server would have answered.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(5));
}

// The whole sign-in against the SDK's example authorization server: its MCP
// endpoint refuses a listing without a token, names its metadata, and lists
// its tools with the token the sign-in obtained; a refresh gives a new token
// that works too, and the used refresh token is spent.
TEST(MCPAuthorization, SignsInThroughTheBrowserAndRefreshesAgainstTheSDKServer) {
    testing::OAuthPeer peer;
    std::optional<std::string> challenge;
    try {
        // Without a token the listing must be refused; the refusal carries the metadata address
        // that the sign-in starts from.
        MCPClient{peer.url(), std::nullopt, {}}.listTools();
        ADD_FAILURE() << "the endpoint wants a token";
    } catch (const MCPError& error) {
        // Other kinds of failure have no challenge to go on with, so the test ends here if this
        // one differs.
        ASSERT_EQ(error.kind(), MCPError::Kind::unauthorized);
        challenge = error.resourceMetadata();
    }
    ASSERT_TRUE(challenge);
    // Dropping the four characters of "/mcp" leaves the server's root. The well-known part goes
    // there, with the path after it.
    EXPECT_EQ(*challenge,
              peer.url().substr(0, peer.url().size() - 4) + "/.well-known/oauth-protected-resource/mcp");

    LoopbackReceiver receiver;
    // Must come before the sign-in starts, because the redirect address contains the port and is
    // registered with the server.
    receiver.start();
    MCPAuthorization authorization;
    auto pending = authorization.start(peer.url(), challenge, receiver.redirectURI());
    // Must be set before the browser opens the address: a redirect that finds no expected state is
    // answered with 400.
    receiver.expectState(pending.state);
    EXPECT_EQ(pending.oauth.resource, peer.url());
    EXPECT_EQ(pending.oauth.authorizationEndpoint, peer.issuer() + "authorize");
    EXPECT_EQ(pending.oauth.scope, "mcp:tools");

    // Goes through the whole redirect before anyone calls callback(). That works because the
    // receiver keeps the address until it is asked for.
    auto page = testing::signInInBrowser(pending.url);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, LoopbackReceiver::page());
    std::string callback = receiver.callback(30);
    // Needs the same pending value as the start: its state is checked against the callback, and
    // its verifier must match the challenge the server saw.
    auto tokens = authorization.finish(callback, pending);
    ASSERT_TRUE(tokens.refresh);
    ASSERT_TRUE(tokens.expires);
    // No fixed clock is set here, so the expiry is measured against the real time: an hour, give
    // or take a minute for the requests.
    EXPECT_NEAR(tokens.expires->timeIntervalSince(Date::systemNow()), 3600, 60);

    auto listed = MCPClient{peer.url(), tokens.access, {}}.listTools();
    std::vector<std::string> names;
    for (const auto& tool : listed)
        names.push_back(tool.name);
    // Order counts as well, because the entries are looked up by index below.
    EXPECT_EQ(names, (std::vector<std::string>{"lookup_order", "add_note", "send mail, now"}));
    EXPECT_EQ(listed[0].title, "Look up an order");
    EXPECT_TRUE(listed[0].readOnly);
    EXPECT_FALSE(listed[0].destructive);
    EXPECT_EQ(listed[1].title, "Add a note");
    EXPECT_FALSE(listed[1].destructive);
    EXPECT_TRUE(listed[2].destructive);

    // Uses up the first refresh token; the last check of that token depends on this having
    // happened.
    auto renewed = authorization.refresh(pending.oauth, *tokens.refresh);
    EXPECT_NE(renewed.access, tokens.access);
    ASSERT_TRUE(renewed.refresh);
    // The parentheses around the braces are needed: the macro would take the commas inside bare
    // braces as separators between its arguments.
    EXPECT_EQ(MCPClient({peer.url(), renewed.access, {}}).listTools(), listed);
    // The server takes each refresh token once. Whoever stores tokens must therefore replace the
    // old refresh token with the new one after a refresh.
    EXPECT_THROW(authorization.refresh(pending.oauth, *tokens.refresh), MCPError) << "a spent refresh token";

    // The endpoint saw the bearer tokens.
    auto seen = peer.authorizations();
    // Searched for and not compared as a list, since the endpoint also received other requests
    // during this test.
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Bearer " + tokens.access), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), "Bearer " + renewed.access), seen.end());
}

} // namespace
} // namespace brevant
