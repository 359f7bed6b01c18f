/*
 * Reads and writes JSON, either as whole trees or as spans that point into the original text.
 * dumpJSON, parseJSON and the checkJSONText pair turn the library's exceptions into JsonError,
 * while parseEventLine mends a damaged line first and answers with a discarded value when that is
 * not enough. The jsontext functions find members and elements by scanning for quotes and
 * brackets. They take the text to be valid JSON and do not check it, so it has to pass a full
 * check first. Their spans last only as long as the text they point into.
 */
#include "Platform/Json.h"
#include "Platform/JsonLimit.h"

#include "Platform/Text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <numeric>

namespace brevant {

// Writes compact JSON (indent -1) and leaves non-ASCII characters as they are. The strict handler
// makes bad UTF-8 an error instead of replacing or dropping it silently.
std::string dumpJSON(const Json& json) {
    try {
        return json.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& e) {
        throw JsonError({}, std::string("the data holds text that is not valid UTF-8 (") + e.what() + ")");
    }
}

Json parseJSON(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        // Syntax errors, and numbers beyond the range of a double ("1e400").
        throw JsonError({}, std::string("the data is not valid JSON (") + e.what() + ")");
    }
}

namespace {

// Reads every event of the parser and keeps nothing: the parse of a document
// tree without the tree. Its errors are the parser's own, as parseJSON meets them.
// On the way it adds up what reading the values into records can hold: a
// string object (with its characters beyond the short-string buffer) per
// string and per member's key, a slot per number or flag, a record per
// object. Past `limit` the check stops.
struct Checker {
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    // The default is the largest size there is, so without a set limit the count stops nothing.
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    std::size_t held = 0;

    // Throwing from inside a parser event ends the parse on the spot, so the rest of an oversized
    // text is not read. A sum of exactly the limit still passes. The true tells the parser to go
    // on.
    bool hold(std::size_t bytes) {
        held += bytes;
        if (held > limit) throw JsonTooLarge();
        return true;
    }
    static std::size_t stringBytes(const string_t& text) {
        // Up to 15 characters count as held inside the string object. With a 32-byte std::string,
        // 15 characters cost 32 and 20 cost 32 + 21 = 53, the extra one being the closing zero
        // byte.
        return sizeof(std::string) + (text.size() > 15 ? text.size() + 1 : 0);
    }

    bool null() { return hold(16); }
    bool boolean(bool) { return hold(16); }
    bool number_integer(number_integer_t) { return hold(16); }
    bool number_unsigned(number_unsigned_t) { return hold(16); }
    bool number_float(number_float_t, const string_t&) { return hold(16); }
    bool string(string_t& text) { return hold(stringBytes(text)); }
    // JSON text has no binary values; the parser's interface merely requires the function.
    bool binary(binary_t&) { return true; }
    bool start_object(std::size_t) { return hold(64); }
    bool key(string_t& text) { return hold(stringBytes(text)); }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return hold(24); }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        throw JsonError({}, std::string("the data is not valid JSON (") + error.what() + ")");
    }
};

bool isSpace(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

const char* skipSpace(const char* p, const char* end) {
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

// The end of the string whose opening quote is at `p` (after its closing quote).
const char* stringEnd(const char* p, const char* end) {
    ++p;
    for (;;) {
        const void* quote = std::memchr(p, '"', static_cast<std::size_t>(end - p));
        const char* stop = quote ? static_cast<const char*>(quote) : end;
        const void* escape = std::memchr(p, '\\', static_cast<std::size_t>(stop - p));
        if (!escape) return stop == end ? end : stop + 1;
        // An escape before the quote: skip it and what it escapes.
        p = static_cast<const char*>(escape) + 2;
        // A backslash as the last character would carry p beyond the text.
        if (p >= end) return end;
    }
}

// Optional minus, digits, nothing else.
std::optional<Json> plainInteger(std::string_view text) {
    // Gives unsigned values for plain digits and signed ones after a minus, as the library's
    // parser does. Anything else, such as "1.5", "1e3" or an integer too large for 64 bits, gives
    // nothing and is left to the caller.
    bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (!negative) return Json(static_cast<Json::number_unsigned_t>(magnitude));
    // The magnitude of the smallest int64, 9223372036854775808, is one more than the largest
    // int64. It therefore gets a case of its own below, as it cannot be cast to int64 and then
    // negated.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    if (magnitude > limit) return std::nullopt;
    if (magnitude == limit) return Json(std::numeric_limits<std::int64_t>::min());
    return Json(-static_cast<std::int64_t>(magnitude));
}

} // namespace

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of "\uXXXX" at `at` (the backslash), or -1.
int escapedUnit(std::string_view line, std::size_t at) {
    // The length is tested first, so `at` may lie past the end of the line, as it can when the
    // second half of a pair is looked for.
    if (at + 6 > line.size() || line[at] != '\\' || line[at + 1] != 'u') return -1;
    int unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        int digit = hexValue(line[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The line with what no JSON reader takes inside its strings replaced: bytes
// that are not UTF-8 and escapes of no character become U+FFFD, control
// characters become escapes. False when it nests deeper than kMaxEventDepth.
bool withinEventDepth(std::string_view line) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxEventDepth) return false;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Walks the line once and copies it to `out`, changing only what lies inside strings. Damage
// outside them is copied as it is and left for the parser to refuse. `out` is appended to, so it
// should start empty.
bool repairedEventLine(std::string_view line, std::string& out) {
    // The depth is looked at first, so a line too deep is never copied.
    if (!withinEventDepth(line)) return false;
    out.reserve(line.size());
    bool inString = false;
    std::size_t i = 0;
    while (i < line.size()) {
        char c = line[i];
        auto byte = static_cast<unsigned char>(c);
        if (!inString) {
            if (c == '"') inString = true;
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            inString = false;
            out += c;
            ++i;
        } else if (c == '\\') {
            // A backslash at the very end of the line yields '\0' here, which falls through to the
            // escape of nothing.
            char next = i + 1 < line.size() ? line[i + 1] : '\0';
            if (next == 'u') {
                int unit = escapedUnit(line, i);
                if (unit < 0) {
                    out += kReplacement;
                    i += 2;
                } else if (unit >= 0xD800 && unit <= 0xDBFF) {
                    int low = escapedUnit(line, i + 6);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        out.append(line.substr(i, 12));
                        i += 12;
                    } else {
                        out += kReplacement;
                        i += 6;
                    }
                } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    // A low surrogate met here has no high one before it, since a full pair is
                    // consumed in one step above.
                    out += kReplacement;
                    i += 6;
                } else {
                    out.append(line.substr(i, 6));
                    i += 6;
                }
            } else if (next != '\0' && std::string_view("\"\\/bfnrt").find(next) != std::string_view::npos) {
                out += c;
                out += next;
                i += 2;
            } else {
                // An escape of nothing: the backslash goes, what follows stays.
                out += kReplacement;
                ++i;
            }
        } else if (byte < 0x20) {
            static const char* digits = "0123456789abcdef";
            out += "\\u00";
            out += digits[byte >> 4];
            out += digits[byte & 15];
            ++i;
        } else if (byte < 0x80) {
            out += c;
            ++i;
        } else {
            std::size_t start = i;
            char32_t cp = text::decodeUTF8(line, i);
            // A real U+FFFD in the text takes three bytes and is copied; the same value from a
            // single byte marks one that could not be decoded.
            if (cp == 0xFFFD && i - start == 1)
                out += kReplacement;
            else
                out.append(line.substr(start, i - start));
        }
    }
    return true;
}

} // namespace

// Never reports bad input by a parse exception: a line that is blank, does not start with an
// object, nests too deep or still fails to parse gives a discarded value, which callers must test
// for.
Json parseEventLine(std::string_view line) {
    std::size_t start = 0;
    while (start < line.size() && isSpace(line[start]))
        ++start;
    if (start == line.size() || line[start] != '{') return Json(Json::value_t::discarded);
    std::string repaired;
    if (!repairedEventLine(line.substr(start), repaired)) return Json(Json::value_t::discarded);
    // The null callback and the false ask the library for a discarded value in place of a parse
    // exception.
    Json value = Json::parse(repaired.begin(), repaired.end(), nullptr, false);
    if (!value.is_discarded() && !value.is_object()) return Json(Json::value_t::discarded);
    return value;
}

void checkJSONText(std::string_view text) {
    checkJSONTextWithin(text, std::numeric_limits<std::size_t>::max());
}

// Runs the whole parser over the text without building a tree, so its memory need stays small even
// for a large document. The text is accepted if this returns; otherwise it throws.
void checkJSONTextWithin(std::string_view text, std::size_t maxHeldBytes) {
    Checker checker;
    checker.limit = maxHeldBytes;
    try {
        Json::sax_parse(text.begin(), text.end(), &checker);
    } catch (const Json::exception& e) {
        throw JsonError({}, std::string("the data is not valid JSON (") + e.what() + ")");
    }
}

namespace jsontext {

// Returns the position just after the value that starts at p, which must not be white space. A
// scalar runs to the next space, comma or closing bracket: in "12,3" it ends after the 2.
const char* valueEnd(const char* p, const char* end) {
    if (p >= end) return end;
    if (*p == '"') return stringEnd(p, end);
    if (*p != '{' && *p != '[') {
        while (p < end && !isSpace(*p) && *p != ',' && *p != ']' && *p != '}')
            ++p;
        return p;
    }
    // A container: walk to the bracket that closes it, strings skipped whole.
    std::size_t depth = 0;
    // A single counter serves both kinds of bracket, as they nest properly in valid JSON. Strings
    // are skipped whole because they may hold brackets: {"a":"}"} ends at its last character and
    // not inside the string.
    do {
        char c = *p;
        if (c == '"') {
            p = stringEnd(p, end);
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        ++p;
    } while (depth > 0 && p < end);
    return p;
}

// Calls `each` in document order, repeated keys included. The key is passed without its quotes but
// with its escapes undecoded, the value without white space around it.
void forEachMember(Span object, const std::function<void(Span key, Span value)>& each) {
    const char* end = object.data() + object.size();
    const char* p = skipSpace(object.data() + 1, end);
    while (p < end && *p == '"') {
        const char* keyEnd = stringEnd(p, end);
        // The quotes take two characters: "ab" spans four from p to keyEnd, which leaves a key of
        // length 2.
        Span key(p + 1, static_cast<std::size_t>(keyEnd - p - 2));
        p = skipSpace(keyEnd, end);
        p = skipSpace(p + 1, end); // the colon
        const char* valueStop = valueEnd(p, end);
        each(key, Span(p, static_cast<std::size_t>(valueStop - p)));
        p = skipSpace(valueStop, end);
        if (p < end && *p == ',') p = skipSpace(p + 1, end);
    }
}

// Passes over nested values whole, so [1,[2,3]] gives two elements, 1 and [2,3].
void forEachElement(Span array, const std::function<void(Span value)>& each) {
    const char* end = array.data() + array.size();
    const char* p = skipSpace(array.data() + 1, end);
    while (p < end && *p != ']') {
        const char* valueStop = valueEnd(p, end);
        each(Span(p, static_cast<std::size_t>(valueStop - p)));
        p = skipSpace(valueStop, end);
        if (p < end && *p == ',') p = skipSpace(p + 1, end);
    }
}

std::size_t elementCount(Span array) {
    std::size_t count = 0;
    forEachElement(array, [&](Span) { ++count; });
    return count;
}

std::string keyText(Span key) {
    if (key.find('\\') == Span::npos) return std::string(key);
    std::string quoted;
    quoted.reserve(key.size() + 2);
    quoted += '"';
    quoted += key;
    quoted += '"';
    return Json::parse(quoted).get<std::string>();
}

bool isNull(Span value) {
    // An exact comparison is enough because spans carry no white space, and the string "null"
    // still has its quotes and so differs.
    return value == "null";
}

// Builds scalars in full, but gives an empty object or array for a container, so the cost does not
// grow with what lies inside it. The span must not be empty, since its first character decides the
// kind.
Json standIn(Span value) {
    switch (value.front()) {
    case '{':
        return Json::object();
    case '[':
        return Json::array();
    case '"':
        if (value.find('\\') == Span::npos) return Json(std::string(value.substr(1, value.size() - 2)));
        return Json::parse(value);
    case 't':
        return Json(true);
    case 'f':
        return Json(false);
    case 'n':
        return Json(nullptr);
    default:
        break;
    }
    // Integers are tried first, so 42 stays an integer while 1.5 and 42.0 become doubles.
    if (auto integer = plainInteger(value)) return std::move(*integer);
    double number = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error == std::errc() && end == value.data() + value.size()) return Json(number);
    // What from_chars refuses goes to the parser, so that a number out of range such as 1e400
    // raises the library's own error.
    return Json::parse(value);
}

// Lists an object's members in document order with decoded keys, each key once. For
// {"a":1,"b":2,"a":3} the result is a with 3, then b with 2.
std::vector<std::pair<std::string, Span>> treeMembers(Span object) {
    std::vector<std::pair<Span, Span>> listed;
    bool escaped = false;
    forEachMember(object, [&](Span key, Span value) {
        escaped = escaped || key.find('\\') != Span::npos;
        listed.emplace_back(key, value);
    });
    std::vector<std::string> decoded;
    // Keys are decoded only if at least one has an escape. Then all are, so that keyOf can use the
    // same index in either list, and a key written with escapes matches the same key written
    // without.
    if (escaped) {
        decoded.reserve(listed.size());
        for (const auto& [key, value] : listed)
            decoded.push_back(keyText(key));
    }
    auto keyOf = [&](std::size_t i) { return escaped ? Span(decoded[i]) : listed[i].first; };

    // A repeated key keeps its first place and takes its last value.
    std::vector<std::uint32_t> order(listed.size());
    std::iota(order.begin(), order.end(), 0u);
    // Sorting indexes brings equal keys together without moving the members. It must be stable:
    // equal keys stay in document order, so the first index of a run is the first place and the
    // last one holds the value that wins. In the example above the order becomes 0, 2, 1.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keyOf(a) < keyOf(b); });
    std::vector<bool> dropped(listed.size(), false);
    for (std::size_t i = 0; i < order.size();) {
        std::size_t j = i + 1;
        while (j < order.size() && keyOf(order[j]) == keyOf(order[i]))
            ++j;
        if (j - i > 1) {
            // Member 0 takes the value of member 2 here, and member 2 is then marked as dropped.
            listed[order[i]].second = listed[order[j - 1]].second;
            for (std::size_t k = i + 1; k < j; ++k)
                dropped[order[k]] = true;
        }
        i = j;
    }
    std::vector<std::pair<std::string, Span>> members;
    members.reserve(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (!dropped[i])
            members.emplace_back(escaped ? std::move(decoded[i]) : std::string(listed[i].first),
                                 listed[i].second);
    return members;
}

} // namespace jsontext

std::optional<jsontext::Span> JsonObject::member(std::string_view key) const {
    // Searches from the back, so the last of several equal keys wins, as in treeMembers. Only keys
    // that hold a backslash are decoded for the comparison.
    for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
        const auto& [raw, value] = *it;
        if (raw.find('\\') == jsontext::Span::npos ? raw == key : jsontext::keyText(raw) == key) return value;
    }
    return std::nullopt;
}

} // namespace brevant
