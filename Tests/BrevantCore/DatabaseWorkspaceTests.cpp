// The workspace file and backups.

#include "Database.h"
#include "DatabaseTestsSupport.h"
#include "Platform/Error.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

WorkspaceState sampleState(const std::string& marker, std::size_t size = 3) {
    WorkspaceState state;
    MailAccount account;
    account.id = accountA();
    account.name = "Work " + marker;
    account.email = "me@example.com";
    state.accounts.push_back(account);
    state.senderScores = std::map<std::string, std::int64_t>{{"boss@example.com", 4}};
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
    bad.keptMail->push_back("\xff not text");
    EXPECT_THROW(db.saveState(bad), JsonError);
    EXPECT_EQ(db.loadState(), state);

    // A folder that cannot be written (a plain user; root writes anyway).
    if (::geteuid() != 0) {
        ::chmod(temp.path.c_str(), 0500);
        EXPECT_THROW(db.saveState(sampleState("other")), fs::filesystem_error);
        ::chmod(temp.path.c_str(), 0700);
        EXPECT_EQ(db.loadState(), state);
    }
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
        std::ofstream(file, std::ios::trunc) << damaged;
        EXPECT_EQ(errorOf([&] { db.loadState(); }),
                  "The workspace file " + file.string() +
                      " could not be read because it is damaged or was written by another program.")
            << damaged;
        EXPECT_EQ(contents(file), damaged);
    }
    // Unreadable is an error too, not a new workspace.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_EQ(errorOf([&] { db.loadState(); }),
              "The workspace file " + file.string() + " could not be read because it is not a regular file.");
}

TEST(MailDatabaseWorkspace, AProcessKilledWhileSavingLeavesALoadableFile) {
    TempFolder temp;
    auto small = sampleState("small", 3);
    auto large = sampleState("large", 20000);
    {
        MailDatabase db(temp.path);
        db.saveState(small);
    }
    for (int round = 0; round < 8; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                MailDatabase db(temp.path);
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
        EXPECT_TRUE(WIFSIGNALED(status));

        MailDatabase db(temp.path);
        auto loaded = db.loadState();
        EXPECT_TRUE(loaded == small || loaded == large) << "round " << round;
    }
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
    EXPECT_EQ(modeOf(workspaceCopy), 0640u);
    EXPECT_EQ(contents(workspaceCopy), encodeJSON(state));
    {
        RawDatabase copy(knowledgeCopy);
        EXPECT_EQ(copy.column("SELECT id FROM messages"), std::vector<std::string>{"m1"});
        EXPECT_EQ(copy.number("SELECT count(*) FROM search WHERE search MATCH 'one'"), 1);
        EXPECT_EQ(copy.number("PRAGMA user_version"), 3);
    }

    // Later calls with the same label keep the first copies.
    db.upsert({mail("m2", "a@example.com", "Second", "two")});
    db.saveState(sampleState("after"));
    db.backup("veltro-merge");
    {
        RawDatabase copy(knowledgeCopy);
        EXPECT_EQ(copy.number("SELECT count(*) FROM messages"), 1);
    }
    EXPECT_EQ(contents(workspaceCopy), encodeJSON(state));

    // ... but fill in a missing one.
    fs::remove(workspaceCopy);
    db.backup("veltro-merge");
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
    auto folder = temp.path / "it's ok";
    MailDatabase db(folder);
    db.backup("label");
    EXPECT_TRUE(fs::exists(folder / "knowledge-before-label.sqlite"));
    EXPECT_FALSE(fs::exists(folder / "workspace-before-label.json"));
}

TEST(MailDatabaseBackup, ALabelCannotLeaveTheFolder) {
    TempFolder temp;
    MailDatabase db(temp.path / "ws");
    EXPECT_THROW(db.backup("../../escape"), BrevantError);
    EXPECT_FALSE(fs::exists(temp.path / "escape.sqlite"));
}
