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

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/MIMEParser/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

MailAccount account() {
    MailAccount a;
    a.id = *UUID::parse("6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b");
    a.mailbox = "INBOX";
    return a;
}

const FixedClock kClock(Date::fromUnix(1'700'000'000));

MailMessage parseMessage(const std::string& raw) {
    return message(raw, account(), 42, "7", kClock);
}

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
    EXPECT_EQ(m.imageCount, std::nullopt);
    EXPECT_EQ(m.cc, std::nullopt);
    ASSERT_TRUE(m.unsubscribe);
    EXPECT_EQ(m.unsubscribe->url, "https://shop.example/u/123");
    EXPECT_EQ(m.unsubscribe->mailto, "leave@shop.example?subject=Remove%20me");
    EXPECT_TRUE(m.unsubscribe->oneClick);
    EXPECT_EQ(m.meeting, std::nullopt);

    MailContent c = content(fixture("alternative-placeholder.eml"));
    ASSERT_TRUE(c.html);
    EXPECT_TRUE(text::startsWith(*c.html, "<html><body><p>Spring sale"));
    EXPECT_EQ(c.text, m.body);
    EXPECT_TRUE(c.files.empty());
}

TEST(MIMEParserMessage, AlternativeChoice) {
    const std::string stub31 = "View this email in your browser";
    ASSERT_EQ(stub31.size(), 31u);
    std::string html500(500, 'h');
    std::string plain120 =
        "Hello there. If the layout looks odd, open it online instead, please. " + std::string(120 - 70, 'p');
    ASSERT_EQ(plain120.size(), 120u);
    std::string html200(200, 'h');
    std::string plain300(300, 'q');
    struct Case {
        std::string raw;
        std::string body;
    };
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
        {crlf("Content-Type: multipart/mixed; boundary=x\n\n--x\n\none\n--x\n\ntwo\n--x--\n"),
         "one\r\n\ntwo"},
        // The delimiter is found anywhere, and an empty part adds nothing.
        {crlf("Content-Type: multipart/mixed; boundary=x\n\n--x\n\n   \n--x\n\nthree--x\n\nfour\n--x--\n"),
         "three\n\nfour"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMessage(c.raw).body, c.body) << c.raw;
}

TEST(MIMEParserMessage, Placeholders) {
    EXPECT_TRUE(isPlaceholder("  View this email in your browser.  "));
    EXPECT_TRUE(isPlaceholder(""));
    std::string filler(60, 'z');
    EXPECT_TRUE(isPlaceholder("Please " + filler + " read this message online for the best experience"));
    EXPECT_TRUE(isPlaceholder("Your mail program " + filler + " doesn't support this message."));
    EXPECT_TRUE(isPlaceholder("This is the HTML version " + filler));
    EXPECT_FALSE(isPlaceholder("Please read the attached notes about the garden before we meet " + filler));
    EXPECT_FALSE(isPlaceholder("open " + std::string(41, 'x') + " online " + filler));
    EXPECT_FALSE(isPlaceholder("view it in a browser " + std::string(300, 'w')));
}

TEST(MIMEParserMessage, MixedWithAttachmentAndRFC2231Name) {
    std::string raw = fixture("mixed-alternative-pdf.eml");
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.subject, "Résumé attached");
    EXPECT_EQ(m.senderName, "Ann Example");
    EXPECT_EQ(m.cc, "Bob <bob@example.com>");
    EXPECT_EQ(m.body, "Hello, here is my résumé.");
    EXPECT_EQ(m.attachments, (std::vector<std::string>{"Résumé 2024.pdf", "notes.txt"}));
    EXPECT_EQ(m.automated, false);
    EXPECT_EQ(m.unsubscribe, std::nullopt);

    MailContent c = content(raw);
    ASSERT_EQ(c.files.size(), 2u);
    EXPECT_EQ(c.files[0].index, 0);
    EXPECT_EQ(c.files[0].name, "Résumé 2024.pdf");
    EXPECT_EQ(c.files[0].type, "application/pdf");
    EXPECT_EQ(c.files[0].data, "%PDF-1.4\n1 0 obj<<>>endobj\ntrailer<<>>\n%%EOF\n");
    EXPECT_EQ(c.files[1].index, 1);
    EXPECT_EQ(c.files[1].type, "text/plain");
    EXPECT_EQ(c.files[1].data, "these notes are an attachment, not body text\r\n");
    ASSERT_TRUE(c.html);
    EXPECT_EQ(*c.html, "<p>Hello, here is my <b>r&eacute;sum&eacute;</b>.</p>\r\n");
}

TEST(MIMEParserMessage, InlineImagesByContentID) {
    std::string raw = fixture("related-inline.eml");
    MailContent c = content(raw);
    ASSERT_EQ(c.images.size(), 1u); // the quoted-printable GIF is no inline image
    EXPECT_EQ(c.images[0].name, "logo.png");
    EXPECT_EQ(c.images[0].type, "image/png");
    EXPECT_EQ(c.images[0].contentID, "logo@example.org");
    EXPECT_EQ(
        text::base64Encode(c.images[0].data),
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==");
    ASSERT_TRUE(c.html);
    std::string shown = inlineImages(safeHTML(*c.html), c.images);
    EXPECT_NE(shown.find("<img src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
    EXPECT_EQ(shown.find("cid:"), std::string::npos);
    // Plain text "View online." is a placeholder and the related part is no html entry.
    MailMessage m = parseMessage(raw);
    EXPECT_EQ(m.body, "View online.");
    EXPECT_EQ(m.imageCount, 1);
    // Both images carry a name parameter without being attachments by disposition: step 8 names them.
    EXPECT_EQ(m.attachments, (std::vector<std::string>{"logo.png", "spacer.gif"}));
}

TEST(MIMEParserMessage, InlineImageLimits) {
    auto imagePart = [](int i, const std::string& data, const std::string& encoding = "base64") {
        return "--x\nContent-Type: image/png\nContent-Transfer-Encoding: " + encoding + "\nContent-ID: <i" +
               std::to_string(i) + ">\n\n" + data + "\n";
    };
    std::string raw = "Content-Type: multipart/related; boundary=x\n\n";
    for (int i = 0; i < 9; ++i)
        raw += imagePart(i, text::base64Encode("png" + std::to_string(i)));
    raw += imagePart(9, "raw", "8bit");
    raw += "--x--\n";
    MailContent c = content(raw);
    ASSERT_EQ(c.images.size(), 8u);
    EXPECT_EQ(c.images[7].contentID, "i7");
    EXPECT_EQ(c.images[0].name, "image");
    EXPECT_TRUE(c.files.empty());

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
    const Case cases[] = {
        {"Content-Disposition: attachment\n\nbytes", "", {"Attachment"}},
        {"Content-Type: application/pdf\n\n%PDF", "", {"Attachment"}},
        {"Content-Type: audio/mpeg\n\nID3", "", {}},
        {"Content-Type: video/mp4; name=\"clip.mp4\"\n\nx", "", {"clip.mp4"}},
        {"Content-Type: text/plain\nContent-Disposition: inline; filename=\"a.txt\"\n\ntext", "", {"a.txt"}},
        {"Content-Type: application/octet-stream; name=\"=?UTF-8?B?w6l0w6kucGRm?=\"\n\nx", "", {"été.pdf"}},
        {"Content-Type: multipart/mixed\n\nno boundary", "", {}},
        {"Content-Type: multipart/mixed; name=\"x.bin\"\n\nno boundary", "", {"x.bin"}},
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
    };
    for (const auto& c : cases) {
        MailMessage m = parseMessage("From: " + c.from + "\nSubject:\n\nx");
        EXPECT_EQ(m.sender, c.sender) << c.from;
        EXPECT_EQ(m.senderName, c.senderName) << c.from;
        EXPECT_EQ(m.subject, "") << "a present, empty subject stays empty";
    }
    MailMessage bare = parseMessage("no headers here");
    EXPECT_EQ(bare.subject, "(No subject)");
    EXPECT_EQ(bare.sender, "");
    EXPECT_EQ(bare.date, kClock.now());
    EXPECT_EQ(bare.automated, false);
    EXPECT_EQ(parseMessage("Date: someday\n\nx").date, kClock.now());
}

TEST(MIMEParserMessage, AutomatedMail) {
    struct Case {
        const char* headers;
        bool automated;
    };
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
         "お疲れ様です。\r\n明日の会議の議事録を送ります。"},
        {"cyrillic-koi8r.eml", "Отчёт за март", "Иван Петров", "Добрый день!\r\nОтчёт во вложении."},
        {"cyrillic-windows1251.eml", "Отчёт за март", "Иван Петров", "Добрый день!\nОтчёт во вложении."},
        {"chinese-gbk.eml", "季度报告", "王小明", "你好，\n附件是本季度的报告。"},
    };
    for (const auto& c : cases) {
        MailMessage m = parseMessage(fixture(c.file));
        EXPECT_EQ(m.subject, c.subject) << c.file;
        EXPECT_EQ(m.senderName, c.senderName) << c.file;
        EXPECT_EQ(m.body, c.body) << c.file;
    }
}

TEST(MIMEParserMessage, TruncatedMessageKeepsItsLastPart) {
    MailMessage m = parseMessage(fixture("truncated.eml"));
    EXPECT_TRUE(text::startsWith(m.body, "The quarterly numbers look good. The quarterly"));
    EXPECT_GT(m.body.size(), 1000u);

    // Cut inside the headers of a part, or right after a delimiter: nothing breaks.
    std::string raw =
        crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: te");
    EXPECT_EQ(parseMessage(raw).body, "first\r\n\nContent-Type: te");
    EXPECT_EQ(parseMessage(crlf("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b")).body,
              "first");
}

TEST(MIMEParserMessage, BrokenEncodingsDegrade) {
    MailMessage m = parseMessage(fixture("broken-encodings.eml"));
    EXPECT_EQ(m.subject, " broken");
    EXPECT_EQ(m.body, "price =ZZ 10 and €5\r\n\ncafé crème");
}

TEST(MIMEParserMessage, DepthLimit) {
    auto nested = [](int levels) {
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
    EXPECT_TRUE(parseMessage(nested(16)).attachments.empty());
}

TEST(MIMEParserMessage, CalendarInvitations) {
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
        ASSERT_TRUE(m.meeting) << c.file;
        EXPECT_EQ(m.meeting->uid, c.uid) << c.file;
        EXPECT_DOUBLE_EQ(m.meeting->start.unix(), c.startUnix) << c.file;
        EXPECT_EQ(m.meeting->link, c.link) << c.file;
        EXPECT_EQ(m.body.find("BEGIN:VCALENDAR"), std::string::npos) << c.file;
    }

    // An attached .ICS file alone marks an invitation without a meeting; so does a mention.
    MailMessage attached = parseMessage("Content-Disposition: attachment; filename=\"MEETING.ICS\"\n\nx");
    EXPECT_EQ(attached.calendarInvite, true);
    EXPECT_EQ(attached.meeting, std::nullopt);
    EXPECT_EQ(parseMessage("\nWe talked about text/calendar parts.").calendarInvite, true);
    EXPECT_EQ(parseMessage("\nNothing here.").calendarInvite, std::nullopt);
}

TEST(MIMEParserMessage, BodyIsCutAt80000Characters) {
    std::string long1(90'000, 'a');
    MailMessage m = parseMessage("Content-Type: text/plain\n\n" + long1);
    EXPECT_EQ(m.body.size(), 80'000u);
    EXPECT_EQ(content("Content-Type: text/plain\n\n" + long1).text.size(), 90'000u);
}

TEST(MIMEParserMessage, HostileOriginalParses) {
    // A 25 MB original of unclosed tags, comments, quotes, handlers and boundaries. It must parse
    // (ctest's time-out catches a quadratic regression; no timing is asserted here).
    std::string html;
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
    while (html.size() < 25'000'000)
        for (const auto& piece : pieces)
            html += piece;
    std::string raw = "From: x@y.z\r\nContent-Type: multipart/alternative; boundary=\"--b\"\r\n\r\n"
                      "----b\r\nContent-Type: text/plain\r\n\r\nView online\r\n"
                      "----b\r\nContent-Type: text/html\r\n\r\n" +
                      html + "\r\n----b--\r\n";
    MailContent c = content(raw);
    ASSERT_TRUE(c.html);
    EXPECT_GT(c.html->size(), 25'000'000u);
    std::string safe = safeHTML(*c.html);
    EXPECT_EQ(safe.find("<script"), std::string::npos);
    EXPECT_EQ(safe.find("onerror"), std::string::npos);
    MailMessage m = parseMessage(raw);
    EXPECT_FALSE(m.body.empty());
}
