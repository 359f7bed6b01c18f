#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

// A point in time: seconds since 2001-01-01 00:00:00 UTC, fractions kept,
// negative before 2001.
struct Date {
    double seconds = 0;

    // Seconds between 1970-01-01 and 2001-01-01.
    static constexpr double kUnixOffset = 978307200.0;

    constexpr Date() = default;
    constexpr explicit Date(double secondsSince2001) : seconds(secondsSince2001) {}

    static constexpr Date fromUnix(double unixSeconds) { return Date(unixSeconds - kUnixOffset); }
    constexpr double unix() const { return seconds + kUnixOffset; }
    constexpr double timeIntervalSince(Date other) const { return seconds - other.seconds; }
    constexpr Date adding(double interval) const { return Date(seconds + interval); }

    // The real time of day, from the system clock.
    static Date systemNow();

    friend constexpr auto operator<=>(const Date&, const Date&) = default;
    friend constexpr bool operator==(const Date&, const Date&) = default;
};

// "Now", injectable so that tests can fix or move time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Date now() const = 0;

    // The process-wide system clock.
    static const Clock& system();
};

class SystemClock final : public Clock {
public:
    Date now() const override { return Date::systemNow(); }
};

// A clock that reads a settable value (tests).
class FixedClock final : public Clock {
public:
    explicit FixedClock(Date date = Date()) : date_(date) {}
    Date now() const override { return date_; }
    void set(Date date) { date_ = date; }
    void advance(double seconds) { date_ = date_.adding(seconds); }

private:
    Date date_;
};

// ---- Calendar and time zones (ICU, Gregorian calendar) ----

// The user's current time zone identifier (ICU's default, which follows TZ).
std::string currentTimeZoneID();
// Changes the process's current time zone (tests and settings). Returns false
// for an unknown identifier and leaves the zone unchanged.
bool setCurrentTimeZone(std::string_view ianaID);
// True when the identifier names a zone of the IANA database known to ICU.
bool isKnownTimeZone(std::string_view ianaID);
// Changes the locale whose styles the user-facing date formats follow (tests;
// the app follows the environment's). False when ICU refuses the identifier.
bool setCurrentLocale(std::string_view localeID);

struct DateComponents {
    int year = 1;
    int month = 1; // 1...12
    int day = 1;   // 1...31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 1; // 1 = Sunday ... 7 = Saturday (read only)
    friend bool operator==(const DateComponents&, const DateComponents&) = default;
};

// Calendar fields of `date` in the given zone (empty = current zone).
DateComponents components(Date date, std::string_view timeZone = {});
// The instant of the given calendar fields (weekday ignored) in the zone;
// fields out of range roll over as a calendar does.
Date dateFromComponents(const DateComponents& parts, std::string_view timeZone = {});
// Midnight at the start of the day that holds `date`, in the zone; on a day whose midnight a
// clock change skips, the first moment of the day that exists (01:00 when 00:00 jumps to 01:00).
Date startOfDay(Date date, std::string_view timeZone = {});
// The same wall-clock time `days` calendar days later (or earlier), in the zone.
Date addingDays(Date date, int days, std::string_view timeZone = {});
// True when both instants fall on the same calendar day in the zone.
bool isSameDay(Date a, Date b, std::string_view timeZone = {});
// Offset of the zone from UTC at the instant, in seconds.
int utcOffsetSeconds(Date date, std::string_view timeZone = {});

// Formats with a fixed Unicode date pattern in the "en_US_POSIX" locale.
// `timeZone` empty means the user's current zone; "UTC" and IANA ids work.
std::string formatDate(Date date, std::string_view pattern, std::string_view timeZone = {});

// Reads the whole text with a fixed pattern in "en_US_POSIX", strictly
// (non-lenient; the whole text must be consumed). Fields the pattern lacks take
// their defaults (1 January 1970, midnight) in the zone. Absent on any failure.
std::optional<Date> parseDate(std::string_view text, std::string_view pattern,
                              std::string_view timeZone = {});

// The user's locale's long date style with a short time, in the current zone.
std::string formatLongDateShortTime(Date date);
// The user's locale's abbreviated (medium) date style with a short time, in the current zone.
std::string formatMediumDateShortTime(Date date);

} // namespace brevant
