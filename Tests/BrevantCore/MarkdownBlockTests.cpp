/*
 * Checks how MarkdownBlock::parse cuts text into paragraphs, headings, lists and tables. Short
 * texts pin the rules, random lines are compared with a regular expression that states the
 * list-item rule, and two large inputs exercise the cost. Results are compared as whole vectors,
 * so a missing, extra or reordered block fails too. PrintTo turns a block into text for the
 * failure messages.
 */
#include "MarkdownBlock.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace brevant;

namespace brevant {
// Readable failure messages.
void PrintTo(const MarkdownBlock& block, std::ostream* out) {
    // Indexed by the integer value of block.kind, so the names must stay in the order of the
    // enumerators, and a new kind needs an entry here or the lookup reads past the end.
    static const char* const kinds[] = {"text", "heading", "list", "table"};
    *out << kinds[static_cast<int>(block.kind)] << "(" << ::testing::PrintToString(block.text);
    for (const auto& item : block.items)
        *out << " [" << item.marker << "|" << ::testing::PrintToString(item.text) << "]";
    for (const auto& row : block.rows)
        *out << " " << ::testing::PrintToString(row);
    *out << ")";
}
} // namespace brevant

namespace {

using Block = MarkdownBlock;
using Item = MarkdownBlock::ListItem;

Block para(std::string text) {
    return Block::paragraph(std::move(text));
}
Block heading(std::string text) {
    return Block::heading(std::move(text));
}
Block list(std::vector<Item> items) {
    return Block::list(std::move(items));
}
Block table(std::vector<std::vector<std::string>> rows) {
    return Block::table(std::move(rows));
}

} // namespace

TEST(MarkdownBlock, ParsesBlocks) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Block> expected;
    };
    // The four bullet signs all come out as U+2022, while numbers keep their own marker. A table's
    // separator row is dropped. Blank lines end a paragraph but not a list or a table.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"blank lines only", "\n  \n\t\n", {}},
        {"paragraph lines kept as written", "  one\ntwo  \n\nthree", {para("  one\ntwo  "), para("three")}},
        {"bullets",
         "- a\n* b\n+ c\n\u2022 d",
         {list({{"\u2022", "a"}, {"\u2022", "b"}, {"\u2022", "c"}, {"\u2022", "d"}})}},
        {"numbers keep their markers",
         "1. one\n2) two\n999. many",
         {list({{"1.", "one"}, {"2)", "two"}, {"999.", "many"}})}},
        {"four digits are text", "1234. year", {para("1234. year")}},
        {"marker without space is text", "-word\n**bold** start", {para("-word\n**bold** start")}},
        {"item text unchanged", "-   spaced  out ", {list({{"\u2022", "spaced  out "}})}},
        {"indented items join the list",
         "- a\n    - b\n\t1. c",
         {list({{"\u2022", "a"}, {"\u2022", "b"}, {"1.", "c"}})}},
        {"blank lines do not end a list", "- a\n\n\n- b", {list({{"\u2022", "a"}, {"\u2022", "b"}})}},
        {"a paragraph line ends a list",
         "- a\ntext\n- b",
         {list({{"\u2022", "a"}}), para("text"), list({{"\u2022", "b"}})}},
        {"paragraph, item, paragraph",
         "before\n- item\nafter",
         {para("before"), list({{"\u2022", "item"}}), para("after")}},
        {"headings",
         "# One\n###  Three  \n####### Seven",
         {heading("One"), heading("Three"), heading("Seven")}},
        {"not headings", "#tag\n####\n#a b", {para("#tag\n####\n#a b")}},
        {"heading ends a paragraph", "text\n## Title\nmore", {para("text"), heading("Title"), para("more")}},
        {"table",
         "| Name | Age |\n|:---|---:|\n| Ana | 31 |\n| Ben | 42 |",
         {table({{"Name", "Age"}, {"Ana", "31"}, {"Ben", "42"}})}},
        {"single hyphen row is a separator", "| a |\n| - |\n| b |", {table({{"a"}, {"b"}})}},
        {"empty cells and no closing pipe", "|a||b\n| c | d |", {table({{"a", "", "b"}, {"c", "d"}})}},
        {"tables across a blank line merge", "| a |\n\n| b |", {table({{"a"}, {"b"}})}},
        {"a paragraph line ends a table",
         "| a |\ntext\n| b |",
         {table({{"a"}}), para("text"), table({{"b"}})}},
        {"code fence lines follow the same rules",
         "```\n- x\n```",
         {para("```"), list({{"\u2022", "x"}}), para("```")}},
        {"carriage returns stay in lines", "one\r\n- two\r\n", {para("one\r"), list({{"\u2022", "two"}})}},
        {"line of only a carriage return is text", "\r", {para("\r")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkdownBlock::parse(c.text), c.expected) << c.name;
}

TEST(MarkdownBlock, ReadsListItemsLikeTheRegularExpression) {
    static const Regex pattern(R"(^\s*([-*•+]|\d{1,3}[.)])\s+(.*)$)");
    // The space is listed twice, so it is drawn twice as often. No piece holds a line feed, a hash
    // sign or a pipe, so the text stays one line and can only be an item, a paragraph or blank.
    const std::vector<std::string> pieces = {" ",      " ",      "\t",     "-",      "*",  "+", "\u2022",
                                             "1",      "22",     "\u0663", ".",      ")",  "a", "\r",
                                             "\u2028", "\u0085", "\v",     "\u00A0", "x y"};
    // The fixed seed repeats the same lines on each run with a given standard library, so a
    // failure can be reproduced.
    std::mt19937 random(3);
    for (int round = 0; round < 6000; ++round) {
        std::string line;
        int length = std::uniform_int_distribution<int>(1, 9)(random);
        for (int i = 0; i < length; ++i)
            line += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
        std::vector<Block> expected;
        if (auto match = pattern.firstMatch(line)) {
            std::string marker = match->group(1);
            // The parser reports bullets as U+2022, so a matched ASCII sign is mapped before
            // comparing; a number such as 22) passes unchanged.
            if (marker == "-" || marker == "*" || marker == "+") marker = "\u2022";
            expected.push_back(list({{marker, match->group(2)}}));
        } else if (!text::trimmedWhitespace(line).empty()) {
            expected.push_back(para(line));
        }
        ASSERT_EQ(MarkdownBlock::parse(line), expected) << ::testing::PrintToString(line);
    }
}

TEST(MarkdownBlock, ParsesLongLinesInLinearTime) {
    // The line separator after x keeps this from being an item, so the whole line must come back
    // as a paragraph. A matcher that rescanned from each of the million spaces would need
    // quadratic time to find that out.
    std::string spaces = "-" + std::string(1'000'000, ' ') + "\u2028x\u2028y";
    EXPECT_EQ(MarkdownBlock::parse(spaces), std::vector<Block>{para(spaces)});
    std::string lines;
    for (int i = 0; i < 20000; ++i)
        lines += "- item\n| a | b |\ntext\n";
    // Item, table row and text each end the block before them, so 20000 rounds of three lines give
    // 60000 blocks.
    EXPECT_EQ(MarkdownBlock::parse(lines).size(), 60000u);
}
