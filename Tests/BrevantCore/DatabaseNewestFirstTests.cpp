// The searches that list mail newest first (recent questions, a sender given
// by address or by words): the order among equal dates, and files whose dates
// or rowids cannot be kept between searches.

#include "Database.h"
#include "DatabaseTestsSupport.h"

#include <gtest/gtest.h>

using namespace brevant;
using namespace brevant::testing;
using Strings = std::vector<std::string>;

namespace {

// "Now" is day 60 (2024-03-01).
class NewestFirstTest : public ::testing::Test {
protected:
    TempFolder temp;
    FixedClock clock{Date::fromUnix(1704067200.0 + 60 * 86400.0)};
    MailDatabase db{temp.path, clock};
    RawDatabase raw{temp.path / "knowledge.sqlite"};

    // Each question twice: the second answer comes from what the first kept.
    void expectTwice(std::string_view question, std::int64_t limit, const Strings& ids,
                     std::int64_t matches) {
        for (int ask = 0; ask < 2; ++ask) {
            auto result = db.searchIndex(question, limit);
            EXPECT_EQ(idsOf(result.messages), ids) << question << " (ask " << ask + 1 << ")";
            EXPECT_EQ(result.summary.matchCount, matches) << question << " (ask " << ask + 1 << ")";
        }
    }

    // SQLite's own order of "m.date DESC" over the visible messages.
    Strings sqliteNewestFirst(std::int64_t limit) {
        return raw.column("SELECT m.id FROM messages m WHERE " + MailDatabase::visible("m") +
                          " ORDER BY m.date DESC LIMIT " + std::to_string(limit));
    }
};

} // namespace

// Mail sharing a date is listed in the order in which it was first stored,
// as SQLite's sort gives it, whatever the ids say.
TEST_F(NewestFirstTest, EqualDatesKeepTheOrderInWhichMailWasStored) {
    db.upsert({mail("e", "anna@example.com", "Budget", "numbers", 5, "Anna Berg"),
               mail("c", "bob@example.com", "Budget", "numbers", 5, "Bob Stone"),
               mail("d", "Anna@Example.com", "Lunch", "numbers", 5, "Anna Berg"),
               mail("a", "anna@example.com", "Budget", "numbers", 7, "Anna Berg"),
               mail("b", "anna@example.com", "Budget", "numbers", 5, "Anna Berg"),
               mail("f", "anna@example.com", "Budget", "numbers", 5, "Anna Berg")});
    db.setSpam(std::nullopt, {"b"}, true);

    expectTwice("what's new?", 30, {"a", "e", "c", "d", "f"}, 5);
    EXPECT_EQ(idsOf(db.searchIndex("what's new?", 30).messages), sqliteNewestFirst(30));
    expectTwice("what's new?", 3, {"a", "e", "c"}, 5);
    expectTwice("emails from anna@example.com", 30, {"a", "e", "d", "f"}, 4);
    expectTwice("emails from ANNA@example.com about the budget", 2, {"a", "e"}, 3);
    expectTwice("mail from Anna Berg", 30, {"a", "e", "d", "f"}, 4);
    expectTwice("mail from Anna Berg about numbers", 3, {"a", "e", "d"}, 4);

    // Stored again, a message keeps its place among those of its date; a new
    // one of that date comes after them.
    db.upsert({mail("e", "anna@example.com", "Budget", "numbers", 5, "Anna Berg"),
               mail("0", "anna@example.com", "Budget", "numbers", 5, "Anna Berg")});
    expectTwice("what's new?", 30, {"a", "e", "c", "d", "f", "0"}, 6);
    EXPECT_EQ(idsOf(db.searchIndex("what's new?", 30).messages), sqliteNewestFirst(30));
    expectTwice("mail from Anna Berg", 30, {"a", "e", "d", "f", "0"}, 5);
}

// Dates and senders changed by another program between two questions are seen.
TEST_F(NewestFirstTest, ChangesThroughAnotherConnectionAreSeen) {
    db.upsert({mail("a", "anna@example.com", "Budget", "numbers", 1, "Anna Berg"),
               mail("b", "anna@example.com", "Budget", "numbers", 2, "Anna Berg"),
               mail("c", "anna@example.com", "Budget", "numbers", 3, "Anna Berg")});
    expectTwice("what's new?", 30, {"c", "b", "a"}, 3);
    expectTwice("emails from anna@example.com", 30, {"c", "b", "a"}, 3);

    raw.exec("UPDATE messages SET date=date+10*86400.0 WHERE id='a'");
    raw.exec(
        "UPDATE messages SET payload=CAST(json_set(CAST(payload AS TEXT),'$.sender','anna_x@example.com') "
        "AS BLOB) WHERE id='b'");
    expectTwice("what's new?", 30, {"a", "c", "b"}, 3);
    expectTwice("emails from anna@example.com", 30, {"a", "c"}, 2);
    expectTwice("mail from Anna Berg", 2, {"a", "c"}, 3);
}

// A date that is not a number (a file another program wrote) sorts as SQLite
// sorts it: above every number.
TEST_F(NewestFirstTest, ADateThatIsNotANumberIsOrderedAsSQLiteOrdersIt) {
    db.upsert({mail("a", "anna@example.com", "Budget", "numbers", 1, "Anna Berg"),
               mail("b", "anna@example.com", "Budget", "numbers", 2, "Anna Berg"),
               mail("c", "bob@example.com", "Budget", "numbers", 3, "Bob Stone")});
    expectTwice("what's new?", 30, {"c", "b", "a"}, 3);

    raw.exec("UPDATE messages SET date='soon' WHERE id='a'");
    ASSERT_EQ(raw.value("SELECT typeof(date) FROM messages WHERE id='a'"), "text");
    expectTwice("what's new?", 30, {"a", "c", "b"}, 3);
    EXPECT_EQ(idsOf(db.searchIndex("what's new?", 30).messages), sqliteNewestFirst(30));
    expectTwice("emails from anna@example.com", 30, {"a", "b"}, 2);
    expectTwice("mail from Anna Berg about numbers", 30, {"a", "b"}, 2);
    // Mail of another sender does not need that date.
    expectTwice("emails from bob@example.com", 30, {"c"}, 1);
}

// A message far beyond the other rowids: the dates are not kept by rowid,
// and every answer stays the same.
TEST_F(NewestFirstTest, RowidsFarApartGiveTheSameAnswers) {
    db.upsert({mail("a", "anna@example.com", "Budget", "numbers", 1, "Anna Berg"),
               mail("b", "anna@example.com", "Budget", "numbers", 2, "Anna Berg"),
               mail("c", "bob@example.com", "Budget", "numbers", 3, "Bob Stone")});
    raw.exec("UPDATE messages SET rowid=4000000000 WHERE id='a'");
    raw.exec("UPDATE search SET rowid=4000000000 WHERE id='a'");
    ASSERT_EQ(raw.value("SELECT rowid FROM search WHERE id='a'"), "4000000000");
    db.upsert({mail("d", "anna@example.com", "Budget", "numbers", 2, "Anna Berg")});

    expectTwice("what's new?", 30, {"c", "b", "d", "a"}, 4);
    EXPECT_EQ(idsOf(db.searchIndex("what's new?", 30).messages), sqliteNewestFirst(30));
    expectTwice("emails from anna@example.com", 30, {"b", "d", "a"}, 3);
    expectTwice("mail from Anna Berg", 2, {"b", "d"}, 3);
}

// Enough mail of one sender that its rows are read in bulk: the answers are
// those of the plain statements, before and after the rows are kept.
TEST_F(NewestFirstTest, ManyMessagesOfOneSenderGiveWhatThePlainStatementsGive) {
    std::vector<MailMessage> messages;
    const Strings senders = {"anna@example.com", "Anna@Example.COM", "anna_x@example.com", "bob@example.com"};
    for (int i = 0; i < 400; ++i)
        messages.push_back(mail("m" + std::to_string(i), senders[static_cast<std::size_t>(i * 7 % 4)],
                                i % 3 ? "Budget" : "Lunch", "numbers", (i * 37) % 23, "Anna Berg"));
    db.upsert(messages);
    db.setSpam(std::nullopt, {"m5", "m6", "m9", "m12"}, true);
    auto where = MailDatabase::visible("m");
    for (int ask = 0; ask < 2; ++ask) {
        for (std::int64_t limit : {1, 30, 200}) {
            auto byAddress = db.searchIndex("emails from ANNA@example.com", limit);
            EXPECT_EQ(idsOf(byAddress.messages),
                      raw.column(
                          "SELECT m.id FROM messages m WHERE " + where +
                              " AND LOWER(json_extract(m.payload,'$.sender'))=? ORDER BY m.date DESC LIMIT " +
                              std::to_string(limit),
                          {"anna@example.com"}));
            EXPECT_EQ(byAddress.summary.matchCount,
                      raw.number("SELECT COUNT(*) FROM messages m WHERE " + where +
                                     " AND LOWER(json_extract(m.payload,'$.sender'))=?",
                                 {"anna@example.com"}));
            auto byWords = db.searchIndex("mail from Anna Berg about the budget", limit);
            auto matching = "search JOIN messages m ON m.id=search.id WHERE " + where + " AND search MATCH ?";
            Strings expression = {"sender:(\"anna\" AND \"berg\") AND (\"budget\")"};
            EXPECT_EQ(idsOf(byWords.messages),
                      raw.column("SELECT m.id FROM " + matching + " ORDER BY m.date DESC LIMIT " +
                                     std::to_string(limit),
                                 expression));
            EXPECT_EQ(byWords.summary.matchCount, raw.number("SELECT COUNT(*) FROM " + matching, expression));
            EXPECT_EQ(idsOf(db.searchIndex("what's new?", limit).messages), sqliteNewestFirst(limit));
        }
    }
    EXPECT_GT(db.searchIndex("emails from anna@example.com", 1).summary.matchCount, 150);
}
