/*
 * Checks the text of outgoing mail: headers, base64 bodies, the two-part form for bodies with
 * markup, and folded subjects. Most tests pass a fixed date, message ID and boundary so the output
 * can be compared exactly, and some read it back with MIMEParser. The date header follows the
 * current time zone, which is shared by the process: the tests that expect +0000 need a zone at
 * UTC, and the last test must put the zone back.
 */
#include "MailTransport/OutgoingMessage.h"

#include "DraftFormat.h"
#include "MIMEParser.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <random>

using namespace brevant;

namespace {

// The parse result is dereferenced unchecked during static initialization, so both literals must
// stay valid UUIDs.
const UUID kMessageID = *UUID::parse("11111111-2222-4333-8444-555555555555");
const UUID kBoundary = *UUID::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
// 2024-03-05 14:07:09 UTC
const Date kSendNow = Date::fromUnix(1709647629);

// A message that ends in CRLF gives an empty last element, so the expected counts are one more
// than the lines written: ten written lines count as 11.
std::vector<std::string> crlfLines(const std::string& message) {
    return text::split(message, "\r\n");
}

std::string decodeBase64Lines(const std::string& lines) {
    std::string out;
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a string.
    EXPECT_TRUE(text::base64DecodeStrict(text::replacingAll(lines, "\r\n", ""), out));
    return out;
}

} // namespace

TEST(OutgoingMessage, PlainBodyIsElevenLines) {
    std::string message = OutgoingMessage::make("ada@example.com", "bob@example.org", "Lunch",
                                                "See you at noon.", kSendNow, kMessageID, kBoundary);
    EXPECT_EQ(message, "From: <ada@example.com>\r\n"
                       "To: <bob@example.org>\r\n"
                       "Subject: =?UTF-8?B?THVuY2g=?=\r\n"
                       "Date: Tue, 05 Mar 2024 14:07:09 +0000\r\n"
                       "Message-ID: <11111111-2222-4333-8444-555555555555@example.com>\r\n"
                       "MIME-Version: 1.0\r\n"
                       "Content-Type: text/plain; charset=UTF-8\r\n"
                       "Content-Transfer-Encoding: base64\r\n"
                       "\r\n"
                       "U2VlIHlvdSBhdCBub29uLg==\r\n");
    EXPECT_EQ(crlfLines(message).size(), 11u);
    EXPECT_TRUE(text::isASCII(message));
}

TEST(OutgoingMessage, MarkupBodyIsAnAlternativeOfTwentyLines) {
    // Short enough for each encoded part to fit on one line.
    const std::string body = "**Hi**";
    std::string message = OutgoingMessage::make("ada@example.com", "bob@example.org", "Plan", body, kSendNow,
                                                kMessageID, kBoundary);
    auto lines = crlfLines(message);
    ASSERT_EQ(lines.size(), 20u);
    const std::string boundary = "brevant-AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
    EXPECT_EQ(lines[6], "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "--" + boundary);
    EXPECT_EQ(lines[9], "Content-Type: text/plain; charset=UTF-8");
    EXPECT_EQ(lines[10], "Content-Transfer-Encoding: base64");
    EXPECT_EQ(lines[11], "");
    // The plain text goes before the HTML because mail readers take the last alternative they can
    // show.
    EXPECT_EQ(decodeBase64Lines(lines[12]), DraftFormat::plain(body));
    EXPECT_EQ(lines[13], "--" + boundary);
    EXPECT_EQ(lines[14], "Content-Type: text/html; charset=UTF-8");
    EXPECT_EQ(lines[15], "Content-Transfer-Encoding: base64");
    EXPECT_EQ(lines[16], "");
    EXPECT_EQ(decodeBase64Lines(lines[17]), DraftFormat::html(body));
    EXPECT_EQ(lines[18], "--" + boundary + "--");
    EXPECT_EQ(lines[19], "");
    std::size_t count = 0;
    for (std::size_t pos = message.find(boundary); pos != std::string::npos;
         pos = message.find(boundary, pos + 1))
        ++count;
    // Once in the header, once before each of the two parts and once in the closing line.
    EXPECT_EQ(count, 4u);
    EXPECT_TRUE(text::isASCII(message));
}

TEST(OutgoingMessage, AnotherMailReaderSeesTheSameTexts) {
    const std::string body =
        "Hello **Bob**,\nsee [the plan](https://example.com/plan).\n\n\u00c9t\u00e9 \U0001F600";
    std::string message = OutgoingMessage::make("ada@example.com", "bob@example.org", "Caf\u00e9 plan", body,
                                                kSendNow, kMessageID, kBoundary);
    auto content = MIMEParser::content(message);
    EXPECT_EQ(content.html, DraftFormat::html(body));
    auto headers = MIMEParser::split(message).headers;
    EXPECT_EQ(MIMEParser::decodeHeader(headers["subject"]), "Caf\u00e9 plan");
    EXPECT_EQ(headers["from"], "<ada@example.com>");

    std::string plain = OutgoingMessage::make("ada@example.com", "bob@example.org", "s",
                                              "Plain \u00e9t\u00e9", kSendNow, kMessageID, kBoundary);
    EXPECT_EQ(MIMEParser::content(plain).text, "Plain \u00e9t\u00e9");
}

TEST(OutgoingMessage, BodyLinesAreBase64OfAtMost76Characters) {
    // Base64 turns 3 bytes into 4 characters, so 57 bytes fill a line of 76 exactly. The 58th byte
    // starts a second line of one padded group, 4 characters, with no line break after it.
    EXPECT_EQ(OutgoingMessage::encodedBody(std::string(57, 'x')).size(), 76u);
    std::string two = OutgoingMessage::encodedBody(std::string(58, 'x'));
    auto lines = text::split(two, "\r\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), 76u);
    EXPECT_EQ(lines[1].size(), 4u);
    EXPECT_EQ(OutgoingMessage::encodedBody(""), "");

    // The body's own bare line feeds travel unchanged inside base64.
    const std::string body = "first\nsecond\r\nthird\n\u00e9t\u00e9 \U0001F600";
    std::string message =
        OutgoingMessage::make("a@example.com", "b@example.com", "", body, kSendNow, kMessageID, kBoundary);
    auto messageLines = crlfLines(message);
    // Index 9 follows eight headers and the blank line. The body is 30 bytes, so its base64 fits
    // on that one line.
    EXPECT_EQ(decodeBase64Lines(messageLines[9]), body);
    // Once the CRLF pairs are removed, a carriage return or line feed that remains must have stood
    // alone.
    EXPECT_EQ(text::replacingAll(message, "\r\n", "").find('\n'), std::string::npos) << "a bare line feed";
    EXPECT_EQ(text::replacingAll(message, "\r\n", "").find('\r'), std::string::npos)
        << "a bare carriage return";
}

TEST(OutgoingMessage, SubjectsAndMessageIDs) {
    // The literal is in two pieces because two question marks and an equals sign in a row form a
    // trigraph, which older C++ modes read as a hash sign.
    EXPECT_EQ(OutgoingMessage::subjectHeader(""), "Subject: =?UTF-8?B?"
                                                  "?=");
    EXPECT_EQ(OutgoingMessage::subjectHeader("Re: Caf\u00e9"), "Subject: =?UTF-8?B?UmU6IENhZsOp?=");
    EXPECT_EQ(OutgoingMessage::messageIDDomain("ada@example.com"), "example.com");
    // The last at sign decides. Without one the whole address is used, so the message ID still has
    // a right-hand side.
    EXPECT_EQ(OutgoingMessage::messageIDDomain("odd@name@host.example"), "host.example");
    EXPECT_EQ(OutgoingMessage::messageIDDomain("no-at-sign"), "no-at-sign");
    std::string message =
        OutgoingMessage::make("no-at-sign", "b@example.com", "x", "y", kSendNow, kMessageID, kBoundary);
    EXPECT_NE(message.find("Message-ID: <11111111-2222-4333-8444-555555555555@no-at-sign>\r\n"),
              std::string::npos);
}

TEST(OutgoingMessage, LongSubjectsAreFoldedIntoWordsOfWholeCharacters) {
    std::mt19937 random(7);
    const std::vector<std::string> pieces = {"a", "Z", " ", "\u00e9", "\u4e2d", "\U0001F600", "e\u0301", "-"};
    // The lengths sit around the limit for one word: 45 bytes give 60 base64 characters, 72 with
    // the 12 that enclose them.
    for (std::size_t length : {44u, 45u, 46u, 47u, 90u, 91u, 300u, 2000u}) {
        std::string subject;
        // Pieces are one to four bytes long and added whole, so the subject can end up to three
        // bytes over the length; the check below therefore goes by its real size.
        while (subject.size() < length)
            subject += pieces[random() % pieces.size()];
        std::string header = OutgoingMessage::subjectHeader(subject);
        SCOPED_TRACE(subject);
        auto lines = text::split(header, "\r\n");
        if (subject.size() <= 45) {
            EXPECT_EQ(lines.size(), 1u);
        } else {
            EXPECT_GT(lines.size(), 1u);
        }
        std::string joined;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The first line starts with the nine characters of "Subject: ", a folded line with a
            // single space.
            std::string word = lines[i].substr(i == 0 ? 9 : 1);
            EXPECT_EQ(lines[i].substr(0, i == 0 ? 9 : 1), i == 0 ? "Subject: " : " ");
            EXPECT_LE(word.size(), OutgoingMessage::kEncodedWordLength);
            EXPECT_LE(lines[i].size(), 998u);
            ASSERT_TRUE(text::startsWith(word, "=?UTF-8?B?") && text::endsWith(word, "?="));
            std::string bytes;
            // Ten characters open the word and two close it. Decoding each word alone shows a
            // character cut between two words as invalid UTF-8.
            ASSERT_TRUE(text::base64DecodeStrict(word.substr(10, word.size() - 12), bytes));
            EXPECT_TRUE(text::isValidUTF8(bytes)) << "a word splits a character";
            joined += bytes;
        }
        EXPECT_EQ(joined, subject);
        // A mail reader puts the words back together.
        EXPECT_EQ(MIMEParser::decodeHeader(header.substr(9)), subject);
    }
}

TEST(OutgoingMessage, EachMessageGetsFreshIdentifiers) {
    FixedClock clock(kSendNow);
    // The markup is needed: a plain body has no boundary to compare.
    const std::string body = "**bold**";
    std::string first = OutgoingMessage::make("a@example.com", "b@example.com", "s", body, clock);
    std::string second = OutgoingMessage::make("a@example.com", "b@example.com", "s", body, clock);
    auto header = [](const std::string& message, const std::string& name) {
        // The name may stand inside a line, as "boundary=" does, but it must be present, or substr
        // throws.
        auto start = message.find(name);
        return message.substr(start, message.find("\r\n", start) - start);
    };
    EXPECT_NE(header(first, "Message-ID:"), header(second, "Message-ID:"));
    EXPECT_NE(header(first, "boundary="), header(second, "boundary="));
    EXPECT_EQ(header(first, "Date:"), "Date: Tue, 05 Mar 2024 14:07:09 +0000");
}

TEST(OutgoingMessage, DateFollowsTheCurrentTimeZone) {
    std::string zone = currentTimeZoneID();
    ASSERT_TRUE(setCurrentTimeZone("Europe/Berlin"));
    std::string message =
        OutgoingMessage::make("a@example.com", "b@example.com", "s", "b", kSendNow, kMessageID, kBoundary);
    // Restored before the check, so the tests that expect +0000 are not affected. Berlin is still
    // on winter time on 5 March, hence 15:07:09 +0100 for 14:07:09 UTC.
    setCurrentTimeZone(zone);
    EXPECT_NE(message.find("\r\nDate: Tue, 05 Mar 2024 15:07:09 +0100\r\n"), std::string::npos) << message;
}
