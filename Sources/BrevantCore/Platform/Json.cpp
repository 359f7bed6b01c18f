#include "Platform/Json.h"

namespace brevant {

std::string dumpJSON(const Json& json) {
    try {
        return json.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        throw JsonError({}, std::string("the data holds text that is not valid UTF-8 (") + e.what() + ")");
    }
}

Json parseJSON(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers beyond the range of a double ("1e400").
        throw JsonError({}, std::string("the data is not valid JSON (") + e.what() + ")");
    }
}

} // namespace brevant
