#pragma once

// The dates the screens show, in the user's locale, calendar and time zone
// (the process's: LANG or LC_ALL, and TZ), never with fixed patterns.

#include "Platform/Date.h"

#include <QString>

namespace brevant::views {

namespace DateFormats {

// A time in lists and rows: the time alone on the day of `now`, else the
// abbreviated month, day and time without the year ("9:41 AM", "Mar 5, 9:41 AM").
QString shortStamp(Date date, Date now);
// A day in chips: the abbreviated month and day, with the year when it is
// not the year of `now` ("Mar 5", "Mar 5, 2024").
QString shortDay(Date date, Date now);
// The time alone in the shortened time style ("9:41 AM").
QString shortTime(Date date);
// The long date style with the shortened time style
// ("March 5, 2026 at 9:41 AM").
QString longDateShortTime(Date date);
// The complete date style ("Thursday, May 28, 2026"), and with the
// shortened time style ("Thursday, May 28, 2026 at 3:00 PM").
QString fullDate(Date date);
QString fullDateShortTime(Date date);
// The abbreviated (medium) date style without a time ("Mar 5, 2026").
QString mediumDate(Date date);
// The abbreviated date style with the shortened time style
// ("Mar 5, 2026, 9:41 AM").
QString mediumDateShortTime(Date date);
// The abbreviated weekday with the hour and minute in the locale's own
// clock ("Tue 3:15 PM").
QString weekdayTime(Date date);
// The date as a relative phrase measured from `now`, named where the
// language has a name ("now", "3 minutes ago", "yesterday", "in 2 hours").
QString relativePhrase(Date date, Date now);

// The locale's own form of a set of fields (an ICU skeleton such as
// "EEEMMMd"), in the current time zone. Making a pattern generator is costly,
// so each thread keeps the format of every locale and skeleton it has used.
QString withSkeleton(const char* skeleton, Date date);

} // namespace DateFormats

} // namespace brevant::views
