/*
 * These tests read the rate limit usage of the codex tool by starting its app server and
 * exchanging JSON messages, one per line, over its standard streams. CodexPlan::parse is checked
 * on its own with ready replies. The other tests go through readBlocking or read, mostly against a
 * FakeAITool, whose scenario must be set before the read and whose records tell afterwards what
 * the process received. Beyond the plan itself they check that the read keeps to its time limit
 * and leaves no process behind.
 */
#include "AIUsage.h"
#include "FakeAITool.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

using namespace brevant;
using brevant::testing::FakeAITool;

namespace {

using Steady = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so the time limits stay
// meaningful.
double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// Id 2 matches the rate limit request that the reader sends. The closing line feed matters as
// well, because an unfinished line does not count as a reply.
std::string reply(const std::string& rateLimits) {
    return R"({"jsonrpc":"2.0","id":2,"result":{"rateLimits":)" + rateLimits + "}}\n";
}

// Signal 0 only asks whether the process exists. An exited child that has not been waited for
// still exists, so true also means that it was reaped. The pid > 0 test comes first because kill
// with 0 would address the caller's own process group.
bool processGone(const nlohmann::json& record) {
    pid_t pid = record.value("pid", 0);
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

} // namespace

// The window with the higher usedPercent supplies percent, duration and reset time together, and
// on a tie the primary one wins. Values are never mixed: with 30 in primary and 75 in secondary,
// the duration is 10080 and not 300.
TEST(CodexPlan, ParsesTheBusiestWindow) {
    struct Case {
        const char* name;
        std::string reply;
        std::optional<CodexPlan> expected;
    };
    // A window without a percent is passed over, but a percent of the wrong type, "90" as a
    // string, gives no plan even though secondary has a number. Percent and minutes lose their
    // fraction, 42.9 to 42 and 59.9 to 59, while the reset time keeps its .25. Negative percents
    // are passed through, and a plan type that is not a string is merely left out.
    const std::vector<Case> cases = {
        {"secondary busier",
         R"({"id":2,"result":{"rateLimits":{"planType":"plus",
            "primary":{"usedPercent":30,"windowDurationMins":300,"resetsAt":1700000000},
            "secondary":{"usedPercent":75,"windowDurationMins":10080,"resetsAt":1700500000}}}})",
         CodexPlan{"plus", 75, 10080, Date::fromUnix(1700500000)}},
        {"tie keeps primary",
         R"({"result":{"rateLimits":{"primary":{"usedPercent":50,"windowDurationMins":300},
            "secondary":{"usedPercent":50,"windowDurationMins":10080}}}})",
         CodexPlan{std::nullopt, 50, 300, std::nullopt}},
        {"primary without percent",
         R"({"result":{"rateLimits":{"primary":{"windowDurationMins":300},"secondary":{"usedPercent":10}}}})",
         CodexPlan{std::nullopt, 10, std::nullopt, std::nullopt}},
        {"primary alone", R"({"result":{"rateLimits":{"primary":{"usedPercent":20}}}})",
         CodexPlan{std::nullopt, 20, std::nullopt, std::nullopt}},
        {"no percent anywhere",
         R"({"result":{"rateLimits":{"primary":{"windowDurationMins":300},"secondary":{}}}})", std::nullopt},
        {"percent not a number chosen over nothing",
         R"({"result":{"rateLimits":{"primary":{"usedPercent":"90"},"secondary":{"usedPercent":0}}}})",
         std::nullopt},
        {"fractions", R"({"result":{"rateLimits":{"primary":{"usedPercent":42.9,"resetsAt":1700000000.25,
            "windowDurationMins":59.9}}}})",
         CodexPlan{std::nullopt, 42, 59, Date::fromUnix(1700000000.25)}},
        {"plan type not a string", R"({"result":{"rateLimits":{"planType":7,"primary":{"usedPercent":1}}}})",
         CodexPlan{std::nullopt, 1, std::nullopt, std::nullopt}},
        {"windows of another type", R"({"result":{"rateLimits":{"primary":[1],"secondary":3}}})",
         std::nullopt},
        {"error instead of result", R"({"id":2,"error":{"code":-32600,"message":"no"}})", std::nullopt},
        {"result not an object", R"({"result":[{"rateLimits":{}}]})", std::nullopt},
        {"rate limits not an object", R"({"result":{"rateLimits":"none"}})", std::nullopt},
        {"not an object", R"([1,2])", std::nullopt},
        {"negative percent", R"({"result":{"rateLimits":{"primary":{"usedPercent":-5}}}})",
         CodexPlan{std::nullopt, -5, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CodexPlan::parse(parseJSON(c.reply)), c.expected) << c.name;
    EXPECT_EQ(CodexPlan::defaultTimeout, 10);
}

// The server first sends four lines that must be skipped: a notification, text that is not JSON,
// an array, and a reply whose id is the string "2". Taking that last one for the answer would give
// 99 percent instead of 75.
TEST(CodexPlan, ReadsThePlanFromTheAppServer) {
    FakeAITool tool;
    tool.scenario("codex",
                  {{"appServer",
                    {{"before",
                      {R"({"jsonrpc":"2.0","method":"account/updated","params":{}})", "not json", R"([2])",
                       R"({"id":"2","result":{"rateLimits":{"primary":{"usedPercent":99}}}})"}},
                     {"reply", reply(R"({"planType":"pro","primary":{"usedPercent":30},)"
                                     R"("secondary":{"usedPercent":75,"windowDurationMins":10080,)"
                                     R"("resetsAt":1700500000.5}})")}}}});
    auto plan = CodexPlan::readBlocking(tool.path("codex"), 20);
    ASSERT_TRUE(plan);
    EXPECT_EQ(*plan, (CodexPlan{"pro", 75, 10080, Date::fromUnix(1700500000.5)}));

    auto record = tool.record("codex");
    EXPECT_EQ(record["arguments"], nlohmann::json::array({"app-server"}));
    // The order is part of the protocol: initialize with id 1, then the initialized notification,
    // which has no id and so gets no reply, and only then the request with id 2.
    EXPECT_EQ(
        record["stdin"],
        nlohmann::json::array(
            {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"brevant","version":"1"}}})",
             R"({"jsonrpc":"2.0","method":"initialized"})",
             R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read"})"}));
    // The tool runs in the temporary folder, not in the caller's directory. canonical resolves
    // symbolic links, so both sides name the folder in the same form.
    EXPECT_EQ(std::filesystem::path(record["directory"].get<std::string>()),
              std::filesystem::canonical(std::filesystem::temp_directory_path()));
    // The application's own environment is passed on unchanged.
    EXPECT_EQ(record["environment"].value("TZ", ""), std::string(std::getenv("TZ") ? std::getenv("TZ") : ""));
    // The server has no reason to exit after its reply, so readBlocking itself must have ended and
    // reaped it before returning.
    EXPECT_TRUE(processGone(record));
}

// Each kind of failure must end in std::nullopt, within its time and with the tool process gone.
TEST(CodexPlan, FailuresGiveNoPlan) {
    struct Case {
        const char* name;
        nlohmann::json scenario;
        double timeout;
        double atMost; // seconds the read may take
    };
    // Cases with a timeout of 20 must finish within 5 seconds, which shows that an answer or an
    // exit ends the read without waiting for the timeout. Silent servers use up their 0.5 seconds
    // and get 3 more for shutting down, 3.5 in all, even if they ignore SIGTERM. With a grandchild
    // on the pipe, the end of the tool need not bring an end of file, so the read must not depend
    // on one.
    const std::vector<Case> cases = {
        {"error reply",
         {{"appServer",
           {{"reply", R"({"id":2,"error":{"message":"signed out"}})"
                      "\n"}}}},
         20,
         5},
        {"no usable window", {{"appServer", {{"reply", reply(R"({"primary":{}})")}}}}, 20, 5},
        {"silent server", {{"appServer", nlohmann::json::object()}}, 0.5, 0.5 + 1 + 2},
        {"silent and ignoring SIGTERM",
         {{"ignoreTerm", true}, {"appServer", nlohmann::json::object()}},
         0.5,
         0.5 + 1 + 2},
        {"reply without a line feed, then exit",
         {{"appServer",
           {{"reply", R"({"id":2,"result":{"rateLimits":{"primary":{"usedPercent":1}}}})"},
            {"exitAfterRequests", true}}}},
         20,
         5},
        {"exits at once", {{"appServer", {{"exitAtOnce", true}}}}, 20, 5},
        {"grandchild holds the pipe",
         {{"grandchild", 30}, {"appServer", nlohmann::json::object()}},
         0.5,
         0.5 + 1 + 2},
    };
    for (const auto& c : cases) {
        // A new tool for each case keeps the records apart, so the loop below sees only processes
        // of this case.
        FakeAITool tool;
        tool.scenario("codex", c.scenario);
        auto start = Steady::now();
        EXPECT_EQ(CodexPlan::readBlocking(tool.path("codex"), c.timeout), std::nullopt) << c.name;
        EXPECT_LT(secondsSince(start), c.atMost) << c.name;
        for (const auto& record : tool.records("codex"))
            EXPECT_TRUE(processGone(record)) << c.name;
    }
}

// Neither a file without execute permission nor a missing path can be started, and both must give
// no plan instead of an error.
TEST(CodexPlan, ToolThatCannotStart) {
    FakeAITool tool;
    std::filesystem::path plain = tool.folder() / "codex-not-executable";
    // A file created through a stream gets no execute permission. The temporary stream closes at
    // the end of this statement, so the file is complete before the read tries to start it.
    std::ofstream(plain) << "#!/bin/sh\n";
    auto start = Steady::now();
    EXPECT_EQ(CodexPlan::readBlocking(plain.string(), 20), std::nullopt);
    EXPECT_EQ(CodexPlan::readBlocking((tool.folder() / "missing").string(), 20), std::nullopt);
    // Both attempts share this limit although each was allowed 20 seconds, so a failed start must
    // be noticed directly and not through the timeout.
    EXPECT_LT(secondsSince(start), 2);
}

// The reply is delayed by 0.3 seconds and read must return in under 0.25. A call that waited for
// the answer could not meet that limit, so the order of the two numbers must be kept.
TEST(CodexPlan, ReadRunsOnItsOwnThread) {
    FakeAITool tool;
    tool.scenario("codex",
                  {{"appServer", {{"delay", 0.3}, {"reply", reply(R"({"primary":{"usedPercent":12}})")}}}});
    auto start = Steady::now();
    auto pending = CodexPlan::read(tool.path("codex"), 20);
    EXPECT_LT(secondsSince(start), 0.25); // the caller is not held up
    // Waits for the reading thread to finish and takes over its result.
    auto plan = pending.get();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->usedPercent, 12);
}
