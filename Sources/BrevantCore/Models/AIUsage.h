#pragma once

// One metered AI request.

#include "Models/Preferences.h"
#include "Platform/Date.h"
#include "Platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brevant {

struct AIUsage {
    Date date;
    AIProvider provider = AIProvider::codex;
    std::string feature;
    bool automatic = false;
    std::int64_t inputTokens = 0;
    std::int64_t cachedTokens = 0;
    std::int64_t outputTokens = 0;

    AIUsage() = default;
    AIUsage(AIProvider provider, std::string feature, bool automatic, std::int64_t inputTokens,
            std::int64_t cachedTokens, std::int64_t outputTokens, Date date = Date::systemNow())
        : date(date), provider(provider), feature(std::move(feature)), automatic(automatic),
          inputTokens(inputTokens), cachedTokens(cachedTokens), outputTokens(outputTokens) {}

    // Input and output together (cached tokens are part of the input); saturates.
    std::int64_t totalTokens() const;

    // The usage of a finished `claude` run, from the JSON object that ends its
    // output; none when the object has no "usage" object.
    static std::optional<AIUsage> claude(const Json& object, const Clock& clock = Clock::system());
    // The usage of a `codex` run, from its JSON-lines output: the last
    // "turn.completed" event that carries a usage object; none without one.
    static std::optional<AIUsage> codex(std::string_view output, const Clock& clock = Clock::system());

    Json toJson() const;
    static AIUsage fromJson(const JsonObject& object);

    friend bool operator==(const AIUsage&, const AIUsage&) = default;
};

} // namespace brevant
