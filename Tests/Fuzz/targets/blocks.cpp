// The one rule that finds fenced blocks, for every tag: ranges in order and in
// bounds, bodies that are slices of the answer, and the answer without blocks.

#include "AnswerBlocks.h"
#include "Support.h"

using namespace brevant;

// Runs the finders of AnswerBlocks over the same answer once per tag and compares their results:
// first against all, each range against the one before it, and the text left after removal against
// the original. No state passes from one tag to the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view answer = fuzz::text(data, size);
    bool valid = text::isValidUTF8(answer);
    for (auto tag : {AnswerBlocks::kWatchTag, AnswerBlocks::kRuleActionsTag, AnswerBlocks::kWatchFindingsTag,
                     AnswerBlocks::kBriefingTag, AnswerBlocks::kDraftTag, AnswerBlocks::kEventTag}) {
        auto first = AnswerBlocks::first(answer, tag);
        auto all = AnswerBlocks::all(answer, tag);
        fuzz::check(first.has_value() == !all.empty(), "first and all agree");
        if (first) fuzz::check(*first == all.front(), "first is the first of all");
        std::size_t previousEnd = 0;
        for (const auto& block : all) {
            // A block may begin exactly where the previous one ended, but may not overlap it or be
            // empty.
            fuzz::check(block.begin >= previousEnd && block.begin < block.end && block.end <= answer.size(),
                        "block ranges are ordered and in bounds");
            auto inside = answer.substr(block.begin, block.end - block.begin);
            fuzz::check(inside.starts_with("```") && inside.ends_with("```"), "a block spans its fences");
            fuzz::check(inside.find(block.body) != std::string_view::npos, "the body lies inside the block");
            previousEnd = block.end;
        }
        std::string without = AnswerBlocks::removingAll(answer, tag);
        // A block may still be found after removal, since joining the text on either side can form
        // a new one. Then the text must at least have become shorter; if nothing was removed, no
        // block may be found.
        fuzz::check(AnswerBlocks::first(without, tag) == std::nullopt || without.size() < answer.size(),
                    "removing blocks shortens the answer");
        if (valid) fuzz::checkUTF8(without, "answer without blocks");
        if (auto object = AnswerBlocks::firstObject(answer, tag))
            fuzz::check(object->is_object(), "a JSON object");
    }
    return 0;
}
