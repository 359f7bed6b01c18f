/*
 * Reads due texts, tells whether a new briefing item repeats a listed one, and converts items to
 * and from JSON. The comparison in repeats() rests on two reduced forms built by the helpers: a
 * title stripped to its letters and numbers, and the set of source ids. Nothing here changes a
 * listed item.
 */
#include "Models/BriefingItem.h"

#include "Platform/Text.h"

#include <unicode/uchar.h>

#include <cmath>
#include <set>
#include <utility>

namespace brevant {

namespace {

// The title in lower case, keeping only letters and numbers of any script.
std::string titleKey(std::string_view title) {
    // The first code point of a character decides for the whole of it, so a letter keeps its
    // combining accents. "Q3-Plan!" becomes "q3plan"; a title of punctuation alone gives an empty
    // key.
    std::string key;
    for (const auto& character : text::characters(text::lowercased(title))) {
        std::size_t pos = 0;
        auto cp = static_cast<UChar32>(text::decodeUTF8(character, pos));
        if (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) key += character;
    }
    return key;
}

std::set<std::string> sourceIDs(const BriefingItem& item) {
    std::set<std::string> ids;
    for (const auto& source : item.sources)
        ids.insert(source.id);
    return ids;
}

} // namespace

// `dueDate` is taken as given and not derived from `due`, so the caller has to pass a matching
// pair.
BriefingItem::BriefingItem(Kind kind, std::string title, std::string detail, std::optional<std::string> due,
                           std::optional<Date> dueDate, std::vector<Source> sources)
    : kind(kind), title(std::move(title)), detail(std::move(detail)), due(std::move(due)), dueDate(dueDate),
      sources(std::move(sources)) {}

std::optional<std::pair<Date, bool>> BriefingItem::parseDue(std::string_view text) {
    // "2025-03-09T14:30" is exactly 16 characters, so seconds or a zone after it are cut off. The
    // form with a time is tried first, so that a written time is not lost.
    std::string cut = text::prefixCharacters(text, 16);
    if (auto date = parseDate(cut, "yyyy-MM-dd'T'HH:mm")) return std::pair{*date, true};
    // The day is read on its own (in UTC, where every midnight exists) and then placed in the
    // current zone: on a day whose midnight is skipped by a clock change it starts at 01:00.
    if (auto day = parseDate(cut, "yyyy-MM-dd", "UTC")) {
        // Noon lies well inside the day even when midnight is skipped, so startOfDay gets a moment
        // of the right day to work back from.
        DateComponents noon = components(*day, "UTC");
        noon.hour = 12;
        return std::pair{startOfDay(dateFromComponents(noon)), false};
    }
    return std::nullopt;
}

bool BriefingItem::repeats(const std::vector<BriefingItem>& listed) const {
    const auto newIDs = sourceIDs(*this);
    const auto newKey = titleKey(title);
    for (const auto& other : listed) {
        const auto listedIDs = sourceIDs(other);
        bool overlap = false;
        // Starts false without sources; otherwise an item with none would count as fully covered
        // by any listed item.
        bool allListed = !newIDs.empty();
        for (const auto& id : newIDs) {
            if (listedIDs.contains(id))
                overlap = true;
            else
                allListed = false;
        }
        // Both dates must be present and less than 60 seconds apart; exactly 60 is not near.
        bool near = dueDate && other.dueDate && std::fabs(dueDate->seconds - other.dueDate->seconds) < 60;
        // Each listed item is judged alone. With sources {a, b} against {a, b, c} the item repeats
        // whatever its title. Against {a, c} the sources merely overlap, so the title key or a
        // near due date must match too.
        if (allListed) return true;
        if (newKey == titleKey(other.title)) {
            if (overlap || newIDs.empty()) return true;
        } else if (overlap && near) {
            return true;
        }
    }
    return false;
}

Json BriefingItem::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("kind", kind)
        .field("title", title)
        .field("detail", detail)
        .field("due", due)
        .field("dueDate", dueDate)
        .field("sources", sources)
        .field("done", done)
        .field("added", added)
        .field("follows", follows)
        .field("resolves", resolves)
        .take();
}

// `dueDate` is read back as stored rather than parsed again from `due`, so a later change of time
// zone does not move it. The random id of the new item is overwritten.
BriefingItem BriefingItem::fromJson(const JsonObject& o) {
    BriefingItem item;
    item.id = o.required<UUID>("id");
    item.kind = o.required<Kind>("kind");
    item.title = o.required<std::string>("title");
    item.detail = o.required<std::string>("detail");
    item.due = o.optional<std::string>("due");
    item.dueDate = o.optional<Date>("dueDate");
    item.sources = o.required<std::vector<Source>>("sources");
    item.done = o.required<bool>("done");
    item.added = o.optional<Date>("added");
    item.follows = o.optional<std::int64_t>("follows");
    item.resolves = o.optional<bool>("resolves");
    return item;
}

} // namespace brevant
