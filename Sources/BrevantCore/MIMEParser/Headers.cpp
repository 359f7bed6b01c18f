// Header fields and transfer decoding: the header split, encoded words, header parameters,
// quoted-printable, dates and the first-capture helper.

#include "MIMEParser.h"
#include "MIMEParser/Internal.h"

#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace brevant::MIMEParser {

using namespace mime_detail;

namespace {

std::string_view trimSpacesTabs(std::string_view s) {
    return trimChars(s, " \t");
}

// A date text whose year after the month name has two or three digits gets its four-digit year
// (RFC 5322: two digits below 50 are 20xx, others 19xx; three digits are 1900 + the number).
std::string widenedYear(std::string_view text) {
    static constexpr std::array<std::string_view, 12> months = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                "jul", "aug", "sep", "oct", "nov", "dec"};
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = text.find_first_not_of(" \t", i);
        if (start == std::string_view::npos) break;
        std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
        std::string_view word = text.substr(start, end - start);
        bool month = word.size() == 3 &&
                     std::find(months.begin(), months.end(), text::asciiLowercased(word)) != months.end();
        if (month) {
            std::size_t yearStart = text.find_first_not_of(" \t", end);
            if (yearStart == std::string_view::npos) break;
            std::size_t yearEnd = std::min(text.find_first_of(" \t", yearStart), text.size());
            std::string_view year = text.substr(yearStart, yearEnd - yearStart);
            if ((year.size() != 2 && year.size() != 3) ||
                !std::all_of(year.begin(), year.end(), [](char c) { return c >= '0' && c <= '9'; }))
                break;
            int value = std::stoi(std::string(year));
            int full = year.size() == 3 ? 1900 + value : (value < 50 ? 2000 + value : 1900 + value);
            return std::string(text.substr(0, yearStart)) + std::to_string(full) +
                   std::string(text.substr(yearEnd));
        }
        i = end;
    }
    return std::string(text);
}

} // namespace

// ---- Header split ----

namespace detail {
namespace {
bool firstOccurrenceWins(std::string_view name) {
    return name == "content-type" || name == "content-transfer-encoding" || name == "content-disposition" ||
           name == "content-id";
}
} // namespace

std::string decodeHeaderLine(std::string_view line) {
    if (text::isValidUTF8(line)) return std::string(line);
    return decodeText(line, "windows-1252");
}

std::pair<Headers, std::string_view> splitView(std::string_view data) {
    // A byte-order mark in front of the first header is not part of it.
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    Headers headers;
    // A part that starts with a line break has no header lines at all.
    if (data.starts_with("\r\n")) return {std::move(headers), data.substr(2)};
    if (data.starts_with("\n")) return {std::move(headers), data.substr(1)};

    // The header block ends at the first blank line, whether its lines end in LF or CR LF.
    std::size_t headerEnd = std::string_view::npos;
    std::size_t bodyStart = 0;
    for (std::size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
        if (lf + 1 < data.size() && data[lf + 1] == '\n') {
            headerEnd = lf;
            bodyStart = lf + 2;
            break;
        }
        if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n') {
            headerEnd = lf;
            bodyStart = lf + 3;
            break;
        }
    }
    if (headerEnd == std::string_view::npos) return {std::move(headers), data};

    // Each line is read as UTF-8, or as Windows-1252 when it is not valid UTF-8; CR LF becomes LF.
    std::string_view raw = data.substr(0, headerEnd);
    std::string unfolded;
    unfolded.reserve(raw.size());
    while (!raw.empty()) {
        std::size_t lf = raw.find('\n');
        std::string_view line = raw.substr(0, lf);
        if (line.ends_with('\r')) line.remove_suffix(1);
        unfolded.append(decodeHeaderLine(line));
        if (lf == std::string_view::npos) break;
        unfolded.push_back('\n');
        raw.remove_prefix(lf + 1);
    }
    std::string joined;
    joined.reserve(unfolded.size());
    for (std::size_t i = 0; i < unfolded.size();) {
        if (unfolded[i] == '\n' && i + 1 < unfolded.size() &&
            (unfolded[i + 1] == ' ' || unfolded[i + 1] == '\t')) {
            std::size_t j = i + 1;
            while (j < unfolded.size() && (unfolded[j] == ' ' || unfolded[j] == '\t'))
                ++j;
            joined.push_back(' ');
            i = j;
            continue;
        }
        joined.push_back(unfolded[i++]);
    }
    std::string_view rest = joined;
    while (true) {
        std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // White space between a name and its colon (obsolete syntax) is not part of the name.
            std::string name = text::lowercased(trimSpacesTabs(line.substr(0, colon)));
            std::string value(trimSpacesTabs(line.substr(colon + 1)));
            // The headers that give a part its structure keep their first occurrence, as mail
            // readers do: a second Content-Type further down must not turn the part into
            // something else. Other repeated headers keep their last value.
            if (firstOccurrenceWins(name))
                headers.emplace(std::move(name), std::move(value));
            else
                headers[std::move(name)] = std::move(value);
        }
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return {std::move(headers), data.substr(bodyStart)};
}
} // namespace detail

SplitMessage split(std::string_view data) {
    auto [headers, body] = detail::splitView(data);
    return {std::move(headers), std::string(body)};
}

// ---- Quoted-printable ----

std::string quotedPrintable(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    std::size_t i = 0;
    while (i < data.size()) {
        char c = data[i];
        if (c == '=') {
            if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') {
                i += 3;
                continue;
            }
            if (i + 1 < data.size() && data[i + 1] == '\n') {
                i += 2;
                continue;
            }
            if (i + 2 < data.size()) {
                int high = text::hexDigitValue(data[i + 1]);
                int low = text::hexDigitValue(data[i + 2]);
                if (high >= 0 && low >= 0) {
                    out.push_back(static_cast<char>(high * 16 + low));
                    i += 3;
                    continue;
                }
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

// ---- Encoded words ----

namespace {
constexpr std::size_t headersNpos = std::string_view::npos;

// The bytes of a B-encoded word. A payload that lost its final padding (or one stray character
// of a last group) still decodes; anything else outside the alphabet gives empty bytes.
std::string encodedWordBase64(std::string_view payload) {
    std::string bytes;
    if (text::base64DecodeStrict(payload, bytes)) return bytes;
    std::string_view body = payload;
    while (!body.empty() && body.back() == '=')
        body.remove_suffix(1);
    for (char c : body)
        if (text::base64DigitValue(static_cast<unsigned char>(c)) < 0) return {};
    if (body.size() % 4 == 1) body.remove_suffix(1);
    std::string padded(body);
    padded.append((4 - padded.size() % 4) % 4, '=');
    if (!text::base64DecodeStrict(padded, bytes)) return {};
    return bytes;
}
} // namespace

std::string decodeHeader(std::string_view value) {
    // 1. White space between two encoded words is dropped: "?=" + \s+ + "=?" becomes "?==?".
    std::string joined;
    joined.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        if (value[i] == '?' && i + 1 < value.size() && value[i + 1] == '=') {
            std::size_t after = skipSpaces(value, i + 2);
            if (after > i + 2 && after + 1 < value.size() && value[after] == '=' && value[after + 1] == '?') {
                joined.append("?==?");
                i = after + 2;
                continue;
            }
        }
        joined.push_back(value[i++]);
    }

    // 2. Every "=?charset?B|Q?payload?=" is replaced by its decoded text. Words that follow each
    // other directly in the same charset have their bytes joined first, so that a character split
    // across two words comes out whole. In a charset with shift states (ISO-2022-JP, UTF-7) every
    // word starts afresh, so its words are joined only when the joined bytes read cleanly (a
    // character split across words); otherwise each word is read on its own.
    std::string_view s = joined;
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    std::vector<std::string> pendingWords;
    std::string pendingCharset; // lower-cased, without a language suffix
    std::size_t pendingEnd = headersNpos;
    auto flush = [&] {
        if (pendingEnd == headersNpos) return;
        std::string bytes;
        for (const auto& word : pendingWords)
            bytes += word;
        std::optional<std::string> whole;
        if (pendingWords.size() > 1 && isStatefulCharset(pendingCharset)) {
            whole = decodeStrictly(bytes, pendingCharset);
            if (!whole)
                for (const auto& word : pendingWords)
                    out.append(decodeText(word, pendingCharset));
        } else {
            whole = decodeText(bytes, pendingCharset);
        }
        if (whole) out.append(*whole);
        pendingWords.clear();
        pendingEnd = headersNpos;
    };
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (!(s[i] == '=' && s[i + 1] == '?')) {
            ++i;
            continue;
        }
        std::size_t charsetStart = i + 2;
        std::size_t q1 = s.find('?', charsetStart);
        if (q1 == headersNpos) break; // no later word can close either
        if (q1 == charsetStart || q1 + 2 >= s.size() || s[q1 + 2] != '?' ||
            std::string_view("bBqQ").find(s[q1 + 1]) == headersNpos) {
            ++i;
            continue;
        }
        std::size_t payloadStart = q1 + 3;
        std::size_t q3 = s.find('?', payloadStart);
        if (q3 == headersNpos) break;
        if (q3 + 1 >= s.size() || s[q3 + 1] != '=') {
            ++i;
            continue;
        }
        std::string_view charset = s.substr(charsetStart, q1 - charsetStart);
        char encoding = s[q1 + 1];
        std::string_view payload = s.substr(payloadStart, q3 - payloadStart);
        std::string bytes;
        if (encoding == 'b' || encoding == 'B') {
            bytes = encodedWordBase64(payload);
        } else {
            std::string underscores(payload);
            std::replace(underscores.begin(), underscores.end(), '_', ' ');
            bytes = quotedPrintable(underscores);
        }
        // A language suffix ("utf-8*en") does not change the charset.
        std::string name = text::asciiLowercased(charset.substr(0, charset.find('*')));
        if (pendingEnd != i || name != pendingCharset) {
            flush();
            out.append(s.substr(copied, i - copied));
            pendingCharset = std::move(name);
        }
        pendingWords.push_back(std::move(bytes));
        i = q3 + 2;
        pendingEnd = i;
        copied = i;
    }
    flush();
    out.append(s.substr(copied));
    return out;
}

// ---- Header parameters ----

namespace {

struct ParameterPatterns {
    Regex quoted;
    Regex bare;
};

const ParameterPatterns& patternsFor(std::string_view name) {
    // The parameter names used by the parser are fixed; others are compiled once and kept too.
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<ParameterPatterns>, std::less<>> cache;
    std::lock_guard lock(mutex);
    auto it = cache.find(name);
    if (it != cache.end()) return *it->second;
    std::string escaped;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    auto patterns = std::make_unique<ParameterPatterns>(
        ParameterPatterns{Regex("(?i)\\b" + escaped + "\\s*=\\s*\"([^\"]+)\""),
                          Regex("(?i)\\b" + escaped + "\\s*=\\s*([^;]+)")});
    auto& stored = *patterns;
    cache.emplace(std::string(name), std::move(patterns));
    return stored;
}

// Splits a header value's parameter list at semicolons outside quotation marks.
std::vector<std::pair<std::string, std::string>> parameterList(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t start = i;
        bool quoted = false;
        while (i < value.size() && (quoted || value[i] != ';')) {
            if (value[i] == '"') quoted = !quoted;
            if (quoted && value[i] == '\\' && i + 1 < value.size()) ++i;
            ++i;
        }
        std::string_view piece = value.substr(start, i - start);
        ++i;
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key = text::asciiLowercased(trimChars(piece.substr(0, eq), " \t\r\n"));
        std::string_view raw = trimChars(piece.substr(eq + 1), " \t\r\n");
        std::string val;
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            for (std::size_t k = 1; k + 1 < raw.size(); ++k) {
                if (raw[k] == '\\' && k + 2 < raw.size()) ++k;
                val.push_back(raw[k]);
            }
        } else {
            val = std::string(raw);
        }
        out.emplace_back(std::move(key), std::move(val));
    }
    return out;
}

// RFC 2231: name*=charset'language'value, or sections name*0*=..., name*1=... joined in order.
std::optional<std::string> extendedParameter(std::string_view name, std::string_view value) {
    std::string lower = text::asciiLowercased(name);
    if (value.find('*') == std::string_view::npos) return std::nullopt;
    struct Section {
        bool extended = false;
        std::string text;
    };
    std::map<int, Section> sections;
    for (auto& [key, val] : parameterList(value)) {
        if (key.size() <= lower.size() || key.compare(0, lower.size(), lower) != 0 ||
            key[lower.size()] != '*')
            continue;
        std::string_view rest = std::string_view(key).substr(lower.size() + 1);
        if (rest.empty()) {
            sections[0] = {true, val};
            continue;
        }
        bool extended = rest.back() == '*';
        if (extended) rest.remove_suffix(1);
        if (rest.empty() || rest.size() > 3 ||
            !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        int index = std::stoi(std::string(rest));
        if (!sections.count(index)) sections[index] = {extended, val};
    }
    if (sections.empty() || !sections.count(0)) return std::nullopt;
    std::string charset; // empty: none given
    std::string bytes;
    int expected = 0;
    for (auto& [index, section] : sections) {
        if (index != expected++) break; // a gap ends the value
        std::string_view piece = section.text;
        if (section.extended) {
            if (index == 0) {
                auto first = piece.find('\'');
                auto second = first == std::string_view::npos ? first : piece.find('\'', first + 1);
                if (second != std::string_view::npos) {
                    charset = std::string(piece.substr(0, first));
                    piece.remove_prefix(second + 1);
                }
            }
            auto decoded = percentDecoded(piece, true);
            bytes += decoded ? *decoded : std::string(piece);
        } else {
            bytes += piece;
        }
    }
    return decodeText(bytes, charset.empty() ? std::nullopt : std::optional<std::string_view>(charset));
}

} // namespace

std::optional<std::string> parameter(std::string_view name, std::string_view value) {
    if (name.empty()) return std::nullopt;
    try {
        const auto& patterns = patternsFor(name);
        if (auto quoted = patterns.quoted.firstCapture(value)) return quoted;
        // A bare value runs to the next ";" (some mailers leave spaces in it unquoted).
        if (auto bare = patterns.bare.firstCapture(value)) {
            std::string_view trimmedValue = trimChars(*bare, " \t\r\n");
            if (!trimmedValue.empty()) return std::string(trimmedValue);
        }
        return extendedParameter(name, value);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// ---- Dates ----

std::optional<Date> parseDate(std::string_view value) {
    // Comments in parentheses go, with the white space before them.
    std::string cleaned;
    cleaned.reserve(value.size());
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t open = value.find('(', i);
        if (open == std::string_view::npos) break;
        std::size_t close = value.find(')', open + 1);
        if (close == std::string_view::npos) break;
        // Back up over the white space before "(".
        std::size_t start = open;
        while (start > i) {
            std::size_t probe = start - 1;
            while (probe > i && (static_cast<unsigned char>(value[probe]) & 0xC0) == 0x80)
                --probe;
            std::size_t length = 0;
            if (!spaceAt(value, probe, length) || probe + length != start) break;
            start = probe;
        }
        cleaned.append(value.substr(i, start - i));
        i = close + 1;
    }
    cleaned.append(value.substr(std::min(i, value.size())));
    std::string_view trimmedText = trimSpacesTabs(cleaned);
    if (trimmedText.empty() || trimmedText.size() > 200) return std::nullopt;
    std::string text = widenedYear(trimmedText);
    static constexpr std::array<std::string_view, 4> patterns = {
        "EEE, d MMM yyyy HH:mm:ss Z", "EEE, d MMM yyyy HH:mm Z", "d MMM yyyy HH:mm:ss Z",
        "EEE, d MMM yyyy HH:mm:ss zzz"};
    for (auto pattern : patterns)
        if (auto date = brevant::parseDate(text, pattern, "UTC")) return date;
    // A zone that no pattern reads: the obsolete names of RFC 5322 by their offsets, anything else
    // (an unknown name, "H0500") as UTC; a time without any zone is read as UTC too.
    std::size_t space = text.find_last_of(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string_view zone = std::string_view(text).substr(space + 1);
    if (zone.empty() || zone.size() > 16) return std::nullopt;
    bool isTime =
        zone.find(':') != std::string_view::npos &&
        std::all_of(zone.begin(), zone.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
    bool zoneLike = std::all_of(zone.begin(), zone.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '-' || c == ':' || c == '.';
    });
    if (!zoneLike) return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> obsolete = {
        {{"ut", "+0000"},
         {"gmt", "+0000"},
         {"est", "-0500"},
         {"edt", "-0400"},
         {"cst", "-0600"},
         {"cdt", "-0500"},
         {"mst", "-0700"},
         {"mdt", "-0600"},
         {"pst", "-0800"},
         {"pdt", "-0700"}}};
    std::string numeric;
    if (isTime) {
        numeric = text + " +0000";
    } else {
        std::string offset = "+0000";
        std::string lowerZone = text::asciiLowercased(zone);
        for (auto [name, value] : obsolete)
            if (lowerZone == name) offset = std::string(value);
        numeric = text.substr(0, space + 1) + offset;
    }
    for (std::size_t k = 0; k < 3; ++k)
        if (auto date = brevant::parseDate(numeric, patterns[k], "UTC")) return date;
    return std::nullopt;
}

// ---- First capture ----

std::optional<std::string> capture(std::string_view pattern, std::string_view text) {
    try {
        auto regex = Regex::make(pattern);
        if (!regex) return std::nullopt;
        return regex->firstCapture(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace brevant::MIMEParser
