// Phrase lists kept beside the full-text index, and the best rows of a search
// from them.

#include "Database/TermLists.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <queue>

namespace brevant {

std::size_t RowSet::count() const {
    std::size_t n = 0;
    for (auto word : words_)
        n += static_cast<std::size_t>(__builtin_popcountll(word));
    return n;
}

std::vector<std::int64_t> RowSet::rows() const {
    std::vector<std::int64_t> out;
    out.reserve(count());
    for (std::size_t w = 0; w < words_.size(); ++w)
        for (std::uint64_t word = words_[w]; word != 0; word &= word - 1)
            out.push_back(
                static_cast<std::int64_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word))));
    return out;
}

TermList::TermList(const std::vector<std::uint32_t>& rows, std::vector<double> contributions,
                   std::uint32_t rowLimit)
    : bits_(rows.empty() ? 0 : rowLimit), contributions_(std::move(contributions)) {
    for (auto row : rows)
        bits_.insert(row);
    const auto& words = bits_.words();
    before_.resize(words.size());
    std::uint32_t total = 0;
    for (std::size_t w = 0; w < words.size(); ++w) {
        before_[w] = total;
        total += static_cast<std::uint32_t>(__builtin_popcountll(words[w]));
    }
    // Rows come ascending, so a stable sort by addition leaves equal ones ascending.
    std::vector<std::pair<double, std::uint32_t>> order;
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        order.emplace_back(contributions_[i], rows[i]);
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    byImpact_.reserve(order.size());
    for (const auto& entry : order)
        byImpact_.push_back(entry.second);
}

std::size_t TermList::bytes() const {
    return sizeof(TermList) + bits_.words().size() * sizeof(std::uint64_t) +
           before_.size() * sizeof(std::uint32_t) + contributions_.size() * sizeof(double) +
           byImpact_.size() * sizeof(std::uint32_t);
}

double rankOf(const std::vector<const TermList*>& phrases, std::uint32_t row) {
    double score = 0.0;
    for (const auto* phrase : phrases)
        score += phrase->contribution(row);
    return -1.0 * score;
}

namespace {

// Keeps the rows ranked no worse than the limit-th best rank among them.
void keepBest(std::vector<RankedRow>& rows, std::size_t limit) {
    if (rows.size() <= limit) return;
    std::vector<double> ranks;
    ranks.reserve(rows.size());
    for (const auto& row : rows)
        ranks.push_back(row.rank);
    std::nth_element(ranks.begin(), ranks.begin() + static_cast<std::ptrdiff_t>(limit - 1), ranks.end());
    double worst = ranks[limit - 1];
    std::erase_if(rows, [worst](const RankedRow& row) { return row.rank > worst; });
}

std::vector<RankedRow> scoreEveryMatch(const std::vector<const TermList*>& phrases, const RowSet& matches,
                                       std::size_t matchCount, std::size_t limit) {
    std::vector<RankedRow> rows;
    rows.reserve(matchCount);
    const auto& words = matches.words();
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::uint64_t word = words[w]; word != 0; word &= word - 1) {
            auto row = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
            rows.push_back({rankOf(phrases, row), row});
        }
    }
    keepBest(rows, limit);
    return rows;
}

// Scores the matching rows that hold at least one phrase whose additions
// could reach `score` (the limit-th best score found so far): a row holding
// only the other phrases scores at most the sum of their largest additions,
// and when that sum is below `score` it cannot make the cut.
std::vector<RankedRow> scoreRowsThatCanReach(const std::vector<const TermList*>& phrases,
                                             const RowSet& matches, std::size_t matchCount, std::size_t limit,
                                             double score) {
    std::vector<std::size_t> byLargest(phrases.size());
    std::iota(byLargest.begin(), byLargest.end(), std::size_t(0));
    auto largest = [&](std::size_t i) {
        return phrases[i]->empty() ? 0.0 : phrases[i]->contribution(phrases[i]->byImpact().front());
    };
    std::sort(byLargest.begin(), byLargest.end(),
              [&](std::size_t a, std::size_t b) { return largest(a) < largest(b); });
    // The phrases left out, from the smallest largest addition up, while
    // their sum (in phrase order, as a score is summed) stays below `score`.
    std::vector<bool> leftOut(phrases.size(), false);
    for (auto i : byLargest) {
        leftOut[i] = true;
        double bound = 0.0;
        for (std::size_t j = 0; j < phrases.size(); ++j)
            bound += leftOut[j] ? largest(j) : 0.0;
        if (!(bound < score - std::abs(score) * 1e-9)) {
            leftOut[i] = false;
            break;
        }
    }
    // A phrase searched twice is left out only when every copy is.
    std::vector<const TermList*> scanned;
    for (std::size_t i = 0; i < phrases.size(); ++i)
        if (!leftOut[i] && std::find(scanned.begin(), scanned.end(), phrases[i]) == scanned.end() &&
            !phrases[i]->empty())
            scanned.push_back(phrases[i]);
    if (scanned.empty()) return scoreEveryMatch(phrases, matches, matchCount, limit);

    std::vector<RankedRow> rows;
    const auto& words = matches.words();
    for (std::size_t w = 0; w < words.size(); ++w) {
        std::uint64_t any = 0;
        for (const auto* phrase : scanned)
            any |= phrase->word(w);
        for (std::uint64_t word = words[w] & any; word != 0; word &= word - 1) {
            auto row = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
            double rank = rankOf(phrases, row);
            if (-1.0 * rank >= score) rows.push_back({rank, row});
        }
    }
    keepBest(rows, limit);
    return rows;
}

// The ranks met so far, keeping every row ranked no worse than the
// limit-th best at the time it is offered (the cut only improves, so no row
// of the final best is turned away).
class BestSoFar {
public:
    explicit BestSoFar(std::size_t limit) : limit_(limit) {}
    bool full() const { return best_.size() == limit_; }
    // The limit-th best score; only when full.
    double cut() const { return -1.0 * best_.top(); }
    void offer(double rank, std::uint32_t row) {
        if (best_.size() < limit_) {
            best_.push(rank);
        } else if (rank < best_.top()) {
            best_.pop();
            best_.push(rank);
        } else if (rank > best_.top()) {
            return;
        }
        met_.push_back({rank, row});
    }
    std::vector<RankedRow> rows() {
        keepBest(met_, limit_);
        return std::move(met_);
    }

private:
    std::size_t limit_;
    std::priority_queue<double> best_; // the worst kept rank on top
    std::vector<RankedRow> met_;
};

// The rows grouped by the set of lists they hold. A row holding the set S
// scores at most the sum of the largest additions of the lists in S, summed
// in phrase order (rounding is monotonic, so that sum bounds the row's
// computed score). The sets are taken from the largest such bound down; each
// set's rows are found with one pass over the bits and scored, until the next
// set's bound is strictly below the limit-th best score found: no row of that
// set or of any later one can make or tie the cut. A search of several phrases
// whose best rows hold most of them so touches few rows, where the walk down
// the lists meets most matches before its bound falls below the cut. Absent
// when the sets do not tell the rows apart (every list holds every match) or
// there are too many of them.
std::optional<std::vector<RankedRow>> bestRowsBySets(const std::vector<const TermList*>& phrases,
                                                     const RowSet& matches, std::size_t limit) {
    constexpr std::size_t kMostOptionalLists = 8;
    constexpr std::size_t kMostPasses = 64;
    const auto& words = matches.words();
    // The distinct lists; those holding every match are in every set.
    std::vector<const TermList*> optional, required;
    for (const auto* phrase : phrases) {
        if (phrase->empty() || std::find(optional.begin(), optional.end(), phrase) != optional.end() ||
            std::find(required.begin(), required.end(), phrase) != required.end())
            continue;
        bool holdsAll = true;
        for (std::size_t w = 0; w < words.size() && holdsAll; ++w)
            holdsAll = (words[w] & ~phrase->word(w)) == 0;
        (holdsAll ? required : optional).push_back(phrase);
    }
    if (optional.empty() || optional.size() > kMostOptionalLists) return std::nullopt;

    struct Set {
        std::uint32_t mask;
        double bound;
    };
    std::vector<Set> sets;
    // With no list in every set, the empty set holds no match.
    for (std::uint32_t mask = required.empty() ? 1 : 0; mask < (std::uint32_t(1) << optional.size());
         ++mask) {
        double bound = 0.0;
        for (const auto* phrase : phrases) {
            if (phrase->empty()) continue;
            auto at = std::find(optional.begin(), optional.end(), phrase);
            bool held = at == optional.end() || (mask >> (at - optional.begin()) & 1) != 0;
            if (held) bound += phrase->contribution(phrase->byImpact().front());
        }
        sets.push_back({mask, bound});
    }
    std::stable_sort(sets.begin(), sets.end(), [](const Set& a, const Set& b) { return a.bound > b.bound; });

    BestSoFar kept(limit);
    std::size_t passes = 0;
    for (const auto& set : sets) {
        if (kept.full()) {
            double cut = kept.cut();
            if (set.bound < cut - std::abs(cut) * 1e-9) break;
        }
        if (++passes > kMostPasses) return std::nullopt;
        for (std::size_t w = 0; w < words.size(); ++w) {
            std::uint64_t word = words[w];
            for (std::size_t i = 0; i < optional.size() && word != 0; ++i)
                word &= (set.mask >> i & 1) != 0 ? optional[i]->word(w) : ~optional[i]->word(w);
            for (; word != 0; word &= word - 1) {
                auto row =
                    static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
                kept.offer(rankOf(phrases, row), row);
            }
        }
    }
    return kept.rows();
}

} // namespace

// The walk takes, depth by depth, the next row of every list, scores each
// matching row the first time it is met, and keeps the limit best ranks. A
// row not met yet adds to its score no more than each list's next addition,
// and rounding is monotonic, so summing those next additions in the same
// order bounds its score; the walk stops once the limit-th best is strictly
// better than that bound, so every row that ties the cut has been met. When
// the walk goes on too long, the limit-th best score met so far rules out
// the rows that hold only phrases with small additions, and the rest are scored.
std::vector<RankedRow> bestRows(const std::vector<const TermList*>& phrases, const RowSet& matches,
                                std::size_t matchCount, std::size_t limit, std::size_t scoreEveryMatchUpTo) {
    if (matchCount == 0 || limit == 0 || phrases.empty()) return {};
    if (matchCount <= std::max(limit, scoreEveryMatchUpTo))
        return scoreEveryMatch(phrases, matches, matchCount, limit);
    if (phrases.size() > 1)
        if (auto rows = bestRowsBySets(phrases, matches, limit)) return std::move(*rows);

    std::size_t deepest = 0;
    std::vector<double> largest;
    for (const auto* phrase : phrases) {
        deepest = std::max(deepest, phrase->size());
        largest.push_back(phrase->empty() ? 0.0 : phrase->contribution(phrase->byImpact().front()));
    }
    RowSet seen(static_cast<std::uint32_t>(matches.words().size() * 64));
    std::size_t seenCount = 0;
    BestSoFar kept(limit);
    std::size_t work = 0;
    const std::size_t enough = matchCount;
    for (std::size_t depth = 0; depth < deepest; ++depth) {
        for (const auto* phrase : phrases) {
            if (depth >= phrase->size()) continue;
            ++work;
            auto row = phrase->byImpact()[depth];
            if (!matches.contains(row) || seen.contains(row)) continue;
            seen.insert(row);
            ++seenCount;
            if (kept.full()) {
                // The largest additions of the phrases the row holds bound its
                // score; below the limit-th best it cannot make the cut.
                double bound = 0.0;
                for (std::size_t i = 0; i < phrases.size(); ++i)
                    bound += phrases[i]->contains(row) ? largest[i] : 0.0;
                double cut = kept.cut();
                if (bound < cut - std::abs(cut) * 1e-9) continue;
            }
            kept.offer(rankOf(phrases, row), row);
        }
        if (seenCount == matchCount) break;
        if (kept.full()) {
            double bound = 0.0;
            for (const auto* phrase : phrases)
                bound +=
                    depth + 1 < phrase->size() ? phrase->contribution(phrase->byImpact()[depth + 1]) : 0.0;
            double boundRank = -1.0 * bound;
            // A margin on top of the exact bound, in case.
            if (-1.0 * kept.cut() < boundRank - std::abs(boundRank) * 1e-9) break;
        }
        if (work > enough) {
            if (!kept.full()) return scoreEveryMatch(phrases, matches, matchCount, limit);
            return scoreRowsThatCanReach(phrases, matches, matchCount, limit, kept.cut());
        }
    }
    return kept.rows();
}

std::size_t PhraseRowData::bytes() const {
    return sizeof(PhraseRowData) + rows.size() * sizeof(std::uint32_t) + frequency.size() * sizeof(double) +
           tokens.size() * sizeof(std::int32_t);
}

double phraseAddition(const IndexTotals& totals, std::int64_t hits, double frequency,
                      std::int32_t rowTokens) {
    double averageLength = static_cast<double>(totals.tokens) / static_cast<double>(totals.rows);
    double score = 0.0;
    score += bm25::phraseScore(bm25::inverseFrequency(totals.rows, hits), frequency,
                               static_cast<double>(rowTokens), averageLength);
    // The rank of the phrase alone, negated, as the ranking function gives it.
    return -1.0 * (-1.0 * score);
}

std::shared_ptr<const TermList> listOf(const PhraseRowData& made, const IndexTotals& totals,
                                       std::uint32_t rowLimit) {
    auto hits = static_cast<std::int64_t>(made.rows.size());
    std::vector<double> contributions(made.rows.size());
    for (std::size_t i = 0; i < contributions.size(); ++i)
        contributions[i] = phraseAddition(totals, hits, made.frequency[i], made.tokens[i]);
    return std::make_shared<const TermList>(made.rows, std::move(contributions), rowLimit);
}

const KeptList* TermListCache::find(const std::string& phrase) {
    auto it = entries_.find(phrase);
    if (it == entries_.end()) return nullptr;
    it->second.used = ++tick_;
    return &it->second.list;
}

void TermListCache::insert(const std::string& phrase, KeptList list) {
    if (!list.list || list.bytes() > limit_) {
        erase(phrase);
        return;
    }
    auto& entry = entries_[phrase];
    bytes_ -= entry.list.bytes();
    bytes_ += list.bytes();
    entry.list = std::move(list);
    entry.used = ++tick_;
    evict();
}

void TermListCache::erase(const std::string& phrase) {
    auto it = entries_.find(phrase);
    if (it == entries_.end()) return;
    bytes_ -= it->second.list.bytes();
    entries_.erase(it);
}

void TermListCache::clear() {
    entries_.clear();
    bytes_ = 0;
}

void TermListCache::setMemoryLimit(std::size_t bytes) {
    limit_ = bytes;
    evict();
}

void TermListCache::evict() {
    while (bytes_ > limit_ && !entries_.empty()) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        bytes_ -= oldest->second.list.bytes();
        entries_.erase(oldest);
    }
}

namespace {

// The index rows written that are remembered; a list older than the oldest
// of them is made again from a walk over its phrase.
constexpr std::size_t kMostWrittenRows = 4096;

} // namespace

void SearchLists::noteWrite(std::uint64_t next, const std::vector<std::int64_t>& rows, std::int64_t stored) {
    generation = next;
    totals.reset();
    for (auto row : rows) {
        // Rowids the lists cannot hold, or far sparser than the rows: the
        // lists are made again (or refused) on their next use.
        if (row < 0 || row >= (std::int64_t(1) << 31)) {
            drop();
            return;
        }
        if (ready && usable && row + 1 > static_cast<std::int64_t>(rowLimit)) {
            if (row + 1 > 4 * stored + 4096) {
                drop();
                return;
            }
            rowLimit = static_cast<std::uint32_t>(row + 1);
        }
        written.emplace_back(next, static_cast<std::uint32_t>(row));
    }
    if (written.size() > kMostWrittenRows) {
        // Whole generations are forgotten, oldest first.
        std::size_t cut = written.size() - kMostWrittenRows;
        std::uint64_t last = written[cut - 1].first;
        while (cut < written.size() && written[cut].first == last)
            ++cut;
        written.erase(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(cut));
        writtenAfter = last;
    }
}

std::optional<std::vector<std::uint32_t>> SearchLists::writtenSince(std::uint64_t since) const {
    if (since < writtenAfter) return std::nullopt;
    std::vector<std::uint32_t> rows;
    for (auto it = written.rbegin(); it != written.rend() && it->first > since; ++it)
        rows.push_back(it->second);
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

} // namespace brevant
