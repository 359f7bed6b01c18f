#pragma once

// Reading chat questions into search criteria, the AI search plan, and the
// result of a local search.

#include "Models/MailMessage.h"
#include "Models/MailSearchSummary.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// Search criteria read from a chat question: an optional sender from a
// "from …" phrase, sorted search words without filler words, and two flags.
struct MailSearchQuery {
    // The sender named by a from phrase, as written (trimmed); absent when none was accepted.
    std::optional<std::string> sender;
    // At most 24 distinct lower-case search words, ascending.
    std::vector<std::string> terms;
    // The question refers back to earlier answers ("it", "them", "earlier", …).
    bool followUp = false;
    // No sender, and no terms or only words that ask what is new.
    bool recent = false;

    MailSearchQuery() = default;
    // Parses a question; never fails.
    explicit MailSearchQuery(std::string_view question);

    // The one word splitter of every search text: the text lower-cased and
    // split into maximal runs of letters, marks and digits, runs of scripts
    // written without spaces further split by ICU's word break rules; words
    // of at least 2 characters are kept, in order, duplicates included.
    static std::vector<std::string> words(std::string_view text);

    // The copy of a message text that the full-text index holds: the text
    // with a space between the words that words() finds inside runs of
    // scripts written without spaces (Chinese, Japanese, Thai, …), so the
    // index splits them the same way; any other text is unchanged.
    static std::string indexedText(std::string_view text);

    // One FTS5 query text: each term as a quoted FTS5 string ("term"), a term
    // ending in "*" as a prefix query ("ter"*), joined with `joining`.
    static std::string literalTerms(const std::vector<std::string>& terms, std::string_view joining);

    // True when the whole text is an e-mail address (MailAccount::validEmail).
    static bool isAddress(std::string_view text);

    friend bool operator==(const MailSearchQuery&, const MailSearchQuery&) = default;

private:
    static const std::set<std::string, std::less<>>& stop();
};

// The search words, day range and sender the AI chose for a question.
struct SearchPlan {
    std::vector<std::string> terms;
    std::optional<std::int64_t> days;
    std::optional<std::string> sender;

    // True exactly when the question is not a "what's new" question.
    static bool wanted(std::string_view question);

    // The request text that asks the AI for a plan. `recent` holds the last
    // chat entries ("role: text"), `topics` the watched topics ("title: instruction").
    static std::string prompt(std::string_view question, const std::vector<std::string>& recent,
                              const std::vector<std::string>& topics);

    // Reads the AI's reply; absent when it holds no usable plan. Never throws.
    static std::optional<SearchPlan> parse(std::string_view reply);

    friend bool operator==(const SearchPlan&, const SearchPlan&) = default;
};

// The messages a search returns, in rank order, with how it searched.
struct MailSearchResult {
    std::vector<MailMessage> messages;
    MailSearchSummary summary;

    friend bool operator==(const MailSearchResult&, const MailSearchResult&) = default;
};

} // namespace brevant
