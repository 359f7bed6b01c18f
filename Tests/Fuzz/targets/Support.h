#pragma once

// Shared pieces of the fuzz targets: the input as text, splitting one input
// into several arguments, and checks of the properties every result must keep.
// A failed check prints what broke and aborts, which libFuzzer reports as a
// crash with the input that caused it.

#include "Platform/Json.h"
#include "Platform/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "\n== fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) {
        std::string shown(detail.substr(0, 400));
        std::fprintf(stderr, "== value: %s\n", brevant::text::lossyUTF8(shown).c_str());
    }
    std::abort();
}

inline void check(bool condition, std::string_view what, std::string_view detail = {}) {
    if (!condition) fail(what, detail);
}

// Every text the engine puts into a record must be valid UTF-8.
inline void checkUTF8(std::string_view value, std::string_view what) {
    check(brevant::text::isValidUTF8(value), what, value);
}
inline void checkUTF8(const std::string& value, std::string_view what) {
    checkUTF8(std::string_view(value), what);
}
inline void checkUTF8(const char* value, std::string_view what) {
    checkUTF8(std::string_view(value), what);
}
inline void checkUTF8(const std::optional<std::string>& value, std::string_view what) {
    if (value) checkUTF8(*value, what);
}
inline void checkUTF8(const std::vector<std::string>& values, std::string_view what) {
    for (const auto& value : values)
        checkUTF8(value, what);
}

// The parts of an input cut at each occurrence of `separator`, at most
// `count` parts (the last one takes the rest). Seeds for targets with several
// arguments are written in this form.
inline std::vector<std::string_view> parts(std::string_view input, std::size_t count,
                                           std::string_view separator = "\n\x01\n") {
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        auto at = input.find(separator);
        if (at == std::string_view::npos) break;
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + separator.size());
    }
    out.push_back(input);
    while (out.size() < count)
        out.push_back({});
    return out;
}

// A record must survive its own JSON form unchanged: the knowledge base and
// the workspace file store exactly this text and read it back.
template <class T> void checkRoundTrip(const T& value, std::string_view what) {
    std::string encoded;
    try {
        encoded = brevant::encodeJSON(value);
    } catch (const std::exception& error) {
        fail(what, std::string("encoding failed: ") + error.what());
    }
    try {
        if (!(brevant::decodeJSON<T>(encoded) == value)) fail(what, "decoded JSON differs: " + encoded);
    } catch (const std::exception& error) {
        fail(what, std::string("decoding its own JSON failed: ") + error.what() + " in " + encoded);
    }
}

} // namespace fuzz
