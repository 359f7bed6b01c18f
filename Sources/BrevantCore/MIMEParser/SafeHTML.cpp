// Safe HTML and inline images.
//
// The sanitiser runs four passes, each a single left-to-right scan that behaves like the regular
// expression named in its comment (leftmost match, every match replaced, no overlap): active
// elements, active tags, event handlers and script links. Removing a piece can join its neighbours
// into something active ("<scr<input>ipt>"), so the passes run in rounds until the text no longer
// changes.
//
// A later round can only find something where the text changed since the same pass last read it:
// every other place holds exactly what that pass already read and left as it was (each pass
// removes or defuses everything it matches). So the first round reads the whole body, and every
// later round reads only near its seams, the places where the round before (or an earlier pass of
// its own round) removed or replaced text. A body with one rebuilt tag costs about one round.

#include "MIMEParser.h"
#include "MIMEParser/Internal.h"

#include "Platform/Text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace brevant::MIMEParser {

using namespace mime_detail;

namespace {

constexpr std::size_t npos = std::string_view::npos;

// ---- Where the passes look ----

// One place where a pass replaced text, in the coordinates of its input and of its output.
struct Edit {
    std::size_t inStart, inEnd;
    std::size_t outStart, outEnd;
};

// Builds a pass's output from its input and the replacements it makes, left to right.
class Rewriter {
public:
    explicit Rewriter(std::string_view s) : s_(s) {}

    // Replaces [from, to) by `with`; `from` is not before the end of the last replacement.
    void replace(std::size_t from, std::size_t to, std::string_view with) {
        if (edits_.empty()) out_.reserve(s_.size());
        out_.append(s_.substr(copied_, from - copied_));
        std::size_t outStart = out_.size();
        out_.append(with);
        edits_.push_back({from, to, outStart, out_.size()});
        copied_ = to;
    }
    // Everything from `from` on goes.
    void dropRest(std::size_t from) { replace(from, s_.size(), {}); }

    std::size_t copied() const { return copied_; }
    bool changed() const { return !edits_.empty(); }
    const std::vector<Edit>& edits() const { return edits_; }
    // The output (only when something was replaced).
    std::string finish() {
        out_.append(s_.substr(copied_));
        copied_ = s_.size();
        return std::move(out_);
    }

private:
    std::string_view s_;
    std::string out_;
    std::size_t copied_ = 0;
    std::vector<Edit> edits_;
};

// A stretch of text that changed: the positions lo to hi (lo == hi where text was only removed).
struct Seam {
    std::size_t lo, hi;
};

void mergeSeams(std::vector<Seam>& seams) {
    std::sort(seams.begin(), seams.end(), [](const Seam& a, const Seam& b) { return a.lo < b.lo; });
    std::vector<Seam> merged;
    for (const auto& seam : seams) {
        if (!merged.empty() && seam.lo <= merged.back().hi)
            merged.back().hi = std::max(merged.back().hi, seam.hi);
        else
            merged.push_back(seam);
    }
    seams = std::move(merged);
}

// The seams of a pass's input carried into its output, with the pass's own replacements added.
std::vector<Seam> carrySeams(const std::vector<Seam>& seams, const std::vector<Edit>& edits) {
    auto map = [&](std::size_t x, bool low) {
        // The last edit that starts before x.
        auto it = std::lower_bound(edits.begin(), edits.end(), x,
                                   [](const Edit& e, std::size_t v) { return e.inStart < v; });
        if (it == edits.begin()) return x;
        const Edit& e = *(it - 1);
        if (x < e.inEnd) return low ? e.outStart : e.outEnd; // inside what the edit replaced
        return x - e.inEnd + e.outEnd;
    };
    std::vector<Seam> out;
    out.reserve(seams.size() + edits.size());
    for (const auto& seam : seams)
        out.push_back({map(seam.lo, true), map(seam.hi, false)});
    for (const auto& edit : edits)
        out.push_back({edit.outStart, edit.outEnd});
    mergeSeams(out);
    return out;
}

// The positions where a pass may find a match: sorted, disjoint ranges [lo, hi).
class Windows {
public:
    void add(std::size_t lo, std::size_t hi) { ranges_.push_back({lo, hi}); }
    void close(std::size_t size) {
        for (auto& range : ranges_)
            range.second = std::min(range.second, size);
        std::sort(ranges_.begin(), ranges_.end());
        std::vector<std::pair<std::size_t, std::size_t>> merged;
        for (const auto& range : ranges_) {
            if (range.first >= range.second) continue;
            if (!merged.empty() && range.first <= merged.back().second)
                merged.back().second = std::max(merged.back().second, range.second);
            else
                merged.push_back(range);
        }
        ranges_ = std::move(merged);
    }
    // The window holding `pos` or the first one after it, as [lo, hi) with lo >= pos; {npos, npos}
    // when there is none.
    std::pair<std::size_t, std::size_t> from(std::size_t pos) const {
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), pos,
                                   [](std::size_t v, const auto& range) { return v < range.second; });
        if (it == ranges_.end()) return {npos, npos};
        return {std::max(pos, it->first), it->second};
    }
    std::size_t total() const {
        std::size_t sum = 0;
        for (const auto& range : ranges_)
            sum += range.second - range.first;
        return sum;
    }

private:
    std::vector<std::pair<std::size_t, std::size_t>> ranges_;
};

// Where one pass looks: everywhere, or only inside its windows. Counts the bytes it reads beyond
// the windows (searches for a closing tag, a ">" or a quotation mark) for the work limit.
struct Scope {
    const Windows* windows = nullptr;
    // Where the closing tag of an active tag can stand (later rounds only): the tags pass of the
    // round before took out every one, so a closing tag that exists now holds a seam.
    const Windows* closings = nullptr;
    std::size_t extra = 0;

    // The first position at or after `from` where `c` stands inside a window.
    std::size_t find(std::string_view s, char c, std::size_t from) const {
        if (!windows) return from < s.size() ? s.find(c, from) : npos;
        while (true) {
            auto [lo, hi] = windows->from(from);
            if (lo == npos) return npos;
            std::size_t found = s.substr(0, hi).find(c, lo);
            if (found != npos) return found;
            from = hi;
        }
    }
    // The first position at or after `from` where `word` (lower-case ASCII) starts inside a window,
    // ASCII case ignored.
    std::size_t findWord(std::string_view s, std::string_view word, std::size_t from) const {
        if (!windows) return findIgnoringCase(s, word, from);
        while (true) {
            auto [lo, hi] = windows->from(from);
            if (lo == npos) return npos;
            std::size_t found =
                findIgnoringCase(s.substr(0, std::min(s.size(), hi + word.size() - 1)), word, lo);
            if (found != npos) return found;
            from = hi;
        }
    }
    // The first position at or after `from` inside a window.
    std::size_t next(std::string_view s, std::size_t from) const {
        if (!windows) return from < s.size() ? from : npos;
        return windows->from(from).first;
    }
};

// The first occurrence of one byte at or after a position, for queries whose positions never
// decrease: each byte of the text is looked at once over all queries.
class SafeHTMLNextByte {
public:
    SafeHTMLNextByte(std::string_view s, char c, Scope& scope) : s_(s), c_(c), scope_(scope) {}
    std::size_t at(std::size_t from) {
        if (valid_ && from >= from_ && (found_ == npos || from <= found_)) return found_;
        from_ = from;
        found_ = from < s_.size() ? s_.find(c_, from) : npos;
        scope_.extra += (found_ == npos ? s_.size() : found_) - std::min(from, s_.size());
        valid_ = true;
        return found_;
    }

private:
    std::string_view s_;
    char c_;
    Scope& scope_;
    bool valid_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = npos;
};

// The first closing tag "</name\s*>" of each name at or after a position (ASCII case ignored), for
// queries whose positions never decrease per name.
class ClosingTags {
public:
    ClosingTags(std::string_view s, const std::vector<std::string_view>& names, Scope& scope)
        : s_(s), names_(names), scope_(scope), cache_(names.size()) {}

    std::size_t first(std::size_t n, std::size_t from) {
        Cached& c = cache_[n];
        if (c.valid && from >= c.from && (c.found == npos || from <= c.found)) return c.found;
        c = {true, from, search(names_[n], from)};
        if (!scope_.closings || names_[n] == "noscript")
            scope_.extra += (c.found == npos ? s_.size() : c.found) - std::min(from, s_.size());
        return c.found;
    }

private:
    struct Cached {
        bool valid = false;
        std::size_t from = 0;
        std::size_t found = npos;
    };
    std::size_t search(std::string_view name, std::size_t from) const {
        // A noscript is no active tag: its closing tags may stand anywhere.
        Scope near{scope_.closings};
        const Scope& where = name == "noscript" ? Scope{} : near;
        for (std::size_t i = where.find(s_, '<', from); i != npos; i = where.find(s_, '<', i + 1)) {
            if (i + 1 >= s_.size() || s_[i + 1] != '/' || !matchesAt(s_, i + 2, name)) continue;
            std::size_t end = skipSpaces(s_, i + 2 + name.size());
            if (end < s_.size() && s_[end] == '>') return i;
        }
        return npos;
    }

    std::string_view s_;
    const std::vector<std::string_view>& names_;
    Scope& scope_;
    std::vector<Cached> cache_;
};

// The end of the closing tag that starts at `start`.
std::size_t safeHTMLClosingEnd(std::string_view s, std::size_t start, std::size_t nameLength) {
    return skipSpaces(s, start + 2 + nameLength) + 1;
}

// The name of `names` that starts at `pos` and ends at a word boundary, in list order.
std::optional<std::size_t> safeHTMLTagNameAt(std::string_view s, std::size_t pos,
                                             const std::vector<std::string_view>& names) {
    for (std::size_t n = 0; n < names.size(); ++n)
        if (matchesAt(s, pos, names[n]) && boundaryAfterWord(s, pos + names[n].size())) return n;
    return std::nullopt;
}

// The code point that ends just before `pos` (0 at the start); `start` receives where it begins.
char32_t codePointBefore(std::string_view s, std::size_t pos, std::size_t& start) {
    start = pos;
    if (pos == 0) return 0;
    start = pos - 1;
    while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
        --start;
    std::size_t probe = start;
    char32_t cp = text::decodeUTF8(s, probe);
    if (probe == pos) return cp;
    start = pos - 1;
    return static_cast<unsigned char>(s[pos - 1]);
}

// ---- The passes ----

const std::vector<std::string_view>& activeElementNames() {
    static const std::vector<std::string_view> names = {"script", "iframe",   "frame",   "frameset", "object",
                                                        "embed",  "applet",   "form",    "noscript", "svg",
                                                        "math",   "template", "textarea"};
    return names;
}

// "(?is)<(script|iframe|...|textarea)\b.*?</\1\s*>" removed. A textarea and a noscript go with
// their content too: a browser reads a textarea's content as text, which would become markup
// without the element, and a view without scripts shows what a noscript holds. One that is never
// closed goes with everything after it ("(?is)<(textarea|noscript)\b.*").
void removeActiveElements(std::string_view s, Scope& scope, Rewriter& rw) {
    const auto& names = activeElementNames();
    ClosingTags closings(s, names, scope);
    for (std::size_t i = scope.find(s, '<', 0); i != npos; i = scope.find(s, '<', i + 1)) {
        for (std::size_t n = 0; n < names.size(); ++n) {
            std::size_t nameEnd = i + 1 + names[n].size();
            if (!matchesAt(s, i + 1, names[n]) || !boundaryAfterWord(s, nameEnd)) continue;
            std::size_t close = closings.first(n, nameEnd);
            if (close == npos) {
                if (names[n] != "textarea" && names[n] != "noscript") continue;
                rw.dropRest(i);
                return;
            }
            std::size_t end = safeHTMLClosingEnd(s, close, names[n].size());
            rw.replace(i, end, {});
            i = end - 1;
            break;
        }
    }
}

// "(?is)<\/?(script|...|template)\b[^>]*>" removed; an active tag that no ">" ends goes with
// everything after it ("(?is)<\/?(script|...|template)\b[^>]*\z"), since whatever is appended
// to the body later (inline images) would close it.
void removeActiveTags(std::string_view s, Scope& scope, Rewriter& rw) {
    static const std::vector<std::string_view> names = {
        "script", "iframe",   "frame",  "frameset", "object", "embed", "applet", "form", "input",
        "button", "textarea", "select", "base",     "meta",   "link",  "svg",    "math", "template"};
    SafeHTMLNextByte nextGT(s, '>', scope);
    for (std::size_t i = scope.find(s, '<', 0); i != npos; i = scope.find(s, '<', i + 1)) {
        std::size_t nameStart = i + 1 + (i + 1 < s.size() && s[i + 1] == '/' ? 1 : 0);
        auto n = safeHTMLTagNameAt(s, nameStart, names);
        if (!n) continue;
        std::size_t gt = nextGT.at(nameStart + names[*n].size());
        if (gt == npos) {
            rw.dropRest(i);
            return;
        }
        rw.replace(i, gt + 1, {});
        i = gt;
    }
}

// Event-handler attributes: "(?i)\son[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+)" removed with the white
// space before them; a handler written straight after "/" or a closing quotation mark (which
// browsers accept as an attribute separator) is removed too, the separator kept.
void removeEventHandlers(std::string_view s, Scope& scope, Rewriter& rw) {
    SafeHTMLNextByte nextDouble(s, '"', scope);
    SafeHTMLNextByte nextSingle(s, '\'', scope);
    auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    for (std::size_t i = scope.findWord(s, "on", 0); i != npos; i = scope.findWord(s, "on", i + 1)) {
        if (i < rw.copied()) continue;
        // The separator before "on": white space goes with the attribute, "/" or a quote stays.
        std::size_t beforeStart = i;
        char32_t before = codePointBefore(s, i, beforeStart);
        std::size_t start = npos;
        if (i > 0 && isPatternSpace(before) && beforeStart >= rw.copied())
            start = beforeStart;
        else if (before == '/' || before == '"' || before == '\'')
            start = i;
        if (start == npos) continue;
        std::size_t p = i + 2;
        std::size_t lettersStart = p;
        while (p < s.size() && isLetter(s[p]))
            ++p;
        if (p == lettersStart) continue;
        p = skipSpaces(s, p);
        if (p >= s.size() || s[p] != '=') continue;
        p = skipSpaces(s, p + 1);
        if (p >= s.size()) continue;
        std::size_t end = npos;
        if (s[p] == '"') {
            std::size_t q = nextDouble.at(p + 1);
            if (q != npos) end = q + 1;
        } else if (s[p] == '\'') {
            std::size_t q = nextSingle.at(p + 1);
            if (q != npos) end = q + 1;
        }
        if (end == npos) {
            std::size_t q = p;
            std::size_t length = 0;
            while (q < s.size() && s[q] != '>' && !spaceAt(s, q, length)) {
                std::size_t next = q;
                text::decodeUTF8(s, next);
                q = next;
            }
            if (q == p) continue;
            scope.extra += q - p;
            end = q;
        }
        rw.replace(start, end, {});
        i = end - 1;
    }
}

// One character of an attribute value as a browser reads it: entities decoded. Advances `pos`;
// returns absent for an "&" that starts no entity we read.
std::optional<char32_t> valueCharacter(std::string_view s, std::size_t& pos) {
    if (s[pos] != '&') return text::decodeUTF8(s, pos);
    std::size_t p = pos + 1;
    if (p < s.size() && s[p] == '#') {
        ++p;
        bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
        if (hex) ++p;
        std::size_t digits = p;
        std::uint32_t value = 0;
        while (p < s.size()) {
            char c = s[p];
            int d = hex ? text::hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (d < 0) break;
            value =
                std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
            ++p;
        }
        if (p == digits) return std::nullopt;
        if (p < s.size() && s[p] == ';') ++p;
        pos = p;
        return value;
    }
    static constexpr std::array<std::pair<std::string_view, char32_t>, 4> named = {
        {{"colon;", ':'}, {"Tab;", '\t'}, {"NewLine;", '\n'}, {"nbsp;", 0xA0}}};
    for (auto [name, cp] : named)
        if (s.compare(p, name.size(), name) == 0) {
            pos = p + name.size();
            return cp;
        }
    return std::nullopt;
}

// Script links: "(?i)(href|src|action|background)\s*=\s*(["']?)\s*(javascript:|vbscript:|data:text)"
// becomes "$1=$2blocked:". The scheme is read as a browser reads it: character references are
// decoded and white space and control characters inside it are skipped.
void blockScriptLinks(std::string_view s, Scope& scope, Rewriter& rw) {
    static constexpr std::array<std::string_view, 4> names = {"href", "src", "action", "background"};
    static constexpr std::array<std::string_view, 3> schemes = {"javascript:", "vbscript:", "data:text"};
    for (std::size_t i = scope.next(s, 0); i != npos; i = scope.next(s, i + 1)) {
        char first = asciiLower(s[i]);
        if (first != 'h' && first != 's' && first != 'a' && first != 'b') continue;
        std::string_view name;
        for (auto candidate : names)
            if (matchesAt(s, i, candidate)) {
                name = candidate;
                break;
            }
        if (name.empty()) continue;
        std::size_t p = skipSpaces(s, i + name.size());
        if (p >= s.size() || s[p] != '=') continue;
        p = skipSpaces(s, p + 1);
        std::string_view quote;
        if (p < s.size() && (s[p] == '"' || s[p] == '\'')) quote = s.substr(p++, 1);
        std::string scheme;
        std::size_t end = npos;
        while (p < s.size() && end == npos) {
            auto cp = valueCharacter(s, p);
            if (!cp) break;
            if (*cp <= 0x20 || *cp == 0x7F || isPatternSpace(*cp)) continue;
            if (*cp >= 0x80) break;
            scheme.push_back(asciiLower(static_cast<char>(*cp)));
            bool prefix = false;
            for (auto target : schemes) {
                if (target.substr(0, scheme.size()) != scheme) continue;
                prefix = true;
                if (target.size() == scheme.size()) end = p;
            }
            if (!prefix) break;
        }
        if (end == npos) continue;
        std::string replacement(s.substr(i, name.size()));
        replacement.push_back('=');
        replacement.append(quote);
        replacement.append("blocked:");
        rw.replace(i, end, replacement);
        i = end - 1;
    }
}

// ---- How far before a seam a match may start ----

// The start of the run of code points for which `in` holds that ends at `pos`, not going below
// `floor`.
template <class In> std::size_t runBack(std::string_view s, std::size_t pos, std::size_t floor, In in) {
    while (pos > floor) {
        std::size_t start = pos;
        char32_t cp = codePointBefore(s, pos, start);
        if (!in(cp) || start < floor) break;
        pos = start;
    }
    return pos;
}

// The earliest start of an event-handler match that may hold position `p`: the handler's value
// (bare, or quoted from its opening quotation mark), white space, "=", white space and the name
// before it. Matches that begin before `floor` also hold the seam before it, whose own window
// reaches them.
std::size_t handlerReach(std::string_view s, std::size_t p, std::size_t floor) {
    auto space = [](char32_t cp) { return isPatternSpace(cp); };
    auto word = [](char32_t cp) { return !isPatternSpace(cp) && cp != '>'; };
    auto letter = [](char32_t cp) { return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'); };
    p = std::min(p + 1, s.size());
    // A bare value, or a handler whose parts stand in at most three runs: name, "=", value.
    std::size_t q = runBack(s, p, floor, word);
    q = runBack(s, q, floor, space);
    q = runBack(s, q, floor, word);
    q = runBack(s, q, floor, space);
    q = runBack(s, q, floor, word);
    // A quoted value that holds p.
    for (char quote : {'"', '\''}) {
        if (p <= floor) break;
        const void* hit = memrchr(s.data() + floor, quote, p - floor);
        if (!hit) continue;
        std::size_t y = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
        y = runBack(s, y, floor, space);
        if (y > floor && s[y - 1] == '=') y = runBack(s, runBack(s, y - 1, floor, space), floor, letter);
        q = std::min(q, y);
    }
    return q;
}

// The earliest start of a script-link match that may hold position `p`: everything such a match
// is made of (attribute name, white space, "=", quotation mark, scheme letters, character
// references and the control characters a browser skips) lies in one run of these bytes.
std::size_t linkReach(std::string_view s, std::size_t p, std::size_t floor) {
    p = std::min(p + 1, s.size());
    while (p > floor) {
        auto c = static_cast<unsigned char>(s[p - 1]);
        bool in = c >= 0x80 || c <= 0x20 || c == 0x7F || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || std::strchr("&#;:=\"'", c) != nullptr;
        if (!in) break;
        --p;
    }
    return p;
}

enum class Pass { elements, tags, handlers, links };

// The windows of one pass near the seams: a match that the pass has not already seen must hold a
// seam, and no match of it starts further before the seam than its reach.
Windows windowsFor(Pass pass, std::string_view s, const std::vector<Seam>& seams, std::size_t& work,
                   Windows* closings = nullptr) {
    // The longest text a tag start can have before a seam: "</frameset" and the character after it.
    constexpr std::size_t kTagReach = 16;
    constexpr std::size_t kAfter = 8;
    Windows windows;
    std::size_t floor = 0;
    for (const auto& seam : seams) {
        std::size_t lo = seam.lo;
        switch (pass) {
        case Pass::elements:
        case Pass::tags:
            lo = lo > kTagReach ? lo - kTagReach : 0;
            break;
        case Pass::handlers:
            lo = handlerReach(s, lo, floor);
            break;
        case Pass::links:
            lo = linkReach(s, lo, floor);
            break;
        }
        lo = lo > kAfter ? lo - kAfter : 0;
        work += seam.lo - std::min(seam.lo, lo);
        windows.add(lo, seam.hi + kAfter);
        if (closings) {
            // A closing tag that holds the seam: "</" and a name before it, then white space up to
            // the seam (or the seam inside the name).
            std::size_t start = runBack(s, seam.lo, floor, [](char32_t cp) { return isPatternSpace(cp); });
            work += seam.lo - start;
            start = start > kTagReach ? start - kTagReach : 0;
            closings->add(start, seam.hi + kAfter);
        }
        floor = seam.hi;
    }
    windows.close(s.size());
    work += windows.total();
    if (closings) {
        closings->close(s.size());
        work += closings->total();
    }
    return windows;
}

// One pass over `text`: everywhere, or only in `windows`. Returns the replacements it made
// (none when it changed nothing) and counts what it read beyond the windows into `work`.
std::vector<Edit> runPass(Pass pass, std::string& text, const Windows* windows, const Windows* closings,
                          std::size_t& work) {
    Scope scope;
    scope.windows = windows;
    scope.closings = closings;
    Rewriter rw(text);
    switch (pass) {
    case Pass::elements:
        removeActiveElements(text, scope, rw);
        break;
    case Pass::tags:
        removeActiveTags(text, scope, rw);
        break;
    case Pass::handlers:
        removeEventHandlers(text, scope, rw);
        break;
    case Pass::links:
        blockScriptLinks(text, scope, rw);
        break;
    }
    if (windows) work += scope.extra;
    if (!rw.changed()) return {};
    // Writing the changed text out costs a copy of it (counted at half: copying is cheap).
    if (windows) work += text.size() / 2;
    std::vector<Edit> edits = rw.edits();
    text = rw.finish();
    return edits;
}

std::string htmlEscaped(std::string_view s) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    for (char c : s) {
        switch (c) {
        case '&':
            out.append("&amp;");
            break;
        case '<':
            out.append("&lt;");
            break;
        case '>':
            out.append("&gt;");
            break;
        case '"':
            out.append("&quot;");
            break;
        case '\'':
            out.append("&#39;");
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

constexpr std::string_view kPolicy = "default-src 'none'; img-src https: http: data:; style-src "
                                     "'unsafe-inline' https:; font-src https: data:; "
                                     "form-action 'none'";

const std::string& securityHead() {
    static const std::string head = std::string("<meta http-equiv=\"Content-Security-Policy\" content=\"") +
                                    std::string(kPolicy) +
                                    "\"><meta name=\"color-scheme\" content=\"light\">";
    return head;
}

} // namespace

} // namespace brevant::MIMEParser

namespace brevant::mime_detail {

std::optional<std::string> sanitisedBody(std::string_view html, bool everywhere, std::size_t budget) {
    using namespace MIMEParser;
    constexpr std::array<Pass, 4> passes = {Pass::elements, Pass::tags, Pass::handlers, Pass::links};
    // Markup nested deeper than this is hostile; it is shown as text.
    constexpr int kMaxRounds = 32;
    std::string text(html);
    std::vector<Seam> lastRound; // the seams the previous round made, in the current text
    std::size_t work = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
        bool windowed = round > 0 && !everywhere;
        // Where this round's passes look: the previous round's seams and those of the passes
        // before them in this round.
        std::vector<Seam> near = lastRound;
        std::vector<Seam> made;
        for (Pass pass : passes) {
            Windows windows;
            Windows closings;
            if (windowed)
                windows = windowsFor(pass, text, near, work, pass == Pass::elements ? &closings : nullptr);
            std::vector<Edit> edits = runPass(pass, text, windowed ? &windows : nullptr,
                                              windowed && pass == Pass::elements ? &closings : nullptr, work);
            if (work > budget) return std::nullopt;
            if (edits.empty()) continue;
            near = carrySeams(near, edits);
            made = carrySeams(made, edits);
        }
        if (made.empty()) return text;
        lastRound = std::move(made);
    }
    return std::nullopt;
}

} // namespace brevant::mime_detail

namespace brevant::MIMEParser {

// ---- Safe HTML ----

std::string_view contentSecurityHead() {
    return securityHead();
}

std::string safeHTML(std::string_view html) {
    try {
        // The later rounds may read a few times the body in all (plus a fixed allowance for small
        // bodies); hostile markup that needs more is shown as text, like markup nested too deep.
        std::size_t budget = 6 * html.size() + (std::size_t{1} << 20);
        if (auto body = mime_detail::sanitisedBody(html, false, budget)) return securityHead() + *body;
        return securityHead() + htmlEscaped(html);
    } catch (const std::exception&) {
        // Never hand back unsanitised markup: the source as escaped text.
        return securityHead() + htmlEscaped(html);
    }
}

} // namespace brevant::MIMEParser

// ---- Inline images ----

namespace brevant::MIMEParser {

namespace {

// Simple case folding of one character.
char32_t folded(char32_t cp) {
    if (cp < 0x80) return static_cast<char32_t>(asciiLower(static_cast<char>(cp)));
    return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT));
}

bool isHTMLSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

struct Range {
    std::size_t begin, end;
};

// The addresses of CSS "url(…)" in [from, to): the text between the parentheses without the
// quotation marks and the white space around it.
void cssAddresses(std::string_view s, std::size_t from, std::size_t to, std::vector<Range>& out) {
    std::string_view css = s.substr(0, to);
    for (std::size_t i = findIgnoringCase(css, "url(", from); i != npos;
         i = findIgnoringCase(css, "url(", i + 4)) {
        std::size_t p = i + 4;
        while (p < to && isHTMLSpace(s[p]))
            ++p;
        if (p >= to) return;
        if (s[p] == '"' || s[p] == '\'') {
            std::size_t close = css.find(s[p], p + 1);
            if (close == npos) return;
            std::size_t after = close + 1;
            while (after < to && isHTMLSpace(s[after]))
                ++after;
            if (after < to && s[after] == ')') out.push_back({p + 1, close});
            continue;
        }
        std::size_t close = css.find(')', p);
        if (close == npos) return;
        std::size_t end = close;
        while (end > p && isHTMLSpace(s[end - 1]))
            --end;
        out.push_back({p, end});
    }
}

// Elements whose content a browser reads as text up to their closing tag.
bool holdsText(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names = {
        "style", "script", "xmp", "iframe", "noembed", "noframes", "textarea", "title", "plaintext"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Every place of the HTML where an address of an image can stand: whole attribute values of
// start tags (without the white space around them), and CSS url() addresses in style attributes
// and style elements. Read the way a browser splits tags and attributes; comments and the text of
// elements such as style and title hold no tags.
std::vector<Range> addressPlaces(std::string_view s) {
    std::vector<Range> out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    while ((i = s.find('<', i)) != npos) {
        if (s.compare(i, 4, "<!--") == 0) {
            std::size_t close = s.find("-->", i + 4);
            if (close == npos) break;
            i = close + 3;
            continue;
        }
        std::size_t p = i + 1;
        if (p < n && (s[p] == '!' || s[p] == '?')) {
            std::size_t close = s.find('>', p);
            if (close == npos) break;
            i = close + 1;
            continue;
        }
        bool endTag = p < n && s[p] == '/';
        if (endTag) ++p;
        if (p >= n || !((s[p] >= 'a' && s[p] <= 'z') || (s[p] >= 'A' && s[p] <= 'Z'))) {
            ++i;
            continue;
        }
        std::size_t nameStart = p;
        while (p < n && !isHTMLSpace(s[p]) && s[p] != '/' && s[p] != '>')
            ++p;
        std::string name = text::asciiLowercased(s.substr(nameStart, p - nameStart));
        bool closed = false;
        while (p < n) {
            while (p < n && (isHTMLSpace(s[p]) || s[p] == '/'))
                ++p;
            if (p >= n) break;
            if (s[p] == '>') {
                ++p;
                closed = true;
                break;
            }
            std::size_t attributeStart = p++;
            while (p < n && !isHTMLSpace(s[p]) && s[p] != '/' && s[p] != '>' && s[p] != '=')
                ++p;
            std::string_view attribute = s.substr(attributeStart, p - attributeStart);
            while (p < n && isHTMLSpace(s[p]))
                ++p;
            if (p >= n || s[p] != '=') continue;
            ++p;
            while (p < n && isHTMLSpace(s[p]))
                ++p;
            if (p >= n) break;
            std::size_t valueStart = p;
            std::size_t valueEnd = p;
            if (s[p] == '"' || s[p] == '\'') {
                std::size_t close = s.find(s[p], p + 1);
                if (close == npos) {
                    p = n;
                    break;
                }
                valueStart = p + 1;
                valueEnd = close;
                p = close + 1;
            } else if (s[p] == '>') {
                continue; // no value
            } else {
                while (p < n && !isHTMLSpace(s[p]) && s[p] != '>')
                    ++p;
                valueEnd = p;
            }
            if (endTag) continue;
            std::size_t b = valueStart, e = valueEnd;
            while (b < e && isHTMLSpace(s[b]))
                ++b;
            while (e > b && isHTMLSpace(s[e - 1]))
                --e;
            out.push_back({b, e});
            if (text::asciiLowercased(attribute) == "style") cssAddresses(s, valueStart, valueEnd, out);
        }
        if (!closed) break;
        if (!endTag && holdsText(name)) {
            std::size_t close = name == "plaintext" ? npos : findIgnoringCase(s, "</" + name, p);
            if (close == npos) break;
            if (name == "style") cssAddresses(s, p, close, out);
            i = close;
            continue;
        }
        i = p;
    }
    return out;
}

// Whether `value` is "cid:" followed by the content ID, compared without regard to case for
// letters of any script.
bool refersTo(std::string_view value, const std::vector<char32_t>& id) {
    if (!matchesAt(value, 0, "cid:")) return false;
    std::size_t p = 4;
    for (char32_t expected : id)
        if (p >= value.size() || folded(text::decodeUTF8(value, p)) != expected) return false;
    return p == value.size();
}

// The data address of an image. Its base64 text has "/" and "=" percent-encoded (a browser
// decodes a data address before its base64), so that it holds nothing but letters, digits, "+"
// and "%" and cannot change how a tag around it is read.
std::string dataAddress(const MailImage& image) {
    std::string base64 = text::base64Encode(image.data);
    std::string out = "data:" + image.type + ";base64,";
    out.reserve(out.size() + base64.size() + base64.size() / 16);
    for (char c : base64) {
        if (c == '/')
            out += "%2F";
        else if (c == '=')
            out += "%3D";
        else
            out.push_back(c);
    }
    return out;
}

} // namespace

std::string inlineImages(std::string_view html, const std::vector<MailImage>& images) {
    if (images.empty()) return std::string(html);
    std::vector<std::vector<char32_t>> ids(images.size());
    for (std::size_t k = 0; k < images.size(); ++k) {
        const auto& id = images[k].contentID;
        if (!id) continue;
        for (std::size_t p = 0; p < id->size();)
            ids[k].push_back(folded(text::decodeUTF8(*id, p)));
    }
    // Each place that names an image gets the first image with that content ID.
    std::vector<std::pair<Range, std::size_t>> replacements;
    std::vector<bool> referenced(images.size(), false);
    for (const auto& place : addressPlaces(html)) {
        std::string_view value = html.substr(place.begin, place.end - place.begin);
        if (value.size() < 5 || !matchesAt(value, 0, "cid:")) continue;
        for (std::size_t k = 0; k < images.size(); ++k) {
            if (ids[k].empty() || !refersTo(value, ids[k])) continue;
            replacements.push_back({place, k});
            referenced[k] = true;
            break;
        }
    }
    std::sort(replacements.begin(), replacements.end(),
              [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
    std::vector<std::string> addresses(images.size());
    auto addressOf = [&](std::size_t k) -> const std::string& {
        if (addresses[k].empty()) addresses[k] = dataAddress(images[k]);
        return addresses[k];
    };
    std::string out;
    out.reserve(html.size());
    std::size_t copied = 0;
    for (const auto& [place, k] : replacements) {
        if (place.begin < copied) continue;
        out.append(html.substr(copied, place.begin - copied));
        out.append(addressOf(k));
        copied = place.end;
    }
    out.append(html.substr(copied));
    for (std::size_t k = 0; k < images.size(); ++k)
        if (!referenced[k])
            out += "<p><img src=\"" + addressOf(k) + "\" alt=\"\" style=\"max-width:100%\"></p>";
    return out;
}

} // namespace brevant::MIMEParser
