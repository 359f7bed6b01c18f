// Desktop notifications, their routing back to a section of the main
// window, and the instant alerts of the code toast: sign-in codes, reset and
// verification links, and meetings about to start.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "MIMEParser.h"

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <QUrl>

#include <algorithm>

namespace brevant {

namespace {

// Only mail younger than this is looked at for codes and links; a code or
// link alert stays for this long after its message's date.
constexpr double kAlertAge = OneTimeCode::lifetime;

// The host of a surfaced link: only https addresses with a host count.
std::optional<std::string> httpsHost(const std::optional<std::string>& link) {
    if (!link) return std::nullopt;
    QUrl url(QString::fromStdString(*link), QUrl::StrictMode);
    if (!url.isValid() || url.scheme().compare("https", Qt::CaseInsensitive) != 0 || url.host().isEmpty())
        return std::nullopt;
    return url.host().toStdString();
}

// The start as a short time without a date, in the user's locale and zone.
std::string shortTime(Date date) {
    // Date counts seconds and QDateTime counts milliseconds, hence the factor of 1000. The zone is
    // read at each call, so a changed system zone shows in the next alert.
    auto when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.unix() * 1000), QTimeZone::systemTimeZone());
    return QLocale::system().toString(when.time(), QLocale::ShortFormat).toStdString();
}

std::string senderName(const MailMessage& message) {
    return message.senderName.empty() ? message.sender : message.senderName;
}

} // namespace

// ---- Router ----

Destination NotificationRouter::destination(const NotificationInfo& userInfo) {
    // A missing entry and a value that names no Destination both lead to Today, so a click lands
    // on a real section whatever the notification carried.
    auto found = userInfo.find("destination");
    if (found == userInfo.end()) return Destination::today;
    return fromRaw<Destination>(found->second).value_or(Destination::today);
}

void NotificationRouter::didReceive(const NotificationInfo& userInfo, const std::string& activationToken) {
    // The target is worked out before the hop to the main thread. The queued work holds its own
    // copies of the handler, target and token, so it needs neither the router nor the caller's
    // arguments when it runs.
    auto target = destination(userInfo);
    detail::resumeOnMainThread([open = open, target, activationToken] { open(target, activationToken); });
}

void AppModel::wireNotifications() {
    // Both callbacks hold a bare pointer to the model and test this flag before they use it. Two
    // tests are needed because didReceive queues its work: the model can end between the click and
    // the call to open.
    std::weak_ptr<bool> alive = alive_;
    notifications_.open = [this, alive](Destination destination, const std::string& activationToken) {
        auto still = alive.lock();
        if (!still || !*still) return;
        // The section changes before the window is asked to come forward. The token goes along
        // unchanged for whoever raises the window.
        setDestination(destination);
        Q_EMIT raiseRequested(QString::fromStdString(activationToken));
    };
    environment_.notifier->observeClicks(
        [this, alive](const NotificationInfo& userInfo, const std::string& activationToken) {
            auto still = alive.lock();
            if (still && *still) notifications_.didReceive(userInfo, activationToken);
        });
}

// ---- Posting ----

void AppModel::notify(const std::string& title, const std::string& body, Destination destination) {
    post(title, body, destination, false);
}

void AppModel::post(const std::string& title, const std::string& body, Destination destination,
                    bool sensitive) {
    // With the preference off nothing reaches the desktop. The toast does not depend on this:
    // show() stores its alert before it posts.
    if (!state_.preferences.notifications) return;
    Notifier::Note note;
    note.title = "Brevant · " + title;
    note.body = body;
    // The section travels as its raw string, under the same key that
    // NotificationRouter::destination reads back. Change the two together, or clicks fall back to
    // Today.
    note.userInfo = {{"destination", std::string(rawValue(destination))}};
    note.sensitive = sensitive;
    environment_.notifier->post(std::move(note));
}

// ---- Permission ----

void AppModel::requestNotifications() {
    spawn(ModelTask::make(), [this](TaskHandle task) { return askForNotifications(std::move(task)); });
}

QCoro::Task<void> AppModel::askForNotifications(TaskHandle) {
    // The generation is remembered before the wait and compared after it, so an answer that
    // arrives once the workspace has changed neither alters preferences nor shows a notice.
    auto generation = generation_;
    Notifier::Permission permission;
    try {
        permission = co_await environment_.notifier->permission();
    } catch (const std::exception& failure) {
        setError("Your desktop didn’t let Brevant ask for notifications (" + describe(failure) +
                 "). Open Brevant from your applications menu and try again.");
        co_return;
    }
    if (generation != generation_) co_return;
    // The preference turns on only after the desktop has answered "allowed". Any other answer
    // leaves it as it was and sends the user to the settings.
    if (permission == Notifier::Permission::allowed) {
        updateState(Aspect::preferences,
                    [](WorkspaceState& state) { state.preferences.notifications = true; });
        save();
        setNotice("Notifications are on.");
    } else {
        openNotificationSettings();
        setNotice(
            "Your desktop is blocking Brevant’s notifications. In your desktop's settings → Notifications → "
            "Brevant, turn on Allow notifications, then click Enable notifications again.");
    }
}

void AppModel::syncNotificationPermission() {
    if (!state_.preferences.notifications || environment_.appIdentifier->isEmpty()) return;
    spawn(ModelTask::make(), [this](TaskHandle task) { return checkNotifications(std::move(task)); });
}

QCoro::Task<void> AppModel::checkNotifications(TaskHandle) {
    auto generation = generation_;
    Notifier::Permission permission = Notifier::Permission::allowed;
    try {
        permission = co_await environment_.notifier->permission();
    } catch (const std::exception&) {
        co_return; // the desktop could not be asked: nothing is known, nothing changes
    }
    // Only a plain denial switches the preference off. An answer that is neither allowed nor
    // denied leaves the user's choice alone.
    if (generation != generation_ || permission != Notifier::Permission::denied) co_return;
    // Read again because the user may have switched notifications off during the wait; there is
    // then nothing to change or save.
    if (!state_.preferences.notifications) co_return;
    updateState(Aspect::preferences, [](WorkspaceState& state) { state.preferences.notifications = false; });
    save();
}

void AppModel::openNotificationSettings() {
    environment_.notifier->openSettings();
}

// ---- Alerts ----

void AppModel::surfaceCode(const std::vector<MailMessage>& messages) {
    // Codes win over links, whatever their order in time: the first loop tries each recent message
    // for a code before the second looks for a link. With a link mail one minute old and a code
    // mail two minutes old, both within kAlertAge, the code is shown.
    Date now = clock().now();
    std::vector<const MailMessage*> recent;
    for (const auto& message : messages)
        if (now.timeIntervalSince(message.date) < kAlertAge) recent.push_back(&message);
    // Newest first, and messages with equal dates keep the caller's order. The pointers refer into
    // the caller's vector, so they must not outlive this call.
    std::stable_sort(recent.begin(), recent.end(),
                     [](const MailMessage* a, const MailMessage* b) { return a->date > b->date; });

    for (const auto* message : recent) {
        if (auto code = OneTimeCode::find(message->subject, message->body)) {
            show(CodeAlert{*code, std::nullopt, std::nullopt, std::nullopt, *message});
            return;
        }
    }
    for (const auto* message : recent) {
        if (auto kind = ResetLink::kind(message->subject, message->body)) {
            // The message is copied into the task because the caller's vector may be gone when the
            // download ends. Only the newest matching message is tried: if its original holds no
            // link, older ones are not fetched.
            spawn(ModelTask::make(), [this, found = *message, kind = *kind](TaskHandle task) {
                return findLink(std::move(task), found, kind);
            });
            return;
        }
    }
}

QCoro::Task<void> AppModel::findLink(TaskHandle task, MailMessage message, ResetLink::Kind kind) {
    std::optional<MailContent> content;
    try {
        content = co_await original(message, task);
    } catch (...) {
        co_return; // a failed fetch is silent
    }
    if (!content) co_return;
    // The closure owns the content, since it runs on a worker. The HTML is passed as a view into
    // that owned copy and stays valid for the whole search.
    auto search = [content = std::move(*content), kind](std::stop_token) {
        std::optional<std::string_view> html;
        if (content.html) html = *content.html;
        return ResetLink::find(html, content.text, kind);
    };
    auto link = co_await onWorker(task, search);
    if (!link) co_return;
    show(CodeAlert{std::nullopt, link->url, kind, std::nullopt, std::move(message)});
}

void AppModel::surfaceMeeting() {
    if (!hasWholeMail()) return;
    Date now = clock().now();
    // One message per meeting: the latest one carrying it.
    std::map<std::string, const MailMessage*> keyed;
    for (const auto& message : *messages_) {
        if (!message.meeting) continue;
        // A meeting without a uid is keyed by its message's id and so counts as a meeting of its
        // own. Messages that share a uid fall together, and the one with the later date wins.
        std::string key = message.meeting->uid.value_or(message.id);
        auto [it, added] = keyed.try_emplace(key, &message);
        if (!added && message.date > it->second->date) it->second = &message;
    }
    for (const auto& [key, message] : keyed) {
        const Meeting& meeting = *message->meeting;
        // Only https join links are offered.
        if (!httpsHost(meeting.link) || surfacedMeetings_.contains(key)) continue;
        // The window is open on both sides of the start: a meeting qualifies from just under
        // Meeting::lead before it until just under Meeting::lead after it.
        if (std::abs(meeting.start.timeIntervalSince(now)) >= Meeting::lead) continue;
        // Recorded when shown, so a dismissed meeting does not return on the next call. Meetings
        // skipped above are not recorded and can still surface later. One call shows at most one
        // meeting.
        surfacedMeetings_.insert(key);
        show(CodeAlert{std::nullopt, meeting.link, std::nullopt, meeting, *message});
        return;
    }
}

void AppModel::show(const CodeAlert& alert) {
    // A meeting replaces whatever is showing. A code or link must come from strictly newer mail
    // than the current alert, so finding the same message again, with an equal date, does not post
    // a second notification.
    if (!alert.meeting && oneTimeCode_ && !(alert.message.date > oneTimeCode_->message.date)) return;
    oneTimeCode_ = alert;
    mark(Aspect::toast);

    Date now = clock().now();
    const MailMessage& message = alert.message;
    double lifetime = 0;
    if (alert.meeting) {
        std::string host = httpsHost(alert.link).value_or("the meeting site");
        notify("Meeting at " + shortTime(alert.meeting->start),
               message.subject + " — open Brevant to join on " + host + ".", Destination::today);
        // The toast outlasts the start by Meeting::lead. For a meeting 120 seconds away, it stays
        // 120 seconds plus the lead.
        lifetime = alert.meeting->start.adding(Meeting::lead).timeIntervalSince(now);
        double untilStart = alert.meeting->start.timeIntervalSince(now);
        // A meeting that has already begun gets no second announcement.
        if (untilStart > 0)
            spawn(ModelTask::make(), [this, alert, untilStart](TaskHandle task) {
                return announceMeeting(std::move(task), alert, untilStart);
            });
    } else {
        if (alert.code) {
            // The code itself is the body, so this goes through post() with the sensitive mark,
            // which notify() does not set.
            post("Code from " + senderName(message), *alert.code, Destination::today, true);
        } else {
            std::string label = alert.kind ? std::string(rawValue(*alert.kind)) : "Link";
            std::string host = httpsHost(alert.link).value_or("the site");
            notify(label + " from " + senderName(message), "Open Brevant to use the link to " + host + ".",
                   Destination::today);
        }
        // Counted from the mail's date, not from now: a code that took 100 seconds to arrive shows
        // for kAlertAge less 100 seconds.
        lifetime = message.date.adding(kAlertAge).timeIntervalSince(now);
    }
    // Timers of earlier alerts are not cancelled. Each carries its own alert and clears the toast
    // only if that alert is still the one showing.
    spawn(ModelTask::make(),
          [this, alert, lifetime](TaskHandle task) { return clearAlert(std::move(task), alert, lifetime); });
}

QCoro::Task<void> AppModel::announceMeeting(TaskHandle task, CodeAlert alert, double seconds) {
    try {
        co_await sleeper().sleep(seconds, task->stopToken());
    } catch (const Cancelled&) {
        co_return; // the model is going away
    }
    // The alert may have been dismissed or replaced during the sleep; a meeting no longer in the
    // toast is not announced.
    if (oneTimeCode_ != alert) co_return;
    std::string host = httpsHost(alert.link).value_or("the meeting site");
    notify("Meeting starting now", alert.message.subject + " — join on " + host + ".", Destination::today);
    ++toastBounce_;
    mark(Aspect::toast);
    Q_EMIT attentionRequested();
}

QCoro::Task<void> AppModel::clearAlert(TaskHandle task, CodeAlert alert, double seconds) {
    // An alert whose time is already up is cleared without sleeping.
    if (seconds > 0) {
        try {
            co_await sleeper().sleep(seconds, task->stopToken());
        } catch (const Cancelled&) {
            co_return;
        }
    }
    if (oneTimeCode_ != alert) co_return; // replaced or cleared meanwhile
    oneTimeCode_.reset();
    mark(Aspect::toast);
}

void AppModel::dismissCode() {
    // Timers still asleep need no cancelling: they wake, find a different state from their own
    // alert and do nothing.
    oneTimeCode_.reset();
    mark(Aspect::toast);
}

void AppModel::copyCode(const CodeAlert& alert) {
    std::string text = alert.code ? *alert.code : alert.link.value_or("");
    if (environment_.clipboard) environment_.clipboard->setText(text);
}

// ---- Sources ----

void AppModel::openSource(const Source& source) {
    if (!database_) {
        source_.reset();
        mark(Aspect::source);
        return;
    }
    // Ties each lookup to its click. If source A is request 1 and B is request 2, A's result is
    // dropped even when it arrives last.
    auto request = ++sourceRequest_;
    spawn(ModelTask::make(), [this, id = source.id, request](TaskHandle task) -> QCoro::Task<void> {
        return lookUpSource(std::move(task), id, request);
    });
}

QCoro::Task<void> AppModel::lookUpSource(TaskHandle task, std::string id, std::uint64_t request) {
    auto generation = generation_;
    auto database = database_;
    // The work copies the database handle and the id, so the worker does not reach into the model.
    auto lookUp = [database, id](std::stop_token) {
        return database->with([&](MailDatabase& opened) { return opened.message(id); });
    };
    std::optional<MailMessage> found;
    try {
        found = co_await onWorker(task, lookUp);
    } catch (const std::exception& failure) {
        if (generation == generation_ && request == sourceRequest_) setError(describe(failure));
        co_return;
    }
    // A later request, or another workspace, decides.
    if (generation != generation_ || request != sourceRequest_) co_return;
    source_ = std::move(found);
    mark(Aspect::source);
}

} // namespace brevant
