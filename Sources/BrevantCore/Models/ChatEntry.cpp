/*
 * Creates chat entries and converts them to and from JSON. The two conversions share their keys
 * and have to be changed together.
 */
#include "Models/ChatEntry.h"

#include <utility>

namespace brevant {

// Naming `date` here replaces its default initializer, so the time comes from the given clock
// alone and the system clock is not read. `id` is not named and gets its random default.
ChatEntry::ChatEntry(std::string role, std::string text, std::vector<Source> sources, bool failed,
                     std::optional<MailDraft> draft, const Clock& clock)
    : role(std::move(role)), text(std::move(text)), date(clock.now()), sources(std::move(sources)),
      failed(failed), draft(std::move(draft)) {}

Json ChatEntry::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("role", role)
        .field("text", text)
        .field("date", date)
        .field("sources", sources)
        .field("failed", failed)
        .field("draft", draft)
        .field("sendReceipt", sendReceipt)
        .field("watchProposal", watchProposal)
        .field("watchEditOf", watchEditOf)
        .field("eventProposal", eventProposal)
        .field("eventOpened", eventOpened)
        .field("searchSummary", searchSummary)
        .field("toolCalls", toolCalls)
        .take();
}

// The default constructor first fills in a random id and the current time; both are overwritten by
// the stored values. The fields read as optional can stay absent, which for `eventOpened` is
// distinct from a stored false.
ChatEntry ChatEntry::fromJson(const JsonObject& o) {
    ChatEntry e;
    e.id = o.required<UUID>("id");
    e.role = o.required<std::string>("role");
    e.text = o.required<std::string>("text");
    e.date = o.required<Date>("date");
    e.sources = o.required<std::vector<Source>>("sources");
    e.failed = o.required<bool>("failed");
    e.draft = o.optional<MailDraft>("draft");
    e.sendReceipt = o.optional<SendReceipt>("sendReceipt");
    e.watchProposal = o.optional<Watch>("watchProposal");
    e.watchEditOf = o.optional<Watch>("watchEditOf");
    e.eventProposal = o.optional<CalendarEvent>("eventProposal");
    e.eventOpened = o.optional<bool>("eventOpened");
    e.searchSummary = o.optional<MailSearchSummary>("searchSummary");
    e.toolCalls = o.optional<std::vector<std::string>>("toolCalls");
    return e;
}

} // namespace brevant
