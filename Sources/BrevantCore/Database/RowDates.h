#pragma once

// The dates of the stored messages kept by rowid between searches, for the
// searches that list the newest messages first.

#include "Database.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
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

    // Takes in a write through this connection: the dates it wrote, the rows
    // it removed, and what is no longer known of the rows it met. False when
    // the cache cannot follow (it is then made again on its next use).
    bool keep(const Journal& journal, std::int64_t storedChange);
};

// From this many rows read one by one (scattered over the table), reading
// them without the memory map costs less, even counting what the map loses.
constexpr std::size_t kManySingleReads = 64;

// The rows newest first by `dates` (the same positions), date descending and
// then ascending rowid, at most `limit`.
std::vector<std::int64_t> newestRows(const std::vector<std::int64_t>& rows, const std::vector<double>& dates,
                                     std::size_t limit);

} // namespace brevant
