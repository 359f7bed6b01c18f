/*
 * Makes, reads and writes UUIDs held as 16 raw bytes. parse and string share one layout, with
 * dashes at characters 8, 13, 18 and 23, so parse reads back the same value that string wrote.
 */
#include "Platform/UUID.h"

#include "Platform/Text.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace brevant {

UUID UUID::random() {
    UUID id;
    if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1)
        throw std::runtime_error("The system's random number source failed.");
    // Only the top bits are replaced: 0xFF becomes 0x4F here and 0xBF in byte 8.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40); // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return id;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID id;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The length check keeps i + 1 in range, and each group has an even number of digits, so
        // no pair straddles a dash.
        int hi = text::hexDigitValue(text[i]);
        int lo = text::hexDigitValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return id;
}

std::string UUID::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

} // namespace brevant
