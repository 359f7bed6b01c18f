#pragma once

// The one entry through which the rest of the app works on a mail account: test, sync, watch,
// mark read, move to Junk or Trash, fetch an original, find the Sent mailbox, send. Plain
// IMAP/SMTP accounts go to a new IMAPConnection per call (and to curl for sending); accounts of
// the hosted service go to VeltroMail.
//
// A MailTransport is a small value made for each use, safe to copy and to use from any thread; it
// keeps nothing between calls and never touches the keychain: `password` is the secret the caller
// read (the mail or app password for IMAP/SMTP accounts, the access token for hosted ones).
//
// Every call blocks the calling thread and honours its std::stop_token, throwing Cancelled. The
// blocking IMAP work runs on a worker thread of its own while the caller waits; a stop request
// cancels the connection, which shuts its socket down at once. Callbacks (`progress`, `changed`)
// run on the thread that does the work.

#include "MailPassword.h"
#include "MailTransport/SyncResult.h"
#include "Models/MailAccount.h"
#include "Models/MailMessage.h"
#include "VeltroMail.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

class IMAPConnection;
class ProcessRunner;

struct MailTransport : MailTransportReaders {
    using Progress = std::function<void(const MailProgress&)>;

    // Runs curl when sending; the app passes ProcessRunner::shared().
    ProcessRunner* runner = nullptr;
    // Path of a PEM certificate trusted by every IMAP connection and by curl instead of the
    // system's authorities (tests); the app leaves it absent.
    std::optional<std::string> certificate;
    // The hosted service's client: VeltroMail::origin() with the default session in the app; tests
    // point it at their stand-in service.
    VeltroMail veltro{VeltroMail::origin(), {}};
    // Adjusts each IMAP connection before its first use (tests shorten its time limits); empty in
    // the app.
    std::function<void(IMAPConnection&)> prepareConnection;

    explicit MailTransport(ProcessRunner& runner, std::optional<std::string> certificate = std::nullopt);

    // Signs in and opens the account's mailbox read-only (IMAP; the SMTP settings are not
    // contacted), or checks that the hosted address is still offered. Throws when it cannot.
    void test(const MailAccount& account, const std::string& password, const Progress& progress,
              std::stop_token stop = {}) const;

    // Syncs the account's `mailbox` (a caller syncing another folder passes a copy of the account
    // naming it): the messages whose ids are not in `knownIDs`, and what the server holds.
    MailSyncResult sync(const MailAccount& account, const std::string& password,
                        const std::set<std::string>& knownIDs, const Progress& progress,
                        std::stop_token stop = {}) const;
    // The same, asking only what it needs to know of the stored messages.
    MailSyncResult sync(const MailAccount& account, const std::string& password, const KnownMessageIDs& known,
                        const Progress& progress, std::stop_token stop = {}) const;
    // The account's mailbox and its Sent mailbox (`sentMailbox`, else the one
    // the server names) over one IMAP connection; the Sent mailbox's name and
    // result are absent where it is unknown, is the synced mailbox or failed.
    // A hosted account has one mailbox and no Sent mailbox.
    FolderSyncs syncWithSent(const MailAccount& account, const std::string& password,
                             const KnownMessageIDs& known, std::optional<std::string> sentMailbox,
                             const Progress& progress, std::stop_token stop = {}) const;

    // Holds the live session and calls `changed` once it is ready and then on each new-mail signal.
    // Returns when the session ends without error; throws otherwise (Cancelled for a stop).
    void watch(const MailAccount& account, const std::string& password, const std::function<void()>& changed,
               std::stop_token stop = {}) const;

    // Marks the messages with these local ids read; true when the server marked them. An IMAP
    // account that never synced gives false without connecting.
    bool markSeen(const MailAccount& account, const std::string& password,
                  const std::vector<std::string>& messageIDs, std::stop_token stop = {}) const;

    // Move the messages with these local ids to Junk or Trash; the name of the place they went to,
    // for display. An IMAP account that never synced throws "Sync this account first.".
    std::string moveToJunk(const MailAccount& account, const std::string& password,
                           const std::vector<std::string>& messageIDs, std::stop_token stop = {}) const;
    std::string moveToTrash(const MailAccount& account, const std::string& password,
                            const std::vector<std::string>& messageIDs, std::stop_token stop = {}) const;

    // The raw original of one message of the account.
    std::string fetchOriginal(const MailAccount& account, const std::string& password,
                              const MailMessage& message, std::stop_token stop = {}) const;

    // The server's name of the Sent mailbox, or none (always none for hosted accounts, without a
    // request).
    std::optional<std::string> sentMailbox(const MailAccount& account, const std::string& password,
                                           std::stop_token stop = {}) const;
    // The reader of a LIST response is still reachable by its name.
    using MailTransportReaders::sentMailbox;

    // Hands one message to the account's outgoing server (curl over SMTP) or to the hosted
    // service; returns once it was accepted. The account is checked first.
    void send(const MailAccount& account, const std::string& password, std::string_view recipient,
              std::string_view subject, std::string_view body, std::stop_token stop = {}) const;

    // The UIDs named by those of `messageIDs` that belong to the account's current mailbox and UID
    // validity (exact prefix match), in the given order, duplicates kept. Ids of other accounts,
    // mailboxes or validities, and ids whose rest is not a UID, are left out.
    static std::vector<std::int64_t> selectUIDs(const MailAccount& account,
                                                const std::vector<std::string>& messageIDs);

    // The UID validity carried by a local id of the account's current mailbox; empty when the id
    // belongs to another account or mailbox.
    static std::string originalValidity(const MailAccount& account, std::string_view messageID);

private:
    std::string move(const MailAccount& account, const std::string& password,
                     const std::vector<std::string>& messageIDs, bool toTrash, std::stop_token stop) const;
};

} // namespace brevant
