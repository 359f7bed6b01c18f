// Saving attached files and the private copies behind the in-app preview.
// Attachments are shown in the app or saved; they are never handed to another
// program to open.

#include "AppModel.h"
#include "AppModelInternal.h"
#include "AttachmentFiles.h"

#include <algorithm>

namespace brevant {

namespace {

std::filesystem::path temporaryFolder(const std::optional<std::filesystem::path>& injected) {
    return injected ? *injected : std::filesystem::temp_directory_path();
}

} // namespace

void AppModel::save(const MailFile& file, const MailMessage& from) {
    if (!environment_.savePanel) {
        setError("The attachment couldn’t be saved: there is no way to choose a folder here.");
        return;
    }
    auto chosen = environment_.savePanel(file.safeName());
    if (!chosen || chosen->empty()) return;
    try {
        attachments::writeSaved(*chosen, file.data);
    } catch (const std::exception& failure) {
        setError("The attachment couldn’t be saved: " + describe(failure));
        return;
    }
    quarantine(*chosen, from);
    setNotice("Saved " + chosen->filename().string() + ".");
}

std::filesystem::path AppModel::previewURL(const MailFile& file, const MailMessage& from) {
    auto copy = attachments::writePreview(temporaryFolder(environment_.temporaryFolder), file);
    quarantine(copy, from);
    return copy;
}

void AppModel::endPreview(const std::filesystem::path& url) {
    try {
        attachments::removePreview(temporaryFolder(environment_.temporaryFolder), url);
    } catch (const std::exception&) {
        // No temporary folder: there is no preview to end.
    }
}

attachments::PreviewKind AppModel::previewKind(const MailFile& file) {
    return attachments::previewKind(file);
}

void AppModel::quarantine(const std::filesystem::path& url, const MailMessage& from) {
    auto account = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                                [&](const MailAccount& candidate) { return candidate.id == from.accountID; });
    if (isDemo_ || account == state_.accounts.end()) return;
    attachments::markOrigin(url, attachments::originURL(*account, environment_.transport->veltro.base));
}

} // namespace brevant
