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
    // Sent mail enters and leaves the follow-up window as time passes.
    refreshFollowUps();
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
    if (isDemo_ || busy_ || backgroundTask_ || liveSync_ || !hasWholeMail()) return;
    if (usageLevel() != UsageMeter::Level::normal) return;
    if (!installedAI()) return;
    Date now = clock().now();
    const Preferences& preferences = state_.preferences;

    if (!pendingAI_.empty()) {
        // The pending mail still in the list, newest first; ids of mail gone meanwhile drop out.
        std::vector<std::string> pending;
        bool important = false;
        const bool briefImportant = preferences.briefImportant.value_or(true);
        const auto& scores = state_.senderScores;
        for (std::size_t position : listedPositions(pendingAI_)) {
            const MailMessage& message = (*messages_)[position];
            pending.push_back(message.id);
            // Mail from someone who matters is read at once.
            if (briefImportant && !important && !message.automated.value_or(false) && scores) {
                auto score = scores->find(message.sender);
                important = score != scores->end() && score->second > 1;
            }
        }
        double spacing =
            60.0 * static_cast<double>(std::max(kMinimumReadingMinutes, preferences.intervalMinutes));
        bool due = !state_.lastMonitor || now.timeIntervalSince(*state_.lastMonitor) >= spacing;
        if (pending.empty()) {
            pendingAI_.clear();
            readingDone_ = {};
        } else if (due || important) {
            pendingAI_.clear();
            ReadingDone done = takeReadingDone(pending);
            state_.lastMonitor = now;
            mark(Aspect::workspace);
            save();
            runBackground("Reading new mail", [this, pending, done](TaskHandle task) {
                return readNewMail(std::move(task), pending, done);
            });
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

// ---- Where pending mail is in the list ----

std::shared_ptr<const AppModel::MessagePositions>
AppModel::makePositions(const std::shared_ptr<const MessageList>& list) {
    auto made = std::make_shared<MessagePositions>();
    made->list = list;
    made->byID.reserve(list->size());
    for (std::size_t position = 0; position < list->size(); ++position)
        made->byID.emplace_back((*list)[position].id, position);
    std::sort(made->byID.begin(), made->byID.end());
    return made;
}

std::shared_ptr<const AppModel::MessagePositions>
AppModel::mergedPositions(const MessagePositions& earlier, const MessageList& before,
                          const std::shared_ptr<const MessageList>& after) {
    const auto& listed = before.entries();
    const auto& now = after->entries();
    if (earlier.byID.size() != listed.size() || now.size() < listed.size()) return nullptr;
    // Where each listed message is now, and the messages merged in.
    std::vector<std::size_t> moved(listed.size());
    std::vector<std::pair<std::string_view, std::size_t>> added;
    added.reserve(now.size() - listed.size());
    std::size_t at = 0;
    for (std::size_t position = 0; position < now.size(); ++position) {
        if (at < listed.size() && now[position] == listed[at])
            moved[at++] = position;
        else
            added.emplace_back(now[position]->id, position);
    }
    if (at != listed.size()) return nullptr;
    for (const auto& [id, position] : earlier.byID)
        if (position >= moved.size()) return nullptr;

    auto made = std::make_shared<MessagePositions>();
    made->list = after;
    made->byID.reserve(now.size());
    // The listed messages keep their order by (id, position): positions only
    // grow, in order. Each merged one goes in where that order puts it.
    std::sort(added.begin(), added.end());
    auto next = earlier.byID.begin();
    for (const auto& entry : added) {
        auto until =
            std::upper_bound(next, earlier.byID.end(), entry, [&](const auto& value, const auto& one) {
                return value < std::pair<std::string_view, std::size_t>(one.first, moved[one.second]);
            });
        for (; next != until; ++next)
            made->byID.emplace_back(next->first, moved[next->second]);
        made->byID.push_back(entry);
    }
    for (; next != earlier.byID.end(); ++next)
        made->byID.emplace_back(next->first, moved[next->second]);
    return made;
}

void AppModel::refreshPositions() {
    if (!*alive_ || !hasWholeMail()) return;
    if (positions_ && sameMessageList(positions_->list, messages_)) return;
    spawn(ModelTask::make(true), [this](TaskHandle task) { return computePositions(std::move(task)); });
}

QCoro::Task<void> AppModel::computePositions(TaskHandle task) {
    // The work holds the list; it lets go of it on the worker.
    auto make = [list = messages_](std::stop_token) mutable {
        auto made = makePositions(list);
        list.reset();
        return made;
    };
    std::shared_ptr<const MessagePositions> made;
    try {
        made = co_await onWorker(task, make);
    } catch (const Cancelled&) {
        co_return;
    }
    takePositions(std::move(made));
}

void AppModel::takePositions(std::shared_ptr<const MessagePositions> made) {
    if (!made || !sameMessageList(made->list, messages_) ||
        (positions_ && sameMessageList(positions_->list, messages_))) {
        releaseOnWorker(std::move(made));
        return;
    }
    releaseOnWorker(std::exchange(positions_, std::move(made)));
}

std::vector<std::size_t> AppModel::listedPositions(const std::vector<std::string>& ids) const {
    std::vector<std::size_t> found;
    if (positions_ && sameMessageList(positions_->list, messages_)) {
        std::set<std::string_view> wanted(ids.begin(), ids.end());
        const auto& byID = positions_->byID;
        for (std::string_view id : wanted) {
            auto at =
                std::lower_bound(byID.begin(), byID.end(), id,
                                 [](const auto& entry, std::string_view key) { return entry.first < key; });
            for (; at != byID.end() && at->first == id; ++at)
                found.push_back(at->second);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // A list whose positions are still being made: one pass over it.
    std::set<std::string_view> wanted(ids.begin(), ids.end());
    const auto& list = *messages_;
    for (std::size_t position = 0; position < list.size(); ++position)
        if (wanted.contains(list[position].id)) found.push_back(position);
    return found;
}

AppModel::ReadingDone AppModel::takeReadingDone(const std::vector<std::string>& ids) {
    ReadingDone taken;
    ReadingDone all = std::exchange(readingDone_, {});
    for (const auto& id : ids) {
        if (all.watched.contains(id)) taken.watched.insert(id);
        if (all.triaged.contains(id)) taken.triaged.insert(id);
    }
    taken.findingsLeft = std::move(all.findingsLeft);
    return taken;
}

QCoro::Task<void> AppModel::readNewMail(TaskHandle task, std::vector<std::string> ids, ReadingDone done) {
    const UUID generation = generation_;
    std::set<std::string> wanted(ids.begin(), ids.end());
    // Found through the list's positions, as the gate found them: no pass
    // over the whole mailbox on this thread.
    std::vector<MailMessage> pending;
    const auto& listed = *messages_;
    for (std::size_t position : listedPositions(ids))
        pending.push_back(listed[position]);
    // The pending mail a step has not finished for yet (all of it, unless
    // an earlier reading of it was stopped).
    auto owing = [&pending](const std::set<std::string>& finished) {
        std::vector<MailMessage> left;
        for (const auto& message : pending)
            if (!finished.contains(message.id)) left.push_back(message);
        return left;
    };
    // The reply drafts there were when triage began, while it runs.
    std::optional<std::set<UUID>> draftedBefore;
    try {
        const bool backgroundAI = state_.preferences.backgroundAI;
        if (backgroundAI) {
            setStatus("Updating your briefing", true);
            co_await makeBriefing(task);
            if (generation != generation_) throw Cancelled();
        }
        if (state_.preferences.autoWatches.value_or(true)) {
            // The findings a stopped check had not finished acting on come first.
            if (!done.findingsLeft.empty()) {
                setStatus("Checking your watch topics", true);
                co_await finishFindings(done.findingsLeft, task);
                if (generation != generation_) throw Cancelled();
            }
            std::vector<MailMessage> unchecked = owing(done.watched);
            if (!unchecked.empty() || done.watched.empty()) {
                setStatus("Checking your watch topics", true);
                std::optional<std::vector<MailMessage>> fresh = std::move(unchecked);
                BatchChecked checked = [&done](std::vector<std::string> batch,
                                               std::vector<FindingLeft> left) {
                    done.watched.insert(batch.begin(), batch.end());
                    for (auto& each : left)
                        done.findingsLeft.push_back(std::move(each));
                };
                co_await checkWatches(std::move(fresh), true, task, std::move(checked));
                if (generation != generation_) throw Cancelled();
            }
            done.watched.insert(ids.begin(), ids.end());
        }
        if (backgroundAI) {
            std::vector<MailMessage> replies = owing(done.triaged);
            if (!replies.empty() || done.triaged.empty()) {
                draftedBefore.emplace();
                for (const auto& entry : state_.replies.value_or(std::vector<ChatEntry>{}))
                    draftedBefore->insert(entry.id);
                co_await draftReplies(std::move(replies), task);
                if (generation != generation_) throw Cancelled();
                draftedBefore.reset();
            }
            done.triaged.insert(ids.begin(), ids.end());
            co_await refreshTopProfiles(task);
        }
    } catch (...) {
        // Stopped for a sync or a send: the mail is read at a later turn
        // instead of never (newer pending ids come after it; the newest kept),
        // without what this reading had already done for it.
        if (generation == generation_ && task && task->isCancelled()) {
            if (draftedBefore)
                for (const auto& entry : state_.replies.value_or(std::vector<ChatEntry>{}))
                    if (!draftedBefore->contains(entry.id) && !entry.sources.empty() &&
                        wanted.contains(entry.sources.front().id))
                        done.triaged.insert(entry.sources.front().id);
            std::reverse(ids.begin(), ids.end());
            ids.insert(ids.end(), pendingAI_.begin(), pendingAI_.end());
            if (ids.size() > kPendingAILimit)
                ids.erase(ids.begin(),
                          ids.begin() + static_cast<std::ptrdiff_t>(ids.size() - kPendingAILimit));
            pendingAI_ = std::move(ids);
            readingDone_.watched.merge(done.watched);
            readingDone_.triaged.merge(done.triaged);
            for (auto& each : done.findingsLeft)
                readingDone_.findingsLeft.push_back(std::move(each));
            // Only what concerns the ids kept.
            readingDone_ = takeReadingDone(pendingAI_);
        }
        throw;
    }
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
    readingDone_ = {};
}

} // namespace brevant
