/*
 * Turns dates into text through ICU, by one of two main paths. The skeleton path asks ICU for the
 * locale's pattern for a set of fields and caches the resulting format; the style path builds a
 * fresh format from ICU's predefined lengths on each call. The short forms first compare calendar
 * fields with `now` to pick their skeleton. The relative phrase picks its own unit and count and
 * leaves the wording to ICU. A format that cannot be made gives an empty string.
 */
#include "DateFormats.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace brevant::views::DateFormats {

namespace {

QString toQString(const icu::UnicodeString& text) {
    // Both sides hold UTF-16, so the buffer can be read as it is. The length is passed because the
    // buffer need not end in a null, and QString copies the text, which may then outlive `text`.
    return QString(reinterpret_cast<const QChar*>(text.getBuffer()), text.length());
}

UDate icuDate(Date date) {
    // ICU counts in milliseconds: 1.5 becomes 1500.
    return date.unix() * 1000.0;
}

} // namespace

QString withSkeleton(const char* skeleton, Date date) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::getDefault();
    // Formatting changes a SimpleDateFormat's inner calendar, so threads must not share one; a map
    // for each thread needs no lock.
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>> formats;
    std::string key = std::string(locale.getName()) + "|" + skeleton;
    auto found = formats.find(key);
    if (found == formats.end()) {
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(locale, status));
        if (U_FAILURE(status)) return {};
        // A `j` in the skeleton becomes the locale's preferred hour: "jmm" gives a 12-hour pattern
        // with a day period in US English and "HH:mm" in German.
        icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
        if (U_FAILURE(status)) return {};
        auto format = std::make_unique<icu::SimpleDateFormat>(pattern, locale, status);
        if (U_FAILURE(status)) return {};
        // Stored only after every step succeeded, so a failure is tried again on the next call.
        found = formats.emplace(key, std::move(format)).first;
    }
    // A cached format would otherwise keep the zone it was made with. The format takes ownership
    // of the new zone.
    found->second->adoptTimeZone(icu::TimeZone::createDefault());
    icu::UnicodeString text;
    found->second->format(icuDate(date), text);
    return toQString(text);
}

namespace {

// Whether two dates share a calendar field (day, year) in the current zone.
bool sameField(Date a, Date b, UCalendarDateFields field, bool andYear) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (U_FAILURE(status)) return false;
    calendar->setTime(icuDate(a), status);
    int year = calendar->get(UCAL_YEAR, status);
    int value = calendar->get(field, status);
    // Year numbers restart with each era in some calendars, such as the Japanese one, so equal
    // years alone do not prove the same year.
    int era = calendar->get(UCAL_ERA, status);
    calendar->setTime(icuDate(b), status);
    // A day number recurs every year: March 5 is day 64 in both 2025 and 2026, so day comparisons
    // pass `andYear`.
    bool same = calendar->get(field, status) == value && calendar->get(UCAL_ERA, status) == era &&
                (!andYear || calendar->get(UCAL_YEAR, status) == year);
    // The status keeps the first error of the calls above, and a failure counts as "different",
    // which makes callers choose the longer form.
    return U_SUCCESS(status) && same;
}

QString styled(icu::DateFormat::EStyle dateStyle, icu::DateFormat::EStyle timeStyle, Date date) {
    std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateTimeInstance(dateStyle, timeStyle));
    if (!format) return {};
    icu::UnicodeString text;
    format->format(icuDate(date), text);
    return toQString(text);
}

} // namespace

QString shortStamp(Date date, Date now) {
    if (sameField(date, now, UCAL_DAY_OF_YEAR, true)) return withSkeleton("jmm", date);
    return withSkeleton("MMMdjmm", date);
}

QString shortDay(Date date, Date now) {
    if (sameField(date, now, UCAL_YEAR, false)) return withSkeleton("MMMd", date);
    return withSkeleton("yMMMd", date);
}

QString shortTime(Date date) {
    return styled(icu::DateFormat::kNone, icu::DateFormat::kShort, date);
}

QString longDateShortTime(Date date) {
    return styled(icu::DateFormat::kLong, icu::DateFormat::kShort, date);
}

QString fullDate(Date date) {
    return styled(icu::DateFormat::kFull, icu::DateFormat::kNone, date);
}

QString fullDateShortTime(Date date) {
    return styled(icu::DateFormat::kFull, icu::DateFormat::kShort, date);
}

QString mediumDate(Date date) {
    return styled(icu::DateFormat::kMedium, icu::DateFormat::kNone, date);
}

QString mediumDateShortTime(Date date) {
    return styled(icu::DateFormat::kMedium, icu::DateFormat::kShort, date);
}

QString weekdayTime(Date date) {
    return withSkeleton("EEEjmm", date);
}

QString relativePhrase(Date date, Date now) {
    double seconds = date.timeIntervalSince(now);
    double magnitude = std::fabs(seconds);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    double size = 1;
    // Tested from the largest unit down, with a month taken as 30 days and a year as 365: 45 days
    // count in months, 360 days still do (12).
    if (magnitude >= 365 * 86400.0) {
        unit = UDAT_REL_UNIT_YEAR;
        size = 365 * 86400.0;
    } else if (magnitude >= 30 * 86400.0) {
        unit = UDAT_REL_UNIT_MONTH;
        size = 30 * 86400.0;
    } else if (magnitude >= 7 * 86400.0) {
        unit = UDAT_REL_UNIT_WEEK;
        size = 7 * 86400.0;
    } else if (magnitude >= 86400.0) {
        unit = UDAT_REL_UNIT_DAY;
        size = 86400.0;
    } else if (magnitude >= 3600.0) {
        unit = UDAT_REL_UNIT_HOUR;
        size = 3600.0;
    } else if (magnitude >= 60.0) {
        unit = UDAT_REL_UNIT_MINUTE;
        size = 60.0;
    }
    // Truncates toward zero and keeps the sign that tells past from future: -90 seconds is -1.5
    // minutes, so -1, "1 minute ago".
    double count = std::trunc(seconds / size);
    if (count == 0) count = 0; // no "-0"
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter format(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                          UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    format.format(count, unit, text, status);
    if (U_FAILURE(status)) return {};
    return toQString(text);
}

} // namespace brevant::views::DateFormats
