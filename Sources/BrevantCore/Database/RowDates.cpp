// The newest-first searches: recent mail, and a sender given by words, from
// dates kept by rowid between searches.

#include "Database/RowDates.h"

#include "Database/Journal.h"
#include "Database/Statement.h"
#include "Platform/Text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brevant {

namespace {

constexpr double kUnread = std::numeric_limits<double>::quiet_NaN();
// Rowids are kept in a dense list only when they are not much sparser than the rows.
constexpr std::int64_t kSpareRowids = 4096;
// A message row fills about a page of the table, so reading one date costs
// about as much as a page of the scan that reads them all: single reads are
// cheaper unless most rows are asked for.
constexpr std::int64_t kScanShare = 2;
// The sender addresses whose verdicts are kept at a time.
constexpr std::size_t kKeptSenders = 64;

// A plain number SQLite can hold (it stores no NaN, but a file is outside input).
bool plainDate(sqlite3_stmt* row, int column) {
    return sqlite3_column_type(row, column) == SQLITE_FLOAT &&
           !std::isnan(sqlite3_column_double(row, column));
}

} // namespace

// The top-level "sender" string of a message payload, read from its first
// bytes as json_extract(payload,'$.sender') reads it: `absent` when the key
// is missing or null, `unsure` for anything this short reader does not follow
// (escapes, nested values before the key, the end of the bytes given).
PayloadSender payloadSender(std::string_view bytes, std::string_view& sender) {
    std::size_t i = 0;
    auto space = [&] {
        while (i < bytes.size() &&
               (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r'))
            ++i;
    };
    // A string without escapes, from the opening quotation mark at i.
    auto plainString = [&](std::string_view& out) {
        std::size_t end = i + 1;
        while (end < bytes.size() && bytes[end] != '"') {
            if (bytes[end] == '\\' || static_cast<unsigned char>(bytes[end]) < 0x20) return false;
            ++end;
        }
        if (end >= bytes.size()) return false;
        out = bytes.substr(i + 1, end - i - 1);
        i = end + 1;
        return true;
    };
    space();
    if (i >= bytes.size() || bytes[i] != '{') return PayloadSender::unsure;
    ++i;
    while (true) {
        space();
        if (i >= bytes.size()) return PayloadSender::unsure;
        if (bytes[i] == '}') return PayloadSender::absent;
        std::string_view key;
        if (bytes[i] != '"' || !plainString(key)) return PayloadSender::unsure;
        space();
        if (i >= bytes.size() || bytes[i] != ':') return PayloadSender::unsure;
        ++i;
        space();
        if (i >= bytes.size()) return PayloadSender::unsure;
        if (key == "sender") {
            if (bytes.substr(i, 4) == "null") return PayloadSender::absent;
            if (bytes[i] != '"' || !plainString(sender)) return PayloadSender::unsure;
            return PayloadSender::found;
        }
        if (bytes[i] == '"') {
            std::string_view skipped;
            if (!plainString(skipped)) return PayloadSender::unsure;
        } else if (bytes[i] == '{' || bytes[i] == '[') {
            return PayloadSender::unsure;
        } else {
            while (i < bytes.size() && bytes[i] != ',' && bytes[i] != '}' && bytes[i] != ' ')
                ++i;
        }
        space();
        if (i >= bytes.size()) return PayloadSender::unsure;
        if (bytes[i] == '}') return PayloadSender::absent;
        if (bytes[i] != ',') return PayloadSender::unsure;
        ++i;
    }
}

MailDatabase::DateCache::Verdicts& MailDatabase::DateCache::verdictsFor(const std::string& address) {
    auto it = senders.find(address);
    if (it == senders.end()) {
        if (senders.size() >= kKeptSenders)
            senders.erase(std::min_element(senders.begin(), senders.end(), [](const auto& a, const auto& b) {
                return a.second.lastUse < b.second.lastUse;
            }));
        it = senders.emplace(address, Verdicts{}).first;
    }
    it->second.lastUse = ++uses;
    return it->second;
}

void MailDatabase::DateCache::learnSender(std::int64_t rowid, std::string_view payload) {
    if (state == State::refused || rowid < 0 || static_cast<std::uint64_t>(rowid) >= dates.size()) return;
    std::string_view sender;
    std::int32_t number = kNoSender;
    switch (payloadSender(payload, sender)) {
    case PayloadSender::found: {
        if (!text::isASCII(sender)) return;
        std::string address(sender);
        for (auto& c : address)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        auto [it, added] = addressNumbers.try_emplace(address, static_cast<std::int32_t>(addresses.size()));
        if (added) addresses.push_back(std::move(address));
        number = it->second;
        break;
    }
    case PayloadSender::absent:
        break;
    case PayloadSender::unsure:
        return;
    }
    if (senderOf.size() < dates.size()) senderOf.resize(dates.size(), kSenderUnknown);
    senderOf[static_cast<std::size_t>(rowid)] = number;
}

std::optional<bool> MailDatabase::DateCache::learnedSender(std::int64_t rowid,
                                                           const std::string& address) const {
    if (rowid < 0 || static_cast<std::uint64_t>(rowid) >= senderOf.size()) return std::nullopt;
    auto number = senderOf[static_cast<std::size_t>(rowid)];
    if (number == kSenderUnknown) return std::nullopt;
    return number >= 0 && addresses[static_cast<std::size_t>(number)] == address;
}

void MailDatabase::DateCache::learnDate(std::int64_t rowid, double date) {
    if (state != State::kept || std::isnan(date) || rowid < 0 ||
        static_cast<std::uint64_t>(rowid) >= dates.size())
        return;
    dates[static_cast<std::size_t>(rowid)] = date;
}

bool MailDatabase::DateCache::keep(const Journal& journal, std::int64_t storedChange) {
    messages += storedChange;
    auto met = [&](std::int64_t rowid) { return journal.messages.contains(rowid); };
    if (state != State::refused) {
        for (const auto& [rowid, row] : journal.messages) {
            if (row.exists) {
                if (rowid < 0 || rowid > 2 * messages + kSpareRowids) return false;
                if (static_cast<std::uint64_t>(rowid) >= dates.size())
                    dates.resize(static_cast<std::size_t>(rowid) + 1, kUnread);
                dates[static_cast<std::size_t>(rowid)] = row.date;
            } else if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < dates.size()) {
                // Complete dates: no message there now. Otherwise: unread.
                dates[static_cast<std::size_t>(rowid)] = kUnread;
            }
        }
    }
    if (ordered) {
        // A few rows are put in place; many are ordered again on next use.
        if (journal.messages.size() > 256) {
            ordered = false;
            newestFirst.clear();
        } else {
            std::erase_if(newestFirst, met);
            auto newer = [&](std::int64_t a, std::int64_t b) {
                double da = dates[static_cast<std::size_t>(a)], db = dates[static_cast<std::size_t>(b)];
                return da != db ? da > db : a < b;
            };
            for (const auto& [rowid, row] : journal.messages)
                if (row.exists)
                    newestFirst.insert(std::lower_bound(newestFirst.begin(), newestFirst.end(), rowid, newer),
                                       rowid);
        }
    }
    // What a written row's payload says is read again when asked.
    for (auto& [address, verdicts] : senders)
        std::erase_if(verdicts.rows, [&](const auto& verdict) { return met(verdict.first); });
    for (const auto& [rowid, row] : journal.messages)
        if (rowid >= 0 && static_cast<std::uint64_t>(rowid) < senderOf.size())
            senderOf[static_cast<std::size_t>(rowid)] = kSenderUnknown;
    return true;
}

std::vector<std::int64_t> newestRows(const std::vector<std::int64_t>& rows, const std::vector<double>& dates,
                                     std::size_t limit) {
    std::vector<std::pair<double, std::int64_t>> keyed;
    keyed.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keyed.emplace_back(dates[i], rows[i]);
    auto keep = std::min(limit, keyed.size());
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(keep), keyed.end(),
                      [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    std::vector<std::int64_t> out;
    out.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i)
        out.push_back(keyed[i].second);
    return out;
}

MailDatabase::DateCache& MailDatabase::datesNow() {
    // A new data version, or a write through this connection, drops the cache.
    const auto& current = hiddenRows();
    if (dateCache) return *dateCache;

    auto made = std::make_unique<DateCache>();
    made->messages = current.visibleCount + static_cast<std::int64_t>(current.rows.size());
    std::optional<std::int64_t> lowest, highest;
    {
        // Apart, each is one step down the table's tree.
        auto query = statement("SELECT min(rowid) FROM messages");
        if (query.step() && !query.isNull(0)) lowest = query.integer(0);
    }
    {
        auto query = statement("SELECT max(rowid) FROM messages");
        if (query.step() && !query.isNull(0)) highest = query.integer(0);
    }
    if (!highest) {
        made->state = DateCache::State::complete;
    } else if (*lowest < 0 || *highest > 2 * made->messages + kSpareRowids) {
        made->state = DateCache::State::refused;
    } else {
        made->dates.assign(static_cast<std::size_t>(*highest) + 1, kUnread);
    }
    dateCache = std::move(made);
    return *dateCache;
}

void MailDatabase::readAllDates(DateCache& cache) {
    if (cache.state != DateCache::State::kept) return;
    bool plain = [&] {
        auto query = statement("SELECT rowid, date FROM messages");
        while (query.step()) {
            std::int64_t rowid = query.integer(0);
            if (!plainDate(query.get(), 1) || rowid < 0 ||
                static_cast<std::uint64_t>(rowid) >= cache.dates.size())
                return false;
            cache.dates[static_cast<std::size_t>(rowid)] = sqlite3_column_double(query.get(), 1);
        }
        return true;
    }();
    if (plain) {
        cache.state = DateCache::State::complete;
    } else {
        cache.state = DateCache::State::refused;
        cache.dates = {};
    }
}

bool MailDatabase::datesOf(const std::vector<std::int64_t>& rows, std::vector<double>& dates) {
    auto& cache = datesNow();
    dates.clear();
    dates.reserve(rows.size());
    if (cache.state == DateCache::State::kept &&
        static_cast<std::int64_t>(rows.size()) * kScanShare > cache.messages)
        readAllDates(cache);
    auto kept = [&](std::int64_t rowid) -> double* {
        if (cache.state == DateCache::State::refused || rowid < 0 ||
            static_cast<std::uint64_t>(rowid) >= cache.dates.size())
            return nullptr;
        return &cache.dates[static_cast<std::size_t>(rowid)];
    };

    if (cache.state == DateCache::State::complete) {
        for (auto rowid : rows) {
            double* date = kept(rowid);
            if (!date || std::isnan(*date)) return false;
            dates.push_back(*date);
        }
        return true;
    }
    auto readRows = [&] {
        auto one = statement("SELECT date FROM messages WHERE rowid=?1");
        for (auto rowid : rows) {
            double* date = kept(rowid);
            if (date && !std::isnan(*date)) {
                dates.push_back(*date);
                continue;
            }
            one.reset();
            one.bind(1, rowid);
            if (!one.step() || !plainDate(one.get(), 0)) return false;
            double value = sqlite3_column_double(one.get(), 0);
            if (date) *date = value;
            dates.push_back(value);
        }
        return true;
    };
    return readRows();
}

// The walk down the date order skips the hidden rows, so it costs the rows
// returned plus the hidden ones among the newest, not the whole store.
std::optional<std::vector<std::int64_t>> MailDatabase::newestVisible(std::int64_t limit) {
    auto& cache = datesNow();
    readAllDates(cache);
    if (cache.state != DateCache::State::complete) return std::nullopt;
    if (!cache.ordered) {
        std::vector<std::pair<double, std::int64_t>> keyed;
        keyed.reserve(static_cast<std::size_t>(cache.messages));
        for (std::size_t rowid = 0; rowid < cache.dates.size(); ++rowid)
            if (!std::isnan(cache.dates[rowid]))
                keyed.emplace_back(cache.dates[rowid], static_cast<std::int64_t>(rowid));
        std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
            return a.first != b.first ? a.first > b.first : a.second < b.second;
        });
        cache.newestFirst.reserve(keyed.size());
        for (const auto& row : keyed)
            cache.newestFirst.push_back(row.second);
        cache.ordered = true;
    }
    const auto& hiddenList = hiddenRows().rows;
    std::vector<std::int64_t> rows;
    for (auto rowid : cache.newestFirst) {
        if (static_cast<std::int64_t>(rows.size()) >= limit) break;
        if (!std::binary_search(hiddenList.begin(), hiddenList.end(), rowid)) rows.push_back(rowid);
    }
    return rows;
}

// Every visible match is counted; only the dates of the matches are looked at.
std::optional<MailDatabase::Ranked> MailDatabase::newestMatches(const Match& match, std::int64_t limit) {
    auto rows = visibleMatches(match);
    std::vector<double> dates;
    if (!datesOf(rows, dates)) return std::nullopt;
    return Ranked{static_cast<std::int64_t>(rows.size()),
                  newestRows(rows, dates, static_cast<std::size_t>(limit))};
}

} // namespace brevant
