// Bytes of a named charset as UTF-8 text.
//
// Every label that ICU's converters know is decoded strictly with them; UTF-8 (and ASCII, its
// subset), Windows-1252 and ISO-8859-1 are decoded here. Unknown labels are read as UTF-8, and
// bytes that are invalid in their charset are read as ISO-8859-1 as a whole.

#include "MIMEParser.h"
#include "MIMEParser/Internal.h"

#include "Platform/Text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <array>
#include <memory>

namespace brevant::MIMEParser {

namespace {

enum class Decoding { utf8, windows1252, latin1, icu };

struct Choice {
    Decoding decoding = Decoding::utf8;
    std::string icuName; // for Decoding::icu
    // Bytes mean different characters depending on what came before them (escape sequences or
    // shifts), so two texts in this charset cannot simply be joined.
    bool stateful = false;
};

// Labels that name a narrower charset than the one senders really use.
std::string_view widerCharset(std::string_view name) {
    if (name == "gb2312" || name == "euc-cn" || name == "x-euc-cn" || name == "csgb2312" || name == "gbk" ||
        name == "x-gbk" || name == "cp936" || name == "windows-936")
        return "GB18030";
    if (name == "euc-kr" || name == "ks_c_5601-1987" || name == "ks_c_5601" || name == "csksc56011987" ||
        name == "cseuckr")
        return "windows-949";
    return {};
}

bool plausibleLabel(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                  c == ':' || c == '+' || c == '(' || c == ')';
        if (!ok) return false;
    }
    return true;
}

struct Canonical {
    std::string name;
    bool stateful = false;
};

// ICU's canonical name for a label, when ICU has a converter for it.
std::optional<Canonical> icuCanonical(std::string_view name) {
    if (!plausibleLabel(name)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(std::string(name).c_str(), &status);
    if (U_FAILURE(status) || !converter) return std::nullopt;
    Canonical canonical;
    canonical.name = ucnv_getName(converter, &status);
    switch (ucnv_getType(converter)) {
    case UCNV_ISO_2022:
    case UCNV_UTF7:
    case UCNV_IMAP_MAILBOX:
    case UCNV_HZ:
    case UCNV_EBCDIC_STATEFUL:
    case UCNV_SCSU:
    case UCNV_BOCU1:
        canonical.stateful = true;
        break;
    default:
        break;
    }
    ucnv_close(converter);
    if (U_FAILURE(status)) return std::nullopt;
    return canonical;
}

Choice choose(std::string_view name) {
    if (name.empty() || name == "utf-8" || name == "utf8") return {Decoding::utf8, {}};
    if (name.find("1252") != std::string_view::npos) return {Decoding::windows1252, {}};
    if (name == "latin1") return {Decoding::latin1, {}};
    if (auto wider = widerCharset(name); !wider.empty()) return {Decoding::icu, std::string(wider)};
    if (auto canonical = icuCanonical(name)) {
        if (canonical->name == "UTF-8" || canonical->name == "US-ASCII") return {Decoding::utf8, {}};
        if (canonical->name == "ISO-8859-1") return {Decoding::latin1, {}};
        return {Decoding::icu, canonical->name, canonical->stateful};
    }
    if (name.find("8859-1") != std::string_view::npos) return {Decoding::latin1, {}};
    return {Decoding::utf8, {}};
}

constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::optional<std::string> decodeWindows1252(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (unsigned char c : data) {
        if (c >= 0x80 && c <= 0x9F) {
            char16_t mapped = kWindows1252High[c - 0x80];
            if (mapped == 0) return std::nullopt; // undefined in Windows-1252
            text::appendUTF8(out, mapped);
        } else {
            text::appendUTF8(out, c);
        }
    }
    return out;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> decodeICU(std::string_view data, const std::string& name, bool cutShort) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    std::u16string out;
    std::array<UChar, 8192> buffer{};
    const char* source = data.data();
    const char* sourceLimit = data.data() + data.size();
    while (true) {
        UChar* target = buffer.data();
        status = U_ZERO_ERROR;
        // Text cut short may end inside a character: without the final flush its bytes are
        // left in the converter instead of failing the whole text.
        ucnv_toUnicode(converter.get(), &target, buffer.data() + buffer.size(), &source, sourceLimit, nullptr,
                       !cutShort, &status);
        out.append(reinterpret_cast<const char16_t*>(buffer.data()),
                   static_cast<std::size_t>(target - buffer.data()));
        if (status == U_BUFFER_OVERFLOW_ERROR) continue;
        if (U_FAILURE(status)) return std::nullopt;
        break;
    }
    // A lone surrogate cannot come out of a strict conversion, but make sure.
    for (std::size_t i = 0; i < out.size(); ++i) {
        char16_t c = out[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= out.size() || out[i + 1] < 0xDC00 || out[i + 1] > 0xDFFF) return std::nullopt;
            ++i;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
    }
    return text::fromUTF16(out);
}

// The length of `data` without an incomplete UTF-8 sequence at its very end.
std::size_t withoutIncompleteUTF8Tail(std::string_view data) {
    std::size_t n = data.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(data[n - back]);
        if ((c & 0xC0) == 0x80) continue; // a continuation byte: look further back
        std::size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return needed > back ? n - back : n;
    }
    return n;
}

} // namespace

std::string decodeText(std::string_view data, std::optional<std::string_view> charset) {
    return mime_detail::decodeText(data, charset, false);
}

} // namespace brevant::MIMEParser

namespace brevant::mime_detail {

namespace {
MIMEParser::Choice choiceFor(std::optional<std::string_view> charset) {
    using namespace MIMEParser;
    std::string name =
        charset ? text::asciiLowercased(trimChars(*charset, " \t\r\n\"'")) : std::string("utf-8");
    return choose(name);
}

std::optional<std::string> decodeWith(const MIMEParser::Choice& choice, std::string_view data,
                                      bool cutShort) {
    using namespace MIMEParser;
    switch (choice.decoding) {
    case Decoding::utf8:
        if (cutShort) data = data.substr(0, withoutIncompleteUTF8Tail(data));
        if (text::isValidUTF8(data)) return std::string(data);
        return std::nullopt;
    case Decoding::windows1252:
        return decodeWindows1252(data);
    case Decoding::latin1:
        return text::latin1ToUTF8(data);
    case Decoding::icu:
        return decodeICU(data, choice.icuName, cutShort);
    }
    return std::nullopt;
}
} // namespace

std::optional<std::string> decodeStrictly(std::string_view data, std::optional<std::string_view> charset) {
    return decodeWith(choiceFor(charset), data, false);
}

bool isStatefulCharset(std::optional<std::string_view> charset) {
    return choiceFor(charset).stateful;
}

std::string decodeText(std::string_view data, std::optional<std::string_view> charset, bool cutShort) {
    if (auto decoded = decodeWith(choiceFor(charset), data, cutShort)) return std::move(*decoded);
    // ISO-8859-1 gives every byte a character, so the last resort of lossy UTF-8 is never needed.
    return text::latin1ToUTF8(data);
}

} // namespace brevant::mime_detail
