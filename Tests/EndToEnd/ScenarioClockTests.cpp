// The first day's clock at any day and hour: the weekday the sample mail
// names and the key steps of the send-later picker, at every weekday, around
// midnight, at a month's and a year's end and across clock changes, against
// values worked out by hand (no session needed).

#include "ScenarioClock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace brevant::testing {
namespace {

// Sets TZ for one test and restores what was there (or its absence) afterwards.
class TimeZoneScope {
public:
    explicit TimeZoneScope(const char* zone) {
        if (const char* before = std::getenv("TZ")) previous_ = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZoneScope() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    TimeZoneScope(const TimeZoneScope&) = delete;
    TimeZoneScope& operator=(const TimeZoneScope&) = delete;

private:
    std::optional<std::string> previous_;
};

// A wall-clock time with the offset from UTC it has there, made into an
// instant without the C library's time zone code.
struct Wall {
    int year, month, day, hour, minute, second;
    int offsetMinutes = 0; // east of UTC: +60 for CET, +120 for CEST
};
std::time_t instant(const Wall& wall) {
    std::tm fields{};
    fields.tm_year = wall.year - 1900;
    fields.tm_mon = wall.month - 1;
    fields.tm_mday = wall.day;
    fields.tm_hour = wall.hour;
    fields.tm_min = wall.minute;
    fields.tm_sec = wall.second;
    return ::timegm(&fields) - wall.offsetMinutes * 60;
}
long dayOf(int year, int month, int day) {
    return static_cast<long>(instant({year, month, day, 0, 0, 0}) / 86400);
}
std::string shown(const Wall& wall) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", wall.year, wall.month, wall.day,
                  wall.hour, wall.minute, wall.second);
    return text;
}

// The week of 14 December 2026, Monday to Sunday, with the weekday two days on.
struct Day {
    int day;
    const char* weekday;
    const char* twoDaysOn;
};
const Day kWeek[] = {{14, "Monday", "Wednesday"},  {15, "Tuesday", "Thursday"}, {16, "Wednesday", "Friday"},
                     {17, "Thursday", "Saturday"}, {18, "Friday", "Sunday"},    {19, "Saturday", "Monday"},
                     {20, "Sunday", "Tuesday"}};

// A time of day, what the picker opened then offers (an hour on), and where
// it is moved for three minutes after it opened: the field's hour and
// minute, the calendar's days and whether the moment falls on the next day.
struct AtHour {
    int hour, minute, second;
    const char* offered;
    int wantHour, wantMinute, days;
    bool chosenTomorrow;
};
const AtHour kHours[] = {
    {0, 0, 0, "01:00", 0, 3, 0, false},    {12, 0, 0, "13:00", 12, 3, 0, false},
    {23, 0, 0, "00:00", 23, 3, -1, false}, {23, 55, 0, "00:55", 23, 58, -1, false},
    {23, 59, 59, "00:59", 0, 2, 0, true},
};

TEST(ScenarioClock, TheApprovalIsTwoDaysOnAtEveryWeekdayAndHour) {
    TimeZoneScope zone("UTC");
    for (const Day& day : kWeek)
        for (const AtHour& at : kHours) {
            const Wall made{2026, 12, day.day, at.hour, at.minute, at.second};
            SCOPED_TRACE(shown(made) + " (" + day.weekday + ")");
            EXPECT_EQ(approvalWeekday(instant(made)), day.twoDaysOn);
        }
}

TEST(ScenarioClock, ThePickerIsSteppedBackFromAnHourOnAtEveryWeekdayAndHour) {
    TimeZoneScope zone("UTC");
    for (const Day& day : kWeek)
        for (const AtHour& at : kHours) {
            const Wall opened{2026, 12, day.day, at.hour, at.minute, at.second};
            SCOPED_TRACE(shown(opened) + " (" + day.weekday + "), offered " + at.offered);
            // Read as it opened, and read a few seconds later (the field keeps
            // the moment it opened at; the clock has moved on).
            for (int late : {0, 7}) {
                SCOPED_TRACE(late);
                auto steps = pickerSteps(at.offered, instant(opened) + late, 3);
                ASSERT_TRUE(steps);
                EXPECT_EQ(steps->hour, at.wantHour);
                EXPECT_EQ(steps->minute, at.wantMinute);
                EXPECT_EQ(steps->days, at.days);
                EXPECT_EQ(dayNumber(steps->at), dayOf(2026, 12, day.day + (at.chosenTomorrow ? 1 : 0)));
                // The same minute as three minutes after the picker opened.
                EXPECT_EQ(steps->at / 60, (instant(opened) + 180) / 60);
            }
        }
}

// Month and year ends, the twelve-hour clock, a field opened just before
// midnight and read after it, a moment past the offered one, and texts that
// are not an hour on.
TEST(ScenarioClock, MonthAndYearEndsTwelveHourTextsAndRefusals) {
    TimeZoneScope zone("UTC");
    struct Case {
        const char* name;
        Wall now;
        std::string offered;
        int minutesAhead;
        std::optional<PickerSteps> want; // `at` as the day number of the moment chosen
    };
    const std::vector<Case> cases = {
        {"New Year's Eve 23:55",
         {2026, 12, 31, 23, 55, 0},
         "00:55",
         3,
         PickerSteps{23, 58, -1, dayOf(2026, 12, 31)}},
        {"New Year's Eve 23:59:59",
         {2026, 12, 31, 23, 59, 59},
         "00:59",
         3,
         PickerSteps{0, 2, 0, dayOf(2027, 1, 1)}},
        {"end of February 23:55",
         {2027, 2, 28, 23, 55, 0},
         "00:55",
         3,
         PickerSteps{23, 58, -1, dayOf(2027, 2, 28)}},
        {"end of a leap February",
         {2028, 2, 29, 23, 58, 30},
         "00:58",
         3,
         PickerSteps{0, 1, 0, dayOf(2028, 3, 1)}},
        {"twelve-hour clock at 23:55",
         {2026, 12, 18, 23, 55, 0},
         "12:55 AM",
         3,
         PickerSteps{23, 58, -1, dayOf(2026, 12, 18)}},
        {"twelve-hour clock at noon",
         {2026, 12, 18, 12, 0, 0},
         "1:00 PM",
         3,
         PickerSteps{12, 3, 0, dayOf(2026, 12, 18)}},
        {"twelve-hour clock at 11:00",
         {2026, 12, 18, 11, 0, 0},
         "12:00 pm",
         3,
         PickerSteps{11, 3, 0, dayOf(2026, 12, 18)}},
        {"a field with seconds",
         {2026, 12, 18, 23, 55, 0},
         "00:55:00",
         3,
         PickerSteps{23, 58, -1, dayOf(2026, 12, 18)}},
        // Opened at 23:59:58 on Friday, read two seconds into Saturday.
        {"read after midnight",
         {2026, 12, 19, 0, 0, 3},
         "00:59",
         3,
         PickerSteps{0, 2, 0, dayOf(2026, 12, 19)}},
        // Ninety minutes ahead is past the offered hour: the calendar moves on a day.
        {"later than offered, to tomorrow",
         {2026, 12, 18, 22, 45, 0},
         "23:45",
         90,
         PickerSteps{0, 15, 1, dayOf(2026, 12, 19)}},
        {"later than offered, same day",
         {2026, 12, 18, 23, 0, 0},
         "00:00",
         90,
         PickerSteps{0, 30, 0, dayOf(2026, 12, 19)}},
        {"not an hour on", {2026, 12, 18, 23, 55, 0}, "23:55", 3, std::nullopt},
        {"an hour on, but more than ten minutes ago", {2026, 12, 18, 12, 11, 0}, "13:00", 3, std::nullopt},
        {"no time", {2026, 12, 18, 12, 0, 0}, "Time", 3, std::nullopt},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(each.name) + ": " + shown(each.now) + ", offered " + each.offered);
        auto steps = pickerSteps(each.offered, instant(each.now), each.minutesAhead);
        ASSERT_EQ(steps.has_value(), each.want.has_value());
        if (!steps) continue;
        EXPECT_EQ(steps->hour, each.want->hour);
        EXPECT_EQ(steps->minute, each.want->minute);
        EXPECT_EQ(steps->days, each.want->days);
        EXPECT_EQ(dayNumber(steps->at), each.want->at);
    }
    EXPECT_EQ(approvalWeekday(instant({2026, 12, 31, 23, 55, 0})), "Saturday"); // 2 January 2027
    EXPECT_EQ(approvalWeekday(instant({2027, 2, 28, 23, 59, 59})), "Tuesday");  // 2 March
    EXPECT_EQ(approvalWeekday(instant({2028, 2, 28, 12, 0, 0})), "Wednesday");  // 1 March, past the 29th
}

// Berlin's clocks go forward on 28 March 2027 (02:00 CET becomes 03:00 CEST)
// and back on 25 October 2026 (03:00 CEST becomes 02:00 CET). The approval
// is 172,800 seconds on, as the sample mail counts it, so an hour lost or
// gained moves it across midnight.
TEST(ScenarioClock, AcrossTheClockChangesOfAZoneWithSummerTime) {
    TimeZoneScope zone("Europe/Berlin");
    constexpr int cet = 60, cest = 120;
    struct Approval {
        Wall made;
        const char* weekday;
    };
    const Approval approvals[] = {
        {{2027, 3, 27, 12, 0, 0, cet}, "Monday"},
        {{2027, 3, 27, 23, 30, 0, cet}, "Tuesday"}, // Monday 23:30 plus the hour lost: Tuesday 00:30
        {{2027, 3, 28, 3, 0, 0, cest}, "Tuesday"},
        {{2026, 10, 24, 23, 55, 0, cest}, "Monday"},
        {{2026, 10, 24, 0, 30, 0, cest}, "Sunday"}, // Monday 00:30 less the hour gained: Sunday 23:30
        {{2026, 10, 25, 2, 30, 0, cet}, "Tuesday"},
    };
    for (const Approval& each : approvals) {
        SCOPED_TRACE(shown(each.made));
        EXPECT_EQ(approvalWeekday(instant(each.made)), each.weekday);
    }

    struct Case {
        const char* name;
        Wall now;
        const char* offered;
        PickerSteps want; // `at` as the day number of the moment chosen
    };
    const Case cases[] = {
        {"the night the clocks go forward, 23:55",
         {2027, 3, 27, 23, 55, 0, cet},
         "00:55",
         {23, 58, -1, dayOf(2027, 3, 27)}},
        {"the hour that is skipped, offered past it",
         {2027, 3, 28, 1, 30, 0, cet},
         "03:30",
         {1, 33, 0, dayOf(2027, 3, 28)}},
        {"the night the clocks go back, 23:55",
         {2026, 10, 24, 23, 55, 0, cest},
         "00:55",
         {23, 58, -1, dayOf(2026, 10, 24)}},
        {"the first 02:30, offered as the second",
         {2026, 10, 25, 2, 30, 0, cest},
         "02:30",
         {2, 33, 0, dayOf(2026, 10, 25)}},
        {"the hour before it, offered as the first 02:30",
         {2026, 10, 25, 1, 30, 0, cest},
         "02:30",
         {1, 33, 0, dayOf(2026, 10, 25)}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(each.name) + ": " + shown(each.now));
        auto steps = pickerSteps(each.offered, instant(each.now), 3);
        ASSERT_TRUE(steps);
        EXPECT_EQ(steps->hour, each.want.hour);
        EXPECT_EQ(steps->minute, each.want.minute);
        EXPECT_EQ(steps->days, each.want.days);
        EXPECT_EQ(dayNumber(steps->at), each.want.at);
        EXPECT_EQ(steps->at, instant(each.now) + 180);
    }
}

TEST(ScenarioClock, TheZoneIsRestoredAfterATest) {
    const char* before = std::getenv("TZ");
    const std::optional<std::string> kept = before ? std::optional<std::string>(before) : std::nullopt;
    {
        TimeZoneScope zone("Europe/Berlin");
        EXPECT_STREQ(std::getenv("TZ"), "Europe/Berlin");
    }
    const char* after = std::getenv("TZ");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, kept);
}

} // namespace
} // namespace brevant::testing
