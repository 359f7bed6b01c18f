#pragma once

// Helpers for tests and benchmarks that start real peers on 127.0.0.1: a free
// port, a child process started without a shell and stopped by its process
// id (or a peer of several processes, stopped by its process group), waiting
// until a port accepts (with a deadline, never a fixed sleep), and running a
// command to completion with its output.
//
// A peer ends with the test program even when that never gets to stop it (a
// crash, an abort, a time-out's SIGKILL): it is started with a parent-death
// signal. The kernel sends that signal when the *thread* that started the
// peer ends, so peers are started on a thread that lives as long as they do
// (the test's own thread, as fixtures do), never on a short-lived one.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brevant::testing {

// A port on 127.0.0.1 that nothing listens on right now.
inline int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("no free port");
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Whether a TCP connection to 127.0.0.1:port is accepted.
inline bool portAccepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// Whether the child has exited (it is reaped then).
inline bool hasExited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Polls until every port accepts; false when the deadline passes or the child exits first.
inline bool waitForPorts(const std::vector<int>& ports, pid_t pid,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (int port : ports) {
        while (!portAccepts(port)) {
            if (pid > 0 && hasExited(pid)) return false;
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return true;
}

// Starts a program (searched on PATH) with the given file actions, which it
// destroys, and spawn attributes (none: the defaults); the process id, or -1.
inline pid_t spawnWith(const std::vector<std::string>& arguments, posix_spawn_file_actions_t& actions,
                       const posix_spawnattr_t* attributes = nullptr) {
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, attributes, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Where a peer's standard streams go, and how it ends with the test program.
struct PeerOutput {
    // Standard input: inherited when false, else /dev/null.
    bool noInput = true;
    // Standard output (and standard error unless `errors` is set): appended
    // to this file, made with `mode` when missing; /dev/null when empty.
    std::string log;
    mode_t mode = 0644;
    // Standard error on its own, emptied first; empty: with the output.
    std::string errors;
    // The leader of a process group of its own (see spawnGroup).
    bool ownGroup = false;
    // Sent to the peer when the thread that started it ends.
    int deathSignal = SIGKILL;
};

// The program's path: as given when it names a folder, else the first
// executable of that name on PATH; empty when there is none.
inline std::string programPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = folders.find(':', start);
        std::string folder =
            folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

// Starts a peer program (searched on PATH) without a shell, with its
// streams as told and the parent-death signal set; -1 when it cannot be
// started. Between fork and exec the child makes only system calls, as a
// child of a program with threads must.
inline pid_t spawnPeer(const std::vector<std::string>& arguments, const PeerOutput& output = {}) {
    std::string program = programPath(arguments.at(0));
    if (program.empty()) return -1;
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int input = output.noInput ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : 0;
    int out = ::open(output.log.empty() ? "/dev/null" : output.log.c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, output.mode);
    int errors = output.errors.empty()
                     ? out
                     : ::open(output.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The child reports a failed exec through this pipe; a successful one closes it.
    int report[2] = {-1, -1};
    auto closeAll = [&] {
        if (output.noInput && input >= 0) ::close(input);
        if (out >= 0) ::close(out);
        if (!output.errors.empty() && errors >= 0) ::close(errors);
        for (int fd : report)
            if (fd >= 0) ::close(fd);
    };
    if (input < 0 || out < 0 || errors < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        closeAll();
        return -1;
    }
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        if (output.ownGroup) ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, output.deathSignal);
        // The parent may have ended before the signal was asked for.
        if (::getppid() != parent) ::_exit(127);
        int error = 0;
        if (::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errors, 2) < 0)
            error = errno;
        else
            ::execve(program.c_str(), argv.data(), environ);
        if (error == 0) error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    if (pid > 0 && output.ownGroup) ::setpgid(pid, pid);
    ::close(report[1]);
    report[1] = -1;
    int error = 0;
    bool failed = false;
    if (pid > 0) {
        ssize_t got;
        while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        failed = got == static_cast<ssize_t>(sizeof error);
        if (failed) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    closeAll();
    return pid > 0 && !failed ? pid : -1;
}

// Starts a program (searched on PATH) with its output appended to `logPath`
// (or discarded when empty) and standard input from /dev/null; with `ownGroup`
// as the leader of a process group of its own (see spawnGroup). It ends with
// the thread that started it.
inline pid_t spawnProcess(const std::vector<std::string>& arguments, const std::string& logPath = {},
                          bool ownGroup = false) {
    PeerOutput output;
    output.log = logPath;
    output.ownGroup = ownGroup;
    // A group's leader (Dovecot's master) stops its members when asked to end.
    if (ownGroup) output.deathSignal = SIGTERM;
    pid_t pid = spawnPeer(arguments, output);
    if (pid < 0) throw std::runtime_error("could not start " + arguments[0]);
    return pid;
}

// Starts a peer made of several processes (a server and the children it
// forks) as the leader of a process group of its own, whose id is the
// returned process id. This process becomes the parent of the group's
// orphans, so that stopGroup can collect every member.
inline pid_t spawnGroup(const std::vector<std::string>& arguments, const std::string& logPath = {}) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return spawnProcess(arguments, logPath, true);
}

// Ends a group started by spawnGroup at once (SIGKILL to every member) and
// collects its members; returns once none is left, or after `deadline`. For
// peers whose orderly shut-down waits: Dovecot's master gives its children up
// to six seconds, and at least one second, before it exits.
inline void stopGroup(pid_t leader, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    if (leader <= 0) return;
    ::kill(-leader, SIGKILL);
    int status = 0;
    ::waitpid(leader, &status, 0);
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        siginfo_t info{};
        while (::waitid(P_PGID, static_cast<id_t>(leader), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0)
            info = {};
        if (::kill(-leader, 0) != 0 && errno == ESRCH) return;
        if (std::chrono::steady_clock::now() > end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Stops a child by its process id: SIGTERM, then SIGKILL after `grace`; reaps it.
inline void stopProcess(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    auto end = std::chrono::steady_clock::now() + grace;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

struct CommandResult {
    int status = -1;
    std::string output;
};

// Runs a program to completion with `input` on its standard input; returns
// its exit status and its standard output (standard error is discarded).
inline CommandResult runCommand(const std::vector<std::string>& arguments, const std::string& input = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = spawnWith(arguments, actions);
    ::close(in[0]);
    ::close(out[1]);
    if (pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("could not start " + arguments[0]);
    }
    // Writes the input on its own thread so that a large output cannot block it.
    std::thread writer([fd = in[1], &input] {
        std::size_t offset = 0;
        while (offset < input.size()) {
            ssize_t written = ::write(fd, input.data() + offset, input.size() - offset);
            if (written <= 0) break;
            offset += static_cast<std::size_t>(written);
        }
        ::close(fd);
    });
    CommandResult result;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(out[0], chunk, sizeof(chunk));
        if (got <= 0) break;
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace brevant::testing

namespace brevant::testing {

// Polls a peer's log until it holds `needle`; false when the deadline passes
// or the child exits first.
inline bool waitForLine(const std::string& logPath, const std::string& needle, pid_t pid,
                        std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            std::string text;
            char chunk[4096];
            for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
                text.append(chunk, static_cast<std::size_t>(got));
            ::close(fd);
            if (text.find(needle) != std::string::npos) return true;
        }
        if (pid > 0 && hasExited(pid)) return false;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

} // namespace brevant::testing
