#pragma once

// Small helpers shared by the message parser's files. Not part of the public interface.

#include "MIMEParser.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::mime_detail {

// White space as the regular-expression class \s understands it (Unicode White_Space).
bool isPatternSpace(char32_t cp);
// A character of the regular-expression class \w.
bool isPatternWordChar(char32_t cp);
// True when a word boundary (\b) lies at byte `pos` of `s`, given that the character before `pos`
// is a word character: the text ends there, or the next character is no word character
// (combining marks and format characters never make a boundary).
bool boundaryAfterWord(std::string_view s, std::size_t pos);
// True when the character at `pos` is \s; `length` receives its byte length.
bool spaceAt(std::string_view s, std::size_t pos, std::size_t& length);
// Skips \s characters starting at `pos` and returns the first position that is not one.
std::size_t skipSpaces(std::string_view s, std::size_t pos);

inline char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// `word` (lower-case ASCII) occurs at `pos`, compared without regard to ASCII case.
bool matchesAt(std::string_view s, std::size_t pos, std::string_view word);
// The first occurrence of `word` (lower-case ASCII) at or after `from`, without regard to ASCII case.
std::size_t findIgnoringCase(std::string_view s, std::string_view word, std::size_t from = 0);
// The first occurrence of `needle` at or after byte `from` (npos when none or the needle is empty).
std::size_t findBytes(std::string_view data, std::string_view needle, std::size_t from = 0);
// Trims the given ASCII characters from both ends.
std::string_view trimChars(std::string_view s, std::string_view chars);

// decodeText, told whether the bytes were cut short (the message was cut at the import limit
// and this text runs to its end): an incomplete character at the very end is then dropped
// before the bytes are checked against their charset.
std::string decodeText(std::string_view data, std::optional<std::string_view> charset, bool cutShort);
// The bytes in their charset, or absent when they are not valid in it (no fallback).
std::optional<std::string> decodeStrictly(std::string_view data, std::optional<std::string_view> charset);
// Whether the charset's bytes depend on shift or escape sequences before them (ISO-2022-*,
// UTF-7, HZ …), so that two texts in it cannot be read as one by joining their bytes.
bool isStatefulCharset(std::optional<std::string_view> charset);

// Decodes %XX escapes. Absent when an escape is malformed or the result is not valid UTF-8
// (unless `allowBytes`).
std::optional<std::string> percentDecoded(std::string_view s, bool allowBytes = false);

// An address split into its RFC 3986 components. Only well-formed addresses parse: every
// character must be allowed by the grammar and every "%" must start an escape.
struct URLParts {
    std::string scheme; // lower-cased; empty for a relative reference
    bool hasAuthority = false;
    std::optional<std::string> user;
    std::string host; // as written
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};
std::optional<URLParts> parseURL(std::string_view text);

// Base64 of a transfer-encoded body: every character outside the alphabet is skipped, padding
// closes a group, and a single dangling character at the end is dropped, so a cut-off body still
// gives the bytes it holds.
std::string base64Body(std::string_view text);
// The exact length base64Body would return, without decoding.
std::size_t base64BodyLength(std::string_view text);

// The body that safeHTML puts behind its policy: the sanitising passes repeated until the text no
// longer changes. The first round reads the whole body; later rounds read only near what the round
// before changed, unless `everywhere` (every round reads the whole body; the result is the same,
// tests compare the two). Absent when markup is nested deeper than the rounds allow, or when the
// later rounds would read more than `budget` bytes in all (hostile markup only).
std::optional<std::string> sanitisedBody(std::string_view html, bool everywhere, std::size_t budget);

} // namespace brevant::mime_detail

namespace brevant::MIMEParser::detail {
// The header split without copying the body: the body view points into `data`.
std::pair<Headers, std::string_view> splitView(std::string_view data);
} // namespace brevant::MIMEParser::detail
