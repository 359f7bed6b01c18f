#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Text helpers over UTF-8 strings. "Characters" are extended grapheme clusters;
// every cut keeps whole clusters and never yields invalid UTF-8.
namespace brevant::text {

// ---- Code points ----

// Decodes one code point at `pos` and advances it; an invalid or truncated
// sequence yields U+FFFD and advances by one byte.
char32_t decodeUTF8(std::string_view s, std::size_t& pos);
void appendUTF8(std::string& out, char32_t cp);
bool isValidUTF8(std::string_view s);
// Invalid sequences become U+FFFD (one per bad byte).
std::string lossyUTF8(std::string_view bytes);
// ISO-8859-1 bytes as UTF-8.
std::string latin1ToUTF8(std::string_view bytes);
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);
std::vector<char32_t> codePoints(std::string_view s);

// ---- Character classes ----

// Unicode general category Z, tab, U+000A...U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t cp);
// Tab and category Zs ("white space alone").
bool isWhitespace(char32_t cp);
// U+000A...U+000D, U+0085, U+2028, U+2029.
bool isLineBreak(char32_t cp);
// General categories Cc and Cf.
bool isControl(char32_t cp);
bool isLetter(char32_t cp);
bool isDigit(char32_t cp); // Unicode Nd
bool isAlphanumeric(char32_t cp);

bool containsLineBreak(std::string_view s);
bool containsControl(std::string_view s);
bool isASCII(std::string_view s);

// ---- Trimming ----

// Removes white space and line breaks at both ends.
std::string trimmed(std::string_view s);
std::string_view trimmedView(std::string_view s);
// Removes white space alone (tab and Zs) at both ends.
std::string trimmedWhitespace(std::string_view s);
// True when the text is empty after trimming white space and line breaks.
bool isBlank(std::string_view s);

// ---- Lengths and cuts ----

// Number of extended grapheme clusters.
std::size_t characterCount(std::string_view s);
// The first `n` clusters.
std::string prefixCharacters(std::string_view s, std::size_t n);
// The last `n` clusters.
std::string suffixCharacters(std::string_view s, std::size_t n);
// The longest prefix of whole clusters that fits in `maxBytes` UTF-8 bytes.
std::string prefixBytes(std::string_view s, std::size_t maxBytes);
// Byte offsets of every grapheme-cluster boundary, from 0 to s.size().
std::vector<std::size_t> characterBoundaries(std::string_view s);
// Splits a text into its grapheme clusters.
std::vector<std::string> characters(std::string_view s);

// ---- Case ----

// Full Unicode case mapping (root locale).
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// ASCII-only lower case (protocol tokens, header names).
std::string asciiLowercased(std::string_view s);
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b);

// ---- Pieces ----

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
// Splits at every occurrence of `separator`, keeping empty pieces.
std::vector<std::string> split(std::string_view s, std::string_view separator);
// Splits at every occurrence of `separator`, dropping empty pieces.
std::vector<std::string> splitNonEmpty(std::string_view s, std::string_view separator);
std::string join(const std::vector<std::string>& parts, std::string_view separator);
std::string replacingAll(std::string_view s, std::string_view from, std::string_view to);
// Splits at line breaks (CRLF counts as one).
std::vector<std::string> lines(std::string_view s);

// ---- Encodings ----

// Standard base64 (RFC 4648, "=" padding, no line breaks).
std::string base64Encode(std::string_view bytes);
// Strict: only the alphabet with correct padding; absent on anything else.
bool base64DecodeStrict(std::string_view text, std::string& out);
// Lenient: skips every character outside the alphabet; empty on failure.
std::string base64DecodeLenient(std::string_view text);
std::string hexEncode(std::string_view bytes);
// The value of a hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// The value of a character of the standard base64 alphabet; -1 for any other.
constexpr int base64DigitValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
// SHA-256 digest (32 raw bytes).
std::string sha256(std::string_view bytes);

} // namespace brevant::text
