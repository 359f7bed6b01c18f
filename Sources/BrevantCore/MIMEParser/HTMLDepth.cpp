// How deeply the elements of an HTML body nest, read without building a tree.

#include "MIMEParser/HTMLDepth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace brevant::MIMEParser {

// One forward scan keeps a running depth and its peak without a stack of open names, so a counted
// end tag lowers the depth whichever element it names. "<div><p><b></b></div>" gives 2: div makes
// 1, p is skipped, b makes 2. An unfinished comment or tag ends the scan with the peak so far.
int htmlNestingDepth(std::string_view html) {
    // Elements that hold nothing, or whose end tag may be left out.
    static constexpr std::array<std::string_view, 36> kUncounted = {
        "area",     "base",  "br",     "col",   "embed",  "hr",       "img",   "input", "link",
        "meta",     "param", "source", "track", "wbr",    "keygen",   "p",     "li",    "dt",
        "dd",       "tr",    "td",     "th",    "option", "optgroup", "tbody", "thead", "tfoot",
        "colgroup", "rb",    "rt",     "rp",    "rtc",    "html",     "head",  "body",  "basefont"};
    int depth = 0;
    int deepest = 0;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        if (html.substr(i, 4) == "<!--") {
            std::size_t end = html.find("-->", i + 4);
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        std::size_t at = i + 1;
        const bool closing = at < html.size() && html[at] == '/';
        if (closing) ++at;
        std::string name;
        // A name cut at 16 characters still counts, being longer than every listed one.
        while (at < html.size() && std::isalnum(static_cast<unsigned char>(html[at])) && name.size() < 16)
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(html[at++])));
        std::size_t end = html.find('>', at);
        if (end == std::string_view::npos) break;
        i = end + 1;
        // A doctype, or "<" before a space, leaves the name empty.
        if (name.empty() || std::find(kUncounted.begin(), kUncounted.end(), name) != kUncounted.end())
            continue;
        if (closing) {
            // Without the floor, stray end tags would drive the depth negative and hide later
            // nesting.
            depth = std::max(0, depth - 1);
        } else if (html[end - 1] != '/') {
            deepest = std::max(deepest, ++depth);
        }
    }
    return deepest;
}

} // namespace brevant::MIMEParser
