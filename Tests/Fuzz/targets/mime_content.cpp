// MIMEParser::content on a downloaded original, followed by what the message
// view does with it: the safe HTML with the inline images put in, and the
// file names used when saving attachments.

#include "MIMEParser.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    MailContent content = MIMEParser::content(fuzz::text(data, size));

    fuzz::checkUTF8(content.text, "content text");
    fuzz::checkUTF8(content.html, "content html");
    fuzz::check(content.images.size() <= MIMEParser::kMaxInlineImages, "inline image count");
    for (const auto& image : content.images) {
        fuzz::check(image.data.size() <= MIMEParser::kMaxInlineImageBytes, "inline image size");
        fuzz::checkUTF8(image.name, "image name");
        fuzz::checkUTF8(image.type, "image type");
        fuzz::checkUTF8(image.contentID, "image content id");
    }
    for (const auto& file : content.files) {
        fuzz::checkUTF8(file.name, "file name");
        fuzz::checkUTF8(file.type, "file type");
        std::string safe = file.safeName();
        fuzz::checkUTF8(safe, "safe file name");
        fuzz::check(!safe.empty() && safe.size() <= 255, "safe file name length", safe);
        fuzz::check(safe.find('/') == std::string::npos && safe != "." && safe != "..", "safe file name path",
                    safe);
    }
    if (content.html) {
        std::string shown = MIMEParser::inlineImages(MIMEParser::safeHTML(*content.html), content.images);
        fuzz::checkUTF8(shown, "shown html");
    }
    return 0;
}
