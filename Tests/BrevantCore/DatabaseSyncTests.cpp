// What a sync asks of the knowledge base: which of some ids are stored, the
// ids under a prefix, the visible messages among some ids in the order of
// the whole list, whether hiding changed anything, and a version that moves
// with every change.

#include "DatabaseTestsSupport.h"

#include <algorithm>
#include <random>

using namespace brevant;
using namespace brevant::testing;

namespace {

TEST(MailDatabaseSync, StoredIDsAreLookedUpByNameAndPrefix) {
    TempFolder temp;
    MailDatabase db(temp.path);
    const std::string a = accountA().string();
    db.upsert({mail(a + "/INBOX/7/1", "x@example.com", "s", "b", 1),
               mail(a + "/INBOX/7/10", "x@example.com", "s", "b", 2),
               mail(a + "/INBOX/70/1", "x@example.com", "s", "b", 3),
               mail(a + "/INBOX/7", "x@example.com", "s", "b", 4),
               mail(a + "/inbox/7/2", "x@example.com", "s", "b", 5),
               mail(a + "/Sent \u00e9/1/3", "x@example.com", "s", "b", 6),
               mail("b1", "y@example.com", "s", "b", 7, "", accountB())});
    db.setVisibleMessages(accountA(), std::set<std::string>{});

    // Hidden messages count as stored; names not stored are left out, asked twice or not.
    EXPECT_EQ(db.storedAmong({a + "/INBOX/7/1", "nothing", "b1", a + "/INBOX/7/1", ""}),
              (std::set<std::string>{a + "/INBOX/7/1", "b1"}));
    EXPECT_TRUE(db.storedAmong({}).empty());

    struct Case {
        std::string prefix;
        std::set<std::string> ids;
    };
    std::vector<Case> cases = {
        {a + "/INBOX/7/", {a + "/INBOX/7/1", a + "/INBOX/7/10"}},
        {a + "/INBOX/7", {a + "/INBOX/7/1", a + "/INBOX/7/10", a + "/INBOX/70/1", a + "/INBOX/7"}},
        {a + "/Sent \u00e9/", {a + "/Sent \u00e9/1/3"}},
        {a + "/Sent e/", {}},
        {a + "/INBOX/8/", {}},
        {"b", {"b1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(db.indexedMessageIDs(MailDatabase::Prefix{c.prefix}), c.ids);
    }
}

// The visible messages among some ids are those of the whole list, in its
// order, whatever hides the others: the sync filter, a spam message, a spam
// sender (found through the index or, for an address without letters or
// digits, through every payload).
TEST(MailDatabaseSync, VisibleAmongSomeIDsIsTheWholeListNarrowed) {
    TempFolder temp;
    MailDatabase db(temp.path);
    std::vector<MailMessage> stored;
    const std::vector<std::string> senders = {"ann@example.com", "promo@shop.example", "!#$@x.example",
                                              "bob@example.com"};
    for (int i = 0; i < 60; ++i) {
        // Few distinct dates, so that many rows tie.
        stored.push_back(mail("m" + std::to_string(i), senders[i % senders.size()], "s", "b", (i * 7) % 5, "",
                              i % 3 ? accountA() : accountB()));
    }
    db.upsert(stored);
    std::set<std::string> matching;
    for (int i = 0; i < 60; i += 2)
        matching.insert("m" + std::to_string(i));
    db.setVisibleMessages(accountA(), matching);
    db.setSpam("promo@shop.example", {"m3", "m8"}, true);
    db.setSpam("!#$@X.example", {}, true);

    auto all = idsOf(db.allMessages());
    std::mt19937 random(20270114);
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> asked;
        for (int i = 0; i < 64; ++i)
            if (random() % 3 == 0) asked.push_back("m" + std::to_string(i));
        std::vector<std::string> expected;
        for (const auto& id : all)
            if (std::find(asked.begin(), asked.end(), id) != asked.end()) expected.push_back(id);
        EXPECT_EQ(idsOf(db.visibleAmong(asked)), expected);
    }
    EXPECT_TRUE(db.visibleAmong({}).empty());
}

// Equal dates list in the order the messages were first stored; storing one
// again keeps its place.
TEST(MailDatabaseSync, EqualDatesListInStoringOrder) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("c", "x@example.com", "s", "b", 1), mail("a", "x@example.com", "s", "b", 1)});
    db.upsert({mail("b", "x@example.com", "s", "b", 1), mail("z", "x@example.com", "s", "b", 2),
               mail("y", "x@example.com", "s", "b", 0)});
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"z", "c", "a", "b", "y"}));
    db.upsert({mail("c", "x@example.com", "again", "b", 1)});
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"z", "c", "a", "b", "y"}));
    EXPECT_EQ(idsOf(db.visibleAmong({"b", "c", "y"})), (std::vector<std::string>{"c", "b", "y"}));
    // A message stored later gets a larger row than every stored one.
    auto last = db.lastMessageRow();
    db.upsert({mail("new", "x@example.com", "s", "b", 1)});
    EXPECT_GT(db.lastMessageRow(), last);
}

// The version stays while nothing changes (reads, storing nothing, hiding
// what is hidden already) and moves with every write, here or through
// another connection.
TEST(MailDatabaseSync, TheVersionMovesWithEveryChangeAndOnlyThen) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("a1", "x@example.com", "s", "b", 1), mail("a2", "x@example.com", "s", "b", 2)});
    auto version = db.version();
    db.allMessages();
    db.upsert({});
    EXPECT_FALSE(db.setVisibleMessages(accountA(), std::nullopt));
    EXPECT_EQ(db.version(), version);

    EXPECT_TRUE(db.setVisibleMessages(accountA(), std::set<std::string>{"a1"}));
    EXPECT_GT(db.version(), version);
    version = db.version();
    EXPECT_FALSE(db.setVisibleMessages(accountA(), std::set<std::string>{"a1", "elsewhere"}));
    EXPECT_EQ(db.version(), version);
    EXPECT_EQ(idsOf(db.allMessages()), std::vector<std::string>{"a1"});
    EXPECT_TRUE(db.setVisibleMessages(accountA(), std::nullopt));
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"a2", "a1"}));
    version = db.version();

    db.upsert({mail("a3", "x@example.com", "s", "b", 3)});
    EXPECT_GT(db.version(), version);
    version = db.version();

    RawDatabase raw(temp.path / "knowledge.sqlite");
    raw.exec("INSERT INTO spam_senders(address) VALUES('x@example.com')");
    EXPECT_GT(db.version(), version);
    EXPECT_TRUE(db.allMessages().empty());
}

} // namespace
