// The MIME walk and the two entry points built on it: the indexed message and the downloaded
// original.

#include "MIMEParser.h"
#include "MIMEParser/Internal.h"

#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Unsubscribe.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace brevant::MIMEParser {

using namespace mime_detail;

namespace {

constexpr std::size_t messageNpos = std::string_view::npos;

std::optional<std::string> header(const Headers& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::string transferDecoded(const Headers& headers, std::string_view body) {
    std::string encoding = text::lowercased(header(headers, "content-transfer-encoding").value_or(""));
    if (encoding == "base64") return base64Body(body);
    if (encoding == "quoted-printable") return quotedPrintable(body);
    return std::string(body);
}

// A quoted-printable body cut short may end inside an escape ("=" or "=C"); that piece goes.
std::string_view withoutCutEscape(const Headers& headers, std::string_view body) {
    if (text::lowercased(header(headers, "content-transfer-encoding").value_or("")) != "quoted-printable")
        return body;
    std::size_t equals = body.rfind('=');
    if (equals != messageNpos && body.size() - equals <= 2) {
        bool complete = body.size() - equals == 2 && (body[equals + 1] == '\n');
        if (!complete) body = body.substr(0, equals);
    }
    return body;
}

// Line ends become LF: CR LF and a lone CR alike.
std::string withLineFeeds(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r') {
            out.push_back(s[i]);
            continue;
        }
        out.push_back('\n');
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    }
    return out;
}

std::string mimeTypeOf(std::string_view contentType) {
    for (const auto& piece : text::splitNonEmpty(contentType, ";"))
        return text::lowercased(trimChars(piece, " \t"));
    return {};
}

bool isInlineImageType(std::string_view type) {
    return std::find(MailImage::types.begin(), MailImage::types.end(), type) != MailImage::types.end();
}

void addAttachment(std::string name, std::string_view mimeType, const Headers& headers, std::string_view body,
                   Accumulators& acc) {
    acc.attachments.push_back(name);
    if (!acc.files) return;
    MailFile file;
    file.index = static_cast<std::int64_t>(acc.attachments.size()) - 1;
    file.name = std::move(name);
    file.type = mimeType.empty() ? "application/octet-stream" : std::string(mimeType);
    file.data = transferDecoded(headers, body);
    acc.files->push_back(std::move(file));
}

// The next delimiter line of `delimiter` ("--" + boundary) at or after `from`: it starts a line
// and the boundary is followed by "--", white space or the end of the line, so a longer boundary
// that merely begins with this one does not count. Returns its start, or npos.
std::size_t findDelimiter(std::string_view body, std::string_view delimiter, std::size_t from) {
    for (std::size_t found = findBytes(body, delimiter, from); found != messageNpos;
         found = findBytes(body, delimiter, found + 1)) {
        if (found > 0 && body[found - 1] != '\n') continue;
        std::size_t after = found + delimiter.size();
        if (after >= body.size()) return found;
        char c = body[after];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') return found;
        if (c == '-' && after + 1 < body.size() && body[after + 1] == '-') return found;
    }
    return messageNpos;
}

std::string multipart(std::string_view contentType, std::string_view boundary, std::string_view body,
                      Accumulators& acc, int depth) {
    std::string delimiter = "--" + std::string(boundary);
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t position = 0;
    while (true) {
        std::size_t found = findDelimiter(body, delimiter, position);
        if (found == messageNpos) break;
        std::size_t start = found + delimiter.size();
        if (start >= body.size()) break;
        if (body.compare(start, 2, "--") == 0) break; // the closing delimiter
        // The part starts on the line after the delimiter line (which may end in white space).
        std::size_t lineEnd = body.find('\n', start);
        if (lineEnd == messageNpos) break;
        start = lineEnd + 1;
        std::size_t next = findDelimiter(body, delimiter, start);
        // A last part that no delimiter follows (a message cut short) is still walked.
        std::string_view part = body.substr(start, next == messageNpos ? messageNpos : next - start);
        auto [headers, partBody] = detail::splitView(part);
        std::string text = extract(headers, partBody, acc, depth + 1);
        if (!text::isBlank(text))
            entries.emplace_back(header(headers, "content-type").value_or("text/plain"), std::move(text));
        if (next == messageNpos) break;
        position = next;
    }

    if (text::startsWith(text::lowercased(contentType), "multipart/alternative")) {
        const std::string* plain = nullptr;
        const std::string* html = nullptr;
        for (const auto& [type, text] : entries) {
            std::string lower = text::lowercased(type);
            if (!plain && text::startsWith(lower, "text/plain")) plain = &text;
            if (text::startsWith(lower, "text/html")) html = &text;
        }
        if (plain && html) {
            if (isPlaceholder(*plain) && text::characterCount(*html) > 2 * text::characterCount(*plain))
                return *html;
            return *plain;
        }
        if (plain) return *plain;
        return entries.empty() ? std::string() : entries.back().second;
    }
    std::vector<std::string> texts;
    texts.reserve(entries.size());
    for (auto& entry : entries)
        texts.push_back(std::move(entry.second));
    return text::join(texts, "\n\n");
}

// The first mailbox of an RFC 5322 address list (a From value before its encoded words are
// decoded): comments are taken out, quoted strings unquoted, and a comment stands in for a
// missing display name ("MAILER-DAEMON@host (Mail Delivery System)"). Absent when the value is
// not an address list, so that the caller can fall back to reading the value as a whole; an
// address is never put together from words that white space separates.
struct Mailbox {
    std::string address;
    std::string name;
};

// One piece of a mailbox: a run of atom characters (with "." and "@") or a quoted string.
struct Piece {
    std::string text;
    bool quoted = false;
    bool spaced = false; // white space or a comment stands before it
};

// A comment starting at value[i] == "(": nested, with backslash escapes. Moves i past it.
std::string readComment(std::string_view value, std::size_t& i) {
    int level = 0;
    std::string inner;
    for (; i < value.size(); ++i) {
        char d = value[i];
        if (d == '\\' && i + 1 < value.size()) {
            inner.push_back(value[++i]);
            continue;
        }
        if (d == '(') {
            if (level++ > 0) inner.push_back(d);
            continue;
        }
        if (d == ')') {
            if (--level == 0) {
                ++i;
                break;
            }
            inner.push_back(d);
            continue;
        }
        inner.push_back(d);
    }
    return inner;
}

// A quoted string starting at value[i] == '"', with backslash escapes. Moves i past it.
std::string readQuoted(std::string_view value, std::size_t& i) {
    std::string inner;
    for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        inner.push_back(value[i]);
    }
    ++i;
    return inner;
}

bool isAtomText(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true; // UTF-8 in addresses (RFC 6532)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != messageNpos;
}

// Atoms separated by single dots: a local part that needs no quotation marks.
bool isDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (std::size_t k = 0; k < s.size(); ++k) {
        if (s[k] == '.') {
            if (s[k + 1] == '.') return false;
            continue;
        }
        if (!isAtomText(s[k])) return false;
    }
    return true;
}

// The address that the pieces spell, or absent when they are no single plain address (local part @ domain). White space and
// comments may stand only next to "." or "@" (the obsolete syntax allows them there); a quoted
// string may only be (part of) the local part, and keeps its quotation marks only when it needs them.
std::optional<std::string> addrSpec(const std::vector<Piece>& pieces) {
    std::string out;
    int ats = 0;
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        const Piece& piece = pieces[k];
        if (k > 0 && piece.spaced) {
            bool joins = out.ends_with('.') || out.ends_with('@') ||
                         (!piece.quoted && (piece.text.starts_with('.') || piece.text.starts_with('@')));
            if (!joins) return std::nullopt;
        }
        if (piece.quoted) {
            if (ats > 0) return std::nullopt;
            if (isDotAtom(piece.text)) {
                out += piece.text;
            } else {
                out.push_back('"');
                for (char c : piece.text) {
                    if (c == '"' || c == '\\') out.push_back('\\');
                    out.push_back(c);
                }
                out.push_back('"');
            }
        } else {
            ats += static_cast<int>(std::count(piece.text.begin(), piece.text.end(), '@'));
            out += piece.text;
        }
    }
    std::size_t at = out.rfind('@');
    if (ats != 1 || at == 0 || at + 1 >= out.size()) return std::nullopt;
    return out;
}

std::optional<Mailbox> firstMailbox(std::string_view value) {
    std::vector<Piece> pieces; // the words and quoted strings around "<…>"
    std::optional<std::string> angle;
    // Comments with the number of pieces before them: one that stands inside a bare address
    // ("pete(his account)@silly.test") names nothing.
    std::vector<std::pair<std::size_t, std::string>> comments;
    bool spaced = false;
    std::size_t i = 0;
    while (i < value.size()) {
        char c = value[i];
        if (c == ',' && !angle) {
            if (!pieces.empty()) break; // the end of the first mailbox
            ++i;
            continue;
        }
        if (c == ',' || c == ';') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            spaced = true;
            ++i;
            continue;
        }
        if (c == '(') {
            std::string inner = readComment(value, i);
            comments.emplace_back(pieces.size(), std::string(trimChars(inner, " \t")));
            spaced = true;
            continue;
        }
        if (c == '"') {
            pieces.push_back({readQuoted(value, i), true, spaced});
            spaced = false;
            continue;
        }
        if (c == '<') {
            if (angle) return std::nullopt; // two addresses in one mailbox
            // The plain address inside the brackets, with its own comments and quoted local part.
            std::vector<Piece> inner;
            bool innerSpaced = false;
            bool closed = false;
            for (++i; i < value.size();) {
                char d = value[i];
                if (d == '>') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == ' ' || d == '\t' || d == '\r' || d == '\n') {
                    innerSpaced = true;
                    ++i;
                } else if (d == '(') {
                    readComment(value, i);
                    innerSpaced = true;
                } else if (d == '"') {
                    inner.push_back({readQuoted(value, i), true, innerSpaced});
                    innerSpaced = false;
                } else {
                    std::size_t start = i;
                    while (i < value.size() && std::string_view(" \t\r\n(\"<>").find(value[i]) == messageNpos)
                        ++i;
                    if (i == start) return std::nullopt; // a second "<" inside
                    inner.push_back({std::string(value.substr(start, i - start)), false, innerSpaced});
                    innerSpaced = false;
                }
            }
            if (!closed) return std::nullopt;
            // An obsolete source route ("<@relay:user@host>") is not part of the address.
            if (!inner.empty() && !inner.front().quoted && inner.front().text.starts_with('@')) {
                std::size_t routeEnd = 0;
                while (routeEnd < inner.size() &&
                       (inner[routeEnd].quoted || inner[routeEnd].text.find(':') == messageNpos))
                    ++routeEnd;
                if (routeEnd < inner.size()) {
                    std::string& last = inner[routeEnd].text;
                    last.erase(0, last.find(':') + 1);
                    inner.erase(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(routeEnd));
                    if (inner.front().text.empty()) inner.erase(inner.begin());
                    if (!inner.empty()) inner.front().spaced = false;
                }
            }
            angle = addrSpec(inner);
            if (!angle) return std::nullopt;
            spaced = true;
            continue;
        }
        // A run of atom characters, dots and "@": part of the display name or of a bare address.
        std::size_t start = i;
        while (i < value.size() && std::string_view(" \t\r\n(\"<,;").find(value[i]) == messageNpos)
            ++i;
        std::string_view word = value.substr(start, i - start);
        if (!angle && word.ends_with(':') && word.find('@') == messageNpos) {
            // A group's name ("Team: a@x, b@y;"): its first member counts.
            pieces.clear();
            spaced = false;
            continue;
        }
        pieces.push_back({std::string(word), false, spaced});
        spaced = false;
    }
    Mailbox box;
    if (angle) {
        box.address = *angle;
        for (const auto& piece : pieces) {
            if (piece.spaced && !box.name.empty() && box.name.back() != ' ') box.name.push_back(' ');
            box.name += piece.text;
        }
    } else {
        auto address = addrSpec(pieces);
        if (!address) return std::nullopt;
        box.address = std::move(*address);
    }
    if (box.name.empty()) {
        for (const auto& [before, text] : comments)
            if (angle || before == 0 || before == pieces.size()) {
                box.name = text;
                break;
            }
    }
    return box;
}

// A file name parameter; a quoted empty one ("") is no name.
std::optional<std::string> fileName(std::string_view name, std::string_view value) {
    auto found = parameter(name, value);
    if (found && *found == "\"\"") return std::nullopt;
    return found;
}

// Whether some "<" is followed, after at least one character, by a ">" with no "<" between.
bool hasBracketedText(std::string_view value) {
    std::size_t open = messageNpos;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '<') {
            open = i;
        } else if (value[i] == '>') {
            if (open != messageNpos && i > open + 1) return true;
            open = messageNpos;
        }
    }
    return false;
}

// The first blank-separated word of `value` that holds an address (text on both sides of an
// "@", without the quotation marks, brackets and separators around it), with the words before
// it; an empty address when no word holds one.
std::pair<std::string, std::string> firstAddressWord(std::string_view value) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    for (std::size_t i = 0; i < value.size();) {
        while (i < value.size() && blank(value[i]))
            ++i;
        std::size_t start = i;
        while (i < value.size() && !blank(value[i]))
            ++i;
        std::string_view word = trimChars(value.substr(start, i - start), "\"'<>(),;:");
        std::size_t at = word.find('@');
        if (at != messageNpos && at > 0 && at + 1 < word.size())
            return {std::string(word), std::string(value.substr(0, start))};
    }
    return {};
}

} // namespace

std::string extract(const Headers& headers, std::string_view body, Accumulators& acc, int depth) {
    if (depth > kMaxDepth) return {};
    std::string contentType = header(headers, "content-type").value_or("text/plain");
    std::string disposition = header(headers, "content-disposition").value_or("");
    std::string mimeType = mimeTypeOf(contentType);
    std::string lowerType = text::lowercased(contentType);

    auto filename = fileName("filename", disposition);
    // Inline image (it may still count as an attachment below).
    if (isInlineImageType(mimeType) && acc.images.size() < kMaxInlineImages &&
        text::lowercased(header(headers, "content-transfer-encoding").value_or("")) == "base64") {
        std::size_t length = base64BodyLength(body);
        if (length > 0 && length <= kMaxInlineImageBytes) {
            MailImage image;
            image.name = decodeHeader(filename ? *filename : fileName("name", contentType).value_or("image"));
            image.type = mimeType;
            if (auto id = header(headers, "content-id"))
                image.contentID = std::string(trimChars(*id, "<> \t"));
            image.data = base64Body(body);
            acc.images.push_back(std::move(image));
        }
    }

    // Attachment.
    if (text::contains(text::lowercased(disposition), "attachment") || filename) {
        std::string name =
            decodeHeader(filename ? *filename : fileName("name", contentType).value_or("Attachment"));
        addAttachment(std::move(name), mimeType, headers, body, acc);
        return {};
    }

    // Container.
    if (text::startsWith(lowerType, "multipart/")) {
        if (auto boundary = parameter("boundary", contentType))
            return multipart(contentType, *boundary, body, acc, depth);
    }

    // Text.
    if (text::startsWith(lowerType, "text/")) {
        bool cutShort = acc.cutEnd && body.data() + body.size() == acc.cutEnd;
        std::string decoded = cutShort ? transferDecoded(headers, withoutCutEscape(headers, body))
                                       : transferDecoded(headers, body);
        auto charset = parameter("charset", contentType);
        std::string text = mime_detail::decodeText(
            decoded, charset ? std::optional<std::string_view>(*charset) : std::nullopt, cutShort);
        if (mimeType == "text/calendar") {
            if (!acc.calendar) acc.calendar = std::move(text);
            return {};
        }
        if (text::startsWith(lowerType, "text/html")) {
            std::string plain = plainHTML(text);
            if (!acc.html) acc.html = std::move(text);
            return plain;
        }
        return text;
    }

    // Anything else: an attachment when it has a name (application parts always have one).
    std::optional<std::string> name = fileName("name", contentType);
    if (!name && text::startsWith(mimeType, "application/")) name = "Attachment";
    if (name) addAttachment(decodeHeader(*name), mimeType, headers, body, acc);
    return {};
}

bool isPlaceholder(std::string_view input) {
    std::string_view t = text::trimmedView(input);
    // Only "fewer than 40" and "300 or more" matter, so counting stops at 300.
    if (text::prefixCharacters(t, 300).size() < t.size()) return false;
    std::size_t count = text::characterCount(t);
    if (count >= 300) return false;
    if (count < 40) return true;
    try {
        static const Regex placeholder("(?i)\\b(view|open|read|see)\\b.{0,40}\\b(browser|online|web)\\b|"
                                       "\\bhtml\\b|does(n't| not) support");
        return placeholder.search(t);
    } catch (const std::exception&) {
        return false;
    }
}

bool isAutomated(const Headers& headers) {
    if (auto value = header(headers, "auto-submitted");
        value && !text::startsWith(text::lowercased(*value), "no"))
        return true;
    if (auto value = header(headers, "precedence")) {
        std::string lower = text::lowercased(*value);
        for (std::string_view word : {"bulk", "list", "junk", "auto_reply"})
            if (text::contains(lower, word)) return true;
    }
    for (const char* name : {"list-id", "list-unsubscribe", "x-autoreply", "x-autorespond"})
        if (headers.count(name)) return true;
    return false;
}

bool hasCalendar(std::string_view data, const std::vector<std::string>& attachments) {
    for (const auto& name : attachments)
        if (text::endsWith(text::lowercased(name), ".ics")) return true;
    for (std::string_view marker : {"text/calendar", "application/ics", "TEXT/CALENDAR"})
        if (findBytes(data, marker, 0) != messageNpos) return true;
    return false;
}

Parsed parse(const Headers& headers, std::string_view body, std::vector<MailFile>* files, bool cutShort) {
    Accumulators acc;
    acc.files = files;
    if (cutShort) acc.cutEnd = body.data() + body.size();
    std::string text = extract(headers, body, acc, 0);
    Parsed parsed;
    // Stored and indexed text has LF line ends only.
    if (text.find('\r') != std::string::npos) text = withLineFeeds(text);
    parsed.text = text::trimmed(cleanText(text));
    parsed.attachments = std::move(acc.attachments);
    parsed.html = std::move(acc.html);
    parsed.images = std::move(acc.images);
    parsed.calendar = std::move(acc.calendar);
    return parsed;
}

MailContent content(std::string_view data) {
    auto [headers, body] = detail::splitView(data);
    MailContent result;
    Parsed parsed = parse(headers, body, &result.files);
    result.text = std::move(parsed.text);
    result.html = std::move(parsed.html);
    result.images = std::move(parsed.images);
    return result;
}

MailMessage message(std::string_view data, const MailAccount& account, std::int64_t uid,
                    std::string_view validity, const Clock& clock) {
    auto [headers, body] = detail::splitView(data);
    MailMessage m;
    std::string rawFrom = header(headers, "from").value_or("");
    if (auto box = firstMailbox(rawFrom)) {
        m.sender = text::lowercased(box->address);
        m.senderName = std::string(trimChars(decodeHeader(box->name), "\" \t"));
        if (m.senderName == box->address) m.senderName.clear();
    } else if (std::string from = decodeHeader(rawFrom); !hasBracketedText(from)) {
        // Nothing in angle brackets either: the first word that holds an address, named by the
        // words before it ("Big Bug bb@bug.com"); no sender when no word holds one ("<>").
        auto [address, before] = firstAddressWord(from);
        m.sender = text::lowercased(address);
        std::string name = address.empty() ? from : std::move(before);
        std::erase_if(name, [](char c) { return c == '<' || c == '>'; });
        m.senderName = std::string(trimChars(name, "\" \t"));
        if (m.senderName == address) m.senderName.clear();
    } else {
        // Not an address list: the address in the first angle brackets.
        static const Regex bracketed("<([^<>]+)>");
        std::optional<std::string> inside;
        try {
            inside = bracketed.firstCapture(from);
        } catch (const std::exception&) {
        }
        std::string address = inside ? std::move(*inside) : text::trimmed(from);
        m.sender = text::lowercased(address);

        // The display name: From without its bracketed addresses, quotation marks and blanks.
        std::string name;
        name.reserve(from.size());
        for (std::size_t i = 0; i < from.size();) {
            if (from[i] == '<') {
                std::size_t end = from.find_first_of("<>", i + 1);
                if (end != messageNpos && from[end] == '>' && end > i + 1) {
                    i = end + 1;
                    continue;
                }
            }
            name.push_back(from[i++]);
        }
        m.senderName = std::string(trimChars(name, "\" \t"));
        if (m.senderName == address) m.senderName.clear();
    }

    Parsed parsed = parse(headers, body, nullptr, data.size() >= kImportLimit);
    m.date = parseDate(header(headers, "date").value_or("")).value_or(clock.now());
    m.id =
        account.id.string() + "/" + account.mailbox + "/" + std::string(validity) + "/" + std::to_string(uid);
    m.recipients = decodeHeader(header(headers, "to").value_or(""));
    m.subject = decodeHeader(header(headers, "subject").value_or("(No subject)"));
    m.body = text::prefixCharacters(parsed.text, kMaxBodyCharacters);
    if (!parsed.images.empty()) m.imageCount = static_cast<std::int64_t>(parsed.images.size());
    if (auto cc = header(headers, "cc")) m.cc = decodeHeader(*cc);
    m.automated = isAutomated(headers);
    if (hasCalendar(data, parsed.attachments)) m.calendarInvite = true;
    auto listUnsubscribe = header(headers, "list-unsubscribe");
    auto listPost = header(headers, "list-unsubscribe-post");
    m.unsubscribe =
        unsubscribe::parse(listUnsubscribe ? std::optional<std::string_view>(*listUnsubscribe) : std::nullopt,
                           listPost ? std::optional<std::string_view>(*listPost) : std::nullopt);
    if (parsed.calendar) m.meeting = meeting::parse(*parsed.calendar, parsed.text);
    m.accountID = account.id;
    m.uid = uid;
    m.attachments = std::move(parsed.attachments);
    return m;
}

} // namespace brevant::MIMEParser
