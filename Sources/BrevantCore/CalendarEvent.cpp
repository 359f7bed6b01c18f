/*
 * Reads a calendar event out of an AI answer and writes a one-event iCalendar text. parse keeps
 * the dates as text, and startDate and endDate read that text anew on each call, so the strings
 * are the one source of the times. fromJson restores an event without parse's limits and checks,
 * so startDate can be absent for such an event. ics takes separate values instead of a
 * CalendarEvent and passes its free texts through escape.
 */
#include "CalendarEvent.h"

#include "AnswerBlocks.h"
#include "Models/BriefingItem.h"
#include "Platform/Text.h"
#include "Platform/UUID.h"

#include <exception>
#include <vector>

namespace brevant {

namespace {

// The value of `key` trimmed and cut to `limit` characters; absent when
// missing or empty.
std::optional<std::string> field(const Json& object, std::string_view key, std::size_t limit) {
    // Needs a string value, which parse has checked for every key before the first call. Trimming
    // comes before the cut, so leading white space does not use up the limit, and a value of white
    // space alone counts as absent.
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    std::string value = text::prefixCharacters(text::trimmed(it->get<std::string>()), limit);
    if (value.empty()) return std::nullopt;
    return value;
}

} // namespace

std::optional<CalendarEvent> CalendarEvent::parse(std::string_view answer) {
    try {
        auto object = AnswerBlocks::firstObject(answer, AnswerBlocks::kEventTag);
        if (!object) return std::nullopt;
        // One value of another type, null included, rejects the whole block, even under a key that
        // is not read below.
        for (const auto& [key, value] : object->items())
            if (!value.is_string()) return std::nullopt;

        auto title = field(*object, "title", kTitleLimit);
        if (!title || text::containsLineBreak(*title)) return std::nullopt;
        auto start = field(*object, "start", kStartLimit);
        // The cut to 16 characters drops seconds: "2025-03-01T09:30:00" is kept as
        // "2025-03-01T09:30". Only a start that parseDue can read is accepted.
        if (!start || !BriefingItem::parseDue(*start)) return std::nullopt;

        CalendarEvent event;
        event.title = std::move(*title);
        event.start = std::move(*start);
        // Unlike the start, the end is stored without a check, so an unreadable one does not cost
        // the event; endDate ignores it later.
        event.end = field(*object, "end", kEndLimit);
        event.location = field(*object, "location", kLocationLimit);
        event.notes = field(*object, "notes", kNotesLimit);
        return event;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string CalendarEvent::removingBlock(std::string_view answer) {
    return AnswerBlocks::removingAll(answer, AnswerBlocks::kEventTag);
}

std::optional<std::pair<Date, bool>> CalendarEvent::startDate() const {
    return BriefingItem::parseDue(start);
}

std::optional<Date> CalendarEvent::endDate() const {
    auto from = startDate();
    // The all-day case leaves here, so an end stored beside a date-only start has no effect.
    if (!from || !from->second || !end) return std::nullopt;
    auto to = BriefingItem::parseDue(*end);
    if (!to || !to->second || !(to->first > from->first)) return std::nullopt;
    return to->first;
}

Json CalendarEvent::toJson() const {
    return JsonWriter()
        .field("title", title)
        .field("start", start)
        .field("end", end)
        .field("location", location)
        .field("notes", notes)
        .take();
}

CalendarEvent CalendarEvent::fromJson(const JsonObject& object) {
    CalendarEvent event;
    event.title = object.required<std::string>("title");
    event.start = object.required<std::string>("start");
    event.end = object.optional<std::string>("end");
    event.location = object.optional<std::string>("location");
    event.notes = object.optional<std::string>("notes");
    return event;
}

namespace CalendarInvite {

namespace {

// The pseudo-domain that makes invitation UIDs globally unique.
constexpr std::string_view kUIDDomain = "brevant.local";

std::string instant(Date date) {
    return formatDate(date, "yyyyMMdd'T'HHmmss'Z'", "UTC");
}

} // namespace

// Looks at each input character once, so the backslashes it adds are not escaped again. The result
// holds no raw line break: "a,b" CRLF "c" becomes "a\,b\nc", with a backslash and the letter n.
std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case ';':
            out += "\\;";
            break;
        case ',':
            out += "\\,";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            // A carriage return and line feed make one line break; a lone
            // carriage return is dropped.
            if (i + 1 < value.size() && value[i + 1] == '\n') {
                out += "\\n";
                ++i;
            }
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string ics(std::string_view title, std::string_view notes, Date date, bool hasTime,
                std::optional<Date> end, std::string_view location, const Clock& clock) {
    // The UID is random on each call, so two invitations for the same event do not share an
    // identity.
    std::vector<std::string> lines = {
        "BEGIN:VCALENDAR",
        "VERSION:2.0",
        "PRODID:-//Brevant//EN",
        "BEGIN:VEVENT",
        "UID:" + UUID::random().string() + "@" + std::string(kUIDDomain),
        "DTSTAMP:" + instant(clock.now()),
    };
    // Timed events are written in UTC. Without an end, a start of 093000Z gives an end of 100000Z,
    // 1800 seconds later. An all-day event ignores the end passed in.
    if (hasTime) {
        lines.push_back("DTSTART:" + instant(date));
        lines.push_back("DTEND:" + instant(end.value_or(date.adding(1800))));
    } else {
        lines.push_back("DTSTART;VALUE=DATE:" + formatDate(date, "yyyyMMdd"));
    }
    lines.push_back("SUMMARY:" + escape(title));
    lines.push_back("DESCRIPTION:" + escape(notes));
    if (!location.empty()) lines.push_back("LOCATION:" + escape(location));
    lines.push_back("END:VEVENT");
    lines.push_back("END:VCALENDAR");

    // Each entry stays one line of the output because escape has removed the raw line breaks from
    // the texts.
    std::string out;
    for (const std::string& line : lines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

} // namespace CalendarInvite

} // namespace brevant
