#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

// A random (version 4) UUID. Written as 8-4-4-4-12 upper-case hex digits and
// read in either case; any other form is rejected.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new random identifier (OpenSSL's RAND_bytes).
    static UUID random();
    // Reads "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case); absent otherwise.
    static std::optional<UUID> parse(std::string_view text);

    // The upper-case 36-character form.
    std::string string() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;
    friend bool operator==(const UUID&, const UUID&) = default;
};

} // namespace brevant

template <> struct std::hash<brevant::UUID> {
    std::size_t operator()(const brevant::UUID& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes) h = h * 131 + b;
        return h;
    }
};
