// Question parsing and the AI search plan reader.

#include "MailSearch.h"
#include "Support.h"

#include <algorithm>

using namespace brevant;

// Runs one input through the question parser, the index copy and the plan reader, and checks rules
// that must hold for any bytes at all. UTF-8 checks on the results apply only when the whole input
// was valid.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    bool valid = text::isValidUTF8(input);

    MailSearchQuery query(input);
    fuzz::check(query.terms.size() <= 24, "at most 24 terms");
    fuzz::check(std::is_sorted(query.terms.begin(), query.terms.end()), "terms ascending");
    // Comparing neighbours is enough to find duplicates, because the line before has already
    // checked that the terms are sorted.
    fuzz::check(std::adjacent_find(query.terms.begin(), query.terms.end()) == query.terms.end(),
                "distinct terms");
    fuzz::check(!(query.recent && query.sender), "recent never with a sender");
    for (const auto& term : query.terms) {
        fuzz::check(text::characterCount(term) >= 2, "a term has two characters", term);
        fuzz::check(term.find('"') == std::string::npos && term.find('*') == std::string::npos,
                    "a term cannot change an FTS5 query", term);
        if (valid) fuzz::checkUTF8(term, "term");
    }
    if (query.sender) {
        fuzz::check(!query.sender->empty() && text::characterCount(*query.sender) <= 160, "sender length",
                    *query.sender);
        if (valid) fuzz::checkUTF8(*query.sender, "sender");
    }
    for (const auto& word : MailSearchQuery::words(input)) {
        fuzz::check(text::characterCount(word) >= 2, "a word has two characters", word);
        fuzz::check(word.find('"') == std::string::npos, "a word holds no quotation mark", word);
    }
    // The index's copy of a text: only spaces are added, and only to text
    // with characters from U+0E00 on; the words of a valid text stay words.
    auto indexed = MailSearchQuery::indexedText(input);
    fuzz::check(indexed.size() >= input.size(), "the indexed copy only adds", indexed);
    // A byte from 0xE0 on leads a character from U+0800 on, so this test is a little wider than
    // the U+0E00 rule and simply skips the equality check for the scripts between. Without the
    // cast, a signed char would never compare as large as 0xE0.
    if (std::none_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE0; }))
        fuzz::check(indexed == input, "text without such scripts is indexed as it is", indexed);
    {
        std::string withoutAdded;
        // The next input byte still to be found. With input "a b" and copy "a  b", the first space
        // matches, the second meets "b" and counts as added, and "b" then matches.
        std::size_t at = 0;
        for (char c : indexed) {
            if (at < input.size() && input[at] == c) {
                withoutAdded += c;
                ++at;
            } else {
                fuzz::check(c == ' ', "only spaces are added", indexed);
            }
        }
        // Catches bytes lost from the end, which the loop alone would not notice.
        fuzz::check(withoutAdded == input, "the indexed copy keeps every byte", indexed);
    }
    // The results of these three calls are dropped: they only have to return without a crash or an
    // escaping exception.
    MailSearchQuery::literalTerms(query.terms, " OR ");
    MailSearchQuery::isAddress(input);
    SearchPlan::wanted(input);
    if (auto plan = SearchPlan::parse(input)) {
        for (const auto& term : plan->terms)
            fuzz::check(term.find('"') == std::string::npos, "a plan term holds no quotation mark", term);
        if (valid) {
            fuzz::checkUTF8(plan->terms, "plan term");
            fuzz::checkUTF8(plan->sender, "plan sender");
        }
    }
    return 0;
}
