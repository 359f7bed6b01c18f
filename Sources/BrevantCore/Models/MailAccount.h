#pragma once

#include "MailSyncFilter.h"
#include "Platform/Date.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

struct MailAccount;
struct VeltroMergeResult;

// How a server connection is secured.
enum class MailSecurity { tls, startTLS };
BREVANT_ENUM_CASES(MailSecurity, {MailSecurity::tls, "TLS"}, {MailSecurity::startTLS, "STARTTLS"});

// Marks an account of the hosted mail service.
enum class MailProvider { veltro };
BREVANT_ENUM_CASES(MailProvider, {MailProvider::veltro, "veltro"});

// One address of a hosted-service account. Identity: `id`.
struct VeltroAddress {
    std::string id;
    std::string email;
    std::optional<std::string> name;

    Json toJson() const;
    static VeltroAddress fromJson(const JsonObject& object);
    friend bool operator==(const VeltroAddress&, const VeltroAddress&) = default;

    // Turns the older one-address hosted accounts into accounts holding every
    // address of one sign-in (see Models/VeltroMerge.h).
    static VeltroMergeResult merge(const std::vector<MailAccount>& accounts,
                                   const std::function<std::string(const MailAccount&)>& signIn);
};

// Where a synced IMAP folder stood when a sync last read it through: what
// the server said of it on opening, and what that sync searched for. A later
// sync that finds the folder where it was left asks only for what is new.
struct FolderCheckpoint {
    std::string mailbox;
    std::string uidValidity;
    // The server's UIDNEXT, EXISTS count and HIGHESTMODSEQ when it was opened.
    std::int64_t uidNext = 0;
    std::int64_t messageCount = 0;
    std::int64_t highestModSeq = 0;
    // The whole search command and the sync limit it was read with.
    std::string search;
    std::int64_t syncLimit = 0;

    Json toJson() const;
    static FolderCheckpoint fromJson(const JsonObject& object);
    friend bool operator==(const FolderCheckpoint&, const FolderCheckpoint&) = default;
};

// One connected mail account: plain IMAP/SMTP, or the hosted service when
// `provider` is set. Identity: `id`.
struct MailAccount {
    // The servers of the Gmail preset.
    static constexpr std::string_view kGmailIMAPHost = "imap.gmail.com";
    static constexpr std::string_view kGmailSMTPHost = "smtp.gmail.com";

    UUID id = UUID::random();
    std::string name;
    std::string email;
    std::string imapHost;
    std::int64_t imapPort = 993;
    std::string imapUser;
    MailSecurity imapSecurity = MailSecurity::tls;
    std::string smtpHost;
    std::int64_t smtpPort = 587;
    std::string smtpUser;
    MailSecurity smtpSecurity = MailSecurity::startTLS;
    std::string mailbox = "INBOX";
    std::int64_t syncLimit = 200;
    std::int64_t lookbackDays = 30;
    bool enabled = true;
    std::optional<Date> lastSync;
    std::optional<std::string> uidValidity;
    std::optional<MailSyncFilter> syncFilter;
    std::optional<std::string> sentMailbox;
    std::optional<std::string> sentValidity;
    std::optional<MailProvider> provider;
    std::optional<std::string> remoteAddressID;
    std::optional<std::vector<VeltroAddress>> addresses;
    std::optional<std::vector<UUID>> mergedIDs;
    // Where the last sync left the mailbox and the Sent mailbox (IMAP servers
    // with CONDSTORE); none makes the next sync search the whole folder.
    std::optional<FolderCheckpoint> syncCheckpoint;
    std::optional<FolderCheckpoint> sentCheckpoint;

    // Throws BrevantError with the first problem's sentence.
    void validate() const;
    // The one e-mail address test of the whole system (the whole text must match).
    static bool validEmail(std::string_view text);
    // Fills the server settings of "Gmail", "iCloud" or any other (custom) preset.
    void preset(std::string_view name);

    // Every address the account receives and sends as.
    std::vector<std::string> allEmails() const;
    // The account once for each address it can send from.
    std::vector<MailAccount> senders() const;
    // The sync filter, or the all-off filter when none is stored.
    MailSyncFilter filters() const { return syncFilter.value_or(MailSyncFilter()); }
    void setFilters(const MailSyncFilter& filter) { syncFilter = filter; }
    bool isVeltro() const { return provider.has_value(); }

    Json toJson() const;
    static MailAccount fromJson(const JsonObject& object);
    friend bool operator==(const MailAccount&, const MailAccount&) = default;
};

} // namespace brevant
