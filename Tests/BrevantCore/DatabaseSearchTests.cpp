// Ranked full-text search and chat evidence over a real knowledge base.

#include "Database.h"
#include "DatabaseTestsSupport.h"

#include <gtest/gtest.h>

using namespace brevant;
using namespace brevant::testing;
using Kind = MailSearchSummary::Kind;
using Strings = std::vector<std::string>;

namespace {

// "Now" is day 60 (2024-03-01).
class SearchTest : public ::testing::Test {
protected:
    // The order of these members matters: db is built from temp.path and clock, so both are
    // declared first and outlive it. A later clock.set also reaches db, as the day window test
    // shows.
    TempFolder temp;
    FixedClock clock{Date::fromUnix(1704067200.0 + 60 * 86400.0)};
    MailDatabase db{temp.path, clock};
};

} // namespace

// The 250 messages exceed the upper bound of 200, so the cap, not the amount of stored mail,
// decides the size of the largest result.
TEST_F(SearchTest, TheLimitIsClampedTo1Through200) {
    std::vector<MailMessage> messages;
    for (int i = 0; i < 250; ++i)
        messages.push_back(mail("m" + std::to_string(i), "a@example.com", "s", "common word", i * 0.1));
    db.upsert(messages);
    // Zero and negative limits are raised to 1 instead of giving an empty result or an error.
    // matchCount still reports the full 250, while matchingMessageIDs lists just the message that
    // was returned.
    for (std::int64_t limit : {std::int64_t(0), std::int64_t(-5)}) {
        auto result = db.searchIndex("common", limit);
        EXPECT_EQ(result.messages.size(), 1u);
        EXPECT_EQ(result.summary.matchCount, 250);
        EXPECT_EQ(result.summary.matchingMessageIDs, Strings{result.messages[0].id});
    }
    EXPECT_EQ(db.search("common", 1000).size(), 200u);
    EXPECT_EQ(db.search("common", 7).size(), 7u);
}

// The sender is compared as an address, ignoring case. The mention has the address in its body,
// and the display name "ann example com" has the same words as the address without its
// punctuation; neither may count as mail from Ann.
TEST_F(SearchTest, SenderAddressAlone) {
    auto first = mail("a1", "ann@example.com", "One", "first", 1, "Ann");
    auto second = mail("a2", "Ann@Example.com", "Two", "second", 3, "Ann");
    auto mention = mail("b1", "bob@example.com", "Three", "write to ann@example.com", 5);
    auto named = mail("c1", "carl@example.com", "Four", "x", 6, "ann example com");
    db.upsert({first, second, mention, named});

    auto result = db.searchIndex("emails from ANN@example.com", 10);
    EXPECT_EQ(idsOf(result.messages), (Strings{"a2", "a1"}));
    EXPECT_EQ(result.summary.kind, Kind::sender);
    // The summary repeats the sender with the capitals typed in the question, although the match
    // ignores them.
    EXPECT_EQ(result.summary.sender, "ANN@example.com");
    EXPECT_TRUE(result.summary.terms.empty());
    EXPECT_EQ(result.summary.indexedCount, 4);
    EXPECT_EQ(result.summary.matchCount, 2);
    EXPECT_EQ(result.summary.matchingMessageIDs, (Strings{"a2", "a1"}));
    EXPECT_FALSE(result.summary.sinceDays);
}

TEST_F(SearchTest, SenderNameNeedsEveryWordInTheSenderColumn) {
    // The two near misses differ: Jane Smith has one of the two words in the sender, and Harry Doe
    // has "Doe" there but "Jane" only in the body. Words must not be collected across columns.
    db.upsert({mail("jd1", "jane@corp.example", "Plan", "x", 1, "Jane Doe"),
               mail("jd2", "jdoe@corp.example", "Plan", "x", 4, "Jane Doe"),
               mail("js", "jane@other.example", "Plan", "x", 2, "Jane Smith"),
               mail("hd", "doe@corp.example", "Plan", "Jane Doe wrote this", 3, "Harry Doe")});
    auto result = db.searchIndex("mail from Jane Doe", 10);
    EXPECT_EQ(idsOf(result.messages), (Strings{"jd2", "jd1"}));
    EXPECT_EQ(result.summary.kind, Kind::sender);
    EXPECT_EQ(result.summary.sender, "Jane Doe");

    // A name without a word of two letters or digits finds nothing.
    auto none = db.searchIndex("from: ---", 10);
    EXPECT_TRUE(none.messages.empty());
    EXPECT_EQ(none.summary.matchCount, 0);
    EXPECT_EQ(none.summary.kind, Kind::sender);
    // The four messages are still counted as indexed, so the empty result comes from the unusable
    // name and not from an empty base.
    EXPECT_EQ(none.summary.indexedCount, 4);
}

TEST_F(SearchTest, SenderAndTermsNeedBoth) {
    // Message 2 has the right sender without the term and message 3 the term without the right
    // sender, so a search that accepted either condition would return them too.
    db.upsert({mail("1", "ann@example.com", "Invoice", "march", 1),
               mail("2", "ann@example.com", "Hello", "hi", 2),
               mail("3", "bob@example.com", "Invoice", "march", 3),
               mail("4", "ann@example.com", "Invoice", "april receipt", 4)});
    auto result = db.searchIndex("invoices from ann@example.com", 10);
    EXPECT_EQ(result.summary.kind, Kind::sender);
    // The term is reported as typed, in the plural, while the stored subjects say "Invoice".
    EXPECT_EQ(result.summary.terms, Strings{"invoices"});
    EXPECT_EQ(idsOf(result.messages), (Strings{"4", "1"})); // newest first
    EXPECT_EQ(result.summary.matchCount, 2);
}

TEST_F(SearchTest, OneTermRequiredSeveralRankedByRelevance) {
    db.upsert({mail("body", "a@example.com", "Notes", "the pelican flew by", 9),
               mail("subject", "b@example.com", "Pelican sighting", "nothing else", 1),
               mail("both", "c@example.com", "Pelican and heron", "heron heron", 2),
               mail("none", "d@example.com", "Other", "nothing", 10)});
    // A single term is reported as allTerms. The body match is from day 9 and the subject matches
    // from days 1 and 2, so ordering by date would put "body" first instead of last.
    auto one = db.searchIndex("pelican", 10);
    EXPECT_EQ(one.summary.kind, Kind::allTerms);
    EXPECT_EQ(one.summary.terms, Strings{"pelican"});
    EXPECT_EQ(one.summary.matchCount, 3);
    // A subject match outranks a body match, though older.
    ASSERT_EQ(one.messages.size(), 3u);
    EXPECT_EQ(one.messages.back().id, "body");

    // With two terms one hit is enough: "body" and "subject" lack heron yet count towards the 3
    // matches. The message holding both words ranks first. The terms come back as heron, pelican,
    // the reverse of how they were typed.
    auto any = db.searchIndex("pelican heron", 10);
    EXPECT_EQ(any.summary.kind, Kind::anyTerms);
    EXPECT_EQ(any.summary.terms, (Strings{"heron", "pelican"}));
    EXPECT_EQ(any.summary.matchCount, 3);
    EXPECT_EQ(any.messages.front().id, "both");
    // Stemming: a word finds its inflected forms.
    EXPECT_EQ(db.searchIndex("pelicans", 10).summary.matchCount, 3);
}

TEST_F(SearchTest, ALongTermWithoutHitsFallsBackToItsLongestPrefix) {
    db.upsert({mail("z", "a@example.com", "Lab", "zebrafish tanks", 1),
               mail("o", "a@example.com", "x", "other", 2)});
    // No stored word matches "zebras". Its first five letters, "zebra", begin "zebrafish", so the
    // term becomes "zebra*"; the star in the summary shows that a prefix was searched.
    auto prefix = db.searchIndex("zebras", 10);
    EXPECT_EQ(prefix.summary.terms, Strings{"zebra*"});
    EXPECT_EQ(idsOf(prefix.messages), Strings{"z"});

    // Four characters are used as typed; so is a word without any hit.
    auto shortTerm = db.searchIndex("quux", 10);
    EXPECT_EQ(shortTerm.summary.terms, Strings{"quux"});
    EXPECT_EQ(shortTerm.summary.matchCount, 0);
    // Each term is settled by itself: "xylophones" has no hit and stays as typed, "zebrafish"
    // matches directly and gets no star, and the search still finds the message through the second
    // term.
    auto nothing = db.searchIndex("xylophones zebrafish", 10);
    EXPECT_EQ(nothing.summary.terms, (Strings{"xylophones", "zebrafish"}));
    EXPECT_EQ(idsOf(nothing.messages), Strings{"z"});

    // Probes count the whole index, hidden mail included.
    db.setVisibleMessages(accountA(), std::set<std::string>{"o"});
    auto hidden = db.searchIndex("zebras", 10);
    EXPECT_EQ(hidden.summary.terms, Strings{"zebra*"});
    EXPECT_EQ(hidden.summary.matchCount, 0);
    EXPECT_EQ(hidden.summary.indexedCount, 1);
}

TEST_F(SearchTest, PlanDayWindowIsKeptOnlyWhenItLeavesAMatch) {
    db.upsert({mail("old", "a@example.com", "Report", "quarterly report", 10),
               mail("new", "a@example.com", "Report", "monthly report", 50),
               mail("archive", "a@example.com", "Archive", "archive", 5)});
    // With now at day 60, a 30-day window starts at day 30: the report of day 50 is inside and
    // that of day 10 outside. The display text still names all 3 indexed messages, not just those
    // within the window.
    auto kept = db.searchIndex("the report", 10, SearchPlan{{"report"}, 30, std::nullopt});
    EXPECT_EQ(kept.summary.sinceDays, 30);
    EXPECT_EQ(kept.summary.matchCount, 1);
    EXPECT_EQ(idsOf(kept.messages), Strings{"new"});
    EXPECT_EQ(kept.summary.displayText(),
              "Searched the last 30 days of 3 indexed messages · 1 keyword match");

    // A 2-day window starts at day 58, after the newest message of day 50. Keeping it would leave
    // nothing, so the search runs without it, finds all 3 messages and reports no sinceDays.
    auto dropped = db.searchIndex("the report", 10, SearchPlan{{"report", "archive"}, 2, std::nullopt});
    EXPECT_FALSE(dropped.summary.sinceDays);
    EXPECT_EQ(dropped.summary.matchCount, 3);
    EXPECT_EQ(dropped.summary.kind, Kind::anyTerms);

    // The window is measured from the clock's "now".
    clock.set(Date::fromUnix(1704067200.0 + 100 * 86400.0));
    // At day 100 the same 30-day window starts at day 70, which now excludes the report of day 50
    // as well. The window is dropped and both reports match.
    auto later = db.searchIndex("the report", 10, SearchPlan{{"report"}, 30, std::nullopt});
    EXPECT_FALSE(later.summary.sinceDays);
    EXPECT_EQ(later.summary.matchCount, 2);
}

TEST_F(SearchTest, PlanCriteriaReplaceTheQuestions) {
    db.upsert({mail("1", "ann@example.com", "Invoice", "x", 1),
               mail("2", "bob@example.com", "Receipt", "x", 2),
               mail("3", "ann@example.com", "Lunch", "receipt", 3)});
    // The question's sender is dropped when a plan is given.
    auto planned = db.searchIndex("invoices from bob@example.com", 10, SearchPlan{{"invoice"}, {}, {}});
    EXPECT_EQ(planned.summary.kind, Kind::allTerms);
    EXPECT_FALSE(planned.summary.sender);
    EXPECT_EQ(idsOf(planned.messages), Strings{"1"});

    // A plan sender with two terms: any term from that sender, ranked.
    auto anyFromAnn =
        db.searchIndex("ann's paperwork", 10, SearchPlan{{"invoice", "receipt"}, {}, "ann@example.com"});
    EXPECT_EQ(anyFromAnn.summary.kind, Kind::anyTerms);
    EXPECT_EQ(anyFromAnn.summary.sender, "ann@example.com");
    EXPECT_EQ(anyFromAnn.summary.matchCount, 2);

    // One term with a plan sender stays a sender search.
    auto oneFromAnn = db.searchIndex("ann's paperwork", 10, SearchPlan{{"receipt"}, {}, "ann"});
    EXPECT_EQ(oneFromAnn.summary.kind, Kind::sender);
    EXPECT_EQ(idsOf(oneFromAnn.messages), Strings{"3"});
}

TEST_F(SearchTest, APlanSenderWithoutMatchesIsDropped) {
    db.upsert(
        {mail("1", "ann@example.com", "Invoice", "x", 1), mail("2", "bob@example.com", "Receipt", "x", 2)});
    // Two criteria give way in one search: no mail comes from the named address, and the 30-day
    // window from day 60 starts at day 30, after both messages. The terms alone remain. Limit 0
    // counts as 1, so one message is returned though two match.
    auto result = db.searchIndex(
        "paperwork", 0, SearchPlan{{"invoice", "receipt"}, 30, std::string("Nobody@Nowhere.example")});
    EXPECT_FALSE(result.summary.sender);
    EXPECT_EQ(result.summary.kind, Kind::anyTerms);
    EXPECT_EQ(result.summary.matchCount, 2);
    EXPECT_EQ(result.messages.size(), 1u);  // the clamped limit carries over
    EXPECT_FALSE(result.summary.sinceDays); // both are older than 30 days
}

TEST_F(SearchTest, ARecentQuestionIgnoresThePlan) {
    db.upsert({mail("1", "a@example.com", "x", "invoice", 1), mail("2", "a@example.com", "y", "other", 2),
               mail("3", "a@example.com", "z", "other", 3)});
    db.setSpam(std::nullopt, {"3"}, true);
    // Applied, the plan would narrow the result to message 1 or, by its window, to nothing. For a
    // recent question it is set aside, and the visible mail is listed newest first, without the
    // spam message 3.
    auto result = db.searchIndex("what's new today?", 10, SearchPlan{{"invoice"}, 2, "a@example.com"});
    EXPECT_EQ(result.summary.kind, Kind::recent);
    EXPECT_TRUE(result.summary.terms.empty());
    EXPECT_FALSE(result.summary.sender);
    EXPECT_FALSE(result.summary.sinceDays);
    EXPECT_EQ(idsOf(result.messages), (Strings{"2", "1"}));
    EXPECT_EQ(result.summary.indexedCount, 2);
    // A recent listing has no criteria, so its match count equals the indexed count, and its
    // display text speaks of context instead of keyword matches.
    EXPECT_EQ(result.summary.matchCount, 2);
    EXPECT_EQ(result.summary.displayText(), "Recent context from 2 indexed messages");
}

TEST_F(SearchTest, CountsCoverOnlyVisibleMail) {
    // Each of the first three messages is hidden in a different way: 1 by its spam sender, written
    // here in other capitals, 2 by its own spam mark although it is in the visible set, and 3 by
    // its absence from that set. Only 4 is left to count.
    db.upsert({mail("1", "spam@shop.example", "Deal", "walrus", 1),
               mail("2", "ann@example.com", "Deal", "walrus", 2),
               mail("3", "ann@example.com", "Deal", "walrus", 3),
               mail("4", "ann@example.com", "Deal", "walrus", 4)});
    db.setSpam("SPAM@shop.example", {"2"}, true);
    db.setVisibleMessages(accountA(), std::set<std::string>{"1", "2", "4"});
    auto result = db.searchIndex("walrus", 10);
    EXPECT_EQ(result.summary.indexedCount, 1);
    EXPECT_EQ(result.summary.matchCount, 1);
    EXPECT_EQ(idsOf(result.messages), Strings{"4"});
    // Naming a spam sender outright does not bring the mail back.
    EXPECT_EQ(db.searchIndex("from spam@shop.example", 10).summary.matchCount, 0);
}

TEST_F(SearchTest, ChatEvidencePutsEarlierSourcesFirstForFollowUps) {
    db.upsert(
        {mail("old", "a@example.com", "Kiwi", "kiwi", 1), mail("mid", "a@example.com", "Plum", "plum", 2),
         mail("hidden", "a@example.com", "Fig", "fig", 3), mail("spam", "a@example.com", "Date", "date", 4),
         mail("k2", "a@example.com", "Kiwi", "kiwi", 5)});
    db.setVisibleMessages(accountA(), std::set<std::string>{"old", "mid", "spam", "k2"});
    db.setSpam(std::nullopt, {"spam"}, true);
    // Of the five earlier sources, "hidden" is filtered out, "spam" is marked and "gone" was never
    // stored, so just "old" and "mid" can serve as evidence.
    std::set<std::string> earlier = {"old", "mid", "hidden", "spam", "gone"};

    // The earlier sources come first, newest first, even though "mid" says nothing of kiwis. The
    // search hits follow, and "old", which is both, is listed once.
    auto result = db.chatEvidence("what did they say about the kiwi?", earlier, 30);
    EXPECT_EQ(idsOf(result.messages), (Strings{"mid", "old", "k2"}));
    // The summary describes the search alone.
    EXPECT_EQ(result.summary.matchCount, 2);
    EXPECT_EQ(result.summary.matchingMessageIDs.size(), 2u);
    EXPECT_EQ(result.summary, db.searchIndex("what did they say about the kiwi?", 30).summary);

    // The limit covers the joined list, so two earlier sources fill it and the search hit "k2" no
    // longer fits.
    EXPECT_EQ(idsOf(db.chatEvidence("what did they say about the kiwi?", earlier, 2).messages),
              (Strings{"mid", "old"}));
    // Not a follow-up, no earlier sources, or a named sender: the search alone.
    EXPECT_EQ(idsOf(db.chatEvidence("kiwi", earlier, 30).messages), (Strings{"k2", "old"}));
    EXPECT_EQ(idsOf(db.chatEvidence("what did they say about the kiwi?", {}, 30).messages),
              (Strings{"k2", "old"}));
    // The named sender decides here, so "mid" appears as mail from that address, in date order,
    // and not as an earlier source placed in front.
    EXPECT_EQ(idsOf(db.chatEvidence("what did they say from a@example.com", earlier, 30).messages),
              (Strings{"k2", "mid", "old"}));

    // Earlier sources from a spam sender are left out too.
    db.upsert({mail("promo", "deals@shop.example", "Kiwi sale", "kiwi", 6)});
    earlier.insert("promo");
    EXPECT_EQ(idsOf(db.chatEvidence("what did they say about the kiwi?", earlier, 30).messages),
              (Strings{"promo", "mid", "old", "k2"}));
    // No message ids are given, so the address alone hides "promo", again regardless of capitals.
    // While visible it led the list as the newest earlier source.
    db.setSpam("Deals@Shop.example", {}, true);
    EXPECT_EQ(idsOf(db.chatEvidence("what did they say about the kiwi?", earlier, 30).messages),
              (Strings{"mid", "old", "k2"}));
}

TEST_F(SearchTest, HostileQuestionsAndPlansNeverBreakTheQuery) {
    // The stored text itself contains query operators and column names, and the questions below
    // mix quotes, stars, brackets and colons into their words. All of it has to be handled as
    // text, not as query syntax.
    db.upsert({mail("1", "a@example.com", "Budget \"Q3\"", "NEAR(x y) AND OR * ^ sender: body:", 1)});
    const Strings questions = {"\"",      "NEAR(budget",      "budget\" OR \"x", "sender:budget",       "*",
                               "budget*", "from: \"a\"b\" c", "- ^ + : ( )",     "from a\"@example.com"};
    for (const auto& q : questions)
        EXPECT_NO_THROW(db.searchIndex(q, 10)) << q;
    const std::vector<SearchPlan> plans = {
        SearchPlan{{"\"", "a\"b", "*", "NEAR(x", "sender:", "\"\"*"}, 30, std::string("\"OR\"")},
        SearchPlan{{"budget"}, 5, std::string("x\"@y.example")},
        SearchPlan{{"q3*"}, std::nullopt, std::string("  ")},
    };
    // Plans are tried through chatEvidence with a follow-up question and an earlier source, so
    // that both the search and the joining of sources run with odd terms, senders and a blank
    // sender.
    for (const auto& plan : plans)
        EXPECT_NO_THROW(db.chatEvidence("tell me about it", {"1"}, 10, plan));
    // Beyond not throwing, the question must still work: "zzz" is nowhere in the mail, so "budget"
    // alone has to find it.
    EXPECT_EQ(idsOf(db.search("budget\" OR \"zzz", 10)), Strings{"1"});
}

TEST_F(SearchTest, AJapaneseQuestionFindsItsMessage) {
    db.upsert({mail("ja", "tanaka@example.jp", "明日の会議について",
                    "会議の資料を送ります。よろしくお願いします。", 1, "田中太郎"),
               mail("other", "b@example.com", "Lunch", "Sandwiches at noon", 2)});
    // The question has no spaces, so it must be split into words before it can match. The particle
    // の between the two nouns is not kept as a term, which leaves two terms and therefore
    // anyTerms.
    auto result = db.searchIndex("会議の資料", 30);
    EXPECT_EQ(idsOf(result.messages), Strings{"ja"});
    EXPECT_EQ(result.summary.terms, (Strings{"会議", "資料"}));
    EXPECT_EQ(result.summary.kind, Kind::anyTerms);
    EXPECT_EQ(idsOf(db.search("会議", 30)), Strings{"ja"});
    // Names in the sender column are split the same way.
    EXPECT_EQ(idsOf(db.search("from 田中太郎", 30)), Strings{"ja"});
    // The stored message keeps its text as it was.
    EXPECT_EQ(db.message("ja")->body, "会議の資料を送ります。よろしくお願いします。");
}

// The base is written, turned back into its older form by raw SQL, then opened again. The inner
// blocks close each connection before the next one opens the file, so the rewriting happens at the
// second MailDatabase.
TEST(MailDatabaseReindexing, AnIndexWrittenBeforeWordsWereSplitIsRewrittenOnceAtOpen) {
    TempFolder temp;
    {
        MailDatabase db(temp.path);
        db.upsert({mail("ja", "tanaka@example.jp", "会議", "会議の資料を送ります。", 1),
                   mail("en", "b@example.com", "Lunch", "Sandwiches at noon", 2)});
    }
    {
        // As an earlier version left it: whole runs in the index, the older mark.
        RawDatabase raw(temp.path / "knowledge.sqlite");
        // Only the body in the search table is changed, not the payload in messages. The mark has
        // to be set back as well, since it is what tells the older form apart.
        raw.exec("UPDATE search SET body='会議の資料を送ります。' WHERE id='ja'; PRAGMA "
                 "application_id=1114797430");
    }
    std::vector<std::string> before;
    {
        RawDatabase raw(temp.path / "knowledge.sqlite");
        // Row numbers are kept next to the payloads, so the later comparison also notices messages
        // that were stored again under new rows.
        before = raw.column("SELECT rowid||'|'||CAST(payload AS TEXT) FROM messages ORDER BY rowid");
    }
    {
        MailDatabase db(temp.path);
        // 資料 stands in the middle of an unbroken run in the old index, so finding it as a word
        // depends on the rewrite. The English message checks that the other rows are still
        // searchable afterwards.
        EXPECT_EQ(idsOf(db.search("資料", 30)), Strings{"ja"});
        EXPECT_EQ(idsOf(db.search("sandwiches", 30)), Strings{"en"});
    }
    RawDatabase raw(temp.path / "knowledge.sqlite");
    // The index holds the words separated by spaces, with the closing punctuation left on the last
    // one. The payloads compared next must be free of these spaces.
    EXPECT_EQ(raw.value("SELECT body FROM search WHERE id='ja'"), "会議 の 資料 を 送り ます。");
    EXPECT_EQ(raw.column("SELECT rowid||'|'||CAST(payload AS TEXT) FROM messages ORDER BY rowid"), before);
    // The older mark has to be gone after opening; with it in place the file would still look like
    // one written before words were split.
    EXPECT_NE(raw.number("PRAGMA application_id"), 1114797430);
}
