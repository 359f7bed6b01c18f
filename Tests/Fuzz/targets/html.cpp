// HTML to text, text cleaning, safe HTML and inline images.

#include "MIMEParser.h"
#include "MIMEParser/HTMLDepth.h"
#include "MIMEParser/Internal.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<MailImage> images = {
        MailImage{"logo.png", "image/png", std::string("logo@example"), std::string("\x89PNG\r\n\x1a\n", 8)},
        MailImage{"photo.jpg", "image/jpeg", std::nullopt, std::string("\xff\xd8\xff\xe0", 4)},
        MailImage{"x.gif", "image/gif", std::string(""), "GIF89a"},
        // Bytes whose base64 text ends in "/onfocus=".
        MailImage{"a.png", "image/png", std::string("a1"), std::string("\0\0?\xa2w\xe8r\xeb", 8)},
    };
    std::string_view input = fuzz::text(data, size);
    bool valid = text::isValidUTF8(input);

    std::string plain = MIMEParser::plainHTML(input);
    std::string clean = MIMEParser::cleanText(input);
    std::string cleanPlain = MIMEParser::cleanText(plain);
    std::string safe = MIMEParser::safeHTML(input);
    std::string shown = MIMEParser::inlineImages(safe, images);
    const int depth = MIMEParser::htmlNestingDepth(input);
    fuzz::check(depth >= 0 && std::size_t(depth) * 3 <= input.size(), "a depth within the tags read");

    fuzz::check(safe.starts_with(MIMEParser::contentSecurityHead()), "safe HTML starts with the policy");
    // The sanitiser stops at a fixed point: its own output passes through unchanged.
    std::string_view body = std::string_view(safe).substr(MIMEParser::contentSecurityHead().size());
    fuzz::check(MIMEParser::safeHTML(body) == safe, "safe HTML is stable", safe);
    fuzz::check(shown.starts_with(safe.substr(0, MIMEParser::contentSecurityHead().size())),
                "inline images keep the policy");
    // Inline images add nothing that the sanitiser would take out.
    std::string_view shownBody = std::string_view(shown).substr(MIMEParser::contentSecurityHead().size());
    fuzz::check(MIMEParser::safeHTML(shownBody) == shown, "inline images stay safe", shown);
    // Later rounds read only near what the round before changed, and give what whole rounds give.
    auto near = mime_detail::sanitisedBody(input, false, SIZE_MAX);
    auto whole = mime_detail::sanitisedBody(input, true, SIZE_MAX);
    fuzz::check(near == whole, "rounds near the seams agree with whole rounds", input);
    if (valid) {
        fuzz::checkUTF8(plain, "plain text of HTML");
        fuzz::checkUTF8(clean, "cleaned text");
        fuzz::checkUTF8(cleanPlain, "cleaned plain text");
        fuzz::checkUTF8(safe, "safe HTML");
        fuzz::checkUTF8(shown, "HTML with inline images");
    }
    return 0;
}
