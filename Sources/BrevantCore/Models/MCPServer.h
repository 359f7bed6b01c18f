#pragma once

// A connected tool integration (a remote MCP server) with its tools and OAuth
// client data, the rules every integration record obeys (accepted names and
// addresses, the stable key, which tools count as enabled), what one AI run
// gets of an integration, and the error of the integration client.

#include "Platform/Date.h"
#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// One tool as the server describes it.
struct MCPTool {
    std::string name;
    std::optional<std::string> title;
    std::string summary;
    bool readOnly = false;
    bool destructive = false;
    // SHA-256 of the tool's whole listing entry, 64 lower-case hex digits.
    std::string definition;

    Json toJson() const;
    static MCPTool fromJson(const JsonObject& object);

    // Whether the tool changes nothing: flagged read-only and not destructive.
    // A server that flags a tool both ways is taken at its worse word.
    bool changesNothing() const { return readOnly && !destructive; }

    // Whether a tool name can be handed to the AI tool: 1 to 128 ASCII
    // letters, digits, "_", "." or "-". A tool with any other name is listed
    // but can never be enabled (a space, comma or quote would widen the AI
    // tool's list of allowed tools or break its configuration).
    static bool callableName(std::string_view name);

    friend bool operator==(const MCPTool&, const MCPTool&) = default;
};

// The OAuth client data of an integration.
struct MCPOAuth {
    std::string clientID;
    std::string authorizationEndpoint;
    std::string tokenEndpoint;
    std::string resource;
    std::optional<std::string> scope;

    Json toJson() const;
    static MCPOAuth fromJson(const JsonObject& object);

    friend bool operator==(const MCPOAuth&, const MCPOAuth&) = default;
};

struct MCPServer {
    UUID id = UUID::random();
    std::string name;
    std::string url;
    std::vector<MCPTool> tools;
    // Tool name → hash of its approved definition.
    std::map<std::string, std::string> enabled;
    std::optional<MCPOAuth> oauth;
    std::optional<Date> tokenExpires;
    std::optional<Date> lastListed;
    bool connected = false;

    // A new integration: fresh id, no tools, no approvals, not connected.
    static MCPServer make(std::string name, std::string url);

    Json toJson() const;
    static MCPServer fromJson(const JsonObject& object);

    // The integration's identifier in the AI tool's configuration: "bv_", the
    // lower-cased name with every character that is neither a letter nor a
    // number replaced by "_" (its first 24 characters), "_" and the first four
    // characters of the id in lower case. Derived afresh on every read.
    std::string key() const;
    // Whether a key can be written into the AI tool's options and variable
    // names: "bv_", up to 24 of a-z, 0-9 and "_", "_" and four hex digits. A
    // key derived from a name that an edited workspace file holds may fail it.
    static bool validKey(std::string_view key);

    // The tools, in order, whose approval matches their current definition
    // and whose name can be handed to the AI tool.
    std::vector<MCPTool> enabledTools() const;
    // Connected, with at least one enabled tool.
    bool isUsable() const;

    // 1 to 40 characters: an ASCII letter or digit, then ASCII letters,
    // digits, spaces, "_", "." or "-". Not trimmed first.
    static bool validName(std::string_view name);
    // The accepted server address (the trimmed text, unchanged), or nothing:
    // https on port 443 to a public-looking host name without user, password,
    // query or fragment; with `allowLocal`, also plain http to "localhost" or
    // "127.0.0.1" on any port.
    static std::optional<std::string> validURL(std::string_view text, bool allowLocal);

    // Longest name, most integrations and most listed tools.
    static constexpr std::size_t kMaxNameCharacters = 40;
    static constexpr std::size_t kMaxIntegrations = 20;
    static constexpr std::size_t kMaxTools = 200;

    friend bool operator==(const MCPServer&, const MCPServer&) = default;
};

// What one AI request gets of one integration the user tagged.
struct MCPRun {
    // Shown to the model as "@" + name.
    std::string name;
    // The integration's configuration key (MCPServer::key).
    std::string key;
    // Its MCP endpoint.
    std::string url;
    // Its current bearer access token.
    std::optional<std::string> token;
    // The names of the tools the user enabled.
    std::vector<std::string> tools;
    // The integration's other tools, named so that the AI tool refuses them
    // whatever its own defaults allow.
    std::vector<std::string> withheld;

    friend bool operator==(const MCPRun&, const MCPRun&) = default;
};

// The error of the integration client and sign-in: either the server wants
// the user to sign in (with the protected-resource metadata address its
// challenge named, when it named a valid one), or a sentence for the user.
class MCPError : public BrevantError {
public:
    enum class Kind { unauthorized, message };

    static MCPError unauthorized(std::optional<std::string> resourceMetadata = std::nullopt);
    static MCPError message(const std::string& text);

    Kind kind() const { return kind_; }
    const std::optional<std::string>& resourceMetadata() const { return resourceMetadata_; }

    static inline const std::string kUnauthorizedText =
        "This server needs you to sign in. Choose Connect in Settings → Integrations.";

    friend bool operator==(const MCPError& a, const MCPError& b) {
        return a.kind_ == b.kind_ && a.resourceMetadata_ == b.resourceMetadata_ &&
               std::string_view(a.what()) == std::string_view(b.what());
    }

private:
    MCPError(Kind kind, std::optional<std::string> resourceMetadata, const std::string& text)
        : BrevantError(text), kind_(kind), resourceMetadata_(std::move(resourceMetadata)) {}

    Kind kind_;
    std::optional<std::string> resourceMetadata_;
};

} // namespace brevant
