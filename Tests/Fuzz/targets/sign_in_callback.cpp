// What a later start of the app sends the running one: an accepted address is
// the received line itself, of the scheme, valid text without spaces or
// control characters, and its frame reads back unchanged.

#include "Platform/Text.h"
#include "SignInCallback.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto address = SignInCallback::read(input, "brevant");
    if (!address) return 0;
    fuzz::check(input.starts_with(*address) && input[address->size()] == '\n',
                "the address is the first line");
    fuzz::check(address->size() <= SignInCallback::kMaxBytes, "the address is bounded");
    fuzz::check(text::asciiLowercased(address->substr(0, 8)) == "brevant:", "the address has the scheme");
    fuzz::checkUTF8(*address, "callback address");
    for (unsigned char c : *address)
        fuzz::check(c > 0x20 && c != 0x7f, "no space or control character");
    fuzz::check(SignInCallback::read(SignInCallback::frame(*address), "brevant") == address,
                "a frame reads back");
    return 0;
}
