#pragma once

// Runs the command-line tools the app relies on (curl for outgoing mail, the
// AI tools) as child processes: a cleaned environment, standard input written
// and closed, standard output and error read at the same time under a size
// cap, a time limit, and cancellation through a stop token. Each child gets a
// process group of its own, and stopping a run signals the whole group, so
// that helpers the tool started do not outlive it. A child also ends with the
// app: it is killed when the app dies in any way (a crash, a kill), so that
// curl never finishes talking to a mail server for an app that is gone. (The
// kernel sends that kill when the thread that started the child ends; run()
// keeps its thread until the child has ended.)

#include "Platform/Error.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace brevant {

// The outcome of a child that ran to its end.
struct ProcessResult {
    // The exit status, or 128 plus the signal number when a signal ended the child.
    std::int32_t status = 0;
    // Everything the child wrote to standard output (bytes).
    std::string output;
    // Standard error as UTF-8, invalid sequences replaced by U+FFFD.
    std::string error;

    // `output` decoded the same way as `error`.
    std::string text() const;

    friend bool operator==(const ProcessResult&, const ProcessResult&) = default;
};

// The child could not be started (missing or non-executable program, missing
// working folder, no file descriptors left). `code()` is the errno value.
class ProcessLaunchError : public BrevantError {
public:
    ProcessLaunchError(const std::string& path, int code);
    int code() const { return code_; }

private:
    int code_;
};

class ProcessRunner {
public:
    // Bytes kept of each of standard output and standard error.
    static constexpr std::size_t kOutputLimit = 12'000'000;
    // Seconds between the terminate request and the kill.
    static constexpr double kKillDelay = 1.0;
    // Seconds the output is still read after the child exited (a grandchild may
    // hold the pipes open).
    static constexpr double kDrainGrace = 3.0;

    using Environment = std::map<std::string, std::string>;

    ProcessRunner();
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner&) = delete;
    ProcessRunner& operator=(const ProcessRunner&) = delete;

    // The process-wide runner.
    static ProcessRunner& shared();

    // Where a command-line tool is: `override` (the path chosen in Settings)
    // when it is not empty, and then only if it is an executable file; else the
    // first executable file `name` in searchFolders(), in order.
    static std::optional<std::string> executable(std::string_view name, std::string_view override);
    // The same with an explicit home folder (and PATH).
    static std::optional<std::string> executable(std::string_view name, std::string_view override,
                                                 std::string_view home);
    static std::optional<std::string> executable(std::string_view name, std::string_view override,
                                                 std::string_view home, std::string_view path);
    // The folders searched for a tool, in order: the usual places of
    // command-line tools on Linux, then the absolute folders of the user's
    // PATH ($PATH, or `path`) not already among them.
    static std::vector<std::string> searchFolders(std::string_view home);
    static std::vector<std::string> searchFolders(std::string_view home, std::string_view path);
    // This process's $PATH (empty when unset).
    static std::string userPath();
    // The user's home folder: $HOME when set, else the password database's.
    static std::string homeDirectory();
    // True for a regular file the user may execute.
    static bool isExecutableFile(const std::string& path);
    // The folder of the running program ("" when /proc does not say).
    static std::string executableFolder();
    // Path of the helper program `name` (one of Sources/Tools) for a program
    // that runs from `programFolder`: $`environmentVariable` when set, else the
    // first executable one next to the program, in the installed helpers'
    // folder relative to it (<bin>/../libexec/brevant), or at `buildPath`
    // (the build tree's copy, which the tests run); else the path next to it.
    static std::string helperProgram(const std::string& name, const char* environmentVariable,
                                     const std::string& programFolder, const char* buildPath);

    // The complete environment of a child: the variables of this process that
    // are safe and useful to pass on, PATH (the usual folders, then
    // `toolFolder`, the folder of the program run, when it is not one of them),
    // TERM and NO_COLOR, then `additions`, which win over all of them.
    static Environment childEnvironment(const Environment& additions, std::string_view toolFolder = {});

    // Runs `path` with `arguments`, feeds it `input`, and waits for it to end.
    // `directory` is its working folder (none keeps this process's); `timeout`
    // is in seconds. A non-zero exit status is not a failure. Throws Cancelled
    // when `stop` was or gets requested, BrevantError when the time limit passed
    // or standard output went over kOutputLimit, and ProcessLaunchError when the
    // child could not be started.
    ProcessResult run(const std::string& path, const std::vector<std::string>& arguments,
                      std::string_view input = {}, const std::optional<std::string>& directory = std::nullopt,
                      double timeout = 60, const Environment& environment = {}, std::stop_token stop = {});

    // Stops every running child (terminate request, then a kill one second
    // later). Each run then ends with its child's status. Any thread, any time.
    void cancelAll();

    // Number of children running now.
    std::size_t runningCount() const;

    struct Child;

private:
    mutable std::mutex lock_;
    std::map<std::uint64_t, std::shared_ptr<Child>> running_;
    std::uint64_t nextRun_ = 0;
};

// Keeps a write to a closed pipe or socket from ending the app: SIGPIPE is
// ignored (writes fail with EPIPE instead). Children get it back at default.
// Called by the app at start and by every ProcessRunner.
void ignoreBrokenPipeSignal();

// The user-facing sentences of the runner's failures.
namespace ProcessMessages {
inline constexpr std::string_view kTimedOut = "The request timed out. Check your connection and try again.";
inline constexpr std::string_view kTooMuchData =
    "The tool returned too much data. Reduce the sync size and try again.";
} // namespace ProcessMessages

} // namespace brevant
