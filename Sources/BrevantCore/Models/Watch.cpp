/*
 * Builds the stored topic, insight and summary records and turns them to and from JSON. The value
 * constructors fill in the text and take the date from the clock they are given; the remaining
 * members keep the defaults of the header. Each toJson writes its fields under the same keys that
 * the matching fromJson reads, so a key renamed on one side alone no longer round-trips. Each
 * fromJson starts from a default object and then overwrites its members.
 */
#include "Models/Watch.h"

#include <utility>

namespace brevant {

Watch::Watch(std::string title, std::string instruction, std::optional<std::string> rule, const Clock& clock)
    : title(std::move(title)), instruction(std::move(instruction)), created(clock.now()),
      rule(std::move(rule)) {}

Json Watch::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("title", title)
        .field("instruction", instruction)
        .field("enabled", enabled)
        .field("lastRun", lastRun)
        .field("lastResult", lastResult)
        .field("lastSources", lastSources)
        .field("created", created)
        .field("rule", rule)
        .field("lastActions", lastActions)
        .take();
}

Watch Watch::fromJson(const JsonObject& o) {
    Watch w;
    // Replaces the random id that default construction has just made, so a loaded topic keeps its
    // identity.
    w.id = o.required<UUID>("id");
    w.title = o.required<std::string>("title");
    w.instruction = o.required<std::string>("instruction");
    w.enabled = o.required<bool>("enabled");
    // A topic that has not been checked yet has no run date, result or sources, so these are read
    // as optional.
    w.lastRun = o.optional<Date>("lastRun");
    w.lastResult = o.optional<std::string>("lastResult");
    w.lastSources = o.optional<std::vector<Source>>("lastSources");
    w.created = o.optional<Date>("created");
    w.rule = o.optional<std::string>("rule");
    w.lastActions = o.optional<std::vector<std::string>>("lastActions");
    return w;
}

// The date set here takes the place of the member's system-clock default, so a clock passed by the
// caller decides it.
Insight::Insight(std::string title, std::string detail, std::string kind, std::vector<Source> sources,
                 std::optional<UUID> watchID, const Clock& clock)
    : title(std::move(title)), detail(std::move(detail)), kind(std::move(kind)), date(clock.now()),
      sources(std::move(sources)), watchID(watchID) {}

Json Insight::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("title", title)
        .field("detail", detail)
        .field("kind", kind)
        .field("date", date)
        .field("sources", sources)
        .field("isRead", isRead)
        .field("watchID", watchID)
        .take();
}

Insight Insight::fromJson(const JsonObject& o) {
    Insight i;
    i.id = o.required<UUID>("id");
    i.title = o.required<std::string>("title");
    i.detail = o.required<std::string>("detail");
    i.kind = o.required<std::string>("kind");
    i.date = o.required<Date>("date");
    i.sources = o.required<std::vector<Source>>("sources");
    i.isRead = o.required<bool>("isRead");
    i.watchID = o.optional<UUID>("watchID");
    return i;
}

// `items` stays unset here, and WorkspaceState::addToBriefing replaces a briefing without items
// instead of merging into it.
ProfileSummary::ProfileSummary(std::string text, std::vector<Source> sources, const Clock& clock)
    : text(std::move(text)), date(clock.now()), sources(std::move(sources)) {}

Json ProfileSummary::toJson() const {
    return JsonWriter()
        .field("text", text)
        .field("date", date)
        .field("sources", sources)
        .field("items", items)
        .field("updated", updated)
        .take();
}

ProfileSummary ProfileSummary::fromJson(const JsonObject& o) {
    ProfileSummary p;
    p.text = o.required<std::string>("text");
    p.date = o.required<Date>("date");
    p.sources = o.required<std::vector<Source>>("sources");
    p.items = o.optional<std::vector<BriefingItem>>("items");
    p.updated = o.optional<Date>("updated");
    return p;
}

} // namespace brevant
