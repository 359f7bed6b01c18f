// Replies of `codex app-server` to the rate-limit request.

#include "AIUsage.h"
#include "Support.h"

using namespace brevant;

// Parses the input as JSON once and gives the same value to both usage readers, whatever its
// shape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    // The final false makes malformed text come back as a discarded value instead of an exception.
    Json reply = Json::parse(input.begin(), input.end(), nullptr, false);
    if (reply.is_discarded()) return 0;
    auto plan = CodexPlan::parse(reply);
    if (plan && plan->planType) fuzz::checkUTF8(*plan->planType, "plan type");
    auto claude = AIUsage::claude(reply);
    if (claude)
        fuzz::check(claude->cachedTokens <= claude->inputTokens, "cached tokens are part of the input");
    return 0;
}
