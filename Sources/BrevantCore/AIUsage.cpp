/*
 * Turns AI provider output into token records, totals and grades them, and reads the Codex plan's
 * rate limits. The claude and codex parsers build AIUsage records, which the UsageMeter functions
 * sum over seven days, compare with the limits and drop after 31 days. Plan reading runs a child
 * process: readBlocking starts an AppServer, writes three JSON-RPC lines, polls the output for the
 * reply with id 2 and hands that to CodexPlan::parse. One steady-clock deadline covers both
 * writing and reading, and the AppServer destructor ends the child on whichever path returns.
 */
#include "AIUsage.h"

#include "Platform/Text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

extern char** environ;

namespace brevant {

namespace UsageMeter {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
} // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // Two numbers can overflow only when they have the same sign, so the sign of b alone tells
    // which end was passed: kMax + 1 gives kMax, kMin + -1 gives kMin.
    return b > 0 ? kMax : kMin;
}

std::int64_t tokenCount(const Json& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return 0;
    // Unsigned values are tested first because the JSON library also reports them as integers;
    // read as signed, a value above kMax would turn negative and then count as 0.
    if (it->is_number_unsigned()) {
        auto value = it->get<std::uint64_t>();
        return value > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(value);
    }
    if (it->is_number_integer()) return std::max<std::int64_t>(0, it->get<std::int64_t>());
    double value = std::trunc(it->get<double>());
    // Written as a negation so that NaN ends here too, together with negatives and fractions such
    // as 0.9, which the truncation has made 0.
    if (!(value > 0)) return 0;
    // 2^63 is the first double past the range.
    if (value >= 9223372036854775808.0) return kMax;
    return static_cast<std::int64_t>(value);
}

// Thousands are cut, not rounded: 12,999 gives "12K" and 999,999 gives "999K". Millions are
// rounded to one decimal, which is dropped for exact multiples only: 3,000,000 gives "3M", but
// 1,999,999 gives "2.0M".
std::string format(std::int64_t tokens) {
    if (tokens < 1000) return std::to_string(tokens);
    if (tokens < 1'000'000) return std::to_string(tokens / 1000) + "K";
    double millions = static_cast<double>(tokens) / 1'000'000.0;
    double whole = std::round(millions);
    if (millions == whole) return std::to_string(static_cast<std::int64_t>(whole)) + "M";
    // to_chars formats like printf("%.1f") in the C locale, whatever the
    // process locale says about the decimal separator.
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, millions, std::chars_format::fixed, 1);
    if (error != std::errc()) return std::to_string(tokens / 1'000'000) + "M";
    return std::string(buffer, end) + "M";
}

Week week(const std::vector<AIUsage>& usage, Date now) {
    Date cutoff = now.adding(-weekSeconds);
    Week totals;
    for (const AIUsage& record : usage) {
        // A record dated exactly seven days ago is left out, while one dated after `now` is
        // counted, as there is no upper bound.
        if (!(record.date > cutoff)) continue;
        std::int64_t total = record.totalTokens();
        totals.tokens = saturatingAdd(totals.tokens, total);
        // Cached tokens are a separate figure and are not added to `tokens`, whose total is input
        // plus output.
        totals.cachedTokens = saturatingAdd(totals.cachedTokens, record.cachedTokens);
        if (record.automatic) totals.automaticTokens = saturatingAdd(totals.automaticTokens, total);
        totals.requests += 1;
    }
    return totals;
}

Level level(std::int64_t tokens, std::int64_t limit, std::optional<std::int64_t> planPercent,
            std::int64_t planPause) {
    // The token limit is tested before the plan, so `reached` wins over `near`. With a limit of
    // 5,000,000, 3,999,999 tokens are normal, 4,000,000 are near and 5,000,000 are reached.
    if (limit > 0) {
        if (tokens >= limit) return Level::reached;
        if (static_cast<double>(tokens) >= static_cast<double>(limit) * nearShare) return Level::near;
    }
    // The plan can raise the level to `near` but not to `reached`. Without a plan figure, or with
    // a pause of 0, it has no say.
    if (planPercent && planPause > 0 && *planPercent >= planPause) return Level::near;
    return Level::normal;
}

std::vector<AIUsage> trimmed(const std::vector<AIUsage>& usage, Date now) {
    Date cutoff = now.adding(-keptSeconds);
    std::vector<AIUsage> kept;
    kept.reserve(usage.size());
    for (const AIUsage& record : usage)
        if (record.date > cutoff) kept.push_back(record);
    return kept;
}

} // namespace UsageMeter

std::int64_t AIUsage::totalTokens() const {
    return UsageMeter::saturatingAdd(inputTokens, outputTokens);
}

std::optional<AIUsage> AIUsage::claude(const Json& object, const Clock& clock) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find("usage");
    if (it == object.end() || !it->is_object()) return std::nullopt;
    using UsageMeter::saturatingAdd;
    using UsageMeter::tokenCount;
    const Json& usage = *it;
    std::int64_t cached = tokenCount(usage, "cache_read_input_tokens");
    // The input is the sum of three separate counts, cache reads included. With 10 new, 200
    // written to the cache and 3,000 read from it, input is 3,210 and cached is 3,000.
    std::int64_t input = saturatingAdd(
        saturatingAdd(tokenCount(usage, "input_tokens"), tokenCount(usage, "cache_creation_input_tokens")),
        cached);
    return AIUsage(AIProvider::claude, "", false, input, cached, tokenCount(usage, "output_tokens"),
                   clock.now());
}

std::optional<AIUsage> AIUsage::codex(std::string_view output, const Clock& clock) {
    using UsageMeter::saturatingAdd;
    using UsageMeter::tokenCount;
    std::size_t end = output.size();
    // From the last line to the first; empty lines are skipped.
    while (end > 0) {
        // `end` is one past the current line, so the search for the line feed before it starts at
        // end - 1. For "a\nb" the first round takes "b" and sets end to 1; the second finds no
        // line feed, takes "a" and sets end to 0, which stops the loop.
        std::size_t start = output.rfind('\n', end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = output.substr(start, end - start);
        end = start == 0 ? 0 : start - 1;
        if (line.empty()) continue;
        Json event = parseEventLine(line);
        if (event.is_discarded()) continue;
        auto type = event.find("type");
        if (type == event.end() || !type->is_string() ||
            type->get_ref<const std::string&>() != "turn.completed")
            continue;
        auto usage = event.find("usage");
        // A completed turn without a usage object does not end the search; an earlier one that has
        // it is used instead.
        if (usage == event.end() || !usage->is_object()) continue;
        return AIUsage(
            AIProvider::codex, "", false, tokenCount(*usage, "input_tokens"),
            tokenCount(*usage, "cached_input_tokens"),
            saturatingAdd(tokenCount(*usage, "output_tokens"), tokenCount(*usage, "reasoning_output_tokens")),
            clock.now());
    }
    return std::nullopt;
}

// ---- The Codex plan ----

namespace {

// The integer value of a JSON number, a fraction cut toward zero and clamped
// to the 64-bit range; none for any other value.
std::optional<std::int64_t> integerValue(const Json& value) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // As in tokenCount, unsigned comes first so that values above the signed maximum clamp instead
    // of wrapping.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(max) ? max : static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    double cut = std::trunc(value.get<double>());
    // The two bounds differ on purpose: 2^63 is already one past the maximum, hence >=, whereas
    // -2^63 is the minimum itself and still fits, hence a strict <.
    if (cut >= 9223372036854775808.0) return max;
    if (cut < -9223372036854775808.0) return min;
    return static_cast<std::int64_t>(cut);
}

} // namespace

std::optional<CodexPlan> CodexPlan::parse(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return std::nullopt;
    auto limits = result->find("rateLimits");
    if (limits == result->end() || !limits->is_object()) return std::nullopt;

    // A window whose figure is missing or not a number competes as 0. If it is still the chosen
    // one after the loop, the check there gives none.
    auto percentOf = [](const Json& window) -> std::int64_t {
        auto it = window.find("usedPercent");
        return it == window.end() ? 0 : integerValue(*it).value_or(0);
    };

    const Json* chosen = nullptr;
    std::int64_t best = 0;
    for (const char* name : {"primary", "secondary"}) {
        auto window = limits->find(name);
        if (window == limits->end() || !window->is_object()) continue;
        std::int64_t percent = percentOf(*window);
        // The strict comparison keeps the earlier window on a tie: 40 and 40 choose primary, 40
        // and 41 choose secondary. The first window found is taken whatever its percentage.
        if (!chosen || percent > best) {
            // Points into `reply`, which stays unchanged for the rest of this method.
            chosen = &*window;
            best = percent;
        }
    }
    if (!chosen) return std::nullopt;
    auto used = chosen->find("usedPercent");
    if (used == chosen->end() || !used->is_number()) return std::nullopt;

    CodexPlan plan;
    plan.usedPercent = best;
    auto type = limits->find("planType");
    if (type != limits->end() && type->is_string()) plan.planType = type->get<std::string>();
    auto minutes = chosen->find("windowDurationMins");
    if (minutes != chosen->end() && minutes->is_number()) plan.windowMinutes = integerValue(*minutes);
    auto resets = chosen->find("resetsAt");
    if (resets != chosen->end() && resets->is_number()) plan.resetsAt = Date::fromUnix(resets->get<double>());
    return plan;
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// The result is capped at a minute so that it fits poll's int argument; a day would be 86,400,000
// ms and comes back as 60,000. Less than a full millisecond is cut to 0, which callers treat as
// expired.
int millisecondsUntil(Deadline deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
}

void closeQuietly(int& fd) {
    if (fd >= 0) ::close(fd);
    // Marking the descriptor as closed makes a second call do nothing, so a number the system has
    // since given to another file is not closed by mistake.
    fd = -1;
}

// Writes to a pipe whose reader may be gone: SIGPIPE is held back for this
// thread and a signal the write raised is taken off again, so the process is
// never brought down, whatever its own SIGPIPE setting. Gives up at the deadline.
bool writeWithoutSIGPIPE(int fd, std::string_view data, Deadline deadline) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pendingBefore;
    sigemptyset(&pendingBefore);
    sigpending(&pendingBefore);
    // A SIGPIPE that was already pending belongs to someone else and must not be taken off at the
    // end.
    bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    bool ok = true;
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The pipe is non-blocking, so a full one reports EAGAIN; poll then waits for room. A
        // closed reader shows up as POLLERR and ends the loop.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            int wait = millisecondsUntil(deadline);
            if (wait > 0 && ::poll(&p, 1, wait) > 0 && !(p.revents & (POLLERR | POLLHUP))) continue;
        }
        ok = false;
        break;
    }
    if (!wasPending) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            timespec zero{0, 0};
            // Takes the signal without waiting. This has to come before the old mask is restored,
            // because unblocking a pending SIGPIPE would deliver it.
            while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ok;
}

// One `codex app-server` child in a process group of its own.
class AppServer {
public:
    AppServer() = default;
    AppServer(const AppServer&) = delete;
    AppServer& operator=(const AppServer&) = delete;
    ~AppServer() { end(); }

    bool start(const std::string& executable) {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other programs this process starts; the
        // copies made for the child's standard streams do not carry the flag.
        if (::pipe2(in, O_CLOEXEC) != 0) return false;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return false;
        }
        // These two ends belong to the object from here on. The child's ends are closed right
        // after the spawn: if this process kept the write end of `out`, reading would not see the
        // end of the output when the child exits.
        input_ = in[1];
        output_ = out[0];
        ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
        ::fcntl(output_, F_SETFL, ::fcntl(output_, F_GETFL) | O_NONBLOCK);

        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attributes;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::error_code ignored;
        std::string folder = std::filesystem::temp_directory_path(ignored).string();
        if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        sigset_t none, defaults;
        // A child inherits the blocked signals and the ignored ones. Clearing the mask and
        // restoring the defaults lets SIGTERM from end() work whatever this process has set.
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // Group 0 means a new group whose id is the child's pid. end() relies on this: it signals
        // -pid_, which reaches the tool's own children but not this process.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes,
                                 POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::string program = executable;
        std::string argument = "app-server";
        char* argv[] = {program.data(), argument.data(), nullptr};
        // posix_spawn returns the error number itself, not -1, and does not search PATH, so
        // `executable` has to be a path.
        int failed = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in[0]);
        ::close(out[1]);
        if (failed != 0) {
            pid_ = -1;
            closeQuietly(input_);
            closeQuietly(output_);
            return false;
        }
        return true;
    }

    int input() const { return input_; }
    int output() const { return output_; }
    void closeInput() { closeQuietly(input_); }

    // Ends the whole group: SIGTERM, then SIGKILL after the grace, and reaps
    // the child. Safe to call twice.
    void end() {
        closeQuietly(input_);
        closeQuietly(output_);
        // Without a child this must return here: kill with a negated 0 or -1 would address this
        // process's own group or process 1.
        if (pid_ <= 0) return;
        if (!reaped()) {
            ::kill(-pid_, SIGTERM);
            auto giveUp = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(CodexPlan::terminationGrace * 1000));
            while (!reaped() && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Whatever is left of the group (a grandchild holding the pipe) goes too.
        ::kill(-pid_, SIGKILL);
        if (!reaped()) {
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
    }

private:
    // Checks without blocking and remembers the answer, since a child can be waited for once only.
    // ECHILD means there is nothing left to wait for and counts as ended too.
    bool reaped() {
        if (exited_) return true;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) exited_ = true;
        return exited_;
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int input_ = -1;
    int output_ = -1;
};

// A reply line of the server is never this long; a flood is cut off here.
constexpr std::size_t kMaxPendingLine = 4 * 1024 * 1024;

} // namespace

std::optional<CodexPlan> CodexPlan::readBlocking(const std::string& executable, double timeout) {
    // The negation also turns NaN into 0. The cap of one day below keeps the conversion to
    // milliseconds within range.
    if (!(timeout > 0)) timeout = 0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout, 86400.0) * 1000));
    AppServer server;
    if (!server.start(executable)) return std::nullopt;

    // One JSON message per line, sent in one go without waiting for the reply to id 1. The middle
    // message has no id, so it is a notification and gets no reply.
    static constexpr std::string_view requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"brevant","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"account/rateLimits/read"})"
        "\n";
    // A tool that exits at once closes its input; that ends the read with none
    // once its output ends too.
    writeWithoutSIGPIPE(server.input(), requests, deadline);

    std::string buffer;
    char chunk[65536];
    while (true) {
        int wait = millisecondsUntil(deadline);
        if (wait <= 0) return std::nullopt;
        pollfd p{server.output(), POLLIN, 0};
        int ready = ::poll(&p, 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (ready == 0) continue; // the deadline check above ends the loop
        ssize_t n = ::read(server.output(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::nullopt;
        }
        if (n == 0) return std::nullopt; // the output ended before the reply
        // The bytes kept from earlier reads hold no line feed, so the search starts at the new
        // ones; a long line arriving in many chunks is not scanned again from its start.
        std::size_t scanFrom = buffer.size();
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t lineStart = 0;
        std::size_t newline;
        while ((newline = buffer.find('\n', std::max(scanFrom, lineStart))) != std::string::npos) {
            std::string_view line(buffer.data() + lineStart, newline - lineStart);
            lineStart = newline + 1;
            Json message = parseEventLine(line);
            if (message.is_discarded()) continue;
            auto id = message.find("id");
            // Skips the reply to id 1, notifications without an id and ids that are not numbers.
            // An error reply with id 2 does get through, and parse then gives none at once instead
            // of waiting for the deadline.
            if (id == message.end() || integerValue(*id) != 2) continue;
            server.closeInput();
            auto plan = parse(message);
            server.end();
            return plan;
        }
        // Keeps just the unfinished last line. The views taken above point into the buffer, so it
        // may be erased only after the loop.
        buffer.erase(0, lineStart);
        if (buffer.size() > kMaxPendingLine) return std::nullopt;
    }
}

std::future<std::optional<CodexPlan>> CodexPlan::read(std::string executable, double timeout) {
    // The closure owns the path, so the caller's string may go away. A future from std::async
    // waits in its destructor, so dropping it blocks until the read has ended.
    return std::async(std::launch::async, [executable = std::move(executable), timeout] {
        return readBlocking(executable, timeout);
    });
}

} // namespace brevant
