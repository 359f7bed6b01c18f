#pragma once

// Everything a workspace remembers apart from the mail itself; stored as
// "workspace.json".

#include "Models/AIUsage.h"
#include "Models/BriefingItem.h"
#include "Models/ChatEntry.h"
#include "Models/MCPServer.h"
#include "Models/MailAccount.h"
#include "Models/Person.h"
#include "Models/Preferences.h"
#include "Models/ScheduledSend.h"
#include "Models/Watch.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct WorkspaceState {
    std::vector<MailAccount> accounts;
    // The "Ask anything" conversation, oldest first.
    std::vector<ChatEntry> chat;
    std::vector<Watch> watches;
    std::vector<Insight> insights;
    // Contact profiles keyed by e-mail address.
    std::map<std::string, ProfileSummary> profiles;
    Preferences preferences;
    // Today's briefing.
    std::optional<ProfileSummary> briefing;
    // When the automatic work on new mail last ran.
    std::optional<Date> lastMonitor;
    // Reply drafts waiting for review.
    std::optional<std::vector<ChatEntry>> replies;
    // Sender address → score from -10 to 10.
    std::optional<std::map<std::string, std::int64_t>> senderScores;
    // Ids of sent messages whose follow-up reminder was dismissed (at most 500).
    std::optional<std::vector<std::string>> dismissedFollowUps;
    // Completed briefing items (at most 200).
    std::optional<std::vector<BriefingItem>> completedBriefing;
    std::optional<std::vector<ScheduledSend>> scheduled;
    std::optional<std::vector<BriefingItem>> pinned;
    // Metered AI requests of the last 31 days.
    std::optional<std::vector<AIUsage>> usage;
    std::optional<std::vector<MCPServer>> mcpServers;
    // Sender address → when the user unsubscribed.
    std::optional<std::map<std::string, Date>> unsubscribed;
    // Briefings of earlier days, oldest first (at most 365).
    std::optional<std::vector<ProfileSummary>> pastBriefings;
    // Ids of messages a briefing has read, oldest first (at most 5000).
    std::optional<std::vector<std::string>> briefedMessages;
    // Ids of messages the user kept when clearing unimportant mail (at most 5000).
    std::optional<std::vector<std::string>> keptMail;

    static constexpr std::size_t kPastBriefingsLimit = 365;
    static constexpr std::size_t kBriefedMessagesLimit = 5000;

    // Moves a briefing of another day than `now` (in the time zone; empty means
    // the user's current zone) to the end of `pastBriefings`. True when moved.
    bool rollBriefing(Date now, std::string_view timeZone = {});

    // Merges one briefing answer into today's briefing, or starts it, and
    // records the messages read. `listed` are the ids of today's items in the
    // order the AI was shown them. Returns the number of changes to the items.
    std::int64_t addToBriefing(std::string_view headline, std::vector<BriefingItem> items,
                               const std::vector<Source>& sources, const std::vector<std::string>& read,
                               const std::vector<UUID>& listed, Date now);

    Json toJson() const;
    static WorkspaceState fromJson(const JsonObject& object);
    // The same text as encodeJSON(), written field by field and list element
    // by list element, without a tree of the whole state.
    std::string jsonText() const;

    friend bool operator==(const WorkspaceState&, const WorkspaceState&) = default;
};

} // namespace brevant
