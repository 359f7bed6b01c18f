#pragma once

// The dates of the stored messages kept by rowid between searches, for the
// searches that list the newest messages first.

#include "Database.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brevant {

struct MailDatabase::DateCache {
    enum class State {
        // Dates are kept by rowid (NaN: not read yet).
        kept,
        // Every date is kept; NaN now means there is no message at that rowid.
        complete,
        // Dates cannot be kept: a date that is not a plain number, or rowids
        // far sparser than the rows. Every date is read from the file.
        refused,
    };
    State state = State::kept;
    // The number of stored messages of this data version.
    std::int64_t messages = 0;
    std::vector<double> dates;
    // Every stored message's rowid, newest first (date descending, then
    // ascending rowid); made from complete dates on first use.
    std::vector<std::int64_t> newestFirst;
    bool ordered = false;

    // Per sender address (lower-cased): the rows whose payload sender was
    // compared with it, ascending, each with whether it is that address.
    struct Verdicts {
        std::vector<std::pair<std::int64_t, bool>> rows;
        std::uint64_t lastUse = 0;
    };
    std::map<std::string, Verdicts, std::less<>> senders;
    std::uint64_t uses = 0;

    // The verdicts kept for an address; the least recently used address is
    // forgotten when too many are kept.
    Verdicts& verdictsFor(const std::string& address);

    // Per rowid, the sender address of the row's payload learned from a read
    // of the payload made anyway (listing every visible message, a sender's
    // candidates): lower-cased as SQLite's LOWER folds it, as a number in
    // `addresses`, or one of the two marks. Only ASCII addresses are learned
    // (SQL decides the others).
    static constexpr std::int32_t kSenderUnknown = -1;
    static constexpr std::int32_t kNoSender = -2;
    std::vector<std::int32_t> senderOf;
    std::vector<std::string> addresses;
    std::unordered_map<std::string, std::int32_t> addressNumbers;
    // Learns the sender of the row from the first bytes (or all) of its payload.
    void learnSender(std::int64_t rowid, std::string_view payload);
    // Whether the row's payload sender lower-cases to `address`, when learned.
    std::optional<bool> learnedSender(std::int64_t rowid, const std::string& address) const;
    // Keeps a date read anyway; NaN and rows outside the kept range are left out.
    void learnDate(std::int64_t rowid, double date);

    // Takes in a write through this connection: the dates it wrote, the rows
    // it removed, and what is no longer known of the rows it met. False when
    // the cache cannot follow (it is then made again on its next use).
    bool keep(const Journal& journal, std::int64_t storedChange);
};

enum class PayloadSender { found, absent, unsure };
PayloadSender payloadSender(std::string_view bytes, std::string_view& sender);

// The rows newest first by `dates` (the same positions), date descending and
// then ascending rowid, at most `limit`.
std::vector<std::int64_t> newestRows(const std::vector<std::int64_t>& rows, const std::vector<double>& dates,
                                     std::size_t limit);

} // namespace brevant
