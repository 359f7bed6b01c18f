// The briefing headline read from an AI answer, and the texts the briefing
// prompt makes of AI-written items: citations removed, kept on one line.

#include "AIClient.h"
#include "BriefingText.h"
#include "PromptText.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view answer = fuzz::text(data, size);
    bool valid = text::isValidUTF8(answer);

    auto headline = briefing::readHeadline(answer);
    if (headline) {
        fuzz::check(!headline->empty(), "a headline is never empty");
        fuzz::check(text::characterCount(*headline) <= briefing::kLongestHeadline, "a headline is short",
                    *headline);
        fuzz::check(!text::containsLineBreak(*headline), "a headline is one line", *headline);
        fuzz::check(answer.find(*headline) != std::string_view::npos, "a headline is a piece of the answer");
        if (valid) fuzz::checkUTF8(*headline, "headline");
    }

    std::string plain = AIClient::removingCitations(answer);
    fuzz::check(plain.size() <= answer.size(), "removing citations never adds text");
    if (valid) fuzz::checkUTF8(plain, "text without citations");

    std::string line = prompts::oneLine(answer);
    fuzz::check(!text::containsLineBreak(line), "one line holds no line break", line);
    if (valid) fuzz::checkUTF8(line, "one line");

    // The hints made of items with these texts stay one line per item.
    BriefingItem item(BriefingItem::Kind::action, std::string(answer), std::string(answer), std::nullopt,
                      std::nullopt, {});
    std::string today = briefing::todayHint({item});
    fuzz::check(text::split(today, "\n").size() == 4, "today's hint holds one line per item", today);
    std::string pinned = briefing::pinnedHint({item});
    fuzz::check(!text::containsLineBreak(pinned), "the pinned hint is one line", pinned);
    return 0;
}
