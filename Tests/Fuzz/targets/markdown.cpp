// Markdown blocks of answer text.

#include "MarkdownBlock.h"
#include "Support.h"

using namespace brevant;

// Parses the input once, then holds each block to the rules of its kind and finally to one
// encoding check shared by the kinds. Structural checks run even on broken UTF-8, while encoding
// checks need valid input, as the parser may copy bytes through unchanged.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    bool valid = text::isValidUTF8(input);
    auto blocks = MarkdownBlock::parse(input);
    for (const auto& block : blocks) {
        switch (block.kind) {
        case MarkdownBlock::Kind::text:
            fuzz::check(!block.text.empty(), "a paragraph has text");
            // The text must occur in the input unaltered, line breaks included. The search starts
            // from the beginning each time, so neither the order of paragraphs nor repeats are
            // checked.
            fuzz::check(input.find(block.text) != std::string_view::npos,
                        "a paragraph is a slice of the text");
            break;
        case MarkdownBlock::Kind::heading:
            fuzz::check(block.text.find('\n') == std::string::npos, "a heading is one line");
            break;
        case MarkdownBlock::Kind::list:
            fuzz::check(!block.items.empty(), "a list has items");
            for (const auto& item : block.items) {
                fuzz::check(!item.marker.empty(), "an item has a marker");
                if (valid) fuzz::checkUTF8(item.text, "item text");
            }
            break;
        case MarkdownBlock::Kind::table:
            fuzz::check(!block.rows.empty(), "a table has rows");
            for (const auto& row : block.rows)
                if (valid) fuzz::checkUTF8(row, "table cell");
            break;
        }
        if (valid) fuzz::checkUTF8(block.text, "block text");
    }
    return 0;
}
