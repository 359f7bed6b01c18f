/*
 * Reads IMAP server responses line by line and skips what does not fit instead of failing. LIST
 * text passes from newlineSplit() through readListLine() to listEntries(), whose unquoted names
 * and lower-cased attributes specialMailbox() searches for the Sent, Trash or Junk folder. SEARCH
 * text uses the same splitting, then decimal() for each number. The split pieces are views, so the
 * response text must stay alive while they are used; the results own their data.
 * KnownMessageIDs::from() stands apart and answers id lookups from a set the caller keeps.
 */
#include "MailTransport/SyncResult.h"

#include "Platform/Text.h"

#include <algorithm>
#include <charconv>

namespace brevant {

namespace {

// Splits at every newline character (LF, VT, FF, CR, NEL, LS, PS); a CR LF
// pair gives an empty piece between its two characters.
std::vector<std::string_view> newlineSplit(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t at = pos;
        char32_t cp = text::decodeUTF8(text, pos);
        if (text::isLineBreak(cp)) {
            out.push_back(text.substr(start, at - start));
            start = pos;
        }
    }
    // Runs for empty text too, so there is at least one piece, possibly empty.
    out.push_back(text.substr(start));
    return out;
}

// The length test comes first, so a line shorter than the prefix is no match.
bool asciiPrefixIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::equalsIgnoringASCIICase(s.substr(0, prefix.size()), prefix);
}

// Reads an untagged LIST line: "* LIST (attributes) delimiter name", where the
// delimiter is a quoted string or NIL (both words ignoring case). Returns the
// attributes and the raw name, or false when the line is not of that form.
bool readListLine(std::string_view line, std::string_view& attributes, std::string_view& name) {
    // For `* LIST (\HasNoChildren \Sent) "/" "Sent Items"` the attributes are `\HasNoChildren
    // \Sent` and the name is `"Sent Items"`, quotes included. The attributes may already be set
    // when a later check returns false, so callers must use the outputs only after true.
    if (!asciiPrefixIgnoringCase(line, "* LIST (")) return false;
    // The length of "* LIST (", so the attributes start here.
    std::size_t pos = 8;
    std::size_t close = line.find(')', pos);
    if (close == std::string_view::npos) return false;
    attributes = line.substr(pos, close - pos);
    pos = close + 1;
    if (pos >= line.size() || line[pos] != ' ') return false;
    ++pos;
    if (pos < line.size() && line[pos] == '"') {
        ++pos;
        for (;;) {
            if (pos >= line.size()) return false;
            char c = line[pos];
            if (c == '"') break;
            // A backslash takes the next character with it; otherwise the delimiter "\"" would
            // seem to end at its escaped quote.
            if (c == '\\') {
                if (pos + 1 >= line.size()) return false;
                // The escaped character is one whole code point.
                std::size_t next = pos + 1;
                text::decodeUTF8(line, next);
                pos = next;
            } else {
                ++pos;
            }
        }
        ++pos;
    } else if (asciiPrefixIgnoringCase(line.substr(pos), "NIL")) {
        pos += 3;
    } else {
        return false;
    }
    if (pos >= line.size() || line[pos] != ' ') return false;
    ++pos;
    if (pos >= line.size()) return false;
    name = line.substr(pos);
    return true;
}

struct ListEntry {
    std::string name;
    std::string attributes;
};

std::vector<ListEntry> listEntries(std::string_view list) {
    std::vector<ListEntry> entries;
    for (std::string_view line : newlineSplit(list)) {
        std::string_view attributes, raw;
        if (!readListLine(line, attributes, raw)) continue;
        std::string name = text::trimmedWhitespace(raw);
        // A lone quote is both first and last character, so a pair needs a length of at least two.
        // Inside a pair the escapes are undone: "a\"b" becomes a"b.
        if (name.size() > 1 && name.front() == '"' && name.back() == '"') {
            name = name.substr(1, name.size() - 2);
            name = text::replacingAll(name, "\\\"", "\"");
            name = text::replacingAll(name, "\\\\", "\\");
        }
        // In IMAP an unquoted "{" opens a literal, whose text follows on the next line, so this
        // line does not hold the name.
        if (name.empty() || name.front() == '{' || name.size() > 511 || text::containsLineBreak(name))
            continue;
        // Lower case here is what lets specialMailbox() compare attributes with its lower-case
        // flag directly.
        entries.push_back({std::move(name), text::asciiLowercased(attributes)});
    }
    return entries;
}

// Reads a decimal integer with an optional sign; none for anything else.
std::optional<std::int64_t> decimal(std::string_view piece) {
    bool negative = false;
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
        negative = piece.front() == '-';
        piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // from_chars accepts a minus sign itself, so "+-5" would arrive as -5; the test for negative
    // values rejects this second sign. The end test rejects "12x", and a number too large for 64
    // bits sets the error.
    if (error != std::errc() || end != piece.data() + piece.size() || value < 0) return std::nullopt;
    return negative ? -value : value;
}

} // namespace

KnownMessageIDs KnownMessageIDs::from(const std::set<std::string>& ids) {
    // Both functions hold this pointer and not a copy of the set, so later changes to the set show
    // in their answers.
    const std::set<std::string>* known = &ids;
    return {[known](const std::vector<std::string>& asked) {
                std::set<std::string> found;
                for (const auto& id : asked)
                    if (known->contains(id)) found.insert(id);
                return found;
            },
            [known] { return *known; }};
}

std::optional<std::string> MailTransportReaders::specialMailbox(std::string_view list, std::string_view flag,
                                                                const Names& names) {
    auto entries = listEntries(list);
    // All entries are checked for the attribute before any name is tried, so a flagged mailbox
    // wins whatever it is called.
    for (const auto& entry : entries) {
        for (const auto& attribute : text::splitNonEmpty(entry.attributes, " "))
            if (attribute == flag) return entry.name;
    }
    // The names form the outer loop, so their order decides and not the server's: with "Spam"
    // listed before "Junk" and neither flagged, junkMailbox() returns "Junk". The result keeps the
    // server's spelling, which later commands need.
    for (std::string_view wanted : names) {
        std::string lowerWanted = text::lowercased(wanted);
        for (const auto& entry : entries)
            if (text::lowercased(entry.name) == lowerWanted) return entry.name;
    }
    return std::nullopt;
}

const MailTransportReaders::Names& MailTransportReaders::sentNames() {
    // Built once on first use, which C++ makes thread-safe. The views point at string literals, so
    // they stay valid.
    static const Names names = {"Sent",      "Sent Items", "Sent Messages",
                                "Sent Mail", "INBOX.Sent", "[Gmail]/Sent Mail"};
    return names;
}

const MailTransportReaders::Names& MailTransportReaders::trashNames() {
    static const Names names = {"Trash",       "Deleted Items", "Deleted Messages", "[Gmail]/Trash",
                                "[Gmail]/Bin", "Bin",           "INBOX.Trash"};
    return names;
}

const MailTransportReaders::Names& MailTransportReaders::junkNames() {
    static const Names names = {"Junk",       "Spam",       "[Gmail]/Spam", "Junk E-mail",
                                "Junk Email", "INBOX.Junk", "INBOX.Spam",   "Bulk Mail"};
    return names;
}

std::optional<std::string> MailTransportReaders::sentMailbox(std::string_view list) {
    // The flag must be lower case, as the comparison in specialMailbox() is exact.
    return specialMailbox(list, "\\sent", sentNames());
}

std::optional<std::string> MailTransportReaders::trashMailbox(std::string_view list) {
    return specialMailbox(list, "\\trash", trashNames());
}

std::optional<std::string> MailTransportReaders::junkMailbox(std::string_view list) {
    return specialMailbox(list, "\\junk", junkNames());
}

std::vector<std::int64_t> MailTransportReaders::searchUIDs(std::string_view response) {
    // IMAP UIDs are unsigned 32-bit numbers; the 64-bit type also holds larger input, so it can be
    // compared and dropped.
    constexpr std::int64_t kHighestUID = 4'294'967'295;
    std::vector<std::int64_t> uids;
    // Reads the numbers of one line's rest, split at blanks, in one pass.
    auto readNumbers = [&](std::string_view rest) {
        std::size_t start = 0;
        // A start equal to the size is still allowed: find() then returns npos, the piece is empty
        // and the next start ends the loop. Doubled blanks give empty pieces, which are skipped.
        while (start <= rest.size()) {
            std::size_t end = rest.find(' ', start);
            if (end == std::string_view::npos) end = rest.size();
            if (end > start) {
                // In "* SEARCH 12 (MODSEQ 917)" only 12 is taken, since "(MODSEQ" and "917)" are
                // not whole numbers.
                auto value = decimal(text::trimmedView(rest.substr(start, end - start)));
                if (value && *value >= 1 && *value <= kHighestUID) uids.push_back(*value);
            }
            start = end + 1;
        }
    };
    for (std::string_view line : newlineSplit(response)) {
        if (asciiPrefixIgnoringCase(line, "* SEARCH")) {
            readNumbers(line.substr(8));
            continue;
        }
        // Rare: letters whose upper case is ASCII (such as the long s). The
        // first eight characters are dropped as grapheme clusters.
        std::string_view head = line.substr(0, 64);
        if (!text::startsWith(text::uppercased(head), "* SEARCH")) continue;
        std::string valid = text::lossyUTF8(line);
        // Bytes would miscount here: "* SEARCH" written with a long s has 8 characters but 9
        // bytes. The size of the 8-character prefix is the number of bytes to drop.
        std::size_t dropped = text::prefixCharacters(valid, 8).size();
        readNumbers(std::string_view(valid).substr(dropped));
    }
    // Numbers from several SEARCH lines are gathered in one list, so they are sorted together: 4 2
    // followed by 3 gives 2, 3, 4.
    std::sort(uids.begin(), uids.end());
    return uids;
}

} // namespace brevant
