/*
 * Checks link detection in three ways: a table of texts with the links each must give, random
 * texts whose ranges must stay ordered and in bounds, and very large inputs that punish repeated
 * scanning. The table goes through a helper that turns byte ranges back into text, so a range and
 * its address are compared together. The other tests look at the raw ranges, because there only
 * positions and counts matter.
 */
#include "LinkDetector.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace brevant;

namespace {

// Each link as (matched text, address).
using Found = std::vector<std::pair<std::string, std::string>>;

Found found(std::string_view text) {
    Found out;
    for (const DetectedLink& link : LinkDetector::detect(text))
        out.emplace_back(std::string(text.substr(link.begin, link.end - link.begin)), link.url);
    return out;
}

} // namespace

TEST(LinkDetector, FindsLinks) {
    struct Case {
        const char* name;
        std::string text;
        Found expected;
    };
    const std::vector<Case> cases = {
        {"none", "Nothing to see here. Really.", {}},
        {"empty", "", {}},
        {"https",
         "Go to https://example.com/path?q=1#top now",
         {{"https://example.com/path?q=1#top", "https://example.com/path?q=1#top"}}},
        {"scheme in capitals", "HTTP://EXAMPLE.COM", {{"HTTP://EXAMPLE.COM", "HTTP://EXAMPLE.COM"}}},
        {"other scheme",
         "ftp://files.example.com/a",
         {{"ftp://files.example.com/a", "ftp://files.example.com/a"}}},
        {"trailing full stop", "See https://example.com.", {{"https://example.com", "https://example.com"}}},
        {"trailing punctuation run",
         "Really https://example.com/a?!...",
         {{"https://example.com/a", "https://example.com/a"}}},
        {"enclosing parentheses",
         "(see https://example.com/a)",
         {{"https://example.com/a", "https://example.com/a"}}},
        {"balanced parentheses kept",
         "https://en.wikipedia.org/wiki/Mercury_(planet).",
         {{"https://en.wikipedia.org/wiki/Mercury_(planet)",
           "https://en.wikipedia.org/wiki/Mercury_(planet)"}}},
        {"balanced inside enclosing",
         "(https://x.org/a_(b))",
         {{"https://x.org/a_(b)", "https://x.org/a_(b)"}}},
        {"angle brackets", "<https://example.com/x>", {{"https://example.com/x", "https://example.com/x"}}},
        {"quotes", "href=\"https://example.com/x\"", {{"https://example.com/x", "https://example.com/x"}}},
        {"markdown link",
         "[docs](https://example.com/docs)",
         {{"https://example.com/docs", "https://example.com/docs"}}},
        {"nothing after the scheme", "http:// and https://.", {}},
        {"bare www",
         "Visit www.example.com/shop, then",
         {{"www.example.com/shop", "http://www.example.com/shop"}}},
        {"bare www in capitals", "WWW.Example.ORG", {{"WWW.Example.ORG", "http://WWW.Example.ORG"}}},
        {"www without a domain", "www.example and www. and www", {}},
        {"www inside a word", "awww.example.com", {}},
        {"email",
         "Write to ana.b+tag@mail.example.co.uk.",
         {{"ana.b+tag@mail.example.co.uk", "mailto:ana.b+tag@mail.example.co.uk"}}},
        {"email in brackets", "Ana <ana@example.com>", {{"ana@example.com", "mailto:ana@example.com"}}},
        {"email without a top-level domain", "ana@localhost and ana@example.c", {}},
        {"mailto",
         "mailto:ana@example.com?subject=Hi",
         {{"mailto:ana@example.com?subject=Hi", "mailto:ana@example.com?subject=Hi"}}},
        {"user in an address stays in the link",
         "https://ana@example.com/x",
         {{"https://ana@example.com/x", "https://ana@example.com/x"}}},
        {"several in order",
         "a@b.io, www.c.de and https://d.fr!",
         {{"a@b.io", "mailto:a@b.io"}, {"www.c.de", "http://www.c.de"}, {"https://d.fr", "https://d.fr"}}},
        {"adjacent to other scripts",
         "\u94FE\u63A5https://example.cn/\u8DEF\u5F84\u3002",
         {{"https://example.cn/\u8DEF\u5F84", "https://example.cn/\u8DEF\u5F84"}}},
        {"unicode path",
         "https://example.com/caf\u00e9 ok",
         {{"https://example.com/caf\u00e9", "https://example.com/caf\u00e9"}}},
        {"ends at line break",
         "https://example.com/a\nnext",
         {{"https://example.com/a", "https://example.com/a"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(found(c.text), c.expected) << c.name;
}

TEST(LinkDetector, ReportsOrderedNonOverlappingRanges) {
    const std::vector<std::string> pieces = {"https://", "www.", "@", "a", "b.",      "co",     ".",  " ",
                                             "(",        ")",    "/", ":", "mailto:", "\u00e9", "\n", ","};
    // The fixed seed gives the same texts on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937 random(5);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        // Counts pieces, not bytes; 0 gives the empty text.
        int length = std::uniform_int_distribution<int>(0, 20)(random);
        for (int i = 0; i < length; ++i)
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        // End of the previous link. The next may begin exactly there, so touching links pass and
        // overlapping ones fail.
        std::size_t position = 0;
        for (const DetectedLink& link : LinkDetector::detect(text)) {
            ASSERT_GE(link.begin, position) << text;
            ASSERT_LT(link.begin, link.end) << text;
            ASSERT_LE(link.end, text.size()) << text;
            position = link.end;
        }
    }
}

TEST(LinkDetector, StaysLinearOnHostileText) {
    std::string schemes;
    // A link could start at 100000 places in these 400000 bytes. A scan that read on to the end
    // from each would take quadratic time and show as a very slow run.
    for (int i = 0; i < 100000; ++i)
        schemes += "a://";
    EXPECT_EQ(LinkDetector::detect(schemes).size(), 1u);
    std::string mailtos;
    for (int i = 0; i < 100000; ++i)
        mailtos += "mailto:";
    EXPECT_EQ(LinkDetector::detect(mailtos).size(), 1u);
    std::string hosts;
    for (int i = 0; i < 100000; ++i)
        hosts += "www.";
    ASSERT_EQ(LinkDetector::detect(hosts).size(), 1u);
    // The last dot is trimmed as trailing punctuation: of 400000 bytes the link ends at 399999.
    // The ASSERT before it makes sure there is an element to index.
    EXPECT_EQ(LinkDetector::detect(hosts)[0].end, hosts.size() - 1);
    std::string badHosts;
    // The space ends each candidate, so 100000 separate hosts are tried and rejected.
    for (int i = 0; i < 100000; ++i)
        badHosts += "www.1 ";
    EXPECT_TRUE(LinkDetector::detect(badHosts).empty());
    std::string ats(200000, 'a');
    // Gives "@a@a...": each @ could be the middle of an email address, but no domain with a dot
    // follows.
    for (std::size_t i = 0; i < ats.size(); i += 2)
        ats[i] = '@';
    EXPECT_TRUE(LinkDetector::detect(ats).empty());
    // Nothing is left after the scheme once the dots are trimmed, so the long run must give no
    // link.
    std::string dots = "https://" + std::string(300000, '.') + " " + std::string(300000, ')');
    EXPECT_TRUE(LinkDetector::detect(dots).empty());
}
