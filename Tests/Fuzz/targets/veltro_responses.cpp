// The hosted service's answers: every JSON response reader, the failure sentence of an error
// body, and the reading of the browser's sign-in callback. The readers either give a record or
// throw JsonError; nothing else may escape, and what they give must be valid UTF-8.

#include "VeltroMail.h"
#include "Platform/Error.h"
#include "Support.h"

using namespace brevant;

namespace {

template <class F> void reading(F&& read) {
    try {
        read();
    } catch (const JsonError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);
    reading([&] { fuzz::checkUTF8(veltro::readRegistered(input), "client id"); });
    reading([&] { fuzz::checkUTF8(veltro::readToken(input), "token"); });
    reading([&] {
        for (const auto& address : veltro::readAddresses(input)) {
            fuzz::checkUTF8(address.address_id, "address id");
            fuzz::checkUTF8(address.email, "address");
            fuzz::checkUTF8(address.display_name, "display name");
        }
    });
    reading([&] {
        auto page = veltro::readPage(input);
        for (const auto& summary : page.messages) {
            fuzz::checkUTF8(summary.message_id, "message id");
            fuzz::checkUTF8(summary.address_id, "message address id");
        }
        fuzz::checkUTF8(page.cursor, "cursor");
    });
    reading([&] { fuzz::checkUTF8(veltro::readScheduled(input), "draft id"); });
    reading([&] {
        for (const auto& id : veltro::readScheduledList(input))
            fuzz::checkUTF8(id, "scheduled draft id");
    });
    for (long status : {0L, 400L, 401L, 500L}) {
        auto message = veltro::failureMessage(status, input);
        fuzz::check(message.starts_with("Veltro"), "failure sentence", message);
        if (status == 401)
            fuzz::check(message == "Veltro access was revoked or expired. Reconnect Veltro in Connections.",
                        "401 never shows the body", message);
    }
    // The callback address of a sign-in.
    for (const auto& [name, value] : veltro::queryPairs(input)) {
        (void)name;
        (void)value;
    }
    // Ids from the service only ever become one path component.
    try {
        auto component = veltro::pathComponent(input);
        fuzz::check(component.find('/') == std::string::npos && component != "." && component != "..",
                    "one path component", component);
    } catch (const BrevantError&) {
        fuzz::check(input.empty() || input == "." || input == "..", "only empty and dot ids are refused");
    }
    return 0;
}
