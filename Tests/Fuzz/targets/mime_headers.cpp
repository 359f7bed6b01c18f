// Header fields and transfer decoding: splitting a message, encoded words,
// parameters (RFC 2231 included), quoted-printable, charsets and dates.
// Input: a raw message or part; its first line also serves as a charset name.

#include "MIMEParser.h"
#include "Support.h"

#include <cmath>

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);

    auto split = MIMEParser::split(input);
    for (const auto& [name, value] : split.headers) {
        fuzz::checkUTF8(MIMEParser::decodeHeader(value), "decoded header");
        for (const char* parameter : {"charset", "boundary", "filename", "name"})
            MIMEParser::parameter(parameter, value);
    }
    // Reading a date builds calendar formatters; only the Date header and the first line are tried.
    if (auto value = split.headers.find("date"); value != split.headers.end())
        if (auto date = MIMEParser::parseDate(value->second))
            fuzz::check(std::isfinite(date->seconds), "finite date", value->second);
    MIMEParser::isAutomated(split.headers);
    MIMEParser::hasCalendar(input, {});

    // Header values reach decodeHeader as UTF-8 (split reads the header block lossily).
    std::string decodedWhole = MIMEParser::decodeHeader(input);
    if (text::isValidUTF8(input)) fuzz::checkUTF8(decodedWhole, "decoded header (whole input)");
    std::string decoded = MIMEParser::quotedPrintable(split.body);

    std::string_view charset = input.substr(0, std::min(input.find('\n'), std::size_t{64}));
    std::string_view body = input.substr(std::min(input.size(), charset.size() + 1));
    if (auto date = MIMEParser::parseDate(charset))
        fuzz::check(std::isfinite(date->seconds), "finite date", charset);
    fuzz::checkUTF8(MIMEParser::decodeText(body, charset), "decoded text");
    fuzz::checkUTF8(MIMEParser::decodeText(decoded, charset), "decoded quoted-printable text");
    fuzz::checkUTF8(MIMEParser::decodeText(body, std::nullopt), "decoded text without charset");
    if (auto value = split.headers.find("content-type"); value != split.headers.end())
        if (auto named = MIMEParser::parameter("charset", value->second))
            fuzz::checkUTF8(MIMEParser::decodeText(split.body, *named), "decoded body in its charset");
    MIMEParser::isPlaceholder(MIMEParser::decodeText(split.body, std::nullopt));
    return 0;
}
