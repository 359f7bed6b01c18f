#pragma once

// The small records the mail actions of the model share with the screens:
// the reviewed draft that the draft card and the compose sheet hand over for
// sending or scheduling, and the spam list the Settings window shows.

#include "MailDraft.h"
#include "Models/MailAccount.h"
#include "Models/MailMessage.h"

#include <string>
#include <vector>

namespace brevant {

// A draft as the user reviewed it, with the identity it goes out from. For a
// hosted account with several addresses `account` is the copy for the chosen
// address (same `id`, that address's `email` and `remoteAddressID`).
struct SendReview {
    MailAccount account;
    MailDraft draft;
    friend bool operator==(const SendReview&, const SendReview&) = default;
};

// What the user marked as spam: sender addresses (lower case, ascending) and
// single messages (newest first).
struct SpamList {
    std::vector<std::string> senders;
    std::vector<MailMessage> messages;
    bool empty() const { return senders.empty() && messages.empty(); }
    friend bool operator==(const SpamList&, const SpamList&) = default;
};

} // namespace brevant
