// Every message goes out at most once, and never silently not at all: a
// Brevant holding the model is killed at chosen moments of the SMTP session
// (at MAIL FROM, with the whole message sent but not yet accepted, right
// after the server accepted it) and at random ones; the copies are counted at
// the real SMTP peer, and the next start finds the record in a state the user
// can act on. Also the delivery's other ends: quitting, a workspace switch,
// the model going away, and Edit or Cancel while a record is on its way.

#include "MailActionsTestSupport.h"

#include "DataFolderLock.h"
#include "Database.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

namespace brevant::testing {
namespace {

const char* const kKillRoot = "BREVANT_KILL_DATA_FOLDER";
const char* const kKillCA = "BREVANT_KILL_CA";
const char* const kKillMode = "BREVANT_KILL_MODE";
const char* const kKillTime = "BREVANT_KILL_TIME";
const char* const kKillStarted = "BREVANT_KILL_STARTED";

const std::string kBeingSent =
    "This scheduled message is being sent right now, so it can’t be changed or cancelled.";

MailDraft draftTo(std::string to, std::string subject) {
    return MailDraft{std::move(to), std::move(subject), "See you there.", std::nullopt};
}

// The Brevant that the tests below kill: this test program again. It opens
// the data folder it is given, then delivers what is due ("deliver") or
// opens the first scheduled send with Edit and sends it now ("send"), and
// waits to be killed.
TEST(ScheduledSenderUntilKilled, SendsAndWaits) {
    const char* root = std::getenv(kKillRoot);
    if (!root) GTEST_SKIP() << "runs inside DeliveryKillTest";
    std::string mode = std::getenv(kKillMode);
    ModelTempFolder scratch;
    MemorySecretStore secrets;
    auto time = std::make_shared<VirtualTime>(Date::fromUnix(std::stod(std::getenv(kKillTime))));
    AppModel::Environment environment;
    // Time that never moves: only what the test asks for is sent.
    environment.clock = time;
    environment.sleeper = time;
    environment.wake = std::make_shared<FakeWake>();
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((scratch.path() / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", root};
    environment.dataHome = QString::fromStdString((scratch.path() / "home").string());
    environment.appIdentifier = "org.brevant.Brevant";
    environment.runFolderBase = scratch.path();
    environment.inviteFolder = scratch.path() / "invites";
    environment.secrets = &secrets;
    environment.transport = std::make_shared<MailTransport>(ProcessRunner::shared(), std::getenv(kKillCA));
    WorkspaceState stored = MailDatabase(std::filesystem::path(root) / "Personal").loadState();
    for (const auto& account : stored.accounts)
        MailKeychain::save(DovecotServer::password, account.id, "smtp", secrets);
    AppModel model(environment);
    ASSERT_TRUE(waitUntil([&] { return !model.isLoading(); }, 120));
    if (mode == "deliver") {
        model.deliverScheduled();
    } else {
        ScheduledSend record = model.state().scheduled->front();
        model.editScheduled(record);
        model.send(SendReview{model.state().accounts.front(), record.draft}, record.chatEntryID);
    }
    std::ofstream(std::getenv(kKillStarted)) << "started";
    waitUntil([] { return false; }, 600);
}

struct DeliveryKillTest : MailActionsFixture {
    MailAccount ada;
    WorkspaceState base;
    ChatEntry entry;

    void SetUp() override {
        useMailServers();
        ada = serverAccount("ada@example.com");
        base.accounts = {ada};
        base.preferences.monitoring = false;
        entry =
            ChatEntry("assistant", "Draft", {}, false, draftTo("bob@example.com", "Quarterly plan"), *time);
        base.chat = {entry};
    }

    ScheduledSend record(const std::string& subject, double inSeconds) {
        return ScheduledSend(ada.id, ada.email, draftTo("bob@example.com", subject),
                             time->now().adding(inSeconds), entry.id);
    }

    // The copies of a subject the peer accepted.
    std::size_t copies(const std::string& subject) const {
        std::size_t count = 0;
        for (const auto& raw : smtp->delivered())
            if (deliveredHeader(raw, "Subject") == subject) ++count;
        return count;
    }

    // Starts the Brevant to be killed over what is stored, in `mode`; true
    // once it began its work.
    bool startKilled(QProcess& process, const std::string& mode) {
        auto started = folder.path() / "started";
        std::filesystem::remove(started);
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert(kKillRoot, QString::fromStdString(root().string()));
        environment.insert(kKillCA, QString::fromStdString(dovecot->caCertificate()));
        environment.insert(kKillMode, QString::fromStdString(mode));
        environment.insert(kKillTime, QString::number(time->now().unix(), 'f', 3));
        environment.insert(kKillStarted, QString::fromStdString(started.string()));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                      {"--gtest_filter=ScheduledSenderUntilKilled.*"});
        if (!process.waitForStarted(30'000)) return false;
        return waitUntil([&] { return std::filesystem::exists(started); }, 120);
    }

    static void kill(QProcess& process) {
        process.kill();
        EXPECT_TRUE(process.waitForFinished(30'000));
    }

    // Kills an app whose delivery the peer holds (the peer wrote `marker`),
    // and lifts the hold only once the peer saw the session end. The app's
    // curl is killed with it, but on a busy machine some moments later, and a
    // hold lifted before that lets it finish a delivery the app never
    // recorded.
    void killHeld(QProcess& process, const std::filesystem::path& marker) {
        kill(process);
        EXPECT_TRUE(waitUntil([&] { return readFile(marker) == "gone"; }, 120))
            << "the peer still holds the killed app's session";
        smtp->control(nlohmann::json::object());
    }

    // Starts this test's model again over what the killed one left, once the
    // data folder is free: a curl the killed app was starting shares its lock
    // until it execs or dies, and on a busy machine that can be a while after
    // the app itself is gone.
    AppModel& restart() {
        EXPECT_TRUE(waitUntil(
            [&] {
                try {
                    return DataFolderLock::acquire(root()) != nullptr;
                } catch (const BrevantError&) {
                    return false;
                }
            },
            120))
            << "the data folder stays locked after the app was killed";
        if (model) idle();
        model.reset();
        auto env = environment();
        env.notifier = notifier;
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    void tick() {
        time->advance(AppModel::kTickSeconds);
        settle();
        EXPECT_TRUE(waitUntil([&] { return !model->deliveringScheduled(); }, 120));
        idle();
    }

    const ScheduledSend* find(const UUID& id) const {
        if (!model->state().scheduled) return nullptr;
        for (const auto& each : *model->state().scheduled)
            if (each.id == id) return &each;
        return nullptr;
    }
    bool failedAsInterrupted(const UUID& id) const {
        auto* found = find(id);
        return found && found->failure == ScheduledSend::kClosedWhileSending && !found->sendingSince;
    }
    bool sent(const UUID& id) const {
        const auto& chat = model->state().chat;
        return !find(id) && !chat.empty() && chat.front().sendReceipt.has_value();
    }
};

TEST_F(DeliveryKillTest, AKillDuringADeliveryNeverLetsTheNextStartSendItAgain) {
    struct Case {
        std::string name;
        // Where the peer keeps the session while the app is killed ("" : right after it accepted).
        std::string hold;
    };
    for (const Case& c :
         std::vector<Case>{{"at MAIL FROM", "MAIL"}, {"at DATA", "DATA"}, {"after the 250", ""}}) {
        SCOPED_TRACE(c.name);
        auto reached = folder.path() / "reached";
        std::filesystem::remove(reached);
        if (c.hold.empty())
            smtp->control({{"accepted", reached.string()}});
        else
            smtp->control({{"hold", c.hold}, {"marker", reached.string()}});
        std::string subject = "Plan " + c.name;
        WorkspaceState state = base;
        auto due = record(subject, -30);
        state.scheduled = std::vector<ScheduledSend>{due};
        if (model) idle();
        model.reset();
        writeState(personal(), state);
        std::size_t before = smtp->envelopes().size();

        QProcess app;
        ASSERT_TRUE(startKilled(app, "deliver"));
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(reached); }, 120));
        // Before the message left, the mark was on disk.
        auto stored = savedState(personal()).scheduled->front();
        EXPECT_TRUE(stored.sendingSince);
        if (c.hold.empty()) {
            kill(app);
            smtp->control(nlohmann::json::object());
        } else {
            killHeld(app, reached);
        }

        restart();
        if (c.hold.empty()) {
            // Accepted: either the app recorded it, or the next start says it may have gone.
            EXPECT_TRUE(sent(due.id) || failedAsInterrupted(due.id));
        } else {
            EXPECT_TRUE(failedAsInterrupted(due.id));
            ASSERT_TRUE(find(due.id));
            EXPECT_FALSE(model->state().chat.front().sendReceipt);
        }
        EXPECT_EQ(savedState(personal()).scheduled, model->state().scheduled);
        // Later ticks leave a failed record alone.
        tick();
        tick();
        std::size_t sentCopies = copies(subject);
        EXPECT_LE(sentCopies, 1u);
        // The message was accepted only in the last case: curl died with the app before.
        EXPECT_EQ(sentCopies, c.hold.empty() ? 1u : 0u);
        EXPECT_EQ(smtp->envelopes().size(), before + sentCopies);
    }
}

TEST_F(DeliveryKillTest, AKillDuringSendEmailOfAnEditedScheduledSendLeavesNoCopyForItsTime) {
    auto reached = folder.path() / "reached";
    smtp->control({{"hold", "DATA"}, {"marker", reached.string()}});
    WorkspaceState state = base;
    auto later = record("Sent now instead", 3600);
    state.scheduled = std::vector<ScheduledSend>{later};
    writeState(personal(), state);

    QProcess app;
    ASSERT_TRUE(startKilled(app, "send"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(reached); }, 120));
    EXPECT_TRUE(savedState(personal()).scheduled->front().sendingSince);
    killHeld(app, reached);

    restart();
    EXPECT_TRUE(failedAsInterrupted(later.id));
    // Its time comes and goes: nothing goes out by itself.
    time->advance(3600);
    tick();
    tick();
    EXPECT_EQ(copies("Sent now instead"), 0u);
    EXPECT_TRUE(failedAsInterrupted(later.id));
}

TEST_F(DeliveryKillTest, KillsAtRandomMomentsNeverGiveTwoCopies) {
    // The peer answers DATA after a while, so that kills land in every part of the session.
    smtp->delay(0.4);
    std::mt19937 random(4711);
    std::vector<std::string> subjects;
    std::map<std::string, int> outcomes;
    // A few rounds in CI; BREVANT_KILL_ROUNDS asks for more by hand.
    const char* asked = std::getenv("BREVANT_KILL_ROUNDS");
    const int rounds = asked ? std::atoi(asked) : 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        std::string subject = "Round " + std::to_string(round);
        subjects.push_back(subject);
        if (model) idle();
        model.reset();
        WorkspaceState state = base;
        auto due = record(subject, -30);
        state.scheduled = std::vector<ScheduledSend>{due};
        writeState(personal(), state);

        QProcess app;
        ASSERT_TRUE(startKilled(app, "deliver"));
        // The kill belongs to this round's app: a timer still pending when the
        // round ends dies with it.
        bool killed = false;
        const int killAfter = std::uniform_int_distribution<int>(0, 900)(random);
        // Each round says where it is, so that a log of a round that went wrong tells which.
        std::printf("round %d: the app is killed after %d ms\n", round, killAfter);
        std::fflush(stdout);
        QTimer::singleShot(killAfter, &app, [&app, &killed] {
            killed = true;
            app.kill();
        });
        ASSERT_TRUE(waitUntil([&] { return app.state() == QProcess::NotRunning; }, 120));
        // Only the kill ends it: the app waits for it after its delivery.
        EXPECT_TRUE(killed) << "the app ended by itself (exit code " << app.exitCode() << ", "
                            << (app.exitStatus() == QProcess::CrashExit ? "crashed" : "exited") << "):\n"
                            << app.readAllStandardOutput().toStdString();

        restart();
        // Whatever the moment, the record is sent, still due, or failed with the sentence.
        bool wasSent = sent(due.id), interrupted = failedAsInterrupted(due.id);
        auto* found = find(due.id);
        bool due_ = found && !found->failure && !found->sendingSince;
        EXPECT_TRUE(wasSent || interrupted || due_);
        ++outcomes[wasSent ? "sent" : interrupted ? "interrupted" : "due"];
        tick();
        EXPECT_TRUE(sent(due.id) || failedAsInterrupted(due.id));
    }
    // Late answers of the peer to killed sessions are in by now.
    tick();
    for (const auto& subject : subjects)
        EXPECT_LE(copies(subject), 1u) << subject;
    std::size_t total = 0;
    for (const auto& subject : subjects)
        total += copies(subject);
    RecordProperty("outcomes", ::testing::PrintToString(outcomes));
    std::printf("kill rounds: %d, after the restart: %s, copies at the peer: %zu\n", rounds,
                ::testing::PrintToString(outcomes).c_str(), total);
}

// ---- Ends that are no crash ----

struct DeliveryEndsTest : DeliveryKillTest {
    std::filesystem::path reached;
    ScheduledSend due;

    // A delivery whose message is held at the peer with the whole message sent.
    void holdADelivery() {
        reached = folder.path() / "reached";
        smtp->control({{"hold", "DATA"}, {"marker", reached.string()}});
        WorkspaceState state = base;
        due = record("Held at the server", -30);
        state.scheduled = std::vector<ScheduledSend>{due};
        startWith(state);
        model->deliverScheduled();
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(reached); }, 120));
        ASSERT_EQ(model->deliveringScheduledID(), due.id);
    }
    void releaseThePeer() { smtp->control(nlohmann::json::object()); }
};

TEST_F(DeliveryEndsTest, EditSendCancelAndRescheduleRefuseTheRecordOnItsWay) {
    holdADelivery();
    model->editScheduled(due);
    EXPECT_EQ(error(), kBeingSent);
    EXPECT_FALSE(model->showCompose());
    EXPECT_FALSE(model->composeReplacing());
    model->cancelScheduled(due);
    EXPECT_EQ(error(), kBeingSent);
    EXPECT_FALSE(model->busy());
    ASSERT_TRUE(find(due.id));
    EXPECT_TRUE(find(due.id)->sendingSince);

    releaseThePeer();
    ASSERT_TRUE(waitUntil([&] { return !model->deliveringScheduled(); }, 120));
    idle();
    EXPECT_FALSE(model->deliveringScheduledID());
    EXPECT_EQ(copies("Held at the server"), 1u);
    EXPECT_TRUE(sent(due.id));
    EXPECT_EQ(notice(), "");
}

TEST_F(DeliveryEndsTest, QuittingLetsTheMessageArriveAndStartsNoOtherDelivery) {
    holdADelivery();
    // The server takes its time; the app quits meanwhile.
    QTimer::singleShot(300, [this] { releaseThePeer(); });
    model->prepareToQuit();
    EXPECT_FALSE(model->deliveringScheduled());
    EXPECT_EQ(copies("Held at the server"), 1u);
    EXPECT_TRUE(sent(due.id));
    // A record falling due while quitting waits for the next start.
    model->updateState(Aspect::scheduled,
                       [&](WorkspaceState& state) { state.scheduled->push_back(record("Next one", -1)); });
    model->save();
    model->deliverScheduled();
    EXPECT_FALSE(model->deliveringScheduled());
    ProcessRunner::shared().cancelAll();
    idle();
    model.reset();

    restart();
    EXPECT_TRUE(sent(due.id));
    ASSERT_EQ(model->state().scheduled->size(), 1u);
    EXPECT_FALSE(model->state().scheduled->front().failure);
    tick();
    EXPECT_EQ(copies("Held at the server"), 1u);
    EXPECT_EQ(copies("Next one"), 1u);
}

TEST_F(DeliveryEndsTest, AModelEndingWhileSendingLeavesTheMarkForTheNextStart) {
    holdADelivery();
    model.reset(); // stops the send halfway
    releaseThePeer();
    restart();
    EXPECT_TRUE(failedAsInterrupted(due.id));
    tick();
    EXPECT_LE(copies("Held at the server"), 1u);
    EXPECT_TRUE(failedAsInterrupted(due.id));
}

TEST_F(DeliveryEndsTest, AWorkspaceSwitchWaitsForTheMessageAndRecordsItInItsOwnWorkspace) {
    holdADelivery();
    model->load(true);
    settle(100);
    // The switch waits while the message is on its way.
    EXPECT_FALSE(model->isDemo());
    releaseThePeer();
    ASSERT_TRUE(waitUntil([&] { return model->isDemo() && !model->isLoading(); }, 120));
    idle();
    EXPECT_FALSE(model->deliveringScheduled());
    auto personalState = savedState(personal());
    EXPECT_TRUE(personalState.scheduled->empty());
    EXPECT_TRUE(personalState.chat.front().sendReceipt);
    model->load(false);
    ASSERT_TRUE(waitUntil([&] { return !model->isDemo() && !model->isLoading(); }, 120));
    idle();
    tick();
    EXPECT_EQ(copies("Held at the server"), 1u);
    EXPECT_TRUE(sent(due.id));
}

} // namespace
} // namespace brevant::testing
