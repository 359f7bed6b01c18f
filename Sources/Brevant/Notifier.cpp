/*
 * Shows notifications through the desktop's D-Bus notification service and hands clicks on them to
 * the registered observers. The first post asks the server what it can do, and notes queue up
 * until the answer settles whether bodies are escaped; later notes go straight to send. send files
 * each note's info under the id the server returns, and the click, token and close signals find
 * their note by that id. Replies arrive through pending-call watchers, so posting doesn't wait for
 * the server.
 */
#include "Notifier.h"

#include "Timing.h"

#include "DraftFormat.h"
#include "Platform/Error.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include <memory>

namespace brevant {

namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";
// The desktop's answer to a question about itself is quick; a silent bus is not waited on longer.
constexpr int kQuestionTimeoutMs = 10000;

QDBusMessage call(const QString& method) {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// The bus answered that nobody offers notifications.
bool isAbsent(const QDBusError& error) {
    // These errors make permission answer denied. Others, such as a timeout, don't show that the
    // service is missing, so permission throws them.
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
    case QDBusError::Disconnected:
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string escapedMarkup(std::string_view text) {
    return DraftFormat::escapeHTML(text);
}

std::vector<QStringList> FreedesktopNotifier::defaultSettingsCommands() {
    return {{"gnome-control-center", "notifications"}, {"systemsettings", "kcm_notifications"}};
}

FreedesktopNotifier::FreedesktopNotifier(const QString& busAddress, QString appName, QString desktopEntry,
                                         std::vector<QStringList> settingsCommands, QObject* parent)
    : QObject(parent), appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)),
      settingsCommands_(std::move(settingsCommands)) {
    if (!busAddress.isEmpty()) {
        // Qt keeps bus connections by name for the whole process; a unique name keeps the
        // destructor from closing another notifier's connection.
        connectionName_ = "brevant-notifications-" + QUuid::createUuid().toString();
        QDBusConnection::connectToBus(busAddress, connectionName_);
    }
    QDBusConnection connection = bus();
    // Without a bus the object stays usable: post drops its notes and permission answers denied.
    if (!connection.isConnected()) return;
    // True only when both signals are connected. The activation token isn't counted, since a click
    // is still delivered without one, with an empty token.
    listening_ = connection.connect(kService, kPath, kInterface, "ActionInvoked", this,
                                    SLOT(actionInvoked(uint, QString))) &&
                 connection.connect(kService, kPath, kInterface, "NotificationClosed", this,
                                    SLOT(notificationClosed(uint, uint)));
    // Newer servers send a token before the click, for raising the window.
    connection.connect(kService, kPath, kInterface, "ActivationToken", this,
                       SLOT(activationToken(uint, QString)));
}

FreedesktopNotifier::~FreedesktopNotifier() {
    // Only a connection opened by the constructor is closed; the session bus is shared with the
    // rest of the process.
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusConnection FreedesktopNotifier::bus() const {
    return connectionName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connectionName_);
}

void FreedesktopNotifier::post(Note note) {
    if (!bus().isConnected()) return;
    // Tests whether the answer is known, not what it is: a server known to lack markup also takes
    // this path.
    if (bodyMarkup_) {
        send(std::move(note));
        return;
    }
    // Three notes posted before the answer cause one GetCapabilities call, then three sends in the
    // order they were posted.
    waiting_.push_back(std::move(note));
    if (askingCapabilities_) return;
    askingCapabilities_ = true;
    auto* watcher =
        new QDBusPendingCallWatcher(bus().asyncCall(call("GetCapabilities"), kQuestionTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        QDBusPendingReply<QStringList> reply = *finished;
        askingCapabilities_ = false;
        // A server that does not answer is told nothing it could misread: plain text.
        bodyMarkup_ = !reply.isError() && reply.value().contains("body-markup");
        for (auto& waiting : std::exchange(waiting_, {}))
            send(std::move(waiting));
    });
}

// Needs bodyMarkup_ to hold a value, which post ensures by queuing notes until then.
void FreedesktopNotifier::send(Note note) {
    QVariantMap hints;
    if (!desktopEntry_.isEmpty()) hints["desktop-entry"] = desktopEntry_;
    if (note.sensitive) {
        // Normal urgency never lifts the note over a locked screen or do-not-disturb;
        // the privacy scope asks the shell to hide its text there.
        hints["urgency"] = QVariant::fromValue(static_cast<uchar>(1));
        hints["x-gnome-privacy-scope"] = QString("user");
    }
    std::string body = *bodyMarkup_ ? escapedMarkup(note.body) : note.body;
    QDBusMessage notify = call("Notify");
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the expiry to the
    // server. Actions are pairs of key and label; "default" is the key sent when the note itself
    // is clicked.
    notify << appName_ << uint(0) << QString() << QString::fromStdString(note.title)
           << QString::fromStdString(body) << QStringList{"default", "Open"} << hints << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(notify, kQuestionTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, info = std::move(note.userInfo)](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                QDBusPendingReply<uint> reply = *finished;
                if (reply.isError()) return; // refused: ignored
                // The id exists only once the server has replied. A click on a note dropped by the
                // limit below finds no entry and is ignored.
                posted_[reply.value()] = info;
                // Ids grow, so the oldest notifications are forgotten first.
                while (posted_.size() > kRemembered)
                    posted_.erase(posted_.begin());
            });
}

void FreedesktopNotifier::activationToken(uint id, const QString& token) {
    // Kept until the click that follows picks it up, or until the note closes.
    if (posted_.contains(id)) tokens_[id] = token;
}

void FreedesktopNotifier::actionInvoked(uint id, const QString& action) {
    // The signal reaches every client of the server: only our own notes count.
    auto found = posted_.find(id);
    if (found == posted_.end() || action != "default") return;
    // Observers get copies, so they don't depend on the map entry while they run. The token is
    // used up here: a second click on the same note passes an empty one unless the server sent
    // another.
    NotificationInfo info = found->second;
    std::string token;
    if (auto it = tokens_.find(id); it != tokens_.end()) {
        token = it->second.toStdString();
        tokens_.erase(it);
    }
    for (const auto& observer : observers_)
        observer(info, token);
}

void FreedesktopNotifier::notificationClosed(uint id, uint) {
    // Both entries go whatever the reason for closing, so a token whose click never came doesn't
    // linger.
    posted_.erase(id);
    tokens_.erase(id);
}

void FreedesktopNotifier::observeClicks(
    std::function<void(const NotificationInfo& userInfo, const std::string& activationToken)> clicked) {
    observers_.push_back(std::move(clicked));
}

QCoro::Task<Notifier::Permission> FreedesktopNotifier::permission() {
    if (!bus().isConnected()) co_return Permission::denied;
    // Shared between the coroutine and the watcher's callback, so whichever finishes last still
    // has valid objects.
    auto wakeup = std::make_shared<Wakeup>(std::stop_token());
    auto outcome = std::make_shared<QDBusError>();
    auto* watcher =
        new QDBusPendingCallWatcher(bus().asyncCall(call("GetServerInformation"), kQuestionTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [wakeup, outcome](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (finished->isError()) *outcome = finished->error();
                wakeup->fire();
            });
    co_await wakeup->wait();
    // The error stays invalid, as constructed, unless the call failed; any proper reply therefore
    // means allowed.
    if (!outcome->isValid()) co_return Permission::allowed;
    if (isAbsent(*outcome)) co_return Permission::denied;
    throw BrevantError(outcome->message().isEmpty() ? QDBusError::errorString(outcome->type()).toStdString()
                                                    : outcome->message().toStdString());
}

void FreedesktopNotifier::openSettings() {
    // Tried in order until one starts: the first element is the program, the rest its arguments.
    // If none starts, nothing happens.
    for (const auto& command : settingsCommands_) {
        if (command.isEmpty()) continue;
        if (QProcess::startDetached(command.front(), command.mid(1))) return;
    }
}

bool URLOpener::openFile(const std::string& path) {
    // Going through QUrl escapes characters that mean something in a URL: a "#" in a file name
    // becomes %23 instead of starting a fragment.
    return open(QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString());
}

bool XdgOpener::open(const std::string& url) {
    // The URL is passed as one argument without a shell. True means only that xdg-open started,
    // not that anything could open the URL.
    return QProcess::startDetached("xdg-open", {QString::fromStdString(url)});
}

} // namespace brevant
