// A sync of a folder with a checkpoint: the greeting (whether it offers
// ENABLE), the answer to ENABLE CONDSTORE, the EXAMINE whose UIDNEXT, EXISTS
// and HIGHESTMODSEQ decide whether to search nothing, only the messages since
// the checkpoint or the whole folder, those searches and the fetches. The
// sync must return or fail with a sentence, never crash or hang, import only
// what it asked for, and report only new messages as new.

#include "IMAPConnection.h"
#include "IMAPServerInput.h"
#include "Platform/Error.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::IMAPServerInput input(data, size, 3);
    if (!input) return 0;
    IMAPConnection& connection = input.connection();
    FixedClock clock(Date(1'797'000'000));
    connection.setClock(clock);
    MailAccount account = fuzz::syncedAccount();
    FolderCheckpoint mark;
    mark.mailbox = account.mailbox;
    mark.uidValidity = "7";
    mark.uidNext = 4;
    mark.messageCount = 3;
    mark.highestModSeq = 10;
    mark.search = account.filters().searchCommand(
        addingDays(clock.now(), -static_cast<int>(account.lookbackDays)), false);
    mark.syncLimit = account.syncLimit;
    account.syncCheckpoint = mark;
    try {
        // The greeting, then L1 ENABLE (when offered), L2 EXAMINE, the searches and the fetches.
        connection.readGreeting();
        std::set<std::string> none;
        auto result = connection.syncSignedIn(account, KnownMessageIDs::from(none));
        fuzz::check(result.messages.size() <= 8, "at most the sync limit imported");
        fuzz::check(static_cast<std::size_t>(result.serverCount) >= result.matchingIDs.size(),
                    "every matching id counted");
        for (const auto& message : result.messages) {
            fuzz::check(result.matchingIDs.contains(message.id), "only UIDs the search found", message.id);
            if (result.sinceCheckpoint)
                fuzz::check(message.uid >= mark.uidNext, "only messages since the checkpoint", message.id);
            fuzz::checkUTF8(message.body, "message body");
        }
        if (result.checkpoint) {
            fuzz::check(result.checkpoint->uidValidity == result.uidValidity, "the checkpoint's validity");
            fuzz::check(result.checkpoint->search == mark.search, "the checkpoint's search");
            fuzz::check(result.checkpoint->uidNext >= 1 && result.checkpoint->messageCount >= 0 &&
                            result.checkpoint->highestModSeq >= 0,
                        "the checkpoint's numbers");
        }
        if (result.sinceCheckpoint) fuzz::check(result.uidValidity == mark.uidValidity, "the same validity");
    } catch (const BrevantError&) {
    }
    return 0;
}
