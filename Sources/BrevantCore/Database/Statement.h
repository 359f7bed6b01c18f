#pragma once

// Inner helpers of MailDatabase, shared by the files of Database/.

#include "Database.h"
#include "Database/RowDates.h"
#include "Platform/Error.h"

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace brevant {

// Fails with the system's error for a file operation.
[[noreturn]] inline void throwFileError(const std::string& what, const std::filesystem::path& path,
                                        int error) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Removes the temporary files of saves and backups that a crash or a killed
// process left in the workspace folder (files no writer is still using).
void removeLeftoverFiles(const std::filesystem::path& directory);

// The statement listing `column` ("m.id", "m.rowid") of every stored message
// whose sender is marked as spam. `narrowed` when the index's sender column
// limits the payloads it reads (every marked address has a letter or digit).
struct SpamSenderMessages {
    std::string sql;
    bool narrowed;
};
SpamSenderMessages spamSenderMessages(const std::vector<std::string>& spamSenders, std::string_view column);

// One prepared statement, finalized when it goes out of scope on every path.
// Outside values are bound, and copied at binding.
class MailDatabase::Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(Statement&& other) noexcept
        : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    sqlite3_stmt* get() const { return statement_; }

    Statement& bind(int index, std::string_view text) {
        check(
            sqlite3_bind_text64(statement_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
        return *this;
    }
    Statement& bindBlob(int index, std::string_view bytes) {
        check(sqlite3_bind_blob64(statement_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
        return *this;
    }
    Statement& bind(int index, double value) {
        check(sqlite3_bind_double(statement_, index, value));
        return *this;
    }
    Statement& bind(int index, std::int64_t value) {
        check(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Statement& bind(int index, std::optional<std::int64_t> value) {
        check(value ? sqlite3_bind_int64(statement_, index, *value) : sqlite3_bind_null(statement_, index));
        return *this;
    }

    // Binds the texts to the parameters 1, 2, … in order.
    Statement& bindAll(const std::vector<std::string>& texts) {
        for (std::size_t i = 0; i < texts.size(); ++i)
            bind(static_cast<int>(i + 1), std::string_view(texts[i]));
        return *this;
    }

    // One step: true on a row, false when done; anything else fails.
    bool step() {
        int rc = sqlite3_step(statement_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail();
    }
    // Runs a modifying statement to its end; it must finish with done.
    void run() {
        if (sqlite3_step(statement_) != SQLITE_DONE) fail();
        sqlite3_reset(statement_);
    }
    // Ready for new values.
    void reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }

    bool isNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
    std::int64_t integer(int column) const { return sqlite3_column_int64(statement_, column); }
    // Column text; a NULL value fails.
    std::string text(int column) const {
        if (isNull(column)) fail();
        auto data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
        return std::string(data ? data : "",
                           static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }
    // Column bytes; a NULL value fails.
    std::string_view blob(int column) const {
        if (isNull(column)) fail();
        auto data = static_cast<const char*>(sqlite3_column_blob(statement_, column));
        return std::string_view(data ? data : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
    }

    [[noreturn]] void fail() const {
        throw BrevantError(std::string("Knowledge base: ") + sqlite3_errmsg(db_));
    }

private:
    void check(int rc) const {
        if (rc != SQLITE_OK) fail();
    }

    sqlite3* db_;
    sqlite3_stmt* statement_;
};

// Runs `body` as one write transaction: "BEGIN IMMEDIATE" … "COMMIT", rolled
// back on any failure (a failing rollback is ignored) with the first error rethrown.
// What the searches keep is brought up to date with what the transaction
// changed once it commits; after a failure it is dropped.
template <class Body> void MailDatabase::transaction(Body&& body) {
    execute("BEGIN IMMEDIATE");
    ++changes;
    startWrite();
    try {
        body();
        execute("COMMIT");
    } catch (...) {
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        abandonWrite();
        throw;
    }
    keepAfterWrite();
}

template <class Body> decltype(auto) MailDatabase::snapshot(Body&& body) {
    if (!sqlite3_get_autocommit(handle)) return body();
    execute("BEGIN");
    try {
        decltype(auto) result = body();
        execute("COMMIT");
        return result;
    } catch (...) {
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

} // namespace brevant
