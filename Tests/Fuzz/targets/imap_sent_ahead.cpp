// A sync's reading when the Sent mailbox is known and its EXAMINE and search
// went out ahead of the inbox's: Sent's answers (refused, without a validity,
// cut off), the inbox's, the inbox's fetches, then Sent examined again and its
// fetches. The sync must return or fail with a sentence, never crash or hang,
// import only what each folder's search found, and keep each folder's
// messages under its own name and validity.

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
        // L1 and L2 for Sent, L3 and L4 for the inbox, then the fetches.
        auto sent = connection.sendFolderSearch(IMAPConnection::sentAccount(account, "Sent"));
        auto inbox = connection.sendFolderSearch(account);
        fuzz::check(sent && inbox, "both searches sent");
        std::set<std::string> none;
        auto syncs =
            connection.syncSignedInSentAhead(account, KnownMessageIDs::from(none), "Sent", *sent, *inbox);
        if (syncs) {
            fuzz::check(syncs->sentMailbox == "Sent", "the Sent mailbox named");
            const std::string inboxPrefix =
                account.id.string() + "/INBOX/" + syncs->mailbox.uidValidity + "/";
            fuzz::check(syncs->mailbox.messages.size() <= 8, "at most the sync limit imported");
            for (const auto& message : syncs->mailbox.messages) {
                fuzz::check(syncs->mailbox.matchingIDs.contains(message.id),
                            "only inbox UIDs the search found", message.id);
                fuzz::check(message.id.starts_with(inboxPrefix), "inbox messages under the inbox",
                            message.id);
            }
            if (syncs->sent) {
                const std::string sentPrefix =
                    account.id.string() + "/Sent/" + syncs->sent->uidValidity + "/";
                fuzz::check(syncs->sent->messages.size() <= 8, "at most the sync limit imported from Sent");
                for (const auto& message : syncs->sent->messages) {
                    fuzz::check(syncs->sent->matchingIDs.contains(message.id),
                                "only Sent UIDs the search found", message.id);
                    fuzz::check(message.id.starts_with(sentPrefix), "Sent messages under Sent", message.id);
                    fuzz::checkUTF8(message.body, "message body");
                }
            }
        }
    } catch (const BrevantError&) {
    }
    return 0;
}
