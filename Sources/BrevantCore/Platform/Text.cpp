/*
 * Text helpers for UTF-8 held in plain strings: conversion, character classes, trimming, grapheme
 * clusters, case, splitting, and base64, hex and SHA-256. Most code that looks at code points goes
 * through decodeUTF8, which accepts any bytes, yields U+FFFD for an invalid one and moves forward
 * by at least one byte, so loops over it end. The cluster functions first repair their input with
 * valid and then walk it with eachBoundary, which uses one ICU iterator per thread; their offsets
 * and sizes therefore refer to the repaired text. Functions returning a string_view point into
 * their argument.
 */
#include "Platform/Text.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>
#include <mutex>

namespace brevant::text {

// ---- Code points ----

char32_t decodeUTF8(std::string_view s, std::size_t& pos) {
    // The caller must ensure pos < s.size(), since the first byte is read unchecked. The cast
    // keeps bytes from 0x80 up from turning negative where char is signed.
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    // The lead byte fixes the length and its payload bits. C0 and C1 are left out because they
    // could only start overlong forms, and F5 and above would exceed U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, cp = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, cp = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, cp = b0 & 0x07, minimum = 0x10000;
    } else {
        ++pos;
        return 0xFFFD;
    }
    // Must come before the loop, which reads the continuation bytes without a bounds check. Only
    // the lead byte is consumed, so the bytes after it are examined again on their own.
    if (pos + length > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    for (int i = 1; i < length; ++i) {
        unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC,
        // the euro sign.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Well-formed bits can still be invalid: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate D800, and F4 90 80 80 is 0x110000.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++pos;
        return 0xFFFD;
    }
    pos += length;
    return cp;
}

void appendUTF8(std::string& out, char32_t cp) {
    // Replacing surrogates and values past U+10FFFF keeps the output valid UTF-8 whatever is
    // passed in; fromUTF16 relies on this for unpaired surrogates.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        // U+1F600 becomes F0 9F 98 80: 0, then 0x1F, 0x18 and 0 as the six-bit groups.
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {
// Length of the valid sequence at pos, or 0.
std::size_t validSequence(std::string_view s, std::size_t pos) {
    std::size_t next = pos;
    char32_t cp = decodeUTF8(s, next);
    if (cp == 0xFFFD && next == pos + 1) {
        // A literal U+FFFD is three bytes; a one-byte advance means invalid.
        return 0;
    }
    return next - pos;
}
} // namespace

bool isValidUTF8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = validSequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Each invalid byte becomes its own U+FFFD, so the cut-off sequence E2 82 gives two of them. Since
// each takes three bytes, the result can outgrow the reserved size.
std::string lossyUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        std::size_t n = validSequence(bytes, i);
        if (n == 0) {
            appendUTF8(out, 0xFFFD);
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Latin-1 byte values equal their code points, so E9 becomes C3 A9. Bytes 80 to 9F become the
    // control characters U+0080 to U+009F.
    for (unsigned char c : bytes) appendUTF8(out, c);
    return out;
}

std::u16string toUTF16(std::string_view s) {
    std::u16string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = decodeUTF8(s, i);
        if (cp >= 0x10000) {
            // Splits the 20 bits left after subtracting 0x10000. U+1F600 leaves 0xF600: the top
            // ten bits 0x3D give D83D and the low ten 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

std::string fromUTF16(std::u16string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // Joins a high surrogate only with a low one right after it. An unpaired surrogate falls
        // through and is written as U+FFFD by appendUTF8.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        appendUTF8(out, c);
    }
    return out;
}

std::vector<char32_t> codePoints(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(decodeUTF8(s, i));
    return out;
}

// ---- Character classes ----

bool isWhitespaceOrNewline(char32_t cp) {
    // Tab, the line controls and U+0085 have category Cc, so the separator mask below would miss
    // them. The mask covers spaces such as U+00A0, but not U+200B, which is a format character.
    if (cp == 0x09 || (cp >= 0x0A && cp <= 0x0D) || cp == 0x85) return true;
    auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
    return (mask & (U_GC_ZS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK)) != 0;
}

bool isWhitespace(char32_t cp) {
    return cp == 0x09 || u_charType(static_cast<UChar32>(cp)) == U_SPACE_SEPARATOR;
}

bool isLineBreak(char32_t cp) {
    return (cp >= 0x0A && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Includes format characters, so besides tab and line feed also the zero width joiner U+200D found
// inside many emoji; containsControl is true for such text.
bool isControl(char32_t cp) {
    auto type = u_charType(static_cast<UChar32>(cp));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isLetter(char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)); }
// Covers decimal digits of every script, not just 0 to 9, but not superscripts such as U+00B2,
// whose category differs.
bool isDigit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }
bool isAlphanumeric(char32_t cp) { return isLetter(cp) || isDigit(cp); }

bool containsLineBreak(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (isLineBreak(decodeUTF8(s, i))) return true;
    return false;
}

bool containsControl(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (isControl(decodeUTF8(s, i))) return true;
    return false;
}

bool isASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// ---- Trimming ----

namespace {
// Drops code points satisfying pred from both ends and returns a view into s. The back loop stops
// at begin, so text made up entirely of such code points gives an empty view.
template <class Pred> std::string_view trimBy(std::string_view s, Pred pred) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!pred(decodeUTF8(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        // Decodes from the candidate start to check that the sequence ends exactly at end. For C3
        // A9 80 the step back reaches C3, but decoding stops after two bytes, so the stray 80 is
        // judged alone as U+FFFD.
        std::size_t probe = start;
        char32_t cp = decodeUTF8(s, probe);
        if (probe != end) { // not a whole sequence: treat the last byte alone
            start = end - 1;
            probe = start;
            cp = decodeUTF8(s, probe);
        }
        if (!pred(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}
} // namespace

// The view shares the argument's storage and must not outlive it; trimmed returns a copy.
std::string_view trimmedView(std::string_view s) { return trimBy(s, isWhitespaceOrNewline); }
std::string trimmed(std::string_view s) { return std::string(trimmedView(s)); }
std::string trimmedWhitespace(std::string_view s) { return std::string(trimBy(s, isWhitespace)); }
bool isBlank(std::string_view s) { return trimmedView(s).empty(); }

// ---- Grapheme clusters ----

namespace {
// Character break iterators are expensive to make; keep one per thread.
icu::BreakIterator* characterIterator() {
    // Shared by all cluster functions on this thread, so a callback given to eachBoundary must not
    // call one of them: that would point the iterator at another text mid-walk.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        return std::unique_ptr<icu::BreakIterator>(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }();
    return iterator.get();
}

// Calls f(boundary) for each cluster boundary after 0, as UTF-8 offsets, until f returns false.
// Input is made valid first, so offsets refer to the valid text returned.
template <class F> void eachBoundary(std::string_view s, F f) {
    UErrorCode status = U_ZERO_ERROR;
    // With a UTF-8 UText, ICU reports boundaries as byte offsets, so no UTF-16 copy or mapping is
    // needed.
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    if (U_FAILURE(status)) return;
    auto* it = characterIterator();
    // Replaces whatever text an earlier call left in the iterator, so no state carries over
    // between calls.
    it->setText(ut, status);
    if (U_SUCCESS(status)) {
        for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next())
            if (!f(static_cast<std::size_t>(b))) break;
    }
    utext_close(ut);
}

std::string valid(std::string_view s) { return isValidUTF8(s) ? std::string(s) : lossyUTF8(s); }
} // namespace

std::size_t characterCount(std::string_view input) {
    std::string s = valid(input);
    if (isASCII(s)) {
        // CR LF is one cluster; everything else in ASCII is one each.
        std::size_t n = s.size();
        // For "a\r\nb" the four bytes count as three characters. The condition i + 1 < size also
        // holds off wraparound on an empty string.
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == '\r' && s[i + 1] == '\n') --n;
        return n;
    }
    std::size_t count = 0;
    eachBoundary(s, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::vector<std::size_t> characterBoundaries(std::string_view input) {
    std::string s = valid(input);
    // The result starts with 0 and ends with the size, so it has one entry more than there are
    // clusters; empty text gives just {0}. Offsets index the repaired text: "a" followed by the
    // byte FF gives {0, 1, 4}.
    std::vector<std::size_t> out{0};
    eachBoundary(s, [&](std::size_t b) {
        out.push_back(b);
        return true;
    });
    // Closes the list when the walk reported nothing, so that non-empty text still counts as at
    // least one cluster.
    if (out.back() != s.size()) out.push_back(s.size());
    return out;
}

std::string prefixCharacters(std::string_view input, std::size_t n) {
    std::string s = valid(input);
    // Needed before the walk: the counter starts at 1 on the first boundary, would never equal 0,
    // and the whole text would be returned.
    if (n == 0) return {};
    if (s.size() <= n) return s; // every cluster is at least one byte
    // Stays at the full size when there are fewer than n clusters, even if there are more than n
    // bytes.
    std::size_t cut = s.size();
    std::size_t count = 0;
    eachBoundary(s, [&](std::size_t b) {
        if (++count == n) {
            cut = b;
            return false;
        }
        return true;
    });
    return s.substr(0, cut);
}

std::string suffixCharacters(std::string_view input, std::size_t n) {
    std::string s = valid(input);
    auto bounds = characterBoundaries(s);
    std::size_t clusters = bounds.size() - 1;
    if (n >= clusters) return s;
    // For "abc" and n = 1, bounds is {0, 1, 2, 3} and clusters is 3, so the cut is at bounds[2]
    // and leaves "c". With n = 0 it is at the end and leaves nothing.
    return s.substr(bounds[clusters - n]);
}

std::string prefixBytes(std::string_view input, std::size_t maxBytes) {
    std::string s = valid(input);
    if (s.size() <= maxBytes) return s;
    std::size_t cut = 0;
    eachBoundary(s, [&](std::size_t b) {
        // The last boundary within the limit wins, so a cluster is never split: "aé" limited to 2
        // bytes gives "a". If the first cluster is already too long, the result is empty.
        if (b > maxBytes) return false;
        cut = b;
        return true;
    });
    return s.substr(0, cut);
}

std::vector<std::string> characters(std::string_view input) {
    std::string s = valid(input);
    std::vector<std::string> out;
    std::size_t last = 0;
    eachBoundary(s, [&](std::size_t b) {
        out.push_back(s.substr(last, b - last));
        last = b;
        return true;
    });
    return out;
}

// ---- Case ----

std::string lowercased(std::string_view s) {
    if (isASCII(s)) return asciiLowercased(s);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    // The root locale keeps the result independent of the system's language, for example of the
    // Turkish rules for dotted and dotless i.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// The result may differ in length from the input: "ß" becomes "SS".
std::string uppercased(std::string_view s) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string asciiLowercased(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    // Folding ASCII letters never changes the byte length, so unequal sizes settle it. Other
    // letters are compared byte for byte, so "É" and "é" differ.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// ---- Pieces ----

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::vector<std::string> split(std::string_view s, std::string_view separator) {
    std::vector<std::string> out;
    // An empty separator would be found at every start without moving it, and the loop would not
    // end. The text is returned whole instead.
    if (separator.empty()) {
        out.emplace_back(s);
        return out;
    }
    std::size_t start = 0;
    while (true) {
        auto at = s.find(separator, start);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        // Empty parts are kept: "a,,b" split at "," gives "a", "" and "b", and empty text gives
        // one empty part. splitNonEmpty removes them.
        out.emplace_back(s.substr(start, at - start));
        start = at + separator.size();
    }
}

std::vector<std::string> splitNonEmpty(std::string_view s, std::string_view separator) {
    auto parts = split(s, separator);
    std::erase_if(parts, [](const std::string& p) { return p.empty(); });
    return parts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

std::string replacingAll(std::string_view s, std::string_view from, std::string_view to) {
    // An empty `from` would match at start forever without advancing.
    if (from.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    while (true) {
        auto at = s.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(s.substr(start, at - start));
        out.append(to);
        // Continues after the matched source text, so inserted text is not searched again:
        // replacing "aa" with "a" in "aaa" gives "aa".
        start = at + from.size();
    }
    out.append(s.substr(start));
    return out;
}

std::vector<std::string> lines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        char32_t cp = decodeUTF8(s, next);
        if (isLineBreak(cp)) {
            out.emplace_back(s.substr(start, i - start));
            // Takes CR LF as a single break; otherwise it would produce an extra empty line.
            if (cp == '\r' && next < s.size() && s[next] == '\n') ++next;
            start = next;
        }
        i = next;
    }
    // Whatever follows the last break is a line too, even when empty: "a\r\nb\n" gives "a", "b"
    // and "", and empty text gives one empty line.
    out.emplace_back(s.substr(start));
    return out;
}

// ---- Encodings ----

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decodes a run of alphabet characters (no padding) of valid length.
bool decodeQuads(std::string_view digits, std::string& out) {
    // One leftover digit carries only six bits, too few for a byte. Callers must already have
    // removed characters for which base64DigitValue is negative, since the loop does not check.
    if (digits.size() % 4 == 1) return false;
    out.reserve(digits.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : digits) {
        acc = (acc << 6) | static_cast<std::uint32_t>(base64DigitValue(c));
        bits += 6;
        // Emits a byte once eight bits are waiting and keeps the rest in acc. "TWE" holds 18 bits:
        // two bytes, "Ma", and two leftover bits that are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}
} // namespace

std::string base64Encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for shorter input. It leaves
    // zero, one or two bytes for the branches below.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                          (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // One remaining byte fills two digits and two bytes fill three; padding completes the group,
    // so "M" gives "TQ==" and "Ma" gives "TWE=".
    if (i + 1 == bytes.size()) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (i + 2 == bytes.size()) {
        std::uint32_t v =
            (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Accepts only whole groups of four, with no whitespace. `out` is cleared first and is empty
// whenever this returns false; empty text succeeds with empty output.
bool base64DecodeStrict(std::string_view text, std::string& out) {
    out.clear();
    if (text.size() % 4 != 0) return false;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    std::string_view digits = text.substr(0, text.size() - padding);
    for (unsigned char c : digits)
        if (base64DigitValue(c) < 0) return false;
    if (!decodeQuads(digits, out)) {
        out.clear();
        return false;
    }
    return true;
}

std::string base64DecodeLenient(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '=') break; // padding ends the data
        // Line breaks and other characters outside the alphabet are skipped.
        if (base64DigitValue(c) >= 0) digits.push_back(static_cast<char>(c));
    }
    std::string out;
    // An empty result can mean either no data or a digit count that cannot be decoded; callers
    // cannot tell the two apart.
    if (!decodeQuads(digits, out)) return {};
    return out;
}

std::string hexEncode(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so that c >> 4 stays within 0 to 15 as an index; the byte AF gives "af".
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string sha256(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    // Returns the raw digest, not hex. Passing the length keeps zero bytes inside it; hexEncode
    // makes it readable.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

} // namespace brevant::text
