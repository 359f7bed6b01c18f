/*
 * Checks how token usage is read, added up, shown and judged. The reader tests turn JSON from two
 * providers into usage records, and the later tests feed such records or plain counts to the meter
 * for weekly totals, warning levels, trimming and display text. Ages are measured from one fixed
 * instant, so the window edges can be tested to the second. Much of the data sits on a boundary or
 * at the largest 64-bit value, where sums have to stop instead of overflowing.
 */
#include "AIUsage.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <string>
#include <vector>

using namespace brevant;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The clock is built on the first call and then shared, so records made in different places carry
// comparable dates.
const FixedClock& fixedClock() {
    static const FixedClock clock(Date(800000000));
    return clock;
}

// A negative secondsAgo puts the record in the future. The cached count comes last here, while the
// AIUsage constructor takes it between input and output.
AIUsage record(double secondsAgo, std::int64_t input, std::int64_t output, std::int64_t cached = 0,
               bool automatic = false) {
    return AIUsage(AIProvider::claude, "chat", automatic, input, cached, output,
                   fixedClock().now().adding(-secondsAgo));
}

} // namespace

TEST(UsageMeter, ConstantsAndChoices) {
    EXPECT_EQ(UsageMeter::defaultWeeklyTokens, 5'000'000);
    EXPECT_EQ(UsageMeter::defaultPlanPausePercent, 80);
    EXPECT_DOUBLE_EQ(UsageMeter::nearShare, 0.8);
    // Copied into vectors so that the comparison covers both values and order. The 0 at the end of
    // each list is the choice that switches the check off, as the Level test shows.
    EXPECT_EQ(std::vector<std::int64_t>(UsageMeter::limitChoices.begin(), UsageMeter::limitChoices.end()),
              (std::vector<std::int64_t>{2'000'000, 5'000'000, 10'000'000, 25'000'000, 0}));
    EXPECT_EQ(
        std::vector<std::int64_t>(UsageMeter::planPauseChoices.begin(), UsageMeter::planPauseChoices.end()),
        (std::vector<std::int64_t>{50, 70, 80, 90, 0}));
    // The preferences fall back to the same defaults.
    Preferences preferences;
    EXPECT_EQ(preferences.tokenLimit(), UsageMeter::defaultWeeklyTokens);
    EXPECT_EQ(preferences.planPause(), UsageMeter::defaultPlanPausePercent);
}

TEST(UsageMeter, RecordTotalsAndConstructor) {
    AIUsage usage(AIProvider::codex, "briefing", true, 120, 100, 30, Date(5));
    EXPECT_EQ(usage.date, Date(5));
    EXPECT_EQ(usage.provider, AIProvider::codex);
    EXPECT_EQ(usage.feature, "briefing");
    EXPECT_TRUE(usage.automatic);
    EXPECT_EQ(usage.totalTokens(), 150); // cached tokens are already part of the input
    // kMax + 5 does not fit in 64 bits, so the total has to stay at kMax.
    EXPECT_EQ(AIUsage(AIProvider::codex, "", false, kMax, 0, 5, Date()).totalTokens(), kMax);
    // The date defaults to now.
    Date before = Date::systemNow();
    // The default date can't be known in advance, so it is bracketed by a clock reading on either
    // side.
    AIUsage now(AIProvider::claude, "", false, 0, 0, 0);
    EXPECT_GE(now.date, before);
    EXPECT_LE(now.date, Date::systemNow());
}

TEST(UsageMeter, ClaudeReader) {
    auto usage = AIUsage::claude(parseJSON(R"({"type":"result","usage":{"input_tokens":10,
        "cache_creation_input_tokens":5,"cache_read_input_tokens":100,"output_tokens":7}})"),
                                 fixedClock());
    ASSERT_TRUE(usage);
    // Input is the sum of all three input counts: 10 + 5 + 100 = 115. Only the 100 tokens read
    // from the cache count as cached; the 5 that created it do not. Output adds 7, which gives
    // 122.
    EXPECT_EQ(*usage, AIUsage(AIProvider::claude, "", false, 115, 100, 7, fixedClock().now()));
    EXPECT_EQ(usage->totalTokens(), 122);

    // No record comes back unless the top level is an object holding a "usage" object. An empty
    // "usage" object is enough, though, and gives a record of zeros, as checked below.
    EXPECT_FALSE(AIUsage::claude(parseJSON(R"({"result":"hi"})"), fixedClock()));
    EXPECT_FALSE(AIUsage::claude(parseJSON(R"({"usage":[1,2]})"), fixedClock()));
    EXPECT_FALSE(AIUsage::claude(parseJSON(R"({"usage":"10"})"), fixedClock()));
    EXPECT_FALSE(AIUsage::claude(parseJSON(R"([{"usage":{}}])"), fixedClock()));

    auto empty = AIUsage::claude(parseJSON(R"({"usage":{}})"), fixedClock());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, AIUsage(AIProvider::claude, "", false, 0, 0, 0, fixedClock().now()));
}

TEST(UsageMeter, TokenCountsAreClampedAndCut) {
    struct Case {
        const char* json;
        std::int64_t expected;
    };
    // Fractions are cut towards zero, while negative numbers and values that aren't numbers give
    // 0. The last case is 2^63 as a double, one more than kMax: converting it straight to a 64-bit
    // integer would be undefined, so the range has to be checked before the conversion.
    const std::vector<Case> cases = {
        {R"({"n":42})", 42},
        {R"({"n":42.9})", 42},
        {R"({"n":-7})", 0},
        {R"({"n":-0.5})", 0},
        {R"({"n":"12"})", 0},
        {R"({"n":true})", 0},
        {R"({"n":null})", 0},
        {R"({"n":{}})", 0},
        {R"({})", 0},
        {R"({"n":9223372036854775807})", kMax},
        {R"({"n":18446744073709551615})", kMax},
        {R"({"n":1e300})", kMax},
        {R"({"n":-1e300})", 0},
        {R"({"n":9.2233720368547758e18})", kMax},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsageMeter::tokenCount(parseJSON(c.json), "n"), c.expected) << c.json;

    // Sums saturate instead of wrapping around.
    auto huge = AIUsage::claude(parseJSON(R"({"usage":{"input_tokens":9223372036854775807,
        "cache_read_input_tokens":9223372036854775807,"output_tokens":1e30}})"),
                                fixedClock());
    ASSERT_TRUE(huge);
    // Two input fields of kMax each are added here, so the sum itself saturates, not just the
    // single counts.
    EXPECT_EQ(huge->inputTokens, kMax);
    EXPECT_EQ(huge->cachedTokens, kMax);
    EXPECT_EQ(huge->outputTokens, kMax);
    EXPECT_EQ(huge->totalTokens(), kMax);
}

TEST(UsageMeter, CodexReader) {
    const std::string first =
        R"({"type":"turn.completed","usage":{"input_tokens":1,"cached_input_tokens":0,"output_tokens":1}})";
    // The expected output for this turn is 25, because the 5 reasoning tokens are added to the 20
    // output tokens. Its numbers differ from those of the first turn, so picking the wrong turn
    // shows up.
    const std::string second =
        R"({"type":"turn.completed","usage":{"input_tokens":200,"cached_input_tokens":150,"output_tokens":20,"reasoning_output_tokens":5}})";
    struct Case {
        const char* name;
        std::string output;
        std::optional<AIUsage> expected;
    };
    auto codex = [](std::int64_t in, std::int64_t cached, std::int64_t out) {
        return AIUsage(AIProvider::codex, "", false, in, cached, out, fixedClock().now());
    };
    const std::vector<Case> cases = {
        {"the later of two turns", first + "\n" + second + "\n", codex(200, 150, 25)},
        {"no final line feed", first + "\n" + second, codex(200, 150, 25)},
        {"last line not JSON", second + "\n{\"type\":\"turn.compl", codex(200, 150, 25)},
        {"last turn without usage", second + "\n{\"type\":\"turn.completed\"}\n", codex(200, 150, 25)},
        {"usage not an object", second + "\n{\"type\":\"turn.completed\",\"usage\":7}\n",
         codex(200, 150, 25)},
        {"other events after",
         second + "\n\n{\"type\":\"item.completed\",\"usage\":{\"input_tokens\":9}}\n\n",
         codex(200, 150, 25)},
        {"counts as strings",
         R"({"type":"turn.completed","usage":{"input_tokens":"200","cached_input_tokens":3,"output_tokens":"9"}})",
         codex(0, 3, 0)},
        {"top level an array", "[" + second + "]", std::nullopt},
        {"type not a string", R"({"type":["turn.completed"],"usage":{"input_tokens":1}})", std::nullopt},
        {"no turn completed",
         R"({"type":"thread.started"})"
         "\n"
         R"({"type":"turn.failed"})",
         std::nullopt},
        {"empty", "", std::nullopt},
        {"only line feeds", "\n\n\n", std::nullopt},
        {"escaped type", R"({"type":"turn\u002ecompleted","usage":{"input_tokens":4}})", codex(4, 0, 0)},
        {"carriage returns kept", second + "\r\n", codex(200, 150, 25)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AIUsage::codex(c.output, fixedClock()), c.expected) << c.name;
}

TEST(UsageMeter, Format) {
    // Counts below 1000, negative ones included, are printed in full. Thousands are cut, so
    // 999'999 stays "999K" and never reads "1000K". Millions are rounded to one decimal, which is
    // dropped only for exact millions: 1'960'000 gives "2.0M" but 2'000'000 gives "2M".
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0"},
        {999, "999"},
        {-5, "-5"},
        {-2'000'000, "-2000000"},
        {1000, "1K"},
        {1999, "1K"},
        {12'345, "12K"},
        {999'999, "999K"},
        {1'000'000, "1M"},
        {1'500'000, "1.5M"},
        {1'960'000, "2.0M"},
        {2'000'000, "2M"},
        {12'345'678, "12.3M"},
        {25'000'000, "25M"},
        {1'050'000, "1.1M"},
        {kMax, "9223372036854.8M"},
    };
    for (const auto& [tokens, expected] : cases)
        EXPECT_EQ(UsageMeter::format(tokens), expected) << tokens;
}

TEST(UsageMeter, FormatIgnoresTheProcessLocale) {
    // A German locale, compiled into a private folder: its decimal separator
    // is a comma.
    std::string pattern = (std::filesystem::temp_directory_path() / "brevant-locale-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and the folder path can be
    // taken from it only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    std::filesystem::path folder = pattern;
    std::string command =
        "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' 2>/dev/null";
    int status = std::system(command.c_str());
    // localedef exits with 1 when it gave warnings but still wrote the locale, so that status is
    // accepted too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "localedef failed: " << status;
    // The locale is switched in a child process: glibc keeps a small
    // allocation of its locale search path for good, which the leak checker
    // would report against this test.
    int pipeFDs[2];
    // Expectations evaluated in the child would not reach the parent's test result, so the child
    // sends its text through this pipe and the parent compares it.
    ASSERT_EQ(::pipe(pipeFDs), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit, or it would run the parent's exit handlers and carry on
    // with the remaining tests. LOCPATH has to be set before setlocale, which looks there for the
    // compiled locale.
    if (child == 0) {
        ::close(pipeFDs[0]);
        ::setenv("LOCPATH", folder.c_str(), 1);
        std::string report;
        // If the locale can't be loaded, this text fails the comparison in the parent, so the test
        // can't pass without having switched locale.
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) {
            report = "no locale";
        } else {
            // Sets the C++ global locale as well, so newly created streams would also use the
            // comma.
            std::locale::global(std::locale("de_DE.UTF-8"));
            char probe[16];
            std::snprintf(probe, sizeof probe, "%.1f", 1.5);
            report = std::string(probe);
            for (std::int64_t tokens : {1'500'000, 12'345'678, 1'960'000, 12'345, 25'000'000})
                report += " " + UsageMeter::format(tokens);
        }
        [[maybe_unused]] auto written = ::write(pipeFDs[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFDs[1]);
    std::string report;
    char buffer[256];
    ssize_t n;
    // A read may return only part of the report, so this loops until end of file. That comes only
    // once every write end is closed, which is why the parent closes its own copy first.
    while ((n = ::read(pipeFDs[0], buffer, sizeof buffer)) > 0)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFDs[0]);
    ::waitpid(child, nullptr, 0);
    // "1,5" shows that the locale really uses a decimal comma.
    EXPECT_EQ(report, "1,5 1.5M 12.3M 2.0M 12K 25M");

    // With an error code, a failed clean-up doesn't throw and fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST(UsageMeter, WeekWindow) {
    EXPECT_EQ(UsageMeter::week({}, fixedClock().now()), UsageMeter::Week{});
    const std::vector<AIUsage> usage = {
        record(604'800, 1000, 1000),         // exactly seven days old: outside
        record(604'799, 10, 5, 3),           // one second younger: inside
        record(3600, 100, 50, 40, true),     // automatic
        record(-3600, 1, 1),                 // in the future: counts
        record(2'000'000, 999'999, 999'999), // long ago
    };
    auto week = UsageMeter::week(usage, fixedClock().now());
    // Three records count. Their tokens are 10 + 5, 100 + 50 and 1 + 1, and the cached 3 + 40 is
    // reported separately without being added again.
    EXPECT_EQ(week, (UsageMeter::Week{
                        .tokens = 15 + 150 + 2, .cachedTokens = 43, .automaticTokens = 150, .requests = 3}));

    // Totals saturate.
    std::vector<AIUsage> huge = {record(1, kMax, 0, kMax, true), record(2, kMax, kMax, kMax, true)};
    // The second record already saturates by itself, and adding it to the first must saturate once
    // more. The request count is unaffected.
    auto saturated = UsageMeter::week(huge, fixedClock().now());
    EXPECT_EQ(saturated.tokens, kMax);
    EXPECT_EQ(saturated.cachedTokens, kMax);
    EXPECT_EQ(saturated.automaticTokens, kMax);
    EXPECT_EQ(saturated.requests, 2);
}

TEST(UsageMeter, Level) {
    using L = UsageMeter::Level;
    struct Case {
        std::int64_t tokens;
        std::int64_t limit;
        std::optional<std::int64_t> planPercent;
        std::int64_t planPause;
        L expected;
    };
    // The token limit gives near from 80% (4'000'000 of 5'000'000) and reached at 100%; a limit of
    // zero or less switches it off. A plan percentage at or above the pause value gives near, even
    // with no tokens used, unless the pause is 0. When both apply, reached wins over near.
    const std::vector<Case> cases = {
        {3'999'999, 5'000'000, std::nullopt, 80, L::normal},
        {4'000'000, 5'000'000, std::nullopt, 80, L::near},
        {5'000'000, 5'000'000, std::nullopt, 80, L::reached},
        {6'000'000, 5'000'000, 90, 80, L::reached},
        {kMax, 0, std::nullopt, 80, L::normal},
        {kMax, -5, std::nullopt, 80, L::normal},
        {kMax, 0, 80, 80, L::near},
        {0, 0, 80, 80, L::near},
        {0, 0, 79, 80, L::normal},
        {0, 0, 100, 0, L::normal},
        {0, 5'000'000, 100, 0, L::normal},
        {100, 5'000'000, 95, 90, L::near},
        {0, 0, std::nullopt, 0, L::normal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UsageMeter::level(c.tokens, c.limit, c.planPercent, c.planPause), c.expected)
            << c.tokens << " of " << c.limit;
}

TEST(UsageMeter, Trimmed) {
    EXPECT_TRUE(UsageMeter::trimmed({}, fixedClock().now()).empty());
    // The cut-off is 31 days, or 2'678'400 seconds: a record exactly that old is dropped, one a
    // second younger stays, and so does one in the future.
    const std::vector<AIUsage> usage = {record(2'678'400, 1, 0), record(10, 2, 0), record(2'678'399, 3, 0),
                                        record(2'678'401, 4, 0), record(-50, 5, 0)};
    auto kept = UsageMeter::trimmed(usage, fixedClock().now());
    // Stops the test here if the size is wrong, since the lines below index into the result. They
    // also show that records keep their input order and aren't sorted by date.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].inputTokens, 2);
    EXPECT_EQ(kept[1].inputTokens, 3);
    EXPECT_EQ(kept[2].inputTokens, 5);
}
