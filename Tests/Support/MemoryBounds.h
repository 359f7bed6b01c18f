// Room that memory bounds of tests leave for AddressSanitizer: its quarantine
// keeps freed blocks (256 MB of them by default) resident for a while, so the
// checked build's resident size grows by that much more than the release
// build's for the same work. The faults these bounds catch are gigabytes.
#pragma once

#include <cstdint>

namespace brevant::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::int64_t kSanitizerRoom = 320ll * 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr std::int64_t kSanitizerRoom = 320ll * 1024 * 1024;
#else
inline constexpr std::int64_t kSanitizerRoom = 0;
#endif
#else
inline constexpr std::int64_t kSanitizerRoom = 0;
#endif

// How many times longer the checked build may take for the same work on a
// busy machine: bounds that only tell a window held for minutes from one that
// answers scale by it.
inline constexpr int kSanitizerSlowdown = kSanitizerRoom > 0 ? 5 : 1;

} // namespace brevant::testing
