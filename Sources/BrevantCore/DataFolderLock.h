#pragma once

// The lock that makes one process at a time the writer of a data folder (the
// folder that holds the "Personal" and "Sample" workspaces). It is an flock
// on the file ".brevant.lock" in that folder, held through an open descriptor:
// the kernel lets go of it when the process ends, however it ends, so a crash
// never leaves a stale lock behind. The descriptor is closed on exec, so the
// programs the app starts never keep it.

#include <filesystem>
#include <memory>
#include <string>

namespace brevant {

class DataFolderLock final {
public:
    // The lock file's name inside the data folder.
    static constexpr const char* fileName = ".brevant.lock";

    // Takes the data folder's lock, creating the folder (0700, with missing
    // parents) and the lock file (0600) when needed. Null when another process
    // (or another lock of this one) holds it. Throws BrevantError when the
    // folder or the lock file cannot be made or used; nothing is locked then.
    static std::unique_ptr<DataFolderLock> acquire(const std::filesystem::path& root);

    // The data folder as a lock names it: absolute, normalised, without a
    // trailing separator.
    static std::filesystem::path normalized(const std::filesystem::path& root);

    // The sentence shown when another process holds the lock of `root`.
    static std::string heldElsewhere(const std::filesystem::path& root);

    ~DataFolderLock();
    DataFolderLock(const DataFolderLock&) = delete;
    DataFolderLock& operator=(const DataFolderLock&) = delete;

    // The data folder this lock holds.
    const std::filesystem::path& root() const { return root_; }

private:
    DataFolderLock(std::filesystem::path root, int fd) : root_(std::move(root)), fd_(fd) {}

    std::filesystem::path root_;
    int fd_ = -1;
};

} // namespace brevant
