#pragma once

// The result every sync returns, and the readers of IMAP LIST and UID SEARCH
// responses shared by the IMAP operations and the mail facade.

#include "Models/MailAccount.h"
#include "Models/MailMessage.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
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
    // The local ids of every message on the server that matches the sync
    // criteria; when `sinceCheckpoint`, only of those that came since.
    std::set<std::string> matchingIDs;
    // The folder was found where the account's checkpoint left it, but for
    // new messages: the messages that matched then still match, and
    // `matchingIDs` and `serverCount` count only the new ones that do.
    bool sinceCheckpoint = false;
    // Where this sync leaves the folder, for the next one; none when the
    // server keeps no modification sequences or a message was not fetched.
    std::optional<FolderCheckpoint> checkpoint;

    friend bool operator==(const MailSyncResult&, const MailSyncResult&) = default;
};

// The results of syncing an account's mailbox and then its Sent mailbox.
struct FolderSyncs {
    MailSyncResult mailbox;
    // The Sent mailbox's name; none when the folder list could not be read or names none.
    std::optional<std::string> sentMailbox;
    // None when the Sent mailbox is unknown, is the synced mailbox, or failed.
    std::optional<MailSyncResult> sent;
};

// What a sync asks of the messages already stored. An IMAP sync asks only
// which of the messages it may fetch are stored, so that it costs what the
// server holds of them and not the whole store; the hosted service maps its
// own ids through every stored id of the account. Both may be called on the
// worker thread that syncs.
struct KnownMessageIDs {
    using Among = std::function<std::set<std::string>(const std::vector<std::string>& ids)>;
    using All = std::function<std::set<std::string>()>;
    KnownMessageIDs(Among among, All all) : among(std::move(among)), all(std::move(all)) {}

    // Which of these ids are stored.
    Among among;
    // Every stored id of the account.
    All all;

    // Both answered from one set, which must outlive the value.
    static KnownMessageIDs from(const std::set<std::string>& ids);
};

// The response readers. Pure, thread-safe, never throwing. The mail facade
// `MailTransport` derives from this, so they are called as
// `MailTransport::searchUIDs` and so on.
struct MailTransportReaders {
    // One usual name per entry, in order of preference.
    using Names = std::vector<std::string_view>;

    // The mailbox of a LIST response that carries the special-use attribute
    // `flag` (lower case, such as "\sent"), else the first of `names` (in table
    // order) that a listed mailbox matches ignoring case; none otherwise.
    static std::optional<std::string> specialMailbox(std::string_view list, std::string_view flag,
                                                     const Names& names);
    static std::optional<std::string> sentMailbox(std::string_view list);
    static std::optional<std::string> trashMailbox(std::string_view list);
    static std::optional<std::string> junkMailbox(std::string_view list);

    // The UIDs of the untagged SEARCH lines of a UID SEARCH response, ascending
    // (duplicates kept). Only numbers from 1 to 4294967295 count; any other
    // piece is skipped.
    static std::vector<std::int64_t> searchUIDs(std::string_view response);

    static const Names& sentNames();
    static const Names& trashNames();
    static const Names& junkNames();
};

} // namespace brevant
