/*
 * Works out from a list of mails who is waiting for whom. OwnMail::sent decides whether a mail is
 * the user's own, addresses() gives its recipients, and the automated and calendar tests drop mail
 * that expects no answer. On these rest the questions about one person, signals() for everyone in
 * one pass, and followUps() for sent mail that got no answer. The comparisons use latest dates, so
 * the list may come in any order, and nothing but the compiled patterns is kept between calls.
 */
#include "FollowUps.h"

#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <algorithm>
#include <unordered_map>

namespace brevant::Conversation {

namespace {

constexpr double kDay = 86400;

bool isOwn(const MailMessage& message, const OwnMail& own) {
    return own.sent(message);
}

// Records `date` under `key` unless an equal or later date is already there.
void record(std::map<std::string, Date>& map, const std::string& key, Date date) {
    auto [it, inserted] = map.try_emplace(key, date);
    if (!inserted && it->second < date) it->second = date;
}

} // namespace

OwnMail OwnMail::anywhere(std::set<std::string> addresses) {
    OwnMail own;
    own.addresses = std::move(addresses);
    own.anyMailbox = true;
    return own;
}

bool OwnMail::sent(const MailMessage& message) const {
    // An exact comparison: the set must hold the addresses in the spelling that message.sender
    // uses. With anyMailbox, this match alone is enough.
    if (!addresses.contains(message.sender)) return false;
    if (anyMailbox) return true;
    // "<prefix><uidvalidity>/<uid>": a mailbox below the Sent mailbox is not it.
    auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // With the prefix "Sent/", the id "Sent/12/345" leaves "12/345" and passes, while
    // "Sent/Old/12/345" leaves "Old/12/345" and fails on its first part. A failed prefix doesn't
    // end the search, as another may still fit.
    for (const auto& prefix : sentPrefixes) {
        if (!message.id.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(message.id).substr(prefix.size());
        auto slash = rest.find('/');
        if (slash != std::string_view::npos && digits(rest.substr(0, slash)) &&
            digits(rest.substr(slash + 1)))
            return true;
    }
    return false;
}

bool hasNoReplyName(std::string_view sender) {
    // Tested against the part before the "@". The name must end there or go on with a separator:
    // "noreply+news" matches, "notificationsteam" doesn't.
    static const Regex noReply(
        R"((?i)^(no-?reply|do-?not-?reply|mailer-daemon|postmaster|bounces?|notifications?)([+._-].*)?$)");
    auto pieces = text::splitNonEmpty(sender, "@");
    if (pieces.empty()) return false;
    return noReply.searchOrFalse(pieces.front());
}

bool isAutomated(const MailMessage& message) {
    // The flag can only add: when it is missing or false, the sender's name still decides.
    if (message.automated.value_or(false)) return true;
    return hasNoReplyName(message.sender);
}

bool isCalendar(const MailMessage& message) {
    // Anchored at the start and closed by a colon, so "Accepted: Review" matches, while "Event
    // planning" and a subject beginning with "Re:" don't.
    static const Regex calendarSubject(
        R"((?i)^(updated |new )?(invitation|event)( updated| canceled| cancelled)?\s*:)"
        R"(|^(accepted|declined|tentative(ly accepted)?|canceled event|cancelled event|canceled|cancelled)\s*:)");
    if (message.calendarInvite.value_or(false)) return true;
    for (const auto& name : message.attachments)
        if (text::endsWith(text::lowercased(name), ".ics")) return true;
    return calendarSubject.searchOrFalse(message.subject);
}

bool needsNoReply(const MailMessage& message) {
    return isAutomated(message) || isCalendar(message);
}

std::set<std::string> addresses(const MailMessage& message) {
    static const Regex address(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+)");
    std::set<std::string> out;
    // Lowercased as a whole, so callers must look people up in lower case. The comma keeps the
    // last recipient and the first Cc address from running together into one match.
    std::string line = text::lowercased(message.recipients + "," + message.cc.value_or(""));
    try {
        for (const auto& match : address.allMatches(line))
            out.insert(match.text());
    } catch (const RegexTimeout&) {
        // A line too hostile to read holds no usable address.
    }
    return out;
}

bool answered(const MailMessage& message, const MessageList& messages, const OwnMail& own) {
    const std::string sender = text::lowercased(message.sender);
    return std::any_of(messages.begin(), messages.end(), [&](const MailMessage& m) {
        // Any later mail of the user to that sender counts, whatever its subject. One with the
        // same date doesn't.
        return isOwn(m, own) && m.date > message.date && addresses(m).contains(sender);
    });
}

bool owesReply(std::string_view person, const MessageList& messages, const OwnMail& own) {
    const std::string lowered = text::lowercased(person);
    std::optional<Date> lastIncoming, lastOutgoing;
    for (const auto& m : messages) {
        // The sender is compared with `person` as given, the recipients with its lowercase form,
        // so pass the spelling used in the sender field.
        if (m.sender == person && !needsNoReply(m))
            lastIncoming = std::max(lastIncoming.value_or(m.date), m.date);
        if (isOwn(m, own) && addresses(m).contains(lowered))
            lastOutgoing = std::max(lastOutgoing.value_or(m.date), m.date);
    }
    // Someone the user has never written to is owed nothing here, and equal dates count as
    // settled.
    if (!lastIncoming || !lastOutgoing) return false;
    return *lastIncoming > *lastOutgoing;
}

std::optional<Date> lastContact(std::string_view person, const MessageList& messages, const OwnMail& own) {
    const std::string lowered = text::lowercased(person);
    std::optional<Date> latest;
    for (const auto& m : messages) {
        if (m.sender == person || (isOwn(m, own) && addresses(m).contains(lowered)))
            latest = std::max(latest.value_or(m.date), m.date);
    }
    return latest;
}

std::map<std::string, Signals> signals(const MessageList& messages, const OwnMail& own) {
    // `contact` takes every direction, `from` only incoming mail that expects an answer, `to` the
    // user's own mail. Recipients arrive in lower case, so a person's two directions meet under
    // one key only if the sender is in lower case too.
    std::map<std::string, Date> contact, from, to;
    for (const auto& m : messages) {
        if (isOwn(m, own)) {
            for (const auto& a : addresses(m)) {
                record(to, a, m.date);
                record(contact, a, m.date);
            }
        } else {
            record(contact, m.sender, m.date);
            if (!needsNoReply(m)) record(from, m.sender, m.date);
        }
    }
    std::map<std::string, Signals> out;
    // Each key of `from` and `to` was also recorded in `contact`, so this loop misses nobody. A
    // sender of purely automated mail gets a last contact but is owed no reply.
    for (const auto& [key, date] : contact) {
        Signals s;
        s.lastContact = date;
        auto f = from.find(key);
        auto t = to.find(key);
        s.owesReply = f != from.end() && t != to.end() && f->second > t->second;
        out.emplace(key, s);
    }
    return out;
}

MessageList followUps(const MessageList& messages, const OwnMail& own, Date now) {
    // The sent messages of the window that went to someone, with their recipients.
    struct Candidate {
        // Points into `messages`, which outlives this call; the entry itself is copied only if it
        // reaches the result.
        const MessageList::Entry* message;
        std::set<std::string> to;
    };
    std::vector<Candidate> candidates;
    // The latest mail that answers, per recipient of a candidate.
    std::unordered_map<std::string, std::optional<Date>> latest;
    Date oldest = now;
    for (auto at = messages.begin(); at != messages.end(); ++at) {
        const MailMessage& candidate = *at;
        // The age first: it is cheap, and leaves out most of the mailbox.
        const double age = now.timeIntervalSince(candidate.date) / kDay;
        // Both ends are included: exactly 3 or 14 days stays in, 2 days and 23 hours is out. Mail
        // dated in the future has a negative age and drops out.
        if (age < 3.0 || age > 14.0) continue;
        if (!isOwn(candidate, own) || isCalendar(candidate)) continue;
        auto to = addresses(candidate);
        if (to.empty()) continue;
        // Creates an empty slot per recipient. The second pass skips senders without a slot, and
        // the at() further down relies on every recipient having one.
        for (const auto& address : to)
            latest.try_emplace(address);
        oldest = std::min(oldest, candidate.date);
        candidates.push_back({&at.entry(), std::move(to)});
    }
    if (candidates.empty()) return {};
    // Any later mail from one of the recipients answers it, a calendar reply
    // included; automated mail does not. One pass finds each recipient's
    // latest such mail; mail no newer than every candidate answers none.
    for (const auto& message : messages) {
        if (!(message.date > oldest)) continue;
        auto found = latest.find(message.sender);
        if (found == latest.end()) continue;
        // The date test spares the pattern match in isAutomated for mail that couldn't change the
        // result.
        if (found->second && !(message.date > *found->second)) continue;
        if (isAutomated(message)) continue;
        found->second = message.date;
    }
    std::vector<MessageList::Entry> out;
    for (const auto& [candidate, to] : candidates) {
        const Date sent = (*candidate)->date;
        // One answer from any recipient is enough. The latest date suffices: if someone last wrote
        // 8 days ago, a mail sent to them alone 10 days ago is answered and one sent 5 days ago is
        // still open.
        const bool replied = std::any_of(to.begin(), to.end(), [&](const std::string& address) {
            const auto& answer = latest.at(address);
            return answer && *answer > sent;
        });
        if (!replied) out.push_back(*candidate);
    }
    return MessageList(std::move(out));
}

} // namespace brevant::Conversation
