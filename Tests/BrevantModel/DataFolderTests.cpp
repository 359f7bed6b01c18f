// One writer per data folder: a second Brevant process on the same data folder
// opens nothing, writes nothing and says why, and the lock goes with the
// process that held it, however it ends.

#include "ModelTestSupport.h"

#include "DataFolderLock.h"
#include "Keychain.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

using namespace brevant;
using namespace brevant::testing;

namespace {

const char* const kHoldFolder = "BREVANT_HOLD_DATA_FOLDER";
const char* const kHoldReady = "BREVANT_HOLD_READY";

// Every file under the folder with its bytes.
std::map<std::string, std::string> filesUnder(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.is_regular_file())
            files[std::filesystem::relative(entry.path(), folder).string()] = readFile(entry.path());
    return files;
}

using DataFolderTest = ModelFixture;

TEST_F(DataFolderTest, ASecondProcessOnTheDataFolderOpensNothingAndTheLockGoesWithTheFirst) {
    // The first Brevant: this test program again, running the holder below.
    auto ready = folder.path() / "holder-ready";
    QProcess holder;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kHoldFolder, QString::fromStdString(root().string()));
    environment.insert(kHoldReady, QString::fromStdString(ready.string()));
    holder.setProcessEnvironment(environment);
    holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holder.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                 {"--gtest_filter=DataFolderHolder.*"});
    ASSERT_TRUE(holder.waitForStarted(30'000));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(ready); }, 120))
        << holder.readAllStandardOutput().toStdString();
    auto before = filesUnder(root());
    ASSERT_TRUE(before.contains("Personal/workspace.json"));

    // The second one, here: nothing opened, nothing written, and it says why.
    auto& second = start();
    EXPECT_TRUE(second.dataFolderInUse());
    EXPECT_EQ(second.error(), DataFolderLock::heldElsewhere(root()));
    EXPECT_FALSE(second.isLoading());
    EXPECT_TRUE(second.state().accounts.empty());
    EXPECT_EQ(second.database(), nullptr);
    second.load(false);
    second.load(true);
    EXPECT_FALSE(second.isLoading());
    second.updateState(Aspect::chat,
                       [](WorkspaceState& state) { state.chat.emplace_back("assistant", "Mine"); });
    second.save();
    second.sync();
    idle();
    settle(100);
    EXPECT_FALSE(std::filesystem::exists(sample()));
    EXPECT_EQ(filesUnder(root()), before);
    model.reset();

    // The first one is killed: its lock goes with it, and the next start
    // opens what it saved.
    holder.kill();
    ASSERT_TRUE(holder.waitForFinished(30'000));
    auto& third = start();
    EXPECT_FALSE(third.dataFolderInUse());
    EXPECT_EQ(third.error(), std::nullopt);
    ASSERT_EQ(third.state().accounts.size(), 1u);
    EXPECT_EQ(third.state().accounts.front().email, "first@example.com");
}

TEST_F(DataFolderTest, TheAppsEntryMayHandTheModelTheLockItTook) {
    auto env = environment();
    // The entry finds the data folder from the same facts the model reads.
    ASSERT_EQ(AppModel::dataRoot(*env.arguments, env.dataHome, env.appIdentifier), root());
    std::shared_ptr<DataFolderLock> taken = DataFolderLock::acquire(root());
    ASSERT_TRUE(taken);
    env.dataFolderLock = taken;
    taken.reset();
    model = std::make_unique<AppModel>(std::move(env));
    idle();
    EXPECT_FALSE(model->dataFolderInUse());
    EXPECT_EQ(model->error(), std::nullopt);
    EXPECT_NE(model->database(), nullptr);
    // The model holds it now, and lets go of it when it ends.
    EXPECT_FALSE(DataFolderLock::acquire(root()));
    model.reset();
    EXPECT_TRUE(DataFolderLock::acquire(root()));
}

TEST_F(DataFolderTest, ADataFolderThatCannotBeMadeOpensNothing) {
    writeFile(root(), "not a folder");
    auto& model = start();
    EXPECT_FALSE(model.dataFolderInUse());
    ASSERT_TRUE(model.error());
    EXPECT_EQ(*model.error(), "Your workspace could not be opened: The data folder could not be created at " +
                                  root().string() + ": Not a directory.");
    EXPECT_EQ(model.database(), nullptr);
}

// The first Brevant of the test above, run as a process of its own: it opens
// the data folder, adds an account, saves, says it is ready and waits to be killed.
TEST(DataFolderHolder, KeepsTheDataFolderUntilKilled) {
    const char* root = std::getenv(kHoldFolder);
    const char* ready = std::getenv(kHoldReady);
    if (!root || !ready) GTEST_SKIP() << "runs inside DataFolderTest";
    ModelTempFolder scratch;
    MemorySecretStore secrets;
    AppModel::Environment environment;
    // Virtual time that never moves: no tick writes anything while the test looks.
    auto time = std::make_shared<VirtualTime>(Date::fromUnix(1780000000));
    environment.clock = time;
    environment.sleeper = time;
    environment.wake = std::make_shared<FakeWake>();
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((scratch.path() / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", root};
    environment.dataHome = QString::fromStdString((scratch.path() / "home").string());
    environment.appIdentifier = "org.brevant.Brevant";
    environment.runFolderBase = scratch.path();
    environment.secrets = &secrets;
    AppModel model(environment);
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }));
    ASSERT_FALSE(model.dataFolderInUse());
    model.updateState(Aspect::accounts,
                      [](WorkspaceState& state) { state.accounts.push_back(account("first@example.com")); });
    model.save();
    auto saved = model.saved();
    ASSERT_TRUE(waitUntil([&] { return saved.isReady(); }));
    writeFile(ready, "ready");
    waitUntil([] { return false; }, 300);
}

} // namespace
