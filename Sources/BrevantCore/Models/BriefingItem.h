#pragma once

// One entry of the daily briefing: something to do, a date to keep, or news.

#include "Models/Person.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant {

// Identified by `id`.
struct BriefingItem {
    enum class Kind { action, deadline, update };

    UUID id = UUID::random();
    Kind kind = Kind::update;
    // Short title; empty only for an item that closes a listed item.
    std::string title;
    // One or two sentences with citation markers.
    std::string detail;
    // The due text as written, trimmed; never empty when present.
    std::optional<std::string> due;
    // `due` read by parseDue; absent when it is not an accepted form.
    std::optional<Date> dueDate;
    std::vector<Source> sources;
    bool done = false;
    // When the item joined or rewrote an item of an existing briefing.
    std::optional<Date> added;
    // Only in items read from a briefing block: the 1-based number of one of
    // today's listed items that this item rewrites or closes.
    std::optional<std::int64_t> follows;
    // Only with `follows`: true when the item closes the followed item.
    std::optional<bool> resolves;

    BriefingItem() = default;
    // A new item with a new id, not done, and no added/follows/resolves.
    BriefingItem(Kind kind, std::string title, std::string detail, std::optional<std::string> due,
                 std::optional<Date> dueDate, std::vector<Source> sources);

    // Reads "yyyy-MM-dd'T'HH:mm" (hasTime true) or "yyyy-MM-dd" (start of that
    // day, hasTime false) from the first 16 characters, in the current time zone.
    static std::optional<std::pair<Date, bool>> parseDue(std::string_view text);

    // Whether this (new) item repeats any of `listed`.
    bool repeats(const std::vector<BriefingItem>& listed) const;

    // The headline and items of the first "brevant-briefing" block of an answer.
    struct Extracted {
        std::string headline;
        std::vector<BriefingItem> items;
    };
    // Defined with the other answer-block readers. Never throws.
    static std::optional<Extracted> extract(std::string_view answer, const std::vector<Source>& sources);

    Json toJson() const;
    static BriefingItem fromJson(const JsonObject& object);

    friend bool operator==(const BriefingItem&, const BriefingItem&) = default;
};

BREVANT_ENUM_CASES(BriefingItem::Kind, {BriefingItem::Kind::action, "action"},
                   {BriefingItem::Kind::deadline, "deadline"}, {BriefingItem::Kind::update, "update"});

} // namespace brevant
