/*
 * Puts calendar invites on disk as private files and clears away those of earlier runs. write goes
 * through preparePrivateFolder each time, so the folder's owner and mode are checked again before
 * each new file. sweep knows the files by the prefix and suffix that fileName puts around the id,
 * and spares those written at or after the moment it is given, such as the one startOfRun returns.
 * Failures in preparing or writing are thrown, while sweep passes over what it can't read or
 * remove.
 */
#include "InviteFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace brevant::invites {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "Brevant-";
constexpr std::string_view kSuffix = ".ics";

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

} // namespace

fs::path defaultFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return fs::path(runtime) / "brevant-invites";
    std::error_code ignored;
    fs::path temporary = fs::temp_directory_path(ignored);
    if (temporary.empty()) temporary = "/tmp";
    return temporary / ("brevant-invites-" + std::to_string(::getuid()));
}

std::string fileName(const UUID& id) {
    return std::string(kPrefix) + id.string() + std::string(kSuffix);
}

void preparePrivateFolder(const fs::path& folder) {
    // EEXIST goes on to the checks below, which decide whether the existing folder may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "The invite folder can’t be made");
    // The owner check and the mode change work on this descriptor, so both concern the same folder
    // even if the path is replaced meanwhile.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail(errno == ELOOP ? ENOTDIR : errno, "The invite folder can’t be used");
    struct stat info {};
    // Kept until after close, which may overwrite errno.
    int error = 0;
    if (::fstat(fd, &info) != 0)
        error = errno;
    else if (info.st_uid != ::getuid())
        error = EPERM;
    else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        error = errno;
    ::close(fd);
    if (error != 0) fail(error, "The invite folder can’t be used");
}

fs::path write(const fs::path& folder, std::string_view name, std::string_view ics) {
    preparePrivateFolder(folder);
    fs::path path = folder / std::string(name);
    // The umask can only narrow the 0600 given here; the fchmod after writing sets it exactly.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail(errno, "The calendar invite couldn’t be written");
    int error = 0;
    std::size_t done = 0;
    // A write may take only part: of 5000 bytes with 4096 taken, the next round sends 904 from
    // offset 4096. A result of 0 becomes EIO, as it would otherwise loop forever.
    while (done < ics.size() && error == 0) {
        ssize_t n = ::write(fd, ics.data() + done, ics.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fchmod(fd, 0600) != 0) error = errno;
    // Some file systems report a failed write only on close, so this counts too unless an earlier
    // error is already held.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        fail(error, "The calendar invite couldn’t be written");
    }
    return path;
}

std::chrono::system_clock::time_point startOfRun() {
    // The coarse clock is the one file times are taken from: a file written
    // after this call never carries an earlier time.
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    auto since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    return std::chrono::system_clock::time_point(
               std::chrono::duration_cast<std::chrono::system_clock::duration>(since)) -
           std::chrono::seconds(1);
}

void sweep(const fs::path& folder, std::chrono::system_clock::time_point runStarted) {
    std::error_code error;
    // A missing or unreadable folder gives an empty range here, so there is nothing to sweep.
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
        struct stat info {};
        // lstat looks at a link itself and not its target, so a link fails the regular-file test.
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid())
            continue;
        auto written = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // With a start at 100.5 s, startOfRun gives 99.5: a file stamped 99.5 stays, one stamped
        // 99.4 goes.
        if (written >= runStarted) continue;
        std::error_code ignored;
        fs::remove(entry.path(), ignored);
    }
}

} // namespace brevant::invites
