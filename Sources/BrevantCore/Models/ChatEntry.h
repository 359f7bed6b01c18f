#pragma once

// One turn of the "Ask anything" conversation, or one reply draft waiting for review.

#include "CalendarEvent.h"
#include "MailDraft.h"
#include "Models/MailSearchSummary.h"
#include "Models/Person.h"
#include "Models/Watch.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <optional>
#include <string>
#include <vector>

namespace brevant {

// Identified by `id`.
struct ChatEntry {
    UUID id = UUID::random();
    // "user" or "assistant" (not checked).
    std::string role;
    // The question, the answer as Markdown with citation markers, or a notice.
    std::string text;
    Date date = Clock::system().now();
    // The messages the text cites, with their citation numbers.
    std::vector<Source> sources;
    // The entry reports a request that failed, was stopped or was interrupted.
    bool failed = false;
    std::optional<MailDraft> draft;
    // Set when the entry's draft was accepted for delivery.
    std::optional<SendReceipt> sendReceipt;
    // A topic proposed to watch (for a change: the topic after the change).
    std::optional<Watch> watchProposal;
    // Only with a proposed change: the topic before the change.
    std::optional<Watch> watchEditOf;
    std::optional<CalendarEvent> eventProposal;
    // True once the proposed event was handed to the calendar.
    std::optional<bool> eventOpened;
    std::optional<MailSearchSummary> searchSummary;
    // One short label per integration tool call made while answering.
    std::optional<std::vector<std::string>> toolCalls;

    ChatEntry() = default;
    // A new entry dated now; the other optional fields absent.
    ChatEntry(std::string role, std::string text, std::vector<Source> sources = {}, bool failed = false,
              std::optional<MailDraft> draft = std::nullopt, const Clock& clock = Clock::system());

    Json toJson() const;
    static ChatEntry fromJson(const JsonObject& object);

    friend bool operator==(const ChatEntry&, const ChatEntry&) = default;
};

} // namespace brevant
