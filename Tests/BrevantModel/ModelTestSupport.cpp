/*
 * Builds sample accounts and messages, turns the Qt event loop while a test waits, and runs an
 * AppModel over a private temporary folder. The fixture makes its folder and settings first;
 * environment() then hands the shared clock, wake, keyring and transport to a model, and idle() is
 * the barrier between steps. A test writes a workspace state before starting the model that should
 * load it. Ending or replacing a model goes through idle(), so its loads and saves finish first.
 */
#include "ModelTestSupport.h"

#include "Database.h"

#include <QThread>

#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace brevant::testing {

MailAccount account(std::string email, bool enabled) {
    MailAccount made;
    made.name = "Work";
    made.email = std::move(email);
    made.imapHost = "imap.example.com";
    made.imapUser = made.email;
    made.smtpHost = "smtp.example.com";
    made.enabled = enabled;
    return made;
}

MailMessage message(std::string id, std::string sender, Date date, std::string recipients) {
    MailMessage made;
    made.id = std::move(id);
    made.sender = std::move(sender);
    made.subject = "Subject of " + made.id;
    made.body = "Body";
    made.date = date;
    made.recipients = std::move(recipients);
    return made;
}

// The condition is tested before the deadline, so one that already holds returns true even with
// zero seconds. The deadline is real time and does not follow the fixture's virtual clock.
bool waitUntil(const std::function<bool()>& done, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // With no events pending, processEvents returns at once; the short sleep keeps this loop
        // from spinning and leaves time to worker threads.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

void settle(int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // A few turns whatever the time: on a busy machine one turn can take the
    // whole time, and what a turn posts (a view's answer to a change) runs
    // only in the next.
    for (int turn = 0; turn < 4 || std::chrono::steady_clock::now() < deadline; ++turn) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

ModelTempFolder::ModelTempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("brevant-model-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

ModelTempFolder::~ModelTempFolder() {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

ModelFixture::ModelFixture() {
    std::filesystem::create_directories(runFolders());
    defaults = std::make_shared<QSettings>(QString::fromStdString((folder.path() / "defaults.ini").string()),
                                           QSettings::IniFormat);
}

ModelFixture::~ModelFixture() {
    endModel();
}

void ModelFixture::endModel() {
    // idle() dereferences the model, so the check is needed, and it makes a second call harmless.
    if (model) idle();
    model.reset();
}

AppModel::Environment ModelFixture::environment(QStringList extraArguments) {
    AppModel::Environment environment;
    environment.clock = time;
    environment.sleeper = time;
    environment.wake = wake;
    environment.defaults = defaults;
    environment.arguments =
        QStringList{"brevant", "--data-dir", QString::fromStdString(root().string())} + extraArguments;
    environment.dataHome = QString::fromStdString((folder.path() / "home").string());
    environment.appIdentifier = "org.brevant.Brevant";
    environment.runFolderBase = runFolders();
    // Calendar invites stay in the test's folder (start-up sweeps old ones).
    environment.inviteFolder = folder.path() / "invites";
    // A raw pointer: the store stays owned by the fixture and has to outlive the model.
    environment.secrets = secrets.get();
    environment.transport = transport;
    return environment;
}

AppModel& ModelFixture::start(QStringList extraArguments) {
    // An earlier model finishes saving before it goes, because the new one reads the same data
    // folder and settings.
    if (model) idle();
    model.reset();
    model = std::make_unique<AppModel>(environment(std::move(extraArguments)));
    idle();
    return *model;
}

void ModelFixture::idle() {
    EXPECT_TRUE(waitUntil([&] { return !model->isLoading(); }));
    // Loading has to end first, since saved() is asked once and the second wait polls only that
    // result. A timeout is recorded as a test failure, and the caller still continues.
    auto saved = model->saved();
    EXPECT_TRUE(waitUntil([&] { return saved.isReady(); }));
}

void ModelFixture::writeState(const std::filesystem::path& workspace, const WorkspaceState& state) {
    MailDatabase database(workspace);
    database.saveState(state);
}

WorkspaceState ModelFixture::savedState(const std::filesystem::path& workspace) {
    MailDatabase database(workspace);
    return database.loadState();
}

} // namespace brevant::testing
