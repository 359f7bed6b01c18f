#pragma once

// Helpers for tests that start programs and must prove none of them is left
// running: waiting for a file a child writes, and watching a process group
// until its last member is gone.

#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace brevant::testing {

// Makes this process the parent of orphaned descendants, so that their exit
// can be collected here (the init process of a container may never do it).
inline void adoptOrphans() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Polls `ready` every few milliseconds until it holds or `within` passed.
template <typename Condition>
bool eventually(Condition ready, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The "<pid> <group>" a child wrote to `path`, once the file is there.
struct ProcessIDs {
    pid_t pid = -1;
    pid_t group = -1;
};
inline std::optional<ProcessIDs> readProcessIDs(const std::filesystem::path& path,
                                                std::chrono::milliseconds within = std::chrono::seconds(30)) {
    if (!eventually([&] { return std::filesystem::exists(path); }, within)) return std::nullopt;
    std::ifstream in(path);
    ProcessIDs ids;
    in >> ids.pid >> ids.group;
    if (!in) return std::nullopt;
    return ids;
}

// True once no process of the group exists; exited members handed to this
// process (see adoptOrphans) are collected on the way.
inline bool groupGone(pid_t group, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    return eventually(
        [group] {
            siginfo_t info{};
            while (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 &&
                   info.si_pid != 0)
                info = {};
            return ::kill(-group, 0) != 0 && errno == ESRCH;
        },
        within);
}

// Sets (or, with no value, removes) an environment variable for one test and
// puts the old value back afterwards.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value)
            ::setenv(name_.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Starts a program (searched in PATH) with its output and error going to
// /dev/null, or to `log` when given; -1 when it cannot be started. Like
// every peer, it ends with the thread that started it (see PeerProcess.h).
inline pid_t spawnProgram(const std::vector<std::string>& args, const std::string& log = {}) {
    PeerOutput output;
    output.noInput = false;
    output.log = log;
    output.mode = 0600;
    return spawnPeer(args, output);
}

// Runs a program to its end; its exit status, or -1.
inline int runProgram(const std::vector<std::string>& args, const std::string& log = {}) {
    pid_t pid = spawnProgram(args, log);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops a peer the test started and collects it.
inline void stopProgram(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
}

// True when some process of the group is alive right now.
inline bool groupAlive(pid_t group) {
    return ::kill(-group, 0) == 0;
}

} // namespace brevant::testing
