#include "AIClient.h"

#include "Platform/Text.h"

#include <charconv>
#include <optional>
#include <string>

namespace brevant {

namespace {

// Reads one piece of a citation: blanks and tabs around a run of ASCII digits
// (leading zeros allowed) that fits in 64 bits. Anything else reads nothing.
bool readCitedNumber(std::string_view piece, std::int64_t& value) {
    std::string trimmed = text::trimmedWhitespace(piece);
    if (trimmed.empty()) return false;
    for (char c : trimmed)
        if (c < '0' || c > '9') return false;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    return error == std::errc() && end == trimmed.data() + trimmed.size();
}

// A run of one or more decimal digits of any script, from `pos`; advances past it.
bool skipDigits(std::string_view s, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!text::isDigit(text::decodeUTF8(s, next))) break;
        pos = next;
    }
    return pos > start;
}

void skipSpaces(std::string_view s, std::size_t& pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!text::isWhitespaceOrNewline(text::decodeUTF8(s, next))) break;
        pos = next;
    }
}

// A citation is "[", digits, any number of (spaces, ",", spaces, digits), "]";
// the spaces include line breaks and the digits those of any script. The form
// is deterministic, so it is read without backtracking. Reads the citation
// whose "[" is at `open`: true when there is one, with `cursor` at its "]";
// otherwise false, with `cursor` where reading stopped (no citation can open
// between `open` and there).
bool readCitation(std::string_view s, std::size_t open, std::size_t& cursor) {
    cursor = open + 1;
    if (!skipDigits(s, cursor)) return false;
    while (true) {
        std::size_t afterDigits = cursor;
        skipSpaces(s, cursor);
        if (cursor < s.size() && s[cursor] == ',') {
            ++cursor;
            skipSpaces(s, cursor);
            if (skipDigits(s, cursor)) continue;
            return false;
        }
        return cursor == afterDigits && cursor < s.size() && s[cursor] == ']';
    }
}

// The start of the code point that ends at `end`, when it is white space
// (as the citation's spaces count it) and starts at or after `floor`.
std::optional<std::size_t> spaceBefore(std::string_view s, std::size_t end, std::size_t floor) {
    if (end <= floor) return std::nullopt;
    std::size_t start = end - 1;
    while (start > floor && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    std::size_t next = start;
    char32_t cp = text::decodeUTF8(s, next);
    if (next != end || !text::isWhitespaceOrNewline(cp)) return std::nullopt;
    return start;
}

} // namespace

// One left-to-right pass finds the same non-overlapping citations as a
// regular-expression search.
std::set<std::int64_t> AIClient::citedNumbers(std::string_view text) {
    std::set<std::int64_t> numbers;
    std::size_t pos = 0;
    while ((pos = text.find('[', pos)) != std::string_view::npos) {
        std::size_t inner = pos + 1;
        std::size_t cursor = inner;
        if (!readCitation(text, pos, cursor)) {
            pos = std::max(cursor, inner);
            continue;
        }
        for (std::string_view piece : text::splitNonEmpty(text.substr(inner, cursor - inner), ",")) {
            std::int64_t value = 0;
            if (readCitedNumber(piece, value)) numbers.insert(value);
        }
        pos = cursor + 1;
    }
    return numbers;
}

// Each citation goes with the run of white space before it, back to the end
// of the previous citation removed: the matches of "\s*\[\d+(?:\s*,\s*\d+)*\]",
// found without the backtracking that pattern needs over long runs of white
// space.
std::string AIClient::removingCitations(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while ((pos = text.find('[', pos)) != std::string_view::npos) {
        std::size_t cursor = pos + 1;
        if (!readCitation(text, pos, cursor)) {
            pos = std::max(cursor, pos + 1);
            continue;
        }
        std::size_t start = pos;
        while (auto before = spaceBefore(text, start, copied))
            start = *before;
        out.append(text.substr(copied, start - copied));
        copied = pos = cursor + 1;
    }
    out.append(text.substr(copied));
    return out;
}

} // namespace brevant
