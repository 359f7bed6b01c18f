/*
 * Writes meetings and unsubscribe offers as JSON objects and reads them back; each pair of
 * functions must use the same keys, or a stored value is not found again.
 */
#include "Models/Meeting.h"

namespace brevant {

Json Meeting::toJson() const {
    return JsonWriter().field("uid", uid).field("start", start).field("link", link).take();
}

Meeting Meeting::fromJson(const JsonObject& o) {
    Meeting m;
    m.uid = o.optional<std::string>("uid");
    // The start is the one required field; uid and link may be absent.
    m.start = o.required<Date>("start");
    m.link = o.optional<std::string>("link");
    return m;
}

Json Unsubscribe::toJson() const {
    return JsonWriter().field("url", url).field("mailto", mailto).field("oneClick", oneClick).take();
}

Unsubscribe Unsubscribe::fromJson(const JsonObject& o) {
    Unsubscribe u;
    u.url = o.optional<std::string>("url");
    u.mailto = o.optional<std::string>("mailto");
    u.oneClick = o.required<bool>("oneClick");
    return u;
}

} // namespace brevant
