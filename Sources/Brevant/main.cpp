// Brevant's entry: hands the start over to an app that already runs (a
// sign-in callback, or just "show the window"), or makes the one model and
// the window and runs until the user quits.

#include "AppModel.h"
#include "TurnLog.h"
#include "Views/BrevantApp.h"
#include "Views/Components/AppStyle.h"
#include "Views/DesktopServices.h"
#include "Views/MailHTMLView.h"
#include "Views/SingleInstance.h"
#include "WebSignIn.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

using namespace brevant;
using namespace brevant::views;

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signalPipe[0], &byte, 1);
}

// SIGTERM and SIGINT end the app as Quit does (child processes included).
void quitOnTerminate(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char byte = 0;
        [[maybe_unused]] auto read = ::read(signalPipe[1], &byte, 1);
        // Not quit(): an open window may refuse that, and a signal to end
        // is not a request.
        app.exit(0);
    });
    struct sigaction action {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// `--help` and `--version` answer on standard output and end the process
// before anything else happens: no window, no hand-over to a running app.
std::optional<int> answerCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument == "--data-dir") {
            ++i; // its value is a folder, whatever it reads
        } else if (argument == "--help" || argument == "-h") {
            std::fputs("Usage: brevant [--demo] [--data-dir FOLDER]\n"
                       "\n"
                       "Brevant, a mail assistant that keeps your mail on this computer.\n"
                       "\n"
                       "  --demo             open the sample workspace of fictional mail\n"
                       "  --data-dir FOLDER  keep the workspaces in FOLDER instead of the usual data folder\n"
                       "  -h, --help         print this help and exit\n"
                       "  --version          print the version and exit\n"
                       "\n"
                       "Starting Brevant while it runs brings its window to the front.\n",
                       stdout);
            return 0;
        } else if (argument == "--version") {
            std::printf("Brevant %s\n", BREVANT_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

// The view that shows HTML mail runs Chromium, whose sandbox keeps a hostile
// mail away from the user's files; Chromium cannot use that sandbox as root
// and ends the whole app instead. So the app does not start as root, unless
// whoever starts it turned the sandbox off on purpose.
bool refusedAsRoot() {
    if (::geteuid() != 0) return false;
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    bool sandboxOff = qEnvironmentVariable("QTWEBENGINE_DISABLE_SANDBOX") == "1" ||
                      flags.split(' ').contains("--no-sandbox");
    if (sandboxOff) return false;
    std::fputs(
        "Brevant doesn't run as root: the view that shows HTML mail needs its sandbox, which can't be used "
        "as root. Start Brevant as your own user. (To run it as root anyway, without that protection, "
        "set QTWEBENGINE_DISABLE_SANDBOX=1.)\n",
        stderr);
    return true;
}

// A start that cannot use its data folder (a read-only file system, a
// folder of another user, another user's lock) says why where a person who
// started the app from the desktop sees it: in a window, whose closing ends
// the app, as well as on the terminal. A headless platform has nobody to
// close the window: it closes once shown. BREVANT_TEST_DIALOG_REPORT names a
// file into which the shown window writes its accessible name and text, for
// the tests of the real app.
int cannotStart(QApplication& app, const QString& sentence) {
    std::fprintf(stderr, "%s\n", qPrintable(sentence));
    applyAppStyle(app);
    QMessageBox box(QMessageBox::Critical, "Brevant", sentence, QMessageBox::Ok);
    box.setAccessibleName("Brevant can’t start");
    box.setAccessibleDescription(sentence);
    QString report = qEnvironmentVariable("BREVANT_TEST_DIALOG_REPORT");
    bool headless =
        QGuiApplication::platformName() == "offscreen" || QGuiApplication::platformName() == "minimal";
    if (!report.isEmpty() || headless)
        QTimer::singleShot(0, &box, [&box, report] {
            if (!report.isEmpty()) {
                QFile file(report);
                if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    QString text = "name=" + box.accessibleName() + "\ntext=" + box.text() +
                                   "\nvisible=" + (box.isVisible() ? "yes" : "no") + "\n";
                    file.write(text.toUtf8());
                }
            }
            box.done(QMessageBox::Ok);
        });
    box.exec();
    return 1;
}

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (auto status = answerCommandLine(argc, argv)) return *status;
    if (refusedAsRoot()) return 1;
    if (!hasDisplay()) {
        std::fputs("Brevant needs a graphical desktop, and this session has no display to open its window on.\n",
                   stderr);
        return 1;
    }
    MailHTMLView::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setApplicationName("Brevant");
    QApplication::setApplicationVersion(BREVANT_VERSION);
    QGuiApplication::setDesktopFileName("brevant");

    // One app per data folder: a later start on the same folder hands its
    // arguments over and ends; another folder runs in a process of its own.
    QString identifier = BREVANT_APP_IDENTIFIER;
    QString instance = instanceKey(identifier, AppModel::dataRoot(app.arguments(), std::nullopt, identifier));
    StartUpOutcome outcome = handToRunningInstance(app.arguments(), instance);
    if (outcome.action == StartUp::handedOver) return 0;
    if (outcome.action == StartUp::refused) {
        std::fprintf(stderr, "%s\n", qPrintable(outcome.sentence));
        return 1;
    }

    // One writer per data folder: a start that cannot take the folder's lock
    // (another process of this user holds it, perhaps one started with
    // another build) asks the running app to raise its window, or says why it
    // stops. The lock goes with this process however it ends.
    std::shared_ptr<DataFolderLock> folderLock;
    try {
        std::filesystem::path root = AppModel::dataRoot(app.arguments(), std::nullopt, identifier);
        folderLock = DataFolderLock::acquire(root);
        if (!folderLock) {
            if (askToRaise(instanceServerName(instance))) return 0;
            return cannotStart(app, QString::fromStdString(DataFolderLock::heldElsewhere(root)));
        }
    } catch (const BrevantError& error) {
        return cannotStart(app, QString::fromStdString(error.what()));
    }

    // Benchmarks of the running app ask for a log of its first paint and its
    // long main-thread turns (see TurnLog.h); off otherwise.
    auto turnLog = TurnLog::startFromEnvironment();

    applyAppStyle(app);

    QPointer<QWidget> windowForPanels;
    AppModel::Environment environment;
    environment.clipboard = std::make_shared<GuiClipboard>();
    environment.opener = std::make_shared<DesktopOpener>();
    environment.savePanel = savePanel([&windowForPanels] { return windowForPanels.data(); });
    environment.appIdentifier = identifier;
    environment.signInServer = signInServerName(instance);
    environment.dataFolderLock = std::move(folderLock);
    auto model = std::make_unique<AppModel>(std::move(environment));

    BrevantApp brevant(std::move(model),
                       AppSettings{identifier, BREVANT_RELEASE_IDENTIFIER, BREVANT_UPDATE_FEED});
    windowForPanels = brevant.window();
    if (turnLog) {
        // The first paint that shows the user's mail (or the workspace, when
        // it has none), and the first once every message is listed.
        AppModel* shown = &brevant.model();
        auto mailShown = std::make_shared<bool>(false);
        auto wholeShown = std::make_shared<bool>(false);
        auto check = [shown, mailShown, wholeShown, log = turnLog.get()] {
            if (!*mailShown && (!shown->isOpeningMail() || !shown->messages().empty())) {
                *mailShown = true;
                log->logNextPaint("mail");
            }
            if (!*wholeShown && !shown->isLoading()) {
                *wholeShown = true;
                log->logNextPaint("whole");
            }
        };
        QObject::connect(shown, &AppModel::changed, turnLog.get(), check);
        check();
    }
    // Later starts of the app come to this one.
    brevant.listenForLaterStarts(instanceServerName(instance));
    quitOnTerminate(app);
    brevant.window()->show();
    return app.exec();
}
