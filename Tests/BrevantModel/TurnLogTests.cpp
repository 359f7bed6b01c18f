// The diagnostic log of the first paint and of long main-thread turns that
// benchmarks of the running app ask for through the environment.

#include "ModelTestSupport.h"

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "TurnLog.h"

#include <QCoreApplication>
#include <QEvent>

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

// One parsed line of the log. A "painted" line fills only the kind and the first number; a "turn"
// line has its start, end, processor time and two counts. The counts start at -1 so that an unread
// one differs from a real zero.
struct TurnLogLine {
    std::string kind;
    double first = 0;
    double second = 0;
    double cpu = 0;
    long waits = -1;
    long preemptions = -1;
};

// Reads the file as it is now; a file that cannot be opened gives no lines. A line with too few or
// malformed numbers fails the test with its text but is still returned.
std::vector<TurnLogLine> turnLogLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<TurnLogLine> lines;
    for (std::string text; std::getline(in, text);) {
        std::istringstream fields(text);
        TurnLogLine line;
        fields >> line.kind >> line.first;
        if (line.kind == "turn") fields >> line.second >> line.cpu >> line.waits >> line.preemptions;
        // Reading the last number may reach the end of the text, which fail() does not count as a
        // failure.
        EXPECT_FALSE(fields.fail()) << text;
        lines.push_back(line);
    }
    return lines;
}

// Uses the log's own conversion, so the result can be compared directly with the times in the
// file.
double turnLogNow() {
    return TurnLog::monotonicMilliseconds(std::chrono::steady_clock::now());
}

// An unset or empty file name leaves the log off, whatever the minimum says. With a file, a
// minimum that is not a finite number of zero or more, read from the whole text, is dropped and
// the log stays on: "5ms" and "1e400", which overflows a double, both give no minimum.
TEST(TurnLog, EnvironmentTurnsItOnAndSetsTheShortestTurnWritten) {
    struct Case {
        std::optional<std::string> file;
        std::optional<std::string> minimum;
        bool on;
        std::optional<double> expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "5", false, std::nullopt},
        {"", "5", false, std::nullopt},
        {"/tmp/turns.log", std::nullopt, true, std::nullopt},
        {"/tmp/turns.log", "", true, std::nullopt},
        {"/tmp/turns.log", "5", true, 5.0},
        {"/tmp/turns.log", "0", true, 0.0},
        {"/tmp/turns.log", "12.5", true, 12.5},
        {"/tmp/turns.log", "-1", true, std::nullopt},
        {"/tmp/turns.log", "5ms", true, std::nullopt},
        {"/tmp/turns.log", "nan", true, std::nullopt},
        {"/tmp/turns.log", "1e400", true, std::nullopt},
    };
    for (const auto& c : cases) {
        ScopedVariable file("BREVANT_TURN_LOG", c.file);
        ScopedVariable minimum("BREVANT_TURN_LOG_MIN_MS", c.minimum);
        auto options = TurnLog::optionsFromEnvironment();
        SCOPED_TRACE(c.file.value_or("(unset)") + " / " + c.minimum.value_or("(unset)"));
        ASSERT_EQ(options.has_value(), c.on);
        // The cases that are off end here, because the first of them has no file name to
        // dereference below.
        if (!options) continue;
        EXPECT_EQ(options->file, fs::path(*c.file));
        EXPECT_EQ(options->minimumTurnMilliseconds, c.expected);
    }
}

// Processor time used by the calling thread, in milliseconds: 2 s and 500000 ns give 2000.5. Time
// spent asleep does not count, and the value means something only when compared with another one
// from the same thread.
double turnLogThreadCPU() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TEST(TurnLog, WritesEachBlockedTurnWithItsProcessorTimeAndNoShortOnes) {
    TempFolder folder("brevant-turn-log");
    fs::path file = folder / "turns.log";
    // A turn that sleeps (long, with next to no processor time) and one that
    // computes (its processor time is at least what it used).
    struct Blocked {
        bool computes;
        double from = 0;
        double until = 0;
    };
    std::vector<Blocked> blocked = {{false}, {true}};
    {
        // The log lives in its own block, so it has ended before the file is read.
        TurnLog log({file, 40.0});
        settle(100);
        for (auto& turn : blocked) {
            // A timer of zero runs the body from the event loop, as a turn of its own that the log
            // can see. The reference stays valid because blocked outlives the block.
            QTimer::singleShot(0, [&turn] {
                turn.from = turnLogNow();
                if (turn.computes) {
                    double cpu = turnLogThreadCPU();
                    // Spins until the thread has used 80 ms of processor time, not until 80 ms
                    // have passed, so being interrupted by other processes does not shorten the
                    // work.
                    while (turnLogThreadCPU() - cpu < 80) {
                    }
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(120));
                }
                turn.until = turnLogNow();
            });
            ASSERT_TRUE(waitUntil([&] { return turn.until > 0; }));
            settle(100);
        }
    }
    auto lines = turnLogLines(file);
    // Each line must meet the 40 ms minimum. The number of lines is not checked, because a slow
    // machine may produce further long turns.
    for (const auto& line : lines) {
        ASSERT_EQ(line.kind, "turn");
        EXPECT_GE(line.second - line.first, 40.0);
        EXPECT_GE(line.cpu, 0.0);
        EXPECT_GE(line.waits, 0);
        EXPECT_GE(line.preemptions, 0);
    }
    for (const auto& turn : blocked) {
        SCOPED_TRACE(turn.computes ? "computing" : "sleeping");
        // A line covers the blocked turn when it starts no later and ends no earlier than the body
        // did. Exactly one may, since turns follow each other on one thread.
        std::vector<TurnLogLine> covering;
        for (const auto& line : lines)
            if (line.first <= turn.from && line.second >= turn.until) covering.push_back(line);
        // The blocked turn is there, on the shared clock, about as long as it
        // was (a busy machine may stretch it).
        ASSERT_EQ(covering.size(), 1u);
        EXPECT_GE(covering[0].second - covering[0].first, turn.until - turn.from);
        EXPECT_LT(covering[0].second - covering[0].first, turn.until - turn.from + 5000.0);
        if (turn.computes) {
            EXPECT_GE(covering[0].cpu, 80.0);
            // Processor time cannot exceed elapsed time on one thread; the extra millisecond
            // allows for two different clocks.
            EXPECT_LE(covering[0].cpu, covering[0].second - covering[0].first + 1);
        } else {
            // Sleeping is waiting.
            EXPECT_LT(covering[0].cpu, 60.0);
            EXPECT_GE(covering[0].waits, 1);
        }
    }
}

TEST(TurnLog, WithoutAMinimumWritesOnlyTheFirstPaint) {
    TempFolder folder("brevant-turn-log");
    fs::path file = folder / "turns.log";
    // A plain object is enough to receive the paint events; no real window is needed.
    QObject window;
    double sent = 0;
    {
        TurnLog log({file, std::nullopt});
        // Nothing of the log runs while nothing happens.
        settle(100);
        EXPECT_TRUE(turnLogLines(file).empty());
        sent = turnLogNow();
        // Two paints are queued together and must still give a single line. Qt takes ownership of
        // posted events, so they are not deleted here.
        QCoreApplication::postEvent(&window, new QEvent(QEvent::Paint));
        QCoreApplication::postEvent(&window, new QEvent(QEvent::Paint));
        // The file is read while the log is still alive, so the line has to be written out at the
        // paint and not held back until the log ends.
        ASSERT_TRUE(waitUntil([&] { return !turnLogLines(file).empty(); }));
        settle(50);
        // A later paint is not the first one.
        QCoreApplication::postEvent(&window, new QEvent(QEvent::Paint));
        settle(50);
    }
    auto lines = turnLogLines(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].kind, "painted");
    // The logged time lies between the moment before posting and now, which also shows that it is
    // on the same clock.
    EXPECT_GE(lines[0].first, sent);
    EXPECT_LE(lines[0].first, turnLogNow());
}

TEST(TurnLog, AFileThatCannotBeOpenedIsSaidAndNothingStarts) {
    TempFolder folder("brevant-turn-log");
    // The folder "missing" is never created, so the file cannot be opened. Started from the
    // environment this gives no log, while the constructor throws.
    ScopedVariable file("BREVANT_TURN_LOG", (folder / "missing" / "turns.log").string());
    ScopedVariable minimum("BREVANT_TURN_LOG_MIN_MS", "1");
    EXPECT_EQ(TurnLog::startFromEnvironment(), nullptr);
    EXPECT_THROW(TurnLog({folder / "missing" / "turns.log", 1.0}), std::runtime_error);
}

} // namespace
