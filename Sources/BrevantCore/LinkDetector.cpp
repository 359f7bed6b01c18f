/*
 * Finds link candidates in three separate passes over the same text, then settles overlaps in one
 * place. Each pass looks for a fixed marker such as "://" or "@", widens from it with the
 * character tests, trims the result and appends a byte range to one shared vector. The passes do
 * not know of each other's finds, so the same characters may be claimed twice until detect sorts
 * the candidates and keeps the earliest.
 */
#include "LinkDetector.h"

#include "Platform/Text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <exception>

namespace brevant {

namespace {

constexpr std::size_t linkDetectorNpos = std::string_view::npos;

bool isASCIILetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool linkDetectorIsASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isASCIIAlphanumeric(char c) {
    return isASCIILetter(c) || linkDetectorIsASCIIDigit(c);
}

// Characters a link may hold: visible ASCII other than <, >, " and `, and
// letters, digits and marks of other scripts (so that a link stops at
// punctuation such as "。" or "»").
bool isLinkCharacter(char32_t cp) {
    if (cp < 0x80) return cp > 0x20 && cp < 0x7F && cp != '<' && cp != '>' && cp != '"' && cp != '`';
    if (text::isAlphanumeric(cp)) return true;
    auto category = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (category & U_GC_M_MASK) != 0;
}

// Host names: ASCII letters, digits, dots and hyphens, and letters and
// digits of other scripts.
bool isHostCharacter(char32_t cp) {
    if (cp < 0x80) return isASCIIAlphanumeric(static_cast<char>(cp)) || cp == '.' || cp == '-';
    return text::isAlphanumeric(cp);
}

bool isLocalPartCharacter(char c) {
    return isASCIIAlphanumeric(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}

// Scheme characters before "://" (the dot is left out so that a sentence
// running into an address does not become part of its scheme).
bool isSchemeCharacter(char c) {
    return isASCIIAlphanumeric(c) || c == '+' || c == '-';
}

// Moves on only after the test accepts a character, so the result is the start of the first
// rejected one, or the text's size. A position already at the end comes back unchanged.
template <class Test> std::size_t runEnd(std::string_view text, std::size_t position, Test test) {
    while (position < text.size()) {
        std::size_t next = position;
        if (!test(text::decodeUTF8(text, next))) break;
        position = next;
    }
    return position;
}

// The end of a link that starts at `begin` and may run to `end`, without
// trailing punctuation and without closing brackets it did not open.
std::size_t trimmedEnd(std::string_view text, std::size_t begin, std::size_t end) {
    long parentheses = 0, brackets = 0, braces = 0;
    for (std::size_t i = begin; i < end; ++i) {
        switch (text[i]) {
        case '(':
            ++parentheses;
            break;
        case ')':
            --parentheses;
            break;
        case '[':
            ++brackets;
            break;
        case ']':
            --brackets;
            break;
        case '{':
            ++braces;
            break;
        case '}':
            --braces;
            break;
        default:
            break;
        }
    }
    static constexpr std::string_view kTrailing = ".,:;!?'*_~";
    while (end > begin) {
        char last = text[end - 1];
        if (kTrailing.find(last) != linkDetectorNpos) {
            --end;
        } else if (last == ')' && parentheses < 0) {
            ++parentheses;
            --end;
        } else if (last == ']' && brackets < 0) {
            ++brackets;
            --end;
        } else if (last == '}' && braces < 0) {
            ++braces;
            --end;
        } else {
            break;
        }
    }
    return end;
}

// A domain of at least `minimumLabels` non-empty labels whose last label has
// two or more letters.
bool isDomain(std::string_view host, std::size_t minimumLabels) {
    std::size_t labels = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == linkDetectorNpos ? linkDetectorNpos : dot - start);
        // An empty label covers an empty host, a leading or trailing dot and two dots in a row.
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        ++labels;
        if (dot == linkDetectorNpos) {
            if (label.size() < 2) return false;
            for (char c : label)
                if (!isASCIILetter(c) && static_cast<unsigned char>(c) < 0x80) return false;
            return labels >= minimumLabels;
        }
        start = dot + 1;
    }
}

std::size_t findIgnoringCase(std::string_view text, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
        if (text::equalsIgnoringASCIICase(text.substr(i, needle.size()), needle)) return i;
    return linkDetectorNpos;
}

// Whether a bare address may start at `position`: not in the middle of a
// word, a host name or another address.
bool startsFreely(std::string_view text, std::size_t position) {
    if (position == 0) return true;
    char before = text[position - 1];
    if (static_cast<unsigned char>(before) >= 0x80) {
        // Steps back over UTF-8 continuation bytes to the lead byte, so that the whole preceding
        // character is decoded and not just its last byte.
        std::size_t start = position - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        return !text::isAlphanumeric(text::decodeUTF8(text, next));
    }
    return !isASCIIAlphanumeric(before) && before != '.' && before != '-' && before != '@' && before != '/' &&
           before != ':' && before != '_';
}

// A local part is never the tail of a word of another script or of another address.
bool localPartStartsFreely(std::string_view text, std::size_t position) {
    if (position == 0) return true;
    if (text[position - 1] == '@') return false;
    return startsFreely(text, position) || static_cast<unsigned char>(text[position - 1]) < 0x80;
}

void schemeLinks(std::string_view text, std::vector<DetectedLink>& found) {
    std::size_t skipUntil = 0;
    for (std::size_t mark = text.find("://"); mark != linkDetectorNpos; mark = text.find("://", mark + 1)) {
        if (mark < skipUntil) continue;
        std::size_t begin = mark;
        while (begin > 0 && isSchemeCharacter(text[begin - 1]))
            --begin;
        while (begin < mark && !isASCIILetter(text[begin]))
            ++begin;
        if (begin == mark) continue;
        std::size_t rest = mark + 3;
        std::size_t limit = runEnd(text, rest, isLinkCharacter);
        std::size_t end = trimmedEnd(text, begin, limit);
        if (end <= rest) continue;
        found.push_back({begin, end, std::string(text.substr(begin, end - begin))});
        skipUntil = limit;
    }
    // "mailto:" takes no slashes.
    skipUntil = 0;
    for (std::size_t mark = findIgnoringCase(text, "mailto:", 0); mark != linkDetectorNpos;
         mark = findIgnoringCase(text, "mailto:", mark + 1)) {
        if (mark < skipUntil || (mark > 0 && isSchemeCharacter(text[mark - 1]))) continue;
        std::size_t rest = mark + 7;
        std::size_t limit = runEnd(text, rest, isLinkCharacter);
        std::size_t end = trimmedEnd(text, mark, limit);
        // The colon itself can be trimmed: for "mailto:." at the start of the text the end falls
        // to 6, below the 7 of rest.
        if (end <= rest) continue;
        found.push_back({mark, end, std::string(text.substr(mark, end - mark))});
        skipUntil = limit;
    }
}

void webAddresses(std::string_view text, std::vector<DetectedLink>& found) {
    std::size_t skipUntil = 0;
    for (std::size_t mark = findIgnoringCase(text, "www.", 0); mark != linkDetectorNpos;
         mark = findIgnoringCase(text, "www.", mark + 1)) {
        if (mark < skipUntil || !startsFreely(text, mark)) continue;
        std::size_t hostEnd = runEnd(text, mark, isHostCharacter);
        std::string_view host = text.substr(mark, hostEnd - mark);
        // A full stop that ends the sentence is a host character too; it must go before isDomain,
        // which would see an empty last label.
        while (!host.empty() && (host.back() == '.' || host.back() == '-'))
            host.remove_suffix(1);
        if (!isDomain(host, 3)) {
            // Every later "www." in this host name ends at the same place.
            skipUntil = hostEnd;
            continue;
        }
        std::size_t limit = runEnd(text, mark, isLinkCharacter);
        std::size_t end = std::max(trimmedEnd(text, mark, limit), mark + host.size());
        found.push_back({mark, end, "http://" + std::string(text.substr(mark, end - mark))});
        skipUntil = limit;
    }
}

void emailAddresses(std::string_view text, std::vector<DetectedLink>& found) {
    // No skip position is needed here: "@" is neither a local-part nor a host character, so the
    // scans around one stop at the next.
    for (std::size_t at = text.find('@'); at != linkDetectorNpos; at = text.find('@', at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && isLocalPartCharacter(text[begin - 1]))
            --begin;
        while (begin < at && text[begin] == '.')
            ++begin;
        if (begin == at || !localPartStartsFreely(text, begin)) continue;
        std::size_t end = runEnd(text, at + 1, isHostCharacter);
        while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-'))
            --end;
        if (!isDomain(text.substr(at + 1, end - at - 1), 2)) continue;
        found.push_back({begin, end, "mailto:" + std::string(text.substr(begin, end - begin))});
    }
}

} // namespace

namespace LinkDetector {

std::vector<DetectedLink> detect(std::string_view text) {
    try {
        std::vector<DetectedLink> candidates;
        schemeLinks(text, candidates);
        webAddresses(text, candidates);
        emailAddresses(text, candidates);
        // For the same start the longer match comes first, and a full tie keeps the order of the
        // passes. The loop below depends on this, since it takes the first candidate it meets.
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const DetectedLink& a, const DetectedLink& b) {
                             return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
                         });
        std::vector<DetectedLink> links;
        std::size_t position = 0;
        for (DetectedLink& candidate : candidates) {
            if (candidate.begin < position) continue;
            position = candidate.end;
            links.push_back(std::move(candidate));
        }
        return links;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace LinkDetector

} // namespace brevant
