#pragma once

// Desktop notifications and the other desktop services the model is given:
// the notifier (org.freedesktop.Notifications on the session bus), the
// clipboard and the URL opener. The clipboard and the opener of the running
// app come from the app shell, which has the GUI libraries; the model itself
// only has a fallback opener that runs `xdg-open`.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevant {

// What a notification carries back when it is clicked.
using NotificationInfo = std::map<std::string, std::string>;

class Notifier {
public:
    // One notification, posted as given.
    struct Note {
        std::string title;
        std::string body;
        NotificationInfo userInfo;
        // Kept off the lock screen (and out of sight of onlookers) where the
        // desktop supports it: for sign-in codes.
        bool sensitive = false;
    };
    enum class Permission { allowed, denied };

    virtual ~Notifier() = default;
    // Posts the note without waiting for the desktop; a refusal is ignored.
    virtual void post(Note note) = 0;
    // Whether the desktop shows notifications; throws BrevantError (with the
    // bus's description) when it cannot be told.
    virtual QCoro::Task<Permission> permission() = 0;
    // Opens the desktop's notification settings, when it has any.
    virtual void openSettings() = 0;
    // `clicked` runs on the main thread with the user info of a clicked
    // notification that this notifier posted, and the desktop's activation
    // token for raising the window (empty when it sent none).
    virtual void
    observeClicks(std::function<void(const NotificationInfo& userInfo, const std::string& activationToken)>
                      clicked) = 0;
};

// org.freedesktop.Notifications on the session bus (or a bus at an address).
// Without a bus or a notification service nothing is shown and nothing fails.
class FreedesktopNotifier final : public QObject, public Notifier {
    Q_OBJECT

public:
    // Programs that open notification settings, tried in order until one starts.
    static std::vector<QStringList> defaultSettingsCommands();

    // `busAddress` empty: the session bus. `desktopEntry` names the app's
    // .desktop file (without the extension) so the desktop applies its
    // per-app settings.
    explicit FreedesktopNotifier(const QString& busAddress = {}, QString appName = "Brevant",
                                 QString desktopEntry = {},
                                 std::vector<QStringList> settingsCommands = defaultSettingsCommands(),
                                 QObject* parent = nullptr);
    ~FreedesktopNotifier() override;

    void post(Note note) override;
    QCoro::Task<Permission> permission() override;
    void openSettings() override;
    void observeClicks(
        std::function<void(const NotificationInfo& userInfo, const std::string& activationToken)> clicked)
        override;

    // True when the bus is connected and the click signals are subscribed.
    bool isListening() const { return listening_; }
    // How many posted notifications are still remembered for their clicks.
    std::size_t remembered() const { return posted_.size(); }

    // How many posted notifications are remembered at most (the oldest go first).
    static constexpr std::size_t kRemembered = 256;

private Q_SLOTS:
    void actionInvoked(uint id, const QString& action);
    void activationToken(uint id, const QString& token);
    void notificationClosed(uint id, uint reason);

private:
    void send(Note note);
    QDBusConnection bus() const;

    QString connectionName_;
    QString appName_;
    QString desktopEntry_;
    std::vector<QStringList> settingsCommands_;
    bool listening_ = false;
    // Whether the server reads markup in bodies: asked once, before the first post.
    std::optional<bool> bodyMarkup_;
    bool askingCapabilities_ = false;
    std::vector<Note> waiting_;
    std::map<uint, NotificationInfo> posted_;
    std::map<uint, QString> tokens_;
    std::vector<std::function<void(const NotificationInfo&, const std::string&)>> observers_;
};

// The general clipboard of the desktop (the app shell's).
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual void setText(const std::string& text) = 0;
};

// Opens an address in the user's default application for it.
class URLOpener {
public:
    virtual ~URLOpener() = default;
    // False when no program could be asked to open it.
    virtual bool open(const std::string& url) = 0;
    // A file the app wrote itself (a calendar invite), in the default
    // application for its type; by default its file: address through `open`.
    virtual bool openFile(const std::string& path);
};

// The fallback opener: `xdg-open` started detached. The app shell passes one
// that uses the GUI toolkit's desktop services instead.
class XdgOpener final : public URLOpener {
public:
    bool open(const std::string& url) override;
};

// Text as plain characters inside notification markup.
std::string escapedMarkup(std::string_view text);

} // namespace brevant
