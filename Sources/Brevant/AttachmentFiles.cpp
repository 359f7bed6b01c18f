/*
 * Works through POSIX calls so that modes, links and short writes are handled at each step; a
 * failed write step becomes a std::system_error. Saved files and previews share writeAll but treat
 * an existing name differently: writeSaved replaces it by renaming, writePreview refuses it inside
 * a fresh folder. writePreview and isPreviewFolder must agree on the parent path, the prefix and
 * the UUID spelling, because removePreview deletes a folder on the strength of that check.
 * markOrigin needs a file that has already been written.
 */
#include "AttachmentFiles.h"

#include "Platform/Text.h"
#include "Platform/UUID.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace brevant::attachments {

namespace fs = std::filesystem;

namespace {

// Call this directly after the failing call, before anything else can change errno. The exception
// holds the code, so the cleanup in the callers' catch blocks cannot alter what is reported.
[[noreturn]] void throwErrno() {
    throw std::system_error(errno, std::generic_category());
}

bool allDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when `id` is "<account>/<mailbox>/<validity>/<uid>" for this mailbox.
bool isFromMailbox(const MailAccount& account, std::string_view id, std::string_view mailbox) {
    // The mailbox is compared whole, so its name may contain slashes. For "A/Work/2024/7/42",
    // mailbox "Work/2024" leaves "7/42" and matches; mailbox "Work" leaves "2024/7/42", whose part
    // after the first slash is not all digits, so it is refused.
    const std::string prefix = account.id.string() + "/" + std::string(mailbox) + "/";
    if (!text::startsWith(id, prefix)) return false;
    std::string_view rest = id.substr(prefix.size());
    auto slash = rest.find('/');
    return slash != std::string_view::npos && allDigits(rest.substr(0, slash)) &&
           allDigits(rest.substr(slash + 1));
}

// The process's file-creation mask, read without changing it (umask() would
// change it for every thread for a moment).
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!text::startsWith(line, "Umask:")) continue;
        try {
            // The kernel prints the mask in octal: "0022" read in base 8 is 022, which turns 0666
            // into 0644.
            return static_cast<mode_t>(std::stoul(text::trimmed(line.substr(6)), nullptr, 8)) & 0777;
        } catch (const std::exception&) {
            break;
        }
    }
    // Reached when the file can't be read, has no Umask line or holds an unreadable number.
    return 022;
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        // write() may take fewer bytes than offered, so the loop goes on with what is left.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

// `temporary` without a trailing separator, so that it compares with a parent path.
fs::path normalFolder(const fs::path& temporary) {
    fs::path folder = temporary.lexically_normal();
    // "/tmp/" has an empty file name and becomes "/tmp"; the root "/" stays as it is.
    if (!folder.has_filename() && folder.has_parent_path() && folder != folder.root_path())
        folder = folder.parent_path();
    return folder;
}

} // namespace

MailAccount accountForOriginal(const MailAccount& account, std::string_view messageID) {
    if (account.provider || isFromMailbox(account, messageID, account.mailbox)) return account;
    const auto& sent = account.sentMailbox;
    if (sent && !sent->empty() && *sent != account.mailbox && isFromMailbox(account, messageID, *sent)) {
        MailAccount copy = account;
        copy.mailbox = *sent;
        copy.syncFilter.reset();
        return copy;
    }
    return account;
}

std::optional<MailFile> findAttachment(std::vector<MailFile> files, std::int64_t index,
                                       const std::vector<std::string>& recorded) {
    // Stays empty when the index is negative or past the end of `recorded`; then the index alone
    // decides and there is no search by name.
    std::optional<std::string> expected;
    if (index >= 0 && static_cast<std::size_t>(index) < recorded.size())
        expected = recorded[static_cast<std::size_t>(index)];
    // With recorded {"a.pdf", "b.pdf"} and index 1, a file 1 now called "c.pdf" is passed over,
    // and the second loop finds "b.pdf" under whatever index it has now.
    for (auto& file : files)
        if (file.index == index && (!expected || file.name == *expected)) return std::move(file);
    if (expected)
        for (auto& file : files)
            if (file.name == *expected) return std::move(file);
    return std::nullopt;
}

PreviewKind previewKind(const MailFile& file) {
    // Parameters are cut off first: "Image/PNG; name=x" becomes "image/png".
    std::string type = text::asciiLowercased(text::trimmed(file.type.substr(0, file.type.find(';'))));
    if (std::find(MailImage::types.begin(), MailImage::types.end(), type) != MailImage::types.end())
        return PreviewKind::image;
    // The name counts too, so a PDF sent under a general type is still shown. This comes before
    // the text test, so "text/plain" with a ".pdf" name is a PDF.
    if (type == "application/pdf" || text::endsWith(text::lowercased(file.name), ".pdf"))
        return PreviewKind::pdf;
    if (text::startsWith(type, "text/") && type != "text/html") return PreviewKind::text;
    return PreviewKind::none;
}

void writeSaved(const fs::path& target, std::string_view data) {
    fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary file sits beside the target because rename() cannot cross file systems.
    // mkostemp replaces the X's in `pattern` itself, so afterwards it holds the real path for the
    // rename and the unlink.
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) throwErrno();
    try {
        // A saved file belongs to the user: what the umask allows of
        // read and write, never execute.
        if (::fchmod(fd, 0666 & ~currentUmask()) != 0) throwErrno();
        writeAll(fd, data);
        // The data is flushed before the rename; otherwise a crash could leave the target's name
        // on incomplete content.
        if (::fsync(fd) != 0) throwErrno();
        if (::close(fd) != 0) {
            // Linux releases the descriptor even when close() fails. Closing it again in the
            // handler could hit one that another thread has just opened.
            fd = -1;
            throwErrno();
        }
        fd = -1;
        if (::rename(pattern.c_str(), target.c_str()) != 0) throwErrno();
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(pattern.c_str());
        throw;
    }
}

fs::path writePreview(const fs::path& temporary, const MailFile& file) {
    fs::path folder = normalFolder(temporary) / (std::string(kPreviewFolderPrefix) + UUID::random().string());
    // Stays outside the try block: if the folder already exists, the cleanup must not remove it.
    if (::mkdir(folder.c_str(), 0700) != 0) throwErrno();
    fs::path copy = folder / file.safeName();
    try {
        // The umask may have taken bits away, never added any; owner-only stays.
        if (::chmod(folder.c_str(), 0700) != 0) throwErrno();
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throwErrno();
        try {
            writeAll(fd, file.data);
        } catch (...) {
            ::close(fd);
            throw;
        }
        if (::close(fd) != 0) throwErrno();
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        throw;
    }
    return copy;
}

bool isPreviewFolder(const fs::path& temporary, const fs::path& folder) {
    if (folder.parent_path() != normalFolder(temporary)) return false;
    std::string name = folder.filename().string();
    if (!text::startsWith(name, kPreviewFolderPrefix)) return false;
    std::string_view id = std::string_view(name).substr(kPreviewFolderPrefix.size());
    auto parsed = UUID::parse(id);
    // Writing the parsed UUID back and comparing refuses other spellings of the same id, such as
    // lower case.
    if (!parsed || parsed->string() != id) return false;
    std::error_code error;
    return fs::symlink_status(folder, error).type() == fs::file_type::directory;
}

bool removePreview(const fs::path& temporary, const fs::path& copy) {
    fs::path folder = copy.parent_path();
    if (!isPreviewFolder(temporary, folder)) return false;
    std::error_code ignored;
    // On failure remove_all returns the largest uintmax_t, which is also above 0, so the error
    // code has to be checked as well.
    return fs::remove_all(folder, ignored) > 0 && !ignored;
}

std::string originURL(const MailAccount& account, std::string_view hostedBase) {
    if (account.provider) return std::string(hostedBase);
    std::string host = account.imapHost;
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 993
    // gives "[::1]:993".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string scheme = account.imapSecurity == MailSecurity::tls ? "imaps" : "imap";
    return scheme + "://" + host + ":" + std::to_string(account.imapPort) + "/";
}

bool markOrigin(const fs::path& file, std::string_view origin) {
    return ::lsetxattr(file.c_str(), kOriginAttribute, origin.data(), origin.size(), 0) == 0;
}

} // namespace brevant::attachments
