/*
 * Builds, checks and serialises outgoing mail. A draft comes from the fields of a caller, from
 * forwarding, which quotes a received message, or from fromJson. None of these checks the result,
 * so validateForSending has to run before the draft is sent. A receipt records the time and the
 * sending address, and goes through JSON in the same way.
 */
#include "MailDraft.h"

#include "DraftFormat.h"
#include "Models/MailAccount.h"
#include "Models/MailMessage.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <utility>
#include <vector>

namespace brevant {

namespace {


// The pieces of `s` between line-break characters, empty pieces dropped.
std::vector<std::string> linesDroppingEmpty(std::string_view s) {
    std::vector<std::string> pieces;
    std::string current;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t cp = text::decodeUTF8(s, pos);
        if (text::isLineBreak(cp)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before the next piece
            // is collected.
            current.clear();
        } else {
            current.append(s.substr(start, pos - start));
        }
    }
    // The last piece has no line break after it and is added here. "a\n\nb" gives "a" and "b".
    if (!current.empty()) pieces.push_back(std::move(current));
    return pieces;
}

} // namespace

void MailDraft::validateForSending() const {
    // Both limits are inclusive and count bytes, so an accented letter in UTF-8 uses up two or
    // more. The `from` address is not checked here.
    bool ok = MailAccount::validEmail(to) && !text::isBlank(subject) && !text::containsLineBreak(subject) &&
              subject.size() <= kSubjectByteLimit && !text::isBlank(body) && body.size() <= kBodyByteLimit;
    if (!ok)
        throw BrevantError("Enter one valid recipient, a single-line subject, and a message before sending.");
}

MailDraft MailDraft::forwarding(const MailMessage& message, std::string_view note, std::string_view to) {
    // A subject folded over several lines becomes one line, because validateForSending rejects
    // line breaks and the quoted header needs one line per field.
    std::string subject = text::join(linesDroppingEmpty(message.subject), " ");

    std::string from =
        message.senderName.empty() ? message.sender : message.senderName + " <" + message.sender + ">";
    std::string header = std::string(DraftFormat::kForwardMarker) + "\nFrom: " + from +
                         "\nDate: " + formatLongDateShortTime(message.date) + "\nSubject: " + subject +
                         "\nTo: " + message.recipients;

    // Only the comparison uses the lowercase copy. "FW: Budget" stays as it is, while "Budget"
    // becomes "Fwd: Budget".
    std::string lower = text::lowercased(subject);
    std::string newSubject =
        text::startsWith(lower, "fwd:") || text::startsWith(lower, "fw:") ? subject : "Fwd: " + subject;

    std::string body;
    // A blank note adds nothing, so the body then starts directly with the forward marker.
    std::string trimmedNote = text::trimmed(note);
    if (!trimmedNote.empty()) body = trimmedNote + "\n\n";
    body += header + "\n\n" + message.body;

    return MailDraft{std::string(to), std::move(newSubject), std::move(body), std::nullopt};
}

Json MailDraft::toJson() const {
    return JsonWriter()
        .field("to", to)
        .field("subject", subject)
        .field("body", body)
        .field("from", from)
        .take();
}

// The keys must stay the same as in toJson. Only `from` may be absent.
MailDraft MailDraft::fromJson(const JsonObject& o) {
    MailDraft d;
    d.to = o.required<std::string>("to");
    d.subject = o.required<std::string>("subject");
    d.body = o.required<std::string>("body");
    d.from = o.optional<std::string>("from");
    return d;
}

SendReceipt::SendReceipt(Date acceptedAt, std::string from) : acceptedAt(acceptedAt), from(std::move(from)) {}

// The clock is a parameter, so a caller can supply a fixed time.
SendReceipt::SendReceipt(std::string from, const Clock& clock)
    : acceptedAt(clock.now()), from(std::move(from)) {}

Json SendReceipt::toJson() const {
    return JsonWriter().field("acceptedAt", acceptedAt).field("from", from).take();
}

SendReceipt SendReceipt::fromJson(const JsonObject& o) {
    SendReceipt r;
    r.acceptedAt = o.required<Date>("acceptedAt");
    r.from = o.required<std::string>("from");
    return r;
}

} // namespace brevant
