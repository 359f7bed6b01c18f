// The data folder's lock: one holder at a time, gone with its holder, never
// handed to a child program, and a lock file that is not the user's is refused.

#include "DataFolderLock.h"
#include "Platform/Error.h"
#include "TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

extern char** environ;

using namespace brevant;
using namespace brevant::testing;

namespace {

std::string errorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no error>";
}

// Starts `sleep` for a while: a child program that would keep an inherited lock.
pid_t startSleeper() {
    pid_t pid = -1;
    const char* arguments[] = {"/bin/sleep", "30", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(arguments), environ), 0);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

} // namespace

TEST(DataFolderLock, OneHolderAtATimeAndTheFolderIsMadePrivate) {
    TempFolder temp;
    auto root = temp.path / "deep" / "data";
    auto first = DataFolderLock::acquire(root);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->root(), root);
    EXPECT_EQ(modeOf(root), 0700u);
    EXPECT_EQ(modeOf(temp.path / "deep"), 0700u);
    EXPECT_EQ(modeOf(root / DataFolderLock::fileName), 0600u);

    // A second lock of the same folder, however it is written, is refused.
    EXPECT_FALSE(DataFolderLock::acquire(root));
    EXPECT_FALSE(DataFolderLock::acquire(temp.path / "deep" / "." / "data" / ""));
    // Another data folder is not affected.
    EXPECT_TRUE(DataFolderLock::acquire(temp.path / "other"));

    first.reset();
    EXPECT_TRUE(DataFolderLock::acquire(root));
}

TEST(DataFolderLock, AChildProgramNeverKeepsTheLock) {
    TempFolder temp;
    auto lock = DataFolderLock::acquire(temp.path);
    ASSERT_TRUE(lock);
    pid_t child = startSleeper();
    ASSERT_GT(child, 0);
    lock.reset();
    // Still running, but it never had the lock.
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_TRUE(DataFolderLock::acquire(temp.path));
    stop(child);
}

TEST(DataFolderLock, TheLockGoesWithAKilledHolder) {
    TempFolder temp;
    // Another process takes the lock and keeps it.
    int output[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    std::string root = temp.path.string();
    const char* arguments[] = {BREVANT_TEST_CHILD, "hold-data-folder", root.c_str(), "sleep", "60", nullptr};
    pid_t holder = -1;
    ASSERT_EQ(
        ::posix_spawn(&holder, BREVANT_TEST_CHILD, &actions, nullptr, const_cast<char**>(arguments), environ),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string said;
    char buffer[16];
    for (ssize_t n;
         said.find('\n') == std::string::npos && (n = ::read(output[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, static_cast<std::size_t>(n));
    ::close(output[0]);
    ASSERT_EQ(said, "held\n");

    EXPECT_FALSE(DataFolderLock::acquire(temp.path));
    stop(holder);
    // No stale lock: the file stays, the lock does not.
    EXPECT_TRUE(std::filesystem::exists(temp.path / DataFolderLock::fileName));
    EXPECT_TRUE(DataFolderLock::acquire(temp.path));
}

TEST(DataFolderLock, ALockFileThatIsNotAPlainFileOfTheUserIsRefused) {
    TempFolder temp;
    auto file = temp.path / DataFolderLock::fileName;
    std::filesystem::create_symlink(temp.path / "elsewhere", file);
    EXPECT_EQ(errorOf([&] { DataFolderLock::acquire(temp.path); }),
              "The lock file of the data folder could not be opened at " + file.string() +
                  ": Too many levels of symbolic links.");
    EXPECT_FALSE(std::filesystem::exists(temp.path / "elsewhere"));
    std::filesystem::remove(file);

    std::filesystem::create_directory(file);
    EXPECT_NE(errorOf([&] { DataFolderLock::acquire(temp.path); }), "<no error>");
    std::filesystem::remove(file);

    // A data folder where a file is.
    auto plain = temp.path / "plain";
    { std::ofstream(plain) << "x"; }
    EXPECT_EQ(errorOf([&] { DataFolderLock::acquire(plain); }),
              "The data folder could not be created at " + plain.string() + ": Not a directory.");
}

TEST(DataFolderLock, TheSentenceNamesTheFolder) {
    EXPECT_EQ(DataFolderLock::heldElsewhere("/home/ann/.local/share/Brevant"),
              "Another Brevant is already running with the data folder /home/ann/.local/share/Brevant. Only "
              "one Brevant at a time can use a data folder.");
}
