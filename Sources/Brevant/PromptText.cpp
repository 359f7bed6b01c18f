#include "PromptText.h"

#include "AnswerBlocks.h"
#include "Platform/Text.h"

namespace brevant::prompts {

std::string oneLine(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool pendingSpace = false;
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t start = pos;
        char32_t cp = text::decodeUTF8(value, pos);
        if (text::isLineBreak(cp) || cp == U'\t') {
            pendingSpace = true;
            continue;
        }
        if (text::isControl(cp)) continue;
        if (pendingSpace) {
            out += ' ';
            pendingSpace = false;
        }
        // A byte that is no character becomes U+FFFD: left as it was, it could
        // join with the bytes around a removed character into a line break.
        bool invalid = cp == 0xFFFD && value.substr(start, pos - start) != "\uFFFD";
        if (invalid)
            out += "\uFFFD";
        else
            out.append(value.substr(start, pos - start));
    }
    if (pendingSpace) out += ' ';
    return out;
}

std::string dataBlock(std::string_view tag, std::string_view value, std::size_t limit) {
    std::string inside = neutralisingClosingTags(text::prefixCharacters(oneLine(value), limit), {tag});
    std::string out;
    out.reserve(inside.size() + 2 * tag.size() + 5);
    out += "<";
    out += tag;
    out += ">";
    out += inside;
    out += "</";
    out += tag;
    out += ">";
    return out;
}

} // namespace brevant::prompts
