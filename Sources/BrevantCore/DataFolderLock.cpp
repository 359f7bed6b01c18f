/*
 * Makes sure the data folder exists, then takes an flock on a file inside it and hands the open
 * descriptor to a DataFolderLock, whose lifetime is the lock's. acquire has three outcomes: an
 * object when locked, null when the lock is already held, and an exception for other failures. The
 * failure paths after the open close the descriptor first.
 */
#include "DataFolderLock.h"

#include "Platform/Error.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace brevant {

namespace {

std::string reason(int error) {
    return std::generic_category().message(error);
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw BrevantError(what + " " + path.string() + ": " + reason(error) + ".");
}

// Creates the folder and any missing parents with 0700; existing folders
// keep their permissions (the user chose the data folder).
void makeFolder(const std::filesystem::path& root) {
    std::filesystem::path partial;
    // For "/home/u" the root "/" is skipped, then "/home" and "/home/u" are made in turn. EEXIST
    // also comes back when a plain file has the name, so the check after the loop is needed.
    for (const auto& part : root) {
        partial /= part;
        if (partial == partial.root_path()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            fail("The data folder could not be created at", partial, errno);
    }
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) fail("The data folder could not be read at", root, errno);
    if (!S_ISDIR(info.st_mode)) fail("The data folder could not be created at", root, ENOTDIR);
}

// Called only once the lock is held, so it cannot overwrite a running holder's number. Emptying
// the file first keeps digits of a longer old number from staying behind.
void writePid(int fd) {
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0) return;
    // Only a hint for a person looking at the folder; a failure changes nothing.
    [[maybe_unused]] auto written = ::pwrite(fd, text.data(), text.size(), 0);
}

} // namespace

std::filesystem::path DataFolderLock::normalized(const std::filesystem::path& folder) {
    auto root = std::filesystem::absolute(folder).lexically_normal();
    // A path ending in a separator has an empty last part, so "/data/x/" becomes "/data/x"; "/"
    // stays as it is.
    if (!root.has_filename() && root.has_parent_path()) root = root.parent_path();
    return root;
}

std::unique_ptr<DataFolderLock> DataFolderLock::acquire(const std::filesystem::path& folder) {
    auto root = normalized(folder);
    makeFolder(root);

    auto path = root / fileName;
    // There is no O_TRUNC, since the file may belong to a current holder whose process number must
    // stay. O_NOFOLLOW makes the open fail when the name is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) fail("The lock file of the data folder could not be opened at", path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first because close may change errno.
        int error = errno;
        ::close(fd);
        fail("The lock file of the data folder could not be read at", path, error);
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        throw BrevantError("The lock file of the data folder at " + path.string() +
                           " is not a file of yours. Remove it and open Brevant again.");
    }
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        fail("The data folder could not be locked at", path, error);
    }
    writePid(fd);
    return std::unique_ptr<DataFolderLock>(new DataFolderLock(std::move(root), fd));
}

std::string DataFolderLock::heldElsewhere(const std::filesystem::path& root) {
    return "Another Brevant is already running with the data folder " + root.string() +
           ". Only one Brevant at a time can use a data folder.";
}

// The lock file stays on disk: if it were deleted, a process that had the old file open and one
// that made a new file could both hold a lock.
DataFolderLock::~DataFolderLock() {
    // Closing the only descriptor of the lock releases it.
    if (fd_ >= 0) ::close(fd_);
}

} // namespace brevant
