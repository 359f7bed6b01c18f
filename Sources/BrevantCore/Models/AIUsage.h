#pragma once

// One metered AI request.

#include "Models/Preferences.h"
#include "Platform/Date.h"
#include "Platform/Json.h"

#include <cstdint>
#include <string>

namespace brevant {

struct AIUsage {
    Date date;
    AIProvider provider = AIProvider::codex;
    std::string feature;
    bool automatic = false;
    std::int64_t inputTokens = 0;
    std::int64_t cachedTokens = 0;
    std::int64_t outputTokens = 0;

    Json toJson() const;
    static AIUsage fromJson(const JsonObject& object);

    friend bool operator==(const AIUsage&, const AIUsage&) = default;
};

} // namespace brevant
