#pragma once

// The meeting that a calendar invitation announces, and the unsubscribe offer
// of a mailing-list message. Both are kept inside a message's JSON.

#include "Platform/Date.h"
#include "Platform/Json.h"

#include <optional>
#include <string>

namespace brevant {

struct Meeting {
    // The event's UID, trimmed of spaces and tabs.
    std::optional<std::string> uid;
    // When the event starts.
    Date start;
    // The address that joins the call; always absent for a cancelled event.
    std::optional<std::string> link;

    // A meeting counts as starting while now lies less than this many seconds
    // before or after its start.
    static constexpr double lead = 300;

    Json toJson() const;
    static Meeting fromJson(const JsonObject& object);

    friend bool operator==(const Meeting&, const Meeting&) = default;
};

struct Unsubscribe {
    // The first usable https entry of List-Unsubscribe, as written.
    std::optional<std::string> url;
    // The first mailto entry without "mailto:": the address and any query.
    std::optional<std::string> mailto;
    // The sender offers one-click unsubscription for `url`.
    bool oneClick = false;

    Json toJson() const;
    static Unsubscribe fromJson(const JsonObject& object);

    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};

} // namespace brevant
