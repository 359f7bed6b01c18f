#pragma once

// Watched topics, the insights shown on Today, and dated AI summaries
// (contact profiles and the daily briefing).

#include "Models/BriefingItem.h"
#include "Models/Person.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// A standing instruction that new mail is checked against; identified by `id`.
struct Watch {
    UUID id = UUID::random();
    // Short topic name, one line.
    std::string title;
    // What to look for in incoming mail.
    std::string instruction;
    bool enabled = true;
    // When the topic was last checked.
    std::optional<Date> lastRun;
    // Text of the last finding.
    std::optional<std::string> lastResult;
    // The messages the last finding cites.
    std::optional<std::vector<Source>> lastSources;
    // When the topic was created.
    std::optional<Date> created;
    // What should happen once something is found, in the user's words; never empty when present.
    std::optional<std::string> rule;
    // One line per action the last rule run took.
    std::optional<std::vector<std::string>> lastActions;

    Watch() = default;
    // A new enabled topic created now, with nothing checked yet. The rule is stored unchanged.
    Watch(std::string title, std::string instruction, std::optional<std::string> rule = std::nullopt,
          const Clock& clock = Clock::system());

    Json toJson() const;
    static Watch fromJson(const JsonObject& object);

    friend bool operator==(const Watch&, const Watch&) = default;
};

// What a topic's rule run asks the app to do. Not stored.
struct WatchRuleActions {
    // Draft a reply for the user's review.
    bool reply = false;
    // Pin the finding to Today.
    bool pin = false;
    // Turn the topic off.
    bool stop = false;
    // What the reply should cover; at most 500 characters.
    std::string replyNote;
    // A short alert for the user; empty means none; at most 150 characters.
    std::string notify;
    // One sentence on what the rule run did; at most 300 characters.
    std::string summary;

    // Defined with the other answer-block readers.
    static std::string prompt(std::string_view title, std::string_view instruction, std::string_view finding,
                              std::string_view rule);
    // The actions of the first "brevant-rule-actions" block. Never throws.
    static std::optional<WatchRuleActions> extract(std::string_view answer);
    // Which of the app's own actions the user's rule text asks for: `reply`
    // (reply, respond, answer, draft), `pin` (always: it only keeps the
    // finding), `stop` (stop, turn off, disable, pause, unwatch, no longer
    // monitor or watch) and a non-empty `notify` (notify, tell, alert,
    // remind, warn, ping or let me know). The answer is written from
    // mail, so an action the rule does not ask for is never carried out.
    static WatchRuleActions asked(std::string_view rule);

    friend bool operator==(const WatchRuleActions&, const WatchRuleActions&) = default;
};

// A finding or note shown on Today; identified by `id`.
struct Insight {
    UUID id = UUID::random();
    std::string title;
    // Body text with citation markers.
    std::string detail;
    // A free label: "Watch" for topic findings, also "Decision" and "Update".
    std::string kind;
    Date date = Clock::system().now();
    std::vector<Source> sources;
    bool isRead = false;
    // The topic that produced it.
    std::optional<UUID> watchID;

    Insight() = default;
    // A new unread insight dated now.
    Insight(std::string title, std::string detail, std::string kind, std::vector<Source> sources,
            std::optional<UUID> watchID = std::nullopt, const Clock& clock = Clock::system());

    Json toJson() const;
    static Insight fromJson(const JsonObject& object);

    friend bool operator==(const Insight&, const Insight&) = default;
};

// A dated, sourced text written by the AI: a contact's profile, or the daily
// briefing (headline in `text`, with `items` and `updated`).
struct ProfileSummary {
    std::string text;
    Date date = Clock::system().now();
    std::vector<Source> sources;
    // Only for the briefing: its items, in order.
    std::optional<std::vector<BriefingItem>> items;
    // Only for the briefing: when items were last added.
    std::optional<Date> updated;

    ProfileSummary() = default;
    // A new summary dated now, without items.
    ProfileSummary(std::string text, std::vector<Source> sources, const Clock& clock = Clock::system());

    Json toJson() const;
    static ProfileSummary fromJson(const JsonObject& object);

    friend bool operator==(const ProfileSummary&, const ProfileSummary&) = default;
};

} // namespace brevant
