#pragma once

// Reply tracking over the indexed messages: which mail needs no reply, who is
// waiting for the user, when the user was last in touch with someone, and
// which of the user's sent messages deserve a follow-up because nobody has
// answered. Nothing is stored; every call recomputes from the list it gets.
//
// `own` says which mail the user really sent: a message from one of the
// user's addresses (compared exactly as stored) counts only when it lies in
// one of the user's Sent mailboxes. Anyone can write the user's address into
// a From line, so mail that merely claims it never answers a thread.

#include "Models/MailMessage.h"
#include "Models/MessageList.h"
#include "Platform/Date.h"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::Conversation {

// The user's own mail: their addresses and the mailboxes that hold what they sent.
struct OwnMail {
    // The user's addresses, lower-cased.
    std::set<std::string> addresses;
    // Id prefixes ("<ACCOUNT-UUID>/<mailbox>/") of the mailboxes that hold the
    // user's sent mail (an account's Sent mailbox, which also receives what
    // the app sends).
    std::set<std::string> sentPrefixes;
    // Every message from an own address counts, wherever it lies: only for
    // sample mail, which no stranger writes.
    bool anyMailbox = false;

    // Own mail that counts everywhere (sample mail).
    static OwnMail anywhere(std::set<std::string> addresses);
    // True when the message is from an own address and lies in a Sent mailbox
    // (anywhere, for `anyMailbox`).
    bool sent(const MailMessage& message) const;

    friend bool operator==(const OwnMail&, const OwnMail&) = default;
};

// Both signals for one correspondent.
struct Signals {
    // The correspondent wrote after the user last wrote to them.
    bool owesReply = false;
    // The latest message between the user and the correspondent, either way.
    std::optional<Date> lastContact;
    friend bool operator==(const Signals&, const Signals&) = default;
};

// Mail sent by a machine: the `automated` flag, or a sender whose local part
// is a no-reply name (noreply, do-not-reply+tag, bounces, notifications.x …).
bool isAutomated(const MailMessage& message);
// An invitation, an update or a reply to one: the `calendarInvite` flag, an
// ".ics" attachment, or a subject such as "Invitation:" or "Accepted:".
bool isCalendar(const MailMessage& message);
// `isAutomated` or `isCalendar`.
bool needsNoReply(const MailMessage& message);
// The lower-cased e-mail addresses in the message's recipients and cc.
std::set<std::string> addresses(const MailMessage& message);
// True when the user wrote to the message's sender after it.
bool answered(const MailMessage& message, const MessageList& messages, const OwnMail& own);
// True when the person's latest mail that wants a reply is newer than the
// user's latest mail to them.
bool owesReply(std::string_view person, const MessageList& messages, const OwnMail& own);
// The latest message from the person or from the user to the person.
std::optional<Date> lastContact(std::string_view person, const MessageList& messages, const OwnMail& own);
// Both signals for every correspondent, in one pass. Keys are senders of
// other people's mail as stored and lower-cased recipients of the user's mail.
std::map<std::string, Signals> signals(const MessageList& messages, const OwnMail& own);
// The user's sent messages, 3 to 14 days old (inclusive), that went to
// someone and that nobody of their recipients has answered (automated replies
// do not count), in input order; shares the messages of `messages`.
MessageList followUps(const MessageList& messages, const OwnMail& own, Date now);

// Whether the local part of a sender address (its first non-empty piece
// between at signs) is a no-reply name. Shared with the clean-up candidates.
bool hasNoReplyName(std::string_view sender);

} // namespace brevant::Conversation
