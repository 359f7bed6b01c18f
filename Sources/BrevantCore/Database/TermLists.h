#pragma once

// Lists of the full-text index kept in memory between searches: for one
// phrase of a search ("budget", a prefix "meet"*, a sender word limited to
// the sender column), the index rows that hold it and what each of those rows
// adds to its relevance score. A search's matches are then set operations on
// the lists, its count a population count, and its best rows a walk of the
// lists from their largest additions down.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace brevant {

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

// The lists of one data version of the file, least recently used ones
// dropped past a memory bound.
class TermListCache {
public:
    static constexpr std::size_t kDefaultMemory = std::size_t(64) << 20;

    std::shared_ptr<const TermList> find(const std::string& phrase);
    // Keeps the list unless it alone is larger than the bound.
    void insert(const std::string& phrase, std::shared_ptr<const TermList> list);
    void clear();
    void setMemoryLimit(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

private:
    struct Entry {
        std::shared_ptr<const TermList> list;
        std::uint64_t used = 0;
    };
    void evict();

    std::unordered_map<std::string, Entry> entries_;
    std::size_t bytes_ = 0;
    std::size_t limit_ = kDefaultMemory;
    std::uint64_t tick_ = 0;
};

// The lists of one connection and what they need of the file, for one data
// version of it.
struct SearchLists {
    TermListCache cache;
    // Worked out for the current data version.
    bool ready = false;
    // False when the index's rows cannot be listed.
    bool usable = false;
    // One more than the largest index rowid.
    std::uint32_t rowLimit = 0;
    // The stored messages that are hidden.
    RowSet hidden;
    std::size_t scoreEveryMatchUpTo = 2048;

    void drop() {
        cache.clear();
        ready = false;
        usable = false;
        hidden = RowSet();
    }
};

} // namespace brevant
