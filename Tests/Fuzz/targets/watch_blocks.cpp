// The watch proposal, rule-actions and findings readers.

#include "AnswerBlocks.h"
#include "Support.h"

#include <algorithm>

using namespace brevant;

// Gives one AI answer to the three readers in turn: proposal, rule actions, findings. Each may
// find nothing, and the limits are checked only on what was read. Limits count characters, not
// bytes, so text outside ASCII may take more bytes than the number suggests.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FixedClock clock(Date::fromUnix(1748736000.0));
    // Numbered from 1 and deliberately uneven: only the first has a date, and the second has a
    // bare address where the others have a name.
    static const std::vector<Source> sources = {
        Source("A/INBOX/1/1", 1, "Budget", "Anna", Date::fromUnix(1748000000.0)),
        Source("A/INBOX/1/2", 2, "Launch", "bob@example.com"),
        Source("A/INBOX/1/3", 3, "Re: Launch", "Chen Wei"),
    };
    std::string_view answer = fuzz::text(data, size);
    bool valid = text::isValidUTF8(answer);

    auto proposal = WatchProposal::parse(answer, clock);
    // Holds the proposed watch if one was read, so that the extraction below runs once with a
    // watch it could refer to and once with an empty list. Without a proposal both runs get an
    // empty list.
    std::vector<Watch> existing;
    if (proposal) {
        existing.push_back(proposal->watch);
        fuzz::check(!proposal->watch.title.empty(), "a proposal has a title");
        fuzz::check(text::characterCount(proposal->watch.title) <= WatchProposal::kTitleLimit, "title limit");
        fuzz::check(text::characterCount(proposal->watch.instruction) <= WatchProposal::kInstructionLimit,
                    "instruction limit");
        if (proposal->watch.rule)
            fuzz::check(text::characterCount(*proposal->watch.rule) <= WatchProposal::kRuleLimit,
                        "rule limit");
        // Broken bytes in the answer could reach these fields, so the UTF-8 checks and the JSON
        // round trip are made only for a valid answer.
        if (valid) {
            fuzz::checkUTF8(proposal->watch.title, "watch title");
            fuzz::checkUTF8(proposal->watch.instruction, "watch instruction");
            fuzz::checkUTF8(proposal->watch.rule, "watch rule");
            fuzz::checkUTF8(proposal->edit, "watch edit");
            fuzz::checkRoundTrip(proposal->watch, "watch JSON");
        }
    }
    WatchProposal::extract(answer, existing, clock);
    WatchProposal::extract(answer, {}, clock);
    // This call and the next are made only to see that they return; their answers are not compared
    // with the proposal read above.
    WatchProposal::requested(answer);
    WatchProposal::hasUnreadableBlock(answer);
    std::string without = WatchProposal::removingBlock(answer);
    if (valid) fuzz::checkUTF8(without, "answer without watch block");

    if (auto actions = WatchRuleActions::extract(answer)) {
        fuzz::check(text::characterCount(actions->replyNote) <= 500, "reply note limit");
        fuzz::check(text::characterCount(actions->notify) <= 150, "notify limit");
        fuzz::check(text::characterCount(actions->summary) <= 300, "summary limit");
        if (valid) {
            fuzz::checkUTF8(actions->replyNote, "reply note");
            fuzz::checkUTF8(actions->notify, "notify");
            fuzz::checkUTF8(actions->summary, "summary");
        }
    }

    // Covers no topics, one topic and several. The upper bound below treats 0 like 1, so finding
    // number 1 is accepted for 0 and 1 topics, and numbers 1 to 3 for 3 topics.
    for (std::int64_t topics : {0, 1, 3}) {
        for (const auto& [number, finding] : WatchFindings::extract(answer, sources, topics)) {
            fuzz::check(number >= 1 && number <= std::max<std::int64_t>(topics, 1),
                        "finding number within the topics");
            fuzz::check(!finding.sources.empty(), "a finding cites a source");
            fuzz::check(text::characterCount(finding.text) <= WatchFindings::kTextLimit,
                        "finding text limit");
            // Looks each cited source up by equality in the given list, so an invented source
            // fails here.
            for (const auto& source : finding.sources)
                fuzz::check(std::find(sources.begin(), sources.end(), source) != sources.end(),
                            "a finding cites only given sources");
            if (valid) fuzz::checkUTF8(finding.text, "finding text");
        }
    }
    return 0;
}
