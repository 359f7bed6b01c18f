#pragma once

// Turning raw RFC 5322 / MIME mail into the records the rest of the engine works with:
// header fields and transfer decoding, text and safe HTML, the MIME walk, and the meetings
// of calendar invitations. Every function is pure and never throws: malformed input gives an
// empty, absent or partial result.

#include "Models/MailAccount.h"
#include "Models/MailMessage.h"
#include "Models/Meeting.h"
#include "Platform/Date.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::MIMEParser {

// Lower-case header name to unfolded, trimmed value. A repeated name keeps its last value, except
// the headers that give a part its structure (Content-Type, -Transfer-Encoding, -Disposition, -ID),
// which keep their first.
using Headers = std::map<std::string, std::string>;

// ---- Header fields and transfer decoding ----

struct SplitMessage {
    Headers headers;
    // The bytes after the blank line that ends the header block, unchanged.
    std::string body;
};
// Splits a message or a part at its first CR LF CR LF (else LF LF). Without a blank line the
// headers are empty and the body is the whole data.
SplitMessage split(std::string_view data);
// Decodes RFC 2047 encoded words ("=?charset?B|Q?payload?=").
std::string decodeHeader(std::string_view value);
// The value of parameter `name` (for example "charset", "boundary", "filename") in a header
// value: quoted or bare, and an RFC 2231 extended value ("name*=utf-8''...", continuations)
// when the plain form is absent.
std::optional<std::string> parameter(std::string_view name, std::string_view value);
std::string quotedPrintable(std::string_view data);
// Bytes of the named charset as UTF-8 text. Unknown charsets are read as UTF-8; bytes that are
// invalid in their charset are read as ISO-8859-1.
std::string decodeText(std::string_view data, std::optional<std::string_view> charset);
// The Date header's instant, or absent when it is in no accepted format.
std::optional<Date> parseDate(std::string_view value);
// Capture group 1 of the first match of `pattern` (compiled without options) in `text`.
std::optional<std::string> capture(std::string_view pattern, std::string_view text);

// ---- Text, safe HTML and inline images ----

// The readable text of an HTML body (not trimmed).
std::string plainHTML(std::string_view html);
// Removes invisible characters, shortens long tracking links and collapses blank lines.
std::string cleanText(std::string_view text);
// The content-security meta line that heads every sanitised body.
std::string_view contentSecurityHead();
// An HTML body with active content removed, behind a restrictive content-security policy.
std::string safeHTML(std::string_view html);
// Puts inline images into the HTML as data addresses (referenced ones in place, the others
// appended below).
std::string inlineImages(std::string_view html, const std::vector<MailImage>& images);

// ---- The MIME walk ----

constexpr int kMaxDepth = 15;
constexpr std::size_t kMaxInlineImages = 8;
constexpr std::size_t kMaxInlineImageBytes = 2'000'000;
constexpr std::size_t kMaxBodyCharacters = 80'000;
// The sync imports at most this many bytes of a message; a message this long was cut there.
constexpr std::size_t kImportLimit = 524'288;

// What the walk collects besides the body text, in walk order.
struct Accumulators {
    std::vector<std::string> attachments;
    std::optional<std::string> html;
    std::vector<MailImage> images;
    // Attached files with their bytes; null when files are not collected.
    std::vector<MailFile>* files = nullptr;
    std::optional<std::string> calendar;
    // The end of a message that was cut at the import limit (null otherwise): text running up to
    // it may end inside a character.
    const char* cutEnd = nullptr;
};

struct Parsed {
    std::string text;
    std::vector<std::string> attachments;
    std::optional<std::string> html;
    std::vector<MailImage> images;
    std::optional<std::string> calendar;
};

// The indexed message of raw mail. `clock` gives the date of a message without a readable one.
MailMessage message(std::string_view data, const MailAccount& account, std::int64_t uid,
                    std::string_view validity, const Clock& clock = Clock::system());
// A downloaded original: the whole cleaned text, the first HTML body, inline images and files.
MailContent content(std::string_view data);
// Walks a message from depth 0 and cleans its text; attached files go to `files` when given.
Parsed parse(const Headers& headers, std::string_view body, std::vector<MailFile>* files,
             bool cutShort = false);
// One step of the walk: the text this part contributes to the body.
std::string extract(const Headers& headers, std::string_view body, Accumulators& accumulators, int depth);
// Whether a plain-text alternative is a stub that only points to the HTML version.
bool isPlaceholder(std::string_view text);
// Bulk, list or auto-reply mail.
bool isAutomated(const Headers& headers);
// Whether the message carries a calendar invitation.
bool hasCalendar(std::string_view data, const std::vector<std::string>& attachments);

} // namespace brevant::MIMEParser

// ---- Meetings of calendar invitations ----
namespace brevant::meeting {

// The meeting of an invitation's calendar text, with `text` (the message's plain text) as a
// second place to look for the call's link. Absent for replies, events without a timed start
// and text without an event.
std::optional<Meeting> parse(std::string_view ics, std::string_view text);
// The first link in the text that joins a call of a recognised video-call service.
std::optional<std::string> link(std::string_view text);

// Windows time zone names of invitations, with the IANA zone used for each.
const std::map<std::string, std::string, std::less<>>& windowsZones();
// Host names of the recognised video-call services (subdomains count too).
extern const std::array<std::string_view, 10> services;

} // namespace brevant::meeting
