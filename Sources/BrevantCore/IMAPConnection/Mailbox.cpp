// The mailbox operations: sync, watching for new mail, fetching an original,
// marking read and moving to Trash or Junk. Each signs in on this connection
// and closes it before returning or failing.

#include "IMAPConnection.h"

#include "IMAPConnection/Messages.h"
#include "MIMEParser.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace brevant {

using namespace imapmessages;

namespace {

// Runs `work` and closes the connection on every path.
template <class Work> auto closing(IMAPConnection& connection, Work&& work) -> decltype(work()) {
    try {
        auto result = work();
        connection.close();
        return result;
    } catch (...) {
        connection.close();
        throw;
    }
}

bool isASCIIDigit(char c) {
    return c >= '0' && c <= '9';
}

std::string joinedUIDs(const std::vector<std::int64_t>& uids) {
    std::string out;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        if (i > 0) out += ',';
        out += std::to_string(uids[i]);
    }
    return out;
}

} // namespace

// ---- Parsing fetched messages while reading on ----

namespace {

// Fewer messages than this are parsed by the reading thread itself.
constexpr std::size_t kParallelParseFrom = 8;
// Message data waiting for a parser, at most (the reading waits meanwhile).
constexpr std::size_t kParseQueueBytes = std::size_t(16) << 20;

// The processors this process may run on (taskset and containers count).
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

// Parses fetched messages on a few threads of its own while the connection
// reads the next ones; each result goes to its message's place.
class IMAPConnection::Parsers {
public:
    using Parse = std::function<MailMessage(std::size_t index, const std::string& bytes)>;

    // `threads` at most, and one fewer than the processors this process may use.
    Parsers(int threads, std::size_t count, Parse parse) : parse_(std::move(parse)), results_(count) {
        unsigned spare = usableProcessors() - 1;
        unsigned wanted = static_cast<unsigned>(std::max(threads, 0));
        for (unsigned i = 0; i < std::min(wanted, spare); ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~Parsers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    Parsers(const Parsers&) = delete;
    Parsers& operator=(const Parsers&) = delete;

    // Parses the `index`-th message's data: here without threads, else on one
    // of them. While kParseQueueBytes wait already, waits, calling
    // `whileWaiting` (which may throw) between slices. A parse that failed
    // fails the next call.
    void add(std::size_t index, std::string bytes, const std::function<void()>& whileWaiting) {
        if (threads_.empty()) {
            results_[index] = parse_(index, bytes);
            return;
        }
        std::unique_lock lock(mutex_);
        while (!failure_ && !queue_.empty() && queued_ + bytes.size() > kParseQueueBytes) {
            if (space_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout) {
                lock.unlock();
                whileWaiting();
                lock.lock();
            }
        }
        if (failure_) std::rethrow_exception(failure_);
        queued_ += bytes.size();
        queue_.push_back({index, std::move(bytes)});
        ready_.notify_one();
    }

    // Every parsed message, in place (none where no data came); waits for the parsers.
    std::vector<std::optional<MailMessage>> finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_)
            thread.join();
        if (failure_) std::rethrow_exception(failure_);
        return std::move(results_);
    }

private:
    struct Job {
        std::size_t index = 0;
        std::string bytes;
    };

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || finishing_ || !queue_.empty(); });
                if (stopping_ || queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            std::optional<MailMessage> message;
            std::exception_ptr failed;
            try {
                message = parse_(job.index, job.bytes);
            } catch (...) {
                failed = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                if (message) results_[job.index] = std::move(message);
                if (failed && !failure_) failure_ = failed;
                queued_ -= job.bytes.size();
            }
            space_.notify_one();
        }
    }

    Parse parse_;
    std::vector<std::optional<MailMessage>> results_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<Job> queue_;
    std::size_t queued_ = 0;
    bool finishing_ = false;
    bool stopping_ = false;
    std::exception_ptr failure_;
};

// ---- Response readers ----

std::optional<std::string> IMAPConnection::uidValidity(std::string_view response) {
    constexpr std::string_view kWord = "UIDVALIDITY";
    for (std::size_t at = 0; at + kWord.size() <= response.size(); ++at) {
        if (!text::equalsIgnoringASCIICase(response.substr(at, kWord.size()), kWord)) continue;
        std::size_t pos = at + kWord.size();
        std::size_t spaces = pos;
        while (pos < response.size()) {
            std::size_t next = pos;
            if (!text::isWhitespaceOrNewline(text::decodeUTF8(response, next))) break;
            pos = next;
        }
        if (pos == spaces) continue;
        std::size_t digits = pos;
        while (pos < response.size() && isASCIIDigit(response[pos]))
            ++pos;
        if (pos > digits) return std::string(response.substr(digits, pos - digits));
    }
    return std::nullopt;
}

bool IMAPConnection::hasCapability(std::string_view response, std::string_view name) {
    std::string words = text::asciiLowercased(response);
    std::string wanted = text::asciiLowercased(name);
    std::size_t pos = 0;
    while (pos < words.size()) {
        std::size_t start = pos;
        while (pos < words.size()) {
            std::size_t next = pos;
            if (text::isWhitespaceOrNewline(text::decodeUTF8(words, next))) break;
            pos = next;
        }
        if (std::string_view(words).substr(start, pos - start) == wanted) return true;
        while (pos < words.size()) {
            std::size_t next = pos;
            if (!text::isWhitespaceOrNewline(text::decodeUTF8(words, next))) break;
            pos = next;
        }
    }
    return false;
}

bool IMAPConnection::announcesNewMail(std::string_view response) {
    std::size_t lineStart = 0;
    while (lineStart <= response.size()) {
        std::string_view rest = response.substr(lineStart);
        if (rest.size() >= 2 && rest[0] == '*' && rest[1] == ' ') {
            std::size_t pos = 2;
            while (pos < rest.size() && isASCIIDigit(rest[pos]))
                ++pos;
            if (pos > 2 && text::equalsIgnoringASCIICase(rest.substr(pos, 7), " EXISTS")) {
                std::size_t after = pos + 7;
                bool boundary =
                    after >= rest.size() ||
                    !(text::isAlphanumeric(static_cast<unsigned char>(rest[after])) || rest[after] == '_');
                if (boundary) return true;
            }
        }
        std::size_t next = response.find_first_of("\r\n", lineStart);
        if (next == std::string_view::npos) break;
        lineStart = next + 1;
    }
    return false;
}

std::optional<std::int64_t> IMAPConnection::literalAnnouncement(std::string_view line) {
    if (line.size() < 3 || line.back() != '}') return std::nullopt;
    std::size_t end = line.size() - 1;
    std::size_t start = end;
    while (start > 0 && isASCIIDigit(line[start - 1]))
        --start;
    if (start == end || start == 0 || line[start - 1] != '{') return std::nullopt;
    std::int64_t size = 0;
    for (std::size_t i = start; i < end; ++i) {
        int digit = line[i] - '0';
        if (size > (INT64_MAX - digit) / 10) return std::nullopt;
        size = size * 10 + digit;
    }
    return size;
}

std::optional<std::int64_t> IMAPConnection::fetchedUID(std::string_view response) {
    constexpr std::string_view kWord = "UID ";
    for (std::size_t at = 0; at + kWord.size() < response.size(); ++at) {
        if (!text::equalsIgnoringASCIICase(response.substr(at, kWord.size()), kWord)) continue;
        if (at > 0 && response[at - 1] != '(' && response[at - 1] != ' ') continue;
        std::size_t pos = at + kWord.size();
        std::int64_t value = 0;
        std::size_t digits = pos;
        while (pos < response.size() && isASCIIDigit(response[pos]) && value < 10'000'000'000)
            value = value * 10 + (response[pos++] - '0');
        if (pos > digits) return value;
    }
    return std::nullopt;
}

namespace {

// The decimal number that `text` holds whole (1 to 19 digits, no sign), if it is at most `most`.
std::optional<std::int64_t> wholeNumber(std::string_view text, std::int64_t most) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (!isASCIIDigit(c)) return std::nullopt;
        int digit = c - '0';
        if (value > (most - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Each line of a response (joined by CR LF), without its line end.
template <class Each> void eachLine(std::string_view response, Each&& each) {
    std::size_t start = 0;
    while (start <= response.size()) {
        std::size_t end = response.find("\r\n", start);
        if (end == std::string_view::npos) end = response.size();
        each(response.substr(start, end - start));
        start = end + 2;
    }
}

// Records one value of a folder's state; a second, different one makes it unknown.
struct StateValue {
    std::optional<std::int64_t> value;
    bool conflicting = false;
    void note(std::optional<std::int64_t> seen) {
        if (!seen) {
            conflicting = true;
            return;
        }
        if (value && *value != *seen) conflicting = true;
        value = seen;
    }
    std::optional<std::int64_t> result() const { return conflicting ? std::nullopt : value; }
};

bool startsWithIgnoringCase(std::string_view text, std::string_view start) {
    return text.size() >= start.size() && text::equalsIgnoringASCIICase(text.substr(0, start.size()), start);
}

} // namespace

IMAPConnection::FolderState IMAPConnection::folderState(std::string_view response) {
    constexpr std::int64_t kMaxUID = 4'294'967'295;
    StateValue uidNext;
    StateValue count;
    StateValue modSeq;
    bool noModSeq = false;
    eachLine(response, [&](std::string_view line) {
        if (startsWithIgnoringCase(line, "* OK [")) {
            std::string_view code = line.substr(6);
            std::size_t close = code.find(']');
            if (close == std::string_view::npos) return;
            code = code.substr(0, close);
            // After the code: the end of the line or a space and text.
            std::string_view after = line.substr(6 + close + 1);
            if (!after.empty() && after.front() != ' ') return;
            if (startsWithIgnoringCase(code, "UIDNEXT ")) {
                auto value = wholeNumber(code.substr(8), kMaxUID + 1);
                uidNext.note(value && *value >= 1 ? value : std::nullopt);
            } else if (startsWithIgnoringCase(code, "HIGHESTMODSEQ ")) {
                modSeq.note(wholeNumber(code.substr(14), INT64_MAX));
            } else if (text::equalsIgnoringASCIICase(code, "NOMODSEQ")) {
                noModSeq = true;
            }
            return;
        }
        if (line.size() < 9 || line[0] != '*' || line[1] != ' ') return;
        std::string_view rest = line.substr(2);
        std::size_t space = rest.find(' ');
        if (space == std::string_view::npos || !text::equalsIgnoringASCIICase(rest.substr(space), " EXISTS"))
            return;
        count.note(wholeNumber(rest.substr(0, space), kMaxUID));
    });
    FolderState state;
    state.uidNext = uidNext.result();
    state.messageCount = count.result();
    if (!noModSeq) state.highestModSeq = modSeq.result();
    return state;
}

bool IMAPConnection::enabled(std::string_view response, std::string_view name) {
    bool found = false;
    eachLine(response, [&](std::string_view line) {
        if (!startsWithIgnoringCase(line, "* ENABLED")) return;
        std::string_view names = line.substr(9);
        if (!names.empty() && names.front() != ' ') return;
        std::size_t pos = 0;
        while (pos < names.size()) {
            std::size_t end = names.find(' ', pos);
            if (end == std::string_view::npos) end = names.size();
            if (end > pos && text::equalsIgnoringASCIICase(names.substr(pos, end - pos), name)) found = true;
            pos = end + 1;
        }
    });
    return found;
}

bool IMAPConnection::greetingOffers(std::string_view greeting, std::string_view name) {
    if (!startsWithIgnoringCase(greeting, "* OK [CAPABILITY ")) return false;
    std::string_view list = greeting.substr(17);
    std::size_t close = list.find(']');
    if (close == std::string_view::npos) return false;
    list = list.substr(0, close);
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find(' ', pos);
        if (end == std::string_view::npos) end = list.size();
        if (end > pos && text::equalsIgnoringASCIICase(list.substr(pos, end - pos), name)) return true;
        pos = end + 1;
    }
    return false;
}

std::string IMAPConnection::searchFrom(std::string_view search, std::int64_t first) {
    constexpr std::string_view kSearch = "UID SEARCH ";
    constexpr std::string_view kCharset = "CHARSET UTF-8 ";
    std::size_t at = startsWithIgnoringCase(search, kSearch) ? kSearch.size() : 0;
    if (startsWithIgnoringCase(search.substr(at), kCharset)) at += kCharset.size();
    return std::string(search.substr(0, at)) + "UID " + std::to_string(first) + ":* " +
           std::string(search.substr(at));
}

// ---- Operations ----

std::string IMAPConnection::openFolder(const MailAccount& account, bool readWrite) {
    report(MailProgress::openingFolder());
    return command((readWrite ? "SELECT " : "EXAMINE ") + quoted(account.mailbox)).text;
}

MailSyncResult IMAPConnection::sync(const MailAccount& account, const std::string& password,
                                    const std::set<std::string>& knownIDs) {
    return sync(account, password, KnownMessageIDs::from(knownIDs));
}

MailSyncResult IMAPConnection::sync(const MailAccount& account, const std::string& password,
                                    const KnownMessageIDs& known) {
    return closing(*this, [&] {
        std::optional<FolderSearch> sent;
        authenticate(account, password, [&] { sent = sendFolderSearch(account); });
        return syncSignedIn(account, known, sent);
    });
}

FolderSyncs IMAPConnection::syncWithSent(const MailAccount& account, const std::string& password,
                                         const KnownMessageIDs& known,
                                         std::optional<std::string> sentMailbox) {
    return closing(*this, [&] {
        // A known Sent mailbox is asked about in the first flight, together
        // with the inbox, when neither search depends on the server's capabilities.
        if (sentMailbox && !sentMailbox->empty() && *sentMailbox != account.mailbox &&
            !account.filters().requiresGmail())
            return syncWithKnownSent(account, password, known, *sentMailbox);
        // The inbox's EXAMINE and search go out right behind LOGIN.
        std::optional<FolderSearch> sent;
        authenticate(account, password, [&] { sent = sendFolderSearch(account); });
        FolderSyncs syncs{syncSignedIn(account, known, sent), std::nullopt, std::nullopt};
        // The Sent mailbox on the same connection; a failure there only
        // leaves it out (a stop still stops).
        try {
            if (!sentMailbox) sentMailbox = MailTransportReaders::sentMailbox(command(R"(LIST "" "*")").text);
            syncs.sentMailbox = sentMailbox;
            if (sentMailbox && !sentMailbox->empty() && *sentMailbox != account.mailbox) {
                syncs.sent = syncSignedIn(sentAccount(account, *sentMailbox), known);
            }
        } catch (const BrevantError&) {
            if (isCancelled()) throw Cancelled();
            syncs.sent.reset();
        }
        return syncs;
    });
}

MailAccount IMAPConnection::sentAccount(const MailAccount& account, const std::string& sentMailbox) {
    MailAccount sent = account;
    sent.mailbox = sentMailbox;
    sent.syncFilter.reset();
    sent.syncCheckpoint = account.sentCheckpoint;
    sent.sentCheckpoint.reset();
    return sent;
}

FolderSyncs IMAPConnection::syncWithKnownSent(const MailAccount& account, const std::string& password,
                                              const KnownMessageIDs& known, const std::string& sentMailbox) {
    // LOGIN, then Sent's EXAMINE and search, then the inbox's: once all are
    // read the inbox is the folder open, so its new messages are fetched at
    // once, and an up-to-date sync needs no round trip after this flight.
    std::optional<FolderSearch> sentSearch;
    std::optional<FolderSearch> inboxSearch;
    authenticate(account, password, [&] {
        sentSearch = sendFolderSearch(sentAccount(account, sentMailbox));
        inboxSearch = sendFolderSearch(account);
    });
    if (auto syncs = syncSignedInSentAhead(account, known, sentMailbox, *sentSearch, *inboxSearch))
        return *syncs;
    // Sent's answers broke off (cut, timed out or over a bound), and the
    // inbox's behind them with them: the inbox alone, as a sync without Sent
    // does it, on a new connection.
    close();
    buffer_.clear();
    consumed_ = 0;
    std::optional<FolderSearch> again;
    authenticate(account, password, [&] { again = sendFolderSearch(account); });
    return FolderSyncs{syncSignedIn(account, known, again), sentMailbox, std::nullopt};
}

std::optional<FolderSyncs> IMAPConnection::syncSignedInSentAhead(const MailAccount& account,
                                                                 const KnownMessageIDs& known,
                                                                 const std::string& sentMailbox,
                                                                 const FolderSearch& sent,
                                                                 const FolderSearch& inbox) {
    std::optional<FolderFound> sentFound;
    try {
        sentFound = readFolderSearchIfAnswered(sent);
    } catch (const BrevantError&) {
        if (isCancelled()) throw Cancelled();
        return std::nullopt;
    }
    FolderSyncs syncs{importFound(account, known, readFolderSearch(inbox)), sentMailbox, std::nullopt};
    if (!sentFound) return syncs;
    // Sent's new messages, if any, after examining it again; a failure there
    // only leaves it out (a stop still stops).
    try {
        if (sentFound->searchAgain)
            syncs.sent = syncSignedIn(sentAccount(account, sentMailbox), known);
        else
            syncs.sent = importFound(sentAccount(account, sentMailbox), known, *sentFound, true);
    } catch (const BrevantError&) {
        if (isCancelled()) throw Cancelled();
        syncs.sent.reset();
    }
    return syncs;
}

std::optional<IMAPConnection::FolderSearch> IMAPConnection::sendFolderSearch(const MailAccount& account) {
    MailSyncFilter filter = account.filters();
    if (filter.requiresGmail()) return std::nullopt;
    Date since = addingDays(clock_->now(), -static_cast<int>(account.lookbackDays));
    FolderSearch sent;
    sent.search = filter.searchCommand(since, false);
    sent.mailbox = account.mailbox;
    sent.syncLimit = account.syncLimit;
    sent.unreadOnly = filter.unreadOnly;
    sendEnable();
    sent.examineTag = nextTag();
    sendCommand(sent.examineTag, "EXAMINE " + quoted(account.mailbox));
    // A folder synced through with the same search waits for its EXAMINE's answer.
    const auto& mark = account.syncCheckpoint;
    if (enableSent_ && mark && mark->mailbox == account.mailbox && mark->search == sent.search &&
        mark->syncLimit == account.syncLimit) {
        sent.checkpoint = mark;
        return sent;
    }
    sent.searchTag = nextTag();
    sendCommand(sent.searchTag, sent.search);
    return sent;
}

void IMAPConnection::sendEnable() {
    if (!offersEnable_ || enableSent_) return;
    enableSent_ = true;
    enableTag_ = nextTag();
    sendCommand(enableTag_, "ENABLE CONDSTORE");
}

void IMAPConnection::settleEnable() {
    if (enableTag_.empty()) return;
    std::string tag = std::exchange(enableTag_, {});
    deadline_ = now() + limits_.command;
    // A server that refuses it syncs as one without CONDSTORE.
    auto answer = readAnswer(tag);
    condstore_ = answer && enabled(answer->text, "CONDSTORE");
}

std::optional<FolderCheckpoint> IMAPConnection::checkpointOf(const FolderSearch& sent,
                                                             const std::string& validity,
                                                             const FolderState& state) const {
    if (!condstore_ || !state.uidNext || !state.messageCount || !state.highestModSeq) return std::nullopt;
    FolderCheckpoint mark;
    mark.mailbox = sent.mailbox;
    mark.uidValidity = validity;
    mark.uidNext = *state.uidNext;
    mark.messageCount = *state.messageCount;
    mark.highestModSeq = *state.highestModSeq;
    mark.search = sent.search;
    mark.syncLimit = sent.syncLimit;
    return mark;
}

bool IMAPConnection::unchangedSince(const FolderSearch& sent, const std::optional<FolderCheckpoint>& now) {
    const FolderCheckpoint& mark = *sent.checkpoint;
    // No new UID and as many messages: the same messages. Their flags count
    // only for a search of unread mail.
    return now && now->uidValidity == mark.uidValidity && now->uidNext == mark.uidNext &&
           now->messageCount == mark.messageCount &&
           (!sent.unreadOnly || now->highestModSeq == mark.highestModSeq);
}

void IMAPConnection::searchHeldBack(const FolderSearch& sent, FolderFound& found,
                                    std::optional<FolderCheckpoint> current) {
    const FolderCheckpoint& mark = *sent.checkpoint;
    found.checkpoint = current;
    if (unchangedSince(sent, current)) {
        found.sinceCheckpoint = true;
        return;
    }
    // As many more messages as new UIDs were given out: each new UID is a
    // message there and nothing left the folder. Then only the new ones are
    // searched (with the same criteria).
    if (current && current->uidValidity == mark.uidValidity && current->uidNext > mark.uidNext &&
        current->messageCount - mark.messageCount == current->uidNext - mark.uidNext &&
        (!sent.unreadOnly || current->highestModSeq == mark.highestModSeq)) {
        auto uids = MailTransportReaders::searchUIDs(command(searchFrom(sent.search, mark.uidNext)).text);
        // "n:*" names the last message even when its UID is below n.
        std::erase_if(uids, [&](std::int64_t uid) { return uid < mark.uidNext; });
        found.uids = std::move(uids);
        found.sinceCheckpoint = true;
        return;
    }
    // Messages left the folder (or their flags changed for a search of
    // unread mail): the whole search.
    found.uids = MailTransportReaders::searchUIDs(command(sent.search).text);
}

IMAPConnection::FolderFound IMAPConnection::readFolderSearch(const FolderSearch& sent) {
    // The search went out right behind EXAMINE: one round trip for both.
    settleEnable();
    FolderFound found;
    report(MailProgress::openingFolder());
    deadline_ = now() + limits_.command;
    std::string examined = readResponse(sent.examineTag, false).text;
    auto validity = uidValidity(examined);
    if (!validity) fail(kNoMailboxIdentity);
    found.validity = std::move(*validity);
    auto state = checkpointOf(sent, found.validity, folderState(examined));
    report(MailProgress::searching());
    if (sent.searchTag.empty()) {
        searchHeldBack(sent, found, std::move(state));
        return found;
    }
    deadline_ = now() + limits_.command;
    found.uids = MailTransportReaders::searchUIDs(readResponse(sent.searchTag, false).text);
    found.checkpoint = std::move(state);
    return found;
}

std::optional<IMAPConnection::FolderFound>
IMAPConnection::readFolderSearchIfAnswered(const FolderSearch& sent) {
    settleEnable();
    deadline_ = now() + limits_.command;
    auto examined = readAnswer(sent.examineTag);
    std::optional<Response> searched;
    if (!sent.searchTag.empty()) {
        deadline_ = now() + limits_.command;
        searched = readAnswer(sent.searchTag);
        if (!searched) return std::nullopt;
    }
    auto validity = examined ? uidValidity(examined->text) : std::nullopt;
    if (!validity) return std::nullopt;
    FolderFound found;
    found.validity = std::move(*validity);
    auto state = checkpointOf(sent, found.validity, folderState(examined->text));
    if (searched) {
        found.uids = MailTransportReaders::searchUIDs(searched->text);
        found.checkpoint = std::move(state);
    } else if (unchangedSince(sent, state)) {
        found.sinceCheckpoint = true;
        found.checkpoint = std::move(state);
    } else {
        // Other answers are on their way: the folder is searched when it is open again.
        found.searchAgain = true;
    }
    return found;
}

MailSyncResult IMAPConnection::syncSignedIn(const MailAccount& account, const KnownMessageIDs& known,
                                            std::optional<FolderSearch> sent) {
    MailSyncFilter filter = account.filters();
    if (sent || !filter.requiresGmail()) {
        if (!sent) sent = sendFolderSearch(account);
        return importFound(account, known, readFolderSearch(*sent));
    }
    // Which search to send depends on the server's capabilities.
    Date since = addingDays(clock_->now(), -static_cast<int>(account.lookbackDays));
    auto validity = uidValidity(openFolder(account, false));
    if (!validity) fail(kNoMailboxIdentity);
    report(MailProgress::searching());
    bool gmailSupported = hasCapability(command("CAPABILITY").text, "X-GM-EXT-1");
    auto uids = MailTransportReaders::searchUIDs(command(filter.searchCommand(since, gmailSupported)).text);
    FolderFound found;
    found.validity = std::move(*validity);
    found.uids = std::move(uids);
    return importFound(account, known, found);
}

MailSyncResult IMAPConnection::importFound(const MailAccount& account, const KnownMessageIDs& known,
                                           const FolderFound& found, bool reopen) {
    const std::string& validity = found.validity;
    const std::vector<std::int64_t>& uids = found.uids;
    MailSyncResult result;
    result.uidValidity = validity;
    result.serverCount = static_cast<std::int64_t>(uids.size());
    const std::string prefix = account.id.string() + "/" + account.mailbox + "/" + validity + "/";
    // The ids go into the set in its own order, each at its end: the UIDs'
    // decimal texts are sorted first, which compares short texts only.
    std::vector<std::string> digits;
    digits.reserve(uids.size());
    for (auto uid : uids)
        digits.push_back(std::to_string(uid));
    std::sort(digits.begin(), digits.end());
    for (const auto& uid : digits)
        result.matchingIDs.emplace_hint(result.matchingIDs.end(), prefix + uid);

    std::size_t first = uids.size() > static_cast<std::size_t>(std::max<std::int64_t>(account.syncLimit, 0))
                            ? uids.size() - static_cast<std::size_t>(account.syncLimit)
                            : 0;
    std::vector<std::string> newest;
    for (std::size_t i = first; i < uids.size(); ++i)
        newest.push_back(prefix + std::to_string(uids[i]));
    std::set<std::string> stored = newest.empty() ? std::set<std::string>() : known.among(newest);
    std::vector<std::int64_t> candidates;
    for (std::size_t i = first; i < uids.size(); ++i)
        if (!stored.contains(newest[i - first])) candidates.push_back(uids[i]);
    result.sinceCheckpoint = found.sinceCheckpoint;

    const auto total = static_cast<std::int64_t>(candidates.size());
    // The folder is examined again right before its fetches, in the same
    // flight; the UIDs found belong to the validity found with them, so a
    // folder rebuilt in between fails instead of fetching other messages.
    std::string reopenTag;
    if (reopen && total > 0) {
        report(MailProgress::openingFolder());
        reopenTag = nextTag();
        sendCommand(reopenTag, "EXAMINE " + quoted(account.mailbox));
    }
    std::function<void()> checkReopened;
    if (!reopenTag.empty())
        checkReopened = [&] {
            deadline_ = now() + limits_.command;
            auto again = uidValidity(readResponse(reopenTag, false).text);
            if (!again) fail(kNoMailboxIdentity);
            if (*again != validity) fail(kFolderChanged);
        };
    report(MailProgress::importing(0, total));

    // Newest first: the candidates in the order their fetches go out.
    std::vector<std::int64_t> order(candidates.rbegin(), candidates.rend());
    auto parse = [&](std::size_t index, const std::string& bytes) {
        MailMessage message = MIMEParser::message(bytes, account, order[index], validity, *clock_);
        if (static_cast<std::int64_t>(bytes.size()) >= kSyncLiteralLimit)
            message.body += "\n\n" + std::string(kTruncationNote);
        return message;
    };
    Parsers parsers(order.size() >= kParallelParseFrom ? limits_.parseThreads : 0, order.size(), parse);
    fetchForImport(order, parsers, total, checkReopened);
    auto parsed = parsers.finish();
    for (auto& message : parsed)
        if (message) result.messages.push_back(std::move(*message));
    // A message that did not come is asked for again by the next sync.
    if (result.messages.size() == candidates.size()) result.checkpoint = found.checkpoint;
    return result;
}

void IMAPConnection::fetchForImport(const std::vector<std::int64_t>& order, Parsers& parsers,
                                    std::int64_t total, const std::function<void()>& beforeReading) {
    // One UID FETCH per message, in `order`. Up to `fetchWindow` of them are in
    // flight. A server may run such commands side by side, so message data is
    // matched to its command by the UID in the FETCH response and handed to
    // the parsers as it arrives; completions are handled in the order the
    // commands went out. Each answer has the command time limit from when its
    // turn came (its sending, or the end of the answer before it), as if the
    // commands had been sent one at a time.
    struct Pending {
        std::string tag;
        std::size_t index;
        SteadyTime sentAt;
        bool done = false;
    };
    std::deque<Pending> pending;
    std::int64_t firstTag = 0;
    // Commands whose message data has not come yet, by UID (a UID the search
    // named twice is fetched twice). Data for any other UID is read past and
    // counts against the budget of the answer it came in.
    std::map<std::int64_t, std::deque<std::size_t>> waiting;
    auto deliver = [&](std::int64_t uid, std::string&& bytes) {
        auto found = waiting.find(uid);
        if (found == waiting.end()) return false;
        std::size_t index = found->second.front();
        found->second.pop_front();
        if (found->second.empty()) waiting.erase(found);
        parsers.add(index, std::move(bytes), [this] { check(); });
        return true;
    };
    std::size_t window = static_cast<std::size_t>(std::max(limits_.fetchWindow, 1));
    std::size_t next = 0;
    std::int64_t completed = 0;
    bool readingBegun = false;
    // Lines and bytes since the last tagged completion.
    std::size_t lines = 0;
    ResponseBudget budget;
    auto readLine = [&] {
        std::string received = *line();
        budget.spend(received.size() + 2);
        return received;
    };
    // The pending command whose tag begins the line, if any.
    auto taggedBy = [&](const std::string& received) -> Pending* {
        if (pending.empty() || received.size() < 3 || received[0] != 'L') return nullptr;
        std::size_t end = 1;
        std::int64_t number = 0;
        while (end < received.size() && isASCIIDigit(received[end]) && end < 19)
            number = number * 10 + (received[end++] - '0');
        if (end == 1 || end >= received.size() || received[end] != ' ' || number < firstTag) return nullptr;
        auto offset = static_cast<std::size_t>(number - firstTag);
        if (offset >= pending.size() || pending[offset].tag.size() != end) return nullptr;
        return &pending[offset];
    };
    while (next < order.size() || !pending.empty()) {
        while (next < order.size() && pending.size() < window) {
            check();
            std::string tag = nextTag();
            auto sentAt = now();
            if (pending.empty()) {
                deadline_ = sentAt + limits_.command;
                firstTag = tagNumber_;
            }
            sendCommand(tag, "UID FETCH " + std::to_string(order[next]) + " (BODY.PEEK[]<0.524288>)");
            pending.push_back({std::move(tag), next, sentAt});
            waiting[order[next]].push_back(next);
            ++next;
        }
        if (beforeReading && !readingBegun) {
            readingBegun = true;
            beforeReading();
            // The first answer's turn comes now.
            deadline_ = std::max(pending.front().sentAt, now()) + limits_.command;
        }
        while (!pending.front().done) {
            std::string received = readLine();
            if (Pending* status = taggedBy(received)) {
                if (!text::equalsIgnoringASCIICase(
                        std::string_view(received).substr(status->tag.size() + 1, 2), "OK"))
                    fail(kRequestRejected);
                status->done = true;
                lines = 0;
                budget = {};
                continue;
            }
            if (++lines >= kMaxResponseLines) fail(kTooManyLines);
            auto size = literalAnnouncement(received);
            if (!size) continue;
            checkLiteralSize(*size);
            auto uid = fetchedUID(received);
            if (uid && !waiting.contains(*uid)) {
                budget.spend(static_cast<std::size_t>(*size));
                skipLiteral(*size);
                continue;
            }
            std::string bytes = literal(*size);
            // Without a UID before the data, the rest of the response may name it.
            while (!uid) {
                std::string after = readLine();
                if (++lines >= kMaxResponseLines) fail(kTooManyLines);
                uid = fetchedUID(after);
                auto more = literalAnnouncement(after);
                if (!more) break;
                checkLiteralSize(*more);
                budget.spend(static_cast<std::size_t>(*more));
                skipLiteral(*more);
            }
            auto owner = uid.value_or(order[pending.front().index]);
            std::size_t length = bytes.size();
            if (!deliver(owner, std::move(bytes))) budget.spend(length);
        }
        // A command answered without message data: its message is skipped.
        const Pending& finished = pending.front();
        auto found = waiting.find(order[finished.index]);
        if (found != waiting.end()) {
            std::erase(found->second, finished.index);
            if (found->second.empty()) waiting.erase(found);
        }
        pending.pop_front();
        ++firstTag;
        report(MailProgress::importing(++completed, total));
        if (!pending.empty()) deadline_ = std::max(pending.front().sentAt, now()) + limits_.command;
    }
}

bool IMAPConnection::idle(double seconds) {
    std::string tag = nextTag();
    auto end = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(seconds));
    deadline_ = end + limits_.idleGrace;
    sendCommand(tag, "IDLE");

    auto first = line();
    if (!first || !text::startsWith(*first, "+")) fail(kIdleRefused);

    bool newMail = false;
    while (auto received = line(end)) {
        if (announcesNewMail(*received)) {
            newMail = true;
            break;
        }
    }
    send("DONE\r\n");

    const std::string tagged = tag + " ";
    for (;;) {
        std::string received = *line();
        if (text::startsWith(received, tagged)) {
            if (text::equalsIgnoringASCIICase(std::string_view(received).substr(tagged.size(), 2), "OK"))
                return newMail;
            fail(kIdleEnded);
        }
        if (announcesNewMail(received)) newMail = true;
    }
}

void IMAPConnection::watch(const MailAccount& account, const std::string& password,
                           const std::function<void()>& changed) {
    try {
        authenticate(account, password);
        keepAlive();
        bool canIdle = hasCapability(command("CAPABILITY").text, "IDLE");
        command("EXAMINE " + quoted(account.mailbox));
        changed();
        for (;;) {
            if (canIdle) {
                if (idle(limits_.idleSeconds)) changed();
                continue;
            }
            deadline_ = now() + limits_.pollDeadline;
            for (int step = 0; step < limits_.pollSteps; ++step) {
                if (isCancelled()) throw Cancelled();
                sleeper_->sleep(limits_.pollStep);
            }
            if (announcesNewMail(command("NOOP").text)) changed();
        }
    } catch (...) {
        close();
        throw;
    }
}

std::optional<std::string> IMAPConnection::fetch(const MailAccount& account, const std::string& password,
                                                 const std::string& validity, std::int64_t uid) {
    return closing(*this, [&]() -> std::optional<std::string> {
        authenticate(account, password);
        auto current = uidValidity(openFolder(account, false));
        if (!current || *current != validity) return std::nullopt;
        literalLimit_ = kFetchLiteralLimit;
        auto response = fetchCommand("UID FETCH " + std::to_string(uid) + " (BODY.PEEK[])", literalLimit_);
        if (response.literals.empty()) return std::nullopt;
        return std::move(response.literals.front());
    });
}

bool IMAPConnection::markSeen(const MailAccount& account, const std::string& password,
                              const std::string& validity, const std::vector<std::int64_t>& uids) {
    if (uids.empty()) return true;
    return closing(*this, [&] {
        authenticate(account, password);
        auto current = uidValidity(openFolder(account, true));
        if (!current || *current != validity) return false;
        command("UID STORE " + joinedUIDs(uids) + " +FLAGS.SILENT (\\Seen)");
        return true;
    });
}

std::string IMAPConnection::move(const MailAccount& account, const std::string& password,
                                 const std::string& validity, const std::vector<std::int64_t>& uids,
                                 bool toTrash) {
    return closing(*this, [&] {
        authenticate(account, password);
        const std::string closingWords =
            toTrash ? "nothing was moved to Trash" : "the spam was hidden in Brevant only";
        if (!hasCapability(command("CAPABILITY").text, "MOVE"))
            fail("This mail server can\u2019t move messages, so " + closingWords + ".");
        std::string list = command("LIST \"\" \"*\"").text;
        auto destination =
            toTrash ? MailTransportReaders::trashMailbox(list) : MailTransportReaders::junkMailbox(list);
        if (!destination || *destination == account.mailbox)
            fail("No " + std::string(toTrash ? "Trash" : "Junk or Spam") +
                 " folder was found on the server, so " + closingWords + ".");
        if (uids.empty()) return *destination;
        auto current = uidValidity(openFolder(account, true));
        if (!current || *current != validity) fail(kFolderChanged);
        command("UID MOVE " + joinedUIDs(uids) + " " + quoted(*destination));
        return *destination;
    });
}

} // namespace brevant
