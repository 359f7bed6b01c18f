/*
 * Checks how command line tools are found, started, fed, read, limited in time and stopped, using
 * real child processes. The child is a helper program that takes a list of commands such as print,
 * sleep or pidfile, so each test spells out the child's behaviour in its arguments. Tests about
 * stopping let the child write its process ids to a file, read them from there and then check that
 * the whole process group is gone. The lookup tests start nothing and work on temporary home
 * folders. Near the end the test program starts itself again to play the app, and kills that copy.
 */
#include "ChildProcesses.h"
#include "ProcessRunner.h"
#include "TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <set>
#include <spawn.h>
#include <stop_token>
#include <sys/wait.h>
#include <thread>

extern char** environ;

using namespace brevant;
using namespace brevant::testing;
using namespace std::chrono_literals;

namespace {

// Path of the helper program, handed in as a macro from outside the source.
const std::string kChild = BREVANT_TEST_CHILD;

using Seconds = std::chrono::duration<double>;

// Measured on the steady clock, so a change of the system time cannot upset the time bounds
// checked below.
double elapsedSince(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Also creates the parent folders. The permissions are replaced on each call, so calling it again
// for the same path can turn a plain file into an executable one.
void makeExecutable(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// Gives the lines as a set, because the order in which a child prints its variables does not
// matter. Empty lines are dropped and a last line without a newline still counts: "a\n\nb" gives a
// and b.
std::set<std::string> lineSet(const std::string& text) {
    std::set<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.insert(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Each test has a runner of its own, so runningCount() starts without runs left by other tests,
// and a temporary folder for the files its children write.
class ProcessRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { adoptOrphans(); }

    ProcessRunner runner;
    TempFolder folder{"brevant-runner"};
};

} // namespace

// ---- Finding a tool ----

TEST(ProcessRunnerLookup, SearchFoldersAreTheFixedListThenTheUsersPath) {
    const std::vector<std::string> fixed{"/home/ada/.local/bin", "/usr/local/bin", "/usr/bin",
                                         "/home/ada/.npm-global/bin"};
    // The field added holds what must follow the fixed folders for a given PATH. For
    // "/usr/bin:/bin" that is just /bin, since /usr/bin is already in the fixed list.
    struct Case {
        const char* path;
        std::vector<std::string> added;
    };
    const Case cases[] = {
        {"", {}},
        {"/usr/bin:/bin", {"/bin"}},
        // Relative and empty entries (the working folder) are never searched;
        // a folder comes once, however it is written.
        {"/home/ada/bin::.:bin:/home/ada/bin/:/usr/local/bin/", {"/home/ada/bin"}},
        {"/home/ada/.nvm/versions/node/v20.11.0/bin:/snap/bin",
         {"/home/ada/.nvm/versions/node/v20.11.0/bin", "/snap/bin"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected = fixed;
        expected.insert(expected.end(), c.added.begin(), c.added.end());
        EXPECT_EQ(ProcessRunner::searchFolders("/home/ada", c.path), expected) << c.path;
    }
}

TEST(ProcessRunnerLookup, AToolInAFolderOfTheUsersPathIsFoundAfterTheFixedFolders) {
    TempFolder home{"brevant-home"};
    makeExecutable(home / "bin/claude");
    // Two copies of the same tool, so that the returned path tells which folder won.
    makeExecutable(home / "nvm/bin/claude");
    std::string path = (home / "bin").string() + ":" + (home / "nvm/bin").string();
    EXPECT_EQ(ProcessRunner::executable("claude", "", home.path.string(), path),
              (home / "bin/claude").string());
    EXPECT_EQ(ProcessRunner::executable("claude", "", home.path.string(), (home / "nvm/bin").string()),
              (home / "nvm/bin/claude").string());
    // With an empty PATH neither copy lies in a searched folder, so nothing is found.
    EXPECT_EQ(ProcessRunner::executable("claude", "", home.path.string(), ""), std::nullopt);
    // The fixed folders come first.
    makeExecutable(home / ".local/bin/claude");
    EXPECT_EQ(ProcessRunner::executable("claude", "", home.path.string(), path),
              (home / ".local/bin/claude").string());
    // Without arguments the process's own $HOME and $PATH are used.
    ScopedVariable homeVariable("HOME", home.path.string());
    ScopedVariable pathVariable("PATH", (home / "nvm/bin").string());
    // The copy in the fixed folder has to go first, or it would win over the one on PATH.
    fs::remove(home / ".local/bin/claude");
    EXPECT_EQ(ProcessRunner::executable("claude", ""), (home / "nvm/bin/claude").string());
}

TEST(ProcessRunnerLookup, OverrideIsUsedOnlyWhenItIsAnExecutableFile) {
    TempFolder home{"brevant-home"};
    makeExecutable(home / ".local/bin/claude");
    makeExecutable(home / "tools/claude");
    makeExecutable(home / "tools/plain", false);
    // Folders usually carry the execute bit as well, so a check of the permission alone would take
    // this one for a tool.
    fs::create_directories(home / "tools/folder");
    const auto lookup = [&](const std::string& override) {
        return ProcessRunner::executable("claude", override, home.path.string());
    };
    EXPECT_EQ(lookup((home / "tools/claude").string()), (home / "tools/claude").string());
    // Set but unusable: no search, even though the tool is in a search folder.
    EXPECT_EQ(lookup((home / "tools/plain").string()), std::nullopt);
    EXPECT_EQ(lookup((home / "tools/missing").string()), std::nullopt);
    EXPECT_EQ(lookup((home / "tools/folder").string()), std::nullopt);
    // Used as given, without trimming.
    EXPECT_EQ(lookup(" " + (home / "tools/claude").string()), std::nullopt);
    // An empty override counts as not set and leads to the normal search.
    EXPECT_EQ(lookup(""), (home / ".local/bin/claude").string());
}

TEST(ProcessRunnerLookup, SearchTakesTheFirstExecutableFileInOrder) {
    TempFolder home{"brevant-home"};
    // The tool starts out in the last fixed folder and is then added to the first, once without
    // and once with the execute bit, to show that the order decides only among usable files.
    makeExecutable(home / ".npm-global/bin/codex");
    EXPECT_EQ(ProcessRunner::executable("codex", "", home.path.string()),
              (home / ".npm-global/bin/codex").string());
    makeExecutable(home / ".local/bin/codex", false); // not executable: skipped
    EXPECT_EQ(ProcessRunner::executable("codex", "", home.path.string()),
              (home / ".npm-global/bin/codex").string());
    makeExecutable(home / ".local/bin/codex");
    EXPECT_EQ(ProcessRunner::executable("codex", "", home.path.string()),
              (home / ".local/bin/codex").string());
    // The system folders come before ~/.npm-global/bin.
    makeExecutable(home / ".npm-global/bin/true");
    // This relies on the machine having /usr/bin/true and no tool of that name in /usr/local/bin.
    EXPECT_EQ(ProcessRunner::executable("true", "", home.path.string()), "/usr/bin/true");
    EXPECT_EQ(ProcessRunner::executable("brevant-no-such-tool", "", home.path.string()), std::nullopt);
}

TEST(ProcessRunnerLookup, HomeComesFromTheEnvironment) {
    {
        // The block puts HOME back before the second half of the test changes it again.
        ScopedVariable home("HOME", "/home/somebody");
        EXPECT_EQ(ProcessRunner::homeDirectory(), "/home/somebody");
    }
    ScopedVariable home("HOME", std::nullopt);
    // An unset HOME must still give some folder, because the search folders are built from it.
    EXPECT_FALSE(ProcessRunner::homeDirectory().empty());
}

// ---- The child's environment ----

TEST_F(ProcessRunnerTest, ChildSeesOnlyThePassedVariablesPlusPathTermAndNoColor) {
    // The parent holds variables of both kinds. HOME, LANG, CODEX_HOME and https_proxy must
    // arrive, while BREVANT_SECRET_TOKEN, LD_PRELOAD and Home must not. Home differs from HOME in
    // case alone, so names have to be compared exactly.
    ScopedVariable home("HOME", "/home/ada"), lang("LANG", "de_DE.UTF-8"),
        codex("CODEX_HOME", "/home/ada/.codex"), proxy("https_proxy", "http://127.0.0.1:9"),
        secret("BREVANT_SECRET_TOKEN", "never-passed"), preload("LD_PRELOAD", ""),
        wrongCase("Home", "case matters");

    std::set<std::string> expected;
    // The names a child may inherit. The comparison below is exact, so a name added to the
    // runner's list has to be added here too, or the test fails on machines where that variable is
    // set.
    const std::set<std::string> passed = {"HOME",           "USER",         "LOGNAME",    "TMPDIR",
                                          "SHELL",          "LANG",         "LC_ALL",     "LC_CTYPE",
                                          "SSL_CERT_FILE",  "SSL_CERT_DIR", "HTTP_PROXY", "HTTPS_PROXY",
                                          "ALL_PROXY",      "NO_PROXY",     "http_proxy", "https_proxy",
                                          "all_proxy",      "no_proxy",     "CODEX_HOME", "CLAUDE_CONFIG_DIR",
                                          "XDG_CONFIG_HOME"};
    // Which of these variables exist depends on the machine, so the expected entries are taken
    // from the real environment. The name is the text before the first equals sign.
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (passed.count(text.substr(0, text.find('=')))) expected.insert(text);
    }
    // The child's own folder comes last, so that a tool finds what lives beside it.
    expected.insert("PATH=/home/ada/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" +
                    fs::path(kChild).parent_path().string());
    expected.insert("TERM=dumb");
    expected.insert("NO_COLOR=1");
    expected.insert("BREVANT_MCP_NOTES=token");

    auto result = runner.run(kChild, {"env"}, {}, std::nullopt, 30, {{"BREVANT_MCP_NOTES", "token"}});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(lineSet(result.text()), expected);
    // This compares the number of variables only. The child's own folder changes the value of
    // PATH, not the count.
    EXPECT_EQ(ProcessRunner::childEnvironment({{"BREVANT_MCP_NOTES", "token"}}).size(), expected.size());
    // A tool in one of the usual folders adds nothing.
    EXPECT_EQ(ProcessRunner::childEnvironment({}, "/usr/bin")["PATH"],
              "/home/ada/.local/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin");
}

TEST_F(ProcessRunnerTest, CallerVariablesWinOverEveryOther) {
    ScopedVariable lang("LANG", "de_DE.UTF-8");
    // The four variables cover each source the caller has to beat: the PATH the runner builds, the
    // fixed TERM and NO_COLOR, and the inherited LANG.
    auto result =
        runner.run(kChild, {"env"}, {}, std::nullopt, 30,
                   {{"PATH", "/opt/tool/bin"}, {"TERM", "xterm"}, {"NO_COLOR", "0"}, {"LANG", "C"}});
    auto lines = lineSet(result.text());
    EXPECT_TRUE(lines.count("PATH=/opt/tool/bin"));
    EXPECT_TRUE(lines.count("TERM=xterm"));
    EXPECT_TRUE(lines.count("NO_COLOR=0"));
    EXPECT_TRUE(lines.count("LANG=C"));
    // The inherited value must be replaced. Two LANG entries would leave the choice to the child.
    EXPECT_FALSE(lines.count("LANG=de_DE.UTF-8"));
}

// ---- Input, output and status ----

TEST_F(ProcessRunnerTest, EmptyInputEndsAtOnceAndLargeInputArrivesWhole) {
    auto start = std::chrono::steady_clock::now();
    // The child reads until its input ends. If the runner kept the pipe open, the child would wait
    // until the limit of 30 seconds, which the bound of 10 seconds would reveal.
    auto empty = runner.run(kChild, {"count-input"}, {}, std::nullopt, 30);
    EXPECT_EQ(empty.text(), "0");
    EXPECT_LT(elapsedSince(start), 10.0);

    // Far more than a pipe holds, so the child is already writing back while its input is still
    // arriving. A runner that wrote everything before it began to read would block for good, with
    // the child blocked too.
    std::string input(5'000'003, '\0');
    // The pattern repeats every 251 bytes, which does not divide the usual buffer sizes, so a lost
    // or swapped block shows. It also contains zero bytes, which must not end the input.
    for (std::size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<char>(i * 7 % 251);
    auto echoed = runner.run(kChild, {"echo-input"}, input, std::nullopt, 30);
    EXPECT_EQ(echoed.status, 0);
    // Compared as a plain condition, so that a failure reports the size instead of printing five
    // million bytes.
    EXPECT_TRUE(echoed.output == input) << "echoed " << echoed.output.size() << " bytes";
}

TEST_F(ProcessRunnerTest, ExactlyTheCapIsReturnedWhole) {
    auto result = runner.run(kChild, {"out", "12000000", "eprint", "done"}, {}, std::nullopt, 60);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.size(), 12'000'000u);
    // The start of the data must be there too, not just the right number of bytes.
    EXPECT_EQ(result.output.substr(0, 5), "abcde");
    EXPECT_EQ(result.error, "done");
}

TEST_F(ProcessRunnerTest, OneByteOverTheCapFails) {
    // Output over the cap ends in an error instead of a shortened result that a caller could take
    // for complete.
    try {
        runner.run(kChild, {"out", "12000001"}, {}, std::nullopt, 60);
        FAIL() << "no error";
    } catch (const BrevantError& error) {
        EXPECT_STREQ(error.what(), "The tool returned too much data. Reduce the sync size and try again.");
    }
    // The run must be taken off the list when it ends with an exception as well.
    EXPECT_EQ(runner.runningCount(), 0u);
}

TEST_F(ProcessRunnerTest, StandardErrorOverTheCapAloneIsNoFailure) {
    // Standard error beyond the cap is dropped but must still be read. Otherwise the child would
    // block on a full pipe and never get to print ok.
    auto result = runner.run(kChild, {"err", "12000001", "print", "ok"}, {}, std::nullopt, 60);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text(), "ok");
    EXPECT_LE(result.error.size(), 12'000'000u);
    // The lower bound shows that the text was cut near the cap and not thrown away; the exact
    // place of the cut is left open.
    EXPECT_GT(result.error.size(), 11'000'000u);
}

TEST_F(ProcessRunnerTest, StatusIsReportedNotThrown) {
    EXPECT_EQ(runner.run(kChild, {"eprint", "bad", "exit", "3"}, {}, std::nullopt, 30).status, 3);
    EXPECT_EQ(runner.run(kChild, {"exit", "0"}, {}, std::nullopt, 30).status, 0);
    // A child ended by a signal reports 128 plus the signal number, as shells do: 128 + 9 = 137.
    EXPECT_EQ(runner.run(kChild, {"raise", "9"}, {}, std::nullopt, 30).status, 128 + 9);
    auto failed =
        runner.run(kChild, {"print", "partial", "eprint", "bad", "exit", "7"}, {}, std::nullopt, 30);
    // A failing status does not discard the output; both streams come back with it.
    EXPECT_EQ(failed, (ProcessResult{7, "partial", "bad"}));
}

TEST_F(ProcessRunnerTest, InvalidUTF8IsReplaced) {
    // The literals are split after \xff because a hex escape takes in each hex digit that follows,
    // and b is one.
    auto result = runner.run(kChild,
                             {"print",
                              "a\xff"
                              "b",
                              "eprint", "c\xc3"},
                             {}, std::nullopt, 30);
    // The output keeps the raw bytes, while text() and error put U+FFFD, which is EF BF BD in
    // UTF-8, in place of each broken sequence.
    EXPECT_EQ(result.output, "a\xff"
                             "b");
    EXPECT_EQ(result.text(), "a\xEF\xBF\xBD"
                             "b");
    EXPECT_EQ(result.error, "c\xEF\xBF\xBD");
}

TEST_F(ProcessRunnerTest, WorkingFolderAndSignalsOfTheChild) {
    auto result = runner.run(kChild, {"pwd"}, {}, folder.path.string(), 30);
    // The child reports its folder with symbolic links resolved, so the expected path is resolved
    // as well.
    EXPECT_EQ(result.text(), fs::canonical(folder.path).string());
    // The app ignores SIGPIPE; its children get the default back.
    ignoreBrokenPipeSignal();
    // An ignored signal stays ignored across exec, so the runner has to reset it for the child.
    // Otherwise a tool would not be ended by writing to a closed pipe.
    EXPECT_EQ(runner.run(kChild, {"sigpipe"}, {}, std::nullopt, 30).text(), "default");
}

TEST_F(ProcessRunnerTest, ChildGetsOnlyTheThreeStandardStreams) {
    // A file of the app that is open without close-on-exec must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    // An inherited descriptor does more than leak a file: a pipe end held by the wrong process
    // keeps the reader from seeing the end of the stream.
    auto result = runner.run(kChild, {"fds"}, {}, std::nullopt, 30);
    ::close(leaked);
    EXPECT_EQ(lineSet(result.text()), (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(ProcessRunnerTest, LaunchFailuresComeFromThePlatform) {
    struct Case {
        std::string path;
        std::optional<std::string> directory;
        int code;
    };
    // A missing program, a folder in place of a program and a missing working folder. In the last
    // case the program itself exists, yet the launch must fail and the message still names the
    // program.
    for (const auto& c : std::vector<Case>{{(folder / "missing").string(), std::nullopt, ENOENT},
                                           {folder.path.string(), std::nullopt, EACCES},
                                           {kChild, (folder / "no-such-folder").string(), ENOENT}}) {
        try {
            runner.run(c.path, {}, {}, c.directory, 30);
            ADD_FAILURE() << c.path << " started";
        } catch (const ProcessLaunchError& error) {
            EXPECT_EQ(error.code(), c.code) << c.path;
            EXPECT_THAT(error.what(), ::testing::HasSubstr(c.path)) << c.path;
        }
        // A failed launch must not leave an entry behind.
        EXPECT_EQ(runner.runningCount(), 0u);
    }
}

TEST_F(ProcessRunnerTest, ManyRunsSideBySideKeepTheirOwnStreams) {
    std::vector<std::future<bool>> runs;
    // Eight threads share one runner. The input names both thread and round, so a stream that
    // reached the wrong run would not compare equal.
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [this, i] {
            for (int round = 0; round < 5; ++round) {
                std::string input = "run " + std::to_string(i) + " round " + std::to_string(round);
                auto result =
                    runner.run(kChild, {"echo-input", "eprint", std::to_string(i)}, input, std::nullopt, 30);
                if (result.output != input || result.error != std::to_string(i) || result.status != 0)
                    return false;
            }
            return true;
        }));
    // get() also passes on an exception from the thread, which fails the test.
    for (auto& run : runs)
        EXPECT_TRUE(run.get());
    EXPECT_EQ(runner.runningCount(), 0u);
}

// ---- Time limit ----

TEST_F(ProcessRunnerTest, TimeLimitStopsTheChild) {
    // The limit leaves a slow machine time to start the child and let it write its ids.
    const double limit = 3;
    auto start = std::chrono::steady_clock::now();
    try {
        runner.run(kChild, {"pidfile", (folder / "ids").string(), "sleep", "60"}, {}, std::nullopt, limit);
        FAIL() << "no error";
    } catch (const BrevantError& error) {
        EXPECT_STREQ(error.what(), "The request timed out. Check your connection and try again.");
    }
    // The run may not end before the limit. The upper bound adds the delay before the kill and
    // five seconds of slack: 3 + 1 + 5 = 9.
    EXPECT_GE(elapsedSince(start), limit);
    EXPECT_LT(elapsedSince(start), limit + ProcessRunner::kKillDelay + 5.0);
    auto ids = readProcessIDs(folder / "ids", 1s);
    ASSERT_TRUE(ids) << "the child did not start within the limit";
    // The child leads its own process group, so a signal to that group reaches the child and its
    // descendants but not the test program.
    EXPECT_EQ(ids->group, ids->pid); // a group of its own
    EXPECT_TRUE(groupGone(ids->group));
}

TEST_F(ProcessRunnerTest, ChildIgnoringTerminationIsKilledOneSecondAfterTheTimeLimit) {
    const double limit = 3;
    auto start = std::chrono::steady_clock::now();
    try {
        // The child ignores the terminate request, so the run ends only once the kill signal
        // follows, after about 3 + 1 = 4 seconds.
        runner.run(kChild,
                   {"ignore-term", "grandchild", "60", (folder / "grandchild").string(), "pidfile",
                    (folder / "ids").string(), "sleep", "60"},
                   {}, std::nullopt, limit);
        FAIL() << "no error";
    } catch (const BrevantError& error) {
        EXPECT_STREQ(error.what(), "The request timed out. Check your connection and try again.");
    }
    double elapsed = elapsedSince(start);
    auto ids = readProcessIDs(folder / "ids", 1s);
    auto grandchild = readProcessIDs(folder / "grandchild", 1s);
    ASSERT_TRUE(ids && grandchild) << "the child did not start within the limit";
    EXPECT_GE(elapsed, limit + ProcessRunner::kKillDelay - 0.05);
    EXPECT_LT(elapsed, limit + ProcessRunner::kKillDelay + 5.0);
    // The grandchild stays in the child's group, which is why one signal to the group can end
    // both.
    EXPECT_EQ(grandchild->group, ids->group);
    EXPECT_TRUE(groupGone(ids->group, 5s));
}

TEST_F(ProcessRunnerTest, ChildThatFinishesInTimeIsNotATimeOut) {
    // Repeated so that a rare race between the child's end and the timer has more chances to show.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(runner.run(kChild, {"print", "x"}, {}, std::nullopt, 5).text(), "x");
}

// ---- A grandchild that keeps the output open ----

TEST_F(ProcessRunnerTest, RunEndsWithinTheGraceWhenAGrandchildHoldsTheOutput) {
    auto start = std::chrono::steady_clock::now();
    // The child exits at once, but the grandchild has inherited its output and holds it open for
    // 60 seconds, so the end of the stream does not come. The runner has to give up after the
    // grace period and return what it has read.
    auto result = runner.run(kChild,
                             {"print", "before", "grandchild", "60", (folder / "grandchild").string(),
                              "pidfile", (folder / "ids").string(), "exit", "0"},
                             {}, std::nullopt, 30);
    double elapsed = elapsedSince(start);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.text(), "before");
    // The lower bound shows that the runner does wait for late output instead of returning as soon
    // as the child exits.
    EXPECT_GE(elapsed, ProcessRunner::kDrainGrace - 0.1);
    EXPECT_LT(elapsed, ProcessRunner::kDrainGrace + 5.0);
    // What the child left behind is stopped too.
    auto ids = readProcessIDs(folder / "ids");
    ASSERT_TRUE(ids);
    EXPECT_TRUE(groupGone(ids->group, 10s));
}

// ---- Cancellation ----

TEST_F(ProcessRunnerTest, StopRequestedBeforeTheRunLaunchesNothing) {
    std::stop_source source;
    source.request_stop();
    EXPECT_THROW(runner.run(kChild, {"pidfile", (folder / "ids").string()}, {}, std::nullopt, 30, {},
                            source.get_token()),
                 Cancelled);
    // The child would have written this file if it had started, so its absence shows that the stop
    // was checked before the launch.
    EXPECT_FALSE(fs::exists(folder / "ids"));
    EXPECT_EQ(runner.runningCount(), 0u);
}

TEST_F(ProcessRunnerTest, StopDuringTheRunStopsTheWholeGroup) {
    // The first pass can end with the terminate request; the second needs the kill that follows
    // it.
    for (bool ignoresTermination : {false, true}) {
        SCOPED_TRACE(ignoresTermination);
        // Files left from the first pass would be read at once in the second, giving the old ids
        // and stopping the run before its child was ready.
        fs::remove(folder / "ids");
        fs::remove(folder / "grandchild");
        std::vector<std::string> arguments = {
            "grandchild", "60", (folder / "grandchild").string(), "pidfile", (folder / "ids").string(),
            "sleep",      "60"};
        // This goes in front, so that the signal is already ignored when the id file tells the
        // test that the child is running.
        if (ignoresTermination) arguments.insert(arguments.begin(), "ignore-term");
        // The lambda holds the source and the arguments by reference, so both are declared before
        // the future. Its destructor waits for the thread before they are destroyed.
        std::stop_source source;
        auto run = std::async(std::launch::async, [&] {
            return runner.run(kChild, arguments, {}, std::nullopt, 60, {}, source.get_token());
        });
        auto ids = readProcessIDs(folder / "ids");
        auto grandchild = readProcessIDs(folder / "grandchild");
        // Both files exist now, so the stop below arrives in the middle of the run and not before
        // the launch.
        ASSERT_TRUE(ids && grandchild);
        EXPECT_EQ(runner.runningCount(), 1u);
        auto stopped = std::chrono::steady_clock::now();
        source.request_stop();
        // A stop through the token ends in an exception, not in a result with a signal status.
        EXPECT_THROW(run.get(), Cancelled);
        EXPECT_LT(elapsedSince(stopped), ProcessRunner::kKillDelay + 5.0);
        EXPECT_TRUE(groupGone(ids->group, 5s));
        EXPECT_EQ(runner.runningCount(), 0u);
    }
}

TEST_F(ProcessRunnerTest, CancelAllWithNothingRunningDoesNothing) {
    runner.cancelAll();
    EXPECT_EQ(runner.runningCount(), 0u);
    // Cancelling must leave no mark on the runner that would stop later runs.
    EXPECT_EQ(runner.run(kChild, {"print", "still works"}, {}, std::nullopt, 30).text(), "still works");
}

TEST_F(ProcessRunnerTest, CancelAllStopsEveryRunWhichEndsWithItsStatus) {
    std::vector<std::future<ProcessResult>> runs;
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(folder / ("ids-" + std::to_string(i)));
        std::vector<std::string> arguments = {
            "grandchild", "60", files.back().string() + "-grandchild", "pidfile", files.back().string(),
            "sleep",      "60"};
        // The third child ignores the terminate request, so one call to cancelAll has to deal with
        // both kinds.
        if (i == 2) arguments.insert(arguments.begin(), "ignore-term");
        // The arguments are copied into the lambda, because the vector goes away at the end of
        // this loop pass while the thread still needs it.
        runs.push_back(std::async(std::launch::async, [this, arguments] {
            return runner.run(kChild, arguments, {}, std::nullopt, 60);
        }));
    }
    std::vector<pid_t> groups;
    for (const auto& file : files) {
        auto ids = readProcessIDs(file);
        ASSERT_TRUE(ids);
        ASSERT_TRUE(readProcessIDs(file.string() + "-grandchild"));
        groups.push_back(ids->group);
    }
    // All three runs must be counted before the call. One that was missed would go on until its
    // own limit of 60 seconds.
    ASSERT_TRUE(eventually([&] { return runner.runningCount() == 3; }));
    runner.cancelAll();
    // Unlike a stop through a token, cancelAll lets run() return normally. The status tells which
    // signal ended the child: 128 + 15 = 143 for the first two, 128 + 9 = 137 for the one that
    // ignored the request.
    EXPECT_EQ(runs[0].get().status, 128 + SIGTERM);
    EXPECT_EQ(runs[1].get().status, 128 + SIGTERM);
    EXPECT_EQ(runs[2].get().status, 128 + SIGKILL);
    for (pid_t group : groups)
        EXPECT_TRUE(groupGone(group, 5s)) << group;
    EXPECT_EQ(runner.runningCount(), 0u);
}

// Runs one long child through the shared runner on a thread of its own, in
// the process that the test below starts and kills.
TEST(ProcessRunnerHolderUntilKilled, RunsAChild) {
    const char* ids = std::getenv("BREVANT_RUNNER_HOLDER_IDS");
    // In an ordinary test run the variable is not set and this test is skipped.
    if (!ids) GTEST_SKIP() << "runs inside ProcessRunnerShared.AChildEndsWithTheAppThatStartedIt";
    auto run = std::async(std::launch::async, [ids] {
        // The child sleeps for 120 seconds under a limit of 300, so neither of these can end it
        // within the 30 seconds that the other test allows.
        return ProcessRunner::shared().run(kChild, {"ignore-term", "pidfile", ids, "sleep", "120"}, {},
                                           std::nullopt, 300);
    });
    run.wait();
}

TEST(ProcessRunnerShared, AChildEndsWithTheAppThatStartedIt) {
    adoptOrphans();
    TempFolder folder{"brevant-runner-holder"};
    // The link leads to the running test program, which is started a second time with a filter
    // that selects just the holder test.
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ProcessRunnerHolderUntilKilled.*";
    std::string variable = "BREVANT_RUNNER_HOLDER_IDS=" + (folder / "ids").string();
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    // The array holds pointers, not copies, so variable must stay alive and unchanged until the
    // spawn call has returned.
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    char* arguments[] = {self.data(), filter.data(), nullptr};
    pid_t holder = -1;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    // This must come after the open above: it makes standard error a copy of standard output,
    // which by then leads to /dev/null and keeps the second program's report out of this one.
    posix_spawn_file_actions_adddup2(&quiet, 1, 2);
    ASSERT_EQ(::posix_spawn(&holder, self.c_str(), &quiet, nullptr, arguments, environment.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    auto ids = readProcessIDs(folder / "ids", 120s);
    ASSERT_TRUE(ids);
    // The child runs in a group of its own, apart from the app's.
    EXPECT_EQ(ids->group, ids->pid);
    // The groups differ, so a signal sent to the app's group would not reach the child; its end
    // has to be brought about in another way.
    EXPECT_NE(ids->group, ::getpgid(holder));

    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    // The copy must have died from the signal. Had it ended earlier by itself, the check below
    // would prove nothing about a killed app.
    EXPECT_TRUE(WIFSIGNALED(status));
    // The child did not outlive the app, although it ignores the terminate request.
    EXPECT_TRUE(groupGone(ids->group, 30s));
    // Cleans up after a failed check, so that the child does not stay for the rest of its 120
    // seconds. The negative number addresses the whole group.
    if (groupAlive(ids->group)) ::kill(-ids->group, SIGKILL);
}

TEST(ProcessRunnerShared, OneRunnerForTheProcessWithTheFixedLimits) {
    EXPECT_EQ(&ProcessRunner::shared(), &ProcessRunner::shared());
    // Tests above spell the cap out as 12000000 and 12000001, so a new limit has to be changed
    // there as well. The two delays are in seconds.
    EXPECT_EQ(ProcessRunner::kOutputLimit, 12'000'000u);
    EXPECT_EQ(ProcessRunner::kKillDelay, 1.0);
    EXPECT_EQ(ProcessRunner::kDrainGrace, 3.0);
}
