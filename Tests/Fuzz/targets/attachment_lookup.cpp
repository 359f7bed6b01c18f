// Which folder an original is fetched from, which attached file an attachment
// row means, and how the app would show it: over a downloaded original and a
// message id, mailbox names and recorded attachment names from the server.
// Input: mailbox, Sent mailbox, message id, recorded names (one per line) and
// the raw original, separated as fuzz::parts does.

#include "AttachmentFiles.h"
#include "MIMEParser.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzz::parts(fuzz::text(data, size), 5);
    MailAccount account;
    account.mailbox = std::string(input[0]);
    account.sentMailbox = std::string(input[1]);
    // Ids are read with this account's own id in front, as the sync writes them.
    std::string id = account.id.string() + "/" + std::string(input[2]);

    MailAccount chosen = attachments::accountForOriginal(account, id);
    fuzz::check(chosen.id == account.id, "the account keeps its id");
    fuzz::check(chosen.mailbox == account.mailbox || chosen.mailbox == *account.sentMailbox,
                "the folder is the mailbox or the Sent mailbox", chosen.mailbox);
    if (chosen.mailbox != account.mailbox)
        fuzz::check(text::startsWith(id, account.id.string() + "/" + chosen.mailbox + "/"),
                    "a Sent original's id names the Sent mailbox", id);

    std::vector<std::string> recorded = text::lines(input[3]);
    MailContent content = MIMEParser::content(input[4]);
    for (std::int64_t index = -1; index <= static_cast<std::int64_t>(recorded.size()) + 1; ++index) {
        auto found = attachments::findAttachment(content.files, index, recorded);
        if (!found) continue;
        bool named = index >= 0 && static_cast<std::size_t>(index) < recorded.size();
        if (named)
            fuzz::check(found->name == recorded[static_cast<std::size_t>(index)],
                        "found by its recorded name", found->name);
        else
            fuzz::check(found->index == index, "found by its index");
    }
    for (const auto& file : content.files) {
        auto kind = attachments::previewKind(file);
        if (kind == attachments::PreviewKind::image)
            fuzz::check(text::startsWith(text::asciiLowercased(text::trimmed(file.type)), "image/"),
                        "images are typed as images", file.type);
    }
    return 0;
}
