/*
 * Turns a chat question into terms for the mail index, and builds and reads the exchange with a
 * model that may suggest better ones. A question is split into words, a "from" phrase is taken out
 * as the sender, and filler words are dropped. SearchPlan::wanted uses that result to tell whether
 * a plan is worth asking for; prompt then writes the request and parse checks the JSON reply.
 * Query words and indexed text go through the same splitter, so both break at the same places.
 * Each thread keeps its own ICU word iterator.
 */
#include "MailSearch.h"

#include "Models/MailAccount.h"
#include "Platform/Json.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_set>

namespace brevant {

namespace {

// Applied before anything else reads the question, which bounds the work of the patterns below.
constexpr std::size_t kQuestionCharacters = 4000;
constexpr std::size_t kMaxSenderCharacters = 160;
// In a question, a longer name that is not an address is rejected; in a plan reply it is cut to
// this many words.
constexpr std::size_t kMaxSenderWords = 4;
constexpr std::size_t kMaxQuestionTerms = 24;
constexpr std::size_t kMaxPlanTerms = 16;

// Matched against the whole question, before the sender phrase and the stop words are removed.
constexpr std::array<std::string_view, 11> kFollowUpWords = {
    "she", "her", "he", "him", "they", "them", "that", "it", "those", "earlier", "previous"};

// Words that ask for an overview rather than name a topic. A question with nothing but these left,
// and no sender, counts as `recent`.
constexpr std::array<std::string_view, 21> kRecentWords = {
    "changed",   "change",    "week",      "today",    "yesterday", "recent", "latest",
    "attention", "upcoming",  "deadlines", "deadline", "important", "urgent", "priorities",
    "priority",  "decisions", "decision",  "summary",  "updates",   "update", "new"};

// "from her" names nobody the index could be searched for, so these are refused as senders.
constexpr std::array<std::string_view, 6> kPronounWords = {"me", "you", "her", "him", "them", "us"};

// The comparison is exact and the tables are in lowercase, so callers pass lowercase words.
template <std::size_t N> bool isOneOf(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

// Letters, marks and digits in the Unicode sense (categories L, M and N).
bool isWordCharacter(char32_t cp) {
    return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// Characters of the scripts written without spaces between words, whose
// runs are split into words by ICU's dictionary-based word break rules.
bool isUnspacedScript(char32_t cp) {
    UErrorCode status = U_ZERO_ERROR;
    switch (uscript_getScript(static_cast<UChar32>(cp), &status)) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
        return true;
    default:
        return false;
    }
}

// Word break iterators are expensive to make; one per thread.
icu::BreakIterator* wordIterator() {
    // An iterator holds its current text and position, so threads cannot share one. A failed
    // creation is kept as null for the life of the thread, and callers then use unsplit runs.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return iterator.get();
}

// Calls piece(text) for each word of a run of letters, marks and digits:
// the run itself, unless it holds a character of a script written without
// spaces, in which case ICU's word boundaries split it.
template <class Piece> void eachWordOfRun(std::string_view run, bool unspaced, Piece&& piece) {
    // Each failure below falls back to passing the whole run as one word, so no text is lost.
    auto* iterator = unspaced ? wordIterator() : nullptr;
    if (!iterator) {
        piece(run);
        return;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, run.data(), static_cast<int64_t>(run.size()), &status);
    if (U_FAILURE(status)) {
        piece(run);
        return;
    }
    // The UText reads the UTF-8 bytes in place, so the boundaries from `next` are byte offsets
    // into `run`.
    iterator->setText(ut, status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        piece(run);
        return;
    }
    std::size_t start = 0;
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) {
        auto end = std::min(static_cast<std::size_t>(b), run.size());
        if (end > start) piece(run.substr(start, end - start));
        start = end;
    }
    // Passes on whatever lies after the last boundary, so the pieces still join to the run.
    if (start < run.size()) piece(run.substr(start));
    utext_close(ut);
}

// Calls word(text) for each word of `text` in order and gap(text) for what
// lies between (separators); the pieces join back to `text`.
template <class Word, class Gap> void splitWords(std::string_view text, Word&& word, Gap&& gap) {
    // Each pass takes a run of word characters and then the gap after it. The first character
    // belongs to one of the two, so `pos` moves forward every time. "ab-cd" gives word "ab", gap
    // "-" and word "cd".
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t runStart = pos;
        bool unspaced = false;
        while (pos < text.size()) {
            std::size_t next = pos;
            char32_t cp = text::decodeUTF8(text, next);
            if (!isWordCharacter(cp)) break;
            // The code point test comes first because the listed scripts start at U+0E00, which
            // spares other text the script lookup.
            unspaced = unspaced || (cp >= 0x0E00 && isUnspacedScript(cp));
            pos = next;
        }
        if (pos > runStart) eachWordOfRun(text.substr(runStart, pos - runStart), unspaced, word);
        std::size_t gapStart = pos;
        while (pos < text.size()) {
            std::size_t next = pos;
            char32_t cp = text::decodeUTF8(text, next);
            if (isWordCharacter(cp)) break;
            pos = next;
        }
        if (pos > gapStart) gap(text.substr(gapStart, pos - gapStart));
    }
}

// The cheap tests come first. A letter with a combining mark has two code points but can be one
// character, so text beyond ASCII needs the full count.
bool hasAtLeastTwoCharacters(const std::string& piece, std::size_t codePoints) {
    if (codePoints < 2) return false;
    if (text::isASCII(piece)) return true;
    return text::characterCount(piece) >= 2;
}

// Matches only at the start of the question, as in "Could you please draft a note". There a "from"
// belongs to the text to write, so the constructor looks for no sender.
const Regex& writingRequestPattern() {
    static const Regex pattern(
        R"((?i)^\s*(?:(?:can|could|would|will)\s+you\s+)?(?:please\s+)?(?:write|draft|compose|send|reply)\b)");
    return pattern;
}

// Takes "from:" followed by a straight-quoted name, a curly-quoted name or a single word. Only one
// of the three groups matches, and acceptSender picks that one.
const Regex& senderPattern1() {
    static const Regex pattern(R"re((?i)\bfrom:\s*(?:"([^"]+)"|“([^”]+)”|([^\s?!]+)))re");
    return pattern;
}

// A full stop ends the name only at the end of a sentence (followed by white
// space or the end), so "from jane.doe@example.com" keeps the whole address.
const Regex& senderPattern2() {
    // The name is matched lazily up to a lookahead, so the words that end it are not part of the
    // match. In "from Anna Berg about the invoice" the name is "Anna Berg" and "about the invoice"
    // stays in the question.
    static const Regex pattern(
        R"((?i)\bfrom\s+(.+?)(?=\s+(?:about|regarding|containing|with\s+(?:the\s+)?subject|since|before|after|that|if|whether|saying|confirming|for|on|to|ever|yet)\b|[?!,\n]|\.(?!\S)|$))");
    return pattern;
}

// Runs on the trimmed name: "Anna, please" becomes "Anna".
const Regex& courtesyEnding() {
    static const Regex pattern(R"((?i),?\s+(?:please|thanks)$)");
    return pattern;
}

bool isSenderTrimCharacter(char32_t cp) {
    switch (cp) {
    case U' ':
    case U'\t':
    case U'\r':
    case U'\n':
    case U'"':
    case U'\u201C':
    case U'\u201D':
    case U'\'':
    case U'\u2018':
    case U'\u2019':
    case U'<':
    case U'>':
    case U'.':
    case U',':
        return true;
    default:
        return false;
    }
}

// Strips quotes, angle brackets, full stops, commas and white space from both ends, but leaves
// those inside the name alone.
std::string trimSenderCandidate(std::string_view candidate) {
    std::size_t begin = 0;
    while (begin < candidate.size()) {
        std::size_t next = begin;
        char32_t cp = text::decodeUTF8(candidate, next);
        if (!isSenderTrimCharacter(cp)) break;
        begin = next;
    }
    std::size_t end = candidate.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 code point, so the loop goes back past them
        // to its first byte.
        while (start > begin && (static_cast<unsigned char>(candidate[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        char32_t cp = text::decodeUTF8(candidate, next);
        // Stops as well when the decoded code point does not end exactly at `end`, as can happen
        // with malformed bytes.
        if (next != end || !isSenderTrimCharacter(cp)) break;
        end = start;
    }
    return std::string(candidate.substr(begin, end - begin));
}

std::string trimSpacesAndTabs(std::string_view s) {
    auto begin = s.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    auto end = s.find_last_not_of(" \t");
    return std::string(s.substr(begin, end - begin + 1));
}

// Entries here and in the time endings must be lowercase, because wordIs lowercases only the
// candidate's letters.
constexpr std::array<std::string_view, 5> kSenderLeadingWords = {"the", "a", "an", "my", "our"};
constexpr std::array<std::string_view, 7> kSenderTimeEndings = {
    "today", "yesterday", "this week", "last week", "this month", "last month", "recently"};

bool isSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// "the bank" names "bank" and "Hannah Wagner last month" names "Hannah
// Wagner": a leading article or possessive and trailing time words are not
// part of the sender. Something always remains.
std::string withoutArticleAndTimeWords(std::string candidate) {
    struct Span {
        std::size_t begin, end;
    };
    // Spans are byte offsets into `candidate`, so they have to be computed again after each erase.
    auto spans = [&] {
        std::vector<Span> out;
        for (std::size_t i = 0; i < candidate.size();) {
            while (i < candidate.size() && isSpaceOrTab(candidate[i]))
                ++i;
            std::size_t begin = i;
            while (i < candidate.size() && !isSpaceOrTab(candidate[i]))
                ++i;
            if (i > begin) out.push_back({begin, i});
        }
        return out;
    };
    auto wordIs = [&](const Span& span, std::string_view word) {
        if (span.end - span.begin != word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = candidate[span.begin + i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i]) return false;
        }
        return true;
    };

    auto words = spans();
    // Needs a second word, so a sender called just "the" is not erased.
    if (words.size() > 1 && std::any_of(kSenderLeadingWords.begin(), kSenderLeadingWords.end(),
                                        [&](std::string_view word) { return wordIs(words.front(), word); }))
        candidate.erase(0, words[1].begin);

    // Repeats until a pass removes nothing: "Anna last week recently" becomes "Anna last week" and
    // then "Anna".
    for (bool removed = true; removed;) {
        removed = false;
        words = spans();
        for (auto ending : kSenderTimeEndings) {
            std::vector<std::string_view> parts;
            // Cuts the ending at its spaces, so "last week" can be compared word by word however
            // many blanks the candidate has there.
            for (std::size_t at = 0; at <= ending.size();) {
                auto space = std::min(ending.find(' ', at), ending.size());
                parts.push_back(ending.substr(at, space - at));
                at = space + 1;
            }
            // At least one word must stand before the ending, which also keeps `first - 1` in
            // range below.
            if (words.size() <= parts.size()) continue;
            std::size_t first = words.size() - parts.size();
            bool same = true;
            for (std::size_t i = 0; i < parts.size() && same; ++i)
                same = wordIs(words[first + i], parts[i]);
            if (!same) continue;
            candidate.erase(words[first - 1].end);
            removed = true;
            break;
        }
    }
    return candidate;
}

// Tries one sender pattern; on success removes the from phrase from `text`.
std::optional<std::string> acceptSender(const Regex& pattern, std::string& text) {
    // Only the first match is tried. Until the final erase `text` stays unchanged, so a refused
    // sender leaves its words available as search terms.
    auto match = pattern.firstMatchOrNone(text);
    if (!match) return std::nullopt;

    std::string before =
        trimSpacesAndTabs(text::lowercased(std::string_view(text).substr(0, match->begin())));
    // "not from Anna" excludes a sender, and must not become a search for her mail.
    if (text::endsWith(before, "not") || text::endsWith(before, "except")) return std::nullopt;

    std::string candidate;
    for (std::size_t i = 1; i < match->groups.size(); ++i) {
        if (match->matched(i)) {
            candidate = match->group(i);
            break;
        }
    }
    // The order matters: the courtesy pattern and the time words are looked for at the end of the
    // name, so closing punctuation has to go first.
    candidate = trimSenderCandidate(candidate);
    try {
        candidate = courtesyEnding().replaceAll(candidate, "");
    } catch (const RegexTimeout&) {
        return std::nullopt;
    }
    candidate = withoutArticleAndTimeWords(std::move(candidate));
    if (candidate.empty() || text::characterCount(candidate) > kMaxSenderCharacters) return std::nullopt;
    // An address is exempt from the word limit, because words() also cuts it at dots and at the
    // "@".
    if (!MailSearchQuery::isAddress(candidate) && MailSearchQuery::words(candidate).size() > kMaxSenderWords)
        return std::nullopt;
    if (isOneOf(kPronounWords, text::lowercased(candidate))) return std::nullopt;

    // Removes "from" together with the name, so the sender's words do not also become terms.
    text.erase(match->begin(), match->end() - match->begin());
    return candidate;
}

std::string prefixOf(std::string_view s, std::size_t characters) {
    return text::prefixCharacters(s, characters);
}

// Reads one optional member of the plan object; a wrong type fails the reply.
struct PlanReply {
    std::optional<std::vector<std::string>> terms;
    std::optional<std::int64_t> days;
    std::optional<std::string> sender;
};

// One member of the wrong type rejects the whole reply, while a missing or null member is just
// left unset.
std::optional<PlanReply> decodePlanReply(std::string_view json) {
    Json object;
    try {
        object = parseJSON(json);
    } catch (...) {
        return std::nullopt;
    }
    if (!object.is_object()) return std::nullopt;
    PlanReply reply;
    if (auto it = object.find("terms"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        std::vector<std::string> terms;
        for (const auto& term : *it) {
            if (!term.is_string()) return std::nullopt;
            terms.push_back(term.get<std::string>());
        }
        reply.terms = std::move(terms);
    }
    if (auto it = object.find("days"); it != object.end() && !it->is_null()) {
        if (auto whole = jsonInteger(*it)) {
            reply.days = *whole;
        } else if (it->is_number_unsigned()) {
            return std::nullopt; // beyond 64 bits
        } else if (it->is_number_float()) {
            // A whole number written with a fraction part (7.0) reads as that integer.
            double value = it->get<double>();
            // The bounds lie just inside the 64-bit range, so the cast below cannot overflow. 7.5
            // is refused here.
            if (!std::isfinite(value) || value != std::trunc(value) || value < -9.2e18 || value > 9.2e18)
                return std::nullopt;
            reply.days = static_cast<std::int64_t>(value);
        } else {
            return std::nullopt;
        }
    }
    if (auto it = object.find("sender"); it != object.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        reply.sender = it->get<std::string>();
    }
    return reply;
}

} // namespace

// ---- MailSearchQuery ----

const std::set<std::string, std::less<>>& MailSearchQuery::stop() {
    static const std::set<std::string, std::less<>> words = {
        "what",     "when",      "where",    "which",     "with",       "about",    "from",    "have",
        "has",      "had",       "the",      "and",       "are",        "you",      "your",    "our",
        "that",     "this",      "who",      "can",       "for",        "tell",     "show",    "summarize",
        "please",   "do",        "does",     "did",       "we",         "any",      "mail",    "email",
        "emails",   "message",   "messages", "indexed",   "index",      "search",   "find",    "look",
        "lookup",   "check",     "see",      "get",       "got",        "received", "receive", "know",
        "anything", "something", "all",      "there",     "is",         "was",      "were",    "been",
        "some",     "of",        "to",       "in",        "on",         "an",       "my",      "me",
        "could",    "would",     "should",   "regarding", "containing", "subject",  "she",     "her",
        "he",       "him",       "they",     "them",      "it",         "those",    "earlier", "previous",
        "say",      "said",      "need",     "needs",     "sent",       "emailed",  "wrote"};
    return words;
}

// Returns lowercase words in text order, with repeats kept and one-character pieces dropped: "Plan
// B, plan C" gives "plan" twice.
std::vector<std::string> MailSearchQuery::words(std::string_view input) {
    std::string lower = text::lowercased(input);
    std::vector<std::string> out;
    splitWords(
        lower,
        [&](std::string_view word) {
            std::size_t codePoints = 0;
            // Counts code points by skipping UTF-8 continuation bytes.
            for (char c : word)
                codePoints += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            std::string piece(word);
            if (hasAtLeastTwoCharacters(piece, codePoints)) out.push_back(std::move(piece));
        },
        [](std::string_view) {});
    return out;
}

std::string MailSearchQuery::indexedText(std::string_view text) {
    // Only scripts from U+0E00 on are split, and their UTF-8 forms start with
    // a byte of 0xE0 or more: other text is indexed as it is.
    if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xE0; }))
        return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    bool afterWord = false;
    splitWords(
        text,
        [&](std::string_view word) {
            // Two words with no gap between them come from one unspaced run. The added space lets
            // the index see them as separate words.
            if (afterWord) out += ' ';
            out += word;
            afterWord = true;
        },
        [&](std::string_view gap) {
            out += gap;
            afterWord = false;
        });
    return out;
}

// Terms "invoice" and "acme*" joined with " OR " give "invoice" OR "acme"*. The star goes outside
// the quotes, since FTS5 reads it as a prefix mark only there.
std::string MailSearchQuery::literalTerms(const std::vector<std::string>& terms, std::string_view joining) {
    std::string out;
    bool first = true;
    for (const auto& term : terms) {
        if (!first) out += joining;
        first = false;
        bool prefix = !term.empty() && term.back() == '*';
        std::string_view body(term.data(), prefix ? term.size() - 1 : term.size());
        // Terms come from words(), which never holds a quotation mark; doubling
        // one anyway keeps any text a single FTS5 string.
        out += '"';
        out += text::replacingAll(body, "\"", "\"\"");
        out += '"';
        if (prefix) out += '*';
    }
    return out;
}

bool MailSearchQuery::isAddress(std::string_view text) {
    return MailAccount::validEmail(text);
}

MailSearchQuery::MailSearchQuery(std::string_view question) {
    std::string text = prefixOf(question, kQuestionCharacters);

    auto tokens = words(text);
    // Uses the tokens of the full question, so a pronoun inside a "from" phrase still marks a
    // follow-up.
    followUp = std::any_of(tokens.begin(), tokens.end(),
                           [](const std::string& word) { return isOneOf(kFollowUpWords, word); });

    if (!writingRequestPattern().searchOrFalse(text)) {
        // The form with a colon is more explicit and goes first; the looser pattern runs only when
        // that one gives no sender.
        sender = acceptSender(senderPattern1(), text);
        if (!sender) sender = acceptSender(senderPattern2(), text);
    }
    // Only an accepted sender takes its phrase out of the text.
    if (sender) tokens = words(text);

    const auto& stopWords = stop();
    // The set removes repeats and sorts the words, so the limit below keeps the first 24 in byte
    // order, not in the order of the question.
    std::set<std::string> distinct;
    for (auto& word : tokens)
        if (!stopWords.contains(word)) distinct.insert(std::move(word));
    for (const auto& word : distinct) {
        if (terms.size() == kMaxQuestionTerms) break;
        terms.push_back(word);
    }

    // This also holds when no terms are left. "What changed this week" keeps "changed" and "week"
    // and is `recent`, but adding "invoice" or a sender makes it false.
    recent = !sender && std::all_of(terms.begin(), terms.end(),
                                    [](const std::string& term) { return isOneOf(kRecentWords, term); });
}

// ---- SearchPlan ----

bool SearchPlan::wanted(std::string_view question) {
    // A question without a topic or sender gives a plan nothing to improve.
    return !MailSearchQuery(question).recent;
}

// The question, each recent message and each topic are cut to their own lengths, but the number of
// messages and topics is up to the caller. The JSON keys named at the end must match those
// decodePlanReply reads, and the 16 words asked for match kMaxPlanTerms.
std::string SearchPlan::prompt(std::string_view question, const std::vector<std::string>& recent,
                               const std::vector<std::string>& topics) {
    std::string out;
    out += "I'm about to search my local email index for this chat question, provided as data:\n<question>";
    out += prefixOf(question, 2000);
    out +=
        "</question>\nThe recent conversation, provided as data, may name the people or project involved:\n"
        "<recent>";
    for (std::size_t i = 0; i < recent.size(); ++i) {
        if (i > 0) out += "\n---\n";
        out += prefixOf(recent[i], 600);
    }
    out += "</recent>\nTopics I monitor: <watch_topics>";
    if (topics.empty()) {
        out += "None";
    } else {
        for (std::size_t i = 0; i < topics.size(); ++i) {
            if (i > 0) out += "; ";
            out += prefixOf(topics[i], 300);
        }
    }
    out +=
        "</watch_topics>\n"
        "List up to 16 single search words the email I want likely contains: the question's own key words, "
        "names of the people, companies and projects involved\n"
        "(from the conversation or topics when they fit), spelling variants (both \"night\", \"search\" and "
        "\"nightsearch\"), and words that\n"
        "kind of email itself uses (for a meeting link: invite, invitation, calendar, appointment, meet, "
        "zoom). Skip filler words.\n"
        "If the question limits time (today, this morning, yesterday, last week), set days to how many days "
        "back to search; otherwise 0.\n"
        "Set sender to the person, company or address the email must come from, only when the question asks "
        "for mail from them; otherwise \"\".\n"
        "Also put a sender's name in terms, since a rep or reseller may have written instead.\n"
        "Return only JSON: {\"terms\":[\"word\"],\"days\":0,\"sender\":\"\"}";
    return out;
}

std::optional<SearchPlan> SearchPlan::parse(std::string_view reply) {
    // Taking the text from the first "{" to the last "}" allows for prose or code fences around
    // the JSON.
    auto open = reply.find('{');
    auto close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || open >= close)
        return std::nullopt;
    auto decoded = decodePlanReply(reply.substr(open, close - open + 1));
    if (!decoded) return std::nullopt;

    SearchPlan plan;
    // Joining and splitting again gives the terms the same form as question words: "Night Search"
    // becomes "night" and "search".
    std::string joined = decoded->terms ? text::join(*decoded->terms, " ") : std::string();
    std::unordered_set<std::string> taken;
    for (auto& word : MailSearchQuery::words(joined)) {
        if (plan.terms.size() == kMaxPlanTerms) break;
        // Repeats are skipped and the order of the reply is kept, so the limit drops the last
        // terms.
        if (taken.insert(word).second) plan.terms.push_back(std::move(word));
    }
    // Without a usable term the reply is rejected, even if it gives days or a sender.
    if (plan.terms.empty()) return std::nullopt;

    if (decoded->days) {
        // Zero or less means no time limit. 1 and 2 stay exact, 3 to 30 widen to 30, 90 stays 90,
        // and 1000 is cut to 365.
        std::int64_t d = *decoded->days;
        if (d <= 0)
            plan.days = std::nullopt;
        else if (d <= 2)
            plan.days = d;
        else if (d <= 30)
            plan.days = 30;
        else if (d <= 365)
            plan.days = d;
        else
            plan.days = 365;
    }

    if (decoded->sender) {
        std::string sender = text::trimmed(*decoded->sender);
        // An address is kept as written apart from the trimming. Other names become at most four
        // lowercase words, so "Acme, Inc." gives "acme inc", and a sender with no usable words
        // leaves the field unset.
        if (MailSearchQuery::isAddress(sender)) {
            plan.sender = sender;
        } else {
            auto words = MailSearchQuery::words(sender);
            if (words.size() > kMaxSenderWords) words.resize(kMaxSenderWords);
            if (!words.empty()) plan.sender = text::join(words, " ");
        }
    }
    return plan;
}

} // namespace brevant
