/*
 * Picks a sign-in code, or the link of a reset or verification mail, out of message text with
 * regular expressions. The code search first applies a gate to the subject and the start of the
 * body, then tries both patterns on the subject and after that on the body. For links, `kind`
 * classifies the mail; the link search takes a kind, tries HTML anchors before bare addresses, and
 * passes each candidate through oneTimeCodeCheck. The expressions are static locals, built on
 * first use and shared by later calls.
 */
#include "OneTimeCode.h"

#include "MIMEParser.h"
#include "Platform/Text.h"

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

namespace brevant {

namespace {

// Only the start of a body is searched.
constexpr std::size_t kBodyPrefix = 4000;

} // namespace

// ---- Sign-in codes ----

namespace OneTimeCode {

namespace {

constexpr std::string_view kKeywords =
    "(?:verification|security|sign[- ]?in|log[- ]?in|login|access|confirmation|"
    "authentication|one[- ]time|2fa|otp|passcode|pass code|code|pin)";
// The only capturing group in either pattern, so group 1 is the code in both; the keyword group
// must stay non-capturing. It takes 3+3 digits with a dash or blank between, or a run of 4 to 8.
constexpr std::string_view kCode = R"((\d{3}[- ]\d{3}|\d{4,8}))";

std::string patternText(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (auto piece : pieces)
        out += piece;
    return out;
}

} // namespace

const Regex& context() {
    static const Regex regex(
        R"((?i)\b(?:verification|verify|one[- ]time|single[- ]use|passcode|pass code|otp|2fa|)"
        R"(two[- ](?:factor|step)|multi[- ]factor|sign[- ]?in|log[- ]?in|login|authenticat\w*|)"
        R"(security code|your code|confirmation code|access code)\b)");
    return regex;
}

// In the first pattern the code may not run on into another digit, a percent sign, a slash, a
// colon, a decimal part or am/pm. A nine-digit number after "code" therefore gives nothing, as any
// shorter piece of it touches another digit.
const std::array<Regex, 2>& patterns() {
    // A keyword as a whole word, at most 40 non-digits, then the code; then
    // the code, "is" or a dash, "your", and a keyword on the same line. The
    // code never follows a digit, "$", "#", ".", ",", "/" or ":".
    static const std::array<Regex, 2> regexes = {
        Regex(patternText({R"((?i)\b)", kKeywords, R"(\b[^\d]{0,40}?(?<![\d$#.,/:]))", kCode,
                           R"((?![\d%/:]|[.,]\d|\s?(?:am|pm)\b))"})),
        Regex(patternText({R"((?i)(?<![\d$#.,/:]))", kCode, R"(\s+(?:is|[-–—|:])\s+your\b[^\n]{0,40}?\b)",
                           kKeywords, R"(\b)"})),
    };
    return regexes;
}

std::optional<std::string> find(std::string_view subject, std::string_view body) {
    const std::string prefix = text::prefixCharacters(body, kBodyPrefix);
    if (!context().searchOrFalse(subject) && !context().searchOrFalse(prefix)) return std::nullopt;

    // The first pattern allows at most 40 non-digits between keyword and code, so a code set 60
    // spaces away is found only once the run is cut to one. Line breaks are not touched.
    static const Regex blanks(R"([ \t]{2,})");
    for (std::string_view source : {subject, std::string_view(prefix)}) {
        std::string searched;
        try {
            searched = blanks.replaceAll(source, " ");
        } catch (const RegexTimeout&) {
            // A timeout here costs only the collapsing; the text is still searched as it came.
            searched = std::string(source);
        }
        for (const Regex& pattern : patterns()) {
            auto match = pattern.firstMatchOrNone(searched);
            if (!match) continue;
            // Only the digits: "123 456" and "123-456" give "123456".
            std::string digits;
            const std::string code = match->group(1);
            std::size_t pos = 0;
            while (pos < code.size()) {
                char32_t cp = text::decodeUTF8(code, pos);
                if (text::isDigit(cp)) text::appendUTF8(digits, cp);
            }
            return digits;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find(const MailMessage& message) {
    return find(message.subject, message.body);
}

} // namespace OneTimeCode

// ---- Reset and verification links ----

namespace ResetLink {

namespace {

struct CurlURLFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct ParsedURL {
    std::string scheme;
    std::string host;
};

// The scheme and host of an absolute address, or nothing when it does not parse.
std::optional<ParsedURL> parseURL(const std::string& address) {
    std::unique_ptr<CURLU, CurlURLFree> url(curl_url());
    if (!url) return std::nullopt;
    // The flag lets schemes unknown to curl parse, leaving the choice of scheme to the caller. An
    // address without a scheme fails here, as no default or guessed scheme is asked for.
    if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    ParsedURL parsed;
    for (auto [part, target] :
         {std::pair{CURLUPART_SCHEME, &parsed.scheme}, std::pair{CURLUPART_HOST, &parsed.host}}) {
        char* value = nullptr;
        if (curl_url_get(url.get(), part, &value, 0) == CURLUE_OK && value) *target = value;
        // curl allocates each part, so it is freed after the copy; curl_free accepts null. A part
        // that cannot be read leaves its string empty.
        curl_free(value);
    }
    return parsed;
}

struct Candidate {
    std::string url;
    std::string label;
};

const Regex& words(Kind kind) {
    static const Regex reset("(?i)reset|password|recover|forgot");
    static const Regex verify("(?i)verif|confirm|activat|magic|sign.?in|log.?in");
    return kind == Kind::reset ? reset : verify;
}

std::optional<Link> oneTimeCodeCheck(const Candidate& candidate, Kind kind) {
    static const Regex excludedAddress("(?i)unsubscribe|privacy|/help|/support");
    const std::string address = text::trimmed(candidate.url);
    auto parsed = parseURL(address);
    if (!parsed) return std::nullopt;
    // Only https links are ever offered: no plain http, mail or relative links.
    if (text::asciiLowercased(parsed->scheme) != "https") return std::nullopt;
    if (parsed->host.empty()) return std::nullopt;
    // The word may be in the label or the address, so a button reading "Reset password" passes
    // even with an opaque address. A bare address has an empty label and must contain the word
    // itself.
    if (!words(kind).searchOrFalse(candidate.label + " " + address)) return std::nullopt;
    // Labels and addresses have separate exclusion lists: a "Contact support" label is refused
    // here, a /support path below even under a fitting label.
    if (other().searchOrFalse(candidate.label)) return std::nullopt;
    if (excludedAddress.searchOrFalse(address)) return std::nullopt;
    return Link{address, text::asciiLowercased(parsed->host)};
}

} // namespace

// In the first form the gap may not cross a full stop or line break, so "Reset your password" fits
// but "Reset the router. Your password" does not.
const Regex& resetContext() {
    static const Regex regex(
        R"((?i)\b(?:reset|forgot|recover|change|set|create|choose)\w*\b[^\n.]{0,30}\bpassword\b)"
        R"(|\bpassword\s+(?:reset|recovery|change)\b)");
    return regex;
}

const Regex& verifyContext() {
    static const Regex regex(R"((?i)\b(?:verify|confirm|activate)\b[^\n.]{0,40}\b)"
                             R"((?:e-?mail|address|account|log ?in|sign[- ]?in|request|identity|device)\b)"
                             R"(|\b(?:magic|sign[- ]?in|log ?in)\s+link\b)");
    return regex;
}

const Regex& other() {
    static const Regex regex(
        "(?i)unsubscribe|privacy|terms|support|help|contact|preferences|didn.?t request");
    return regex;
}

std::optional<Kind> kind(std::string_view subject, std::string_view body) {
    std::string joined(subject);
    joined += '\n';
    joined += text::prefixCharacters(body, kBodyPrefix);
    if (resetContext().searchOrFalse(joined)) return Kind::reset;
    if (verifyContext().searchOrFalse(subject)) return Kind::verify;
    return std::nullopt;
}

std::optional<Link> find(std::optional<std::string_view> html, std::string_view text, Kind kind) {
    // Group 1 is the opening quote, and `\1` makes the address in group 2 end at the same kind;
    // group 3 is the label, which may span lines.
    static const Regex anchor(R"((?is)<a\b[^>]*?\bhref\s*=\s*(["'])(.*?)\1[^>]*>(.*?)</a\s*>)");
    static const Regex bare(R"(https://[^\s<>"'()\[\]]+)");

    // Anchors first, in document order; an anchor that fits ends the search.
    if (html) {
        std::size_t from = 0;
        while (from <= html->size()) {
            auto match = anchor.firstMatchOrNone(*html, from);
            if (!match) break;
            Candidate candidate;
            candidate.url =
                text::replacingAll(text::replacingAll(match->group(2), "&amp;", "&"), "&#38;", "&");
            candidate.label = MIMEParser::plainHTML(match->group(3));
            if (auto link = oneTimeCodeCheck(candidate, kind)) return link;
            // Goes on after this anchor; the extra step past an empty match keeps the loop from
            // standing still.
            from = match->end() > match->begin() ? match->end() : match->end() + 1;
        }
    }
    std::size_t from = 0;
    while (from <= text.size()) {
        auto match = bare.firstMatchOrNone(text, from);
        if (!match) break;
        if (auto link = oneTimeCodeCheck(Candidate{match->text(), ""}, kind)) return link;
        from = match->end() > match->begin() ? match->end() : match->end() + 1;
    }
    return std::nullopt;
}

} // namespace ResetLink

} // namespace brevant
