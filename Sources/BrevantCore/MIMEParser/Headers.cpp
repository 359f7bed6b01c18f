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

namespace brevant::MIMEParser {

using namespace mime_detail;

namespace {

std::string_view trimSpacesTabs(std::string_view s) {
    return trimChars(s, " \t");
}

} // namespace

// ---- Header split ----

namespace detail {
std::pair<Headers, std::string_view> splitView(std::string_view data) {
    std::size_t headerEnd = std::string_view::npos;
    std::size_t bodyStart = 0;
    if (auto crlf = findBytes(data, "\r\n\r\n"); crlf != std::string_view::npos) {
        headerEnd = crlf;
        bodyStart = crlf + 4;
    } else if (auto lf = findBytes(data, "\n\n"); lf != std::string_view::npos) {
        headerEnd = lf;
        bodyStart = lf + 2;
    }
    Headers headers;
    if (headerEnd == std::string_view::npos) return {std::move(headers), data};

    std::string block = text::lossyUTF8(data.substr(0, headerEnd));
    // CR LF becomes LF; a line break followed by spaces or tabs (a fold) becomes one space.
    std::string unfolded;
    unfolded.reserve(block.size());
    for (std::size_t i = 0; i < block.size();) {
        if (block[i] == '\r' && i + 1 < block.size() && block[i + 1] == '\n') {
            unfolded.push_back('\n');
            i += 2;
            continue;
        }
        unfolded.push_back(block[i++]);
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
            std::string name = text::lowercased(line.substr(0, colon));
            headers[std::move(name)] = std::string(trimSpacesTabs(line.substr(colon + 1)));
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

    // 2. Every "=?charset?B|Q?payload?=" is replaced by its decoded text.
    std::string_view s = joined;
    std::string out;
    out.reserve(s.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (!(s[i] == '=' && s[i + 1] == '?')) {
            ++i;
            continue;
        }
        std::size_t charsetStart = i + 2;
        std::size_t q1 = s.find('?', charsetStart);
        if (q1 == std::string_view::npos) break; // no later word can close either
        if (q1 == charsetStart || q1 + 2 >= s.size() || s[q1 + 2] != '?' ||
            std::string_view("bBqQ").find(s[q1 + 1]) == std::string_view::npos) {
            ++i;
            continue;
        }
        std::size_t payloadStart = q1 + 3;
        std::size_t q3 = s.find('?', payloadStart);
        if (q3 == std::string_view::npos) break;
        if (q3 + 1 >= s.size() || s[q3 + 1] != '=') {
            ++i;
            continue;
        }
        std::string_view charset = s.substr(charsetStart, q1 - charsetStart);
        char encoding = s[q1 + 1];
        std::string_view payload = s.substr(payloadStart, q3 - payloadStart);
        std::string bytes;
        if (encoding == 'b' || encoding == 'B') {
            if (!text::base64DecodeStrict(payload, bytes)) bytes.clear();
        } else {
            std::string underscores(payload);
            std::replace(underscores.begin(), underscores.end(), '_', ' ');
            bytes = quotedPrintable(underscores);
        }
        // A language suffix ("utf-8*en") does not change the charset.
        std::string_view name = charset.substr(0, charset.find('*'));
        out.append(s.substr(copied, i - copied));
        out.append(decodeText(bytes, name));
        i = q3 + 2;
        copied = i;
    }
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
                          Regex("(?i)\\b" + escaped + "\\s*=\\s*([^;\\s]+)")});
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
    std::optional<std::string> charset;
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
    if (charset && charset->empty()) charset.reset();
    return decodeText(bytes, charset ? std::optional<std::string_view>(*charset) : std::nullopt);
}

} // namespace

std::optional<std::string> parameter(std::string_view name, std::string_view value) {
    if (name.empty()) return std::nullopt;
    try {
        const auto& patterns = patternsFor(name);
        if (auto quoted = patterns.quoted.firstCapture(value)) return quoted;
        if (auto bare = patterns.bare.firstCapture(value)) return bare;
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
    std::string_view text = trimSpacesTabs(cleaned);
    if (text.empty() || text.size() > 200) return std::nullopt;
    static constexpr std::array<std::string_view, 4> patterns = {
        "EEE, d MMM yyyy HH:mm:ss Z", "EEE, d MMM yyyy HH:mm Z", "d MMM yyyy HH:mm:ss Z",
        "EEE, d MMM yyyy HH:mm:ss zzz"};
    for (auto pattern : patterns)
        if (auto date = brevant::parseDate(text, pattern, "UTC")) return date;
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
