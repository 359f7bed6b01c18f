#pragma once

// The part of a busy day that the window and Today benchmarks both store in
// their workspace: a briefing of 24 items of every kind citing recent mail (a
// third done), five of them pinned, and two topics with two findings each.

#include "Models/WorkspaceState.h"
#include "Platform/Date.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace brevant::bench {

// Up to three sources from `newest`, starting at `first`.
inline std::vector<Source> citedSources(const std::vector<MailMessage>& newest, std::size_t first) {
    std::vector<Source> cited;
    for (std::size_t n = 0; n < 3 && first + n < newest.size(); ++n)
        cited.emplace_back(newest[first + n], static_cast<std::int64_t>(n + 1));
    return cited;
}

// Sets the day's briefing, its pins and the topics with their findings; the
// briefing is also returned, for benchmarks that keep earlier ones.
inline ProfileSummary addBriefingAndTopics(WorkspaceState& state, const std::vector<MailMessage>& newest,
                                           Date now) {
    const BriefingItem::Kind kinds[] = {BriefingItem::Kind::action, BriefingItem::Kind::deadline,
                                        BriefingItem::Kind::update};
    ProfileSummary briefing("Three things need you today; the rest can wait.", {});
    briefing.date = now;
    briefing.updated = now.adding(-600);
    briefing.items = std::vector<BriefingItem>{};
    for (std::size_t index = 0; index < 24; ++index) {
        BriefingItem item(kinds[index % 3], "Item " + std::to_string(index + 1),
                          "Something to look at [1] and answer [2, 3].",
                          index % 3 == 1 ? std::optional<std::string>("2026-06-01") : std::nullopt,
                          index % 3 == 1 ? std::optional<Date>(now.adding(86400)) : std::nullopt,
                          citedSources(newest, index * 3));
        item.done = index % 3 == 2 && index % 2 == 0;
        item.added = now.adding(-60.0 * static_cast<double>(index));
        briefing.items->push_back(item);
    }
    state.briefing = briefing;
    state.pinned = std::vector<BriefingItem>(briefing.items->begin(), briefing.items->begin() + 5);
    for (int topic = 0; topic < 2; ++topic) {
        Watch watch;
        watch.title = "Topic " + std::to_string(topic + 1);
        state.watches.push_back(watch);
        for (int finding = 0; finding < 2; ++finding)
            state.insights.emplace_back(
                "Finding " + std::to_string(topic * 2 + finding + 1), "A finding of the topic [1].", "Watch",
                citedSources(newest, static_cast<std::size_t>(100 + topic * 6 + finding * 3)), watch.id,
                FixedClock(now));
    }
    return briefing;
}

} // namespace brevant::bench
