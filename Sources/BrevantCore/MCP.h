#pragma once

// Tool integrations on the engine's side: the client that learns which tools a
// remote MCP server offers (JSON-RPC 2.0 over HTTP POST, answered with JSON or
// server-sent events), the OAuth sign-in to such a server (discovery, dynamic
// registration as a public client, PKCE, token refresh), and the "@" tags that
// lend integrations to one AI request.
//
// MCPClient and MCPAuthorization are small values made for each use. Every
// network call blocks the calling thread, honours its std::stop_token within
// about a second (throwing Cancelled), and reports failures by throwing
// MCPError (Models/MCPServer.h) with the sentence the user sees, or
// BrevantError for a server that could not be reached.

#include "Models/MCPServer.h"
#include "Platform/Date.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// How requests reach integration servers. The defaults are the app's; tests
// shorten the time limits or trust their own certificate authority.
struct MCPSession {
    // A PEM file of certificates to trust instead of the system's; empty for the system's.
    std::string caFile;
    // A protocol, registration or token request fails after this long without progress.
    std::chrono::seconds requestTimeout{30};
    // A metadata request fails after this long without progress.
    std::chrono::seconds metadataTimeout{15};
    // "Now", for token expiry dates.
    const Clock* clock = &Clock::system();
};

struct MCPClient {
    // The server's MCP endpoint; every request goes to exactly this address.
    std::string url;
    // Sent as a bearer token with every request when present.
    std::optional<std::string> token;
    MCPSession session;

    // The protocol version asked for, and assumed when the server names none
    // (or names one that is not a date).
    static constexpr std::string_view protocolVersion = "2025-11-25";
    // A reply body longer than this is refused (and cut off while it arrives).
    static constexpr std::size_t kMaxReplyBytes = 524'288;
    // Tool-list pages asked for at most in one listing.
    static constexpr int kMaxPages = 20;

    // Opens a protocol session, pages through the server's tools (at most 200,
    // in the server's order) and closes the session. Throws
    // MCPError::unauthorized when the server wants a sign-in, MCPError with
    // the sentence of any other refusal, BrevantError when the server cannot
    // be reached, Cancelled when `stop` is requested. A failure returns no
    // partial list.
    std::vector<MCPTool> listTools(std::stop_token stop = {}) const;

    // One entry of a tools/list result as a tool, or nothing when its name is
    // missing, not text, empty or longer than 128 characters.
    static std::optional<MCPTool> tool(const nlohmann::json& entry);
};

// Readers of what an MCP server sends: pure, usable from any thread (and by
// the fuzz targets).
namespace mcp {

// Parses a JSON object; nothing for anything else (not JSON, another type,
// nesting deeper than 128 levels).
std::optional<nlohmann::json> parseObject(std::string_view text);

// The SHA-256 of an entry serialised as compact JSON with every object's keys
// sorted, as 64 lower-case hex digits; `fallback` when it cannot be serialised.
std::string definition(const nlohmann::json& entry, std::string_view fallback);

// The protected-resource metadata address in a 401's WWW-Authenticate field:
// the first resource_metadata parameter whose quoted value is not empty, when
// that value is an address.
std::optional<std::string> resourceMetadata(std::string_view wwwAuthenticate);

// The version an initialize result names, when it is a date ("2025-11-25");
// otherwise MCPClient::protocolVersion.
std::string negotiatedVersion(const nlohmann::json& result);

// One HTTP reply to a protocol request, as far as the reader needs it.
struct Reply {
    // False when the answer was not HTTP (its status counts as 0).
    bool http = true;
    long status = 0;
    std::optional<std::string> contentType;
    std::optional<std::string> sessionID;
    std::optional<std::string> wwwAuthenticate;
    std::string body;
    // The body was cut off past MCPClient::kMaxReplyBytes.
    bool tooLarge = false;
};

// The "result" object of the reply to request number `id`. A session id the
// reply hands out replaces `sessionID`, even when the reply is then refused.
// Throws MCPError with the sentence of its refusal.
nlohmann::json readReply(const Reply& reply, std::int64_t id, std::string_view method,
                         std::optional<std::string>& sessionID);

} // namespace mcp

// The OAuth 2.0 client of integration sign-ins.
struct MCPAuthorization {
    MCPSession session;

    // A sign-in started in the browser, until its redirect comes back.
    struct Pending {
        // The address to open in the browser.
        std::string url;
        // The PKCE code verifier.
        std::string verifier;
        // The request's state, which the redirect must carry back.
        std::string state;
        // Client identifier, endpoints, resource and scope of this sign-in.
        MCPOAuth oauth;
        // The loopback receiver's address, sent again in the code exchange.
        std::string redirectURI;
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    // What a sign-in or refresh issued.
    struct Tokens {
        std::string access;
        std::optional<std::string> refresh;
        // When the access token expires; absent when the server did not say.
        std::optional<Date> expires;
        friend bool operator==(const Tokens&, const Tokens&) = default;
    };

    // Discovers the server's authorization server (protected-resource
    // metadata, then authorization-server metadata), registers Brevant as a
    // public client for `redirectURI` and builds the authorization address
    // with PKCE (S256), the state and the resource. `challenge` is the
    // metadata address the server named when it refused the listing. Every
    // endpoint must be https, or plain http on 127.0.0.1. Nothing is stored.
    Pending start(std::string_view server, const std::optional<std::string>& challenge,
                  std::string_view redirectURI, std::stop_token stop = {}) const;
    // Exchanges the code of the browser's redirect (`callback`, the full
    // address the receiver got) for tokens.
    Tokens finish(std::string_view callback, const Pending& pending, std::stop_token stop = {}) const;
    // New tokens for a stored refresh token.
    Tokens refresh(const MCPOAuth& oauth, std::string_view refreshToken, std::stop_token stop = {}) const;

    // The two well-known addresses of `address` for `suffix`: with the
    // address's own path appended, then without it (both, even when equal).
    static std::vector<std::string> wellKnown(std::string_view address, std::string_view suffix);
    // 43 characters of base64url from 32 secure random bytes.
    static std::string random();
    // The S256 challenge of a verifier.
    static std::string challenge(std::string_view verifier);
};

// Readers of what an authorization server sends: pure, usable from any thread
// (and by the fuzz targets).
namespace mcpauth {

// Whether protected-resource metadata may be used for `server`: its "resource"
// is absent, not text, or exactly `server`.
bool describesResource(const nlohmann::json& metadata, std::string_view server);
// The first of its "authorization_servers" (a non-empty list of texts) when
// that is an https address or a plain http one on 127.0.0.1.
std::optional<std::string> authorizationServer(const nlohmann::json& metadata);

// What Brevant uses of an authorization server's metadata.
struct ServerMetadata {
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string registrationEndpoint;
    std::optional<std::string> scope;
    friend bool operator==(const ServerMetadata&, const ServerMetadata&) = default;
};
// Whether metadata fetched for the authorization server `issuer` names that
// server as its issuer (a lone trailing "/" aside).
bool issuedBy(const nlohmann::json& metadata, std::string_view issuer);
// The endpoints (each https, or plain http on 127.0.0.1) and scope; nothing
// when one is missing or not usable, or when the listed challenge methods
// lack "S256".
std::optional<ServerMetadata> readServerMetadata(const nlohmann::json& metadata);

// The client identifier of a registration answer; throws MCPError.
std::string readRegistration(long status, std::string_view body);
// The tokens of a token answer read at `now`; throws MCPError.
MCPAuthorization::Tokens readTokens(long status, std::string_view body, Date now);
// The code of a redirect for the request with `state`; throws MCPError.
std::string readCallback(std::string_view callback, std::string_view state);

} // namespace mcpauth

// "@" tags of integrations in a request's text.
namespace MCPMentions {

struct Resolved {
    // The tagged integrations that can be used, each once, longest name first.
    std::vector<MCPServer> servers;
    // One sentence per problem, in the order found.
    std::vector<std::string> problems;
    friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The integrations `text` tags, and what keeps tagged ones from being used (a
// name two integrations share, an integration that is not ready, more than
// five tagged). A tag that names no integration is ignored. Never fails.
Resolved resolve(std::string_view text, const std::vector<MCPServer>& servers);

// The partial name after an "@" at the end of `text` (which starts the text or
// follows white space), when it has no line break and at most 40 characters.
std::optional<std::string> typing(std::string_view text);

// Tags at most in one request.
inline constexpr std::size_t kMaxTagged = 5;

} // namespace MCPMentions

} // namespace brevant
