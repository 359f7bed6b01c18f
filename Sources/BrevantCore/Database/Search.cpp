// Ranked full-text search and the chat evidence.

#include "Database.h"

#include "Database/Statement.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

#include <algorithm>
#include <charconv>
#include <unordered_set>

namespace brevant {

namespace {

constexpr std::int64_t kMaxLimit = 200;
constexpr std::size_t kMaxSenderWords = 24;
constexpr std::size_t kShortestProbedTerm = 5;
constexpr std::size_t kShortestPrefix = 4;

std::int64_t clampLimit(std::int64_t limit) {
    return std::clamp<std::int64_t>(limit, 1, kMaxLimit);
}

std::string decimal(double value) {
    char buffer[400]; // room for any double in fixed notation
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    return std::string(buffer, result.ptr);
}

std::string ftsString(const std::string& term) {
    return MailSearchQuery::literalTerms({term}, "");
}

} // namespace

MailSearchResult MailDatabase::searchIndex(std::string_view question, std::int64_t limit,
                                           const std::optional<SearchPlan>& plan) {
    return snapshot([&]() -> MailSearchResult {
        MailSearchQuery query(question);

        // The criteria.
        std::optional<std::string> sender;
        std::vector<std::string> terms;
        bool planned = false;
        if (!query.recent && plan) {
            sender = plan->sender;
            terms = plan->terms;
            planned = true;
        } else {
            sender = query.sender;
            terms = query.terms;
        }

        auto visibility = visibleCondition("m");
        MailSearchSummary summary;
        summary.indexedCount =
            count("SELECT COUNT(*) FROM messages m WHERE " + visibility.sql, visibility.values);
        std::int64_t clamped = clampLimit(limit);

        std::vector<std::string> conditions{visibility.sql};
        std::vector<std::string> values = visibility.values;
        std::vector<std::string> matchParts;
        summary.kind = sender ? MailSearchSummary::Kind::sender : MailSearchSummary::Kind::allTerms;

        if (sender) {
            if (MailSearchQuery::isAddress(*sender)) {
                std::string address = text::lowercased(*sender);
                // Only messages whose index row holds the address's words in
                // its sender column can match, so only their payloads are read.
                conditions.push_back("m.id IN (SELECT id FROM search WHERE search MATCH ?)");
                values.push_back("sender:" + ftsString(address));
                conditions.push_back("LOWER(json_extract(m.payload,'$.sender')) = ?");
                values.push_back(address);
            } else {
                auto words = MailSearchQuery::words(*sender);
                if (words.size() > kMaxSenderWords) words.resize(kMaxSenderWords);
                if (!words.empty())
                    matchParts.push_back("sender:(" + MailSearchQuery::literalTerms(words, " AND ") + ")");
                else
                    conditions.push_back("0");
            }
        }

        if (query.recent) {
            summary.kind = MailSearchSummary::Kind::recent;
        } else if (!terms.empty()) {
            bool several = terms.size() > 1;
            std::string_view op = " AND ";
            if (!sender) {
                op = several ? " OR " : " AND ";
                summary.kind =
                    several ? MailSearchSummary::Kind::anyTerms : MailSearchSummary::Kind::allTerms;
            } else if (planned && several) {
                op = " OR ";
                summary.kind = MailSearchSummary::Kind::anyTerms;
            } else {
                summary.kind = MailSearchSummary::Kind::sender;
            }

            // A long term without any hit falls back to its longest prefix
            // (down to 4 characters) that has one.
            const std::string probe = "SELECT COUNT(*) FROM search WHERE search MATCH ?";
            for (const auto& term : terms) {
                std::size_t length = text::characterCount(term);
                std::string resolved = term;
                if (length >= kShortestProbedTerm && count(probe, {ftsString(term)}) == 0) {
                    for (std::size_t k = length - 1; k >= kShortestPrefix; --k) {
                        std::string prefix = text::prefixCharacters(term, k) + "*";
                        if (count(probe, {ftsString(prefix)}) > 0) {
                            resolved = prefix;
                            break;
                        }
                    }
                }
                summary.terms.push_back(resolved);
            }
            matchParts.push_back("(" + MailSearchQuery::literalTerms(summary.terms, op) + ")");
        }

        std::string rowSource = "messages m";
        if (!matchParts.empty()) {
            conditions.push_back("search MATCH ?");
            values.push_back(text::join(matchParts, " AND "));
            // Linked index rows share their message's rowid, the cheaper join.
            rowSource = indexLinked ? "search JOIN messages m ON m.rowid=search.rowid"
                                    : "search JOIN messages m ON m.id=search.id";
        }

        std::string where = text::join(conditions, " AND ");
        // With no condition beyond visibility the match count is the index count.
        std::int64_t matchCount =
            conditions.size() == 1 && matchParts.empty()
                ? summary.indexedCount
                : count("SELECT COUNT(*) FROM " + rowSource + " WHERE " + where, values);
        summary.matchCount = matchCount;

        if (planned && plan->days) {
            double cutoff = clock.now().unix() - static_cast<double>(*plan->days) * 86400.0;
            auto windowValues = values;
            windowValues.push_back(decimal(cutoff));
            std::string windowWhere = where + " AND m.date >= ?";
            std::int64_t windowCount =
                count("SELECT COUNT(*) FROM " + rowSource + " WHERE " + windowWhere, windowValues);
            if (windowCount >= 1) {
                where = std::move(windowWhere);
                values = std::move(windowValues);
                summary.matchCount = windowCount;
                summary.sinceDays = plan->days;
            }
        }

        if (planned && plan->sender && matchCount == 0)
            return searchIndex(question, clamped, SearchPlan{plan->terms, plan->days, std::nullopt});

        std::string order = !matchParts.empty() && (!sender || planned)
                                ? "bm25(search,0,4,5,1,3), m.date DESC"
                                : "m.date DESC";
        auto messages = readByRowID("SELECT m.rowid FROM " + rowSource + " WHERE " + where + " ORDER BY " +
                                        order + " LIMIT " + std::to_string(clamped),
                                    values);

        summary.sender = sender;
        for (const auto& message : messages)
            summary.matchingMessageIDs.push_back(message.id);
        return MailSearchResult{std::move(messages), std::move(summary)};
    });
}

MailSearchResult MailDatabase::chatEvidence(std::string_view question,
                                            const std::set<std::string>& previousSourceIDs,
                                            std::int64_t limit, const std::optional<SearchPlan>& plan) {
    return snapshot([&]() -> MailSearchResult {
        auto result = searchIndex(question, limit, plan);
        MailSearchQuery query(question);
        if (query.sender || !query.followUp || previousSourceIDs.empty()) return result;

        // The earlier sources that are still visible, newest first.
        Json ids = Json::array();
        for (const auto& id : previousSourceIDs)
            ids.push_back(id);
        auto visibility = visibleCondition("");
        auto values = visibility.values;
        values.push_back(ids.dump(-1, ' ', false, Json::error_handler_t::replace));
        auto earlier = readByRowID("SELECT rowid FROM messages WHERE " + visibility.sql +
                                       " AND id IN (SELECT value FROM json_each(?)) ORDER BY date DESC",
                                   values);

        std::vector<MailMessage> merged;
        std::unordered_set<std::string> seen;
        auto keep = static_cast<std::size_t>(clampLimit(limit));
        for (auto* list : {&earlier, &result.messages}) {
            for (auto& message : *list) {
                if (merged.size() == keep) break;
                if (seen.insert(message.id).second) merged.push_back(std::move(message));
            }
        }
        result.messages = std::move(merged);
        return result;
    });
}

std::vector<MailMessage> MailDatabase::search(std::string_view question, std::int64_t limit) {
    return searchIndex(question, limit, std::nullopt).messages;
}

} // namespace brevant
