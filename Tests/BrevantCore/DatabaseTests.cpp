// The knowledge base: opening, migration, writes, reads and hiding mail.

#include "Database.h"
#include "DatabaseTestsSupport.h"
#include "MIMEParser.h"
#include "Platform/Error.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

using namespace brevant;
using namespace brevant::testing;

// ---- Opening ----

TEST(MailDatabaseOpen, CreatesOwnerOnlyFolderAndFileWithTheSchema) {
    TempFolder temp;
    // Neither of these two levels exists yet, so the constructor has to create both, and the mode
    // of each is checked below.
    auto folder = temp.path / "data" / "Personal";
    { MailDatabase db(folder); }
    // The database object is already destroyed here, so the checks see what an open leaves behind
    // on disk. The modes are octal.
    EXPECT_EQ(modeOf(temp.path / "data"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "knowledge.sqlite"), 0600u);

    RawDatabase raw(folder / "knowledge.sqlite");
    EXPECT_EQ(raw.number("PRAGMA user_version"), 3);
    // WAL mode is a lasting property of the file, which is why a separate connection can see it.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
    // The statements are compared as text, so even a changed space in a CREATE statement fails
    // here. The LIKE pattern leaves out the shadow tables FTS5 keeps for the index (search_data
    // and the like), but not "search" itself, since "_" demands one more character.
    EXPECT_EQ(
        raw.column("SELECT sql FROM sqlite_master WHERE type='table' AND name NOT LIKE 'search_%' ORDER BY "
                   "name"),
        (std::vector<std::string>{
            "CREATE TABLE excluded_messages(id TEXT PRIMARY KEY)",
            "CREATE TABLE messages(id TEXT PRIMARY KEY, account TEXT NOT NULL, date REAL NOT NULL, payload "
            "BLOB NOT NULL)",
            "CREATE VIRTUAL TABLE search USING fts5(id UNINDEXED, sender, subject, body, recipients, "
            "tokenize='porter unicode61')",
            "CREATE TABLE spam_messages(id TEXT PRIMARY KEY)",
            "CREATE TABLE spam_senders(address TEXT PRIMARY KEY)",
        }));
    // Indexes that SQLite makes by itself for the TEXT primary keys have no SQL text, so the last
    // condition leaves them out of the count.
    EXPECT_EQ(raw.number(
                  "SELECT count(*) FROM sqlite_master WHERE type IN ('index','trigger') AND sql IS NOT NULL"),
              0);
    EXPECT_EQ(raw.number("SELECT count(*) FROM messages"), 0);
}

TEST(MailDatabaseOpen, ExistingFolderIsMadeOwnerOnly) {
    TempFolder temp;
    auto folder = temp.path / "Personal";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    // chmod is not subject to the umask, so the folder starts as 0755 whatever the environment,
    // and the 0700 below has to come from this open.
    MailDatabase db(folder);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(MailDatabaseOpen, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
    TempFolder temp;
    auto folder = temp.path / "Personal";
    fs::create_directory(folder);
    // Any uid other than this process's own would do. The owner is changed after the folder is
    // made, so the database finds a folder that exists and is not its own.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(errorOf([&] { MailDatabase db(folder); }),
              "The workspace folder " + folder.string() + " belongs to another user, so it was not opened.");
    // The owner must be checked before SQLite creates anything: a refused folder is left as it was
    // found.
    EXPECT_FALSE(fs::exists(folder / "knowledge.sqlite"));
}

TEST(MailDatabaseOpen, Failures) {
    TempFolder temp;
    // A file where the folder should be: the file system's error.
    auto file = temp.path / "plain";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the open below.
    std::ofstream(file) << "x";
    // The braces are needed: with parentheses this would be read as the declaration of a variable
    // called file.
    EXPECT_THROW(MailDatabase{file}, fs::filesystem_error);

    // A folder where the database file should be.
    auto folder = temp.path / "Busy";
    fs::create_directories(folder / "knowledge.sqlite");
    // Failing to open has its own fixed text, without the "Knowledge base: " that precedes
    // SQLite's messages in the next case.
    EXPECT_EQ(errorOf([&] { MailDatabase db(folder); }), "Could not open the local knowledge base.");

    // A file that is not a database: SQLite's own message.
    auto broken = temp.path / "Broken";
    fs::create_directories(broken);
    // The file must not be empty, because SQLite takes an empty file for a new database. SQLite
    // looks at the header when the file is first used, so this error can come from the first
    // statement rather than from the open call.
    std::ofstream(broken / "knowledge.sqlite") << std::string(4096, 'x');
    auto message = errorOf([&] { MailDatabase db(broken); });
    EXPECT_EQ(message, "Knowledge base: file is not a database");
}

// ---- Writes and reads ----

TEST(MailDatabaseMessages, StoresAndReadsMessages) {
    TempFolder temp;
    MailDatabase db(temp.path);
    auto full = mail("A/INBOX/1/7", "ann@example.com", "Budget", "The budget is ready.", 3, "Ann");
    // Attachments, image count and invite flag have no column in either table, so the comparison
    // below proves that they survive in the payload.
    full.attachments = {"plan.pdf"};
    full.imageCount = 2;
    full.cc = "team@example.com";
    full.automated = false;
    full.calendarInvite = true;
    auto older = mail("A/INBOX/1/8", "bob@example.com", "Old", "Old news", 1);
    auto other = mail("B/veltro/x", "cy@example.com", "Other", "Other account", 2, "", accountB());
    db.upsert({older, full, other});

    EXPECT_EQ(db.message(full.id), full);
    EXPECT_EQ(db.message("missing"), std::nullopt);
    EXPECT_TRUE(db.contains(older.id));
    EXPECT_FALSE(db.contains("A/INBOX/1/9"));
    // The list is newest first over all accounts. The messages were stored with dates 1, 3, 2 and
    // come back as 3, 2, 1.
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{full.id, other.id, older.id}));
    EXPECT_EQ(db.indexedMessageIDs(accountA()), (std::set<std::string>{full.id, older.id}));
    EXPECT_EQ(db.indexedMessageIDs(accountB()), (std::set<std::string>{other.id}));

    RawDatabase raw(temp.path / "knowledge.sqlite");
    EXPECT_EQ(raw.value("SELECT account FROM messages WHERE id=?", {other.id}), accountB().string());
    // The date comes back as text here, so it is compared as a nearly equal double instead of bit
    // by bit.
    EXPECT_DOUBLE_EQ(std::stod(raw.value("SELECT date FROM messages WHERE id=?", {full.id})),
                     full.date.unix());
    EXPECT_EQ(raw.value("SELECT typeof(payload) FROM messages WHERE id=?", {full.id}), "blob");
    EXPECT_EQ(raw.value("SELECT CAST(payload AS TEXT) FROM messages WHERE id=?", {full.id}),
              encodeJSON(full));
    // The index texts.
    EXPECT_EQ(raw.value("SELECT sender||'|'||subject||'|'||body||'|'||recipients FROM search WHERE id=?",
                        {full.id}),
              "Ann ann@example.com|Budget|The budget is ready.|me@example.com team@example.com");
    // Name and address, and likewise recipient and cc, are joined with one space even when a part
    // is empty. Without a name the sender starts with a space, and without a cc the recipients end
    // with one.
    EXPECT_EQ(raw.value("SELECT sender||'|'||recipients FROM search WHERE id=?", {older.id}),
              " bob@example.com|me@example.com ");
}

TEST(MailDatabaseMessages, UpsertingAgainReplacesTheRowAndItsIndexRow) {
    TempFolder temp;
    MailDatabase db(temp.path);
    auto first = mail("A/INBOX/1/1", "ann@example.com", "Draft agenda", "walrus", 1);
    db.upsert({first, mail("A/INBOX/1/2", "bob@example.com", "Other", "other", 2)});
    // The first message is missing from the visible set, so it gets an exclusion. With the spam
    // mark on the next line it stands in both lists before it is rewritten, which the last two
    // checks rely on.
    db.setVisibleMessages(accountA(), std::set<std::string>{"A/INBOX/1/2"});
    db.setSpam(std::nullopt, {first.id}, true);

    auto second = first;
    second.subject = "Final agenda";
    second.body = "narwhal";
    db.upsert({second});
    // The same message twice in one batch must still leave one row in each table. The index is an
    // FTS5 table without a unique id, so a second copy there would raise no error and has to be
    // counted.
    db.upsert({second, second});

    RawDatabase raw(temp.path / "knowledge.sqlite");
    EXPECT_EQ(raw.number("SELECT count(*) FROM messages WHERE id=?", {first.id}), 1);
    EXPECT_EQ(raw.number("SELECT count(*) FROM search WHERE id=?", {first.id}), 1);
    EXPECT_EQ(raw.number("SELECT count(*) FROM search"), 2);
    // The old word must be gone from the index, not just from the stored row, or searches would
    // find text the message no longer has.
    EXPECT_EQ(raw.number("SELECT count(*) FROM search WHERE search MATCH 'walrus'"), 0);
    EXPECT_EQ(raw.number("SELECT count(*) FROM search WHERE search MATCH 'narwhal'"), 1);
    // The index row keeps the rowid of its message's row.
    EXPECT_EQ(raw.number("SELECT count(*) FROM search s JOIN messages m ON m.rowid=s.rowid AND m.id=s.id"),
              2);
    EXPECT_EQ(db.message(first.id), second);
    // Its list entries stay.
    EXPECT_EQ(raw.column("SELECT id FROM excluded_messages"), std::vector<std::string>{first.id});
    EXPECT_EQ(raw.column("SELECT id FROM spam_messages"), std::vector<std::string>{first.id});
}

TEST(MailDatabaseMessages, EmptyUpsertSucceeds) {
    TempFolder temp;
    MailDatabase db(temp.path);
    EXPECT_NO_THROW(db.upsert({}));
    EXPECT_TRUE(db.allMessages().empty());
}

TEST(MailDatabaseMessages, VisibilityFollowsTheSyncFilter) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("a1", "x@example.com", "s", "b", 1), mail("a2", "x@example.com", "s", "b", 2),
               mail("a3", "x@example.com", "s", "b", 3),
               mail("b1", "y@example.com", "s", "b", 4, "", accountB())});
    // An empty set hides all mail of the account, while nullopt further down lifts the filter. The
    // two must not be confused.
    db.setVisibleMessages(accountB(), std::set<std::string>{});
    // Exclusions are stored, not visible ids: a1 and a3 are written to the list, and "unknown" has
    // no effect because no such message is stored.
    db.setVisibleMessages(accountA(), std::set<std::string>{"a2", "unknown"});
    EXPECT_EQ(idsOf(db.allMessages()), std::vector<std::string>{"a2"});
    // Excluded messages stay stored.
    EXPECT_TRUE(db.contains("a1"));
    EXPECT_EQ(db.indexedMessageIDs(accountA()).size(), 3u);

    // Each call replaces the account's earlier filter instead of adding to it, so naming all three
    // ids brings a1 and a3 back.
    db.setVisibleMessages(accountA(), std::set<std::string>{"a1", "a2", "a3"});
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"a3", "a2", "a1"}));
    db.setVisibleMessages(accountA(), std::set<std::string>{"a1"});
    db.setVisibleMessages(accountA(), std::nullopt);
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"a3", "a2", "a1"}));

    RawDatabase raw(temp.path / "knowledge.sqlite");
    // Lifting the filter of the first account leaves the exclusion of the second in place, so b1
    // is the one entry left.
    EXPECT_EQ(raw.column("SELECT id FROM excluded_messages"), std::vector<std::string>{"b1"});
}

TEST(MailDatabaseMessages, SpamSendersAndMessages) {
    TempFolder temp;
    MailDatabase db(temp.path);
    auto loud = mail("m1", "Promo@Shop.example", "Sale", "Buy", 1);
    auto quiet = mail("m2", "promo@shop.example", "Sale 2", "Buy", 2);
    auto single = mail("m3", "ann@example.com", "Prize", "Win", 3);
    auto kept = mail("m4", "ann@example.com", "Lunch", "Noon", 4);
    db.upsert({loud, quiet, single, kept});

    // The address is written in three different ways: two in the messages and a third here. The
    // list keeps it in lower case and the visibility condition lowers the sender too, so both m1
    // and m2 are hidden.
    db.setSpam("PROMO@shop.Example", {}, true);
    db.setSpam(std::nullopt, {single.id, "not-stored"}, true);
    EXPECT_EQ(db.spamSenders(), std::vector<std::string>{"promo@shop.example"});
    EXPECT_EQ(idsOf(db.allMessages()), std::vector<std::string>{kept.id});
    // Mail hidden only by its sender is not on the message list; unknown ids are skipped.
    EXPECT_EQ(idsOf(db.spamMessages()), std::vector<std::string>{single.id});

    // Unmarking something never marked changes nothing.
    db.setSpam("nobody@example.com", {"nothing"}, false);
    EXPECT_EQ(db.spamSenders(), std::vector<std::string>{"promo@shop.example"});

    // One call can unmark a sender and single messages together. Both kinds of mark have to go
    // before all four messages show again.
    db.setSpam("promo@shop.example", {single.id}, false);
    EXPECT_TRUE(db.spamSenders().empty());
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{kept.id, single.id, quiet.id, loud.id}));

    // Stored as b, then a, but listed by address, so the result does not depend on the order of
    // marking.
    db.setSpam("b@example.com", {}, true);
    db.setSpam("a@example.com", {}, true);
    EXPECT_EQ(db.spamSenders(), (std::vector<std::string>{"a@example.com", "b@example.com"}));
}

TEST(MailDatabaseMessages, SpamSendersHideExactlyTheirOwnMail) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("s1", "promo@shop.example", "Sale", "x", 1, "Shop"),
               // The spam address's words, but in the name: not that sender.
               mail("n1", "ann@example.com", "Hi", "x", 2, "promo shop example"),
               mail("n2", "promo@shop.example.org", "Hi", "x", 3), mail("w1", "!#$@x.example", "Odd", "x", 4),
               mail("w2", "ok@x.example", "Fine", "x", 5)});
    // Split into index words, the address is "promo shop example". n1 has these words in its name
    // and n2 has them followed by "org", so a match on words alone would hide both. The decision
    // has to rest on the whole address.
    db.setSpam("promo@shop.example", {}, true);
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"w2", "w1", "n2", "n1"}));
    // An address without a letter or digit in its local part still hides its sender's mail.
    db.setSpam("!#$@X.example", {}, true);
    // The words left of this address are "x example", which w2 shares. It must stay visible
    // although the index cannot tell the two senders apart by words.
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"w2", "n2", "n1"}));
    // A sender without a single index word must neither fail nor match everything.
    db.setSpam("#", {}, true);
    EXPECT_EQ(idsOf(db.allMessages()), (std::vector<std::string>{"w2", "n2", "n1"}));
    // The count covers visible mail: five messages are stored, and s1 and w1 are hidden by their
    // senders.
    EXPECT_EQ(db.searchIndex("what's new", 10).summary.indexedCount, 3);
}

// Long lists (opening a workspace) are read in one pass over the table; the
// result must be exactly what looking each row up gives.
TEST(MailDatabaseMessages, ManyMessagesKeepTheirOrderAndContent) {
    TempFolder temp;
    MailDatabase db(temp.path);
    std::map<std::string, MailMessage> stored;
    std::vector<MailMessage> batch;
    // 2741 has no common factor with 6000, so n takes each value from 0 to 5999 once: 0, 2741,
    // 5482, 2223 and so on. A multiplier sharing a factor with the count would repeat ids and
    // store fewer messages.
    for (int i = 0; i < 6000; ++i) {
        // Rows are written in an order unrelated to their dates; some dates are shared.
        int n = (i * 2741) % 6000;
        // Dates run from 0 to 499.875 in steps of an eighth, which doubles hold exactly. There are
        // 4000 of them for 6000 messages, so m0 and m4000 share a date, as do m1 and m4001. Body
        // lengths go from 0 to 4999.
        auto m = mail("m" + std::to_string(n), n % 97 == 0 ? "promo@shop.example" : "ann@example.com",
                      "Subject " + std::to_string(n), std::string(static_cast<std::size_t>(n % 5000), 'x'),
                      (n * 7919) % 4000 / 8.0, n % 3 ? "Ann" : "");
        if (n % 11 == 0) m.attachments = {"a.pdf", "b \"quoted\".txt"};
        if (n % 13 == 0) m.cc = "Ünïcödé <u@example.com>";
        // The copy for later comparison must be taken before m is moved into the batch on the next
        // line.
        stored[m.id] = m;
        batch.push_back(std::move(m));
        // The batch is written only when it reaches 1000. The loop count is a multiple of that, so
        // nothing is left over at the end; with another count the rest would have to be stored
        // after the loop.
        if (batch.size() == 1000) {
            db.upsert(batch);
            batch.clear();
        }
    }
    db.setSpam("promo@shop.example", {"m1", "m5"}, true);
    // Rewriting rows moves nothing; removed rows leave gaps.
    db.upsert({stored["m10"], stored["m20"]});
    db.removeMessages({"m30", "m31", "m32"});
    for (auto id : {"m30", "m31", "m32"})
        stored.erase(id);

    RawDatabase raw(temp.path / "knowledge.sqlite");
    // The reference order comes from SQL with the same visibility condition. It has no second sort
    // key, so messages with equal dates must come back in the order SQLite gives them here.
    auto expected =
        raw.column("SELECT id FROM messages WHERE " + MailDatabase::visible("") + " ORDER BY date DESC");
    // Guards against comparing two nearly empty lists. Of 6000 messages, 62 are from the spam
    // sender (multiples of 97), 2 are marked and 3 removed, which leaves 5933.
    ASSERT_GT(expected.size(), 5000u);
    auto all = db.allMessages();
    ASSERT_EQ(idsOf(all), expected);
    // at() throws on an id that was not stored, where [] would quietly add an empty message to
    // compare with.
    for (const auto& message : all)
        ASSERT_EQ(message, stored.at(message.id));

    // A payload that no longer decodes fails the read with the error of the
    // first such row in the list, as a row-by-row read gives it.
    auto first = expected[100], later = expected[4000];
    auto rowOf = [&](const std::string& id) {
        return raw.number("SELECT rowid FROM messages WHERE id=?", {id});
    };
    // The earlier message of the list must have the higher rowid. A pass in table order then meets
    // the other broken row first, so reporting whichever error turns up first would fail the check
    // below.
    ASSERT_GT(rowOf(first), rowOf(later));
    raw.exec("UPDATE messages SET payload=CAST('not json' AS BLOB) WHERE id='" + first + "'");
    // This payload is broken in another way, as valid JSON with nothing but an id, so that the two
    // errors can be told apart.
    raw.exec("UPDATE messages SET payload=CAST('{\"id\":\"x\"}' AS BLOB) WHERE id='" + later + "'");
    EXPECT_EQ(errorOf([&] { db.allMessages(); }), errorOf([] { decodeJSON<MailMessage>("not json"); }));
}

TEST(MailDatabaseMessages, VisibleConditionText) {
    EXPECT_EQ(MailDatabase::visible(""),
              "id NOT IN (SELECT id FROM excluded_messages) AND id NOT IN (SELECT id FROM spam_messages) AND "
              "LOWER(json_extract(payload,'$.sender')) NOT IN (SELECT address FROM spam_senders)");
    // With an alias, each column is qualified. Both the messages and the search table have an id,
    // so a join of the two needs this form.
    EXPECT_EQ(
        MailDatabase::visible("m"),
        "m.id NOT IN (SELECT id FROM excluded_messages) AND m.id NOT IN (SELECT id FROM spam_messages) AND "
        "LOWER(json_extract(m.payload,'$.sender')) NOT IN (SELECT address FROM spam_senders)");
}

TEST(MailDatabaseMessages, RemovingByID) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("x1", "a@example.com", "s", "kiwi", 1), mail("x2", "a@example.com", "s", "kiwi", 2),
               mail("x3", "a@example.com", "s", "kiwi", 3)});
    db.setVisibleMessages(accountA(), std::set<std::string>{"x3"});
    db.setSpam(std::nullopt, {"x1", "x3"}, true);
    // Removing by id also drops the spam mark of x1, unlike removing by prefix or by account. x3
    // was not named and keeps its mark; the unknown id is ignored.
    db.removeMessages({"x1", "x2", "never-stored"});

    RawDatabase raw(temp.path / "knowledge.sqlite");
    EXPECT_EQ(raw.column("SELECT id FROM messages"), std::vector<std::string>{"x3"});
    EXPECT_EQ(raw.column("SELECT id FROM search"), std::vector<std::string>{"x3"});
    // The filter above had excluded x1 and x2, so removing both must empty the list.
    EXPECT_TRUE(raw.column("SELECT id FROM excluded_messages").empty());
    EXPECT_EQ(raw.column("SELECT id FROM spam_messages"), std::vector<std::string>{"x3"});
}

TEST(MailDatabaseMessages, RemovingByPrefixIsLiteralAndCaseSensitive) {
    TempFolder temp;
    MailDatabase db(temp.path);
    // Each id is a near miss for one of the prefixes: another case, the LIKE wild cards "%" and
    // "_", a longer folder name, another first part, and a letter that takes two bytes in UTF-8.
    const std::vector<std::string> ids = {"U/Archive/1/1", "U/Archive/1/2", "U/archive/1/1",
                                          "U/Arch%/1/1",   "U/Arch_ve/1/1", "U/Archive2/1/1",
                                          "V/Archive/1/1", "U/Ärchive/1/1"};
    std::vector<MailMessage> messages;
    for (const auto& id : ids)
        messages.push_back(mail(id, "a@example.com", "s", "b"));
    db.upsert(messages);
    db.setVisibleMessages(accountA(), std::set<std::string>{"U/Archive/1/2"});
    db.setSpam(std::nullopt, {"U/Archive/1/1"}, true);

    db.removeMessages(MailDatabase::Prefix{"U/Archive/"});
    // As a LIKE pattern this would also match "U/Arch_ve/1/1" and "U/Archive2/1/1", which must
    // both stay.
    db.removeMessages(MailDatabase::Prefix{"U/Arch%/"});
    // The prefix has fewer characters than bytes. Comparing a length in one unit with text cut in
    // the other would miss the message.
    db.removeMessages(MailDatabase::Prefix{"U/Ärchive/"});
    RawDatabase raw(temp.path / "knowledge.sqlite");
    // Of eight ids, the three prefixes take two, one and one. SQLite sorts text by bytes, so "_"
    // comes before "i" and capitals before small letters.
    const std::vector<std::string> left = {"U/Arch_ve/1/1", "U/Archive2/1/1", "U/archive/1/1",
                                           "V/Archive/1/1"};
    EXPECT_EQ(raw.column("SELECT id FROM messages ORDER BY id"), left);
    EXPECT_EQ(raw.column("SELECT id FROM search ORDER BY id"), left);
    // "_" is no wild card either.
    db.removeMessages(MailDatabase::Prefix{"U/Arch_"});
    // As a wild card, "_" would also have matched the "i" of "U/Archive2/1/1" and left fewer than
    // three.
    EXPECT_EQ(raw.number("SELECT count(*) FROM messages"), 3);
    // Exclusions of removed messages go; the spam list stays as it was.
    EXPECT_EQ(raw.column("SELECT id FROM excluded_messages ORDER BY id"),
              (std::vector<std::string>{"U/Archive2/1/1", "U/archive/1/1", "V/Archive/1/1"}));
    // The mark outlives its message, so mail stored again under that id is hidden from the start.
    EXPECT_EQ(raw.column("SELECT id FROM spam_messages"), std::vector<std::string>{"U/Archive/1/1"});
}

TEST(MailDatabaseMessages, RemovingAnAccount) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("a1", "s@example.com", "s", "b", 1), mail("a2", "s@example.com", "s", "b", 2),
               mail("b1", "s@example.com", "s", "b", 3, "", accountB())});
    db.setVisibleMessages(accountA(), std::set<std::string>{"a1"});
    db.setVisibleMessages(accountB(), std::set<std::string>{});
    db.setSpam("s@example.com", {"a1"}, true);
    // Before this call a2 and b1 are excluded, and a1 and the sender are marked as spam.
    // Exclusions go with the account's messages, so b1 remains, while the spam decisions are kept.
    db.removeAccount(accountA());

    RawDatabase raw(temp.path / "knowledge.sqlite");
    EXPECT_EQ(raw.column("SELECT id FROM messages"), std::vector<std::string>{"b1"});
    EXPECT_EQ(raw.column("SELECT id FROM search"), std::vector<std::string>{"b1"});
    EXPECT_EQ(raw.column("SELECT id FROM excluded_messages"), std::vector<std::string>{"b1"});
    EXPECT_EQ(raw.column("SELECT id FROM spam_messages"), std::vector<std::string>{"a1"});
    EXPECT_EQ(db.spamSenders(), std::vector<std::string>{"s@example.com"});
}

// ---- Failures ----

TEST(MailDatabaseFailures, AFailedWriteChangesNothing) {
    TempFolder temp;
    MailDatabase db(temp.path);
    auto original = mail("m1", "a@example.com", "Before", "before", 1);
    db.upsert({original, mail("m2", "a@example.com", "s", "b", 2)});
    db.setVisibleMessages(accountA(), std::set<std::string>{"m1"});
    RawDatabase raw(temp.path / "knowledge.sqlite");
    auto before = raw.dump();

    // An encoding failure halfway: invalid UTF-8 cannot be written as JSON.
    auto changed = original;
    changed.subject = "After";
    auto broken = mail("m3", "a@example.com", "bad \xff\xfe bytes", "b", 3);
    // The broken message is last, so a store that writes row by row has already replaced m1 and
    // added m4 when it fails. Only undoing the whole batch keeps the dump equal.
    EXPECT_THROW(db.upsert({changed, mail("m4", "a@example.com", "s", "b", 4), broken}), JsonError);
    EXPECT_EQ(raw.dump(), before);
    EXPECT_EQ(db.message("m1"), original);

    // An SQL failure halfway: "Knowledge base: " and SQLite's message.
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON spam_messages WHEN NEW.id='m2' "
             "BEGIN SELECT RAISE(ABORT,'refused by test'); END;");
    // The trigger is itself a change to the file, so the state to compare with is taken again
    // after adding it.
    before = raw.dump();
    // The call marks a sender and two messages, and the trigger refuses the second message. The
    // sender and m1 must be undone with it.
    EXPECT_EQ(errorOf([&] {
                  db.setSpam("a@example.com", {"m1", "m2"}, true);
              }),
              "Knowledge base: refused by test");
    EXPECT_EQ(raw.dump(), before);

    raw.exec("CREATE TRIGGER refuse2 BEFORE DELETE ON messages WHEN OLD.id='m2' "
             "BEGIN SELECT RAISE(ABORT,'kept'); END;");
    // Each of the three ways of removing covers both m1 and m2, and the trigger objects to m2
    // alone. The dump afterwards shows that m1 and its index row are still there.
    EXPECT_EQ(errorOf([&] { db.removeMessages({"m1", "m2"}); }), "Knowledge base: kept");
    EXPECT_EQ(errorOf([&] { db.removeAccount(accountA()); }), "Knowledge base: kept");
    EXPECT_EQ(errorOf([&] { db.removeMessages(MailDatabase::Prefix{"m"}); }), "Knowledge base: kept");
    EXPECT_EQ(raw.dump(), before);

    // The connection is usable after every failure.
    raw.exec("DROP TRIGGER refuse; DROP TRIGGER refuse2;");
    // A transaction left open by one of the failures would get in the way of this write. It
    // removes m2, the row refused before.
    db.removeMessages({"m2"});
    EXPECT_FALSE(db.contains("m2"));
}

TEST(MailDatabaseFailures, APayloadThatNoLongerDecodesFailsTheReads) {
    TempFolder temp;
    {
        // The inner block closes both connections before the file is opened again below.
        MailDatabase db(temp.path);
        db.upsert({mail("good", "a@example.com", "s", "b", 1), mail("bad", "a@example.com", "s", "b", 2)});
        // The spam mark comes first so that spamMessages() has to read the broken row. Unmarking
        // it later moves the row to the normal list, and then allMessages() fails instead.
        db.setSpam(std::nullopt, {"bad"}, true);
        RawDatabase raw(temp.path / "knowledge.sqlite");
        raw.exec("UPDATE messages SET payload=CAST('{\"id\":\"bad\"}' AS BLOB) WHERE id='bad'");
        EXPECT_THROW(db.message("bad"), JsonError);
        // A broken row affects reads that include it; another message can still be read by its id.
        EXPECT_EQ(db.message("good")->id, "good");
        EXPECT_THROW(db.spamMessages(), JsonError);
        db.setSpam(std::nullopt, {"bad"}, false);
        EXPECT_THROW(db.allMessages(), JsonError);
        raw.exec("UPDATE messages SET payload=CAST('not json' AS BLOB) WHERE id='bad'");
        EXPECT_THROW(db.allMessages(), JsonError);
    }
    // An up-to-date file is not read at open.
    EXPECT_NO_THROW(MailDatabase{temp.path});
    // The migration reads every payload: an older file with the bad row fails to open, and stays old.
    {
        RawDatabase raw(temp.path / "knowledge.sqlite");
        // Lowering the version number is enough to make the next open migrate the file.
        raw.exec("PRAGMA user_version=2");
    }
    EXPECT_THROW(MailDatabase{temp.path}, JsonError);
    RawDatabase raw(temp.path / "knowledge.sqlite");
    // The new version must not be recorded before all rows are converted. As the file still says
    // 2, a later open starts the migration again instead of taking a half-converted file for a
    // current one.
    EXPECT_EQ(raw.number("PRAGMA user_version"), 2);
}

// ---- Migration ----

namespace {

// A file as an older version wrote it: payloads in an older JSON form (other
// key order, a key that no longer exists) and an older index layout.
void makeOldFile(const fs::path& folder, int version, const std::vector<MailMessage>& messages) {
    fs::create_directories(folder);
    RawDatabase raw(folder / "knowledge.sqlite");
    // The older index has neither the recipients column nor the tokenizer setting, so a migration
    // that kept the table would show in its CREATE statement.
    raw.exec(
        "CREATE TABLE messages(id TEXT PRIMARY KEY, account TEXT NOT NULL, date REAL NOT NULL, payload BLOB "
        "NOT NULL);"
        "CREATE VIRTUAL TABLE search USING fts5(id UNINDEXED, sender, subject, body);"
        "PRAGMA user_version=" +
        std::to_string(version));
    for (const auto& m : messages) {
        Json payload = Json::object();
        payload["legacyFlag"] = true;
        auto current = toJson(m);
        for (auto it = current.items().begin(); it != current.items().end(); ++it)
            payload[it.key()] = it.value();
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(raw.handle(), "INSERT INTO messages VALUES(?,?,?,?)", -1, &s, nullptr);
        auto text = payload.dump();
        // SQLITE_TRANSIENT has SQLite copy the value during the call, so a string that lives just
        // for its own line is fine although the statement runs later.
        sqlite3_bind_text(s, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, m.accountID.string().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(s, 3, m.date.unix());
        // Bound as a blob, as the column is declared; bound as text, the value would be stored
        // with the type text.
        sqlite3_bind_blob(s, 4, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        // EXPECT carries on after a failure, so the statement is still finalized below.
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        // The index texts are deliberately not those of the message: "stale" tells an index that
        // was kept from one rebuilt from the payloads. The id is pasted into the SQL, so it must
        // not contain a quote.
        raw.exec("INSERT INTO search(id,sender,subject,body) VALUES('" + m.id + "','stale','stale','stale')");
    }
}

// Contains a zero-width space, a soft hyphen and long runs of line breaks. The tests need
// cleanText to change it, and the first of them checks that.
const std::string kDirtyBody = "Hello\u200B there\n\n\n\n\n\nBye\u00AD now\n\n\n\nEnd";

} // namespace

TEST(MailDatabaseMigration, VersionZeroCleansBodiesAndRebuildsTheIndex) {
    TempFolder temp;
    auto folder = temp.path / "ws";
    auto a = mail("old-1", "ann@example.com", "Quarterly okapi", kDirtyBody, 1, "Ann");
    auto b = mail("old-2", "bob@example.com", "Second", "plain words", 2);
    makeOldFile(folder, 0, {a, b});
    std::string cleaned = MIMEParser::cleanText(kDirtyBody);
    // Without a difference between the two, the test would also pass if the migration cleaned
    // nothing.
    ASSERT_NE(cleaned, kDirtyBody);

    MailDatabase db(folder);
    auto expected = a;
    expected.body = cleaned;
    EXPECT_EQ(db.message(a.id), expected);
    EXPECT_EQ(db.message(b.id), b);

    RawDatabase raw(folder / "knowledge.sqlite");
    EXPECT_EQ(raw.number("PRAGMA user_version"), 3);
    // The payload must be byte for byte what a fresh store writes, so the old key is gone as well.
    EXPECT_EQ(raw.value("SELECT CAST(payload AS TEXT) FROM messages WHERE id=?", {a.id}),
              encodeJSON(expected));
    // An FTS5 table cannot be given another column, so the migration has to drop it, create it
    // again and refill it from the messages.
    EXPECT_EQ(raw.value("SELECT sql FROM sqlite_master WHERE name='search'"),
              "CREATE VIRTUAL TABLE search USING fts5(id UNINDEXED, sender, subject, body, recipients, "
              "tokenize='porter unicode61')");
    EXPECT_EQ(raw.number("SELECT count(*) FROM search"), 2);
    EXPECT_EQ(raw.value("SELECT body FROM search WHERE id=?", {a.id}), cleaned);
    EXPECT_EQ(raw.column("SELECT id FROM search WHERE search MATCH 'okapi'"), std::vector<std::string>{a.id});
    EXPECT_EQ(raw.number("SELECT count(*) FROM search WHERE search MATCH 'stale'"), 0);
    // The file was there before this open, so the mode has to be set on existing files too, not
    // just on new ones.
    EXPECT_EQ(modeOf(folder / "knowledge.sqlite"), 0600u);
}

TEST(MailDatabaseMigration, VersionsOneAndTwoKeepBodiesAndRewritePayloads) {
    for (int version : {1, 2}) {
        TempFolder temp;
        auto a = mail("old-1", "ann@example.com", "Quarterly okapi", kDirtyBody, 1, "Ann");
        makeOldFile(temp.path, version, {a});
        MailDatabase db(temp.path);
        // The body still has its odd characters and blank lines: cleaning belongs to the step from
        // version 0 and must not run for later versions.
        EXPECT_EQ(db.message(a.id), a) << version;
        RawDatabase raw(temp.path / "knowledge.sqlite");
        EXPECT_EQ(raw.number("PRAGMA user_version"), 3);
        EXPECT_EQ(raw.value("SELECT CAST(payload AS TEXT) FROM messages"), encodeJSON(a)) << version;
        // The old index had no recipients, so this text can only come from the payload. The space
        // at the end is the empty cc.
        EXPECT_EQ(raw.value("SELECT recipients FROM search"), "me@example.com ");
        EXPECT_EQ(db.search("okapi", 10).size(), 1u);
    }
}

TEST(MailDatabaseMigration, CurrentVersionIsNotTouched) {
    TempFolder temp;
    auto a = mail("cur-1", "ann@example.com", "Okapi", kDirtyBody, 1);
    // The payload has the older form and an uncleaned body, so any rewriting at open would show,
    // although the version number says there is nothing to do.
    makeOldFile(temp.path, 3, {a});
    std::vector<std::string> before;
    {
        RawDatabase raw(temp.path / "knowledge.sqlite");
        before = raw.column("SELECT CAST(payload AS TEXT) FROM messages");
    }
    MailDatabase db(temp.path);
    RawDatabase raw(temp.path / "knowledge.sqlite");
    EXPECT_EQ(raw.column("SELECT CAST(payload AS TEXT) FROM messages"), before);
    // The old text is still in the index, so it was not rebuilt from the payloads either.
    EXPECT_EQ(raw.value("SELECT body FROM search"), "stale");
}

TEST(MailDatabaseMigration, IndexRowsOfAnUnlinkedFileAreLinkedOnce) {
    TempFolder temp;
    std::vector<MailMessage> messages;
    for (int i = 0; i < 40; ++i)
        messages.push_back(
            mail("m" + std::to_string(i), "a@example.com", "s", "word" + std::to_string(i), i));
    {
        MailDatabase db(temp.path);
        db.upsert(messages);
    }
    {
        // As a writer that ignored rowids leaves it: index rows in another order.
        RawDatabase raw(temp.path / "knowledge.sqlite");
        // Ordering by id as text, descending, starts with m9, m8, m7, while the messages were
        // stored from m0 upwards. Setting application_id to 0 marks the file as not linked, which
        // the next open acts on.
        raw.exec("CREATE TEMP TABLE copy AS SELECT id,sender,subject,body,recipients FROM search;"
                 "DELETE FROM search;"
                 "INSERT INTO search(id,sender,subject,body,recipients) SELECT * FROM copy ORDER BY id DESC;"
                 "PRAGMA application_id=0;");
        // Makes sure that the links are really broken before the open. A row may still land on its
        // old rowid by chance, so the check is for fewer than 40, not for none.
        ASSERT_LT(
            raw.number("SELECT count(*) FROM search s JOIN messages m ON m.rowid=s.rowid AND m.id=s.id"), 40);
    }
    MailDatabase db(temp.path);
    RawDatabase raw(temp.path / "knowledge.sqlite");
    // The join needs both rowid and id to agree, so 40 means that each index row is back at its
    // own message.
    EXPECT_EQ(raw.number("SELECT count(*) FROM search s JOIN messages m ON m.rowid=s.rowid AND m.id=s.id"),
              40);
    auto changed = messages[7];
    changed.body = "replaced";
    db.upsert({changed});
    db.removeMessages({"m8"});
    EXPECT_EQ(raw.number("SELECT count(*) FROM search"), 39);
    // If a write deleted whatever index row stood at a wrong rowid, an old word would still be
    // found here or another message would have lost its row. "word17" is a different index word
    // and does not match.
    EXPECT_EQ(raw.column("SELECT id FROM search WHERE search MATCH 'word7 OR word8'"),
              std::vector<std::string>{});
    EXPECT_EQ(idsOf(db.search("replaced", 5)), std::vector<std::string>{"m7"});
    EXPECT_EQ(idsOf(db.allMessages()).size(), 39u);
}

TEST(MailDatabaseMigration, RowsWrittenUnlinkedLaterAreStillReplaced) {
    // A linked file that an older writer changed afterwards: the index row
    // of a message is no longer at its rowid.
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("p", "a@example.com", "s", "apple"), mail("q", "a@example.com", "s", "quince")});
    RawDatabase raw(temp.path / "knowledge.sqlite");
    // The row moves to rowid 99 while the database is open and the file still counts as linked, so
    // the open connection gets no sign of it beforehand.
    raw.exec("DELETE FROM search WHERE id='p';"
             "INSERT INTO search(rowid,id,sender,subject,body,recipients) VALUES(99,'p','','s','apple','')");
    // Replacing has to find the old index row by its id when it is not at the message's rowid.
    // Otherwise "apple" would stay at 99 and p would have two rows.
    db.upsert({mail("p", "a@example.com", "s", "pear")});
    EXPECT_EQ(raw.column("SELECT body FROM search WHERE id='p'"), std::vector<std::string>{"pear"});
    EXPECT_EQ(idsOf(db.search("pear", 5)), std::vector<std::string>{"p"});
    // The repair must not touch the row of another message.
    EXPECT_EQ(idsOf(db.search("quince", 5)), std::vector<std::string>{"q"});
    db.removeMessages({"p"});
    EXPECT_EQ(raw.column("SELECT id FROM search"), std::vector<std::string>{"q"});
    // The file is marked for linking again at the next open.
    EXPECT_EQ(raw.number("PRAGMA application_id"), 0);
    // Another write through the same connection, while the file is marked, must neither fail nor
    // keep the next open from linking.
    db.upsert({mail("r", "a@example.com", "s", "raspberry")});
    MailDatabase reopened(temp.path);
    EXPECT_NE(raw.number("PRAGMA application_id"), 0);
    // The two rows are q and r, since p was removed. Both have to be at their message's rowid
    // after the reopening.
    EXPECT_EQ(raw.number("SELECT count(*) FROM search s JOIN messages m ON m.rowid=s.rowid AND m.id=s.id"),
              2);
    EXPECT_EQ(idsOf(reopened.search("raspberry", 5)), std::vector<std::string>{"r"});
}
