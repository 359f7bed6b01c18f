/*
 * Derives a correspondent's newest date and initials from the given messages and name, and builds
 * numbered citations that are written to JSON and read back.
 */
#include "Models/Person.h"

#include "Platform/Text.h"

#include <utility>

namespace brevant {

Person::Person(std::string email, std::string name, MessageList messages)
    : email(std::move(email)), name(std::move(name)), messages(std::move(messages)) {
    // The parameter of the same name has been moved from, so `this->` is needed to reach the
    // filled member. With no messages, `latest` keeps its default.
    if (this->messages.empty()) return;
    latest = this->messages.front().date;
    // The list may be in any order, so all dates are compared.
    for (const auto& message : this->messages)
        if (latest < message.date) latest = message.date;
}

std::string Person::initials() const {
    std::string letters;
    int taken = 0;
    // Repeated spaces yield no empty pieces: "ada  king lovelace" gives "AK", and an empty name
    // gives an empty string.
    for (const auto& piece : text::splitNonEmpty(name, " ")) {
        if (taken == 2) break;
        letters += text::prefixCharacters(piece, 1);
        ++taken;
    }
    return text::uppercased(letters);
}

Source::Source(std::string id, std::int64_t number, std::string title, std::string sender,
               std::optional<Date> date)
    : id(std::move(id)), number(number), title(std::move(title)), sender(std::move(sender)), date(date) {}

Source::Source(const MailMessage& message, std::int64_t number)
    : id(message.id), number(number), title(message.subject), sender(message.displayName()),
      date(message.date) {}

Json Source::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("number", number)
        .field("title", title)
        .field("sender", sender)
        .field("date", date)
        .take();
}

Source Source::fromJson(const JsonObject& o) {
    Source s;
    s.id = o.required<std::string>("id");
    s.number = o.required<std::int64_t>("number");
    s.title = o.required<std::string>("title");
    s.sender = o.required<std::string>("sender");
    s.date = o.optional<Date>("date");
    return s;
}

} // namespace brevant
