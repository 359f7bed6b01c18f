#pragma once

// Lists of the full-text index kept in memory between searches: for one
// phrase of a search ("budget", a prefix "meet"*, a sender word limited to
// the sender column), the index rows that hold it and what each of those rows
// adds to its relevance score. A search's matches are then set operations on
// the lists, its count a population count, and its best rows a walk of the
// lists from their largest additions down.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brevant {

// FTS5's bm25 pieces, in its order of operations, so that the same inputs
// give the very same double.
namespace bm25 {
constexpr double k1 = 1.2;
constexpr double b = 0.75;
inline double inverseFrequency(std::int64_t rows, std::int64_t hits) {
    double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (static_cast<double>(hits) + 0.5));
    return idf <= 0.0 ? 1e-6 : idf;
}
inline double phraseScore(double idf, double frequency, double rowTokens, double averageLength) {
    return idf * ((frequency * (k1 + 1.0)) / (frequency + k1 * (1 - b + b * rowTokens / averageLength)));
}
} // namespace bm25

// Rows 0 … size-1 as bits.
class RowSet {
public:
    RowSet() = default;
    explicit RowSet(std::uint32_t rowLimit) : words_((rowLimit + 63) / 64, 0) {}

    bool contains(std::uint32_t row) const {
        auto word = row / 64;
        return word < words_.size() && (words_[word] >> (row % 64) & 1) != 0;
    }
    void insert(std::uint32_t row) { words_[row / 64] |= std::uint64_t(1) << (row % 64); }
    std::size_t count() const;
    // Ascending.
    std::vector<std::int64_t> rows() const;
    std::vector<std::uint64_t>& words() { return words_; }
    const std::vector<std::uint64_t>& words() const { return words_; }

private:
    std::vector<std::uint64_t> words_;
};

// The rows of one phrase and their additions to the score, with a rank index
// over the bits so that both questions ("does row r hold the phrase, and what
// does it add") take constant time.
class TermList {
public:
    // `rows` ascending and below `rowLimit`, `contributions` in the same
    // order. An empty list holds no bits at all.
    TermList(const std::vector<std::uint32_t>& rows, std::vector<double> contributions,
             std::uint32_t rowLimit);

    std::size_t size() const { return contributions_.size(); }
    bool empty() const { return contributions_.empty(); }
    bool contains(std::uint32_t row) const { return bits_.contains(row); }
    // What the row adds to the score; +0.0 for a row without the phrase.
    double contribution(std::uint32_t row) const {
        if (!bits_.contains(row)) return 0.0;
        return contributions_[position(row)];
    }
    // The number of rows of the list below `row`.
    std::size_t position(std::uint32_t row) const {
        auto word = row / 64;
        if (word >= before_.size()) return contributions_.size();
        std::uint64_t below = bits_.words()[word] & ((std::uint64_t(1) << (row % 64)) - 1);
        return before_[word] + static_cast<std::size_t>(__builtin_popcountll(below));
    }
    const RowSet& rows() const { return bits_; }
    // Word `w` of the bits (0 past the end).
    std::uint64_t word(std::size_t w) const { return w < bits_.words().size() ? bits_.words()[w] : 0; }
    // The rows from the largest addition down (equal additions by ascending row).
    const std::vector<std::uint32_t>& byImpact() const { return byImpact_; }
    // The memory the list holds, in bytes.
    std::size_t bytes() const;

private:
    RowSet bits_;
    std::vector<std::uint32_t> before_;
    std::vector<double> contributions_;
    std::vector<std::uint32_t> byImpact_;
};

// A row that can be among the best of a search: its rank (the score negated,
// lower is better, as FTS5's bm25 gives it).
struct RankedRow {
    double rank;
    std::uint32_t row;
};

// The score of `row` for a search whose phrases, in the order of its
// expression, are `phrases`: their additions summed in that order from +0.0,
// then negated, exactly as the ranking function sums them.
double rankOf(const std::vector<const TermList*>& phrases, std::uint32_t row);

// Every row of `matches` (of which there are `matchCount`) ranked no worse
// than the limit-th best, ties at the cut included, in no particular order.
// Every matching row must be in at least one of the phrases' lists. Up to
// `scoreEveryMatchUpTo` matches, every match is scored; above, the lists are
// walked from their largest additions down until no unseen row can make the cut.
std::vector<RankedRow> bestRows(const std::vector<const TermList*>& phrases, const RowSet& matches,
                                std::size_t matchCount, std::size_t limit, std::size_t scoreEveryMatchUpTo);

// What a phrase's list is made from: the index rows holding the phrase
// (ascending), the phrase's column-weighted count in each and each row's
// number of tokens. With the index's totals these give every addition again,
// so a list can be brought up to date after a write without a walk over the
// phrase.
struct PhraseRowData {
    std::vector<std::uint32_t> rows;
    std::vector<double> frequency;
    std::vector<std::int32_t> tokens;
    std::size_t bytes() const;
};

// The number of index rows and their tokens, which every addition depends on.
struct IndexTotals {
    std::int64_t rows = 0;
    std::int64_t tokens = 0;
    bool operator==(const IndexTotals&) const = default;
};

// What one row holding the phrase adds to the score: the rank of the phrase
// searched alone, negated, as the ranking function computes it.
double phraseAddition(const IndexTotals& totals, std::int64_t hits, double frequency, std::int32_t rowTokens);

// A kept list: the list of the current state of the index, or of an earlier
// write generation when `generation` is older, together with what it is made
// from (absent when it cannot be made again; a write then drops it).
struct KeptList {
    std::shared_ptr<const TermList> list;
    std::shared_ptr<const PhraseRowData> made;
    std::uint64_t generation = 0;
    std::size_t bytes() const { return (list ? list->bytes() : 0) + (made ? made->bytes() : 0); }
};

// The list of `made`'s rows with their additions for these totals.
std::shared_ptr<const TermList> listOf(const PhraseRowData& made, const IndexTotals& totals,
                                       std::uint32_t rowLimit);

// The lists of one data version of the file, least recently used ones
// dropped past a memory bound.
class TermListCache {
public:
    static constexpr std::size_t kDefaultMemory = std::size_t(64) << 20;

    // The kept list of the phrase, or null.
    const KeptList* find(const std::string& phrase);
    // Keeps the list unless it alone is larger than the bound.
    void insert(const std::string& phrase, KeptList list);
    void insert(const std::string& phrase, std::shared_ptr<const TermList> list) {
        insert(phrase, KeptList{std::move(list), nullptr, 0});
    }
    void erase(const std::string& phrase);
    void clear();
    void setMemoryLimit(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        KeptList list;
        std::uint64_t used = 0;
    };
    void evict();

    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::size_t limit_ = kDefaultMemory;
    std::uint64_t tick_ = 0;
};

// The lists of one connection and what they need of the file, for one data
// version of it. Writes through the connection count as generations: a list
// made before one is brought up to date from the index rows written since.
struct SearchLists {
    TermListCache cache;
    // Worked out for the current data version.
    bool ready = false;
    // False when the index's rows cannot be listed.
    bool usable = false;
    // One more than the largest index rowid.
    std::uint32_t rowLimit = 0;
    // The stored messages that are hidden, as of the hidden rows' stamp.
    RowSet hidden;
    std::uint64_t hiddenStamp = 0;
    std::size_t scoreEveryMatchUpTo = 2048;

    // The current write generation, and the index rows written in each of
    // the generations after `writtenAfter` (in order).
    std::uint64_t generation = 0;
    std::uint64_t writtenAfter = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> written;
    // The index's totals of the current generation, once read.
    std::optional<IndexTotals> totals;

    void drop() {
        cache.clear();
        ready = false;
        usable = false;
        hidden = RowSet();
        written.clear();
        writtenAfter = generation;
        totals.reset();
    }
    // A write through this connection (generation `next`) changed these index
    // rows; `stored` messages are stored after it.
    void noteWrite(std::uint64_t next, const std::vector<std::int64_t>& rows, std::int64_t stored);
    // The rows written after generation `since`, ascending and distinct;
    // absent when they are no longer all known.
    std::optional<std::vector<std::uint32_t>> writtenSince(std::uint64_t since) const;
};

} // namespace brevant
