#pragma once

// A correspondent of the user (derived, never stored), and the numbered
// citation of one indexed message.

#include "Models/MailMessage.h"
#include "Models/MessageList.h"
#include "Platform/Date.h"
#include "Platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

// A date far before any mail (1 January of year 1, UTC).
inline constexpr Date kDistantPast{-63114076800.0};

// One correspondent; identified by `email`.
struct Person {
    // The address, as the messages' `sender` gives it.
    std::string email;
    // The display name to show.
    std::string name;
    // The correspondent's messages, in the order given; shared with the
    // message list they come from, never copied.
    MessageList messages;
    // The newest date among `messages`; the distant past when there are none.
    Date latest = kDistantPast;

    Person() = default;
    Person(std::string email, std::string name, MessageList messages);

    // Up to two upper-case initials for an avatar.
    std::string initials() const;

    friend bool operator==(const Person&, const Person&) = default;
};

// The citation of one message under its number, as in [1]; identified by `id`.
struct Source {
    // The cited message's `id`.
    std::string id;
    std::int64_t number = 0;
    // The message's subject.
    std::string title;
    // The message's display name, or its address when the name is empty.
    std::string sender;
    std::optional<Date> date;

    Source() = default;
    Source(std::string id, std::int64_t number, std::string title, std::string sender,
           std::optional<Date> date = std::nullopt);
    // The citation of `message` under `number`.
    Source(const MailMessage& message, std::int64_t number);

    Json toJson() const;
    static Source fromJson(const JsonObject& object);

    friend bool operator==(const Source&, const Source&) = default;
};

} // namespace brevant
