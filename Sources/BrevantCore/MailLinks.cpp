/*
 * Cuts message text into plain runs and clickable links, and makes the short labels that web links
 * show. Detected links are taken in text order, filtered by scheme, and the text between them
 * becomes plain runs. Web addresses are first rewritten the way a browser reads them, then split
 * into scheme, host and path, so the label names the host that the link opens.
 */
#include "MailLinks.h"

#include "LinkDetector.h"
#include "Platform/Text.h"

#include <algorithm>
#include <exception>

namespace brevant::MailLinks {

namespace {

// Counted in characters, with the closing ellipsis included.
constexpr std::size_t kLabelLimit = 48;

// The parts of an absolute address that a label needs.
struct AddressParts {
    // In lowercase, and empty when the address has no colon.
    std::string scheme;
    // Keeps its written case. Absent when there is no "//" part or when nothing is left of it.
    std::optional<std::string> host;
    // Still percent-encoded, without query or fragment.
    std::string path;
};

// The address as a browser reads it: in http and https addresses a "\\" before the query counts
// as "/" (WHATWG URL rules), so "https://evil.example\\@bank.example/" goes to evil.example.
std::string browserForm(std::string_view url) {
    std::string out(url);
    std::size_t colon = out.find(':');
    if (colon == std::string::npos) return out;
    std::string scheme = text::asciiLowercased(std::string_view(out).substr(0, colon));
    if (scheme != "http" && scheme != "https") return out;
    // Without a query or fragment this is npos, which the loop bound cuts to the length of the
    // text.
    std::size_t end = out.find_first_of("?#", colon);
    for (std::size_t i = colon; i < std::min(end, out.size()); ++i)
        if (out[i] == '\\') out[i] = '/';
    return out;
}

AddressParts split(std::string_view url) {
    AddressParts parts;
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) {
        parts.path = std::string(url.substr(0, url.find_first_of("?#")));
        return parts;
    }
    parts.scheme = text::asciiLowercased(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t authorityEnd = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, authorityEnd);
        rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
        // The last "@" ends the user information, so "a@b:80" has the host "b" and not "a".
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        // A bracketed IPv6 host holds colons of its own, so it is handled before the search for a
        // port: "[::1]:80" gives "::1".
        if (authority.starts_with("[")) {
            std::size_t close = authority.find(']');
            authority =
                authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        } else if (std::size_t port = authority.rfind(':'); port != std::string_view::npos) {
            authority = authority.substr(0, port);
        }
        if (!authority.empty()) parts.host = std::string(authority);
    }
    parts.path = std::string(rest.substr(0, rest.find_first_of("?#")));
    return parts;
}

// Percent escapes decoded; the path as written when the result is not UTF-8.
std::string decodedPath(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        // Both hex digits must be present, otherwise the "%" is copied as written. "%41" gives 4 *
        // 16 + 1 = 65, the letter "A".
        if (path[i] == '%' && i + 2 < path.size() && text::hexDigitValue(path[i + 1]) >= 0 &&
            text::hexDigitValue(path[i + 2]) >= 0) {
            out +=
                static_cast<char>(text::hexDigitValue(path[i + 1]) * 16 + text::hexDigitValue(path[i + 2]));
            i += 2;
        } else {
            out += path[i];
        }
    }
    if (!text::isValidUTF8(out)) return text::lossyUTF8(path);
    return out;
}

} // namespace

std::string label(std::string_view address) {
    std::string url = browserForm(address);
    AddressParts parts = split(url);
    std::string result = parts.host ? *parts.host : text::lossyUTF8(url);
    if (result.starts_with("www.")) result.erase(0, 4);
    std::string path = decodedPath(parts.path);
    if (path != "/") result += path;
    if (text::characterCount(result) <= kLabelLimit) return result;
    // 47 characters and the ellipsis make exactly 48.
    return text::prefixCharacters(result, kLabelLimit - 1) + "\u2026";
}

std::vector<Segment> segments(std::string_view input) {
    std::vector<Segment> out;
    try {
        std::size_t position = 0;
        for (const DetectedLink& link : LinkDetector::detect(input)) {
            // Skips empty, overlapping and out-of-range links, so the segments stay in order and
            // their slices still join to the input.
            if (link.begin < position || link.end > input.size() || link.end <= link.begin) continue;
            std::string scheme = split(link.url).scheme;
            // `position` does not move for a skipped scheme, so that text becomes part of the next
            // plain run.
            if (scheme != "http" && scheme != "https" && scheme != "mailto") continue;
            if (position < link.begin)
                out.push_back({std::string(input.substr(position, link.begin - position)), std::nullopt,
                               position, link.begin});
            // A web link opens the address its label shows.
            std::string url = scheme == "mailto" ? link.url : browserForm(link.url);
            // A mailto link keeps the text as written. The label must be made before `url` is
            // moved into the segment below.
            std::string shown = scheme == "mailto"
                                    ? std::string(input.substr(link.begin, link.end - link.begin))
                                    : label(url);
            out.push_back({std::move(shown), std::move(url), link.begin, link.end});
            position = link.end;
        }
        if (position < input.size())
            out.push_back({std::string(input.substr(position)), std::nullopt, position, input.size()});
        return out;
    } catch (const std::exception&) {
        // The segments built so far are dropped and the whole input is shown as one plain run.
        return {{std::string(input), std::nullopt, 0, input.size()}};
    }
}

} // namespace brevant::MailLinks
