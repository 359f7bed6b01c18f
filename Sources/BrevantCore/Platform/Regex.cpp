/*
 * Runs ICU regular expressions over UTF-8 text and reports matches as byte offsets into that text.
 * The constructor compiles the pattern once; each operation then builds its own Subject (the text
 * in UTF-16) and a fresh matcher on it, runs the search, passes the ICU status to check and, where
 * matches are wanted, turns them into byte ranges with collect. Calls share only the compiled
 * pattern and the atomic time limit. A Subject has to outlive its matcher, which refers to the
 * Subject's text instead of copying it.
 */
#include "Platform/Regex.h"

#include "Platform/Text.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>

namespace brevant {

namespace {

// ICU counts the limit in steps of roughly a millisecond each.
std::atomic<int> gTimeLimit{3000};

// The searched text in UTF-16, with a sparse map back to UTF-8 byte offsets
// (a checkpoint every 32 units; ASCII text maps one to one).
struct Subject {
    // A larger step stores fewer checkpoints but makes byteOffset decode more code points per
    // lookup.
    static constexpr std::size_t kStep = 32;
    // Not a copy: byteOffset and unitIndex decode these bytes again, so the caller's text must
    // stay alive and unchanged.
    std::string_view source;
    icu::UnicodeString text;
    bool ascii = true;
    std::vector<std::uint32_t> checkpoints; // byte offset of unit i * kStep

    explicit Subject(std::string_view s) : source(s) {
        ascii = text::isASCII(s);
        if (ascii) {
            text = icu::UnicodeString(static_cast<int32_t>(s.size()), 0, 0);
            char16_t* buffer = reinterpret_cast<char16_t*>(text.getBuffer(static_cast<int32_t>(s.size())));
            for (std::size_t i = 0; i < s.size(); ++i) buffer[i] = static_cast<unsigned char>(s[i]);
            // ICU leaves the string unusable between getBuffer and releaseBuffer; this call also
            // sets its length, which is still 0 from the constructor.
            text.releaseBuffer(static_cast<int32_t>(s.size()));
            return;
        }
        std::u16string u;
        u.reserve(s.size());
        checkpoints.reserve(s.size() / kStep + 2);
        for (std::size_t i = 0; i < s.size();) {
            std::size_t start = i;
            // An invalid byte decodes to one U+FFFD and advances by one, so it takes one unit
            // here. The offset functions use the same decoder and so count it the same way.
            char32_t cp = text::decodeUTF8(s, i);
            if (cp >= 0x10000) {
                char32_t v = cp - 0x10000;
                if (u.size() % kStep == 0) checkpoints.push_back(static_cast<std::uint32_t>(start));
                u.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
                if (u.size() % kStep == 0) checkpoints.push_back(static_cast<std::uint32_t>(start));
                u.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
            } else {
                if (u.size() % kStep == 0) checkpoints.push_back(static_cast<std::uint32_t>(start));
                u.push_back(static_cast<char16_t>(cp));
            }
        }
        // A match may end at the very end of the text. With 64 units byteOffset(64) reads
        // checkpoints[2], which only this line adds.
        if (u.size() % kStep == 0) checkpoints.push_back(static_cast<std::uint32_t>(s.size()));
        text = icu::UnicodeString(u.data(), static_cast<int32_t>(u.size()));
    }

    // UTF-8 byte offset of UTF-16 index `unit` (a low surrogate maps to its code point's start).
    std::size_t byteOffset(int32_t unit) const {
        if (ascii) return static_cast<std::size_t>(unit);
        std::size_t index = static_cast<std::size_t>(unit);
        // Jumps to the checkpoint at or before the unit, then decodes forward. In a text of
        // two-byte letters, unit 40 starts from checkpoints[1] = 64 at unit 32 and walks eight
        // letters to byte 80.
        std::size_t current = (index / kStep) * kStep;
        std::size_t byte = checkpoints[index / kStep];
        while (current < index) {
            std::size_t next = byte;
            char32_t cp = text::decodeUTF8(source, next);
            std::size_t units = cp >= 0x10000 ? 2 : 1;
            if (current + units > index) break; // inside a surrogate pair
            current += units;
            byte = next;
        }
        return byte;
    }

    // The UTF-16 index of a UTF-8 byte offset (counting code points before it).
    int32_t unitIndex(std::size_t byte) const {
        if (ascii) return static_cast<int32_t>(std::min(byte, source.size()));
        int32_t units = 0;
        // A byte offset inside a code point counts that code point whole, so the index lands after
        // it: for "é" and byte 1 the result is 1.
        for (std::size_t i = 0; i < source.size() && i < byte;) {
            char32_t cp = text::decodeUTF8(source, i);
            units += cp >= 0x10000 ? 2 : 1;
        }
        return units;
    }
};

// Called after each ICU operation. Running out of backtracking stack counts as a timeout, since
// both mean the match was given up; other failures become std::invalid_argument.
void check(UErrorCode status) {
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW) throw RegexTimeout();
    if (U_FAILURE(status)) throw std::invalid_argument(std::string("Regular expression failed: ") + u_errorName(status));
}

// Copies the matcher's current match into byte ranges and strings that no longer depend on it.
// `source` must be the text the Subject was built from, or the offsets would cut the wrong bytes.
RegexMatch collect(icu::RegexMatcher& m, const Subject& subject, std::string_view source) {
    RegexMatch match;
    UErrorCode status = U_ZERO_ERROR;
    int32_t count = m.groupCount();
    match.groups.resize(static_cast<std::size_t>(count) + 1);
    for (int32_t g = 0; g <= count; ++g) {
        int32_t s = m.start(g, status);
        int32_t e = m.end(g, status);
        // ICU reports start -1 for a group that took no part, as group 1 of "a(b)?" on "a". Its
        // entry keeps matched == false but stays in the list, so group numbers hold.
        if (U_FAILURE(status) || s < 0) continue;
        auto& group = match.groups[static_cast<std::size_t>(g)];
        group.matched = true;
        group.begin = subject.byteOffset(s);
        group.end = subject.byteOffset(e);
        group.text = std::string(source.substr(group.begin, group.end - group.begin));
    }
    return match;
}

} // namespace

struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;

    // Makes a matcher for one call. Matchers carry search state and cannot be shared between
    // threads, while the const pattern can. The time limit is read here, so a change affects later
    // calls only.
    std::unique_ptr<icu::RegexMatcher> matcher(const Subject& subject) const {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(subject.text, status));
        if (U_FAILURE(status)) throw RegexTimeout();
        m->setTimeLimit(gTimeLimit.load(std::memory_order_relaxed), status);
        // Allow deep backtracking stacks within the time limit.
        m->setStackLimit(64 * 1024 * 1024, status);
        return m;
    }
};

Regex::Regex(std::string_view pattern, unsigned flags) : impl_(std::make_unique<Impl>()) {
    uint32_t icuFlags = 0;
    if (flags & CaseInsensitive) icuFlags |= UREGEX_CASE_INSENSITIVE;
    if (flags & DotAll) icuFlags |= UREGEX_DOTALL;
    if (flags & Multiline) icuFlags |= UREGEX_MULTILINE;
    auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    impl_->pattern.reset(icu::RegexPattern::compile(source, icuFlags, parseError, status));
    if (U_FAILURE(status) || !impl_->pattern)
        throw std::invalid_argument("Regular expression does not compile: " + std::string(pattern));
}

// Defined here and not in the header because unique_ptr needs the complete Impl to destroy it.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Regex> Regex::make(std::string_view pattern, unsigned flags) {
    try {
        return Regex(pattern, flags);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

bool Regex::search(std::string_view text) const {
    Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    bool found = m->find(0, status);
    check(status);
    return found;
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text, std::size_t from) const {
    // An offset equal to the size is allowed, as an empty match can still be found at the end of
    // the text.
    if (from > text.size()) return std::nullopt;
    Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    bool found = m->find(subject.unitIndex(from), status);
    check(status);
    if (!found) return std::nullopt;
    return collect(*m, subject, text);
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    Subject subject(text);
    auto m = impl_->matcher(subject);
    std::vector<RegexMatch> out;
    UErrorCode status = U_ZERO_ERROR;
    // Each find goes on from the previous match. It returns false both at the end and on failure,
    // so the check after the loop tells them apart; a timeout there throws and drops the matches
    // collected so far.
    while (m->find(status)) {
        check(status);
        out.push_back(collect(*m, subject, text));
    }
    check(status);
    return out;
}

bool Regex::matchesWhole(std::string_view text) const {
    Subject subject(text);
    auto m = impl_->matcher(subject);
    UErrorCode status = U_ZERO_ERROR;
    bool whole = m->matches(status);
    check(status);
    return whole;
}

// Stack overflow also arrives as RegexTimeout, so it gives false here too.
bool Regex::searchOrFalse(std::string_view text) const {
    try {
        return search(text);
    } catch (const RegexTimeout&) {
        return false;
    }
}

std::optional<RegexMatch> Regex::firstMatchOrNone(std::string_view text, std::size_t from) const {
    try {
        return firstMatch(text, from);
    } catch (const RegexTimeout&) {
        return std::nullopt;
    }
}

bool Regex::matchesWholeOrFalse(std::string_view text) const {
    try {
        return matchesWhole(text);
    } catch (const RegexTimeout&) {
        return false;
    }
}

// Works on the UTF-16 copy, so invalid bytes in the text come out as U+FFFD even when nothing
// matches. A template naming a group the pattern lacks fails in ICU and throws through check.
std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
    Subject subject(text);
    auto m = impl_->matcher(subject);
    auto templ = icu::UnicodeString::fromUTF8(
        icu::StringPiece(replacement.data(), static_cast<int32_t>(replacement.size())));
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = m->replaceAll(templ, status);
    check(status);
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::optional<std::string> Regex::firstCapture(std::string_view text) const {
    auto match = firstMatch(text);
    // Tells a group that took no part from one that matched nothing: on "a", "a(b)?" gives no
    // value while "a(b*)" gives an empty string.
    if (!match || !match->matched(1)) return std::nullopt;
    return match->group(1);
}

void Regex::setDefaultTimeLimit(int steps) { gTimeLimit.store(steps, std::memory_order_relaxed); }
int Regex::defaultTimeLimit() { return gTimeLimit.load(std::memory_order_relaxed); }

} // namespace brevant
