// The knowledge base's fast reader of message payloads against the general
// JSON reader: whenever the fast reader gives a message, the general reader
// must give the same one (anything else the fast reader leaves to it).

#include "Database/Payload.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    auto fast = readPayloadFast(input);
    if (!fast) return 0;
    MailMessage general;
    try {
        general = decodeJSON<MailMessage>(input);
    } catch (const std::exception& error) {
        fuzz::fail("the fast reader accepts a payload the general reader refuses", error.what());
    }
    fuzz::check(general == *fast, "the fast reader reads the same message", input);
    return 0;
}
