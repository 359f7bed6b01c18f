// The protocol client: one session of initialize, the initialized
// notification, the pages of tools/list and the closing DELETE; the reader of
// the server's replies (JSON or server-sent events); and how one listed tool
// becomes an MCPTool with the hash its approval is bound to.

#include "MCP.h"
#include "MCP/HTTP.h"

#include "Platform/Error.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <cmath>
#include <limits>

namespace brevant {

using nlohmann::json;

namespace mcp {

namespace {

constexpr int kMaxNesting = 128;
constexpr std::size_t kMaxToolNameCharacters = 128;
constexpr std::size_t kMaxSummaryCharacters = 600;
constexpr std::size_t kMaxErrorCharacters = 200;

// The deepest nesting of arrays and objects in a text, counted outside
// strings; stops counting once past `limit`.
int nesting(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

// A JSON number that equals `id` as an integer: an integer, or a float that
// is integral and within range.
bool sameNumber(const json& value, std::int64_t id) {
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        return id >= 0 && v == static_cast<std::uint64_t>(id);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>() == id;
    if (value.is_number_float()) {
        double v = value.get<double>();
        if (!std::isfinite(v) || std::trunc(v) != v) return false;
        // -2^63 and up to (not including) 2^63 convert exactly.
        if (v < -9223372036854775808.0 || v >= 9223372036854775808.0) return false;
        return static_cast<std::int64_t>(v) == id;
    }
    return false;
}

bool isDateVersion(std::string_view version) {
    if (version.size() != 10 || version[4] != '-' || version[7] != '-') return false;
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
        if (version[i] < '0' || version[i] > '9') return false;
    return true;
}

} // namespace

std::optional<json> parseObject(std::string_view text) {
    if (nesting(text, kMaxNesting) > kMaxNesting) return std::nullopt;
    json parsed = json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

std::string definition(const json& entry, std::string_view fallback) {
    try {
        // nlohmann::json keeps object members sorted by key.
        std::string canonical = entry.dump(-1, ' ', false, json::error_handler_t::strict);
        return text::hexEncode(text::sha256(canonical));
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

std::optional<std::string> resourceMetadata(std::string_view field) {
    constexpr std::string_view kParameter = "resource_metadata=\"";
    std::size_t from = 0;
    for (;;) {
        auto at = field.find(kParameter, from);
        if (at == std::string_view::npos) return std::nullopt;
        std::size_t start = at + kParameter.size();
        auto end = field.find('"', start);
        if (end == std::string_view::npos) return std::nullopt;
        if (end > start) {
            std::string value(field.substr(start, end - start));
            if (url::parse(value)) return value;
            return std::nullopt;
        }
        from = at + 1;
    }
}

std::string negotiatedVersion(const json& result) {
    auto found = result.find("protocolVersion");
    if (found != result.end() && found->is_string()) {
        std::string version = found->get<std::string>();
        // The version goes into a header of every later request.
        if (isDateVersion(version)) return version;
    }
    return std::string(MCPClient::protocolVersion);
}

json readReply(const Reply& reply, std::int64_t id, std::string_view method,
               std::optional<std::string>& sessionID) {
    long status = reply.http ? reply.status : 0;
    if (status == 401) throw MCPError::unauthorized(resourceMetadata(reply.wwwAuthenticate.value_or("")));
    if (status < 200 || status > 299)
        throw MCPError::message("The server answered HTTP " + std::to_string(status) + ".");
    if (reply.sessionID) sessionID = reply.sessionID;
    if (reply.tooLarge || reply.body.size() > MCPClient::kMaxReplyBytes)
        throw MCPError::message("The server's tool list is too large.");

    std::vector<json> candidates;
    if (reply.contentType && reply.contentType->find("text/event-stream") != std::string::npos) {
        std::string decoded = text::lossyUTF8(reply.body);
        for (const std::string& line : text::split(decoded, "\n")) {
            if (!line.starts_with("data:")) continue;
            if (auto message = parseObject(std::string_view(line).substr(5)))
                candidates.push_back(std::move(*message));
        }
    } else {
        candidates.push_back(parseObject(reply.body).value_or(json::object()));
    }

    for (const json& candidate : candidates) {
        auto number = candidate.find("id");
        if (number == candidate.end() || !sameNumber(*number, id)) continue;
        auto error = candidate.find("error");
        if (error != candidate.end() && error->is_object()) {
            std::string reason = "error";
            auto message = error->find("message");
            if (message != error->end() && message->is_string())
                reason = text::prefixCharacters(message->get<std::string>(), kMaxErrorCharacters);
            throw MCPError::message("The server refused " + std::string(method) + ": " + reason);
        }
        auto result = candidate.find("result");
        if (result != candidate.end() && result->is_object()) return *result;
        return json::object();
    }
    throw MCPError::message("The server didn't answer " + std::string(method) + ".");
}

} // namespace mcp

// ---- Tools ----

std::optional<MCPTool> MCPClient::tool(const json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) return std::nullopt;
    MCPTool out;
    out.name = name->get<std::string>();
    if (out.name.empty() || text::characterCount(out.name) > mcp::kMaxToolNameCharacters) return std::nullopt;

    static const json kNoAnnotations = json::object();
    auto annotationsMember = entry.find("annotations");
    const json& annotations = annotationsMember != entry.end() && annotationsMember->is_object()
                                  ? *annotationsMember
                                  : kNoAnnotations;
    auto text = [](const json& object, std::string_view key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto flag = [](const json& object, std::string_view key) -> std::optional<bool> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_boolean()) return std::nullopt;
        return found->get<bool>();
    };

    out.definition = mcp::definition(entry, out.name);
    out.title = text(entry, "title");
    if (!out.title) out.title = text(annotations, "title");
    out.summary = text::prefixCharacters(text(entry, "description").value_or(""), mcp::kMaxSummaryCharacters);
    out.readOnly = flag(annotations, "readOnlyHint").value_or(false);
    out.destructive = flag(annotations, "destructiveHint").value_or(!out.readOnly);
    return out;
}

// ---- The session ----

namespace {

using mcp::HTTPConnection;
using mcp::HTTPReply;
using mcp::HTTPRequest;

// What one listing keeps between its requests.
struct Listing {
    const MCPClient& client;
    HTTPConnection connection;
    std::optional<std::string> sessionID;
    std::stop_token stop;
};

HTTPRequest request(const Listing& listing, const json& message, const std::optional<std::string>& version) {
    HTTPRequest out;
    out.method = "POST";
    out.url = listing.client.url;
    out.timeout = listing.client.session.requestTimeout;
    out.body = message.dump(-1, ' ', false, json::error_handler_t::strict);
    out.headers = {"Content-Type: application/json", "Accept: application/json, text/event-stream"};
    if (version) out.headers.push_back("MCP-Protocol-Version: " + *version);
    if (listing.client.token) out.headers.push_back("Authorization: Bearer " + *listing.client.token);
    if (listing.sessionID) out.headers.push_back("Mcp-Session-Id: " + *listing.sessionID);
    return out;
}

mcp::Reply replyOf(HTTPReply&& http) {
    mcp::Reply reply;
    reply.status = http.status;
    reply.contentType = http.header("Content-Type");
    reply.wwwAuthenticate = http.header("WWW-Authenticate");
    // A session id goes back in a header of every later request.
    if (auto id = http.header("Mcp-Session-Id"); id && !id->empty() && mcp::sendable(*id))
        reply.sessionID = id;
    reply.tooLarge = http.tooLarge;
    reply.body = std::move(http.body);
    return reply;
}

json rpc(Listing& listing, std::string_view method, json params, std::int64_t id,
         const std::optional<std::string>& version) {
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    HTTPReply http = listing.connection.perform(request(listing, message, version), listing.stop);
    return mcp::readReply(replyOf(std::move(http)), id, method, listing.sessionID);
}

void notify(Listing& listing, std::string_view method, const std::string& version) {
    json message = {{"jsonrpc", "2.0"}, {"method", method}};
    // The answer is not examined: only a failure to send counts.
    listing.connection.perform(request(listing, message, version), listing.stop);
}

void closeSession(Listing& listing, const std::string& version) {
    try {
        HTTPRequest out = request(listing, json::object(), version);
        out.method = "DELETE";
        out.body.reset();
        listing.connection.perform(out, listing.stop);
    } catch (...) {
        // Closing is a courtesy: every failure is ignored.
    }
}

} // namespace

std::vector<MCPTool> MCPClient::listTools(std::stop_token stop) const {
    if (token && !mcp::sendable(*token))
        throw MCPError::message("The access token can’t be sent because it holds a line break or another "
                                "control character. Paste it again.");
    Listing listing{*this, HTTPConnection(session), std::nullopt, stop};

    json initialize = {{"protocolVersion", protocolVersion},
                       {"capabilities", json::object()},
                       {"clientInfo", {{"name", "Brevant"}, {"version", "1"}}}};
    json initialized = rpc(listing, "initialize", std::move(initialize), 1, std::nullopt);
    std::string version = mcp::negotiatedVersion(initialized);
    notify(listing, "notifications/initialized", version);

    std::vector<MCPTool> tools;
    json params = json::object();
    for (int page = 1;; ++page) {
        json result = rpc(listing, "tools/list", params, page + 1, version);
        auto entries = result.find("tools");
        if (entries != result.end() && entries->is_array() &&
            std::all_of(entries->begin(), entries->end(),
                        [](const json& entry) { return entry.is_object(); })) {
            std::size_t room = MCPServer::kMaxTools - tools.size();
            std::size_t considered = std::min(room, entries->size());
            for (std::size_t i = 0; i < considered; ++i)
                if (auto tool = MCPClient::tool((*entries)[i])) tools.push_back(std::move(*tool));
        }
        auto cursor = result.find("nextCursor");
        if (cursor == result.end() || !cursor->is_string() || page >= kMaxPages ||
            tools.size() >= MCPServer::kMaxTools)
            break;
        params = {{"cursor", cursor->get<std::string>()}};
    }
    if (listing.sessionID) closeSession(listing, version);
    return tools;
}

} // namespace brevant
