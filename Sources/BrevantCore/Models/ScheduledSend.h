#pragma once

// A reviewed draft the user asked to send later.

#include "MailDraft.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <optional>
#include <string>
#include <vector>

namespace brevant {

// Identified by `id`.
struct ScheduledSend {
    UUID id = UUID::random();
    // The account that sends it.
    UUID accountID;
    // The address it is sent from.
    std::string from;
    MailDraft draft;
    Date sendAt;
    // The chat or reply entry the draft came from; it receives the send receipt.
    std::optional<UUID> chatEntryID;
    // The hosted service's id of the draft, when the service sends it itself.
    std::optional<std::string> remoteDraftID;
    // Why delivery failed; such a send is not retried automatically.
    std::optional<std::string> failure;
    // When the app started handing it to the mail server. Saved before the
    // send starts and cleared with its outcome, so a record found with it
    // after the app ended was perhaps sent, and is never sent again by itself.
    std::optional<Date> sendingSince;

    ScheduledSend() = default;
    // A new record with a new id.
    ScheduledSend(UUID accountID, std::string from, MailDraft draft, Date sendAt,
                  std::optional<UUID> chatEntryID = std::nullopt);

    // Throws BrevantError unless `sendAt` lies more than a minute and less than
    // a year (365 days) after `now`.
    static void validate(Date sendAt, Date now);

    Json toJson() const;
    static ScheduledSend fromJson(const JsonObject& object);

    // The sentence of a record the app was sending when it ended.
    static const std::string kClosedWhileSending;
    // Turns every record that was being sent into a failed one with
    // kClosedWhileSending; true when one changed.
    static bool failInterrupted(std::vector<ScheduledSend>& sends);

    friend bool operator==(const ScheduledSend&, const ScheduledSend&) = default;
};

} // namespace brevant
