// The readers of LIST and UID SEARCH responses and the small IMAP text helpers.

#include "IMAPConnection.h"
#include "MailTransport/SyncResult.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <time.h>

using namespace brevant;
using R = MailTransportReaders;

// The first line matches by its name, the second by its attribute, and the attribute decides
// although it comes later and is written in capitals.
TEST(IMAPReaders, SpecialUseAttributeWinsOverAnEarlierName) {
    std::string list = "* LIST (\\HasNoChildren) \"/\" Sent\r\n"
                       "* LIST (\\HasNoChildren \\SENT) \"/\" \"Sent Messages\"\r\n";
    EXPECT_EQ(R::sentMailbox(list), "Sent Messages");
}

TEST(IMAPReaders, NamesFollowTheTableOrderThenTheServersSpelling) {
    // "Sent" beats "Sent Items" whichever comes first.
    EXPECT_EQ(R::sentMailbox("* LIST () \"/\" \"Sent Items\"\r\n* LIST () \"/\" Sent\r\n"), "Sent");
    // Case-insensitive match, returned as the server wrote it.
    EXPECT_EQ(R::sentMailbox("* LIST () \"/\" \"sent items\"\r\n"), "sent items");
    // The prefix before the hierarchy separator is ignored for the match but kept in the result,
    // since the server needs the full name to find the folder.
    EXPECT_EQ(R::trashMailbox("* LIST (\\HasNoChildren) \".\" INBOX.Trash\r\n"), "INBOX.Trash");
    // "Bulk Mail" comes first in the response, yet "Spam" stands higher in the table and is
    // returned.
    EXPECT_EQ(R::junkMailbox("* LIST () NIL \"Bulk Mail\"\r\n* LIST () NIL Spam\r\n"), "Spam");
    EXPECT_EQ(R::trashMailbox("* LIST (\\HasNoChildren) \"/\" \"[Gmail]/Bin\"\r\n"), "[Gmail]/Bin");
}

TEST(IMAPReaders, QuotedNamesAreUnescapedAndLiteralsSkipped) {
    // Within quotes a backslash protects a quote or another backslash, and the result has both
    // without it.
    EXPECT_EQ(R::junkMailbox("* LIST (\\Junk) \"/\" \"My \\\"Junk\\\" \\\\ box\"\r\n"), "My \"Junk\" \\ box");
    // A name sent as a literal stands on the following line. It is not read, so even a folder with
    // the right attribute gives nothing.
    EXPECT_EQ(R::sentMailbox("* LIST (\\Sent) \"/\" {4}\r\nSent\r\n"), std::nullopt);
    EXPECT_EQ(R::sentMailbox("* list (\\sent) \"/\"   Outbox  \r\n"), "Outbox");
    // Names end at 511 bytes: 512 give nothing and 511 come back whole. A name that is too long is
    // dropped, not shortened, because a shortened one would name another folder.
    EXPECT_EQ(R::sentMailbox("* LIST (\\Sent) \"/\" " + std::string(512, 'a') + "\r\n"), std::nullopt);
    EXPECT_EQ(R::sentMailbox("* LIST (\\Sent) \"/\" " + std::string(511, 'a') + "\r\n"),
              std::string(511, 'a'));
    // An empty name gives nothing even though the attribute matches.
    EXPECT_EQ(R::sentMailbox("* LIST (\\Sent) \"/\" \"\"\r\n"), std::nullopt);
}

TEST(IMAPReaders, EmptyTextsGiveNothing) {
    EXPECT_EQ(R::sentMailbox(""), std::nullopt);
    EXPECT_EQ(R::trashMailbox(""), std::nullopt);
    EXPECT_EQ(R::junkMailbox(""), std::nullopt);
    EXPECT_TRUE(R::searchUIDs("").empty());
}

// UIDs from all SEARCH lines are put together and sorted, and duplicates stay: 2 7 and 1 7 give 1,
// 2, 7, 7. Pieces that are not numbers are skipped one by one without spoiling the rest of the
// line.
TEST(IMAPReaders, SearchUIDs) {
    struct Case {
        std::string text;
        std::vector<std::int64_t> uids;
    };
    // A line counts by its first eight characters alone. So "* SEARCHING 12" is accepted, "ING" is
    // skipped as no number, and 12 is kept. A tagged line or an ESEARCH line begins differently
    // and gives nothing.
    std::vector<Case> cases = {
        {"* SEARCH 5 3 9\r\nL4 OK Search completed", {3, 5, 9}},
        {"* search\r\n", {}},
        {"* SEARCH 2 7\r\n* SEARCH 1 7\r\n", {1, 2, 7, 7}},
        {"* SEARCH\t4 x 6", {4, 6}},
        // Only UIDs from 1 to 4294967295 count.
        {"* SEARCH -5 0 +8 4294967295 4294967296 99999999999999999999999", {8, 4294967295}},
        {"* SEARCHING 12\n* ESEARCH (TAG \"L1\") UID ALL 1:3", {12}},
        {"L2 OK * SEARCH 3", {}},
        // A letter whose upper case is ASCII; eight characters are dropped.
        {"* \u017FEARCH 3 1\r\n", {1, 3}},
        {"* SEARCH  \u00A07\u00A0 8\r\n", {7, 8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(R::searchUIDs(c.text), c.uids);
    }
}

TEST(IMAPReaders, ResponseHelpers) {
    EXPECT_EQ(IMAPConnection::uidValidity("* OK [UIDVALIDITY 1797433031] UIDs valid"), "1797433031");
    EXPECT_EQ(IMAPConnection::uidValidity("* OK [uidvalidity  42]"), "42");
    // The first mention has no number and is passed over, so the search goes on to the next one
    // and finds 7.
    EXPECT_EQ(IMAPConnection::uidValidity("* OK [UIDVALIDITY] x\r\n* OK [UIDVALIDITY 7]"), "7");
    EXPECT_EQ(IMAPConnection::uidValidity("* 3 EXISTS"), std::nullopt);

    EXPECT_TRUE(IMAPConnection::hasCapability("* CAPABILITY IMAP4rev1 idle MOVE", "IDLE"));
    // Capabilities are compared as whole words; a longer word that begins with the name is
    // something else.
    EXPECT_FALSE(IMAPConnection::hasCapability("* CAPABILITY IMAP4rev1 IDLEX", "IDLE"));
    EXPECT_TRUE(IMAPConnection::hasCapability("* CAPABILITY X-GM-EXT-1\r\n", "X-GM-EXT-1"));

    // New mail is an untagged line with a number and EXISTS and nothing after it, in any case.
    // RECENT does not count, nor does a line where something stands before the star.
    EXPECT_TRUE(IMAPConnection::announcesNewMail("* OK still\r\n* 12 EXISTS\r\n"));
    EXPECT_TRUE(IMAPConnection::announcesNewMail("* 3 exists"));
    EXPECT_FALSE(IMAPConnection::announcesNewMail("* 3 EXISTSX"));
    EXPECT_FALSE(IMAPConnection::announcesNewMail("* 3 RECENT\r\n x* 4 EXISTS"));

    EXPECT_EQ(IMAPConnection::literalAnnouncement("* 1 FETCH (BODY[] {524288}"), 524288);
    // An announced length of zero is a valid answer and differs from an empty one, which means
    // that no literal follows.
    EXPECT_EQ(IMAPConnection::literalAnnouncement("{0}"), 0);
    // The braces must end the line. Text after them means that they are ordinary content, and
    // waiting for 12 more bytes would swallow the following responses.
    EXPECT_EQ(IMAPConnection::literalAnnouncement("* {12} x"), std::nullopt);
    // Twenty digits exceed a 64-bit integer, so the number is refused instead of wrapping round to
    // a wrong length.
    EXPECT_EQ(IMAPConnection::literalAnnouncement("* {99999999999999999999}"), std::nullopt);
    EXPECT_EQ(IMAPConnection::literalAnnouncement("* {}"), std::nullopt);

    // The answer is the number after the word UID, not the sequence number 5 or the literal's
    // length 10. The next case shows that it is also found in the text that follows a literal.
    EXPECT_EQ(IMAPConnection::fetchedUID("* 5 FETCH (UID 42 BODY[]<0> {10}"), 42);
    EXPECT_EQ(IMAPConnection::fetchedUID(" FLAGS () UID 7)"), 7);
    EXPECT_EQ(IMAPConnection::fetchedUID("* 5 FETCH (XUID 42"), std::nullopt);

    EXPECT_EQ(IMAPConnection::quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
}

// The LIST line scanner reads exactly what the documented pattern reads.
TEST(IMAPReaders, ListScannerAgreesWithThePattern) {
    // Group 1 holds the attributes and group 2 the rest of the line as the name, still with its
    // quotes and escapes, which the loop below removes.
    Regex pattern("^\\* LIST \\(([^)]*)\\) (?:\"(?:[^\"\\\\]|\\\\.)*\"|NIL) (.+)$", Regex::CaseInsensitive);
    const std::vector<std::string> pieces = {"* ",  "LIST", "list", " ",    "(", ")", "\\Sent", "\\", "\"",
                                             "NIL", "nil",  "/",    "Sent", "a", "é", "{3}",    "\t"};
    // A fixed seed and plain remainders give the same 20,000 lines on every run, so a failing line
    // can be produced again.
    std::mt19937 random(20261216);
    for (int round = 0; round < 20000; ++round) {
        // Half of the lines get a correct beginning. Built purely from random pieces, hardly any
        // would get far enough to test the name.
        std::string line = random() % 2 ? "* LIST (" : "";
        int count = static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i)
            line += pieces[random() % pieces.size()];
        auto match = pattern.firstMatch(line);
        auto found = R::sentMailbox(line);
        if (!match) {
            EXPECT_EQ(found, std::nullopt) << line;
            continue;
        }
        // With the \sent attribute, the scanner's name is the pattern's name, cleaned.
        std::string attributes = text::asciiLowercased(match->group(1));
        bool flagged = false;
        for (const auto& piece : text::splitNonEmpty(attributes, " "))
            flagged = flagged || piece == "\\sent";
        // Without the attribute the result depends on the table of names, which the pattern knows
        // nothing about, so such lines are not compared.
        if (!flagged) continue;
        std::string name = text::trimmedWhitespace(match->group(2));
        // The length check keeps a single quote from being taken for both the opening and the
        // closing one.
        if (name.size() > 1 && name.front() == '"' && name.back() == '"') {
            // Quotes are unescaped before backslashes, and the order shows: two backslashes and a
            // quote become one backslash and a quote. The other way round the quote alone would be
            // left.
            name = text::replacingAll(name.substr(1, name.size() - 2), "\\\"", "\"");
            name = text::replacingAll(name, "\\\\", "\\");
        }
        // The brace is checked after the quotes are removed, so a quoted name that starts with a
        // brace gives nothing either, just like a literal.
        if (name.empty() || name.front() == '{') {
            EXPECT_EQ(found, std::nullopt) << line;
        } else {
            EXPECT_EQ(found, name) << line;
        }
    }
}

// The one-pass reader of UID lists reads what splitting every kept line at
// blanks and reading each trimmed piece reads, on random lines.
TEST(IMAPReaders, SearchUIDsAgreeWithSplittingEachLine) {
    auto reference = [](const std::string& response) {
        std::vector<std::int64_t> uids;
        for (const auto& line : text::lines(response)) {
            // Upper-casing goes beyond ASCII here, so the long s among the pieces becomes an S and
            // its line is kept.
            std::string upper = text::uppercased(line);
            if (!text::startsWith(upper, "* SEARCH")) continue;
            auto boundaries = text::characterBoundaries(line);
            // Guards the index 8 below. The cut is made in the original line by characters,
            // because the long s takes two bytes and a cut at byte 8 would fall one byte short.
            if (boundaries.size() <= 8) continue;
            for (const auto& piece : text::splitNonEmpty(line.substr(boundaries[8]), " ")) {
                std::string trimmed = text::trimmed(piece);
                if (trimmed.empty()) continue;
                std::size_t at = trimmed[0] == '+' || trimmed[0] == '-' ? 1 : 0;
                // A sign alone is no number. More than 18 digits are refused as well, so the
                // conversion below can't overflow: eighteen nines still fit into 64 bits.
                if (at == trimmed.size() || trimmed.size() - at > 18) continue;
                if (!std::all_of(trimmed.begin() + static_cast<long>(at), trimmed.end(),
                                 [](char c) { return c >= '0' && c <= '9'; }))
                    continue;
                std::int64_t value = std::stoll(trimmed);
                if (value >= 1 && value <= 4294967295LL) uids.push_back(value);
            }
        }
        std::sort(uids.begin(), uids.end());
        return uids;
    };
    // The pieces are joined without separators, so they also build new ones: "1" and "42" make
    // 142, and "-3" directly after "9" makes a piece that is no number.
    const std::vector<std::string> pieces = {
        "* SEARCH", "* search", "* \u017Fearch", " ",  "  ",     "\t",         "1",      "42",   "-3", "+9",
        "0",        "x",        "\r\n",          "\n", "\u00A0", "4294967296", "\u2028", "L1 OK"};
    std::mt19937 random(20270113);
    for (int round = 0; round < 20000; ++round) {
        std::string response;
        int count = static_cast<int>(random() % 14);
        for (int i = 0; i < count; ++i)
            response += pieces[random() % pieces.size()];
        EXPECT_EQ(R::searchUIDs(response), reference(response)) << response;
    }
}

// Nearly 4 MB of one SEARCH line is read in linear time, whatever it holds.
// The sanitizers' allocator and checks make the same linear work several
// times slower, and a busy machine (other work sharing the cores' caches and
// pipelines) doubles that again; a quadratic reader still takes hours.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANT_READERS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(BREVANT_READERS_UNDER_ASAN)
constexpr double kLinearSearchSeconds = 30.0;
#else
constexpr double kLinearSearchSeconds = 3.0;
#endif

// The four fillings stress different paths: very many short numbers, longer numbers, nothing but
// blanks, and pieces that are all refused.
TEST(IMAPReaders, ALongSearchLineIsReadInLinearTime) {
    for (std::string unit : {" 1", " 123456", "  ", " x"}) {
        SCOPED_TRACE(unit);
        std::string line = "* SEARCH";
        while (line.size() < 3'900'000)
            line += unit;
        // The thread's processor time is measured, not the time on the clock, so waiting while
        // other programs run does not count.
        timespec start{}, end{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        auto uids = R::searchUIDs(line + "\r\nL3 OK done");
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
        double seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
        EXPECT_LT(seconds, kLinearSearchSeconds) << "processor seconds";
        if (unit == " 1") {
            // The beginning takes 8 bytes and each filling 2, so a line of 3,900,000 bytes must
            // give 1,949,996 UIDs. This shows that speed was not gained by stopping early.
            EXPECT_EQ(uids.size(), (line.size() - 8) / 2);
        }
    }
}

// What an EXAMINE answer tells of the folder is read only in its exact form;
// anything doubtful counts as not told, which makes the sync search the folder.
TEST(IMAPReaders, FolderStateIsReadStrictly) {
    using State = IMAPConnection::FolderState;
    // The order is next UID, message count, highest modification sequence. An empty value stands
    // for "not told".
    auto state = [](std::optional<std::int64_t> next, std::optional<std::int64_t> count,
                    std::optional<std::int64_t> modSeq) {
        return State{next, count, modSeq};
    };
    const std::string dovecot = "* FLAGS (\\Seen)\r\n* OK [PERMANENTFLAGS ()] Read-only mailbox.\r\n"
                                "* 3000 EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 1797570351] UIDs valid\r\n"
                                "* OK [UIDNEXT 3001] Predicted next UID\r\n* OK [HIGHESTMODSEQ 4012] Highest";
    // The three values are judged separately, so one that is spoilt or absent leaves the others
    // usable. The next UID may be 4294967296, one above the highest UID, since a folder can have
    // used up the last one; the count ends at 4294967295. A count of 0 is valid, a next UID of 0
    // is not.
    struct Case {
        std::string response;
        State expected;
    } cases[] = {
        {dovecot, state(3001, 3000, 4012)},
        {"* ok [uidnext 5]\r\n* 0 exists\r\n* OK [HIGHESTMODSEQ 1]", state(5, 0, 1)},
        {"* OK [UIDNEXT 5]", state(5, std::nullopt, std::nullopt)},
        // Named twice: the same value counts, two values do not.
        {"* 3 EXISTS\r\n* 3 EXISTS\r\n* OK [UIDNEXT 9]\r\n* OK [UIDNEXT 9]", state(9, 3, std::nullopt)},
        {"* 3 EXISTS\r\n* 4 EXISTS\r\n* OK [UIDNEXT 9]\r\n* OK [UIDNEXT 10]",
         state(std::nullopt, std::nullopt, std::nullopt)},
        // A malformed value spoils the good one.
        {"* OK [UIDNEXT 9]\r\n* OK [UIDNEXT x]", state(std::nullopt, std::nullopt, std::nullopt)},
        {"* OK [HIGHESTMODSEQ 7]\r\n* OK [NOMODSEQ] none", state(std::nullopt, std::nullopt, std::nullopt)},
        // Out of range, signed, spaced or cut off.
        {"* OK [UIDNEXT 0]\r\n* 4294967296 EXISTS", state(std::nullopt, std::nullopt, std::nullopt)},
        {"* OK [UIDNEXT 4294967296]\r\n* 4294967295 EXISTS", state(4294967296LL, 4294967295LL, std::nullopt)},
        {"* OK [HIGHESTMODSEQ 9223372036854775807]", state(std::nullopt, std::nullopt, INT64_MAX)},
        {"* OK [HIGHESTMODSEQ 9223372036854775808]", state(std::nullopt, std::nullopt, std::nullopt)},
        {"* OK [UIDNEXT -1]\r\n* +3 EXISTS\r\n* OK [HIGHESTMODSEQ  5]",
         state(std::nullopt, std::nullopt, std::nullopt)},
        {"* OK [UIDNEXT 5", state(std::nullopt, std::nullopt, std::nullopt)},
        {"* OK [UIDNEXT 5]x\r\n* 3 EXISTSX\r\n* 3  EXISTS", state(std::nullopt, std::nullopt, std::nullopt)},
        // Only untagged lines of their own count.
        {"x* OK [UIDNEXT 5]\r\n L1 3 EXISTS\r\n* 3 FETCH (UIDNEXT 5)",
         state(std::nullopt, std::nullopt, std::nullopt)},
        {"", state(std::nullopt, std::nullopt, std::nullopt)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IMAPConnection::folderState(c.response), c.expected) << c.response;
}

TEST(IMAPReaders, EnableAndGreetingCapabilities) {
    // Only an untagged ENABLED line confirms the extension, by whole word and in any case. A
    // capability list merely says that it could be enabled.
    EXPECT_TRUE(IMAPConnection::enabled("* ENABLED CONDSTORE", "CONDSTORE"));
    EXPECT_TRUE(IMAPConnection::enabled("* OK x\r\n* enabled QRESYNC condstore", "CONDSTORE"));
    EXPECT_FALSE(IMAPConnection::enabled("* ENABLED", "CONDSTORE"));
    EXPECT_FALSE(IMAPConnection::enabled("* ENABLED CONDSTOREX", "CONDSTORE"));
    EXPECT_FALSE(IMAPConnection::enabled("* ENABLEDCONDSTORE", "CONDSTORE"));
    EXPECT_FALSE(IMAPConnection::enabled("* OK [CAPABILITY CONDSTORE]", "CONDSTORE"));

    const std::string greeting =
        "* OK [CAPABILITY IMAP4rev1 SASL-IR ID ENABLE IDLE LITERAL+ AUTH=PLAIN] Dovecot (Debian) ready.";
    EXPECT_TRUE(IMAPConnection::greetingOffers(greeting, "ENABLE"));
    EXPECT_TRUE(IMAPConnection::greetingOffers(greeting, "AUTH=PLAIN"));
    EXPECT_TRUE(IMAPConnection::greetingOffers("* ok [capability enable]", "ENABLE"));
    EXPECT_FALSE(IMAPConnection::greetingOffers(greeting, "CONDSTORE"));
    // The word must stand inside the bracketed list, and the list must be closed. In the case
    // after this one the greeting is cut off, so its last word might be incomplete and does not
    // count.
    EXPECT_FALSE(IMAPConnection::greetingOffers("* OK [CAPABILITY IMAP4rev1] ENABLE", "ENABLE"));
    EXPECT_FALSE(IMAPConnection::greetingOffers("* OK [CAPABILITY IMAP4rev1 ENABLE", "ENABLE"));
    EXPECT_FALSE(IMAPConnection::greetingOffers("* OK ENABLE ready", "ENABLE"));
}

TEST(IMAPReaders, TheSearchFromAUID) {
    // The range goes in front of the other search keys but behind CHARSET, which IMAP requires to
    // come first. In IMAP a range such as 3001:* also covers the last message when its UID is
    // lower, so with 3000 as the highest UID the server still answers 3000.
    EXPECT_EQ(IMAPConnection::searchFrom("UID SEARCH SINCE 1-Dec-2026", 3001),
              "UID SEARCH UID 3001:* SINCE 1-Dec-2026");
    EXPECT_EQ(IMAPConnection::searchFrom("UID SEARCH CHARSET UTF-8 SINCE 1-Dec-2026 FROM \"é\"", 7),
              "UID SEARCH CHARSET UTF-8 UID 7:* SINCE 1-Dec-2026 FROM \"é\"");
}
