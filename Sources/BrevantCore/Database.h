#pragma once

// The knowledge base of one workspace folder: every imported message in
// "knowledge.sqlite" with its full-text index and the lists that hide mail,
// the workspace file "workspace.json", backups, and the ranked search.

#include "MailSearch.h"
#include "Models/MailMessage.h"
#include "Models/WorkspaceState.h"
#include "Platform/Date.h"
#include "Platform/UUID.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace brevant {

struct IndexTotals;
struct SearchLists;
class TermList;

class MailDatabase final {
public:
    // An id prefix for removeMessages(Prefix): it names a whole account or
    // folder ("<ACCOUNT-UUID>/Archive/") and is compared case-sensitively.
    struct Prefix {
        std::string text;
    };

    // Opens (creating when needed) and migrates the knowledge base in
    // `directory`. The folder is made owner-only (0700) and must belong to the
    // user; the database file is 0600. `clock` gives "now" to the day window of
    // the search and must outlive the database.
    explicit MailDatabase(std::filesystem::path directory, const Clock& clock = Clock::system());
    ~MailDatabase();
    MailDatabase(const MailDatabase&) = delete;
    MailDatabase& operator=(const MailDatabase&) = delete;

    // ---- Messages ----

    // Inserts or replaces each message and its index row, in one transaction
    // (none for no messages).
    void upsert(const std::vector<MailMessage>& messages);
    // True when a message with this id is stored (hidden ones count).
    bool contains(std::string_view id);
    // Every visible message, newest first (equal dates in the order they were first stored).
    std::vector<MailMessage> allMessages();
    // The newest visible messages, at most `limit`, in the order of
    // allMessages(), and how many messages are visible in all (one snapshot).
    struct NewestMessages {
        std::vector<MailMessage> messages;
        std::int64_t visibleCount = 0;
    };
    NewestMessages newestMessages(std::int64_t limit);
    // The stored message with this id, hidden or not.
    std::optional<MailMessage> message(std::string_view id);
    // The ids stored for the account, hidden ones included.
    std::set<std::string> indexedMessageIDs(const UUID& account);
    // The stored ids that begin with the prefix (exactly, case-sensitively),
    // hidden ones included; read from the id index alone.
    std::set<std::string> indexedMessageIDs(const Prefix& prefix);
    // Which of these ids are stored (hidden ones count); costs the ids asked about.
    std::set<std::string> storedAmong(const std::vector<std::string>& ids);
    // The visible messages among these ids, in the order of allMessages().
    std::vector<MailMessage> visibleAmong(const std::vector<std::string>& ids);
    // The largest rowid of a stored message, 0 when there is none. A message
    // stored later gets a larger one unless this is the largest possible.
    std::int64_t lastMessageRow();
    // Hides the account's stored messages that are not in `matchingIDs`;
    // absent shows them all. True when that changed which messages are
    // hidden; nothing is written when it did not. Without `matchingIDs` it
    // costs the hidden messages, not the account's.
    bool setVisibleMessages(const UUID& account, const std::optional<std::set<std::string>>& matchingIDs);
    // The account's hidden messages.
    std::set<std::string> hiddenMessageIDs(const UUID& account);
    // Grows with every change of what is stored: each write transaction
    // through this connection, and each commit another connection made.
    // Equal versions of one database mean nothing changed in between.
    std::uint64_t version();
    // Marks (or unmarks) a sender address and single messages as spam.
    void setSpam(const std::optional<std::string>& sender, const std::vector<std::string>& messageIDs,
                 bool spam);
    // The spam sender addresses, ascending.
    std::vector<std::string> spamSenders();
    // The stored messages on the spam list, newest first.
    std::vector<MailMessage> spamMessages();
    // Deletes these messages everywhere.
    void removeMessages(const std::vector<std::string>& ids);
    void removeMessages(std::initializer_list<std::string> ids) {
        removeMessages(std::vector<std::string>(ids));
    }
    // Deletes every message whose id begins with the prefix (exactly, case-sensitively).
    void removeMessages(const Prefix& prefix);
    // Deletes the account's messages, index rows and exclusions.
    void removeAccount(const UUID& account);

    // The visibility condition as SQL text for a table alias ("" or "m").
    static std::string visible(std::string_view alias);

    // ---- Workspace file and backups ----

    // The stored state, or the default state when there is no file.
    WorkspaceState loadState();
    // Replaces "workspace.json" atomically (0600).
    void saveState(const WorkspaceState& state);
    // Makes each missing backup of this label: "knowledge-before-<label>.sqlite"
    // and "workspace-before-<label>.json".
    void backup(std::string_view label);

    // ---- Ranked search ----

    MailSearchResult searchIndex(std::string_view question, std::int64_t limit,
                                 const std::optional<SearchPlan>& plan = std::nullopt);
    // The search for a chat question; for a question that refers back to
    // earlier answers the earlier sources come first.
    MailSearchResult chatEvidence(std::string_view question, const std::set<std::string>& previousSourceIDs,
                                  std::int64_t limit, const std::optional<SearchPlan>& plan = std::nullopt);
    // The messages of searchIndex without a plan.
    std::vector<MailMessage> search(std::string_view question, std::int64_t limit);
    // How the search uses the index's lists it keeps between questions: the
    // memory they may take, and up to how many matches a search scores every
    // match instead of walking the lists from their best rows down.
    struct SearchTuning {
        std::size_t memory = std::size_t(64) << 20;
        std::size_t scoreEveryMatchUpTo = 2048;
    };
    void tuneSearch(const SearchTuning& tuning);
    // The memory the kept lists take now, in bytes.
    std::size_t searchMemory() const;

private:
    class Statement;
    enum class IndexRows { existing, fresh };

    sqlite3* handle = nullptr;
    std::filesystem::path directory;
    const Clock& clock;
    // What version() counts: write transactions begun here, and the last
    // data version seen (it changes with other connections' commits).
    std::uint64_t changes = 0;
    std::int64_t seenDataVersion = -1;
    // True when every index row has the rowid of its message's row, so index
    // rows are found and replaced by rowid instead of a scan of the index.
    bool indexLinked = false;

    // What visibility hides, kept between searches: the number of visible
    // messages and the sorted rowids of the stored messages that are hidden.
    // Valid while the file's data version is unchanged and no write went
    // through this connection (each write transaction drops it).
    struct Hidden {
        std::int64_t dataVersion = 0;
        std::int64_t visibleCount = 0;
        std::vector<std::int64_t> rows;
        // The number of stored messages (visible or not).
        std::int64_t stored = 0;
        // After a write through this connection: every hidden row is to be
        // found again from the lists (`stale`), or only the rows written are
        // to be looked at (`unchecked`, ascending).
        bool stale = false;
        std::vector<std::int64_t> unchecked;
        // Changes whenever `rows` does.
        std::uint64_t stamp = 0;
    };
    std::optional<Hidden> hidden;
    std::uint64_t hiddenStamps = 0;

    // What a write transaction through this connection changes, noted by an
    // SQLite update hook and by the writes themselves; once it commits, what
    // is kept between searches is brought up to date with it instead of being
    // dropped. See Database/Journal.cpp.
    struct Journal;
    std::unique_ptr<Journal> journal;
    // The number of write transactions committed through this connection.
    std::uint64_t writes = 0;
    // Installs the update hook that fills the journal and forgets the row
    // lengths of the index rows written.
    void watchChanges();
    void noteChange(int operation, const char* database, const char* table, std::int64_t rowid);
    // A write transaction begins: the journal starts empty.
    void startWrite();
    // A write transaction rolled back: what is kept is dropped.
    void abandonWrite();
    // Brings what is kept up to date after a committed write (Journal.cpp).
    void keepAfterWrite();
    // Forgets everything kept between searches (row lengths excepted).
    void dropKept();
    // Notes the date a write gave the message row `rowid`, and whether a row
    // was stored at that rowid before.
    void noteWritten(std::int64_t rowid, double date, bool existed);
    // Looks at the rows a write left unchecked, or every hidden row again.
    void checkHidden(Hidden& kept);
    // The rowids of the stored messages that are hidden, ascending, from the
    // exclusion and spam lists.
    std::vector<std::int64_t> listHiddenRows();

    // The number of tokens of each index row (by rowid; -1 unknown), filled
    // as the ranking function meets rows. A row written through this
    // connection is forgotten as its size is written; everything is forgotten
    // when another connection changed the file. The ranking function is
    // registered with the connection when FTS5 allows.
    struct RowLengths {
        std::vector<std::int32_t> tokens;
        std::optional<std::int64_t> dataVersion;
        // Every row's length was read at once for this data version (the rows
        // written since are unknown again), or that read failed.
        bool wholeRead = false;
        bool wholeRefused = false;
    };
    RowLengths rowLengths;
    // Reads every index row's number of tokens from the index's size table in
    // one pass; false when an entry is not what FTS5 writes (the lengths are
    // then met row by row).
    bool readAllRowLengths();
    // Fills the unknown (-1) lengths of these rows, in place: from one pass
    // over the size table when many are unknown, otherwise row by row. False
    // when one cannot be read.
    bool fillRowLengths(const std::vector<std::uint32_t>& rows, std::vector<std::int32_t>& lengths,
                        std::int64_t indexRows);
    bool rankFunction = false;

public:
    // What a phrase's list is made from, collected row by row while the
    // phrase alone is searched (the order of the rows met).
    struct PhraseRows {
        std::vector<std::int32_t>* lengths = nullptr;
        // A row whose length is not kept is noted as -1, to be filled after
        // the walk, instead of being looked up on its own.
        bool deferLengths = false;
        bool totalsKnown = false;
        std::int64_t rows = 0;
        std::int64_t tokens = 0;
        std::vector<std::int32_t> rowTokens;
        std::vector<double> frequency;
        void start() {
            totalsKnown = false;
            rowTokens.clear();
        }
        // What the phrase adds to the rank of the `row`-th row met, given the
        // phrase's weighted count there and its number of matching rows.
        double addition(double frequency, std::size_t row, std::int64_t hits) const;
    };

    // The lengths being filled by one pass over the index's size table, and
    // whether an entry was not what FTS5 writes.
    struct LengthsBeingRead {
        std::vector<std::int32_t>* into = nullptr;
        bool refused = false;
    };

private:
    LengthsBeingRead lengthsBeingRead;
    bool rowLengthFunction = false;
    PhraseRows phraseRows;
    bool phraseFunction = false;
    void registerRankFunction();

    // Newest-first searches (Database/RowDates.cpp): the messages' dates by
    // rowid, the rowids newest first, and which rows' payloads name a sender
    // address, kept between searches for one data version of the file and
    // dropped with `hidden`.
    struct DateCache;
    std::unique_ptr<DateCache> dateCache;
    // The kept dates of the current snapshot, made empty when needed. Call inside a snapshot.
    DateCache& datesNow();
    // While set, the payloads that readRows reads teach the kept dates their senders.
    bool learningFromReads = false;
    // The dates of these rows, in their order; false when a row has no message
    // or a date that is not a plain number.
    bool datesOf(const std::vector<std::int64_t>& rows, std::vector<double>& dates);
    // The visible rows newest first (date descending, then rowid), at most
    // `limit`. Absent when the dates cannot be kept (a date that is not a plain
    // number, rowids far sparser than the rows).
    std::optional<std::vector<std::int64_t>> newestVisible(std::int64_t limit);
    // Reads every message's date into the cache (or refuses it).
    void readAllDates(DateCache& cache);

    // Statement functions.
    [[noreturn]] void fail() const;
    void execute(const char* sql);
    Statement statement(std::string_view sql);
    std::vector<MailMessage> read(std::string_view sql, const std::vector<std::string>& values);
    std::vector<std::string> strings(std::string_view sql);
    std::int64_t count(std::string_view sql, const std::vector<std::string>& values);
    // Runs a query whose column 0 is a messages rowid, then reads those
    // messages' payloads in the same order (keeps large payloads out of sorting).
    std::vector<MailMessage> readByRowID(std::string_view sql, const std::vector<std::string>& values);
    // The full-text part of a search: every sender word must occur in the
    // sender column, and all terms or any one of them must occur. Sender words
    // and terms are the search's own (a term may end in "*", a prefix).
    struct Match {
        std::vector<std::string> sender;
        std::vector<std::string> terms;
        bool anyTerm = false;
        bool empty() const { return sender.empty() && terms.empty(); }
        // The FTS5 expression: the sender part first, then the terms.
        std::string expression() const;
    };
    // The index's phrase lists read by earlier searches, for the current data
    // version of the file (emptied with `hidden`); absent until a search
    // needs them. See Database/TermLists.h.
    std::unique_ptr<SearchLists> lists;
    // The lists, ready for the current snapshot; null when the index's rows
    // cannot be listed (not linked, or rowids far sparser than the rows).
    SearchLists* readyLists();
    // The matches of `match` from the lists, with the phrases' lists in the
    // order of its expression; absent when a list cannot be made.
    struct ListedMatch;
    // With `keptOnly`, only from lists already kept: absent when one is not.
    std::optional<ListedMatch> listedMatch(const Match& match, bool keptOnly = false);
    // The kept list of a phrase, brought up to date with the writes through
    // this connection since it was made; null when none is kept or it cannot
    // be brought up to date.
    std::shared_ptr<const TermList> keptList(SearchLists& ready, const std::string& phrase);
    // A phrase's list from one walk over it, kept; null when the index's rows
    // cannot be listed.
    std::shared_ptr<const TermList> walkList(SearchLists& ready, const std::string& phrase);
    // The index's row count and token total now, read once per write.
    std::optional<IndexTotals> currentTotals(SearchLists& ready);

    // The visible messages' rows whose index row matches, in ascending
    // rowid order. Only for linked index rows; call inside a snapshot.
    std::vector<std::int64_t> visibleMatches(const Match& match);
    // The match count and the best rows of one search, in rank order.
    struct Ranked {
        std::int64_t count = 0;
        std::vector<std::int64_t> rows;
    };
    std::optional<Ranked> rankFromIndex(const Match& match, std::int64_t limit);
    // The count and newest rows of a search for a sender address (and the
    // terms in `match`), with candidates from the index. Only for linked index rows.
    std::optional<Ranked> senderFromIndex(const Match& match, const std::string& address, std::int64_t limit);
    // The count and newest rows of the visible matches of `match` (a sender
    // given by words, and the terms). Only for linked index rows.
    std::optional<Ranked> newestMatches(const Match& match, std::int64_t limit);
    std::optional<Ranked> rankInOnePass(const std::string& rowSource, const std::string& where,
                                        const std::vector<std::string>& values, bool byRank,
                                        std::int64_t limit);
    // The payloads of these messages rows, in this order (rows that are gone are skipped).
    std::vector<MailMessage> readRows(const std::vector<std::int64_t>& rows);
    std::vector<MailMessage> readRowsInParallel(const std::vector<std::int64_t>& rows, unsigned decoders);
    template <class Body> void transaction(Body&& body);
    // Runs `body` inside one read transaction (a consistent snapshot), unless
    // a transaction is already open.
    template <class Body> decltype(auto) snapshot(Body&& body);

    void migrate();
    void linkIndexRows();
    void segmentIndexRows();
    void writeMessages(const std::vector<MailMessage>& messages, IndexRows rows);
    bool dropIndexRow(Statement& atRow, Statement& byID, std::string_view id,
                      std::optional<std::int64_t> row);
    // The visibility condition as run: visible(alias) with the spam-sender
    // test left out when no sender is marked, and otherwise done once, with
    // the ids it hides bound as `values` (they come first in a statement).
    struct Visibility {
        std::string sql;
        std::vector<std::string> values;
    };
    Visibility visibleCondition(std::string_view alias);
    // The hidden rows and visible count of the current snapshot (from the
    // kept copy when nothing changed). Call inside a snapshot.
    const Hidden& hiddenRows();
    // The count and best rows of a search ranked by relevance, read from the
    // full-text index alone (no message row is read). Only for linked index
    // rows and a search whose only conditions are visibility and `match`.
    // searchIndex with the question read, the visibility condition for the
    // alias "m" and the count of visible messages already worked out.
    MailSearchResult rankedSearch(const MailSearchQuery& query, const Visibility& visibility,
                                  std::int64_t indexedCount, std::int64_t limit,
                                  const std::optional<SearchPlan>& plan);
};

} // namespace brevant
