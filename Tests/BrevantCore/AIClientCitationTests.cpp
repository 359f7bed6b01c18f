#include "AIClient.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace brevant;

namespace {

using Numbers = std::set<std::int64_t>;

// The citation rule written directly with the regular expression, as the
// reference for the hand-written scanner.
Numbers referenceCitedNumbers(std::string_view text) {
    static const Regex pattern(R"(\[(\d+(?:\s*,\s*\d+)*)\])");
    Numbers numbers;
    for (const RegexMatch& match : pattern.allMatches(text)) {
        for (const std::string& piece : text::splitNonEmpty(match.group(1), ",")) {
            std::string trimmed = text::trimmedWhitespace(piece);
            std::int64_t value = 0;
            bool ascii = !trimmed.empty();
            for (char c : trimmed)
                ascii = ascii && c >= '0' && c <= '9';
            if (!ascii) continue;
            auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
            if (error == std::errc() && end == trimmed.data() + trimmed.size()) numbers.insert(value);
        }
    }
    return numbers;
}

struct CitationCase {
    const char* name;
    std::string text;
    Numbers expected;
};

} // namespace

TEST(Citations, ReadsTheCitedNumbers) {
    const std::vector<CitationCase> cases = {
        {"single", "See [2].", {2}},
        {"comma and blank", "[1, 3]", {1, 3}},
        {"comma only", "[1,3]", {1, 3}},
        {"blank before comma", "[1 ,3]", {1, 3}},
        {"adjacent markers", "[1][2]", {1, 2}},
        {"repeats", "[2] then [1] and again [2]", {1, 2}},
        {"leading blank", "[ 1]", {}},
        {"trailing blank", "[1 ]", {}},
        {"trailing comma", "[1,]", {}},
        {"range", "[1-3]", {}},
        {"letter", "[a]", {}},
        {"parentheses", "(1)", {}},
        {"leading zeros", "[007]", {7}},
        {"markdown link with a number", "[2](https://example.com)", {2}},
        {"line break after comma", "[1,\n2]", {1}},
        {"line break before comma", "[1\n,2]", {2}},
        {"zero", "[0]", {0}},
        {"25 digits", "[1234567890123456789012345]", {}},
        {"largest 64-bit", "[9223372036854775807]", {9223372036854775807LL}},
        {"just past 64-bit", "[9223372036854775808, 4]", {4}},
        {"empty", "", {}},
        {"other script digits", "[\u0663] [\u0661, 5]", {5}},
        {"no-break space around comma", "[1\u00A0,\u00A02]", {1, 2}},
        {"nested bracket", "[[3]]", {3}},
        {"unclosed then closed", "[1, 2 [4]", {4}},
        {"many numbers", "[10, 20,30 , 40]", {10, 20, 30, 40}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AIClient::citedNumbers(c.text), c.expected) << c.name;
        EXPECT_EQ(referenceCitedNumbers(c.text), c.expected) << "reference: " << c.name;
    }
}

TEST(Citations, AgreesWithTheRegularExpressionOnRandomText) {
    const std::vector<std::string> alphabet = {"[", "]", ",", " ",      "\n",     "\t", "1", "2",
                                               "0", "a", "-", "\u0663", "\u00A0", "(",  ")"};
    std::mt19937 random(4);
    for (int round = 0; round < 4000; ++round) {
        std::string text;
        int length = std::uniform_int_distribution<int>(0, 24)(random);
        for (int i = 0; i < length; ++i)
            text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        ASSERT_EQ(AIClient::citedNumbers(text), referenceCitedNumbers(text)) << text;
    }
}

TEST(Citations, HandlesLongHostileText) {
    // Long runs that never close: the scan must stay linear.
    std::string openNumbers;
    for (int i = 0; i < 200000; ++i)
        openNumbers += "[1, 2, 3";
    EXPECT_TRUE(AIClient::citedNumbers(openNumbers).empty());
    std::string digits = "[" + std::string(1'000'000, '7');
    EXPECT_TRUE(AIClient::citedNumbers(digits).empty());
    EXPECT_EQ(AIClient::citedNumbers(std::string(500000, '[') + "5]"), Numbers{5});
}

// ---- Removing citations ----

namespace {

// The removal written directly with the regular expression, as the reference.
std::string referenceWithoutCitations(std::string_view text) {
    static const Regex pattern(R"(\s*\[\d+(?:\s*,\s*\d+)*\])");
    return pattern.replaceAll(text, "");
}

} // namespace

TEST(Citations, RemovingThemTakesTheWhiteSpaceBeforeEach) {
    struct Case {
        const char* name;
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"detail with two markers", "Sign the form [2] by Friday [1, 3].", "Sign the form by Friday."},
        {"no space before", "Due[4] soon", "Due soon"},
        {"leading marker", "[1] Starts here", " Starts here"},
        {"adjacent markers", "See [1][2] and [3] [4].", "See and."},
        {"line breaks before", "Line one\n\n[5]\nnext", "Line one\nnext"},
        {"not citations", "[a] [1-2] [ 1] [1,] (3)", "[a] [1-2] [ 1] [1,] (3)"},
        {"nested", "x [[3]] y", "x [] y"},
        {"other digits and spaces", "a\u00A0[\u0663, 5] b", "a b"},
        {"unclosed then closed", "[1, 2 [4]", "[1, 2"},
        {"only a citation", " [9]", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AIClient::removingCitations(c.text), c.expected) << c.name;
        EXPECT_EQ(referenceWithoutCitations(c.text), c.expected) << "reference: " << c.name;
    }
}

TEST(Citations, RemovingThemAgreesWithTheRegularExpressionOnRandomText) {
    const std::vector<std::string> alphabet = {"[", "]", ",", " ", "\n", "\t", "1", "2", "0", "a",
                                               "-", "\u0663", "\u00A0", "\u2028", "é", "\r", "\x0B", "\u0085"};
    std::mt19937 random(7);
    for (int round = 0; round < 6000; ++round) {
        std::string text;
        int length = std::uniform_int_distribution<int>(0, 28)(random);
        for (int i = 0; i < length; ++i)
            text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
        ASSERT_EQ(AIClient::removingCitations(text), referenceWithoutCitations(text)) << text;
    }
}

TEST(Citations, RemovingThemStaysLinearOnLongWhiteSpace) {
    // The pattern backtracks over every run of white space; the scanner does not.
    std::string blanks = std::string(2'000'000, ' ') + "x";
    EXPECT_EQ(AIClient::removingCitations(blanks), blanks);
    std::string many;
    for (int i = 0; i < 200000; ++i)
        many += "  [1, 2, 3";
    EXPECT_EQ(AIClient::removingCitations(many), many);
    EXPECT_EQ(AIClient::removingCitations(std::string(1'000'000, ' ') + "[5]"), "");
}
