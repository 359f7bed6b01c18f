// The workspace file and backups.

#include "Database.h"
#include "DatabaseTestsSupport.h"
#include "Platform/Error.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

// Reads the file byte for byte, so that comparisons see exactly what is on disk. A file that
// cannot be opened comes back as an empty string, not as an error.
std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Names only, sorted because directory iteration has no fixed order. Hidden names are included, so
// a leftover temporary file shows up when two listings are compared.
std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The marker goes into the account name and into every kept-mail entry, so states with different
// markers never compare equal. `size` sets the length of the kept-mail list: ("large", 20000)
// gives "large/0" to "large/19999".
WorkspaceState sampleState(const std::string& marker, std::size_t size = 3) {
    WorkspaceState state;
    MailAccount account;
    account.id = accountA();
    account.name = "Work " + marker;
    account.email = "me@example.com";
    state.accounts.push_back(account);
    state.senderScores = std::map<std::string, std::int64_t>{{"boss@example.com", 4}};
    // A quarter second is exact in binary, so the date can survive the trip through JSON and still
    // compare equal.
    state.lastMonitor = Date(730000000.25);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < size; ++i)
        kept.push_back(marker + "/" + std::to_string(i));
    state.keptMail = kept;
    return state;
}

} // namespace

TEST(MailDatabaseWorkspace, LoadsTheDefaultStateThenWhatWasSaved) {
    TempFolder temp;
    MailDatabase db(temp.path);
    // Loading from a new folder gives the default state without creating the file; only a save
    // writes it.
    EXPECT_EQ(db.loadState(), WorkspaceState());
    EXPECT_FALSE(fs::exists(temp.path / "workspace.json"));

    auto state = sampleState("a");
    db.saveState(state);
    EXPECT_EQ(db.loadState(), state);
    EXPECT_EQ(contents(temp.path / "workspace.json"), encodeJSON(state));
    EXPECT_EQ(modeOf(temp.path / "workspace.json"), 0600u);
}

TEST(MailDatabaseWorkspace, SavingMakesTheFileOwnerOnlyAndLeavesNoTemporaryFile) {
    TempFolder temp;
    MailDatabase db(temp.path);
    std::ofstream(temp.path / "workspace.json") << "{}";
    ::chmod((temp.path / "workspace.json").c_str(), 0644);
    // Listed after workspace.json exists with mode 0644, so the save must tighten an existing file
    // and must not add a name to the folder.
    auto before = folderEntries(temp.path);
    db.saveState(WorkspaceState());
    EXPECT_EQ(modeOf(temp.path / "workspace.json"), 0600u);
    EXPECT_EQ(folderEntries(temp.path), before);
}

TEST(MailDatabaseWorkspace, AFailedSaveKeepsTheOldFile) {
    TempFolder temp;
    MailDatabase db(temp.path);
    auto state = sampleState("good");
    db.saveState(state);
    auto before = folderEntries(temp.path);

    auto bad = state;
    // The byte 0xff never occurs in UTF-8, so encoding this state throws. `keptMail` is optional,
    // but sampleState has filled it.
    bad.keptMail->push_back("\xff not text");
    EXPECT_THROW(db.saveState(bad), JsonError);
    EXPECT_EQ(db.loadState(), state);

    // A folder that cannot be written (a plain user; root writes anyway).
    if (::geteuid() != 0) {
        ::chmod(temp.path.c_str(), 0500);
        // Mode 0500 still allows reading but no new files in the folder. EXPECT_THROW does not
        // leave the test when it fails, so the mode is put back either way.
        EXPECT_THROW(db.saveState(sampleState("other")), BrevantError);
        ::chmod(temp.path.c_str(), 0700);
        EXPECT_EQ(db.loadState(), state);
    }
    // Covers both failed saves: neither may leave a partial or temporary file.
    EXPECT_EQ(folderEntries(temp.path), before);
}

TEST(MailDatabaseWorkspace, ADamagedFileFailsToLoadAndIsLeftAlone) {
    TempFolder temp;
    MailDatabase db(temp.path);
    auto file = temp.path / "workspace.json";
    // A plain sentence naming the file, without the JSON reader's own wording.
    for (std::string damaged :
         {std::string("{\"accounts\": ["), std::string("{\"accounts\":[]}"), std::string(""),
          std::string("{\"accounts\":[],\"chat\":[],\"watches\":[],\"insights\":[],\"profiles\":1e400}")}) {
        // The cases are a text cut short, valid JSON with just one key, an empty file, and a
        // number too large for a double. The unnamed stream is closed at the end of this
        // statement, so the text is on disk before the load.
        std::ofstream(file, std::ios::trunc) << damaged;
        EXPECT_EQ(errorOf([&] { db.loadState(); }),
                  "The workspace file " + file.string() +
                      " could not be read because it is damaged or was written by another program.")
            << damaged;
        EXPECT_EQ(contents(file), damaged);
    }
    // Unreadable is an error too, not a new workspace.
    fs::remove(file);
    // A folder under the file's name exists but cannot be read as a file. It must not be treated
    // like a missing file, which loads as the default state.
    fs::create_directory(file);
    EXPECT_EQ(errorOf([&] { db.loadState(); }),
              "The workspace file " + file.string() + " could not be read because it is not a regular file.");
}

TEST(MailDatabaseWorkspace, AProcessKilledWhileSavingLeavesALoadableFile) {
    TempFolder temp;
    auto small = sampleState("small", 3);
    auto large = sampleState("large", 20000);
    {
        // The scope closes this connection before the first fork, because an SQLite connection
        // must not be carried into a child process.
        MailDatabase db(temp.path);
        db.saveState(small);
    }
    // The kill comes 30 ms after the fork in round 0 and 149 ms in round 7, so it lands at
    // different points of a save. Each round starts from the file the previous one left.
    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                MailDatabase db(temp.path);
                // Alternates large (even i) and small (odd i) until killed. Only an exception ends
                // the loop, and then _exit keeps the child from running the parent's destructors
                // and remaining tests.
                for (int i = 0;; ++i)
                    db.saveState(i % 2 ? small : large);
            } catch (...) {
            }
            ::_exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + round * 17));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // False if the child ended by itself, which means that opening the database or saving
        // threw.
        EXPECT_TRUE(WIFSIGNALED(status));

        MailDatabase db(temp.path);
        auto loaded = db.loadState();
        // Either state is fine, since the kill may come before or after a replacement, but a
        // mixture or a load error is not.
        EXPECT_TRUE(loaded == small || loaded == large) << "round " << round;
    }
}

// ---- Large workspace files ----

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryIsMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Asked in a nested #if because a preprocessor without __has_feature could not parse it within the
// #elif condition.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// A figure of /proc/self/status ("VmRSS", "VmHWM", "VmSize"), in bytes.
std::int64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    // A line looks like "VmRSS:    1234 kB"; stoll skips the blanks and stops at the unit, and the
    // factor 1024 turns kB into bytes. Without a matching line the result is -1.
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stoll(line.substr(field.size() + 1)) * 1024;
    return -1;
}

// Writes a valid workspace file whose only list holds `count` strings of
// five characters each; returns its size.
std::uintmax_t writeSmallStrings(const fs::path& folder, std::size_t count) {
    fs::create_directories(folder);
    std::string head = encodeJSON(WorkspaceState());
    // Drops the closing brace of the encoded default state so that one more key can be appended;
    // the "]}" at the end closes list and object again.
    head.pop_back();
    std::ofstream out(folder / "workspace.json", std::ios::binary);
    out << head << ",\"briefedMessages\":[";
    std::string chunk;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) chunk += ',';
        // For i = 27 this gives "bb720" in quotes. The final 0 ends the C string, which fills the
        // array exactly: two quotes, five characters, one terminator.
        char item[8] = {'"',
                        static_cast<char>('a' + i % 26),
                        static_cast<char>('a' + i / 26 % 26),
                        static_cast<char>('0' + i % 10),
                        static_cast<char>('0' + i / 10 % 10),
                        static_cast<char>('0' + i / 100 % 10),
                        '"',
                        0};
        chunk += item;
        // Written out in pieces of about 1 MiB, so the whole text never sits in this process's
        // memory.
        if (chunk.size() > (1 << 20)) {
            out << chunk;
            chunk.clear();
        }
    }
    out << chunk << "]}";
    // Flushes what is still buffered; otherwise the size returned below could be too small.
    out.close();
    ::chmod((folder / "workspace.json").c_str(), 0600);
    return fs::file_size(folder / "workspace.json");
}

struct ChildLoad {
    // "loaded <count>", "error <message>" or a note that the child itself failed.
    std::string outcome;
    // How far the child's resident memory rose above what it held before the load.
    std::int64_t peakGrowth = 0;
};

// Loads the folder's workspace in a child process, its address space limited
// to `extra` bytes beyond what it uses when given.
ChildLoad loadInAChild(const fs::path& folder, std::optional<std::int64_t> extra = std::nullopt) {
    // The child sends its report through this pipe as "<growth in bytes>\n<outcome>". A separate
    // process keeps the memory limit and the peak figure away from the test runner.
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        std::string report;
        try {
            MailDatabase db(folder);
            // Taken after the database is open, so opening it does not count as growth.
            std::int64_t before = statusBytes("VmRSS");
            // The high-water mark starts again from here.
            std::ofstream("/proc/self/clear_refs") << "5";
            if (extra) {
                rlimit limit{};
                // The limit is relative to the address space already mapped, so `extra` is what
                // the load itself may add.
                limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(statusBytes("VmSize") + *extra);
                ::setrlimit(RLIMIT_AS, &limit);
            }
            std::string outcome;
            try {
                auto state = db.loadState();
                outcome =
                    "loaded " + std::to_string(state.briefedMessages ? state.briefedMessages->size() : 0);
            } catch (const std::exception& error) {
                outcome = std::string("error ") + error.what();
            }
            // The state is already destroyed here, but the high-water mark still holds the peak
            // reached during the load.
            report = std::to_string(statusBytes("VmHWM") - before) + "\n" + outcome;
        } catch (...) {
            report = "0\nthe child failed";
        }
        auto written = ::write(ends[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(ends[1]);
    // Reading ends only when every write end is closed, hence the close above. Waiting for the
    // child comes afterwards, so it can never block on a full pipe.
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ChildLoad load;
    auto newline = report.find('\n');
    // A child that died before reporting leaves no newline.
    if (newline == std::string::npos) return {"no report: " + report, 0};
    load.peakGrowth = std::stoll(report.substr(0, newline));
    load.outcome = report.substr(newline + 1);
    return load;
}

} // namespace

TEST(MailDatabaseWorkspace, AWorkspaceOfSmallStringsLoadsInMemoryClosetoItsOwnSize) {
    TempFolder temp;
    // 100 MB of five-character strings (a tenth of that under the sanitizers).
    const std::size_t count = kMemoryIsMeasurable ? 12'500'000 : 1'250'000;
    auto size = writeSmallStrings(temp.path, count);
    auto load = loadInAChild(temp.path);
    EXPECT_EQ(load.outcome, "loaded " + std::to_string(count));
    if (!kMemoryIsMeasurable) return;
    // The strings themselves take what they take; reading may add at most
    // twice the file's size on top (the file's text, and some room).
    auto strings = static_cast<std::int64_t>(count * sizeof(std::string));
    RecordProperty("fileMiB", static_cast<int>(size >> 20));
    RecordProperty("peakMiB", static_cast<int>(load.peakGrowth >> 20));
    EXPECT_LE(load.peakGrowth, strings + 2 * static_cast<std::int64_t>(size))
        << "peak " << (load.peakGrowth >> 20) << " MiB for a file of " << (size >> 20) << " MiB";
}

TEST(MailDatabaseWorkspace, RunningOutOfMemoryWhileLoadingIsAPlainFailureAndTheFileStays) {
    if (!kMemoryIsMeasurable) GTEST_SKIP() << "the sanitizers reserve address space of their own";
    TempFolder temp;
    const std::size_t count = 12'500'000;
    writeSmallStrings(temp.path, count);
    auto file = temp.path / "workspace.json";
    auto before = contents(file);
    // Room for the file's text, not for the strings.
    auto load = loadInAChild(temp.path, std::int64_t(300) << 20);
    // 300 MiB holds the 100 MB text but not 12.5 million string objects. The failure must arrive
    // as an ordinary exception with this message, not end the process.
    EXPECT_EQ(load.outcome, "error The workspace file " + file.string() +
                                " could not be read because there is not enough memory to read it.");
    // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two texts of 100 MB.
    EXPECT_TRUE(contents(file) == before);
}

TEST(MailDatabaseBackup, MakesEachMissingBackupOnce) {
    TempFolder temp;
    MailDatabase db(temp.path);
    db.upsert({mail("m1", "a@example.com", "First", "one")});
    auto state = sampleState("before");
    db.saveState(state);
    ::chmod((temp.path / "workspace.json").c_str(), 0640);

    db.backup("veltro-merge");
    auto knowledgeCopy = temp.path / "knowledge-before-veltro-merge.sqlite";
    auto workspaceCopy = temp.path / "workspace-before-veltro-merge.json";
    EXPECT_EQ(modeOf(knowledgeCopy), 0600u);
    // The workspace copy takes over the mode of its source, set to 0640 above, while the knowledge
    // copy is 0600.
    EXPECT_EQ(modeOf(workspaceCopy), 0640u);
    EXPECT_EQ(contents(workspaceCopy), encodeJSON(state));
    {
        RawDatabase copy(knowledgeCopy);
        EXPECT_EQ(copy.column("SELECT id FROM messages"), std::vector<std::string>{"m1"});
        // The full-text index must work in the copy too, not just the message table.
        EXPECT_EQ(copy.number("SELECT count(*) FROM search WHERE search MATCH 'one'"), 1);
        EXPECT_EQ(copy.number("PRAGMA user_version"), 3);
    }

    // Later calls with the same label keep the first copies.
    db.upsert({mail("m2", "a@example.com", "Second", "two")});
    db.saveState(sampleState("after"));
    db.backup("veltro-merge");
    {
        RawDatabase copy(knowledgeCopy);
        // The live database holds two messages by now; one shows that the first copy was not
        // overwritten.
        EXPECT_EQ(copy.number("SELECT count(*) FROM messages"), 1);
    }
    EXPECT_EQ(contents(workspaceCopy), encodeJSON(state));

    // ... but fill in a missing one.
    fs::remove(workspaceCopy);
    db.backup("veltro-merge");
    // The refilled copy holds the current workspace, so the two files of one label can come from
    // different moments.
    EXPECT_EQ(contents(workspaceCopy), encodeJSON(sampleState("after")));

    // A new label makes a new pair.
    db.backup("second");
    {
        RawDatabase copy(temp.path / "knowledge-before-second.sqlite");
        EXPECT_EQ(copy.number("SELECT count(*) FROM messages"), 2);
    }
    EXPECT_TRUE(fs::exists(temp.path / "workspace-before-second.json"));
    // No temporary files are left behind.
    for (const auto& name : folderEntries(temp.path))
        EXPECT_NE(name[0], '.') << name;
}

TEST(MailDatabaseBackup, WithoutAWorkspaceFileOnlyTheKnowledgeBaseIsCopied) {
    TempFolder temp;
    // The apostrophe would end an SQL string literal early if the path were pasted in unescaped.
    // The folder does not exist yet; opening the database creates it.
    auto folder = temp.path / "it's ok";
    MailDatabase db(folder);
    db.backup("label");
    EXPECT_TRUE(fs::exists(folder / "knowledge-before-label.sqlite"));
    EXPECT_FALSE(fs::exists(folder / "workspace-before-label.json"));
}

TEST(MailDatabaseBackup, ALabelCannotLeaveTheFolder) {
    TempFolder temp;
    MailDatabase db(temp.path / "ws");
    // The label becomes part of the backup file names, so one with path separators is refused with
    // an exception.
    EXPECT_THROW(db.backup("../../escape"), BrevantError);
    EXPECT_FALSE(fs::exists(temp.path / "escape.sqlite"));
}
