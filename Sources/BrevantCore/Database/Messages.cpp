// Storing, reading, hiding and removing messages.

#include "Database.h"

#include "Database/RowDates.h"
#include "Database/Statement.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

#include <unordered_set>

namespace brevant {

void MailDatabase::upsert(const std::vector<MailMessage>& messages) {
    if (messages.empty()) return;
    writeMessages(messages, IndexRows::existing);
}

// Each message: its row (keeping the rowid of a row it replaces), then its
// index row. With linked index rows the old index row is found by rowid; a
// file whose rows are not linked falls back to finding it by id, a scan of
// the whole index.
void MailDatabase::writeMessages(const std::vector<MailMessage>& messages, IndexRows rows) {
    // Set when an index row turns out not to be at its message's rowid (a
    // writer that ignored rowids changed the file); the next open links the
    // rows again.
    bool foundUnlinked = false;
    transaction([&] {
        auto findRow = statement("SELECT rowid FROM messages WHERE id=?1");
        auto putMessage = statement(
            "INSERT OR REPLACE INTO messages(rowid,id,account,date,payload) VALUES(?1,?2,?3,?4,?5)");
        auto deleteLinked = statement("DELETE FROM search WHERE rowid=?1 AND id=?2");
        auto deleteByID = statement("DELETE FROM search WHERE id=?1");
        auto rowTaken = statement("SELECT 1 FROM search WHERE rowid=?1");
        auto putIndexAt = statement(
            "INSERT INTO search(rowid,id,sender,subject,body,recipients) VALUES(?1,?2,?3,?4,?5,?6)");
        auto putIndex =
            statement("INSERT INTO search(id,sender,subject,body,recipients) VALUES(?1,?2,?3,?4,?5)");

        for (const auto& message : messages) {
            std::string payload = encodeJSON(message);

            std::optional<std::int64_t> oldRow;
            findRow.reset();
            findRow.bind(1, message.id);
            if (findRow.step()) oldRow = findRow.integer(0);

            putMessage.reset();
            putMessage.bind(1, oldRow)
                .bind(2, message.id)
                .bind(3, message.accountID.string())
                .bind(4, message.date.unix())
                .bindBlob(5, payload);
            putMessage.run();
            std::int64_t row = oldRow ? *oldRow : sqlite3_last_insert_rowid(handle);
            noteWritten(row, message.date.unix(), oldRow.has_value());

            if (rows == IndexRows::existing)
                foundUnlinked = dropIndexRow(deleteLinked, deleteByID, message.id, oldRow) || foundUnlinked;

            bool atRow = indexLinked;
            if (atRow) {
                rowTaken.reset();
                rowTaken.bind(1, row);
                atRow = !rowTaken.step();
                if (!atRow) foundUnlinked = true;
            }
            auto& put = atRow ? putIndexAt : putIndex;
            int first = 1;
            put.reset();
            if (atRow) put.bind(first++, row);
            put.bind(first, message.id)
                .bind(first + 1, MailSearchQuery::indexedText(message.senderName + " " + message.sender))
                .bind(first + 2, MailSearchQuery::indexedText(message.subject))
                .bind(first + 3, MailSearchQuery::indexedText(message.body))
                .bind(first + 4,
                      MailSearchQuery::indexedText(message.recipients + " " + message.cc.value_or("")));
            put.run();
        }
        if (foundUnlinked) execute("PRAGMA application_id=0");
    });
    if (foundUnlinked) {
        // The kept lists number index rows as the messages: no longer so.
        indexLinked = false;
        dropKept();
    }
}

// Deletes the index row of the message `id`, stored at `row` (absent when the
// message is not stored). With linked rows that is the row at the same rowid;
// otherwise, or when that row is not the message's, the index is searched by
// id. True when the rows turned out not to be linked.
bool MailDatabase::dropIndexRow(Statement& atRow, Statement& byID, std::string_view id,
                                std::optional<std::int64_t> row) {
    if (indexLinked) {
        // With linked rows, a message that is not stored has no index row.
        if (!row) return false;
        atRow.reset();
        atRow.bind(1, *row).bind(2, id);
        atRow.run();
        if (sqlite3_changes(handle) != 0) return false;
    }
    byID.reset();
    byID.bind(1, id);
    byID.run();
    return indexLinked;
}

bool MailDatabase::contains(std::string_view id) {
    auto query = statement("SELECT 1 FROM messages WHERE id=?");
    query.bind(1, id);
    return query.step();
}

std::vector<MailMessage> MailDatabase::allMessages() {
    // The dates and senders read on the way are kept for the searches.
    auto messages = snapshot([&] {
        auto& kept = datesNow();
        auto visibility = visibleCondition("");
        std::vector<std::int64_t> rows;
        {
            auto query = statement("SELECT rowid, date FROM messages WHERE " + visibility.sql +
                                   " ORDER BY date DESC, rowid");
            query.bindAll(visibility.values);
            while (query.step()) {
                rows.push_back(query.integer(0));
                if (sqlite3_column_type(query.get(), 1) == SQLITE_FLOAT)
                    kept.learnDate(rows.back(), sqlite3_column_double(query.get(), 1));
            }
        }
        learningFromReads = true;
        struct StopLearning {
            bool& learning;
            ~StopLearning() { learning = false; }
        } stop{learningFromReads};
        return readRows(rows);
    });
    // The pages a whole read leaves in the connection's cache are the last
    // ones it passed, of no more use to the next statement than any other:
    // they go back rather than stay held while the app is at rest.
    sqlite3_db_release_memory(handle);
    return messages;
}

MailDatabase::NewestMessages MailDatabase::newestMessages(std::int64_t limit) {
    return snapshot([&] {
        NewestMessages newest;
        newest.visibleCount = hiddenRows().visibleCount;
        // The kept dates walk the newest rows without sorting the whole store;
        // when they cannot be kept, the database sorts.
        auto rows = newestVisible(limit);
        if (!rows) {
            rows.emplace();
            auto visibility = visibleCondition("");
            auto query = statement("SELECT rowid FROM messages WHERE " + visibility.sql +
                                   " ORDER BY date DESC, rowid LIMIT " +
                                   std::to_string(std::max<std::int64_t>(limit, 0)));
            query.bindAll(visibility.values);
            while (query.step())
                rows->push_back(query.integer(0));
        }
        newest.messages = readRows(*rows);
        return newest;
    });
}

std::optional<MailMessage> MailDatabase::message(std::string_view id) {
    auto messages = read("SELECT payload FROM messages WHERE id=?", {std::string(id)});
    if (messages.empty()) return std::nullopt;
    return std::move(messages.front());
}

std::set<std::string> MailDatabase::indexedMessageIDs(const UUID& account) {
    auto query = statement("SELECT id FROM messages WHERE account=?");
    query.bind(1, account.string());
    std::set<std::string> ids;
    while (query.step())
        ids.insert(query.text(0));
    return ids;
}

std::set<std::string> MailDatabase::indexedMessageIDs(const Prefix& prefix) {
    // Every id with the prefix sorts between it and the prefix followed by a
    // byte no UTF-8 text holds.
    auto query = statement("SELECT id FROM messages WHERE id>=?1 AND id<?2");
    query.bind(1, prefix.text).bind(2, prefix.text + "\xFF");
    std::set<std::string> ids;
    while (query.step())
        ids.insert(query.text(0));
    return ids;
}

std::set<std::string> MailDatabase::storedAmong(const std::vector<std::string>& ids) {
    return snapshot([&] {
        std::set<std::string> found;
        auto query = statement("SELECT 1 FROM messages WHERE id=?1");
        for (const auto& id : ids) {
            query.reset();
            query.bind(1, id);
            if (query.step()) found.insert(id);
        }
        return found;
    });
}

std::vector<MailMessage> MailDatabase::visibleAmong(const std::vector<std::string>& ids) {
    if (ids.empty()) return {};
    Json list = Json::array();
    for (const auto& id : ids)
        list.push_back(id);
    return snapshot([&] {
        auto visibility = visibleCondition("");
        auto values = visibility.values;
        values.push_back(list.dump(-1, ' ', false, Json::error_handler_t::replace));
        std::string last = "?" + std::to_string(values.size());
        // The visibility's own values come first in the statement.
        return readByRowID("SELECT rowid FROM messages WHERE " + visibility.sql +
                               " AND id IN (SELECT value FROM json_each(" + last +
                               ")) ORDER BY date DESC, rowid",
                           values);
    });
}

std::int64_t MailDatabase::lastMessageRow() {
    return count("SELECT coalesce(max(rowid),0) FROM messages", {});
}

std::uint64_t MailDatabase::version() {
    auto data = count("PRAGMA data_version", {});
    if (data != seenDataVersion) {
        seenDataVersion = data;
        ++changes;
    }
    return changes;
}

std::set<std::string> MailDatabase::hiddenMessageIDs(const UUID& account) {
    // Read through the (usually short) list of hidden messages.
    auto hidden = statement("SELECT e.id FROM excluded_messages e CROSS JOIN messages m ON m.id=e.id "
                            "WHERE m.account=?1");
    hidden.bind(1, account.string());
    std::set<std::string> ids;
    while (hidden.step())
        ids.insert(hidden.text(0));
    return ids;
}

bool MailDatabase::setVisibleMessages(const UUID& account,
                                      const std::optional<std::set<std::string>>& matchingIDs) {
    std::set<std::string> before = hiddenMessageIDs(account);
    std::set<std::string> excluded;
    if (matchingIDs) {
        for (auto& id : indexedMessageIDs(account))
            if (!matchingIDs->contains(id)) excluded.insert(id);
    }
    if (excluded == before) return false;
    transaction([&] {
        auto clear = statement("DELETE FROM excluded_messages WHERE id=?1");
        for (const auto& id : before) {
            if (excluded.contains(id)) continue;
            clear.reset();
            clear.bind(1, id);
            clear.run();
        }
        auto add = statement("INSERT OR IGNORE INTO excluded_messages(id) VALUES(?)");
        for (const auto& id : excluded) {
            if (before.contains(id)) continue;
            add.reset();
            add.bind(1, id);
            add.run();
        }
    });
    return true;
}

void MailDatabase::setSpam(const std::optional<std::string>& sender,
                           const std::vector<std::string>& messageIDs, bool spam) {
    struct Entry {
        const char* table;
        const char* column;
        std::string value;
    };
    std::vector<Entry> work;
    if (sender) work.push_back({"spam_senders", "address", text::lowercased(*sender)});
    for (const auto& id : messageIDs)
        work.push_back({"spam_messages", "id", id});

    transaction([&] {
        for (const auto& entry : work) {
            std::string sql =
                spam
                    ? std::string("INSERT OR IGNORE INTO ") + entry.table + "(" + entry.column + ") VALUES(?)"
                    : std::string("DELETE FROM ") + entry.table + " WHERE " + entry.column + "=?";
            auto change = statement(sql);
            change.bind(1, entry.value);
            change.run();
        }
    });
}

std::vector<std::string> MailDatabase::spamSenders() {
    return strings("SELECT address FROM spam_senders ORDER BY address");
}

std::vector<MailMessage> MailDatabase::spamMessages() {
    return readByRowID(
        "SELECT rowid FROM messages WHERE id IN (SELECT id FROM spam_messages) ORDER BY date DESC", {});
}

void MailDatabase::removeMessages(const std::vector<std::string>& ids) {
    bool foundUnlinked = false;
    transaction([&] {
        auto excluded = statement("DELETE FROM excluded_messages WHERE id=?1");
        auto spam = statement("DELETE FROM spam_messages WHERE id=?1");
        auto findRow = statement("SELECT rowid FROM messages WHERE id=?1");
        auto indexLinkedRow = statement("DELETE FROM search WHERE rowid=?1 AND id=?2");
        auto indexByID = statement("DELETE FROM search WHERE id=?1");
        auto messages = statement("DELETE FROM messages WHERE id=?1");
        for (const auto& id : ids) {
            excluded.reset();
            excluded.bind(1, id);
            excluded.run();
            spam.reset();
            spam.bind(1, id);
            spam.run();

            std::optional<std::int64_t> row;
            if (indexLinked) {
                findRow.reset();
                findRow.bind(1, id);
                if (findRow.step()) row = findRow.integer(0);
            }
            foundUnlinked = dropIndexRow(indexLinkedRow, indexByID, id, row) || foundUnlinked;

            messages.reset();
            messages.bind(1, id);
            messages.run();
        }
        if (foundUnlinked) execute("PRAGMA application_id=0");
    });
    if (foundUnlinked) {
        // The kept lists number index rows as the messages: no longer so.
        indexLinked = false;
        dropKept();
    }
}

void MailDatabase::removeMessages(const Prefix& prefix) {
    // A literal, case-sensitive comparison of the first characters.
    transaction([&] {
        for (const char* sql : {"DELETE FROM excluded_messages WHERE substr(id,1,length(?1))=?1",
                                "DELETE FROM search WHERE substr(id,1,length(?1))=?1",
                                "DELETE FROM messages WHERE substr(id,1,length(?1))=?1"}) {
            auto remove = statement(sql);
            remove.bind(1, prefix.text);
            remove.run();
        }
    });
}

void MailDatabase::removeAccount(const UUID& account) {
    transaction([&] {
        for (const char* sql :
             {"DELETE FROM excluded_messages WHERE id IN (SELECT id FROM messages WHERE account=?)",
              "DELETE FROM search WHERE id IN (SELECT id FROM messages WHERE account=?)",
              "DELETE FROM messages WHERE account=?"}) {
            auto remove = statement(sql);
            remove.bind(1, account.string());
            remove.run();
        }
    });
}

} // namespace brevant
