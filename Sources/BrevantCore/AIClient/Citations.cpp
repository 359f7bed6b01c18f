#include "AIClient.h"

#include "Platform/Text.h"

#include <charconv>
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

} // namespace

// A citation is "[", digits, any number of (spaces, ",", spaces, digits), "]";
// the spaces include line breaks and the digits those of any script. The form
// is deterministic, so one left-to-right pass finds the same non-overlapping
// matches as a regular-expression search, without any backtracking.
std::set<std::int64_t> AIClient::citedNumbers(std::string_view text) {
    std::set<std::int64_t> numbers;
    std::size_t pos = 0;
    while ((pos = text.find('[', pos)) != std::string_view::npos) {
        std::size_t inner = pos + 1;
        std::size_t cursor = inner;
        bool matched = false;
        if (skipDigits(text, cursor)) {
            while (true) {
                std::size_t afterDigits = cursor;
                skipSpaces(text, cursor);
                if (cursor < text.size() && text[cursor] == ',') {
                    ++cursor;
                    skipSpaces(text, cursor);
                    if (skipDigits(text, cursor)) continue;
                    break;
                }
                if (cursor == afterDigits && cursor < text.size() && text[cursor] == ']') matched = true;
                break;
            }
        }
        if (!matched) {
            // Nothing between here and `cursor` can open another citation.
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

} // namespace brevant
