// Dispatch between IMAP and the hosted service, and the worker thread that runs each IMAP call.

#include "MailTransport.h"

#include "IMAPConnection.h"
#include "MailTransport/SMTP.h"
#include "MailTransport/Worker.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <utility>

namespace brevant {

// Keeps only the runner's address, so the runner must outlive this value and its copies.
MailTransport::MailTransport(ProcessRunner& runner, std::optional<std::string> certificate)
    : runner(&runner), certificate(std::move(certificate)) {}

namespace {

// One connection for one call. Only `test` and `sync` report their progress.
struct Call {
    // Lives on the caller's stack for the length of one call. The work given to run uses it by
    // reference, which holds because the caller waits for the worker.
    IMAPConnection connection;

    // The hook runs in the constructor, after the connection is built and before run can hand it
    // to a worker, so changed settings apply from the first command.
    Call(const MailTransport& transport, const MailAccount& account, const MailTransport::Progress& progress)
        : connection(account.imapHost, transport.certificate, progress) {
        if (transport.prepareConnection) transport.prepareConnection(connection);
    }

    // A stop request of the caller sets the connection's cancelled flag and shuts its socket down
    // under its lock, which wakes a blocked read or write at once.
    std::function<void()> canceller() {
        // Captures this, so the Call must stay at its address until run has returned.
        return [this] { connection.cancel(); };
    }

    // Returns whatever the work returns. The operation selects the stop rule, and the canceller
    // lets a stop request reach a connection that is blocked on the worker thread.
    template <class Work> auto run(MailOperation operation, std::stop_token stop, Work&& work) {
        return runOnWorker(stopRule(operation), std::move(stop), canceller(), std::forward<Work>(work));
    }
};

// Runs `steps` on a signed-in connection and closes it whether they succeed or not.
template <class Steps> auto facadeClosing(IMAPConnection& connection, Steps&& steps) {
    // The result is stored before closing, so steps must return a value, not void. On failure the
    // connection is closed first and the same exception then goes on to the caller.
    try {
        auto result = steps();
        connection.close();
        return result;
    } catch (...) {
        connection.close();
        throw;
    }
}

} // namespace

// ---- Test, sync, watch ----

void MailTransport::test(const MailAccount& account, const std::string& password, const Progress& progress,
                         std::stop_token stop) const {
    // A set provider marks a hosted account, here and in the methods below; that branch returns
    // before any IMAP connection is built.
    if (account.provider) {
        if (progress) progress(MailProgress::signingIn());
        veltro.test(account, password, stop);
        return;
    }
    Call call(*this, account, progress);
    call.run(MailOperation::test, stop, [&] {
        // Returns true only because facadeClosing needs a value to hold; the outer lambda drops
        // it.
        facadeClosing(call.connection, [&] {
            call.connection.authenticate(account, password);
            if (progress) progress(MailProgress::openingFolder());
            // EXAMINE opens a mailbox read-only where SELECT would allow changes, so a test leaves
            // message flags alone. A missing or misspelled mailbox shows up here, after the
            // sign-in has worked.
            call.connection.command("EXAMINE " + IMAPConnection::quoted(account.mailbox), false);
            return true;
        });
    });
}

MailSyncResult MailTransport::sync(const MailAccount& account, const std::string& password,
                                   const std::set<std::string>& knownIDs, const Progress& progress,
                                   std::stop_token stop) const {
    // Wraps the plain set so that both overloads share one path.
    return sync(account, password, KnownMessageIDs::from(knownIDs), progress, stop);
}

MailSyncResult MailTransport::sync(const MailAccount& account, const std::string& password,
                                   const KnownMessageIDs& known, const Progress& progress,
                                   std::stop_token stop) const {
    // The hosted client is given the full set of known ids, while the IMAP branch passes on the
    // KnownMessageIDs object and can ask it for less.
    if (account.provider) return veltro.sync(account, password, known.all(), progress, stop);
    Call call(*this, account, progress);
    // The connection gets the credentials along with the work, so there is no separate
    // authenticate step here as there is in test.
    return call.run(MailOperation::sync, stop,
                    [&] { return call.connection.sync(account, password, known); });
}

FolderSyncs MailTransport::syncWithSent(const MailAccount& account, const std::string& password,
                                        const KnownMessageIDs& known, std::optional<std::string> sentMailbox,
                                        const Progress& progress, std::stop_token stop) const {
    // The two empty members are the Sent mailbox's name and its result.
    if (account.provider) return {veltro.sync(account, password, known.all(), progress, stop), {}, {}};
    Call call(*this, account, progress);
    return call.run(MailOperation::sync, stop,
                    [&] { return call.connection.syncWithSent(account, password, known, sentMailbox); });
}

void MailTransport::watch(const MailAccount& account, const std::string& password,
                          const std::function<void()>& changed, std::stop_token stop) const {
    if (account.provider) {
        veltro.watch(account, password, changed, stop);
        return;
    }
    // The empty progress callback is why steps are not reported from here; markSeen, move,
    // fetchOriginal and sentMailbox do the same.
    Call call(*this, account, {});
    call.run(MailOperation::watch, stop, [&] { call.connection.watch(account, password, changed); });
}

// ---- Changing mail ----

std::vector<std::int64_t> MailTransport::selectUIDs(const MailAccount& account,
                                                    const std::vector<std::string>& messageIDs) {
    std::vector<std::int64_t> uids;
    if (!account.uidValidity) return uids;
    // The closing slash makes the validity match in full: with validity 12, an id that continues
    // with 123/ is not selected.
    const std::string prefix = account.id.string() + "/" + account.mailbox + "/" + *account.uidValidity + "/";
    for (const auto& id : messageIDs) {
        if (!text::startsWith(id, prefix)) continue;
        const std::string_view rest = std::string_view(id).substr(prefix.size());
        // Decimal digits only, and only what IMAP can name as a UID (1 to 2^32 - 1).
        if (rest.empty() || rest.size() > 10) continue;
        // At most ten characters get this far, so the sum stays below 10^10 and cannot overflow 64
        // bits.
        std::int64_t value = 0;
        bool digits = true;
        for (char c : rest) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            // For "415" the value goes 4, 41, 415.
            value = value * 10 + (c - '0');
        }
        // The range check is still needed after the length check: 4294967296 also has ten digits
        // but is one too large, and "0" is not a UID.
        if (digits && value >= 1 && value <= 4'294'967'295LL) uids.push_back(value);
    }
    return uids;
}

bool MailTransport::markSeen(const MailAccount& account, const std::string& password,
                             const std::vector<std::string>& messageIDs, std::stop_token stop) const {
    if (account.provider) return veltro.markRead(account, password, messageIDs, stop);
    if (!account.uidValidity) return false;
    // Ids that do not match are dropped silently, and an empty selection still goes on to the
    // connection. The validity is sent along because these UIDs mean nothing under another one.
    const auto uids = selectUIDs(account, messageIDs);
    Call call(*this, account, {});
    return call.run(MailOperation::markSeen, stop,
                    [&] { return call.connection.markSeen(account, password, *account.uidValidity, uids); });
}

std::string MailTransport::moveToJunk(const MailAccount& account, const std::string& password,
                                      const std::vector<std::string>& messageIDs,
                                      std::stop_token stop) const {
    return move(account, password, messageIDs, false, std::move(stop));
}

std::string MailTransport::moveToTrash(const MailAccount& account, const std::string& password,
                                       const std::vector<std::string>& messageIDs,
                                       std::stop_token stop) const {
    return move(account, password, messageIDs, true, std::move(stop));
}

std::string MailTransport::move(const MailAccount& account, const std::string& password,
                                const std::vector<std::string>& messageIDs, bool toTrash,
                                std::stop_token stop) const {
    // The hosted service gets the local ids unfiltered; selectUIDs applies only to IMAP.
    if (account.provider) {
        if (toTrash) {
            veltro.trash(account, password, messageIDs, stop);
            return "Trash in Veltro";
        }
        veltro.markSpam(account, password, messageIDs, true, stop);
        return "Spam in Veltro";
    }
    // Unlike markSeen, which can answer false, this has to throw because there is no destination
    // name to return.
    if (!account.uidValidity) throw BrevantError("Sync this account first.");
    const auto uids = selectUIDs(account, messageIDs);
    Call call(*this, account, {});
    return call.run(MailOperation::move, stop, [&] {
        return call.connection.move(account, password, *account.uidValidity, uids, toTrash);
    });
}

// ---- Originals, the Sent mailbox, sending ----

std::string MailTransport::originalValidity(const MailAccount& account, std::string_view messageID) {
    // Stops before the validity, unlike the prefix in selectUIDs, because the validity is what is
    // being read. After account and mailbox, "77/415" gives "77".
    const std::string prefix = account.id.string() + "/" + account.mailbox + "/";
    if (!text::startsWith(messageID, prefix)) return {};
    const std::string_view rest = messageID.substr(prefix.size());
    // Without a further slash, find gives npos and the whole rest is returned.
    return std::string(rest.substr(0, rest.find('/')));
}

std::string MailTransport::fetchOriginal(const MailAccount& account, const std::string& password,
                                         const MailMessage& message, std::stop_token stop) const {
    if (account.provider) return veltro.fetchOriginal(account, password, message, stop);
    // Taken from the message's own id and not from account.uidValidity, so a message stored under
    // an earlier validity is requested with that one and its UID is not applied to a rebuilt
    // mailbox.
    const std::string validity = originalValidity(account, message.id);
    if (validity.empty()) throw BrevantError("This email is from a folder Brevant no longer syncs.");
    Call call(*this, account, {});
    auto raw = call.run(MailOperation::fetchOriginal, stop,
                        [&] { return call.connection.fetch(account, password, validity, message.uid); });
    if (!raw) throw BrevantError("The email is no longer on the server, or the folder was rebuilt.");
    // Moves the text out of the optional, which saves copying a possibly large original.
    return std::move(*raw);
}

std::optional<std::string> MailTransport::sentMailbox(const MailAccount& account, const std::string& password,
                                                      std::stop_token stop) const {
    if (account.provider) return std::nullopt;
    Call call(*this, account, {});
    // Only the response text leaves the worker; the connection is already closed when it is read
    // below.
    const std::string list = call.run(MailOperation::sentMailbox, stop, [&] {
        return facadeClosing(call.connection, [&] {
            call.connection.authenticate(account, password);
            // An empty reference with the pattern * asks for every mailbox name, at all levels.
            return call.connection.command(R"(LIST "" "*")", false).text;
        });
    });
    // The qualified name selects the inherited reader that takes the LIST response, not this
    // method again.
    return MailTransportReaders::sentMailbox(list);
}

void MailTransport::send(const MailAccount& account, const std::string& password, std::string_view recipient,
                         std::string_view subject, std::string_view body, std::stop_token stop) const {
    if (account.provider) {
        account.validate();
        veltro.send(account, password, recipient, subject, body, stop);
        return;
    }
    // Passes on the same certificate that IMAP connections get, so both directions trust the same
    // authority.
    SMTP::Delivery delivery;
    delivery.runner = runner;
    delivery.certificate = certificate;
    SMTP::send(delivery, account, password, recipient, subject, body, std::move(stop));
}

} // namespace brevant
