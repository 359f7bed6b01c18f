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
#include <memory>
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
        std::lock_guard lock(state_->mutex);
        state_->replies.push_back(std::move(reply));
    }
    // Lets the held requests of that script go on (every held one without an argument).
    void release(std::optional<std::string> when = std::nullopt) {
        std::lock_guard lock(state_->mutex);
        if (when)
            state_->released.insert(*when);
        else
            state_->releasedAll = true;
        state_->changed.notify_all();
    }
    // Forgets the script and the requests.
    void reset() {
        std::lock_guard lock(state_->mutex);
        state_->replies.clear();
        state_->requests.clear();
        state_->released.clear();
        state_->releasedAll = false;
    }

    // Every request so far, in the order they were made.
    std::vector<AIRequest> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }
    // The requests whose question contains `part`.
    std::vector<AIRequest> requests(const std::string& part) const {
        std::vector<AIRequest> out;
        for (auto& request : requests())
            if (request.question.find(part) != std::string::npos) out.push_back(request);
        return out;
    }
    std::size_t held() const {
        std::lock_guard lock(state_->mutex);
        return state_->holding;
    }

    // The model's seam: asks the budget gate, records the request, waits when
    // told, and reads the scripted text as the real client reads a `codex`
    // run (cited sources, draft, usage handed to the model's record). The
    // seam shares the script and the record with this object, so a worker
    // that is still in it when this object goes records into memory it still
    // holds (the fixtures end their model first all the same).
    std::function<AIAnswer(const AIClient&, const AIRequest&, std::stop_token)> seam() {
        return [state = state_](const AIClient& client, const AIRequest& request, std::stop_token stop) {
            if (client.allow) client.allow();
            Reply reply;
            {
                std::unique_lock lock(state->mutex);
                state->requests.push_back(request);
                for (auto& candidate : state->replies)
                    if ((candidate.uses == 0 || candidate.used < candidate.uses) &&
                        (candidate.when.empty() ||
                         request.question.find(candidate.when) != std::string::npos)) {
                        ++candidate.used;
                        reply = candidate;
                        break;
                    }
                if (reply.held) {
                    ++state->holding;
                    // A stop does not notify: look at it every few milliseconds (for at most two minutes).
                    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
                    auto going = [&] {
                        return state->releasedAll || state->released.contains(reply.when) ||
                               (!reply.ignoresStop && stop.stop_requested());
                    };
                    while (!going() && std::chrono::steady_clock::now() < deadline)
                        state->changed.wait_for(lock, std::chrono::milliseconds(10));
                    --state->holding;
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

    ScriptedAI() = default;
    ScriptedAI(const ScriptedAI&) = delete;
    ScriptedAI& operator=(const ScriptedAI&) = delete;
    // Held requests go on: nothing waits for a test that has ended.
    ~ScriptedAI() { release(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Reply> replies;
        std::vector<AIRequest> requests;
        std::set<std::string> released;
        bool releasedAll = false;
        std::size_t holding = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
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

    // The model's workers call the seam: held requests go on, and the model
    // ends before the seam does.
    ~AssistantFixture() override {
        ai.release();
        endModel();
    }
};

} // namespace brevant::testing
