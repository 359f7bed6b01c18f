#pragma once

// Markdown-like text cut into a flat list of blocks (paragraphs, headings,
// lists and tables) that the text view lays out itself.

#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct MarkdownBlock {
    enum class Kind { text, heading, list, table };

    struct ListItem {
        // "•" for any bullet, or the number with its "." or ")".
        std::string marker;
        std::string text;
        friend bool operator==(const ListItem&, const ListItem&) = default;
    };

    Kind kind = Kind::text;
    // The paragraph's lines joined with line feeds (text), or the heading's text (heading).
    std::string text;
    // The items of a list, in order (list).
    std::vector<ListItem> items;
    // The rows of a table, header first, each the trimmed cell texts (table).
    std::vector<std::vector<std::string>> rows;

    static MarkdownBlock paragraph(std::string text);
    static MarkdownBlock heading(std::string text);
    static MarkdownBlock list(std::vector<ListItem> items);
    static MarkdownBlock table(std::vector<std::vector<std::string>> rows);

    // The blocks of a text, in text order. One pass over the lines; never throws.
    static std::vector<MarkdownBlock> parse(std::string_view text);

    friend bool operator==(const MarkdownBlock&, const MarkdownBlock&) = default;
};

} // namespace brevant
