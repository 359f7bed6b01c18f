// HTML to text and text cleaning.
//
// Each pass is a single left-to-right scan that behaves like the regular expression named in its
// comment (leftmost match, every match replaced, no overlap), written out by hand so that hostile
// mail (megabytes of unclosed tags, comments or quotes) is handled in linear time.

#include "MIMEParser.h"
#include "MIMEParser/Entities.h"
#include "MIMEParser/Internal.h"

#include "Platform/Text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace brevant::MIMEParser {

using namespace mime_detail;

namespace {

constexpr std::size_t htmlNpos = std::string_view::npos;

// The first occurrence of one byte at or after a position, for queries whose positions never
// decrease: each byte of the text is looked at once over all queries.
class NextByte {
public:
    NextByte(std::string_view s, char c) : s_(s), c_(c) {}
    std::size_t at(std::size_t from) {
        if (valid_ && from >= from_ && (found_ == htmlNpos || from <= found_)) return found_;
        from_ = from;
        found_ = from < s_.size() ? s_.find(c_, from) : htmlNpos;
        valid_ = true;
        return found_;
    }

private:
    std::string_view s_;
    char c_;
    bool valid_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = htmlNpos;
};

// Start positions of every closing tag "</name>" (or "</name\s*>" with `allowSpace`) for each of
// the names, ASCII case ignored; each list is sorted.
std::vector<std::vector<std::uint32_t>>
closingTags(std::string_view s, const std::vector<std::string_view>& names, bool allowSpace) {
    std::vector<std::vector<std::uint32_t>> out(names.size());
    for (std::size_t i = s.find("</"); i != htmlNpos; i = s.find("</", i + 1)) {
        for (std::size_t n = 0; n < names.size(); ++n) {
            std::size_t end = i + 2 + names[n].size();
            if (!matchesAt(s, i + 2, names[n])) continue;
            if (allowSpace) end = skipSpaces(s, end);
            if (end < s.size() && s[end] == '>') out[n].push_back(static_cast<std::uint32_t>(i));
        }
    }
    return out;
}

// The end of the closing tag that starts at `start`.
std::size_t closingEnd(std::string_view s, std::size_t start, std::size_t nameLength) {
    std::size_t end = skipSpaces(s, start + 2 + nameLength);
    return end + 1;
}

std::size_t firstAtOrAfter(const std::vector<std::uint32_t>& list, std::size_t position) {
    auto it = std::lower_bound(list.begin(), list.end(), position, [](std::uint32_t a, std::size_t b) {
        return static_cast<std::size_t>(a) < b;
    });
    return it == list.end() ? htmlNpos : *it;
}

// The name of `names` that starts at `pos` and ends at a word boundary, in list order.
std::optional<std::size_t> tagNameAt(std::string_view s, std::size_t pos,
                                     const std::vector<std::string_view>& names) {
    for (std::size_t n = 0; n < names.size(); ++n)
        if (matchesAt(s, pos, names[n]) && boundaryAfterWord(s, pos + names[n].size())) return n;
    return std::nullopt;
}

// "(?s)<!--.*?-->" removed.
std::string removeComments(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::size_t i = s.find("<!--");
    while (i != htmlNpos) {
        std::size_t close = s.find("-->", i + 4);
        if (close == htmlNpos) break; // no later comment can close either
        out.append(s.substr(copied, i - copied));
        copied = close + 3;
        i = s.find("<!--", copied);
    }
    out.append(s.substr(copied));
    return out;
}

// "(?is)<(names)\b[^>]*>.*?</\1>" removed (closing tags without inner white space).
std::string removeElementsAfterTag(std::string_view s, const std::vector<std::string_view>& names) {
    auto closings = closingTags(s, names, false);
    NextByte nextGT(s, '>');
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find('<'); i != htmlNpos; i = s.find('<', i + 1)) {
        auto n = tagNameAt(s, i + 1, names);
        if (!n) continue;
        std::size_t gt = nextGT.at(i + 1 + names[*n].size());
        if (gt == htmlNpos) break; // no tag can end any more
        std::size_t close = firstAtOrAfter(closings[*n], gt + 1);
        if (close == htmlNpos) continue;
        out.append(s.substr(copied, i - copied));
        copied = close + 3 + names[*n].size();
        i = copied - 1;
    }
    out.append(s.substr(copied));
    return out;
}

// Hidden blocks:
// (?is)<(div|span|p|td|table)\b[^>]*style\s*=\s*["'][^"']*(?:display\s*:\s*none|mso-hide\s*:\s*all)[^"']*["'][^>]*>.*?</\1\s*>
// For one opening tag, "[^>]*" may try every "style" before the tag's first ">"; the greedy
// quantifier prefers the last one whose closing tag exists. The quoted style values of successive
// candidates never overlap, so the candidates' tag ends grow with their positions.
bool hidingValue(std::string_view value) {
    auto keyword = [&](std::string_view word, std::string_view after) {
        for (std::size_t k = findIgnoringCase(value, word); k != htmlNpos;
             k = findIgnoringCase(value, word, k + 1)) {
            std::size_t p = skipSpaces(value, k + word.size());
            if (p >= value.size() || value[p] != ':') continue;
            p = skipSpaces(value, p + 1);
            if (matchesAt(value, p, after)) return true;
        }
        return false;
    };
    return keyword("display", "none") || keyword("mso-hide", "all");
}

std::string removeHiddenBlocks(std::string_view s) {
    static const std::vector<std::string_view> names = {"div", "span", "p", "td", "table"};
    auto closings = closingTags(s, names, true);
    NextByte nextGT(s, '>');

    struct Candidate {
        std::size_t style;  // where "style" starts
        std::size_t tagEnd; // just after the ">" that ends the opening tag
    };
    NextByte nextTagEnd(s, '>');
    std::size_t segmentGT = htmlNpos; // the ">" that the cached candidates belong to
    std::vector<Candidate> candidates;
    auto evaluate = [&](std::size_t from, std::size_t gt) {
        candidates.clear();
        segmentGT = gt;
        std::string_view segment = s.substr(0, gt);
        for (std::size_t k = findIgnoringCase(segment, "style", from); k != htmlNpos;
             k = findIgnoringCase(segment, "style", k + 1)) {
            std::size_t p = skipSpaces(s, k + 5);
            if (p >= s.size() || s[p] != '=') continue;
            p = skipSpaces(s, p + 1);
            if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) continue;
            std::size_t close = s.find_first_of("\"'", p + 1);
            if (close == htmlNpos) continue;
            if (!hidingValue(s.substr(p + 1, close - p - 1))) continue;
            std::size_t end = nextTagEnd.at(close + 1);
            if (end == htmlNpos) continue;
            candidates.push_back({k, end + 1});
        }
    };

    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find('<'); i != htmlNpos; i = s.find('<', i + 1)) {
        auto n = tagNameAt(s, i + 1, names);
        if (!n) continue;
        std::size_t nameEnd = i + 1 + names[*n].size();
        std::size_t gt = nextGT.at(nameEnd);
        if (gt == htmlNpos) break;
        if (gt != segmentGT) evaluate(nameEnd, gt);
        // Candidates at or after the name's end.
        auto first = std::lower_bound(candidates.begin(), candidates.end(), nameEnd,
                                      [](const Candidate& c, std::size_t v) { return c.style < v; });
        if (first == candidates.end() || closings[*n].empty()) continue;
        std::size_t lastClosing = closings[*n].back();
        // The last candidate whose tag ends no later than the last closing tag.
        auto upper = std::upper_bound(first, candidates.end(), lastClosing,
                                      [](std::size_t v, const Candidate& c) { return v < c.tagEnd; });
        if (upper == first) continue;
        const Candidate& chosen = *(upper - 1);
        std::size_t close = firstAtOrAfter(closings[*n], chosen.tagEnd);
        if (close == htmlNpos) continue;
        out.append(s.substr(copied, i - copied));
        copied = closingEnd(s, close, names[*n].size());
        i = copied - 1;
    }
    out.append(s.substr(copied));
    return out;
}

// "(?i)<(?:br\s*/?|/p|/div|/tr|/li|/h[1-6])\s*>" replaced by a line break.
std::string breakLineEndingTags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find('<'); i != htmlNpos; i = s.find('<', i + 1)) {
        std::size_t p = htmlNpos;
        if (matchesAt(s, i + 1, "br")) {
            p = skipSpaces(s, i + 3);
            if (p < s.size() && s[p] == '/') p = skipSpaces(s, p + 1);
        } else {
            for (std::string_view tag : {"/p", "/div", "/tr", "/li"})
                if (matchesAt(s, i + 1, tag)) {
                    p = skipSpaces(s, i + 1 + tag.size());
                    break;
                }
            if (p == htmlNpos && matchesAt(s, i + 1, "/h") && i + 3 < s.size() && s[i + 3] >= '1' &&
                s[i + 3] <= '6')
                p = skipSpaces(s, i + 4);
        }
        if (p == htmlNpos || p >= s.size() || s[p] != '>') continue;
        out.append(s.substr(copied, i - copied));
        out.push_back('\n');
        copied = p + 1;
        i = p;
    }
    out.append(s.substr(copied));
    return out;
}

// "(?s)<[^>]*>" removed.
std::string stripTags(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find('<'); i != htmlNpos; i = s.find('<', copied)) {
        std::size_t gt = s.find('>', i + 1);
        if (gt == htmlNpos) break;
        out.append(s.substr(copied, i - copied));
        copied = gt + 1;
    }
    out.append(s.substr(copied));
    return out;
}

// Named character references ("&copy;", "&eacute;", every name of HTML, ";" required) become
// their text in one left-to-right pass. A no-break space becomes a plain space, and the
// zero-width (non-)joiner and the soft hyphen become nothing.
std::string decodeNamedEntities(std::string_view s) {
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find('&'); i != htmlNpos; i = s.find('&', i + 1)) {
        std::size_t p = i + 1;
        if (p >= s.size() || !isLetter(s[p])) continue;
        while (p < s.size() && p - i <= 40 && (isLetter(s[p]) || isDigit(s[p])))
            ++p;
        if (p >= s.size() || s[p] != ';') continue;
        std::string_view name = s.substr(i + 1, p - i - 1);
        std::optional<std::string_view> replacement;
        if (name == "nbsp")
            replacement = " ";
        else if (name == "zwnj" || name == "zwj" || name == "shy")
            replacement = "";
        else
            replacement = namedEntity(name);
        if (!replacement) continue;
        out.append(s.substr(copied, i - copied));
        out.append(*replacement);
        copied = p + 1;
        i = p;
    }
    out.append(s.substr(copied));
    return out;
}

// "&#(x[0-9a-fA-F]+|[0-9]+);" becomes its character. As in HTML, a reference to 0, to a surrogate
// or to a non-character becomes U+FFFD (so no NUL reaches the stored text); one beyond U+10FFFF
// stays as written.
std::string decodeNumericReferences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find("&#"); i != htmlNpos; i = s.find("&#", i + 1)) {
        std::size_t p = i + 2;
        bool hex = p < s.size() && s[p] == 'x';
        if (hex) ++p;
        std::size_t digitsStart = p;
        std::uint64_t value = 0;
        bool overflow = false;
        while (p < s.size() && (hex ? text::hexDigitValue(s[p]) >= 0 : (s[p] >= '0' && s[p] <= '9'))) {
            value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(text::hexDigitValue(s[p]));
            if (value > 0xFFFFFFFFull) overflow = true, value = 0x100000000ull;
            ++p;
        }
        if (p == digitsStart || p >= s.size() || s[p] != ';') continue;
        out.append(s.substr(copied, i - copied));
        if (overflow || value >= 0x110000)
            out.append(s.substr(i, p + 1 - i));
        else if (value == 0 || (value >= 0xD800 && value <= 0xDFFF) || (value >= 0xFDD0 && value <= 0xFDEF) ||
                 (value & 0xFFFE) == 0xFFFE)
            text::appendUTF8(out, 0xFFFD);
        else
            text::appendUTF8(out, static_cast<char32_t>(value));
        copied = p + 1;
        i = p;
    }
    out.append(s.substr(copied));
    return out;
}

// "[ \t]+" replaced by one space.
std::string collapseSpaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ' || s[i] == '\t') {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
                ++i;
            out.push_back(' ');
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

// "\n\s*\n\s*\n+" replaced by "\n\n": in a run of white space holding three or more line feeds,
// everything from the first to the last line feed becomes one blank line.
std::string collapseBlankLines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find('\n'); i != htmlNpos;) {
        std::size_t p = i;
        std::size_t lastFeed = i;
        int feeds = 0;
        std::size_t length = 0;
        while (spaceAt(s, p, length)) {
            if (s[p] == '\n') {
                ++feeds;
                lastFeed = p;
            }
            p += length;
        }
        if (feeds >= 3) {
            out.append(s.substr(copied, i - copied));
            out.append("\n\n");
            copied = lastFeed + 1;
        }
        i = s.find('\n', p);
    }
    out.append(s.substr(copied));
    return out;
}

// "[ \t]+\n" replaced by "\n".
std::string removeTrailingSpaces(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] == ' ' || s[i] == '\t') {
            std::size_t j = i;
            while (j < s.size() && (s[j] == ' ' || s[j] == '\t'))
                ++j;
            if (j < s.size() && s[j] == '\n') {
                i = j;
                continue;
            }
            out.append(s.substr(i, j - i));
            i = j;
            continue;
        }
        out.push_back(s[i++]);
    }
    return out;
}

// Long links, "https?://[^\s<>"'()\[\]]{150,}", lose their query and fragment.
std::string shortenLongLinks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = s.find("http"); i != htmlNpos; i = s.find("http", i + 1)) {
        std::size_t p = i + 4;
        if (p < s.size() && s[p] == 's') ++p;
        if (s.compare(p, 3, "://") != 0) continue;
        p += 3;
        std::size_t count = 0;
        while (p < s.size()) {
            std::size_t next = p;
            char32_t cp = text::decodeUTF8(s, next);
            if (isPatternSpace(cp) ||
                (cp < 0x80 && std::strchr("<>\"'()[]", static_cast<int>(cp)) && cp != 0))
                break;
            ++count;
            p = next;
        }
        if (count < 150) continue;
        std::string_view link = s.substr(i, p - i);
        std::size_t cut = link.find_first_of("?#");
        if (cut == htmlNpos) {
            i = p - 1;
            continue;
        }
        out.append(s.substr(copied, i - copied));
        out.append(link.substr(0, cut));
        copied = p;
        i = p - 1;
    }
    out.append(s.substr(copied));
    return out;
}

bool isInvisible(char32_t cp) {
    return (cp >= 0x200B && cp <= 0x200F) || cp == 0x034F || cp == 0x00AD || cp == 0x180E ||
           (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

} // namespace

// ---- HTML to text ----

std::string plainHTML(std::string_view html) {
    try {
        std::string s = removeComments(html);
        s = removeElementsAfterTag(s, {"script", "style", "head", "title"});
        s = removeHiddenBlocks(s);
        s = breakLineEndingTags(s);
        s = stripTags(s);
        s = decodeNamedEntities(s);
        s = decodeNumericReferences(s);
        s = collapseSpaces(s);
        return collapseBlankLines(s);
    } catch (const std::exception&) {
        // Never fail: the bare text between the tags.
        return stripTags(html);
    }
}

// ---- Text cleaning ----

std::string cleanText(std::string_view input) {
    std::string s;
    s.reserve(input.size());
    for (std::size_t i = 0; i < input.size();) {
        char32_t cp = text::decodeUTF8(input, i);
        if (isInvisible(cp)) continue;
        if (cp == 0xA0) cp = ' ';
        text::appendUTF8(s, cp);
    }
    s = shortenLongLinks(s);
    s = removeTrailingSpaces(s);
    return collapseBlankLines(s);
}

} // namespace brevant::MIMEParser
