// The calendar event block reader, its dates and the invitation written from it.

#include "CalendarEvent.h"
#include "Support.h"

#include <cmath>

using namespace brevant;

// Follows one answer from the event block to the invitation: the block is removed, then parsed,
// its dates are read, and the ics text is written from them. Each stage needs the one before, so
// the function returns early when there is no event or no readable start.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FixedClock clock(Date::fromUnix(1748736000.0));
    std::string_view answer = fuzz::text(data, size);
    bool valid = text::isValidUTF8(answer);

    // Done before parsing, so answers that hold no readable event still go through the removal.
    std::string without = CalendarEvent::removingBlock(answer);
    if (valid) fuzz::checkUTF8(without, "answer without event block");
    auto event = CalendarEvent::parse(answer);
    if (!event) return 0;
    fuzz::check(text::characterCount(event->title) <= CalendarEvent::kTitleLimit, "event title limit");
    fuzz::check(text::characterCount(event->start) <= CalendarEvent::kStartLimit, "event start limit");
    if (event->notes)
        fuzz::check(text::characterCount(*event->notes) <= CalendarEvent::kNotesLimit, "notes limit");
    if (valid) fuzz::checkRoundTrip(*event, "event JSON");

    // The start is a pair: the date, and a flag that must be true for an end to be allowed. An end
    // must also be strictly later than the start.
    auto start = event->startDate();
    auto end = event->endDate();
    if (end)
        fuzz::check(start && start->second && end->seconds > start->first.seconds, "end after a timed start");
    if (!start) return 0;
    fuzz::check(std::isfinite(start->first.seconds), "finite start");
    std::string ics = CalendarInvite::ics(event->title, event->notes.value_or(""), start->first,
                                          start->second, end, event->location.value_or(""), clock);
    if (valid) fuzz::checkUTF8(ics, "invitation");
    // Every line of the invitation ends in CR LF and no property value breaks a line.
    for (std::size_t at = ics.find('\n'); at != std::string::npos; at = ics.find('\n', at + 1))
        fuzz::check(at > 0 && ics[at - 1] == '\r', "CRLF line ends", ics);
    // The line breaks on both sides are part of the search, so the same words in the middle of a
    // title or notes line are not counted. Only a value that managed to start a line of its own
    // would raise the count to 2.
    std::size_t events = 0;
    for (std::size_t at = ics.find("\r\nBEGIN:VEVENT\r\n"); at != std::string::npos;
         at = ics.find("\r\nBEGIN:VEVENT\r\n", at + 1))
        ++events;
    fuzz::check(events == 1, "exactly one event in the invitation", ics);
    return 0;
}
