// The readers of IMAP response text: LIST (special-use mailboxes), UID SEARCH,
// UIDVALIDITY, capabilities, new-mail lines, literal announcements, the
// UID of a FETCH response, a folder's UIDNEXT, EXISTS and HIGHESTMODSEQ, and
// the capabilities of ENABLE answers and greetings. Server text is outside input: none may fail,
// and what they return must keep its promises.

#include "IMAPConnection.h"
#include "MailTransport/SyncResult.h"
#include "Support.h"

#include <algorithm>

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text(data, size);

    for (auto lookup : {&MailTransportReaders::sentMailbox, &MailTransportReaders::trashMailbox,
                        &MailTransportReaders::junkMailbox}) {
        if (auto name = lookup(input)) {
            fuzz::check(!name->empty() && name->size() <= 511, "mailbox name length", *name);
            fuzz::check(name->front() != '{', "no literal names", *name);
            fuzz::check(!text::containsLineBreak(*name), "no line breaks in names", *name);
        }
    }
    auto uids = MailTransportReaders::searchUIDs(input);
    fuzz::check(std::is_sorted(uids.begin(), uids.end()), "UIDs ascending");
    for (auto uid : uids)
        fuzz::check(uid >= 1 && uid <= 4294967295LL, "UIDs in range");

    if (auto validity = IMAPConnection::uidValidity(input)) {
        fuzz::check(!validity->empty(), "validity digits");
        fuzz::check(
            std::all_of(validity->begin(), validity->end(), [](char c) { return c >= '0' && c <= '9'; }),
            "validity digits only", *validity);
    }
    IMAPConnection::hasCapability(input, "IDLE");
    IMAPConnection::announcesNewMail(input);
    if (auto size = IMAPConnection::literalAnnouncement(input)) fuzz::check(*size >= 0, "literal size");
    IMAPConnection::fetchedUID(input);

    auto state = IMAPConnection::folderState(input);
    if (state.uidNext) fuzz::check(*state.uidNext >= 1 && *state.uidNext <= 4294967296LL, "UIDNEXT in range");
    if (state.messageCount)
        fuzz::check(*state.messageCount >= 0 && *state.messageCount <= 4294967295LL, "EXISTS in range");
    if (state.highestModSeq) fuzz::check(*state.highestModSeq >= 0, "HIGHESTMODSEQ in range");
    IMAPConnection::enabled(input, "CONDSTORE");
    IMAPConnection::greetingOffers(input, "ENABLE");
    return 0;
}
