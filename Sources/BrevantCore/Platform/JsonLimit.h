#pragma once

// Reading a checked JSON text within a memory bound: a text whose values,
// once read into records, could hold more than the reader allows is refused
// by the check, before anything is decoded.

#include "Platform/Json.h"

#include <cstddef>
#include <string_view>

namespace brevant {

// A valid text whose values would hold more memory, once read, than the
// reader allows.
class JsonTooLarge : public JsonError {
public:
    JsonTooLarge() : JsonError({}, "the data holds more values than its size allows") {}
};

// checkJSONText, which also throws JsonTooLarge, before reading further, once
// reading the text's values into records could hold more than `maxHeldBytes`.
// The count is an estimate from above: every string, number, object and
// member at what a record's field or a list's element of it takes at most.
void checkJSONTextWithin(std::string_view text, std::size_t maxHeldBytes);

// readJSON, with the text checked by checkJSONTextWithin.
template <class T> T readJSONWithin(std::string_view text, std::size_t maxHeldBytes) {
    checkJSONTextWithin(text, maxHeldBytes);
    std::string_view value = text;
    while (!value.empty() &&
           (value.front() == ' ' || value.front() == '\t' || value.front() == '\n' || value.front() == '\r'))
        value.remove_prefix(1);
    value =
        value.substr(0, static_cast<std::size_t>(
                            jsontext::valueEnd(value.data(), value.data() + value.size()) - value.data()));
    return jsontext::decode<T>(value, {});
}

} // namespace brevant
