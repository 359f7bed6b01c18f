#pragma once

// The named character references of HTML ("&copy;", "&eacute;", ...), sorted by name.

#include <array>
#include <optional>
#include <string_view>

namespace brevant::mime_detail {

struct NamedEntity {
    std::string_view name; // without "&" and ";"
    std::string_view text; // UTF-8
};

extern const std::array<NamedEntity, 2125> kNamedEntities;

// The text of the reference named `name` (without "&" and ";"), case-sensitive.
inline std::optional<std::string_view> namedEntity(std::string_view name) {
    std::size_t low = 0, high = kNamedEntities.size();
    while (low < high) {
        std::size_t mid = (low + high) / 2;
        if (kNamedEntities[mid].name < name)
            low = mid + 1;
        else
            high = mid;
    }
    if (low < kNamedEntities.size() && kNamedEntities[low].name == name) return kNamedEntities[low].text;
    return std::nullopt;
}

} // namespace brevant::mime_detail
