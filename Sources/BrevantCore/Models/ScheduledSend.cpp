/*
 * Checks the time of a planned send, marks sends that were interrupted as failed, and converts the
 * records to JSON and back. A record with `sendingSince` set counts as under way; failInterrupted
 * relies on that mark alone.
 */
#include "Models/ScheduledSend.h"

#include "Platform/Error.h"

#include <utility>

namespace brevant {

ScheduledSend::ScheduledSend(UUID accountID, std::string from, MailDraft draft, Date sendAt,
                             std::optional<UUID> chatEntryID)
    : accountID(accountID), from(std::move(from)), draft(std::move(draft)), sendAt(sendAt),
      chatEntryID(chatEntryID) {}

void ScheduledSend::validate(Date sendAt, Date now) {
    // Both limits are exclusive: with now at 1000, 1060 is refused and 1061 accepted. The negated
    // form also refuses a time that is not a number, because every comparison with it is false.
    if (!(sendAt.seconds > now.seconds + 60))
        throw BrevantError("Pick a send time at least a minute from now.");
    if (!(sendAt.seconds < now.seconds + 31536000)) throw BrevantError("Schedule sends within a year.");
}

const std::string ScheduledSend::kClosedWhileSending =
    "Brevant closed while it was sending this message, so it may already have gone out. Check Sent "
    "before you send it again.";

// Must run before this session starts a send, since a send in progress carries the same mark and
// would be failed too. A second call finds no marks and returns false.
bool ScheduledSend::failInterrupted(std::vector<ScheduledSend>& sends) {
    bool changed = false;
    for (auto& send : sends) {
        if (!send.sendingSince) continue;
        send.sendingSince.reset();
        // Replaces any failure text the record already had.
        send.failure = kClosedWhileSending;
        changed = true;
    }
    return changed;
}

Json ScheduledSend::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("accountID", accountID)
        .field("from", from)
        .field("draft", draft)
        .field("sendAt", sendAt)
        .field("chatEntryID", chatEntryID)
        .field("remoteDraftID", remoteDraftID)
        .field("failure", failure)
        .field("sendingSince", sendingSince)
        .take();
}

ScheduledSend ScheduledSend::fromJson(const JsonObject& o) {
    ScheduledSend s;
    s.id = o.required<UUID>("id");
    s.accountID = o.required<UUID>("accountID");
    s.from = o.required<std::string>("from");
    s.draft = o.required<MailDraft>("draft");
    s.sendAt = o.required<Date>("sendAt");
    s.chatEntryID = o.optional<UUID>("chatEntryID");
    s.remoteDraftID = o.optional<std::string>("remoteDraftID");
    s.failure = o.optional<std::string>("failure");
    s.sendingSince = o.optional<Date>("sendingSince");
    return s;
}

} // namespace brevant
