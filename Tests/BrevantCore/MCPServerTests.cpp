// The rules of integration records: which names and addresses are accepted,
// the key the AI tool's configuration knows an integration by, and which
// tools count as enabled.

#include "Models/MCPServer.h"

#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant {
namespace {

// Replaces the random id that make gives with a fixed one, so that the end of the key can be
// predicted. The id must be a well-formed UUID, because the parsed result is dereferenced without
// a check.
MCPServer named(std::string name, std::string id = "3F2A0000-0000-4000-8000-000000000000") {
    MCPServer server = MCPServer::make(std::move(name), "https://mcp.example.com/mcp");
    server.id = *UUID::parse(id);
    return server;
}

TEST(MCPServerRules, KeysAreTheNamesSlugAndFourCharactersOfTheID) {
    struct Case {
        std::string name;
        std::string key;
    };
    // A key is "bv_", the name's slug, "_" and the first four characters of the id in lower case.
    // The slug lowers the name's letters, turns each character that is neither letter nor digit
    // into one underscore without merging runs, and stops after 24 characters: the 30 letters of
    // the alphabet case end at x. An empty name leaves an empty slug, hence two underscores in a
    // row.
    std::vector<Case> cases = {
        {"My Server", "bv_my_server_3f2a"},
        {"a.b-c d", "bv_a_b_c_d_3f2a"},
        {"two  spaces", "bv_two__spaces_3f2a"},
        {"_lead", "bv__lead_3f2a"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "bv_abcdefghijklmnopqrstuvwx_3f2a"},
        {"Tasks 2", "bv_tasks_2_3f2a"},
        // Letters and numbers of other scripts stay (such a name never passes
        // the name rule; an edited workspace file may hold one).
        {"Café", "bv_café_3f2a"},
        {"日本", "bv_日本_3f2a"},
        {"x\"y;z", "bv_x_y_z_3f2a"},
        {"", "bv__3f2a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(named(c.name).key(), c.key) << c.name;
    // The key follows the name, and names alike in their first 24 characters
    // differ in the id's characters only.
    MCPServer one = named(std::string(30, 'a'), "0A1B0000-0000-4000-8000-000000000000");
    MCPServer two = named(std::string(24, 'a') + "bbbbbb", "0A1C0000-0000-4000-8000-000000000000");
    EXPECT_EQ(one.key(), "bv_aaaaaaaaaaaaaaaaaaaaaaaa_0a1b");
    EXPECT_EQ(two.key(), "bv_aaaaaaaaaaaaaaaaaaaaaaaa_0a1c");
    // The key is worked out from the current name at each call. A rename therefore changes the
    // slug, while the id's four characters stay.
    one.name = "Renamed";
    EXPECT_EQ(one.key(), "bv_renamed_0a1b");
}

TEST(MCPServerRules, OnlyKeysOfPlainCharactersPassTheKeyCheck) {
    for (const char* name : {"My Server", "a.b-c d", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "x\"y;z", ""})
        EXPECT_TRUE(MCPServer::validKey(named(name).key())) << name;
    // key() does not refuse such names; it builds a key that validKey then rejects, so the check
    // has to be made on the finished key.
    for (const char* name : {"Café", "日本"})
        EXPECT_FALSE(MCPServer::validKey(named(name).key())) << name;
    // Each of these breaks one part of the form: upper-case, missing or non-hex characters at the
    // end, a wrong separator or prefix, a slug with a dot, a capital or more than 24 characters,
    // or no slug separator at all. The trailing newline matters because some pattern engines let
    // an end anchor match just before it.
    for (const char* key : {"bv_x_3F2A", "bv_x_3f2", "bv_x-3f2a", "bv_x_3f2g", "xv_x_3f2a", "bv_a.b_3f2a",
                            "bv_A_3f2a", "bv_3f2a", "bv_aaaaaaaaaaaaaaaaaaaaaaaaa_3f2a", "bv_x_3f2a\n", ""})
        EXPECT_FALSE(MCPServer::validKey(key)) << key;
    // The slug may be empty or exactly 24 characters long; these two keys are the bounds.
    EXPECT_TRUE(MCPServer::validKey("bv__0000"));
    EXPECT_TRUE(MCPServer::validKey("bv_aaaaaaaaaaaaaaaaaaaaaaaa_ffff"));
}

TEST(MCPServerRules, Names) {
    // A name has 1 to 40 characters and starts with a plain letter or digit. After that spaces,
    // dots, hyphens and underscores are allowed too, and double spaces are kept.
    for (std::string name : {std::string("A"), std::string("7"), std::string(40, 'x'),
                             std::string("Sales Team 2"), std::string("a.b-c_d"), std::string("x  y")})
        EXPECT_TRUE(MCPServer::validName(name)) << name;
    // Space is the one kind of white space a name may hold, and not in first place; tabs and
    // newlines are refused, as are accented letters.
    for (std::string name :
         {std::string(), std::string(41, 'x'), std::string("_a"), std::string(".a"), std::string("-a"),
          std::string(" a"), std::string("a!"), std::string("it's"), std::string("Café"), std::string("a\tb"),
          std::string("a\nb"), std::string("a@b")})
        EXPECT_FALSE(MCPServer::validName(name)) << name;
}

TEST(MCPServerRules, Addresses) {
    struct Case {
        std::string text;
        bool allowLocal;
        std::optional<std::string> accepted;
    };
    // Expects the address back exactly as given. Like refused below, it leaves local addresses
    // disallowed unless told otherwise.
    auto same = [](std::string text, bool local = false) { return Case{text, local, text}; };
    auto refused = [](std::string text, bool local = false) {
        return Case{std::move(text), local, std::nullopt};
    };
    std::vector<Case> cases = {
        same("https://mcp.example.com/mcp"),
        same("https://mcp.example.com:443/mcp"),
        same("https://mcp.example.com"),
        same("https://Mcp.Example.com/A/../b/"),
        {"  https://mcp.example.com/mcp \n", false, "https://mcp.example.com/mcp"},
        same("https://172.32.0.1/mcp"),
        same("https://172.15.0.1/mcp"),
        same("https://93.184.216.34/mcp"),
        refused("https://mcp.example.com:8443/mcp"),
        refused("https://mcp.example.com:80/mcp"),
        refused("https://mcp.example.com/mcp?"),
        refused("https://mcp.example.com/mcp?a=1"),
        refused("https://mcp.example.com/mcp#"),
        refused("https://mcp.example.com/mcp#top"),
        refused("https://user@mcp.example.com/mcp"),
        refused("https://user:pw@mcp.example.com/mcp"),
        refused("http://mcp.example.com/mcp"),
        refused("HTTPS://mcp.example.com/mcp"),
        refused("ftp://mcp.example.com/mcp"),
        refused("https://intranet/mcp"),
        refused("https://printer.local/mcp"),
        refused("https://db.internal/mcp"),
        refused("https://10.0.0.1/mcp"),
        refused("https://127.0.0.1/mcp"),
        refused("https://169.254.1.1/mcp"),
        refused("https://192.168.1.1/mcp"),
        refused("https://172.16.0.1/mcp"),
        refused("https://172.31.255.1/mcp"),
        refused("https://0.0.0.0/mcp"),
        refused("https://10.example.com/mcp"),
        refused("https://[::1]/mcp"),
        // Written-out addresses that are not public, as for every outgoing request.
        refused("https://100.64.0.1/mcp"),
        refused("https://198.18.0.1/mcp"),
        refused("https://203.0.113.5/mcp"),
        refused("https://224.0.0.1/mcp"),
        refused("https://240.0.0.1/mcp"),
        refused("https://[::ffff:10.0.0.1]/mcp"),
        refused("https:///mcp"),
        refused("https://mcp example.com/mcp"),
        refused("mcp.example.com/mcp"),
        refused(""),
        // Local addresses: plain http only, and only when allowed.
        refused("http://localhost:3000/mcp"),
        refused("http://127.0.0.1:3000/mcp"),
        same("http://localhost:3000/mcp", true),
        same("http://127.0.0.1:3000/mcp", true),
        same("http://LOCALHOST/mcp", true),
        refused("https://localhost/mcp", true),
        refused("https://127.0.0.1:443/mcp", true),
        refused("http://127.0.0.2:3000/mcp", true),
        refused("http://127.0.0.1:3000/mcp?x", true),
    };
    // The flag is part of the failure message because the same address appears with both settings
    // and different outcomes.
    for (const auto& c : cases)
        EXPECT_EQ(MCPServer::validURL(c.text, c.allowLocal), c.accepted)
            << c.text << " local " << c.allowLocal;
}

TEST(MCPServerRules, ANewRecordEncodesOnlyItsRequiredFields) {
    MCPServer server = MCPServer::make("Tracker", "https://mcp.example.com/mcp");
    EXPECT_FALSE(server.connected);
    Json json = server.toJson();
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // This compares the order of the keys as well as the set, so a new optional field must stay
    // out of the output while unset, and reordering the fields fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "url", "tools", "enabled", "connected"}));
    EXPECT_EQ(json["tools"], Json::array());
    // With no approvals the field is an empty object, not null and not an array, so readers find
    // the same type whether or not tools are enabled.
    EXPECT_EQ(json["enabled"], Json::object());
    EXPECT_EQ(json["connected"], false);
    // Two records made from the same name and address are still different integrations, since each
    // call to make draws its own id.
    EXPECT_NE(MCPServer::make("A", "x").id, MCPServer::make("A", "x").id);

    Json withoutConnected = json;
    withoutConnected.erase("connected");
    // A missing connected field is an error and does not default to false, whereas an absent
    // lastListed simply reads as unset.
    EXPECT_THROW(fromJson<MCPServer>(withoutConnected), JsonError);
    EXPECT_EQ(fromJson<MCPServer>(json), server);
    EXPECT_FALSE(fromJson<MCPServer>(json).lastListed);
}

TEST(MCPServerRules, EnabledToolsMatchTheirApprovedDefinitionAndHaveCallableNames) {
    MCPServer server = named("Tracker");
    server.tools = {MCPTool{"search", std::nullopt, "", true, false, "h1"},
                    MCPTool{"create", std::nullopt, "", false, true, "h2"},
                    MCPTool{"changed", std::nullopt, "", false, true, "h3-new"},
                    MCPTool{"send mail, now", std::nullopt, "", false, true, "h4"},
                    MCPTool{"off", std::nullopt, "", false, true, "h5"}};
    // Of these approvals, search and create match their tools. The one for changed was given for
    // h3-old while the tool is now h3-new, "send mail, now" matches but is not a callable name,
    // and gone has no tool. The tool off is listed without an approval, so it stays out too.
    server.enabled = {
        {"search", "h1"}, {"create", "h2"}, {"changed", "h3-old"}, {"send mail, now", "h4"}, {"gone", "h6"}};
    std::vector<std::string> names;
    for (const auto& tool : server.enabledTools())
        names.push_back(tool.name);
    EXPECT_EQ(names, (std::vector<std::string>{"search", "create"}));
    // Being usable takes both a connection and at least one enabled tool; here the tools are there
    // and the connection is missing.
    EXPECT_FALSE(server.isUsable()) << "not connected";
    server.connected = true;
    EXPECT_TRUE(server.isUsable());
    // The record stays connected, so the result below depends on the approvals alone.
    server.enabled = {{"changed", "h3-old"}, {"send mail, now", "h4"}};
    EXPECT_TRUE(server.enabledTools().empty());
    EXPECT_FALSE(server.isUsable()) << "every approval is stale or for a name that cannot be handed on";
}

TEST(MCPServerRules, CallableToolNames) {
    // Callable names have 1 to 128 characters: plain letters, digits, dots, hyphens and
    // underscores. Unlike integration names, they may not contain spaces.
    for (std::string name : {std::string("search"), std::string("a.b-c_D9"), std::string(128, 'x')})
        EXPECT_TRUE(MCPTool::callableName(name)) << name;
    for (std::string name :
         {std::string(), std::string(129, 'x'), std::string("a b"), std::string("a,b"), std::string("a\"b"),
          std::string("a'b"), std::string("a]b"), std::string("ä"), std::string("a\nb"), std::string("a=b")})
        EXPECT_FALSE(MCPTool::callableName(name)) << name;
}

TEST(MCPServerRules, ErrorsSayWhatTheUserSees) {
    auto unauthorized =
        MCPError::unauthorized("https://mcp.example.com/.well-known/oauth-protected-resource");
    EXPECT_STREQ(unauthorized.what(),
                 "This server needs you to sign in. Choose Connect in Settings → Integrations.");
    EXPECT_EQ(unauthorized.errorDescription(), unauthorized.what());
    EXPECT_EQ(unauthorized.kind(), MCPError::Kind::unauthorized);
    EXPECT_STREQ(MCPError::unauthorized().what(), unauthorized.what());
    // The address is not shown in the sentence but does count in comparison, so two errors with
    // the same text can be unequal. Leaving the argument out equals passing nullopt.
    EXPECT_FALSE(MCPError::unauthorized() == unauthorized);
    EXPECT_TRUE(MCPError::unauthorized() == MCPError::unauthorized(std::nullopt));
    auto message = MCPError::message("The server answered HTTP 500.");
    EXPECT_STREQ(message.what(), "The server answered HTTP 500.");
    EXPECT_EQ(message.kind(), MCPError::Kind::message);
    EXPECT_TRUE(message == MCPError::message("The server answered HTTP 500."));
    EXPECT_FALSE(message == MCPError::message("The server answered HTTP 502."));
    // It is the engine's general error, so every caller shows its sentence.
    const BrevantError& general = message;
    // Reading the text through the base type must give the same sentence, so code that handles
    // BrevantError needs no case of its own for this error.
    EXPECT_STREQ(general.what(), "The server answered HTTP 500.");
}

} // namespace
} // namespace brevant
