/*
 * Checks how a mail draft is taken out of an assistant's answer and how its light markup becomes
 * plain text or HTML. Extraction is driven by a table of answers whose rows expect either a parsed
 * draft or one of two error texts. Rendering is compared with fixed results and with
 * referenceRender, a second implementation built on regular expressions; the fixed tables are run
 * through both, so the reference is itself checked before random bodies rely on it. The last test
 * feeds long runs of unfinished links to the renderer.
 */
#include "DraftFormat.h"
#include "Platform/Error.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace brevant;

namespace {

// Expected when the block as a whole can't be used: two blocks, broken JSON, a missing or wrongly
// typed field, or too many bytes.
const std::string kUnreadable =
    "The assistant's draft could not be read. Ask it to prepare the message again.";
// Expected when the block parses but a value breaks a rule: a recipient or sender that is not one
// bare address, a subject with a line break, or a subject or body over its own limit.
const std::string kInvalid =
    "The assistant's draft contains an invalid recipient or subject. Ask it to prepare the message again.";

// The JSON sits on lines of its own between the fences, since a closing fence counts only at the
// start of a line.
std::string draftBlock(std::string_view json) {
    return "```brevant-draft\n" + std::string(json) + "\n```";
}

// The count is in pieces, not bytes: 333 copies of a three-byte character make 999 bytes.
std::string repeated(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += piece;
    return out;
}

// The renderings written directly with the regular expressions, as the
// reference for the hand-written link scanner.
std::string referenceRender(std::string_view body, bool asHTML) {
    static const Regex link(R"(\[([^\]\n]+)\]\(((?:https?://|mailto:)[^\s()<>")]+)\))");
    static const Regex bold(R"(\*\*([^*\n]+)\*\*)");
    // The lookarounds refuse a star next to a word character or another star, which leaves 2*3*4
    // alone. The underscore pattern does the same for snake_case_name.
    static const Regex italic(R"((?<![\w*])\*([^*\n]+)\*(?![\w*]))");
    static const Regex underscore(R"((?<!\w)_([^_\n]+)_(?!\w))");
    auto escape = [](std::string_view s) {
        // The ampersand has to go first; done later, it would escape the "&" of the entities just
        // written and turn "&lt;" into "&amp;lt;".
        std::string out = text::replacingAll(s, "&", "&amp;");
        out = text::replacingAll(out, "<", "&lt;");
        out = text::replacingAll(out, ">", "&gt;");
        return text::replacingAll(out, "\"", "&quot;");
    };
    // Escaping comes before the tags are added, or the tags would be escaped too. Bold comes
    // before italic: in ***both*** it takes the inner pairs and leaves *both* for the italic step.
    // The other way round, italic would find no match and single stars would remain.
    auto stretch = [&](std::string_view s) {
        std::string out = asHTML ? escape(s) : std::string(s);
        out = bold.replaceAll(out, asHTML ? "<b>$1</b>" : "$1");
        out = italic.replaceAll(out, asHTML ? "<i>$1</i>" : "$1");
        return underscore.replaceAll(out, asHTML ? "<i>$1</i>" : "$1");
    };
    std::string out;
    std::size_t position = 0;
    // The text between links is styled piece by piece, so a pair of stars can't open before a link
    // and close after it. The label is styled on its own, while the address is at most escaped,
    // which keeps underscores in a URL intact.
    for (const RegexMatch& m : link.allMatches(body)) {
        out += stretch(body.substr(position, m.begin() - position));
        std::string label = stretch(m.group(1));
        std::string address = m.group(2);
        if (asHTML)
            out += "<a href=\"" + escape(address) + "\">" + label + "</a>";
        else if (label == address || "mailto:" + label == address)
            out += address;
        else
            out += label + " (" + address + ")";
        position = m.end();
    }
    out += stretch(body.substr(position));
    if (!asHTML) return out;
    // Line breaks are converted last, over the finished text. No tag written above contains a line
    // feed, so only those of the body get a <br>.
    return "<html><body>" + text::replacingAll(out, "\n", "<br>\n") + "</body></html>";
}

} // namespace

TEST(DraftProposal, ExtractsDraftBlocks) {
    // One row per answer. With error set, extract must throw exactly that text and the later
    // fields are not looked at; their default values let such rows stop after the error.
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> error;
        std::string text = {};
        std::optional<MailDraft> draft = {};
        // The number of the message to forward. A string or a fraction in this place leaves it
        // unset, but the draft is still accepted.
        std::optional<std::int64_t> forward = {};
    };
    const std::string bytes998 = repeated("s", 998);
    // Only 333 characters long, yet one byte over the limit of 998, so the row using it shows that
    // the subject is measured in bytes.
    const std::string threeByte333 = repeated("\u20AC", 333); // 999 bytes
    const std::vector<Case> cases = {
        {"no block", "Just an answer.", std::nullopt, "Just an answer."},
        {"plain draft",
         "Here you go.\n" + draftBlock(R"({"to":"ana@example.com","subject":"Hi","body":"Hello Ana"})") +
             "\n",
         std::nullopt, "Here you go.", MailDraft{"ana@example.com", "Hi", "Hello Ana", std::nullopt}},
        {"only the block", draftBlock(R"({"to":"","subject":"","body":""})"), std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "", "", std::nullopt}},
        {"recipient of spaces", draftBlock(R"({"to":"   ","subject":"S","body":"B"})"), std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "S", "B", std::nullopt}},
        {"recipient trimmed, sender lower-cased",
         "A\n" +
             draftBlock(R"({"to":" ana@example.com\n","subject":"S","body":"B","from":" Me@Example.COM "})"),
         std::nullopt, "A", MailDraft{"ana@example.com", "S", "B", "me@example.com"}},
        {"sender of spaces", draftBlock(R"({"to":"","subject":"S","body":"B","from":"  "})"), std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "S", "B", std::nullopt}},
        {"sender null", draftBlock(R"({"to":"","subject":"S","body":"B","from":null})"), std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "S", "B", std::nullopt}},
        {"forward number", draftBlock(R"({"to":"","subject":"Fwd","body":"","forward":3})"), std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "Fwd", "", std::nullopt}, 3},
        {"forward as a string", draftBlock(R"({"to":"","subject":"Fwd","body":"","forward":"3"})"),
         std::nullopt, "Your draft is ready to review.", MailDraft{"", "Fwd", "", std::nullopt}},
        {"forward as a fraction", draftBlock(R"({"to":"","subject":"Fwd","body":"","forward":3.5})"),
         std::nullopt, "Your draft is ready to review.", MailDraft{"", "Fwd", "", std::nullopt}},
        {"subject of 998 bytes", draftBlock(R"({"to":"","subject":")" + bytes998 + R"(","body":"B"})"),
         std::nullopt, "Your draft is ready to review.", MailDraft{"", bytes998, "B", std::nullopt}},
        {"body of 1,000,000 bytes",
         draftBlock(R"({"to":"","subject":"S","body":")" + repeated("b", 1'000'000) + "\"}"), std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "S", repeated("b", 1'000'000), std::nullopt}},
        {"closing fence must start a line",
         "```brevant-draft\n{\"to\":\"\",\"subject\":\"S\",\"body\":\"a ```\"}\n```", std::nullopt,
         "Your draft is ready to review.", MailDraft{"", "S", "a ```", std::nullopt}},
        {"two blocks",
         draftBlock(R"({"to":"","subject":"S","body":"B"})") + "\n" +
             draftBlock(R"({"to":"","subject":"S","body":"B"})"),
         kUnreadable},
        {"missing body", draftBlock(R"({"to":"","subject":"S"})"), kUnreadable},
        {"body not a string", draftBlock(R"({"to":"","subject":"S","body":7})"), kUnreadable},
        {"sender not a string", draftBlock(R"({"to":"","subject":"S","body":"B","from":1})"), kUnreadable},
        {"not JSON", draftBlock("to: ana"), kUnreadable},
        {"block over 1,100,000 bytes",
         draftBlock(R"({"to":"","subject":"S","body":")" + repeated("b", 1'100'000) + "\"}"), kUnreadable},
        {"body of 1,000,001 bytes",
         draftBlock(R"({"to":"","subject":"S","body":")" + repeated("b", 1'000'001) + "\"}"), kInvalid},
        {"subject of 999 bytes", draftBlock(R"({"to":"","subject":")" + threeByte333 + R"(","body":"B"})"),
         kInvalid},
        {"subject with line feed", draftBlock(R"({"to":"","subject":"A\nB","body":"B"})"), kInvalid},
        {"subject with trailing line separator", draftBlock(R"({"to":"","subject":"A\u2028","body":"B"})"),
         kInvalid},
        {"recipient with display name",
         draftBlock(R"({"to":"Ana <ana@example.com>","subject":"S","body":"B"})"), kInvalid},
        {"two recipients", draftBlock(R"({"to":"a@example.com, b@example.com","subject":"S","body":"B"})"),
         kInvalid},
        {"invalid sender", draftBlock(R"({"to":"","subject":"S","body":"B","from":"me"})"), kInvalid},
    };
    for (const auto& c : cases) {
        if (c.error) {
            try {
                DraftProposal::extract(c.answer);
                // Reached when extract returned normally, since a throw would have skipped this
                // line.
                ADD_FAILURE() << c.name << ": no error";
            } catch (const BrevantError& error) {
                EXPECT_EQ(error.what(), *c.error) << c.name;
            }
            continue;
        }
        DraftProposal::Extracted result;
        // Declared outside the macro so that the checks below can read it. A throw here ends the
        // test, as result would hold nothing to compare.
        ASSERT_NO_THROW(result = DraftProposal::extract(c.answer)) << c.name;
        EXPECT_EQ(result.text, c.text) << c.name;
        EXPECT_EQ(result.draft, c.draft) << c.name;
        EXPECT_EQ(result.forward, c.forward) << c.name;
    }
}

TEST(DraftFormat, DetectsFormattedBodies) {
    // A body counts as formatted when a link or an emphasis would really be rendered, so stray
    // markers don't suffice. In the last row the markup stands below the forwarding line and
    // belongs to the quoted mail, which is not looked at.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Plain text, nothing else.", false},
        {"See [the docs](https://example.com/docs).", true},
        {"Mail [me](mailto:me@example.com)", true},
        {"A [link](ftp://example.com) of another scheme", false},
        {"Some **bold** words", true},
        {"Some *italic* words", true},
        {"Some _italic_ words", true},
        {"snake_case_name and 2*3*4", false},
        {"**** nothing between", false},
        {"**across\nlines**", false},
        {"Note\n\n---------- Forwarded message ---------\nFrom: a **bold** [x](https://x.y)", false},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(DraftFormat::isFormatted(body), expected) << body;
}

TEST(DraftFormat, RendersPlainText) {
    // A link whose label repeats its address is written once, and with a mailto link the address
    // keeps its prefix. Spaces inside bold markers stay, which leaves two of them in " spaced
    // counts".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Hello **Ana**, *thanks* and _cheers_.", "Hello Ana, thanks and cheers."},
        {"[https://example.com](https://example.com)", "https://example.com"},
        {"[me@example.com](mailto:me@example.com)", "mailto:me@example.com"},
        {"Read [the **docs**](https://example.com/a?b=1).", "Read the docs (https://example.com/a?b=1)."},
        {"empty ****", "empty ****"},
        {"a **\nb** c", "a **\nb** c"},
        {"** spaced ** counts", " spaced  counts"},
        {"***both***", "both"},
        {"no markup", "no markup"},
        {"", ""},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(DraftFormat::plain(body), expected) << body;
        EXPECT_EQ(referenceRender(body, false), expected) << "reference: " << body;
    }
}

TEST(DraftFormat, RendersHTML) {
    // The "&" in an address is escaped in the href as it is in the text. A javascript address is
    // no link at all and comes out as the characters typed.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Tom & Jerry <3 \"quotes\"", "<html><body>Tom &amp; Jerry &lt;3 &quot;quotes&quot;</body></html>"},
        {"Line one\nLine two", "<html><body>Line one<br>\nLine two</body></html>"},
        {"**Bold** and *it* and _it_", "<html><body><b>Bold</b> and <i>it</i> and <i>it</i></body></html>"},
        {"[Docs & <more>](https://example.com/?a=1&b=2)",
         "<html><body><a href=\"https://example.com/?a=1&amp;b=2\">Docs &amp; "
         "&lt;more&gt;</a></body></html>"},
        {"[x](javascript:alert(1))", "<html><body>[x](javascript:alert(1))</body></html>"},
        {"", "<html><body></body></html>"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(DraftFormat::html(body), expected) << body;
        EXPECT_EQ(referenceRender(body, true), expected) << "reference: " << body;
    }
}

TEST(DraftFormat, AgreesWithTheRegularExpressionsOnRandomBodies) {
    // Mostly fragments of markup, so random joins often give almost-links and overlapping markers.
    // The accented letter tests what counts as a word character next to a star or underscore.
    const std::vector<std::string> pieces = {"[", "]",  "(", ")", "https://", "mailto:", "a",   " ",     "\n",
                                             "*", "**", "_", "<", "\"",       "&",       "x.y", "\u00e9"};
    // A fixed seed, so a failing body turns up again on the next run of the same build.
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        int length = std::uniform_int_distribution<int>(0, 14)(random);
        for (int i = 0; i < length; ++i)
            body += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        // Stops at the first difference and prints the body that caused it. A length of zero is
        // possible, so the empty body is covered too.
        ASSERT_EQ(DraftFormat::plain(body), referenceRender(body, false)) << body;
        ASSERT_EQ(DraftFormat::html(body), referenceRender(body, true)) << body;
    }
}

TEST(DraftFormat, StaysLinearOnHostileBodies) {
    // Every "[" could open a label that runs to the one "]", but the address has no closing
    // bracket. A scanner that looked ahead afresh from each of the 300,000 would need about 45
    // billion steps.
    std::string brackets = repeated("[", 300000) + "](https://x";
    EXPECT_FALSE(DraftFormat::isFormatted(brackets));
    EXPECT_EQ(DraftFormat::plain(brackets), brackets);
    // Here each label is complete, but its address runs into the next "(" and not a ")", so
    // nothing becomes a link and the text must come back unchanged.
    std::string labels = repeated("[a](http://", 100000);
    EXPECT_EQ(DraftFormat::plain(labels), labels);
}
