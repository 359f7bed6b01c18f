/*
 * Converts a usage record to and from a JSON object. Both directions use the same seven keys, so a
 * renamed or added field has to change in both.
 */
#include "Models/AIUsage.h"

namespace brevant {

Json AIUsage::toJson() const {
    return JsonWriter()
        .field("date", date)
        .field("provider", provider)
        .field("feature", feature)
        .field("automatic", automatic)
        .field("inputTokens", inputTokens)
        .field("cachedTokens", cachedTokens)
        .field("outputTokens", outputTokens)
        .take();
}

// Reads every field as required, with no fallback to the defaults in the struct. The total is not
// stored, as it follows from the token counts.
AIUsage AIUsage::fromJson(const JsonObject& o) {
    AIUsage u;
    u.date = o.required<Date>("date");
    u.provider = o.required<AIProvider>("provider");
    u.feature = o.required<std::string>("feature");
    u.automatic = o.required<bool>("automatic");
    u.inputTokens = o.required<std::int64_t>("inputTokens");
    u.cachedTokens = o.required<std::int64_t>("cachedTokens");
    u.outputTokens = o.required<std::int64_t>("outputTokens");
    return u;
}

} // namespace brevant
