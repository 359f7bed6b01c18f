// The workspace file and the backups made before a risky change.

#include "Database.h"

#include "Database/Statement.h"
#include "Platform/Json.h"
#include "Platform/JsonLimit.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace brevant {

namespace {

// True when something exists at the path (a dangling link counts).
bool pathExists(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    throwFileError("Could not read the file", path, errno);
}

// The name of a temporary file for `target`: "." + its name + the marker +
// six random letters or digits. SQLite writes a backup copy's rollback
// journal beside it, under that name + "-journal".
constexpr std::string_view kTemporaryMarker = ".brevant-tmp.";
constexpr std::size_t kTemporarySuffix = 6;
constexpr std::string_view kJournalSuffix = "-journal";

// A new, empty file beside `target` that only the owner can read (0600).
// Removed when it goes out of scope unless released. It is locked (flock) for
// as long as this object has it, so the clean-up at open never takes the file
// of a save or backup that another process is still writing.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::filesystem::path& target) {
        std::string name = ".";
        name += target.filename().string();
        name += kTemporaryMarker;
        name.append(kTemporarySuffix, 'X');
        std::string pattern = (target.parent_path() / name).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throwFileError("Could not create a temporary file", target.parent_path(), errno);
        path_ = pattern;
        ::flock(fd_, LOCK_EX);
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

    // Flushes the content (also what another writer put there through its
    // own descriptor) to the disk.
    void finish() {
        if (::fsync(fd_) != 0) throwFileError("Could not write the file", path_, errno);
    }

    // Moves the file to `target`. With `replace` false an existing target is
    // kept and the temporary file discarded.
    // The descriptor stays open (and locked) until the file has its name.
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

// Reads the rest of the file and closes it. `expected` (the size the file
// had) is reserved up front, so a file that keeps its size is read into
// memory of its size and nothing more.
std::string readWholeFile(const std::filesystem::path& path, int fd, std::size_t expected = 0) {
    std::string bytes;
    try {
        bytes.reserve(expected);
    } catch (...) {
        ::close(fd);
        throw;
    }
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
        try {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    ::close(fd);
    return bytes;
}

// The files this program leaves only when it is killed while writing: a
// temporary file of a save or backup (see TemporaryFile), or the journal of
// a backup copy. Exactly these names; anything else in the folder is the user's.
struct Leftover {
    bool journal = false;
};
std::optional<Leftover> leftoverName(std::string_view name) {
    Leftover found;
    if (name.ends_with(kJournalSuffix)) {
        found.journal = true;
        name.remove_suffix(kJournalSuffix.size());
    }
    if (name.size() < 1 + kTemporaryMarker.size() + kTemporarySuffix || name[0] != '.') return std::nullopt;
    std::string_view random = name.substr(name.size() - kTemporarySuffix);
    for (char c : random)
        if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 1 - kTemporarySuffix);
    if (!rest.ends_with(kTemporaryMarker)) return std::nullopt;
    std::string_view target = rest.substr(0, rest.size() - kTemporaryMarker.size());
    auto between = [&](std::string_view head, std::string_view tail) {
        return target.size() > head.size() + tail.size() && target.starts_with(head) &&
               target.ends_with(tail);
    };
    bool knowledge = between("knowledge-before-", ".sqlite");
    if (found.journal) return knowledge ? std::optional<Leftover>(found) : std::nullopt;
    if (target == "workspace.json" || knowledge || between("workspace-before-", ".json")) return found;
    return std::nullopt;
}

// Opens a leftover that is a plain file of the user's; -1 otherwise.
int openLeftover(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when no writer holds the file (its lock is free).
bool unheld(int fd) {
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// Far above any real workspace file; reading stops there.
constexpr off_t kMaxWorkspaceFileBytes = 256 << 20;

// What the state read from a workspace file of `size` bytes may hold: a small
// multiple of the file, and never less than a workspace of any size this
// program writes holds. Its records hold about one to three times their text
// (every value comes with its key; ids and texts are longer than a string's
// own size); a text of tiny values, which would hold ten times its size and
// more, is refused before it is read.
std::size_t maxHeldBytes(std::size_t size) {
    return 4 * size + (std::size_t(128) << 20);
}

[[noreturn]] void workspaceFileFailure(const std::filesystem::path& path, const std::string& why) {
    throw BrevantError("The workspace file " + path.string() + " could not be read" + why);
}

} // namespace

void removeLeftoverFiles(const std::filesystem::path& directory) {
    DIR* folder = ::opendir(directory.c_str());
    if (!folder) return;
    std::vector<std::pair<std::string, Leftover>> names;
    while (dirent* entry = ::readdir(folder))
        if (auto leftover = leftoverName(entry->d_name)) names.emplace_back(entry->d_name, *leftover);
    ::closedir(folder);
    // Temporary files first (each only when no writer holds it), then the
    // journals whose copy is gone or no longer held.
    for (bool journals : {false, true})
        for (const auto& [name, leftover] : names) {
            if (leftover.journal != journals) continue;
            auto path = directory / name;
            int fd = openLeftover(path);
            if (fd < 0) continue;
            bool remove = true;
            if (journals) {
                auto copy = directory / name.substr(0, name.size() - kJournalSuffix.size());
                struct stat info {};
                if (::lstat(copy.c_str(), &info) == 0) {
                    int held = openLeftover(copy);
                    remove = held >= 0 && unheld(held);
                    if (held >= 0) ::close(held);
                } else {
                    remove = errno == ENOENT;
                }
            } else {
                remove = unheld(fd);
            }
            if (remove) ::unlink(path.c_str());
            ::close(fd);
        }
}

WorkspaceState MailDatabase::loadState() {
    auto path = directory / "workspace.json";
    // Non-blocking, so a FIFO put in its place cannot stall the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return WorkspaceState();
        workspaceFileFailure(path, ": " + std::generic_category().message(errno) + ".");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        int error = errno;
        ::close(fd);
        workspaceFileFailure(path, ": " + std::generic_category().message(error) + ".");
    }
    std::string why;
    if (!S_ISREG(info.st_mode))
        why = " because it is not a regular file.";
    else if (info.st_uid != ::geteuid())
        why = " because it belongs to another user.";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why = " because other users can change it.";
    else if (info.st_size > kMaxWorkspaceFileBytes)
        why = " because it is too large to be a workspace file.";
    if (!why.empty()) {
        ::close(fd);
        workspaceFileFailure(path, why);
    }
    // The state is read straight from the text, without a document tree:
    // memory stays close to the file's size plus the state's own. Should it
    // still run out, the load fails with a sentence; the file is only read.
    try {
        std::string bytes;
        try {
            bytes = readWholeFile(path, fd, static_cast<std::size_t>(info.st_size));
        } catch (const std::filesystem::filesystem_error& error) {
            workspaceFileFailure(path, ": " + error.code().message() + ".");
        }
        // The file may have grown since it was measured.
        if (bytes.size() > static_cast<std::size_t>(kMaxWorkspaceFileBytes))
            workspaceFileFailure(path, " because it is too large to be a workspace file.");
        try {
            return readJSONWithin<WorkspaceState>(bytes, maxHeldBytes(bytes.size()));
        } catch (const JsonTooLarge&) {
            workspaceFileFailure(path, " because it is too large to be a workspace file.");
        } catch (const JsonError&) {
            workspaceFileFailure(path, " because it is damaged or was written by another program.");
        }
    } catch (const std::bad_alloc&) {
        workspaceFileFailure(path, " because there is not enough memory to read it.");
    }
}

void MailDatabase::saveState(const WorkspaceState& state) {
    std::string bytes;
    try {
        bytes = state.jsonText();
    } catch (const std::bad_alloc&) {
        throw BrevantError("The workspace file could not be written because there is not enough memory.");
    }
    auto path = directory / "workspace.json";
    try {
        TemporaryFile file(path);
        file.write(bytes);
        file.setMode(0600);
        file.finish();
        file.moveTo(path, true);
    } catch (const std::filesystem::filesystem_error& error) {
        // The workspace's file and the reason, not the temporary file the
        // writing went through.
        throw BrevantError("The workspace file " + path.string() + " could not be written (" +
                           error.code().message() + ").");
    }
}

void MailDatabase::backup(std::string_view label) {
    if (label.find('/') != std::string_view::npos || label.find('\0') != std::string_view::npos)
        throw BrevantError("A backup label must be a plain word.");

    auto knowledge = directory / ("knowledge-before-" + std::string(label) + ".sqlite");
    if (!pathExists(knowledge)) {
        // VACUUM INTO writes into the new empty 0600 file, which then takes
        // its place whole.
        TemporaryFile copy(knowledge);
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
