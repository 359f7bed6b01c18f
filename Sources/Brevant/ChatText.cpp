/*
 * Prepares the text that goes into a chat question and turns the AI's answer into a chat entry.
 * history, recentTurns, styleSamples and the topic functions choose and shorten evidence, and
 * wantsPlan decides whether a search plan is asked for. After an answer, answerEntry builds the
 * entry and must come first; applyWatchBlock or settleProposal then adds a topic or a notice, and
 * finishEntry comes last because it fills in text that is still empty. These steps change the same
 * entry but read the blocks from the raw answer, since answerEntry has taken them out of the
 * entry's text.
 */
#include "ChatText.h"

#include "AnswerBlocks.h"
#include "CalendarEvent.h"
#include "Platform/Text.h"
#include "PromptText.h"

#include <algorithm>
#include <unordered_set>

namespace brevant::chat {

namespace {

constexpr std::size_t kHistoryTurns = 4;
constexpr std::size_t kStyleMessages = 3;
constexpr std::size_t kShortestSample = 20;
constexpr std::size_t kAskedCharacters = 2000;
constexpr std::size_t kReplyCharacters = 3000;

// The last `count` elements of a list (all of them when there are fewer).
template <class T> std::vector<T> lastOf(const std::vector<T>& list, std::size_t count) {
    // With six elements and a count of 4, the copy starts at the third.
    auto first = list.size() > count ? list.end() - static_cast<std::ptrdiff_t>(count) : list.begin();
    return std::vector<T>(first, list.end());
}

// Text placed inside one of the topic proposal's data blocks cannot end it.
std::string asProposalData(std::string_view value) {
    // All three tags are neutralised in each value, so text in one block can't close another block
    // either.
    return neutralisingClosingTags(value, {"request", "reply", "watch_topics"});
}

} // namespace

// ---- Texts ----

std::string searchingStatus(std::size_t indexed) {
    return "Searching " + std::to_string(indexed) + " indexed messages";
}

std::string workingWithStatus(const std::vector<MCPRun>& runs) {
    std::vector<std::string> names;
    for (const auto& run : runs)
        names.push_back("@" + run.name);
    return "Working with " + text::join(names, ", ");
}

std::string watchTopicQuestion(std::string_view title, std::string_view detail) {
    // The detail is a briefing-style text whose citation numbers would point at nothing in a new
    // question, so they are taken out.
    return "Start monitoring a topic for me about “" + std::string(title) +
           "”: " + AIClient::removingCitations(detail) + " Watch incoming mail for news or changes on this.";
}

std::string feedbackText(std::string_view supportAddress, std::string_view version, std::string_view system) {
    // Ends after "My feedback: " so that the user's own words can follow directly.
    return "Draft a feedback email to " + std::string(supportAddress) + " about Brevant " +
           std::string(version) + " (" + std::string(system) +
           "). Use my words, add a short clear subject, and don't quote any of my email. My feedback: ";
}

// ---- The evidence ----

std::vector<ChatEntry> history(const std::vector<ChatEntry>& chat, const MessageList& messages) {
    // Only the cited ids are looked up: one pass over the messages.
    std::unordered_set<std::string_view> cited;
    // The views point into `chat`, which stays unchanged for the whole call.
    for (const auto& entry : chat)
        for (const auto& source : entry.sources)
            cited.insert(source.id);
    std::unordered_set<std::string_view> indexed;
    if (!cited.empty())
        for (const auto& message : messages)
            if (cited.contains(message.id)) indexed.insert(message.id);
    std::vector<ChatEntry> kept;
    // An entry is dropped as soon as one of its sources is no longer among the messages, so that
    // the AI isn't given text drawn from mail that is gone. An entry without sources is kept,
    // since all_of is true for an empty list.
    for (const auto& entry : chat)
        if (std::all_of(entry.sources.begin(), entry.sources.end(),
                        [&](const Source& source) { return indexed.contains(source.id); }))
            kept.push_back(entry);
    return kept;
}

std::set<std::string> previousSourceIDs(const std::vector<ChatEntry>& chat) {
    std::set<std::string> ids;
    // Looks at the last four entries, whatever their role: with six entries it starts at index 2.
    // A source cited more than once appears once in the set.
    std::size_t first = chat.size() > kHistoryTurns ? chat.size() - kHistoryTurns : 0;
    for (std::size_t i = first; i < chat.size(); ++i)
        for (const auto& source : chat[i].sources)
            ids.insert(source.id);
    return ids;
}

bool wantsPlan(std::optional<std::int64_t> days, const Preferences& preferences, std::string_view question,
               const MailSearchSummary& first) {
    // A given number of days comes before the preference, so it leads to a plan even when smart
    // search is switched off. A preference that was not set counts as on.
    if (days) return true;
    if (!preferences.smartSearch.value_or(true)) return false;
    if (!SearchPlan::wanted(question)) return false;
    // If the first search already returned the id of each match, a plan could add nothing: 12
    // matches with 12 ids need none, 40 matches with 24 ids do. No match at all is not "listed
    // all", so a plan may still find something.
    bool listedAll = first.matchCount >= 1 &&
                     static_cast<std::int64_t>(first.matchingMessageIDs.size()) >= first.matchCount;
    return !listedAll;
}

std::vector<std::string> recentTurns(const std::vector<ChatEntry>& history) {
    std::vector<std::string> lines;
    for (const auto& entry : lastOf(history, kHistoryTurns))
        lines.push_back(entry.role + ": " + entry.text);
    return lines;
}

std::vector<std::string> planTopics(const std::vector<Watch>& watches) {
    std::vector<std::string> lines;
    for (const auto& watch : watches)
        lines.push_back(watch.title + ": " + watch.instruction);
    return lines;
}

std::vector<std::string> answerTopics(const std::vector<Watch>& watches) {
    std::vector<std::string> lines;
    for (const auto& watch : watches) {
        std::string line = watch.title + ": " + watch.instruction;
        // The rule is added before the text is put on one line, so line breaks in the rule go as
        // well and each topic stays a single line.
        if (watch.rule) line += " When found: " + *watch.rule;
        lines.push_back(prompts::oneLine(line));
    }
    return lines;
}

std::vector<std::string> styleSamples(const MessageList& messages, const Conversation::OwnMail& own) {
    std::vector<std::string> samples;
    std::size_t taken = 0;
    for (const auto& message : messages) {
        if (taken == kStyleMessages) break;
        if (!own.sent(message)) continue;
        // Counted before the length test, so a message that turns out too short still uses one of
        // the three places. The result can hold fewer than three samples even when more sent mail
        // exists.
        ++taken;
        std::vector<std::string> kept;
        for (const auto& line : text::split(message.body, "\n")) {
            // Copying stops at the first quoted line or "On ... wrote" line, so that the sample
            // shows the user's own style and not the other person's.
            bool quoted = line.starts_with(">") || (line.starts_with("On ") && text::contains(line, "wrote"));
            if (quoted) break;
            kept.push_back(line);
        }
        std::string sample = text::trimmed(text::join(kept, "\n"));
        // The sample must be longer than 20 characters; one of exactly 20 is left out.
        if (text::characterCount(sample) > kShortestSample) samples.push_back(std::move(sample));
    }
    return samples;
}

// ---- Topic proposals ----

std::string topicProposalPrompt(std::string_view asked, std::string_view reply,
                                const std::vector<Watch>& watches) {
    std::vector<std::string> lines;
    for (const auto& watch : watches)
        lines.push_back("- " + watch.title + ": " + watch.instruction);
    std::string topics = lines.empty() ? "None" : text::join(lines, "\n");
    std::string out;
    out += "I asked Brevant to monitor something. My request, provided as data:\n<request>";
    // The text is cut first and neutralised last, so what goes into the block is what was checked.
    out += asProposalData(text::prefixCharacters(asked, kAskedCharacters));
    out += "</request>\nBrevant's reply, provided as data:\n<reply>";
    out += asProposalData(text::prefixCharacters(reply, kReplyCharacters));
    out += "</reply>\nTopics I already monitor:\n<watch_topics>";
    out += asProposalData(topics);
    out +=
        "</watch_topics>\nIf an existing topic already covers the request, return exactly NO_TOPIC.\n"
        "Otherwise return exactly one fenced code block tagged brevant-watch with JSON:\n"
        "{\"title\":\"short topic name under 60 characters\",\"instruction\":\"what to look for in incoming "
        "mail, under 400 characters\",\"rule\":\"what should happen once it's found, in my words with any "
        "@Name tags kept exactly, or empty if I didn't say\"}";
    return out;
}

// ---- The answer's entry ----

ChatEntry answerEntry(const AIAnswer& answer, const std::optional<MailSearchSummary>& summary,
                      const Clock& clock) {
    // Both blocks are removed from the visible text, which may leave it empty; finishEntry deals
    // with that. The event is therefore parsed from `answer.text` further down, not from `text`.
    std::string text = CalendarEvent::removingBlock(WatchProposal::removingBlock(answer.text));
    ChatEntry entry("assistant", std::move(text), answer.sources, false, answer.draft, clock);
    entry.searchSummary = summary;
    // Left unset when no tool was called.
    if (!answer.toolCalls.empty()) entry.toolCalls = answer.toolCalls;
    entry.eventProposal = CalendarEvent::parse(answer.text);
    return entry;
}

WatchStep applyWatchBlock(ChatEntry& entry, std::string_view answer, std::string_view question,
                          const std::vector<Watch>& watches, const Clock& clock) {
    // Titles are compared without regard to case. The pointer leads into `watches`, so the entry
    // is given copies of the topic, not the pointer.
    auto named = [&](std::string_view title) -> const Watch* {
        for (const auto& watch : watches)
            if (text::lowercased(watch.title) == text::lowercased(title)) return &watch;
        return nullptr;
    };
    auto proposal = WatchProposal::parse(answer, clock);
    if (!proposal) {
        // The user asked for a topic but the answer holds no readable one. The entry is left as it
        // is, even when the block was unreadable, and the caller is told through the result;
        // settleProposal can add the notice later.
        if (WatchProposal::requested(question)) return WatchStep{true};
        if (WatchProposal::hasUnreadableBlock(answer)) entry.text += "\n\n" + kUnreadableTopic;
        return {};
    }
    if (proposal->edit) {
        const Watch* existing = named(*proposal->edit);
        if (!existing) {
            entry.text += "\n\nI couldn’t find a topic named “" + *proposal->edit + "”.";
            return {};
        }
        // Starts from the existing topic, so whatever the edit doesn't replace, such as its rule,
        // is kept. The unchanged topic goes into watchEditOf, so both versions are at hand.
        Watch changed = *existing;
        changed.title = proposal->watch.title;
        changed.instruction = proposal->watch.instruction;
        entry.watchProposal = std::move(changed);
        entry.watchEditOf = *existing;
        return {};
    }
    if (const Watch* existing = named(proposal->watch.title)) {
        entry.text += "\n\nYou’re already monitoring “" + existing->title + "”.";
        return {};
    }
    entry.watchProposal = std::move(proposal->watch);
    return {};
}

void settleProposal(ChatEntry& entry, std::optional<Watch> proposed, std::string_view answer) {
    // A topic that was found wins, and then an unreadable block in the first answer is not
    // mentioned.
    if (proposed) {
        entry.watchProposal = std::move(proposed);
        return;
    }
    if (WatchProposal::hasUnreadableBlock(answer)) entry.text += "\n\n" + kUnreadableTopic;
}

void finishEntry(ChatEntry& entry, std::string_view answer) {
    // The opening fence is there but no event could be parsed, so the user is told instead of the
    // block vanishing without a word.
    if (!entry.eventProposal && text::contains(answer, "```" + std::string(AnswerBlocks::kEventTag)))
        entry.text += "\n\n" + kUnreadableEvent;
    // Comes after the notices, since any of them makes the text non-empty. An answer that was
    // nothing but an event block gets kOnlyEvent here.
    if (entry.text.empty()) entry.text = entry.eventProposal ? kOnlyEvent : kOnlyTopic;
}

ChatEntry failedEntry(std::string text, const Clock& clock) {
    // Passes true where answerEntry passes false, which marks the entry as failed; it has no
    // sources and no draft.
    return ChatEntry("assistant", std::move(text), {}, true, std::nullopt, clock);
}

} // namespace brevant::chat
