// The daily briefing: each run hands the unbriefed mail of the last 48 hours
// to the AI, merges the items it reads back into today's briefing, settles the
// headline, and marks the briefed mail read on the server when the user
// turned that on.

#include "AppModel.h"
#include "AppModelInternal.h"

#include <algorithm>

namespace brevant {

namespace {

// The list with `more` at its end, cut to the newest kBriefedMessagesLimit.
std::vector<std::string> briefedAfter(std::optional<std::vector<std::string>> briefed,
                                      const std::vector<std::string>& more) {
    std::vector<std::string> list = briefed.value_or(std::vector<std::string>{});
    list.insert(list.end(), more.begin(), more.end());
    if (list.size() > WorkspaceState::kBriefedMessagesLimit)
        list.erase(list.begin(),
                   list.end() - static_cast<std::ptrdiff_t>(WorkspaceState::kBriefedMessagesLimit));
    return list;
}

std::vector<std::string> idsOf(const std::vector<MailMessage>& messages) {
    std::vector<std::string> ids;
    ids.reserve(messages.size());
    for (const auto& message : messages)
        ids.push_back(message.id);
    return ids;
}

} // namespace

// ---- Runs ----

void AppModel::refreshBriefing() {
    if (messages_->empty()) return;
    run(
        briefing::kRefreshTitle, [this](TaskHandle task) { return refreshing(std::move(task)); },
        kDefaultCancellationNotice);
}

QCoro::Task<void> AppModel::refreshing(TaskHandle task) {
    auto generation = generation_;
    std::int64_t changes = co_await makeBriefing(std::move(task));
    if (changes == 0 && generation == generation_) setNotice(briefing::kNothingNew);
}

QCoro::Task<void> AppModel::prepareBriefing(TaskHandle task) {
    co_await makeBriefing(std::move(task));
}

QCoro::Task<std::int64_t> AppModel::makeBriefing(TaskHandle task) {
    const UUID generation = generation_;
    // Nothing of a run goes into a workspace opened while it waited.
    auto checkCurrent = [this, generation] {
        if (generation != generation_) throw Cancelled();
    };
    auto rollOver = [this] {
        if (state_.rollBriefing(clock().now())) {
            mark(Aspect::briefing);
            save();
        }
    };
    logCompleted();
    rollOver();

    // The unbriefed mail: picked on a worker, through a set of the briefed ids.
    std::optional<Date> lowerBound;
    if (!state_.briefedMessages) {
        if (state_.briefing)
            lowerBound = state_.briefing->date;
        else if (state_.pastBriefings && !state_.pastBriefings->empty())
            lowerBound = state_.pastBriefings->back().date;
    }
    Date now = clock().now();
    // The stale ids of a large mailbox never reach the main thread: only the
    // list they make does.
    struct Picked {
        std::vector<MailMessage> messages;
        std::optional<std::vector<std::string>> recorded;
    };
    auto pick = [messages = messages_, briefed = state_.briefedMessages.value_or(std::vector<std::string>{}),
                 lowerBound, now](std::stop_token) {
        auto selected = briefing::select(*messages, briefed, lowerBound, now);
        Picked picked{std::move(selected.messages), std::nullopt};
        if (!selected.stale.empty())
            picked.recorded =
                briefing::recordingStale(briefed, selected.stale, WorkspaceState::kBriefedMessagesLimit);
        return picked;
    };
    Picked batch = co_await onWorker(task, pick);
    checkCurrent();
    if (task->isCancelled()) throw Cancelled();

    // Mail too old to brief is recorded, and never briefed.
    if (batch.recorded) {
        state_.briefedMessages = std::move(batch.recorded);
        mark(Aspect::briefing);
        save();
    }
    // The numbers the AI is shown for today's items.
    std::vector<UUID> listed;
    if (state_.briefing && state_.briefing->items)
        for (const auto& item : *state_.briefing->items)
            listed.push_back(item.id);

    if (batch.messages.empty()) {
        if (!state_.briefing) {
            state_.addToBriefing(briefing::kEmptyHeadline, {}, {}, {}, {}, now);
            mark(Aspect::briefing);
            save();
        }
        co_return 0;
    }

    AIRequest request;
    request.question = briefing::question(state_.preferences.prompt(PromptKey::briefing), now, priorityHint(),
                                          completedHint(), pinnedHint(), todayHint());
    request.total = static_cast<std::int64_t>(messages_->size());
    request.preferences = state_.preferences;
    auto own = ownAddresses();
    request.sendingAddresses.assign(own.begin(), own.end());
    request.messages = batch.messages;
    AIAnswer answer = co_await askAI("briefing", std::move(request), task);
    checkCurrent();
    if (task->isCancelled()) throw Cancelled();
    // Past this point a stopped run still finishes: its answer is applied.

    logCompleted();
    rollOver();
    now = clock().now();
    std::vector<std::string> read = idsOf(batch.messages);

    auto extracted = BriefingItem::extract(answer.text, answer.sources);
    if (!extracted) {
        if (state_.briefing && state_.briefing->items && !state_.briefing->items->empty())
            throw BrevantError(briefing::kUnreadable);
        // Nothing itemized to lose: the answer becomes the day's briefing as it stands.
        ProfileSummary plain;
        plain.text = answer.text;
        plain.date = now;
        plain.sources = answer.sources;
        plain.updated = now;
        state_.briefing = std::move(plain);
        state_.briefedMessages = briefedAfter(std::move(state_.briefedMessages), read);
        mark(Aspect::briefing);
        save();
        co_await markRead(batch.messages, task);
        co_return 0;
    }

    // Items that only repeat what the user has are dropped, unless they follow one of today's.
    std::vector<BriefingItem> existing;
    if (state_.briefing && state_.briefing->items) existing = *state_.briefing->items;
    if (state_.completedBriefing)
        existing.insert(existing.end(), state_.completedBriefing->begin(), state_.completedBriefing->end());
    if (state_.pinned) existing.insert(existing.end(), state_.pinned->begin(), state_.pinned->end());
    std::vector<BriefingItem> kept;
    for (const auto& item : extracted->items)
        if (item.follows || !item.repeats(existing)) kept.push_back(item);
    bool keptAll = kept.size() == extracted->items.size();
    bool resolves = std::any_of(kept.begin(), kept.end(),
                                [](const BriefingItem& item) { return item.resolves.value_or(false); });

    std::int64_t changes = state_.addToBriefing("", std::move(kept), answer.sources, read, listed, now);
    mark(Aspect::briefing);
    // Saved before the headline request, so that a switch meanwhile loses nothing.
    save();

    if (state_.briefing && (changes > 0 || state_.briefing->text.empty())) {
        if (keptAll && !resolves && !extracted->headline.empty()) {
            state_.briefing->text = extracted->headline;
        } else {
            std::vector<BriefingItem> open;
            if (state_.briefing->items)
                for (const auto& item : *state_.briefing->items)
                    if (!item.done) open.push_back(item);
            std::string written = co_await headline(std::move(open), task);
            checkCurrent();
            if (state_.briefing) state_.briefing->text = std::move(written);
        }
        mark(Aspect::briefing);
    }
    save();
    co_await reconcile();
    checkCurrent();
    co_await markRead(batch.messages, task);
    co_return changes;
}

// ---- Hints ----

std::string AppModel::priorityHint() const {
    return briefing::priorityHint(state_.senderScores.value_or(std::map<std::string, std::int64_t>{}));
}

std::string AppModel::completedHint() const {
    return briefing::completedHint(state_.completedBriefing.value_or(std::vector<BriefingItem>{}));
}

std::string AppModel::pinnedHint() const {
    return briefing::pinnedHint(state_.pinned.value_or(std::vector<BriefingItem>{}));
}

std::string AppModel::todayHint() const {
    if (!state_.briefing || !state_.briefing->items) return "";
    return briefing::todayHint(*state_.briefing->items);
}

// ---- Headline ----

QCoro::Task<std::string> AppModel::headline(std::vector<BriefingItem> items, TaskHandle task) {
    if (items.empty()) {
        bool pinned = state_.pinned && !state_.pinned->empty();
        co_return pinned ? briefing::kNothingBeyondPins : briefing::kNothingNow;
    }
    std::string fallback = briefing::headlineFallback(items);
    AIRequest request;
    request.question = briefing::headlineQuestion(items);
    request.total = static_cast<std::int64_t>(messages_->size());
    request.preferences = state_.preferences;
    AIAnswer answer;
    try {
        answer = co_await askAI("briefing headline", std::move(request), task);
    } catch (...) {
        co_return fallback;
    }
    co_return briefing::readHeadline(answer.text).value_or(fallback);
}

// ---- Marking read ----

QCoro::Task<void> AppModel::markRead(std::vector<MailMessage> messages, TaskHandle task) {
    if (!state_.preferences.markBriefedRead.value_or(false) || isDemo_) co_return;
    const UUID generation = generation_;
    std::vector<std::string> failed;
    // Account by account, in the workspace's order; never in parallel.
    std::vector<MailAccount> accounts = state_.accounts;
    for (const auto& account : accounts) {
        if (!account.enabled) continue;
        std::vector<std::string> ids;
        for (const auto& message : messages)
            if (message.accountID == account.id) ids.push_back(message.id);
        if (ids.empty()) continue;
        auto markSeen = [transport = environment_.transport, secrets = environment_.secrets, account,
                         ids = std::move(ids)](std::stop_token stop) {
            std::string secret = MailKeychain::read(account.id, "imap", *secrets);
            return transport->markSeen(account, secret, ids, stop);
        };
        bool marked = false;
        bool stopped = false;
        try {
            marked = co_await onWorker(task, markSeen);
        } catch (...) {
            stopped = isCancellation(std::current_exception());
        }
        // A stop ends marking silently, also after an account that went through.
        if (stopped || generation != generation_ || (task && task->isCancelled())) co_return;
        if (!marked) failed.push_back(account.email);
    }
    if (!failed.empty()) setError(briefing::markReadFailure(failed));
}

} // namespace brevant
