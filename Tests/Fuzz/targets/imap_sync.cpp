// A sync's reading of whatever a server sends once signed in: the folder's
// validity, the SEARCH answer and pipelined import fetches whose answers may
// come in any order, name other UIDs or none. The sync must return or fail
// with a sentence, never crash or hang, and import only what it asked for.

#include "IMAPConnection.h"
#include "IMAPServerInput.h"
#include "Platform/Error.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::IMAPServerInput input(data, size, 3);
    if (!input) return 0;
    IMAPConnection& connection = input.connection();
    MailAccount account = fuzz::syncedAccount();
    try {
        std::set<std::string> none;
        auto result = connection.syncSignedIn(account, KnownMessageIDs::from(none));
        fuzz::check(result.messages.size() <= 8, "at most the sync limit imported");
        fuzz::check(static_cast<std::size_t>(result.serverCount) >= result.matchingIDs.size(),
                    "every matching id counted");
        for (const auto& message : result.messages) {
            fuzz::check(result.matchingIDs.contains(message.id), "only UIDs the search found", message.id);
            fuzz::checkUTF8(message.body, "message body");
        }
    } catch (const BrevantError&) {
    }
    return 0;
}
