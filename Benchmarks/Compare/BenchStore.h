#pragma once

// What the Brevant side of the comparison programs shares: the account every
// compared message belongs to, the fixed "now", and the process's CPU time.

#include "Corpus.h"
#include "Models/MailAccount.h"
#include "Platform/Date.h"

#include <ctime>

namespace brevant::bench {

// The account every compared message belongs to.
inline MailAccount benchAccount() {
    MailAccount account;
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
    account.name = "Bench";
    account.email = Corpus::vocabulary().userAddress;
    return account;
}

// "now" of every run: the corpus's newest date, so day windows are stable.
inline const FixedClock& benchClock() {
    static const FixedClock clock(CorpusOptions{}.end);
    return clock;
}

// The CPU time of the whole process so far (every thread), in milliseconds.
inline double processCPUms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace brevant::bench
