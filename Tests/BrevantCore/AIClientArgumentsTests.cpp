#include "AIClient.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brevant;

namespace {

using Args = std::vector<std::string>;

const std::filesystem::path kFolder = "/run/user/1/brevant-ai-X";

Args codexStart() {
    return {"exec",
            "--json",
            "--ignore-user-config",
            "--ignore-rules",
            "--ephemeral",
            "--skip-git-repo-check",
            "--sandbox",
            "read-only",
            "--color",
            "never",
            "--output-last-message",
            "/run/user/1/brevant-ai-X/answer.txt",
            "-c",
            "web_search=\"disabled\"",
            "-c",
            "approval_policy=\"never\"",
            "-c",
            "features.skip_host_skill_discovery=true"};
}

Args disabled(bool withHost) {
    Args out;
    for (const char* name : {"shell_tool",
                             "unified_exec",
                             "apps",
                             "plugins",
                             "hooks",
                             "multi_agent",
                             "multi_agent_v2",
                             "code_mode",
                             "code_mode_host",
                             "computer_use",
                             "browser_use",
                             "browser_use_external",
                             "image_generation",
                             "view_image",
                             "skill_search",
                             "memories",
                             "shell_snapshot",
                             "workspace_dependencies",
                             "remote_plugin",
                             "in_app_browser",
                             "in_app_chat",
                             "in_app_local_automation",
                             "sleep_tool",
                             "goals",
                             "artifact"}) {
        if (!withHost && std::string(name) == "code_mode_host") continue;
        out.push_back("--disable");
        out.push_back(name);
    }
    return out;
}

Args concat(std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

MCPRun notes(std::optional<std::string> token = std::nullopt) {
    return MCPRun{
        "Notes", "bv_notes_1a2b", "https://mcp.example.com/a/b", std::move(token), {"search", "say\"hi"}, {}};
}

} // namespace

TEST(AIArguments, CodexPlain) {
    auto args = AIClient::codexArguments(kFolder, "", {}, {});
    EXPECT_EQ(args, concat({codexStart(), disabled(true), {"--", "-"}}));
    EXPECT_EQ(args.size(), 12u + 6u + 50u + 2u);
}

TEST(AIArguments, CodexWithToolsModelAndImages) {
    auto args = AIClient::codexArguments(kFolder, "gpt-x", {notes(), notes("tok")},
                                         {kFolder / "image-1.png", kFolder / "image-2.bin"});
    Args mcp = {"-c", R"(mcp_servers.bv_notes_1a2b.url="https://mcp.example.com/a/b")",
                "-c", R"(mcp_servers.bv_notes_1a2b.enabled_tools=["search","say\"hi"])",
                "-c", R"(mcp_servers.bv_notes_1a2b.default_tools_approval_mode="approve")"};
    Args withToken = mcp;
    withToken.insert(withToken.end(),
                     {"-c", R"(mcp_servers.bv_notes_1a2b.bearer_token_env_var="BREVANT_MCP_BV_NOTES_1A2B")"});
    EXPECT_EQ(args, concat({codexStart(),
                            disabled(false),
                            {"--model", "gpt-x"},
                            mcp,
                            withToken,
                            {"--image", "/run/user/1/brevant-ai-X/image-1.png", "--image",
                             "/run/user/1/brevant-ai-X/image-2.bin", "--", "-"}}));
    // A tokenless integration alone: 48 feature arguments and six MCP arguments.
    auto tokenless = AIClient::codexArguments(kFolder, "", {notes()}, {});
    EXPECT_EQ(tokenless, concat({codexStart(), disabled(false), mcp, {"--", "-"}}));
    for (const auto& arg : args)
        EXPECT_EQ(arg.find("tok\""), std::string::npos) << "the token never goes on the command line";
}

// Every "-c" value is a TOML basic string: what TOML forbids raw (the quote,
// the backslash, every control character including DEL) is escaped, and the
// rest stays as it is.
TEST(AIArguments, Toml) {
    struct Case {
        std::string in;
        std::string out;
    };
    std::vector<Case> cases = {
        {"https://x.example.com/a", R"("https://x.example.com/a")"},
        {"a\"b\\c\n", R"("a\"b\\c\n")"},
        {"\b\t\f\r", R"("\b\t\f\r")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f\x7f", R"("\u0001\u001F\u007F")"},
        {"café ☕ 𝄞", "\"café ☕ 𝄞\""},
        {"'single' and ''' and \"\"\"", R"("'single' and ''' and \"\"\"")"},
        {"", R"("")"},
        {"\xff", R"("")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AIClient::toml(c.in), c.out) << c.in;
}

TEST(AIArguments, Claude) {
    Args common = {"--tools",
                   "",
                   "--strict-mcp-config",
                   "--mcp-config",
                   "/run/user/1/brevant-ai-X/mcp.json",
                   "--no-session-persistence",
                   "--disable-slash-commands"};
    EXPECT_EQ(AIClient::claudeArguments(kFolder, "", {}, false),
              concat({{"--print", "--output-format", "json"}, common, {"--safe-mode"}}));
    EXPECT_EQ(AIClient::claudeArguments(kFolder, "opus", {}, true),
              concat({{"--print", "--output-format", "stream-json"},
                      common,
                      {"--safe-mode", "--verbose", "--input-format", "stream-json", "--model", "opus"}}));
    MCPRun empty = notes();
    empty.tools.clear();
    EXPECT_EQ(
        AIClient::claudeArguments(kFolder, "", {empty}, false),
        concat(
            {{"--print", "--output-format", "stream-json"}, common, {"--setting-sources", "", "--verbose"}}));
    EXPECT_EQ(
        AIClient::claudeArguments(kFolder, "m", {notes("t")}, true),
        concat({{"--print", "--output-format", "stream-json"},
                common,
                {"--setting-sources", "", "--verbose", "--input-format", "stream-json", "--allowedTools",
                 "mcp__bv_notes_1a2b__search", "mcp__bv_notes_1a2b__say\"hi", "--model", "m"}}));
    // The integration's other tools are refused by name.
    MCPRun withheld = notes("t");
    withheld.withheld = {"delete_note", "send_payment"};
    EXPECT_EQ(AIClient::claudeArguments(kFolder, "", {withheld}, false),
              concat({{"--print", "--output-format", "stream-json"},
                      common,
                      {"--setting-sources", "", "--verbose", "--allowedTools", "mcp__bv_notes_1a2b__search",
                       "mcp__bv_notes_1a2b__say\"hi", "--disallowedTools", "mcp__bv_notes_1a2b__delete_note",
                       "mcp__bv_notes_1a2b__send_payment"}}));
}

TEST(AIArguments, ToolNamesMustBePlain) {
    MCPRun run = notes();
    run.tools = {"search", "say\"hi",  "a b", "--help", std::string(128, 'x'), std::string(129, 'y'),
                 "",       "ok.v2_x-y"};
    auto usable = AIClient::usableTools({run});
    ASSERT_EQ(usable.size(), 1u);
    EXPECT_EQ(usable[0].tools,
              (std::vector<std::string>{"search", "--help", std::string(128, 'x'), "ok.v2_x-y"}));
}

TEST(AIArguments, McpConfigAndEnvironment) {
    EXPECT_EQ(parseJSON(AIClient::mcpConfig({})), parseJSON(R"({"mcpServers":{}})"));
    MCPRun second{"Tasks", "bv_tasks_9", "https://t.example.com", std::nullopt, {}, {}};
    MCPRun later = notes("second");
    later.url = "https://later.example.com";
    EXPECT_EQ(parseJSON(AIClient::mcpConfig({notes("tok"), second, later})), parseJSON(R"({"mcpServers":{
        "bv_notes_1a2b":{"type":"http","url":"https://later.example.com","headers":{"Authorization":"Bearer second"}},
        "bv_tasks_9":{"type":"http","url":"https://t.example.com","headers":{}}}})"));
    EXPECT_EQ(AIClient::environment({notes("first"), second, notes("second")}),
              (std::map<std::string, std::string>{{"BREVANT_MCP_BV_NOTES_1A2B", "first"}}));
    EXPECT_TRUE(AIClient::environment({second}).empty());
}

TEST(AIArguments, ImageFileNames) {
    EXPECT_EQ(AIClient::imageFileName(1, "image/png"), "image-1.png");
    EXPECT_EQ(AIClient::imageFileName(2, "image/jpeg"), "image-2.jpeg");
    EXPECT_EQ(AIClient::imageFileName(3, "IMAGE/WEBP"), "image-3.webp");
    EXPECT_EQ(AIClient::imageFileName(4, "image/heic"), "image-4.heic");
    EXPECT_EQ(AIClient::imageFileName(1, "image/../../etc/passwd"), "image-1.bin");
    EXPECT_EQ(AIClient::imageFileName(1, "image/"), "image-1.bin");
    EXPECT_EQ(AIClient::imageFileName(1, "text/plain"), "image-1.bin");
}
