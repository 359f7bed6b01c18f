// Integrations: adding remote MCP servers, connecting them (a pasted token,
// the stored one, or the browser sign-in with a loopback redirect), the
// user's tool approvals, disconnecting and deleting, and the runs that hand
// tagged integrations to the AI tool with fresh tokens.
//
// Tokens are written to the keyring only together with the record change
// they belong to, so a failed or abandoned connect leaves none behind; and
// after every wait the record is found again by id and only the fields the
// step owns change, so a disconnect, a delete or a tool switch made meanwhile
// is never undone.

#include "AppModel.h"
#include "AppModelInternal.h"

#include "Keychain.h"
#include "LoopbackReceiver.h"
#include "MCP.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <algorithm>

namespace brevant {

namespace {

// Connecting, refreshing and handing out tokens are coroutines that wait on workers, while the
// records live in state_.mcpServers. An edit to one record copies it, changes the copy and passes
// it to replaceMCPServer, which swaps it in by id and saves. connectIntegration and mcpRuns both
// get a stored token through mcpToken, which lets refreshMCPToken do one shared refresh per
// integration. Each integration also has an epoch, raised by a connect that stores new tokens, a
// disconnect or a delete. A coroutine notes the epoch before it waits and drops its result if the
// number has changed.
const std::string kAccessKind = "mcp";
const std::string kRefreshKind = "mcp-refresh";

// The keyring manager's names of an integration's tokens.
std::string accessLabel(const std::string& integration) {
    return MailKeychain::label("access token", "the " + integration + " integration");
}
std::string refreshLabel(const std::string& integration) {
    return MailKeychain::label("refresh token", "the " + integration + " integration");
}

// Approvals that still match a tool of the new listing exactly.
std::map<std::string, std::string> keptApprovals(const std::map<std::string, std::string>& enabled,
                                                 const std::vector<MCPTool>& tools) {
    // A changed definition loses its approval: with {"search": h1} enabled and a listing that now
    // gives "search" the definition h2, nothing is kept, and the user has to approve the tool
    // again.
    std::map<std::string, std::string> kept;
    for (const auto& approval : enabled) {
        const std::string& name = approval.first;
        const std::string& hash = approval.second;
        bool matches = std::any_of(tools.begin(), tools.end(), [&](const MCPTool& tool) {
            return tool.name == name && tool.definition == hash;
        });
        if (matches) kept.emplace(name, hash);
    }
    return kept;
}

std::string signInAgain(const std::string& name) {
    return name + " needs you to sign in again. Choose Connect in Settings → Integrations.";
}

} // namespace

// One refresh of an integration's token that other callers wait for.
struct AppModel::TokenRefresh {
    // Set once token or failure holds the outcome. mcpToken looks at it before waiting, since a
    // refresh that has already ended fires no more wakeups.
    bool done = false;
    std::optional<std::string> token;
    // Rethrown in every caller that shares this refresh, so all of them see the same error.
    std::exception_ptr failure;
    std::vector<std::shared_ptr<Wakeup>> waiting;
};

// ---- Records ----

const MCPServer* AppModel::findMCPServer(const UUID& id) const {
    // The result points into the stored vector, so adding or deleting an integration can leave it
    // dangling. Callers copy the record before they wait or change the state.
    if (!state_.mcpServers) return nullptr;
    for (const MCPServer& server : *state_.mcpServers)
        if (server.id == id) return &server;
    return nullptr;
}

void AppModel::replaceMCPServer(const MCPServer& server) {
    if (!state_.mcpServers) return;
    // Looked up before updateState, so a record deleted meanwhile is not added back and causes
    // neither a state change nor a save.
    auto stored = std::find_if(state_.mcpServers->begin(), state_.mcpServers->end(),
                               [&](const MCPServer& each) { return each.id == server.id; });
    if (stored == state_.mcpServers->end()) return;
    updateState(Aspect::integrations, [&](WorkspaceState& state) {
        for (MCPServer& each : *state.mcpServers)
            if (each.id == server.id) each = server;
    });
    save();
}

MCPSession AppModel::integrationSession() const {
    MCPSession session;
    session.clock = environment_.clock.get();
    return session;
}

std::uint64_t AppModel::integrationEpoch(const UUID& id) const {
    auto found = integrationEpochs_.find(id);
    // An integration without an entry counts as epoch 0. The first renewal makes it 1, so a
    // coroutine that noted 0 still sees the change.
    return found == integrationEpochs_.end() ? 0 : found->second;
}

void AppModel::renewIntegrationEpoch(const UUID& id) {
    ++integrationEpochs_[id];
}

// ---- Adding ----

std::optional<std::string> AppModel::addMCPServer(std::string name, std::string url) {
    // The checks run before any change, so a returned sentence means nothing was added; nullopt
    // means the record was stored and saved.
    std::string trimmed = text::trimmedWhitespace(name);
    if (!MCPServer::validName(trimmed))
        return "Use 1–40 letters, numbers, spaces, dots, dashes, or underscores for the name.";
    const std::vector<MCPServer> none;
    const auto& servers = state_.mcpServers ? *state_.mcpServers : none;
    // Names are compared without regard to case: "Notes" is refused when "notes" exists.
    std::string lowered = text::lowercased(trimmed);
    for (const MCPServer& server : servers)
        if (text::lowercased(server.name) == lowered)
            return "You already have an integration named " + trimmed + ".";
    auto address = MCPServer::validURL(url, false);
    if (!address) return "Enter the server's public https:// address, without a password, query, or port.";
    // The sentence spells out the number, so it has to change together with kMaxIntegrations.
    if (servers.size() >= MCPServer::kMaxIntegrations) return "You can connect up to 20 integrations.";
    MCPServer added = MCPServer::make(std::move(trimmed), std::move(*address));
    updateState(Aspect::integrations, [&](WorkspaceState& state) {
        // The list is optional and may not exist before the first integration is added.
        if (!state.mcpServers) state.mcpServers.emplace();
        state.mcpServers->push_back(added);
    });
    save();
    return std::nullopt;
}

// ---- Connecting ----

void AppModel::connectMCPServer(const UUID& id, std::optional<std::string> pastedToken) {
    run(
        "Connecting the integration",
        [this, id, pastedToken = std::move(pastedToken)](TaskHandle task) {
            return connectIntegration(std::move(task), id, pastedToken);
        },
        kDefaultCancellationNotice);
}

// The parameters are values because the coroutine outlives its caller's arguments. Results are
// gathered in locals, and after the last epoch check the keyring and the record are written with
// no co_await in between. Only a token refresh inside mcpToken can store anything earlier.
QCoro::Task<void> AppModel::connectIntegration(TaskHandle task, UUID id,
                                               std::optional<std::string> pastedToken) {
    const MCPServer* found = findMCPServer(id);
    if (!found || !url::parse(found->url)) co_return;
    // The pointer may not survive the first wait, so the steps below work from this copy until the
    // record is looked up again.
    const MCPServer copy = *found;
    const std::uint64_t epoch = integrationEpoch(id);
    const MCPSession session = integrationSession();

    std::optional<std::string> pasted;
    // A blank paste counts as none, so "  " leads to the stored token or the sign-in instead of
    // being sent to the server.
    if (pastedToken && !text::isBlank(*pastedToken)) pasted = text::trimmed(*pastedToken);

    // This may stay empty; the tools are then asked for without a token, which lets a server that
    // needs none connect without a sign-in.
    std::optional<std::string> token = pasted;
    if (!pasted) {
        try {
            token = co_await mcpToken(copy, task);
        } catch (const Cancelled&) {
            // A stop has to end the connect here; the handler below would turn it into a listing
            // without a token.
            throw;
        } catch (...) {
            // A token that cannot be refreshed: the server decides whether it
            // wants a sign-in.
            token.reset();
        }
        if (integrationEpoch(id) != epoch) co_return;
    }

    std::vector<MCPTool> tools;
    std::optional<std::string> challenge;
    bool signIn = false;
    try {
        auto listing = [client = MCPClient{copy.url, token, session}](std::stop_token stop) {
            return client.listTools(stop);
        };
        tools = co_await onWorker(task, listing);
    } catch (const MCPError& error) {
        // Only a refusal for lack of authorization leads to the browser. Other failures end the
        // connect with their own error.
        if (error.kind() != MCPError::Kind::unauthorized) throw;
        challenge = error.resourceMetadata();
        // The sign-in waits on workers, and co_await is not allowed inside a catch handler, so the
        // handler only leaves a flag.
        signIn = true;
    }
    // Disconnected or deleted while the server was asked: no sign-in follows.
    if (integrationEpoch(id) != epoch || !findMCPServer(id)) co_return;

    // Filled only after the whole sign-in and the second listing succeeded, so a value here means
    // tokens the server has accepted.
    std::optional<MCPAuthorization::Tokens> issued;
    std::optional<MCPOAuth> oauth;
    if (signIn) {
        // Shared with the worker that waits for the callback, so the receiver lives until both
        // sides have let go of it.
        auto receiver = std::make_shared<LoopbackReceiver>();
        try {
            receiver->start();
            auto begin = [authorization = MCPAuthorization{session}, server = copy.url, challenge,
                          redirect = receiver->redirectURI()](std::stop_token stop) {
                return authorization.start(server, challenge, redirect, stop);
            };
            MCPAuthorization::Pending pending = co_await onWorker(task, begin);
            // Set before the browser opens, so the expected state is in place when the redirect
            // arrives.
            receiver->expectState(pending.state);
            setStatus("Finish signing in to " + copy.name + " in your browser", false);
            if (!environment_.opener->open(pending.url))
                throw BrevantError(
                    "Your browser couldn’t be opened for the sign-in. Choose Connect to try again.");
            auto wait = [receiver](std::stop_token stop) { return receiver->callback(kSignInWait, stop); };
            std::string callback = co_await onWorker(task, wait);
            Q_EMIT raiseRequested(QString());
            auto exchange = [authorization = MCPAuthorization{session}, callback,
                             pending](std::stop_token stop) {
                return authorization.finish(callback, pending, stop);
            };
            MCPAuthorization::Tokens tokens = co_await onWorker(task, exchange);
            // The first listing was refused, so the tools are asked for again; this also tries the
            // new token before it is stored.
            auto relisting = [client = MCPClient{copy.url, tokens.access, session}](std::stop_token stop) {
                return client.listTools(stop);
            };
            tools = co_await onWorker(task, relisting);
            receiver->cancel();
            issued = std::move(tokens);
            oauth = pending.oauth;
            // The server refused the pasted token: the sign-in's tokens replace it.
            pasted.reset();
        } catch (...) {
            receiver->cancel();
            throw;
        }
    }

    // A disconnect or delete made meanwhile stands: nothing is written.
    if (integrationEpoch(id) != epoch) co_return;
    const MCPServer* current = findMCPServer(id);
    if (!current) co_return;

    if (pasted) {
        MailKeychain::save(*pasted, id, kAccessKind, secrets(), accessLabel(current->name));
        // A refresh token of an earlier sign-in belongs to no token any more.
        MailKeychain::remove(id, {kRefreshKind}, secrets());
        // A refresh still running with the old tokens now finds another epoch and throws its
        // result away instead of overwriting the token just saved.
        renewIntegrationEpoch(id);
    } else if (issued) {
        MailKeychain::save(issued->access, id, kAccessKind, secrets(), accessLabel(current->name));
        if (issued->refresh)
            MailKeychain::save(*issued->refresh, id, kRefreshKind, secrets(), refreshLabel(current->name));
        renewIntegrationEpoch(id);
    }

    MCPServer updated = *current;
    // The approvals come from the current record, not from the copy made at the start, which may
    // predate a tool switch.
    updated.enabled = keptApprovals(current->enabled, tools);
    updated.tools = std::move(tools);
    updated.connected = true;
    updated.lastListed = clock().now();
    if (pasted) {
        // Without sign-in details mcpToken never considers the token due, so a pasted token is
        // used as it is. When the stored token was enough, neither branch runs and the sign-in
        // details stay.
        updated.oauth.reset();
        updated.tokenExpires.reset();
    } else if (issued) {
        updated.oauth = oauth;
        updated.tokenExpires = issued->expires;
    }
    replaceMCPServer(updated);
    // This tests the approvals that survived. If two were enabled and both definitions changed,
    // the user gets the second notice and is asked to choose again.
    if (!updated.enabled.empty())
        setNotice("Refreshed " + updated.name + ".");
    else
        setNotice("Connected " + updated.name + ". Choose which of its " +
                  std::to_string(updated.tools.size()) + " tools Brevant may use.");
}

// ---- Tokens ----

QCoro::Task<std::optional<std::string>> AppModel::mcpToken(MCPServer server, TaskHandle task) {
    // A token that cannot be read becomes an empty result, not an error; the caller then goes on
    // without one.
    std::optional<std::string> stored;
    try {
        stored = MailKeychain::read(server.id, kAccessKind, secrets());
    } catch (...) {
        stored.reset();
    }
    // A refresh needs sign-in details and a known expiry. With a margin of 60 seconds, say, a
    // token with 30 seconds left would be renewed and one with 90 handed out as it is.
    bool due = server.oauth && server.tokenExpires &&
               *server.tokenExpires < clock().now().adding(kTokenRefreshMargin);
    if (!due) co_return stored;

    // One refresh per integration, in a task of its own: every caller waits
    // for it with its own stop, and no caller's stop ends it, so the tokens
    // the server issues (and rotates) are stored whoever stopped meanwhile.
    std::shared_ptr<TokenRefresh> running;
    if (auto found = tokenRefreshes_.find(server.id); found != tokenRefreshes_.end()) {
        running = found->second;
    } else {
        running = std::make_shared<TokenRefresh>();
        // Entered before the task is spawned, so later callers join it, and the refresh finds its
        // own entry to erase however soon it ends.
        tokenRefreshes_[server.id] = running;
        spawn(ModelTask::make(true), [this, running, server](TaskHandle own) {
            return refreshMCPToken(server, running, std::move(own));
        });
    }
    if (!running->done) {
        // Without a task the default stop token never fires, so such a caller waits until the
        // refresh ends.
        auto ended = std::make_shared<Wakeup>(task ? task->stopToken() : std::stop_token());
        running->waiting.push_back(ended);
        co_await ended->wait();
    }
    if (running->failure) std::rethrow_exception(running->failure);
    // A copy: the token is shared with the other callers, and GCC 12 moves
    // from a member named in co_return.
    std::optional<std::string> renewed = running->token;
    co_return renewed;
}

// Requires server.oauth, which mcpToken has checked. Errors do not leave this coroutine: they are
// kept in the shared refresh for the callers to rethrow.
QCoro::Task<void> AppModel::refreshMCPToken(MCPServer server, std::shared_ptr<TokenRefresh> refresh,
                                            TaskHandle task) {
    try {
        std::string refreshToken;
        try {
            refreshToken = MailKeychain::read(server.id, kRefreshKind, secrets());
        } catch (...) {
            // A missing refresh token is reported like a refusal by the server, as either way only
            // a new sign-in helps.
            throw MCPError::unauthorized();
        }
        const std::uint64_t epoch = integrationEpoch(server.id);
        const UUID generation = generation_;
        auto renew = [authorization = MCPAuthorization{integrationSession()}, oauth = *server.oauth,
                      refreshToken](std::stop_token stop) {
            return authorization.refresh(oauth, refreshToken, stop);
        };
        MCPAuthorization::Tokens tokens = co_await onWorker(task, renew);

        // Disconnected, deleted or signed in anew meanwhile: these tokens
        // belong to nothing stored any more.
        if (integrationEpoch(server.id) != epoch) throw MCPError::unauthorized();
        // The epoch is not renewed here: a connect waiting for this very refresh compares it
        // afterwards and would abandon itself.
        MailKeychain::save(tokens.access, server.id, kAccessKind, secrets(), accessLabel(server.name));
        // When the server issues no new refresh token, the stored one stays for the next time.
        if (tokens.refresh)
            MailKeychain::save(*tokens.refresh, server.id, kRefreshKind, secrets(),
                               refreshLabel(server.name));
        // The tokens are stored either way, but the record is touched only while the generation is
        // the one the refresh started in.
        if (generation == generation_) {
            if (const MCPServer* current = findMCPServer(server.id)) {
                MCPServer updated = *current;
                updated.tokenExpires = tokens.expires;
                replaceMCPServer(updated);
            }
        }
        refresh->token = tokens.access;
    } catch (...) {
        refresh->failure = std::current_exception();
    }
    // The order matters: the outcome is marked done and the entry erased before anyone wakes, so a
    // woken caller that asks again starts a new refresh instead of joining this ended one.
    refresh->done = true;
    if (auto entry = tokenRefreshes_.find(server.id);
        entry != tokenRefreshes_.end() && entry->second == refresh)
        tokenRefreshes_.erase(entry);
    // The list is detached first, so a caller resumed by fire() cannot change it during the loop.
    for (auto& waiter : std::exchange(refresh->waiting, {}))
        waiter->fire();
}

QCoro::Task<std::vector<MCPRun>> AppModel::mcpRuns(std::vector<MCPServer> servers, TaskHandle task) {
    // Keys first: one integration's token must never reach another's variable.
    std::set<std::string> keys;
    // All keys are checked before any token is fetched, so a refused request causes no refresh.
    // The same integration passed twice is refused too.
    for (const MCPServer& server : servers) {
        std::string key = server.key();
        if (!MCPServer::validKey(key))
            throw BrevantError("The integration " + server.name +
                               " can’t be handed to the AI tool. Delete it and add it again in Settings → "
                               "Integrations.");
        if (!keys.insert(key).second)
            throw BrevantError("Two tagged integrations share the key " + key +
                               ". Tag only one of them in this request.");
    }
    std::vector<MCPRun> runs;
    for (const MCPServer& server : servers) {
        std::optional<std::string> token;
        try {
            token = co_await mcpToken(server, task);
        } catch (const Cancelled&) {
            throw;
        } catch (...) {
            // A stop can surface as another error; it is still reported as a stop, not as a need
            // to sign in.
            if (task && task->isCancelled()) throw Cancelled();
            throw BrevantError(signInAgain(server.name));
        }
        MCPRun run{server.name, server.key(), server.url, std::move(token), {}, {}};
        for (const MCPTool& tool : server.enabledTools())
            run.tools.push_back(tool.name);
        // Gathers the callable tools the user has not enabled, each name once: with a, b, b, c
        // listed and only a enabled, tools holds a and withheld holds b and c.
        for (const MCPTool& tool : server.tools)
            if (MCPTool::callableName(tool.name) &&
                std::find(run.tools.begin(), run.tools.end(), tool.name) == run.tools.end() &&
                std::find(run.withheld.begin(), run.withheld.end(), tool.name) == run.withheld.end())
                run.withheld.push_back(tool.name);
        runs.push_back(std::move(run));
    }
    co_return runs;
}

// ---- Approvals, disconnecting, deleting ----

void AppModel::setMCPTool(const MCPTool& tool, bool enabled, const UUID& server) {
    const MCPServer* found = findMCPServer(server);
    if (!found) return;
    MCPServer updated = *found;
    if (enabled) {
        if (!MCPTool::callableName(tool.name)) return;
        // The approval records the definition along with the name, which is what keptApprovals
        // compares at the next listing.
        updated.enabled[tool.name] = tool.definition;
    } else {
        updated.enabled.erase(tool.name);
    }
    replaceMCPServer(updated);
}

void AppModel::setAllMCPTools(bool enabled, const UUID& server) {
    const MCPServer* found = findMCPServer(server);
    if (!found || !found->connected) return;
    MCPServer updated = *found;
    // Cleared in both cases, so switching all on also drops approvals of tools that are no longer
    // listed.
    updated.enabled.clear();
    if (enabled)
        for (const MCPTool& tool : updated.tools)
            if (MCPTool::callableName(tool.name)) updated.enabled[tool.name] = tool.definition;
    replaceMCPServer(updated);
}

void AppModel::disconnectMCPServer(const UUID& id) {
    try {
        MailKeychain::remove(id, {kAccessKind, kRefreshKind}, secrets());
    } catch (...) {
        // The record changes all the same.
    }
    // Renewed even if the keyring removal failed, so a connect or refresh still waiting cannot
    // store its tokens afterwards.
    renewIntegrationEpoch(id);
    const MCPServer* found = findMCPServer(id);
    if (!found) return;
    MCPServer updated = *found;
    updated.connected = false;
    // The name, address and tool list stay for a later connect, but the approvals go, so the user
    // has to choose the tools again.
    updated.enabled.clear();
    updated.oauth.reset();
    updated.tokenExpires.reset();
    replaceMCPServer(updated);
}

void AppModel::deleteMCPServer(const UUID& id) {
    try {
        MailKeychain::remove(id, {kAccessKind, kRefreshKind}, secrets());
    } catch (...) {
        // The record goes all the same.
    }
    // The epoch entry outlives the record, so a coroutine from before the delete cannot mistake a
    // missing entry for its own 0.
    renewIntegrationEpoch(id);
    updateState(Aspect::integrations, [&](WorkspaceState& state) {
        std::vector<MCPServer> kept;
        for (const MCPServer& server : state.mcpServers.value_or(std::vector<MCPServer>{}))
            if (server.id != id) kept.push_back(server);
        state.mcpServers = std::move(kept);
    });
    save();
}

} // namespace brevant
