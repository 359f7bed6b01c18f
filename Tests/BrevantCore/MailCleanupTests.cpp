/*
 * Checks which messages MailCleanup::candidates proposes, the reason it gives for each and the
 * order of the list. The helpers build messages whose age is counted back from one fixed clock
 * value, and that same value is passed in as the current time, so results do not depend on when
 * the tests run. reasonOf sends a single message through the whole selection and keeps the reason,
 * while ids reduces a longer result to message ids, so that membership and order are compared
 * together.
 */
#include "MailCleanup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace brevant;

namespace {

// Ages are in seconds, the unit mail() hands to Date::adding: 24 * 60 * 60 = 86400.
constexpr double kDay = 86400;
const Date kCleanupNow = Date(800'000'000);
// The address mail() also uses as recipient. A message whose sender is in this set counts as
// written by the user: it is not proposed, and its recipients are protected.
const std::set<std::string> kOwn = {"me@example.com"};

// Sets neither an unsubscribe entry nor the automated flag, so a message made here is proposed
// only if its sender's name or score gives a reason. The age is negated to put the date before
// kCleanupNow.
MailMessage mail(std::string id, std::string sender, double ageSeconds) {
    MailMessage m;
    m.id = std::move(id);
    m.sender = std::move(sender);
    m.recipients = "me@example.com";
    m.subject = "News";
    m.body = "Body";
    m.date = kCleanupNow.adding(-ageSeconds);
    return m;
}

MailMessage listMail(std::string id, std::string sender, double ageSeconds) {
    auto m = mail(std::move(id), std::move(sender), ageSeconds);
    // The unsubscribe entry alone is enough for the reason "Mailing list".
    m.unsubscribe = Unsubscribe{"https://example.com/unsub", std::nullopt, true};
    return m;
}

std::vector<std::string> ids(const std::vector<MailCleanup::Candidate>& candidates) {
    std::vector<std::string> out;
    for (const auto& c : candidates)
        out.push_back(c.id());
    return out;
}

// No value means the message was not proposed. The set of kept ids is empty and the limit is 20,
// so neither can be what hides the message.
std::optional<std::string> reasonOf(const MailMessage& message,
                                    const std::map<std::string, std::int64_t>& scores = {}) {
    auto found = MailCleanup::candidates({message}, kOwn, {}, scores, kCleanupNow, 20);
    if (found.empty()) return std::nullopt;
    return found.front().reason;
}

} // namespace

TEST(MailCleanupTests, ReasonsInPriorityOrder) {
    struct Case {
        const char* name;
        MailMessage message;
        std::map<std::string, std::int64_t> scores;
        std::optional<std::string> expected;
    };
    auto listAndAutomated = listMail("1", "news@example.com", 2 * kDay);
    // Both reasons apply here, and the mailing list one has to win.
    listAndAutomated.automated = true;
    auto automated = mail("1", "ann@example.com", 2 * kDay);
    automated.automated = true;
    auto skippedButAutomated = automated;
    auto notAutomated = mail("1", "noreply@example.com", 2 * kDay);
    // A false flag does not settle the matter: the sender's name is still looked at, and "noreply"
    // gives "Automated".
    notAutomated.automated = false;
    const std::vector<Case> cases = {
        {"list and automated", listAndAutomated, {}, "Mailing list"},
        {"list from a sender the user likes",
         listMail("1", "news@example.com", 2 * kDay),
         {{"news@example.com", 5}},
         "Mailing list"},
        {"automated flag", automated, {}, "Automated"},
        {"automated beats a low score", skippedButAutomated, {{"ann@example.com", -3}}, "Automated"},
        {"no-reply with a tag", mail("1", "no-reply+digest@example.com", 2 * kDay), {}, "Automated"},
        {"notifications", mail("1", "Notifications@example.com", 2 * kDay), {}, "Automated"},
        {"bounce", mail("1", "bounce@example.com", 2 * kDay), {}, "Automated"},
        {"false flag, no-reply name", notAutomated, {}, "Automated"},
        {"noreply followed by letters", mail("1", "noreplyteam@example.com", 2 * kDay), {}, std::nullopt},
        {"score -1",
         mail("1", "ann@example.com", 2 * kDay),
         {{"ann@example.com", -1}},
         "You usually skip this sender"},
        {"score 0", mail("1", "ann@example.com", 2 * kDay), {{"ann@example.com", 0}}, std::nullopt},
        {"no score", mail("1", "ann@example.com", 2 * kDay), {}, std::nullopt},
        {"score looked up as stored",
         mail("1", "Ann@example.com", 2 * kDay),
         {{"ann@example.com", -4}},
         std::nullopt},
        {"sender without a local part",
         mail("1", "@", 2 * kDay),
         {{"@", -2}},
         "You usually skip this sender"},
        {"empty sender, no score", mail("1", "", 2 * kDay), {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reasonOf(c.message, c.scores), c.expected);
    }
}

TEST(MailCleanupTests, AgeCutOffIsOneDay) {
    // The age has to exceed a day: 86400 seconds is still too young, 86401 is enough.
    EXPECT_EQ(reasonOf(listMail("1", "news@example.com", kDay)), std::nullopt);
    EXPECT_EQ(reasonOf(listMail("1", "news@example.com", kDay + 1)), "Mailing list");
    EXPECT_EQ(reasonOf(listMail("1", "news@example.com", 60)), std::nullopt);
}

TEST(MailCleanupTests, PeopleTheUserWritesToAreNeverProposed) {
    auto sent = mail("sent", "me@example.com", 30 * kDay); // long ago still counts
    sent.recipients = "Team <NEWS@example.com>";
    sent.cc = "alerts@example.org";
    auto automated = mail("a", "alerts@example.org", 2 * kDay);
    automated.automated = true;
    std::vector<MailMessage> messages = {listMail("l", "news@example.com", 2 * kDay), automated, sent,
                                         listMail("other", "digest@example.net", 2 * kDay)};
    EXPECT_EQ(ids(MailCleanup::candidates(messages, kOwn, {}, {}, kCleanupNow, 20)),
              (std::vector<std::string>{"other"}));
    // A stored sender with capitals is lower-cased before the comparison.
    messages[0].sender = "News@Example.com";
    EXPECT_EQ(ids(MailCleanup::candidates(messages, kOwn, {}, {}, kCleanupNow, 20)),
              (std::vector<std::string>{"other"}));
}

TEST(MailCleanupTests, MeetingsKeepAndOwnMail) {
    // This sender name would give "Automated" in all three meeting cases, so the meeting's date
    // alone makes the difference. Only a date after now holds a message back; one equal to now
    // does not.
    auto upcoming = mail("upcoming", "notifications@calendar.example.com", 3 * kDay);
    upcoming.meeting = Meeting{std::nullopt, kCleanupNow.adding(kDay), std::nullopt};
    auto over = mail("over", "notifications@calendar.example.com", 3 * kDay);
    over.meeting = Meeting{std::nullopt, kCleanupNow.adding(-kDay), std::nullopt};
    auto startsNow = mail("now", "notifications@calendar.example.com", 3 * kDay);
    startsNow.meeting = Meeting{std::nullopt, kCleanupNow, std::nullopt};
    auto ownList = listMail("own", "me@example.com", 3 * kDay);
    auto kept = listMail("kept", "news@example.com", 3 * kDay);
    EXPECT_EQ(ids(MailCleanup::candidates({upcoming, over, startsNow, ownList, kept}, kOwn, {"kept"}, {},
                                          kCleanupNow, 20)),
              (std::vector<std::string>{"over", "now"}));
}

// Candidates are sorted by age before the limit cuts the list: with a limit of 2, "newest" drops
// out although it comes first in the input. The two messages of five days keep their input order,
// and a message without a reason takes up no place.
TEST(MailCleanupTests, OldestFirstStableAndLimited) {
    std::vector<MailMessage> messages = {
        listMail("newest", "a@example.com", 2 * kDay),        listMail("tie-1", "b@example.com", 5 * kDay),
        listMail("oldest", "c@example.com", 9 * kDay),        listMail("tie-2", "d@example.com", 5 * kDay),
        mail("not-a-candidate", "ann@example.com", 7 * kDay),
    };
    EXPECT_EQ(ids(MailCleanup::candidates(messages, kOwn, {}, {}, kCleanupNow, 20)),
              (std::vector<std::string>{"oldest", "tie-1", "tie-2", "newest"}));
    EXPECT_EQ(ids(MailCleanup::candidates(messages, kOwn, {}, {}, kCleanupNow, 2)),
              (std::vector<std::string>{"oldest", "tie-1"}));
    EXPECT_TRUE(MailCleanup::candidates(messages, kOwn, {}, {}, kCleanupNow, 0).empty());
    auto found = MailCleanup::candidates(messages, kOwn, {}, {}, kCleanupNow, 1);
    ASSERT_EQ(found.size(), 1u);
    // The candidate has to carry the whole message unchanged, not just its id.
    EXPECT_EQ(found[0].message, messages[2]);
    EXPECT_EQ(found[0].reason, "Mailing list");
}
