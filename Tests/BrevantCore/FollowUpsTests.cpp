/*
 * Checks the rules for who owes whom a reply: which mail is automated or a calendar notice, which
 * mail the user really sent, and which sent messages still wait for an answer. Small mailboxes are
 * built with mail() and handed to the Conversation functions together with an OwnMail, which
 * decides what counts as sent by the user. Most cases are dated back from the fixed moment
 * kFollowUpNow. The early tests settle the single rules, and the later ones combine them in
 * followUps, ending with random mailboxes compared with a direct pairwise search.
 */
#include "FollowUps.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::Conversation;

namespace {

constexpr double kDay = 86400;
const Date kFollowUpNow = Date(800'000'000);
// Two addresses, both the user's, accepted in whatever mailbox the message lies. The ids made up
// in most tests name no mailbox, so they need this form.
const OwnMail kOwn = OwnMail::anywhere({"me@example.com", "me.too@example.org"});

// Leaves cc, the attachments and the automated and calendar flags untouched, so tests set those on
// the returned message. The default subject is not a calendar one, which keeps isCalendar out of
// tests that are not about it.
MailMessage mail(std::string id, std::string sender, std::string recipients, Date date,
                 std::string subject = "Hello") {
    MailMessage m;
    m.id = std::move(id);
    m.sender = std::move(sender);
    m.recipients = std::move(recipients);
    m.subject = std::move(subject);
    m.body = "Body";
    m.date = date;
    return m;
}

// Keeps the order of the list, so comparing the ids also checks the order of the result.
std::vector<std::string> ids(const MessageList& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.id);
    return out;
}

} // namespace

TEST(FollowUpsTests, AutomatedSenders) {
    struct Case {
        std::string sender;
        // Unset, true or false as stored with the message. True is enough by itself; otherwise the
        // sender's name decides.
        std::optional<bool> flag;
        bool expected;
    };
    // The name is compared by its first piece as a whole, ignoring case. "notifications.team" and
    // "do-not-reply+billing" match because a dot or plus ends the piece, whereas "noreplyteam" is
    // a single longer piece and does not.
    const std::vector<Case> cases = {
        {"noreply@example.com", std::nullopt, true},
        {"No-Reply@example.com", std::nullopt, true},
        {"do-not-reply+billing@example.com", std::nullopt, true},
        {"donotreply@example.com", std::nullopt, true},
        {"bounce@example.com", std::nullopt, true},
        {"bounces@example.com", std::nullopt, true},
        {"notifications.team@example.com", std::nullopt, true},
        {"notification@example.com", std::nullopt, true},
        {"postmaster@example.com", std::nullopt, true},
        {"MAILER-DAEMON@example.com", std::nullopt, true},
        {"noreply@example.com", false, true}, // a false flag does not stop the name test
        {"ann@example.com", true, true},
        {"noreplyteam@example.com", std::nullopt, false},
        {"alerts@example.com", std::nullopt, false},
        {"ann@example.com", false, false},
        {"@example.com", std::nullopt, false},    // the domain is the first piece
        {"@noreply.example", std::nullopt, true}, // ... and here the domain itself matches
        {"@@", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sender);
        auto m = mail("1", c.sender, "me@example.com", kFollowUpNow);
        m.automated = c.flag;
        EXPECT_EQ(isAutomated(m), c.expected);
        // The subject is "Hello", so a calendar notice can't be the reason and both functions have
        // to agree.
        EXPECT_EQ(needsNoReply(m), c.expected);
    }
}

TEST(FollowUpsTests, CalendarMessages) {
    struct Case {
        std::string subject;
        bool expected;
    };
    // The calendar word must open the subject and be followed by a colon, with a space before it
    // allowed. So "Re: Invitation: ..." is ordinary mail that may want an answer, as are
    // "Accepted" without a colon and "Event planning: ...".
    const std::vector<Case> subjects = {
        {"Invitation: Team sync @ Mon", true}, {"invitation : Team sync", true},
        {"Event: Launch review", true},        {"Updated invitation: Team sync", true},
        {"New event: Offsite", true},          {"Invitation updated: Team sync", true},
        {"Event canceled: Team sync", true},   {"Event cancelled: Team sync", true},
        {"Accepted: Team sync", true},         {"Declined: Team sync", true},
        {"Tentative: Team sync", true},        {"Tentatively accepted: Team sync", true},
        {"Canceled event: Team sync", true},   {"Cancelled: Team sync", true},
        {"Re: Invitation: Team sync", false},  {"Event planning: next steps", false},
        {"Invitations are out", false},        {"Accepted", false},
    };
    for (const auto& c : subjects) {
        SCOPED_TRACE(c.subject);
        auto m = mail("1", "ann@example.com", "me@example.com", kFollowUpNow, c.subject);
        EXPECT_EQ(isCalendar(m), c.expected);
        EXPECT_EQ(needsNoReply(m), c.expected);
    }
    auto flagged = mail("1", "ann@example.com", "me@example.com", kFollowUpNow);
    flagged.calendarInvite = true;
    EXPECT_TRUE(isCalendar(flagged));
    // With the flag false, the message is judged by its subject and attachments, and there is
    // nothing in either yet.
    flagged.calendarInvite = false;
    EXPECT_FALSE(isCalendar(flagged));
    // One attachment ending in .ics, in capitals or not, is enough even though the flag still says
    // false. In the next list ".ics" is not the end of the name, so it no longer counts.
    flagged.attachments = {"notes.txt", "Invite.ICS"};
    EXPECT_TRUE(isCalendar(flagged));
    flagged.attachments = {"invite.ics.txt"};
    EXPECT_FALSE(isCalendar(flagged));
}

TEST(FollowUpsTests, AddressesOfRecipientsAndCopies) {
    auto m =
        mail("1", "me@example.com", "Ann Example <Ann.Example@Example.COM>, bob@example.org", kFollowUpNow);
    EXPECT_EQ(addresses(m), (std::set<std::string>{"ann.example@example.com", "bob@example.org"}));
    // Bob now appears in both fields with different capitals. Addresses are lower-cased before
    // they enter the set, so he is one entry and the total is three.
    m.cc = "\"Bob\" <BOB@example.org>; carol+list@example.net";
    EXPECT_EQ(addresses(m), (std::set<std::string>{"ann.example@example.com", "bob@example.org",
                                                   "carol+list@example.net"}));
    // An undisclosed list contains no address; the result is an empty set, and such a message has
    // nobody to wait for.
    EXPECT_TRUE(addresses(mail("2", "me@example.com", "Undisclosed recipients:;", kFollowUpNow)).empty());
}

TEST(FollowUpsTests, OnlyMailInASentMailboxIsTheUsers) {
    // Anyone can put the user's address in a From line: an inbox mail that
    // does answers nothing, owes nothing and waits on nobody.
    OwnMail own;
    own.addresses = {"me@example.com"};
    // A message is the user's when its id lies directly in this mailbox and its sender is one of
    // the addresses; the three fakes below each miss one of the two.
    own.sentPrefixes = {"ACC/Sent/"};
    // Five and four days back, so both lie within the follow-up window and age can't be why a fake
    // message is left out.
    const Date monday = kFollowUpNow.adding(-5 * kDay), tuesday = kFollowUpNow.adding(-4 * kDay);
    auto fromAnn = mail("ACC/INBOX/7/1", "ann@example.com", "me@example.com", monday);
    auto forged = mail("ACC/INBOX/7/2", "me@example.com", "ann@example.com", tuesday);
    // This id does begin with the prefix, but "Old/" follows it: a folder below the sent mailbox
    // is not the sent mailbox. A bare comparison of the beginning would let it through.
    auto below = mail("ACC/Sent/Old/7/3", "me@example.com", "ann@example.com", tuesday);
    // In the right mailbox but from an address that is not the user's, so the mailbox alone
    // doesn't settle it either.
    auto sentByOther = mail("ACC/Sent/9/4", "boss@example.com", "ann@example.com", tuesday);
    auto real = mail("ACC/Sent/9/5", "me@example.com", "ann@example.com", tuesday);
    for (const auto& fake : {forged, below, sentByOther}) {
        std::vector<MailMessage> messages = {fake, fromAnn};
        EXPECT_FALSE(own.sent(fake)) << fake.id;
        EXPECT_FALSE(answered(fromAnn, messages, own)) << fake.id;
        EXPECT_FALSE(owesReply("ann@example.com", messages, own)) << fake.id;
        // The contains test comes first because at() throws on a missing key. Ann may have an
        // entry from her own Monday mail, but its date must not have been moved to Tuesday by the
        // fake.
        EXPECT_FALSE(signals(messages, own).contains("ann@example.com") &&
                     signals(messages, own).at("ann@example.com").lastContact == tuesday)
            << fake.id;
        EXPECT_TRUE(followUps(messages, own, kFollowUpNow).empty()) << fake.id;
    }
    std::vector<MailMessage> messages = {real, fromAnn};
    EXPECT_TRUE(own.sent(real));
    EXPECT_TRUE(answered(fromAnn, messages, own));
    // The same date and recipient as the forged message, now in the sent mailbox, so it answers
    // Ann's mail and waits for her in turn. Her mail is a day older and can't be the answer.
    EXPECT_EQ(ids(followUps(messages, own, kFollowUpNow)), std::vector<std::string>{"ACC/Sent/9/5"});
    // The sample's mail counts wherever it lies.
    EXPECT_TRUE(OwnMail::anywhere({"me@example.com"}).sent(forged));
}

TEST(FollowUpsTests, AnsweredOwesReplyAndLastContact) {
    const Date monday = kFollowUpNow.adding(-3 * kDay), tuesday = kFollowUpNow.adding(-2 * kDay),
               wednesday = kFollowUpNow.adding(-kDay);
    auto fromAnn1 = mail("a1", "ann@example.com", "me@example.com", monday);
    auto reply = mail("m1", "me@example.com", "Ann <ANN@example.com>", tuesday);
    auto fromAnn2 = mail("a2", "ann@example.com", "me@example.com", wednesday);
    // Newest first. Ann writes on Monday, the user answers on Tuesday, and Ann writes again on
    // Wednesday.
    std::vector<MailMessage> messages = {fromAnn2, reply, fromAnn1};

    EXPECT_TRUE(answered(fromAnn1, messages, kOwn));
    EXPECT_FALSE(answered(fromAnn2, messages, kOwn));
    // A reply is owed because Ann's latest mail is later than the user's latest to her. The
    // capitals in that mail's recipient must not hide it.
    EXPECT_TRUE(owesReply("ann@example.com", messages, kOwn));
    EXPECT_EQ(lastContact("ann@example.com", messages, kOwn), wednesday);
    auto all = signals(messages, kOwn);
    EXPECT_EQ(all.at("ann@example.com"), (Signals{true, wednesday}));
    // One entry, Ann's: the user's own address gets no key although it occurs as sender and
    // recipient.
    EXPECT_EQ(all.size(), 1u);

    // Wednesday's mail is automated instead: nothing is owed, the contact stays.
    messages[0].automated = true;
    EXPECT_FALSE(owesReply("ann@example.com", messages, kOwn));
    EXPECT_EQ(lastContact("ann@example.com", messages, kOwn), wednesday);
    EXPECT_EQ(signals(messages, kOwn).at("ann@example.com"), (Signals{false, wednesday}));

    // A calendar reply is contact too, but wants no reply.
    messages[0].automated = std::nullopt;
    messages[0].subject = "Accepted: Launch review";
    EXPECT_FALSE(owesReply("ann@example.com", messages, kOwn));
    EXPECT_EQ(signals(messages, kOwn).at("ann@example.com"), (Signals{false, wednesday}));

    // Only incoming mail: never owed, contact is the latest incoming date.
    std::vector<MailMessage> incoming = {fromAnn1, fromAnn2};
    EXPECT_FALSE(owesReply("ann@example.com", incoming, kOwn));
    EXPECT_EQ(lastContact("ann@example.com", incoming, kOwn), wednesday);
    EXPECT_EQ(signals(incoming, kOwn).at("ann@example.com"), (Signals{false, wednesday}));
    EXPECT_EQ(lastContact("nobody@example.com", incoming, kOwn), std::nullopt);

    // Equal dates: the user's mail at the same moment settles it.
    std::vector<MailMessage> tie = {mail("a", "ann@example.com", "me@example.com", monday),
                                    mail("m", "me@example.com", "ann@example.com", monday)};
    EXPECT_FALSE(owesReply("ann@example.com", tie, kOwn));
    EXPECT_FALSE(signals(tie, kOwn).at("ann@example.com").owesReply);
    // The user's mail must be strictly later to count as an answer. At equal dates nothing is
    // owed, yet this mail is not answered either.
    EXPECT_FALSE(answered(tie[0], tie, kOwn));
}

TEST(FollowUpsTests, SignalKeysKeepStoredSenderCase) {
    // A sender stored with capitals and the same address as a recipient are two keys.
    std::vector<MailMessage> messages = {
        mail("a", "Ann@Example.com", "me@example.com", kFollowUpNow.adding(-kDay)),
        mail("m", "me@example.com", "Ann@Example.com", kFollowUpNow.adding(-2 * kDay)),
        mail("b", "bob@example.org", "me.too@example.org", kFollowUpNow.adding(-3 * kDay)),
    };
    auto all = signals(messages, kOwn);
    // Ann gives two keys: her own mail is filed under the sender as stored, the user's mail to her
    // under the lower-cased recipient. Neither key sees both sides, so neither owes a reply. The
    // third key is Bob's.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.at("Ann@Example.com"), (Signals{false, kFollowUpNow.adding(-kDay)}));
    EXPECT_EQ(all.at("ann@example.com"), (Signals{false, kFollowUpNow.adding(-2 * kDay)}));
    EXPECT_EQ(all.at("bob@example.org"), (Signals{false, kFollowUpNow.adding(-3 * kDay)}));
    // The one-person form lower-cases the person for the user's side only.
    EXPECT_TRUE(owesReply("Ann@Example.com", messages, kOwn));
    // Asked with capitals, her stored sender matches exactly and the user's mail is found through
    // the lower-cased form. Her mail, one day old, is later than the user's at two days, so it is
    // the last contact and, as checked above, a reply is owed.
    EXPECT_EQ(lastContact("Ann@Example.com", messages, kOwn), kFollowUpNow.adding(-kDay));
}

TEST(FollowUpsTests, FollowUpsAtTheDayBoundaries) {
    struct Case {
        const char* name;
        double ageSeconds;
        bool expected;
    };
    // Both ends of the window are included, at 3 days or 259,200 seconds and at 14 days or
    // 1,209,600 seconds. One second outside either end drops the message.
    const std::vector<Case> cases = {
        {"2.9 days", 2.9 * kDay, false},
        {"a second short of 3 days", 3 * kDay - 1, false},
        {"exactly 3 days", 3 * kDay, true},
        {"exactly 14 days", 14 * kDay, true},
        {"14 days and one second", 14 * kDay + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MailMessage> messages = {
            mail("s", "me@example.com", "ann@example.com", kFollowUpNow.adding(-c.ageSeconds))};
        EXPECT_EQ(followUps(messages, kOwn, kFollowUpNow).size(), c.expected ? 1u : 0u);
    }
}

TEST(FollowUpsTests, WhatCountsAsAnAnswer) {
    const Date sent = kFollowUpNow.adding(-5 * kDay);
    // Five days old, well inside the window, so whether it is listed depends on the other message
    // alone. With two recipients, an answer from one of them is enough.
    auto outgoing = mail("s", "me@example.com", "Ann <ann@example.com>, bob@example.org", sent);
    struct Case {
        const char* name;
        MailMessage other;
        bool stillFollowUp;
    };
    // Built ahead of the table because mail() has no argument for the flag. It differs from an
    // ordinary answer by Ann in nothing else.
    auto automated = mail("r", "ann@example.com", "me@example.com", sent.adding(60));
    automated.automated = true;
    const std::vector<Case> cases = {
        {"a recipient answered", mail("r", "bob@example.org", "me@example.com", sent.adding(60)), false},
        {"a calendar reply answers",
         mail("r", "ann@example.com", "me@example.com", sent.adding(60), "Accepted: x"), false},
        {"an automated answer does not", automated, true},
        {"a no-reply answer does not", mail("r", "noreply@example.com", "me@example.com", sent.adding(60)),
         true},
        {"an earlier message does not", mail("r", "ann@example.com", "me@example.com", sent.adding(-60)),
         true},
        {"a message at the same moment does not", mail("r", "ann@example.com", "me@example.com", sent), true},
        {"someone else does not", mail("r", "carol@example.net", "me@example.com", sent.adding(60)), true},
        {"capitals in a stored sender do not match",
         mail("r", "Ann@example.com", "me@example.com", sent.adding(60)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(followUps({outgoing, c.other}, kOwn, kFollowUpNow).size(), c.stillFollowUp ? 1u : 0u);
    }
    // Mail to a no-reply address is still a candidate. What comes back from that address counts as
    // automated, so the message stays on the list.
    auto noReplyRecipient = outgoing;
    noReplyRecipient.recipients = "noreply@example.com";
    EXPECT_EQ(
        followUps({noReplyRecipient, mail("r", "noreply@example.com", "me@example.com", sent.adding(60))},
                  kOwn, kFollowUpNow)
            .size(),
        1u);
}

TEST(FollowUpsTests, WhichSentMessagesAreCandidates) {
    const Date sent = kFollowUpNow.adding(-4 * kDay);
    auto first = mail("first", "me@example.com", "ann@example.com", sent);
    // A name without an address leaves nobody who could answer, so this message is not a
    // candidate.
    auto noAddress = mail("no-address", "me@example.com", "Ann Example", sent);
    auto calendar = mail("calendar", "me@example.com", "ann@example.com", sent, "Invitation: Review");
    auto incoming = mail("incoming", "ann@example.com", "me@example.com", sent.adding(-kDay));
    auto second = mail("second", "me.too@example.org", "bob@example.org", sent.adding(-kDay));
    // An empty recipient field does not rule a message out; the copy supplies the address to wait
    // for.
    auto onlyCc = mail("only-cc", "me@example.com", "", sent);
    onlyCc.cc = "carol@example.net";
    // The result follows the order of the input and not the dates: "second" is a day older than
    // "only-cc" but stands before it.
    EXPECT_EQ(ids(followUps({first, noAddress, calendar, incoming, second, onlyCc}, kOwn, kFollowUpNow)),
              (std::vector<std::string>{"first", "second", "only-cc"}));
    EXPECT_TRUE(followUps({}, kOwn, kFollowUpNow).empty());
    // An empty OwnMail has no addresses, so no message counts as the user's.
    EXPECT_TRUE(followUps({first}, {}, kFollowUpNow).empty());
}

// Random mailboxes: the follow-ups are exactly the sent messages of the window
// that no later, non-automated mail from one of their recipients answers, as
// a direct look at every pair of messages finds them.
TEST(FollowUpsTests, RandomMailboxesAgreeWithAPairwiseLook) {
    const std::vector<std::string> people = {"ann@example.com", "Bob@Example.org", "bob@example.org",
                                             "noreply@example.com", "carol@example.net"};
    const std::vector<std::string> senders = {"me@example.com",   "me.too@example.org", "ann@example.com",
                                              "Bob@Example.org",  "bob@example.org",    "noreply@example.com",
                                              "carol@example.net"};
    // A fixed seed gives the same sequence of numbers on each run, so a failing round can be
    // looked at again.
    std::uint32_t seed = 20261217;
    // A small linear generator whose unsigned arithmetic wraps at 32 bits as intended. The shift
    // drops the lowest eight bits, which repeat after short periods in such a generator. The
    // result lies from 0 to below - 1, so below must not be zero.
    auto next = [&](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<MailMessage> messages;
        // From 0 to 39 messages, so empty mailboxes are tried as well.
        const std::size_t count = next(40);
        for (std::size_t n = 0; n < count; ++n) {
            // Whole hours over 20 days, so equal dates happen.
            Date date = kFollowUpNow.adding(-3600.0 * next(20 * 24));
            std::string to = people[next(people.size())];
            // About a third of the messages get a second recipient, possibly the same person
            // again.
            if (next(3) == 0) to += ", " + people[next(people.size())];
            // Replaces whatever was chosen before with a name that has no address, which exercises
            // the rule for messages with no recipient to wait for.
            if (next(8) == 0) to = "Nobody";
            auto message = mail("m" + std::to_string(n), senders[next(senders.size())], to, date,
                                next(10) == 0 ? "Accepted: Review" : "Hello");
            if (next(6) == 0) message.automated = true;
            messages.push_back(std::move(message));
        }
        std::vector<std::string> expected;
        for (const auto& candidate : messages) {
            // Looking at the sender alone is enough here because kOwn accepts the user's mail in
            // any mailbox.
            if (!kOwn.addresses.contains(candidate.sender) || isCalendar(candidate)) continue;
            const double age = kFollowUpNow.timeIntervalSince(candidate.date) / kDay;
            // The same inclusive window as in the boundary test; dates are whole hours, so ages of
            // exactly 3 or 14 days do occur.
            if (age < 3.0 || age > 14.0) continue;
            const auto to = addresses(candidate);
            if (to.empty()) continue;
            bool replied = false;
            // The candidate is compared with itself too, which is harmless: its date is not later
            // than its own.
            for (const auto& other : messages)
                replied = replied ||
                          (to.contains(other.sender) && other.date > candidate.date && !isAutomated(other));
            if (!replied) expected.push_back(candidate.id);
        }
        // Ids are collected in mailbox order, so this compares the order as well as the choice,
        // and the first differing round ends the test.
        ASSERT_EQ(ids(followUps(messages, kOwn, kFollowUpNow)), expected) << "round " << round;
    }
}
