// Opening, migration, the statement functions and the visibility condition.

#include "Database.h"

#include "Database/Journal.h"
#include "Database/Payload.h"
#include "Database/Statement.h"
#include "Database/TermLists.h"
#include "MIMEParser.h"
#include "Platform/Json.h"
#include "Platform/Memory.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace brevant {

namespace {

constexpr int kSchemaVersion = 3;
// Stored as the file's application id once every index row carries the rowid
// of its message's row ("Brev").
constexpr int kLinkedIndexMark = 0x42726576;
// Stored instead once the index rows are also split into words for scripts
// written without spaces (see MailSearchQuery::indexedText) ("Brv2").
constexpr int kSegmentedIndexMark = 0x42727632;

constexpr const char* kMessagesTable =
    "CREATE TABLE IF NOT EXISTS messages(id TEXT PRIMARY KEY, account TEXT NOT NULL, date REAL NOT NULL, "
    "payload BLOB NOT NULL);";
constexpr const char* kSearchTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS search USING fts5(id UNINDEXED, sender, subject, body, recipients, "
    "tokenize='porter unicode61');";
constexpr const char* kListTables = "CREATE TABLE IF NOT EXISTS excluded_messages(id TEXT PRIMARY KEY);"
                                    "CREATE TABLE IF NOT EXISTS spam_messages(id TEXT PRIMARY KEY);"
                                    "CREATE TABLE IF NOT EXISTS spam_senders(address TEXT PRIMARY KEY);";

// Creates the folder and any missing parents with 0700, then checks that the
// folder belongs to the user and makes it 0700.
void prepareFolder(const std::filesystem::path& directory) {
    std::filesystem::path partial;
    for (const auto& part : directory) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            throwFileError("Could not create the folder", partial, errno);
    }
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) throwFileError("Could not read the folder", directory, errno);
    if (!S_ISDIR(info.st_mode)) throwFileError("Could not create the folder", directory, ENOTDIR);
    if (info.st_uid != ::geteuid())
        throw BrevantError("The workspace folder " + directory.string() +
                           " belongs to another user, so it was not opened.");
    if ((info.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0)
        throwFileError("Could not set the folder's permissions", directory, errno);
}

// Files of the workspace that the knowledge base trusts: each that exists must
// belong to the user and be writable by nobody else, and the workspace file
// must be a regular file (a link to one is fine); otherwise the workspace is
// not opened.
void checkWorkspaceFile(const std::filesystem::path& path, bool mustBeRegular) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throwFileError("Could not read the file", path, errno);
    }
    if (mustBeRegular && !S_ISREG(info.st_mode))
        throw BrevantError("The file " + path.string() +
                           " in the workspace folder is not a regular file, so it was not opened.");
    if (info.st_uid != ::geteuid())
        throw BrevantError("The file " + path.string() +
                           " in the workspace folder belongs to another user, so it was not opened.");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw BrevantError("The file " + path.string() +
                           " in the workspace folder can be changed by other users, so it was not opened.");
}

// The knowledge base file must be writable: a file opened read-only would
// fail every later write instead.
void checkWritable(const std::filesystem::path& path) {
    if (::access(path.c_str(), F_OK) != 0) return;
    if (::access(path.c_str(), W_OK) != 0)
        throw BrevantError("The knowledge base " + path.string() +
                           " can’t be written to, so it was not opened. Check the file’s permissions.");
}

const std::string kNewerVersion = "This knowledge base was written by a newer version of Brevant.";

// Refuses a file written by a newer version from its header alone, before
// SQLite opens it: opening a file in write-ahead-log mode makes its "-wal"
// and "-shm" files, which a refused file must not gain. The header holds the
// version only when no log may hold a newer one (a log with content).
void refuseNewerFile(const std::filesystem::path& file) {
    std::filesystem::path log = file;
    log += "-wal";
    struct stat info {};
    if (::stat(log.c_str(), &info) == 0 && info.st_size > 0) return;
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return; // SQLite reports what is wrong with it
    unsigned char header[100];
    ssize_t n = ::pread(fd, header, sizeof header, 0);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "SQLite format 3", 16) != 0) return;
    // The user version: a big-endian 32-bit signed integer at offset 60.
    auto version =
        static_cast<std::int32_t>((std::uint32_t(header[60]) << 24) | (std::uint32_t(header[61]) << 16) |
                                  (std::uint32_t(header[62]) << 8) | std::uint32_t(header[63]));
    if (version > kSchemaVersion) throw BrevantError(kNewerVersion);
}

} // namespace

MailDatabase::MailDatabase(std::filesystem::path folder, const Clock& clock)
    : directory(std::filesystem::absolute(folder).lexically_normal()), clock(clock) {
    if (!directory.has_filename() && directory.has_parent_path()) directory = directory.parent_path();
    prepareFolder(directory);

    auto file = directory / "knowledge.sqlite";
    for (const char* name : {"knowledge.sqlite", "knowledge.sqlite-wal", "knowledge.sqlite-shm"})
        checkWorkspaceFile(directory / name, false);
    checkWorkspaceFile(directory / "workspace.json", true);
    checkWritable(file);
    refuseNewerFile(file);
    removeLeftoverFiles(directory);

    if (sqlite3_open_v2(file.c_str(), &handle,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close_v2(handle);
        handle = nullptr;
        throw BrevantError("Could not open the local knowledge base.");
    }
    try {
        sqlite3_extended_result_codes(handle, 1);
        // Nothing is written, not even a checkpoint when the connection
        // closes, until the file is known to be one this version can keep.
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_busy_timeout(handle, 5000);
        if (sqlite3_db_readonly(handle, "main") == 1)
            throw BrevantError("The knowledge base " + file.string() +
                               " can’t be written to, so it was not opened. Check the file’s permissions.");
        if (count("PRAGMA user_version", {}) > kSchemaVersion) throw BrevantError(kNewerVersion);
        sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);

        if (::chmod(file.c_str(), 0600) != 0)
            throwFileError("Could not set the file's permissions", file, errno);
        execute("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;");
        execute(kMessagesTable);
        execute(kSearchTable);
        execute(kListTables);
        migrate();
        registerRankFunction();
        watchChanges();
    } catch (...) {
        sqlite3_close_v2(handle);
        handle = nullptr;
        throw;
    }
}

MailDatabase::~MailDatabase() {
    if (handle) sqlite3_close_v2(handle);
}

// ---- Statement functions ----

void MailDatabase::fail() const {
    throw BrevantError(std::string("Knowledge base: ") + sqlite3_errmsg(handle));
}

void MailDatabase::execute(const char* sql) {
    if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
}

MailDatabase::Statement MailDatabase::statement(std::string_view sql) {
    sqlite3_stmt* prepared = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &prepared, &tail);
    Statement result(handle, prepared);
    if (rc != SQLITE_OK || prepared == nullptr) fail();
    return result;
}

std::vector<MailMessage> MailDatabase::read(std::string_view sql, const std::vector<std::string>& values) {
    auto query = statement(sql);
    query.bindAll(values);
    std::vector<MailMessage> messages;
    while (query.step())
        readPayload(query.blob(0), messages.emplace_back());
    return messages;
}

std::vector<std::string> MailDatabase::strings(std::string_view sql) {
    auto query = statement(sql);
    std::vector<std::string> out;
    while (query.step())
        out.push_back(query.text(0));
    return out;
}

std::int64_t MailDatabase::count(std::string_view sql, const std::vector<std::string>& values) {
    auto query = statement(sql);
    query.bindAll(values);
    if (!query.step()) fail();
    return query.integer(0);
}

std::vector<MailMessage> MailDatabase::readByRowID(std::string_view sql,
                                                   const std::vector<std::string>& values) {
    return snapshot([&] {
        std::vector<std::int64_t> rows;
        {
            auto query = statement(sql);
            query.bindAll(values);
            while (query.step())
                rows.push_back(query.integer(0));
        }
        return readRows(rows);
    });
}

// A list of at least this many rows is decoded on several threads.
constexpr std::size_t kParallelRows = 4096;

namespace {

// The cores this process may run on (a CPU affinity mask, as set by taskset or
// a container, counts; hardware_concurrency does not see it).
unsigned usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

} // namespace

std::vector<MailMessage> MailDatabase::readRows(const std::vector<std::int64_t>& rows) {
    if (rows.size() >= kParallelRows) {
        unsigned cores = usableCores();
        if (cores >= 2) return readRowsInParallel(rows, std::min(cores - 1, 6u));
    }
    std::vector<MailMessage> messages;
    messages.reserve(rows.size());
    auto payload = statement("SELECT payload FROM messages WHERE rowid=?1");
    for (auto row : rows) {
        payload.reset();
        payload.bind(1, row);
        if (!payload.step()) continue;
        if (learningFromReads && dateCache) dateCache->learnSender(row, payload.blob(0));
        readPayload(payload.blob(0), messages.emplace_back());
    }
    return messages;
}

// Opening a workspace reads every message, and making the records (mostly
// memory that is touched for the first time) costs far more than reading the
// rows. So this thread reads the rows, copying the payloads into chunks, and
// `decoders` threads turn the chunks into records at their places in the list.
// The chunks go round between a queue of full and one of empty ones. Rows that
// are gone are left out, and when payloads fail to decode the first failing one
// in list order gives the error, as reading row by row does.
std::vector<MailMessage> MailDatabase::readRowsInParallel(const std::vector<std::int64_t>& rows,
                                                          unsigned decoders) {
    constexpr std::size_t kChunkRows = 256;
    constexpr std::size_t kChunkBytes = 1 << 20;
    struct Item {
        std::size_t position, offset, size;
    };
    struct Chunk {
        std::string bytes;
        std::vector<Item> items;
    };

    return snapshot([&] {
        // The records and the text they hold are memory filled for the first
        // time, which costs more in page faults than the decoding: both are
        // asked to come in huge pages.
        std::vector<MailMessage> messages;
        messages.reserve(rows.size());
        adviseHugePages(messages.data(), rows.size() * sizeof(MailMessage));
        messages.resize(rows.size());
        std::vector<char> found(rows.size(), 0);

        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::unique_ptr<Chunk>> full, empty;
        for (unsigned i = 0; i < decoders * 3; ++i)
            empty.push_back(std::make_unique<Chunk>());
        bool done = false;
        // The first failing position so far; rows from there on are not read.
        std::atomic<std::size_t> stopAt{rows.size()};
        std::exception_ptr error;

        auto decode = [&] {
            while (true) {
                std::unique_ptr<Chunk> chunk;
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return !full.empty() || done; });
                    if (full.empty()) return;
                    chunk = std::move(full.front());
                    full.pop_front();
                }
                for (const auto& item : chunk->items) {
                    if (item.position >= stopAt.load()) break;
                    try {
                        auto& message = messages[item.position];
                        readPayload(std::string_view(chunk->bytes).substr(item.offset, item.size), message);
                        found[item.position] = 1;
                        // The heap this thread's text goes to (again when it moved on to a new one).
                        if (&item == &chunk->items.front() && message.body.capacity() > 15)
                            adviseHugePagesForHeapOf(message.body.data());
                    } catch (...) {
                        std::lock_guard guard(lock);
                        if (item.position < stopAt.load()) {
                            stopAt.store(item.position);
                            error = std::current_exception();
                        }
                        break;
                    }
                }
                chunk->bytes.clear();
                chunk->items.clear();
                {
                    std::lock_guard guard(lock);
                    empty.push_back(std::move(chunk));
                }
                changed.notify_all();
            }
        };

        std::vector<std::jthread> pool;
        auto finish = [&] {
            {
                std::lock_guard guard(lock);
                done = true;
            }
            changed.notify_all();
            pool.clear(); // joins
        };
        try {
            for (unsigned i = 0; i < decoders; ++i)
                pool.emplace_back(decode);
            std::unique_ptr<Chunk> chunk;
            // Queues the chunk being filled (if any) and takes an empty one.
            auto next = [&] {
                std::unique_lock guard(lock);
                if (chunk) full.push_back(std::move(chunk));
                changed.notify_all();
                changed.wait(guard, [&] { return !empty.empty(); });
                chunk = std::move(empty.front());
                empty.pop_front();
            };
            next();
            auto payload = statement("SELECT payload FROM messages WHERE rowid=?1");
            for (std::size_t i = 0; i < rows.size() && i < stopAt.load(); ++i) {
                payload.reset();
                payload.bind(1, rows[i]);
                if (!payload.step()) continue;
                auto blob = payload.blob(0);
                if (learningFromReads && dateCache) dateCache->learnSender(rows[i], blob);
                chunk->items.push_back({i, chunk->bytes.size(), blob.size()});
                chunk->bytes.append(blob);
                if (chunk->items.size() >= kChunkRows || chunk->bytes.size() >= kChunkBytes) next();
            }
            {
                std::lock_guard guard(lock);
                full.push_back(std::move(chunk));
            }
            finish();
        } catch (...) {
            finish();
            throw;
        }
        if (error) std::rethrow_exception(error);

        if (std::find(found.begin(), found.end(), 0) != found.end()) {
            std::size_t kept = 0;
            for (std::size_t i = 0; i < messages.size(); ++i)
                if (found[i]) {
                    if (kept != i) messages[kept] = std::move(messages[i]);
                    ++kept;
                }
            messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(kept), messages.end());
        }
        return messages;
    });
}

// ---- Visibility ----

namespace {

// The prefix of a column of the table called `alias` ("" for none).
std::string columnPrefix(std::string_view alias) {
    return alias.empty() ? std::string() : std::string(alias) + ".";
}
// Not excluded by the sync filter and not marked as spam.
std::string listsCondition(const std::string& p) {
    return p + "id NOT IN (SELECT id FROM excluded_messages) AND " + p +
           "id NOT IN (SELECT id FROM spam_messages)";
}
// Not from a sender marked as spam, read from every payload.
std::string sendersCondition(const std::string& p) {
    return "LOWER(json_extract(" + p + "payload,'$.sender')) NOT IN (SELECT address FROM spam_senders)";
}

} // namespace

std::string MailDatabase::visible(std::string_view alias) {
    auto p = columnPrefix(alias);
    return listsCondition(p) + " AND " + sendersCondition(p);
}

SpamSenderMessages spamSenderMessages(const std::vector<std::string>& spamSenders, std::string_view column) {
    // A message can only come from a spam sender when the sender column of
    // its index row holds that address, so only those payloads are read, once
    // for the whole statement. That holds for every address with a letter or
    // digit (its words are then in the index); otherwise every payload is tested.
    bool everyAddressHasAWord =
        std::all_of(spamSenders.begin(), spamSenders.end(), [](const std::string& address) {
            return std::any_of(address.begin(), address.end(),
                               [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
        });
    std::string select = "SELECT " + std::string(column) + " FROM messages m WHERE ";
    std::string fromSpamSender =
        "LOWER(json_extract(m.payload,'$.sender')) IN (SELECT address FROM spam_senders)";
    if (!everyAddressHasAWord) return {select + fromSpamSender, false};
    return {select +
                "m.id IN (SELECT id FROM search WHERE search MATCH (SELECT group_concat('sender:\"' || "
                "replace(address,'\"','\"\"') || '\"', ' OR ') FROM spam_senders)) AND " +
                fromSpamSender,
            true};
}

MailDatabase::Visibility MailDatabase::visibleCondition(std::string_view alias) {
    auto p = columnPrefix(alias);
    std::string lists = listsCondition(p);
    auto spamSenders = strings("SELECT address FROM spam_senders");
    if (spamSenders.empty()) return {lists, {}};

    auto listed = spamSenderMessages(spamSenders, "m.id");
    if (!listed.narrowed) return {lists + " AND " + sendersCondition(p), {}};
    auto hidden = strings(listed.sql);
    Json ids = Json::array();
    for (auto& id : hidden)
        ids.push_back(std::move(id));
    return {lists + " AND " + p + "id NOT IN (SELECT value FROM json_each(?))",
            {ids.dump(-1, ' ', false, Json::error_handler_t::replace)}};
}

// ---- Migration ----

void MailDatabase::migrate() {
    std::int64_t version = 0;
    {
        auto query = statement("PRAGMA user_version");
        if (query.step()) version = query.integer(0);
    }
    if (version > 2) {
        auto mark = count("PRAGMA application_id", {});
        if (mark == kSegmentedIndexMark) {
            indexLinked = true;
            return;
        }
        if (mark == kLinkedIndexMark) {
            indexLinked = true;
        } else {
            // Linking only speeds things up: a file that cannot be changed
            // now (another process holds the write lock) opens unlinked.
            try {
                linkIndexRows();
            } catch (const BrevantError&) {
                indexLinked = false;
            }
        }
        // Like linking, tried again at the next open when the file is busy.
        try {
            segmentIndexRows();
        } catch (const BrevantError&) {
        }
        return;
    }

    auto messages = read("SELECT payload FROM messages", {});
    if (version <= 0)
        for (auto& message : messages)
            message.body = MIMEParser::cleanText(message.body);
    execute("DROP TABLE IF EXISTS search");
    execute(kSearchTable);
    // The new index is empty, so each row can take its message's rowid.
    indexLinked = true;
    writeMessages(messages, IndexRows::fresh);
    execute(("PRAGMA user_version=" + std::to_string(kSchemaVersion) +
             "; PRAGMA application_id=" + std::to_string(kSegmentedIndexMark) + ";")
                .c_str());
    execute("VACUUM");
}

// An index written before words of scripts without spaces were split: the
// index rows holding such text are written again, once. Only rows whose text
// changes are touched; the messages stay as they are.
void MailDatabase::segmentIndexRows() {
    struct Change {
        std::int64_t row;
        std::array<std::string, 4> columns;
    };
    transaction([&] {
        std::vector<Change> changes;
        {
            auto rows = statement("SELECT rowid, sender, subject, body, recipients FROM search");
            while (rows.step()) {
                Change change{rows.integer(0), {}};
                bool changed = false;
                for (int i = 0; i < 4; ++i) {
                    if (rows.isNull(i + 1)) continue;
                    auto column = rows.blob(i + 1);
                    change.columns[static_cast<std::size_t>(i)] = MailSearchQuery::indexedText(column);
                    changed = changed || change.columns[static_cast<std::size_t>(i)] != column;
                }
                if (changed) changes.push_back(std::move(change));
            }
        }
        if (!changes.empty()) {
            auto update =
                statement("UPDATE search SET sender=?1, subject=?2, body=?3, recipients=?4 WHERE rowid=?5");
            for (const auto& change : changes) {
                update.reset();
                for (int i = 0; i < 4; ++i)
                    update.bind(i + 1, std::string_view(change.columns[static_cast<std::size_t>(i)]));
                update.bind(5, change.row);
                update.run();
            }
        }
        // Unlinked rows keep the mark that makes the next open link them.
        if (indexLinked) execute(("PRAGMA application_id=" + std::to_string(kSegmentedIndexMark)).c_str());
    });
}

// A file written before index rows were linked to their messages: give every
// message the rowid of its index row, once.
void MailDatabase::linkIndexRows() {
    bool linked = false;
    transaction([&] {
        std::unordered_map<std::string, std::int64_t> indexRowOf;
        std::vector<std::int64_t> extraRows;
        {
            auto rows = statement("SELECT rowid, id FROM search");
            while (rows.step()) {
                if (rows.isNull(1)) continue;
                if (!indexRowOf.emplace(rows.text(1), rows.integer(0)).second)
                    extraRows.push_back(rows.integer(0));
            }
        }
        std::int64_t top = count("SELECT max(coalesce((SELECT max(rowid) FROM messages),0),"
                                 "coalesce((SELECT max(rowid) FROM search),0))",
                                 {});
        if (top < 0 || top > std::numeric_limits<std::int64_t>::max() / 4) return; // leave it unlinked
        {
            // Move every message above all index rowids, then onto its index row's rowid.
            auto shift = statement("UPDATE messages SET rowid=rowid+?1");
            shift.bind(1, top + 1);
            shift.run();
        }
        {
            auto ids = strings("SELECT id FROM messages");
            auto move = statement("UPDATE messages SET rowid=?1 WHERE id=?2");
            for (const auto& id : ids) {
                auto it = indexRowOf.find(id);
                if (it == indexRowOf.end()) continue;
                move.reset();
                move.bind(1, it->second).bind(2, id);
                move.run();
            }
        }
        {
            // A second index row for the same id would be replaced by the next
            // upsert of that id anyway.
            auto drop = statement("DELETE FROM search WHERE rowid=?1");
            for (auto row : extraRows) {
                drop.reset();
                drop.bind(1, row);
                drop.run();
            }
        }
        execute(("PRAGMA application_id=" + std::to_string(kLinkedIndexMark)).c_str());
        linked = true;
    });
    indexLinked = linked;
}

} // namespace brevant
