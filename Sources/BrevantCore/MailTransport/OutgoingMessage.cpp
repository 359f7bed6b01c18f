/*
 * Builds the text of one outgoing mail in memory, touching neither network nor disk. The make()
 * that takes a clock draws the time and two random ids and hands them to the other make(), which
 * collects the message as a list of lines and joins them with CR LF once at the end. Subject and
 * body go through base64, so their bytes cannot disturb that line structure, while the addresses
 * are inserted as given and must be free of line breaks.
 */
#include "MailTransport/OutgoingMessage.h"

#include "DraftFormat.h"
#include "Platform/Text.h"

#include <vector>

namespace brevant::OutgoingMessage {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// The two wrappers take 10 and 2 characters, the 12 that kWordBytes subtracts. The 63 left hold 15
// base64 groups of 4, so 45 bytes fit and a full word is 72 long.
constexpr std::string_view kWordStart = "=?UTF-8?B?";
constexpr std::string_view kWordEnd = "?=";

std::string encodedWord(std::string_view bytes) {
    return std::string(kWordStart) + text::base64Encode(bytes) + std::string(kWordEnd);
}

// Bytes of text that fit in one encoded word.
constexpr std::size_t kWordBytes = (kEncodedWordLength - 12) / 4 * 3;

} // namespace

std::string encodedBody(std::string_view text) {
    const std::string encoded = text::base64Encode(text);
    std::string out;
    out.reserve(encoded.size() + encoded.size() / kBodyLineLength * 2);
    for (std::size_t pos = 0; pos < encoded.size(); pos += kBodyLineLength) {
        if (pos > 0) out += kCRLF;
        // append() stops at the end of the string: 58 bytes encode to 80 characters, giving lines
        // of 76 and 4.
        out.append(encoded, pos, kBodyLineLength);
    }
    return out;
}

std::string subjectHeader(std::string_view subject) {
    std::string header = "Subject: ";
    if (subject.size() <= kWordBytes) return header + encodedWord(subject);
    // Too long for one word: words of whole characters, each line folded.
    std::size_t start = 0;
    while (start < subject.size()) {
        std::size_t end = start;
        // Extends the word by whole characters. After 44 ASCII bytes a two-byte character would
        // make 46, over 45, so it starts the next word.
        for (std::size_t next = start; next < subject.size();) {
            text::decodeUTF8(subject, next);
            if (next - start > kWordBytes) break;
            end = next;
        }
        if (start > 0) header += "\r\n ";
        header += encodedWord(subject.substr(start, end - start));
        start = end;
    }
    return header;
}

std::string messageIDDomain(std::string_view sender) {
    auto at = sender.rfind('@');
    return std::string(at == std::string_view::npos ? sender : sender.substr(at + 1));
}

std::string make(std::string_view sender, std::string_view recipient, std::string_view subject,
                 std::string_view body, Date now, const UUID& messageID, const UUID& boundary) {
    std::vector<std::string> lines = {
        "From: <" + std::string(sender) + ">",
        "To: <" + std::string(recipient) + ">",
        subjectHeader(subject),
        "Date: " + formatDate(now, "EEE, dd MMM yyyy HH:mm:ss Z"),
        "Message-ID: <" + messageID.string() + "@" + messageIDDomain(sender) + ">",
        "MIME-Version: 1.0",
    };
    if (!DraftFormat::isFormatted(body)) {
        // The empty entry makes the blank line that ends the headers; the last one gives the
        // message its final CR LF.
        lines.insert(lines.end(), {"Content-Type: text/plain; charset=UTF-8",
                                   "Content-Transfer-Encoding: base64", "", encodedBody(body), ""});
    } else {
        // Base64 contains no "-", so an encoded body line can never look like this separator.
        const std::string separator = "brevant-" + boundary.string();
        lines.insert(lines.end(),
                     {"Content-Type: multipart/alternative; boundary=\"" + separator + "\"", "",
                      "--" + separator, "Content-Type: text/plain; charset=UTF-8",
                      "Content-Transfer-Encoding: base64", "", encodedBody(DraftFormat::plain(body)),
                      "--" + separator, "Content-Type: text/html; charset=UTF-8",
                      "Content-Transfer-Encoding: base64", "", encodedBody(DraftFormat::html(body)),
                      "--" + separator + "--", ""});
    }
    return text::join(lines, kCRLF);
}

std::string make(std::string_view sender, std::string_view recipient, std::string_view subject,
                 std::string_view body, const Clock& clock) {
    return make(sender, recipient, subject, body, clock.now(), UUID::random(), UUID::random());
}

} // namespace brevant::OutgoingMessage
