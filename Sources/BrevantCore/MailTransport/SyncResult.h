#pragma once

#include "Models/MailMessage.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace brevant {

// The result of syncing one mailbox.
struct MailSyncResult {
    // The messages this sync fetched: those whose ids were not among the caller's known ids.
    std::vector<MailMessage> messages;
    // How many messages on the server match the account's sync criteria.
    std::int64_t serverCount = 0;
    // The synced mailbox's UID validity as decimal text ("veltro" for the hosted service).
    std::string uidValidity;
    // The local ids of every message on the server that matches the sync criteria.
    std::set<std::string> matchingIDs;

    friend bool operator==(const MailSyncResult&, const MailSyncResult&) = default;
};

} // namespace brevant
