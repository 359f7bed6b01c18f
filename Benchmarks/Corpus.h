#pragma once

// A deterministic generator of realistic raw mail for benchmarks: personal
// threads, HTML newsletters, automated notifications, messages with
// attachments and calendar invitations, in several languages and charsets.
//
// Message i depends only on the seed and i, so any slice can be generated
// on its own (in parallel, or again later). Messages are dated evenly over
// `spanDays` days ending at `end`; higher indexes are newer.

#include "Models/MailAccount.h"
#include "Models/MailMessage.h"
#include "Platform/Date.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brevant::bench {

struct CorpusOptions {
    std::uint64_t seed = 20240601;
    // How many messages the corpus holds (dates spread over all of them).
    std::size_t count = 10000;
    // The newest message's date.
    Date end = Date::fromUnix(1748736000.0); // 2025-06-01 00:00 UTC
    double spanDays = 730;
};

// Names, addresses and words the questions of a benchmark can ask about.
struct CorpusVocabulary {
    std::vector<std::string> people;      // display names
    std::vector<std::string> addresses;   // personal sender addresses
    std::vector<std::string> topics;      // English topic words found in subjects and bodies
    std::vector<std::string> newsletters; // newsletter sender addresses
    std::string userAddress;              // the mailbox owner
};

class Corpus {
public:
    explicit Corpus(CorpusOptions options = {});

    const CorpusOptions& options() const { return options_; }
    static const CorpusVocabulary& vocabulary();

    // The raw RFC 5322 bytes (CRLF line ends) of message `index`.
    std::string raw(std::size_t index) const;
    // The date of message `index`.
    Date date(std::size_t index) const;

    // Messages [first, first + count) as the IMAP sync stores them, parsed
    // with the message parser on `threads` threads.
    std::vector<MailMessage> messages(std::size_t first, std::size_t count, const MailAccount& account,
                                      unsigned threads = 0) const;

    // Writes messages [0, count) into a Maildir (cur, new, tmp) at `folder`,
    // all in "cur" and marked seen. Returns the number of bytes written.
    std::uint64_t writeMaildir(const std::filesystem::path& folder, unsigned threads = 0) const;

private:
    CorpusOptions options_;
};

} // namespace brevant::bench
