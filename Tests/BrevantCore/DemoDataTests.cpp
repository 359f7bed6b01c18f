/*
 * Checks the built-in sample workspace: eleven messages dated back from a clock, and the state
 * made from them, with its briefing, reply, insights and profile. The tests call
 * DemoData::messages first and hand the result, with the same clock, to DemoData::state, so that
 * citations such as demo-1 can be compared with the messages they name. The sample then goes
 * through the follow-up and clean-up code and through a database on disk. Weekdays and due times
 * depend on the process's time zone, so the tests that look at them hold a ZoneScope while the
 * sample is made.
 */
#include "Database.h"
#include "DemoData.h"
#include "FollowUps.h"
#include "MailCleanup.h"
#include "MailDraft.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <stdlib.h>

using namespace brevant;
using ::testing::EndsWith;
using ::testing::HasSubstr;

namespace {

// 2025-03-10 03:30 UTC: still 9 March in New York, so the local day and the
// UTC day differ.
const Date kDemoNow = dateFromComponents({2025, 3, 10, 3, 30, 0}, "UTC");

// Switches the process's time zone for one test and restores it afterwards.
class ZoneScope {
public:
    // The old zone is saved in the initialiser list, which runs before the body switches to the
    // new one. The destructor puts it back even when an ASSERT leaves the test early, so a failure
    // does not shift the local days of later tests.
    explicit ZoneScope(std::string_view zone) : previous_(currentTimeZoneID()) { setCurrentTimeZone(zone); }
    ~ZoneScope() { setCurrentTimeZone(previous_); }

private:
    std::string previous_;
};

bool onExampleDomain(std::string_view address) {
    static const Regex reserved(R"((?i)^[^@\s]+@([a-z0-9-]+\.)*example\.(com|org|net)$)");
    return reserved.search(address);
}

// Writes each source as id#number, such as demo-4#4, so one comparison covers the message, its
// citation number and the order of the list.
std::vector<std::string> sourceKeys(const std::vector<Source>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources)
        out.push_back(s.id + "#" + std::to_string(s.number));
    return out;
}

} // namespace

TEST(DemoDataTests, ElevenMessagesWithTheirNumbersAndTimes) {
    FixedClock clock(kDemoNow);
    const auto messages = DemoData::messages(clock);
    // The loop below uses a message's position as an index into an eleven-entry table, so another
    // count has to end the test here.
    ASSERT_EQ(messages.size(), 11u);
    // Ages in hours, by position. The last entry breaks the rising order: demo-11 is 20 hours old
    // and so newer than demo-5 at 22, which decides its place in the newest-first list of the
    // database test.
    const double hours[] = {1, 3, 5, 8, 22, 30, 50, 55, 72, 110, 20};
    EXPECT_EQ(DemoData::accountID.string(), "E8A5D964-33CA-45D0-9801-0D05FE42A709");
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& m = messages[i];
        SCOPED_TRACE(m.id);
        EXPECT_EQ(m.id, "demo-" + std::to_string(i + 1));
        // The uid is the position plus one; the database test relies on this to find the original
        // of a stored message at uid - 1.
        EXPECT_EQ(m.uid, static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(m.accountID, DemoData::accountID);
        EXPECT_EQ(m.date, kDemoNow.adding(-hours[i] * 3600));
        EXPECT_TRUE(m.attachments.empty());
        // These are optionals, tested for holding a value at all: an automated flag set to false
        // would fail here just like one set to true.
        EXPECT_FALSE(m.imageCount || m.cc || m.automated || m.calendarInvite || m.unsubscribe || m.meeting);
        EXPECT_FALSE(m.senderName.empty());
        EXPECT_FALSE(text::isBlank(m.subject));
        EXPECT_TRUE(onExampleDomain(m.sender)) << m.sender;
        EXPECT_TRUE(text::isValidUTF8(m.body));
        // Positions 9 and 10 are demo-10 and demo-11, the two messages sent from the user's own
        // address. Of these, demo-10 goes to someone else, while demo-11 falls into the else
        // branch below and is addressed to the user.
        const bool fromUser = i == 9 || i == 10;
        EXPECT_EQ(m.sender == DemoData::ownAddress, fromUser);
        if (i == 9) {
            EXPECT_NE(m.recipients, DemoData::ownAddress);
            auto to = Conversation::addresses(m);
            ASSERT_EQ(to.size(), 1u);
            EXPECT_TRUE(onExampleDomain(*to.begin()));
            // The recipient is in the "Name <address>" form. Conversation::addresses returns
            // lower-case addresses, so this also requires the sample to write the address without
            // capitals.
            EXPECT_THAT(m.recipients, EndsWith("<" + *to.begin() + ">"));
        } else {
            EXPECT_EQ(m.recipients, DemoData::ownAddress);
        }
        // Signed with the sender's (first) name, except the newsletter.
        const std::string firstName = text::split(m.senderName, " ").front();
        if (i != 7) {
            EXPECT_THAT(m.body, EndsWith("\n" + firstName));
        }
    }
    EXPECT_TRUE(onExampleDomain(DemoData::ownAddress));
    // demo-11 takes up the subject of demo-5, and demo-5 has the same sender as demo-1. The
    // profile checked in the state test needs that second link, since it cites both messages for
    // one person.
    EXPECT_EQ(messages[10].subject, "Re: " + messages[4].subject);
    EXPECT_EQ(messages[0].sender, messages[4].sender);
    // Fresh at each call, dated from the clock.
    clock.advance(60);
    // The clock moved on 60 seconds and the message is still one hour older than it, so its date
    // is 60 - 3600 = -3540 seconds from kDemoNow.
    EXPECT_EQ(DemoData::messages(clock)[0].date, kDemoNow.adding(60 - 3600));
}

TEST(DemoDataTests, StateAroundTheMessages) {
    // Set before the sample is made, because the named weekday and the due dates come from the
    // local zone. Here kDemoNow is Sunday 9 March, 23:30, and two days on is Tuesday 11 March;
    // counted in UTC it would be Wednesday.
    ZoneScope zone("America/New_York");
    FixedClock clock(kDemoNow);
    const auto messages = DemoData::messages(clock);
    const auto state = DemoData::state(messages, clock);

    EXPECT_TRUE(state.accounts.empty());
    EXPECT_TRUE(state.chat.empty());
    EXPECT_EQ(state.preferences, Preferences());
    EXPECT_FALSE(state.lastMonitor || state.senderScores || state.dismissedFollowUps ||
                 state.completedBriefing || state.scheduled || state.pinned || state.usage ||
                 state.mcpServers || state.unsubscribed || state.pastBriefings || state.briefedMessages ||
                 state.keptMail);

    ASSERT_EQ(state.watches.size(), 2u);
    for (const auto& w : state.watches) {
        EXPECT_TRUE(w.enabled);
        EXPECT_EQ(w.created, kDemoNow);
        EXPECT_FALSE(w.lastRun || w.lastResult || w.lastSources || w.rule || w.lastActions);
    }
    EXPECT_NE(state.watches[0].id, state.watches[1].id);

    ASSERT_TRUE(state.briefing);
    const auto& briefing = *state.briefing;
    EXPECT_EQ(briefing.date, kDemoNow);
    EXPECT_FALSE(briefing.updated);
    // The numbers in these keys are the ones that the bracketed citations in the texts refer to,
    // so a source's number has to stay with its message.
    EXPECT_EQ(sourceKeys(briefing.sources), (std::vector<std::string>{"demo-1#1", "demo-2#2", "demo-3#3"}));
    EXPECT_EQ(briefing.sources[0], Source(messages[0], 1));
    // The deadline is on Tuesday 11 March, local time.
    EXPECT_THAT(briefing.text, HasSubstr("Tuesday"));
    EXPECT_THAT(messages[0].body, HasSubstr("by Tuesday at 3 pm"));

    ASSERT_TRUE(briefing.items);
    const auto& items = *briefing.items;
    ASSERT_EQ(items.size(), 4u);
    using Kind = BriefingItem::Kind;
    const Kind kinds[] = {Kind::action, Kind::action, Kind::deadline, Kind::update};
    // Each item carries one source of its own, and the bracketed number closing its detail must
    // equal that source's number. The items run 1, 2, 4, 3, so an item's position can't stand in
    // for its citation.
    const char* cited[] = {"demo-1#1", "demo-2#2", "demo-4#4", "demo-3#3"};
    const char* citation[] = {"[1]", "[2]", "[4]", "[3]"};
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].kind, kinds[i]);
        EXPECT_EQ(sourceKeys(items[i].sources), std::vector<std::string>{cited[i]});
        EXPECT_THAT(items[i].detail, EndsWith(citation[i]));
        EXPECT_FALSE(items[i].title.empty());
        EXPECT_FALSE(items[i].done || items[i].added || items[i].follows || items[i].resolves);
    }
    // The due text has no zone; dueDate is the instant it means in the current zone, here 15:00 in
    // New York.
    EXPECT_EQ(items[0].due, "2025-03-11T15:00");
    EXPECT_EQ(items[0].dueDate, dateFromComponents({2025, 3, 11, 15, 0, 0}, "America/New_York"));
    // A due text without a time stands for the start of that local day, so dueDate is midnight in
    // New York.
    EXPECT_EQ(items[2].due, "2025-04-04");
    EXPECT_EQ(items[2].dueDate, dateFromComponents({2025, 4, 4, 0, 0, 0}, "America/New_York"));
    EXPECT_FALSE(items[1].due || items[1].dueDate || items[3].due || items[3].dueDate);
    EXPECT_THAT(messages[3].body, HasSubstr("renews on April 4."));

    ASSERT_TRUE(state.replies);
    ASSERT_EQ(state.replies->size(), 1u);
    const auto& reply = state.replies->front();
    EXPECT_EQ(reply.role, "assistant");
    EXPECT_FALSE(reply.failed);
    EXPECT_EQ(reply.date, kDemoNow);
    EXPECT_THAT(reply.text, HasSubstr("[1]"));
    // A reply numbers its sources from 1 for itself: demo-2 is number 2 in the briefing but number
    // 1 here, which is why the text cites [1]. The insights below do the same.
    EXPECT_EQ(sourceKeys(reply.sources), std::vector<std::string>{"demo-2#1"});
    ASSERT_TRUE(reply.draft);
    EXPECT_EQ(reply.draft->to, messages[1].sender);
    EXPECT_EQ(reply.draft->subject, "Re: " + messages[1].subject);
    EXPECT_FALSE(reply.draft->from);
    EXPECT_NO_THROW(reply.draft->validateForSending());
    EXPECT_FALSE(reply.sendReceipt || reply.watchProposal || reply.eventProposal || reply.searchSummary);

    ASSERT_EQ(state.insights.size(), 2u);
    EXPECT_EQ(state.insights[0].kind, "Decision");
    EXPECT_EQ(state.insights[1].kind, "Update");
    EXPECT_EQ(sourceKeys(state.insights[0].sources), std::vector<std::string>{"demo-1#1"});
    EXPECT_EQ(sourceKeys(state.insights[1].sources), std::vector<std::string>{"demo-2#1"});
    for (const auto& insight : state.insights) {
        EXPECT_FALSE(insight.isRead);
        EXPECT_FALSE(insight.watchID);
        EXPECT_EQ(insight.date, kDemoNow);
    }

    ASSERT_EQ(state.profiles.size(), 1u);
    // Profiles are keyed by the sender's address, so the key has to equal the sender string of the
    // messages the profile cites.
    const auto& [key, profile] = *state.profiles.begin();
    EXPECT_EQ(key, messages[0].sender);
    EXPECT_EQ(sourceKeys(profile.sources), (std::vector<std::string>{"demo-1#1", "demo-5#2"}));
    EXPECT_FALSE(profile.items || profile.updated);
    // A blank line separates the two paragraphs, and each has to end with both citations, [1] for
    // demo-1 and [2] for demo-5.
    auto paragraphs = text::split(profile.text, "\n\n");
    ASSERT_EQ(paragraphs.size(), 2u);
    EXPECT_THAT(paragraphs[0], HasSubstr("**"));
    for (const auto& p : paragraphs)
        EXPECT_THAT(p, EndsWith("[1][2]"));

    // Every address the state holds is on a reserved domain.
    EXPECT_TRUE(onExampleDomain(key));
    EXPECT_TRUE(onExampleDomain(reply.draft->to));
}

// The weekday the sample names for the approval, at every weekday and around
// midnight, at a year's end and across clock changes: the day 172,800
// seconds on in the user's zone, so an hour lost or gained at a clock change
// can move it across midnight.
TEST(DemoDataTests, TheApprovalDayFollowsTheClockAtAnyDayAndHour) {
    struct Case {
        std::string zone;
        DateComponents made; // in the zone
        std::string weekday;
        std::string due;
    };
    std::vector<Case> cases;
    // The week of 14 December 2026, Monday to Sunday.
    const char* const twoDaysOn[] = {"Wednesday", "Thursday", "Friday", "Saturday",
                                     "Sunday",    "Monday",   "Tuesday"};
    // Five times on each of seven days give 35 cases. UTC has no clock changes, so the expected
    // day is the date plus two at every one of these times, even a second before midnight.
    const std::tuple<int, int, int> times[] = {{0, 0, 0}, {12, 0, 0}, {23, 0, 0}, {23, 55, 0}, {23, 59, 59}};
    for (int day = 14; day <= 20; ++day)
        for (auto [hour, minute, second] : times)
            cases.push_back({"UTC",
                             {2026, 12, day, hour, minute, second},
                             twoDaysOn[day - 14],
                             "2026-12-" + std::to_string(day + 2) + "T15:00"});
    cases.push_back({"UTC", {2026, 12, 31, 23, 55, 0}, "Saturday", "2027-01-02T15:00"});
    // 2028 is a leap year, so two days after 28 February is 1 March, with the 29th in between.
    cases.push_back({"UTC", {2028, 2, 28, 23, 55, 0}, "Wednesday", "2028-03-01T15:00"});
    // Berlin: 02:00 becomes 03:00 on 28 March 2027; 03:00 becomes 02:00 on 25 October 2026.
    cases.push_back({"Europe/Berlin", {2027, 3, 27, 12, 0, 0}, "Monday", "2027-03-29T15:00"});
    // The lost hour moves the result over midnight: 48 hours after Saturday 23:30 is Tuesday
    // 00:30. From noon, as in the case above, it is still Monday, at 13:00.
    cases.push_back({"Europe/Berlin", {2027, 3, 27, 23, 30, 0}, "Tuesday", "2027-03-30T15:00"});
    cases.push_back({"Europe/Berlin", {2026, 10, 24, 23, 55, 0}, "Monday", "2026-10-26T15:00"});
    // The extra hour pulls the result back: 48 hours after Saturday 00:30 is Sunday 23:30, so the
    // approval falls one calendar day later instead of two.
    cases.push_back({"Europe/Berlin", {2026, 10, 24, 0, 30, 0}, "Sunday", "2026-10-25T15:00"});
    for (const Case& each : cases) {
        // Built anew for every case and restored at the end of the pass, so no case runs in the
        // zone of the one before.
        ZoneScope zone(each.zone);
        FixedClock clock(dateFromComponents(each.made, each.zone));
        SCOPED_TRACE(each.zone + " " + formatDate(clock.now(), "EEEE yyyy-MM-dd HH:mm:ss"));
        const auto messages = DemoData::messages(clock);
        EXPECT_EQ(messages[0].subject, "Approval needed: launch positioning by " + each.weekday);
        EXPECT_THAT(messages[0].body,
                    HasSubstr("Could you approve the launch positioning by " + each.weekday + " at 3 pm?"));
        const auto state = DemoData::state(messages, clock);
        ASSERT_TRUE(state.briefing && state.briefing->items);
        EXPECT_EQ(state.briefing->text, "One decision is due on " + each.weekday + "; the rest can wait.");
        // The time of day is fixed at 15:00; the clock's hour affects which day is chosen and
        // nothing else.
        EXPECT_EQ(state.briefing->items->front().due, each.due);
    }
}

TEST(DemoDataTests, TooFewMessagesGiveTheDefaultState) {
    FixedClock clock(kDemoNow);
    auto messages = DemoData::messages(clock);
    // The full state cites messages up to demo-5, in the profile, so four are not enough to build
    // it. The result is then a default state as a whole, not one with gaps.
    messages.resize(4);
    EXPECT_EQ(DemoData::state(messages, clock), WorkspaceState());
    EXPECT_EQ(DemoData::state({}, clock), WorkspaceState());
}

TEST(DemoDataTests, SampleExercisesRepliesFollowUpsAndCleanUp) {
    FixedClock clock(kDemoNow);
    const auto messages = DemoData::messages(clock);
    const std::set<std::string> own = {std::string(DemoData::ownAddress)};
    // The invitation reply to the event organiser (110 hours old) waits on her.
    const auto sample = Conversation::OwnMail::anywhere(own);
    // At 110 hours, about 4.6 days, demo-10 lies inside the window of 3 to 14 days and has no
    // later answer. demo-11 is 20 hours old, too recent to be a follow-up.
    auto waiting = Conversation::followUps(messages, sample, kDemoNow);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].id, "demo-10");
    // The user's note on the launch plan went to the user's own address, so
    // nothing the correspondents wrote counts as answered.
    EXPECT_FALSE(Conversation::answered(messages[4], messages, sample));
    EXPECT_FALSE(Conversation::needsNoReply(messages[0]));
    // Nothing in the sample is bulk mail by its flags alone; a low score makes the newsletter a candidate.
    EXPECT_TRUE(MailCleanup::candidates(messages, own, {}, {}, kDemoNow, 20).empty());
    auto candidates = MailCleanup::candidates(messages, own, {}, {{messages[7].sender, -2}}, kDemoNow, 20);
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].id(), "demo-8");
}

TEST(DemoDataTests, LoadsThroughTheKnowledgeBaseLikeAnyWorkspace) {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal. The database is given the subfolder Sample, which does not exist yet.
    char name[] = "/tmp/brevant-demo-test.XXXXXX";
    const std::filesystem::path folder = std::string(mkdtemp(name)) + "/Sample";
    FixedClock clock(Date::systemNow());
    const auto messages = DemoData::messages(clock);
    const auto state = DemoData::state(messages, clock);
    {
        // This scope closes the first database before the second one opens the same folder, so the
        // checks below see what was stored and not what one object kept in memory.
        MailDatabase database(folder, clock);
        EXPECT_TRUE(database.allMessages().empty());
        database.upsert(messages);
        database.saveState(state);
    }
    {
        MailDatabase database(folder, clock);
        auto stored = database.allMessages();
        ASSERT_EQ(stored.size(), 11u);
        // Newest first: 1, 3, 5, 8, 20 (message 11), 22, 30, 50, 55, 72, 110 hours old.
        std::vector<std::string> order;
        for (const auto& m : stored)
            order.push_back(m.id);
        EXPECT_EQ(order,
                  (std::vector<std::string>{"demo-1", "demo-2", "demo-3", "demo-4", "demo-11", "demo-5",
                                            "demo-6", "demo-7", "demo-8", "demo-9", "demo-10"}));
        for (const auto& m : stored)
            EXPECT_EQ(m, messages[m.uid - 1]);
        EXPECT_EQ(database.loadState(), state);
        EXPECT_EQ(database.message("demo-10"), messages[9]);
    }
    std::filesystem::remove_all(folder.parent_path());
}
