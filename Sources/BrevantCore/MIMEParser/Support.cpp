/*
 * Stateless helpers for scanning text, picking URLs apart and decoding percent and base64 escapes.
 * The scanning functions take byte offsets into a UTF-8 view and classify non-ASCII characters
 * through ICU, with ASCII settled first by plain comparisons. The URL code peels delimiters off a
 * shrinking view and checks each piece against its permitted characters, so one bad piece makes
 * the whole result empty. Both base64 functions share one walker and differ only in what they do
 * with each emitted byte.
 */
#include "MIMEParser/Internal.h"

#include "Platform/Text.h"

#include <unicode/uchar.h>

#include <cstring>

namespace brevant::mime_detail {

bool isPatternSpace(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// Beyond ASCII, a word character is anything alphabetic, a mark, a decimal digit or connector
// punctuation. The zero-width non-joiner and joiner are accepted by hand because their category,
// format, is not in the mask.
bool isPatternWordChar(char32_t cp) {
    if (cp < 0x80)
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_';
    if (cp == 0x200C || cp == 0x200D) return true;
    auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    auto mask = U_GET_GC_MASK(c);
    return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// Tells whether a word that ended just before `pos` is really finished there. End of text counts
// as a boundary.
bool boundaryAfterWord(std::string_view s, std::size_t pos) {
    if (pos >= s.size()) return true;
    std::size_t next = pos;
    char32_t cp = text::decodeUTF8(s, next);
    if (cp < 0x80) return !isPatternWordChar(cp);
    auto c = static_cast<UChar32>(cp);
    // A combining mark or format character attaches to the character before it, so the word is not
    // over yet. This covers format characters that isPatternWordChar alone would not count.
    if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || u_charType(c) == U_FORMAT_CHAR) return false;
    return !isPatternWordChar(cp);
}

// On success `length` holds the byte width of the space, for example 2 for U+00A0, so callers can
// step over it whole. When `pos` is at or past the end, `length` is left untouched.
bool spaceAt(std::string_view s, std::size_t pos, std::size_t& length) {
    if (pos >= s.size()) return false;
    auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
        length = 1;
        return b == ' ' || (b >= 0x09 && b <= 0x0D);
    }
    std::size_t next = pos;
    char32_t cp = text::decodeUTF8(s, next);
    length = next - pos;
    return isPatternSpace(cp);
}

std::size_t skipSpaces(std::string_view s, std::size_t pos) {
    std::size_t length = 0;
    while (spaceAt(s, pos, length))
        pos += length;
    return pos;
}

// Only `s` is lowercased, so `word` must already be lowercase or it cannot match.
bool matchesAt(std::string_view s, std::size_t pos, std::string_view word) {
    // Testing `pos` first keeps the unsigned subtraction from wrapping around.
    if (pos > s.size() || s.size() - pos < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (asciiLower(s[pos + i]) != word[i]) return false;
    return true;
}

std::size_t findIgnoringCase(std::string_view s, std::string_view word, std::size_t from) {
    // An empty word matches at `from` itself, whereas findBytes reports an empty needle as not
    // found.
    if (word.empty()) return from <= s.size() ? from : std::string_view::npos;
    // Without this check the subtraction for `last` would wrap and the loop would read past the
    // end.
    if (s.size() < word.size()) return std::string_view::npos;
    const char first = word[0];
    const std::size_t last = s.size() - word.size();
    for (std::size_t i = from; i <= last; ++i)
        if (asciiLower(s[i]) == first && matchesAt(s, i, word)) return i;
    return std::string_view::npos;
}

std::size_t findBytes(std::string_view data, std::string_view needle, std::size_t from) {
    // memmem is linear for every needle (two-way search), whatever the boundary looks like.
    if (from > data.size() || needle.empty()) return std::string_view::npos;
    const void* hit = memmem(data.data() + from, data.size() - from, needle.data(), needle.size());
    // The search starts at `from`, but the returned offset counts from the start of `data`.
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data())
               : std::string_view::npos;
}

// The result is a view into the same storage as `s`, so it must not outlive that storage.
std::string_view trimChars(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.front()) != std::string_view::npos)
        s.remove_prefix(1);
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos)
        s.remove_suffix(1);
    return s;
}

namespace {
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigitChar(char c) {
    return c >= '0' && c <= '9';
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigitChar(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    // strchr also finds the terminating NUL of its string, so a zero byte has to be excluded
    // first.
    return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// Every character is in `extra`, unreserved, a sub-delimiter or part of a well-formed escape.
bool validComponent(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must exist: in "%4", i + 2 equals the size and the component is
            // rejected.
            if (i + 2 >= s.size() || text::hexDigitValue(s[i + 1]) < 0 || text::hexDigitValue(s[i + 2]) < 0)
                return false;
            i += 2;
            continue;
        }
        if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
        return false;
    }
    return true;
}
} // namespace

// Turns "%41" into 4 * 16 + 1 = 65, "A"; a malformed escape fails the whole call. Other
// characters, "+" included, are copied as they are. Unless `allowBytes` is set, the decoded bytes
// must also form valid UTF-8.
std::optional<std::string> percentDecoded(std::string_view s, bool allowBytes) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        if (i + 2 >= s.size() || text::hexDigitValue(s[i + 1]) < 0 || text::hexDigitValue(s[i + 2]) < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(text::hexDigitValue(s[i + 1]) * 16 + text::hexDigitValue(s[i + 2])));
        i += 2;
    }
    if (!allowBytes && !text::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Splits without decoding: components keep their percent escapes, and only the scheme is
// lowercased. Order matters, since each step removes its part from `rest` and what remains at the
// end is the path.
std::optional<URLParts> parseURL(std::string_view text) {
    URLParts parts;
    std::string_view rest = text;
    // Scheme: a letter followed by letters, digits, "+", "-" or "." and a colon.
    if (!rest.empty() && isAlpha(rest[0])) {
        std::size_t i = 1;
        while (i < rest.size() && (isAlpha(rest[i]) || isDigitChar(rest[i]) || rest[i] == '+' ||
                                   rest[i] == '-' || rest[i] == '.'))
            ++i;
        if (i < rest.size() && rest[i] == ':') {
            parts.scheme = text::asciiLowercased(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
    }
    // The fragment goes before the query because a "?" after "#" belongs to the fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        if (!validComponent(*parts.fragment, ":@/?")) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        if (!validComponent(*parts.query, ":@/?")) return std::nullopt;
        rest = rest.substr(0, question);
    }
    if (rest.substr(0, 2) == "//") {
        parts.hasAuthority = true;
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        // The slash stays in `rest`, so "//host/a" yields the path "/a", and "//host" an empty
        // one.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        // Splitting at the last "@" leaves any earlier one in the user info, where validComponent
        // rejects it.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userInfo = authority.substr(0, at);
            if (!validComponent(userInfo, ":")) return std::nullopt;
            std::size_t colon = userInfo.find(':');
            // Text after the first colon is validated but not stored. With no colon, the whole
            // user info is the user.
            parts.user = std::string(userInfo.substr(0, colon));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        // A bracketed host contains colons itself, so the port is looked for only after "]".
        // "[::1]:80" gives host "[::1]", brackets kept, and port "80".
        if (!authority.empty() && authority[0] == '[') {
            std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            for (char c : host.substr(1, host.size() - 2))
                if (!(text::hexDigitValue(c) >= 0 || c == ':' || c == '.')) return std::nullopt;
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                parts.port = std::string(after.substr(1));
            }
        } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            parts.port = std::string(authority.substr(colon + 1));
        }
        if (parts.port)
            for (char c : *parts.port)
                if (!isDigitChar(c)) return std::nullopt;
        // No extra characters are allowed here, so "a:b:80" fails: the last colon splits off the
        // port and "a:b" still holds one.
        if (host.empty() || host[0] != '[')
            if (!validComponent(host, "")) return std::nullopt;
        parts.host = std::string(host);
    }
    if (!validComponent(rest, ":@/")) return std::nullopt;
    // A relative reference's first segment holds no colon (it would read as a scheme).
    if (parts.scheme.empty() && !parts.hasAuthority) {
        std::string_view first = rest.substr(0, rest.find('/'));
        if (first.find(':') != std::string_view::npos) return std::nullopt;
    }
    parts.path = std::string(rest);
    return parts;
}

namespace {
// Calls emit(byte) for every decoded byte.
template <class Emit> void walkBase64(std::string_view text, Emit emit) {
    std::uint32_t acc = 0;
    int count = 0; // digits in the current group
    // For "TWE=" the three digits 19, 22 and 4 make 79236; shifting by 10 gives 77 and by 2 gives
    // 97 in the low byte, "Ma". The leftover low bits are dropped.
    auto flush = [&] {
        // A group of 2 or 3 digits still holds 1 or 2 whole bytes; a single digit holds none.
        if (count == 2) emit(static_cast<char>((acc >> 4) & 0xFF));
        if (count == 3) {
            emit(static_cast<char>((acc >> 10) & 0xFF));
            emit(static_cast<char>((acc >> 2) & 0xFF));
        }
        acc = 0;
        count = 0;
    };
    for (unsigned char c : text) {
        if (c == '=') {
            // Padding ends the group but not the walk, so base64 joined on after it decodes from a
            // fresh group. A second "=" finds the count at zero and emits nothing.
            flush();
            continue;
        }
        int v = brevant::text::base64DigitValue(c);
        // Characters without a digit value are skipped and leave the current group intact.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            emit(static_cast<char>((acc >> 16) & 0xFF));
            emit(static_cast<char>((acc >> 8) & 0xFF));
            emit(static_cast<char>(acc & 0xFF));
            acc = 0;
            count = 0;
        }
    }
    // Handles input whose last group is short and has no padding.
    flush();
}
} // namespace

std::string base64Body(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    walkBase64(text, [&](char c) { out.push_back(c); });
    return out;
}

// Runs the same walk as base64Body, so the count equals that function's output size without
// building the string.
std::size_t base64BodyLength(std::string_view text) {
    std::size_t n = 0;
    walkBase64(text, [&](char) { ++n; });
    return n;
}

} // namespace brevant::mime_detail
