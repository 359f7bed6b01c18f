/*
 * Feeds a PDF to a helper program and collects the text it prints, so that parsing happens outside
 * this process. The bytes reach the helper through a memory file on its standard input, and its
 * output comes back through a pipe that is read until it closes, passes the size cap or the
 * deadline. One deadline, set at the start, covers both the reading and the wait for exit. The
 * helper leads its own process group, which lets killAndReap end it together with whatever it
 * started.
 */
#include "PDFText.h"
#include "ProcessRunner.h"

#include "Platform/Text.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn, so the helper inherits this process's environment.
extern char** environ;

namespace brevant::PDFText {

namespace {

using PDFTextSteadyClock = std::chrono::steady_clock;

// Owns one descriptor and closes it at scope end, so early returns need no cleanup of their own.
// -1 means none is held; copying is off because two owners would close the same number twice.
class PDFTextFileDescriptor {
public:
    explicit PDFTextFileDescriptor(int fd = -1) : fd_(fd) {}
    ~PDFTextFileDescriptor() { reset(); }
    PDFTextFileDescriptor(const PDFTextFileDescriptor&) = delete;
    PDFTextFileDescriptor& operator=(const PDFTextFileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// One write may take only part of the bytes, so what was taken is cut off the front until nothing
// is left. Empty input succeeds at once.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Kills the helper's whole process group and reaps the helper.
void killAndReap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    // The wait is needed even after SIGKILL, since an unreaped child stays behind as a zombie. A
    // signal that interrupts the wait just restarts it.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the helper to exit until the deadline; true with a clean exit.
bool waitForCleanExit(pid_t pid, PDFTextSteadyClock::time_point deadline) {
    for (;;) {
        // Look without reaping, so the group id stays reserved while the rest
        // of the helper's group (if it left anything behind) is killed.
        siginfo_t info{};
        // With WNOHANG a child that still runs also gives 0, but leaves si_pid at the zero set
        // above; hence the check of both below.
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            // Death by a signal has another si_code, so a crash is not clean, nor is a nonzero
            // exit status.
            bool clean = info.si_code == CLD_EXITED && info.si_status == 0;
            killAndReap(pid);
            return clean;
        }
        if (r < 0 && errno == ECHILD) return false; // already reaped elsewhere
        if (r < 0 && errno != EINTR) {
            killAndReap(pid);
            return false;
        }
        // Checked after the look at the child, so a helper that has already exited counts even
        // when the deadline has just passed.
        if (PDFTextSteadyClock::now() >= deadline) {
            killAndReap(pid);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

std::string helperPath() {
    return helperPath(ProcessRunner::executableFolder());
}

std::string helperPath(const std::string& programFolder) {
#ifdef BREVANT_PDFTEXT_BUILD_PATH
    const char* buildPath = BREVANT_PDFTEXT_BUILD_PATH;
#else
    const char* buildPath = nullptr;
#endif
    return ProcessRunner::helperProgram("brevant-pdftext", "BREVANT_PDFTEXT", programFolder, buildPath);
}

std::optional<std::string> extract(std::string_view pdfBytes, const Limits& limits) {
    try {
        // A steady clock, so setting the system time neither shortens nor stretches the wait.
        const auto deadline = PDFTextSteadyClock::now() + limits.timeout;
        const std::string helper = helperPath();
        if (pdfBytes.empty() || !ProcessRunner::isExecutableFile(helper)) return std::nullopt;

        // The document goes to the helper as a memory file on its standard
        // input, so the parent never blocks writing into a pipe.
        PDFTextFileDescriptor input(::memfd_create("brevant-pdf", MFD_CLOEXEC));
        // The rewind matters: the helper's copy of the descriptor shares this file offset, and
        // after the writing it stands at the end, where a read finds nothing.
        if (input.get() < 0 || !writeAll(input.get(), pdfBytes) || ::lseek(input.get(), 0, SEEK_SET) != 0)
            return std::nullopt;

        int fds[2];
        // Close-on-exec keeps both ends out of other programs started meanwhile. The dup2 copies
        // made below do not carry the flag, so the helper keeps its input and output.
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
        PDFTextFileDescriptor readEnd(fds[0]);
        PDFTextFileDescriptor writeEnd(fds[1]);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // Group 0 makes the helper the leader of a new group whose id is its own pid, which is
        // what kill(-pid) relies on.
        posix_spawnattr_setpgroup(&attributes, 0);
        sigset_t defaults;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec. With the default restored, the helper ends
        // when it writes to a pipe nobody reads.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        sigset_t mask;
        sigemptyset(&mask);
        posix_spawnattr_setsigmask(&attributes, &mask);

        std::string program = helper;
        char* argv[] = {program.data(), nullptr};
        pid_t pid = -1;
        int spawned = ::posix_spawn(&pid, helper.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        // The parent must drop its write end, or the pipe would never report its end and the loop
        // would run to the deadline.
        writeEnd.reset();
        input.reset();
        if (spawned != 0) return std::nullopt;

        std::string output;
        bool capped = false;
        char buffer[65536];
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - PDFTextSteadyClock::now())
                    .count();
            // Also keeps a negative number from poll, which would take it as no time limit.
            if (left <= 0) {
                killAndReap(pid);
                return std::nullopt;
            }
            pollfd p{readEnd.get(), POLLIN, 0};
            int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (ready < 0) {
                if (errno == EINTR) continue;
                killAndReap(pid);
                return std::nullopt;
            }
            if (ready == 0) continue;
            ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                killAndReap(pid);
                return std::nullopt;
            }
            if (n == 0) break;
            output.append(buffer, static_cast<std::size_t>(n));
            // Checked after each read, so at most one buffer (65536 bytes) beyond the cap is held.
            // Output of exactly the cap is not cut.
            if (output.size() > limits.maxOutputBytes) {
                capped = true;
                break;
            }
        }

        if (capped) {
            // Enough text: keep what fits, in whole characters.
            killAndReap(pid);
            output = text::prefixBytes(text::lossyUTF8(output), limits.maxOutputBytes);
        } else {
            readEnd.reset();
            // Output that ended normally still counts for nothing if the helper then fails or
            // hangs.
            if (!waitForCleanExit(pid, deadline)) return std::nullopt;
            output = text::lossyUTF8(output);
        }
        if (text::isBlank(output)) return std::nullopt;
        return output;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace brevant::PDFText
