// Meetings of calendar invitations: the start, the event's UID and the link that joins the call.

#include "MIMEParser.h"
#include "MIMEParser/Internal.h"

#include "Platform/Regex.h"
#include "Platform/Text.h"

namespace brevant::meeting {

using namespace mime_detail;

// Message parsing hands the calendar part and the message's text to parse, which undoes line
// folding, reads the start and UID with regular expressions and settles the time zone through
// resolveZone. Only then does link look for an address to join, in the event first and in the
// message text second, accepting hosts that isServiceHost finds in this list. A missing event or
// start, or a failing expression, gives an absent meeting. Entries must be lower case, because
// link lower-cases a host before the comparison.
const std::array<std::string_view, 10> services = {
    "zoom.us",         // Zoom
    "meet.google.com", // Google Meet
    "teams.microsoft.com",
    "teams.live.com", // Microsoft Teams (work, personal)
    "webex.com",      // Webex
    "gotomeeting.com",
    "gotomeet.me", // GoTo Meeting (meetings, short links)
    "whereby.com", // Whereby
    "chime.aws",   // Amazon Chime
    "meet.jit.si", // Jitsi Meet
};

// Maps Windows time zone names to IANA identifiers. The table is built on the first call and then
// shared; std::less<> allows a lookup by string_view without building a string. Keys must match
// exactly, including case.
const std::map<std::string, std::string, std::less<>>& windowsZones() {
    static const std::map<std::string, std::string, std::less<>> zones = {
        {"Eastern Standard Time", "America/New_York"},
        {"Central Standard Time", "America/Chicago"},
        {"Mountain Standard Time", "America/Denver"},
        {"US Mountain Standard Time", "America/Phoenix"},
        {"Pacific Standard Time", "America/Los_Angeles"},
        {"Alaskan Standard Time", "America/Anchorage"},
        {"Hawaiian Standard Time", "Pacific/Honolulu"},
        {"Atlantic Standard Time", "America/Halifax"},
        {"Newfoundland Standard Time", "America/St_Johns"},
        {"Canada Central Standard Time", "America/Regina"},
        {"Central America Standard Time", "America/Guatemala"},
        {"Central Standard Time (Mexico)", "America/Mexico_City"},
        {"SA Pacific Standard Time", "America/Bogota"},
        {"E. South America Standard Time", "America/Sao_Paulo"},
        {"Argentina Standard Time", "America/Buenos_Aires"},
        {"UTC", "UTC"},
        {"GMT Standard Time", "Europe/London"},
        {"Greenwich Standard Time", "Atlantic/Reykjavik"},
        {"W. Europe Standard Time", "Europe/Berlin"},
        {"Romance Standard Time", "Europe/Paris"},
        {"Central Europe Standard Time", "Europe/Budapest"},
        {"Central European Standard Time", "Europe/Warsaw"},
        {"GTB Standard Time", "Europe/Bucharest"},
        {"FLE Standard Time", "Europe/Kiev"},
        {"E. Europe Standard Time", "Europe/Chisinau"},
        {"Israel Standard Time", "Asia/Jerusalem"},
        {"South Africa Standard Time", "Africa/Johannesburg"},
        {"Russian Standard Time", "Europe/Moscow"},
        {"Arabian Standard Time", "Asia/Dubai"},
        {"India Standard Time", "Asia/Kolkata"},
        {"SE Asia Standard Time", "Asia/Bangkok"},
        {"China Standard Time", "Asia/Shanghai"},
        {"Singapore Standard Time", "Asia/Singapore"},
        {"Tokyo Standard Time", "Asia/Tokyo"},
        {"Korea Standard Time", "Asia/Seoul"},
        {"AUS Eastern Standard Time", "Australia/Sydney"},
        {"E. Australia Standard Time", "Australia/Brisbane"},
        {"W. Australia Standard Time", "Australia/Perth"},
        {"New Zealand Standard Time", "Pacific/Auckland"},
    };
    return zones;
}

namespace {

// Accepts a service's own host or a subdomain of it: "us02web.zoom.us" has a dot before "zoom.us"
// and passes, "notzoom.us" has a "t" there and fails. The size check keeps the index of that
// character from underflowing.
bool isServiceHost(std::string_view host) {
    for (auto service : services) {
        if (host == service) return true;
        if (host.size() > service.size() && text::endsWith(host, service) &&
            host[host.size() - service.size() - 1] == '.')
            return true;
    }
    return false;
}

// A name the platform already knows is kept as it is; the Windows table is consulted only after
// that.
std::optional<std::string> resolveZone(std::string_view name) {
    if (isKnownTimeZone(name)) return std::string(name);
    const auto& zones = windowsZones();
    if (auto it = zones.find(name); it != zones.end()) return it->second;
    return std::nullopt;
}

} // namespace

std::optional<std::string> link(std::string_view text) {
    constexpr std::size_t npos = std::string_view::npos;
    for (std::size_t i = text.find("https://"); i != npos; i = text.find("https://", i)) {
        std::size_t p = i + 8;
        while (p < text.size()) {
            std::size_t next = p;
            char32_t cp = text::decodeUTF8(text, next);
            // Calendar text writes a line break as a backslash and "n", so stopping at the
            // backslash keeps the words after it out of the address.
            if (isPatternSpace(cp) || cp == '<' || cp == '>' || cp == '"' || cp == '\'' || cp == '\\') break;
            p = next;
        }
        if (p == i + 8) {
            i += 8;
            continue;
        }
        std::string_view run = trimChars(text.substr(i, p - i), ".,;)>");
        // Moves past the whole run before any continue, so the loop advances and an address nested
        // in another one's query is not tried separately.
        i = p;
        auto url = parseURL(run);
        if (!url || !url->hasAuthority || url->host.empty()) continue;
        if (isServiceHost(text::asciiLowercased(url->host))) return std::string(run);
    }
    return std::nullopt;
}

std::optional<Meeting> parse(std::string_view ics, std::string_view text) {
    try {
        std::string normalised = text::replacingAll(ics, "\r\n", "\n");
        std::string unfolded;
        unfolded.reserve(normalised.size());
        // A line break followed by a space or tab is a fold, and both characters go: "DTST",
        // break, space, "ART" becomes "DTSTART". Without this, long links would be cut in two.
        for (std::size_t i = 0; i < normalised.size(); ++i) {
            if (normalised[i] == '\n' && i + 1 < normalised.size() &&
                (normalised[i + 1] == ' ' || normalised[i + 1] == '\t')) {
                ++i;
                continue;
            }
            unfolded.push_back(normalised[i]);
        }

        // A reply carries an attendee's answer, not an invitation. The whole calendar is searched
        // because METHOD stands outside the event.
        static const Regex reply("(?im)^METHOD:REPLY");
        if (reply.search(unfolded)) return std::nullopt;
        std::size_t begin = unfolded.find("BEGIN:VEVENT");
        if (begin == std::string::npos) return std::nullopt;
        // Skips the 12 characters of the marker and all before it, so that the DTSTART lines of a
        // preceding time zone definition are not taken for the event's.
        std::string_view event = std::string_view(unfolded).substr(begin + 12);

        // Needs a date and a time, so an all-day event, which has only a date, gives no meeting.
        static const Regex startLine("(?m)^DTSTART[^:\\n]*:(\\d{8}T\\d{6}Z?)");
        auto value = startLine.firstCapture(event);
        if (!value) return std::nullopt;

        static const Regex zoneLine("(?m)^DTSTART[^:\\n]*TZID=\"?([^;:\"\\n]+)");
        std::string zone; // empty: the device's current zone
        // The trailing Z means UTC and takes precedence over a TZID; it is removed because the
        // pattern given to parseDate has no place for it.
        if (text::endsWith(*value, "Z")) {
            zone = "UTC";
            value->pop_back();
        } else if (auto name = zoneLine.firstCapture(event)) {
            zone = resolveZone(*name).value_or("");
        }
        auto start = parseDate(*value, "yyyyMMdd'T'HHmmss", zone);
        if (!start) return std::nullopt;

        Meeting meeting;
        meeting.start = *start;
        static const Regex uidLine("(?m)^UID:(.+)$");
        if (auto uid = uidLine.firstCapture(event)) meeting.uid = std::string(trimChars(*uid, " \t"));

        // A cancelled meeting is still returned with its start and UID, but without a link to
        // join.
        static const Regex cancelled("(?im)^(?:METHOD:CANCEL|STATUS:CANCELLED)");
        if (!cancelled.search(unfolded)) {
            meeting.link = link(event);
            if (!meeting.link) meeting.link = link(text);
        }
        return meeting;
    } catch (const std::exception&) {
        // The message parser calls this without a handler of its own, so an exception let through
        // here would end the parsing of the whole message.
        return std::nullopt;
    }
}

} // namespace brevant::meeting
