#include "Models/MCPServer.h"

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

} // namespace brevant
