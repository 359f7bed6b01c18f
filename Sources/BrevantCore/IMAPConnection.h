#pragma once

// Our own IMAP client: one blocking connection per mail operation, on a TCP
// socket secured with TLS (OpenSSL 3, verified peer and host name), with
// tagged commands, bounded responses and literals, and a cancel that another
// thread may call at any time. The mailbox operations (sync, watch, fetch,
// mark read, move) open, sign in and close the connection themselves.

#include "MailPassword.h"
#include "MailTransport/SyncResult.h"
#include "Models/MailAccount.h"
#include "Platform/Date.h"
#include "Platform/Sleeper.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

class IMAPConnection {
public:
    using Progress = std::function<void(const MailProgress&)>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    // Time limits; the defaults are the production values, tests pass short ones.
    struct Limits {
        // Name resolution, TCP connection, implicit TLS and the greeting.
        std::chrono::milliseconds connect{20'000};
        // One TCP connection attempt to one address.
        std::chrono::milliseconds attempt{10'000};
        // One command, its response and its literals.
        std::chrono::milliseconds command{45'000};
        // Socket send and receive time-outs (how often blocked calls re-check).
        std::chrono::milliseconds socketTimeout{2'000};
        // One poll while a connection attempt is in progress.
        std::chrono::milliseconds connectPoll{200};
        // One IDLE period of a watch.
        double idleSeconds = 600;
        // How long after an IDLE period's end the server may take to close it.
        std::chrono::milliseconds idleGrace{60'000};
        // Interval of the NOOP poll for servers without IDLE, as sleeps of `pollStep`.
        int pollSteps = 30;
        std::chrono::milliseconds pollStep{1'000};
        // Deadline of one NOOP poll cycle.
        std::chrono::milliseconds pollDeadline{60'000};
        // Import fetches sent before the earlier answers arrive (1: one at a time).
        int fetchWindow = 128;
        // Threads that parse fetched messages while the connection reads on
        // (at most one fewer than the processors; 0: the reading thread parses).
        int parseThreads = 3;
    };

    // One command's complete response: the untagged and continuation lines
    // joined by CR LF (the tagged status line left out), and its literals in order.
    struct Response {
        std::string text;
        std::vector<std::string> literals;
    };

    static constexpr std::int64_t kSyncLiteralLimit = 524'288;
    static constexpr std::int64_t kFetchLiteralLimit = 25'000'000;
    static constexpr std::size_t kMaxLineBytes = 4'000'000;
    static constexpr std::size_t kMaxResponseLines = 10'000;
    // The bytes of one response besides the message data its command asked
    // for: its lines, and literals that are not that data.
    static constexpr std::size_t kMaxResponseBytes = 8'000'000;
    static constexpr std::size_t kReadChunk = 16'384;
    static constexpr std::string_view kTruncationNote =
        "[Only the first 512 KB of this message was imported. Attachment contents are not indexed.]";

    // `certificate`: path of a PEM file holding the one certificate trusted
    // (tests); none trusts the system's authorities.
    explicit IMAPConnection(std::string host, std::optional<std::string> certificate = std::nullopt,
                            Progress progress = {});
    ~IMAPConnection();
    IMAPConnection(const IMAPConnection&) = delete;
    IMAPConnection& operator=(const IMAPConnection&) = delete;

    // Injection points for tests; set before the first call.
    void setLimits(const Limits& limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }
    void setClock(const Clock& clock) { clock_ = &clock; }
    void setSleeper(BlockingSleeper& sleeper) { sleeper_ = &sleeper; }

    // Thread-safe: sets the cancelled flag and shuts the socket down under the
    // connection's lock, which wakes a blocked read, write, connect or IDLE.
    void cancel();
    bool isCancelled() const;

    // Closes the socket and drops the TLS session; may be called repeatedly.
    void close();

    // ---- Building blocks (all throwing) ----

    void connect(std::int64_t port);
    // Uses a socket that is already connected, without TLS (tests and fuzzing).
    void adopt(int socketFD);
    void enableTLS();
    void send(std::string_view text);
    // Reads one chunk into the buffer; false when `until` passed first.
    bool receive(std::optional<SteadyTime> until = std::nullopt);
    // The next response line; none when `until` passed first.
    std::optional<std::string> line(std::optional<SteadyTime> until = std::nullopt);
    std::string literal(std::int64_t size);
    // Reads past the next `size` bytes without keeping them.
    void skipLiteral(std::int64_t size);
    Response command(std::string_view text, bool authentication = false);
    void check() const;
    void keepAlive();
    // Reads the server's greeting and notes what its capabilities offer.
    void readGreeting();
    // Connects, secures and signs in for the account. `behindLogin` sends the
    // commands that go out right behind LOGIN, before its answer comes (they
    // fail harmlessly when the login does).
    void authenticate(const MailAccount& account, const std::string& password,
                      const std::function<void()>& behindLogin = nullptr);
    // One IDLE period; true when new mail was seen.
    bool idle(double seconds);
    // The tags of a mailbox's EXAMINE and of its search sent right behind it.
    // With a checkpoint of the folder the search is held back (no search tag)
    // until the EXAMINE's answer tells whether anything changed.
    struct FolderSearch {
        std::string examineTag;
        std::string searchTag;
        // The whole search command, and what a checkpoint of the folder records.
        std::string search;
        std::string mailbox;
        std::int64_t syncLimit = 0;
        bool unreadOnly = false;
        std::optional<FolderCheckpoint> checkpoint;
    };
    // Sends EXAMINE of the account's mailbox and its search; none when which
    // search to send depends on the server's capabilities.
    std::optional<FolderSearch> sendFolderSearch(const MailAccount& account);
    // The work of a sync once signed in: the folder opened, searched and its
    // new messages fetched (tests and fuzzing drive it over an adopted socket).
    // `sent`: the EXAMINE and search that already went out for it.
    MailSyncResult syncSignedIn(const MailAccount& account, const KnownMessageIDs& known,
                                std::optional<FolderSearch> sent = std::nullopt);

    // The copy of the account that syncs its Sent mailbox: that mailbox, no filter.
    static MailAccount sentAccount(const MailAccount& account, const std::string& sentMailbox);
    // The work of a sync once signed in when the Sent mailbox is known and its
    // EXAMINE and search (`sent`) went out ahead of the inbox's (`inbox`):
    // the inbox's new messages fetched, then Sent's (tests and fuzzing drive
    // it over an adopted socket). None when Sent's answers broke off, which
    // loses the inbox's answers behind them.
    std::optional<FolderSyncs> syncSignedInSentAhead(const MailAccount& account, const KnownMessageIDs& known,
                                                     const std::string& sentMailbox, const FolderSearch& sent,
                                                     const FolderSearch& inbox);

    // ---- Mailbox operations ----

    MailSyncResult sync(const MailAccount& account, const std::string& password,
                        const std::set<std::string>& knownIDs);
    // The same, asking which of the messages it may fetch are stored.
    MailSyncResult sync(const MailAccount& account, const std::string& password,
                        const KnownMessageIDs& known);
    // The account's mailbox and then, on the same connection, its Sent
    // mailbox: `sentMailbox`, or the one the folder list names when that is
    // none. A failure after the first mailbox synced (a stop aside) only
    // leaves the Sent mailbox out.
    FolderSyncs syncWithSent(const MailAccount& account, const std::string& password,
                             const KnownMessageIDs& known, std::optional<std::string> sentMailbox);
    // Holds a live connection and calls `changed` once the folder is open and
    // again for new mail; returns only by throwing (cancellation included).
    [[noreturn]] void watch(const MailAccount& account, const std::string& password,
                            const std::function<void()>& changed);
    std::optional<std::string> fetch(const MailAccount& account, const std::string& password,
                                     const std::string& validity, std::int64_t uid);
    bool markSeen(const MailAccount& account, const std::string& password, const std::string& validity,
                  const std::vector<std::int64_t>& uids);
    // Returns the destination folder's name.
    std::string move(const MailAccount& account, const std::string& password, const std::string& validity,
                     const std::vector<std::int64_t>& uids, bool toTrash);

    // ---- Helpers shared with the facade ----

    // A quoted IMAP string: backslashes doubled, double quotes escaped.
    static std::string quoted(std::string_view value);
    // The digits after UIDVALIDITY in a response, if any.
    static std::optional<std::string> uidValidity(std::string_view response);
    // Whether the upper-cased capability list holds `name` as one of its words.
    static bool hasCapability(std::string_view response, std::string_view name);
    // Whether a response announces new mail ("* n EXISTS").
    static bool announcesNewMail(std::string_view response);
    // The UID named in a FETCH response ("UID n"), if any.
    static std::optional<std::int64_t> fetchedUID(std::string_view response);
    // The size announced at the end of a line ("{n}"), if it fits 64 bits.
    static std::optional<std::int64_t> literalAnnouncement(std::string_view line);
    // What an EXAMINE or SELECT response tells of the folder besides its UID
    // validity: "* n EXISTS", "* OK [UIDNEXT n]" and "* OK [HIGHESTMODSEQ n]",
    // each read only in exactly that form. A value out of range, or named
    // twice differently, counts as not given; "* OK [NOMODSEQ]" leaves the
    // modification sequence out.
    struct FolderState {
        std::optional<std::int64_t> uidNext;
        std::optional<std::int64_t> messageCount;
        std::optional<std::int64_t> highestModSeq;
        friend bool operator==(const FolderState&, const FolderState&) = default;
    };
    static FolderState folderState(std::string_view response);
    // Whether an ENABLE response's "* ENABLED" lines name `name`.
    static bool enabled(std::string_view response, std::string_view name);
    // Whether the capability list in the greeting's "[CAPABILITY ...]" names `name`.
    static bool greetingOffers(std::string_view greeting, std::string_view name);
    // The search command limited to the UIDs from `first` on ("UID first:*"
    // ahead of its criteria).
    static std::string searchFrom(std::string_view search, std::int64_t first);

    std::int64_t literalLimit() const { return literalLimit_; }
    void setLiteralLimit(std::int64_t limit) { literalLimit_ = limit; }
    // Bytes received and not consumed yet (tests).
    std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }

private:
    struct TLS;
    class Parsers;

    void report(const MailProgress& step) const;
    SteadyTime now() const { return std::chrono::steady_clock::now(); }
    std::string nextTag();
    void sendCommand(const std::string& tag, std::string_view text);
    // `messageBytes`: the size of the message data the command asked for,
    // allowed besides the response's own budget.
    Response readResponse(const std::string& tag, bool authentication, std::int64_t messageBytes = 0);
    // The same, none when the server refused the command (its status line read).
    std::optional<Response> readAnswer(const std::string& tag, std::int64_t messageBytes = 0);
    // One command that fetches message data of up to `messageBytes`.
    Response fetchCommand(std::string_view text, std::int64_t messageBytes);
    // Fails with the size-limit text when a literal may not be read.
    void checkLiteralSize(std::int64_t size) const;
    // What one response has taken of kMaxResponseBytes; spending past it
    // fails with the oversized-response text.
    struct ResponseBudget {
        std::size_t spent = 0;
        void spend(std::size_t bytes);
    };
    [[noreturn]] void fail(std::string_view message) const;
    [[noreturn]] void closedUnexpectedly() const;
    int socket() const;
    // Waits until the socket is ready for `events`, at most one socket
    // time-out and never past the deadline or `until`; false when it is not ready.
    bool waitForSocket(int fd, short events, std::optional<SteadyTime> until = std::nullopt) const;
    void compactBuffer();
    std::string openFolder(const MailAccount& account, bool readWrite);
    // What a folder's EXAMINE and search found.
    struct FolderFound {
        std::string validity;
        std::vector<std::int64_t> uids;
        // `uids` holds only the matching messages new since the checkpoint.
        bool sinceCheckpoint = false;
        // The checkpoint to record once every candidate is fetched.
        std::optional<FolderCheckpoint> checkpoint;
        // The folder changed since its checkpoint and its search was held
        // back: it is to be examined and searched again.
        bool searchAgain = false;
    };
    // Sends ENABLE CONDSTORE once per connection when the greeting offers ENABLE.
    void sendEnable();
    // Reads the answer of the ENABLE sent, if it is still to come.
    void settleEnable();
    // The checkpoint of a folder as its EXAMINE found it; none without
    // UIDNEXT, EXISTS and HIGHESTMODSEQ (or with CONDSTORE not enabled).
    std::optional<FolderCheckpoint> checkpointOf(const FolderSearch& sent, const std::string& validity,
                                                 const FolderState& state) const;
    // Whether the folder holds just the messages it held at the checkpoint,
    // as far as the search can tell.
    static bool unchangedSince(const FolderSearch& sent, const std::optional<FolderCheckpoint>& now);
    // The search of the open folder whose search was held back: nothing when
    // it is unchanged, the messages since the checkpoint when only those
    // came, else the whole search.
    void searchHeldBack(const FolderSearch& sent, FolderFound& found,
                        std::optional<FolderCheckpoint> current);
    // Reads the answers to a folder's EXAMINE and search; a refusal fails.
    FolderFound readFolderSearch(const FolderSearch& sent);
    // Reads both answers whatever the first was; none when either was refused
    // or named no UID validity (the connection stays in step for what follows).
    std::optional<FolderFound> readFolderSearchIfAnswered(const FolderSearch& sent);
    // The messages of a folder's search that are not stored yet, fetched.
    // `reopen`: the folder is not the one open now; it is examined again
    // (right before its fetches) and must show the same UID validity.
    MailSyncResult importFound(const MailAccount& account, const KnownMessageIDs& known,
                               const FolderFound& found, bool reopen = false);
    // A sync whose Sent mailbox is known: both folders' EXAMINE and search go
    // out right behind LOGIN.
    FolderSyncs syncWithKnownSent(const MailAccount& account, const std::string& password,
                                  const KnownMessageIDs& known, const std::string& sentMailbox);
    // The import fetches of the messages with these UIDs, in this order.
    // `beforeReading` runs once the first fetches went out, before any answer is read.
    void fetchForImport(const std::vector<std::int64_t>& order, Parsers& parsers, std::int64_t total,
                        const std::function<void()>& beforeReading = nullptr);

    mutable std::mutex lock_;
    int socketFD_ = -1;
    bool cancelled_ = false;
    std::unique_ptr<TLS> tls_;
    std::string buffer_;
    std::size_t consumed_ = 0;
    std::int64_t tagNumber_ = 0;
    std::int64_t literalLimit_ = kSyncLiteralLimit;
    // The greeting offered ENABLE; the tag of an ENABLE CONDSTORE whose answer
    // is still to be read; whether CONDSTORE was enabled on this connection.
    bool offersEnable_ = false;
    bool enableSent_ = false;
    std::string enableTag_;
    bool condstore_ = false;
    SteadyTime deadline_{};
    // The end time of the TLS read in progress, besides the deadline.
    std::optional<SteadyTime> readUntil_;
    std::string host_;
    std::optional<std::string> certificate_;
    Progress progress_;
    Limits limits_;
    const Clock* clock_ = &Clock::system();
    BlockingSleeper* sleeper_ = &BlockingSleeper::system();
};

} // namespace brevant
