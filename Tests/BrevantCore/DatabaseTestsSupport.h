#pragma once

// Helpers shared by the knowledge-base tests: a temporary folder, messages,
// and a second SQLite connection to look at the file directly.

#include "Database.h"
#include "Models/MailMessage.h"
#include "Platform/Date.h"
#include "Platform/UUID.h"
#include "TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace brevant::testing {

namespace fs = std::filesystem;

// The message of the exception `f` throws, or "<no error>".
template <class F> std::string errorOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

inline const UUID& accountA() {
    static const UUID id = *UUID::parse("0A0A0A0A-0000-4000-8000-00000000000A");
    return id;
}
inline const UUID& accountB() {
    static const UUID id = *UUID::parse("0B0B0B0B-0000-4000-8000-00000000000B");
    return id;
}

// A message of account A unless told otherwise; `day` counts days after
// 2024-01-01 (later days are newer).
inline MailMessage mail(std::string id, std::string sender, std::string subject, std::string body,
                        double day = 0, std::string senderName = "", const UUID& account = accountA()) {
    MailMessage m;
    m.id = std::move(id);
    m.accountID = account;
    m.uid = 1;
    m.sender = std::move(sender);
    m.senderName = std::move(senderName);
    m.recipients = "me@example.com";
    m.subject = std::move(subject);
    m.body = std::move(body);
    m.date = Date::fromUnix(1704067200.0 + day * 86400.0);
    return m;
}

inline std::vector<std::string> idsOf(const std::vector<MailMessage>& messages) {
    std::vector<std::string> ids;
    for (const auto& m : messages)
        ids.push_back(m.id);
    return ids;
}

// A second connection to a knowledge base file, for looking and for making
// files by hand.
class RawDatabase {
public:
    explicit RawDatabase(const fs::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
            SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file;
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDatabase() { sqlite3_close_v2(db_); }
    RawDatabase(const RawDatabase&) = delete;
    RawDatabase& operator=(const RawDatabase&) = delete;

    sqlite3* handle() const { return db_; }

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "");
            sqlite3_free(error);
        }
    }

    // Column 0 of every row as text (NULL as "NULL"), one bound text value at most.
    std::vector<std::string> column(const std::string& sql, const std::vector<std::string>& values = {}) {
        sqlite3_stmt* statement = nullptr;
        std::vector<std::string> out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        for (std::size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].c_str(), -1, SQLITE_TRANSIENT);
        int rc = SQLITE_DONE;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            out.push_back(
                sqlite3_column_type(statement, 0) == SQLITE_NULL
                    ? std::string("NULL")
                    : std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
        }
        lastError_ = rc == SQLITE_DONE ? std::string() : sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
        return out;
    }

    // The error of the last `column` (and so `value`, `number`) that stopped
    // before its end, or empty.
    const std::string& lastError() const { return lastError_; }

    std::string value(const std::string& sql, const std::vector<std::string>& values = {}) {
        auto rows = column(sql, values);
        return rows.empty() ? std::string("<none>") : rows.front();
    }
    long long number(const std::string& sql, const std::vector<std::string>& values = {}) {
        return std::stoll(value(sql, values));
    }

    // A whole-table dump for "nothing changed" comparisons.
    std::vector<std::string> dump() {
        std::vector<std::string> all;
        for (const char* sql :
             {"SELECT id||'|'||account||'|'||date||'|'||CAST(payload AS TEXT) FROM messages ORDER BY id",
              "SELECT rowid||'|'||id||'|'||sender||'|'||subject||'|'||body||'|'||recipients FROM search "
              "ORDER BY id",
              "SELECT id FROM excluded_messages ORDER BY id", "SELECT id FROM spam_messages ORDER BY id",
              "SELECT address FROM spam_senders ORDER BY address"}) {
            all.push_back(std::string("-- ") + sql);
            for (auto& row : column(sql))
                all.push_back(row);
        }
        return all;
    }

private:
    sqlite3* db_ = nullptr;
    std::string lastError_;
};

} // namespace brevant::testing
