// The whole workspace state: its JSON document and the daily briefing's
// roll-over and additions.

#include "BrevantCore/RecordsSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant {
namespace {

using namespace brevant::testing;

// Decodes the document as a WorkspaceState and hands back the path stored in the JsonError.
// Success gives an empty string, so a document that is wrongly accepted shows up as a mismatch
// against the expected path. Exceptions of other types are not caught and fail the test.
std::string failurePath(const Json& json) {
    try {
        fromJson<WorkspaceState>(json);
        return "";
    } catch (const JsonError& e) {
        return e.path();
    }
}

TEST(RecordsWorkspace, DefaultStateEncodesTheSixRequiredKeys) {
    std::string text = encodeJSON(WorkspaceState());
    // The exact text also pins the key order and shows that unset optional members are left out
    // rather than written as null.
    EXPECT_EQ(text,
              R"({"accounts":[],"chat":[],"watches":[],"insights":[],"profiles":{},"preferences":)"
              R"({"provider":"Codex","executablePath":"","model":"","monitoring":true,"intervalMinutes":15,)"
              R"("notifications":false,"backgroundAI":false}})");
    EXPECT_EQ(decodeJSON<WorkspaceState>(text), WorkspaceState());
}

TEST(RecordsWorkspace, FullStateRoundTripsToIdenticalJSON) {
    WorkspaceState state = sampleState();
    std::string text = encodeJSON(state);
    WorkspaceState decoded = decodeJSON<WorkspaceState>(text);
    EXPECT_EQ(decoded, state);
    EXPECT_EQ(encodeJSON(decoded), text);
    // Counts the top-level keys of the full document, against six in the default one. A member
    // added to the state, or one the sample stops filling, breaks this number.
    EXPECT_EQ(keysOf(parseJSON(text)).size(), 20u);
}

TEST(RecordsWorkspace, OneBadNestedRecordFailsTheWholeDocumentNamingItsPath) {
    const Json good = toJson(sampleState());
    struct Case {
        // Printed when a case fails, because the loop below runs the cases inside a single test.
        std::string label;
        // Damages one spot of an otherwise valid document, so the reported path can only come from
        // that spot.
        std::function<void(Json&)> spoil;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"missing insights", [](Json& j) { j.erase("insights"); }, "insights"},
        {"chat entry without role", [](Json& j) { j["chat"][0].erase("role"); }, "chat[0].role"},
        {"chat entry without failed", [](Json& j) { j["chat"][0].erase("failed"); }, "chat[0].failed"},
        {"chat entry without sources", [](Json& j) { j["chat"][0].erase("sources"); }, "chat[0].sources"},
        {"usage with a string token count", [](Json& j) { j["usage"][0]["inputTokens"] = "1200"; },
         "usage[0].inputTokens"},
        {"unknown briefing item kind", [](Json& j) { j["briefing"]["items"][0]["kind"] = "todo"; },
         "briefing.items[0].kind"},
        {"account with a null port", [](Json& j) { j["accounts"][0]["imapPort"] = nullptr; },
         "accounts[0].imapPort"},
        {"unknown provider in a usage record", [](Json& j) { j["usage"][0]["provider"] = "Gemini"; },
         "usage[0].provider"},
        {"insight without kind", [](Json& j) { j["insights"][0].erase("kind"); }, "insights[0].kind"},
        {"watch without enabled", [](Json& j) { j["watches"][0].erase("enabled"); }, "watches[0].enabled"},
        {"reply draft without body", [](Json& j) { j["replies"][0]["draft"].erase("body"); },
         "replies[0].draft.body"},
        {"profile not an object", [](Json& j) { j["profiles"]["ana@example.com"] = "text"; },
         "profiles.ana@example.com"},
        {"scheduled send with a bad UUID", [](Json& j) { j["scheduled"][0]["accountID"] = "x"; },
         "scheduled[0].accountID"},
        {"server tool without definition",
         [](Json& j) { j["mcpServers"][0]["tools"][0].erase("definition"); },
         "mcpServers[0].tools[0].definition"},
        {"summary with an unknown kind", [](Json& j) { j["chat"][0]["searchSummary"]["kind"] = "fuzzy"; },
         "chat[0].searchSummary.kind"},
        {"null element in a list", [](Json& j) { j["keptMail"][0] = nullptr; }, "keptMail[0]"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case; otherwise the damage of earlier cases would stay and the
        // first one met would be reported.
        Json json = good;
        c.spoil(json);
        EXPECT_EQ(failurePath(json), c.path) << c.label;
    }
}

TEST(RecordsWorkspace, OptionalKeysAndMapsRead) {
    Json json = toJson(WorkspaceState());
    // Null under an optional key reads the same as a missing key, unlike the null port above,
    // which is an error because that member is required.
    json["scheduled"] = nullptr;
    // An unknown key does not stop decoding, but it is not carried along either: the save below
    // drops it.
    json["fromANewerVersion"] = Json::array({1, 2});
    json["senderScores"] = Json::object({{"a@example.com", 3}, {"b@example.com", -10}});
    // A date is a plain JSON number, and both a fraction and a whole number are accepted.
    json["unsubscribed"] = Json::object({{"news@example.com", 760000000.5}, {"old@example.com", 12}});
    auto state = fromJson<WorkspaceState>(json);
    EXPECT_EQ(state.scheduled, std::nullopt);
    EXPECT_EQ(state.senderScores,
              (std::map<std::string, std::int64_t>{{"a@example.com", 3}, {"b@example.com", -10}}));
    EXPECT_EQ(state.unsubscribed, (std::map<std::string, Date>{{"news@example.com", Date(760000000.5)},
                                                               {"old@example.com", Date(12)}}));
    std::string saved = encodeJSON(state);
    EXPECT_EQ(saved.find("fromANewerVersion"), std::string::npos);
    // The null read above is not written back; an unset list leaves no key behind.
    EXPECT_EQ(saved.find("scheduled"), std::string::npos);
}

// ---- Roll-over ----

TEST(RecordsBriefing, RollOverAcrossMidnight) {
    WorkspaceState state;
    // The two instants are 120 seconds apart but lie on different UTC days, so what decides here
    // is the calendar day and not the time elapsed.
    const Date lateYesterday = Date::fromUnix(1741996740); // 2025-03-14 23:59 UTC
    const Date earlyToday = Date::fromUnix(1741996860);    // 2025-03-15 00:01 UTC
    // With no current briefing there is nothing to move: the call returns false and leaves the
    // past list unset instead of creating an empty one.
    EXPECT_FALSE(state.rollBriefing(earlyToday, "UTC"));
    EXPECT_EQ(state.pastBriefings, std::nullopt);

    ProfileSummary briefing("Yesterday", {}, FixedClock(lateYesterday));
    state.briefing = briefing;
    // Thirty seconds later it is 23:59:30, still the briefing's own day, so it stays current.
    EXPECT_FALSE(state.rollBriefing(lateYesterday.adding(30), "UTC"));
    EXPECT_TRUE(state.rollBriefing(earlyToday, "UTC"));
    EXPECT_EQ(state.briefing, std::nullopt);
    EXPECT_EQ(state.pastBriefings, std::vector<ProfileSummary>{briefing});
    // The first roll-over cleared the current briefing, so repeating the call on the new day is
    // harmless and adds no second entry.
    EXPECT_FALSE(state.rollBriefing(earlyToday.adding(60), "UTC"));

    // The same two instants fall on one day in New York, and a briefing from a later day moves too.
    state.briefing = briefing;
    // New York is four hours behind UTC on this date, so the instants are 19:59 and 20:01 on 14
    // March.
    EXPECT_FALSE(state.rollBriefing(earlyToday, "America/New_York"));
    EXPECT_TRUE(state.rollBriefing(lateYesterday.adding(-86400 * 3), "UTC"));
    // The same briefing was put back and moved a second time, and it is now listed twice:
    // roll-over does not look for duplicates.
    EXPECT_EQ(state.pastBriefings->size(), 2u);
}

TEST(RecordsBriefing, RollOverKeepsTheNewest365) {
    WorkspaceState state;
    state.pastBriefings.emplace();
    // Fills the list exactly to its limit, oldest first, one briefing per day.
    for (int i = 0; i < 365; ++i)
        state.pastBriefings->push_back(
            ProfileSummary("day " + std::to_string(i), {}, FixedClock(Date(i * 86400))));
    state.briefing = ProfileSummary("today", {}, FixedClock(Date(400 * 86400)));
    // Moving today's briefing makes 366 entries, so one has to go. New entries join at the back
    // and the surplus leaves from the front, which removes "day 0".
    EXPECT_TRUE(state.rollBriefing(Date(401 * 86400), "UTC"));
    ASSERT_EQ(state.pastBriefings->size(), 365u);
    EXPECT_EQ(state.pastBriefings->front().text, "day 1");
    EXPECT_EQ(state.pastBriefings->back().text, "today");
}

// ---- Additions ----

BriefingItem incoming(std::string title, std::optional<std::int64_t> follows = std::nullopt,
                      std::optional<bool> resolves = std::nullopt) {
    // Only the title varies between these items; due date and sources stay empty. The number in
    // follows is a one-based position in the list of ids passed to addToBriefing, not an index
    // into the briefing's items.
    BriefingItem item(BriefingItem::Kind::action, std::move(title), "detail", std::nullopt, std::nullopt, {});
    item.follows = follows;
    item.resolves = resolves;
    return item;
}

TEST(RecordsBriefing, AdditionsStartANewBriefing) {
    WorkspaceState state;
    const Date now(1000);
    // The reference to position 4 has no meaning here, since the call passes no ids. The item
    // still counts as new and the reference is cleared.
    BriefingItem kept = incoming("Reply to Ana", 4);
    kept.added = Date(5);
    auto count = state.addToBriefing("Headline", {kept, incoming("Done already", 1, true), incoming("")},
                                     {sampleSource(1)}, {"m1", "m2"}, {}, now);
    // Three items go in and one is counted: the resolving item has nothing to close, and the item
    // without a title is dropped.
    EXPECT_EQ(count, 1);
    ASSERT_TRUE(state.briefing);
    EXPECT_EQ(state.briefing->text, "Headline");
    EXPECT_EQ(state.briefing->date, now);
    EXPECT_EQ(state.briefing->updated, now);
    EXPECT_EQ(state.briefing->sources, std::vector<Source>{sampleSource(1)});
    ASSERT_EQ(state.briefing->items->size(), 1u);
    EXPECT_EQ((*state.briefing->items)[0].id, kept.id);
    EXPECT_EQ((*state.briefing->items)[0].follows, std::nullopt);
    EXPECT_EQ((*state.briefing->items)[0].added, Date(5)); // left as it came
    EXPECT_EQ(state.briefedMessages, (std::vector<std::string>{"m1", "m2"}));

    // A briefing without items is replaced whole, an empty headline included.
    state.briefing->items.reset();
    // The result counts items only, so it is 0 although text, sources and date are all replaced.
    // The items become an empty list, no longer unset.
    EXPECT_EQ(state.addToBriefing("", {}, {}, {}, {}, Date(2000)), 0);
    EXPECT_EQ(state.briefing->text, "");
    EXPECT_TRUE(state.briefing->sources.empty());
    EXPECT_EQ(state.briefing->items, std::vector<BriefingItem>{});
    EXPECT_EQ(state.briefing->date, Date(2000));
}

// Starts each test from a briefing with one open item, x, and one finished item, y. The members x
// and y are copies taken beforehand, so tests can compare the stored items with their former
// state.
class RecordsBriefingAdditions : public ::testing::Test {
protected:
    void SetUp() override {
        x = incoming("Pay X");
        y = incoming("Sign Y");
        y.done = true;
        ProfileSummary briefing("Morning", {sampleSource(1)}, FixedClock(Date(100)));
        briefing.items = std::vector<BriefingItem>{x, y};
        state.briefing = briefing;
        // The ids are in the opposite order to the items: follows 1 means y at index 1, and
        // follows 2 means x at index 0. Code that used the number directly on the items would pick
        // the wrong one.
        listed = {y.id, x.id};
    }
    // Reads through the optional members unchecked, so the briefing, its items and the index must
    // exist.
    const BriefingItem& at(std::size_t i) const { return (*state.briefing->items)[i]; }
    std::int64_t add(std::vector<BriefingItem> items, std::string headline = "New headline") {
        return state.addToBriefing(headline, std::move(items), {sampleSource(2)}, {}, listed, now);
    }

    WorkspaceState state;
    BriefingItem x, y;
    std::vector<UUID> listed;
    const Date now{5000};
};

TEST_F(RecordsBriefingAdditions, ResolvingAnOpenItemMarksItDone) {
    // Position 2 leads to x. The empty title does not matter, because resolving only needs the
    // reference, and closing an item counts as one change.
    EXPECT_EQ(add({incoming("", 2, true)}), 1);
    EXPECT_TRUE(at(0).done);
    EXPECT_EQ(state.briefing->items->size(), 2u);
    EXPECT_EQ(state.briefing->text, "New headline");
    EXPECT_EQ(state.briefing->updated, now);
    // The date stays that of the original briefing; only the updated stamp follows the call.
    EXPECT_EQ(state.briefing->date, Date(100));
}

TEST_F(RecordsBriefingAdditions, ResolvingAFinishedItemChangesNothing) {
    // Position 1 leads to y, which is already done. The item has a title, yet it is not added as a
    // new one.
    EXPECT_EQ(add({incoming("Sign Y", 1, true)}), 0);
    EXPECT_EQ(state.briefing->items->size(), 2u);
    EXPECT_EQ(state.briefing->text, "Morning"); // no change: the headline is ignored
    // The sources are appended and the time stamp moves all the same.
    EXPECT_EQ(state.briefing->sources, (std::vector<Source>{sampleSource(1), sampleSource(2)}));
    EXPECT_EQ(state.briefing->updated, now);
}

TEST_F(RecordsBriefingAdditions, RewritingAFinishedItemAppendsANewItem) {
    BriefingItem rewrite = incoming("Sign Y again", 1);
    EXPECT_EQ(add({rewrite}), 1);
    ASSERT_EQ(state.briefing->items->size(), 3u);
    // A finished item is never reopened or overwritten, so y must be equal in every compared
    // member.
    EXPECT_EQ(at(1), y);
    EXPECT_EQ(at(2).id, rewrite.id);
    EXPECT_EQ(at(2).follows, std::nullopt);
    // Items that join an existing briefing are stamped with the time of the call, whereas a new
    // briefing leaves the stamp alone.
    EXPECT_EQ(at(2).added, now);
}

TEST_F(RecordsBriefingAdditions, RewritingAnOpenItemUpdatesItInPlace) {
    BriefingItem rewrite(BriefingItem::Kind::deadline, "Pay X by Friday", "Now due [1]", "2025-03-14",
                         Date(763603200), {sampleSource(1)});
    rewrite.follows = 2;
    EXPECT_EQ(add({rewrite}), 1);
    ASSERT_EQ(state.briefing->items->size(), 2u);
    const BriefingItem& updated = at(0);
    // The content is taken from the rewrite but the id stays x's, so ids handed out earlier still
    // find the item.
    EXPECT_EQ(updated.id, x.id);
    EXPECT_EQ(updated.kind, BriefingItem::Kind::deadline);
    EXPECT_EQ(updated.title, "Pay X by Friday");
    EXPECT_EQ(updated.detail, "Now due [1]");
    EXPECT_EQ(updated.due, "2025-03-14");
    EXPECT_EQ(updated.dueDate, Date(763603200));
    EXPECT_EQ(updated.sources, std::vector<Source>{sampleSource(1)});
    EXPECT_EQ(updated.added, now);
    EXPECT_FALSE(updated.done);
    EXPECT_EQ(updated.follows, std::nullopt);
}

TEST_F(RecordsBriefingAdditions, FollowsOutOfRangeOrUnknownIsNew) {
    listed.push_back(fixedID(999)); // an id no longer in the briefing
    // The list now has three ids, so 0 and 4 are out of range, and 3 is in range but matches no
    // item. These three become new items. The closing item and the untitled one are dropped, which
    // gives 2 + 3 = 5 items.
    EXPECT_EQ(add({incoming("Zero", 0), incoming("Too far", 4), incoming("Gone", 3),
                   incoming("Closing", 9, true), incoming("")}),
              3);
    ASSERT_EQ(state.briefing->items->size(), 5u);
    EXPECT_EQ(at(2).title, "Zero");
    EXPECT_EQ(at(3).title, "Too far");
    EXPECT_EQ(at(4).title, "Gone");
    EXPECT_EQ(at(4).follows, std::nullopt);
    EXPECT_FALSE(x.done);
}

TEST_F(RecordsBriefingAdditions, NoItemsOnlyAppendsSourcesAndStamps) {
    EXPECT_EQ(add({}), 0);
    EXPECT_EQ(state.briefing->text, "Morning");
    EXPECT_EQ(state.briefing->sources.size(), 2u);
    EXPECT_EQ(state.briefing->updated, now);
}

TEST_F(RecordsBriefingAdditions, EmptyHeadlineKeepsTheOldOne) {
    // An item was added, so a headline would normally be taken over; an empty one is ignored here,
    // although a new briefing accepts it.
    EXPECT_EQ(add({incoming("Another")}, ""), 1);
    EXPECT_EQ(state.briefing->text, "Morning");
}

TEST(RecordsBriefing, BriefedMessagesKeepTheNewest5000) {
    WorkspaceState state;
    state.briefedMessages.emplace();
    for (int i = 0; i < 4990; ++i)
        state.briefedMessages->push_back("old-" + std::to_string(i));
    std::vector<std::string> read;
    for (int i = 0; i < 20; ++i)
        read.push_back("new-" + std::to_string(i));
    read.push_back("old-4989"); // duplicates are kept
    // 4990 old and 21 read messages make 5011, so the 11 oldest, "old-0" to "old-10", are cut from
    // the front.
    state.addToBriefing("h", {}, {}, read, {}, Date(1));
    ASSERT_EQ(state.briefedMessages->size(), 5000u);
    EXPECT_EQ(state.briefedMessages->front(), "old-11");
    EXPECT_EQ(state.briefedMessages->back(), "old-4989");
}

} // namespace
} // namespace brevant
