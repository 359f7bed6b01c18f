// Ranked full-text search and the chat evidence.

#include "Database.h"

#include "Database/Statement.h"
#include "Database/TermLists.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>
#include <utility>

namespace brevant {

namespace {

constexpr std::int64_t kMaxLimit = 200;
constexpr std::size_t kSearchMaxSenderWords = 24;
constexpr std::size_t kShortestProbedTerm = 5;
constexpr std::size_t kShortestPrefix = 4;

std::int64_t clampLimit(std::int64_t limit) {
    return std::clamp<std::int64_t>(limit, 1, kMaxLimit);
}

std::string searchDecimal(double value) {
    char buffer[400]; // room for any double in fixed notation
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string ftsString(const std::string& term) {
    return MailSearchQuery::literalTerms({term}, "");
}

// An address without its last label ("anna@acme.example" → "anna@acme"):
// its remaining words, in the same order, are in the sender column of every
// message from the address.
std::string withoutTopLevelDomain(const std::string& address) {
    auto at = address.find('@');
    auto dot = address.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot < at + 2) return address;
    return address.substr(0, dot);
}

} // namespace

// Visits every matching row once: counts them and keeps the best `limit` in
// the order of "ORDER BY bm25(...), m.date DESC" (or "m.date DESC") with
// "LIMIT", which SQLite gives stably (equal keys in scan order). Absent when a
// row's date or rank is not a plain number (a file another program wrote);
// the caller then lets SQLite count and sort.
std::optional<MailDatabase::Ranked> MailDatabase::rankInOnePass(const std::string& rowSource,
                                                                const std::string& where,
                                                                const std::vector<std::string>& values,
                                                                bool byRank, std::int64_t limit) {
    struct Row {
        double rank;
        double date;
        std::int64_t position;
        std::int64_t rowid;
    };
    auto better = [byRank](const Row& a, const Row& b) {
        if (byRank && a.rank != b.rank) return a.rank < b.rank;
        if (a.date != b.date) return a.date > b.date;
        return a.position < b.position;
    };
    auto query = statement("SELECT m.rowid, m.date" + std::string(byRank ? ", bm25(search,0,4,5,1,3)" : "") +
                           " FROM " + rowSource + " WHERE " + where);
    query.bindAll(values);

    // A heap whose top is the worst row kept.
    std::vector<Row> kept;
    auto keep = static_cast<std::size_t>(limit);
    std::int64_t count = 0;
    while (query.step()) {
        sqlite3_stmt* row = query.get();
        if (sqlite3_column_type(row, 1) != SQLITE_FLOAT) return std::nullopt;
        if (byRank && sqlite3_column_type(row, 2) != SQLITE_FLOAT) return std::nullopt;
        Row candidate{byRank ? sqlite3_column_double(row, 2) : 0.0, sqlite3_column_double(row, 1), count,
                      sqlite3_column_int64(row, 0)};
        if (std::isnan(candidate.rank) || std::isnan(candidate.date)) return std::nullopt;
        ++count;
        if (kept.size() < keep) {
            kept.push_back(candidate);
            std::push_heap(kept.begin(), kept.end(), better);
        } else if (better(candidate, kept.front())) {
            std::pop_heap(kept.begin(), kept.end(), better);
            kept.back() = candidate;
            std::push_heap(kept.begin(), kept.end(), better);
        }
    }
    std::sort_heap(kept.begin(), kept.end(), better);
    Ranked result{count, {}};
    for (const auto& row : kept)
        result.rows.push_back(row.rowid);
    return result;
}

namespace {

using bm25::inverseFrequency;
using bm25::phraseScore;

// The kept number of tokens of the current row, or -1.
void keptLength(const Fts5ExtensionApi* api, Fts5Context* fts, const std::vector<std::int32_t>* lengths,
                int& rowTokens) {
    rowTokens = -1;
    sqlite3_int64 rowid = api->xRowid(fts);
    if (lengths && rowid >= 0 && static_cast<std::uint64_t>(rowid) < lengths->size())
        rowTokens = (*lengths)[static_cast<std::size_t>(rowid)];
}

// The number of tokens of the current row, from the kept lengths once met.
int rowLength(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<std::int32_t>* lengths,
              int& rowTokens) {
    rowTokens = -1;
    sqlite3_int64 rowid = api->xRowid(fts);
    if (lengths && rowid >= 0 && static_cast<std::uint64_t>(rowid) < lengths->size())
        rowTokens = (*lengths)[static_cast<std::size_t>(rowid)];
    if (rowTokens >= 0) return SQLITE_OK;
    int rc = api->xColumnSize(fts, -1, &rowTokens);
    // Rowids far beyond the number of rows are not kept.
    if (rc == SQLITE_OK && lengths && rowid >= 0 && rowid < (std::int64_t(1) << 26)) {
        if (static_cast<std::uint64_t>(rowid) >= lengths->size())
            lengths->resize(static_cast<std::size_t>(rowid) + 1 + lengths->size() / 2, -1);
        (*lengths)[static_cast<std::size_t>(rowid)] = rowTokens;
    }
    return rc;
}

// Adds each instance's column weight to its phrase's count.
int weightedCounts(const Fts5ExtensionApi* api, Fts5Context* fts, int nValues, sqlite3_value** values,
                   std::vector<double>& frequency) {
    std::fill(frequency.begin(), frequency.end(), 0.0);
    int instances = 0;
    int rc = api->xInstCount(fts, &instances);
    for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
        int phrase = 0, column = 0, offset = 0;
        rc = api->xInst(fts, i, &phrase, &column, &offset);
        if (rc == SQLITE_OK && phrase >= 0 && static_cast<std::size_t>(phrase) < frequency.size())
            frequency[static_cast<std::size_t>(phrase)] +=
                nValues > column ? sqlite3_value_double(values[column]) : 1.0;
    }
    return rc;
}

// FTS5's bm25 ranking, computed exactly as FTS5 computes it (the same terms
// in the same order, so the same double), except that the number of tokens
// of a row comes from the kept row lengths once a row has been met: FTS5
// looks it up in its size table with one statement per row, which on large
// result sets costs more than the rest of the ranking.
void rankRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int nValues,
             sqlite3_value** values) {
    struct Data {
        int phrases = 0;
        double averageLength = 0;
        std::vector<double> idf, frequency;
    };
    auto* lengths = static_cast<std::vector<std::int32_t>*>(api->xUserData(fts));
    auto* data = static_cast<Data*>(api->xGetAuxdata(fts, 0));
    int rc = SQLITE_OK;
    if (!data) {
        auto made = std::make_unique<Data>();
        made->phrases = api->xPhraseCount(fts);
        sqlite3_int64 rows = 0, tokens = 0;
        rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
        if (rc == SQLITE_OK) made->averageLength = static_cast<double>(tokens) / static_cast<double>(rows);
        for (int i = 0; rc == SQLITE_OK && i < made->phrases; ++i) {
            sqlite3_int64 hits = 0;
            rc = api->xQueryPhrase(fts, i, &hits, [](const Fts5ExtensionApi*, Fts5Context*, void* count) {
                ++*static_cast<sqlite3_int64*>(count);
                return SQLITE_OK;
            });
            made->idf.push_back(inverseFrequency(rows, hits));
        }
        made->frequency.assign(static_cast<std::size_t>(made->phrases), 0.0);
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
        data = made.get();
        rc = api->xSetAuxdata(fts, made.release(), [](void* p) { delete static_cast<Data*>(p); });
        if (rc != SQLITE_OK) {
            sqlite3_result_error_code(context, rc);
            return;
        }
    }
    rc = weightedCounts(api, fts, nValues, values, data->frequency);
    int rowTokens = -1;
    if (rc == SQLITE_OK) rc = rowLength(api, fts, lengths, rowTokens);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    double D = static_cast<double>(rowTokens);
    double score = 0.0;
    for (int i = 0; i < data->phrases; ++i)
        score += phraseScore(data->idf[static_cast<std::size_t>(i)],
                             data->frequency[static_cast<std::size_t>(i)], D, data->averageLength);
    sqlite3_result_double(context, -1.0 * score);
}

// For a query of one phrase, while its list is made: the row's weighted
// count of the phrase as the result; the row's number of tokens and (once)
// the table's row count and token total go to the collector. The phrase's
// hit count, and so its weight, is known only after the last row, which
// spares FTS5's extra walk over the phrase that bm25 makes for it.
void phraseRow(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int nValues,
               sqlite3_value** values) {
    auto* collector = static_cast<MailDatabase::PhraseRows*>(api->xUserData(fts));
    int rc = SQLITE_OK;
    if (!collector->totalsKnown) {
        sqlite3_int64 rows = 0, tokens = 0;
        rc = api->xRowCount(fts, &rows);
        if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
        collector->rows = rows;
        collector->tokens = tokens;
        collector->totalsKnown = rc == SQLITE_OK;
    }
    std::vector<double>& frequency = collector->frequency;
    frequency.assign(1, 0.0);
    if (rc == SQLITE_OK) rc = weightedCounts(api, fts, nValues, values, frequency);
    int rowTokens = -1;
    if (rc == SQLITE_OK) {
        if (collector->deferLengths)
            keptLength(api, fts, collector->lengths, rowTokens);
        else
            rc = rowLength(api, fts, collector->lengths, rowTokens);
    }
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    collector->rowTokens.push_back(rowTokens);
    sqlite3_result_double(context, frequency[0]);
}

// The table's row count and token total, to the collector.
void indexTotals(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* context, int,
                 sqlite3_value**) {
    auto* collector = static_cast<MailDatabase::PhraseRows*>(api->xUserData(fts));
    sqlite3_int64 rows = 0, tokens = 0;
    int rc = api->xRowCount(fts, &rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) {
        sqlite3_result_error_code(context, rc);
        return;
    }
    collector->rows = rows;
    collector->tokens = tokens;
    collector->totalsKnown = true;
    sqlite3_result_null(context);
}

} // namespace

double MailDatabase::PhraseRows::addition(double frequency, std::size_t row, std::int64_t hits) const {
    return phraseAddition(IndexTotals{rows, tokens}, hits, frequency, rowTokens[row]);
}

void MailDatabase::registerRankFunction() {
    fts5_api* api = nullptr;
    {
        auto query = statement("SELECT fts5(?1)");
        if (sqlite3_bind_pointer(query.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr) !=
            SQLITE_OK)
            return;
        query.step();
    }
    if (!api || api->iVersion < 2) return;
    rankFunction =
        api->xCreateFunction(api, "brevant_rank", &rowLengths.tokens, rankRow, nullptr) == SQLITE_OK;
    if (!rankFunction) return;
    phraseRows.lengths = &rowLengths.tokens;
    phraseFunction =
        api->xCreateFunction(api, "brevant_phrase", &phraseRows, phraseRow, nullptr) == SQLITE_OK &&
        api->xCreateFunction(api, "brevant_totals", &phraseRows, indexTotals, nullptr) == SQLITE_OK;
}

const MailDatabase::Hidden& MailDatabase::hiddenRows() {
    auto version = count("PRAGMA data_version", {});
    if (hidden && hidden->dataVersion == version) {
        // Brought up to date after this connection's own writes.
        if (hidden->stale || !hidden->unchecked.empty()) checkHidden(*hidden);
        return *hidden;
    }
    // Another connection may have changed any index row.
    if (rowLengths.dataVersion != version) {
        rowLengths.tokens.clear();
        rowLengths.wholeRead = false;
        rowLengths.wholeRefused = false;
    }
    rowLengths.dataVersion = version;
    // And any message's date or sender, and so every phrase list.
    if (lists) lists->drop();
    dateCache.reset();

    Hidden fresh;
    fresh.dataVersion = version;
    fresh.rows = listHiddenRows();
    fresh.stored = count("SELECT COUNT(*) FROM messages", {});
    fresh.visibleCount = fresh.stored - static_cast<std::int64_t>(fresh.rows.size());
    fresh.stamp = ++hiddenStamps;
    hidden = std::move(fresh);
    return *hidden;
}

std::vector<std::int64_t> MailDatabase::listHiddenRows() {
    std::vector<std::int64_t> rows;
    {
        // CROSS JOIN keeps the lists outside: SQLite would otherwise walk
        // every message to look each one up in the (usually short) lists.
        auto listed =
            statement("SELECT m.rowid FROM excluded_messages e CROSS JOIN messages m ON m.id=e.id "
                      "UNION SELECT m.rowid FROM spam_messages s CROSS JOIN messages m ON m.id=s.id");
        while (listed.step())
            rows.push_back(listed.integer(0));
    }
    auto spamSenders = strings("SELECT address FROM spam_senders");
    if (!spamSenders.empty()) {
        auto fromSpamSenders = statement(spamSenderMessages(spamSenders, "m.rowid").sql);
        while (fromSpamSenders.step())
            rows.push_back(fromSpamSenders.integer(0));
    }
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

SearchLists* MailDatabase::readyLists() {
    const auto& hiddenNow = hiddenRows();
    if (!lists) lists = std::make_unique<SearchLists>();
    if (!lists->ready) {
        lists->ready = true;
        lists->usable = false;
        if (!indexLinked) return nullptr;
        std::int64_t largest = -1;
        {
            auto last = statement("SELECT rowid FROM search ORDER BY rowid DESC LIMIT 1");
            if (last.step()) largest = last.integer(0);
        }
        // Bits for every rowid up to the largest: refused when rowids are far
        // sparser than the rows.
        auto stored = hiddenNow.visibleCount + static_cast<std::int64_t>(hiddenNow.rows.size());
        if (largest >= (std::int64_t(1) << 31) || largest + 1 > 4 * stored + 4096) return nullptr;
        lists->rowLimit = static_cast<std::uint32_t>(largest + 1);
        lists->hiddenStamp = 0;
        lists->usable = true;
    }
    if (!lists->usable) return nullptr;
    if (lists->hiddenStamp != hiddenNow.stamp ||
        lists->hidden.words().size() != (std::size_t(lists->rowLimit) + 63) / 64) {
        lists->hidden = RowSet(lists->rowLimit);
        for (auto row : hiddenNow.rows)
            if (row >= 0 && row < static_cast<std::int64_t>(lists->rowLimit))
                lists->hidden.insert(static_cast<std::uint32_t>(row));
        lists->hiddenStamp = hiddenNow.stamp;
    }
    return lists.get();
}

void MailDatabase::tuneSearch(const SearchTuning& tuning) {
    if (!lists) lists = std::make_unique<SearchLists>();
    lists->cache.setMemoryLimit(tuning.memory);
    lists->scoreEveryMatchUpTo = tuning.scoreEveryMatchUpTo;
}

std::size_t MailDatabase::searchMemory() const {
    return lists ? lists->cache.bytes() : 0;
}

namespace {

// The FTS5 phrases of a match, in the order of its expression. A column
// filter on a group applies to each phrase in it.
std::vector<std::string> phrasesOf(const std::vector<std::string>& sender,
                                   const std::vector<std::string>& terms) {
    std::vector<std::string> out;
    for (const auto& word : sender)
        out.push_back("sender:" + ftsString(word));
    for (const auto& term : terms)
        out.push_back(ftsString(term));
    return out;
}

} // namespace

struct MailDatabase::ListedMatch {
    std::vector<std::shared_ptr<const TermList>> held;
    std::vector<const TermList*> phrases;
    RowSet matches;
    std::size_t count = 0;
};

namespace {

// Past this many index rows written since a list was made, a new walk over
// its phrase costs less than looking at each of them.
constexpr std::size_t kMostRowsBroughtUpToDate = 256;

} // namespace

namespace {

// The sum of the column counts of a size-table entry: one varint per column
// of the index, as FTS5 writes them (unindexed columns count 0). -1 when the
// entry is not that.
std::int32_t sizeTotal(const unsigned char* bytes, int size) {
    constexpr int kColumns = 5;
    std::int64_t total = 0;
    int at = 0;
    for (int column = 0; column < kColumns; ++column) {
        std::uint64_t value = 0;
        int used = 0;
        // SQLite's varint: seven bits a byte, the high bit set on all but the last.
        while (true) {
            if (at >= size || used == 5) return -1;
            unsigned char byte = bytes[at++];
            ++used;
            value = (value << 7) | (byte & 0x7f);
            if (!(byte & 0x80)) break;
        }
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return -1;
        total += static_cast<std::int64_t>(value);
    }
    if (at != size || total > std::numeric_limits<std::int32_t>::max()) return -1;
    return static_cast<std::int32_t>(total);
}

// Past this share of the index's rows unknown, one pass over every size
// costs less than looking each one up.
constexpr std::int64_t kWholeLengthsShare = 256;

// brevant_row_length(id, sz), for every entry of the size table: notes the
// entry's number of tokens in the lengths being read and gives 0. Called
// inside the statement, it spares a step and four column calls a row, which
// cost more than the decoding.
void noteRowLength(sqlite3_context* context, int, sqlite3_value** values) {
    sqlite3_result_int(context, 0);
    auto* reading = static_cast<MailDatabase::LengthsBeingRead*>(sqlite3_user_data(context));
    if (!reading->into || reading->refused) return;
    if (sqlite3_value_type(values[0]) != SQLITE_INTEGER || sqlite3_value_type(values[1]) != SQLITE_BLOB) {
        reading->refused = true;
        return;
    }
    std::int64_t rowid = sqlite3_value_int64(values[0]);
    auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(values[1]));
    std::int32_t total = sizeTotal(bytes, sqlite3_value_bytes(values[1]));
    // Rowids far beyond the number of rows are not kept.
    if (rowid < 0 || rowid >= (std::int64_t(1) << 26) || total < 0) {
        reading->refused = true;
        return;
    }
    auto& lengths = *reading->into;
    if (static_cast<std::uint64_t>(rowid) >= lengths.size())
        lengths.resize(static_cast<std::size_t>(rowid) + 1 + lengths.size() / 2, -1);
    lengths[static_cast<std::size_t>(rowid)] = total;
}

} // namespace

bool MailDatabase::readAllRowLengths() {
    if (rowLengths.wholeRead) return true;
    if (rowLengths.wholeRefused) return false;
    std::vector<std::int32_t> lengths = rowLengths.tokens;
    bool read = [&] {
        if (!rowLengthFunction) {
            rowLengthFunction = sqlite3_create_function_v2(
                                    handle, "brevant_row_length", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                    &lengthsBeingRead, noteRowLength, nullptr, nullptr, nullptr) == SQLITE_OK;
        }
        if (rowLengthFunction) {
            lengthsBeingRead = LengthsBeingRead{&lengths, false};
            struct Done {
                LengthsBeingRead& reading;
                ~Done() { reading = LengthsBeingRead{}; }
            } done{lengthsBeingRead};
            count("SELECT count(*) FROM search_docsize WHERE brevant_row_length(id, sz)", {});
            return !lengthsBeingRead.refused;
        }
        auto query = statement("SELECT id, sz FROM search_docsize");
        while (query.step()) {
            std::int64_t rowid = query.integer(0);
            // Rowids far beyond the number of rows are not kept.
            if (rowid < 0 || rowid >= (std::int64_t(1) << 26)) return false;
            if (sqlite3_column_type(query.get(), 1) != SQLITE_BLOB) return false;
            auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(query.get(), 1));
            std::int32_t total = sizeTotal(bytes, sqlite3_column_bytes(query.get(), 1));
            if (total < 0) return false;
            if (static_cast<std::uint64_t>(rowid) >= lengths.size())
                lengths.resize(static_cast<std::size_t>(rowid) + 1 + lengths.size() / 2, -1);
            lengths[static_cast<std::size_t>(rowid)] = total;
        }
        return true;
    }();
    if (!read) {
        rowLengths.wholeRefused = true;
        return false;
    }
    rowLengths.tokens = std::move(lengths);
    rowLengths.wholeRead = true;
    return true;
}

bool MailDatabase::fillRowLengths(const std::vector<std::uint32_t>& rows, std::vector<std::int32_t>& lengths,
                                  std::int64_t indexRows) {
    auto unknown = static_cast<std::int64_t>(std::count(lengths.begin(), lengths.end(), -1));
    if (unknown == 0) return true;
    auto& kept = rowLengths.tokens;
    if (unknown * kWholeLengthsShare >= indexRows && readAllRowLengths()) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (lengths[i] < 0 && rows[i] < kept.size()) lengths[i] = kept[rows[i]];
    }
    auto one = statement("SELECT sz FROM search_docsize WHERE id=?1");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (lengths[i] >= 0) continue;
        one.reset();
        one.bind(1, static_cast<std::int64_t>(rows[i]));
        if (!one.step() || sqlite3_column_type(one.get(), 0) != SQLITE_BLOB) return false;
        std::int32_t total = sizeTotal(static_cast<const unsigned char*>(sqlite3_column_blob(one.get(), 0)),
                                       sqlite3_column_bytes(one.get(), 0));
        if (total < 0) return false;
        lengths[i] = total;
        if (rows[i] < (std::uint32_t(1) << 26)) {
            if (rows[i] >= kept.size()) kept.resize(std::size_t(rows[i]) + 1 + kept.size() / 2, -1);
            kept[rows[i]] = total;
        }
    }
    return true;
}

std::optional<IndexTotals> MailDatabase::currentTotals(SearchLists& ready) {
    if (ready.totals) return ready.totals;
    if (!phraseFunction) return std::nullopt;
    phraseRows.start();
    auto query = statement("SELECT brevant_totals(search) FROM search LIMIT 1");
    // An empty index has no row to ask on, and no list with a row.
    if (!query.step()) return ready.totals = IndexTotals{0, 0};
    if (!phraseRows.totalsKnown) return std::nullopt;
    return ready.totals = IndexTotals{phraseRows.rows, phraseRows.tokens};
}

// A list made before writes through this connection: the rows written since
// are taken out of it and, where they hold the phrase now, put back with the
// phrase's count and their length; every addition is then worked out again
// with the index's new totals (the same expressions as a new walk, so the
// same doubles).
std::shared_ptr<const TermList> MailDatabase::keptList(SearchLists& ready, const std::string& phrase) {
    const KeptList* found = ready.cache.find(phrase);
    if (!found) return nullptr;
    if (found->generation == ready.generation) return found->list;
    KeptList kept = *found;
    ready.cache.erase(phrase);
    if (!kept.made || !phraseFunction) return nullptr;
    auto written = ready.writtenSince(kept.generation);
    if (!written || written->size() > kMostRowsBroughtUpToDate) return nullptr;
    auto totals = currentTotals(ready);
    if (!totals) return nullptr;

    // The rows written since, where they hold the phrase now: runs of
    // consecutive rowids are asked together.
    auto query = statement(
        "SELECT rowid, brevant_phrase(search,0,4,5,1,3) FROM search WHERE search MATCH ?1 AND rowid "
        "BETWEEN ?2 AND ?3");
    PhraseRowData fresh;
    for (std::size_t first = 0; first < written->size();) {
        std::size_t last = first;
        while (last + 1 < written->size() && (*written)[last + 1] == (*written)[last] + 1)
            ++last;
        query.reset();
        query.bind(1, phrase)
            .bind(2, static_cast<std::int64_t>((*written)[first]))
            .bind(3, static_cast<std::int64_t>((*written)[last]));
        phraseRows.start();
        std::size_t met = 0;
        while (query.step()) {
            std::int64_t rowid = query.integer(0);
            if (rowid < 0 || rowid >= static_cast<std::int64_t>(ready.rowLimit)) return nullptr;
            if (sqlite3_column_type(query.get(), 1) != SQLITE_FLOAT) return nullptr;
            double frequency = sqlite3_column_double(query.get(), 1);
            if (std::isnan(frequency) || met >= phraseRows.rowTokens.size()) return nullptr;
            if (!fresh.rows.empty() && static_cast<std::uint32_t>(rowid) <= fresh.rows.back()) return nullptr;
            fresh.rows.push_back(static_cast<std::uint32_t>(rowid));
            fresh.frequency.push_back(frequency);
            fresh.tokens.push_back(phraseRows.rowTokens[met++]);
        }
        first = last + 1;
    }

    // Both ascend: one merge, the written rows' old entries left out.
    auto made = std::make_shared<PhraseRowData>();
    const PhraseRowData& old = *kept.made;
    std::size_t o = 0, f = 0, w = 0;
    auto take = [&](const PhraseRowData& from, std::size_t at) {
        made->rows.push_back(from.rows[at]);
        made->frequency.push_back(from.frequency[at]);
        made->tokens.push_back(from.tokens[at]);
    };
    while (o < old.rows.size() || f < fresh.rows.size()) {
        if (f == fresh.rows.size() || (o < old.rows.size() && old.rows[o] < fresh.rows[f])) {
            while (w < written->size() && (*written)[w] < old.rows[o])
                ++w;
            if (w == written->size() || (*written)[w] != old.rows[o]) take(old, o);
            ++o;
        } else {
            take(fresh, f++);
        }
    }
    auto list = listOf(*made, *totals, ready.rowLimit);
    ready.cache.insert(phrase, KeptList{list, std::move(made), ready.generation});
    return list;
}

// A phrase's list holds every index row with the phrase (hidden ones too) and
// what the phrase adds to the row's rank: the rank of the phrase searched
// alone, negated. Ranking a search sums these additions in the order of its
// phrases, as the ranking function does, so the rank is the same double.
std::shared_ptr<const TermList> MailDatabase::walkList(SearchLists& ready, const std::string& phrase) {
    auto query = statement(
        phraseFunction ? "SELECT rowid, brevant_phrase(search,0,4,5,1,3) FROM search WHERE search MATCH ?1"
        : rankFunction ? "SELECT rowid, brevant_rank(search,0,4,5,1,3) FROM search WHERE search MATCH ?1"
                       : "SELECT rowid, bm25(search,0,4,5,1,3) FROM search WHERE search MATCH ?1");
    query.bind(1, phrase);
    phraseRows.start();
    // On a store just opened most lengths are unknown: they are read after
    // the walk, at once when there are many.
    phraseRows.deferLengths = phraseFunction && !rowLengths.wholeRead;
    struct Undefer {
        PhraseRows& rows;
        ~Undefer() { rows.deferLengths = false; }
    } undefer{phraseRows};
    std::vector<std::uint32_t> rows;
    std::vector<double> contributions;
    bool ascending = true;
    while (query.step()) {
        std::int64_t rowid = query.integer(0);
        if (rowid < 0 || rowid >= static_cast<std::int64_t>(ready.rowLimit)) return nullptr;
        if (sqlite3_column_type(query.get(), 1) != SQLITE_FLOAT) return nullptr;
        // With the phrase function this is the phrase's weighted count
        // in the row, turned into its addition once the hits are known.
        double added = phraseFunction ? sqlite3_column_double(query.get(), 1)
                                      : -1.0 * sqlite3_column_double(query.get(), 1);
        if (std::isnan(added)) return nullptr;
        if (!rows.empty() && static_cast<std::uint32_t>(rowid) <= rows.back()) ascending = false;
        rows.push_back(static_cast<std::uint32_t>(rowid));
        contributions.push_back(added);
    }
    std::shared_ptr<PhraseRowData> made;
    if (phraseFunction) {
        if (!rows.empty() && (!phraseRows.totalsKnown || phraseRows.rowTokens.size() != rows.size()))
            return nullptr;
        if (!fillRowLengths(rows, phraseRows.rowTokens, phraseRows.rows)) return nullptr;
        // What the list is made from, kept to bring it up to date after writes.
        made = std::make_shared<PhraseRowData>();
        made->frequency = contributions;
        made->tokens = phraseRows.rowTokens;
        auto hits = static_cast<std::int64_t>(rows.size());
        for (std::size_t i = 0; i < contributions.size(); ++i)
            contributions[i] = phraseRows.addition(contributions[i], i, hits);
        if (!rows.empty() && !ready.totals) ready.totals = IndexTotals{phraseRows.rows, phraseRows.tokens};
    }
    if (!ascending) {
        std::vector<std::size_t> order(rows.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return rows[a] < rows[b]; });
        std::vector<std::uint32_t> sortedRows;
        std::vector<double> sortedContributions;
        for (auto i : order) {
            if (!sortedRows.empty() && sortedRows.back() == rows[i]) return nullptr;
            sortedRows.push_back(rows[i]);
            sortedContributions.push_back(contributions[i]);
        }
        if (made) {
            PhraseRowData sortedMade;
            for (auto i : order) {
                sortedMade.frequency.push_back(made->frequency[i]);
                sortedMade.tokens.push_back(made->tokens[i]);
            }
            *made = std::move(sortedMade);
        }
        rows = std::move(sortedRows);
        contributions = std::move(sortedContributions);
    }
    if (made) made->rows = rows;
    auto list = std::make_shared<const TermList>(rows, std::move(contributions), ready.rowLimit);
    ready.cache.insert(phrase, KeptList{list, std::move(made), ready.generation});
    return list;
}

std::optional<MailDatabase::ListedMatch> MailDatabase::listedMatch(const Match& match, bool keptOnly) {
    SearchLists* ready = readyLists();
    if (!ready) return std::nullopt;
    ListedMatch listed;
    auto listOf = [&](const std::string& phrase) -> std::shared_ptr<const TermList> {
        if (auto kept = keptList(*ready, phrase)) return kept;
        return keptOnly ? nullptr : walkList(*ready, phrase);
    };
    for (const auto& phrase : phrasesOf(match.sender, match.terms)) {
        auto list = listOf(phrase);
        if (!list) return std::nullopt;
        listed.phrases.push_back(list.get());
        listed.held.push_back(std::move(list));
    }
    if (listed.phrases.empty()) return std::nullopt;

    // Every sender word, and all terms or any one of them; nothing hidden.
    auto& words = listed.matches.words();
    words.assign((ready->rowLimit + 63) / 64, ~std::uint64_t(0));
    std::size_t senders = match.sender.size();
    for (std::size_t i = 0; i < senders; ++i)
        for (std::size_t w = 0; w < words.size(); ++w)
            words[w] &= listed.phrases[i]->word(w);
    if (!match.terms.empty()) {
        std::vector<std::uint64_t> terms(words.size(), match.anyTerm ? 0 : ~std::uint64_t(0));
        for (std::size_t i = senders; i < listed.phrases.size(); ++i) {
            const TermList& list = *listed.phrases[i];
            for (std::size_t w = 0; w < words.size(); ++w)
                terms[w] = match.anyTerm ? terms[w] | list.word(w) : terms[w] & list.word(w);
        }
        for (std::size_t w = 0; w < words.size(); ++w)
            words[w] &= terms[w];
    }
    const auto& hiddenBits = ready->hidden.words();
    for (std::size_t w = 0; w < words.size(); ++w)
        words[w] &= ~hiddenBits[w];
    // The bits past the largest rowid stay clear.
    if (ready->rowLimit % 64 != 0 && !words.empty())
        words.back() &= (std::uint64_t(1) << (ready->rowLimit % 64)) - 1;
    listed.count = listed.matches.count();
    return listed;
}

// Every matching index row's rank comes from the index; the visible ones are
// counted, and only the rows that can be among the best `limit` (those
// ranked at most as the limit-th, ties included) have their dates read for
// the order "bm25(...), m.date DESC". From the phrases' lists when they can be
// made, otherwise from one full-text query. Absent when such a row has no
// message or a date that is not a plain number; the caller then searches the
// messages table instead.
std::optional<MailDatabase::Ranked> MailDatabase::rankFromIndex(const Match& match, std::int64_t limit) {
    struct Row {
        double rank;
        std::int64_t rowid;
        double date = 0;
    };
    // Kept between calls: on this scale, memory touched for the first time
    // costs more than filling it.
    thread_local std::vector<Row> rows;
    rows.clear();
    auto keep = static_cast<std::size_t>(limit);
    Ranked result;
    if (auto listed = listedMatch(match)) {
        result.count = static_cast<std::int64_t>(listed->count);
        for (const auto& best :
             bestRows(listed->phrases, listed->matches, listed->count, keep, lists->scoreEveryMatchUpTo))
            rows.push_back({best.rank, best.row});
    } else {
        const auto& hiddenList = hiddenRows().rows;
        thread_local std::vector<double> ranks;
        ranks.clear();
        auto query = statement(
            rankFunction ? "SELECT rowid, brevant_rank(search,0,4,5,1,3) FROM search WHERE search MATCH ?1"
                         : "SELECT rowid, bm25(search,0,4,5,1,3) FROM search WHERE search MATCH ?1");
        query.bind(1, match.expression());
        while (true) {
            // Every matching row is ranked here, hidden ones too. A row whose
            // size entry does not read (written by another program) fails
            // its rank; the messages table then decides, ranking only the
            // visible rows as the rules do, and fails only if one of them is it.
            int rc = sqlite3_step(query.get());
            if (rc == SQLITE_DONE) break;
            if ((rc & 0xff) == SQLITE_CORRUPT) return std::nullopt;
            if (rc != SQLITE_ROW) query.fail();
            std::int64_t rowid = query.integer(0);
            if (std::binary_search(hiddenList.begin(), hiddenList.end(), rowid)) continue;
            double rank = sqlite3_column_double(query.get(), 1);
            if (std::isnan(rank)) return std::nullopt;
            rows.push_back({rank, rowid});
        }
        result.count = static_cast<std::int64_t>(rows.size());
        if (rows.size() > keep) {
            // The limit-th best rank; every row ranked no worse may be kept.
            for (const auto& row : rows)
                ranks.push_back(row.rank);
            std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(keep - 1),
                             ranks.end());
            double worst = ranks[keep - 1];
            std::erase_if(rows, [worst](const Row& row) { return row.rank > worst; });
        }
    }
    {
        // The dates come from the kept dates where they are known.
        thread_local std::vector<std::int64_t> rowids;
        thread_local std::vector<double> dates;
        rowids.clear();
        for (const auto& row : rows)
            rowids.push_back(row.rowid);
        if (!datesOf(rowids, dates)) return std::nullopt;
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i].date = dates[i];
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        if (a.date != b.date) return a.date > b.date;
        return a.rowid < b.rowid;
    });
    if (rows.size() > keep) rows.resize(keep);
    for (const auto& row : rows)
        result.rows.push_back(row.rowid);
    return result;
}

std::string MailDatabase::Match::expression() const {
    std::string out;
    if (!sender.empty()) out = "sender:(" + MailSearchQuery::literalTerms(sender, " AND ") + ")";
    if (!terms.empty()) {
        if (!out.empty()) out += " AND ";
        out += "(" + MailSearchQuery::literalTerms(terms, anyTerm ? " OR " : " AND ") + ")";
    }
    return out;
}

// The matches alone, newest first: kept lists answer at once, but making a
// list (every row's count and length, for ranking) costs more than FTS5
// finding the rows that hold every phrase.
std::vector<std::int64_t> MailDatabase::visibleMatches(const Match& match) {
    if (auto listed = listedMatch(match, true)) return listed->matches.rows();
    const auto& hiddenList = hiddenRows().rows;
    std::vector<std::int64_t> rows;
    auto query = statement("SELECT rowid FROM search WHERE search MATCH ?1");
    query.bind(1, match.expression());
    while (query.step()) {
        std::int64_t rowid = query.integer(0);
        if (!std::binary_search(hiddenList.begin(), hiddenList.end(), rowid)) rows.push_back(rowid);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// The candidates come from the index (the address's words in the sender
// column, and the terms); each visible one is kept when its payload's sender,
// lower-cased as SQLite's LOWER does, is the address. Usually the first bytes
// of the payload tell; otherwise SQL decides for that row. What a row's
// payload says is kept for the address while the file is unchanged, so asking
// again reads no payload, and a row whose sender was learned from a read made
// anyway (every visible message when they are listed) is not read at all.
// Newest first. Absent when a row has no message or a
// date that is not a plain number.
std::optional<MailDatabase::Ranked>
MailDatabase::senderFromIndex(const Match& match, const std::string& address, std::int64_t limit) {
    std::vector<std::int64_t> candidates = visibleMatches(match);
    // What the rows' payloads said is learned for other addresses too.
    auto& dates = datesNow();
    auto bySQL =
        statement("SELECT LOWER(json_extract(payload,'$.sender')) = ?2 FROM messages WHERE rowid=?1");
    sqlite3_blob* blob = nullptr;
    struct BlobCloser {
        sqlite3_blob*& blob;
        ~BlobCloser() {
            if (blob) sqlite3_blob_close(blob);
        }
    } closer{blob};
    std::string buffer;
    // Whether the row's payload names the address; absent when the row has no message.
    auto sameSender = [&](std::int64_t rowid) -> std::optional<bool> {
        int rc = blob ? sqlite3_blob_reopen(blob, rowid)
                      : sqlite3_blob_open(handle, "main", "messages", "payload", rowid, 0, &blob);
        if (rc == SQLITE_OK) {
            int size = sqlite3_blob_bytes(blob);
            int take = std::min(size, 1024);
            buffer.resize(static_cast<std::size_t>(take));
            if (sqlite3_blob_read(blob, buffer.data(), take, 0) == SQLITE_OK) {
                dates.learnSender(rowid, buffer);
                std::string_view sender;
                switch (payloadSender(buffer, sender)) {
                case PayloadSender::found:
                    // SQLite's LOWER folds ASCII letters only.
                    if (text::isASCII(sender))
                        return sender.size() == address.size() &&
                               std::equal(sender.begin(), sender.end(), address.begin(), [](char a, char b) {
                                   if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                                   return a == b;
                               });
                    break;
                case PayloadSender::absent:
                    return false;
                case PayloadSender::unsure:
                    break;
                }
            }
        } else if (blob) {
            // A failed reopen leaves the handle unusable.
            sqlite3_blob_close(blob);
            blob = nullptr;
        }
        bySQL.reset();
        bySQL.bind(1, rowid).bind(2, std::string_view(address));
        if (!bySQL.step()) return std::nullopt;
        bool same = sqlite3_column_type(bySQL.get(), 0) == SQLITE_INTEGER && bySQL.integer(0) == 1;
        bySQL.reset();
        return same;
    };

    // Both lists ascend by rowid, so one pass finds what is known.
    auto& known = dates.verdictsFor(address).rows;
    std::vector<std::int64_t> rows, unknown;
    std::size_t at = 0;
    for (auto rowid : candidates) {
        while (at < known.size() && known[at].first < rowid)
            ++at;
        if (at < known.size() && known[at].first == rowid) {
            if (known[at].second) rows.push_back(rowid);
        } else if (auto learned = dates.learnedSender(rowid, address)) {
            if (*learned) rows.push_back(rowid);
        } else {
            unknown.push_back(rowid);
        }
    }
    std::vector<std::pair<std::int64_t, bool>> fresh;
    // A match's date is read right after its payload, while its page is
    // still at hand, instead of in a second pass over the same pages.
    auto dateAt = statement("SELECT date FROM messages WHERE rowid=?1");
    auto readDate = [&](std::int64_t rowid) {
        if (dates.state != DateCache::State::kept || rowid < 0 ||
            static_cast<std::uint64_t>(rowid) >= dates.dates.size() ||
            !std::isnan(dates.dates[static_cast<std::size_t>(rowid)]))
            return;
        dateAt.reset();
        dateAt.bind(1, rowid);
        if (dateAt.step() && sqlite3_column_type(dateAt.get(), 0) == SQLITE_FLOAT)
            dates.dates[static_cast<std::size_t>(rowid)] = sqlite3_column_double(dateAt.get(), 0);
        dateAt.reset();
    };
    auto readUnknown = [&] {
        for (auto rowid : unknown) {
            auto verdict = sameSender(rowid);
            if (!verdict) return false;
            fresh.emplace_back(rowid, *verdict);
            if (*verdict) {
                rows.push_back(rowid);
                readDate(rowid);
            }
        }
        if (blob) sqlite3_blob_close(std::exchange(blob, nullptr));
        return true;
    };
    if (!readUnknown()) return std::nullopt;
    if (!fresh.empty()) {
        auto middle = known.insert(known.end(), fresh.begin(), fresh.end());
        std::inplace_merge(known.begin(), middle, known.end());
    }

    std::vector<double> rowDates;
    if (!datesOf(rows, rowDates)) return std::nullopt;
    return Ranked{static_cast<std::int64_t>(rows.size()),
                  newestRows(rows, rowDates, static_cast<std::size_t>(limit))};
}

MailSearchResult MailDatabase::searchIndex(std::string_view question, std::int64_t limit,
                                           const std::optional<SearchPlan>& plan) {
    return snapshot([&] {
        MailSearchQuery query(question);
        auto visibility = visibleCondition("m");
        auto indexedCount = hiddenRows().visibleCount;
        return rankedSearch(query, visibility, indexedCount, limit, plan);
    });
}

MailSearchResult MailDatabase::rankedSearch(const MailSearchQuery& query, const Visibility& visibility,
                                            std::int64_t indexedCount, std::int64_t limit,
                                            const std::optional<SearchPlan>& plan) {
    return snapshot([&]() -> MailSearchResult {
        // The criteria.
        std::optional<std::string> sender;
        std::vector<std::string> terms;
        bool planned = false;
        if (!query.recent && plan) {
            sender = plan->sender;
            terms = plan->terms;
            planned = true;
        } else {
            sender = query.sender;
            terms = query.terms;
        }

        MailSearchSummary summary;
        summary.indexedCount = indexedCount;
        std::int64_t clamped = clampLimit(limit);

        std::vector<std::string> conditions{visibility.sql};
        std::vector<std::string> values = visibility.values;
        Match match;
        std::optional<std::string> senderAddress;
        summary.kind = sender ? MailSearchSummary::Kind::sender : MailSearchSummary::Kind::allTerms;

        if (sender) {
            if (MailSearchQuery::isAddress(*sender)) {
                std::string address = text::lowercased(*sender);
                senderAddress = address;
                // Only messages whose index row holds the address's words in
                // its sender column can match, so only their payloads are read.
                conditions.push_back("m.id IN (SELECT id FROM search WHERE search MATCH ?)");
                values.push_back("sender:" + ftsString(address));
                conditions.push_back("LOWER(json_extract(m.payload,'$.sender')) = ?");
                values.push_back(address);
            } else {
                auto words = MailSearchQuery::words(*sender);
                if (words.size() > kSearchMaxSenderWords) words.resize(kSearchMaxSenderWords);
                if (!words.empty())
                    match.sender = std::move(words);
                else
                    conditions.push_back("0");
            }
        }

        if (query.recent) {
            summary.kind = MailSearchSummary::Kind::recent;
        } else if (!terms.empty()) {
            bool several = terms.size() > 1;
            std::string_view op = " AND ";
            if (!sender) {
                op = several ? " OR " : " AND ";
                summary.kind =
                    several ? MailSearchSummary::Kind::anyTerms : MailSearchSummary::Kind::allTerms;
            } else if (planned && several) {
                op = " OR ";
                summary.kind = MailSearchSummary::Kind::anyTerms;
            } else {
                summary.kind = MailSearchSummary::Kind::sender;
            }

            // A long term without any hit falls back to its longest prefix
            // (down to 4 characters) that has one. Only whether a term has a
            // hit matters, so the probe stops at the first.
            // A phrase list read by an earlier search answers at once.
            const std::string probe = "SELECT EXISTS(SELECT 1 FROM search WHERE search MATCH ?)";
            SearchLists* known = readyLists();
            auto hit = [&](const std::string& phrase) {
                if (known)
                    if (auto list = keptList(*known, phrase)) return !list->empty();
                bool found = count(probe, {phrase}) > 0;
                // A phrase without a hit is kept as an empty list, which costs little.
                if (!found && known)
                    known->cache.insert(
                        phrase,
                        KeptList{std::make_shared<const TermList>(std::vector<std::uint32_t>(),
                                                                  std::vector<double>(), known->rowLimit),
                                 phraseFunction ? std::make_shared<const PhraseRowData>() : nullptr,
                                 known->generation});
                return found;
            };
            for (const auto& term : terms) {
                std::size_t length = text::characterCount(term);
                std::string resolved = term;
                if (length >= kShortestProbedTerm && !hit(ftsString(term))) {
                    for (std::size_t k = length - 1; k >= kShortestPrefix; --k) {
                        std::string prefix = text::prefixCharacters(term, k) + "*";
                        if (hit(ftsString(prefix))) {
                            resolved = prefix;
                            break;
                        }
                    }
                }
                summary.terms.push_back(resolved);
            }
            match.terms = summary.terms;
            match.anyTerm = op == " OR ";
        }

        std::string rowSource = "messages m";
        bool matching = !match.empty();
        if (matching) {
            conditions.push_back("search MATCH ?");
            values.push_back(match.expression());
            // Linked index rows share their message's rowid, the cheaper join.
            rowSource = indexLinked ? "search JOIN messages m ON m.rowid=search.rowid"
                                    : "search JOIN messages m ON m.id=search.id";
        }

        std::string where = text::join(conditions, " AND ");
        std::string order =
            matching && (!sender || planned) ? "bm25(search,0,4,5,1,3), m.date DESC" : "m.date DESC";
        bool onlyVisibility = conditions.size() == 1 && !matching;

        auto finish = [&](std::vector<MailMessage> messages) {
            summary.sender = sender;
            for (const auto& message : messages)
                summary.matchingMessageIDs.push_back(message.id);
            return MailSearchResult{std::move(messages), std::move(summary)};
        };
        // A planned sender that matches nothing: the same search without it.
        auto withoutSender = [&] {
            return rankedSearch(query, visibility, indexedCount, clamped,
                                SearchPlan{plan->terms, plan->days, std::nullopt});
        };

        // Ranked by relevance with no condition beyond visibility and the
        // full-text match: the index alone counts and ranks.
        bool indexAlone = indexLinked && matching && conditions.size() == 2 && order.starts_with("bm25") &&
                          !(planned && plan->days);
        if (indexAlone) {
            if (auto ranked = rankFromIndex(match, clamped)) {
                summary.matchCount = ranked->count;
                if (planned && plan->sender && ranked->count == 0) return withoutSender();
                return finish(readRows(ranked->rows));
            }
        }

        // A sender address without a plan, newest first: the index finds the
        // candidates and only the start of their payloads is read.
        if (indexLinked && senderAddress && !planned && order == "m.date DESC") {
            // The address's words in the sender column, and the terms. The
            // top-level domain is left out: it is in nearly every row's
            // sender, and walking it costs more than the few more payloads
            // read without it (the payload decides anyway).
            Match candidates = match;
            candidates.sender = {withoutTopLevelDomain(*senderAddress)};
            if (auto ranked = senderFromIndex(candidates, *senderAddress, clamped)) {
                summary.matchCount = ranked->count;
                return finish(readRows(ranked->rows));
            }
        }

        // A sender given by words without a plan, newest first: the index
        // finds and counts the matches, and only their dates are looked at.
        if (indexLinked && !match.sender.empty() && !planned && conditions.size() == 2 && matching &&
            order == "m.date DESC") {
            if (auto ranked = newestMatches(match, clamped)) {
                summary.matchCount = ranked->count;
                return finish(readRows(ranked->rows));
            }
        }

        // Only visibility, newest first: the walk down the date order stops
        // at the limit, and every visible message matches.
        if (indexLinked && onlyVisibility && !(planned && plan->days)) {
            if (auto rows = newestVisible(clamped)) {
                summary.matchCount = summary.indexedCount;
                return finish(readRows(*rows));
            }
        }

        // Without a day window the matches are counted and ranked in one pass.
        if (!onlyVisibility && !(planned && plan->days)) {
            if (auto ranked = rankInOnePass(rowSource, where, values, order.starts_with("bm25"), clamped)) {
                summary.matchCount = ranked->count;
                if (planned && plan->sender && ranked->count == 0) return withoutSender();
                return finish(readRows(ranked->rows));
            }
        }

        // With no condition beyond visibility the match count is the index count.
        std::int64_t matchCount =
            onlyVisibility ? summary.indexedCount
                           : count("SELECT COUNT(*) FROM " + rowSource + " WHERE " + where, values);
        summary.matchCount = matchCount;

        if (planned && plan->days) {
            double cutoff = clock.now().unix() - static_cast<double>(*plan->days) * 86400.0;
            auto windowValues = values;
            windowValues.push_back(searchDecimal(cutoff));
            std::string windowWhere = where + " AND m.date >= ?";
            std::int64_t windowCount =
                count("SELECT COUNT(*) FROM " + rowSource + " WHERE " + windowWhere, windowValues);
            if (windowCount >= 1) {
                where = std::move(windowWhere);
                values = std::move(windowValues);
                summary.matchCount = windowCount;
                summary.sinceDays = plan->days;
            }
        }

        if (planned && plan->sender && matchCount == 0) return withoutSender();

        return finish(readByRowID("SELECT m.rowid FROM " + rowSource + " WHERE " + where + " ORDER BY " +
                                      order + " LIMIT " + std::to_string(clamped),
                                  values));
    });
}

MailSearchResult MailDatabase::chatEvidence(std::string_view question,
                                            const std::set<std::string>& previousSourceIDs,
                                            std::int64_t limit, const std::optional<SearchPlan>& plan) {
    return snapshot([&]() -> MailSearchResult {
        MailSearchQuery query(question);
        auto visibility = visibleCondition("m");
        auto indexedCount = hiddenRows().visibleCount;
        auto result = rankedSearch(query, visibility, indexedCount, limit, plan);
        if (query.sender || !query.followUp || previousSourceIDs.empty()) return result;

        // The earlier sources that are still visible, newest first.
        Json ids = Json::array();
        for (const auto& id : previousSourceIDs)
            ids.push_back(id);
        auto values = visibility.values;
        values.push_back(ids.dump(-1, ' ', false, Json::error_handler_t::replace));
        auto earlier = readByRowID("SELECT m.rowid FROM messages m WHERE " + visibility.sql +
                                       " AND m.id IN (SELECT value FROM json_each(?)) ORDER BY m.date DESC",
                                   values);

        std::vector<MailMessage> merged;
        std::unordered_set<std::string> seen;
        auto keep = static_cast<std::size_t>(clampLimit(limit));
        for (auto* list : {&earlier, &result.messages}) {
            for (auto& message : *list) {
                if (merged.size() == keep) break;
                if (seen.insert(message.id).second) merged.push_back(std::move(message));
            }
        }
        result.messages = std::move(merged);
        return result;
    });
}

std::vector<MailMessage> MailDatabase::search(std::string_view question, std::int64_t limit) {
    return searchIndex(question, limit, std::nullopt).messages;
}

} // namespace brevant
