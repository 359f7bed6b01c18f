#pragma once

// What the tests of the assistant's features share: a recording stand-in for
// the AI request that the model makes through its `answerAI` seam (it keeps
// every request exactly as the model built it and answers from a script
// chosen by the request's question), and a model over it.

#include "ModelTestSupport.h"

#include "AIClient.h"
#include "Platform/Error.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brevant::testing {

class ScriptedAI {
public:
    // One scripted reply: for the first request whose question contains
    // `when` (every request when empty), the answer `text`, or the failure
    // `error`. A `held` request waits until release(): it ends at its stop
    // like a real tool, unless it `ignoresStop` (a tool that finishes anyway).
    // A reply with `uses` answers that many requests; later ones go on to
    // the next script that fits.
    struct Reply {
        std::string when;
        std::string text;
        std::optional<std::string> error;
        bool held = false;
        bool ignoresStop = false;
        std::size_t uses = 0;
        std::size_t used = 0;
    };

    // The usage line the stand-in reports for every request.
    static constexpr const char* kUsage =
        R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":10,"output_tokens":3}})";

    void reply(std::string when, std::string text) { add({std::move(when), std::move(text), std::nullopt}); }
    void fail(std::string when, std::string sentence) { add({std::move(when), "", std::move(sentence)}); }
    void hold(std::string when, std::string text, bool ignoresStop = false) {
        add({std::move(when), std::move(text), std::nullopt, true, ignoresStop});
    }
    // Answers only the first request that fits.
    void once(std::string when, std::string text) {
        Reply made{std::move(when), std::move(text), std::nullopt};
        made.uses = 1;
        add(std::move(made));
    }
    void add(Reply reply) {
        std::lock_guard lock(mutex_);
        replies_.push_back(std::move(reply));
    }
    // Lets the held requests of that script go on (every held one without an argument).
    void release(std::optional<std::string> when = std::nullopt) {
        std::lock_guard lock(mutex_);
        if (when)
            released_.insert(*when);
        else
            releasedAll_ = true;
        changed_.notify_all();
    }
    // Forgets the script and the requests.
    void reset() {
        std::lock_guard lock(mutex_);
        replies_.clear();
        requests_.clear();
        released_.clear();
        releasedAll_ = false;
    }

    // Every request so far, in the order they were made.
    std::vector<AIRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The requests whose question contains `part`.
    std::vector<AIRequest> requests(const std::string& part) const {
        std::vector<AIRequest> out;
        for (auto& request : requests())
            if (request.question.find(part) != std::string::npos) out.push_back(request);
        return out;
    }
    std::size_t held() const {
        std::lock_guard lock(mutex_);
        return holding_;
    }

    // The model's seam: asks the budget gate, records the request, waits when
    // told, and reads the scripted text as the real client reads a `codex`
    // run (cited sources, draft, usage handed to the model's record).
    std::function<AIAnswer(const AIClient&, const AIRequest&, std::stop_token)> seam() {
        return [this](const AIClient& client, const AIRequest& request, std::stop_token stop) {
            if (client.allow) client.allow();
            Reply reply;
            {
                std::unique_lock lock(mutex_);
                requests_.push_back(request);
                for (auto& candidate : replies_)
                    if ((candidate.uses == 0 || candidate.used < candidate.uses) &&
                        (candidate.when.empty() ||
                         request.question.find(candidate.when) != std::string::npos)) {
                        ++candidate.used;
                        reply = candidate;
                        break;
                    }
                if (reply.held) {
                    ++holding_;
                    // A stop does not notify: look at it every few milliseconds (for at most two minutes).
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                    auto going = [&] {
                        return releasedAll_ || released_.contains(reply.when) ||
                               (!reply.ignoresStop && stop.stop_requested());
                    };
                    while (!going() && std::chrono::steady_clock::now() < deadline)
                        changed_.wait_for(lock, std::chrono::milliseconds(10));
                    --holding_;
                }
            }
            if (stop.stop_requested() && !reply.ignoresStop) throw Cancelled();
            if (reply.error) throw BrevantError(*reply.error);
            AIRequest read = request;
            read.preferences.provider = AIProvider::codex;
            auto evidence = AIClient::context(request.messages, request.attachmentText);
            return client.read(read, evidence, AIClient::RunOutput{0, kUsage, reply.text});
        };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reply> replies_;
    std::vector<AIRequest> requests_;
    std::set<std::string> released_;
    bool releasedAll_ = false;
    std::size_t holding_ = 0;
};

// What the stand-in tool run as `codex app-server` answers when the budget
// reads the Codex plan (10 % used), so that the read does not wait for its
// time limit.
inline nlohmann::json codexPlanReply() {
    nlohmann::json reply = {
        {"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"rateLimits", {{"primary", {{"usedPercent", 10}}}}}}}};
    return {{"reply", reply.dump() + "\n"}};
}

// A model whose AI requests go to a ScriptedAI.
struct AssistantFixture : ModelFixture {
    ScriptedAI ai;

    AppModel::Environment assistantEnvironment(QStringList arguments = {}) {
        auto env = environment(std::move(arguments));
        env.answerAI = ai.seam();
        return env;
    }

    // Starts the model on this state (the user's workspace) with `messages` stored.
    AppModel& startWith(WorkspaceState state, const std::vector<MailMessage>& messages = {},
                        std::function<void(AppModel::Environment&)> adjust = {}) {
        if (model) idle();
        model.reset();
        writeState(personal(), state);
        if (!messages.empty()) {
            MailDatabase database(personal());
            database.upsert(messages);
        }
        auto env = assistantEnvironment();
        if (adjust) adjust(env);
        model = std::make_unique<AppModel>(std::move(env));
        idle();
        return *model;
    }
};

} // namespace brevant::testing
