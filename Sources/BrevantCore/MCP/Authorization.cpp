// The OAuth sign-in to an integration: discovery of its authorization server
// (RFC 9728, then RFC 8414 or OpenID Connect discovery), dynamic registration
// as a public client (RFC 7591), the authorization address with PKCE (RFC
// 7636, S256) and a resource indicator (RFC 8707), the code exchange and the
// refresh. Every endpoint must be https, or plain http on 127.0.0.1.

#include "MCP.h"
#include "MCP/HTTP.h"

#include "Platform/Error.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <algorithm>
#include <cmath>

namespace brevant {

using nlohmann::json;

namespace {

const std::string kNotAdvertised =
    "This server doesn't advertise OAuth sign-in. Paste an access token instead, if it gives you one.";
const std::string kUnsupported =
    "This server's sign-in needs a setup Brevant doesn't support yet (dynamic registration with PKCE).";
const std::string kNotRegistered = "The server didn't register Brevant.";
const std::string kNoAccessToken = "The server didn't issue an access token. Connect again.";
// What the platform's JSON reader says of a body that is not JSON.
const std::string kNotJSON = "The data couldn’t be read because it isn’t in the correct format.";

// The longest lifetime of an access token that is believed (a larger or
// non-finite "expires_in" would make a date no calendar can show).
constexpr double kMaxLifetime = 100.0 * 365 * 24 * 3600;

std::optional<std::string> textMember(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A list of texts, or nothing when the member is missing or holds anything else.
std::optional<std::vector<std::string>> textsMember(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json& element : *found) {
        if (!element.is_string()) return std::nullopt;
        out.push_back(element.get<std::string>());
    }
    return out;
}

std::string withoutTrailingSlash(std::string_view address) {
    if (address.ends_with('/')) address.remove_suffix(1);
    return std::string(address);
}

} // namespace

// ---- Readers ----

namespace mcpauth {

bool describesResource(const json& metadata, std::string_view server) {
    auto resource = textMember(metadata, "resource");
    return !resource || *resource == server;
}

std::optional<std::string> authorizationServer(const json& metadata) {
    auto servers = textsMember(metadata, "authorization_servers");
    if (!servers || servers->empty()) return std::nullopt;
    const std::string& first = servers->front();
    if (!url::isSecureOrLoopback(first)) return std::nullopt;
    return first;
}

bool issuedBy(const json& metadata, std::string_view issuer) {
    auto named = textMember(metadata, "issuer");
    return named && withoutTrailingSlash(*named) == withoutTrailingSlash(issuer);
}

std::optional<ServerMetadata> readServerMetadata(const json& metadata) {
    auto authorization = textMember(metadata, "authorization_endpoint");
    auto token = textMember(metadata, "token_endpoint");
    auto registration = textMember(metadata, "registration_endpoint");
    if (!authorization || !token || !registration) return std::nullopt;
    // The browser, the code and the tokens travel only over https (or stay on
    // this machine).
    for (const std::string* endpoint : {&*authorization, &*token, &*registration})
        if (!url::isSecureOrLoopback(*endpoint)) return std::nullopt;
    if (auto methods = textsMember(metadata, "code_challenge_methods_supported"))
        if (std::find(methods->begin(), methods->end(), "S256") == methods->end()) return std::nullopt;
    ServerMetadata out{*authorization, *token, *registration, std::nullopt};
    if (auto scopes = textsMember(metadata, "scopes_supported")) out.scope = text::join(*scopes, " ");
    return out;
}

std::string readRegistration(long status, std::string_view body) {
    if (status < 200 || status > 299) throw MCPError::message(kNotRegistered);
    json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) throw BrevantError(kNotJSON);
    if (!parsed.is_object()) throw MCPError::message(kNotRegistered);
    auto clientID = textMember(parsed, "client_id");
    if (!clientID) throw MCPError::message(kNotRegistered);
    return *clientID;
}

MCPAuthorization::Tokens readTokens(long status, std::string_view body, Date now) {
    if (status < 200 || status > 299) throw MCPError::message(kNoAccessToken);
    auto parsed = mcp::parseObject(body);
    if (!parsed) throw MCPError::message(kNoAccessToken);
    auto access = textMember(*parsed, "access_token");
    // The token goes into a header of every request to the integration.
    if (!access || access->empty() || !mcp::sendable(*access)) throw MCPError::message(kNoAccessToken);
    MCPAuthorization::Tokens tokens;
    tokens.access = std::move(*access);
    tokens.refresh = textMember(*parsed, "refresh_token");
    auto lifetime = parsed->find("expires_in");
    if (lifetime != parsed->end() && lifetime->is_number()) {
        double seconds = lifetime->get<double>();
        if (std::isfinite(seconds))
            tokens.expires = now.adding(std::clamp(seconds, -kMaxLifetime, kMaxLifetime));
    }
    return tokens;
}

std::string readCallback(std::string_view callback, std::string_view state) {
    auto pairs = url::queryPairs(callback);
    auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [key, found] : pairs)
            if (key == name) return found;
        return std::nullopt;
    };
    auto returned = value("state");
    if (!returned || *returned != state)
        throw MCPError::message("Sign-in didn't match this request. Try connecting again.");
    if (value("error")) throw MCPError::message("Access was not allowed.");
    auto code = value("code");
    if (!code) throw MCPError::message("The server didn't return a sign-in code.");
    return *code;
}

} // namespace mcpauth

// ---- Requests ----

namespace {

using mcp::HTTPConnection;
using mcp::HTTPRequest;

// One JSON object fetched with GET; throws for anything else.
json getJSON(HTTPConnection& connection, const MCPSession& session, const std::string& address,
             std::stop_token stop) {
    HTTPRequest request;
    request.url = address;
    request.timeout = session.metadataTimeout;
    request.followRedirects = true;
    request.headers = {"Accept: application/json"};
    auto reply = connection.perform(request, stop);
    if (reply.status < 200 || reply.status > 299 || reply.tooLarge) throw MCPError::message("not found");
    auto parsed = mcp::parseObject(reply.body);
    if (!parsed) throw MCPError::message("not found");
    return *parsed;
}

// The first candidate that gives a JSON object `accept` takes; failures of
// single candidates only move on to the next (a stop does not).
template <class Accept>
std::optional<json> firstAccepted(HTTPConnection& connection, const MCPSession& session,
                                  const std::vector<std::string>& candidates, std::stop_token stop,
                                  Accept accept) {
    for (const std::string& candidate : candidates) {
        try {
            json metadata = getJSON(connection, session, candidate, stop);
            if (accept(metadata)) return metadata;
        } catch (const Cancelled&) {
            throw;
        } catch (const std::exception&) {
            if (stop.stop_requested()) throw Cancelled();
        }
    }
    return std::nullopt;
}

MCPAuthorization::Tokens tokenRequest(const MCPSession& session, const MCPOAuth& oauth,
                                      const std::vector<std::pair<std::string, std::string>>& form,
                                      std::stop_token stop) {
    if (!url::parse(oauth.tokenEndpoint) || !url::isSecureOrLoopback(oauth.tokenEndpoint))
        throw MCPError::message("The token address is invalid.");
    HTTPConnection connection(session);
    HTTPRequest request;
    request.method = "POST";
    request.url = oauth.tokenEndpoint;
    request.timeout = session.requestTimeout;
    request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
    // Every byte but the unreserved ones is percent-encoded, "+" included.
    request.body = url::formEncode(form);
    auto reply = connection.perform(request, stop);
    if (reply.tooLarge) throw MCPError::message(kNoAccessToken);
    return mcpauth::readTokens(reply.status, reply.body, session.clock->now());
}

} // namespace

std::vector<std::string> MCPAuthorization::wellKnown(std::string_view address, std::string_view suffix) {
    auto parts = url::parse(address);
    if (!parts) return {};
    std::string path = parts->path == "/" ? std::string() : parts->path;
    std::vector<std::string> out;
    std::string base = "/.well-known/" + std::string(suffix);
    for (const std::string& candidate : {base + path, base})
        if (auto formed = url::withPath(address, candidate)) out.push_back(std::move(*formed));
    return out;
}

std::string MCPAuthorization::random() {
    return url::randomValue();
}

std::string MCPAuthorization::challenge(std::string_view verifier) {
    return url::base64URL(text::sha256(verifier));
}

MCPAuthorization::Pending MCPAuthorization::start(std::string_view server,
                                                  const std::optional<std::string>& challenge,
                                                  std::string_view redirectURI, std::stop_token stop) const {
    HTTPConnection connection(session);

    // Where the server describes itself as a protected resource. A metadata
    // address from the challenge is asked first, unless it would travel in
    // the clear.
    std::vector<std::string> candidates;
    if (challenge && url::isSecureOrLoopback(*challenge)) candidates.push_back(*challenge);
    for (auto& known : wellKnown(server, "oauth-protected-resource"))
        candidates.push_back(std::move(known));
    auto resource = firstAccepted(connection, session, candidates, stop, [&](const json& metadata) {
        return mcpauth::describesResource(metadata, server);
    });
    if (!resource) throw MCPError::message(kNotAdvertised);
    auto issuer = mcpauth::authorizationServer(*resource);
    if (!issuer) throw MCPError::message(kNotAdvertised);

    // The authorization server's own description, which must name it as its issuer.
    std::vector<std::string> serverCandidates = wellKnown(*issuer, "oauth-authorization-server");
    for (auto& known : wellKnown(*issuer, "openid-configuration"))
        serverCandidates.push_back(std::move(known));
    auto described = firstAccepted(connection, session, serverCandidates, stop, [&](const json& metadata) {
        return mcpauth::issuedBy(metadata, *issuer);
    });
    if (!described) throw MCPError::message(kUnsupported);
    auto metadata = mcpauth::readServerMetadata(*described);
    if (!metadata) throw MCPError::message(kUnsupported);

    // A new public client for this sign-in's redirect address.
    if (!url::parse(metadata->registrationEndpoint))
        throw MCPError::message("The registration address is invalid.");
    json registration = {{"client_name", "Brevant"},
                         {"redirect_uris", json::array({std::string(redirectURI)})},
                         {"grant_types", json::array({"authorization_code", "refresh_token"})},
                         {"response_types", json::array({"code"})},
                         {"token_endpoint_auth_method", "none"}};
    HTTPRequest post;
    post.method = "POST";
    post.url = metadata->registrationEndpoint;
    post.timeout = session.requestTimeout;
    post.headers = {"Content-Type: application/json", "Accept: application/json"};
    post.body = registration.dump();
    auto registered = connection.perform(post, stop);
    if (registered.tooLarge) throw MCPError::message(kNotRegistered);
    std::string clientID = mcpauth::readRegistration(registered.status, registered.body);

    Pending pending;
    pending.oauth = MCPOAuth{clientID, metadata->authorizationEndpoint, metadata->tokenEndpoint,
                             std::string(server), metadata->scope};
    pending.verifier = random();
    pending.state = random();
    pending.redirectURI = std::string(redirectURI);
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"},
        {"client_id", clientID},
        {"redirect_uri", pending.redirectURI},
        {"state", pending.state},
        {"code_challenge", MCPAuthorization::challenge(pending.verifier)},
        {"code_challenge_method", "S256"},
        {"resource", pending.oauth.resource}};
    if (metadata->scope) query.emplace_back("scope", *metadata->scope);
    auto address = url::appendingQuery(metadata->authorizationEndpoint, query);
    if (!address || !url::isSecureOrLoopback(*address))
        throw MCPError::message("The sign-in address is invalid.");
    pending.url = std::move(*address);
    return pending;
}

MCPAuthorization::Tokens MCPAuthorization::finish(std::string_view callback, const Pending& pending,
                                                  std::stop_token stop) const {
    std::string code = mcpauth::readCallback(callback, pending.state);
    return tokenRequest(session, pending.oauth,
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", pending.redirectURI},
                         {"client_id", pending.oauth.clientID},
                         {"code_verifier", pending.verifier},
                         {"resource", pending.oauth.resource}},
                        stop);
}

MCPAuthorization::Tokens MCPAuthorization::refresh(const MCPOAuth& oauth, std::string_view refreshToken,
                                                   std::stop_token stop) const {
    return tokenRequest(session, oauth,
                        {{"grant_type", "refresh_token"},
                         {"refresh_token", std::string(refreshToken)},
                         {"client_id", oauth.clientID},
                         {"resource", oauth.resource}},
                        stop);
}

} // namespace brevant
