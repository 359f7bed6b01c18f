#pragma once

// The software-update notice the sidebar shows, and the updater behind
// "Check for Updates…". The updater reads a published feed whose address and
// release identifier are build settings: a build with another identifier,
// or without a feed, never checks and never shows the notice.
//
// The feed is a JSON object {"version": "1.2", "url": "https://…"}; an
// update waits when its version is newer than this build's. Installing it
// opens its page (Brevant is installed by the system's package tools).

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace brevant {
class AppModel;
}

namespace brevant::views {

class UpdateNotice final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // The display version of an update that waits; present exactly while the
    // sidebar's update row shows.
    const std::optional<QString>& version() const { return version_; }
    void setVersion(std::optional<QString> version);
    // What the update row's button calls.
    std::function<void()> install = [] {};

Q_SIGNALS:
    void changed();

private:
    std::optional<QString> version_;
};

// Compares dotted version texts number by number ("1.10" is newer than "1.9").
bool isNewerVersion(const QString& candidate, const QString& current);

class Updater final : public QObject {
    Q_OBJECT

public:
    // `enabled`: this build's identifier is the release identifier and a
    // feed address is set.
    Updater(UpdateNotice& notice, AppModel& model, QString feed, QString currentVersion, bool enabled,
            QObject* parent = nullptr);

    bool isEnabled() const { return enabled_; }
    // Reads the feed (on a worker thread); a waiting update sets the
    // notice's version. `interactive` checks also say when there is none or
    // the feed could not be read.
    void checkForUpdates(bool interactive = true);
    // Opens the waiting update's page and clears the notice.
    void installUpdate();

private:
    void received(std::optional<std::string> body, bool interactive);

    UpdateNotice& notice_;
    AppModel& model_;
    QString feed_;
    QString current_;
    bool enabled_;
    QString page_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

public:
    ~Updater() override { *alive_ = false; }
};

} // namespace brevant::views
