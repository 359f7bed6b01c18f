#pragma once

// The first day's clock. The app and the scenario read the same system clock
// in the same time zone (TZ): every date and time the scenario expects is
// worked out from it here, so the first day passes on any day and at any hour.

#include <ctime>
#include <optional>
#include <string>
#include <utility>

namespace brevant::testing {

// The number of the local calendar day that holds `at` (days since 1970-01-01).
long dayNumber(std::time_t at);

// The weekday the sample workspace's first mail asks for an approval by: the
// one two days (172,800 seconds) after the sample was made, in local time.
std::string approvalWeekday(std::time_t sampleMade);

// The hour (0...23) and minute a time field shows ("HH:mm", with seconds or AM/PM).
std::optional<std::pair<int, int>> shownTime(const std::string& text);

// Where the send-later picker is moved, with its own keys, from what it
// offers (an hour after it opened) to `minutesAhead` minutes after it opened.
struct PickerSteps {
    int hour = 0, minute = 0; // what the time field is to show
    int days = 0;             // days the calendar moves (Right when positive)
    // The moment chosen (its seconds are those the field keeps hidden).
    std::time_t at = 0;
};
// `offered` is the field's text, read at `now`, a little after the picker
// opened; absent when the field does not show an hour after a moment of the
// last ten minutes.
std::optional<PickerSteps> pickerSteps(const std::string& offered, std::time_t now, int minutesAhead);

} // namespace brevant::testing
