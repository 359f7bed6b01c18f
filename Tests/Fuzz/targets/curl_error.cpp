// The sentence made of curl's standard error after a failed send. Input: the
// first byte picks the exit status, then the password, then (after the part
// separator) the error text.

#include "MailTransport/SMTP.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int status = data[0];
    auto parts = fuzz::parts(fuzz::text(data + 1, size - 1), 2);
    const std::string password(parts[0]);
    const std::string error(parts[1]);
    const std::string message = SMTP::failureMessage(status, error, password);

    if (status == 60 || status == 67) {
        fuzz::check(message == (status == 60 ? SMTP::Messages::kUntrusted : SMTP::Messages::kLoginRejected),
                    "a fixed text without the error output", message);
        return 0;
    }
    const std::string prefix = "Mail connection failed (" + std::to_string(status) + "). ";
    fuzz::check(message.rfind(prefix, 0) == 0, "the generic text", message);
    if (text::isValidUTF8(error)) fuzz::checkUTF8(message, "the message stays UTF-8");
    // A password (valid text) that shares no character with the marker can never survive.
    if (!password.empty() && text::isValidUTF8(password) &&
        password.find_first_of("[]redact") == std::string::npos)
        fuzz::check(message.find(password, prefix.size()) == std::string::npos, "the password is redacted",
                    message);
    return 0;
}
