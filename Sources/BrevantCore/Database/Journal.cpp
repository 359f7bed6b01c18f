// What the searches keep between questions, brought up to date after each
// write through this connection: live sync stores one message at a time, and
// dropping everything with each of them would make every question after new
// mail start from nothing.

#include "Database/Journal.h"

#include "Database/Statement.h"
#include "Database/TermLists.h"

#include <algorithm>
#include <cstring>

namespace brevant {

bool MailDatabase::Journal::followable() const {
    if (unexplained) return false;
    return std::all_of(messages.begin(), messages.end(), [](const auto& entry) {
        return entry.second.existedKnown && !entry.second.awaitingDate;
    });
}

std::int64_t MailDatabase::Journal::storedChange() const {
    std::int64_t change = 0;
    for (const auto& [rowid, row] : messages)
        change += static_cast<std::int64_t>(row.exists) - static_cast<std::int64_t>(row.existed);
    return change;
}

void MailDatabase::watchChanges() {
    if (!journal) journal = std::make_unique<Journal>();
    sqlite3_update_hook(
        handle,
        [](void* self, int operation, const char* database, const char* table, sqlite3_int64 rowid) {
            static_cast<MailDatabase*>(self)->noteChange(operation, database, table, rowid);
        },
        this);
}

void MailDatabase::noteChange(int operation, const char* database, const char* table, std::int64_t rowid) {
    if (std::strcmp(database, "main") != 0) return;
    bool messages = std::strcmp(table, "messages") == 0;
    // FTS5 writes each index row's size to its size table through this
    // connection, under the row's rowid; a kept length is forgotten then.
    bool indexRow = std::strcmp(table, "search_docsize") == 0;
    bool lists = std::strcmp(table, "excluded_messages") == 0 || std::strcmp(table, "spam_messages") == 0 ||
                 std::strcmp(table, "spam_senders") == 0;
    if (indexRow && rowid >= 0 && static_cast<std::uint64_t>(rowid) < rowLengths.tokens.size())
        rowLengths.tokens[static_cast<std::size_t>(rowid)] = -1;
    if (!messages && !indexRow && !lists) return;
    if (!journal->open) {
        // A change outside the writes that keep the journal.
        dropKept();
        return;
    }
    if (indexRow) journal->indexRows.push_back(rowid);
    if (lists) journal->listsChanged = true;
    if (!messages) return;
    auto [at, first] = journal->messages.try_emplace(rowid);
    Journal::Row& row = at->second;
    switch (operation) {
    case SQLITE_INSERT:
        // Whether it replaced a row the write tells (a row replaced by
        // INSERT OR REPLACE is not reported as deleted).
        row.exists = true;
        row.awaitingDate = true;
        break;
    case SQLITE_DELETE:
        if (first) {
            row.existed = true;
            row.existedKnown = true;
        }
        row.exists = false;
        row.awaitingDate = false;
        break;
    default:
        journal->unexplained = true;
        break;
    }
}

void MailDatabase::noteWritten(std::int64_t rowid, double date, bool existed) {
    if (!journal || !journal->open) return;
    auto& row = journal->messages[rowid];
    if (!row.existedKnown) {
        row.existed = existed;
        row.existedKnown = true;
    }
    row.exists = true;
    row.date = date;
    row.awaitingDate = false;
}

void MailDatabase::dropKept() {
    hidden.reset();
    dateCache.reset();
    if (lists) lists->drop();
}

void MailDatabase::startWrite() {
    if (journal) journal->start();
}

void MailDatabase::abandonWrite() {
    if (journal) journal->open = false;
    dropKept();
}

void MailDatabase::keepAfterWrite() {
    if (!journal) {
        dropKept();
        return;
    }
    Journal& done = *journal;
    done.open = false;
    ++writes;
    if (!done.followable()) {
        dropKept();
        return;
    }
    std::int64_t change = done.storedChange();
    auto met = [&](std::int64_t rowid) { return done.messages.contains(rowid); };

    if (hidden) {
        Hidden& kept = *hidden;
        kept.stored += change;
        // Each row met is looked at again, or is gone.
        std::erase_if(kept.rows, met);
        if (done.listsChanged) {
            kept.stale = true;
        } else {
            std::erase_if(kept.unchecked, met);
            for (const auto& [rowid, row] : done.messages)
                if (row.exists) kept.unchecked.push_back(rowid);
            std::sort(kept.unchecked.begin(), kept.unchecked.end());
        }
        kept.visibleCount = kept.stored - static_cast<std::int64_t>(kept.rows.size());
        kept.stamp = ++hiddenStamps;
    }
    if (dateCache && !dateCache->keep(done, change)) dateCache.reset();
    if (lists) lists->noteWrite(writes, done.indexRows, hidden ? hidden->stored : 0);
}

void MailDatabase::checkHidden(Hidden& kept) {
    // Past a share of the store, every hidden row is found again at once.
    bool many = static_cast<std::int64_t>(kept.unchecked.size()) * 8 > kept.stored;
    if (kept.stale || many) {
        kept.rows = listHiddenRows();
    } else {
        // Hidden when its id is excluded or marked, or its payload's sender is
        // marked (the test of every other hidden row, see listHiddenRows).
        bool spamSenders = count("SELECT EXISTS(SELECT 1 FROM spam_senders)", {}) != 0;
        auto hiddenRow = statement(std::string("SELECT 1 FROM messages m WHERE m.rowid=?1 AND ("
                                               "m.id IN (SELECT id FROM excluded_messages) OR "
                                               "m.id IN (SELECT id FROM spam_messages)") +
                                   (spamSenders ? " OR LOWER(json_extract(m.payload,'$.sender')) IN "
                                                  "(SELECT address FROM spam_senders))"
                                                : ")"));
        std::vector<std::int64_t> found;
        for (auto rowid : kept.unchecked) {
            hiddenRow.reset();
            hiddenRow.bind(1, rowid);
            if (hiddenRow.step()) found.push_back(rowid);
        }
        if (!found.empty()) {
            auto middle = kept.rows.insert(kept.rows.end(), found.begin(), found.end());
            std::inplace_merge(kept.rows.begin(), middle, kept.rows.end());
        }
    }
    kept.unchecked.clear();
    kept.stale = false;
    kept.visibleCount = kept.stored - static_cast<std::int64_t>(kept.rows.size());
    kept.stamp = ++hiddenStamps;
}

} // namespace brevant
