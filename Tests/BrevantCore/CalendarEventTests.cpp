/*
 * These tests turn a fenced JSON block inside an answer text into a CalendarEvent, derive its
 * dates, and write the event out as iCalendar text. Data follows that path: eventBlock wraps JSON
 * for CalendarEvent::parse, startDate and endDate read the stored texts as local times, and their
 * results go into CalendarInvite::ics, whose output icsLines splits for checking by position. The
 * current time zone is shared state that date results depend on, so tests with fixed UTC
 * expectations hold a ZoneGuard before they derive dates.
 */
#include "CalendarEvent.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace brevant;

namespace {

// The lead-in "Added.\n" is exactly 7 bytes long. ReadsTheFirstBlockAndRemovesAll cuts it off with
// substr(7), so a change to this text must change that number too.
std::string eventBlock(std::string_view json) {
    return "Added.\n```brevant-event\n" + std::string(json) + "\n```";
}

std::string repeatedPiece(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// Restores the time zone a test changed.
class ZoneGuard {
public:
    // The old zone is saved in the initializer list, before the body switches to the new one. A
    // zone that cannot be set is reported, but the test goes on.
    explicit ZoneGuard(std::string_view zone) : saved_(currentTimeZoneID()) {
        EXPECT_TRUE(setCurrentTimeZone(zone));
    }
    // Running in the destructor restores the zone even when a failed ASSERT leaves the test early,
    // so later tests do not inherit it.
    ~ZoneGuard() { setCurrentTimeZone(saved_); }

private:
    std::string saved_;
};

// Splits the output at CRLF after dropping the final one, which would otherwise add an empty last
// element: "A\r\nB\r\n" gives "A" and "B". A line feed still inside a piece means that a line was
// ended without its carriage return, and is reported.
std::vector<std::string> icsLines(const std::string& ics) {
    EXPECT_TRUE(ics.ends_with("\r\n"));
    std::vector<std::string> lines = text::split(ics.substr(0, ics.size() - 2), "\r\n");
    for (const auto& line : lines)
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    return lines;
}

} // namespace

// Each case wraps its JSON in a block and compares the whole optional event, so std::nullopt as
// expected value means that the block must be refused. Optional fields that are blank become
// absent, while a blank title refuses the event.
TEST(CalendarEvent, ParsesEventBlocks) {
    struct Case {
        const char* name;
        std::string json;
        std::optional<CalendarEvent> expected;
    };
    auto event = [](std::string title, std::string start, std::optional<std::string> end = std::nullopt,
                    std::optional<std::string> location = std::nullopt,
                    std::optional<std::string> notes = std::nullopt) {
        return CalendarEvent{std::move(title), std::move(start), std::move(end), std::move(location),
                             std::move(notes)};
    };
    // Trimming comes before the line break check: "Call\n\n" passes as "Call", but "A\nB" is
    // refused. Times are cut to 16 characters without conversion, so 10:00+02:00 stays 10:00.
    // Length limits cut instead of refusing, and count characters: 1001 two-byte letters in the
    // notes leave 1000. A value that is not a string refuses the block even under an unknown key,
    // as priority 1 shows, and so does null.
    const std::vector<Case> cases = {
        {"full",
         R"({"title":"Dentist","start":"2025-03-14T09:30","end":"2025-03-14T10:00","location":"Main St 1","notes":"Bring card"})",
         event("Dentist", "2025-03-14T09:30", "2025-03-14T10:00", "Main St 1", "Bring card")},
        {"empty optionals read as absent",
         R"({"title":"Trip","start":"2025-03-14","end":"","location":" ","notes":""})",
         event("Trip", "2025-03-14")},
        {"trimmed texts",
         "{\"title\":\" Call\\n\\n\",\"start\":\" 2025-03-14T09:30 \",\"notes\":\"\\tx\\t\"}",
         event("Call", "2025-03-14T09:30", std::nullopt, std::nullopt, "x")},
        {"start with seconds and zone is cut",
         R"({"title":"A","start":"2025-03-14T09:30:00Z","end":"2025-03-14T10:00+02:00"})",
         event("A", "2025-03-14T09:30", "2025-03-14T10:00")},
        {"title cut to 120", R"({"title":")" + repeatedPiece("a", 130) + R"(","start":"2025-03-14"})",
         event(repeatedPiece("a", 120), "2025-03-14")},
        {"limits",
         R"({"title":"A","start":"2025-03-14","location":")" + repeatedPiece("l", 201) + R"(","notes":")" +
             repeatedPiece("\u00e9", 1001) + "\"}",
         event("A", "2025-03-14", std::nullopt, repeatedPiece("l", 200), repeatedPiece("\u00e9", 1000))},
        {"unknown string keys ignored", R"({"title":"A","start":"2025-03-14","color":"red"})",
         event("A", "2025-03-14")},
        {"title with inner line feed", R"({"title":"A\nB","start":"2025-03-14"})", std::nullopt},
        {"title with line separator", R"({"title":"A\u2028B","start":"2025-03-14"})", std::nullopt},
        {"missing title", R"({"start":"2025-03-14"})", std::nullopt},
        {"blank title", R"({"title":"  ","start":"2025-03-14"})", std::nullopt},
        {"missing start", R"({"title":"A"})", std::nullopt},
        {"unreadable start", R"({"title":"A","start":"tomorrow"})", std::nullopt},
        {"blank instead of T", R"({"title":"A","start":"2025-03-14 09:30"})", std::nullopt},
        {"impossible date", R"({"title":"A","start":"2025-02-30"})", std::nullopt},
        {"number value", R"({"title":"A","start":"2025-03-14","priority":1})", std::nullopt},
        {"null value", R"({"title":"A","start":"2025-03-14","end":null})", std::nullopt},
        {"array", R"(["A","2025-03-14"])", std::nullopt},
        {"bad JSON", R"({"title":"A",)", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CalendarEvent::parse(eventBlock(c.json)), c.expected) << c.name;
    EXPECT_FALSE(CalendarEvent::parse("No event here."));
}

// With two blocks in one answer, parse takes the first, while removingBlock takes out both.
TEST(CalendarEvent, ReadsTheFirstBlockAndRemovesAll) {
    std::string answer =
        "Before\n```brevant-event\n{\"title\":\"One\",\"start\":\"2025-03-14\"}\n```\nMiddle\n"
        "```brevant-event\n{\"title\":\"Two\",\"start\":\"2025-03-15\"}\n```\n";
    EXPECT_EQ(CalendarEvent::parse(answer)->title, "One");
    // The line feeds around the first block stay, which leaves the blank line before "Middle". The
    // one after "Middle" is at the end of the result and is trimmed.
    EXPECT_EQ(CalendarEvent::removingBlock(answer), "Before\n\nMiddle");
    // Removal does not depend on a readable event: "{}" has no title or start, yet its block goes.
    // The text here begins directly with the fence, so no preceding line is needed.
    EXPECT_EQ(CalendarEvent::removingBlock(eventBlock("{}").substr(7)), "");
}

// An end date comes out only if start and end both carry a time and the end is later. Berlin is
// one hour ahead of UTC on this day, so an end at 11:00 is expected as 10:00 UTC. In the other
// cases the start must still be readable, since a bad end does not spoil it.
TEST(CalendarEvent, DerivesStartAndEndDates) {
    ZoneGuard zone("Europe/Berlin");
    struct Case {
        const char* name;
        std::string start;
        std::optional<std::string> end;
        bool hasTime;
        std::optional<std::string> endUTC;
    };
    const std::vector<Case> cases = {
        {"timed with end", "2025-03-14T09:30", "2025-03-14T11:00", true, "2025-03-14 10:00"},
        {"end equal to start", "2025-03-14T09:30", "2025-03-14T09:30", true, std::nullopt},
        {"end before start", "2025-03-14T09:30", "2025-03-14T09:00", true, std::nullopt},
        {"date-only end", "2025-03-14T09:30", "2025-03-15", true, std::nullopt},
        {"unreadable end", "2025-03-14T09:30", "soon", true, std::nullopt},
        {"all day with timed end", "2025-03-14", "2025-03-14T11:00", false, std::nullopt},
    };
    for (const auto& c : cases) {
        CalendarEvent event{"A", c.start, c.end, std::nullopt, std::nullopt};
        auto start = event.startDate();
        ASSERT_TRUE(start) << c.name;
        // The second part of the pair tells whether the start text had a time of day. The invite
        // tests pass the same distinction on to ics.
        EXPECT_EQ(start->second, c.hasTime) << c.name;
        auto end = event.endDate();
        // Formatting in UTC makes the expectation show the zone conversion, and a missing end
        // stays std::nullopt instead of being dereferenced.
        EXPECT_EQ(end ? std::optional(formatDate(*end, "yyyy-MM-dd HH:mm", "UTC")) : std::nullopt, c.endUTC)
            << c.name;
    }
    // A start without a time is midnight in the current zone: 00:00 on 14 March in Berlin is 23:00
    // UTC on the 13th.
    EXPECT_EQ(formatDate(CalendarEvent{"A", "2025-03-14", {}, {}, {}}.startDate()->first, "yyyy-MM-dd HH:mm",
                         "UTC"),
              "2025-03-13 23:00");
}

// Keys are written in a fixed order and absent fields are left out instead of written as null.
// Reading is more lenient than CalendarEvent::parse in one point: a null end counts as absent
// here, but refuses a block there. A missing or non-string start throws.
TEST(CalendarEvent, CodesAsJson) {
    CalendarEvent full{"Dentist", "2025-03-14T09:30", "2025-03-14T10:00", "Main St", "Card"};
    EXPECT_EQ(
        encodeJSON(full),
        R"({"title":"Dentist","start":"2025-03-14T09:30","end":"2025-03-14T10:00","location":"Main St","notes":"Card"})");
    EXPECT_EQ(decodeJSON<CalendarEvent>(encodeJSON(full)), full);
    CalendarEvent bare{"Trip", "2025-03-14", {}, {}, {}};
    EXPECT_EQ(encodeJSON(bare), R"({"title":"Trip","start":"2025-03-14"})");
    EXPECT_EQ(decodeJSON<CalendarEvent>(R"({"title":"Trip","start":"2025-03-14","end":null})"), bare);
    EXPECT_THROW(decodeJSON<CalendarEvent>(R"({"title":"Trip"})"), JsonError);
    EXPECT_THROW(decodeJSON<CalendarEvent>(R"({"title":"Trip","start":5})"), JsonError);
}

// Checks a complete timed invitation line by line, with a fixed clock so that DTSTAMP is
// predictable. The event has no end, so 09:00 in Cairo becomes 07:00 UTC and DTEND falls 30
// minutes later, at 07:30.
TEST(CalendarInvite, WritesTimedEvents) {
    ZoneGuard zone("Africa/Cairo"); // UTC+2 in March
    FixedClock clock(*parseDate("2025-03-01 12:00:05", "yyyy-MM-dd HH:mm:ss", "UTC"));
    CalendarEvent event{"Review, plan; budget\\x", "2025-03-14T09:00", std::nullopt, std::nullopt,
                        std::nullopt};
    auto start = event.startDate();
    ASSERT_TRUE(start && start->second);
    std::string ics = CalendarInvite::ics(event.title, "Line one\r\nLine two\nthree\rfour", start->first,
                                          true, event.endDate(), "Room 1, floor 2", clock);
    auto lines = icsLines(ics);
    // The lines are read by index below, so a wrong count has to stop the test here. Thirteen is
    // the full set for a timed event with a location.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "BEGIN:VCALENDAR");
    EXPECT_EQ(lines[1], "VERSION:2.0");
    EXPECT_EQ(lines[2], "PRODID:-//Brevant//EN");
    EXPECT_EQ(lines[3], "BEGIN:VEVENT");
    ASSERT_TRUE(lines[4].starts_with("UID:"));
    std::string uid = lines[4].substr(4);
    ASSERT_GT(uid.find('@'), 0u);
    // The part of the UID before the @ must read as a UUID. Its text form has 36 characters, which
    // the next check compares with their uppercase form.
    EXPECT_TRUE(UUID::parse(uid.substr(0, uid.find('@'))));
    EXPECT_EQ(uid.substr(0, 36), text::uppercased(uid.substr(0, 36)));
    EXPECT_EQ(lines[5], "DTSTAMP:20250301T120005Z");
    EXPECT_EQ(lines[6], "DTSTART:20250314T070000Z");
    EXPECT_EQ(lines[7], "DTEND:20250314T073000Z");
    EXPECT_EQ(lines[8], "SUMMARY:Review\\, plan\\; budget\\\\x");
    // CRLF and a lone line feed each become the two characters \n, and a lone carriage return
    // vanishes, which joins "three" and "four".
    EXPECT_EQ(lines[9], "DESCRIPTION:Line one\\nLine two\\nthreefour");
    EXPECT_EQ(lines[10], "LOCATION:Room 1\\, floor 2");
    EXPECT_EQ(lines[11], "END:VEVENT");
    EXPECT_EQ(lines[12], "END:VCALENDAR");
    // Every invitation gets its own UID.
    EXPECT_NE(CalendarInvite::ics("A", "", start->first, true, std::nullopt, "", clock),
              CalendarInvite::ics("A", "", start->first, true, std::nullopt, "", clock));
}

// An end is used only when endDate accepts it: 10:15 in Cairo gives 08:15 UTC. For the other cases
// endDate gives nothing, and ics falls back to 09:00 plus 30 minutes, 07:30 UTC.
TEST(CalendarInvite, EndsTimedEventsAtTheirEndOrAfterThirtyMinutes) {
    ZoneGuard zone("Africa/Cairo");
    struct Case {
        const char* name;
        std::optional<std::string> end;
        std::string dtend;
    };
    const std::vector<Case> cases = {
        {"end given", "2025-03-14T10:15", "DTEND:20250314T081500Z"},
        {"no end", std::nullopt, "DTEND:20250314T073000Z"},
        {"end before start", "2025-03-14T08:00", "DTEND:20250314T073000Z"},
        {"end equal to start", "2025-03-14T09:00", "DTEND:20250314T073000Z"},
        {"date-only end", "2025-03-15", "DTEND:20250314T073000Z"},
    };
    for (const auto& c : cases) {
        CalendarEvent event{"A", "2025-03-14T09:00", c.end, std::nullopt, std::nullopt};
        auto lines =
            icsLines(CalendarInvite::ics("A", "", event.startDate()->first, true, event.endDate(), ""));
        // One line fewer than in the full invitation, because an empty location drops its line. An
        // empty description keeps its line, so END:VEVENT follows at index 10.
        ASSERT_EQ(lines.size(), 12u) << c.name;
        EXPECT_EQ(lines[7], c.dtend) << c.name;
        EXPECT_EQ(lines[9], "DESCRIPTION:") << c.name;
        EXPECT_EQ(lines[10], "END:VEVENT") << c.name;
    }
}

// Midnight on 14 March in Auckland is 11:00 UTC on the 13th. The day must therefore be formatted
// in the local zone, or the invitation would land a day early.
TEST(CalendarInvite, WritesAllDayEventsOnTheLocalDay) {
    ZoneGuard zone("Pacific/Auckland"); // the local day starts on the previous UTC day
    CalendarEvent event =
        *CalendarEvent::parse(eventBlock(R"({"title":"Holiday","start":"2025-03-14","end":"2025-03-16"})"));
    auto start = event.startDate();
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->second);
    EXPECT_FALSE(event.endDate());
    // An end is passed on purpose although the event is all-day: ics must ignore it, and the loop
    // below checks that no DTEND line appears.
    auto lines = icsLines(CalendarInvite::ics(event.title, "", start->first, false, Date(0), "Home"));
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[6], "DTSTART;VALUE=DATE:20250314");
    EXPECT_EQ(lines[7], "SUMMARY:Holiday");
    EXPECT_EQ(lines[8], "DESCRIPTION:");
    EXPECT_EQ(lines[9], "LOCATION:Home");
    for (const auto& line : lines)
        EXPECT_FALSE(line.starts_with("DTEND")) << line;
}

// The start has to be an instant that still belongs to 8 September locally. Falling back to an
// hour before 01:00 would give 7 September, and the invitation would carry the wrong day.
TEST(CalendarInvite, AllDayEventOnADayWithoutMidnight) {
    ZoneGuard zone("America/Santiago"); // 2024-09-08 begins at 01:00
    CalendarEvent event = *CalendarEvent::parse(eventBlock(R"({"title":"Fiestas","start":"2024-09-08"})"));
    auto start = event.startDate();
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->second);
    auto lines = icsLines(CalendarInvite::ics(event.title, "", start->first, false, std::nullopt, ""));
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[6], "DTSTART;VALUE=DATE:20240908");
}

// The backslash must be escaped without touching the escapes added for other characters: a typed
// backslash and n become \\n, distinct from the \n of a real line feed. In "\r\r\n" the first
// carriage return is dropped and the remaining CRLF gives a single \n.
TEST(CalendarInvite, EscapesTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\\b;c,d", "a\\\\b\\;c\\,d"},
        {"one\r\ntwo", "one\\ntwo"},
        {"one\ntwo", "one\\ntwo"},
        {"one\rtwo", "onetwo"},
        {"\r\r\n", "\\n"},
        {"\\n", "\\\\n"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(CalendarInvite::escape(input), expected) << input;
}
