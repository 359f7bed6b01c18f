/*
 * Finds out whether a newer version is published and holds that version for the interface to show.
 * A check reads the feed on a pool thread, then hands the body to received() as a queued call in
 * the updater's own thread, where the model and the notice are changed. A newer version is stored
 * in the notice, which emits changed(); installUpdate() opens the stored page and clears the
 * notice again. A failed check leaves an update that is already waiting in place.
 */
#include "UpdateNotice.h"

#include "AppModel.h"
#include "Platform/TrustStore.h"

#include <QMetaObject>
#include <QThreadPool>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace brevant::views {

void UpdateNotice::setVersion(std::optional<QString> version) {
    // An equal version emits nothing, so a repeated check that finds the same update does not
    // disturb the listeners.
    if (version == version_) return;
    version_ = std::move(version);
    Q_EMIT changed();
}

bool isNewerVersion(const QString& candidate, const QString& current) {
    auto numbers = [](const QString& version) -> std::optional<std::vector<long long>> {
        std::vector<long long> parts;
        for (const QString& part : version.trimmed().split('.')) {
            bool ok = false;
            long long value = part.toLongLong(&ok);
            if (!ok || value < 0) return std::nullopt;
            parts.push_back(value);
        }
        return parts;
    };
    auto a = numbers(candidate), b = numbers(current);
    // A text with an empty, negative or non-numeric part, such as "1.2-beta", cannot be compared
    // and never counts as newer.
    if (!a || !b) return false;
    // Missing parts count as 0, so "1.2" and "1.2.0" are equal, and "1.2.1" is newer than both.
    for (std::size_t i = 0; i < std::max(a->size(), b->size()); ++i) {
        long long x = i < a->size() ? (*a)[i] : 0;
        long long y = i < b->size() ? (*b)[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

namespace {

constexpr std::size_t kFeedLimit = 64 * 1024;

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<std::string*>(target);
    std::size_t bytes = size * count;
    // Returning fewer bytes than were offered makes libcurl stop with a write error, so an
    // oversized feed is dropped whole: 60,000 bytes held and 10,000 more would pass the limit of
    // 65,536.
    if (body->size() + bytes > kFeedLimit) return 0;
    body->append(data, bytes);
    return bytes;
}

// The feed's body, or none when it could not be read (https only, no
// redirects to other schemes, ten seconds at most).
std::optional<std::string> readFeed(const std::string& address) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::nullopt;
    std::string body;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, address.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    // Keeps libcurl from using signals for its timeouts, which matters because this runs on a pool
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    trust::trust(c, trust::authorities());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    if (curl_easy_perform(c) != CURLE_OK) return std::nullopt;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // An HTTP error page still ends in CURLE_OK, so the status has to be tested separately.
    if (status != 200) return std::nullopt;
    return body;
}

} // namespace

Updater::Updater(UpdateNotice& notice, AppModel& model, QString feed, QString currentVersion, bool enabled,
                 QObject* parent)
    : QObject(parent), notice_(notice), model_(model), feed_(std::move(feed)), current_(std::move(currentVersion)),
      enabled_(enabled && !feed_.isEmpty()) {}

void Updater::checkForUpdates(bool interactive) {
    if (!enabled_) return;
    std::string address = feed_.toStdString();
    auto alive = alive_;
    QThreadPool::globalInstance()->start([this, alive, address, interactive] {
        auto body = readFeed(address);
        QMetaObject::invokeMethod(
            this, [this, alive, body = std::move(body), interactive] {
                if (*alive) received(body, interactive);
            },
            Qt::QueuedConnection);
    });
}

void Updater::received(std::optional<std::string> body, bool interactive) {
    std::optional<QString> version;
    QString page;
    if (body) {
        // With exceptions turned off, malformed text gives a discarded value, which fails
        // is_object() and ends up as a failed check.
        auto json = nlohmann::json::parse(*body, nullptr, false);
        if (json.is_object() && json.contains("version") && json["version"].is_string() && json.contains("url") &&
            json["url"].is_string()) {
            version = QString::fromStdString(json["version"].get<std::string>());
            page = QString::fromStdString(json["url"].get<std::string>());
        }
    }
    if (!version) {
        if (interactive) model_.setError("Brevant couldn’t check for updates. Try again later.");
        return;
    }
    if (isNewerVersion(*version, current_) && page.startsWith("https://")) {
        // The page is stored first because setVersion() emits changed(), and a listener may then
        // offer the install.
        page_ = page;
        notice_.setVersion(version);
    } else if (interactive) {
        model_.setNotice("Brevant is up to date.");
    }
}

void Updater::installUpdate() {
    if (!page_.isEmpty()) model_.openLink(page_.toStdString());
    notice_.setVersion(std::nullopt);
}

} // namespace brevant::views
