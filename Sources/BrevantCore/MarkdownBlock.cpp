/*
 * Cuts Markdown-like text into blocks in a single pass over its lines. parse() tries each line as
 * blank, table row, list item and heading, in that order, and treats what is left as paragraph
 * text. Paragraph lines wait until a line of another sort or the end of the text closes them,
 * while table rows and list items go straight into the last block when it is of their kind. The
 * helpers judge or cut one line and keep no state between calls.
 */
#include "MarkdownBlock.h"

#include "Platform/Text.h"

#include <optional>
#include <utility>

namespace brevant {

// Like the factories below, sets the kind and the one field that belongs to it. The other fields
// stay empty; operator== compares them all, so a stray value there would make two otherwise equal
// blocks differ.
MarkdownBlock MarkdownBlock::paragraph(std::string text) {
    MarkdownBlock block;
    block.kind = Kind::text;
    block.text = std::move(text);
    return block;
}

MarkdownBlock MarkdownBlock::heading(std::string text) {
    MarkdownBlock block;
    block.kind = Kind::heading;
    block.text = std::move(text);
    return block;
}

MarkdownBlock MarkdownBlock::list(std::vector<ListItem> items) {
    MarkdownBlock block;
    block.kind = Kind::list;
    block.items = std::move(items);
    return block;
}

MarkdownBlock MarkdownBlock::table(std::vector<std::vector<std::string>> rows) {
    MarkdownBlock block;
    block.kind = Kind::table;
    block.rows = std::move(rows);
    return block;
}

namespace {

// True when `position` is the end of the line, or only a final line
// terminator (a carriage return and line feed counting as one) follows it.
bool atEnd(std::string_view line, std::size_t position) {
    if (position == line.size()) return true;
    if (line.compare(position, std::string_view::npos, "\r\n") == 0) return true;
    // At least one character is left here. It must be a terminator and also the last character, so
    // a terminator with text after it does not count.
    std::size_t next = position;
    return text::isLineBreak(text::decodeUTF8(line, next)) && next == line.size();
}

// A list item: the line read as "^\s*([-*•+]|\d{1,3}[.)])\s+(.*)$". Written
// out by hand so that a long line of white space costs linear time.
std::optional<MarkdownBlock::ListItem> listItem(std::string_view line) {
    std::size_t position = 0;
    auto peek = [&](std::size_t at, std::size_t& next) {
        next = at;
        return text::decodeUTF8(line, next);
    };
    std::size_t next = 0;
    while (position < line.size() && text::isWhitespaceOrNewline(peek(position, next)))
        position = next;
    if (position == line.size()) return std::nullopt;

    std::size_t markerStart = position;
    char32_t first = peek(position, next);
    std::string marker;
    if (first == '-' || first == '*' || first == '+' || first == 0x2022) {
        position = next;
        marker = "\u2022";
    } else {
        // The loop may read a fourth digit, which is how too long a number is noticed: "12) milk"
        // gives the marker "12)", while "2024. was" counts 4 digits and is no item.
        int digits = 0;
        while (position < line.size() && digits <= 3 && text::isDigit(peek(position, next))) {
            position = next;
            ++digits;
        }
        if (digits < 1 || digits > 3 || position == line.size() ||
            (line[position] != '.' && line[position] != ')'))
            return std::nullopt;
        ++position;
        marker = std::string(line.substr(markerStart, position - markerStart));
    }

    // The white space after the marker: the item text starts after as much of
    // it as still lets the rest of the line run to its end.
    std::vector<std::size_t> stops; // offsets after each white-space character
    std::vector<bool> terminators;  // whether that character ends a line
    while (position < line.size()) {
        char32_t cp = peek(position, next);
        if (!text::isWhitespaceOrNewline(cp)) break;
        terminators.push_back(text::isLineBreak(cp));
        position = next;
        stops.push_back(position);
    }
    // White space must follow the marker, so "-5" and "1.5" are not items.
    if (stops.empty()) return std::nullopt;

    std::size_t firstTerminator = line.size();
    for (std::size_t at = stops.back(); at < line.size(); at = next) {
        if (text::isLineBreak(peek(at, next))) {
            firstTerminator = at;
            break;
        }
    }
    // Tries the longest run of white space first and then gives back one character at a time,
    // always keeping the first. For "-  tea" the stops are 2 and 3, and the try at 3 already
    // yields "tea". A terminator that is given back becomes the new end of the text, which saves
    // scanning the rest again.
    for (std::size_t j = stops.size(); j-- > 0;) {
        if (atEnd(line, firstTerminator))
            return MarkdownBlock::ListItem{std::move(marker),
                                           std::string(line.substr(stops[j], firstTerminator - stops[j]))};
        // One character less of white space: that character joins the text.
        if (j > 0 && terminators[j]) firstTerminator = stops[j - 1];
    }
    return std::nullopt;
}

// True for "|---|:--:|" and also for a row of nothing but pipes and spaces; parse() adds no row
// for either, wherever it stands.
bool isTableSeparator(std::string_view trimmed) {
    for (char c : trimmed)
        if (c != '|' && c != '-' && c != ':' && c != ' ') return false;
    return true;
}

// Needs a text that starts with '|', which parse() has checked. The closing pipe is optional: "| a
// | b |" and "| a | b" both give the cells "a" and "b".
std::vector<std::string> tableCells(std::string_view trimmed) {
    std::string_view rest = trimmed.substr(1);
    if (!rest.empty() && rest.back() == '|') rest.remove_suffix(1);
    std::vector<std::string> cells;
    for (const std::string& piece : text::split(rest, "|"))
        cells.push_back(text::trimmedWhitespace(piece));
    return cells;
}

// Any number of '#' will do, and the level is not kept: "## Plan" has its first space at 2 with
// only '#' before it, so "Plan" is returned. "#tag" has no space and is left to become paragraph
// text.
std::optional<std::string> headingText(std::string_view trimmed) {
    if (trimmed.empty() || trimmed.front() != '#') return std::nullopt;
    std::size_t space = trimmed.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < space; ++i)
        if (trimmed[i] != '#') return std::nullopt;
    return text::trimmedWhitespace(trimmed.substr(space + 1));
}

} // namespace

std::vector<MarkdownBlock> MarkdownBlock::parse(std::string_view source) {
    std::vector<MarkdownBlock> blocks;
    // Views into `source`, not into the trimmed copy, which lives for one turn of the loop. The
    // lines therefore keep their own leading and trailing spaces.
    std::vector<std::string_view> paragraph;
    // Must run before a block of another kind is added, or the paragraph would land behind it.
    // Does nothing when no lines are waiting.
    auto flush = [&] {
        if (paragraph.empty()) return;
        std::string joined;
        for (std::size_t i = 0; i < paragraph.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += paragraph[i];
        }
        blocks.push_back(MarkdownBlock::paragraph(std::move(joined)));
        paragraph.clear();
    };

    std::size_t start = 0;
    // With `<=`, an empty text and the end after a final line feed each count as one blank line.
    // When no line feed is found, `start` becomes size + 1 and the loop ends.
    while (start <= source.size()) {
        std::size_t end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        std::string_view line = source.substr(start, end - start);
        start = end + 1;

        std::string trimmed = text::trimmedWhitespace(line);
        if (trimmed.empty()) {
            flush();
        } else if (trimmed.front() == '|') {
            flush();
            if (!isTableSeparator(trimmed)) {
                // The last block is the true neighbour only because flush() has run. A blank line
                // adds no block, so rows on both sides of one join the same table; list items
                // below behave alike.
                if (blocks.empty() || blocks.back().kind != Kind::table) blocks.push_back(table({}));
                blocks.back().rows.push_back(tableCells(trimmed));
            }
        } else if (auto item = listItem(line)) {
            flush();
            if (blocks.empty() || blocks.back().kind != Kind::list) blocks.push_back(list({}));
            blocks.back().items.push_back(std::move(*item));
        } else if (auto title = headingText(trimmed)) {
            flush();
            blocks.push_back(heading(std::move(*title)));
        } else {
            paragraph.push_back(line);
        }
    }
    flush();
    return blocks;
}

} // namespace brevant
