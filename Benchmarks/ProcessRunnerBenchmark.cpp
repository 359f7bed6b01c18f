// Process runner figures: the cost of starting a child (100 sequential runs of
// /bin/true through the runner, next to the same runs with a bare posix_spawn
// and waitpid, timed the same way) and one run that moves 12 MB each way on
// standard input, output and error at once. Prints a report; asserts nothing.
//
//   brevant-process-bench [--runs N]

#include "ProcessRunner.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Takes one time sample per child in two loops, first through the runner and then through the bare
// spawn, and passes both series through summarise and print so that they get the same arithmetic.
// The closing ratio divides the sums of the two series. The transfer test then reuses the same
// runner for a single timed run, where an exception is printed with the time spent and the program
// still returns 0.
extern char** environ;

using namespace brevant;

namespace {

using Timer = std::chrono::steady_clock;

double millisecondsSince(Timer::time_point start) {
    return std::chrono::duration<double, std::milli>(Timer::now() - start).count();
}

struct Figures {
    double total = 0, median = 0, p95 = 0, worst = 0;
};

// Takes its own copy because it sorts. The series must not be empty, as the index and back() need
// an element; main keeps runs at 1 or more. With 100 samples the median is element 50, the upper
// of the middle two, and p95 is element 95.
Figures summarise(std::vector<double> times) {
    Figures f;
    for (double t : times)
        f.total += t;
    std::sort(times.begin(), times.end());
    f.median = times[times.size() / 2];
    f.p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    f.worst = times.back();
    return f;
}

// The mean divides by runs, so runs must equal the number of samples behind the total.
void print(const char* name, const Figures& f, int runs) {
    std::printf("  %-28s total %8.1f ms   mean %6.3f ms   median %6.3f ms   p95 %6.3f ms   max %6.3f ms\n",
                name, f.total, f.total / runs, f.median, f.p95, f.worst);
}

} // namespace

int main(int argc, char** argv) {
    int runs = 100;
    // Text that is not a number gives 0 from atoi and is raised to 1. A final --runs without a
    // value is skipped and leaves 100.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));

    ProcessRunner runner;
    std::printf("Starting a child: %d sequential runs of /bin/true\n", runs);
    std::vector<double> viaRunner, viaSpawn;
    for (int i = 0; i < runs; ++i) {
        auto start = Timer::now();
        auto result = runner.run("/bin/true", {}, {}, std::nullopt, 30);
        viaRunner.push_back(millisecondsSince(start));
        if (result.status != 0) std::printf("  unexpected status %d\n", result.status);
    }
    for (int i = 0; i < runs; ++i) {
        auto start = Timer::now();
        char program[] = "/bin/true";
        char* args[] = {program, nullptr};
        pid_t pid = -1;
        // Waiting is part of the sample, so it covers the child's whole life and reaps it. It
        // depends on a successful spawn, because waitpid with -1 would wait for any child.
        if (::posix_spawn(&pid, program, nullptr, nullptr, args, environ) == 0) ::waitpid(pid, nullptr, 0);
        viaSpawn.push_back(millisecondsSince(start));
    }
    Figures runnerFigures = summarise(viaRunner), spawnFigures = summarise(viaSpawn);
    print("ProcessRunner::run", runnerFigures, runs);
    print("posix_spawn + waitpid", spawnFigures, runs);
    std::printf("  ratio (runner / bare spawn, totals): %.2f\n", runnerFigures.total / spawnFigures.total);
    std::printf("  (the runner also makes three pipes, a clean environment, a process group and reads\n"
                "   both output streams to their end; the bare spawn shares this process's streams)\n\n");

    const std::size_t size = ProcessRunner::kOutputLimit; // 12 MB, the most a run keeps
    std::string input(size, 'i');
    std::printf("Moving %zu bytes each way on standard input, output and error at once\n", size);
    // Declared outside the try so that the handler can also tell the time spent.
    auto start = Timer::now();
    try {
        auto result =
            runner.run(BREVANT_TEST_CHILD, {"pump", std::to_string(size)}, input, std::nullopt, 120);
        double ms = millisecondsSince(start);
        // The rate counts the requested size once per stream: 12,000,000 bytes in 100 ms would be
        // 36 MB in 0.1 s, or 360 MB/s.
        std::printf(
            "  status %d, output %zu bytes, error %zu bytes, %.1f ms, %.0f MB/s over all three streams\n",
            result.status, result.output.size(), result.error.size(), ms, 3.0 * size / 1e6 / (ms / 1e3));
    } catch (const std::exception& error) {
        std::printf("  failed after %.1f ms: %s\n", millisecondsSince(start), error.what());
    }
    return 0;
}
