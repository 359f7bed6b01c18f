/*
 * Decodes a stored message's JSON in one pass over the text, and leaves whatever that pass does
 * not take to the general decoder, decodeJSON. A cursor moves forward through the text. The typed
 * readers take numbers, dates, lists and nested records from it, and an object loop hands each key
 * to the record being filled. A false result travels up through all of these and is not recovered
 * from on the way: the cursor and the half-filled message are then of no further use, and
 * readPayload decodes the same text from its start. Refusing a text therefore costs time, while
 * accepting one must give the value the general decoder would give.
 */
#include "Database/Payload.h"

#include "Platform/Json.h"
#include "Platform/Text.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brevant {

namespace {

// One 0x01 in each byte. Multiplied by a byte value it repeats that value across the word, so
// kOnes * 0x20 is 0x2020202020202020.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
// The top bit of each byte, where the tests below leave their answer.
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when no byte of `word` is below 0x20, at or above 0x80, '"' or '\\'.
constexpr bool plain(std::uint64_t word) {
    // Subtracting 1 sets the top bit of a zero byte (0x00 becomes 0xFF), and ~v drops bytes that
    // had that bit already. A borrow can mark a wrong neighbour, but it only starts at a real zero
    // byte, so the yes or no for the whole word is right.
    auto hasZero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
    // The same subtraction with 0x20: a tab, 0x09, wraps to 0xE9 and is caught, while a space,
    // 0x20, becomes 0x00 and passes. The XORs below turn a byte equal to the sought character into
    // zero, which hasZero then finds.
    bool below = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
    return (word & kHighs) == 0 && !below && !hasZero(word ^ (kOnes * '"')) &&
           !hasZero(word ^ (kOnes * '\\'));
}

// A cursor over the JSON text. Every reader returns false when the text is not
// in the plain form it handles; the caller then leaves it to the general reader.
class Reader {
public:
    // Holds pointers into the text and copies nothing, so the text must outlive the reader.
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }
    bool atEnd() {
        space();
        return p_ == end_;
    }
    // Skips white space first, and moves past `c` only when it is there. A failed take leaves the
    // cursor at the next token, so callers can try one character and then another.
    bool take(char c) {
        space();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool peek(char c) {
        space();
        return p_ < end_ && *p_ == c;
    }
    bool null() {
        space();
        // Only the four letters are compared. In "nullx" the x stays behind and fails the caller's
        // next take of a comma or closing bracket.
        if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
            p_ += 4;
            return true;
        }
        return false;
    }

    bool boolean(bool& out) {
        space();
        if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
            p_ += 4;
            out = true;
            return true;
        }
        if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
            p_ += 5;
            out = false;
            return true;
        }
        return false;
    }

    // A string, with its escapes decoded and its UTF-8 checked as the general
    // reader checks it. The text is checked first, so the value is made once
    // at its exact size.
    bool string(std::string& out) {
        if (!take('"')) return false;
        const char* start = p_;
        bool escaped = false;
        while (true) {
            // Eight plain bytes at a time: no quotation mark, backslash,
            // control character or byte of a multi-byte character among them.
            while (end_ - p_ >= 8) {
                std::uint64_t word;
                // Copied because p_ may have any alignment. Byte order does not matter, as the
                // test asks whether some byte is special and not which one.
                std::memcpy(&word, p_, 8);
                // The bytes below then go one at a time, and the word test is tried again after
                // each. With the closing quotation mark at offset 10 and more text behind it,
                // eight bytes go at once, two go singly, and the mark ends the loop.
                if (!plain(word)) break;
                p_ += 8;
            }
            if (p_ == end_) return false;
            auto c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                if (++p_ == end_) return false;
                // Steps over the escaped character unseen, so that \" does not end the string.
                // Whether the escape is a valid one is left to unescape.
                ++p_;
                continue;
            }
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p_;
                continue;
            }
            std::size_t n = sequence();
            if (n == 0) return false;
            p_ += n;
        }
        // The value stops before the closing quotation mark, and the cursor goes past it.
        const char* stop = p_++;
        if (!escaped) {
            out.assign(start, stop);
            return true;
        }
        out.clear();
        out.reserve(static_cast<std::size_t>(stop - start));
        Reader inner(std::string_view(start, static_cast<std::size_t>(stop - start)));
        return inner.unescape(out);
    }

    // The whole text, a string's inside, with its escapes decoded.
    bool unescape(std::string& out) {
        // Start of the stretch not yet copied. Text between escapes is appended in one piece, and
        // the stretch starts again after each escape.
        const char* run = p_;
        while (p_ < end_) {
            if (*p_ == '\\') {
                out.append(run, p_);
                if (!escape(out)) return false;
                run = p_;
            } else {
                ++p_;
            }
        }
        out.append(run, p_);
        return true;
    }

    // A number token: integers as integers, everything else as a double.
    struct Number {
        bool integer = false;
        bool negative = false;
        std::uint64_t magnitude = 0;
        double value = 0;
    };
    bool number(Number& out) {
        space();
        const char* start = p_;
        const char* q = p_;
        if (q < end_ && *q == '-') ++q;
        if (q == end_) return false;
        // A leading zero stands alone, as JSON requires. For "012" the token is 0, and the 12 left
        // behind fails the caller's next take.
        if (*q == '0') {
            ++q;
        } else if (*q >= '1' && *q <= '9') {
            while (q < end_ && *q >= '0' && *q <= '9')
                ++q;
        } else {
            return false;
        }
        bool fraction = false;
        if (q < end_ && *q == '.') {
            fraction = true;
            ++q;
            if (q == end_ || *q < '0' || *q > '9') return false;
            while (q < end_ && *q >= '0' && *q <= '9')
                ++q;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            fraction = true;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || *q < '0' || *q > '9') return false;
            while (q < end_ && *q >= '0' && *q <= '9')
                ++q;
        }
        p_ = q;
        if (fraction) {
            // The general reader converts the token with strtod in the C locale.
            std::string token(start, q);
            char* stop = nullptr;
            double value = std::strtod(token.c_str(), &stop);
            // strtod follows the process's locale. Where the decimal sign is a comma it stops at
            // the point of "1.5", short of the token's end, and the number is refused rather than
            // cut to 1. The range test refuses the infinity that a token like 1e999 gives.
            if (stop != token.c_str() + token.size() || value > 1.7976931348623157e308 ||
                value < -1.7976931348623157e308)
                return false;
            out.integer = false;
            out.value = value;
            return true;
        }
        out.integer = true;
        out.negative = *start == '-';
        const char* digits = out.negative ? start + 1 : start;
        auto result = std::from_chars(digits, q, out.magnitude);
        // Past 64 bits the general reader falls back to a double: leave those to it.
        if (result.ec != std::errc() || result.ptr != q) return false;
        // A negative number may reach 2^63, the magnitude of INT64_MIN. A positive one may use all
        // 64 bits here, and readInteger narrows that further.
        if (out.negative && out.magnitude > (std::uint64_t{1} << 63)) return false;
        return true;
    }

    // Any value, checked and skipped (keys the record does not have).
    bool skip(int depth = 0) {
        // Bounds the recursion, so deeply nested text cannot exhaust the stack. The skipped value
        // itself is at depth 0.
        if (depth > 32) return false;
        space();
        if (p_ == end_) return false;
        switch (*p_) {
        case '"': {
            std::string ignored;
            return string(ignored);
        }
        case '{': {
            ++p_;
            if (take('}')) return true;
            std::string key;
            do {
                // After a comma the loop needs another key, so a trailing comma as in {"a":1,}
                // fails here.
                if (!string(key) || !take(':') || !skip(depth + 1)) return false;
            } while (take(','));
            return take('}');
        }
        case '[': {
            ++p_;
            if (take(']')) return true;
            do {
                if (!skip(depth + 1)) return false;
            } while (take(','));
            return take(']');
        }
        case 't':
        case 'f': {
            bool ignored;
            return boolean(ignored);
        }
        case 'n':
            return null();
        default: {
            Number ignored;
            return number(ignored);
        }
        }
    }

private:
    // The length of the UTF-8 sequence at p_ (RFC 3629), or 0 when it is invalid.
    std::size_t sequence() const {
        auto at = [&](std::size_t i) { return static_cast<unsigned char>(p_[i]); };
        std::size_t left = static_cast<std::size_t>(end_ - p_);
        unsigned char c = at(0);
        // Tests the position against the bytes left before reading it, so a sequence cut off by
        // the end of the text is invalid and not read past.
        auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
            return i < left && at(i) >= low && at(i) <= high;
        };
        // 0xC0 and 0xC1 could only start overlong forms, and 0x80 to 0xBF are continuation bytes.
        // They match no case here and give 0, as do 0xF5 and above.
        if (c >= 0xC2 && c <= 0xDF) return continuation(1) ? 2 : 0;
        // The narrowed second bytes shut out what the lead byte alone would let in: overlong forms
        // after 0xE0 and 0xF0, surrogates after 0xED, and code points past U+10FFFF after 0xF4.
        if (c == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
        if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            return continuation(1) && continuation(2) ? 3 : 0;
        if (c == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
        if (c == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
        if (c >= 0xF1 && c <= 0xF3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
        if (c == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
        return 0;
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - p_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int digit = text::hexDigitValue(*p_++);
            if (digit < 0) return false;
            out = (out << 4) | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool escape(std::string& out) {
        ++p_; // the backslash
        if (p_ == end_) return false;
        char c = *p_++;
        switch (c) {
        case '"':
            out += '"';
            return true;
        case '\\':
            out += '\\';
            return true;
        case '/':
            out += '/';
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        std::uint32_t code = 0;
        if (!hex4(code)) return false;
        // A low surrogate is only valid behind a high one, which the next block reads together
        // with it.
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        text::appendUTF8(out, static_cast<char32_t>(code));
        return true;
    }

    const char* p_;
    const char* end_;
};

// The typed readers, mirroring the JSON coders: a value of another type, or
// one the coders would refuse, gives false.
bool readInteger(Reader& in, std::int64_t& out) {
    Reader::Number n;
    // A token with a fraction or an exponent is refused even when its value is whole, as in 1.0 or
    // 1e3.
    if (!in.number(n) || !n.integer) return false;
    if (n.negative) {
        // 2^63 does not fit a positive int64_t, so INT64_MIN is named directly instead of negating
        // the cast value.
        out = n.magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
        return true;
    }
    if (n.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(n.magnitude);
    return true;
}

bool readDate(Reader& in, Date& out) {
    Reader::Number n;
    if (!in.number(n)) return false;
    if (!n.integer) out = Date(n.value);
    // An integer token is a signed or unsigned 64-bit integer to the general reader, then a double.
    else if (n.negative)
        out = Date(static_cast<double>(
            n.magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude)));
    else
        out = Date(static_cast<double>(n.magnitude));
    return true;
}

// A value that may be null, which leaves the field absent. 1 when read; -1
// when the value is not one `read` takes.
template <class T, class Read> int readOptional(Reader& in, std::optional<T>& field, Read&& read) {
    // Null returns without touching `field`, so the field is absent afterwards only if it came in
    // empty. The value is stored only once it has been read in full.
    if (in.null()) return 1;
    T value{};
    if (!read(value)) return -1;
    field = std::move(value);
    return 1;
}

bool readStrings(Reader& in, std::vector<std::string>& out) {
    if (!in.take('[')) return false;
    out.clear();
    if (in.take(']')) return true;
    do {
        std::string value;
        if (!in.string(value)) return false;
        out.push_back(std::move(value));
    } while (in.take(','));
    return in.take(']');
}

// Reads the members of one object: `member(key)` reads the value of a key it
// knows and returns false on anything it cannot take; unknown keys are
// skipped. A repeated key hands the object to the general reader.
template <class Member> bool readObject(Reader& in, std::vector<std::string>& seen, Member&& member) {
    // An empty object succeeds with nothing in `seen`. Whether a required key is missing is for
    // the caller to decide.
    if (!in.take('{')) return false;
    if (in.take('}')) return true;
    std::string key;
    do {
        if (!in.string(key) || !in.take(':')) return false;
        for (const auto& earlier : seen)
            if (earlier == key) return false;
        seen.push_back(key);
        int known = member(key);
        if (known < 0) return false;
        // `member` may return 0 only while the cursor is still at the value, because skip reads
        // that value from its start.
        if (known == 0 && !in.skip()) return false;
    } while (in.take(','));
    return in.take('}');
}

bool has(const std::vector<std::string>& seen, std::string_view key) {
    for (const auto& k : seen)
        if (k == key) return true;
    return false;
}

// 1: read; 0: not a key of the record (skip it); -1: not readable here.
int result(bool ok) {
    return ok ? 1 : -1;
}

bool readUnsubscribe(Reader& in, Unsubscribe& out) {
    std::vector<std::string> seen;
    bool oneClickSet = false;
    bool ok = readObject(in, seen, [&](const std::string& key) -> int {
        if (key == "url")
            return readOptional(in, out.url, [&](std::string& value) { return in.string(value); });
        if (key == "mailto")
            return readOptional(in, out.mailto, [&](std::string& value) { return in.string(value); });
        if (key == "oneClick") {
            // oneClick must be present and a boolean. Without it the record fails, and the whole
            // message with it, while url and mailto may be missing or null.
            oneClickSet = in.boolean(out.oneClick);
            return result(oneClickSet);
        }
        return 0;
    });
    return ok && oneClickSet;
}

bool readMeeting(Reader& in, Meeting& out) {
    std::vector<std::string> seen;
    bool startSet = false;
    bool ok = readObject(in, seen, [&](const std::string& key) -> int {
        if (key == "uid")
            return readOptional(in, out.uid, [&](std::string& value) { return in.string(value); });
        if (key == "start") {
            // The start date is the one member a meeting cannot do without. A null is no number
            // and fails like any other wrong type.
            startSet = readDate(in, out.start);
            return result(startSet);
        }
        if (key == "link")
            return readOptional(in, out.link, [&](std::string& value) { return in.string(value); });
        return 0;
    });
    return ok && startSet;
}

} // namespace

// True only when the whole text was read and every required key was there. On false `m` may hold
// some fields already and must not be used as it is.
bool readPayloadFast(std::string_view json, MailMessage& m) {
    Reader in(json);
    std::vector<std::string> seen;
    // Room for the ten required keys and the six optional ones.
    seen.reserve(16);
    auto text = [&](std::string& field) { return result(in.string(field)); };
    bool ok = readObject(in, seen, [&](const std::string& key) -> int {
        // The first letter narrows the choice to at most three full comparisons. An empty key goes
        // to the default case. A key that matches nothing leaves the switch and returns 0, so its
        // value is skipped.
        switch (key.empty() ? '\0' : key[0]) {
        case 'i':
            if (key == "id") return text(m.id);
            if (key == "imageCount")
                return readOptional(in, m.imageCount,
                                    [&](std::int64_t& value) { return readInteger(in, value); });
            break;
        case 'a':
            if (key == "accountID") {
                std::string value;
                if (!in.string(value)) return -1;
                auto id = UUID::parse(value);
                // A string that does not parse as a UUID refuses the whole message.
                if (!id) return -1;
                m.accountID = *id;
                return 1;
            }
            if (key == "attachments") return result(readStrings(in, m.attachments));
            if (key == "automated")
                return readOptional(in, m.automated, [&](bool& value) { return in.boolean(value); });
            break;
        case 'u':
            if (key == "uid") return result(readInteger(in, m.uid));
            if (key == "unsubscribe")
                return readOptional(in, m.unsubscribe,
                                    [&](Unsubscribe& value) { return readUnsubscribe(in, value); });
            break;
        case 's':
            if (key == "sender") return text(m.sender);
            if (key == "senderName") return text(m.senderName);
            if (key == "subject") return text(m.subject);
            break;
        case 'r':
            if (key == "recipients") return text(m.recipients);
            break;
        case 'b':
            if (key == "body") return text(m.body);
            break;
        case 'd':
            if (key == "date") return result(readDate(in, m.date));
            break;
        case 'c':
            if (key == "cc")
                return readOptional(in, m.cc, [&](std::string& value) { return in.string(value); });
            if (key == "calendarInvite")
                return readOptional(in, m.calendarInvite, [&](bool& value) { return in.boolean(value); });
            break;
        case 'm':
            if (key == "meeting")
                return readOptional(in, m.meeting, [&](Meeting& value) { return readMeeting(in, value); });
            break;
        default:
            break;
        }
        return 0;
    });
    // Anything but white space after the closing brace refuses the text.
    if (!ok || !in.atEnd()) return false;
    // Looked up by name after the loop, since the keys may come in any order. The optional fields
    // are not in this list, so a message without cc or meeting still passes.
    for (const char* required : {"id", "accountID", "uid", "sender", "senderName", "recipients", "subject",
                                 "body", "date", "attachments"})
        if (!has(seen, required)) return false;
    return true;
}

std::optional<MailMessage> readPayloadFast(std::string_view json) {
    MailMessage message;
    // An empty result says that the text needs the general decoder, not that it is invalid JSON.
    if (!readPayloadFast(json, message)) return std::nullopt;
    return message;
}

void readPayload(std::string_view json, MailMessage& out) {
    if (readPayloadFast(json, out)) return;
    // Assigns the whole message, so the fields a refused first attempt had filled in do not
    // survive.
    out = decodeJSON<MailMessage>(json);
}

MailMessage readPayload(std::string_view json) {
    MailMessage message;
    readPayload(json, message);
    return message;
}

} // namespace brevant
