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

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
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

bool hasDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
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

    // One app per user: a later start hands its arguments over and ends.
    QString identifier = BREVANT_APP_IDENTIFIER;
    StartUpOutcome outcome = handToRunningInstance(app.arguments(), identifier);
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
            if (askToRaise(instanceServerName(identifier))) return 0;
            std::fprintf(stderr, "%s\n", DataFolderLock::heldElsewhere(root).c_str());
            return 1;
        }
    } catch (const BrevantError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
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
    environment.dataFolderLock = std::move(folderLock);
    auto model = std::make_unique<AppModel>(std::move(environment));

    BrevantApp brevant(std::move(model),
                       AppSettings{identifier, BREVANT_RELEASE_IDENTIFIER, BREVANT_UPDATE_FEED});
    windowForPanels = brevant.window();
    // Later starts of the app come to this one.
    brevant.listenForLaterStarts(instanceServerName(identifier));
    quitOnTerminate(app);
    brevant.window()->show();
    return app.exec();
}
