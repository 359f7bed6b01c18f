#pragma once

// What one write transaction through this connection changes, so that what
// the searches keep between questions (hidden rows, dates, sender verdicts,
// phrase lists) is brought up to date when it commits instead of dropped.

#include "Database.h"

#include <cstdint>
#include <map>
#include <vector>

namespace brevant {

struct MailDatabase::Journal {
    // Inside a write transaction.
    bool open = false;
    // A change the kept copies cannot follow (a message row changed in place
    // or moved): everything kept is dropped.
    bool unexplained = false;
    // The exclusion list or a spam list changed.
    bool listsChanged = false;

    // A message row met in the transaction, from its first change to its last.
    struct Row {
        // Whether a message was stored at this rowid before the transaction
        // (known once the row's first change tells, or its write says so).
        bool existed = false;
        bool existedKnown = false;
        // Whether one is stored after it, and its date then.
        bool exists = false;
        double date = 0;
        // Inserted, and its write has not given its date yet.
        bool awaitingDate = false;
    };
    std::map<std::int64_t, Row> messages;
    // The index rows written or deleted, in the order met (repeats included).
    std::vector<std::int64_t> indexRows;

    void start() {
        *this = Journal{};
        open = true;
    }
    // True when every message row met can be followed.
    bool followable() const;
    // The change in the number of stored messages.
    std::int64_t storedChange() const;
};

} // namespace brevant
