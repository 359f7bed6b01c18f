// "@" tags of integrations: which integrations a text lends to its request,
// the problems that stop it, and the partial tag the composer completes.

#include "MCP.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant {
namespace {

// Builds a record that lists one tool, search, with the definition "hash". A usable one is also
// connected and approves search under that same hash. With usable false the tool is still listed,
// but nothing is connected or approved.
MCPServer integration(std::string name, bool usable = true) {
    MCPServer server = MCPServer::make(std::move(name), "https://mcp.example.com/mcp");
    server.tools = {MCPTool{"search", std::nullopt, "", true, false, "hash"}};
    if (usable) {
        server.connected = true;
        // The approval holds the definition it was given for, so changing the tool's definition
        // later makes it stale without touching this map.
        server.enabled = {{"search", "hash"}};
    }
    return server;
}

// Keeps the order of the resolved list, so comparing with an expected vector checks the order of
// the integrations as well.
std::vector<std::string> names(const MCPMentions::Resolved& resolved) {
    std::vector<std::string> out;
    for (const auto& server : resolved.servers)
        out.push_back(server.name);
    return out;
}

TEST(MCPMentions, ResolvesTagsLongestNameFirst) {
    std::vector<MCPServer> servers = {integration("Sales"), integration("Sales Team"), integration("a.b"),
                                      integration("CRM")};
    struct Case {
        std::string text;
        std::vector<std::string> servers;
    };
    // An @ counts at the start of the text or after white space, and the name may not run on into
    // a letter, digit, underscore or hyphen; a comma, question mark or full stop may follow. Case
    // is ignored and repeats collapse. Results run from the longest name to the shortest, ties in
    // stored order: "@Sales, @CRM? and @a.b." gives Sales (5 characters), then a.b before CRM (3
    // each).
    std::vector<Case> cases = {
        {"Ask @Sales Team about it", {"Sales Team"}},
        {"@sales and @SALES TEAM", {"Sales Team", "Sales"}},
        {"@Sales", {"Sales"}},
        {"first line\n@Sales", {"Sales"}},
        {"tab\t@Sales", {"Sales"}},
        {"@Sales, @CRM? and @a.b.", {"Sales", "a.b", "CRM"}},
        {"@Sales @Sales @sales", {"Sales"}},
        {"write to me@Sales", {}},
        {"(@Sales)", {}},
        {"@Salesforce", {}},
        {"@Sales_x", {}},
        {"@Sales-x", {}},
        {"@Sales2", {}},
        {"@Salesé", {}},
        {"@axb", {}},
        {"@Nobody here", {}},
        {"no tags", {}},
        {"", {}},
        {"@Sales\u00a0Team", {"Sales"}}, // a non-breaking space is white space, not the name's space
    };
    for (const auto& c : cases) {
        auto resolved = MCPMentions::resolve(c.text, servers);
        EXPECT_EQ(names(resolved), c.servers) << c.text;
        // A tag that fits no integration, such as "@Nobody here", is treated as ordinary text and
        // must not stop the request.
        EXPECT_TRUE(resolved.problems.empty()) << c.text;
    }
    // The resolved values are the stored records.
    EXPECT_EQ(MCPMentions::resolve("@CRM", servers).servers, std::vector<MCPServer>{servers[3]});
}

TEST(MCPMentions, Problems) {
    std::vector<MCPServer> servers = {integration("Notes"), integration("notes"),
                                      integration("Drafts", false), integration("Stale")};
    // The approval made in the helper still says "hash", so Stale is connected but has no enabled
    // tool, whereas Drafts was never connected.
    servers[3].tools[0].definition = "changed";
    auto shared = MCPMentions::resolve("@NOTES please", servers);
    // @NOTES fits both Notes and notes once case is ignored, so neither is lent. The message below
    // spells the name as the first stored record does, not as it was typed.
    EXPECT_TRUE(shared.servers.empty());
    EXPECT_EQ(shared.problems,
              std::vector<std::string>{
                  "More than one integration is named Notes. Rename one in Settings → Integrations."});

    auto notReady = MCPMentions::resolve("@Drafts and @Stale", servers);
    EXPECT_TRUE(notReady.servers.empty());
    EXPECT_EQ(notReady.problems,
              (std::vector<std::string>{
                  "Drafts isn’t ready. Connect it and enable its tools in Settings → Integrations.",
                  "Stale isn’t ready. Connect it and enable its tools in Settings → Integrations."}));

    // Untagged integrations are never a problem.
    EXPECT_EQ(MCPMentions::resolve("nothing tagged", servers), MCPMentions::Resolved{});

    // A connected integration with approvals but no tool: not ready.
    MCPServer empty = integration("Empty");
    empty.tools.clear();
    EXPECT_EQ(MCPMentions::resolve("@Empty", {empty}).problems.size(), 1u);
}

TEST(MCPMentions, AtMostFiveTags) {
    std::vector<MCPServer> servers;
    std::string five, six;
    for (int i = 1; i <= 6; ++i) {
        servers.push_back(integration("Tool" + std::to_string(i)));
        if (i <= 5) five += " @Tool" + std::to_string(i);
        six += " @Tool" + std::to_string(i);
    }
    auto fine = MCPMentions::resolve(five, servers);
    EXPECT_EQ(fine.servers.size(), 5u);
    EXPECT_TRUE(fine.problems.empty());
    auto tooMany = MCPMentions::resolve(six, servers);
    // All six come back beside the problem, so a caller must look at problems before it uses
    // servers.
    EXPECT_EQ(tooMany.servers.size(), 6u) << "the list is not shortened";
    EXPECT_EQ(tooMany.problems, std::vector<std::string>{"Tag at most 5 integrations in one message."});
}

TEST(MCPMentions, NamesFromAnEditedFileAreMatchedLiterally) {
    // Characters that mean something in a pattern stand for themselves.
    std::vector<MCPServer> servers = {integration("a+b"), integration("(x)"), integration("[y]*"),
                                      integration("q\\E.z")};
    // Longest first again: five characters, four, then the two names of three in stored order.
    EXPECT_EQ(names(MCPMentions::resolve("@a+b @(x) @[y]* @q\\E.z", servers)),
              (std::vector<std::string>{"q\\E.z", "[y]*", "a+b", "(x)"}));
    // Read as patterns, the names would match here: a+b fits aab, (x) fits x, [y]* fits yy, and
    // the dot in q\E.z fits the x.
    EXPECT_TRUE(MCPMentions::resolve("@aab @x @yy @q\\Exz", servers).servers.empty());
}

TEST(MCPMentions, TheTagBeingTyped) {
    struct Case {
        std::string text;
        std::optional<std::string> partial;
    };
    // The partial tag is what follows the last @ up to the end of the text, spaces included, since
    // names may contain them. An empty string means a bare @ was typed; nullopt means no tag is
    // being typed. A line break of any kind listed here ends the tag. The limit is 40 characters
    // as a reader sees them: 40 letters plus a combining accent (42 bytes) still pass.
    std::vector<Case> cases = {
        {"@", ""},
        {"Ask @", ""},
        {"Ask\n@Sa", "Sa"},
        {"Ask @Sales Te", "Sales Te"},
        {"Ask @Sales and @CR", "CR"},
        {"Ask @" + std::string(40, 'x'), std::string(40, 'x')},
        {"Ask @" + std::string(41, 'x'), std::nullopt},
        {"Ask @" + std::string(40, 'e') + "\xcc\x81", std::string(40, 'e') + "\xcc\x81"},
        {"me@example", std::nullopt},
        {"(@Sales", std::nullopt},
        {"Ask @Sales\nmore", std::nullopt},
        {"Ask @Sales\r", std::nullopt},
        {"Ask @Sales\u2028", std::nullopt},
        {"Ask @Sales\u0085", std::nullopt},
        {"Ask @Sales\v", std::nullopt},
        {"Ask\u3000@Sa", "Sa"},
        {"no tag", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MCPMentions::typing(c.text), c.partial) << c.text;
}

} // namespace
} // namespace brevant
