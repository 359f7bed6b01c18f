// The briefing block reader.

#include "AnswerBlocks.h"
#include "Support.h"

#include <algorithm>

#include <cmath>

using namespace brevant;

// Extracts a briefing from the same answer twice, first with three known sources and then with
// none, and checks the headline and items each time. Text checks apply only when the input was
// valid UTF-8.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<Source> sources = {
        Source("A/INBOX/1/1", 1, "Budget", "Anna", Date::fromUnix(1748000000.0)),
        Source("A/INBOX/1/2", 2, "Launch", "bob@example.com"),
        Source("A/INBOX/1/3", 3, "Re: Launch", "Chen Wei"),
    };
    std::string_view answer = fuzz::text(data, size);
    bool valid = text::isValidUTF8(answer);
    // The null pointer marks the second pass. There the source check below fails on its first
    // operand, so an item that cites anything at all is reported.
    for (const auto* given : {&sources, static_cast<const std::vector<Source>*>(nullptr)}) {
        static const std::vector<Source> none;
        auto extracted = BriefingItem::extract(answer, given ? *given : none);
        if (!extracted) continue;
        if (valid) fuzz::checkUTF8(extracted->headline, "headline");
        for (const auto& item : extracted->items) {
            if (item.due) fuzz::check(!item.due->empty(), "a due text is never empty");
            if (item.dueDate) fuzz::check(std::isfinite(item.dueDate->seconds), "a due date is finite");
            for (const auto& source : item.sources)
                fuzz::check(given && std::find(given->begin(), given->end(), source) != given->end(),
                            "an item cites only given sources");
            if (valid) {
                fuzz::checkUTF8(item.title, "item title");
                fuzz::checkUTF8(item.detail, "item detail");
                fuzz::checkUTF8(item.due, "item due");
                // Kept under the valid check because checkRoundTrip treats a failed encoding as a
                // broken property.
                fuzz::checkRoundTrip(item, "briefing item JSON");
            }
        }
    }
    return 0;
}
