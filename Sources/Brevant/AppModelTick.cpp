// The 30-second tick, the machine's wake and the app's activation, and the
// entry points the tick and live sync call into the assistant features and
// live sync (the delivery of scheduled sends is AppModelDelivery.cpp).

#include "AppModel.h"
#include "AppModelInternal.h"
#include "ProcessRunner.h"

#include <algorithm>

namespace brevant {

namespace {

constexpr double kAutoBriefingSpacing = 3600;
constexpr std::int64_t kMinimumReadingMinutes = 5;

} // namespace

void AppModel::startTimer() {
    monitor_ = ModelTask::make();
    spawn(monitor_, [this](TaskHandle task) { return timerLoop(std::move(task)); });
}

QCoro::Task<void> AppModel::timerLoop(TaskHandle task) {
    for (;;) {
        co_await sleeper().sleep(kTickSeconds, task->stopToken());
        // Each fire starts its own tick and does not wait for the previous one.
        spawn(ModelTask::make(), [this](TaskHandle) { return tick(); });
    }
}

QCoro::Task<void> AppModel::tick() {
    logCompleted();
    if (state_.rollBriefing(clock().now())) {
        mark(Aspect::briefing);
        save();
    }
    deliverScheduled();
    refreshWatchers();
    runAutomaticAI();
    surfaceMeeting();
    co_await refreshPlan(false);
}

void AppModel::woke() {
    std::weak_ptr<bool> alive = alive_;
    QMetaObject::invokeMethod(
        this,
        [this, alive] {
            auto still = alive.lock();
            if (!still || !*still) return;
            stopWatchers();
            refreshWatchers();
        },
        Qt::QueuedConnection);
}

void AppModel::activated() {
    syncNotificationPermission();
}

// ---- Automatic AI work ----

void AppModel::runAutomaticAI() {
    if (isDemo_ || busy_ || backgroundTask_ || liveSync_) return;
    if (usageLevel() != UsageMeter::Level::normal) return;
    const auto& chosen = state_.preferences;
    if (!ProcessRunner::executable(command(chosen.provider), chosen.executablePath)) return;
    Date now = clock().now();
    const Preferences& preferences = state_.preferences;

    if (!pendingAI_.empty()) {
        double spacing =
            60.0 * static_cast<double>(std::max(kMinimumReadingMinutes, preferences.intervalMinutes));
        bool due = !state_.lastMonitor || now.timeIntervalSince(*state_.lastMonitor) >= spacing;
        if (!due && preferences.briefImportant.value_or(true)) {
            // Mail from someone who matters is read at once.
            std::set<std::string> pending(pendingAI_.begin(), pendingAI_.end());
            for (const auto& message : *messages_) {
                if (!pending.contains(message.id) || Conversation::isAutomated(message)) continue;
                auto scores = state_.senderScores.value_or(std::map<std::string, std::int64_t>{});
                auto score = scores.find(message.sender);
                if (score != scores.end() && score->second > 1) {
                    due = true;
                    break;
                }
            }
        }
        if (due) {
            auto ids = std::exchange(pendingAI_, {});
            runBackground("Reading new mail",
                          [this, ids](TaskHandle task) { return readNewMail(std::move(task), ids); });
            return;
        }
    }

    bool briefedBefore = state_.briefing || (state_.pastBriefings && !state_.pastBriefings->empty());
    bool briefedToday = state_.briefing && isSameDay(state_.briefing->date, now);
    bool attemptedLately =
        lastAutoBriefing_ && now.timeIntervalSince(*lastAutoBriefing_) <= kAutoBriefingSpacing;
    if (!messages_->empty() && (preferences.backgroundAI || briefedBefore) && !briefedToday &&
        !attemptedLately) {
        lastAutoBriefing_ = now;
        runBackground("Preparing today’s briefing",
                      [this](TaskHandle task) { return prepareBriefing(std::move(task)); });
    }
}

QCoro::Task<void> AppModel::readNewMail(TaskHandle, std::vector<std::string>) {
    co_return;
}

// ---- Live sync ----

void AppModel::refreshWatchers() {
    std::set<UUID> wanted;
    if (!isDemo_ && state_.preferences.monitoring)
        for (const auto& account : state_.accounts)
            if (account.enabled) wanted.insert(account.id);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        it->second->cancel();
        it = watchers_.erase(it);
    }
    for (const auto& id : wanted) {
        if (watchers_.contains(id)) continue;
        auto task = ModelTask::make();
        watchers_[id] = task;
        spawn(task, [this, id](TaskHandle task) { return watchAccount(std::move(task), id); });
    }
}

void AppModel::stopWatchers() {
    for (auto& [id, watcher] : watchers_)
        watcher->cancel();
    watchers_.clear();
    if (liveSync_) liveSync_->cancel();
    liveSync_.reset();
    arrived_.clear();
    pendingAI_.clear();
}


} // namespace brevant
