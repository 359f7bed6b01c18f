/*
 * Feeds iCalendar text to meeting::parse and meeting::link and checks the start time, UID and join
 * link that come back. The fixture sets the current zone to New York, so a start read in the
 * device's zone lies hours away from the same wall time in Berlin or UTC and cannot pass by
 * chance. calendar() wraps a few event lines in the lines around them, and expected instants are
 * Unix seconds. parse also takes the message text, a second source for the link.
 */
#include "MIMEParser.h"

#include "Platform/Date.h"

#include <gtest/gtest.h>

#include <string>

using namespace brevant;

namespace {

// Runs the test body in a fixed device zone and restores UTC afterwards.
class MIMEParserMeeting : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs in a wrong
    // zone when the name cannot be set.
    void SetUp() override { ASSERT_TRUE(setCurrentTimeZone("America/New_York")); }
    void TearDown() override { setCurrentTimeZone("UTC"); }
};

// Both arguments must end with their own line feed, because the next BEGIN or END line is appended
// directly. The text passed as before lands between METHOD and the event, where time zone
// definitions stand.
std::string calendar(const std::string& event, const std::string& before = "") {
    return "BEGIN:VCALENDAR\nMETHOD:REQUEST\n" + before + "BEGIN:VEVENT\n" + event +
           "END:VEVENT\nEND:VCALENDAR\n";
}

// 2024-03-06 10:00 in Berlin (UTC+1) = 09:00 UTC; the same wall time in New York (UTC-5) = 15:00 UTC.
constexpr double kBerlin10 = 1709715600;
constexpr double kUTC10 = 1709719200;
constexpr double kNewYork10 = 1709737200;

} // namespace

TEST_F(MIMEParserMeeting, StartAndZone) {
    struct Case {
        std::string ics;
        std::optional<double> start;
    };
    const Case cases[] = {
        {calendar("DTSTART;TZID=Europe/Berlin:20240306T100000\n"), kBerlin10},
        {calendar("DTSTART;TZID=W. Europe Standard Time:20240306T100000\n"), kBerlin10},
        {calendar("DTSTART;TZID=\"W. Europe Standard Time\":20240306T100000\n"), kBerlin10},
        {calendar("DTSTART;TZID=\"Europe/Berlin\";VALUE=DATE-TIME:20240306T100000\n"), kBerlin10},
        // Z wins over the TZID.
        {calendar("DTSTART;TZID=Europe/Berlin:20240306T100000Z\n"), kUTC10},
        {calendar("DTSTART:20240306T100000Z\n"), kUTC10},
        // Floating times and unknown names are read in the device's zone.
        {calendar("DTSTART:20240306T100000\n"), kNewYork10},
        {calendar("DTSTART;TZID=Mars/Olympus:20240306T100000\n"), kNewYork10},
        {calendar("DTSTART;TZID=w. europe standard time:20240306T100000\n"), kNewYork10},
        // A colon inside the parameters, an all-day event, no start, an impossible date.
        {calendar("DTSTART;TZID=(UTC+01:00) Amsterdam, Berlin:20240306T100000\n"), std::nullopt},
        {calendar("DTSTART;VALUE=DATE:20240306\n"), std::nullopt},
        {calendar("SUMMARY:no start\n"), std::nullopt},
        {calendar("DTSTART:20241306T100000Z\n"), std::nullopt},
        // CR LF line ends and a folded start line.
        {"BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nDTSTART;TZID=Europe/\r\n "
         "Berlin:20240306T10\r\n\t0000\r\nEND:VEVENT\r\n",
         kBerlin10},
        // Time zone definitions before the event do not count.
        {calendar("DTSTART:20240306T100000Z\n", "BEGIN:VTIMEZONE\nDTSTART:16010101T030000\nEND:VTIMEZONE\n"),
         kUTC10},
        // Replies and text without an event are no meetings.
        {"BEGIN:VCALENDAR\nmethod:reply\nBEGIN:VEVENT\nDTSTART:20240306T100000Z\nEND:VEVENT\n", std::nullopt},
        {"BEGIN:VCALENDAR\nDTSTART:20240306T100000Z\nEND:VCALENDAR\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto meeting = meeting::parse(c.ics, "");
        // Presence is compared first: a case without an expected start must give no meeting at
        // all, and the fatal assert keeps the code below from reading an empty expected value.
        ASSERT_EQ(meeting.has_value(), c.start.has_value()) << c.ics;
        if (meeting) {
            EXPECT_DOUBLE_EQ(meeting->start.unix(), *c.start) << c.ics;
        }
    }
}

TEST_F(MIMEParserMeeting, WindowsZoneTable) {
    const auto& zones = meeting::windowsZones();
    // The exact count makes a change to the table show up here; the loop below then checks that
    // the platform knows the target zone of each row.
    EXPECT_EQ(zones.size(), 39u);
    for (const auto& [windows, iana] : zones)
        EXPECT_TRUE(isKnownTimeZone(iana)) << windows << " -> " << iana;
    EXPECT_EQ(zones.at("Tokyo Standard Time"), "Asia/Tokyo");
    auto tokyo = meeting::parse(calendar("DTSTART;TZID=Tokyo Standard Time:20240306T180000\n"), "");
    ASSERT_TRUE(tokyo);
    EXPECT_DOUBLE_EQ(tokyo->start.unix(), kUTC10 - 3600); // 18:00 JST = 09:00 UTC
}

TEST_F(MIMEParserMeeting, UIDAndCancellation) {
    auto m = meeting::parse(
        calendar("UID:abc-123  \t\nDTSTART:20240306T100000Z\nDESCRIPTION:https://zoom.us/j/9\n"), "");
    ASSERT_TRUE(m);
    // The two spaces and the tab after the UID are trimmed.
    EXPECT_EQ(m->uid, "abc-123");
    EXPECT_EQ(m->link, "https://zoom.us/j/9");

    auto noUID = meeting::parse(calendar("DTSTART:20240306T100000Z\n"), "");
    ASSERT_TRUE(noUID);
    // A missing UID or link is reported as nullopt, not as an empty string.
    EXPECT_EQ(noUID->uid, std::nullopt);
    EXPECT_EQ(noUID->link, std::nullopt);

    auto cancelled = meeting::parse(
        calendar("UID:x\nSTATUS:CANCELLED\nDTSTART:20240306T100000Z\nLOCATION:https://zoom.us/j/9\n"),
        "https://zoom.us/j/9");
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->uid, "x");
    EXPECT_DOUBLE_EQ(cancelled->start.unix(), kUTC10);
    // LOCATION and the message text both hold a link, yet a cancelled meeting offers none, while
    // its UID and start are still returned.
    EXPECT_EQ(cancelled->link, std::nullopt);

    // The link of the message text is used when the event has none.
    auto fromText =
        meeting::parse(calendar("DTSTART:20240306T100000Z\n"), "Join: https://meet.google.com/a-b-c).");
    ASSERT_TRUE(fromText);
    // The closing ")." belongs to the sentence and is cut from the link.
    EXPECT_EQ(fromText->link, "https://meet.google.com/a-b-c");
}

TEST_F(MIMEParserMeeting, Links) {
    struct Case {
        const char* text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"Join https://zoom.us/j/123?pwd=abc now", "https://zoom.us/j/123?pwd=abc"},
        {"(https://us02web.zoom.us/j/1).", "https://us02web.zoom.us/j/1"},
        {"https://ZOOM.US/j/1", "https://ZOOM.US/j/1"},
        {"https://notzoom.us/j/1", std::nullopt},
        {"https://zoom.us.evil.example/j/1", std::nullopt},
        {"https://example.com/a https://teams.live.com/meet/9", "https://teams.live.com/meet/9"},
        {"<https://acme.webex.com/meet/x>", "https://acme.webex.com/meet/x"},
        {"https://global.gotomeeting.com/join/1 or https://gotomeet.me/x",
         "https://global.gotomeeting.com/join/1"},
        {"https://whereby.com/room https://chime.aws/1 https://meet.jit.si/r", "https://whereby.com/room"},
        {"http://zoom.us/j/1 is not https", std::nullopt},
        {"HTTPS://zoom.us/j/1", std::nullopt},
        {"https://", std::nullopt},
        {"https://zoom.us/j/1\"quoted", "https://zoom.us/j/1"},
        {"https://bad host.zoom.us/", std::nullopt},
        {"https://user@zoom.us:443/j/2", "https://user@zoom.us:443/j/2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(meeting::link(c.text), c.link) << c.text;
    EXPECT_EQ(meeting::services.size(), 10u);
}
