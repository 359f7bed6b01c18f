// The outgoing message built from a draft the assistant wrote: the subject and
// the body come from the AI tool. Input: subject, then (after the part
// separator) the body.

#include "MIMEParser.h"
#include "MailTransport/OutgoingMessage.h"
#include "Support.h"

using namespace brevant;

// Builds one message between two fixed addresses, checks its raw form, then reads it back with the
// parser used for incoming mail. Going through both directions shows that neither subject nor body
// can disturb the headers around them. The random id is drawn once per process, so it differs
// between runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::parts(fuzz::text(data, size), 2);
    const std::string subject(parts[0]);
    const std::string body(parts[1]);
    static const UUID id = UUID::random();
    const std::string message =
        OutgoingMessage::make("ada@example.com", "bob@example.org", subject, body, Date(7e8), id, id);

    fuzz::check(text::isASCII(message), "the message is ASCII");
    // Splitting removes each proper CRLF pair, so a CR or LF still inside a piece stood alone. The
    // 998 bytes leave out the line ending itself.
    for (const auto& line : text::split(message, "\r\n")) {
        fuzz::check(line.size() <= 998, "a line of at most 998 bytes", line);
        fuzz::check(line.find('\n') == std::string::npos && line.find('\r') == std::string::npos,
                    "no bare line break", line);
    }
    const std::string header = OutgoingMessage::subjectHeader(subject);
    fuzz::check(message.find("\r\n" + header + "\r\n") != std::string::npos,
                "the subject header is in place");
    // Nine is the length of "Subject: ", leaving just the encoded value to decode.
    if (text::isValidUTF8(subject))
        fuzz::check(MIMEParser::decodeHeader(header.substr(9)) == subject, "the subject reads back", header);
    auto headers = MIMEParser::split(message).headers;
    fuzz::check(headers["from"] == "<ada@example.com>", "the sender header survives", headers["from"]);
    fuzz::check(headers["to"] == "<bob@example.org>", "the recipient header survives", headers["to"]);
    return 0;
}
