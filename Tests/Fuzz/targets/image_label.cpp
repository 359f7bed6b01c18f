// The label of an image from mail as the AI tool reads it: whatever the name,
// one line, the name cleaned, bounded and quoted, so it can neither add words
// after the user's question nor pass for another label.

#include "AIClient.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    AttachedImage image{3, MailImage{std::string(fuzz::text(data, size)), "image/png", std::nullopt, "PNG"}};
    std::string label = AIClient::imageLabel(2, image);
    fuzz::checkUTF8(label, "label");
    const std::string head = "Image 2 is from source [3]: \"";
    fuzz::check(label.rfind(head, 0) == 0 && label.back() == '"', "the label's form", label);
    for (char32_t cp : text::codePoints(label))
        fuzz::check(!text::isLineBreak(cp) && !text::isControl(cp), "one line without control characters",
                    label);
    Json name = Json::parse(label.substr(head.size() - 1), nullptr, false);
    fuzz::check(name.is_string(), "the name is one quoted string", label);
    const auto& shown = name.get_ref<const std::string&>();
    fuzz::check(!shown.empty() && shown.find('/') == std::string::npos, "a name without a path", label);
    fuzz::check(text::characterCount(shown) <= 200 && shown.size() <= 255, "a bounded name", label);
    return 0;
}
