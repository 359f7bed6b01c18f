// The JSON rules every stored record follows, checked over one table of records.

#include "BrevantCore/RecordsSamples.h"

#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brevant {
namespace {

using namespace brevant::testing;

// Holds a table of record types to one set of JSON coding rules, so covering another record takes
// a sample and a row. recordCases pairs an encoded, fully filled sample with its ordered field
// list, and recordCase hides the C++ type behind a decode-then-encode function. The first test
// alters copies of the sample and compares either the compact text that comes back or the path of
// the JsonError, which failurePath turns into a string. The second test looks rows up by name to
// try values that must be refused, and the last two pin the written forms of UUIDs and dates
// without the table.
enum Presence { required, optional };

// One row of the table. It carries no template parameter, so records of unrelated C++ types can
// sit in one vector and go through the same loop.
struct RecordCase {
    // Also the lookup key of ValuesOutsideTheirTypeFail, so it must be unique in the table and
    // match the record string there exactly.
    std::string name;
    Json sample; // every field present
    // The order counts: the keys are compared with the sample's keys as a sequence, so a field
    // listed in the wrong place fails.
    std::vector<std::pair<std::string, Presence>> fields;
    std::function<Json(const Json&)> roundTrip; // decode, then encode again
};

// T is deduced from the sample and fixed inside the lambda, which is how a row still knows its
// type after it is stored. The value is encoded at once and the lambda captures nothing, so a
// temporary sample may die when the call returns.
template <class T>
RecordCase recordCase(std::string name, const T& value,
                      std::vector<std::pair<std::string, Presence>> fields) {
    return {std::move(name), toJson(value), std::move(fields),
            [](const Json& json) { return toJson(fromJson<T>(json)); }};
}

// A value of another JSON type than `value`.
Json wrongType(const Json& value) {
    // The replacement must differ in JSON type from what the sample holds, not just in value. The
    // "m" of a Source id becomes 12, while a date of -31.75 falls through to "text".
    if (value.is_string()) return 12;
    if (value.is_array()) return Json::object();
    if (value.is_object()) return Json::array();
    // Numbers and booleans end here. A string is used for both because swapping one for the other
    // would test a closer confusion, which the second test covers with its own values.
    return "text";
}

// Builds the whole table anew on each call, so a test may change its copy freely. When a record
// gains a field, add it here at the position where it is written, or the key comparison fails.
// Only top-level keys are listed: the fields inside a nested record, such as the preferences of
// WorkspaceState, are covered by that record's own row.
std::vector<RecordCase> recordCases() {
    return {
        recordCase("Meeting", sampleMeeting(), {{"uid", optional}, {"start", required}, {"link", optional}}),
        recordCase("Unsubscribe", sampleUnsubscribe(),
                   {{"url", optional}, {"mailto", optional}, {"oneClick", required}}),
        recordCase("MailMessage", sampleMessage(),
                   {{"id", required},
                    {"accountID", required},
                    {"uid", required},
                    {"sender", required},
                    {"senderName", required},
                    {"recipients", required},
                    {"subject", required},
                    {"body", required},
                    {"date", required},
                    {"attachments", required},
                    {"imageCount", optional},
                    {"cc", optional},
                    {"automated", optional},
                    {"calendarInvite", optional},
                    {"unsubscribe", optional},
                    {"meeting", optional}}),
        recordCase("Source", sampleSource(),
                   {{"id", required},
                    {"number", required},
                    {"title", required},
                    {"sender", required},
                    {"date", optional}}),
        recordCase("MailDraft", sampleDraft(),
                   {{"to", required}, {"subject", required}, {"body", required}, {"from", optional}}),
        recordCase("SendReceipt", sampleReceipt(), {{"acceptedAt", required}, {"from", required}}),
        recordCase("BriefingItem", sampleItem(),
                   {{"id", required},
                    {"kind", required},
                    {"title", required},
                    {"detail", required},
                    {"due", optional},
                    {"dueDate", optional},
                    {"sources", required},
                    {"done", required},
                    {"added", optional},
                    {"follows", optional},
                    {"resolves", optional}}),
        recordCase("Watch", sampleWatch(),
                   {{"id", required},
                    {"title", required},
                    {"instruction", required},
                    {"enabled", required},
                    {"lastRun", optional},
                    {"lastResult", optional},
                    {"lastSources", optional},
                    {"created", optional},
                    {"rule", optional},
                    {"lastActions", optional}}),
        recordCase("Insight", sampleInsight(),
                   {{"id", required},
                    {"title", required},
                    {"detail", required},
                    {"kind", required},
                    {"date", required},
                    {"sources", required},
                    {"isRead", required},
                    {"watchID", optional}}),
        recordCase("ProfileSummary", sampleBriefing(),
                   {{"text", required},
                    {"date", required},
                    {"sources", required},
                    {"items", optional},
                    {"updated", optional}}),
        recordCase("ChatEntry", sampleChatEntry(),
                   {{"id", required},
                    {"role", required},
                    {"text", required},
                    {"date", required},
                    {"sources", required},
                    {"failed", required},
                    {"draft", optional},
                    {"sendReceipt", optional},
                    {"watchProposal", optional},
                    {"watchEditOf", optional},
                    {"eventProposal", optional},
                    {"eventOpened", optional},
                    {"searchSummary", optional},
                    {"toolCalls", optional}}),
        recordCase("Preferences", samplePreferences(),
                   {{"provider", required},
                    {"executablePath", required},
                    {"model", required},
                    {"monitoring", required},
                    {"intervalMinutes", required},
                    {"notifications", required},
                    {"backgroundAI", required},
                    {"briefImportant", optional},
                    {"smartSearch", optional},
                    {"autoWatches", optional},
                    {"markBriefedRead", optional},
                    {"prompts", optional},
                    {"weeklyTokenLimit", optional},
                    {"planPausePercent", optional},
                    {"moveSpamToJunk", optional}}),
        recordCase("ScheduledSend", sampleScheduled(),
                   {{"id", required},
                    {"accountID", required},
                    {"from", required},
                    {"draft", required},
                    {"sendAt", required},
                    {"chatEntryID", optional},
                    {"remoteDraftID", optional},
                    {"failure", optional},
                    {"sendingSince", optional}}),
        recordCase("AIUsage", sampleUsage(),
                   {{"date", required},
                    {"provider", required},
                    {"feature", required},
                    {"automatic", required},
                    {"inputTokens", required},
                    {"cachedTokens", required},
                    {"outputTokens", required}}),
        recordCase("MCPTool", sampleTool(),
                   {{"name", required},
                    {"title", optional},
                    {"summary", required},
                    {"readOnly", required},
                    {"destructive", required},
                    {"definition", required}}),
        recordCase("MCPOAuth", sampleOAuth(),
                   {{"clientID", required},
                    {"authorizationEndpoint", required},
                    {"tokenEndpoint", required},
                    {"resource", required},
                    {"scope", optional}}),
        recordCase("MCPServer", sampleServer(),
                   {{"id", required},
                    {"name", required},
                    {"url", required},
                    {"tools", required},
                    {"enabled", required},
                    {"oauth", optional},
                    {"tokenExpires", optional},
                    {"lastListed", optional},
                    {"connected", required}}),
        recordCase("MailSearchSummary", sampleSummary(),
                   {{"kind", required},
                    {"sender", optional},
                    {"terms", required},
                    {"indexedCount", required},
                    {"matchCount", required},
                    {"matchingMessageIDs", required},
                    {"sinceDays", optional}}),
        recordCase("WorkspaceState", sampleState(),
                   {{"accounts", required},
                    {"chat", required},
                    {"watches", required},
                    {"insights", required},
                    {"profiles", required},
                    {"preferences", required},
                    {"briefing", optional},
                    {"lastMonitor", optional},
                    {"replies", optional},
                    {"senderScores", optional},
                    {"dismissedFollowUps", optional},
                    {"completedBriefing", optional},
                    {"scheduled", optional},
                    {"pinned", optional},
                    {"usage", optional},
                    {"mcpServers", optional},
                    {"unsubscribed", optional},
                    {"pastBriefings", optional},
                    {"briefedMessages", optional},
                    {"keptMail", optional}}),
    };
}

// The path of the JsonError that decoding throws; "" when it decodes.
std::string failurePath(const RecordCase& c, const Json& json) {
    // The encoded result is dropped, as only success or failure matters. An exception other than
    // JsonError is not caught and so fails the test instead of being taken for a refused document.
    try {
        c.roundTrip(json);
        return "";
    } catch (const JsonError& e) {
        // A failure of the document itself has an empty path. It is renamed because "" already
        // means success here, and the two would otherwise look alike to the caller.
        return e.path().empty() ? "<root>" : e.path();
    }
}

// Runs the same checks for the rows one after another. They all start from the full sample, so the
// key comparison comes first: if a field were absent from the sample, the later checks of that
// field would prove little.
TEST(RecordsJson, EveryRecordFollowsTheCodingRules) {
    for (const auto& c : recordCases()) {
        // The assertions below sit on the same lines for all records, so this trace is what tells
        // which record failed.
        SCOPED_TRACE(c.name);
        // Keys are the field names, in field order, all written when present.
        std::vector<std::string> expectedKeys;
        // Presence is ignored on purpose: the sample has its optional fields filled too, so they
        // must appear among the keys.
        for (const auto& [key, presence] : c.fields)
            expectedKeys.push_back(key);
        // Compares count and order as well as names, so a field added to a record and its sample
        // but not to the table is caught here.
        EXPECT_EQ(keysOf(c.sample), expectedKeys);

        // A full record reads back to the same compact text.
        EXPECT_EQ(dumpJSON(c.roundTrip(c.sample)), dumpJSON(c.sample));
        // JSON escapes a line break inside a string as \n, so a raw one could only come from
        // indented layout.
        EXPECT_EQ(dumpJSON(c.sample).find('\n'), std::string::npos);

        // Unknown keys are ignored on reading and dropped on writing.
        Json extra = c.sample;
        // The unknown value is an object rather than a plain number, so the reader has to pass
        // over a nested value too.
        extra["fromANewerVersion"] = Json::object({{"x", 1}});
        // The expected text is that of the sample, not of the extended copy, which is what shows
        // that the key was dropped.
        EXPECT_EQ(dumpJSON(c.roundTrip(extra)), dumpJSON(c.sample));

        // Not an object at all.
        EXPECT_EQ(failurePath(c, Json::array()), "<root>");

        // The three copies are made afresh from the sample for each key, so a document has a
        // single fault and the reported path can be tied to that key.
        for (const auto& [key, presence] : c.fields) {
            SCOPED_TRACE(key);
            Json missing = c.sample;
            missing.erase(key);
            Json null = c.sample;
            // Keeps the key but gives it null, as opposed to the copy above where the key is gone.
            // Readers often treat the two differently, so both are tried.
            null[key] = nullptr;
            Json wrong = c.sample;
            // The check on this copy accepts a path that only begins with the key, since a failure
            // may be reported from inside the value. The checks for missing and null want the key
            // alone.
            wrong[key] = wrongType(c.sample[key]);

            // Presence decides the expected result: a required field fails under its own name, and
            // an optional one gives a document without the key.
            if (presence == required) {
                EXPECT_EQ(failurePath(c, missing), key);
                EXPECT_EQ(failurePath(c, null), key);
            } else {
                // Missing and null both read as absent, and absent is not written.
                EXPECT_EQ(dumpJSON(c.roundTrip(missing)), dumpJSON(missing));
                // Compared with the text that lacks the key, so an optional null must not come
                // back as a written null.
                EXPECT_EQ(dumpJSON(c.roundTrip(null)), dumpJSON(missing));
            }
            // A value of the wrong type fails, whether the field is required or not.
            EXPECT_TRUE(failurePath(c, wrong).starts_with(key)) << failurePath(c, wrong);
        }

        // With every optional key removed the record still reads, and writes only required keys.
        Json minimal = c.sample;
        // The loop above removes one optional key at a time; here they go together, which shows up
        // a field that decodes only when another is there. For SendReceipt and AIUsage, which list
        // no optional fields, this repeats the full round trip.
        for (const auto& [key, presence] : c.fields)
            if (presence == optional) minimal.erase(key);
        // Also fails if decoding fills an absent field with a default that is then written out.
        EXPECT_EQ(dumpJSON(c.roundTrip(minimal)), dumpJSON(minimal));
    }
}

// Values of the right JSON type that still do not decode.
TEST(RecordsJson, ValuesOutsideTheirTypeFail) {
    // Names a table row, one top-level key in it and the value to put there. The rest of the
    // sample stays valid, so the failure must come from this key.
    struct Bad {
        std::string record;
        std::string key;
        Json value;
    };
    // Three kinds of value are mixed here: strings outside a fixed set or format, scalars of a
    // neighbouring type (1 for a boolean, true for a number, 4.5 for an integer), and lists or
    // maps that are right themselves but hold one bad element. In ["a.pdf", 3] the first element
    // is good, so the reader has to check past it.
    const std::vector<Bad> cases = {
        {"BriefingItem", "kind", "Action"}, // raw values are case-sensitive
        {"BriefingItem", "kind", ""},
        {"Preferences", "provider", "claude"}, // only "Codex" and "Claude"
        {"Preferences", "provider", "codex"},
        {"AIUsage", "provider", "OpenAI"},
        {"AIUsage", "inputTokens", "1200"}, // a string token count
        {"AIUsage", "outputTokens", 4.5},   // integers are JSON integers
        {"MailSearchSummary", "kind", "keyword"},
        {"MailMessage", "uid", true},
        {"MailMessage", "accountID", "not-a-uuid"},
        {"MailMessage", "accountID", "00000001000040008000000000000001"}, // no hyphens
        {"Watch", "enabled", 1},
        {"Source", "number", 1.5},
        {"MailMessage", "attachments", Json::array({"a.pdf", 3})},
        {"MailMessage", "attachments", Json::array({"a.pdf", nullptr})},
        {"MCPServer", "enabled", Json::object({{"search", 1}})},
        {"WorkspaceState", "senderScores", Json::object({{"a@example.com", "high"}})},
        {"WorkspaceState", "unsubscribed", Json::object({{"a@example.com", "yesterday"}})},
    };
    // Built once for the whole list; the loop copies a sample before changing it.
    auto all = recordCases();
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.record + "." + bad.key + " = " + bad.value.dump());
        auto c =
            std::find_if(all.begin(), all.end(), [&](const RecordCase& r) { return r.name == bad.record; });
        // Must be ASSERT, not EXPECT: the next line dereferences the iterator, which is invalid if
        // the name matched no row. A misspelt record name therefore ends the test at once.
        ASSERT_NE(c, all.end());
        // A copy, because several cases use the same row, as the two for BriefingItem do.
        Json json = c->sample;
        json[bad.key] = bad.value;
        EXPECT_TRUE(failurePath(*c, json).starts_with(bad.key)) << failurePath(*c, json);
    }
}

TEST(RecordsJson, UUIDsAreWrittenUpperCaseAndReadInEitherCase) {
    Json json = toJson(sampleInsight());
    // The sample's id equals fixedID(30), and 30 is 1E in hexadecimal. The number was picked well
    // for this test: without a letter among its digits, upper and lower case could not be told
    // apart.
    EXPECT_EQ(json["id"], "0000001E-0000-4000-8000-00000000001E");
    json["id"] = "0000001e-0000-4000-8000-00000000001e";
    json["watchID"] = "00000014-0000-4000-8000-000000000014";
    auto insight = fromJson<Insight>(json);
    // Compares decoded identifiers rather than text, so the lower-case spelling must give the same
    // value as the upper-case one. The watchID works the same way with 20, which is 14 in
    // hexadecimal.
    EXPECT_EQ(insight.id, fixedID(30));
    EXPECT_EQ(insight.watchID, fixedID(20));
}

TEST(RecordsJson, DatesAreSecondsSince2001WithFractionsAndNegatives) {
    // -31.75 covers a sign and a fraction at once and has an exact binary form, so rounding cannot
    // blur the comparison.
    Source source("m", 1, "t", "s", Date(-31.75));
    auto json = toJson(source);
    EXPECT_DOUBLE_EQ(json["date"].get<double>(), -31.75);
    json["date"] = 12; // an integer number is a date too
    EXPECT_EQ(fromJson<Source>(json).date, Date(12));
    // Built without a date, so the key must be left out entirely. The literal also pins the field
    // order and the absence of spaces.
    EXPECT_EQ(encodeJSON(Source("m", 1, "t", "s")), R"({"id":"m","number":1,"title":"t","sender":"s"})");
}

} // namespace
} // namespace brevant
