#include "MIMEParser.h"

#include "Platform/Date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace brevant;
using namespace brevant::MIMEParser;

namespace {
std::optional<std::string> headerOf(const Headers& headers, const std::string& name) {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}
} // namespace

TEST(MIMEParserHeaders, SplitEndsAtTheFirstBlankLine) {
    // The header block ends with bare LF LF and the body later holds CR LF CR LF (an LF-only
    // message carrying a CR LF attachment): the first blank line wins.
    std::string data = "Subject: Hi\nFrom: a@b.c\n\nfirst\r\n\r\nsecond";
    auto parts = split(data);
    EXPECT_EQ(parts.body, "first\r\n\r\nsecond");
    EXPECT_EQ(headerOf(parts.headers, "subject"), "Hi");
    EXPECT_EQ(headerOf(parts.headers, "from"), "a@b.c");
    EXPECT_EQ(parts.headers.size(), 2u);

    auto crlfFirst = split("Subject: Hi\r\n\r\nfirst\n\nsecond");
    EXPECT_EQ(crlfFirst.body, "first\n\nsecond");
    EXPECT_EQ(headerOf(crlfFirst.headers, "subject"), "Hi");

    auto lfOnly = split("Subject: Hi\n\nbody\r\nline");
    EXPECT_EQ(lfOnly.body, "body\r\nline");
    EXPECT_EQ(headerOf(lfOnly.headers, "subject"), "Hi");

    auto none = split("no blank line here\r\nat all");
    EXPECT_TRUE(none.headers.empty());
    EXPECT_EQ(none.body, "no blank line here\r\nat all");

    // A part that starts with a line break has no header lines; its first paragraph is text.
    auto headerless = split("\r\nYour message could not be delivered.\r\nReason: mailbox full\r\n\r\nMore");
    EXPECT_TRUE(headerless.headers.empty());
    EXPECT_EQ(headerless.body, "Your message could not be delivered.\r\nReason: mailbox full\r\n\r\nMore");
    auto headerlessLF = split("\nfirst\n\nsecond");
    EXPECT_TRUE(headerlessLF.headers.empty());
    EXPECT_EQ(headerlessLF.body, "first\n\nsecond");

    // A byte-order mark in front of the first header is tolerated.
    auto bom = split("\xEF\xBB\xBFSubject: Hi\r\nFrom: a@b.c\r\n\r\nbody");
    EXPECT_EQ(headerOf(bom.headers, "subject"), "Hi");
    EXPECT_EQ(bom.body, "body");
}

TEST(MIMEParserHeaders, SplitUnfoldsNamesAndValues) {
    std::string data = "Subject: one\r\n\ttwo\r\n\t  three\r\n"
                       "Received: first\r\nReceived: second\r\n"
                       "To: x@y.z\r\nTo: last@y.z\r\n"
                       "X-Spaced : value\r\n"
                       "Content-Type:   text/plain ; charset=utf-8 \t\r\n"
                       "no colon line\r\n"
                       "\r\nbody";
    auto parts = split(data);
    EXPECT_EQ(headerOf(parts.headers, "subject"), "one two three");
    EXPECT_EQ(headerOf(parts.headers, "received"), "second");
    EXPECT_EQ(headerOf(parts.headers, "to"), "last@y.z");
    // White space between a name and its colon (obsolete syntax) is not part of the name.
    EXPECT_EQ(headerOf(parts.headers, "x-spaced"), "value");
    EXPECT_EQ(headerOf(parts.headers, "x-spaced "), std::nullopt);
    EXPECT_EQ(headerOf(parts.headers, "content-type"), "text/plain ; charset=utf-8");
    EXPECT_EQ(parts.headers.size(), 5u);
    EXPECT_EQ(parts.body, "body");

    // The headers that give a part its structure keep their first occurrence: a second
    // Content-Type further down (added by a list server, say) does not turn the part into text.
    auto repeated =
        split("Content-Type: multipart/mixed; boundary=x\r\nContent-Transfer-Encoding: 7bit\r\n"
              "Content-Disposition: inline\r\nContent-ID: <one>\r\nSubject: first\r\n"
              "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment\r\nContent-ID: <two>\r\nSubject: last\r\n\r\nbody");
    EXPECT_EQ(headerOf(repeated.headers, "content-type"), "multipart/mixed; boundary=x");
    EXPECT_EQ(headerOf(repeated.headers, "content-transfer-encoding"), "7bit");
    EXPECT_EQ(headerOf(repeated.headers, "content-disposition"), "inline");
    EXPECT_EQ(headerOf(repeated.headers, "content-id"), "<one>");
    EXPECT_EQ(headerOf(repeated.headers, "subject"), "last");
}

TEST(MIMEParserHeaders, SplitReadsRaw8BitHeaderLinesAsWindows1252) {
    auto parts = split(std::string("Subject: caf\xE9 \x93ok\x94\r\nFrom: J\xC3\xB6rg <j@x.de>\r\n"
                                   "X-Undefined: \x81\xE9\r\n\r\nx"));
    EXPECT_EQ(headerOf(parts.headers, "subject"), "café “ok”");
    EXPECT_EQ(headerOf(parts.headers, "from"), "Jörg <j@x.de>"); // valid UTF-8 stays UTF-8
    EXPECT_EQ(headerOf(parts.headers, "x-undefined"), "\u0081é");
}

TEST(MIMEParserHeaders, EncodedWords) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"=?UTF-8?Q?Caf=C3=A9_au_lait?=", "Café au lait"},
        {"=?utf-8?B?SGVsbG8gV8O2cmxk?=", "Hello Wörld"},
        // Folded white space between two words disappears; before plain text it stays.
        {"=?UTF-8?Q?a?=\n  =?UTF-8?Q?b?= c", "ab c"},
        {"=?UTF-8?Q?a?=\t=?UTF-8?Q?b?=", "ab"},
        {"plain =?ISO-8859-1?Q?caf=E9?= text", "plain café text"},
        {"=?windows-1252?Q?=93quoted=94?=", "“quoted”"},
        // Invalid base64 gives an empty text.
        {"[=?UTF-8?B?not*base64?=]", "[]"},
        // A language suffix keeps the charset.
        {"=?UTF-8*en?Q?=C3=A9?=", "é"},
        {"=?iso-8859-2*pl?Q?=B1?=", "ą"},
        // Not encoded words: left alone.
        {"=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
        {"=??Q?abc?=", "=??Q?abc?="},
        {"=?UTF-8?Q?unterminated", "=?UTF-8?Q?unterminated"},
        {"no words", "no words"},
        {"", ""},
        {"=?UTF-8?B?w6k=?= =?UTF-8?B?w6k=?=", "éé"},
        // A character split over two adjacent words of one charset comes out whole.
        {"=?UTF-8?B?ww==?= =?UTF-8?B?qQ==?=", "é"},
        {"=?utf-8?Q?=E6=97?=\r\n =?UTF-8?B?pQ==?=!", "日!"},
        {"=?ISO-2022-JP?B?GyRCRnw=?= =?ISO-2022-JP?B?S1wbKEI=?=", "日本"},
        // Words of a charset with shift states that each start and end in ASCII, as Japanese
        // mailers write them: joined, their bytes hold two escape sequences in a row, which the
        // converter refuses; each word is read on its own.
        {"=?ISO-2022-JP?B?GyRCRnxLXBsoQg==?= =?ISO-2022-JP?B?GyRCOGwbKEI=?=", "日本語"},
        {"=?iso-2022-jp?B?GyRCMnE1RCROGyhC?=\r\n =?ISO-2022-JP?B?GyRCNUQ7dk8/GyhC?= (2)", "会議の議事録 (2)"},
        {"=?UTF-7?B?K0FPay0=?= =?UTF-7?B?K0FQdy0=?=", "éü"},
        // Different charsets are decoded one by one.
        {"=?UTF-8?B?ww==?==?ISO-8859-1?Q?=E9?=", "Ãé"},
        // Base64 that lost its final padding still decodes.
        {"=?UTF-8?B?SGVsbG8gV8O2cmxk?=", "Hello Wörld"},
        {"=?UTF-8?B?SGk?=", "Hi"},
        {"=?UTF-8?B?SGk=?=", "Hi"},
        {"=?UTF-8?B?w6lh?=", "éa"},
        {"=?UTF-8?B?SGVsbG8?=", "Hello"},
        {"=?UTF-8?B?SGVsbG8h?=", "Hello!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeHeader(c.input), c.expected) << c.input;
}

TEST(MIMEParserHeaders, EncodedWordsInOtherCharsets) {
    // ISO-2022-JP ("日本語"), KOI8-R ("Привет"), GBK ("中文").
    EXPECT_EQ(decodeHeader("=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?="), "日本語");
    EXPECT_EQ(decodeHeader("=?koi8-r?B?8NLJ18XU?="), "Привет");
    EXPECT_EQ(decodeHeader("=?GBK?B?1tDOxA==?="), "中文");
    EXPECT_EQ(decodeHeader("=?gb2312?B?1tDOxA==?="), "中文");
}

TEST(MIMEParserHeaders, Parameters) {
    struct Case {
        const char* name;
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"charset", "text/plain; charset=\"UTF-8\"; format=flowed", "UTF-8"},
        {"boundary", "multipart/mixed; boundary=abc123; charset=x", "abc123"},
        {"boundary", "multipart/mixed;\tBOUNDARY = \"--=_x y\"", "--=_x y"},
        {"filename", "attachment; filename=\"a;b.pdf\"", "a;b.pdf"},
        {"filename", "attachment; filename=a;b.pdf", "a"},
        // A bare value with spaces runs to the next ";" and is trimmed.
        {"filename", "attachment; filename=This is a test.txt", "This is a test.txt"},
        {"name", "application/pdf; name= Quarterly report.pdf ; x=y", "Quarterly report.pdf"},
        {"name", "application/pdf; name= ;", std::nullopt},
        {"name", "application/pdf; filename=\"x.pdf\"", std::nullopt},
        {"name", "application/pdf; filename=\"x.pdf\"; name=y.pdf", "y.pdf"},
        {"charset", "text/plain", std::nullopt},
        {"charset", "text/plain; charset=\"\"", "\"\""},
        // RFC 2231 extended values, read when the plain form is absent.
        {"filename", "attachment; filename*=UTF-8''R%C3%A9sum%C3%A9.pdf", "Résumé.pdf"},
        {"filename", "attachment; filename*=iso-8859-1'fr'caf%E9.txt", "café.txt"},
        {"filename", "attachment; filename*0*=UTF-8''%E6%97%A5%E6%9C%AC; filename*1=\"-report.pdf\"",
         "日本-report.pdf"},
        {"filename", "attachment; filename*1=\"second\"; filename*0=\"first-\"", "first-second"},
        {"filename", "attachment; filename=\"plain.pdf\"; filename*=UTF-8''other.pdf", "plain.pdf"},
        {"filename", "attachment; filename*=''no-charset.txt", "no-charset.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parameter(c.name, c.value), c.expected) << c.name << " in " << c.value;
}

TEST(MIMEParserHeaders, QuotedPrintable) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a=3Db", "a=b"},
        {"soft=\r\nbreak", "softbreak"},
        {"soft=\nbreak", "softbreak"},
        {"=ZZ stays", "=ZZ stays"},
        {"final=", "final="},
        {"near end=4", "near end=4"},
        {"lower =c3=a9", "lower \xC3\xA9"},
        {"keep  \r\nspaces", "keep  \r\nspaces"},
        {"=\r", "=\r"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quotedPrintable(c.input), c.expected) << c.input;
}

TEST(MIMEParserHeaders, CharsetDecoding) {
    struct Case {
        std::string bytes;
        std::optional<std::string> charset;
        std::string expected;
    };
    const Case cases[] = {
        {"plain", std::nullopt, "plain"},
        {"caf\xC3\xA9", "utf-8", "café"},
        {"caf\xC3\xA9", "UTF8", "café"},
        // Invalid UTF-8 is read as ISO-8859-1 as a whole.
        {"caf\xC3\xA9 \xE9t\xE9", "utf-8", "cafÃ© été"},
        {"\xE9t\xE9", std::nullopt, "été"},
        {"\x93q\x94", "windows-1252", "“q”"},
        {"\x93q\x94", "CP1252", "“q”"},
        // A byte Windows-1252 leaves undefined sends the whole text to ISO-8859-1.
        {"\x81\x93", "windows-1252", "\xC2\x81\xC2\x93"},
        {"\xE9", "latin1", "é"},
        {"\xE9", "ISO-8859-1", "é"},
        // ISO-8859-15 has its own converter: 0xA4 is the euro sign there.
        {"\xA4", "iso-8859-15", "€"},
        {"\xF0\xD2\xC9\xD7\xC5\xD4", "KOI8-R", "Привет"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "windows-1251", "Привет"},
        {"\xB1\xEA", "iso-8859-2", "ąę"},
        {"\xD6\xD0\xCE\xC4", "gbk", "中文"},
        {"\x93\xFA\x96\x7B", "shift_jis", "日本"},
        {"\x1B$BF|K\\\x1B(B", "iso-2022-jp", "日本"},
        // ASCII labels are read as UTF-8, which contains ASCII.
        {"caf\xC3\xA9", "us-ascii", "café"},
        // Unknown labels are UTF-8, then ISO-8859-1.
        {"caf\xC3\xA9", "x-unknown-charset", "café"},
        {"\xE9", "x-unknown-charset", "é"},
        // Bytes invalid in a known multi-byte charset fall back to ISO-8859-1.
        {"\xFF\xFF", "shift_jis", "ÿÿ"},
        {"\"quoted\"", "\"utf-8\"", "\"quoted\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeText(c.bytes, c.charset ? std::optional<std::string_view>(*c.charset) : std::nullopt),
                  c.expected)
            << c.charset.value_or("(none)");
}

TEST(MIMEParserHeaders, Dates) {
    // 2024-03-05 14:30:15 UTC.
    const double expected = 1709649015;
    struct Case {
        const char* value;
        std::optional<double> unix;
    };
    const Case cases[] = {
        {"Tue, 5 Mar 2024 14:30:15 +0000", expected},
        {"Tue, 05 Mar 2024 15:30:15 +0100", expected},
        {"Tue, 5 Mar 2024 09:30:15 -0500 (EST)", expected},
        {"  Tue, 5 Mar 2024 14:30:15 +0000 (Coordinated Universal Time)  ", expected},
        {"Tue, 5 Mar 2024 14:30 +0000", expected - 15},
        {"5 Mar 2024 14:30:15 +0000", expected},
        {"Tue, 5 Mar 2024 14:30:15 GMT", expected},
        {"5 Mar 2024 14:30 +0000", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
        {"Tue, 5 Mar 2024 14:30:15 +0000 (unclosed", std::nullopt},
        // Two-digit years: below 50 are 20xx, the others 19xx; three digits are 1900 + n.
        {"Fri, 21 Nov 97 09:55:06 GMT", 880106106},
        {"21 Nov 97 09:55:06 +0000", 880106106},
        {"Tue, 5 Mar 24 14:30:15 +0000", expected},
        {"Sat, 5 Mar 49 14:30:15 +0000", 2498567415},
        {"Sun, 5 Mar 50 14:30:15 +0000", -625656585},
        {"Tue, 5 Mar 124 14:30:15 +0000", expected},
        // Zone names: the obsolete ones by their offsets, unknown ones as UTC.
        {"Tue, 5 Mar 2024 09:30:15 EST", expected},
        {"Tue, 5 Mar 2024 06:30:15 PST", expected},
        {"Tue, 5 Mar 2024 14:30:15 UT", expected},
        {"Tue, 5 Mar 2024 14:30:15 XYZT", expected},
        {"5 Mar 2024 14:30:15 MEZ", expected},
        {"Tue, 5 Mar 2024 14:30 UT", expected - 15},
        // A zone that cannot be read, or none at all: UTC as well.
        {"Tue, 5 Mar 2024 14:30:15 H0500", expected},
        {"Tue, 5 Mar 2024 19:30:15 +05", expected}, // a short numeric zone reads as hours
        {"Tue, 5 Mar 2024 14:30:15", expected},
        {"  Tue, 5 Mar 2024 14:30:15 (no zone)", expected},
        {"5 Mar 2024 14:30:15", expected},
        {"Tue, 5 Mar 2024 14:30", expected - 15},
        {"Tue, 5 Mar 24 14:30:15", expected},
        // Still no date: no time, or something that is no zone.
        {"Tue, 5 Mar 2024", std::nullopt},
        {"Tue, 5 Mar 2024 14:30:15 +0000 <x>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto date = parseDate(c.value);
        ASSERT_EQ(date.has_value(), c.unix.has_value()) << c.value;
        if (date) {
            EXPECT_DOUBLE_EQ(date->unix(), *c.unix) << c.value;
        }
    }
}

TEST(MIMEParserHeaders, Capture) {
    EXPECT_EQ(capture("<([^<>]+)>", "Ann <ann@x.org>"), "ann@x.org");
    EXPECT_EQ(capture("<([^<>]+)>", "ann@x.org"), std::nullopt);
    EXPECT_EQ(capture("(a)|(b)", "b"), std::nullopt); // group 1 took no part
    EXPECT_EQ(capture("([unclosed", "x"), std::nullopt);
}
