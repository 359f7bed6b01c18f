/*
 * Passes one sign-in address along as a line and takes it back out; isCallback decides what read
 * accepts, while frame checks nothing.
 */
#include "SignInCallback.h"

#include "Platform/Text.h"

namespace brevant::SignInCallback {

bool isCallback(std::string_view text, std::string_view scheme) {
    // The size test comes first, so the scheme and the character after it exist before they are
    // read.
    if (text.size() > kMaxBytes || text.size() <= scheme.size() || scheme.empty()) return false;
    if (text::asciiLowercased(text.substr(0, scheme.size())) != text::asciiLowercased(scheme)) return false;
    if (text[scheme.size()] != ':') return false;
    if (!text::isValidUTF8(text)) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return false;
    return true;
}

std::string frame(std::string_view address) {
    std::string out(address);
    out += '\n';
    return out;
}

std::optional<std::string> read(std::string_view received, std::string_view scheme) {
    // Anything after the first line feed is ignored.
    auto end = received.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto address = received.substr(0, end);
    if (!isCallback(address, scheme)) return std::nullopt;
    return std::string(address);
}

} // namespace brevant::SignInCallback
