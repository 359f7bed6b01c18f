#pragma once

// The file work behind originals and attachments: which folder of an account a
// message's original is fetched from, which attached file a row means, writing
// saved files and private preview copies, removing previews, and marking a
// written file with where it came from. Plain functions without Qt, so that
// they are tested on the real file system directly.

#include "Models/MailAccount.h"
#include "Models/MailMessage.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::attachments {

// How the app can show an attached file itself. Files of any other kind can
// only be saved: nothing is ever handed to another program to open.
enum class PreviewKind : int { none, image, pdf, text };

// The extended attribute that tells where a written file was downloaded from.
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";
// Every preview copy lives in a folder of this name plus an upper-case UUID.
inline constexpr std::string_view kPreviewFolderPrefix = "brevant-preview-";

// The account as the original of `messageID` is fetched with: a copy naming
// the Sent mailbox when the message was imported from it, else the account
// itself (the transport then says when the folder is no longer synced).
MailAccount accountForOriginal(const MailAccount& account, std::string_view messageID);

// The attached file a row means: the file with that index whose name is the
// recorded one (when the index is within `recorded`), else the first file of
// that name; none when neither is there.
std::optional<MailFile> findAttachment(std::vector<MailFile> files, std::int64_t index,
                                       const std::vector<std::string>& recorded);

// How the app previews the file; `none` for anything but images, PDF and text.
PreviewKind previewKind(const MailFile& file);

// Writes `data` to `target` atomically: a temporary file in the same folder,
// then renamed into place. The file is readable and writable as the user's
// umask allows, and never executable. Throws std::system_error.
void writeSaved(const std::filesystem::path& target, std::string_view data);

// Writes a private copy of the file into a new owner-only folder
// "brevant-preview-<UUID>" directly inside `temporary` and returns the copy's
// path. A failed write removes the folder again. Throws std::system_error.
std::filesystem::path writePreview(const std::filesystem::path& temporary, const MailFile& file);

// True when `folder` is a preview folder made by writePreview: directly
// inside `temporary`, named "brevant-preview-" and an upper-case UUID, and a
// real folder (not a link).
bool isPreviewFolder(const std::filesystem::path& temporary, const std::filesystem::path& folder);

// Removes the preview folder holding `copy`, and only such a folder; any
// failure is ignored. True when a folder was removed.
bool removePreview(const std::filesystem::path& temporary, const std::filesystem::path& copy);

// Where the original of an account's message comes from: the IMAP server
// ("imaps://host:port/", "imap://" for STARTTLS) or, for a hosted account,
// the service's address `hostedBase`.
std::string originURL(const MailAccount& account, std::string_view hostedBase);

// Records `origin` in the file's origin attribute. False when the file system
// does not take it (or the file is gone); the file stays as written.
bool markOrigin(const std::filesystem::path& file, std::string_view origin);

} // namespace brevant::attachments
