/*
 * Moves messages into shared, constant storage, copies them out again and compares lists, looking
 * into a message only when two entries do not share it.
 */
#include "Models/MessageList.h"

#include <algorithm>

namespace brevant {

namespace {

std::vector<MessageList::Entry> shared(std::vector<MailMessage>&& messages) {
    std::vector<MessageList::Entry> entries;
    entries.reserve(messages.size());
    for (auto& message : messages)
        entries.push_back(std::make_shared<const MailMessage>(std::move(message)));
    return entries;
}

} // namespace

MessageList::MessageList(std::vector<MailMessage> messages) : entries_(shared(std::move(messages))) {}

// The elements of an initializer list are const, so they are copied once here and moved from then
// on.
MessageList::MessageList(std::initializer_list<MailMessage> messages)
    : MessageList(std::vector<MailMessage>(messages)) {}

std::vector<MailMessage> MessageList::copies() const {
    return std::vector<MailMessage>(begin(), end());
}

bool operator==(const MessageList& a, const MessageList& b) {
    // Lists of different length are unequal; the pointer test spares comparing a shared message's
    // fields.
    return std::equal(
        a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end(),
        [](const MessageList::Entry& x, const MessageList::Entry& y) { return x == y || *x == *y; });
}

} // namespace brevant
