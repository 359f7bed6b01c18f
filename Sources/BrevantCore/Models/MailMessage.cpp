/*
 * Converts stored messages to and from JSON and turns the attachments of a downloaded original
 * into text and usable file names. attachmentText() picks out the PDF and plain-text files,
 * extracts their text and labels each with safeName(), which passes the name to safeFileName().
 * That function works in steps whose order matters: take the last path component, replace unsafe
 * characters, trim the ends, then cut to the character limit and the byte limit.
 */
#include "Models/MailMessage.h"

#include "PDFText.h"
#include "Platform/Text.h"

#include <utility>

namespace brevant {

namespace {

// Both limits are needed, since one character can take several bytes: 200 two-byte letters pass
// this limit but fill 400 bytes.
constexpr std::size_t kSafeNameCharacters = 200;
// The longest file name Linux file systems take, in bytes.
constexpr std::size_t kSafeNameBytes = 255;
// Longest extension (dot included) kept whole when a name is cut to its byte limit.
constexpr std::size_t kKeptExtensionBytes = 32;

// The part after the last "/" once trailing slashes are ignored; "/" for a
// name made only of slashes.
std::string_view lastPathComponent(std::string_view name) {
    // The search below finds nothing in an empty name either, so without this test an empty name
    // would come back as "/". For "a/b//" the trailing slashes go first, leaving "a/b" and then
    // "b".
    if (name.empty()) return name;
    auto end = name.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    name = name.substr(0, end + 1);
    auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool isUnsafeInName(char32_t cp) {
    return cp == U'/' || cp == U':' || cp == U'\\' || cp == 0 || text::isControl(cp) || text::isLineBreak(cp);
}

bool isTrimmedFromName(char32_t cp) {
    return cp == U'.' || text::isWhitespace(cp);
}

// Works on whole code points, so a blank of several bytes is removed in one piece. Inner dots
// stay, ".profile" becomes "profile", and ".." becomes empty.
std::string trimmingDotsAndBlanks(std::string_view s) {
    auto cps = text::codePoints(s);
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && isTrimmedFromName(cps[begin]))
        ++begin;
    while (end > begin && isTrimmedFromName(cps[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        text::appendUTF8(out, cps[i]);
    return out;
}

// Cuts `name` to the byte limit at a character boundary, keeping a short extension.
std::string fittingBytes(const std::string& name) {
    if (name.size() <= kSafeNameBytes) return name;
    auto dot = name.rfind('.');
    // For 150 two-byte letters plus ".pdf" (304 bytes), the extension takes 4 bytes and leaves 251
    // for the stem. That holds 125 letters, so the result is 254 bytes long.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kKeptExtensionBytes) {
        std::string stem =
            text::prefixBytes(std::string_view(name).substr(0, dot), kSafeNameBytes - (name.size() - dot));
        if (!stem.empty()) return stem + name.substr(dot);
    }
    return text::prefixBytes(name, kSafeNameBytes);
}

// The name counts as well as the type, so a PDF sent as "application/octet-stream" is still
// recognised.
bool isPDF(const MailFile& file) {
    return file.type == "application/pdf" || text::endsWith(text::lowercased(file.name), ".pdf");
}

bool isReadableText(const MailFile& file) {
    return text::startsWith(file.type, "text/") && file.type != "text/html";
}

} // namespace

// Returns a reference into this message, valid only while the message exists and the chosen field
// is unchanged.
const std::string& MailMessage::displayName() const {
    return senderName.empty() ? sender : senderName;
}

Json MailMessage::toJson() const {
    return JsonWriter()
        .field("id", id)
        .field("accountID", accountID)
        .field("uid", uid)
        .field("sender", sender)
        .field("senderName", senderName)
        .field("recipients", recipients)
        .field("subject", subject)
        .field("body", body)
        .field("date", date)
        .field("attachments", attachments)
        .field("imageCount", imageCount)
        .field("cc", cc)
        .field("automated", automated)
        .field("calendarInvite", calendarInvite)
        .field("unsubscribe", unsubscribe)
        .field("meeting", meeting)
        .take();
}

MailMessage MailMessage::fromJson(const JsonObject& o) {
    MailMessage m;
    m.id = o.required<std::string>("id");
    m.accountID = o.required<UUID>("accountID");
    m.uid = o.required<std::int64_t>("uid");
    m.sender = o.required<std::string>("sender");
    m.senderName = o.required<std::string>("senderName");
    m.recipients = o.required<std::string>("recipients");
    m.subject = o.required<std::string>("subject");
    m.body = o.required<std::string>("body");
    m.date = o.required<Date>("date");
    m.attachments = o.required<std::vector<std::string>>("attachments");
    m.imageCount = o.optional<std::int64_t>("imageCount");
    m.cc = o.optional<std::string>("cc");
    m.automated = o.optional<bool>("automated");
    m.calendarInvite = o.optional<bool>("calendarInvite");
    m.unsubscribe = o.optional<Unsubscribe>("unsubscribe");
    m.meeting = o.optional<Meeting>("meeting");
    return m;
}

// A "image/png" holding the bytes "abc" gives "data:image/png;base64,YWJj".
std::string MailImage::dataURI() const {
    return "data:" + type + ";base64," + text::base64Encode(data);
}

std::string MailFile::safeName() const {
    return safeFileName(name);
}

// "../a:b.txt." becomes "a:b.txt.", then "a-b.txt.", then "a-b.txt". A name of slashes alone ends
// as "-", while ".." ends as "Attachment".
std::string safeFileName(std::string_view name) {
    std::string replaced;
    std::string_view component = lastPathComponent(name);
    std::size_t pos = 0;
    while (pos < component.size()) {
        // decodeUTF8 moves `pos` past the character, so `start` marks where its original bytes
        // begin.
        std::size_t start = pos;
        char32_t cp = text::decodeUTF8(component, pos);
        // A genuine U+FFFD takes three bytes in UTF-8, so the same code point from a single byte
        // means that the byte was invalid.
        if (isUnsafeInName(cp))
            replaced += '-';
        else if (cp == 0xFFFD && pos - start == 1 && static_cast<unsigned char>(component[start]) >= 0x80)
            replaced += "\xEF\xBF\xBD"; // an invalid byte: never copied into a name
        else
            replaced.append(component.substr(start, pos - start));
    }
    std::string result = trimmingDotsAndBlanks(replaced);
    if (result.empty()) return "Attachment";
    result = fittingBytes(text::prefixCharacters(result, kSafeNameCharacters));
    return result.empty() ? "Attachment" : result;
}

std::string MailContent::attachmentText() const {
    std::string out;
    for (const auto& file : files) {
        std::optional<std::string> content;
        // The PDF test comes first, so a file named "x.pdf" with type "text/plain" goes to the PDF
        // extractor. Text that is not valid UTF-8 is skipped.
        if (isPDF(file))
            content = PDFText::extract(file.data);
        else if (isReadableText(file) && text::isValidUTF8(file.data))
            content = file.data;
        if (!content) continue;
        std::string trimmed = text::trimmed(*content);
        if (trimmed.empty()) continue;
        // Adding the gap before a file, and only once there is output, avoids a blank line at
        // either end when files are skipped.
        if (!out.empty()) out += "\n\n";
        out += "[" + file.safeName() + "]\n" + trimmed;
    }
    return out;
}

} // namespace brevant
