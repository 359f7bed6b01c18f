/*
 * Converts instants to local dates and times, and works back from a time field's text to the
 * instant behind it. pickerSteps parses the text with shownTime, searches recent seconds for a
 * match, then takes the calendar move from two dayNumber results. Every local value follows the
 * process's time zone.
 */
#include "ScenarioClock.h"

#include <cctype>
#include <regex>

namespace brevant::testing {
namespace {

std::tm localTime(std::time_t at) {
    std::tm out{};
    ::localtime_r(&at, &out);
    return out;
}

} // namespace

long dayNumber(std::time_t at) {
    std::tm local = localTime(at);
    std::tm day{};
    day.tm_year = local.tm_year;
    day.tm_mon = local.tm_mon;
    day.tm_mday = local.tm_mday;
    // The local date is read as UTC midnight, so the division is exact and a 23- or 25-hour day
    // still counts as one.
    return static_cast<long>(::timegm(&day) / (24 * 3600));
}

std::string approvalWeekday(std::time_t sampleMade) {
    static const char* const names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    return names[localTime(sampleMade + 2 * 24 * 3600).tm_wday];
}

std::optional<std::pair<int, int>> shownTime(const std::string& text) {
    static const std::regex shown(R"((\d{1,2}):(\d{2})(?::\d{2})?(?:\s*([AaPp])[Mm])?)");
    std::smatch match;
    if (!std::regex_search(text, match, shown)) return std::nullopt;
    int hour = std::stoi(match[1].str());
    int minute = std::stoi(match[2].str());
    // 12 wraps to 0 first: 12:55 AM gives hour 0, 12:00 pm gives 12.
    if (match[3].matched) hour = hour % 12 + (std::toupper(match[3].str()[0]) == 'P' ? 12 : 0);
    return std::make_pair(hour, minute);
}

std::optional<PickerSteps> pickerSteps(const std::string& offered, std::time_t now, int minutesAhead) {
    auto shown = shownTime(offered);
    if (!shown) return std::nullopt;
    const auto [hour, minute] = *shown;
    // The moment offered: an hour after the picker opened, a little before `now`.
    for (std::time_t back = 0; back <= 600; ++back) {
        // Tried newest first, since the text carries no date.
        std::time_t offeredAt = now + 3600 - back;
        std::tm local = localTime(offeredAt);
        if (local.tm_hour != hour || local.tm_min != minute) continue;
        std::time_t chosenAt = offeredAt - 3600 + minutesAhead * 60;
        std::tm chosen = localTime(chosenAt);
        PickerSteps steps;
        steps.hour = chosen.tm_hour;
        steps.minute = chosen.tm_min;
        // Counted from the offered date, not today's: opened at 23:55 and offered 00:55, 23:58 is
        // -1.
        steps.days = static_cast<int>(dayNumber(chosenAt) - dayNumber(offeredAt));
        steps.at = chosenAt;
        return steps;
    }
    return std::nullopt;
}

} // namespace brevant::testing
