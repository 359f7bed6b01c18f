/*
 * Converts between instants and calendar fields or text by way of ICU. Each calendar function
 * builds its own calendar through calendarFor, which takes its zone from zoneFor, where an empty
 * name stands for the process's current zone. Formatting and parsing with fixed patterns share
 * posixFormatter, which keeps formatters per thread for named zones. The default zone and default
 * locale are process-wide state, so setCurrentTimeZone and setCurrentLocale change what later
 * calls return.
 */
#include "Platform/Date.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace brevant {

namespace {

// ICU's default zone is process-wide; guard changes to it.
std::mutex& zoneMutex() {
    // Built on first use, so it is ready even for a call made while other static objects are being
    // set up.
    static std::mutex m;
    return m;
}

constexpr double kMillis = 1000.0;

// UDate counts milliseconds from 1970 while Date counts seconds from 2001: Date(0) is 978307200
// Unix seconds and so becomes 978307200000.
UDate toUDate(Date date) {
    return date.unix() * kMillis;
}
Date fromUDate(UDate value) {
    return Date::fromUnix(value / kMillis);
}

// Returns a zone the caller owns. For a name it does not know, ICU gives its "unknown" zone, which
// behaves as GMT, instead of null; isKnownTimeZone tells the two apart.
std::unique_ptr<icu::TimeZone> zoneFor(std::string_view id) {
    if (id.empty()) {
        std::lock_guard lock(zoneMutex());
        return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    }
    // The length is passed along because a string_view need not end in a zero byte.
    auto ustr = icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(ustr));
    return zone;
}

// Null when ICU cannot build the calendar, so callers test the result before use. The calendar
// takes ownership of the zone, hence the release().
std::unique_ptr<icu::Calendar> calendarFor(std::string_view zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto cal =
        std::make_unique<icu::GregorianCalendar>(zoneFor(zone).release(), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return nullptr;
    // Proleptic Gregorian calendar, as date formatters with fixed patterns use.
    cal->setGregorianChange(-1.7976931348623157e308, status);
    return cal;
}

std::string toUTF8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

} // namespace

// The cast to a double duration keeps the fraction of the second, which a cast to whole seconds
// would drop.
Date Date::systemNow() {
    using namespace std::chrono;
    auto now = system_clock::now().time_since_epoch();
    return Date::fromUnix(duration_cast<duration<double>>(now).count());
}

const Clock& Clock::system() {
    static const SystemClock clock;
    return clock;
}

std::string currentTimeZoneID() {
    std::lock_guard lock(zoneMutex());
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    zone->getID(id);
    return toUTF8(id);
}

// An empty name is refused here, although elsewhere it stands for the current zone.
bool isKnownTimeZone(std::string_view ianaID) {
    if (ianaID.empty()) return false;
    auto zone = zoneFor(ianaID);
    return zone && *zone != icu::TimeZone::getUnknown();
}

// The name is checked first, since ICU would otherwise install its GMT-like unknown zone as the
// default. That check also turns away an empty name.
bool setCurrentTimeZone(std::string_view ianaID) {
    if (!isKnownTimeZone(ianaID)) return false;
    auto zone = zoneFor(ianaID);
    std::lock_guard lock(zoneMutex());
    // ICU takes ownership of the zone, so it must be released and not freed here.
    icu::TimeZone::adoptDefault(zone.release());
    return true;
}

// Without a calendar the result keeps its defaults, 1 January of year 1 at midnight.
DateComponents components(Date date, std::string_view timeZone) {
    DateComponents out;
    auto cal = calendarFor(timeZone);
    if (!cal) return out;
    UErrorCode status = U_ZERO_ERROR;
    cal->setTime(toUDate(date), status);
    // The extended year runs on through zero, so 1 BC is year 0 and no era field is needed.
    out.year = cal->get(UCAL_EXTENDED_YEAR, status);
    // ICU counts months from 0, so January reads as 0 and is given as 1; dateFromComponents
    // subtracts the 1 again.
    out.month = cal->get(UCAL_MONTH, status) + 1;
    out.day = cal->get(UCAL_DATE, status);
    out.hour = cal->get(UCAL_HOUR_OF_DAY, status);
    out.minute = cal->get(UCAL_MINUTE, status);
    out.second = cal->get(UCAL_SECOND, status);
    out.weekday = cal->get(UCAL_DAY_OF_WEEK, status);
    return out;
}

Date dateFromComponents(const DateComponents& parts, std::string_view timeZone) {
    auto cal = calendarFor(timeZone);
    if (!cal) return Date();
    // Drops the current time the calendar starts with; otherwise its milliseconds would end up in
    // the result.
    cal->clear();
    cal->set(UCAL_EXTENDED_YEAR, parts.year);
    // The calendar is lenient, so month 13 of 2024 is set as 12 and becomes January 2025, and 30
    // February 2023 becomes 2 March.
    cal->set(UCAL_MONTH, parts.month - 1);
    cal->set(UCAL_DATE, parts.day);
    cal->set(UCAL_HOUR_OF_DAY, parts.hour);
    cal->set(UCAL_MINUTE, parts.minute);
    cal->set(UCAL_SECOND, parts.second);
    UErrorCode status = U_ZERO_ERROR;
    UDate value = cal->getTime(status);
    return fromUDate(value);
}

// On failure the date comes back unchanged.
Date startOfDay(Date date, std::string_view timeZone) {
    auto cal = calendarFor(timeZone);
    if (!cal) return date;
    UErrorCode status = U_ZERO_ERROR;
    // A day whose midnight a clock change skips starts at the first moment that exists.
    cal->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
    cal->setTime(toUDate(date), status);
    cal->set(UCAL_HOUR_OF_DAY, 0);
    cal->set(UCAL_MINUTE, 0);
    cal->set(UCAL_SECOND, 0);
    cal->set(UCAL_MILLISECOND, 0);
    // ICU works out the instant here, after all four fields are set, so no half-changed time is
    // resolved on the way.
    UDate value = cal->getTime(status);
    return U_FAILURE(status) ? date : fromUDate(value);
}

// Adds calendar days, not spans of 86400 seconds. In Berlin, noon on 30 March 2024 plus one day is
// noon on 31 March, only 82800 seconds later, because the clocks go forward that night. Fixed
// 86400-second days are the fallback when ICU fails.
Date addingDays(Date date, int days, std::string_view timeZone) {
    auto cal = calendarFor(timeZone);
    if (!cal) return date.adding(days * 86400.0);
    UErrorCode status = U_ZERO_ERROR;
    // ICU gets whole seconds and the fraction is put back at the end, so millisecond precision
    // cannot alter it. The floor keeps the fraction positive before 1970 too: -0.25 splits into -1
    // and 0.75.
    double whole = std::floor(date.unix());
    double fraction = date.unix() - whole;
    cal->setTime(whole * kMillis, status);
    cal->add(UCAL_DATE, days, status);
    UDate value = cal->getTime(status);
    if (U_FAILURE(status)) return date.adding(days * 86400.0);
    return Date::fromUnix(value / kMillis + fraction);
}

// Compares the date fields and not the distance: 23:59 and 00:01 two minutes later are different
// days, while 00:01 and 23:59 of one date are the same.
bool isSameDay(Date a, Date b, std::string_view timeZone) {
    auto ca = components(a, timeZone);
    auto cb = components(b, timeZone);
    return ca.year == cb.year && ca.month == cb.month && ca.day == cb.day;
}

int utcOffsetSeconds(Date date, std::string_view timeZone) {
    auto zone = zoneFor(timeZone);
    if (!zone) return 0;
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The false says that the time is UTC and not local wall time. Both parts come in
    // milliseconds: New York in summer gives -18000000 + 3600000, so -14400 seconds.
    zone->getOffset(toUDate(date), false, raw, dst, status);
    return U_FAILURE(status) ? 0 : (raw + dst) / 1000;
}

namespace {
std::unique_ptr<icu::SimpleDateFormat> makePosixFormatter(std::string_view pattern, std::string_view timeZone,
                                                          bool strictParsing) {
    UErrorCode status = U_ZERO_ERROR;
    auto upattern =
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
    auto fmt = std::make_unique<icu::SimpleDateFormat>(upattern, icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status)) return nullptr;
    auto cal = calendarFor(timeZone);
    if (!cal) return nullptr;
    // Brings in both the zone and the proleptic Gregorian rules; the formatter owns the calendar
    // from here on.
    fmt->adoptCalendar(cal.release());
    // Must follow adoptCalendar, because leniency is also stored in the calendar in use then.
    // Without it, 30 February would be read as a day in March.
    fmt->setLenient(false);
    if (strictParsing) {
        // Strict whole-text reading: no partial matches, no lenient number widths.
        fmt->setBooleanAttribute(UDAT_PARSE_ALLOW_WHITESPACE, false, status);
        fmt->setBooleanAttribute(UDAT_PARSE_ALLOW_NUMERIC, false, status);
        fmt->setBooleanAttribute(UDAT_PARSE_PARTIAL_LITERAL_MATCH, false, status);
        fmt->setBooleanAttribute(UDAT_PARSE_MULTIPLE_PATTERNS_FOR_MATCH, false, status);
    }
    return fmt;
}

// Making a formatter costs far more than using it, and mail parsing reads
// every Date header with a few fixed patterns, so each thread keeps the
// formatters it made for a named zone. (A formatter for the user's zone is
// made afresh each time, since that zone can change.) Parsing and formatting
// leave no state behind in the formatter.
icu::SimpleDateFormat* posixFormatter(std::string_view pattern, std::string_view timeZone, bool strictParsing,
                                      std::unique_ptr<icu::SimpleDateFormat>& uncached) {
    if (timeZone.empty()) {
        uncached = makePosixFormatter(pattern, timeZone, strictParsing);
        return uncached.get();
    }
    constexpr std::size_t kKept = 32;
    // One store per thread needs no lock, and no formatter is used by two threads at once.
    thread_local std::map<std::string, std::unique_ptr<icu::SimpleDateFormat>, std::less<>> kept;
    std::string key;
    key.reserve(pattern.size() + timeZone.size() + 2);
    // The first letter keeps strict and plain formatters apart, as their settings differ. The zero
    // byte divides zone from pattern, so zone "A" with pattern "BC" cannot meet zone "AB" with
    // pattern "C".
    key.append(strictParsing ? "p" : "f").append(timeZone).push_back('\0');
    key.append(pattern);
    if (auto found = kept.find(key); found != kept.end()) return found->second.get();
    auto made = makePosixFormatter(pattern, timeZone, strictParsing);
    if (!made) return nullptr;
    // A full store is emptied whole, which bounds it at 32 entries. Pointers handed out earlier on
    // this thread die with it, so a result must not be kept across calls.
    if (kept.size() >= kKept) kept.clear();
    return kept.emplace(std::move(key), std::move(made)).first->second.get();
}
} // namespace

std::string formatDate(Date date, std::string_view pattern, std::string_view timeZone) {
    std::unique_ptr<icu::SimpleDateFormat> uncached;
    auto fmt = posixFormatter(pattern, timeZone, false, uncached);
    if (!fmt) return {};
    icu::UnicodeString out;
    fmt->format(toUDate(date), out);
    return toUTF8(out);
}

std::optional<Date> parseDate(std::string_view text, std::string_view pattern, std::string_view timeZone) {
    // ICU skips leading white space even when told not to; the whole text must fit the pattern.
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    if (!text.empty() && isSpace(text.front()) && (pattern.empty() || !isSpace(pattern.front())))
        return std::nullopt;
    std::unique_ptr<icu::SimpleDateFormat> uncached;
    auto fmt = posixFormatter(pattern, timeZone, true, uncached);
    if (!fmt) return std::nullopt;
    auto utext =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::ParsePosition pos(0);
    UDate value = fmt->parse(utext, pos);
    // The length is compared in UTF-16 units, as ICU counts them. With pattern "yyyy-MM-dd",
    // "2024-01-05x" stops at 10 of 11 and is refused.
    if (pos.getErrorIndex() >= 0 || pos.getIndex() != utext.length()) return std::nullopt;
    return fromUDate(value);
}

// Locale() is the default locale at the time of the call, and the formatter is made anew, so a
// change by setCurrentLocale shows at once.
std::string formatLongDateShortTime(Date date) {
    std::unique_ptr<icu::DateFormat> fmt(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kLong, icu::DateFormat::kShort, icu::Locale()));
    if (!fmt) return {};
    icu::UnicodeString out;
    fmt->format(toUDate(date), out);
    return toUTF8(out);
}

bool setCurrentLocale(std::string_view localeID) {
    // The copy into a string supplies the closing zero byte that ICU's constructor needs.
    icu::Locale locale(std::string(localeID).c_str());
    if (locale.isBogus()) return false;
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(locale, status);
    return U_SUCCESS(status);
}

std::string formatMediumDateShortTime(Date date) {
    std::unique_ptr<icu::DateFormat> fmt(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMedium, icu::DateFormat::kShort, icu::Locale()));
    if (!fmt) return {};
    icu::UnicodeString out;
    fmt->format(toUDate(date), out);
    return toUTF8(out);
}

} // namespace brevant
