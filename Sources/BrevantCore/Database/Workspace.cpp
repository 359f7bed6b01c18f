// The workspace file and the backups made before a risky change.

#include "Database.h"

#include "Database/Statement.h"
#include "Platform/Json.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace brevant {

namespace {

// True when something exists at the path (a dangling link counts).
bool pathExists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    throwFileError("Could not read the file", path, errno);
}

// A new, empty file beside `target` that only the owner can read (0600).
// Removed when it goes out of scope unless released.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throwFileError("Could not create a temporary file", target.parent_path(), errno);
        path_ = pattern;
    }
    ~TemporaryFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throwFileError("Could not write the file", path_, errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    void setMode(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) throwFileError("Could not set the file's permissions", path_, errno);
    }

    // Flushes the content to the disk and closes the file.
    void finish() {
        if (fd_ < 0) {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ < 0) throwFileError("Could not open the file", path_, errno);
        }
        if (::fsync(fd_) != 0) throwFileError("Could not write the file", path_, errno);
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throwFileError("Could not write the file", path_, errno);
    }

    // Closes the descriptor, keeping the (empty) file for another writer.
    void closeDescriptor() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // Moves the file to `target`. With `replace` false an existing target is
    // kept and the temporary file discarded.
    void moveTo(const std::filesystem::path& target, bool replace) {
        if (replace) {
            if (::rename(path_.c_str(), target.c_str()) != 0)
                throwFileError("Could not save the file", target, errno);
        } else if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno != EEXIST) throwFileError("Could not save the file", target, errno);
            return; // the destructor removes the temporary file
        }
        path_.clear();
        syncFolder(target.parent_path());
    }

private:
    static void syncFolder(const std::filesystem::path& folder) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) throwFileError("Could not open the folder", folder, errno);
        int rc = ::fsync(fd);
        int error = errno;
        ::close(fd);
        if (rc != 0) throwFileError("Could not write the folder", folder, error);
    }

    int fd_ = -1;
    std::filesystem::path path_;
};

std::string readWholeFile(const std::filesystem::path& path, int fd) {
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throwFileError("Could not read the file", path, error);
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

} // namespace

WorkspaceState MailDatabase::loadState() {
    auto path = directory / "workspace.json";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return WorkspaceState();
        throwFileError("Could not read the file", path, errno);
    }
    return decodeJSON<WorkspaceState>(readWholeFile(path, fd));
}

void MailDatabase::saveState(const WorkspaceState& state) {
    std::string bytes = encodeJSON(state);
    auto path = directory / "workspace.json";
    TemporaryFile file(path);
    file.write(bytes);
    file.setMode(0600);
    file.finish();
    file.moveTo(path, true);
}

void MailDatabase::backup(std::string_view label) {
    if (label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos)
        throw BrevantError("A backup label must be a plain word.");

    auto knowledge = directory / ("knowledge-before-" + std::string(label) + ".sqlite");
    if (!pathExists(knowledge)) {
        // VACUUM INTO writes into the new empty 0600 file, which then takes
        // its place whole.
        TemporaryFile copy(knowledge);
        copy.closeDescriptor();
        {
            auto vacuum = statement("VACUUM INTO ?1");
            vacuum.bind(1, copy.path().string());
            vacuum.run();
        }
        if (::chmod(copy.path().c_str(), 0600) != 0)
            throwFileError("Could not set the file's permissions", copy.path(), errno);
        copy.finish();
        copy.moveTo(knowledge, false);
    }

    auto workspace = directory / "workspace.json";
    auto saved = directory / ("workspace-before-" + std::string(label) + ".json");
    if (!pathExists(saved)) {
        int fd = ::open(workspace.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return;
            throwFileError("Could not read the file", workspace, errno);
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            int error = errno;
            ::close(fd);
            throwFileError("Could not read the file", workspace, error);
        }
        std::string bytes = readWholeFile(workspace, fd);
        TemporaryFile copy(saved);
        copy.write(bytes);
        copy.setMode(info.st_mode & 07777);
        copy.finish();
        copy.moveTo(saved, false);
    }
}

} // namespace brevant
