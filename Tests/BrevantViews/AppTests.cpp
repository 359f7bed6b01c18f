// The app around the window: its menu commands and when they are enabled,
// the hand-over to a running app, the illustration's still frame, and the
// real `brevant` executable started on the sample workspace under Xvfb.

#include "ViewTestSupport.h"

#include "BrevantApp.h"
#include "EnvelopeRocket.h"
#include "SingleInstance.h"
#include "UpdateNotice.h"

#include "WebSignIn.h"

#include <gmock/gmock.h>

#include <QAction>
#include <QMainWindow>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>

#include <functional>
#include <future>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Tests the application object inside the test process, and then the real executable as a separate
// process. For the first part launch() moves the fixture's model into a BrevantApp, so tests reach
// the model through the app and lose it when the app is reset. Menu commands are looked up by
// title, triggered and followed by settle() before the result is read. The second part gives each
// process its own environment and temporary folder and judges it by exit code, printed text and
// the files it leaves. Two helper types are tested alone, window fitting and the rocket
// illustration.
struct AppTest : ViewFixture {
    std::unique_ptr<BrevantApp> app;

    // Starts a fresh model for each call, so a test may launch several times as long as it resets
    // `app` in between. The model pointer of the fixture is empty afterwards, and the returned
    // reference is valid only until `app` is reset.
    BrevantApp& launch(QStringList arguments = {}, AppSettings settings = {}) {
        startModel(std::move(arguments));
        app = std::make_unique<BrevantApp>(std::move(model), std::move(settings));
        // The fixture's helpers wait on the model the app now owns.
        app->window()->resize(1320, 880);
        app->window()->show();
        settle(60);
        return *app;
    }
    // The app goes first, and with it the model it owns, while the base fixture that the model was
    // started on still exists.
    ~AppTest() override { app.reset(); }
};

TEST_F(AppTest, MenuCommandsAreEnabledByAccountsSampleModeAndTheRunningOperation) {
    auto& brevant = launch();
    AppModel& model = brevant.model();
    struct Expect {
        const char* title;
        bool enabled;
    };
    // Each call names only the commands that matter at that moment. A title must match exactly,
    // including the single "…" character, or command() yields null and the ASSERT ends this check.
    auto check = [&](const char* when, std::initializer_list<Expect> expected) {
        for (const auto& e : expected) {
            QAction* action = brevant.command(e.title);
            ASSERT_NE(action, nullptr) << e.title;
            EXPECT_EQ(action->isEnabled(), e.enabled) << e.title << " " << when;
        }
    };
    EXPECT_EQ(brevant.command("Ask Brevant")->shortcut(), QKeySequence("Ctrl+N"));
    EXPECT_EQ(brevant.command("New Message")->shortcut(), QKeySequence("Ctrl+Shift+N"));
    EXPECT_EQ(brevant.command("Sync Mail")->shortcut(), QKeySequence("Ctrl+R"));
    // The update check is off because launch() was given default settings without a feed. Sync
    // Mail is on even without an account, whereas New Message needs one.
    check("without accounts", {{"Check for Updates…", false},
                               {"Ask Brevant", true},
                               {"New Message", false},
                               {"Sync Mail", true},
                               {"Send Feedback or Report a Bug…", true}});
    model.updateState(Aspect::accounts,
                      [](WorkspaceState& state) { state.accounts.push_back(account("me@example.com")); });
    settle();
    check("with an account", {{"New Message", true}, {"Sync Mail", true}});

    // The operation below waits on this object, so the model stays busy until fire() is called. It
    // is shared because both the test and the operation hold on to it.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    model.run("Syncing your knowledge base",
              [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    settle();
    // The two commands treat a running operation differently: Sync Mail is disabled, while New
    // Message stays enabled and simply opens nothing, which the trigger below shows.
    check("while busy", {{"New Message", true}, {"Sync Mail", false}});
    brevant.command("New Message")->trigger();
    settle();
    EXPECT_FALSE(model.showCompose()) << "New Message opens nothing while an operation runs";
    release->fire();
    // The operation ends some event-loop turns after fire(), and the commands that follow are
    // meant to run on an idle model.
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));

    brevant.command("Ask Brevant")->trigger();
    settle();
    EXPECT_EQ(model.destination(), Destination::ask);
    // Moves away from the Ask page first. It is still open from the previous command, so without
    // this step the check after the feedback command would pass even if that command went nowhere.
    model.setDestination(Destination::today);
    brevant.command("Send Feedback or Report a Bug…")->trigger();
    settle();
    EXPECT_EQ(model.destination(), Destination::ask);
    EXPECT_TRUE(QString::fromStdString(model.composer()).startsWith("Draft a feedback email to "));
    EXPECT_FALSE(brevant.hasUpdater()) << "the update controller is made only on first use";
    picture(brevant.window(), "");
}

TEST_F(AppTest, SettingsBringsBackAMinimisedSettingsWindow) {
    auto& brevant = launch();
    brevant.command("Settings…")->trigger();
    settle();
    // Kept for the whole test, so that each round can check that the same window came back and
    // that no second one was made.
    QWidget* settings = brevant.settingsWindow();
    ASSERT_NE(settings, nullptr);
    ASSERT_TRUE(settings->isVisible());
    // The command, and a request from a page ("Configure automatic checks",
    // onboarding's "Add account"), show it again.
    for (int route = 0; route < 2; ++route) {
        // Minimised again in every round, because the previous route has just restored the window.
        settings->showMinimized();
        settle();
        ASSERT_TRUE(settings->isMinimized());
        // Route 0 uses the menu command and route 1 the request flag in the model, which the app
        // has to notice on its own.
        if (route == 0)
            brevant.command("Settings…")->trigger();
        else
            brevant.model().setSettingsRequested(true);
        settle();
        EXPECT_FALSE(settings->isMinimized()) << route;
        EXPECT_TRUE(settings->isVisible()) << route;
        EXPECT_EQ(brevant.settingsWindow(), settings) << "the one window, not a new one";
    }
}

TEST_F(AppTest, TheSampleWorkspaceDisablesNewMessageAndSyncMailOnlySaysSo) {
    auto& brevant = launch({"--demo"});
    EXPECT_FALSE(brevant.command("New Message")->isEnabled());
    // Unlike New Message, Sync Mail stays enabled in the sample, because triggering it is how the
    // user gets the explanation checked below.
    ASSERT_TRUE(brevant.command("Sync Mail")->isEnabled());
    brevant.command("Sync Mail")->trigger();
    settle();
    EXPECT_EQ(brevant.model().notice(),
              "Sample mode uses fictional mail. Switch to your workspace to connect an account.");
}

TEST_F(AppTest, OnlyTheReleaseBuildWithAFeedChecksForUpdates) {
    struct Case {
        const char* what;
        AppSettings settings;
        bool enabled;
    };
    // Updates are on only where the first two strings are equal and a feed is given. The
    // development row has a feed but a different first string, so it shows that a feed alone is
    // not enough.
    const Case cases[] = {
        {"release with feed",
         {"org.brevant.Brevant", "org.brevant.Brevant", "https://updates.example/feed"},
         true},
        {"development build",
         {"org.brevant.Brevant.development", "org.brevant.Brevant", "https://u.example/f"},
         false},
        {"no identifier", {"", "org.brevant.Brevant", "https://updates.example/feed"}, false},
        {"no feed", {"org.brevant.Brevant", "org.brevant.Brevant", ""}, false},
    };
    for (const auto& c : cases) {
        auto& brevant = launch({}, c.settings);
        EXPECT_EQ(brevant.command("Check for Updates…")->isEnabled(), c.enabled) << c.what;
        EXPECT_EQ(brevant.updates().isEnabled(), c.enabled) << c.what;
        // Ends this app before the next round launches another one, so two apps never run side by
        // side.
        app.reset();
    }
    // Parts are compared as numbers: 10 is more than 9, although as text "1.10" sorts before
    // "1.9". In the next line the second part decides, 2 against 1, and the extra .9 does not
    // matter.
    EXPECT_TRUE(isNewerVersion("1.10", "1.9"));
    EXPECT_TRUE(isNewerVersion("0.2", "0.1.9"));
    // A missing part counts as zero, so 0.1 and 0.1.0 are equal and neither is newer. A version
    // with a suffix such as 1.0-beta is not taken as newer, even though 1.0 alone would be more
    // than 0.9.
    EXPECT_FALSE(isNewerVersion("0.1", "0.1.0"));
    EXPECT_FALSE(isNewerVersion("1.0-beta", "0.9"));
}

TEST_F(AppTest, ALaterStartRaisesTheRunningWindowAndASignInCallbackReachesItsSignIn) {
    auto& brevant = launch();
    // The process id keeps the server name apart from those of other test runs on the same
    // machine.
    QString identifier = "org.brevant.Test." + QString::number(::getpid());
    QString server = instanceServerName(identifier);
    ASSERT_TRUE(brevant.listenForLaterStarts(server));
    // Hidden on purpose, so that being visible later can only come from the second start.
    brevant.window()->hide();
    settle();

    // The later start runs on another thread (it blocks, as the entry does).
    auto later =
        std::async(std::launch::async, [&] { return handToRunningInstance({"brevant"}, identifier, 5000); });
    // Asks with a zero wait so that this thread's event loop keeps turning, since the app answers
    // the other thread from it. Calling get() right away would block the loop, and the hand-over
    // would run into its 5000 ms limit.
    ASSERT_TRUE(
        waitUntil([&] { return later.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(later.get().action, StartUp::handedOver);
    settle();
    EXPECT_TRUE(brevant.window()->isVisible()) << "the hidden window came back";

    // A second app cannot listen where the first one answers.
    InstanceServer second(server);
    // The name is still held by the first app, so listen() must report failure and must not take
    // the name over.
    EXPECT_FALSE(second.listen());

    // A callback with a sign-in waiting goes to that sign-in.
    SignInReceiver receiver(signInServerName(identifier), "brevant");
    // The receiver has to listen before the callback is sent. Its name is derived from the same
    // identifier as the app's server but by another function, so the two do not compete for one
    // name.
    ASSERT_TRUE(receiver.listen());
    std::stop_source stop;
    // Starts waiting for a callback. The stop token is never triggered in this test, so only an
    // arriving callback can complete it.
    auto callback = receiver.next(stop.get_token());
    auto handed = std::async(std::launch::async, [&] {
        return handToRunningInstance({"brevant", "brevant://oauth?code=abc&state=xyz"}, identifier, 5000);
    });
    ASSERT_TRUE(
        waitUntil([&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(handed.get().action, StartUp::handedOver);
    ASSERT_TRUE(waitUntil([&] { return callback.isReady(); }));
    // The task is known to be ready, so waitFor() returns at once; the whole address has to arrive
    // unchanged, query included.
    EXPECT_EQ(QCoro::waitFor(std::move(callback)), "brevant://oauth?code=abc&state=xyz");

    // Nobody runs: the start runs itself.
    EXPECT_EQ(handToRunningInstance({"brevant"}, identifier + ".nobody", 500).action, StartUp::run);
    // With nobody listening, a plain start goes on to run the app, but a sign-in callback is
    // refused: no sign-in is waiting for it. The refusal comes with a sentence to show to the
    // user.
    auto refused = handToRunningInstance({"brevant", "brevant://oauth?code=1"}, identifier + ".nobody", 500);
    EXPECT_EQ(refused.action, StartUp::refused);
    EXPECT_FALSE(refused.sentence.isEmpty());
}

TEST(MainWindowGeometry, ASmallScreenBoundsTheWindowAndItsMinimum) {
    struct Case {
        const char* what;
        QRect available;
        QSize minimum;
        QSize size;
    };
    // Both sizes are the smaller of a fixed wish and the available area, taken for width and
    // height separately. The wishes are 1040 x 720 for the minimum and 1320 x 880 for the size, so
    // 1366 x 736 gives a width of 1320 and a height of 736, while the minimum stays at 1040 x 720.
    const Case cases[] = {
        {"large screen", QRect(0, 0, 1920, 1050), QSize(1040, 720), QSize(1320, 880)},
        {"1366 x 768 with a panel", QRect(0, 32, 1366, 736), QSize(1040, 720), QSize(1320, 736)},
        {"150 % scaling of 1600 x 1000", QRect(0, 0, 1066, 640), QSize(1040, 640), QSize(1066, 640)},
        {"smaller than the minimum", QRect(100, 50, 900, 600), QSize(900, 600), QSize(900, 600)},
    };
    for (const auto& c : cases) {
        QWidget window;
        // The empty last argument means that no geometry was stored, so the window gets its
        // default size and place.
        fitMainWindow(&window, c.available, {});
        EXPECT_EQ(window.minimumSize(), c.minimum) << c.what;
        EXPECT_EQ(window.size(), c.size) << c.what;
        // The last case has an area that starts at (100, 50), so this also checks that the window
        // is placed relative to the area and not at the screen's origin.
        EXPECT_TRUE(c.available.contains(window.geometry())) << c.what;
    }
}

TEST(MainWindowGeometry, TheLastGeometryIsRestoredWithinTheScreen) {
    // The headless screen is 800 x 600, below the usual minimum: the window
    // can only fill it, so what is restored is its state and its place.
    QRect screen(0, 0, 800, 600);

    // Kept on a larger screen: brought inside this one.
    QWidget large;
    // The corner at (900, 700) lies outside the 800 x 600 screen and the size exceeds it, so both
    // place and size have to be corrected.
    large.setGeometry(900, 700, 1400, 900);
    QWidget smaller;
    fitMainWindow(&smaller, screen, large.saveGeometry());
    EXPECT_EQ(smaller.geometry(), screen);

    // Maximised stays maximised.
    QWidget maximised;
    maximised.setWindowState(Qt::WindowMaximized);
    QWidget again;
    fitMainWindow(&again, screen, maximised.saveGeometry());
    // The window state is a set of flags, so the one bit is tested and the others are left out of
    // account.
    EXPECT_TRUE(again.windowState() & Qt::WindowMaximized);

    // Whatever is stored that is no geometry: the default place.
    QWidget garbage;
    // Bytes that are no geometry must lead to the same result as none at all: 1320 x 880 cut down
    // to the 800 x 600 screen, and not maximised.
    fitMainWindow(&garbage, screen, QByteArray("not a geometry"));
    EXPECT_EQ(garbage.geometry(), screen);
    EXPECT_FALSE(garbage.windowState() & Qt::WindowMaximized);
}

TEST_F(AppTest, ClosingTheWindowQuitsAndTheNextStartOpensAsItWas) {
    startModel({"--demo"});
    // Built without launch(), which would resize and show the window; this test is about the
    // geometry that the app chooses itself.
    app = std::make_unique<BrevantApp>(std::move(model), AppSettings{});
    EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed()) << "closing the last window quits";
    QMainWindow* window = app->window();
    QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_TRUE(available.contains(window->geometry()))
        << window->geometry().x() << "," << window->geometry().y() << " " << window->width() << "x"
        << window->height() << " on " << available.width() << "x" << available.height();
    window->showMaximized();
    settle(60);
    window->close();
    settle();
    // Closing the window is what stores its geometry. It has to be read before app.reset(),
    // because the settings are reached through the model that the app owns.
    EXPECT_FALSE(app->model().userDefaults().value(kWindowGeometryKey).toByteArray().isEmpty());
    app.reset();

    startModel({"--demo"});
    app = std::make_unique<BrevantApp>(std::move(model), AppSettings{});
    // The second window is not shown or maximised by the test, so the state can only come from
    // what the first app stored.
    EXPECT_TRUE(app->window()->windowState() & Qt::WindowMaximized);
}

TEST(EnvelopeRocket, AStillRocketAndReducedMotionRequestNoFramesAndShowTheFirstPose) {
    struct Case {
        const char* what;
        bool animated;
        bool reduce;
        bool runs;
    };
    // Frames run only when animation is asked for and reduced motion is off; the second row shows
    // that reduced motion wins over the request.
    const Case cases[] = {
        {"still", false, false, false},
        {"reduced motion", true, true, false},
        {"animated", true, false, true},
    };
    for (const auto& c : cases) {
        // The setting is static and applies to the whole class, so it is set before the rocket is
        // made and switched back after the loop to leave other tests unaffected.
        EnvelopeRocket::setReduceMotion(c.reduce);
        QWidget window;
        window.setAutoFillBackground(true);
        QPalette colours = window.palette();
        colours.setColor(QPalette::Window, QColor(11, 14, 20));
        window.setPalette(colours);
        // The window is the parent and deletes the rocket at the end of each round.
        auto* rocket = new EnvelopeRocket(260, c.animated, &window);
        present(&window, {260, 260});
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        settle(100);
        EXPECT_EQ(rocket->isRunning(), c.runs) << c.what;
        if (!c.runs) {
            // Time 0 is the first pose, so a rocket that does not run must still be there and not
            // at some later moment.
            EXPECT_EQ(rocket->frameTime(), 0) << c.what;
        }
        EXPECT_TRUE(rocket->testAttribute(Qt::WA_TransparentForMouseEvents));
        picture(&window, c.what);
        window.hide();
        settle();
        // A hidden rocket must stop asking for frames, whichever row it belongs to; for the
        // animated one this is a real change from running to stopped.
        EXPECT_FALSE(rocket->isRunning()) << c.what << " when hidden";
    }
    EnvelopeRocket::setReduceMotion(false);
    // The still pose is drawn the same every time.
    QImage first(300, 300, QImage::Format_ARGB32_Premultiplied), second = first;
    for (QImage* image : {&first, &second}) {
        // A new QImage holds undefined pixels. Without the fill, the areas that the drawing leaves
        // alone could differ between two equal pictures.
        image->fill(Qt::transparent);
        QPainter painter(image);
        painter.setRenderHint(QPainter::Antialiasing);
        EnvelopeRocket::draw(painter, 0);
    }
    EXPECT_EQ(first, second);
    QImage later(300, 300, QImage::Format_ARGB32_Premultiplied);
    later.fill(Qt::transparent);
    QPainter painter(&later);
    painter.setRenderHint(QPainter::Antialiasing);
    EnvelopeRocket::draw(painter, 1.0);
    // This painter lives until the end of the test, so it is ended by hand before the image is
    // compared; the painters in the loop above end with each round.
    painter.end();
    EXPECT_NE(first, later) << "time moves the rocket";
}

// ---- The real app ----

// The real executable, without a display: what it prints, how it ends, and
// that it made no data folder (nothing started).
struct AppRun {
    // Stays -1 when the app did not start, did not finish in time or crashed, so it cannot be
    // confused with a normal exit code.
    int status = -1;
    QString output;
    QString error;
    bool madeData = false;
};

// Runs the executable to its end and blocks meanwhile. If it does not start within 10 seconds or
// finish within 60, it is killed and the untouched defaults are returned, so callers see status -1
// and empty texts.
AppRun runApp(QStringList arguments, std::function<void(QProcessEnvironment&)> adjust = {}) {
    ModelTempFolder folder;
    QProcess app;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Removes every hint of a display, so that a test run from a desktop behaves like one from a
    // bare terminal.
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(name);
    environment.insert("HOME", QString::fromStdString(folder.path().string()));
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.path().string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((folder.path() / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder.path() / "config").string()));
    // Comes after the defaults, so a caller can override any of them or put back a variable
    // removed above.
    if (adjust) adjust(environment);
    app.setProcessEnvironment(environment);
    app.start(BREVANT_APP, arguments);
    AppRun run;
    if (!app.waitForStarted(10000) || !app.waitForFinished(60000)) {
        app.kill();
        // Waits for the killed process to be gone before the QProcess object is destroyed.
        app.waitForFinished();
        return run;
    }
    // After a crash exitCode() means nothing, so it is replaced by -1.
    run.status = app.exitStatus() == QProcess::NormalExit ? app.exitCode() : -1;
    run.output = QString::fromUtf8(app.readAllStandardOutput());
    run.error = QString::fromUtf8(app.readAllStandardError());
    // Either folder counts as a trace of a start; "data" is the place that XDG_DATA_HOME points
    // to.
    run.madeData =
        std::filesystem::exists(folder.path() / "data") || std::filesystem::exists(folder.path() / "root");
    return run;
}

TEST(AppCommandLine, HelpAndVersionPrintAndEndWithoutStartingAnything) {
    AppRun help = runApp({"--help"});
    EXPECT_EQ(help.status, 0) << help.error.toStdString();
    EXPECT_TRUE(help.output.startsWith("Usage: brevant")) << help.output.toStdString();
    for (const char* flag : {"--demo", "--data-dir FOLDER", "--help", "--version"})
        EXPECT_TRUE(help.output.contains(flag)) << flag;
    EXPECT_EQ(help.error, "");
    EXPECT_FALSE(help.madeData);

    EXPECT_EQ(runApp({"-h"}).output, help.output);
    // --data-dir takes the next word, "--help", as its folder. That leaves --version as the first
    // flag that prints something, so the version is expected and not the usage text. --demo in
    // front does not keep it from being found.
    AppRun afterOthers = runApp({"--demo", "--data-dir", "--help", "--version"});
    EXPECT_EQ(afterOthers.status, 0);
    EXPECT_EQ(afterOthers.output, QString("Brevant ") + BREVANT_VERSION + "\n")
        << "the value of --data-dir is a folder, not a flag";

    AppRun version = runApp({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, QString("Brevant ") + BREVANT_VERSION + "\n");
    EXPECT_FALSE(version.madeData);
}

TEST(AppCommandLine, AsRootTheAppRefusesToStartUnlessTheWebSandboxWasTurnedOff) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ModelTempFolder folder;
    QString root = QString::fromStdString((folder.path() / "root").string());
    AppRun refused = runApp({"--data-dir", root}, [](QProcessEnvironment& environment) {
        // Inherited values of this variable and the next could turn the web sandbox off and let
        // the app start. One is removed, and the other is replaced by a flag that has nothing to
        // do with the sandbox.
        environment.remove("QTWEBENGINE_DISABLE_SANDBOX");
        environment.insert("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
        // runApp() has removed the display settings; with a platform that needs none, the refusal
        // cannot be caused by a missing display.
        environment.insert("QT_QPA_PLATFORM", "offscreen");
    });
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.error.startsWith("Brevant doesn't run as root:")) << refused.error.toStdString();
    EXPECT_EQ(refused.output, "");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "root")) << "nothing was started";
}

TEST(AppSmoke, TheRealAppOpensItsWindowAndEndsCleanlyOnSIGTERM) {
    if (QStandardPaths::findExecutable("xvfb-run").isEmpty()) GTEST_SKIP() << "xvfb-run is not installed";
    struct Case {
        const char* what;
        QString flags;
        // Searched for together with its surrounding quotes, so "Brevant" does not match the
        // window titled "Welcome to Brevant".
        QString window;   // the window to wait for before the signal
        const char* kept; // what the data folder holds at the end
    };
    // A first run shows the welcome sheet, which no close button dismisses:
    // the signal ends the app all the same.
    const Case cases[] = {
        {"sample", "--demo", "Brevant", "Sample/workspace.json"},
        {"first run", "", "Welcome to Brevant", "Personal"},
    };
    for (const auto& c : cases) {
        ModelTempFolder folder;
        // The script writes this file once the window shows up, so its existence is the proof that
        // the window was there.
        QString ready = QString::fromStdString((folder.path() / "window.txt").string());
        QProcess app;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // An inherited platform such as offscreen would keep the window away from the virtual
        // display, and xwininfo would never find it.
        environment.remove("QT_QPA_PLATFORM");
        environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.path().string()));
        environment.insert("XDG_DATA_HOME", QString::fromStdString((folder.path() / "data").string()));
        environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder.path() / "config").string()));
        environment.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
        app.setProcessEnvironment(environment);
        // The script's own markers and the app's messages arrive in one stream, so a failure can
        // print both in their order.
        app.setProcessChannelMode(QProcess::MergedChannels);
        // xwininfo waits for the window from inside the same display, then the
        // app gets SIGTERM; an app still there a minute later is reported and killed.
        QString script =
            QString("%1 %2 --data-dir %3 & pid=$!; "
                    "for i in $(seq 1 600); do "
                    "  if xwininfo -root -tree 2>/dev/null | grep -q '\"%4\"'; then echo up > %5; break; fi; "
                    "  kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                    "kids=$(ps -o pid= --ppid $pid); kill -TERM $pid; "
                    "for i in $(seq 1 600); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                    "if kill -0 $pid 2>/dev/null; then echo still-running; kill -KILL $pid; fi; "
                    "wait $pid; echo exit=$?; sleep 1; "
                    "for kid in $kids; do kill -0 $kid 2>/dev/null && echo leaked=$kid; done; true")
                .arg(BREVANT_APP, c.flags, QString::fromStdString((folder.path() / "root").string()),
                     c.window, ready);
        // Displays from :150 up: the first-day scenario takes its own from :120 up,
        // and two xvfb-run looking for a free display from the same number can
        // both choose it.
        app.start("xvfb-run", {"-a", "-n", "150", "-s", "-screen 0 1600x1000x24", "bash", "-c", script});
        ASSERT_TRUE(app.waitForStarted(10000)) << c.what;
        // The script waits up to 600 times 0.1 seconds for the window and as long again for the
        // app to end, about two minutes in all, so 180 seconds leave room for starting the
        // display.
        ASSERT_TRUE(app.waitForFinished(180000)) << c.what << ": the script did not end";
        QString output = QString::fromLocal8Bit(app.readAll());
        // The file is missing both when the minute runs out and when the app ends early, since the
        // loop also stops once the process is gone.
        EXPECT_TRUE(std::filesystem::exists(folder.path() / "window.txt"))
            << c.what << ": no window \"" << c.window.toStdString() << "\" appeared\n"
            << output.toStdString();
        EXPECT_FALSE(output.contains("still-running")) << c.what << ": SIGTERM did not end the app\n"
                                                       << output.toStdString();
        // A process killed by SIGTERM would be reported by the shell as 143, that is 128 + 15. A 0
        // therefore shows that the app caught the signal and ended in its own way.
        EXPECT_TRUE(output.contains("exit=0")) << c.what << "\n" << output.toStdString();
        // The script ends with `true`, so this is not the app's result; it fails when xvfb-run or
        // the shell itself goes wrong.
        EXPECT_EQ(app.exitCode(), 0) << c.what << "\n" << output.toStdString();
        // The app's child processes are noted before the signal, because once their parent is gone
        // they can no longer be found by its id. Any that still exist a second after the end are
        // reported.
        EXPECT_FALSE(output.contains("leaked=")) << c.what << "\n" << output.toStdString();
        EXPECT_TRUE(std::filesystem::exists(folder.path() / "root" / c.kept)) << c.what;
    }
}

// ---- Starting on a data folder ----

// The real app started headless (offscreen) on a data folder, with what it
// needs of a session around it.
QProcessEnvironment startEnvironment(const std::filesystem::path& folder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    // Running apps put their .instance files here, so a runtime directory for each test keeps them
    // apart from those of the user's own session.
    environment.insert("XDG_RUNTIME_DIR", QString::fromStdString(folder.string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((folder / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
    // Leak reports are switched off, but any other memory error aborts the process, which then
    // shows up as a failed exit.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1");
    return environment;
}

// A data folder the app cannot use: the sentence that says why shows in a
// window (found by its accessible name, with the sentence as its text),
// closing it ends the app, and the terminal gets the sentence too. A headless
// start with nobody to close the window still ends.
TEST(AppStart, AnUnusableDataFolderSaysWhyInAWindow) {
    ModelTempFolder folder;
    struct Case {
        const char* what;
        std::filesystem::path root;
        std::string sentence;
    };
    // A list filled at run time, because the second case depends on the user: permission bits do
    // not stop root, and only root can give a file to someone else.
    std::vector<Case> cases;
    // A file where the folder should be.
    auto file = folder.path() / "file";
    writeFile(file, "not a folder");
    cases.push_back({"a file in its place", file,
                     "The data folder could not be created at " + file.string() + ": Not a directory."});
    if (::geteuid() != 0) {
        // A folder the user may not write (as on a read-only file system).
        auto readOnly = folder.path() / "read-only";
        std::filesystem::create_directory(readOnly);
        ::chmod(readOnly.c_str(), 0500);
        cases.push_back({"a read-only folder", readOnly,
                         "The lock file of the data folder could not be opened at " +
                             (readOnly / ".brevant.lock").string() + ": Permission denied."});
    } else {
        // Another user's lock file (only root can make one here).
        auto locked = folder.path() / "locked";
        std::filesystem::create_directory(locked);
        writeFile(locked / ".brevant.lock", "");
        ASSERT_EQ(::chown((locked / ".brevant.lock").c_str(), 65534, 65534), 0);
        cases.push_back({"another user's lock", locked,
                         "The lock file of the data folder at " + (locked / ".brevant.lock").string() +
                             " is not a file of yours. Remove it and open Brevant again."});
    }
    for (const auto& c : cases) {
        // Each folder is tried twice: once with the variable that makes the app write down what
        // its window showed, and once without it, where the app still has to end without anyone
        // closing the window.
        for (bool reported : {true, false}) {
            auto report = folder.path() / "dialog.txt";
            // Removes the report of the previous round, which could otherwise pass for this one's.
            std::filesystem::remove(report);
            QProcess app;
            QProcessEnvironment environment = startEnvironment(folder.path());
            if (reported)
                environment.insert("BREVANT_TEST_DIALOG_REPORT", QString::fromStdString(report.string()));
            app.setProcessEnvironment(environment);
            app.start(BREVANT_APP, {"--data-dir", QString::fromStdString(c.root.string())});
            ASSERT_TRUE(app.waitForStarted(10000)) << c.what;
            ASSERT_TRUE(app.waitForFinished(120000)) << c.what << ": the app did not end";
            EXPECT_EQ(app.exitCode(), 1) << c.what;
            // Checked in both rounds: the sentence reaches the terminal whether or not a report of
            // the window was asked for.
            EXPECT_THAT(QString::fromLocal8Bit(app.readAllStandardError()).toStdString(),
                        ::testing::HasSubstr(c.sentence))
                << c.what;
            if (reported) {
                EXPECT_EQ(readFile(report),
                          "name=Brevant can’t start\ntext=" + c.sentence + "\nvisible=yes\n")
                    << c.what;
            }
        }
    }
    // Gives the write permission back so that the folder can be cleaned up. The folder exists only
    // when the test does not run as root, hence the same condition as above.
    if (::geteuid() != 0) ::chmod((folder.path() / "read-only").c_str(), 0700);
}

// Each data folder has its own app: a start on a second folder opens it in a
// second process beside the first, and a start on a folder whose app runs
// raises that app's window and ends.
TEST(AppStart, EachDataFolderRunsInItsOwnProcess) {
    ModelTempFolder folder;
    // Counts the .instance files in the shared runtime directory, one for each app that listens
    // for later starts.
    auto instances = [&] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().extension() == ".instance") ++count;
        return count;
    };
    // All processes share one runtime directory and differ only in the data folder, so they could
    // find each other; that is what makes the test meaningful. The result tells only that the
    // process started, not that its window is up.
    auto start = [&](QProcess& app, const std::string& root) {
        app.setProcessEnvironment(startEnvironment(folder.path()));
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(BREVANT_APP,
                  {"--demo", "--data-dir", QString::fromStdString((folder.path() / root).string())});
        return app.waitForStarted(10000);
    };
    QProcess first, second, again;
    ASSERT_TRUE(start(first, "first"));
    // The app listens for later starts once its window is made.
    ASSERT_TRUE(waitUntil([&] { return instances() == 1 || first.state() == QProcess::NotRunning; }, 120));
    // The wait above also ends when the process dies, so this check tells a ready app from a dead
    // one.
    ASSERT_EQ(first.state(), QProcess::Running);

    ASSERT_TRUE(start(second, "second"));
    ASSERT_TRUE(waitUntil([&] { return instances() == 2 || second.state() == QProcess::NotRunning; }, 120));
    EXPECT_EQ(second.state(), QProcess::Running) << "the second folder was handed to the first app";
    EXPECT_EQ(instances(), 2);
    // The sample data appears below the second folder, so the second process works on its own
    // folder and not on that of the first.
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(folder.path() / "second" / "Sample"); }, 60));

    // The first folder again: its app raises its window, and this start ends.
    ASSERT_TRUE(start(again, "first"));
    ASSERT_TRUE(again.waitForFinished(60000));
    // Handing over to the running app counts as success, and the count below stays at 2 because
    // this process never listens itself.
    EXPECT_EQ(again.exitCode(), 0);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(instances(), 2);

    for (QProcess* app : {&first, &second}) {
        // Sends SIGTERM; exit code 0 means that the app shut down in order and was not simply
        // killed by the signal.
        app->terminate();
        EXPECT_TRUE(app->waitForFinished(60000));
        EXPECT_EQ(app->exitCode(), 0);
    }
}

// The browser starts the app with a sign-in callback and no data folder: the
// callback still reaches the sign-in that waits in the app of another folder.
// Every way of writing one folder names the same app.
TEST(AppStart, ASignInCallbackReachesTheSignInWaitingInTheAppOfAnotherFolder) {
    ModelTempFolder folder;
    // Only "other" is created, since the link needs something to point to. "mine" never exists,
    // and a key can still be made for it.
    std::filesystem::create_directories(folder.path() / "other");
    std::filesystem::create_directory_symlink(folder.path() / "other", folder.path() / "link");
    QString identifier = "org.brevant.Test." + QString::number(::getpid());
    QString mine = instanceKey(identifier, folder.path() / "mine");
    QString other = instanceKey(identifier, folder.path() / "other");
    EXPECT_NE(mine, other);
    EXPECT_EQ(instanceKey(identifier, folder.path() / "link"), other);
    // "mine/../other/" goes through a folder that does not exist and ends in a slash, yet must
    // give the same key as the plain path.
    EXPECT_EQ(instanceKey(identifier, folder.path() / "mine" / ".." / "other" / ""), other);

    // The sign-in waits under the key of the other folder, while the callback below is handed over
    // with the key of "mine", where no app runs. The hand-over has to look beyond its own key to
    // find the receiver.
    SignInReceiver receiver(signInServerName(other), "brevant");
    ASSERT_TRUE(receiver.listen());
    std::stop_source stop;
    auto callback = receiver.next(stop.get_token());
    auto handed = std::async(std::launch::async, [&] {
        return handToRunningInstance({"brevant", "brevant://oauth?code=abc&state=xyz"}, mine, 5000);
    });
    ASSERT_TRUE(
        waitUntil([&] { return handed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(handed.get().action, StartUp::handedOver);
    // The hand-over reports success on its own thread, so the test waits separately until the
    // callback has arrived here as well.
    ASSERT_TRUE(waitUntil([&] { return callback.isReady(); }));
    EXPECT_EQ(QCoro::waitFor(std::move(callback)), "brevant://oauth?code=abc&state=xyz");
}

} // namespace
