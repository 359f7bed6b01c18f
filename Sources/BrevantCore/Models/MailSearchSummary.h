#pragma once

// How the local search for a chat question ran, kept with the answer.

#include "Models/Person.h"
#include "Platform/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

struct MailSearchSummary {
    enum class Kind {
        sender,   // the search required a sender
        allTerms, // every word required
        anyTerms, // any word suffices, ranked
        recent,   // no targeted search, the newest mail
    };

    Kind kind = Kind::recent;
    // The sender the search required, as it was given.
    std::optional<std::string> sender;
    // The words as searched; a word replaced by a prefix ends in "*"; empty for recent.
    std::vector<std::string> terms;
    // Visible messages in the whole knowledge base.
    std::int64_t indexedCount = 0;
    // Visible messages that matched.
    std::int64_t matchCount = 0;
    // Ids of the messages the search returned, in order.
    std::vector<std::string> matchingMessageIDs;
    // The day window the search kept, when it kept one.
    std::optional<std::int64_t> sinceDays;

    // The one-line label shown with the answer. Defined in MailSearchSummary.cpp.
    std::string displayText() const;
    // The instructions for the AI that writes the answer from `sources`.
    // Defined in MailSearchSummary.cpp.
    std::string instructions(const std::vector<Source>& sources) const;

    Json toJson() const;
    static MailSearchSummary fromJson(const JsonObject& object);

    friend bool operator==(const MailSearchSummary&, const MailSearchSummary&) = default;
};

BREVANT_ENUM_CASES(MailSearchSummary::Kind, {MailSearchSummary::Kind::sender, "sender"},
                   {MailSearchSummary::Kind::allTerms, "allTerms"},
                   {MailSearchSummary::Kind::anyTerms, "anyTerms"},
                   {MailSearchSummary::Kind::recent, "recent"});

} // namespace brevant
