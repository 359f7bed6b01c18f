// Citation markers of answers.

#include "AIClient.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto numbers = AIClient::citedNumbers(input);
    // Every number cited must be visible as digits inside brackets.
    if (!numbers.empty()) fuzz::check(input.find('[') != std::string_view::npos, "citations need brackets");
    for (auto number : numbers)
        fuzz::check(number >= 0, "cited numbers are not negative");
    return 0;
}
