#include "ProcessRunner.h"

#include "Platform/Text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brevant {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::nanoseconds seconds(double value) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

void makePipe(Pipe& pipe, const std::string& path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessLaunchError(path, errno);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The kills that follow a terminate request after kKillDelay, on one thread of
// their own, so that a run may end before its kill is due.
class DelayedKills {
public:
    static DelayedKills& instance() {
        static DelayedKills kills;
        return kills;
    }

    void schedule(pid_t group, SteadyClock::time_point when) {
        std::lock_guard guard(lock_);
        pending_.emplace(when, group);
        if (!worker_.joinable()) worker_ = std::thread([this] { loop(); });
        wake_.notify_all();
    }

    // Drops the kills of a group that no longer exists, so its number may be
    // used again without harm.
    void forget(pid_t group) {
        std::lock_guard guard(lock_);
        std::erase_if(pending_, [group](const auto& entry) { return entry.second == group; });
    }

    ~DelayedKills() {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
            wake_.notify_all();
        }
        if (worker_.joinable()) worker_.join();
        // The process is going away: what was still to be killed is killed now.
        for (const auto& entry : pending_)
            ::kill(-entry.second, SIGKILL);
    }

private:
    DelayedKills() = default;

    void loop() {
        std::unique_lock guard(lock_);
        while (!stopping_) {
            if (pending_.empty()) {
                wake_.wait(guard);
                continue;
            }
            auto first = pending_.begin();
            const SteadyClock::time_point due = first->first; // the entry may go while we wait
            if (SteadyClock::now() < due) {
                wake_.wait_until(guard, due);
                continue;
            }
            pid_t group = first->second;
            pending_.erase(first);
            ::kill(-group, SIGKILL);
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::multimap<SteadyClock::time_point, pid_t> pending_;
    std::thread worker_;
    bool stopping_ = false;
};

// The cancellation handle of one run: a cancel that comes before the launch
// prevents it; one that comes later stops the child it finds.
class Cancellation {
public:
    Cancellation() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    template <typename Launch> std::shared_ptr<ProcessRunner::Child> start(Launch&& launch);
    void cancel();
    bool cancelled() {
        std::lock_guard guard(lock_);
        return cancelled_;
    }
    int wakeFD() const { return wake_.get(); }

private:
    std::mutex lock_;
    bool cancelled_ = false;
    std::shared_ptr<ProcessRunner::Child> child_;
    FileDescriptor wake_;
};

} // namespace

// One launched child; its process id is also its process group's id.
struct ProcessRunner::Child {
    explicit Child(pid_t processID) : pid(processID) {}
    const pid_t pid;
    std::mutex lock;
    // Set once the run takes the child's exit status; from then on the run
    // itself looks after whatever is left of the group.
    bool reaped = false;

    // Terminate request to the whole group now, and a kill kKillDelay later.
    void stop() {
        std::lock_guard guard(lock);
        if (reaped) return;
        ::kill(-pid, SIGTERM);
        DelayedKills::instance().schedule(pid, SteadyClock::now() + seconds(kKillDelay));
    }
};

namespace {

template <typename Launch> std::shared_ptr<ProcessRunner::Child> Cancellation::start(Launch&& launch) {
    std::lock_guard guard(lock_);
    if (cancelled_) throw Cancelled();
    child_ = std::make_shared<ProcessRunner::Child>(launch());
    return child_;
}

void Cancellation::cancel() {
    std::shared_ptr<ProcessRunner::Child> child;
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
        child = child_;
    }
    if (child) child->stop();
    if (wake_.valid()) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
    }
}

// What a stream kept of a child's output.
struct Capture {
    std::string data;
    bool exceeded = false;

    void append(const char* bytes, std::size_t count) {
        if (data.size() + count > ProcessRunner::kOutputLimit) {
            exceeded = true; // keep draining, store nothing more
            return;
        }
        data.append(bytes, count);
    }
};

// Reads what is available; false at the end of the stream or on an error.
bool drain(int fd, Capture& capture, std::vector<char>& buffer) {
    for (int round = 0; round < 8; ++round) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            capture.append(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    return true;
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

// Looks at the child's exit without reaping it, so its process id, which is
// also its group's, stays reserved until the run has finished with the group.
std::optional<std::int32_t> exitStatus(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 255; // not our child any more: nothing to wait for
        if (info.si_pid != pid) return std::nullopt;
        if (info.si_code == CLD_EXITED) return info.si_status;
        return 128 + info.si_status;
    }
}

std::vector<std::string> environmentStrings(const ProcessRunner::Environment& environment) {
    std::vector<std::string> out;
    out.reserve(environment.size());
    for (const auto& [name, value] : environment)
        out.push_back(name + "=" + value);
    return out;
}

// The variables of this process that reach a child; everything else (tokens,
// library paths, the app's own settings) stays behind.
constexpr std::array<std::string_view, 21> kPassedVariables = {
    "HOME",           "USER",        "LOGNAME",   "TMPDIR",        "SHELL",
    "LANG",           "LC_ALL",      "LC_CTYPE",  "SSL_CERT_FILE", "SSL_CERT_DIR",
    "HTTP_PROXY",     "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",      "http_proxy",
    "https_proxy",    "all_proxy",   "no_proxy",  "CODEX_HOME",    "CLAUDE_CONFIG_DIR",
    "XDG_CONFIG_HOME"};

} // namespace

// ---- Results and errors ----

std::string ProcessResult::text() const {
    return text::lossyUTF8(output);
}

ProcessLaunchError::ProcessLaunchError(const std::string& path, int code)
    : BrevantError("The program " + path + " could not be started: " + std::strerror(code) + "."),
      code_(code) {}

void ignoreBrokenPipeSignal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

// ---- Finding tools ----

std::string ProcessRunner::homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/";
}

bool ProcessRunner::isExecutableFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

std::string ProcessRunner::executableFolder() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ProcessRunner::helperProgram(const std::string& name, const char* environmentVariable,
                                         const std::string& programFolder, const char* buildPath) {
    if (const char* chosen = std::getenv(environmentVariable); chosen && *chosen) return chosen;
    std::string nextToApp = programFolder + "/" + name;
    if (isExecutableFile(nextToApp)) return nextToApp;
#ifdef BREVANT_HELPERS_FROM_BIN
    std::string installed =
        std::filesystem::path(programFolder + "/" BREVANT_HELPERS_FROM_BIN "/" + name).lexically_normal();
    if (isExecutableFile(installed)) return installed;
#endif
    if (buildPath && isExecutableFile(buildPath)) return buildPath;
    return nextToApp;
}

std::string ProcessRunner::userPath() {
    const char* path = std::getenv("PATH");
    return path ? path : "";
}

std::vector<std::string> ProcessRunner::searchFolders(std::string_view home) {
    return searchFolders(home, userPath());
}

std::vector<std::string> ProcessRunner::searchFolders(std::string_view home, std::string_view path) {
    std::string h(home);
    std::vector<std::string> folders{h + "/.local/bin", "/usr/local/bin", "/usr/bin", h + "/.npm-global/bin"};
    // Then the user's own PATH, in its order: absolute folders only (an empty
    // or relative entry would mean the working folder), each once.
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = std::min(path.find(':', start), path.size());
        std::string folder(path.substr(start, end - start));
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (folder.starts_with('/') && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

std::optional<std::string> ProcessRunner::executable(std::string_view name, std::string_view override) {
    return executable(name, override, homeDirectory(), userPath());
}

std::optional<std::string> ProcessRunner::executable(std::string_view name, std::string_view override,
                                                     std::string_view home) {
    return executable(name, override, home, userPath());
}

std::optional<std::string> ProcessRunner::executable(std::string_view name, std::string_view override,
                                                     std::string_view home, std::string_view path) {
    if (!override.empty()) {
        std::string chosen(override);
        if (isExecutableFile(chosen)) return chosen;
        return std::nullopt;
    }
    for (const auto& folder : searchFolders(home, path)) {
        std::string candidate = folder + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

ProcessRunner::Environment ProcessRunner::childEnvironment(const Environment& additions,
                                                           std::string_view toolFolder) {
    Environment out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view name = text.substr(0, equals);
        if (std::find(kPassedVariables.begin(), kPassedVariables.end(), name) == kPassedVariables.end())
            continue;
        out.emplace(std::string(name), std::string(text.substr(equals + 1))); // the first one wins, as getenv
    }
    std::string path = homeDirectory() + "/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
    // A tool found in a folder of its own (an nvm prefix, ~/bin) finds what
    // it runs beside it, such as its own interpreter.
    if (toolFolder.starts_with('/') &&
        (":" + path + ":").find(":" + std::string(toolFolder) + ":") == std::string::npos)
        path += ":" + std::string(toolFolder);
    out["PATH"] = path;
    out["TERM"] = "dumb";
    out["NO_COLOR"] = "1";
    for (const auto& [name, value] : additions)
        out[name] = value;
    return out;
}

// ---- The runner ----

ProcessRunner::ProcessRunner() {
    ignoreBrokenPipeSignal();
}

ProcessRunner::~ProcessRunner() = default;

ProcessRunner& ProcessRunner::shared() {
    static ProcessRunner runner;
    return runner;
}

std::size_t ProcessRunner::runningCount() const {
    std::lock_guard guard(lock_);
    return running_.size();
}

void ProcessRunner::cancelAll() {
    std::vector<std::shared_ptr<Child>> children;
    {
        std::lock_guard guard(lock_);
        for (const auto& [id, child] : running_)
            children.push_back(child);
    }
    for (const auto& child : children)
        child->stop();
}

namespace {

pid_t spawnChild(const std::string& path, const std::vector<std::string>& arguments,
                 const std::optional<std::string>& directory, const ProcessRunner::Environment& environment,
                 int input, int output, int error) {
    std::vector<char*> argv;
    std::string program = path;
    argv.push_back(program.data());
    std::vector<std::string> args = arguments;
    for (auto& argument : args)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables = environmentStrings(environment);
    std::vector<char*> envp;
    for (auto& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // Everything the child needs is prepared here: between fork and exec it
    // may only make system calls.
    const char* folder = directory ? directory->c_str() : nullptr;
    const pid_t parent = ::getpid();
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw ProcessLaunchError(path, errno);

    pid_t pid = ::fork();
    if (pid < 0) {
        int code = errno;
        ::close(report[0]);
        ::close(report[1]);
        throw ProcessLaunchError(path, code);
    }
    if (pid == 0) {
        // The child: a group of its own, killed with the app. The signal comes
        // when the thread that forked it ends; run() keeps that thread until
        // the child was reaped.
        auto fail = [&](int code) {
            [[maybe_unused]] auto written = ::write(report[1], &code, sizeof code);
            ::_exit(127);
        };
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != parent) ::_exit(127); // the app already went
        if (::setpgid(0, 0) != 0) fail(errno);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        sigemptyset(&standard.sa_mask);
        ::sigaction(SIGPIPE, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
            ::dup2(error, STDERR_FILENO) < 0)
            fail(errno);
        if (folder && ::chdir(folder) != 0) fail(errno);
        // Nothing else of the app (database files, sockets) reaches the tool;
        // the report pipe closes itself when exec succeeds.
        for (int fd = 3; fd < report[1]; ++fd)
            ::close(fd);
        ::syscall(SYS_close_range, static_cast<unsigned>(report[1]) + 1, ~0U, 0);
        ::execve(path.c_str(), argv.data(), envp.data());
        fail(errno);
    }
    ::close(report[1]);
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw ProcessLaunchError(path, code);
    }
    // The pipe closed on exec: the child is the tool now, in its own group.
    return pid;
}

} // namespace

ProcessResult ProcessRunner::run(const std::string& path, const std::vector<std::string>& arguments,
                                 std::string_view input, const std::optional<std::string>& directory,
                                 double timeout, const Environment& environment, std::stop_token stop) {
    Cancellation cancellation;
    std::stop_callback onStop(stop, [&cancellation] { cancellation.cancel(); });
    if (cancellation.cancelled()) throw Cancelled();

    const Environment childVariables =
        childEnvironment(environment, std::filesystem::path(path).parent_path().string());
    Pipe in, out, err;
    makePipe(in, path);
    makePipe(out, path);
    makePipe(err, path);

    auto child = cancellation.start([&] {
        return spawnChild(path, arguments, directory, childVariables, in.read.get(), out.write.get(),
                          err.write.get());
    });
    const auto started = SteadyClock::now();
    const pid_t pid = child->pid;
    in.read.reset();
    out.write.reset();
    err.write.reset();

    std::uint64_t runID;
    {
        std::lock_guard guard(lock_);
        runID = nextRun_++;
        running_.emplace(runID, child);
    }

    // Whatever happens from here: take the exit status, look after the rest of
    // the group, and leave the table.
    struct Finish {
        ProcessRunner& runner;
        std::shared_ptr<Child> child;
        std::uint64_t runID;
        bool exited = false;
        ~Finish() {
            {
                std::lock_guard guard(child->lock);
                child->reaped = true;
            }
            if (!exited) ::kill(-child->pid, SIGKILL); // an unexpected failure of the run itself
            int status = 0;
            while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
            }
            // Helpers the child started and left behind do not outlive the run.
            if (::kill(-child->pid, 0) == 0) {
                ::kill(-child->pid, SIGTERM);
                DelayedKills::instance().schedule(child->pid, SteadyClock::now() + seconds(kKillDelay));
            } else {
                DelayedKills::instance().forget(child->pid);
            }
            std::lock_guard guard(runner.lock_);
            runner.running_.erase(runID);
        }
    } finish{*this, child, runID};

    FileDescriptor exitFD(pidfdOpen(pid));
    setNonBlocking(in.write.get());
    setNonBlocking(out.read.get());
    setNonBlocking(err.read.get());

    std::optional<SteadyClock::time_point> deadline;
    if (!(timeout > 0))
        deadline = started;
    else if (timeout < 1e9)
        deadline = started + seconds(timeout);

    Capture output, error;
    std::vector<char> buffer(1 << 16);
    std::size_t written = 0;
    if (input.empty()) in.write.reset();
    bool timedOut = false;
    std::optional<std::int32_t> status;
    SteadyClock::time_point graceEnd{};

    for (;;) {
        if (status && !out.read.valid() && !err.read.valid()) break;

        std::array<pollfd, 5> fds{};
        nfds_t count = 0;
        int wakeSlot = -1, exitSlot = -1, outSlot = -1, errSlot = -1, inSlot = -1;
        auto add = [&](int fd, short events, int& slot) {
            slot = static_cast<int>(count);
            fds[count++] = pollfd{fd, events, 0};
        };
        if (cancellation.wakeFD() >= 0) add(cancellation.wakeFD(), POLLIN, wakeSlot);
        if (!status && exitFD.valid()) add(exitFD.get(), POLLIN, exitSlot);
        if (out.read.valid()) add(out.read.get(), POLLIN, outSlot);
        if (err.read.valid()) add(err.read.get(), POLLIN, errSlot);
        if (!status && in.write.valid()) add(in.write.get(), POLLOUT, inSlot);

        auto now = SteadyClock::now();
        std::optional<SteadyClock::time_point> until;
        if (status)
            until = graceEnd;
        else if (deadline && !timedOut)
            until = *deadline;
        long long waitMs = -1;
        if (until)
            waitMs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                *until - now + std::chrono::microseconds(999))
                                                .count());
        if (!status && !exitFD.valid()) waitMs = waitMs < 0 ? 20 : std::min<long long>(waitMs, 20);
        int ready = ::poll(fds.data(), count, static_cast<int>(std::min<long long>(waitMs, INT_MAX)));
        if (ready < 0 && errno != EINTR)
            throw BrevantError(std::string("Waiting for a program failed: ") + std::strerror(errno));

        auto happened = [&](int slot) { return ready > 0 && slot >= 0 && fds[slot].revents != 0; };
        if (happened(outSlot) && !drain(out.read.get(), output, buffer)) out.read.reset();
        if (happened(errSlot) && !drain(err.read.get(), error, buffer)) err.read.reset();
        if (happened(inSlot)) {
            while (written < input.size()) {
                ssize_t n = ::write(in.write.get(), input.data() + written, input.size() - written);
                if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                written = input.size(); // the child stopped reading: the rest is dropped
            }
            if (written >= input.size()) in.write.reset(); // the child sees the end of its input
        }
        if (happened(wakeSlot)) {
            std::uint64_t value;
            [[maybe_unused]] auto n = ::read(cancellation.wakeFD(), &value, sizeof value);
            if (status) break; // cancelled while reading what was left: no need to wait
        }

        const bool due = deadline && !timedOut && SteadyClock::now() >= *deadline;
        if (!status && (happened(exitSlot) || !exitFD.valid() || due)) {
            status = exitStatus(pid);
            if (status) {
                finish.exited = true;
                graceEnd = SteadyClock::now() + seconds(kDrainGrace);
                in.write.reset();
                continue;
            }
        }
        if (!status && due) {
            timedOut = true;
            child->stop();
        }
        if (status && SteadyClock::now() >= graceEnd) break;
    }

    if (cancellation.cancelled()) throw Cancelled();
    if (timedOut) throw BrevantError(std::string(ProcessMessages::kTimedOut));
    if (output.exceeded) throw BrevantError(std::string(ProcessMessages::kTooMuchData));
    ProcessResult result;
    result.status = *status;
    result.output = std::move(output.data);
    result.error = text::lossyUTF8(error.data);
    return result;
}

} // namespace brevant
