#pragma once

// The daily briefing's texts and the plain work of a briefing run: which
// unbriefed messages a run takes, the briefing prompt with its hints, the
// headline request and the reading of its answer, and the sentences the
// briefing shows. Plain functions without Qt, so that they run on worker
// threads and are tested (and fuzzed) directly.

#include "Models/BriefingItem.h"
#include "Models/MailMessage.h"
#include "Models/MessageList.h"
#include "Models/Watch.h"
#include "Platform/Date.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::briefing {

// Unbriefed mail older than this, at the start of a run, is never briefed.
inline constexpr double kWindowSeconds = 172'800;
// A run takes at most this many messages (the newest).
inline constexpr std::size_t kBatchLimit = 24;
// Senders named in each list of the priority hint.
inline constexpr std::size_t kHintSenders = 5;
// Completed items named in the completed hint (the last).
inline constexpr std::size_t kHintCompleted = 30;
// A headline longer than this (in characters) is not taken.
inline constexpr std::size_t kLongestHeadline = 240;

inline const std::string kRefreshTitle = "Checking for new mail to brief";
inline const std::string kNothingNew = "Nothing new to add to today’s briefing.";
inline const std::string kEmptyHeadline = "Nothing new needs you yet today.";
inline const std::string kUnreadable = "The briefing update couldn’t be read. Try again.";
inline const std::string kNothingBeyondPins = "Nothing new needs you beyond what you’ve pinned.";
inline const std::string kNothingNow = "Nothing new needs you right now.";

// ---- The messages of a run ----

// What a run takes from the message list.
struct Batch {
    // Unbriefed messages older than the window (newest first): recorded as
    // briefed unread.
    std::vector<std::string> stale;
    // The messages the AI reads, newest first, at most kBatchLimit.
    std::vector<MailMessage> messages;
};

// The unbriefed messages of `messages` (newest first) at `now`: those whose id
// is not in `briefed` and, with a lower bound, that are later than it.
Batch select(const MessageList& messages, const std::vector<std::string>& briefed,
             std::optional<Date> lowerBound, Date now);

// The list of briefed ids (oldest first, at most `limit`) with the stale ids
// recorded. They go before the ids already there, oldest first: they are
// older than any message a run handed to the AI, and a mailbox with more old
// mail than the list holds must never push out the ids of recent runs (whose
// messages would then be briefed again).
std::vector<std::string> recordingStale(std::vector<std::string> briefed,
                                        const std::vector<std::string>& stale, std::size_t limit);

// ---- The prompt ----

// The briefing request: the briefing prompt, the current time, the hints and
// the closing instructions.
std::string question(std::string_view prompt, Date now, std::string_view priorityHint,
                     std::string_view completedHint, std::string_view pinnedHint, std::string_view todayHint);
// "2026-05-28 20:26:40 +0000".
std::string currentTime(Date now);

// Senders the user usually acts on (scored 2 or more) and dismisses (scored -2
// or less), five of each, from the scores whose key is a plain address.
std::string priorityHint(const std::map<std::string, std::int64_t>& scores);
// The titles of the last 30 completed items.
std::string completedHint(const std::vector<BriefingItem>& completed);
// The titles of the pinned items.
std::string pinnedHint(const std::vector<BriefingItem>& pinned);
// Today's items numbered from 1, as the answer's "follows" refers to them.
std::string todayHint(const std::vector<BriefingItem>& items);

// Whether the whole key is a plain e-mail address as the priority hint takes
// it (one pass; no backtracking).
bool isPlainAddress(std::string_view key);

// ---- The headline ----

// The headline request for the open items.
std::string headlineQuestion(const std::vector<BriefingItem>& items);
// "3 things to look at, starting with call the bank."
std::string headlineFallback(const std::vector<BriefingItem>& items);
// The headline in an answer: its first non-empty line without the spaces and
// tabs around it; none when that is empty or longer than kLongestHeadline.
// Never throws.
std::optional<std::string> readHeadline(std::string_view answer);

// ---- Marking read ----

// "The briefing is ready, but mail couldn’t be marked read for a, b. Sync and try again."
std::string markReadFailure(const std::vector<std::string>& addresses);

} // namespace brevant::briefing
