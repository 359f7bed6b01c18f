// The phrase lists the search keeps beside the full-text index: the rank
// index over their bits, the best rows of a search from them (against scoring
// every row), the memory bound of the kept lists, and ties at the cut through
// the whole search.

#include "Database.h"
#include "Database/TermLists.h"
#include "DatabaseTestsSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

using namespace brevant;
using namespace brevant::testing;

namespace {

struct RandomList {
    std::vector<std::uint32_t> rows;
    std::vector<double> contributions;
};

// Rows with the given density below `rowLimit`; contributions from `values`
// (few values: many ties).
RandomList randomList(std::mt19937& random, std::uint32_t rowLimit, double density,
                      const std::vector<double>& values) {
    RandomList list;
    std::bernoulli_distribution take(density);
    std::uniform_int_distribution<std::size_t> value(0, values.size() - 1);
    for (std::uint32_t row = 0; row < rowLimit; ++row) {
        if (!take(random)) continue;
        list.rows.push_back(row);
        list.contributions.push_back(values[value(random)]);
    }
    return list;
}

} // namespace

TEST(MailDatabaseTermLists, EveryRowAnswersMembershipAndAdditionFromTheRankIndex) {
    std::mt19937 random(5);
    // Row limits around word boundaries, densities from none to all.
    for (std::uint32_t rowLimit : {0u, 1u, 63u, 64u, 65u, 128u, 1000u, 4099u}) {
        for (double density : {0.0, 0.01, 0.5, 1.0}) {
            std::vector<double> values;
            for (int i = 0; i < 50; ++i)
                values.push_back(std::uniform_real_distribution<double>(0.001, 9.0)(random));
            auto made = randomList(random, rowLimit, density, values);
            std::map<std::uint32_t, double> expected;
            for (std::size_t i = 0; i < made.rows.size(); ++i)
                expected[made.rows[i]] = made.contributions[i];
            TermList list(made.rows, made.contributions, rowLimit);
            std::string what = "limit " + std::to_string(rowLimit) + " density " + std::to_string(density);

            ASSERT_EQ(list.size(), made.rows.size()) << what;
            ASSERT_EQ(list.rows().count(), made.rows.size()) << what;
            std::size_t below = 0;
            for (std::uint32_t row = 0; row < rowLimit + 70; ++row) {
                auto it = expected.find(row);
                bool in = it != expected.end();
                ASSERT_EQ(list.contains(row), in) << what << " row " << row;
                ASSERT_EQ(list.contribution(row), in ? it->second : 0.0) << what << " row " << row;
                if (row < rowLimit) {
                    ASSERT_EQ(list.position(row), below) << what << " row " << row;
                }
                if (in) ++below;
            }
            std::vector<std::int64_t> ascending(made.rows.begin(), made.rows.end());
            EXPECT_EQ(list.rows().rows(), ascending) << what;

            // Largest additions first, equal ones by ascending row.
            const auto& impact = list.byImpact();
            ASSERT_EQ(impact.size(), made.rows.size()) << what;
            for (std::size_t i = 1; i < impact.size(); ++i) {
                double before = expected[impact[i - 1]], now = expected[impact[i]];
                ASSERT_TRUE(before > now || (before == now && impact[i - 1] < impact[i])) << what;
            }
        }
    }
}

TEST(MailDatabaseTermLists, TheBestRowsAreThoseOfScoringEveryMatchWithEveryTieAtTheCut) {
    std::mt19937 random(11);
    // Few distinct additions, so that many rows tie, at the cut too.
    const std::vector<std::vector<double>> valueSets = {
        {1.0}, {0.5, 1.0, 1.5}, {0.25, 0.75, 1.25, 2.5, 3.0}, {0.1, 0.2, 0.3, 0.7, 1.1, 1.3, 2.9}};
    int cases = 0;
    for (int round = 0; round < 60; ++round) {
        std::uint32_t rowLimit = std::uniform_int_distribution<std::uint32_t>(1, 9000)(random);
        const auto& values = valueSets[static_cast<std::size_t>(round) % valueSets.size()];
        std::size_t phraseCount = std::uniform_int_distribution<std::size_t>(1, 4)(random);
        std::vector<TermList> owned;
        for (std::size_t i = 0; i < phraseCount; ++i) {
            // Lists whose additions differ in size, so that some cannot reach the cut alone.
            std::vector<double> scaled = values;
            double scale = std::vector<double>{1.0, 0.125, 4.0}[i % 3];
            for (auto& value : scaled)
                value *= scale;
            auto made = randomList(random, rowLimit,
                                   std::uniform_real_distribution<double>(0.05, 0.9)(random), scaled);
            owned.emplace_back(made.rows, made.contributions, rowLimit);
        }
        // A phrase twice in the same search counts twice.
        if (round % 7 == 0) {
            const TermList& again = owned.front();
            owned.push_back(again);
        }
        std::vector<const TermList*> phrases;
        for (const auto& list : owned)
            phrases.push_back(&list);

        // Any of the lists, all of them, or the first one whatever the others
        // hold (so some matches hold no other list), with some rows hidden.
        int mode = round % 3;
        bool any = mode == 0;
        RowSet matches(rowLimit);
        for (std::uint32_t row = 0; row < rowLimit; ++row) {
            bool in = !any;
            for (const auto* phrase : phrases)
                in = any ? in || phrase->contains(row) : in && phrase->contains(row);
            if (mode == 2) in = phrases.front()->contains(row);
            if (in && !std::bernoulli_distribution(0.1)(random)) matches.insert(row);
        }
        std::size_t matchCount = matches.count();

        for (std::size_t limit : {std::size_t(1), std::size_t(7), std::size_t(30), std::size_t(200)}) {
            // Scoring every match: every row ranked no worse than the limit-th.
            std::vector<RankedRow> all;
            for (auto row : matches.rows())
                all.push_back(
                    {rankOf(phrases, static_cast<std::uint32_t>(row)), static_cast<std::uint32_t>(row)});
            std::vector<std::uint32_t> expected;
            if (!all.empty()) {
                std::vector<double> ranks;
                for (const auto& row : all)
                    ranks.push_back(row.rank);
                std::sort(ranks.begin(), ranks.end());
                double worst = ranks[std::min(limit, ranks.size()) - 1];
                for (const auto& row : all)
                    if (row.rank <= worst) expected.push_back(row.row);
            }
            for (std::size_t scoreEveryMatchUpTo : {std::size_t(0), std::size_t(2048)}) {
                auto best = bestRows(phrases, matches, matchCount, limit, scoreEveryMatchUpTo);
                std::vector<std::uint32_t> got;
                for (const auto& row : best) {
                    got.push_back(row.row);
                    ASSERT_EQ(row.rank, rankOf(phrases, row.row));
                }
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, expected) << "round " << round << " limit " << limit << " matches "
                                         << matchCount << " walking " << (scoreEveryMatchUpTo == 0);
                ++cases;
            }
        }
    }
    EXPECT_EQ(cases, 60 * 4 * 2);
}

TEST(MailDatabaseTermLists, TheRankSumsAdditionsInPhraseOrderFromPositiveZero) {
    // Summed in another order these give a different double.
    std::vector<std::uint32_t> rows{3};
    TermList a(rows, {0.1}, 8), b(rows, {0.2}, 8), c(rows, {0.3}, 8), none({}, {}, 8);
    double inOrder = 0.0;
    inOrder += 0.1;
    inOrder += 0.2;
    inOrder += 0.3;
    EXPECT_EQ(rankOf({&a, &b, &c}, 3), -1.0 * inOrder);
    EXPECT_NE(rankOf({&c, &b, &a}, 3), rankOf({&a, &b, &c}, 3));
    EXPECT_EQ(rankOf({&a, &none, &b, &none, &c}, 3), -1.0 * inOrder);
    EXPECT_EQ(rankOf({&none}, 3), -0.0);
}

TEST(MailDatabaseTermLists, TheCacheDropsTheLeastRecentlyUsedListsPastItsBound) {
    auto list = [](std::uint32_t rows) {
        std::vector<std::uint32_t> all(rows);
        for (std::uint32_t i = 0; i < rows; ++i)
            all[i] = i;
        return std::make_shared<const TermList>(all, std::vector<double>(rows, 1.0), 1024);
    };
    auto one = list(100);
    std::size_t size = one->bytes();
    TermListCache cache;
    cache.setMemoryLimit(size * 3);
    cache.insert("a", one);
    cache.insert("b", list(100));
    cache.insert("c", list(100));
    EXPECT_EQ(cache.bytes(), size * 3);
    ASSERT_TRUE(cache.find("a")); // "b" is now the least recently used
    cache.insert("d", list(100));
    EXPECT_FALSE(cache.find("b"));
    EXPECT_TRUE(cache.find("a"));
    EXPECT_TRUE(cache.find("c"));
    EXPECT_TRUE(cache.find("d"));
    EXPECT_EQ(cache.bytes(), size * 3);

    // Replacing a list counts it once.
    cache.insert("d", list(100));
    EXPECT_EQ(cache.bytes(), size * 3);
    // A list larger than the whole bound is not kept, and drops nothing.
    cache.insert("huge", list(1024));
    EXPECT_FALSE(cache.find("huge"));
    EXPECT_EQ(cache.bytes(), size * 3);
    // A lower bound drops the oldest at once.
    cache.setMemoryLimit(size);
    EXPECT_EQ(cache.bytes(), size);
    EXPECT_TRUE(cache.find("d"));
    cache.clear();
    EXPECT_EQ(cache.bytes(), 0u);
    EXPECT_FALSE(cache.find("d"));
}

// Thousands of messages with the same text rank the same; the dates decide,
// equal dates by the order of storing. Walking the lists and scoring every
// match agree, before and after hiding and writing through another connection.
TEST(MailDatabaseTermLists, ManyTiesAtTheCutAreOrderedByDateThenByRow) {
    TempFolder temp;
    MailDatabase db(temp.path);
    std::vector<MailMessage> messages;
    for (int i = 0; i < 3000; ++i)
        messages.push_back(mail("T/" + std::to_string(i), "anna@acme.example", "budget", "the budget for q3",
                                double(i % 7), "Anna Schmidt"));
    // A few that rank better, with the oldest date.
    for (int i = 0; i < 5; ++i)
        messages.push_back(mail("B/" + std::to_string(i), "anna@acme.example", "budget budget",
                                "budget budget budget", -1, "Anna Schmidt"));
    db.upsert(messages);

    auto expected = [&](const std::set<std::string>& hiddenIDs, std::size_t limit) {
        std::vector<std::string> ids;
        for (int i = 0; i < 5 && ids.size() < limit; ++i)
            if (!hiddenIDs.count("B/" + std::to_string(i))) ids.push_back("B/" + std::to_string(i));
        for (int day = 6; day >= 0 && ids.size() < limit; --day)
            for (int i = day; i < 3000 && ids.size() < limit; i += 7)
                if (!hiddenIDs.count("T/" + std::to_string(i))) ids.push_back("T/" + std::to_string(i));
        return ids;
    };
    auto check = [&](const std::set<std::string>& hiddenIDs, const std::string& what) {
        for (std::size_t walkUpTo : {std::size_t(0), std::size_t(2048), std::size_t(100000)}) {
            db.tuneSearch({std::size_t(64) << 20, walkUpTo});
            for (std::int64_t limit : {1, 30, 200}) {
                for (int again = 0; again < 2; ++again) {
                    auto result = db.searchIndex("budget", limit);
                    EXPECT_EQ(idsOf(result.messages), expected(hiddenIDs, static_cast<std::size_t>(limit)))
                        << what << " limit " << limit;
                    EXPECT_EQ(result.summary.matchCount, 3005 - static_cast<std::int64_t>(hiddenIDs.size()))
                        << what;
                }
            }
        }
        EXPECT_GT(db.searchMemory(), 0u);
    };
    check({}, "all shown");

    std::set<std::string> hiddenIDs{"B/1", "T/6", "T/13", "T/5"};
    db.setSpam(std::nullopt, {hiddenIDs.begin(), hiddenIDs.end()}, true);
    check(hiddenIDs, "some marked as spam");

    RawDatabase raw(temp.path / "knowledge.sqlite");
    raw.exec("INSERT INTO excluded_messages(id) VALUES('B/0'),('T/20')");
    hiddenIDs.insert({"B/0", "T/20"});
    check(hiddenIDs, "some hidden by another connection");
}

// Rowids far sparser than the rows (another program moved them) would need
// huge bit lists: the search keeps none and answers as before.
TEST(MailDatabaseTermLists, FarSparserRowidsAreSearchedWithoutLists) {
    TempFolder temp;
    MailDatabase db(temp.path);
    std::vector<MailMessage> messages;
    const std::vector<std::string> subjects = {"budget review", "apollo budget", "invoice", "budget"};
    for (int i = 0; i < 40; ++i)
        messages.push_back(mail("S/" + std::to_string(i), "anna@acme.example", subjects[i % subjects.size()],
                                "notes " + std::to_string(i), double(i), "Anna Schmidt"));
    db.upsert(messages);
    const std::vector<std::string> questions = {"budget", "budget apollo invoice",
                                                "mail from Anna about the budget"};
    std::vector<MailSearchResult> before;
    for (const auto& question : questions)
        before.push_back(db.searchIndex(question, 10));
    EXPECT_GT(db.searchMemory(), 0u);

    {
        RawDatabase raw(temp.path / "knowledge.sqlite");
        // Both rows of a message move together, so they stay linked.
        raw.exec("UPDATE messages SET rowid = rowid + 3000000000 WHERE rowid % 3 = 0");
        raw.exec("UPDATE search SET rowid = rowid + 3000000000 WHERE rowid % 3 = 0");
    }
    for (std::size_t i = 0; i < questions.size(); ++i) {
        auto after = db.searchIndex(questions[i], 10);
        EXPECT_EQ(idsOf(after.messages), idsOf(before[i].messages)) << questions[i];
        EXPECT_EQ(after.summary, before[i].summary) << questions[i];
    }
    EXPECT_EQ(db.searchMemory(), 0u);
}

// A row's length is kept across this connection's writes, except for the rows
// written: a message stored again with a much longer body ranks by its new
// length, exactly as a freshly opened connection ranks it.
TEST(MailDatabaseTermLists, AMessageStoredAgainRanksByItsNewLength) {
    TempFolder temp;
    MailDatabase db(temp.path);
    std::vector<MailMessage> messages;
    for (int i = 0; i < 12; ++i)
        messages.push_back(mail("L/" + std::to_string(i), "anna@acme.example", "notes",
                                "budget " + std::string(static_cast<std::size_t>(i) * 6, 'x') + " words " +
                                    std::to_string(i),
                                double(i)));
    db.upsert(messages);
    auto first = db.searchIndex("budget", 30);
    ASSERT_EQ(first.messages.size(), 12u);
    // The shortest (best ranked) row becomes the longest, and one row gains the word twice.
    std::string filler;
    for (int i = 0; i < 400; ++i)
        filler += " word" + std::to_string(i);
    auto longer = messages[0];
    longer.body = "budget" + filler;
    auto twice = messages[11];
    twice.body = "budget budget";
    db.upsert({longer, twice});

    for (const auto& question : {"budget", "budget words", "budget word7"}) {
        auto kept = db.searchIndex(question, 30);
        MailDatabase fresh(temp.path);
        auto expected = fresh.searchIndex(question, 30);
        EXPECT_EQ(idsOf(kept.messages), idsOf(expected.messages)) << question;
        EXPECT_EQ(kept.summary, expected.summary) << question;
    }
    EXPECT_NE(idsOf(db.searchIndex("budget", 30).messages), idsOf(first.messages));
}
