/*
 * Checks how a mail's HTML body becomes plain text, tidied text or markup fit to show, and how
 * attached pictures are placed in that markup. Tables of cases fix exact results, while strings of
 * random tokens are run through both the parser and slower reference passes built from regular
 * expressions, which must agree. Sanitised output starts with the policy head, so tests put that
 * head before the expected body or cut it off before searching. Pictures go in after sanitising,
 * and several tests check that this order brings nothing active back. A deliberate change of
 * behaviour has to be made in the reference passes too, or the random comparisons fail.
 */
#include "MIMEParser.h"
#include "MIMEParser/Internal.h"

#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::MIMEParser;

namespace {

// Spelled out rather than taken from contentSecurityHead(), so a changed policy fails a test until
// it is changed here as well. With default-src 'none' and no script-src, scripts are refused;
// form-action does not fall back to default-src and therefore has its own entry.
const std::string kHead =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src https: "
    "http: data:; style-src 'unsafe-inline' https:; font-src https: data:; form-action "
    "'none'\"><meta name=\"color-scheme\" content=\"light\">";

// Gives an empty string when the file cannot be opened, so a caller has to check for that before
// it draws conclusions from the text.
std::string readFixture(const std::string& name) {
    // Binary mode keeps line endings as they are stored on every platform.
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/MIMEParser/" + name, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// ---- The same passes written with the regular expressions themselves, as a reference ----

std::string numericReferences(const std::string& s) {
    // Only a small "x" marks a hexadecimal reference, so "&#X41;" finds no match and stays as
    // written.
    static const Regex pattern("&#(x[0-9a-fA-F]+|[0-9]+);");
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : pattern.allMatches(s)) {
        std::string digits = m.group(1);
        bool hex = digits[0] == 'x';
        // The "x" goes first, so that the length checks below count digits alone.
        if (hex) digits.erase(0, 1);
        unsigned long long value = 0;
        // Sixteen digits fit into 64 bits in either base, so std::stoull cannot throw for
        // overflow. A longer run leaves value at 0 and is kept as text because fits is false.
        bool fits = digits.size() <= 16;
        if (fits) value = std::stoull(digits, nullptr, hex ? 16 : 10);
        if (digits.size() > 10 && !hex) fits = fits && value <= 0xFFFFFFFFull;
        out.append(s, copied, m.begin() - copied);
        // The mask finds the last two code points of each plane: 0x1FFFE & 0xFFFE is 0xFFFE, and
        // so is 0x1FFFF & 0xFFFE. Together with 0, the surrogates and FDD0 to FDEF these become
        // U+FFFD.
        bool replaced = value == 0 || (value >= 0xD800 && value <= 0xDFFF) ||
                        (value >= 0xFDD0 && value <= 0xFDEF) || (value & 0xFFFE) == 0xFFFE;
        // Tested before the replacement: a number that is too long has value 0 and would otherwise
        // turn into U+FFFD. 1114112 is 0x110000, one past the last code point, so "&#1114112;"
        // stays as text.
        if (!fits || value >= 0x110000)
            out.append(m.text());
        else
            text::appendUTF8(out, replaced ? char32_t{0xFFFD} : static_cast<char32_t>(value));
        copied = m.end();
    }
    out.append(s, copied);
    return out;
}

// "&([A-Za-z][A-Za-z0-9]*);" replaced, in one pass, by the text of a name the table knows.
std::string namedReferences(const std::string& s) {
    // Holds only the names these tests need. If a new token lets the random test spell another
    // name that plainHTML knows, it needs an entry here, or the two sides will differ.
    static const std::map<std::string, std::string> known = {
        {"nbsp", " "},       {"lt", "<"},
        {"gt", ">"},         {"quot", "\""},
        {"apos", "'"},       {"zwnj", ""},
        {"zwj", ""},         {"shy", ""},
        {"amp", "&"},        {"copy", "\u00a9"},
        {"euro", "€"},       {"eacute", "é"},
        {"rsquo", "\u2019"}, {"NotEqualTilde", "\u2242\u0338"}};
    static const Regex pattern("&([A-Za-z][A-Za-z0-9]*);");
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : pattern.allMatches(s)) {
        auto it = known.find(m.group(1));
        // Leaving copied where it is keeps an unknown name: the next append, or the one after the
        // loop, carries it over with the text around it.
        if (it == known.end()) continue;
        out.append(s, copied, m.begin() - copied);
        // The inserted text is not scanned again, so "&amp;lt;" ends as "&lt;" and not as "<".
        out.append(it->second);
        copied = m.end();
    }
    out.append(s, copied);
    return out;
}

// Works in a fixed order: content that must not be read goes first, then closing tags become line
// breaks, then the other tags go, and only then are references decoded. Decoding earlier would
// turn "&lt;b&gt;" into a tag and lose it, where the reader should see "<b>".
std::string referencePlainHTML(std::string s) {
    // A comment without an end does not match here. In "<!-- never closed <b>x</b>" the general
    // tag pattern further down takes everything up to the first ">", which leaves "x".
    s = Regex("(?s)<!--.*?-->").replaceAll(s, "");
    // The back reference ties the closing tag to the name that opened the element, so a "</style>"
    // inside a script does not end it. Without a closing tag only the tag itself goes later, and
    // "<script>never closed" gives "never closed".
    s = Regex("(?is)<(script|style|head|title)\\b[^>]*>.*?</\\1>").replaceAll(s, "");
    s = Regex(
            R"((?is)<(div|span|p|td|table)\b[^>]*style\s*=\s*["'][^"']*(?:display\s*:\s*none|mso-hide\s*:\s*all)[^"']*["'][^>]*>.*?</\1\s*>)")
            .replaceAll(s, "");
    // Has to run before the remaining tags are dropped, or paragraphs would run together:
    // "<p>Hello</p><p>World</p>" becomes "Hello\nWorld\n", with a break for each closing tag.
    s = Regex("(?i)<(?:br\\s*/?|/p|/div|/tr|/li|/h[1-6])\\s*>").replaceAll(s, "\n");
    // Any "<" up to the next ">" counts as a tag, even in prose: "1 < 2 and 3 > 2" loses "< 2 and
    // 3 >", and the two spaces left over become one below.
    s = Regex("(?s)<[^>]*>").replaceAll(s, "");
    // Names go before numbers, so "&amp;#39;" first becomes "&#39;" and then an apostrophe.
    // Swapping the two calls would leave "&#39;" in the text.
    s = namedReferences(s);
    s = numericReferences(s);
    // Spaces are merged after decoding so that those from references count too: "a&nbsp;&nbsp;b"
    // gives "a b".
    s = Regex("[ \\t]+").replaceAll(s, " ");
    // Three or more line breaks, with or without white space between them, shrink to two, so at
    // most one empty line separates paragraphs.
    return Regex("\\n\\s*\\n\\s*\\n+").replaceAll(s, "\n\n");
}

// Invisible characters go before links are measured, so they neither count towards a link's length
// nor split it. No-break spaces become ordinary ones before line ends are trimmed, and so are
// trimmed there as well.
std::string referenceCleanText(std::string s) {
    s = Regex("[\\u200B-\\u200F\\u034F\\u00AD\\u180E\\u2060-\\u2064\\uFEFF]").replaceAll(s, "");
    s = text::replacingAll(s, "\u00A0", " ");
    // The count starts after "//" and includes the query. Quotation marks, angle brackets,
    // parentheses, square brackets and white space end a link.
    static const Regex link("https?://[^\\s<>\"'()\\[\\]]{150,}");
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : link.allMatches(s)) {
        // Cuts at whichever of "?" and "#" comes first. A long link with neither is kept whole,
        // since its length lies in the path itself.
        std::size_t cut = m.text().find_first_of("?#");
        out.append(s, copied, m.begin() - copied);
        out.append(cut == std::string::npos ? m.text() : m.text().substr(0, cut));
        copied = m.end();
    }
    out.append(s, copied);
    // Trimming line ends first turns lines of blanks into empty lines, which the next pattern then
    // merges.
    s = Regex("[ \\t]+\\n").replaceAll(out, "\n");
    return Regex("\\n\\s*\\n\\s*\\n+").replaceAll(s, "\n\n");
}

// One round of the removal passes as they were first written: elements, then tags, then handlers.
const Regex& handlerPattern() {
    // Handlers after white space (taken with them) or straight after "/" or a quotation mark.
    static const Regex pattern("(?i)(?:\\s|(?<=[/\"']))on[a-z]+\\s*=\\s*(\"[^\"]*\"|'[^']*'|[^\\s>]+)");
    // Both kinds of round use this one pattern, so they can differ only in how they treat elements
    // and tags.
    return pattern;
}

// Kept beside round() so that OrdinaryBodiesComeOutAsAfterOneRound can show that plain mail still
// comes out byte for byte as it does here.
std::string firstRound(std::string s) {
    // The word boundary after the name lets "frame" stand before "frameset" in the list: on
    // "<frameset" the shorter name fails at the boundary and the longer one is tried.
    static const Regex elements(
        "(?is)<(script|iframe|frame|frameset|object|embed|applet|form|noscript|svg|math|template)\\b.*?</"
        "\\1\\s*>");
    // Takes a tag and leaves what it encloses, so "<button>b</button>" gives "b". It has names the
    // element pattern lacks, such as input and meta, but not noscript, so a stray "</noscript>"
    // stays.
    static const Regex tags(
        "(?is)<\\/"
        "?(script|iframe|frame|frameset|object|embed|applet|form|input|button|textarea|select|"
        "base|meta|link|svg|math|template)\\b[^>]*>");
    // Elements go before single tags. The other way round, "<script>alert(1)</script>" would lose
    // its two tags and leave "alert(1)" as visible text.
    s = elements.replaceAll(s, "");
    s = tags.replaceAll(s, "");
    return handlerPattern().replaceAll(s, "");
}

// One round as it is now: a textarea or noscript goes with its content (one never closed with
// everything after it), and an active tag that no ">" ends goes with everything after it.
std::string round(std::string s) {
    static const Regex elements(
        "(?is)<(script|iframe|frame|frameset|object|embed|applet|form|noscript|svg|math|"
        "template|textarea)\\b.*?</\\1\\s*>");
    static const std::string names = "(script|iframe|frame|frameset|object|embed|applet|form|input|button|"
                                     "textarea|select|base|meta|link|svg|math|template)";
    static const Regex tags("(?is)<\\/?" + names + "\\b[^>]*>");
    // Takes everything from the opening tag to the end of the text, so it may run only after the
    // closed elements are gone. Before them it would also swallow what follows a properly closed
    // textarea.
    static const Regex unclosedTextHolders("(?is)<(textarea|noscript)\\b.*");
    // Matches only when no ">" follows up to the very end, as in "text</script", which gives
    // "text". The lookahead demands that no character follows, so "$" cannot settle for the place
    // before a final line break.
    static const Regex unterminated("(?is)<\\/?" + names + "\\b[^>]*$(?![\\s\\S])");
    s = elements.replaceAll(s, "");
    s = unclosedTextHolders.replaceAll(s, "");
    s = tags.replaceAll(s, "");
    s = unterminated.replaceAll(s, "");
    return handlerPattern().replaceAll(s, "");
}

// The rounds repeated until the text no longer changes.
std::string referenceSafeHTMLPasses(std::string s) {
    // A removal can join its neighbours into a new tag: "<scr<input>ipt>" becomes "<script>" after
    // one round and is gone after the second. A round only deletes, so the text gets shorter with
    // each change and the loop must end.
    for (std::string next = round(s); next != s; next = round(s))
        s = std::move(next);
    // The head is added after the last round because it consists of meta tags, which the rounds
    // would remove.
    return kHead + s;
}

// Needs at least one token and a maxTokens of 1 or more: with an empty list, size() - 1 would wrap
// around to a huge index. The generator is passed by reference, so each call continues its
// sequence and a fixed seed gives the same inputs on each run with the same standard library.
std::string randomText(std::mt19937& rng, const std::vector<std::string>& tokens, int maxTokens) {
    std::uniform_int_distribution<int> count(1, maxTokens);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
    std::string s;
    for (int n = count(rng); n > 0; --n)
        s += tokens[pick(rng)];
    return s;
}

} // namespace

// ---- HTML to text ----

TEST(MIMEParserHTML, PlainHTMLCases) {
    struct Case {
        const char* html;
        const char* text;
    };
    const Case cases[] = {
        {"<p>Hello</p><p>World</p>", "Hello\nWorld\n"},
        {"<div style=\"display: none\">preheader</div>Visible", "Visible"},
        {"<div style='mso-hide:all'>hidden</div><div>shown</div>", "shown\n"},
        {"<div class=x>visible</div>", "visible\n"},
        {"&#x41;&#X41;&#65;&#1114112;&#x110000;", "A&#X41;A&#1114112;&#x110000;"},
        // As in HTML: 0, surrogates and non-characters become U+FFFD, so no NUL reaches the text.
        {"a&#0;b&#x0;c&#00000;d", "a\uFFFDb\uFFFDc\uFFFDd"},
        {"&#xD800;&#57343;&#xFDD0;&#xFDEF;&#xFFFE;&#xFFFF;&#x1FFFE;&#x10FFFF;",
         "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"&#xFDCF;&#xFDF0;&#xFFFD;&#x10FFFD;", "\uFDCF\uFDF0\uFFFD\U0010FFFD"},
        {"&amp;lt; &amp;#39; &lt;b&gt;", "&lt; ' <b>"},
        {"a&nbsp;&nbsp;b&zwnj;c&shy;d", "a b"
                                        "cd"},
        {"x<br><br/><br /><BR><br>y", "x\n\ny"},
        {"<!-- hidden --><script>alert(1)</script><style>p{}</style><title>T</title>text", "text"},
        {"<head><meta charset=utf-8></head>body", "body"},
        {"a \t  b", "a b"},
        {"<h1>T</h1><ul><li>one</li><li>two</li></ul>", "T\none\ntwo\n"},
        {"<script>never closed", "never closed"},
        {"<!-- never closed <b>x</b>", "x"},
        {"1 < 2 and 3 > 2", "1 2"},
        // Every named reference of HTML, not only a few.
        {"&copy; 2024 Caf&eacute; &rsquo;n&lsquo; &euro;5 &hellip;&mdash;&Auml;&frac12;&NotEqualTilde;",
         "\u00a9 2024 Caf\u00e9 \u2019n\u2018 \u20ac5 \u2026\u2014\u00c4\u00bd\u2242\u0338"},
        // A ";" is required, names are case-sensitive, unknown names and escaped ones stay.
        {"&copy 2024 &COPY; &Copy; &bogus; &amp;copy; &amp;amp;",
         "&copy 2024 \u00a9 &Copy; &bogus; &copy; &amp;"},
        {"R&D, AT&T; &;", "R&D, AT&T; &;"},
    };
    // EXPECT lets the remaining cases run after a failure. The random tests use ASSERT instead and
    // stop at the first input that differs.
    for (const auto& c : cases)
        EXPECT_EQ(plainHTML(c.html), c.text) << c.html;
}

TEST(MIMEParserHTML, PlainHTMLAndCleanTextBehaveLikeTheirPatterns) {
    std::mt19937 rng(20240305);
    // Many tokens are fragments, so that joining them builds tags, comments and references that
    // start or break off in odd places: "&#x", "41" and ";" make a letter, while "&" and "copy"
    // without ";" must stay text.
    const std::vector<std::string> htmlTokens = {"<",         ">",
                                                 "/",         "<!--",
                                                 "-->",       "script",
                                                 "SCRIPT",    "style",
                                                 "head",      "title",
                                                 "div",       "p",
                                                 "span",      "td",
                                                 "table",     "pre",
                                                 "br",        " ",
                                                 "\t",        "\n",
                                                 "\r",        "=",
                                                 "\"",        "'",
                                                 "style=",    "display",
                                                 ":",         "none",
                                                 "mso-hide",  "all",
                                                 "&",         "#",
                                                 "x",         "X",
                                                 "41",        ";",
                                                 "&lt;",      "&amp;",
                                                 "&nbsp;",    "&#39;",
                                                 "a",         "é",
                                                 "\u00a0",    "\u3000",
                                                 "</div>",    "</p >",
                                                 "<br/>",     "h1",
                                                 "/h2",       "li",
                                                 "tr",        "<p ",
                                                 "<div ",     "</span>",
                                                 "</td\n>",   "\u0301",
                                                 "&#x",       "&#1",
                                                 "</script>", "</style>",
                                                 "<style>",   "display:none",
                                                 "</",        "&copy;",
                                                 "&euro;",    "eacute;",
                                                 "&rsquo;",   "&NotEqualTilde;",
                                                 "&unknown;", "amp;",
                                                 "&zwnj;",    "copy",
                                                 "&#0;",      "&#xD800;",
                                                 "&#xFFFF;",  "0"};
    for (int i = 0; i < 2500; ++i) {
        std::string html = randomText(rng, htmlTokens, 30);
        ASSERT_EQ(plainHTML(html), referencePlainHTML(html)) << "input: " << html;
    }

    // The long runs of letters let a few tokens reach the 150 characters at which a link is
    // shortened, and the invisible characters can fall in the middle of one.
    const std::vector<std::string> textTokens = {"http://",
                                                 "https://",
                                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                                                 "bbbbbbbbbbbbbbbbbbbb",
                                                 "?",
                                                 "#",
                                                 " ",
                                                 "\t",
                                                 "\n",
                                                 "\r",
                                                 "\u200b",
                                                 "\u200d",
                                                 "\u00a0",
                                                 "(",
                                                 "\u00ad",
                                                 "x",
                                                 "é",
                                                 "\u3000",
                                                 "\ufeff",
                                                 "/"};
    for (int i = 0; i < 2500; ++i) {
        std::string text = randomText(rng, textTokens, 40);
        ASSERT_EQ(cleanText(text), referenceCleanText(text)) << "input: " << text;
    }
}

// ---- Text cleaning ----

TEST(MIMEParserHTML, CleanTextCases) {
    // With "?q" this makes 149 characters after "//", one short of the limit. The second use adds
    // one more "a" and reaches 150.
    std::string path147(147, 'a');
    // Holds 190 letters: with the 10 characters of "t.example/" the link has 200 after "//", well
    // over the limit before any query is added.
    std::string path200(190, 'b');
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a\u200Bb\u200Dc\uFEFFd\u00ADe\u034Ff\u2060g", "abcdefg"},
        {"👨\u200D👩", "👨👩"},
        {"no\u00A0break", "no break"},
        {"trailing  \t\nline", "trailing\nline"},
        {"a\n\n\n\nb\n \n\t\nc", "a\n\nb\n\nc"},
        {"see https://t.example/" + path200 + "?utm=1&x=2 now", "see https://t.example/" + path200 + " now"},
        {"see https://t.example/" + path200 + "#frag", "see https://t.example/" + path200},
        {"keep https://t.example/" + path200, "keep https://t.example/" + path200},
        // 149 characters after "//" stay; 150 are shortened.
        {"https://" + path147 + "?q", "https://" + path147 + "?q"},
        {"https://" + path147 + "a?q", "https://" + path147 + "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cleanText(c.input), c.expected) << c.input;
}

// ---- Safe HTML ----

TEST(MIMEParserHTML, SafeHTMLPutsThePolicyInFront) {
    EXPECT_EQ(std::string(contentSecurityHead()), kHead);
    EXPECT_EQ(safeHTML("<p>Hi</p>"), kHead + "<p>Hi</p>");
    // The policy is there even for an empty body.
    EXPECT_EQ(safeHTML(""), kHead);
}

TEST(MIMEParserHTML, SafeHTMLCases) {
    struct Case {
        const char* html;
        const char* expected; // after the policy head
    };
    const Case cases[] = {
        {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\"blocked:alert(1)\">x</a>"},
        {"<a HREF = ' JavaScript:go()'>x</a>", "<a HREF='blocked:go()'>x</a>"},
        {"<img src=vbscript:x>", "<img src=blocked:x>"},
        {"<a href=\"data:text/html;base64,PHNjcmlwdD4=\">x</a>",
         "<a href=\"blocked:/html;base64,PHNjcmlwdD4=\">x</a>"},
        {"<img src=\"data:image/png;base64,AAAA\">", "<img src=\"data:image/png;base64,AAAA\">"},
        {"<img src=\"x.png\" onerror=\"alert(1)\">", "<img src=\"x.png\">"},
        {"<img src=x ONLOAD='a()' alt=y>", "<img src=x alt=y>"},
        {"<body onload=init()>", "<body>"},
        {"<script>alert(1)</script>after", "after"},
        {"<script src=x>never closed", "never closed"},
        {"<SCRIPT>a</script >b", "b"},
        {"<iframe src=x></iframe><object>o</object><embed src=y><form action=z><input name=q></form>end",
         "end"},
        {"<frameset><frame src=a></frameset>f", "f"},
        {"<meta http-equiv=refresh content=\"0;url=https://evil\"><p>x</p>", "<p>x</p>"},
        {"<base href=https://evil/><link rel=stylesheet href=x.css>t", "t"},
        {"<svg><script>a</script></svg>s", "s"},
        {"<style>p{color:red}</style><p style=\"color:red\">k</p>",
         "<style>p{color:red}</style><p style=\"color:red\">k</p>"},
        {"<textarea>t</textarea><button>b</button><select><option>o</select>", "b<option>o"},
        {"<noscript>n</noscript><template><b>t</b></template>z", "z"},
        // Handlers right after "/" or a closing quotation mark.
        {"<img/onerror=alert(1) src=x>", "<img/ src=x>"},
        {"<img src=\"x\"onerror=\"alert(1)\">", "<img src=\"x\">"},
        {"<img src='x'onerror=alert(1)>", "<img src='x'>"},
        {"<div onclick=\"a\"onmouseover=\"b\">d</div>", "<div>d</div>"},
        // Encoded or split schemes.
        {"<a href=\"&#106;avascript:alert(1)\">x</a>", "<a href=\"blocked:alert(1)\">x</a>"},
        {"<a href=\"&#x6A;&#x61;vascript&colon;x\">x</a>", "<a href=\"blocked:x\">x</a>"},
        {"<a href=\"java\tscript:x\">x</a>", "<a href=\"blocked:x\">x</a>"},
        {"<a href=\"java&#10;script:x\">x</a>", "<a href=\"blocked:x\">x</a>"},
        {"<a href=\"jav&Tab;ascript:x\">x</a>", "<a href=\"blocked:x\">x</a>"},
        {"<a href=\"&#0000106avascript:x\">x</a>", "<a href=\"blocked:x\">x</a>"},
        {"<a href=\"https://example.com/javascript:x\">ok</a>",
         "<a href=\"https://example.com/javascript:x\">ok</a>"},
        {"<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\">m</a>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(safeHTML(c.html), kHead + c.expected) << c.html;
}

TEST(MIMEParserHTML, SafeHTMLRemovesElementsAndHandlersLikeItsPatterns) {
    std::mt19937 rng(8058);
    // Has half tags such as "<scr" and "ipt>" that a removal between them can join, and a no-break
    // space before "on" to check that both sides agree on what counts as white space before a
    // handler.
    const std::vector<std::string> tokens = {
        "<",        ">",        "/",    "</",    "script", "SCRIPT",   "iframe",    "frame",      "frameset",
        "object",   "embed",    "form", "input", "button", "meta",     "link",      "svg",        "math",
        "template", "noscript", "b",    " ",     "\n",     "x",        "</script>", "</script >", "</form>",
        "<frame",   "\u0301",   "é",    "-",     "base",   " on",      "onload",    "ON",         "onx",
        "=",        "\"",       "'",    "\t",    "=\"v\"", "\u00a0on", "/on",       "o",          "n",
        "textarea", "</textarea>", "<input>", "<scr", "ipt>"};
    for (int i = 0; i < 2500; ++i) {
        std::string html = randomText(rng, tokens, 25);
        std::string lower = text::asciiLowercased(html);
        // Keep the script-link pass out of it.
        if (lower.find("src") != std::string::npos || lower.find("href") != std::string::npos) continue;
        // The reference does not rewrite link schemes, so the two sides can be compared only on
        // bodies without link attributes.
        ASSERT_EQ(safeHTML(html), referenceSafeHTMLPasses(html)) << "input: " << html;
    }
}

TEST(MIMEParserHTML, OrdinaryBodiesComeOutAsAfterOneRound) {
    // Whenever one round of the first passes already gives a stable text (and there is no textarea
    // and no unterminated active tag), the output is byte for byte what one round gave.
    std::mt19937 rng(1252);
    // Whole, harmless tags stand beside the fragments so that enough inputs are already stable
    // after one round.
    const std::vector<std::string> tokens = {"<",
                                             ">",
                                             "/",
                                             "</",
                                             "script",
                                             "iframe",
                                             "form",
                                             "input",
                                             "meta",
                                             "link",
                                             "b",
                                             "p",
                                             "div",
                                             " ",
                                             "\n",
                                             "x",
                                             "é",
                                             "=",
                                             "\"",
                                             "'",
                                             "on",
                                             "onload",
                                             "<p>",
                                             "</p>",
                                             "<b>",
                                             "</b>",
                                             "<a title=x>",
                                             "</a>",
                                             "<img alt=y>",
                                             "<script>a</script>",
                                             "<br>",
                                             "<style>s</style>",
                                             "<meta charset=utf-8>",
                                             "<td>",
                                             "&amp;",
                                             "onx=\"\"",
                                             "<input>"};
    int compared = 0;
    for (int i = 0; i < 4000; ++i) {
        std::string html = randomText(rng, tokens, 20);
        std::string once = firstRound(html);
        std::string lower = text::asciiLowercased(html);
        // Skips inputs that a second round would change, and those with a textarea or noscript,
        // where round() also takes the content of an element left open and firstRound() does not.
        if (firstRound(once) != once || lower.find("textarea") != std::string::npos ||
            lower.find("noscript") != std::string::npos)
            continue;
        // With textarea and noscript ruled out, the two kinds of round can differ only over an
        // active tag that no ">" ends.
        if (round(html) != once || round(once) != once) continue; // an unterminated active tag
        ++compared;
        ASSERT_EQ(safeHTML(html), kHead + once) << "input: " << html;
    }
    // Guards the filters above: if they came to skip nearly every input, the loop would pass
    // without having compared much.
    EXPECT_GT(compared, 1000);
}

TEST(MIMEParserHTML, RemovalNeverJoinsNeighboursIntoSomethingActive) {
    struct Case {
        const char* html;
        const char* expected; // after the policy head
    };
    // "<scr<scr<input>ipt>ipt>alert(1)</script>" takes three rounds: the first removes "<input>"
    // and the closing tag, the second the inner "<script>" this forms, the third the outer one.
    // The closing tag is gone by then, so "alert(1)" stays as plain text. In "o onx=\"\"nerror=",
    // cutting " onx=\"\"" leaves " onerror=", which the next round takes; "oonx=" is untouched
    // because no white space, "/" or quotation mark stands before its "on".
    const Case cases[] = {
        // Tag removal that rebuilds what it cut.
        {"<scr<input>ipt>alert(1)</scr<input>ipt>", ""},
        {"a<scr<input>ipt>alert(1)b", "aalert(1)b"},
        {"<me<input>ta http-equiv=refresh content=\"0;url=https://evil.example\">x", "x"},
        {"<ba<input>se href=https://evil.example/>x", "x"},
        {"<ifr<input>ame src=https://evil.example></ifr<input>ame>x", "x"},
        {"<li<input>nk rel=prefetch href=https://evil.example>x", "x"},
        {"<fo<input>rm action=https://evil.example><button>Go</button></fo<input>rm>x", "x"},
        {"<scr<scr<input>ipt>ipt>alert(1)</script>", "alert(1)"},
        // Cutting a handler joins the text around it.
        {"<scr onx=\"\"ipt>alert(1)</script>", "alert(1)"},
        {"<img src=x o onx=\"\"nerror=alert(1)>", "<img src=x>"},
        {"<img src=x oonx=''nerror=alert(1)>", "<img src=x oonx=''nerror=alert(1)>"},
        {"<a href=\"java<input>script:alert(1)\">x</a>", "<a href=\"blocked:alert(1)\">x</a>"},
        // A textarea's content is text to a browser: it goes with the element.
        {"<textarea><img src=https://tracker.example/p.gif></textarea>after", "after"},
        {"<TEXTAREA rows=2>&lt;b&gt;<a href=https://evil.example>x</a></textarea >after", "after"},
        {"<p>x</p><textarea><a href=https://evil.example>never closed</a>", "<p>x</p>"},
        // So does a noscript, whose content a view without scripts shows.
        {"<p>x</p><noscript><img src=https://tracker.example/p.gif></noscript>y", "<p>x</p>y"},
        {"<p>x</p><NOSCRIPT><img src=https://tracker.example/p.gif>never closed", "<p>x</p>"},
        {"<p>x</p></noscript><img src=https://example.com/fine.png>",
         "<p>x</p></noscript><img src=https://example.com/fine.png>"},
        // An active tag that no ">" ends goes with everything after it.
        {"<p>Hello</p><meta http-equiv=refresh content=\"0;url=https://evil.example\" ", "<p>Hello</p>"},
        {"<p>Hi</p><base href=https://evil.example/", "<p>Hi</p>"},
        {"text</script", "text"},
        // Ordinary markup around them is untouched.
        {"<p onclick=x>one</p><p>two &amp; three</p>", "<p>one</p><p>two &amp; three</p>"},
    };
    for (const auto& c : cases) {
        std::string safe = safeHTML(c.html);
        EXPECT_EQ(safe, kHead + c.expected) << c.html;
        // Whatever inline images append later cannot close anything active.
        std::string shown = inlineImages(safe, {MailImage{"a.png", "image/png", std::nullopt, "PNG"}});
        // The head is cut off first because it contains "<meta", one of the strings looked for
        // below.
        std::string lower = text::asciiLowercased(shown.substr(kHead.size()));
        for (const char* banned :
             {"<script", "<meta", "<base", "<iframe", "<link", "<form", "<textarea", "onerror"})
            EXPECT_EQ(lower.find(banned), std::string::npos) << c.html << " gives " << shown;
    }

    // Nesting deeper than the sanitiser's rounds is shown as text, never as markup.
    std::string deep;
    // Each round can undo only the innermost layer: "<input>" goes first, then one "<script>" at a
    // time, so 200 layers would take 201 rounds to clear.
    for (int i = 0; i < 200; ++i)
        deep += "<scr";
    deep += "<input>";
    for (int i = 0; i < 200; ++i)
        deep += "ipt>";
    std::string safe = safeHTML(deep + "alert(1)");
    EXPECT_EQ(safe.find('<', kHead.size()), std::string::npos);
    // Shows that the body was escaped and not simply dropped, which the check before it would also
    // accept.
    EXPECT_NE(safe.find("&lt;scr"), std::string::npos);
}

TEST(MIMEParserHTML, LaterRoundsReadOnlyNearTheirSeamsAndAgreeWithWholeRounds) {
    // The sanitiser's later rounds read only near what the round before changed. On every input
    // they must give what whole rounds give, the script-link pass included.
    std::mt19937 rng(2047);
    // Unlike the earlier lists this one has href, src and split schemes such as "java" and
    // "script:", because both sides run the same link pass. A change can therefore fall inside a
    // tag name, a handler, an attribute name or a scheme.
    const std::vector<std::string> tokens = {
        "<",      ">",           "/",         "</",      "script",   "SCRIPT",   "iframe",     "frame",
        "object", "form",        "input",     "meta",    "noscript", "textarea", "b",          " ",
        "\n",     "x",           "</script>", "</form>", "<input>",  "<scr",     "ipt>",       "<i",
        "nput>",  " on",         "onload",    "onx",     "=",        "\"",       "'",          "=\"v\"",
        "/on",    "o",           "n",         "\u00a0",  "é",        "href",     "src",        " href=",
        "java",   "javascript:", "script:",   "&#106;",  "&colon;",  "&Tab;",    "data:text",  "vb",
        "action", "back",        "ground",    "<p>",     "text ",    "<a ",      "</noscript>"};
    int changedTwice = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string html = randomText(rng, tokens, 40);
        auto near = mime_detail::sanitisedBody(html, false, SIZE_MAX);
        auto whole = mime_detail::sanitisedBody(html, true, SIZE_MAX);
        // Compares the optionals themselves, so both ways must also agree on when there is no
        // result.
        ASSERT_EQ(near, whole) << "input: " << html;
        // The result is tested before it is read, since an empty optional must not be
        // dereferenced.
        if (whole && firstRound(html) != *whole) ++changedTwice;
    }
    EXPECT_GT(changedTwice, 100); // inputs that needed more than one round
}

TEST(MIMEParserHTML, LargeBodiesWithRebuiltTags) {
    // Compared as booleans: a failing comparison of megabytes would print them whole.
    std::string ordinary;
    // Has nothing the sanitiser takes out, so the result can be compared byte for byte with the
    // input behind the head.
    while (ordinary.size() < 3'000'000)
        ordinary += "<div class=\"card\"><h2>News</h2><p>Read <a href=\"https://example.com/a?b=1\">this</a> "
                    "and <b>that</b>.</p><img src=\"https://img.example/x.png\" alt=\"\"></div>\n";
    EXPECT_TRUE(safeHTML(ordinary) == kHead + ordinary);

    // One rebuilt tag at the start, in the middle or at the end: only it goes.
    for (std::size_t at : {std::size_t{0}, ordinary.size() / 2, ordinary.size()}) {
        // Moves the cut to the next "<" so that the insertion falls between tags and not inside an
        // attribute. At the end of the text find() gives npos, which std::min turns into the size,
        // so substr() below stays in range.
        std::size_t cut = std::min(ordinary.find('<', at), ordinary.size());
        std::string before = ordinary.substr(0, cut);
        std::string after = ordinary.substr(cut);
        // Only the opening tag is rebuilt here, so the text after it remains. The next check
        // rebuilds the closing tag too, and the content goes with the element.
        EXPECT_TRUE(safeHTML(before + "<scr<input>ipt>alert(1)" + after) == kHead + before + "alert(1)" + after)
            << "at " << at;
        EXPECT_TRUE(safeHTML(before + "<scr<input>ipt>alert(1)</scr<input>ipt>" + after) == kHead + before + after)
            << "at " << at;
    }
    // A rebuilt tag every 64 KB, and a handler that only a removal further on completes.
    std::string many;
    std::string expected;
    // Just over 3,000,000 bytes in steps of 65,536 make 46 pieces, the last one shorter. The cuts
    // fall wherever the count lands, even inside a tag.
    for (std::size_t at = 0; at < ordinary.size(); at += 65'536) {
        std::string piece = ordinary.substr(at, 65'536);
        // The first round removes "<input>" and the empty onx handler; the second then finds the
        // iframe tag and the onerror this has joined. What remains is "x<img src=y>".
        many += piece + "<i<input>frame src=https://evil.example>x<img src=y o onx=\"\"nerror=alert(1)>";
        expected += piece + "x<img src=y>";
    }
    EXPECT_TRUE(safeHTML(many) == kHead + expected);

    // Nesting deeper than the rounds allow is shown as text, never as markup.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<scr";
    deep += "<input>";
    for (int i = 0; i < 40; ++i)
        deep += "ipt>";
    // The deep nesting stands before three megabytes of ordinary markup, and the check that no "<"
    // follows the head covers that part too: the whole body is escaped, not just its start.
    std::string safe = safeHTML(deep + ordinary);
    EXPECT_EQ(safe.find('<', kHead.size()), std::string::npos);
}

TEST(MIMEParserHTML, HostileFixtureLosesEveryActivePart) {
    std::string html = readFixture("hostile.html");
    // A fixture that could not be read comes back empty and would pass the searches for banned
    // strings, so the test stops here.
    ASSERT_FALSE(html.empty());
    std::string safe = safeHTML(html);
    // rfind() with position 0 tests for a prefix without searching further. It is an ASSERT
    // because the next line cuts the text at the head's length.
    ASSERT_EQ(safe.rfind(kHead, 0), 0u);
    std::string body = text::asciiLowercased(safe.substr(kHead.size()));
    for (const char* banned :
         {"<script", "<iframe", "<form", "<object", "<embed", "<meta", "<base", "<link", "<svg", "<input",
          "<button", "javascript:", "vbscript:", "data:text", "refresh"})
        EXPECT_EQ(body.find(banned), std::string::npos) << banned;
    // Searches the whole body and not only its tags, so the fixture's visible text must not
    // contain anything shaped like a handler either.
    static const Regex handler("(?i)[\\s/\"']on[a-z]+\\s*=");
    EXPECT_FALSE(handler.search(body)) << body;
    // The searches above would also pass on an empty body; this line and the next make sure that
    // ordinary text and links come through.
    EXPECT_NE(body.find("visible text stays"), std::string::npos);
    EXPECT_NE(body.find("https://example.com/fine"), std::string::npos);
}

// ---- Inline images ----

TEST(MIMEParserHTML, InlineImages) {
    MailImage logo{"logo.png", "image/png", "logo@x", "PNG"};
    MailImage photo{"photo.jpg", "image/jpeg", std::nullopt, "JPG"};
    MailImage unused{"u.gif", "image/gif", "nowhere", "GIF"};
    // The three bytes "PNG" are 50 4E 47 in hexadecimal, which split into the six-bit values 20,
    // 4, 57 and 7, written U, E, 5 and H. Three bytes fill four characters exactly, so there is no
    // "=" to escape.
    const std::string logoURL = "data:image/png;base64,UE5H";

    // Each reference to the same image is replaced, and an image shown in place is not added again
    // at the end.
    EXPECT_EQ(inlineImages("<img src=\"CID:LOGO@X\"><img src='cid:logo@x'>", {logo}),
              "<img src=\"" + logoURL + "\"><img src='" + logoURL + "'>");
    // Images without a matching reference go below the body in the order given, whether they have
    // no content ID or one that the body does not mention.
    EXPECT_EQ(inlineImages("<p>x</p>", {photo, unused}),
              "<p>x</p><p><img src=\"data:image/jpeg;base64,SlBH\" alt=\"\" style=\"max-width:100%\"></p>"
              "<p><img src=\"data:image/gif;base64,R0lG\" alt=\"\" style=\"max-width:100%\"></p>");
    EXPECT_EQ(inlineImages("<p>x</p>", {}), "<p>x</p>");
    MailImage emptyID{"e.png", "image/png", "", "PNG"};
    // An empty content ID must not match a bare "cid:", so the text stays and the image goes
    // below.
    EXPECT_EQ(inlineImages("cid:", {emptyID}),
              "cid:<p><img src=\"" + logoURL + "\" alt=\"\" style=\"max-width:100%\"></p>");

    // Case is ignored for letters of every script, not only ASCII.
    MailImage accented{"b.png", "image/png", "Bild-\u00dcbersicht@M\u00fcller.de", "PNG"};
    EXPECT_EQ(inlineImages("<img src=\"CID:bild-\u00fcbersicht@M\u00dcLLER.DE\">", {accented}),
              "<img src=\"" + logoURL + "\">");
    MailImage greek{"g.png", "image/png", "\u03a3\u03a7\u0397\u039c\u0391", "PNG"};
    EXPECT_EQ(inlineImages("<img src=cid:\u03c3\u03c7\u03b7\u03bc\u03b1>", {greek}),
              "<img src=" + logoURL + ">");
}

TEST(MIMEParserHTML, InlineImagesReplaceOnlyWholeAddresses) {
    MailImage logo{"logo.png", "image/png", "logo@x", "PNG"};
    const std::string url = "data:image/png;base64,UE5H";
    const std::string appended = "<p><img src=\"" + url + "\" alt=\"\" style=\"max-width:100%\"></p>";
    struct Case {
        std::string html;
        std::string expected;
    };
    const Case cases[] = {
        // Whole attribute values, quoted or not, with white space around them.
        {"<img src=\"cid:logo@x\" alt=x>", "<img src=\"" + url + "\" alt=x>"},
        {"<IMG SRC = ' cid:logo@x ' >", "<IMG SRC = ' " + url + " ' >"},
        {"<td background=cid:logo@x>", "<td background=" + url + ">"},
        // CSS addresses in style attributes and style elements.
        {"<div style=\"background:url(cid:logo@x) no-repeat\">",
         "<div style=\"background:url(" + url + ") no-repeat\">"},
        {"<div style=\"background-image: URL( 'cid:logo@x' )\">",
         "<div style=\"background-image: URL( '" + url + "' )\">"},
        {"<style>.a{background:url(\"cid:logo@x\")}</style>",
         "<style>.a{background:url(\"" + url + "\")}</style>"},
        // Anywhere else the reference stays, and the image goes below the message.
        {"<p>see cid:logo@x</p>", "<p>see cid:logo@x</p>" + appended},
        {"<img src=\"cid:logo@x.png\">", "<img src=\"cid:logo@x.png\">" + appended},
        {"<img alt=\"a cid:logo@x\">", "<img alt=\"a cid:logo@x\">" + appended},
        {"<!-- <img src=\"cid:logo@x\"> -->", "<!-- <img src=\"cid:logo@x\"> -->" + appended},
        {"<title>cid:logo@x</title><textarea><img src=cid:logo@x></textarea>",
         "<title>cid:logo@x</title><textarea><img src=cid:logo@x></textarea>" + appended},
        {"</p title=cid:logo@x>", "</p title=cid:logo@x>" + appended},
        {"<img src=\"cid:logo@x", "<img src=\"cid:logo@x" + appended},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inlineImages(c.html, {logo}), c.expected) << c.html;

    // Two images with the same content ID: the first one is shown in place, the second below.
    MailImage twin{"twin.gif", "image/gif", "LOGO@X", "GIF"};
    // The IDs differ only in case and count as the same, so the order of the list decides which
    // image is shown in place.
    EXPECT_EQ(inlineImages("<img src=cid:logo@x>", {logo, twin}),
              "<img src=" + url +
                  "><p><img src=\"data:image/gif;base64,R0lG\" alt=\"\" style=\"max-width:100%\"></p>");
}

TEST(MIMEParserHTML, InlineImagesCannotAddAHandler) {
    // Image bytes whose base64 text ends in "/onfocus=": written in place of a reference that
    // stands where an attribute name goes, the old data address turned an inert name into a
    // handler ("<div … data:image/png;base64,AAA/onfocus="alert(1)">").
    std::string bytes;
    // The string is itself valid base64: twelve characters, the last one padding, for eight bytes.
    // Encoding those bytes again gives the same text, "/onfocus=" included.
    ASSERT_TRUE(text::base64DecodeStrict("AAA/onfocus=", bytes));
    MailImage probe{"a.png", "image/png", "a1", bytes};
    // The "/" is written as %2F and the "=" as %3D, so the address holds neither the separator
    // before the name nor the sign that would make it an attribute with a value.
    const std::string encoded = "data:image/png;base64,AAA%2Fonfocus%3D";
    const std::string appended = "<p><img src=\"" + encoded + "\" alt=\"\" style=\"max-width:100%\"></p>";
    const char* probes[] = {
        "<div tabindex=0 autofocus cid:a1\"alert(1)\">x</div>",
        "<div tabindex=0 autofocus title=\"x\"cid:a1\"alert(2)\">x</div>",
    };
    for (const char* html : probes) {
        std::string safe = safeHTML(html);
        EXPECT_EQ(safe, kHead + html); // nothing active for the sanitiser to take out
        std::string shown = inlineImages(safe, {probe});
        // The references stand where an attribute name goes and not as a value, so the body is
        // unchanged and the image is added below.
        EXPECT_EQ(shown, safe + appended);
        // The page as shown holds nothing the sanitiser would take out.
        EXPECT_EQ(safeHTML(shown.substr(kHead.size())), shown) << html;
        EXPECT_EQ(text::asciiLowercased(shown).find("onfocus="), std::string::npos) << shown;
    }

    // In place of a whole value the address holds no "/" or "=" of its base64 text, and a
    // browser decodes it back to the image's bytes.
    std::string shown = inlineImages("<img src=cid:a1 alt=x>", {probe});
    EXPECT_EQ(shown, "<img src=" + encoded + " alt=x>");
    // Everything after the first comma is the encoded data. Undoing the percent signs must give
    // strict base64 again, which the next check decodes and compares with the bytes.
    auto decoded = mime_detail::percentDecoded(encoded.substr(encoded.find(',') + 1), true);
    ASSERT_TRUE(decoded);
    std::string roundTrip;
    ASSERT_TRUE(text::base64DecodeStrict(*decoded, roundTrip));
    EXPECT_EQ(roundTrip, bytes);
}

// ---- Hostile sizes ----

TEST(MIMEParserHTML, HostileMarkupIsHandledInLinearTime) {
    // Each of these makes a backtracking pattern engine go quadratic; here they must finish
    // (ctest's time-out catches a regression; no timing is asserted).
    const std::size_t n = 150'000;
    std::vector<std::string> inputs;
    auto repeat = [&](const std::string& piece) {
        std::string s;
        s.reserve(piece.size() * n);
        for (std::size_t i = 0; i < n; ++i)
            s += piece;
        return s;
    };
    // With a lazy pattern each opening would search to the end for a closing tag that is not
    // there: 150,000 openings over 1,200,000 characters come to about 90 billion steps.
    inputs.push_back(repeat("<script "));
    inputs.push_back(repeat("<div style='display:none'>"));
    inputs.push_back(repeat("<div style=\"display:none\" x"));
    inputs.push_back(repeat("<!--"));
    inputs.push_back(repeat("<a "));
    inputs.push_back(repeat(" onclick=\"x"));
    inputs.push_back(repeat("href=&#9;"));
    // Two runs of optional white space can follow each other in the line break pattern, so a
    // backtracking engine tries many ways to split these blanks before it gives up for lack of a
    // ">".
    inputs.push_back(repeat("<br        "));
    inputs.push_back(repeat("&#1234567"));
    inputs.push_back(repeat("\n \n"));
    for (const auto& html : inputs) {
        EXPECT_FALSE(plainHTML(html).empty() && html.empty());
        // However much is removed, the head is still there, so the result cannot be shorter than
        // it.
        EXPECT_GE(safeHTML(html).size(), kHead.size());
        // Cleaning deletes characters or puts shorter text in their place, so the result cannot be
        // longer than the input.
        EXPECT_LE(cleanText(html).size(), html.size());
    }
}
