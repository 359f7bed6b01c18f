// The AI budget gate: every AI request asks it for permission first and
// hands it the token usage afterwards; it keeps the Codex plan figures fresh.

#include "AppModel.h"
#include "AppModelInternal.h"
#include "ProcessRunner.h"

#include <chrono>
#include <future>

namespace brevant {

namespace {

// Waits on a worker thread for the main thread's answer, giving up when the
// request is stopped.
void awaitAnswer(std::future<std::exception_ptr>& answer, const std::stop_token& stop) {
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (stop.stop_requested()) throw Cancelled();
    if (auto error = answer.get()) std::rethrow_exception(error);
}

} // namespace

UsageMeter::Level AppModel::usageLevel() const {
    Date now = clock().now();
    const Preferences& preferences = state_.preferences;
    auto week = UsageMeter::week(state_.usage.value_or(std::vector<AIUsage>{}), now);
    std::optional<std::int64_t> planPercent;
    if (preferences.provider == AIProvider::codex && codexPlan_) planPercent = codexPlan_->usedPercent;
    return UsageMeter::level(week.tokens, preferences.tokenLimit(), planPercent, preferences.planPause());
}

AIClient AppModel::metered(std::string feature, const TaskHandle& task) {
    // Whether the request is automatic is decided now, by the task that asks.
    bool automatic = task && task->automatic();
    std::stop_token stop = task ? task->stopToken() : std::stop_token();
    std::shared_ptr<bool> alive = alive_;
    AIClient client;
    client.runFolderParent = *environment_.runFolderBase;
    client.allow = [this, alive, automatic, stop] {
        auto answer = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = answer->get_future();
        detail::resumeOnMainThread([this, alive, automatic, answer] {
            // Without the model the request goes through.
            if (!*alive) return answer->set_value(nullptr);
            spawn(ModelTask::make(automatic),
                  [this, automatic, answer](TaskHandle) { return answerAllow(automatic, answer); });
        });
        awaitAnswer(future, stop);
    };
    // The usage belongs to the workspace that asked: a request that ends after
    // a switch records nothing in the next one.
    client.record = [this, alive, automatic, stop, feature = std::move(feature),
                     generation = generation_](const AIUsage& usage) {
        auto answer = std::make_shared<std::promise<std::exception_ptr>>();
        auto future = answer->get_future();
        detail::resumeOnMainThread([this, alive, automatic, answer, feature, usage, generation] {
            if (!*alive || generation != generation_) return answer->set_value(nullptr);
            spawn(ModelTask::make(automatic), [this, automatic, answer, feature, usage](TaskHandle) {
                return answerRecord(usage, feature, automatic, answer);
            });
        });
        awaitAnswer(future, stop);
    };
    return client;
}

QCoro::Task<void> AppModel::answerAllow(bool automatic,
                                        std::shared_ptr<std::promise<std::exception_ptr>> answer) {
    try {
        // The request makes its run folder once allowed: not before start-up
        // has cleared the folders of crashed runs.
        co_await runFoldersCleared();
        co_await allowAI(automatic);
        answer->set_value(nullptr);
    } catch (...) {
        answer->set_value(std::current_exception());
    }
}

QCoro::Task<void> AppModel::answerRecord(AIUsage usage, std::string feature, bool automatic,
                                         std::shared_ptr<std::promise<std::exception_ptr>> answer) {
    try {
        co_await recordAI(std::move(usage), std::move(feature), automatic);
        answer->set_value(nullptr);
    } catch (...) {
        answer->set_value(std::current_exception());
    }
}

QCoro::Task<void> AppModel::allowAI(bool automatic) {
    co_await refreshPlan(false);
    switch (usageLevel()) {
    case UsageMeter::Level::normal:
        co_return;
    case UsageMeter::Level::near:
        if (automatic) throw UsagePaused();
        co_return;
    case UsageMeter::Level::reached:
        if (automatic) throw UsagePaused();
        throw BrevantError(
            "Brevant has used its weekly AI limit of " + UsageMeter::format(state_.preferences.tokenLimit()) +
            " tokens. Usage frees up as requests pass a week old, or raise the limit in Connections → "
            "AI provider.");
    }
}

QCoro::Task<void> AppModel::recordAI(AIUsage usage, std::string feature, bool automatic) {
    Date now = clock().now();
    usage.feature = std::move(feature);
    usage.automatic = automatic;
    usage.date = now;
    auto list = state_.usage.value_or(std::vector<AIUsage>{});
    list.push_back(std::move(usage));
    state_.usage = UsageMeter::trimmed(list, now);
    mark(Aspect::usage);
    save();
    co_await saved();
}

void AppModel::checkAI() {
    run("Checking your AI connection", [this](TaskHandle task) { return checkingAI(std::move(task)); });
}

QCoro::Task<void> AppModel::checkingAI(TaskHandle task) {
    // Neither gated nor metered: the check runs no prompt.
    auto check = [preferences = state_.preferences](std::stop_token stop) {
        return AIClient::status(preferences, stop);
    };
    std::string sentence = co_await onWorker(task, check);
    aiStatus_ = sentence;
    mark(Aspect::aiStatus);
    setNotice(std::move(sentence));
}

QCoro::Task<void> AppModel::refreshPlan(bool force) {
    const Preferences& preferences = state_.preferences;
    if (preferences.provider != AIProvider::codex) co_return;
    Date now = clock().now();
    if (!force) {
        Date last = planCheckedAt_.value_or(Date(-1e300));
        if (now.timeIntervalSince(last) <= kPlanRefreshSeconds) co_return;
    }
    auto path = ProcessRunner::executable("codex", preferences.executablePath);
    if (!path) co_return;
    planCheckedAt_ = now;
    auto read = [path = *path, timeout = *environment_.planReadTimeout](std::stop_token) {
        return CodexPlan::readBlocking(path, timeout);
    };
    // Not tied to the caller: the time limit bounds the read.
    auto plan = co_await onWorker(nullptr, read);
    codexPlan_ = std::move(plan);
    mark(Aspect::usage);
}

} // namespace brevant
