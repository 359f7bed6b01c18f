/*
 * Keeps the day's briefing up to date and converts the whole workspace state to and from JSON.
 * rollBriefing has to run before addToBriefing when the day has changed, because addToBriefing
 * merges into whatever briefing is held without looking at its day. Both trim the history they
 * append to from the front, so the newest entries stay. The two JSON writers share one field list,
 * and fromJson reads the same keys back.
 */
#include "Models/WorkspaceState.h"

#include <algorithm>
#include <utility>

namespace brevant {

namespace {

// Keeps the last `limit` entries.
template <class T> void keepLast(std::vector<T>& list, std::size_t limit) {
    // The size check comes first because with a shorter list `end() - limit` would lie before the
    // beginning. With 367 entries and a limit of 365, the first two go.
    if (list.size() > limit) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(limit));
}

} // namespace

bool WorkspaceState::rollBriefing(Date now, std::string_view timeZone) {
    if (!briefing) return false;
    // Compares the day the briefing was started: merging changes `updated` but leaves `date`
    // alone.
    if (isSameDay(briefing->date, now, timeZone)) return false;
    if (!pastBriefings) pastBriefings.emplace();
    pastBriefings->push_back(std::move(*briefing));
    keepLast(*pastBriefings, kPastBriefingsLimit);
    // A moved-from optional still holds a value, so without this reset addToBriefing would go on
    // merging into the emptied briefing.
    briefing.reset();
    return true;
}

std::int64_t WorkspaceState::addToBriefing(std::string_view headline, std::vector<BriefingItem> items,
                                           const std::vector<Source>& sources,
                                           const std::vector<std::string>& read,
                                           const std::vector<UUID>& listed, Date now) {
    std::int64_t count = 0;
    auto resolving = [](const BriefingItem& item) { return item.resolves.value_or(false); };

    if (briefing && briefing->items) {
        auto& existing = *briefing->items;
        for (auto& item : items) {
            BriefingItem* target = nullptr;
            // `follows` counts from 1 in `listed`: with three ids listed, 2 picks `listed[1]`,
            // while 0 or 4 leaves `target` null and the item is handled as new.
            if (item.follows && *item.follows >= 1 &&
                static_cast<std::uint64_t>(*item.follows) <= listed.size()) {
                const UUID& id = listed[static_cast<std::size_t>(*item.follows - 1)];
                // Searches by id, since the briefing may no longer match the list the AI was
                // shown. `target` stays valid because the vector grows only after its last use in
                // a round.
                auto it = std::find_if(existing.begin(), existing.end(),
                                       [&](const BriefingItem& candidate) { return candidate.id == id; });
                if (it != existing.end()) target = &*it;
            }
            if (target) {
                // Resolving marks the followed item done and is counted once; for an item already
                // done it changes nothing. Either way the answer's own item is not added.
                if (resolving(item)) {
                    if (!target->done) {
                        target->done = true;
                        ++count;
                    }
                    continue;
                }
                // A rewrite keeps the item's id and place in the list and takes over the new
                // content, with a fresh `added` time.
                if (!target->done) {
                    target->kind = item.kind;
                    target->title = std::move(item.title);
                    target->detail = std::move(item.detail);
                    target->due = std::move(item.due);
                    target->dueDate = item.dueDate;
                    target->sources = std::move(item.sources);
                    target->added = now;
                    ++count;
                    continue;
                }
                // A rewrite of a finished item: it joins as a new item.
            }
            item.added = now;
            // A resolving item that gets this far found nothing to finish, so it is dropped, as is
            // one without a title.
            if (resolving(item) || item.title.empty()) continue;
            item.follows.reset();
            existing.push_back(std::move(item));
            ++count;
        }
        // An answer that changed no item leaves the headline as it was, but its sources are still
        // recorded below.
        if (count > 0 && !headline.empty()) briefing->text = std::string(headline);
        briefing->sources.insert(briefing->sources.end(), sources.begin(), sources.end());
        briefing->updated = now;
    } else {
        // Also taken when a briefing exists without `items`, which is then replaced. Even if no
        // item is kept, `items` is set to an empty list, so the next call merges.
        std::vector<BriefingItem> kept;
        for (auto& item : items) {
            if (resolving(item) || item.title.empty()) continue;
            item.follows.reset();
            kept.push_back(std::move(item));
        }
        count = static_cast<std::int64_t>(kept.size());
        ProfileSummary fresh;
        fresh.text = std::string(headline);
        fresh.date = now;
        fresh.sources = sources;
        fresh.items = std::move(kept);
        fresh.updated = now;
        briefing = std::move(fresh);
    }

    if (!briefedMessages) briefedMessages.emplace();
    briefedMessages->insert(briefedMessages->end(), read.begin(), read.end());
    keepLast(*briefedMessages, kBriefedMessagesLimit);
    return count;
}

namespace {

// The fields of the state in their order, for a JsonWriter or a JsonTextWriter.
template <class Writer> Writer& writeFields(const WorkspaceState& s, Writer& writer) {
    // Both writers go through this one list, so a field added here appears in both outputs;
    // fromJson needs its own line for it.
    return writer.field("accounts", s.accounts)
        .field("chat", s.chat)
        .field("watches", s.watches)
        .field("insights", s.insights)
        .field("profiles", s.profiles)
        .field("preferences", s.preferences)
        .field("briefing", s.briefing)
        .field("lastMonitor", s.lastMonitor)
        .field("replies", s.replies)
        .field("senderScores", s.senderScores)
        .field("dismissedFollowUps", s.dismissedFollowUps)
        .field("completedBriefing", s.completedBriefing)
        .field("scheduled", s.scheduled)
        .field("pinned", s.pinned)
        .field("usage", s.usage)
        .field("mcpServers", s.mcpServers)
        .field("unsubscribed", s.unsubscribed)
        .field("pastBriefings", s.pastBriefings)
        .field("briefedMessages", s.briefedMessages)
        .field("keptMail", s.keptMail);
}

} // namespace

Json WorkspaceState::toJson() const {
    JsonWriter writer;
    return writeFields(*this, writer).take();
}

std::string WorkspaceState::jsonText() const {
    std::string out;
    JsonTextWriter writer(out);
    // The writer fills `out`, so finish() has to run before the text is returned.
    writeFields(*this, writer).finish();
    return out;
}

WorkspaceState WorkspaceState::fromJson(const JsonObject& o) {
    WorkspaceState s;
    s.accounts = o.required<std::vector<MailAccount>>("accounts");
    s.chat = o.required<std::vector<ChatEntry>>("chat");
    s.watches = o.required<std::vector<Watch>>("watches");
    s.insights = o.required<std::vector<Insight>>("insights");
    s.profiles = o.required<std::map<std::string, ProfileSummary>>("profiles");
    s.preferences = o.required<Preferences>("preferences");
    s.briefing = o.optional<ProfileSummary>("briefing");
    s.lastMonitor = o.optional<Date>("lastMonitor");
    s.replies = o.optional<std::vector<ChatEntry>>("replies");
    s.senderScores = o.optional<std::map<std::string, std::int64_t>>("senderScores");
    s.dismissedFollowUps = o.optional<std::vector<std::string>>("dismissedFollowUps");
    s.completedBriefing = o.optional<std::vector<BriefingItem>>("completedBriefing");
    s.scheduled = o.optional<std::vector<ScheduledSend>>("scheduled");
    s.pinned = o.optional<std::vector<BriefingItem>>("pinned");
    s.usage = o.optional<std::vector<AIUsage>>("usage");
    s.mcpServers = o.optional<std::vector<MCPServer>>("mcpServers");
    s.unsubscribed = o.optional<std::map<std::string, Date>>("unsubscribed");
    s.pastBriefings = o.optional<std::vector<ProfileSummary>>("pastBriefings");
    s.briefedMessages = o.optional<std::vector<std::string>>("briefedMessages");
    s.keptMail = o.optional<std::vector<std::string>>("keptMail");
    return s;
}

} // namespace brevant
