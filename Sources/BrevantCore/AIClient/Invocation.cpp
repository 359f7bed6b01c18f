// Running `claude` or `codex` for one request, and the sign-in check.

#include "AIClient.h"

#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/UUID.h"
#include "ProcessRunner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace brevant {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunFolderPrefix = "brevant-ai-";

std::string displayName(AIProvider provider) {
    return std::string(rawValue(provider));
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Writes a file that only its owner may read, atomically: a private temporary
// file in the same folder, renamed over the name.
void writePrivateFile(const fs::path& path, std::string_view bytes) {
    fs::path temporary = path;
    temporary += ".partial";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throwErrno("cannot create file", temporary);
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int saved = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            errno = saved;
            throwErrno("cannot write file", temporary);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        throwErrno("cannot write file", temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        throwErrno("cannot write file", path);
    }
}

// Holds an flock on the folder open at `fd`, waiting for it when `wait`;
// false when another holds it (without waiting) or the lock fails.
bool lockFolder(int fd, bool wait) {
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// The run folder of one request, removed with everything in it when the
// request ends, however it ends. For the run's life the folder itself is
// flocked through a descriptor closed on exec, so that the start-up sweep of
// another process (on another data folder, sharing the base) leaves it alone;
// the kernel lets go of the lock however this process ends.
class RunFolder {
public:
    explicit RunFolder(const fs::path& parent) {
        for (;;) {
            path_ = parent / (std::string(kRunFolderPrefix) + UUID::random().string());
            if (::mkdir(path_.c_str(), 0700) != 0) throwErrno("cannot create the run folder", path_);
            fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd_ < 0) {
                // A sweep took it between the two calls: another name.
                if (errno == ENOENT) continue;
                throwErrno("cannot create the run folder", path_);
            }
            if (!lockFolder(fd_, true)) throwErrno("cannot create the run folder", path_);
            // A sweep that locked it first has removed it by now: another name.
            struct stat held {};
            struct stat named {};
            if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 &&
                held.st_ino == named.st_ino && held.st_dev == named.st_dev)
                return;
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~RunFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
        if (fd_ >= 0) ::close(fd_);
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
};

} // namespace

std::optional<std::string> AIClient::readAnswerFile(const fs::path& path) {
    // Never through a link, and never waiting on a pipe or device put in its
    // place: only a regular file of at most the runner's output cap is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    auto tooMuch = [fd]() -> std::optional<std::string> {
        ::close(fd);
        throw BrevantError(std::string(ProcessMessages::kTooMuchData));
    };
    if (static_cast<std::uint64_t>(info.st_size) > ProcessRunner::kOutputLimit) return tooMuch();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        // The file may still be growing.
        if (bytes.size() + static_cast<std::size_t>(n) > ProcessRunner::kOutputLimit) return tooMuch();
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

namespace {

// A folder that only this user can use: a folder (not a link) of the
// user's with no access for others.
bool isPrivateFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

} // namespace

fs::path AIClient::runFolderBase() {
    // The session's private runtime folder, when it is one.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        fs::path folder(runtime);
        if (folder.is_absolute() && isPrivateFolder(folder) && ::access(runtime, W_OK | X_OK) == 0)
            return folder;
    }
    // Else a private folder of the user's in the temporary folder.
    std::error_code ignored;
    fs::path temporary = fs::temp_directory_path(ignored);
    if (temporary.empty()) temporary = "/tmp";
    fs::path folder = temporary / ("brevant-" + std::to_string(::geteuid()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return temporary;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
        if ((info.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
        if (isPrivateFolder(folder)) return folder;
    }
    // Someone else holds that name: the run folders (each 0700) go straight
    // into the temporary folder.
    return temporary;
}

void AIClient::removeStaleRunFolders(const fs::path& base) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(kRunFolderPrefix, 0) != 0) continue;
        std::error_code ignored;
        if (!entry.is_directory(ignored) || entry.is_symlink(ignored)) continue;
        // Only the user's own folders.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || info.st_uid != ::geteuid()) continue;
        // Only folders no live run holds: the lock is taken, and kept while
        // the folder goes, so a run starting meanwhile picks another name.
        int fd = ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        if (::fstat(fd, &held) == 0 && held.st_ino == info.st_ino && held.st_dev == info.st_dev &&
            held.st_uid == ::geteuid() && lockFolder(fd, false))
            fs::remove_all(entry.path(), ignored);
        ::close(fd);
    }
}

std::optional<std::string> AIClient::modelProblem(std::string_view model) {
    if (model.starts_with('-'))
        return "A model name can’t start with “-”. Enter the name as the provider writes it, or leave Model "
               "empty for the provider’s default.";
    return std::nullopt;
}

AIAnswer AIClient::answer(const AIRequest& request, std::stop_token stop) const {
    const Preferences& preferences = request.preferences;
    AIProvider provider = preferences.provider;
    std::string name = displayName(provider);
    auto executable = ProcessRunner::executable(command(provider), preferences.executablePath);
    if (!executable)
        throw BrevantError("Connect " + name + " CLI in Connections to ask your knowledge base.");
    if (auto problem = modelProblem(preferences.model)) throw BrevantError(*problem);
    checkRuns(request.tools);
    if (allow) allow();
    if (stop.stop_requested()) throw Cancelled();

    RunFolder folder(runFolderParent.empty() ? runFolderBase() : runFolderParent);
    auto evidence = context(request.messages, request.attachmentText);
    auto attached = images(evidence.sources, request.images);
    std::string text = prompt(request, evidence, attached, Date::systemNow());
    std::vector<MCPRun> tools = usableTools(request.tools);

    std::vector<std::string> arguments;
    if (provider == AIProvider::codex) {
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < attached.size(); ++i) {
            fs::path file = folder.path() / imageFileName(i + 1, attached[i].image.type);
            writePrivateFile(file, attached[i].image.data);
            files.push_back(file);
        }
        arguments = codexArguments(folder.path(), preferences.model, tools, files);
    } else {
        writePrivateFile(folder.path() / "mcp.json", mcpConfig(tools));
        arguments = claudeArguments(folder.path(), preferences.model, tools, !attached.empty());
    }
    std::string input = standardInput(provider, text, attached);

    ProcessRunner& processes = runner ? *runner : ProcessRunner::shared();
    ProcessResult result =
        processes.run(*executable, arguments, input, folder.path().string(),
                      request.tools.empty() ? timeout : timeoutWithTools, environment(tools), stop);
    RunOutput run{result.status, std::move(result.output), std::nullopt};
    if (provider == AIProvider::codex) {
        try {
            run.answerFile = readAnswerFile(folder.path() / "answer.txt");
        } catch (const BrevantError&) {
            // Reading fails on it after the run's usage is recorded.
            run.answerFileTooLarge = true;
        }
    }
    return read(request, evidence, run);
}

std::string AIClient::status(const Preferences& preferences, std::stop_token stop, double timeout,
                             ProcessRunner* runner) {
    std::string name = displayName(preferences.provider);
    auto executable = ProcessRunner::executable(command(preferences.provider), preferences.executablePath);
    if (!executable) {
        std::string sentence =
            name + " CLI was not found. Install it, sign in, then choose its executable in Connections.";
        // Without a chosen executable, say where the tool was looked for.
        if (preferences.executablePath.empty()) {
            std::string folders;
            for (const auto& folder : ProcessRunner::searchFolders(ProcessRunner::homeDirectory()))
                folders += (folders.empty() ? "" : ", ") + folder;
            sentence += " Looked for “" + command(preferences.provider) + "” in " + folders + ".";
        }
        throw BrevantError(sentence);
    }
    std::vector<std::string> arguments = preferences.provider == AIProvider::claude
                                             ? std::vector<std::string>{"auth", "status"}
                                             : std::vector<std::string>{"login", "status"};
    ProcessRunner& processes = runner ? *runner : ProcessRunner::shared();
    ProcessResult result = processes.run(*executable, arguments, {}, std::nullopt, timeout, {}, stop);
    if (result.status != 0)
        throw BrevantError("Sign in to " + name + " in a terminal, then check the connection again.");
    if (preferences.provider == AIProvider::claude) {
        Json output = Json::parse(result.output.begin(), result.output.end(), nullptr, false);
        if (!output.is_discarded() && output.is_object()) {
            auto loggedIn = output.find("loggedIn");
            if (loggedIn != output.end() && loggedIn->is_boolean() && !loggedIn->get<bool>())
                throw BrevantError(
                    "Claude is installed but signed out. Run claude auth login in a terminal.");
        }
    }
    return name + " is installed and signed in.";
}

} // namespace brevant
