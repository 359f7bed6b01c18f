/*
 * Runs whole raw messages through message(), which gives the record to store, and content(), which
 * gives the full text, HTML, files and inline images, and compares the results field by field.
 * Input comes from files in the fixtures directory or from strings built in place, where crlf()
 * and alternative() supply line ends and multipart framing. parseMessage() fills in the same
 * account, message number and clock for each call, so ids and fallback dates can be predicted.
 * Several tests give one raw message to both functions, since the two must agree on how the parts
 * are split and chosen.
 */
#include "MIMEParser.h"

#include "Platform/Date.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

using namespace brevant;
using namespace brevant::MIMEParser;

namespace {

// Binary mode matters: text mode could translate the CR LF pairs and raw 8-bit bytes that the
// tests are about. A file that cannot be opened is recorded as a failure by name, but the test
// goes on with an empty string, so later failures in the same test may be mere consequences.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/MIMEParser/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The UUID is dereferenced without a check, so the literal must stay well formed. It is written in
// lowercase here, while the message id is expected to hold it in uppercase.
MailAccount account() {
    MailAccount a;
    a.id = *UUID::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    a.mailbox = "INBOX";
    return a;
}

// A clock that stands still makes the fallback date testable: a message with no readable Date
// header must get exactly this instant.
const FixedClock kClock(Date::fromUnix(1'700'000'000));

// 42 and "7" both show up in the message id, which ends in "/INBOX/7/42": the string comes before
// the number, the reverse of the argument order here.
MailMessage parseMessage(const std::string& raw) {
    return message(raw, account(), 42, "7", kClock);
}

// Adds a CR before each LF without looking at what precedes it, so pass text with bare LF. An
// existing "\r\n" would turn into "\r\r\n", which the parser would read as an extra line break.
std::string crlf(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A two-part alternative with the given plain and HTML bodies.
std::string alternative(const std::string& plain, const std::string& html) {
    // Both bodies pass through crlf() as well, so they must hold bare LF. The line break written
    // before the next delimiter stays with the part in front of it, which is why a 120-character
    // body counts as 121.
    return crlf("Content-Type: multipart/alternative; boundary=x\n\n--x\nContent-Type: text/plain\n\n" +
                plain + "\n--x\nContent-Type: text/html\n\n" + html + "\n--x--\n");
}

} // namespace

TEST(MIMEParserMessage, PlaceholderAlternativeTakesTheHTMLText) {
    MailMessage m = parseMessage(fixture("alternative-placeholder.eml"));
    EXPECT_EQ(m.id, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B/INBOX/7/42");
    EXPECT_EQ(m.accountID, account().id);
    EXPECT_EQ(m.uid, 42);
    EXPECT_EQ(m.sender, "news@shop.example");
    EXPECT_EQ(m.senderName, "Shop, Inc.");
    EXPECT_EQ(m.subject, "Spring sale");
    EXPECT_EQ(m.recipients, "you@example.com");
    EXPECT_TRUE(text::startsWith(m.body, "Spring sale on every garden tool."));
    EXPECT_EQ(m.body.find("View this email"), std::string::npos);
    EXPECT_EQ(m.body.find("epilogue"), std::string::npos);
    EXPECT_DOUBLE_EQ(m.date.unix(), 1709649015);
    EXPECT_EQ(m.automated, true);
    EXPECT_EQ(m.calendarInvite, std::nullopt);
    // Nothing found is reported as nullopt for the image count, the copy line and the invitation
    // flag, not as zero, an empty string or false.
    EXPECT_EQ(m.imageCount, std::nullopt);
    EXPECT_EQ(m.cc, std::nullopt);
    ASSERT_TRUE(m.unsubscribe);
    EXPECT_EQ(m.unsubscribe->url, "https://shop.example/u/123");
    // The mailto value is kept without its scheme, and its subject stays percent-encoded.
    EXPECT_EQ(m.unsubscribe->mailto, "leave@shop.example?subject=Remove%20me");
    EXPECT_TRUE(m.unsubscribe->oneClick);
    EXPECT_EQ(m.meeting, std::nullopt);

    MailContent c = content(fixture("alternative-placeholder.eml"));
    ASSERT_TRUE(c.html);
    EXPECT_TRUE(text::startsWith(*c.html, "<html><body><p>Spring sale"));
    // content() must reach the same choice between plain text and HTML as message(). The two
    // strings can be equal because this text is shorter than the limit at which message() cuts the
    // body.
    EXPECT_EQ(c.text, m.body);
    EXPECT_TRUE(c.files.empty());
}

TEST(MIMEParserMessage, AlternativeChoice) {
    const std::string stub31 = "View this email in your browser";
    ASSERT_EQ(stub31.size(), 31u);
    std::string html500(500, 'h');
    // The sentence is 70 characters long, so 50 filler letters bring it to 120. It holds "open it
    // online", which makes it a placeholder by its wording although it is no longer short. The
    // size asserts guard the arithmetic of the cases below: an edit to the sentence would shift
    // the limits without notice.
    std::string plain120 =
        "Hello there. If the layout looks odd, open it online instead, please. " + std::string(120 - 70, 'p');
    ASSERT_EQ(plain120.size(), 120u);
    std::string html200(200, 'h');
    std::string plain300(300, 'q');
    struct Case {
        std::string raw;
        std::string body;
    };
    // HTML replaces the plain text when two things hold: the plain text is a placeholder, and the
    // HTML text is more than twice as long. The 31-character stub counts 32 against 501, and 501 >
    // 64, so HTML wins. With 120 against 200 the counts are 121 and 201, and 201 does not exceed
    // 242, so the plain text stays.
    const Case cases[] = {
        {alternative(stub31, html500), html500},
        // A placeholder, but 200 is not more than twice 120.
        {alternative(plain120, html200), plain120},
        // Counts include each part's final line break (one character): 243 > 2 × 121, 242 is not.
        {alternative(plain120, std::string(241, 'h')), plain120},
        {alternative(plain120, std::string(242, 'h')), std::string(242, 'h')},
        // 300 characters are never a placeholder.
        {alternative(plain300, std::string(5000, 'h')), plain300},
        // Short texts always are.
        {alternative("Hi", "<b>Hello, a much longer HTML text.</b>"), "Hello, a much longer HTML text."},
        {crlf("Content-Type: multipart/alternative; boundary=x\n\n--x\nContent-Type: "
              "text/html\n\n<p>only</p>\n--x--\n"),
         "only"},
        // HTML wrapped in multipart/related is no html entry: the plain text wins.
        {crlf(
             "Content-Type: multipart/alternative; boundary=x\n\n--x\nContent-Type: text/plain\n\nstub\n--x\n"
             "Content-Type: multipart/related; boundary=y\n\n--y\nContent-Type: text/html\n\n<p>" +
             std::string(400, 'r') + "</p>\n--y--\n--x--\n"),
         "stub"},
        // Other multiparts join their texts with a blank line.
        {crlf("Content-Type: multipart/mixed; boundary=x\n\n--x\n\none\n--x\n\ntwo\n--x--\n"), "one\n\ntwo"},
        // A delimiter starts a line, and an empty part adds nothing.
        {crlf("Content-Type: multipart/mixed; boundary=x\n\n--x\n\n   \n--x\n\nthree--x\n\nfour\n--x--\n"),
         "three--x\n\nfour"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMessage(c.raw).body, c.body) << c.raw;
}

TEST(MIMEParserMessage, Placeholders) {
    EXPECT_TRUE(isPlaceholder("  View this email in your browser.  "));
    EXPECT_TRUE(isPlaceholder(""));
    // Short texts are placeholders whatever they say. Sixty extra letters lift these samples over
    // that limit, so that the wording alone decides; the sample about garden notes has the same
    // filler and is rejected.
    std::string filler(60, 'z');
    EXPECT_TRUE(isPlaceholder("Please " + filler + " read this message online for the best experience"));
    EXPECT_TRUE(isPlaceholder("Your mail program " + filler + " doesn't support this message."));
    EXPECT_TRUE(isPlaceholder("This is the HTML version " + filler));
    EXPECT_FALSE(isPlaceholder("Please read the attached notes about the garden before we meet " + filler));
    // The verb and "online" must stand close together. Here 41 letters part them, and the phrase
    // no longer counts.
    EXPECT_FALSE(isPlaceholder("open " + std::string(41, 'x') + " online " + filler));
    // The wording matches, but the text is 321 characters long, and a text of that length is taken
    // as real content.
    EXPECT_FALSE(isPlaceholder("view it in a browser " + std::string(300, 'w')));
}

TEST(MIMEParserMessage, MixedWithAttachmentAndRFC2231Name) {
    std::string raw = fixture("mixed-alternative-pdf.eml");
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.subject, "Résumé attached");
    EXPECT_EQ(m.senderName, "Ann Example");
    EXPECT_EQ(m.cc, "Bob <bob@example.com>");
    EXPECT_EQ(m.body, "Hello, here is my résumé.");
    // Names appear in the order of the parts. The first is expected in decoded form, with its
    // accents and its space.
    EXPECT_EQ(m.attachments, (std::vector<std::string>{"Résumé 2024.pdf", "notes.txt"}));
    EXPECT_EQ(m.automated, false);
    EXPECT_EQ(m.unsubscribe, std::nullopt);

    MailContent c = content(raw);
    // Fatal, because the lines below index the vector.
    ASSERT_EQ(c.files.size(), 2u);
    EXPECT_EQ(c.files[0].index, 0);
    EXPECT_EQ(c.files[0].name, "Résumé 2024.pdf");
    EXPECT_EQ(c.files[0].type, "application/pdf");
    EXPECT_EQ(c.files[0].data, "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
    EXPECT_EQ(c.files[1].index, 1);
    EXPECT_EQ(c.files[1].type, "text/plain");
    // File data keeps its own line ends: the CR LF stays here, whereas body text is stored with
    // line feeds only.
    EXPECT_EQ(c.files[1].data, "these notes are an attachment, not body text\r\n");
    ASSERT_TRUE(c.html);
    // The HTML is handed out as it was written, entities and CR LF included. Decoding "&eacute;"
    // and dropping tags happens only when text is made from it.
    EXPECT_EQ(*c.html, "<p>Hello, here is my <b>r&eacute;sum&eacute;</b>.</p>\r\n");
}

TEST(MIMEParserMessage, InlineImagesByContentID) {
    std::string raw = fixture("related-inline.eml");
    MailContent c = content(raw);
    ASSERT_EQ(c.images.size(), 1u); // the quoted-printable GIF is no inline image
    EXPECT_EQ(c.images[0].name, "logo.png");
    EXPECT_EQ(c.images[0].type, "image/png");
    // The angle brackets of the Content-ID header are removed, so the value can be compared
    // directly with what follows "cid:" in the HTML.
    EXPECT_EQ(c.images[0].contentID, "logo@example.org");
    EXPECT_EQ(
        text::base64Encode(c.images[0].data),
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    ASSERT_TRUE(c.html);
    // The order matters: the HTML is cleaned first and the data URLs are put in afterwards. For
    // this to work, safeHTML must leave the "cid:" references in place, since inlineImages finds
    // the pictures by them.
    std::string shown = inlineImages(safeHTML(*c.html), c.images);
    EXPECT_NE(shown.find("<img src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_EQ(shown.find("cid:"), std::string::npos);
    // Plain text "View online." is a placeholder and the related part is no html entry.
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.body, "View online.");
    // The count covers one picture although two image names are listed below, so the two fields
    // must not be derived from each other.
    EXPECT_EQ(m.imageCount, 1);
    // Both images carry a name parameter without being attachments by disposition: step 8 names them.
    EXPECT_EQ(m.attachments, (std::vector<std::string>{"logo.png", "spacer.gif"}));
}

TEST(MIMEParserMessage, InlineImageLimits) {
    // Builds one image part with bare LF. The number i goes into the Content-ID, so the result
    // shows which parts were kept and in what order.
    auto imagePart = [](int i, const std::string& data, const std::string& encoding = "base64") {
        return "--x\nContent-Type: image/png\nContent-Transfer-Encoding: " + encoding + "\nContent-ID: <i" +
               std::to_string(i) + ">\n\n" + data + "\n";
    };
    std::string raw = "Content-Type: multipart/related; boundary=x\n\n";
    // Nine base64 images are one more than content() returns. The tenth part, added below with
    // 8bit encoding, is no candidate for an inline image either.
    for (int i = 0; i < 9; ++i)
        raw += imagePart(i, text::base64Encode("png" + std::to_string(i)));
    raw += imagePart(9, "raw", "8bit");
    raw += "--x--\n";
    MailContent c = content(raw);
    ASSERT_EQ(c.images.size(), 8u);
    // The ids run from i0 to i7, so the first eight are kept in message order and the ninth is
    // left out.
    EXPECT_EQ(c.images[7].contentID, "i7");
    // None of these parts has a name, so "image" stands in.
    EXPECT_EQ(c.images[0].name, "image");
    // Images beyond the limit, or in an unsuitable encoding, are not moved to the file list
    // instead.
    EXPECT_TRUE(c.files.empty());

    // The limit is counted in decoded bytes. 2,000,001 and 2,000,000 bytes both become 2,666,668
    // base64 characters, differing in padding alone, so a limit on the length of the encoded text
    // could not tell these two cases apart. The larger is dropped and the smaller is kept.
    std::string big(2'000'001, 'x');
    std::string atLimit(2'000'000, 'x');
    EXPECT_TRUE(
        content("Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" + text::base64Encode(big))
            .images.empty());
    EXPECT_EQ(content("Content-Type: image/png\nContent-Transfer-Encoding: base64\n\n" +
                      text::base64Encode(atLimit))
                  .images.size(),
              1u);
}

TEST(MIMEParserMessage, PartKinds) {
    struct Case {
        std::string raw;
        std::string body;
        std::vector<std::string> attachments;
    };
    // A part that counts as an attachment gives no body text, even when it is inline text/plain
    // with a file name. Without a name, an attachment disposition or a PDF or ZIP type is listed
    // as "Attachment", whereas unnamed audio leaves no entry. A multipart without a boundary
    // cannot be split and gives no text, but a name on it is still listed. Unfamiliar text types
    // such as text/enriched are read as text.
    const Case cases[] = {
        {"Content-Disposition: attachment\n\nbytes", "", {"Attachment"}},
        {"Content-Type: application/pdf\n\n%PDF", "", {"Attachment"}},
        {"Content-Type: audio/mpeg\n\nID3", "", {}},
        {"Content-Type: video/mp4; name=\"clip.mp4\"\n\nx", "", {"clip.mp4"}},
        {"Content-Type: text/plain\nContent-Disposition: inline; filename=\"a.txt\"\n\ntext", "", {"a.txt"}},
        {"Content-Type: application/octet-stream; name=\"=?UTF-8?B?w6l0w6kucGRm?=\"\n\nx", "", {"été.pdf"}},
        {"Content-Type: multipart/mixed\n\nno boundary", "", {}},
        {"Content-Type: multipart/mixed; name=\"x.bin\"\n\nno boundary", "", {"x.bin"}},
        // A quoted empty file name is no name.
        {"Content-Disposition: attachment; filename=\"\"\n\nbytes", "", {"Attachment"}},
        {"Content-Type: application/pdf; name=\"q.pdf\"\nContent-Disposition: attachment; "
         "filename=\"\"\n\n%PDF",
         "",
         {"q.pdf"}},
        {"Content-Type: application/zip; name=\"\"\n\nPK", "", {"Attachment"}},
        {"Content-Type: text/enriched\n\nrich", "rich", {}},
        {"Subject: no type\n\nplain body", "plain body", {}},
        {"no blank line at all", "no blank line at all", {}},
    };
    for (const auto& c : cases) {
        MailMessage m = parseMessage(c.raw);
        EXPECT_EQ(m.body, c.body) << c.raw;
        EXPECT_EQ(m.attachments, c.attachments) << c.raw;
    }
}

TEST(MIMEParserMessage, SendersAndHeaders) {
    struct Case {
        std::string from;
        std::string sender;
        std::string senderName;
    };
    const Case cases[] = {
        {"\"Doe, Jane\" <Jane.Doe@Example.COM>", "jane.doe@example.com", "Doe, Jane"},
        {"jane@example.com", "jane@example.com", ""},
        {"<jane@example.com>", "jane@example.com", ""},
        {"=?UTF-8?B?w4lsaXNl?= <elise@example.fr>", "elise@example.fr", "Élise"},
        {"", "", ""},
        // Read as an address list: comments out, a comment names a bare address, the first
        // mailbox of a list counts, quoted names are unquoted.
        {"MAILER-DAEMON@mx.example.net (Mail Delivery System)", "mailer-daemon@mx.example.net",
         "Mail Delivery System"},
        {"postmaster@example.org (Mail (Delivery) Subsystem)", "postmaster@example.org",
         "Mail (Delivery) Subsystem"},
        {"Ann Lee <ann@example.com>, bob@example.com", "ann@example.com", "Ann Lee"},
        {"ann@example.com, Bob <bob@example.com>", "ann@example.com", ""},
        {"\"Lee, Ann\" <ann@example.com>, \"Bob\" <bob@example.com>", "ann@example.com", "Lee, Ann"},
        {"Ann (work) <ann@example.com>", "ann@example.com", "Ann"},
        {"<ann@example.com> (Ann Lee)", "ann@example.com", "Ann Lee"},
        {"\"Ann \\\"AJ\\\" Lee\" <ann@example.com>", "ann@example.com", "Ann \"AJ\" Lee"},
        {"\"=?UTF-8?Q?J=C3=B6rg?=\" <jorg@example.de>", "jorg@example.de", "Jörg"},
        {"=?UTF-8?Q?M=C3=BCller=2C_Anna?= <anna@example.de>", "anna@example.de", "Müller, Anna"},
        // Not an address list (a comma in an unquoted name): the bracketed address still wins.
        {"Lee, Ann <ann@example.com>", "ann@example.com", "Lee, Ann"},
        // Neither: the first word that holds an address is the sender, named by the words
        // before it; with no such word there is no sender.
        {"Undisclosed sender", "", "Undisclosed sender"},
        {"<>", "", ""},
        {"\"Nobody\" <>", "", "Nobody"},
        {"Big Bug bb@bug.com", "bb@bug.com", "Big Bug"},
        {"tim@x concierge@x", "tim@x", ""},
        {"ann@example.com bob@example.com", "ann@example.com", ""},
        {"Ann Lee (ann@example.com) and more", "ann@example.com", "Ann Lee"},
        // A quoted local part is part of the address; it keeps its quotation marks only when
        // it needs them.
        {"\"john.doe\"@example.com", "john.doe@example.com", ""},
        {"<\"john.doe\"@Example.com>", "john.doe@example.com", ""},
        {"\"john doe\"@example.com (John)", "\"john doe\"@example.com", "John"},
        {"John <\"j@home\"@example.com>", "\"j@home\"@example.com", "John"},
        // Comments inside the angle brackets are no part of the address.
        {"<pete(his account)@silly.test(his host)>", "pete@silly.test", ""},
        {"Pete(A nice \\) chap) <pete(his account)@silly.test(his host)>", "pete@silly.test", "Pete"},
        {"pete(his account)@silly.test (Pete)", "pete@silly.test", "Pete"},
        // White space may stand next to "." and "@" (obsolete syntax), and a group's first member counts.
        {"john . doe @ example . com", "john.doe@example.com", ""},
        {"Team: ann@example.com, bob@example.com;", "ann@example.com", ""},
        // Words that white space separates are never glued into an address.
        {"Ann <ann lee@example.com>", "ann lee@example.com", "Ann"},
    };
    for (const auto& c : cases) {
        // The From value is put straight into the header block, so a case must not contain a line
        // break. The Subject line is present but empty, which differs from the missing subject
        // tested below.
        MailMessage m = parseMessage("From: " + c.from + "\nSubject:\n\nx");
        EXPECT_EQ(m.sender, c.sender) << c.from;
        EXPECT_EQ(m.senderName, c.senderName) << c.from;
        EXPECT_EQ(m.subject, "") << "a present, empty subject stays empty";
    }
    MailMessage bare = parseMessage("no headers here");
    EXPECT_EQ(bare.subject, "(No subject)");
    EXPECT_EQ(bare.sender, "");
    EXPECT_EQ(bare.date, kClock.now());
    // Unlike the invitation flag, this one is set to false when there are no headers to judge by.
    EXPECT_EQ(bare.automated, false);
    // A Date header that cannot be read is treated like a missing one.
    EXPECT_EQ(parseMessage("Date: someday\n\nx").date, kClock.now());
}

TEST(MIMEParserMessage, JapaneseEncodedWordsInSubjectAndSender) {
    // Japanese mailers write one ISO-2022-JP word per few characters, each back in ASCII at its end.
    MailMessage m =
        parseMessage(crlf("From: =?ISO-2022-JP?B?GyRCOzNFRBsoQg==?= =?ISO-2022-JP?B?GyRCQkBPOhsoQg==?=\n"
                          "  <yamada@example.jp>\n"
                          "Subject: =?ISO-2022-JP?B?GyRCMnE1RCROGyhC?=\n"
                          " =?ISO-2022-JP?B?GyRCNUQ7dk8/GyhC?=\n\nx"));
    // The line break and space between the two encoded words are folding and must not appear in
    // the subject. In the From header the fold stands between the last word and the address, where
    // it ends the name.
    EXPECT_EQ(m.subject, "会議の議事録");
    EXPECT_EQ(m.senderName, "山田太郎");
    EXPECT_EQ(m.sender, "yamada@example.jp");
}

TEST(MIMEParserMessage, RepeatedContentTypeKeepsTheFirst) {
    // A list server added its own Content-Type below the message's: the message stays multipart and
    // its raw MIME source never becomes the body.
    std::string raw = crlf("From: a@example.com\n"
                           "Content-Type: multipart/alternative; boundary=\"b1\"\n"
                           "Content-Type: text/plain; charset=us-ascii\n"
                           "Content-Transfer-Encoding: 7bit\n"
                           "Content-Transfer-Encoding: base64\n\n"
                           "--b1\nContent-Type: text/plain\n\nHello there\n"
                           "--b1\nContent-Type: text/html\n\n<p>Hello there</p>\n--b1--\n");
    // Both alternatives say the same, so the test checks the structure and not the choice between
    // them. If the second headers won, the whole multipart source would be taken for base64 text.
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.body, "Hello there");
    MailContent c = content(raw);
    EXPECT_EQ(c.text, "Hello there");
    ASSERT_TRUE(c.html);
    // The CR LF in front of the closing delimiter remains part of the HTML.
    EXPECT_EQ(*c.html, "<p>Hello there</p>\r\n");
}

TEST(MIMEParserMessage, AutomatedMail) {
    struct Case {
        const char* headers;
        bool automated;
    };
    // The headers are judged in different ways. Auto-Submitted counts unless its value is "no" in
    // either case, and Precedence depends on its value, so "first-class" is not automated. For the
    // list and autoreply headers presence is enough: X-Autorespond counts with an empty value.
    const Case cases[] = {
        {"Auto-Submitted: no\n", false},
        {"Auto-Submitted: No\n", false},
        {"Auto-Submitted: auto-replied\n", true},
        {"Precedence: Bulk\n", true},
        {"Precedence: auto_reply\n", true},
        {"Precedence: first-class\n", false},
        {"List-Unsubscribe: <mailto:x@y.z>\n", true},
        {"List-Id: <list.example.com>\n", true},
        {"X-Autoreply: yes\n", true},
        {"X-Autorespond: \n", true},
        {"X-Mailer: Something\n", false},
    };
    // Each entry brings its own line feed; the one added here makes the blank line that ends the
    // headers.
    for (const auto& c : cases)
        EXPECT_EQ(parseMessage(std::string(c.headers) + "\nbody").automated, c.automated) << c.headers;
}

TEST(MIMEParserMessage, CharsetsInSubjectSenderAndBody) {
    struct Case {
        const char* file;
        const char* subject;
        const char* senderName;
        const char* body;
    };
    const Case cases[] = {
        {"japanese-iso2022jp.eml", "会議の議事録", "山田太郎",
         "お疲れ様です。\n明日の会議の議事録を送ります。"},
        {"cyrillic-koi8r.eml", "Отчёт за март", "Иван Петров", "Добрый день!\nОтчёт во вложении."},
        {"cyrillic-windows1251.eml", "Отчёт за март", "Иван Петров", "Добрый день!\nОтчёт во вложении."},
        {"chinese-gbk.eml", "季度报告", "王小明", "你好，\n附件是本季度的报告。"},
    };
    // Subject, sender name and body are checked together because they take different paths: the
    // first two go through header decoding, the body through the charset of its part.
    for (const auto& c : cases) {
        MailMessage m = parseMessage(fixture(c.file));
        EXPECT_EQ(m.subject, c.subject) << c.file;
        EXPECT_EQ(m.senderName, c.senderName) << c.file;
        EXPECT_EQ(m.body, c.body) << c.file;
    }
}

TEST(MIMEParserMessage, TruncatedMessageKeepsItsLastPart) {
    MailMessage m = parseMessage(fixture("truncated.eml"));
    // The start and the length are compared rather than the whole text, since the message stops in
    // the middle of its last part.
    EXPECT_TRUE(text::startsWith(m.body, "The quarterly numbers look good. The quarterly"));
    EXPECT_GT(m.body.size(), 1000u);

    // Cut inside the headers of a part, or right after a delimiter: nothing breaks.
    std::string raw =
        crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: te");
    // The last part stops before a blank line, so split() finds no header block and returns the
    // whole fragment as text. It is then joined to "first" with a blank line.
    EXPECT_EQ(parseMessage(raw).body, "first\n\nContent-Type: te");
    // The final "--b" has no line end after it and still counts as a delimiter. The empty part
    // that it opens adds neither text nor a separator.
    EXPECT_EQ(parseMessage(crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b")).body,
              "first");
}

TEST(MIMEParserMessage, BrokenEncodingsDegrade) {
    MailMessage m = parseMessage(fixture("broken-encodings.eml"));
    // The space at the front is expected: the decoded subject is not trimmed. An encoded word with
    // invalid base64 decodes to nothing, while the space before plain text stays.
    EXPECT_EQ(m.subject, " broken");
    // "=ZZ" is not a valid quoted-printable escape and is kept as written, so a damaged escape
    // costs no text.
    EXPECT_EQ(m.body, "price =ZZ 10 and €5\n\ncafé crème");
}

TEST(MIMEParserMessage, DepthLimit) {
    // nested(n) opens n multiparts inside one another, numbered 0 to n-1, and puts the named file
    // in the innermost one. Counting the message itself as depth 0, the file sits at depth n. No
    // closing delimiters are written, so the open parts run to the end of the text.
    auto nested = [](int levels) {
        // The "end" suffix keeps one boundary from being the beginning of another, as "level1"
        // would be of "level10". The test then depends on depth alone.
        auto boundary = [](int i) { return "level" + std::to_string(i) + "end"; };
        std::string raw = "Content-Type: multipart/mixed; boundary=" + boundary(0) + "\n\n";
        for (int i = 1; i < levels; ++i)
            raw +=
                "--" + boundary(i - 1) + "\nContent-Type: multipart/mixed; boundary=" + boundary(i) + "\n\n";
        raw +=
            "--" + boundary(levels - 1) +
            "\nContent-Type: text/plain\nContent-Disposition: attachment; filename=deep.txt\n\ndeep text\n";
        return raw;
    };
    // Depth 15 is walked; 16 is not.
    EXPECT_EQ(parseMessage(nested(15)).attachments, (std::vector<std::string>{"deep.txt"}));
    // The file one level deeper is left out, but the message still parses.
    EXPECT_TRUE(parseMessage(nested(16)).attachments.empty());
}

TEST(MIMEParserMessage, CalendarInvitations) {
    // The destructor restores UTC even when a fatal assert leaves the test early, so the zone does
    // not leak into later tests. New York is chosen so that mistakes show: 10:00 Berlin time read
    // in the device's zone would give 1709737200 instead of 1709715600.
    struct ZoneGuard {
        ZoneGuard() { setCurrentTimeZone("America/New_York"); }
        ~ZoneGuard() { setCurrentTimeZone("UTC"); }
    } zone;
    struct Case {
        const char* file;
        std::optional<std::string> uid;
        double startUnix;
        std::optional<std::string> link;
        std::vector<std::string> attachments;
    };
    // An invitation is listed among the attachments in the Outlook case alone; the others yield a
    // meeting without adding a name. The cancelled event still gives its UID and start, but no
    // link.
    const Case cases[] = {
        // 10:00 in Berlin (W. Europe Standard Time) on 6 March 2024 is 09:00 UTC.
        {"invite-outlook.eml",
         "040000008200E00074C5B7101A82E00800000000",
         1709715600,
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting_abc%40thread.v2/"
         "0?context=%7b%22Tid%22%3a%221%22%7d",
         {"invite.ics"}},
        {"invite-google.eml",
         "sync-123@google.example",
         1709715600,
         "https://meet.google.com/abc-defg-hij",
         {}},
        {"invite-apple.eml", "lunch-1", 1709715600, "https://us02web.zoom.us/j/123?pwd=x", {}},
        {"invite-cancelled.eml", "planning-1", 1709715600, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        MailMessage m = parseMessage(fixture(c.file));
        EXPECT_EQ(m.calendarInvite, true) << c.file;
        EXPECT_EQ(m.attachments, c.attachments) << c.file;
        // Fatal, because the lines below read through the optional.
        ASSERT_TRUE(m.meeting) << c.file;
        EXPECT_EQ(m.meeting->uid, c.uid) << c.file;
        EXPECT_DOUBLE_EQ(m.meeting->start.unix(), c.startUnix) << c.file;
        EXPECT_EQ(m.meeting->link, c.link) << c.file;
        // The calendar source must not end up in the readable text.
        EXPECT_EQ(m.body.find("BEGIN:VCALENDAR"), std::string::npos) << c.file;
    }

    // An attached .ICS file alone marks an invitation without a meeting; so does a mention.
    MailMessage attached = parseMessage("Content-Disposition: attachment; filename=\"MEETING.ICS\"\n\nx");
    EXPECT_EQ(attached.calendarInvite, true);
    EXPECT_EQ(attached.meeting, std::nullopt);
    // The raw text starts with a line break, so it has no headers, and the phrase is found in the
    // body.
    EXPECT_EQ(parseMessage("\nWe talked about text/calendar parts.").calendarInvite, true);
    EXPECT_EQ(parseMessage("\nNothing here.").calendarInvite, std::nullopt);
}

TEST(MIMEParserMessage, BodyIsCutAt80000Characters) {
    std::string long1(90'000, 'a');
    MailMessage m = parseMessage("Content-Type: text/plain\n\n" + long1);
    // The letters are ASCII, so size() in bytes equals the number of characters. The cut applies
    // to the stored body; content() below returns all 90,000.
    EXPECT_EQ(m.body.size(), 80'000u);
    EXPECT_EQ(content("Content-Type: text/plain\n\n" + long1).text.size(), 90'000u);
}

TEST(MIMEParserMessage, HostileOriginalParses) {
    // A 25 MB original of unclosed tags, comments, quotes, handlers and boundaries. It must parse
    // (ctest's time-out catches a quadratic regression; no timing is asserted here).
    std::string html;
    // Many of these pieces open something that nothing closes. The comment opener has no matching
    // end anywhere, so code that searched to the end of the text for each one would read up to 25
    // MB again and again. One round is 155 bytes, which makes more than 160,000 rounds.
    const std::string pieces[] = {"<div style='display:none'",
                                  "<script>",
                                  "<!-- ",
                                  "<a href=\"",
                                  " onclick='",
                                  "<p style=\"",
                                  "&#x",
                                  "<br ",
                                  "https://x.example/",
                                  "=?utf-8?q?",
                                  "<img src=x onerror=alert(1)>",
                                  "<td style=\"display:none\">"};
    // The size is checked after a full round of pieces, so the text may pass the mark by up to 154
    // bytes.
    while (html.size() < 25'000'000)
        for (const auto& piece : pieces)
            html += piece;
    // The boundary itself starts with two hyphens, so delimiter lines start with four. The plain
    // part is a short placeholder, which sends message() to the huge HTML for its text.
    std::string raw = "From: x@y.z\r\nContent-Type: multipart/alternative; boundary=\"--b\"\r\n\r\n"
                      "----b\r\nContent-Type: text/plain\r\n\r\nView online\r\n"
                      "----b\r\nContent-Type: text/html\r\n\r\n" +
                      html + "\r\n----b--\r\n";
    MailContent c = content(raw);
    ASSERT_TRUE(c.html);
    // content() does not shorten the HTML.
    EXPECT_GT(c.html->size(), 25'000'000u);
    // Cleaning runs on the full text too, so its cost falls under the same time-out.
    std::string safe = safeHTML(*c.html);
    EXPECT_EQ(safe.find("<script"), std::string::npos);
    EXPECT_EQ(safe.find("onerror"), std::string::npos);
    MailMessage m = parseMessage(raw);
    EXPECT_FALSE(m.body.empty());
}

// ---- Real-world structure ----

TEST(MIMEParserMessage, PartWithoutHeaderLinesKeepsItsText) {
    // The readable part of a delivery report starts with a blank line: it has no headers.
    std::string raw = crlf("From: MAILER-DAEMON@mx.example.net (Mail Delivery System)\n"
                           "Subject: Undelivered Mail Returned to Sender\n"
                           "Content-Type: multipart/report; report-type=delivery-status; boundary=r\n\n"
                           "--r\n\n"
                           "This is the mail system at host mx.example.net.\n\n"
                           "I'm sorry to have to inform you that your message could not\nbe delivered.\n\n"
                           "--r\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx\n"
                           "--r--\n");
    // The text/plain default applies to the part without headers. The message/delivery-status part
    // after it adds nothing to the body, so "Reporting-MTA" does not appear in the expected text.
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.body, "This is the mail system at host mx.example.net.\n\n"
                      "I'm sorry to have to inform you that your message could not\nbe delivered.");
    EXPECT_EQ(m.sender, "mailer-daemon@mx.example.net");
    EXPECT_EQ(m.senderName, "Mail Delivery System");

    // A single paragraph without a blank line after it is kept too.
    EXPECT_EQ(
        parseMessage(crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nOnly line\n--b--\n")).body,
        "Only line");
}

TEST(MIMEParserMessage, LFMessageWithCRLFAttachmentSplitsAtItsOwnBlankLine) {
    // This string is not passed through crlf(), because the mixture of line ends is the point: LF
    // in the message, CR LF in the attachment.
    std::string raw = "From: a@example.com\nSubject: Report\n"
                      "Content-Type: multipart/mixed; boundary=m\n\n"
                      "--m\nContent-Type: text/plain\n\nSee the attached notes.\n"
                      "--m\nContent-Type: text/plain; name=notes.txt\nContent-Disposition: attachment\n\n"
                      "line one\r\n\r\nline two\r\n"
                      "--m--\n";
    MailMessage m = parseMessage(raw);
    // If split() looked for CR LF CR LF first, the header block would reach into the attachment,
    // and the text part would be lost along with it.
    EXPECT_EQ(m.subject, "Report");
    EXPECT_EQ(m.body, "See the attached notes.");
    EXPECT_EQ(m.attachments, std::vector<std::string>{"notes.txt"});
}

TEST(MIMEParserMessage, BoundaryThatStartsAnotherBoundaryIsNoDelimiter) {
    // Web mailers nest "…c47c73_alt" inside "…c47c73".
    const std::string outer = "b1_5f1e8c0a2d9c47c73";
    // A line that starts with "--" and the inner boundary also starts with "--" and the outer one.
    // Comparing beginnings alone would end the outer part at the first inner delimiter, so what
    // follows the boundary has to be checked as well.
    const std::string inner = outer + "_alt";
    // The filler makes the plain text 104 characters long, so it is not taken for a placeholder
    // for being short. The HTML text has 313, more than twice that, and would replace the plain
    // text if it were.
    std::string plain = "Hello Ann, the plan for Friday is attached. " + std::string(60, 'p');
    std::string raw = crlf("Content-Type: multipart/mixed; boundary=\"" + outer + "\"\n\n--" + outer +
                           "\nContent-Type: multipart/alternative; boundary=\"" + inner + "\"\n\n--" + inner +
                           "\nContent-Type: text/plain\n\n" + plain + "\n--" + inner +
                           "\nContent-Type: text/html\n\n<p>HTML version " + std::string(300, 'h') +
                           "</p>\n--" + inner + "--\n\n--" + outer +
                           "\nContent-Type: application/pdf; name=plan.pdf\nContent-Transfer-Encoding: "
                           "base64\n\nJVBERi0=\n--" +
                           outer + "--\n");
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.body, plain);
    EXPECT_EQ(m.attachments, std::vector<std::string>{"plan.pdf"});
    MailContent c = content(raw);
    ASSERT_TRUE(c.html);
    EXPECT_TRUE(text::startsWith(*c.html, "<p>HTML version"));
    ASSERT_EQ(c.files.size(), 1u);
    // The base64 text "JVBERi0=" decodes to these five bytes; the line break before the delimiter
    // leaves no trace in the data.
    EXPECT_EQ(c.files[0].data, "%PDF-");

    // A delimiter may end in white space (transport padding).
    EXPECT_EQ(
        parseMessage(crlf("Content-Type: multipart/mixed; boundary=b\n\n--b  \n\nPadded\n--b--  \n")).body,
        "Padded");
}

TEST(MIMEParserMessage, ByteOrderMarkAndSpacedHeaderNames) {
    // The mark is put in front of the first header on purpose. If it were not removed, it would
    // become part of the name "From" and the sender would not be found. The blank before each
    // colon must be dropped from the name in the same way.
    MailMessage m = parseMessage("\xEF\xBB\xBF" + crlf("From : Ann <ann@example.com>\nSubject : Hello\n"
                                                       "Date: Tue, 5 Mar 2024 14:30:15 +0000\n\nText"));
    EXPECT_EQ(m.sender, "ann@example.com");
    EXPECT_EQ(m.subject, "Hello");
    EXPECT_DOUBLE_EQ(m.date.unix(), 1709649015);
    EXPECT_EQ(m.body, "Text");
}

TEST(MIMEParserMessage, HeaderWordsAndParameters) {
    // The name holds the raw single bytes F6 and FC, which are not valid UTF-8, so the header line
    // is read as Windows-1252. The line ends are written out here, hence no crlf().
    std::string raw =
        "From: J\xF6rg M\xFCller <jorg@example.de>\r\n"
        "Subject: =?UTF-8?B?5pel5pys6Kqe44Gu?= =?UTF-8?B?44Oh44O844Or?=\r\n"
        "Date: Fri, 21 Nov 97 09:55:06 GMT\r\n"
        "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nBody\r\n"
        "--b\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=This is a "
        "test.txt\r\n\r\nx\r\n--b--\r\n";
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.senderName, "Jörg Müller");
    EXPECT_EQ(m.subject, "日本語のメール");
    EXPECT_DOUBLE_EQ(m.date.unix(), 880106106);
    // The unquoted file name contains spaces and must not be cut at the first one.
    EXPECT_EQ(m.attachments, std::vector<std::string>{"This is a test.txt"});
    // Base64 without its padding.
    EXPECT_EQ(parseMessage("Subject: =?utf-8?B?R3LDvMOfZQ?=\n\nx").subject, "Grüße");
}

TEST(MIMEParserMessage, StoredTextHasLineFeedsOnly) {
    EXPECT_EQ(parseMessage(crlf("Content-Type: text/plain\n\none\ntwo\n\nthree\n")).body,
              "one\ntwo\n\nthree");
    // A lone CR counts as a line end, so "\r\r" becomes one blank line.
    EXPECT_EQ(parseMessage("Content-Type: text/plain\r\n\r\nold\rmac\r\rline").body, "old\nmac\n\nline");
    MailMessage html = parseMessage(crlf("Content-Type: text/html\n\n<p>first\nline</p><p>second</p>\n"));
    EXPECT_EQ(html.body.find('\r'), std::string::npos);
    // The line break inside the first paragraph survives, and the step from one paragraph to the
    // next gives a single line feed.
    EXPECT_EQ(html.body, "first\nline\nsecond");
    // The same rules hold for content(): line feeds only, and no line break at the end.
    EXPECT_EQ(content(crlf("Content-Type: text/plain\n\na\nb\n")).text, "a\nb");
}

TEST(MIMEParserMessage, MessageCutAtTheImportLimitKeepsItsCharset) {
    struct Case {
        const char* name;
        std::string headers;
        std::string repeated; // whole characters
        std::size_t cut;      // bytes of `repeated` kept at the end: inside its last character
        std::string word;     // must be found in the body
    };
    // "Grüße " in UTF-8; Japanese in UTF-8, Shift_JIS and ISO-2022-JP ("日本語" = 日本語).
    const Case cases[] = {
        {"utf-8", "Content-Type: text/plain; charset=utf-8\r\n\r\n",
         "Gr\xC3\xBC\xC3\x9F"
         "e ",
         3, "Grüße"},
        {"no charset", "Content-Type: text/plain\r\n\r\n",
         "Gr\xC3\xBC\xC3\x9F"
         "e ",
         5, "Grüße"},
        {"utf-8 japanese", "Content-Type: text/plain; charset=utf-8\r\n\r\n", "\xE6\x97\xA5\xE6\x9C\xAC", 5,
         "日本"},
        {"shift_jis", "Content-Type: text/plain; charset=shift_jis\r\n\r\n", "\x93\xFA\x96\x7B", 3, "日本"},
        {"iso-2022-jp", "Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n", "\x1B$BF|K\\\x1B(B ", 4,
         "日本"},
    };
    for (const auto& c : cases) {
        // Headers, spaces, whole characters, and the first bytes of one more character.
        std::string exact = c.headers;
        // Whole characters are added while there is still room for one more unit and the cut
        // piece, so the piece added next always fits.
        while (exact.size() + c.repeated.size() + c.cut <= kImportLimit)
            exact += c.repeated;
        // With cut = 3 the German text ends in "G", "r" and C3, the first of the two bytes of "ü".
        // For ISO-2022-JP, 4 bytes are the escape sequence and half a character.
        exact += c.repeated.substr(0, c.cut);
        // Spaces right after the headers fill the gap, so the broken character stays at the very
        // end. "Grüße " takes 8 bytes, so between 0 and 7 spaces are needed there.
        exact.insert(c.headers.size(), kImportLimit - exact.size(), ' ');
        // The exact size is what marks a message as cut. One byte less leads to the other outcome,
        // which is checked at the end of the loop.
        ASSERT_EQ(exact.size(), kImportLimit) << c.name;
        MailMessage m = parseMessage(exact);
        EXPECT_NE(m.body.find(c.word), std::string::npos) << c.name;
        // This letter is how the lead byte C3 looks when UTF-8 is read as ISO-8859-1, so finding
        // it means that the charset was given up for the whole text.
        EXPECT_EQ(m.body.find("Ã"), std::string::npos) << c.name;
        // The incomplete character must be dropped, not shown as a replacement character.
        EXPECT_EQ(m.body.find("\uFFFD"), std::string::npos) << c.name;
        // The same bytes below the limit were not cut: invalid in their charset, they are read as
        // ISO-8859-1 as before.
        std::string shorter = exact.substr(0, c.headers.size()) + exact.substr(c.headers.size() + 1);
        EXPECT_EQ(parseMessage(shorter).body.find(c.word), std::string::npos) << c.name;
    }

    // Inside a multipart, and base64 or quoted-printable encoded.
    std::string german;
    // The literal is split before "e" because a hex escape takes as many hex digits as follow, and
    // "\x9Fe" would be read as one escape. The same split appears in the cases above.
    for (int i = 0; i < 70'000; ++i)
        german += "Gr\xC3\xBC\xC3\x9F"
                  "e ";
    std::string encoded = text::base64Encode(german);
    std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain; "
                       "charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    std::string raw = head;
    // Base64 is laid out in lines of 76 characters. substr() throws once i is past the end of the
    // encoded text, so that text must outlast kImportLimit: 70,000 units of 8 bytes give 746,668
    // characters. Raise the count if the limit grows beyond that.
    for (std::size_t i = 0; raw.size() < kImportLimit; i += 76)
        raw += encoded.substr(i, 76) + "\r\n";
    // Cut at eight neighbouring places: spaces after the part's headers keep the size.
    for (std::size_t keep = 0; keep < 8; ++keep) {
        // Dropping keep bytes at the end and adding as many spaces in front holds the size at the
        // limit while the cut moves back one byte at a time. Eight steps cover each position
        // within a group of four base64 characters.
        std::string cut = raw.substr(0, kImportLimit - keep);
        // The position is just behind the blank line of the part, so the spaces belong to the
        // base64 body and the decoder has to skip them.
        cut.insert(head.size(), keep, ' ');
        MailMessage m = parseMessage(cut);
        EXPECT_NE(m.body.find("Grüße"), std::string::npos) << keep;
        EXPECT_EQ(m.body.find("Ã"), std::string::npos) << keep;
    }
    std::string qpHead = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: "
                         "quoted-printable\r\n\r\n";
    for (std::size_t extra = 1; extra <= 5; ++extra) {
        std::string qp = qpHead;
        while (qp.size() + 15 <= kImportLimit - extra)
            qp += "Gr=C3=BC=C3=9Fe ";
        qp.insert(qpHead.size(), kImportLimit - extra - qp.size(), ' ');
        // The tail runs from "=" to "=C3=B", so the cut falls inside the first escape, between the
        // two, or inside the second. None of the five completes "ü", and the text before it must
        // still be read as UTF-8.
        qp += std::string("=C3=BC").substr(0, extra);
        ASSERT_EQ(qp.size(), kImportLimit);
        MailMessage m = parseMessage(qp);
        EXPECT_NE(m.body.find("Grüße"), std::string::npos) << extra;
        EXPECT_EQ(m.body.find("Ã"), std::string::npos) << extra;
    }
}
