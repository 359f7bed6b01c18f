#include "MailCleanup.h"

#include "FollowUps.h"
#include "Platform/Text.h"

#include <algorithm>
#include <optional>

namespace brevant::MailCleanup {

namespace {

// The reason a message may go, in priority order; nothing when it should stay.
std::optional<std::string> reasonFor(const MailMessage& message,
                                     const std::map<std::string, std::int64_t>& scores) {
    if (message.unsubscribe) return "Mailing list";
    if (message.automated.value_or(false)) return "Automated";
    if (Conversation::hasNoReplyName(message.sender)) return "Automated";
    if (auto it = scores.find(message.sender); it != scores.end() && it->second < 0)
        return "You usually skip this sender";
    return std::nullopt;
}

} // namespace

std::vector<Candidate> candidates(const MessageList& messages, const std::set<std::string>& own,
                                  const std::set<std::string>& keep,
                                  const std::map<std::string, std::int64_t>& scores, Date now,
                                  std::size_t limit) {
    // Everyone the user has ever written to, from every sent message.
    std::set<std::string> writtenTo;
    for (const auto& m : messages) {
        if (!own.contains(m.sender)) continue;
        auto to = Conversation::addresses(m);
        writtenTo.insert(to.begin(), to.end());
    }

    const Date cutoff = now.adding(-86400);
    // Chosen by reference; only the messages kept are copied.
    std::vector<std::pair<const MailMessage*, std::string>> chosen;
    for (const auto& m : messages) {
        if (own.contains(m.sender) || keep.contains(m.id)) continue;
        if (!(m.date < cutoff)) continue;
        if (writtenTo.contains(text::lowercased(m.sender))) continue;
        // Mail about a meeting still to come stays.
        if (m.meeting && m.meeting->start > now) continue;
        if (auto reason = reasonFor(m, scores)) chosen.emplace_back(&m, std::move(*reason));
    }
    std::stable_sort(chosen.begin(), chosen.end(),
                     [](const auto& a, const auto& b) { return a.first->date < b.first->date; });
    if (chosen.size() > limit) chosen.resize(limit);
    std::vector<Candidate> out;
    out.reserve(chosen.size());
    for (auto& [message, reason] : chosen)
        out.push_back(Candidate{*message, std::move(reason)});
    return out;
}

} // namespace brevant::MailCleanup
