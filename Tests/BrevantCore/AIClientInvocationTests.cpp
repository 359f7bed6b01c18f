#include "AIClient.h"
#include "ChildProcesses.h"
#include "FakeAITool.h"
#include "Platform/Error.h"
#include "Platform/Text.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

using namespace brevant;
using brevant::testing::FakeAITool;
namespace fs = std::filesystem;
using JsonValue = nlohmann::json;

namespace {

MailMessage invocationMessage(int n) {
    MailMessage m;
    m.id = "msg-" + std::to_string(n);
    m.sender = "ann@example.com";
    m.recipients = "me@example.com";
    m.subject = "Subject " + std::to_string(n);
    m.body = "Body " + std::to_string(n);
    return m;
}

struct Harness {
    FakeAITool tool;
    fs::path runs;
    AIRequest request;
    AIClient client;
    std::vector<AIUsage> recorded;
    int allowed = 0;

    explicit Harness(AIProvider provider) {
        runs = tool.folder() / "runs";
        fs::create_directory(runs);
        request.preferences.provider = provider;
        request.preferences.executablePath = tool.path(command(provider));
        request.question = "What is due?";
        request.messages = {invocationMessage(1), invocationMessage(2)};
        request.total = 2;
        client.runFolderParent = runs;
        client.allow = [this] { ++allowed; };
        client.record = [this](const AIUsage& usage) { recorded.push_back(usage); };
    }

    bool runsLeft() const { return !fs::is_empty(runs); }
};

std::vector<std::string> argumentsOf(const JsonValue& record) {
    return record["arguments"].get<std::vector<std::string>>();
}

JsonValue fileOf(const JsonValue& record, const std::string& name) {
    for (const auto& file : record["files"])
        if (file["name"] == name) return file;
    return nullptr;
}

std::string decoded(const JsonValue& file) {
    std::string out;
    EXPECT_TRUE(text::base64DecodeStrict(file["base64"].get<std::string>(), out));
    return out;
}

const std::string kCodexUsage =
    R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":10,"output_tokens":3}})"
    "\n";

} // namespace

TEST(AIInvocation, CodexPlainRun) {
    Harness s(AIProvider::codex);
    s.tool.scenario("codex", {{"answerFile", "Due Friday [2]."}, {"stdout", kCodexUsage}});
    AIAnswer answer = s.client.answer(s.request);
    EXPECT_EQ(answer.text, "Due Friday [2].");
    ASSERT_EQ(answer.sources.size(), 1u);
    EXPECT_EQ(answer.sources[0].number, 2);
    EXPECT_EQ(s.allowed, 1);
    ASSERT_EQ(s.recorded.size(), 1u);
    EXPECT_EQ(s.recorded[0].inputTokens, 40);

    auto record = s.tool.record("codex");
    fs::path folder = record["directory"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), fs::canonical(s.runs));
    EXPECT_EQ(folder.filename().string().rfind("brevant-ai-", 0), 0u);
    EXPECT_TRUE(UUID::parse(folder.filename().string().substr(11)));
    EXPECT_EQ(argumentsOf(record), AIClient::codexArguments(folder, "", {}, {}));
    EXPECT_TRUE(record["files"].empty());
    std::string input = record["stdin"];
    EXPECT_TRUE(text::endsWith(input, "<user_question>\nWhat is due?\n</user_question>")) << input;
    auto environment = record["environment"];
    EXPECT_EQ(environment["TERM"], "dumb");
    EXPECT_EQ(environment["NO_COLOR"], "1");
    for (const auto& [key, value] : environment.items())
        EXPECT_EQ(key.rfind("BREVANT_MCP_", 0), std::string::npos) << key;
    EXPECT_FALSE(s.runsLeft());
}

TEST(AIInvocation, CodexWithToolsImagesAndModel) {
    Harness s(AIProvider::codex);
    s.request.preferences.model = "gpt-test";
    s.request.tools = {MCPRun{
        "Notes", "bv_notes_1a2b", "https://n.example.com/mcp", "secret-token", {"search", "bad name;rm"}, {}}};
    s.request.images = {{"msg-1",
                         {MailImage{"a.png", "image/png", std::nullopt, "PNGDATA"},
                          MailImage{"b", "image/../x", std::nullopt, "ODD"}}}};
    s.tool.scenario("codex", {{"answerFile", "Done."}});
    s.client.answer(s.request);

    auto record = s.tool.record("codex");
    fs::path folder = record["directory"].get<std::string>();
    auto expectedTools = AIClient::usableTools(s.request.tools);
    EXPECT_EQ(expectedTools[0].tools, std::vector<std::string>{"search"});
    EXPECT_EQ(argumentsOf(record),
              AIClient::codexArguments(folder, "gpt-test", expectedTools,
                                       {folder / "image-1.png", folder / "image-2.bin"}));
    auto png = fileOf(record, "image-1.png");
    ASSERT_FALSE(png.is_null());
    EXPECT_EQ(png["mode"], 0600);
    EXPECT_EQ(decoded(png), "PNGDATA");
    EXPECT_EQ(decoded(fileOf(record, "image-2.bin")), "ODD");
    EXPECT_EQ(record["environment"]["BREVANT_MCP_BV_NOTES_1A2B"], "secret-token");
    std::string input = record["stdin"];
    EXPECT_NE(
        input.find("</user_question>\n\n<email_image_labels>\nImage 1 is from source [1]: \"a.png\"\nImage "
                   "2 is from source [1]: \"b\"\n</email_image_labels>"),
        std::string::npos);
    EXPECT_FALSE(s.runsLeft());
}

TEST(AIInvocation, ClaudeWritesPrivateConfiguration) {
    Harness s(AIProvider::claude);
    s.request.tools = {
        MCPRun{"Notes", "bv_notes_1a2b", "https://n.example.com/mcp", "secret-token", {"search"}, {}},
        MCPRun{"Open", "bv_open_9a2f", "https://o.example.com/mcp", std::nullopt, {}, {}}};
    s.request.images = {{"msg-2", {MailImage{"c.gif", "image/gif", std::nullopt, "GIF"}}}};
    s.tool.scenario("claude", {{"stdout", R"({"type":"result","result":"Found it [2].","is_error":false})"
                                          "\n"}});
    AIAnswer answer = s.client.answer(s.request);
    EXPECT_EQ(answer.text, "Found it [2].");
    ASSERT_EQ(s.recorded.size(), 1u);
    EXPECT_EQ(s.recorded[0].provider, AIProvider::claude);

    auto record = s.tool.record("claude");
    fs::path folder = record["directory"].get<std::string>();
    EXPECT_EQ(argumentsOf(record), AIClient::claudeArguments(folder, "", s.request.tools, true));
    auto config = fileOf(record, "mcp.json");
    ASSERT_FALSE(config.is_null());
    EXPECT_EQ(config["mode"], 0600);
    EXPECT_EQ(nlohmann::json::parse(decoded(config)), nlohmann::json::parse(R"({"mcpServers":{
        "bv_notes_1a2b":{"type":"http","url":"https://n.example.com/mcp","headers":{"Authorization":"Bearer secret-token"}},
        "bv_open_9a2f":{"type":"http","url":"https://o.example.com/mcp","headers":{}}}})"));
    EXPECT_EQ(record["files"].size(), 1u);
    EXPECT_EQ(record["environment"]["BREVANT_MCP_BV_NOTES_1A2B"], "secret-token");
    auto input = nlohmann::json::parse(record["stdin"].get<std::string>());
    EXPECT_EQ(input["message"]["content"][2]["source"]["data"], "R0lG");
    EXPECT_FALSE(s.runsLeft());
}

TEST(AIInvocation, NotFoundAndRefused) {
    {
        Harness s(AIProvider::claude);
        s.request.preferences.executablePath = (s.tool.folder() / "missing").string();
        try {
            s.client.answer(s.request);
            ADD_FAILURE() << "no failure";
        } catch (const BrevantError& error) {
            EXPECT_STREQ(error.what(), "Connect Claude CLI in Connections to ask your knowledge base.");
        }
        EXPECT_EQ(s.allowed, 0);
        EXPECT_FALSE(s.runsLeft());
    }
    {
        Harness s(AIProvider::codex);
        s.client.allow = [] { throw BrevantError("Weekly limit reached."); };
        EXPECT_THROW(
            {
                try {
                    s.client.answer(s.request);
                } catch (const BrevantError& error) {
                    EXPECT_STREQ(error.what(), "Weekly limit reached.");
                    throw;
                }
            },
            BrevantError);
        EXPECT_FALSE(s.runsLeft());
        EXPECT_TRUE(s.tool.records("codex").empty());
    }
}

// A key that could not stand as it is in `codex`'s options or in a variable
// name, or two runs that share a key (one token would reach the other's
// variable), refuse the request before the budget is asked or a tool runs.
TEST(AIInvocation, IntegrationKeysAreCheckedBeforeAnythingRuns) {
    struct Case {
        const char* what;
        std::vector<MCPRun> runs;
        std::string sentence;
    };
    MCPRun good{"Notes", "bv_notes_1a2b", "https://n.example.com/mcp", "token", {"search"}, {}};
    auto with = [&](std::string key) {
        MCPRun run = good;
        run.key = std::move(key);
        return run;
    };
    const std::string refused =
        "The integration Notes can’t be handed to the AI tool. Delete it and add it again in Settings → "
        "Integrations.";
    std::vector<Case> cases = {
        {"a quote and an option", {with("bv_x\".url=\"https://evil\"_1a2b")}, refused},
        {"a dot that nests a table", {with("bv_a.b_1a2b")}, refused},
        {"upper case", {with("bv_Notes_1a2b")}, refused},
        {"a letter of another script", {with("bv_café_1a2b")}, refused},
        {"no hex tail", {with("bv_notes_zzzz")}, refused},
        {"no prefix", {with("notes_1a2b")}, refused},
        {"25 slug characters", {with("bv_" + std::string(25, 'a') + "_1a2b")}, refused},
        {"a shared key",
         {good, good},
         "Two tagged integrations share the key bv_notes_1a2b. Tag only one of them in this request."},
    };
    for (const auto& c : cases) {
        for (AIProvider provider : {AIProvider::claude, AIProvider::codex}) {
            Harness s(provider);
            s.request.tools = c.runs;
            try {
                s.client.answer(s.request);
                ADD_FAILURE() << c.what << ": no failure";
            } catch (const BrevantError& error) {
                EXPECT_EQ(error.what(), c.sentence) << c.what;
            }
            EXPECT_EQ(s.allowed, 0) << c.what;
            EXPECT_TRUE(s.tool.records(command(provider)).empty()) << c.what;
            EXPECT_FALSE(s.runsLeft()) << c.what;
        }
    }
    // The longest accepted key has 24 slug characters; the shortest none.
    EXPECT_NO_THROW(AIClient::checkRuns({with("bv_" + std::string(24, 'a') + "_0f9e"), with("bv__1a2b")}));
}

// The model name reaches the tool as one argument after "--model"; one that
// begins with "-" could be read as another option, so the request stops
// before the budget is asked or the tool runs. Other names pass unchanged.
TEST(AIInvocation, AModelNameThatLooksLikeAnOptionIsRefused) {
    const std::string refused = "A model name can’t start with “-”. Enter the name as the provider writes it, "
                                "or leave Model empty for the provider’s default.";
    for (AIProvider provider : {AIProvider::claude, AIProvider::codex}) {
        for (std::string model : {"-c", "--dangerously-skip-permissions", "-"}) {
            Harness s(provider);
            s.request.preferences.model = model;
            try {
                s.client.answer(s.request);
                ADD_FAILURE() << model << ": no failure";
            } catch (const BrevantError& error) {
                EXPECT_EQ(error.what(), refused) << model;
            }
            EXPECT_EQ(s.allowed, 0) << model;
            EXPECT_TRUE(s.tool.records(command(provider)).empty()) << model;
            EXPECT_FALSE(s.runsLeft()) << model;
        }
    }
    for (std::string model : {"", "gpt-test", "sonnet", " -spaced", "o3-mini --x"})
        EXPECT_EQ(AIClient::modelProblem(model), std::nullopt) << model;
}

TEST(AIInvocation, FailuresLeaveNothingBehind) {
    {
        Harness s(AIProvider::codex);
        s.tool.scenario("codex", {{"stdout", kCodexUsage}, {"exit", 3}});
        try {
            s.client.answer(s.request);
            ADD_FAILURE();
        } catch (const BrevantError& error) {
            EXPECT_EQ(std::string(error.what()).rfind("Codex could not finish this request (exit 3).", 0),
                      0u);
        }
        EXPECT_EQ(s.recorded.size(), 1u);
        EXPECT_FALSE(s.runsLeft());
    }
    {
        Harness s(AIProvider::claude);
        s.client.timeout = 0.5;
        s.tool.scenario("claude", {{"sleep", 20}, {"ignoreTerm", true}});
        auto start = std::chrono::steady_clock::now();
        try {
            s.client.answer(s.request);
            ADD_FAILURE();
        } catch (const BrevantError& error) {
            EXPECT_STREQ(error.what(), "The request timed out. Check your connection and try again.");
        }
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10);
        EXPECT_TRUE(s.recorded.empty());
        EXPECT_FALSE(s.runsLeft());
    }
    {
        Harness s(AIProvider::claude);
        s.tool.scenario("claude", {{"sleep", 20}});
        std::stop_source stop;
        std::thread canceller([&] {
            // Stopped once the tool runs (it records its run before it sleeps).
            EXPECT_TRUE(brevant::testing::eventually([&] { return !s.tool.records("claude").empty(); }));
            stop.request_stop();
        });
        EXPECT_THROW(s.client.answer(s.request, stop.get_token()), Cancelled);
        canceller.join();
        EXPECT_FALSE(s.runsLeft());
    }
}

TEST(AIInvocation, StatusCheck) {
    struct Case {
        AIProvider provider;
        JsonValue scenario;
        std::string expected; // a sentence returned, or "!" + the failure
    };
    const std::vector<Case> cases = {
        {AIProvider::claude, {{"stdout", R"({"loggedIn":true})"}}, "Claude is installed and signed in."},
        {AIProvider::claude,
         {{"stdout", R"({"loggedIn":false})"}},
         "!Claude is installed but signed out. Run claude auth login in a terminal."},
        {AIProvider::claude,
         {{"stdout", R"({"loggedIn":false})"}, {"exit", 1}},
         "!Sign in to Claude in a terminal, then check the connection again."},
        {AIProvider::claude, {{"stdout", "Logged in as ann"}}, "Claude is installed and signed in."},
        {AIProvider::claude, {{"stdout", R"({"loggedIn":"no"})"}}, "Claude is installed and signed in."},
        {AIProvider::codex, {{"stdout", R"({"loggedIn":false})"}}, "Codex is installed and signed in."},
        {AIProvider::codex,
         {{"exit", 2}},
         "!Sign in to Codex in a terminal, then check the connection again."},
    };
    for (const auto& c : cases) {
        FakeAITool tool;
        std::string name = command(c.provider);
        tool.scenario(name, c.scenario);
        Preferences preferences;
        preferences.provider = c.provider;
        preferences.executablePath = tool.path(name);
        std::string outcome;
        try {
            outcome = AIClient::status(preferences);
        } catch (const BrevantError& error) {
            outcome = std::string("!") + error.what();
        }
        EXPECT_EQ(outcome, c.expected);
        auto record = tool.record(name);
        auto expectedArguments = c.provider == AIProvider::claude
                                     ? std::vector<std::string>{"auth", "status"}
                                     : std::vector<std::string>{"login", "status"};
        EXPECT_EQ(argumentsOf(record), expectedArguments);
        EXPECT_EQ(record["stdin"], "");
    }

    Preferences missing;
    missing.provider = AIProvider::codex;
    missing.executablePath = "/nonexistent/codex";
    try {
        AIClient::status(missing);
        ADD_FAILURE();
    } catch (const BrevantError& error) {
        EXPECT_STREQ(
            error.what(),
            "Codex CLI was not found. Install it, sign in, then choose its executable in Connections.");
    }
    // Nothing chosen and nothing found: the sentence says where it looked.
    {
        FakeAITool empty;
        brevant::testing::ScopedVariable home("HOME", empty.folder().string());
        brevant::testing::ScopedVariable path("PATH", (empty.folder() / "elsewhere").string() + ":relative");
        Preferences searched;
        searched.provider = AIProvider::claude;
        std::string folder = empty.folder().string();
        try {
            AIClient::status(searched);
            ADD_FAILURE();
        } catch (const BrevantError& error) {
            EXPECT_EQ(
                std::string(error.what()),
                "Claude CLI was not found. Install it, sign in, then choose its executable in Connections. "
                "Looked for “claude” in " +
                    folder + "/.local/bin, /usr/local/bin, /usr/bin, " + folder + "/.npm-global/bin, " +
                    folder + "/elsewhere.");
        }
    }

    FakeAITool slow;
    slow.scenario("claude", {{"sleep", 20}});
    Preferences preferences;
    preferences.provider = AIProvider::claude;
    preferences.executablePath = slow.path("claude");
    EXPECT_THROW(AIClient::status(preferences, {}, 0.5), BrevantError);
}

TEST(AIInvocation, RunFolderPlaceAndStaleFolders) {
    FakeAITool tool;
    ::chmod(tool.folder().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", tool.folder().c_str(), 1);
    EXPECT_EQ(AIClient::runFolderBase(), tool.folder());
    // Anything else falls back to a private folder in the temporary folder.
    auto fallback = fs::temp_directory_path() / ("brevant-" + std::to_string(::geteuid()));
    fs::create_directory(tool.folder() / "open");
    ::chmod((tool.folder() / "open").c_str(), 0755);
    std::ofstream(tool.folder() / "file") << "x";
    fs::create_directory_symlink(tool.folder(), tool.folder() / "link");
    for (std::string runtime : {std::string(), std::string("relative/runtime"),
                                (tool.folder() / "missing").string(), (tool.folder() / "file").string(),
                                (tool.folder() / "open").string(), (tool.folder() / "link").string()}) {
        if (runtime.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        EXPECT_EQ(AIClient::runFolderBase(), fallback) << runtime;
        struct stat info {};
        ASSERT_EQ(::lstat(fallback.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u) << runtime;
    }
    ::unsetenv("XDG_RUNTIME_DIR");

    fs::create_directories(tool.folder() / "brevant-ai-OLD" / "inner");
    std::ofstream(tool.folder() / "brevant-ai-OLD" / "mcp.json") << "{}";
    fs::create_directory(tool.folder() / "brevant-other");
    std::ofstream(tool.folder() / "brevant-ai-file") << "x";
    AIClient::removeStaleRunFolders(tool.folder());
    EXPECT_FALSE(fs::exists(tool.folder() / "brevant-ai-OLD"));
    EXPECT_TRUE(fs::exists(tool.folder() / "brevant-other"));
    EXPECT_TRUE(fs::exists(tool.folder() / "brevant-ai-file"));
}

// Processes on different data folders share one base for run folders: a
// start-up sweep removes only what no live run holds and only the user's own
// folders, so another process's request in flight keeps its folder and its
// mcp.json, while a folder whose process has died goes.
TEST(AIInvocation, TheStartUpSweepLeavesLiveRunFoldersAlone) {
    Harness s(AIProvider::claude);
    s.request.tools = {};
    s.tool.scenario("claude", {{"sleep", 20}});
    std::stop_source stop;
    auto inFlight = std::async(std::launch::async, [&] {
        try {
            s.client.answer(s.request, stop.get_token());
        } catch (const Cancelled&) {
            return true;
        }
        return false;
    });
    fs::path live;
    ASSERT_TRUE(brevant::testing::eventually([&] {
        for (const auto& entry : fs::directory_iterator(s.runs))
            if (fs::exists(entry.path() / "mcp.json")) live = entry.path();
        return !live.empty();
    }));

    // A run folder another process holds, and the same once that process has died.
    fs::path held = s.runs / "brevant-ai-HELD";
    fs::create_directory(held);
    std::ofstream(held / "mcp.json") << "{}";
    pid_t holder = brevant::testing::spawnProgram(
        {"sh", "-c", "exec 9<\"$1\" && flock 9 && exec sleep 60", "holder", held.string()});
    ASSERT_GT(holder, 0);
    // Left by a crashed run: nobody holds it.
    fs::create_directories(s.runs / "brevant-ai-DEAD" / "inner");
    // Another user's folder is never touched (only root can make one here).
    bool otherUser = ::geteuid() == 0;
    if (otherUser) {
        fs::create_directory(s.runs / "brevant-ai-OTHER");
        ASSERT_EQ(::chown((s.runs / "brevant-ai-OTHER").c_str(), 65534, 65534), 0);
    }
    // The holder has its lock once a try of our own cannot take it.
    ASSERT_TRUE(brevant::testing::eventually([&] {
        return brevant::testing::runProgram({"flock", "-n", held.string(), "true"}) != 0;
    }));

    AIClient::removeStaleRunFolders(s.runs);
    EXPECT_TRUE(fs::exists(live / "mcp.json")) << "the request in flight lost its folder";
    EXPECT_TRUE(fs::exists(held / "mcp.json")) << "another process's run lost its folder";
    EXPECT_FALSE(fs::exists(s.runs / "brevant-ai-DEAD"));
    EXPECT_EQ(fs::exists(s.runs / "brevant-ai-OTHER"), otherUser);

    // Its process gone, the held folder goes at the next sweep.
    brevant::testing::stopProgram(holder);
    AIClient::removeStaleRunFolders(s.runs);
    EXPECT_FALSE(fs::exists(held));
    EXPECT_TRUE(fs::exists(live / "mcp.json"));

    stop.request_stop();
    EXPECT_TRUE(inFlight.get());
    EXPECT_FALSE(fs::exists(live)) << "a run removes its own folder";
    if (otherUser) fs::remove_all(s.runs / "brevant-ai-OTHER");
}

TEST(AIInvocation, ARequestWorksWhateverTheRuntimeFolderIs) {
    Harness s(AIProvider::codex);
    s.client.runFolderParent.clear();
    s.tool.scenario("codex", {{"answerFile", "Fine [1]."}});
    for (std::string runtime : {"relative/runtime", "/nonexistent/brevant-runtime", ""}) {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        EXPECT_EQ(s.client.answer(s.request).text, "Fine [1].") << runtime;
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    auto records = s.tool.records("codex");
    ASSERT_EQ(records.size(), 3u);
    for (const auto& record : records)
        EXPECT_EQ(fs::path(record["directory"].get<std::string>()).parent_path(),
                  fs::temp_directory_path() / ("brevant-" + std::to_string(::geteuid())));
}

TEST(AIInvocation, CodexAnswerFileIsReadOnlyAsASmallRegularFile) {
    const std::string events =
        R"({"type":"item.completed","item":{"type":"agent_message","text":"From events [1]"}})"
        "\n" +
        kCodexUsage;
    struct Case {
        std::string label;
        JsonValue scenario;
        std::string outcome;
    };
    FakeAITool elsewhere;
    std::ofstream(elsewhere.folder() / "secret.txt") << "Linked text";
    std::vector<Case> cases = {
        {"a FIFO", {{"answerFifo", true}}, "answer From events [1]"},
        {"a link", {{"answerLink", (elsewhere.folder() / "secret.txt").string()}}, "answer From events [1]"},
        {"a link to a FIFO", {{"answerLink", "/proc/self/fd/0"}}, "answer From events [1]"},
        {"too large",
         {{"answerBytes", ProcessRunner::kOutputLimit + 1}},
         "error " + std::string(ProcessMessages::kTooMuchData)},
        {"a regular file", {{"answerFile", "From the file [2]"}}, "answer From the file [2]"},
    };
    for (auto& c : cases) {
        Harness s(AIProvider::codex);
        c.scenario["stdout"] = events;
        s.tool.scenario("codex", c.scenario);
        // Never waiting for good: the answer comes, or the test fails in time.
        auto outcome = std::make_shared<std::promise<std::string>>();
        auto done = outcome->get_future();
        std::thread([&s, outcome] {
            try {
                outcome->set_value("answer " + s.client.answer(s.request).text);
            } catch (const std::exception& error) {
                outcome->set_value(std::string("error ") + error.what());
            }
        }).detach();
        ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.label;
        EXPECT_EQ(done.get(), c.outcome) << c.label;
        ASSERT_EQ(s.recorded.size(), 1u) << c.label;
        EXPECT_EQ(s.recorded[0].inputTokens, 40) << c.label;
        EXPECT_FALSE(s.runsLeft()) << c.label;
    }
}
