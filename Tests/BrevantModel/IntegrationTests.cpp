// Integrations in the model: adding, connecting with a pasted token or through
// the browser sign-in (against the MCP SDK's example authorization server, or
// a scripted one for what it cannot be made to do), tool approvals,
// disconnecting and deleting, token refresh, and the runs a tagged question
// hands to the AI tool.

#include "ModelTestSupport.h"

#include "FakeAITool.h"
#include "MCPPeers.h"
#include "Outcome.h"
#include "ScriptedHTTPServer.h"

#include "Keychain.h"
#include "LoopbackReceiver.h"
#include "MCP.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brevant::testing {
namespace {

using nlohmann::json;
using Request = ScriptedHTTPServer::Request;
using Response = ScriptedHTTPServer::Response;

// Checked against notice(), with error() expected to be empty: stopping is the user's choice and
// isn't reported as a failure.
const std::string kStopped = "Stopped. You can retry when you’re ready.";

// The user's browser: it opens the authorization address without following
// the redirect and then opens the address it was sent to (the app's loopback
// receiver), on a thread of its own as a browser would.
class Browser final : public URLOpener {
public:
    // The threads capture this, and destroying a std::thread that is still joinable ends the
    // program, so they are joined before the members go.
    ~Browser() override { join(); }

    // Returns before the visit has happened, so the caller is free to wait for the redirect. With
    // follow off the address is only recorded, which lets a test hold a sign-in at the point where
    // the user is in the browser.
    bool open(const std::string& address) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(address);
        if (follow) threads_.emplace_back([this, address] { visitAll(address); });
        return true;
    }
    // Opens an address it was given earlier (the user finishing later).
    void finishSignIn(const std::string& address) {
        // Works whatever follow says, and doesn't add to opened_, so counts of opened addresses
        // still show only what the model asked for.
        std::lock_guard lock(mutex_);
        threads_.emplace_back([this, address] { visitAll(address); });
    }
    // Takes the threads out under the lock but joins them without it: visitAll needs the same
    // mutex to record its page, so joining while holding it would deadlock.
    void join() {
        std::vector<std::thread> running;
        {
            std::lock_guard lock(mutex_);
            running = std::move(threads_);
        }
        for (auto& thread : running)
            thread.join();
    }
    // Hands back a copy made under the lock, so a test can look through it while browser threads
    // go on adding. pages() does the same.
    std::vector<std::string> opened() {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::string> pages() {
        std::lock_guard lock(mutex_);
        return pages_;
    }

    // Atomic because tests switch it without taking mutex_, while open() may read it on another
    // thread.
    std::atomic<bool> follow{true};

private:
    // Runs on a browser thread. The visit is made without the lock, since it lasts as long as the
    // servers take to answer; only the result is recorded under it.
    void visitAll(const std::string& address) {
        std::string page;
        try {
            page = signInInBrowser(address).body;
        } catch (const std::exception& error) {
            // An exception leaving a thread's function would end the program. Kept as the page
            // text, it shows up instead as a mismatch when a test compares pages().
            page = error.what();
        }
        std::lock_guard lock(mutex_);
        pages_.push_back(page);
    }

    // Guards the three vectors below. Pages are added as visits end, so their order need not match
    // that of opened_.
    std::mutex mutex_;
    std::vector<std::string> opened_;
    std::vector<std::string> pages_;
    std::vector<std::thread> threads_;
};

// A protected MCP server with its own authorization server, scripted: the
// endpoint takes only `token` (none when empty: every request is taken), the
// authorization server redirects at once, and the token endpoint can be held
// until the test lets it answer.
struct ScriptedIntegration {
    // Guards the fields below once requests can arrive: respond() holds it while it answers, and
    // tests use set(), release() or a lock of their own to touch the state while work is running.
    std::mutex mutex;
    // Waiting on this gives up the mutex, so a held token request doesn't keep the test from
    // changing state or other requests from being answered.
    std::condition_variable released;
    // The token endpoint overwrites this with each token it issues, so after a sign-in or refresh
    // the MCP endpoint takes the newest access token and refuses earlier ones.
    std::string token;
    json tools = json::array({{{"name", "search"}}, {{"name", "create"}}});
    bool holdTokens = false;
    // Counted when a request arrives at the token endpoint, before any hold, so a refresh that is
    // still waiting is already included.
    int tokenRequests = 0;
    // Raised when an answer is made, for a code exchange as well as a refresh. The first answer is
    // thus access-1 with refresh-1, the second access-2 with refresh-2.
    int refreshNumber = 0;
    // Lets a test wait until a token request is really parked before it acts. A request that isn't
    // held raises and lowers it without letting go of the mutex, so others never see that change.
    int tokensWaiting = 0;
    // When false, a refusal is a bare 401 without the WWW-Authenticate header, and the client must
    // find the resource metadata by itself.
    bool challenge = true;
    // Affects the MCP endpoint alone: the sign-in still succeeds and issues a token, which is then
    // refused too.
    bool refuseEverything = false;

    // Declared after the state its handler uses: members are built in order and destroyed in
    // reverse, so the fields exist before the first request and outlive the server.
    ScriptedHTTPServer server{[this](const Request& request) { return respond(request); }};

    std::string url() const { return server.url("/mcp"); }
    std::string base() const { return server.url(); }

    // The change runs with the mutex held, so it must not call set() or release(), which would
    // lock the same mutex again.
    void set(std::function<void(ScriptedIntegration&)> change) {
        std::lock_guard lock(mutex);
        change(*this);
    }
    // Clears the flag under the mutex before notifying. A waiter checks the flag again when it
    // wakes, so one that saw it still set would go back to sleep.
    void release() {
        std::lock_guard lock(mutex);
        holdTokens = false;
        released.notify_all();
    }

    // Requests are answered one at a time under the lock, except while one waits at the token
    // endpoint. That wait has to unlock and relock, hence unique_lock rather than lock_guard.
    Response respond(const Request& request) {
        std::unique_lock lock(mutex);
        std::string path = request.path();
        if (path == "/mcp") {
            // With token set to "pasted-token", the header must be exactly "Bearer pasted-token";
            // a missing header fails as well. With an empty token the header isn't looked at.
            bool allowed =
                !refuseEverything && (token.empty() || request.header("Authorization") == "Bearer " + token);
            if (!allowed) {
                Response refused{401, {}, "", {}, {}};
                if (challenge)
                    refused.headers.emplace_back("WWW-Authenticate",
                                                 "Bearer resource_metadata=\"" + base() +
                                                     "/.well-known/oauth-protected-resource/mcp\"");
                return refused;
            }
            // Parsing with exceptions off turns a malformed body into a discarded value. It isn't
            // an object and contains no id, so it ends in the 202 below instead of throwing out of
            // the handler.
            json message = json::parse(request.body, nullptr, false);
            std::string method = message.is_object() ? message.value("method", "") : "";
            // A JSON-RPC message without an id is a notification and expects no result, so it is
            // accepted with an empty body.
            if (method == "notifications/initialized" || !message.contains("id"))
                return Response{202, {}, "", {}, {}};
            // Whatever isn't "initialize" gets the tool listing. Reading tools anew for each
            // request is what lets a test change a definition between two connects.
            json result =
                method == "initialize" ? json{{"protocolVersion", "2025-11-25"}} : json{{"tools", tools}};
            // The id is echoed as it came, because a JSON-RPC client uses it to match the answer
            // to its request.
            return Response::json(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
        }
        // The same address the challenge names, so the sign-in works whether the client reads it
        // from the header or builds it from the server's own URL.
        if (path == "/.well-known/oauth-protected-resource/mcp")
            return Response::json(
                json{{"resource", url()}, {"authorization_servers", {base() + "/"}}}.dump());
        if (path == "/.well-known/oauth-authorization-server")
            return Response::json(json{{"issuer", base() + "/"},
                                       {"authorization_endpoint", base() + "/authorize"},
                                       {"token_endpoint", base() + "/token"},
                                       {"registration_endpoint", base() + "/register"}}
                                      .dump());
        // Client registration always yields the same id, so tests can compare the stored sign-in
        // with a fixed value.
        if (path == "/register") return Response::json(R"({"client_id":"scripted-client"})", 201);
        // Stands for a user who agrees at once: no page is shown, and the answer sends the browser
        // straight back to the redirect address in the request.
        if (path == "/authorize") {
            auto query = url::queryPairs(request.target);
            std::string redirect, state;
            for (const auto& [name, value] : query) {
                if (name == "redirect_uri") redirect = value.value_or("");
                if (name == "state") state = value.value_or("");
            }
            // The state comes back unchanged, as OAuth requires for the client to recognise its
            // own sign-in. It was decoded when the query was read, so it is encoded again here.
            return Response{302,
                            {{"Location", redirect + "?code=the-code&state=" + url::percentEncode(state)}},
                            "",
                            {},
                            {}};
        }
        // Neither the grant type nor the code or refresh token is checked: an exchange and a
        // refresh get the same kind of answer, and tests look at the recorded request body where
        // that matters.
        if (path == "/token") {
            ++tokenRequests;
            ++tokensWaiting;
            // Gives up after 30 seconds and answers anyway, so a test that ends early without
            // calling release() can't leave this handler waiting forever.
            released.wait_for(lock, std::chrono::seconds(30), [&] { return !holdTokens; });
            --tokensWaiting;
            ++refreshNumber;
            token = "access-" + std::to_string(refreshNumber);
            // The lifetime of 3600 seconds is what tests expect as tokenExpires, counted from the
            // test clock's time at the answer.
            return Response::json(json{
                {"access_token", token},
                {"refresh_token", "refresh-" + std::to_string(refreshNumber)},
                {"expires_in", 3600}}.dump());
        }
        return Response{404, {}, "", {}, {}};
    }
};

struct IntegrationTest : ModelFixture {
    // Created once per test and given to each model that startWith makes, so its opened addresses
    // and pages build up across restarts within a test.
    std::shared_ptr<Browser> browser = std::make_shared<Browser>();
    std::vector<QString> raised;

    // Lets the model finish its work and joins the browser's threads while the model is still
    // there, since a browser thread may be talking to the model's loopback receiver.
    ~IntegrationTest() override {
        if (model) idle();
        browser->join();
    }

    // Writes the given integrations into the workspace and starts a fresh model on it. With none
    // given, the list is left unset rather than empty. Stored secrets aren't cleared, so tests
    // save theirs before or after this call.
    AppModel& startWith(std::vector<MCPServer> servers = {}) {
        // The old model saves and lets go of the data folder first.
        model.reset();
        WorkspaceState state;
        if (!servers.empty()) state.mcpServers = std::move(servers);
        writeState(personal(), state);
        auto env = environment();
        // Replaces the desktop's own opener, so no real browser starts during a test.
        env.opener = browser;
        // The bus address leads to a socket that doesn't exist, so no notification reaches the
        // desktop the tests run on.
        env.notifier = std::make_shared<FreedesktopNotifier>("unix:path=/nonexistent/brevant-test-bus");
        model = std::make_unique<AppModel>(env);
        QObject::connect(model.get(), &AppModel::raiseRequested,
                         [this](const QString& token) { raised.push_back(token); });
        idle();
        return *model;
    }

    // Connects and waits for the operation's end.
    void connect(const UUID& id, std::optional<std::string> pasted = std::nullopt) {
        // The operation must be marked busy before this call returns; otherwise the wait below
        // could end before it had begun. A failed ASSERT leaves only this helper, so the calling
        // test carries on. On a timeout the message shows the step it was stuck in.
        model->connectMCPServer(id, std::move(pasted));
        ASSERT_TRUE(model->busy().has_value());
        ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 90)) << model->busy().value_or("");
        idle();
    }

    // The result refers into the model's state and is no snapshot: it shows later changes, and
    // should be fetched again after anything that may replace or remove records. Throws when the
    // id is gone.
    const MCPServer& stored(const UUID& id) {
        for (const auto& server : model->state().mcpServers.value())
            if (server.id == id) return server;
        throw std::runtime_error("no such integration");
    }
    // Turns a failed read into nullopt, so "nothing stored" can be compared like a value. The
    // kinds used here are "mcp" for the access token and "mcp-refresh" for the refresh token.
    std::optional<std::string> secret(const UUID& id, const std::string& kind) {
        try {
            return MailKeychain::read(id, kind, *secrets);
        } catch (const BrevantError&) {
            return std::nullopt;
        }
    }
    // The error comes first, so a match with a success sentence also shows that no error was
    // standing.
    std::string banner() { return model->error().value_or(model->notice().value_or("")); }

    // Waits for the runs and lets a failure out as an exception, which runsFailure depends on.
    // Each call has a task of its own that nobody cancels.
    std::vector<MCPRun> runs(const std::vector<MCPServer>& servers) {
        return finish(model->mcpRuns(servers, ModelTask::make()));
    }
    // If the runs succeed, the text returned matches no expected sentence, so the comparison fails
    // with a readable message. Exceptions other than BrevantError pass through.
    std::string runsFailure(const std::vector<MCPServer>& servers) {
        try {
            runs(servers);
        } catch (const BrevantError& error) {
            return error.what();
        }
        return "no failure";
    }

    // Goes around addMCPServer and its checks, which refuse plain http and loopback addresses such
    // as those of the scripted servers.
    static MCPServer record(std::string name, std::string address) {
        return MCPServer::make(std::move(name), std::move(address));
    }
};

// ---- Adding ----

TEST_F(IntegrationTest, AddingChecksTheNameTheAddressAndTheCount) {
    auto& model = startWith();
    // An empty sentence means that the integration is accepted.
    struct Case {
        std::string name;
        std::string address;
        std::optional<std::string> sentence;
    };
    const std::string badName =
        "Use 1–40 letters, numbers, spaces, dots, dashes, or underscores for the name.";
    const std::string badAddress =
        "Enter the server's public https:// address, without a password, query, or port.";
    // The order matters, because accepted rows stay in the model: the first adds Tracker, and the
    // second then collides with it although its case differs. Blanks and tabs around a name are
    // trimmed, but a leading line break is refused. "Bad!" comes with a bad address too and shows
    // that the name is judged first.
    std::vector<Case> cases = {
        {"  Tracker\t", " https://mcp.example.com/mcp ", std::nullopt},
        {"TRACKER", "https://other.example.com/mcp", "You already have an integration named TRACKER."},
        {"\nNotes", "https://mcp.example.com/mcp", badName},
        {"Bad!", "http://mcp.example.com", badName},
        {"Notes", "http://mcp.example.com/mcp", badAddress},
        {"Notes", "https://mcp.example.com:8443/mcp", badAddress},
        {"Notes", "https://u:p@mcp.example.com/mcp", badAddress},
        {"Notes", "https://mcp.example.com/mcp?x=1", badAddress},
        {"Notes", "http://127.0.0.1:3000/mcp", badAddress},
        {"Notes", "https://192.168.1.20/mcp", badAddress},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model.addMCPServer(c.name, c.address), c.sentence) << c.name << " " << c.address;
    // Of the ten rows only the first was accepted, so the refused ones left nothing behind.
    ASSERT_EQ(model.state().mcpServers->size(), 1u);
    const MCPServer& added = model.state().mcpServers->front();
    EXPECT_EQ(added.name, "Tracker");
    EXPECT_EQ(added.url, "https://mcp.example.com/mcp");
    EXPECT_FALSE(added.connected);
    EXPECT_TRUE(added.tools.empty());

    // Tracker is the first, so these nineteen bring the count to the limit of 20. They share one
    // address: only names have to differ.
    for (int i = 2; i <= 20; ++i)
        EXPECT_EQ(model.addMCPServer("Tool " + std::to_string(i), "https://mcp.example.com/mcp"),
                  std::nullopt)
            << i;
    EXPECT_EQ(model.addMCPServer("Tool 21", "https://mcp.example.com/mcp"),
              "You can connect up to 20 integrations.");
    // The saved file is read next, so pending saves have to finish first.
    idle();
    EXPECT_EQ(savedState(personal()).mcpServers->size(), 20u);
}

// ---- Connecting with a token ----

TEST_F(IntegrationTest, APastedTokenConnectsAndApprovalsSurviveOnlyUnchangedDefinitions) {
    ScriptedIntegration server;
    server.token = "pasted-token";
    MCPServer tracker = record("Tracker", server.url());
    // Left from an earlier browser sign-in: replaced by the pasted token.
    tracker.oauth =
        MCPOAuth{"old", "https://as.example.com/a", "https://as.example.com/t", server.url(), std::nullopt};
    // Ten seconds is close enough to expiry for a signed-in token to be refreshed first; the
    // pasted token must clear this along with the sign-in.
    tracker.tokenExpires = time->now().adding(10);
    auto& model = startWith({tracker});
    MailKeychain::save("old-access", tracker.id, "mcp", *secrets);
    MailKeychain::save("old-refresh", tracker.id, "mcp-refresh", *secrets);

    // The blanks and line breaks around the token are dropped. Sent as they are, they wouldn't
    // match the header the server expects.
    connect(tracker.id, " \n pasted-token \n");
    EXPECT_EQ(banner(), "Connected Tracker. Choose which of its 2 tools Brevant may use.");
    EXPECT_EQ(secret(tracker.id, "mcp"), "pasted-token");
    EXPECT_EQ(secret(tracker.id, "mcp-refresh"), std::nullopt) << "no refresh token without its sign-in";
    // A reference into the model, used again below to pick the tools to approve.
    const MCPServer& connected = stored(tracker.id);
    EXPECT_TRUE(connected.connected);
    EXPECT_FALSE(connected.oauth);
    EXPECT_FALSE(connected.tokenExpires);
    EXPECT_EQ(connected.lastListed, time->now());
    ASSERT_EQ(connected.tools.size(), 2u);
    // The whole record is compared, so what was written to disk agrees with memory in each field
    // that equality covers.
    EXPECT_EQ(savedState(personal()).mcpServers->front(), connected);

    // Approve both; the server then changes one of them.
    model.setMCPTool(connected.tools[0], true, tracker.id);
    model.setMCPTool(connected.tools[1], true, tracker.id);
    EXPECT_EQ(stored(tracker.id).enabledTools().size(), 2u);
    // No token is given this time, so the stored one is used. With approvals in place and still
    // valid, the sentence says "Refreshed" instead of asking the user to choose.
    connect(tracker.id);
    EXPECT_EQ(banner(), "Refreshed Tracker.");
    // A new description changes the definition of "create". Its approval was recorded for the old
    // definition and no longer counts, while "search" stays approved.
    server.set([](ScriptedIntegration& s) { s.tools[1]["description"] = "Creates things now."; });
    // Moves the clock so that lastListed can be told apart from the time of the earlier listings.
    time->advance(60);
    connect(tracker.id);
    EXPECT_EQ(banner(), "Refreshed Tracker.");
    std::vector<std::string> enabled;
    for (const auto& tool : stored(tracker.id).enabledTools())
        enabled.push_back(tool.name);
    EXPECT_EQ(enabled, std::vector<std::string>{"search"});
    EXPECT_EQ(stored(tracker.id).lastListed, time->now());

    // A listing that drops the last approved tool starts over.
    server.set([](ScriptedIntegration& s) { s.tools = json::array(); });
    connect(tracker.id);
    EXPECT_EQ(banner(), "Connected Tracker. Choose which of its 0 tools Brevant may use.");
    EXPECT_TRUE(stored(tracker.id).enabled.empty());
}

TEST_F(IntegrationTest, ABlankPastedTokenConnectsAsIfNoneWasGiven) {
    ScriptedIntegration server;
    MCPServer open = record("Open", server.url());
    startWith({open});
    // Blanks and line breaks count as no token at all. The open server would accept any header, so
    // the recorded requests are checked to show that none was sent.
    connect(open.id, " \n\t ");
    EXPECT_EQ(banner(), "Connected Open. Choose which of its 2 tools Brevant may use.");
    EXPECT_EQ(secret(open.id, "mcp"), std::nullopt);
    for (const auto& request : server.server.requests("/mcp"))
        EXPECT_FALSE(request.header("Authorization"));
}

TEST_F(IntegrationTest, ARefusedPastedTokenLeadsIntoTheSignInAndIsNotKept) {
    ScriptedIntegration server;
    server.token = "the-real-one";
    server.challenge = false;
    MCPServer tracker = record("Tracker", server.url());
    startWith({tracker});
    connect(tracker.id, "wrong-token");
    // Without a challenge the sign-in looks at the well-known address; the
    // scripted server has metadata there, so the browser sign-in goes through.
    EXPECT_EQ(banner(), "Connected Tracker. Choose which of its 2 tools Brevant may use.");
    // The first token the scripted server issued, not the pasted one, which was refused before the
    // sign-in began.
    EXPECT_EQ(secret(tracker.id, "mcp"), "access-1");
    EXPECT_EQ(secret(tracker.id, "mcp-refresh"), "refresh-1");
    EXPECT_EQ(stored(tracker.id).oauth->clientID, "scripted-client");
    EXPECT_EQ(browser->opened().size(), 1u);
}

// ---- Connecting through the browser ----

TEST_F(IntegrationTest, SignsInThroughTheBrowserRunsATaggedQuestionAndRefreshes) {
    OAuthPeer peer;
    MCPServer orders = record("Orders", peer.url());
    auto& model = startWith({orders});

    // Keeps the sign-in waiting at the browser step, so the busy text and the address can be
    // checked before the user "finishes".
    browser->follow = false;
    model.connectMCPServer(orders.id, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !browser->opened().empty(); }, 60));
    EXPECT_EQ(model.busy(), "Finish signing in to Orders in your browser");
    std::string address = browser->opened().front();
    EXPECT_TRUE(address.starts_with(peer.issuer() + "authorize?")) << address;
    browser->finishSignIn(address);
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
    idle();
    // The model can be done before the browser thread has recorded the page it received, so the
    // thread is joined before pages() is read.
    browser->join();
    // A failed visit would have left an exception's text here, so this also shows that the
    // redirect reached the receiver.
    EXPECT_EQ(browser->pages(), std::vector<std::string>{LoopbackReceiver::page()});
    EXPECT_EQ(banner(), "Connected Orders. Choose which of its 3 tools Brevant may use.");
    EXPECT_EQ(raised.size(), 1u) << "the app comes to the front when the redirect arrives";

    const MCPServer& connected = stored(orders.id);
    ASSERT_TRUE(connected.oauth);
    EXPECT_EQ(connected.oauth->resource, peer.url());
    EXPECT_EQ(connected.oauth->tokenEndpoint, peer.issuer() + "token");
    EXPECT_EQ(connected.tokenExpires, time->now().adding(3600));
    // The peer picks its own token values, so they are kept here to compare with what is handed
    // over and with what a refresh puts in their place.
    auto access = secret(orders.id, "mcp");
    auto refresh = secret(orders.id, "mcp-refresh");
    ASSERT_TRUE(access);
    ASSERT_TRUE(refresh);

    // Approving: every tool whose name can be handed to the AI tool.
    model.setAllMCPTools(true, orders.id);
    // Two of the three: "send mail, now" can't be handed over under that name, so approving
    // everything passes over it. Switching it on by itself, below, has no effect either.
    EXPECT_EQ(stored(orders.id).enabled.size(), 2u);
    EXPECT_FALSE(stored(orders.id).enabled.contains("send mail, now"));
    model.setMCPTool(stored(orders.id).tools[2], true, orders.id);
    EXPECT_FALSE(stored(orders.id).enabled.contains("send mail, now"));
    model.setMCPTool(stored(orders.id).tools[1], false, orders.id);
    EXPECT_EQ(stored(orders.id).enabled.size(), 1u);
    model.setMCPTool(stored(orders.id).tools[1], true, orders.id);

    // A tagged question: the tools reach the AI tool with the bearer token.
    auto tagged = MCPMentions::resolve("@orders where is order 7?", *model.state().mcpServers);
    ASSERT_TRUE(tagged.problems.empty());
    auto handed = runs(tagged.servers);
    ASSERT_EQ(handed.size(), 1u);
    std::string key = stored(orders.id).key();
    // The tag "@orders" found "Orders" despite the case. The run carries the stored access token
    // and the two approved tools, without the refresh token.
    EXPECT_EQ(handed[0], (MCPRun{"Orders", key, peer.url(), access, {"lookup_order", "add_note"}, {}}));

    FakeAITool tool;
    // The same run goes to both command-line tools, because each is given the token in a different
    // way, as the checks below show.
    for (AIProvider provider : {AIProvider::claude, AIProvider::codex}) {
        AIClient client;
        // Run folders are created inside the fake tool's folder, where the end of this part can
        // look for any left behind.
        client.runFolderParent = tool.folder();
        AIRequest request;
        request.question = "Where is order 7?";
        request.preferences.provider = provider;
        request.preferences.executablePath = tool.path(provider == AIProvider::claude ? "claude" : "codex");
        request.tools = handed;
        // One scenario answers with a JSON line on standard output, the other through an answer
        // file; both have to come out as the same text.
        tool.scenario("claude", {{"stdout", R"({"type":"result","result":"It shipped.","is_error":false})"
                                            "\n"}});
        tool.scenario("codex", {{"answerFile", "It shipped."}});
        EXPECT_EQ(client.answer(request).text, "It shipped.");
    }
    auto claude = tool.record("claude");
    auto arguments = claude["arguments"].get<std::vector<std::string>>();
    auto allowed = std::find(arguments.begin(), arguments.end(), "--allowedTools");
    // An ASSERT, because the lines below step forward from this position, which must not be the
    // end.
    ASSERT_NE(allowed, arguments.end());
    // Each approved tool is named with its integration's key, as in mcp__KEY__lookup_order, so
    // tools of the same name in two integrations stay apart.
    EXPECT_EQ(std::vector<std::string>(allowed + 1, allowed + 3),
              (std::vector<std::string>{"mcp__" + key + "__lookup_order", "mcp__" + key + "__add_note"}));
    for (const auto& argument : arguments)
        EXPECT_EQ(argument.find("send mail"), std::string::npos);
    // Stays null if no mcp.json was recorded, so a missing file fails the comparison below.
    json config;
    for (const auto& file : claude["files"])
        if (file["name"] == "mcp.json") {
            // The file holds the bearer token, so only its owner may read or write it.
            EXPECT_EQ(file["mode"], 0600);
            std::string bytes;
            ASSERT_TRUE(text::base64DecodeStrict(file["base64"].get<std::string>(), bytes));
            config = json::parse(bytes);
        }
    EXPECT_EQ(config, (json{{"mcpServers",
                             {{key,
                               {{"type", "http"},
                                {"url", peer.url()},
                                {"headers", {{"Authorization", "Bearer " + *access}}}}}}}}));
    auto codex = tool.record("codex");
    // The key in capitals completes the variable's name: bv_twin_abcd would give
    // BREVANT_MCP_BV_TWIN_ABCD. Two integrations with the same key would therefore share one
    // variable.
    std::string variable = "BREVANT_MCP_" + text::uppercased(key);
    EXPECT_EQ(codex["environment"][variable], *access);
    for (const auto& argument : codex["arguments"])
        EXPECT_EQ(argument.get<std::string>().find(*access), std::string::npos)
            << "the token stays off the command line";
    for (const auto& entry : std::filesystem::directory_iterator(tool.folder()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("brevant-ai-"))
            << "run folders are removed";

    // 61 seconds before it expires the token is used as it is; 59 seconds
    // before, it is refreshed first.
    time->advance(3600 - 61);
    // 3539 of the 3600 seconds have passed, so 61 are left and the stored token is handed over
    // unchanged.
    EXPECT_EQ(runs(tagged.servers)[0].token, access);
    // Now 3541 seconds have passed and 59 are left, which is inside the time when a refresh comes
    // first.
    time->advance(2);
    auto renewed = runs(tagged.servers);
    ASSERT_TRUE(renewed[0].token);
    EXPECT_NE(renewed[0].token, access);
    EXPECT_EQ(secret(orders.id, "mcp"), renewed[0].token);
    // The peer issues a new refresh token with each refresh, so the stored one must be replaced as
    // well, or the next refresh would send a spent one.
    EXPECT_NE(secret(orders.id, "mcp-refresh"), refresh);
    EXPECT_EQ(stored(orders.id).tokenExpires, time->now().adding(3600));
    EXPECT_EQ(stored(orders.id).enabled.size(), 2u) << "a refresh changes only the expiry";
    // Asks the peer directly with the new token, which shows that it is accepted and not just
    // different.
    EXPECT_EQ(MCPClient({peer.url(), renewed[0].token, {}}).listTools().size(), 3u) << "the new token works";

    // Refresh tools: the stored token still works, so no sign-in.
    auto opened = browser->opened().size();
    connect(orders.id);
    EXPECT_EQ(banner(), "Refreshed Orders.");
    EXPECT_EQ(browser->opened().size(), opened);
}

TEST_F(IntegrationTest, StopEndsTheBrowserWaitAndTheReceiver) {
    ScriptedIntegration server;
    server.token = "needed";
    MCPServer tracker = record("Tracker", server.url());
    auto& model = startWith({tracker});
    browser->follow = false;
    model.connectMCPServer(tracker.id, std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return !browser->opened().empty(); }, 60));
    ASSERT_EQ(model.busy(), "Finish signing in to Tracker in your browser");
    // The receiver's port isn't known beforehand; it can be read from the redirect address inside
    // the authorization request.
    std::string redirect;
    for (const auto& [name, value] : url::queryPairs(browser->opened().front()))
        if (name == "redirect_uri") redirect = value.value_or("");
    // Conversion starts right after the fixed host part and stops at the first character that
    // isn't a digit, so a path behind the port does no harm.
    auto port = std::stoi(redirect.substr(std::string("http://127.0.0.1:").size()));
    // Shows that the receiver was listening before the stop. Without this, finding the port closed
    // later would prove nothing.
    EXPECT_TRUE(portAccepts(port));

    model.cancel();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 10));
    EXPECT_EQ(model.notice(), kStopped);
    EXPECT_FALSE(model.error());
    // Polled rather than checked once, as the port may close a little after the busy state ends.
    EXPECT_TRUE(waitUntil([&] { return !portAccepts(port); }, 10)) << "the receiver stopped";
    EXPECT_EQ(secret(tracker.id, "mcp"), std::nullopt);
    EXPECT_FALSE(stored(tracker.id).connected);
}

// Tokens are kept only with the record change they belong to.
TEST_F(IntegrationTest, AFailedOrAbandonedConnectLeavesNoTokensBehind) {
    {
        // The sign-in succeeds, but the server refuses its own token.
        ScriptedIntegration server;
        server.refuseEverything = true;
        MCPServer tracker = record("Tracker", server.url());
        startWith({tracker});
        connect(tracker.id);
        EXPECT_EQ(model->error(),
                  "This server needs you to sign in. Choose Connect in Settings → Integrations.");
        // One exchange and no more: when the server refuses the token it has just been given, the
        // sign-in isn't started again.
        EXPECT_EQ(server.tokenRequests, 1);
        // The sign-in did yield both tokens, but the connect failed after it, so neither may be
        // stored.
        EXPECT_EQ(secret(tracker.id, "mcp"), std::nullopt);
        EXPECT_EQ(secret(tracker.id, "mcp-refresh"), std::nullopt);
        EXPECT_FALSE(stored(tracker.id).oauth);
    }
    {
        // Deleted while the user is in the browser: not recreated, no notice, no tokens.
        ScriptedIntegration server;
        server.token = "needed";
        MCPServer tracker = record("Tracker", server.url());
        auto& model = startWith({tracker});
        browser->follow = false;
        model.connectMCPServer(tracker.id, std::nullopt);
        ASSERT_TRUE(waitUntil([&] { return !browser->opened().empty(); }, 60));
        model.deleteMCPServer(tracker.id);
        browser->finishSignIn(browser->opened().back());
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 60));
        idle();
        EXPECT_TRUE(model.state().mcpServers->empty());
        EXPECT_FALSE(model.notice());
        EXPECT_FALSE(model.error());
        EXPECT_EQ(secret(tracker.id, "mcp"), std::nullopt);
        EXPECT_EQ(secret(tracker.id, "mcp-refresh"), std::nullopt);
        EXPECT_TRUE(savedState(personal()).mcpServers->empty());
    }
    {
        // A server that offers no sign-in: its sentence, and nothing kept.
        ScriptedHTTPServer bare([](const Request&) { return Response{401, {}, "", {}, {}}; });
        MCPServer tracker = record("Tracker", bare.url("/mcp"));
        startWith({tracker});
        connect(tracker.id, "some-token");
        EXPECT_EQ(model->error(), "This server doesn't advertise OAuth sign-in. Paste an access token "
                                  "instead, if it gives you one.");
        EXPECT_EQ(secret(tracker.id, "mcp"), std::nullopt);
    }
}

TEST_F(IntegrationTest, DisconnectKeepsTheToolsAndForgetsTheRest) {
    ScriptedIntegration server;
    server.token = "pasted";
    MCPServer tracker = record("Tracker", server.url());
    auto& model = startWith({tracker});
    connect(tracker.id, "pasted");
    model.setAllMCPTools(true, tracker.id);
    EXPECT_EQ(stored(tracker.id).enabled.size(), 2u);

    model.disconnectMCPServer(tracker.id);
    // The record stays in the list with its tools and last listing time; the approvals and the
    // token are what go.
    const MCPServer& disconnected = stored(tracker.id);
    EXPECT_FALSE(disconnected.connected);
    EXPECT_TRUE(disconnected.enabled.empty());
    EXPECT_EQ(disconnected.tools.size(), 2u);
    EXPECT_TRUE(disconnected.lastListed);
    EXPECT_EQ(secret(tracker.id, "mcp"), std::nullopt);
    model.setAllMCPTools(true, tracker.id);
    EXPECT_TRUE(stored(tracker.id).enabled.empty()) << "a disconnected integration allows nothing";

    // The approvals don't come back with the connection, so the user is asked to choose again, as
    // after a first connect.
    connect(tracker.id, "pasted");
    EXPECT_EQ(banner(), "Connected Tracker. Choose which of its 2 tools Brevant may use.");
    model.setAllMCPTools(false, tracker.id);
    EXPECT_TRUE(stored(tracker.id).enabled.empty());

    model.deleteMCPServer(tracker.id);
    EXPECT_TRUE(model.state().mcpServers->empty());
    EXPECT_EQ(secret(tracker.id, "mcp"), std::nullopt);
    // Actions on an integration that is gone change nothing.
    model.disconnectMCPServer(tracker.id);
    // The id no longer matches a record. Neither call may fail or bring the integration back.
    model.setAllMCPTools(true, tracker.id);
    EXPECT_TRUE(model.state().mcpServers->empty());
}

// ---- Runs and refreshes ----

MCPServer signedIn(const ScriptedIntegration& server, std::string name, Date expires) {
    // Builds the record a finished browser sign-in would leave, with its endpoints on the scripted
    // server. No tokens are stored: each test saves those its case needs.
    MCPServer out = MCPServer::make(std::move(name), server.url());
    out.tools = {MCPTool{"search", std::nullopt, "", true, false, "h1"},
                 MCPTool{"create", std::nullopt, "", false, true, "h2"}};
    // An approval pairs a tool's name with the definition it was given for. "h1" matches the
    // definition of "search" above, while "create" starts out switched off.
    out.enabled = {{"search", "h1"}};
    out.connected = true;
    out.oauth = MCPOAuth{"scripted-client", server.base() + "/authorize", server.base() + "/token",
                         server.url(), std::nullopt};
    out.tokenExpires = expires;
    return out;
}

TEST_F(IntegrationTest, RunsCarryTheTokenOrSayWhichIntegrationNeedsASignIn) {
    ScriptedIntegration server;
    MCPServer plain = record("Plain", server.url());
    plain.tools = {MCPTool{"search", std::nullopt, "", true, false, "h1"}};
    plain.enabled = {{"search", "h1"}};
    plain.connected = true;
    // With 30 seconds left this token must be refreshed before use, while Lasting's 3600 seconds
    // are plenty.
    MCPServer due = signedIn(server, "Due", time->now().adding(30));
    MCPServer lasting = signedIn(server, "Lasting", time->now().adding(3600));
    startWith({plain, due, lasting});
    MailKeychain::save("lasting-access", lasting.id, "mcp", *secrets);

    EXPECT_TRUE(runs({}).empty());
    auto handed = runs({plain, lasting});
    ASSERT_EQ(handed.size(), 2u);
    // An integration without a stored token and without a sign-in is still handed over, just with
    // no token.
    EXPECT_EQ(handed[0], (MCPRun{"Plain", plain.key(), server.url(), std::nullopt, {"search"}, {}}));
    EXPECT_EQ(handed[1].token, "lasting-access");
    // Due, with no refresh token: the first integration that fails is named.
    EXPECT_EQ(runsFailure({plain, due, lasting}),
              "Due needs you to sign in again. Choose Connect in Settings → Integrations.");
    // Due has no refresh token, so the failure is decided without asking the token endpoint.
    EXPECT_EQ(server.tokenRequests, 0);

    // A pasted token is never refreshed, however old.
    MCPServer pasted = record("Pasted", server.url());
    // The expiry has passed, but the record has no sign-in to refresh with, so its age is ignored.
    // The record isn't in the workspace either: it is passed in directly.
    pasted.tokenExpires = time->now().adding(-100);
    MailKeychain::save("pasted-token", pasted.id, "mcp", *secrets);
    EXPECT_EQ(runs({pasted})[0].token, "pasted-token");
    EXPECT_EQ(server.tokenRequests, 0);
}

// Two integrations whose keys agree (names alike in their first 24
// characters and ids alike in their first four) would hand one token to the
// other's variable; a name from an edited workspace file can give a key that
// cannot be written as it is.
TEST_F(IntegrationTest, RunsRefuseSharedAndUnusableKeys) {
    // The names differ only in case and the ids first differ at their last digit, so both give the
    // key bv_twin_abcd, built from the lower-case name and the first four characters of the id.
    MCPServer one = record("Twin", "https://a.example.com/mcp");
    MCPServer two = record("twin", "https://b.example.com/mcp");
    one.id = *UUID::parse("ABCD0000-0000-4000-8000-000000000001");
    two.id = *UUID::parse("ABCD0000-0000-4000-8000-000000000002");
    MCPServer odd = record("Café", "https://c.example.com/mcp");
    startWith({one, two, odd});
    EXPECT_EQ(runsFailure({one, two}),
              "Two tagged integrations share the key bv_twin_abcd. Tag only one of them in this request.");
    // The "é" can't stand in a key as it is, so this integration is refused even when it is tagged
    // alone.
    EXPECT_EQ(runsFailure({odd}),
              "The integration Café can’t be handed to the AI tool. Delete it and add it again "
              "in Settings → Integrations.");
    // Tagged by itself either twin is usable; it is the pair in one request that is refused.
    EXPECT_EQ(runs({one}).size(), 1u);
}

TEST_F(IntegrationTest, OneRefreshAtATimeAndNothingItDidNotOwnIsUndone) {
    ScriptedIntegration server;
    MCPServer due = signedIn(server, "Due", time->now().adding(30));
    auto& model = startWith({due});
    MailKeychain::save("old-access", due.id, "mcp", *secrets);
    MailKeychain::save("old-refresh", due.id, "mcp-refresh", *secrets);

    // Two requests need the token at once: one refresh serves both.
    server.set([](ScriptedIntegration& s) { s.holdTokens = true; });
    // The outcomes are filled in later, so the test can act while both requests are still waiting.
    auto first = std::make_shared<Outcome<std::vector<MCPRun>>>();
    auto second = std::make_shared<Outcome<std::vector<MCPRun>>>();
    collect(model.mcpRuns({due}, ModelTask::make()), first);
    collect(model.mcpRuns({due}, ModelTask::make()), second);
    // Both requests have been made and one token request is parked at the server. The count is
    // read under the server's mutex because its handler changes it on another thread.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(server.mutex);
        return server.tokensWaiting == 1;
    }));
    // Meanwhile the user switches a tool on.
    model.setMCPTool(stored(due.id).tools[1], true, due.id);
    server.release();
    ASSERT_TRUE(waitUntil([&] { return first->done && second->done; }));
    ASSERT_FALSE(first->failure);
    ASSERT_FALSE(second->failure);
    // Both requests were served by this one answer, which is why they carry the same token below.
    EXPECT_EQ(server.tokenRequests, 1);
    EXPECT_EQ(first->value->at(0).token, "access-1");
    EXPECT_EQ(second->value->at(0).token, "access-1");
    EXPECT_EQ(secret(due.id, "mcp"), "access-1");
    EXPECT_EQ(secret(due.id, "mcp-refresh"), "refresh-1");
    EXPECT_EQ(stored(due.id).tokenExpires, time->now().adding(3600));
    EXPECT_EQ(stored(due.id).enabled.size(), 2u) << "the switch made meanwhile stays";
    // The body is form-encoded, so a leading "?" lets it be read as a query. The refresh token is
    // expected as the second field.
    auto form = url::queryPairs("?" + server.server.requests("/token").at(0).body);
    EXPECT_EQ(form[1], (std::pair<std::string, std::optional<std::string>>{"refresh_token", "old-refresh"}));

    // Disconnected while a refresh runs: the refresh stores nothing and the
    // integration stays disconnected.
    time->advance(3600);
    // An hour later the renewed token has no time left, so the next run starts another refresh,
    // which is held as before.
    server.set([](ScriptedIntegration& s) { s.holdTokens = true; });
    auto third = std::make_shared<Outcome<std::vector<MCPRun>>>();
    // Takes the record from the model, because the local copy still has the expiry from before the
    // first refresh.
    collect(model.mcpRuns({stored(due.id)}, ModelTask::make()), third);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(server.mutex);
        return server.tokensWaiting == 1;
    }));
    // The sign-in is removed while the server still holds the answer. When that answer comes, it
    // must find that it no longer belongs to the record.
    model.disconnectMCPServer(due.id);
    server.release();
    ASSERT_TRUE(waitUntil([&] { return third->done; }));
    ASSERT_TRUE(third->failure);
    EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(third->failure); }),
              "Due needs you to sign in again. Choose Connect in Settings → Integrations.");
    EXPECT_EQ(secret(due.id, "mcp"), std::nullopt);
    EXPECT_EQ(secret(due.id, "mcp-refresh"), std::nullopt);
    EXPECT_FALSE(stored(due.id).connected);
    EXPECT_FALSE(stored(due.id).oauth);
    EXPECT_FALSE(stored(due.id).tokenExpires);
    // The late answer must not reach the saved file either, so pending saves finish before it is
    // read.
    idle();
    EXPECT_FALSE(savedState(personal()).mcpServers->front().connected);
}

TEST_F(IntegrationTest, StoppingTheRequestThatStartedARefreshEndsOnlyItsOwnWait) {
    // The server rotates its refresh token with every answer: a refresh
    // whose answer is thrown away leaves the user signed out.
    ScriptedIntegration server;
    MCPServer due = signedIn(server, "Due", time->now().adding(30));
    auto& model = startWith({due});
    MailKeychain::save("old-access", due.id, "mcp", *secrets);
    MailKeychain::save("old-refresh", due.id, "mcp-refresh", *secrets);
    server.set([](ScriptedIntegration& s) { s.holdTokens = true; });
    // Kept in a variable so that this request alone can be cancelled later; the other has a task
    // of its own.
    auto owner = ModelTask::make();
    auto first = std::make_shared<Outcome<std::vector<MCPRun>>>();
    auto second = std::make_shared<Outcome<std::vector<MCPRun>>>();
    collect(model.mcpRuns({due}, owner), first);
    collect(model.mcpRuns({due}, ModelTask::make(true)), second);
    // Cancelling before the refresh has reached the server would test something else, so wait
    // until it is parked there.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(server.mutex);
        return server.tokensWaiting == 1;
    }));
    // The request that started the refresh is stopped: only its wait ends.
    owner->cancel();
    // The server still holds its answer, so this can only be the cancelled wait ending, not the
    // refresh.
    ASSERT_TRUE(waitUntil([&] { return first->done; }));
    EXPECT_TRUE(first->failure);
    EXPECT_EQ(outcomeOf([&] { std::rethrow_exception(first->failure); }), "(cancelled)");
    // The other request shares the refresh and goes on waiting; it must not be cancelled along
    // with the first.
    EXPECT_FALSE(second->done);
    server.release();
    ASSERT_TRUE(waitUntil([&] { return second->done; }));
    ASSERT_FALSE(second->failure);
    EXPECT_EQ(second->value->at(0).token, "access-1");
    // The remaining request used the refresh already running and didn't start a second one.
    EXPECT_EQ(server.tokenRequests, 1);
    EXPECT_EQ(secret(due.id, "mcp"), "access-1");
    EXPECT_EQ(secret(due.id, "mcp-refresh"), "refresh-1");
    EXPECT_EQ(stored(due.id).tokenExpires, time->now().adding(3600));

    // Every caller stopped: the refresh still ends and stores what it got.
    time->advance(3600);
    server.set([](ScriptedIntegration& s) { s.holdTokens = true; });
    auto alone = ModelTask::make();
    auto third = std::make_shared<Outcome<std::vector<MCPRun>>>();
    collect(model.mcpRuns({stored(due.id)}, alone), third);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(server.mutex);
        return server.tokensWaiting == 1;
    }));
    alone->cancel();
    ASSERT_TRUE(waitUntil([&] { return third->done; }));
    server.release();
    // No request is left whose outcome would tell when the refresh ends, so the stored secret is
    // polled. This is the server's second answer, hence "refresh-2".
    ASSERT_TRUE(waitUntil([&] { return secret(due.id, "mcp-refresh") == "refresh-2"; }));
    EXPECT_EQ(secret(due.id, "mcp"), "access-2");
}

TEST_F(IntegrationTest, AFailedRefreshDuringAConnectLeadsIntoTheSignIn) {
    ScriptedIntegration server;
    server.token = "fresh";
    MCPServer due = signedIn(server, "Due", time->now().adding(10));
    startWith({due});
    MailKeychain::save("old-access", due.id, "mcp", *secrets);
    // No refresh token: the refresh fails, the listing goes ahead without a
    // token, and the server's refusal starts the browser sign-in.
    connect(due.id);
    EXPECT_EQ(banner(), "Connected Due. Choose which of its 2 tools Brevant may use.");
    // Issuing this token also made it the one the server accepts, replacing "fresh", so the
    // listing after the sign-in succeeds.
    EXPECT_EQ(secret(due.id, "mcp"), "access-1");
    EXPECT_EQ(browser->opened().size(), 1u);
    // The first request went out without a token: the old one, with ten seconds left, was not sent
    // once its refresh had failed.
    auto first = server.server.requests("/mcp").at(0);
    EXPECT_FALSE(first.header("Authorization"));
}

} // namespace
} // namespace brevant::testing
