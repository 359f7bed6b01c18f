// MIMEParser::message on raw mail, as every sync calls it for each fetched
// message: the record must be valid UTF-8 throughout, keep its body limit and
// survive the knowledge base's JSON form.

#include "MIMEParser.h"
#include "Support.h"

#include "Platform/Date.h"

using namespace brevant;

// Parses the input as one message under a fixed account, UID, validity and clock, so that a
// failing input can be replayed with the same surroundings. Clock and account are built on the
// first call and reused unchanged. Text fields are checked one by one before the JSON round trip,
// so bad encoding is reported under the field's name.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FixedClock clock(Date::fromUnix(1748736000.0));
    static const MailAccount account = [] {
        MailAccount a;
        a.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
        a.email = "me@example.com";
        return a;
    }();

    MailMessage message = MIMEParser::message(fuzz::text(data, size), account, 42, "7", clock);

    fuzz::checkUTF8(message.id, "message id");
    fuzz::checkUTF8(message.sender, "sender");
    fuzz::checkUTF8(message.senderName, "sender name");
    fuzz::checkUTF8(message.recipients, "recipients");
    fuzz::checkUTF8(message.subject, "subject");
    fuzz::checkUTF8(message.body, "body");
    fuzz::checkUTF8(message.attachments, "attachment name");
    fuzz::checkUTF8(message.cc, "cc");
    if (message.unsubscribe) {
        fuzz::checkUTF8(message.unsubscribe->url, "unsubscribe url");
        fuzz::checkUTF8(message.unsubscribe->mailto, "unsubscribe mailto");
    }
    if (message.meeting) {
        fuzz::checkUTF8(message.meeting->uid, "meeting uid");
        fuzz::checkUTF8(message.meeting->link, "meeting link");
    }
    // The limit counts characters, and a string never has more characters than bytes, so a body
    // within the limit in bytes needs no count. Two-byte letters may fill twice the limit in bytes
    // and still pass.
    if (message.body.size() > MIMEParser::kMaxBodyCharacters)
        fuzz::check(text::characterCount(message.body) <= MIMEParser::kMaxBodyCharacters, "body limit");
    fuzz::check(message.sender == text::lowercased(message.sender), "sender is lower case", message.sender);
    fuzz::checkRoundTrip(message, "message JSON");
    return 0;
}
