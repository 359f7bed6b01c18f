#pragma once

// Helpers for tests that start programs and must prove none of them is left
// running: waiting for a file a child writes, and watching a process group
// until its last member is gone.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

// True when some process of the group is alive right now.
inline bool groupAlive(pid_t group) {
    return ::kill(-group, 0) == 0;
}

} // namespace brevant::testing
