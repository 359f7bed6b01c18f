/*
 * Checks how MailLinks cuts mail text into plain and link segments and how it shortens a web
 * address to a readable label. Tables pin exact results for chosen texts; shown reduces the
 * segments to pairs so that a whole result can be compared at once. A second kind of test ignores
 * the wording and checks only the offsets: fixtures and random texts go through
 * expectJoinsToInput, which demands that the segments cover the input without gaps or overlaps.
 */
#include "MailLinks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;

namespace {

using Segment = MailLinks::Segment;
// Each segment as (text, address or empty for plain text).
using Shown = std::vector<std::pair<std::string, std::string>>;

// Offsets are left out here; expectJoinsToInput checks those. A missing address becomes an empty
// string, which marks plain text in the tables.
Shown shown(std::string_view text) {
    Shown out;
    for (const Segment& s : MailLinks::segments(text))
        out.emplace_back(s.text, s.url.value_or(""));
    return out;
}

std::string readFixture(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are in the file, so the offsets refer to its real bytes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The plain texts and the input slices of the links give back the input.
void expectJoinsToInput(std::string_view input) {
    std::string joined;
    std::size_t position = 0;
    for (const Segment& s : MailLinks::segments(input)) {
        // Each segment has to begin where the one before ended. A failed ASSERT leaves only this
        // helper, so the calling loop goes on with the next text.
        ASSERT_EQ(s.begin, position) << input;
        ASSERT_LT(s.begin, s.end) << input;
        if (!s.url) {
            ASSERT_EQ(s.text, input.substr(s.begin, s.end - s.begin)) << input;
        }
        joined += input.substr(s.begin, s.end - s.begin);
        position = s.end;
    }
    // Catches input left over after the last segment, which the checks in the loop cannot see.
    EXPECT_EQ(joined, input);
}

} // namespace

TEST(MailLinks, CutsTextIntoSegments) {
    struct Case {
        const char* name;
        std::string text;
        Shown expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"no links", "Just words.", {{"Just words.", ""}}},
        {"only a link", "https://www.example.com/", {{"example.com", "https://www.example.com/"}}},
        {"link in text",
         "See https://example.com/a/b?x=1 now.",
         {{"See ", ""}, {"example.com/a/b", "https://example.com/a/b?x=1"}, {" now.", ""}}},
        {"bare www",
         "at www.example.org.",
         {{"at ", ""}, {"example.org", "http://www.example.org"}, {".", ""}}},
        {"bare email keeps its text",
         "Mail Ana@Example.com today",
         {{"Mail ", ""}, {"Ana@Example.com", "mailto:Ana@Example.com"}, {" today", ""}}},
        {"mailto keeps its text",
         "mailto:a@b.io?subject=x",
         {{"mailto:a@b.io?subject=x", "mailto:a@b.io?subject=x"}}},
        {"other schemes stay plain",
         "Get ftp://files.example.com/a or https://x.io",
         {{"Get ftp://files.example.com/a or ", ""}, {"x.io", "https://x.io"}}},
        {"two links",
         "https://a.io https://b.io",
         {{"a.io", "https://a.io"}, {" ", ""}, {"b.io", "https://b.io"}}},
        // A "\\" counts as "/" in web addresses, as browsers read them: the label shows the host
        // the link opens, and the link opens that address.
        {"backslash before an at sign",
         "Log in: https://evil.example\\@www.bank.example/login",
         {{"Log in: ", ""},
          {"evil.example/@www.bank.example/login", "https://evil.example/@www.bank.example/login"}}},
        {"backslashes in the path, not the query",
         "https://a.example\\b\\c?q=\\x",
         {{"a.example/b/c", "https://a.example/b/c?q=\\x"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown(c.text), c.expected) << c.name;
}

TEST(MailLinks, LabelsWebAddresses) {
    const std::string path36 = "/" + std::string(35, 'p');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://www.example.com/", "example.com"},
        {"https://www.example.com", "example.com"},
        {"http://example.com/docs/start?x=1#y", "example.com/docs/start"},
        {"https://user:pw@www.example.com:8443/a", "example.com/a"},
        {"https://example.com/caf%C3%A9%20menu", "example.com/caf\u00e9 menu"},
        {"https://example.com/%FF", "example.com/%FF"},
        {"https://wwwexample.com/", "wwwexample.com"},
        {"https://evil.example\\@www.bank.example/login", "evil.example/@www.bank.example/login"},
        {"HTTP://evil.example\\\\bank.example", "evil.example//bank.example"},
        {"https://12345678.com" + path36, "12345678.com" + path36}, // 48 characters
        {"https://123456789.com" + path36,
         "123456789.com" + path36.substr(0, 34) + "\u2026"}, // 49 characters
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(MailLinks::label(url), expected) << url;
    // Labels are cut between whole characters.
    std::string accented;
    // Each accented letter is two code points and three bytes but one character. "x.io/" takes 5
    // of the 48 characters and the ellipsis 1, which leaves 42 letters, or 42 * 3 bytes.
    for (int i = 0; i < 60; ++i)
        accented += "e\u0301";
    std::string label = MailLinks::label("https://x.io/" + accented);
    EXPECT_EQ(label, "x.io/" + accented.substr(0, 42 * 3) + "\u2026");
}

TEST(MailLinks, SegmentsJoinToTheInput) {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(BREVANT_FIXTURES_DIR "/MailLinks"))
        texts.push_back(readFixture(entry.path()));
    // Without this, a fixture folder with too few files would let the test pass while checking
    // little real mail.
    ASSERT_GE(texts.size(), 3u);
    // Fragments of addresses, so that random joins often come close to a link without being one.
    // The accented letter takes two bytes and shows offsets that land inside a character.
    const std::vector<std::string> pieces = {"https://", "www.", "@",      "mailto:", "ftp://", "a",
                                             "b.",       "io",   ".",      " ",       "(",      ")",
                                             "/",        "\n",   "\u00e9", ",",       "%41"};
    // The fixed seed makes a failing text come back on the next run with the same standard
    // library.
    std::mt19937 random(9);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        int length = std::uniform_int_distribution<int>(0, 20)(random);
        for (int i = 0; i < length; ++i)
            text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        texts.push_back(text);
    }
    for (const auto& text : texts)
        expectJoinsToInput(text);
}

TEST(MailLinks, FindsTheLinksOfAMessage) {
    Shown links;
    // The pairs own their strings, so they do not depend on the fixture text, which may be gone
    // once the loop starts.
    for (const auto& [text, url] : shown(readFixture(BREVANT_FIXTURES_DIR "/MailLinks/thread.txt")))
        if (!url.empty()) links.emplace_back(text, url);
    const Shown expected = {
        {"drive.example.com/d/1AbC_dEf/view", "https://drive.example.com/d/1AbC_dEf/view?usp=sharing"},
        {"sign.example.com/r/9f8e7d", "https://sign.example.com/r/9f8e7d"},
        {"ben.okafor@company.example", "mailto:ben.okafor@company.example"},
        {"company.example", "http://www.company.example"},
        {"ana.lima@mail.example.co.uk", "mailto:ana.lima@mail.example.co.uk"},
        {"old.example.com/x", "https://old.example.com/x"},
        {"legal@company.example", "mailto:legal@company.example"},
        {"finance@company.example", "mailto:finance@company.example"},
    };
    // Order and number count too: a link missed, found twice or found out of turn fails here.
    EXPECT_EQ(links, expected);
}
