#pragma once

// Fenced JSON blocks in AI answers: the one rule that finds a block by its
// tag, and the readers of the watch, rule-actions and findings blocks. The
// briefing reader is BriefingItem::extract and the rule-run prompt and its
// reader are on WatchRuleActions; drafts and events have their own files.
//
// A block is three backquotes, the tag, optional white space up to a line
// feed, the body, a line feed and three backquotes. No reader throws.

#include "Models/BriefingItem.h"
#include "Models/Person.h"
#include "Models/Watch.h"
#include "Platform/Date.h"
#include "Platform/Json.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// The text with the "/" of every closing tag of the named blocks ("</rule>",
// "</ Rule>") escaped as "<\\/", so that text placed inside a tagged block of a
// prompt cannot end that block early. Everything else stays byte-exact.
std::string neutralisingClosingTags(std::string_view value, std::initializer_list<std::string_view> tags);

namespace AnswerBlocks {

inline constexpr std::string_view kWatchTag = "brevant-watch";
inline constexpr std::string_view kRuleActionsTag = "brevant-rule-actions";
inline constexpr std::string_view kWatchFindingsTag = "brevant-watch-findings";
inline constexpr std::string_view kBriefingTag = "brevant-briefing";
inline constexpr std::string_view kDraftTag = "brevant-draft";
inline constexpr std::string_view kEventTag = "brevant-event";

// One block: its byte range in the answer (opening to closing fence) and its body.
struct Block {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string body;
    friend bool operator==(const Block&, const Block&) = default;
};

// The earliest block with the tag. The body is the shortest stretch that is
// followed by a line feed and three backquotes; the fence may stand anywhere.
// Linear in the length of the answer.
std::optional<Block> first(std::string_view answer, std::string_view tag);
// Every non-overlapping block with the tag, left to right.
std::vector<Block> all(std::string_view answer, std::string_view tag);
// The answer without any block with the tag, trimmed of white space and line breaks.
std::string removingAll(std::string_view answer, std::string_view tag);
// The body of the first block read as a JSON object; absent when the block is
// missing or its body is not a JSON object.
std::optional<Json> firstObject(std::string_view answer, std::string_view tag);

} // namespace AnswerBlocks

// The "brevant-watch" block: a topic the answer proposes to watch.
namespace WatchProposal {

struct Proposal {
    Watch watch;
    // Present when the block proposes a change of the existing topic with this title.
    std::optional<std::string> edit;
};

inline constexpr std::size_t kTitleLimit = 80;
inline constexpr std::size_t kInstructionLimit = 1200;
inline constexpr std::size_t kRuleLimit = 1000;

// The topic of the first watch block, as a new topic made now.
std::optional<Proposal> parse(std::string_view answer, const Clock& clock = Clock::system());
// A new topic to offer: nothing for a change, or when a topic of the same
// title (ignoring letter case) exists.
std::optional<Watch> extract(std::string_view answer, const std::vector<Watch>& existing,
                             const Clock& clock = Clock::system());
// Whether the user's question asks to monitor something.
bool requested(std::string_view question);
// True when the answer holds the watch fence text but no readable watch block.
bool hasUnreadableBlock(std::string_view answer);
// The answer without its watch blocks, trimmed.
std::string removingBlock(std::string_view answer);

} // namespace WatchProposal

// The "brevant-watch-findings" block of a topic check.
namespace WatchFindings {

struct Finding {
    std::string text;
    std::vector<Source> sources;
    friend bool operator==(const Finding&, const Finding&) = default;
};

inline constexpr std::size_t kTextLimit = 1500;

// Per topic number (1-based, as numbered in the prompt), the first finding
// that cites at least one of `sources`. Empty when the block is missing or
// unreadable.
std::map<std::int64_t, Finding> extract(std::string_view answer, const std::vector<Source>& sources,
                                        std::int64_t topicCount);

} // namespace WatchFindings

} // namespace brevant
