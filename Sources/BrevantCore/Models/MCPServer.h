#pragma once

// A connected tool integration (a remote MCP server) with its tools and OAuth client data.

#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

// One tool as the server describes it.
struct MCPTool {
    std::string name;
    std::optional<std::string> title;
    std::string summary;
    bool readOnly = false;
    bool destructive = false;
    std::string definition;

    Json toJson() const;
    static MCPTool fromJson(const JsonObject& object);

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

    Json toJson() const;
    static MCPServer fromJson(const JsonObject& object);

    friend bool operator==(const MCPServer&, const MCPServer&) = default;
};

} // namespace brevant

namespace brevant {

// What one AI request gets of one integration the user tagged.
struct MCPRun {
    // Shown to the model as "@" + name.
    std::string name;
    // The integration's configuration key: lower-case letters, digits and "_".
    std::string key;
    // Its MCP endpoint.
    std::string url;
    // Its current bearer access token.
    std::optional<std::string> token;
    // The names of the tools the user enabled.
    std::vector<std::string> tools;

    friend bool operator==(const MCPRun&, const MCPRun&) = default;
};

} // namespace brevant
