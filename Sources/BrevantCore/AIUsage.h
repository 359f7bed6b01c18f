#pragma once

// The weekly AI budget: token figures, the rolling seven-day totals and the
// level that gates AI work; and the Codex plan's busiest rate-limit window.

#include "Models/AIUsage.h"
#include "Platform/Date.h"
#include "Platform/Json.h"

#include <array>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

namespace UsageMeter {

// The weekly token limit when the preferences hold none.
inline constexpr std::int64_t defaultWeeklyTokens = 5'000'000;
// The plan pause percentage when the preferences hold none.
inline constexpr std::int64_t defaultPlanPausePercent = 80;
// The share of the weekly limit from which the level is `near`.
inline constexpr double nearShare = 0.8;
// The weekly limits offered to the user; 0 means no limit.
inline constexpr std::array<std::int64_t, 5> limitChoices = {2'000'000, 5'000'000, 10'000'000, 25'000'000, 0};
// The plan pause percentages offered; 0 means the plan never pauses automatic work.
inline constexpr std::array<std::int64_t, 5> planPauseChoices = {50, 70, 80, 90, 0};

// The length of the rolling window, and how long records are kept.
inline constexpr double weekSeconds = 7 * 24 * 3600.0;
inline constexpr double keptSeconds = 31 * 24 * 3600.0;

enum class Level { normal, near, reached };

// The totals of one seven-day window.
struct Week {
    std::int64_t tokens = 0;
    std::int64_t cachedTokens = 0;
    std::int64_t automaticTokens = 0;
    std::int64_t requests = 0;

    friend bool operator==(const Week&, const Week&) = default;
};

// A short figure: 999, 12K, 3M, 1.5M. The same in every locale.
std::string format(std::int64_t tokens);

// The totals of the records dated strictly later than seven days before `now`.
Week week(const std::vector<AIUsage>& usage, Date now);

// The budget level of this week's tokens against the weekly limit (0 = none)
// and, when there is a plan figure, the plan's used percentage against the
// pause percentage (0 = off).
Level level(std::int64_t tokens, std::int64_t limit, std::optional<std::int64_t> planPercent,
            std::int64_t planPause);

// The records younger than 31 days, order kept.
std::vector<AIUsage> trimmed(const std::vector<AIUsage>& usage, Date now);

// Adds without overflowing: the result sticks at the 64-bit limits.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

// A token count from a usage object: the integer part of a JSON number,
// clamped to 0 ... INT64_MAX; 0 for a missing key or any other value.
std::int64_t tokenCount(const Json& object, std::string_view key);

} // namespace UsageMeter

// The Codex plan's busiest rate-limit window, as `codex app-server` reports it.
struct CodexPlan {
    std::optional<std::string> planType;
    std::int64_t usedPercent = 0;
    std::optional<std::int64_t> windowMinutes;
    std::optional<Date> resetsAt;

    friend bool operator==(const CodexPlan&, const CodexPlan&) = default;

    // The plan in the reply to the rate-limit request: the window ("primary",
    // then "secondary") with the highest used percentage, the primary one on a
    // tie. None when the reply has no usable window.
    static std::optional<CodexPlan> parse(const Json& reply);

    // Starts `executable app-server`, asks it for the account's rate limits
    // and ends it. Blocks the calling thread for at most about `timeout`
    // seconds (plus a short grace to end the tool); every failure gives none.
    static std::optional<CodexPlan> readBlocking(const std::string& executable, double timeout);

    // `readBlocking` on a thread of its own; the time limit bounds it.
    static std::future<std::optional<CodexPlan>> read(std::string executable, double timeout);

    // The limit the application uses for one read, in seconds.
    static constexpr double defaultTimeout = 10;
    // How long the tool gets to end after SIGTERM before it is killed.
    static constexpr double terminationGrace = 1;
};

} // namespace brevant
