#pragma once

// A calendar event proposed by the assistant in an answer, and the iCalendar
// invitation written for the calendar application.

#include "Platform/Date.h"
#include "Platform/Json.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brevant {

struct CalendarEvent {
    std::string title;
    // "yyyy-MM-dd'T'HH:mm" or "yyyy-MM-dd" (all day), in the user's local time.
    std::string start;
    std::optional<std::string> end;
    std::optional<std::string> location;
    std::optional<std::string> notes;

    // Limits in characters of the texts read from an answer.
    static constexpr std::size_t kTitleLimit = 120;
    static constexpr std::size_t kStartLimit = 16;
    static constexpr std::size_t kEndLimit = 16;
    static constexpr std::size_t kLocationLimit = 200;
    static constexpr std::size_t kNotesLimit = 1000;

    // The event of the first "brevant-event" block in an answer, or nothing.
    // Never throws.
    static std::optional<CalendarEvent> parse(std::string_view answer);
    // The answer without any event blocks, trimmed. Never throws.
    static std::string removingBlock(std::string_view answer);

    // The start as (date, hasTime); hasTime is false for a date-only start.
    std::optional<std::pair<Date, bool>> startDate() const;
    // The end, only for a timed start with a timed end strictly after it.
    std::optional<Date> endDate() const;

    Json toJson() const;
    static CalendarEvent fromJson(const JsonObject& object);

    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

namespace CalendarInvite {

// The complete iCalendar text of a one-event calendar (CRLF line ends).
// A timed event without an end lasts 30 minutes; an all-day event has no end.
// `clock` gives the time stamp.
std::string ics(std::string_view title, std::string_view notes, Date date, bool hasTime,
                std::optional<Date> end, std::string_view location, const Clock& clock = Clock::system());

// The text escaped for an iCalendar property value.
std::string escape(std::string_view text);

} // namespace CalendarInvite

} // namespace brevant
