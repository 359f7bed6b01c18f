// A connection reading whatever a server sends: lines, literals, tagged
// statuses. Commands run one after another over a socket pair until the
// input ends; each must return or fail with a sentence, never crash or hang.

#include "IMAPConnection.h"
#include "IMAPServerInput.h"
#include "Platform/Error.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::IMAPServerInput input(data, size);
    if (!input) return 0;
    IMAPConnection& connection = input.connection();
    try {
        for (int i = 0; i < 64; ++i) {
            auto response = connection.command(i % 2 ? "NOOP" : "UID FETCH 1 (BODY.PEEK[]<0.524288>)");
            for (const auto& literal : response.literals)
                fuzz::check(literal.size() <= (1u << 16), "literal within the limit");
            fuzz::checkUTF8(response.text, "response text");
        }
    } catch (const BrevantError&) {
    }
    return 0;
}
