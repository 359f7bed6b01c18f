#pragma once

// The AI engine's client.

#include <cstdint>
#include <set>
#include <string_view>

namespace brevant {

struct AIClient {
    // Every source number cited anywhere in the text with markers such as [2]
    // or [1, 3]. Never throws; linear in the length of the text.
    static std::set<std::int64_t> citedNumbers(std::string_view text);
};

} // namespace brevant
