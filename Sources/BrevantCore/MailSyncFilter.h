#pragma once

#include "Platform/Date.h"
#include "Platform/Json.h"

#include <string>

namespace brevant {

// What an account's sync imports. Turned into the criteria of the IMAP
// "UID SEARCH" command so that the server does the filtering.
struct MailSyncFilter {
    bool excludePromotions = false;
    bool excludeSocial = false;
    bool excludeUpdates = false;
    bool excludeForums = false;
    bool unreadOnly = false;
    std::string sender;
    std::string subject;
    std::string gmailQuery;

    // Any criterion set (texts count when not empty, spaces included).
    bool isActive() const;
    // Category switches or a Gmail query: these need Gmail's IMAP extensions.
    bool requiresGmail() const;

    // Each text at most 2,000 UTF-8 bytes, on one line, without control characters.
    void validate() const;
    // The whole IMAP command line without tag or line end.
    std::string searchCommand(Date since, bool gmailSupported) const;

    Json toJson() const;
    static MailSyncFilter fromJson(const JsonObject& object);

    friend bool operator==(const MailSyncFilter&, const MailSyncFilter&) = default;
};

} // namespace brevant
