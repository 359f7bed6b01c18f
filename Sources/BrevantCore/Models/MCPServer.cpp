/*
 * Converts servers, their tools and their OAuth settings to and from JSON, and holds the rules on
 * what a server may be called, where it may live and which of its tools may be used. A tool's
 * approval is the definition text stored under its name in `enabled`; enabledTools() compares it
 * with the current definition, and isUsable() builds on that. key() derives a short identifier
 * from name and id, and validKey() checks the same shape.
 */
#include "Models/MCPServer.h"

#include "Platform/PublicAddress.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <unicode/uchar.h>

#include <algorithm>

namespace brevant {

Json MCPTool::toJson() const {
    return JsonWriter()
        .field("name", name)
        .field("title", title)
        .field("summary", summary)
        .field("readOnly", readOnly)
        .field("destructive", destructive)
        .field("definition", definition)
        .take();
}

MCPTool MCPTool::fromJson(const JsonObject& o) {
    MCPTool t;
    t.name = o.required<std::string>("name");
    t.title = o.optional<std::string>("title");
    t.summary = o.required<std::string>("summary");
    t.readOnly = o.required<bool>("readOnly");
    t.destructive = o.required<bool>("destructive");
    t.definition = o.required<std::string>("definition");
    return t;
}

Json MCPOAuth::toJson() const {
    return JsonWriter()
        .field("clientID", clientID)
        .field("authorizationEndpoint", authorizationEndpoint)
        .field("tokenEndpoint", tokenEndpoint)
        .field("resource", resource)
        .field("scope", scope)
        .take();
}

MCPOAuth MCPOAuth::fromJson(const JsonObject& o) {
    MCPOAuth a;
    a.clientID = o.required<std::string>("clientID");
    a.authorizationEndpoint = o.required<std::string>("authorizationEndpoint");
    a.tokenEndpoint = o.required<std::string>("tokenEndpoint");
    a.resource = o.required<std::string>("resource");
    a.scope = o.optional<std::string>("scope");
    return a;
}

// Writes when the token expires, but no token.
Json MCPServer::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("name", name)
        .field("url", url)
        .field("tools", tools)
        .field("enabled", enabled)
        .field("oauth", oauth)
        .field("tokenExpires", tokenExpires)
        .field("lastListed", lastListed)
        .field("connected", connected)
        .take();
}

// `enabled` is read as it was stored, without comparing it with `tools`; that happens on each call
// of enabledTools().
MCPServer MCPServer::fromJson(const JsonObject& o) {
    MCPServer s;
    s.id = o.required<UUID>("id");
    s.name = o.required<std::string>("name");
    s.url = o.required<std::string>("url");
    s.tools = o.required<std::vector<MCPTool>>("tools");
    s.enabled = o.required<std::map<std::string, std::string>>("enabled");
    s.oauth = o.optional<MCPOAuth>("oauth");
    s.tokenExpires = o.optional<Date>("tokenExpires");
    s.lastListed = o.optional<Date>("lastListed");
    s.connected = o.required<bool>("connected");
    return s;
}

// ---- Rules ----

namespace {

// Spelled out as ranges so that the locale has no say. Bytes of a non-ASCII character fall outside
// all three, whether char is signed or not.
bool mcpServerIsASCIIAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Unicode letters and numbers of every script (general categories L and N).
bool isLetterOrNumber(char32_t cp) {
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (mask & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// The test for empty is needed because all_of is true for an empty range.
bool isDecimal(std::string_view digits) {
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A host that begins like a private, loopback, link-local or unspecified IPv4
// address: 10., 127., 169.254., 192.168., 172.16. to 172.31. or 0.
bool looksPrivate(std::string_view host) {
    for (std::string_view prefix : {"10.", "127.", "169.254.", "192.168.", "0."})
        if (host.starts_with(prefix)) return true;
    if (host.starts_with("172.")) {
        std::string_view rest = host.substr(4);
        auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot != 2) return false;
        std::string_view second = rest.substr(0, 2);
        if (!isDecimal(second)) return false;
        int value = (second[0] - '0') * 10 + (second[1] - '0');
        return value >= 16 && value <= 31;
    }
    return false;
}

} // namespace

// Counts bytes, which equal characters in any name that passes, since non-ASCII bytes are refused.
bool MCPTool::callableName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return mcpServerIsASCIIAlphanumeric(c) || c == '_' || c == '.' || c == '-';
    });
}

// Checks neither argument; validName() and validURL() are separate calls.
MCPServer MCPServer::make(std::string name, std::string url) {
    MCPServer server;
    server.name = std::move(name);
    server.url = std::move(url);
    return server;
}

// Each code point that is no letter or number becomes its own '_', so runs are not merged. "My
// Tools" with an id starting 3F2A gives "bv_my_tools_3f2a". Names that pass validName() are ASCII,
// so their keys pass validKey().
std::string MCPServer::key() const {
    std::string lowered = text::lowercased(name);
    std::string slug;
    for (std::size_t i = 0; i < lowered.size();) {
        char32_t cp = text::decodeUTF8(lowered, i);
        if (isLetterOrNumber(cp))
            text::appendUTF8(slug, cp);
        else
            slug += '_';
    }
    return "bv_" + text::prefixCharacters(slug, 24) + "_" + text::asciiLowercased(id.string().substr(0, 4));
}

bool MCPServer::validKey(std::string_view key) {
    // The shortest key has an empty middle, as in "bv__3f2a" with 8 characters. This test must
    // come first, because the unsigned subtraction below would wrap around for a shorter key.
    if (key.size() < 3 + 1 + 4 || !key.starts_with("bv_")) return false;
    // Cut by counting from the end, since the middle may hold underscores itself.
    // "bv_my_tools_3f2a" has 16 characters: the middle is the 8 from offset 3, "my_tools", and the
    // tail is "_3f2a".
    std::string_view middle = key.substr(3, key.size() - 3 - 5);
    std::string_view tail = key.substr(key.size() - 5);
    if (middle.size() > 24 || tail[0] != '_') return false;
    for (char c : middle)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    for (char c : tail.substr(1))
        if (!((c >= 'a' && c <= 'f') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// An approval holds only while the definition is the very text that was approved; once a server
// lists a changed one, the tool drops out. Approved tools with a name that is not callable are
// left out too. Returns copies in the order of `tools`.
std::vector<MCPTool> MCPServer::enabledTools() const {
    std::vector<MCPTool> out;
    for (const MCPTool& tool : tools) {
        auto approved = enabled.find(tool.name);
        if (approved != enabled.end() && approved->second == tool.definition &&
            MCPTool::callableName(tool.name))
            out.push_back(tool);
    }
    return out;
}

bool MCPServer::isUsable() const {
    return connected && !enabledTools().empty();
}

bool MCPServer::validName(std::string_view name) {
    // The test for empty guards name[0] here and begin() + 1 below.
    if (name.empty() || name.size() > kMaxNameCharacters || !mcpServerIsASCIIAlphanumeric(name[0]))
        return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) {
        return mcpServerIsASCIIAlphanumeric(c) || c == ' ' || c == '_' || c == '.' || c == '-';
    });
}

// Returns the trimmed text as it was written; the lower-case host serves the comparisons alone.
std::optional<std::string> MCPServer::validURL(std::string_view input, bool allowLocal) {
    std::string trimmed = text::trimmed(input);
    auto parts = url::parse(trimmed);
    if (!parts) return std::nullopt;
    std::string host = text::asciiLowercased(parts->host);
    if (host.empty()) return std::nullopt;
    // An empty query or fragment marker counts as one: look at the text too.
    if (parts->user || parts->password || parts->query || parts->fragment) return std::nullopt;
    if (trimmed.find_first_of("?#") != std::string::npos) return std::nullopt;
    std::string_view scheme = url::writtenScheme(trimmed);
    bool local = host == "localhost" || host == "127.0.0.1";
    // Must come before the rules for scheme, port and dotted names, which a local server would
    // fail. Here any port is accepted, but user details, queries and fragments have already been
    // refused.
    if (local && allowLocal && scheme == "http") return trimmed;
    if (scheme != "https") return std::nullopt;
    if (parts->port && *parts->port != "443") return std::nullopt;
    // Reached with https only, so a local host over https is refused even when `allowLocal` is
    // set.
    if (local) return std::nullopt;
    if (host.ends_with(".local") || host.ends_with(".internal")) return std::nullopt;
    // Refuses single-label names such as "intranet".
    if (host.find('.') == std::string::npos) return std::nullopt;
    if (looksPrivate(host)) return std::nullopt;
    // An address written out must be a public one.
    if (auto literal = net::literalIsPublic(host); literal && !*literal) return std::nullopt;
    return trimmed;
}

// ---- Errors ----

MCPError MCPError::unauthorized(std::optional<std::string> resourceMetadata) {
    // The text is fixed, so the metadata travels beside it and the kind tells this case apart.
    return MCPError(Kind::unauthorized, std::move(resourceMetadata), kUnauthorizedText);
}

// Carries the caller's text and no resource metadata.
MCPError MCPError::message(const std::string& text) {
    return MCPError(Kind::message, std::nullopt, text);
}

} // namespace brevant
