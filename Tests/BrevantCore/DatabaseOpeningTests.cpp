// Opening a workspace folder: files the knowledge base refuses to trust or
// cannot keep, and what a crash left behind.

#include "Database.h"
#include "DatabaseTestsSupport.h"
#include "Platform/Error.h"

#include <cstdio>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

using namespace brevant;
using namespace brevant::testing;

namespace {

constexpr uid_t kNobody = 65534;

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file of a folder with its bytes and permission bits.
std::map<std::string, std::string> snapshotOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        files[entry.path().filename().string()] =
            std::to_string(info.st_mode) + ":" + std::to_string(info.st_uid) + ":" + bytesOf(entry.path());
    }
    return files;
}

// A knowledge base with one message and a workspace file, closed again.
void makeWorkspace(const fs::path& folder) {
    MailDatabase db(folder);
    db.upsert({mail("1", "ann@example.com", "Budget", "The budget for next year.")});
    db.saveState(WorkspaceState());
}

// Opens the folder in a child process that runs as the user "nobody" (when
// the tests run as root) and returns what the open threw, or "<no error>".
std::string openAsNobody(const fs::path& folder) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "<pipe failed>";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::string message;
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            message = "<could not become nobody>";
        } else {
            message = errorOf([&] { MailDatabase db(folder); });
        }
        auto written = ::write(pipeEnds[1], message.data(), message.size());
        ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return message;
}

void chownAll(const fs::path& folder, uid_t user) {
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    for (const auto& entry : fs::directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), user, user), 0);
}

} // namespace

TEST(MailDatabaseOpening, AKnowledgeBaseTheUserCannotWriteIsRefusedUnchanged) {
    TempFolder temp;
    auto folder = temp.path / "Personal";
    makeWorkspace(folder);
    auto file = folder / "knowledge.sqlite";
    ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
    auto before = snapshotOf(folder);
    std::string expected = "The knowledge base " + file.string() +
                           " can’t be written to, so it was not opened. Check the file’s permissions.";

    if (::geteuid() == 0) {
        // Root may write any file, so the open runs as an ordinary user who
        // owns the folder and a read-only file.
        ASSERT_EQ(::chmod(temp.path.c_str(), 0711), 0);
        chownAll(folder, kNobody);
        before = snapshotOf(folder);
        EXPECT_EQ(openAsNobody(folder), expected);
    } else {
        EXPECT_EQ(errorOf([&] { MailDatabase db(folder); }), expected);
    }
    EXPECT_EQ(snapshotOf(folder), before);
}

TEST(MailDatabaseOpening, AFileOfANewerVersionIsRefusedUnchanged) {
    TempFolder temp;
    makeWorkspace(temp.path);
    {
        RawDatabase raw(temp.path / "knowledge.sqlite");
        raw.exec("PRAGMA user_version=4");
    }
    // Nothing beside it either: no empty log or shared-memory file appears.
    auto before = snapshotOf(temp.path);
    auto names = [](const std::map<std::string, std::string>& files) {
        std::vector<std::string> out;
        for (const auto& [name, content] : files)
            out.push_back(name);
        return out;
    };
    ASSERT_EQ(names(before), (std::vector<std::string>{"knowledge.sqlite", "workspace.json"}));
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(errorOf([&] { MailDatabase db(temp.path); }),
                  "This knowledge base was written by a newer version of Brevant.");
        auto after = snapshotOf(temp.path);
        EXPECT_EQ(names(after), names(before));
        EXPECT_TRUE(after == before);
        EXPECT_EQ(modeOf(temp.path / "knowledge.sqlite"), 0600u);
    }

    // A newer version written to a log that was never folded back (its
    // writer crashed): only SQLite can read it, and it still refuses.
    TempFolder logged;
    makeWorkspace(logged.path);
    {
        RawDatabase raw(logged.path / "knowledge.sqlite");
        raw.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; PRAGMA user_version=5");
        // The log is kept as it is when this connection closes.
        sqlite3_db_config(raw.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    ASSERT_GT(fs::file_size(logged.path / "knowledge.sqlite-wal"), 0u);
    EXPECT_EQ(errorOf([&] { MailDatabase db(logged.path); }),
              "This knowledge base was written by a newer version of Brevant.");

    // The same in the old rollback-journal mode, with a file of other permissions.
    TempFolder rollback;
    {
        RawDatabase raw(rollback.path / "knowledge.sqlite");
        raw.exec("CREATE TABLE messages(id TEXT PRIMARY KEY, account TEXT NOT NULL, date REAL NOT NULL, "
                 "payload BLOB NOT NULL); PRAGMA user_version=9");
    }
    ASSERT_EQ(::chmod((rollback.path / "knowledge.sqlite").c_str(), 0644), 0);
    auto files = snapshotOf(rollback.path);
    EXPECT_EQ(errorOf([&] { MailDatabase db(rollback.path); }),
              "This knowledge base was written by a newer version of Brevant.");
    EXPECT_EQ(snapshotOf(rollback.path), files);
}

TEST(MailDatabaseOpening, FilesWritableByOthersAreRefusedUnchanged) {
    struct Case {
        const char* file;
        mode_t mode;
    };
    for (auto [name, mode] : {Case{"knowledge.sqlite", 0620}, Case{"knowledge.sqlite", 0606},
                              Case{"workspace.json", 0660}, Case{"workspace.json", 0602}}) {
        TempFolder temp;
        makeWorkspace(temp.path);
        auto file = temp.path / name;
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        auto before = snapshotOf(temp.path);
        EXPECT_EQ(errorOf([&] { MailDatabase db(temp.path); }),
                  "The file " + file.string() +
                      " in the workspace folder can be changed by other users, so it was not opened.")
            << name << " " << std::oct << mode;
        EXPECT_EQ(snapshotOf(temp.path), before) << name;
    }
}

TEST(MailDatabaseOpening, FilesOfAnotherUserAreRefusedUnchanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    for (const char* name : {"knowledge.sqlite", "workspace.json", "knowledge.sqlite-wal"}) {
        TempFolder temp;
        makeWorkspace(temp.path);
        auto file = temp.path / name;
        if (!fs::exists(file)) std::ofstream(file) << "";
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0);
        auto before = snapshotOf(temp.path);
        EXPECT_EQ(errorOf([&] { MailDatabase db(temp.path); }),
                  "The file " + file.string() +
                      " in the workspace folder belongs to another user, so it was not opened.")
            << name;
        EXPECT_EQ(snapshotOf(temp.path), before) << name;
    }
}

TEST(MailDatabaseOpening, ExactlyTheLeftoversOfKilledSavesAndBackupsAreRemoved) {
    TempFolder temp;
    makeWorkspace(temp.path);
    // What killed saves and backups leave: "." + the file's name +
    // ".brevant-tmp." + six letters or digits, and the journal of a backup copy.
    std::vector<std::string> leftovers = {".workspace.json.brevant-tmp.a1B2c3",
                                          ".knowledge-before-veltro-merge.sqlite.brevant-tmp.ZZ9x0Q",
                                          ".knowledge-before-veltro-merge.sqlite.brevant-tmp.ZZ9x0Q-journal",
                                          ".knowledge-before-x.sqlite.brevant-tmp.gone00-journal",
                                          ".workspace-before-veltro-merge.json.brevant-tmp.000000"};
    for (const auto& name : leftovers)
        std::ofstream(temp.path / name) << std::string(100000, 'x');
    // The user's own files that only look alike stay, and so do a link, a
    // copy a writer still holds and that copy's journal.
    std::vector<std::string> kept = {".workspace.json.backup",
                                     ".workspace.json.a1B2c3",
                                     ".knowledge-before-x.sqlite.a1B2c3-journal",
                                     "workspace.json.brevant-tmp.a1B2c3",
                                     ".workspace.json.brevant-tmp.a1B2c",
                                     ".workspace.json.brevant-tmp.a1B2c-",
                                     ".workspace.json.brevant-tmp.a1B2c3-journal",
                                     ".notes.json.brevant-tmp.a1B2c3",
                                     ".knowledge-before-x.sqlite.brevant-tmp.held00-journal",
                                     "notes.txt"};
    for (const auto& name : kept)
        std::ofstream(temp.path / name) << "keep";
    int held = ::open((temp.path / ".knowledge-before-x.sqlite.brevant-tmp.held00").c_str(),
                      O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    kept.push_back(".knowledge-before-x.sqlite.brevant-tmp.held00");
    fs::create_symlink(temp.path / "notes.txt", temp.path / ".workspace.json.brevant-tmp.link00");
    kept.push_back(".workspace.json.brevant-tmp.link00");

    MailDatabase db(temp.path);
    for (const auto& name : leftovers)
        EXPECT_FALSE(fs::exists(temp.path / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(fs::symlink_status(temp.path / name))) << name;
    EXPECT_EQ(db.allMessages().size(), 1u);
    ::close(held);
}

// Saves and backs up one workspace folder without end, in the process that
// the test below starts and kills again and again.
TEST(WorkspaceWriterUntilKilled, SavesAndBacksUp) {
    const char* folder = std::getenv("BREVANT_WRITE_UNTIL_KILLED");
    if (!folder)
        GTEST_SKIP() << "runs inside MailDatabaseOpening.KilledSavesAndBackupsLeaveNothingAfterTheNextOpen";
    MailDatabase db(folder);
    std::ofstream(fs::path(folder) / "started") << "started";
    for (int round = 0;; ++round) {
        WorkspaceState state;
        state.briefedMessages = std::vector<std::string>(2000 + round % 7, "some/message/id");
        db.saveState(state);
        std::string label = "round-" + std::to_string(round % 3);
        for (const char* name : {"knowledge-before-", "workspace-before-"})
            fs::remove(fs::path(folder) / (name + label + (name[0] == 'k' ? ".sqlite" : ".json")));
        db.backup(label);
    }
}

TEST(MailDatabaseOpening, KilledSavesAndBackupsLeaveNothingAfterTheNextOpen) {
    TempFolder temp;
    {
        MailDatabase db(temp.path);
        std::vector<MailMessage> messages;
        for (int i = 0; i < 3000; ++i)
            messages.push_back(mail(std::to_string(i), "ann@example.com", "Subject " + std::to_string(i),
                                    std::string(400, static_cast<char>('a' + i % 26))));
        db.upsert(messages);
    }
    auto self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=WorkspaceWriterUntilKilled.*";
    std::string variable = "BREVANT_WRITE_UNTIL_KILLED=" + temp.path.string();
    std::vector<char*> environment;
    for (char** entry = environ; *entry; ++entry)
        environment.push_back(*entry);
    environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::mt19937 random(12345);
    std::set<std::string> killedWriting;
    for (int round = 0; round < 40; ++round) {
        fs::remove(temp.path / "started");
        char* arguments[] = {self.data(), filter.data(), nullptr};
        pid_t writer = -1;
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&quiet, 1, 2);
        ASSERT_EQ(::posix_spawn(&writer, self.c_str(), &quiet, nullptr, arguments, environment.data()), 0);
        posix_spawn_file_actions_destroy(&quiet);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(temp.path / "started") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 120)(random)));
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        for (const auto& entry : fs::directory_iterator(temp.path)) {
            auto name = entry.path().filename().string();
            if (name.find(".brevant-tmp.") != std::string::npos || name.ends_with("-journal"))
                killedWriting.insert(name);
        }
    }
    // The kills did catch writes in the middle, backups' journals among them.
    EXPECT_FALSE(killedWriting.empty());

    MailDatabase db(temp.path);
    for (const auto& entry : fs::directory_iterator(temp.path)) {
        auto name = entry.path().filename().string();
        EXPECT_EQ(name.find(".brevant-tmp."), std::string::npos) << name;
        EXPECT_FALSE(name.ends_with("-journal")) << name;
    }
    EXPECT_EQ(db.allMessages().size(), 3000u);
    EXPECT_EQ(db.loadState().briefedMessages.value_or(std::vector<std::string>{}).empty(), false);
}

TEST(MailDatabaseOpening, TheWorkspaceFileMustBeARegularFileOfSensibleSize) {
    TempFolder temp;
    makeWorkspace(temp.path);
    auto file = temp.path / "workspace.json";

    // A FIFO or a device in its place: refused at open, and never waited on.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { MailDatabase db(temp.path); }),
              "The file " + file.string() +
                  " in the workspace folder is not a regular file, so it was not opened.");
    fs::remove(file);
    fs::create_symlink("/dev/zero", file);
    EXPECT_EQ(errorOf([&] { MailDatabase db(temp.path); }),
              "The file " + file.string() +
                  " in the workspace folder is not a regular file, so it was not opened.");
    fs::remove(file);

    MailDatabase db(temp.path);
    // One that appears after the open is refused when it is read.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(errorOf([&] { db.loadState(); }),
              "The workspace file " + file.string() + " could not be read because it is not a regular file.");
    fs::remove(file);

    // A link to a regular file is read like the file.
    db.saveState(WorkspaceState());
    fs::rename(file, temp.path / "real.json");
    fs::create_symlink(temp.path / "real.json", file);
    EXPECT_EQ(db.loadState(), WorkspaceState());
    fs::remove(file);

    // Far larger than any workspace: refused without being read (a sparse file).
    {
        int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(257) << 20), 0);
        ::close(fd);
    }
    EXPECT_EQ(errorOf([&] { db.loadState(); }),
              "The workspace file " + file.string() +
                  " could not be read because it is too large to be a workspace file.");
    EXPECT_EQ(fs::file_size(file), std::uintmax_t(257) << 20);
}

namespace {
// The resident memory of this process now, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
} // namespace

// A valid workspace file of 100 MB of tiny strings would hold more than ten
// times its size once read: it is refused before it is read, in memory close
// to the file's own size. A large file this program wrote loads as it was.
TEST(MailDatabaseOpening, AWorkspaceOfTinyValuesIsRefusedWithinABoundAndOneWeWroteLoads) {
    TempFolder temp;
    makeWorkspace(temp.path);
    auto file = temp.path / "workspace.json";
    {
        // A state as this program writes it, with a list of tiny strings added.
        MailDatabase(temp.path).saveState(WorkspaceState());
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(text.back(), '}');
        text.pop_back();
        text += R"(,"keptMail":[)";
        text.reserve(std::size_t(101) << 20);
        while (text.size() < (std::size_t(100) << 20))
            text += "\"\",\"\",\"\",\"\",\"\",\"\",\"\",\"\",";
        text += "\"\"]}";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    ASSERT_GE(fs::file_size(file), std::uintmax_t(100) << 20);

    // Read in a child, whose peak memory the kernel reports.
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    long before = residentKiB();
    auto started = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        std::string message = "loaded";
        try {
            MailDatabase db(temp.path);
            db.loadState();
        } catch (const std::exception& e) {
            message = e.what();
        }
        [[maybe_unused]] auto written = ::write(pipe[1], message.data(), message.size());
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(message, "The workspace file " + file.string() +
                           " could not be read because it is too large to be a workspace file.");
    // The text itself (100 MB) and little more; reading it in full took over 1 GB.
    EXPECT_LT(usage.ru_maxrss - before, 400L << 10) << "KiB at the peak";
    // How long the refusal took, for whoever reads the log (no bound: the
    // checked build on a busy machine takes many times longer).
    std::printf("refused in %.1f s\n", seconds);

    // A large state of the kinds of records this program writes loads whole.
    WorkspaceState state;
    state.senderScores.emplace();
    for (int i = 0; i < 20000; ++i)
        (*state.senderScores)["s" + std::to_string(i) + "@ex.io"] = i % 7 - 3;
    state.keptMail.emplace();
    state.briefedMessages.emplace();
    for (int i = 0; i < 5000; ++i) {
        state.keptMail->push_back("<" + std::to_string(i) + "@m.ex.io>");
        state.briefedMessages->push_back("<b" + std::to_string(i) + "@m.ex.io>");
    }
    state.dismissedFollowUps = std::vector<std::string>(500, "<x@y.z>");
    MailDatabase db(temp.path);
    db.saveState(state);
    EXPECT_EQ(db.loadState(), state);
}
