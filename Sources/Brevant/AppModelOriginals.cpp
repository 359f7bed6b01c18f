// Originals of messages, downloaded again from the mail server whenever the
// full message is needed, and the attached files found in them.

#include "AppModel.h"
#include "AppModelInternal.h"
#include "AttachmentFiles.h"

#include "MIMEParser.h"

#include <algorithm>

namespace brevant {

QCoro::Task<std::optional<MailContent>> AppModel::original(MailMessage message, TaskHandle task) {
    if (isDemo_) co_return std::nullopt;
    auto found = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                              [&](const MailAccount& account) { return account.id == message.accountID; });
    if (found == state_.accounts.end()) co_return std::nullopt;
    // A message of the Sent folder is fetched from the Sent folder.
    MailAccount account = attachments::accountForOriginal(*found, message.id);

    // Reading the keyring, downloading and parsing all leave the main thread.
    auto fetch = [transport = environment_.transport, secrets = environment_.secrets, account,
                  message = std::move(message)](std::stop_token stop) {
        std::string secret = MailKeychain::read(account.id, "imap", *secrets);
        std::string raw = transport->fetchOriginal(account, secret, message, stop);
        return MIMEParser::content(raw);
    };
    MailContent content = co_await onWorker(std::move(task), fetch);
    co_return content;
}

QCoro::Task<MailFile> AppModel::attachment(std::int64_t index, MailMessage message, TaskHandle task) {
    auto recorded = message.attachments;
    auto content = co_await original(std::move(message), std::move(task));
    if (!content) throw BrevantError("Sample mail has no attachment files.");
    auto file = attachments::findAttachment(std::move(content->files), index, recorded);
    if (!file) throw BrevantError("That attachment isn’t in the original on your mail server anymore.");
    co_return std::move(*file);
}

} // namespace brevant
