// The fast reader of stored message payloads, and the one-pass counting and
// ranking of searches: both must give exactly what the general JSON reader and
// SQLite's own COUNT(*) and ORDER BY ... LIMIT give.

#include "Database.h"
#include "Database/Payload.h"
#include "DatabaseTestsSupport.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

using namespace brevant;
using namespace brevant::testing;

namespace {

// What decodeJSON<MailMessage> makes of a text: the message or the error's text.
std::variant<MailMessage, std::string> general(const std::string& json) {
    try {
        return decodeJSON<MailMessage>(json);
    } catch (const std::exception& error) {
        // Failure becomes a value like any other, so one comparison of two results checks both
        // which way a text went and, when it is refused, the exact wording of the error.
        return std::string(error.what());
    }
}

// The same wrapping around readPayload, the reader that must answer for every text. Its result has
// the same type as that of general, so the two can be compared directly.
std::variant<MailMessage, std::string> combined(const std::string& json) {
    try {
        return readPayload(json);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

MailMessage everyField() {
    // The space after \x1f ends the hex escape; an "e" directly behind it would be taken as one
    // more hex digit.
    MailMessage m =
        mail("0A0A0A0A-0000-4000-8000-00000000000A/INBOX/7/42", "ana@example.com", "Re: Café \"plans\"",
             "Line one\nLine\ttwo \\ back\r\n\u00e9\u00e8 \U0001F600 \u65e5\u672c\u8a9e \x01\x1f end", 12.5,
             "Ana Lima");
    // The tests below search the encoded text for literal pieces such as "uid":42, the cc address
    // and "oneClick":true. Change these values only together with those pieces.
    m.uid = 42;
    m.attachments = {"report.pdf", "", "na\"me\\.txt"};
    m.imageCount = 3;
    m.cc = "bob@example.com";
    m.automated = true;
    m.calendarInvite = false;
    m.unsubscribe = Unsubscribe{"https://list.example.com/u?id=1", "leave@example.com?subject=bye", true};
    m.meeting = Meeting{"uid-1", Date(760001000.125), "https://meet.example.com/abc"};
    return m;
}

} // namespace

TEST(PayloadReader, ReadsWhatTheKnowledgeBaseWrites) {
    MailMessage minimal = mail("id", "", "", "");
    minimal.attachments.clear();
    MailMessage negative = everyField();
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the
    // smallest value has no literal of its own.
    negative.uid = -9223372036854775807LL - 1;
    negative.date = Date(-1.5e-300);
    // A meeting that is present with both texts absent is not equal to no meeting, so the two
    // kinds of absence must stay apart.
    negative.meeting = Meeting{std::nullopt, Date(0), std::nullopt};
    negative.unsubscribe = Unsubscribe{std::nullopt, std::nullopt, false};
    MailMessage large = everyField();
    large.uid = 9223372036854775807LL;
    large.date = Date(1.7976931348623157e308);
    // An escape far into a long string, with only seven plain characters after it.
    large.body = std::string(100000, 'x') + "\"" + std::string(7, 'y');

    for (const auto& message : {minimal, everyField(), negative, large}) {
        std::string json = encodeJSON(message);
        auto fast = readPayloadFast(json);
        // Falling back is not enough here: an empty result fails even though the general reader
        // could still read the text.
        ASSERT_TRUE(fast.has_value()) << json.substr(0, 200);
        EXPECT_EQ(*fast, message);
    }
}

TEST(PayloadReader, AnythingElseIsDecidedByTheGeneralReader) {
    std::string base = encodeJSON(everyField());
    // Changes the first occurrence only. The piece must be in the base text, since a failed find
    // makes replace throw std::out_of_range.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = base;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Most cases change one thing and leave the rest readable. With "date":1e400,"x": the old date
    // becomes the value of an unknown member x. The uid 428446744073709551616 wraps modulo 2^64 to
    // 4171630378389864448, which is positive and in range, so looking at the sign alone would not
    // reveal the overflow.
    const std::vector<std::string> cases = {
        // Forms the fast reader also reads.
        " \n\t" + base + " \r\n",
        replaced("\"uid\":42", "\"uid\":42,\"extra\":{\"a\":[1,2.5e3,-0,true,null,\"\\u00e9\"]}"),
        replaced("\"uid\":42", "\"uid\":-0"),
        replaced("\"cc\":\"bob@example.com\"", "\"cc\":null"),
        replaced("\"subject\":\"", "\"subject\":\"\\u00e9\\ud83d\\ude00\\/\\b\\f"),
        // Forms only the general reader decides, each way.
        "\xEF\xBB\xBF" + base,
        replaced("\"uid\":42", "\"uid\":42,\"uid\":43"),
        replaced("\"uid\":42", "\"uid\":42.0"),
        replaced("\"uid\":42", "\"uid\":9223372036854775808"),
        replaced("\"uid\":42", "\"uid\":-9223372036854775809"),
        replaced("\"uid\":42", "\"uid\":428446744073709551616"),
        replaced("\"uid\":42", "\"uid\":\"42\""),
        replaced("\"uid\":42", "\"uid\":null"),
        replaced("\"uid\":42,", ""),
        replaced("\"date\":", "\"date\":1e400,\"x\":"),
        replaced("\"subject\":\"", "\"subject\":\"\\ud800"),
        replaced("\"subject\":\"", "\"subject\":\"\\udc00"),
        replaced("\"subject\":\"", "\"subject\":\"\\x"),
        replaced("\"subject\":\"", "\"subject\":\"\x01"),
        replaced("\"subject\":\"", "\"subject\":\"\xC0\xAF"),
        replaced("\"subject\":\"", "\"subject\":\"\xED\xA0\x80"),
        replaced("\"accountID\":\"", "\"accountID\":\"x"),
        replaced("\"attachments\":[", "\"attachments\":[null,"),
        replaced("\"oneClick\":true", "\"oneClick\":1"),
        replaced("\"meeting\":{", "\"meeting\":{\"start\":1,"),
        replaced("\"meeting\":{", "\"meeting\":[{"),
        base + "x",
        base.substr(0, base.size() - 1),
        "[" + base + "]",
        "",
        "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}",
    };
    for (const auto& json : cases) {
        auto expected = general(json);
        auto fast = readPayloadFast(json);
        // The fast reader may decline any text here, even one from the first group. What it may
        // not do is accept a text the general reader refuses, or read it differently.
        if (fast) {
            ASSERT_TRUE(std::holds_alternative<MailMessage>(expected)) << json.substr(0, 300);
            EXPECT_EQ(*fast, std::get<MailMessage>(expected)) << json.substr(0, 300);
        }
        EXPECT_EQ(combined(json), expected) << json.substr(0, 300);
    }
}

// A knowledge base with many equal dates and equal texts, so that the order
// of equal keys matters.
class OnePassRankingTest : public ::testing::Test {
protected:
    // The order of these members matters: the database is built from the folder and the clock, and
    // is destroyed before them.
    TempFolder temp;
    FixedClock clock{Date::fromUnix(1704067200.0 + 60 * 86400.0)};
    MailDatabase db{temp.path, clock};

    void SetUp() override {
        std::vector<MailMessage> messages;
        const char* bodies[] = {"budget review for apollo", "budget", "the apollo launch",
                                "review the budget budget", "nothing here"};
        const char* senders[][2] = {{"ana@example.com", "Ana Lima"}, {"bob@example.com", "Bob Stone"}};
        for (int i = 0; i < 90; ++i) {
            auto sender = senders[i % 2];
            // Some messages differ only in their id: m1 and m61 have the same sender, subject
            // "Weekly", body "budget review for apollo" and day 1. Neither score nor date can
            // separate them.
            messages.push_back(mail("m" + std::to_string(i), sender[0], i % 7 ? "Weekly" : "Budget",
                                    bodies[(i / 3) % 5], (i % 4) * 1.0, sender[1]));
        }
        db.upsert(messages);
        // The body of m5 is "budget" and that of m8, left out below, mentions "apollo". Both would
        // match questions asked here, so ignoring either kind of hiding changes a count.
        db.setSpam(std::nullopt, {"m5"}, true);
        db.setVisibleMessages(accountA(), [] {
            std::set<std::string> shown;
            for (int i = 0; i < 90; ++i)
                if (i != 8) shown.insert("m" + std::to_string(i));
            return shown;
        }());
    }

    // The same search written as the two SQLite statements.
    std::pair<long long, std::vector<std::string>>
    bySQLite(const std::string& match, const std::string& order, int limit, const std::string& extra = "",
             const std::vector<std::string>& extraValues = {}) {
        RawDatabase raw(temp.path / "knowledge.sqlite");
        std::string where = MailDatabase::visible("m") + extra + " AND search MATCH ?";
        std::vector<std::string> values = extraValues;
        // Placeholders are filled from left to right, and the extra condition stands before MATCH,
        // so its values come first.
        values.push_back(match);
        std::string from = " FROM search JOIN messages m ON m.rowid=search.rowid WHERE " + where;
        auto count = std::stoll(raw.value("SELECT COUNT(*)" + from, values));
        // No last key breaks ties, so equal rows come in the order SQLite itself produces, and the
        // search has to reproduce that.
        auto ids = raw.column("SELECT m.id" + from + " ORDER BY " + order + " LIMIT " + std::to_string(limit),
                              values);
        return {count, ids};
    }
};

TEST_F(OnePassRankingTest, CountsAndOrdersAsSQLiteDoes) {
    struct Case {
        std::string question;
        std::string match;
        std::string order;
    };
    // bm25 gives better matches lower numbers, so ascending order puts the best first. The first
    // column has weight 0 and adds nothing to the score.
    const std::string rank = "bm25(search,0,4,5,1,3), m.date DESC";
    const std::vector<Case> cases = {
        {"budget", "(\"budget\")", rank},
        {"budget apollo review", "(\"apollo\" OR \"budget\" OR \"review\")", rank},
        {"from Ana Lima about the budget", "sender:(\"ana\" AND \"lima\") AND (\"budget\")", "m.date DESC"},
        {"from Bob Stone", "sender:(\"bob\" AND \"stone\")", "m.date DESC"},
    };
    for (const auto& c : cases) {
        // A limit of 200 exceeds the 90 stored messages and compares the whole order; the smaller
        // ones can cut through a run of ties. The expected count is the same for each limit.
        for (int limit : {1, 7, 30, 200}) {
            auto result = db.searchIndex(c.question, limit);
            auto [count, ids] = bySQLite(c.match, c.order, limit);
            EXPECT_EQ(result.summary.matchCount, count) << c.question;
            EXPECT_EQ(idsOf(result.messages), ids) << c.question << " limit " << limit;
        }
    }
    auto byAddress = db.searchIndex("emails from ana@example.com about apollo", 30);
    // A full address is compared with the stored sender in lower case, not looked up as words, so
    // only "apollo" goes into the match.
    auto [count, ids] = bySQLite("(\"apollo\")", "m.date DESC", 30,
                                 " AND LOWER(json_extract(m.payload,'$.sender')) = ?", {"ana@example.com"});
    EXPECT_EQ(byAddress.summary.matchCount, count);
    EXPECT_EQ(idsOf(byAddress.messages), ids);
}
