// The ranked search against a plain reading of its rules: every statement
// written out as SQL and run on a second connection to the same file, over
// random stores (hidden, spam and removed mail, several accounts, changes
// made by another connection between questions) and random questions and
// plans. Both must give the same messages in the same order and the same
// summary.

#include "Database.h"
#include "DatabaseTestsSupport.h"
#include "MailSearch.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>

using namespace brevant;
using namespace brevant::testing;

namespace {

using Kind = MailSearchSummary::Kind;
using Strings = std::vector<std::string>;

// "Now": day 400 after 2024-01-01.
const double kNow = 1704067200.0 + 400 * 86400.0;

// The search as its rules state it, statement by statement.
class ReferenceSearch {
public:
    explicit ReferenceSearch(RawDatabase& raw) : raw_(raw) {}

    MailSearchResult search(std::string_view question, std::int64_t limit,
                            const std::optional<SearchPlan>& plan) {
        MailSearchQuery query(question);
        std::optional<std::string> sender;
        Strings terms;
        bool planned = false;
        if (query.recent) {
            sender = query.sender;
            terms = query.terms;
        } else if (plan) {
            sender = plan->sender;
            terms = plan->terms;
            planned = true;
        } else {
            sender = query.sender;
            terms = query.terms;
        }

        MailSearchSummary summary;
        summary.indexedCount =
            count("SELECT COUNT(*) FROM messages m WHERE " + MailDatabase::visible("m"), {});
        std::int64_t clamped = std::clamp<std::int64_t>(limit, 1, 200);
        Strings conditions{MailDatabase::visible("m")};
        Strings values;
        Strings matchParts;
        summary.kind = sender ? Kind::sender : Kind::allTerms;

        if (sender) {
            if (MailSearchQuery::isAddress(*sender)) {
                conditions.push_back("LOWER(json_extract(m.payload,'$.sender')) = ?");
                values.push_back(text::lowercased(*sender));
            } else {
                auto words = MailSearchQuery::words(*sender);
                if (words.size() > 24) words.resize(24);
                if (!words.empty())
                    matchParts.push_back("sender:(" + MailSearchQuery::literalTerms(words, " AND ") + ")");
                else
                    conditions.push_back("0");
            }
        }
        if (query.recent) {
            summary.kind = Kind::recent;
        } else if (!terms.empty()) {
            std::string op = " AND ";
            if (!sender) {
                op = terms.size() == 1 ? " AND " : " OR ";
                summary.kind = terms.size() == 1 ? Kind::allTerms : Kind::anyTerms;
            } else if (planned && terms.size() > 1) {
                op = " OR ";
                summary.kind = Kind::anyTerms;
            } else {
                summary.kind = Kind::sender;
            }
            for (const auto& term : terms)
                summary.terms.push_back(resolve(term));
            matchParts.push_back("(" + MailSearchQuery::literalTerms(summary.terms, op) + ")");
        }
        std::string rowSource = "messages m";
        if (!matchParts.empty()) {
            conditions.push_back("search MATCH ?");
            values.push_back(text::join(matchParts, " AND "));
            rowSource = "search JOIN messages m ON m.id=search.id";
        }
        std::string where = text::join(conditions, " AND ");
        std::int64_t matchCount = count("SELECT COUNT(*) FROM " + rowSource + " WHERE " + where, values);
        summary.matchCount = matchCount;
        if (planned && plan->days) {
            char buffer[64];
            auto end = std::to_chars(buffer, buffer + sizeof buffer, kNow - double(*plan->days) * 86400.0,
                                     std::chars_format::fixed)
                           .ptr;
            auto windowValues = values;
            windowValues.emplace_back(buffer, end);
            auto windowWhere = where + " AND m.date >= ?";
            auto windowCount =
                count("SELECT COUNT(*) FROM " + rowSource + " WHERE " + windowWhere, windowValues);
            if (windowCount >= 1) {
                where = windowWhere;
                values = windowValues;
                summary.matchCount = windowCount;
                summary.sinceDays = plan->days;
            }
        }
        if (planned && plan->sender && matchCount == 0)
            return search(question, clamped, SearchPlan{plan->terms, plan->days, std::nullopt});
        std::string order = !matchParts.empty() && (!sender || planned)
                                ? "bm25(search,0,4,5,1,3), m.date DESC"
                                : "m.date DESC";
        auto ids = raw_.column("SELECT m.id FROM " + rowSource + " WHERE " + where + " ORDER BY " + order +
                                   " LIMIT " + std::to_string(clamped),
                               values);
        failOnError();
        summary.sender = sender;
        summary.matchingMessageIDs = ids;
        MailSearchResult result;
        result.summary = summary;
        for (const auto& id : ids) {
            MailMessage m;
            m.id = id;
            result.messages.push_back(m);
        }
        return result;
    }

private:
    std::int64_t count(const std::string& sql, const Strings& values) {
        auto rows = raw_.column(sql, values);
        failOnError();
        return rows.empty() ? 0 : std::stoll(rows.front());
    }
    // A statement that stops with an error fails the search, with SQLite's message.
    void failOnError() {
        if (!raw_.lastError().empty()) throw std::runtime_error(raw_.lastError());
    }

    std::string resolve(const std::string& term) {
        auto length = text::characterCount(term);
        if (length < 5) return term;
        const std::string probe = "SELECT COUNT(*) FROM search WHERE search MATCH ?";
        if (count(probe, {"\"" + term + "\""}) > 0) return term;
        for (std::size_t k = length - 1; k >= 4; --k) {
            auto prefix = text::prefixCharacters(term, k);
            if (count(probe, {"\"" + prefix + "\"*"}) > 0) return prefix + "*";
        }
        return term;
    }

    RawDatabase& raw_;
};

const Strings kWords = {"budget",   "budgets", "review",  "invoice",  "invoices", "meeting",
                        "meetings", "apollo",  "kestrel", "contract", "renewal",  "offsite",
                        "agenda",   "payroll", "hiring",  "security", "audit",    "会議",
                        "資料",     "réunion", "lunch",   "q3",       "plan",     "signed"};
// The last sender has the words of the first address in both its name and its
// address, but neither is that address.
const Strings kPeople = {"Anna Schmidt",
                         "Lukas Müller",
                         "Dev Weekly",
                         "Hannah Wagner",
                         "",
                         "Bank Team",
                         "anna.schmidt@acme.example",
                         "Anna Schmidt"};
// The last one differs from the first only in its top-level domain.
const Strings kAddresses = {"anna.schmidt@acme.example", "Lukas@Example.org",    "news@dev.example",
                            "hannah@wagner.example",     "noreply@bank.example", "ANNA.SCHMIDT@acme.example",
                            "anna_schmidt@acme.example", "anna.schmidt@acme.org"};
// Questions' words that only match by a prefix, or not at all.
const Strings kProbeWords = {"budgetary", "invoicing", "meetingroom", "kestrels", "zzzzzz", "apollonia"};

template <class T> const T& pick(std::mt19937& random, const std::vector<T>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
}
bool chance(std::mt19937& random, double p) {
    return std::bernoulli_distribution(p)(random);
}

std::string someWords(std::mt19937& random, int most) {
    std::string text;
    int n = std::uniform_int_distribution<int>(0, most)(random);
    for (int i = 0; i < n; ++i)
        text += pick(random, kWords) + (chance(random, 0.2) ? "の" : " ");
    return text;
}

struct Store {
    std::vector<MailMessage> messages;
};

// Random messages with distinct dates, so that every order is total.
std::vector<MailMessage> randomMessages(std::mt19937& random, std::size_t count, std::size_t firstId) {
    std::vector<MailMessage> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t who = std::uniform_int_distribution<std::size_t>(0, kAddresses.size() - 1)(random);
        double day = std::uniform_real_distribution<double>(0, 400)(random) + double(firstId + i) * 1e-6;
        auto message = mail((chance(random, 0.5) ? "A/" : "B/") + std::to_string(firstId + i),
                            kAddresses[who], someWords(random, 3), someWords(random, 12), day, kPeople[who],
                            chance(random, 0.7) ? accountA() : accountB());
        if (chance(random, 0.2)) message.cc = "copy@example.com " + pick(random, kPeople);
        out.push_back(message);
    }
    return out;
}

std::string randomQuestion(std::mt19937& random) {
    switch (std::uniform_int_distribution<int>(0, 9)(random)) {
    case 0:
        return "what's new today?";
    case 1:
        return "emails from " + pick(random, kAddresses);
    case 2:
        return "mail from " + pick(random, kPeople) + " about " + pick(random, kWords);
    case 3:
        return "from: \"" + pick(random, kPeople) + "\" " + someWords(random, 2);
    case 4:
        return pick(random, kProbeWords) + " " + someWords(random, 1);
    case 5:
        return "What did they say about the " + pick(random, kWords) + "?";
    default:
        return someWords(random, 4);
    }
}

std::optional<SearchPlan> randomPlan(std::mt19937& random) {
    if (chance(random, 0.6)) return std::nullopt;
    SearchPlan plan;
    int n = std::uniform_int_distribution<int>(1, 4)(random);
    for (int i = 0; i < n; ++i)
        plan.terms.push_back(chance(random, 0.2) ? pick(random, kProbeWords) : pick(random, kWords));
    std::sort(plan.terms.begin(), plan.terms.end());
    // Now and then a term twice: each copy is a phrase of its own.
    if (!chance(random, 0.15))
        plan.terms.erase(std::unique(plan.terms.begin(), plan.terms.end()), plan.terms.end());
    static const std::vector<std::optional<std::int64_t>> days = {std::nullopt, 1, 2, 30, 365};
    plan.days = pick(random, days);
    if (chance(random, 0.4)) {
        auto sender = chance(random, 0.5) ? pick(random, kAddresses) : pick(random, kPeople);
        if (chance(random, 0.1)) sender = "nobody.here@example.com";
        plan.sender = sender;
    }
    return plan;
}

void expectSame(const MailSearchResult& expected, const MailSearchResult& actual, const std::string& what) {
    EXPECT_EQ(idsOf(actual.messages), idsOf(expected.messages)) << what;
    EXPECT_EQ(actual.summary, expected.summary) << what;
}

} // namespace

namespace {

// Asks the random questions of stores made from these seeds, the search tuned
// as given. Returns the number of questions.
std::size_t askRandomQuestions(std::uint32_t firstSeed, std::uint32_t lastSeed,
                               std::optional<MailDatabase::SearchTuning> tuning) {
    std::size_t questions = 0;
    for (std::uint32_t seed = firstSeed; seed <= lastSeed; ++seed) {
        std::mt19937 random(seed);
        TempFolder temp;
        FixedClock clock(Date::fromUnix(kNow));
        MailDatabase db(temp.path, clock);
        if (tuning) db.tuneSearch(*tuning);
        RawDatabase raw(temp.path / "knowledge.sqlite");
        ReferenceSearch reference(raw);
        std::size_t mostKept = 0;

        std::size_t nextId = 0;
        auto ask = [&](int rounds) {
            std::string question;
            std::optional<SearchPlan> plan;
            std::int64_t limit = 0;
            for (int i = 0; i < rounds; ++i) {
                // Now and then the same question again, its lists all kept.
                if (i == 0 || !chance(random, 0.15)) {
                    question = randomQuestion(random);
                    plan = randomPlan(random);
                    limit = chance(random, 0.1) ? std::uniform_int_distribution<int>(-2, 400)(random)
                                                : std::uniform_int_distribution<int>(1, 40)(random);
                }
                std::string what = "seed " + std::to_string(seed) + ": \"" + question + "\" limit " +
                                   std::to_string(limit) + (plan ? " with a plan" : "");
                expectSame(reference.search(question, limit, plan), db.searchIndex(question, limit, plan),
                           what);
                ++questions;
                mostKept = std::max(mostKept, db.searchMemory());
                if (tuning) {
                    EXPECT_LE(db.searchMemory(), tuning->memory) << what;
                }
                if (::testing::Test::HasFailure()) return;
            }
        };

        auto first = randomMessages(random, 150 + seed * 40, nextId);
        nextId += first.size();
        db.upsert(first);
        ask(120);

        // Hidden by the sync filter, marked as spam, removed, replaced.
        std::set<std::string> matching;
        for (const auto& id : db.indexedMessageIDs(accountB()))
            if (chance(random, 0.7)) matching.insert(id);
        db.setVisibleMessages(accountB(), matching);
        Strings spamIDs;
        for (int i = 0; i < 10; ++i)
            spamIDs.push_back(pick(random, first).id);
        db.setSpam(std::nullopt, spamIDs, true);
        ask(80);
        db.setSpam(std::string("Lukas@EXAMPLE.org"), {}, true);
        ask(80);
        Strings removed;
        for (int i = 0; i < 15; ++i)
            removed.push_back(pick(random, first).id);
        db.removeMessages(removed);
        auto more = randomMessages(random, 60, nextId);
        nextId += more.size();
        more.push_back(first.back()); // stored again, unchanged
        db.upsert(more);
        ask(80);

        // Changes made through another connection are seen as well.
        raw.exec("INSERT OR IGNORE INTO excluded_messages(id) SELECT id FROM messages WHERE id LIKE 'A/1%'");
        raw.exec("INSERT OR IGNORE INTO spam_senders(address) VALUES('news@dev.example')");
        ask(80);
        // The index itself changed by another connection: every kept list is stale.
        raw.exec("UPDATE search SET body = body || ' budget apollo renewal' WHERE rowid % 5 = 0");
        ask(40);
        db.removeMessages(MailDatabase::Prefix{"B/"});
        db.setSpam(std::string("news@dev.example"), {}, false);
        ask(60);
        // The search kept lists between questions.
        EXPECT_GT(mostKept, 0u) << "seed " << seed;
        if (::testing::Test::HasFailure()) break;
    }
    return questions;
}

} // namespace

TEST(MailDatabaseSearchDifferential, RandomStoresAndQuestionsGiveWhatTheRulesGive) {
    EXPECT_GE(askRandomQuestions(1, 6, std::nullopt), 3000u);
}

// The best rows found by walking the lists from their best rows down, not by
// scoring every match, whatever the number of matches.
TEST(MailDatabaseSearchDifferential, WalkingTheListsGivesTheSameResults) {
    EXPECT_GE(askRandomQuestions(7, 9, MailDatabase::SearchTuning{std::size_t(64) << 20, 0}), 1500u);
}

// A bound that holds only a few lists at a time: lists are dropped and read
// again between and within questions.
TEST(MailDatabaseSearchDifferential, ATinyMemoryBoundGivesTheSameResults) {
    EXPECT_GE(askRandomQuestions(10, 12, MailDatabase::SearchTuning{std::size_t(6) << 10, 0}), 1500u);
}

namespace {

// Messages dated on whole days of a short span, so that many share a date and
// the order among equal dates counts.
std::vector<MailMessage> newestFirstTiedMessages(std::mt19937& random, std::size_t count,
                                                 std::size_t firstId) {
    std::vector<MailMessage> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t who = std::uniform_int_distribution<std::size_t>(0, kAddresses.size() - 1)(random);
        double day = std::uniform_int_distribution<int>(0, 12)(random);
        out.push_back(mail((chance(random, 0.5) ? "A/" : "B/") + std::to_string(firstId + i), kAddresses[who],
                           someWords(random, 3), someWords(random, 8), day, kPeople[who],
                           chance(random, 0.7) ? accountA() : accountB()));
    }
    return out;
}

// The questions listed newest first: recent ones, sender addresses (in the
// letter case of the stored mail or not) and senders given by words, with and
// without terms.
// Every visible message, newest first, as the app lists them.
void expectListedAsTheRulesList(RawDatabase& raw, MailDatabase& db, const std::string& what) {
    EXPECT_EQ(idsOf(db.allMessages()),
              raw.column("SELECT id FROM messages WHERE " + MailDatabase::visible("") +
                             " ORDER BY date DESC, rowid",
                         {}))
        << what;
}

Strings newestFirstQuestions() {
    Strings questions = {"what's new today?", "", "anything urgent?"};
    for (const auto& address : kAddresses) {
        questions.push_back("emails from " + address);
        questions.push_back("emails from " + text::uppercased(address) + " about the budget");
    }
    questions.push_back("mail from NEWS@dev.example about the agenda review");
    for (const auto& person : kPeople) {
        if (person.empty()) continue;
        questions.push_back("mail from " + person);
        questions.push_back("mail from " + person + " about the invoice");
        questions.push_back("from: \"" + person + "\" meeting 会議");
    }
    return questions;
}

} // namespace

// The same comparison for the questions answered newest first, each asked
// again and again so that what is kept between questions is used, over mail
// whose dates often tie, with every kind of write from both connections in
// between (dates and senders changed under the kept copies among them).
TEST(MailDatabaseSearchDifferential, NewestFirstQuestionsAskedAgainAfterWritesGiveWhatTheRulesGive) {
    const auto questions = newestFirstQuestions();
    std::size_t asked = 0;
    for (std::uint32_t seed = 11; seed <= 13; ++seed) {
        std::mt19937 random(seed);
        TempFolder temp;
        FixedClock clock(Date::fromUnix(kNow));
        MailDatabase db(temp.path, clock);
        RawDatabase raw(temp.path / "knowledge.sqlite");
        ReferenceSearch reference(raw);

        std::string stage;
        auto ask = [&] {
            // Two seeds list every message first, as the app does when it
            // opens the workspace, so that their dates and senders are known
            // before the first question; the other learns them question by question.
            if (seed != 11) expectListedAsTheRulesList(raw, db, "seed " + std::to_string(seed) + " " + stage);
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& question : questions) {
                    std::int64_t limit = std::uniform_int_distribution<int>(1, 25)(random);
                    std::optional<SearchPlan> plan;
                    // A recent question ignores a plan.
                    if (pass == 1 && question.empty()) plan = SearchPlan{{"budget"}, 30, "news@dev.example"};
                    std::string what = "seed " + std::to_string(seed) + " " + stage + ": \"" + question +
                                       "\" limit " + std::to_string(limit);
                    expectSame(reference.search(question, limit, plan), db.searchIndex(question, limit, plan),
                               what);
                    ++asked;
                    if (::testing::Test::HasFailure()) return;
                }
            }
        };

        std::size_t nextId = 0;
        auto first = newestFirstTiedMessages(random, 250, nextId);
        nextId += first.size();
        db.upsert(first);
        stage = "first";
        ask();

        // Hidden by the sync filter and as spam, through this connection.
        std::set<std::string> matching;
        for (const auto& id : db.indexedMessageIDs(accountB()))
            if (chance(random, 0.7)) matching.insert(id);
        db.setVisibleMessages(accountB(), matching);
        Strings spamIDs;
        for (int i = 0; i < 12; ++i)
            spamIDs.push_back(pick(random, first).id);
        db.setSpam(std::nullopt, spamIDs, true);
        db.setSpam(std::string("Lukas@EXAMPLE.org"), {}, true);
        stage = "hidden";
        ask();

        // Stored again with other senders and dates, removed, added.
        std::vector<MailMessage> changed;
        for (int i = 0; i < 30; ++i) {
            auto message = pick(random, first);
            std::size_t who = std::uniform_int_distribution<std::size_t>(0, kAddresses.size() - 1)(random);
            message.sender = kAddresses[who];
            message.senderName = kPeople[who];
            message.date = Date::fromUnix(message.date.unix() + 86400.0 * (chance(random, 0.5) ? 1 : -1));
            changed.push_back(message);
        }
        db.upsert(changed);
        Strings removed;
        for (int i = 0; i < 15; ++i)
            removed.push_back(pick(random, first).id);
        db.removeMessages(removed);
        auto more = newestFirstTiedMessages(random, 40, nextId);
        nextId += more.size();
        db.upsert(more);
        stage = "rewritten";
        ask();

        // Through the other connection: dates moved, a sender's address
        // changed to one with the same words (so the index still fits), mail
        // hidden and a sender marked as spam.
        raw.exec("UPDATE messages SET date=date+86400.0 WHERE id LIKE '%3' OR id LIKE '%7'");
        raw.exec("UPDATE messages SET payload=CAST(json_set(CAST(payload AS TEXT),'$.sender',"
                 "'anna_schmidt@acme.example') AS BLOB) WHERE id LIKE 'A/%' AND "
                 "lower(json_extract(payload,'$.sender'))='anna.schmidt@acme.example'");
        EXPECT_GT(raw.number("SELECT changes()"), 0);
        raw.exec("INSERT OR IGNORE INTO excluded_messages(id) SELECT id FROM messages WHERE id LIKE 'A/1%'");
        raw.exec("INSERT OR IGNORE INTO spam_senders(address) VALUES('news@dev.example')");
        stage = "changed elsewhere";
        ask();

        // And back through this connection.
        db.setSpam(std::string("news@dev.example"), {}, false);
        db.setSpam(std::string("lukas@example.org"), {}, false);
        db.removeMessages(MailDatabase::Prefix{"B/"});
        stage = "shown again";
        ask();
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GE(asked, 1000u);
}

namespace {

// One write through the searching connection, as live sync makes them: a new
// message, a message stored again (changed or not), a removal, a message or
// sender marked as spam or no longer, the sync filter changed. Returns what
// it did.
std::string oneWrite(std::mt19937& random, MailDatabase& db, std::vector<MailMessage>& stored,
                     std::size_t& nextId) {
    auto storedOne = [&]() -> MailMessage& {
        return stored[std::uniform_int_distribution<std::size_t>(0, stored.size() - 1)(random)];
    };
    switch (std::uniform_int_distribution<int>(0, 11)(random)) {
    case 0:
    case 1:
    case 2: {
        auto message = randomMessages(random, 1, nextId++).front();
        db.upsert({message});
        stored.push_back(message);
        return "stored " + message.id;
    }
    case 3: {
        // Other words, sender and date under the same id.
        MailMessage& message = storedOne();
        auto replacement = randomMessages(random, 1, nextId++).front();
        replacement.id = message.id;
        replacement.accountID = message.accountID;
        message = replacement;
        db.upsert({message});
        return "stored again changed " + message.id;
    }
    case 4: {
        const MailMessage& message = storedOne();
        db.upsert({message});
        return "stored again unchanged " + message.id;
    }
    case 5: {
        if (stored.size() < 20) return "nothing";
        auto at = std::uniform_int_distribution<std::size_t>(0, stored.size() - 1)(random);
        std::string id = stored[at].id;
        stored.erase(stored.begin() + static_cast<std::ptrdiff_t>(at));
        db.removeMessages({id});
        return "removed " + id;
    }
    case 6: {
        // A removed message back with its old id and new words.
        auto message = randomMessages(random, 1, nextId++).front();
        std::string id = storedOne().id;
        db.removeMessages({id});
        std::erase_if(stored, [&](const MailMessage& m) { return m.id == id; });
        message.id = id;
        db.upsert({message});
        stored.push_back(message);
        return "removed and stored again " + id;
    }
    case 7: {
        bool spam = chance(random, 0.6);
        std::string id = storedOne().id;
        db.setSpam(std::nullopt, {id}, spam);
        return std::string(spam ? "marked " : "unmarked ") + id;
    }
    case 8: {
        bool spam = chance(random, 0.5);
        std::string address = pick(random, kAddresses);
        db.setSpam(address, {}, spam);
        return std::string(spam ? "marked sender " : "unmarked sender ") + address;
    }
    case 9: {
        std::set<std::string> matching;
        for (const auto& id : db.indexedMessageIDs(accountB()))
            if (chance(random, 0.8)) matching.insert(id);
        db.setVisibleMessages(accountB(), chance(random, 0.2) ? std::nullopt : std::optional(matching));
        return "sync filter";
    }
    default: {
        // A few at once, new and stored again.
        auto batch = randomMessages(random, 3, nextId);
        nextId += batch.size();
        batch.push_back(storedOne());
        batch.back().body += " budget";
        db.upsert(batch);
        for (std::size_t i = 0; i + 1 < batch.size(); ++i)
            stored.push_back(batch[i]);
        for (auto& message : stored)
            if (message.id == batch.back().id) message = batch.back();
        return "stored four";
    }
    }
}

} // namespace

// Questions between single writes through the same connection, as during
// live sync: what is kept between questions is brought up to date with each
// write (new, stored again, removed, hidden, shown again) instead of being
// read again, and must give exactly what the rules give after every one.
TEST(MailDatabaseSearchDifferential, QuestionsBetweenWritesOnTheSameConnectionGiveWhatTheRulesGive) {
    std::size_t asked = 0, keptThroughWrites = 0;
    const auto newestFirst = newestFirstQuestions();
    for (std::uint32_t seed = 21; seed <= 24; ++seed) {
        std::mt19937 random(seed);
        TempFolder temp;
        FixedClock clock(Date::fromUnix(kNow));
        MailDatabase db(temp.path, clock);
        // One seed walks the lists from their best rows down.
        if (seed == 24) db.tuneSearch(MailDatabase::SearchTuning{std::size_t(64) << 20, 0});
        RawDatabase raw(temp.path / "knowledge.sqlite");
        ReferenceSearch reference(raw);

        std::size_t nextId = 0;
        auto stored = randomMessages(random, 200, nextId);
        nextId += stored.size();
        db.upsert(stored);

        // The questions are asked again and again, so their lists are kept.
        std::vector<std::pair<std::string, std::optional<SearchPlan>>> questions;
        for (int i = 0; i < 12; ++i)
            questions.emplace_back(randomQuestion(random), randomPlan(random));
        for (int i = 0; i < 4; ++i)
            questions.emplace_back(pick(random, newestFirst), std::nullopt);

        std::string history;
        for (int round = 0; round < 150; ++round) {
            int questionsNow = std::uniform_int_distribution<int>(1, 3)(random);
            for (int i = 0; i < questionsNow; ++i) {
                const auto& [question, plan] =
                    chance(random, 0.8) ? pick(random, questions)
                                        : questions.emplace_back(randomQuestion(random), randomPlan(random));
                std::int64_t limit = std::uniform_int_distribution<int>(1, 30)(random);
                std::string what = "seed " + std::to_string(seed) + " round " + std::to_string(round) +
                                   " after" + history + ": \"" + question + "\" limit " +
                                   std::to_string(limit) + (plan ? " with a plan" : "");
                expectSame(reference.search(question, limit, plan), db.searchIndex(question, limit, plan),
                           what);
                ++asked;
                if (::testing::Test::HasFailure()) return;
            }
            bool keptBefore = db.searchMemory() > 0;
            std::string done = oneWrite(random, db, stored, nextId);
            // Now and then every message is listed, as the app does after a
            // sync: what that read teaches the kept dates and senders must
            // follow the writes after it.
            if (chance(random, 0.1)) {
                expectListedAsTheRulesList(raw, db, "seed " + std::to_string(seed) + " after" + history);
                done += ", listed";
            }
            if (keptBefore && db.searchMemory() > 0) ++keptThroughWrites;
            // The last few writes, to tell what led to a difference.
            history += " | " + done;
            if (history.size() > 400) history.erase(0, history.size() - 400);
        }
        // Another connection's write between them is noticed too.
        raw.exec("UPDATE search SET body = body || ' apollo' WHERE rowid % 7 = 0");
        for (const auto& [question, plan] : questions) {
            expectSame(reference.search(question, 20, plan), db.searchIndex(question, 20, plan),
                       "seed " + std::to_string(seed) + " after another connection's write: \"" + question +
                           "\"");
            ++asked;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GE(asked, 1000u);
    // The lists outlived most writes.
    EXPECT_GT(keptThroughWrites, 300u);
}

namespace {

// A size entry (a row's number of tokens per column) as another program
// might leave it.
struct DifferentialBadSizeEntry {
    const char* what;
    const char* update; // ?1 is the row
};
const DifferentialBadSizeEntry kDifferentialBadSizeEntries[] = {
    {"text", "UPDATE search_docsize SET sz='not sizes' WHERE id=?1"},
    {"one byte too many", "UPDATE search_docsize SET sz=sz||x'01' WHERE id=?1"},
    {"one byte too few", "UPDATE search_docsize SET sz=substr(sz,1,length(sz)-1) WHERE id=?1"},
    {"empty", "UPDATE search_docsize SET sz=x'' WHERE id=?1"},
};

} // namespace

// A size entry another program wrote badly, on a hidden row the rules never
// rank or on a visible one they do: every question gives what the rules
// give, and fails, with SQLite's own message, exactly when they fail.
TEST(MailDatabaseSearchDifferential, ASizeEntryWrittenBadlyGivesWhatTheRulesGive) {
    const auto newestFirst = newestFirstQuestions();
    std::uint32_t seed = 31;
    for (const auto& entry : kDifferentialBadSizeEntries) {
        for (bool onHiddenRow : {true, false}) {
            ++seed;
            std::mt19937 random(seed);
            TempFolder temp;
            FixedClock clock(Date::fromUnix(kNow));
            MailDatabase db(temp.path, clock);
            RawDatabase raw(temp.path / "knowledge.sqlite");
            ReferenceSearch reference(raw);
            db.upsert(randomMessages(random, 200, 0));
            // Lists are kept from before the damage, and dropped by it.
            for (const char* question : {"budget", "budget review", "offsite agenda"})
                db.searchIndex(question, 10, std::nullopt);

            auto row =
                raw.value("SELECT rowid FROM search WHERE search MATCH 'budget' ORDER BY rowid LIMIT 1");
            ASSERT_NE(row, "<none>");
            if (onHiddenRow)
                raw.exec("INSERT INTO excluded_messages(id) SELECT id FROM messages WHERE rowid=" + row);
            sqlite3_stmt* update = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(raw.handle(), entry.update, -1, &update, nullptr), SQLITE_OK);
            sqlite3_bind_int64(update, 1, std::stoll(row));
            EXPECT_EQ(sqlite3_step(update), SQLITE_DONE);
            sqlite3_finalize(update);
            ASSERT_EQ(sqlite3_changes(raw.handle()), 1);

            std::vector<std::pair<std::string, std::optional<SearchPlan>>> questions = {
                {"budget", std::nullopt},
                {"budget review apollo", std::nullopt},
                {"What did they say about the budget?", SearchPlan{{"budget", "lunch"}, std::nullopt, {}}},
                {"budget", SearchPlan{{"budget"}, 365, {}}},
            };
            for (int i = 0; i < 60; ++i)
                questions.emplace_back(randomQuestion(random), randomPlan(random));
            for (int i = 0; i < 10; ++i)
                questions.emplace_back(pick(random, newestFirst), std::nullopt);
            std::size_t failed = 0;
            // Twice: the second time with whatever the first kept.
            for (int pass = 0; pass < 2; ++pass) {
                for (const auto& [question, plan] : questions) {
                    std::string what = std::string(entry.what) + (onHiddenRow ? " on a hidden row" : "") +
                                       ", pass " + std::to_string(pass) + ": \"" + question + "\"" +
                                       (plan ? " with a plan" : "");
                    std::optional<MailSearchResult> expected;
                    std::string expectedError;
                    try {
                        expected = reference.search(question, 20, plan);
                    } catch (const std::exception& error) {
                        expectedError = error.what();
                    }
                    try {
                        auto actual = db.searchIndex(question, 20, plan);
                        if (expected)
                            expectSame(*expected, actual, what);
                        else
                            ADD_FAILURE() << what << ": answered where the rules fail with " << expectedError;
                    } catch (const BrevantError& error) {
                        EXPECT_FALSE(expected) << what << ": failed where the rules answer: " << error.what();
                        EXPECT_EQ(error.what(), "Knowledge base: " + expectedError) << what;
                        ++failed;
                    }
                    if (::testing::Test::HasFailure()) return;
                }
            }
            // The damaged row is ranked by the rules' own statement only when it is visible.
            if (onHiddenRow)
                EXPECT_EQ(failed, 0u) << entry.what;
            else
                EXPECT_GE(failed, 2u) << entry.what;
        }
    }
}
