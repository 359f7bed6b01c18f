/*
 * Assembles the running app around one model: the constructor builds the main window, its root
 * view and menus, then connects the model's signals to them. Menu commands and the update notice's
 * button act back on the model or on an updater that is made on first use. The main window's
 * geometry is written to the user defaults on its close event and again before quitting, and the
 * next start reads it back. Teardown runs in a fixed order: connections are cut first, then the
 * windows go, then the model they were built on.
 */
#include "BrevantApp.h"

#include "Screens.h"
#include "SingleInstance.h"
#include "Components/Palette.h"

#include "ProcessRunner.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace brevant::views {

BrevantApp::BrevantApp(std::unique_ptr<AppModel> model, AppSettings settings, QObject* parent)
    : QObject(parent), model_(std::move(model)), config_(std::move(settings)) {
    // The update row's button asks for a check, as the menu command does.
    notice_.install = [this] {
        // A notice that already names a version makes the button install it; without one the press
        // starts a check.
        if (notice_.version())
            updates().installUpdate();
        else
            updates().checkForUpdates();
    };

    window_ = new QMainWindow();
    window_->setObjectName("mainWindow");
    window_->setWindowTitle("Brevant");
    QScreen* screen = QGuiApplication::primaryScreen();
    // Without a primary screen a 1320 × 880 area at the origin stands in. A missing stored
    // geometry arrives as an empty array, which selects the centred default.
    fitMainWindow(window_, screen ? screen->availableGeometry() : QRect(0, 0, 1320, 880),
                  model_->userDefaults().value(kWindowGeometryKey).toByteArray());
    window_->installEventFilter(this);
    root_ = new RootView(*model_, notice_, [this] { openSettings(); }, window_);
    window_->setCentralWidget(root_);
    // The menus must exist before syncCommands runs, since it dereferences action pointers that
    // have no value until buildMenus sets them.
    buildMenus();
    QObject::connect(model_.get(), &AppModel::changed, this, [this] { syncCommands(); });
    syncCommands();

    // The window comes forward when a notification is clicked, and the
    // meeting that starts asks for attention.
    QObject::connect(model_.get(), &AppModel::raiseRequested, this, [this](const QString& token) { raiseWindow(token); });
    QObject::connect(model_.get(), &AppModel::attentionRequested, this,
                     [this] { QApplication::alert(window_); });
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model_->activated();
    });
    // Closing the last window quits, as apps do on a Linux desktop (nothing
    // would be left to bring the app back or to quit it); quitting ends every
    // child process, once a message on its way to a mail server got there
    // (the window is gone meanwhile).
    QApplication::setQuitOnLastWindowClosed(true);
    // The order matters: the geometry is saved before the window is hidden, and child processes
    // are cancelled only after prepareToQuit returns, so a message being sent is not cut off.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, this, [this] {
        saveWindowGeometry();
        window_->hide();
        model_->prepareToQuit();
        ProcessRunner::shared().cancelAll();
    });
}

void fitMainWindow(QWidget* window, const QRect& available, const QByteArray& stored) {
    // The smallest useful window, unless the screen is smaller still.
    window->setMinimumSize(QSize(1040, 720).boundedTo(available.size()));
    // restoreGeometry returns false for data it cannot read, so a damaged value ends in the
    // default too. On a 1280 × 700 area that default is 1280 × 700, and the minimum above becomes
    // 1040 × 700.
    if (stored.isEmpty() || !window->restoreGeometry(stored)) {
        QRect frame(QPoint(), QSize(1320, 880).boundedTo(available.size()));
        frame.moveCenter(available.center());
        window->setGeometry(frame);
    }
    // A geometry kept from a larger screen (or scaling) is brought inside this one.
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    QRect frame = window->geometry();
    frame.setSize(frame.size().boundedTo(available.size()));
    // QRect::right() is left + width - 1, hence the + 1. With an area 1920 wide from 0 and a frame
    // 1320 wide, the largest left is 600, so a frame stored at 900 moves to 600. Shrinking the
    // frame first keeps the upper bound of each clamp from falling below the lower one.
    frame.moveLeft(std::clamp(frame.left(), available.left(), available.right() + 1 - frame.width()));
    frame.moveTop(std::clamp(frame.top(), available.top(), available.bottom() + 1 - frame.height()));
    window->setGeometry(frame);
}

void BrevantApp::saveWindowGeometry() {
    model_->userDefaults().setValue(kWindowGeometryKey, window_->saveGeometry());
    // Writes the value out at once, as the process may be about to end.
    model_->userDefaults().sync();
}

// Only watches: the event still goes on to the window, so the close proceeds as usual.
bool BrevantApp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) saveWindowGeometry();
    return QObject::eventFilter(watched, event);
}

BrevantApp::~BrevantApp() {
    // Nothing of the app hears the model any more while it winds down.
    QObject::disconnect(model_.get(), nullptr, this, nullptr);
    // The aboutToQuit handler uses the window and the model, so it must not fire once they are
    // deleted below.
    QObject::disconnect(qApp, nullptr, this, nullptr);
    // The QPointer is null if the Settings window was never opened or is already destroyed, and
    // deleting null does nothing.
    delete settingsWindow_;
    delete window_;
    // A workspace still being read finishes before the model goes (its
    // reading resumes on this thread); the model then ends its own tasks.
    QElapsedTimer waited;
    waited.start();
    // Event processing lets the load finish on this thread; after 30 seconds the wait is given up
    // and the model is destroyed anyway.
    while (model_->isLoading() && waited.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    model_.reset();
}

// Two empty identifiers would compare equal, so the first test keeps a build without one from
// counting as a release.
bool BrevantApp::isRelease() const {
    return !config_.appIdentifier.isEmpty() && config_.appIdentifier == config_.releaseIdentifier &&
           !config_.updateFeed.isEmpty();
}

// The feed, version and release state are passed once, when the updater is made; later calls
// return the same object.
Updater& BrevantApp::updates() {
    if (!updater_)
        updater_ = std::make_unique<Updater>(notice_, *model_, config_.updateFeed,
                                             QCoreApplication::applicationVersion(), isRelease());
    return *updater_;
}

// Searches all descendants of the window for the exact text, including the "…" where a title has
// one; null when nothing matches.
QAction* BrevantApp::command(const QString& title) const {
    for (QAction* action : window_->findChildren<QAction*>())
        if (action->text() == title) return action;
    return nullptr;
}

void BrevantApp::buildMenus() {
    QMenuBar* bar = window_->menuBar();
    QMenu* app = bar->addMenu("Brevant");
    QAction* about = app->addAction("About Brevant");
    QObject::connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(window_, "About Brevant",
                           "Brevant " + QCoreApplication::applicationVersion() +
                               "\nYour mail, briefed and answered on this computer.");
    });
    checkForUpdates_ = app->addAction("Check for Updates…");
    QObject::connect(checkForUpdates_, &QAction::triggered, this, [this] { updates().checkForUpdates(); });
    app->addSeparator();
    settingsAction_ = app->addAction("Settings…");
    settingsAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    QObject::connect(settingsAction_, &QAction::triggered, this, [this] { openSettings(); });
    syncMail_ = app->addAction("Sync Mail");
    syncMail_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    QObject::connect(syncMail_, &QAction::triggered, this, [this] { model_->sync(); });
    app->addSeparator();
    quit_ = app->addAction("Quit Brevant");
    quit_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit);

    QMenu* file = bar->addMenu("File");
    ask_ = file->addAction("Ask Brevant");
    ask_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    QObject::connect(ask_, &QAction::triggered, this, [this] { model_->setDestination(Destination::ask); });
    newMessage_ = file->addAction("New Message");
    newMessage_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N));
    QObject::connect(newMessage_, &QAction::triggered, this, [this] { model_->presentCompose(std::nullopt); });
    file->addSeparator();
    QAction* close = file->addAction("Close Window");
    close->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    // Goes through the window's close event, so eventFilter saves the geometry first.
    QObject::connect(close, &QAction::triggered, window_, &QWidget::close);

    QMenu* help = bar->addMenu("Help");
    feedback_ = help->addAction("Send Feedback or Report a Bug…");
    QObject::connect(feedback_, &QAction::triggered, this, [this] { model_->startFeedback(); });

    // Adding the actions to the window as well keeps their shortcuts from depending on the menu
    // bar being visible.
    for (QAction* action : {about, checkForUpdates_, settingsAction_, syncMail_, quit_, ask_, newMessage_, close,
                            feedback_})
        window_->addAction(action);
}

// Runs once at construction and again on each changed signal from the model. A new message needs
// at least one account and is off in the demo workspace.
void BrevantApp::syncCommands() {
    checkForUpdates_->setEnabled(isRelease());
    newMessage_->setEnabled(!model_->state().accounts.empty() && !model_->isDemo());
    syncMail_->setEnabled(!model_->busy());
}

void BrevantApp::raiseWindow(const QString& activationToken) {
    // Qt's Wayland support takes the activation token from this variable, so it has to be set
    // before activateWindow is called.
    if (!activationToken.isEmpty()) qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void BrevantApp::openSettings() {
    // A Settings window that still exists is reused; once destroyed, the QPointer reads null and a
    // new one is made.
    if (!settingsWindow_) settingsWindow_ = makeSettingsWindow(*model_);
    // A minimised window comes back as it was before (normal or maximised).
    if (settingsWindow_->isMinimized())
        settingsWindow_->setWindowState(settingsWindow_->windowState() & ~Qt::WindowMinimized);
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->activateWindow();
}

bool BrevantApp::listenForLaterStarts(const QString& serverName) {
    // This object is the server's parent and so owns it. The signal is connected before listening
    // begins, and the result tells the caller whether listening succeeded.
    instance_ = new InstanceServer(serverName, this);
    QObject::connect(instance_, &InstanceServer::raiseRequested, this,
                     [this](const QString& token) { raiseWindow(token); });
    return instance_->listen();
}

} // namespace brevant::views
