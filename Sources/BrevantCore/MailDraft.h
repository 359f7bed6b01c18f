#pragma once

// An outgoing message under review, and the receipt of one that the server
// accepted.

#include "Platform/Date.h"
#include "Platform/Json.h"

#include <optional>
#include <string>
#include <string_view>

namespace brevant {

struct MailMessage;

struct MailDraft {
    // The longest subject and body that can be sent, in bytes.
    static constexpr std::size_t kSubjectByteLimit = 998;
    static constexpr std::size_t kBodyByteLimit = 1'000'000;

    // The one recipient address.
    std::string to;
    // The subject line.
    std::string subject;
    // Plain text with optional light markup.
    std::string body;
    // The sending address the draft asks for, one of the user's own.
    std::optional<std::string> from;

    // Throws BrevantError("Enter one valid recipient, a single-line subject, and
    // a message before sending.") when the draft may not be sent.
    void validateForSending() const;

    // A draft that forwards `message` to `to`, with `note` above the forwarded text.
    static MailDraft forwarding(const MailMessage& message, std::string_view note, std::string_view to);

    Json toJson() const;
    static MailDraft fromJson(const JsonObject& object);

    friend bool operator==(const MailDraft&, const MailDraft&) = default;
};

struct SendReceipt {
    // When the server accepted the message.
    Date acceptedAt;
    // The address it was sent from.
    std::string from;

    SendReceipt() = default;
    SendReceipt(Date acceptedAt, std::string from);
    // A receipt for `from`, stamped with the clock's now.
    explicit SendReceipt(std::string from, const Clock& clock = Clock::system());

    Json toJson() const;
    static SendReceipt fromJson(const JsonObject& object);

    friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

} // namespace brevant
