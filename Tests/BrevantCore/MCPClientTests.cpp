// The protocol client against a scripted server (what a real server cannot be
// made to do: endless cursors, odd replies, oversized and endless bodies) and
// against the reference MCP server; and how one listed tool becomes a tool
// with the hash its approval is bound to.

#include "MCP.h"

#include "ChildProcesses.h"
#include "MCPPeers.h"
#include "ScriptedHTTPServer.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brevant {
namespace {

using nlohmann::json;
using testing::ScriptedHTTPServer;
using Request = ScriptedHTTPServer::Request;
using Response = ScriptedHTTPServer::Response;

// ---- Tool descriptions ----

TEST(MCPTools, ListingEntriesBecomeToolsWithTheirHints) {
    // An empty tool means the entry must be refused. The other cases give the tool expected, and
    // its definition stays blank because the loop checks that separately.
    struct Case {
        const char* what;
        json entry;
        std::optional<MCPTool> tool; // definition not compared here
    };
    // Builds an expected tool with a blank definition, so a case names just the five fields it is
    // about.
    auto tool = [](std::string name, std::optional<std::string> title, std::string summary, bool readOnly,
                   bool destructive) {
        return MCPTool{std::move(name), std::move(title), std::move(summary), readOnly, destructive, ""};
    };
    // The defaults are the cautious ones: without a usable hint a tool counts as not read-only and
    // as destructive. Each hint is read by itself, so an entry can be both read-only and
    // destructive, and the text "true" is no boolean and leaves the default standing. A title of
    // the wrong type falls through to the one in the annotations, while a missing or non-text name
    // refuses the entry.
    std::vector<Case> cases = {
        {"no annotations", {{"name", "a"}}, tool("a", std::nullopt, "", false, true)},
        {"read-only alone",
         {{"name", "a"}, {"annotations", {{"readOnlyHint", true}}}},
         tool("a", {}, "", true, false)},
        {"not destructive alone",
         {{"name", "a"}, {"annotations", {{"destructiveHint", false}}}},
         tool("a", {}, "", false, false)},
        {"both",
         {{"name", "a"}, {"annotations", {{"readOnlyHint", true}, {"destructiveHint", true}}}},
         tool("a", {}, "", true, true)},
        {"hints of the wrong type count as absent",
         {{"name", "a"}, {"annotations", {{"readOnlyHint", "true"}, {"destructiveHint", "false"}}}},
         tool("a", {}, "", false, true)},
        {"annotations that are not an object",
         {{"name", "a"}, {"title", 7}, {"annotations", json::array({1})}},
         tool("a", {}, "", false, true)},
        {"the entry's title wins",
         {{"name", "a"}, {"title", "Top"}, {"annotations", {{"title", "Inner"}}}},
         tool("a", "Top", "", false, true)},
        {"the annotations' title",
         {{"name", "a"}, {"title", 3}, {"annotations", {{"title", "Inner"}}}},
         tool("a", "Inner", "", false, true)},
        {"description",
         {{"name", "a"}, {"description", "Finds things."}},
         tool("a", {}, "Finds things.", false, true)},
        {"description of the wrong type",
         {{"name", "a"}, {"description", 5}},
         tool("a", {}, "", false, true)},
        {"128 characters",
         {{"name", std::string(128, 'n')}},
         tool(std::string(128, 'n'), {}, "", false, true)},
        {"any characters", {{"name", "send mail, now"}}, tool("send mail, now", {}, "", false, true)},
        {"129 characters", {{"name", std::string(129, 'n')}}, std::nullopt},
        {"empty name", {{"name", ""}}, std::nullopt},
        {"no name", {{"description", "x"}}, std::nullopt},
        {"a name that is not text", {{"name", 12}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = MCPClient::tool(c.entry);
        // Stops the test on a mismatch, since the lines below read both optionals without another
        // check of the expected one.
        ASSERT_EQ(got.has_value(), c.tool.has_value()) << c.what;
        if (!got) continue;
        // The hash is compared with one taken from the raw entry, wrong-typed members included,
        // and not from the fields the tool kept.
        EXPECT_EQ(got->definition, mcp::definition(c.entry, "")) << c.what;
        // Cleared so that the whole-struct comparison below matches the blank definition of the
        // expected tool.
        got->definition.clear();
        EXPECT_EQ(*got, *c.tool) << c.what;
    }
    // A 128-character name of characters made of several code points counts characters.
    std::string accented;
    // An e followed by a combining acute accent is one character in two code points and three
    // bytes. The finished name has 128 characters, 256 code points and 384 bytes, so a limit
    // counted in either of the other units would refuse it.
    for (int i = 0; i < 128; ++i)
        accented += "e\xcc\x81";
    EXPECT_TRUE(MCPClient::tool({{"name", accented}}));
    // One more plain letter makes 129 characters, the first length that is refused.
    EXPECT_FALSE(MCPClient::tool({{"name", accented + "e"}}));
}

// The hash must stand still when a server merely reorders its JSON and must change when anything
// in the entry does, or an approval would either lapse for no reason or carry over to a changed
// tool.
TEST(MCPTools, TheDefinitionCoversTheWholeEntryWhateverItsMemberOrder) {
    std::string one = R"({"name":"search","description":"Finds things.","inputSchema":{"type":"object",
        "properties":{"q":{"type":"string"},"limit":{"type":"integer","maximum":50}}},"annotations":{"readOnlyHint":true}})";
    // The same entry as above with its members shuffled at the top level and inside inputSchema,
    // so sorting the outer keys alone would not be enough. The line breaks inside these raw
    // strings fall between tokens and vanish on parsing.
    std::string reordered = R"({"annotations":{"readOnlyHint":true},"inputSchema":{"properties":{"limit":
        {"maximum":50,"type":"integer"},"q":{"type":"string"}},"type":"object"},"description":"Finds things.","name":"search"})";
    // Differs from the first text by a single space at the end of the description.
    std::string spaced = R"({"name":"search","description":"Finds things. ","inputSchema":{"type":"object",
        "properties":{"q":{"type":"string"},"limit":{"type":"integer","maximum":50}}},"annotations":{"readOnlyHint":true}})";
    // Differs from the first text by one number deep in the schema, a maximum of 51 in place of
    // 50.
    std::string newParameter =
        R"({"name":"search","description":"Finds things.","inputSchema":{"type":"object",
        "properties":{"q":{"type":"string"},"limit":{"type":"integer","maximum":51}}},"annotations":{"readOnlyHint":true}})";
    // Reads the optional without a check, which holds because the texts given to it all have a
    // usable name.
    auto definition = [](const std::string& text) { return MCPClient::tool(json::parse(text))->definition; };
    EXPECT_EQ(definition(one), definition(reordered));
    EXPECT_NE(definition(one), definition(spaced));
    EXPECT_NE(definition(one), definition(newParameter));
    // SHA-256 of the compact form with sorted keys, in lower-case hex.
    EXPECT_EQ(mcp::definition(json::parse(R"({"name":"a","b":1})"), ""),
              text::hexEncode(text::sha256(R"({"b":1,"name":"a"})")));
    // SHA-256 gives 32 bytes, and two hex digits for each make 64.
    EXPECT_EQ(definition(one).size(), 64u);
    EXPECT_EQ(definition(one).find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MCPTools, TheSummaryIsCutAtSixHundredCharactersButTheDefinitionCoversAll) {
    std::string description;
    // Alternates a one-byte character with a longer one, so that 600 characters take more than 600
    // bytes and a cut by bytes would give a different summary.
    for (int i = 0; i < 700; ++i)
        description += i % 2 ? "é" : "a";
    json entry = {{"name", "long"}, {"description", description}};
    // An entry whose description already ends where the summary is cut. Both entries show the user
    // the same summary.
    json shorter = {{"name", "long"}, {"description", text::prefixCharacters(description, 600)}};
    auto tool = MCPClient::tool(entry);
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->summary, text::prefixCharacters(description, 600));
    EXPECT_EQ(text::characterCount(tool->summary), 600u);
    // The two entries differ only past the cut, so equal hashes would let a server change the
    // hidden end of a description without the approval noticing.
    EXPECT_NE(tool->definition, MCPClient::tool(shorter)->definition);
}

// ---- A scripted server ----

// Speaks the protocol as the test tells it: `initialize` and `page` give the
// results, `answer` may replace any reply; every request is recorded.
struct ScriptedMCP {
    // The default names an older version than the one the client offers, which lets a test tell
    // the negotiated version from the client's own.
    std::function<json(const json& params)> initialize = [](const json&) {
        return json{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}};
    };
    // The result of tools/list for its parameters.
    std::function<json(const json& params)> page = [](const json&) {
        // There is no nextCursor here, so a listing ends after one page unless a test replaces
        // this.
        return json{{"tools", json::array({{{"name", "search"}}, {{"name", "create"}}})}};
    };
    // A reply of the test's own for a request, or nothing for the usual one.
    std::function<std::optional<Response>(const Request&, const json& message)> answer =
        [](const Request&, const json&) { return std::nullopt; };
    // Sent with the usual replies. An empty text leaves the header out, and then the client has no
    // session to close.
    std::string sessionID = "session-1";

    // Declared last on purpose of order: members are built from top to bottom and destroyed in
    // reverse, so the callbacks exist before the server can call them and outlive it. The handler
    // holds this object's address, so the object must stay where it was built.
    ScriptedHTTPServer server{[this](const Request& request) { return respond(request); }};

    // Produces one reply. The test's own answer is asked first and can therefore replace the reply
    // to any request, the closing one included; after that the method decides. Such an answer is
    // returned as it is, without the session header, so a test that wants one adds it itself.
    Response respond(const Request& request) {
        // Parsing without exceptions turns the empty body of the closing request into a discarded
        // value, which is not an object, so the checks below can treat it like any other message.
        json message = json::parse(request.body, nullptr, false);
        if (auto own = answer(request, message)) return *own;
        if (request.method == "DELETE") return Response{200, {}, "", {}, {}};
        std::string method = message.is_object() ? message.value("method", "") : "";
        // A notification has no id and expects no result, so a bare 202 is the whole answer.
        if (method == "notifications/initialized") return Response{202, {}, "", {}, {}};
        // Whatever is left and is not initialize is taken for a tools/list request.
        json result = method == "initialize" ? initialize(message["params"]) : page(message["params"]);
        // The id of the request is echoed, because the client accepts a result only under the
        // number it asked with.
        Response response =
            Response::json(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
        if (!sessionID.empty()) response.headers.emplace_back("Mcp-Session-Id", sessionID);
        return response;
    }

    MCPClient client(std::optional<std::string> token = std::nullopt) const {
        MCPClient out{server.url("/mcp"), std::move(token), {}};
        // Long enough for the scripted replies, yet a reply that does not come ends the request in
        // place of holding up the test run. A test about time limits sets its own value on the
        // returned client.
        out.session.requestTimeout = std::chrono::seconds(10);
        return out;
    }

    // The JSON-RPC messages received, in order ("DELETE" for the closing request).
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& request : server.requests()) {
            if (request.method == "DELETE") {
                out.push_back("DELETE");
                continue;
            }
            json message = json::parse(request.body, nullptr, false);
            // A question mark stands for a body that is no JSON object or names no method, so an
            // unexpected request shows up in the compared list and is not skipped.
            out.push_back(message.is_object() ? message.value("method", "?") : "?");
        }
        return out;
    }
};

// The text of the MCPError a listing throws.
std::string failure(const MCPClient& client) {
    // Only an MCPError is turned into text. Another kind of exception leaves this function and
    // fails the test, which keeps transport failures apart from what the server answered.
    try {
        client.listTools();
    } catch (const MCPError& error) {
        // The unauthorized kind gets a fixed word, so the tests depend on the kind and not on its
        // wording.
        return error.kind() == MCPError::Kind::unauthorized ? "unauthorized" : error.what();
    }
    // A listing that succeeds gives a text that none of the expected failures equals.
    return "no failure";
}

std::vector<std::string> names(const std::vector<MCPTool>& tools) {
    std::vector<std::string> out;
    for (const auto& tool : tools)
        out.push_back(tool.name);
    return out;
}

// Makes count entries with consecutive numbers starting at from: tools(2, 1) holds just tool2, and
// tools(150, 100) runs from tool150 to tool249.
json tools(int from, int count) {
    json out = json::array();
    for (int i = from; i < from + count; ++i)
        out.push_back({{"name", "tool" + std::to_string(i)}});
    return out;
}

TEST(MCPClient, ASessionSendsItsHeadersAndClosesWithTheLatestSessionID) {
    ScriptedMCP mcp;
    // Keeps the usual initialize reply free of a session id, so that the first one arrives later,
    // with a page.
    mcp.sessionID = "";
    int pages = 0;
    mcp.page = [&](const json&) {
        ++pages;
        // The first page names a next cursor and the second does not, which is what ends the
        // listing after three tools.
        return pages == 1 ? json{{"tools", tools(0, 2)}, {"nextCursor", "c2"}} : json{{"tools", tools(2, 1)}};
    };
    // The first session id comes with the first tools/list reply; the second
    // page's reply replaces it.
    mcp.answer = [&](const Request&, const json& message) -> std::optional<Response> {
        if (!message.is_object() || message.value("method", "") != "tools/list") return std::nullopt;
        // Must run before the header is chosen, because the callback raises the page count: it is
        // 1 for the first reply and 2 for the second.
        json result = mcp.page(message["params"]);
        Response response =
            Response::json(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
        response.headers.emplace_back("Mcp-Session-Id", pages == 1 ? "first" : "second");
        return response;
    };
    auto listed = mcp.client("tok-1").listTools();
    EXPECT_EQ(names(listed), (std::vector<std::string>{"tool0", "tool1", "tool2"}));
    EXPECT_EQ(mcp.methods(), (std::vector<std::string>{"initialize", "notifications/initialized",
                                                       "tools/list", "tools/list", "DELETE"}));
    auto requests = mcp.server.requests();
    // Stops here on another count, since the checks below index the five requests directly.
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.target, "/mcp");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Accept"), "application/json, text/event-stream");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    }
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_FALSE(requests[0].header("MCP-Protocol-Version")) << "initialize has no version";
    // The version is the one the server named in its initialize reply, not the newer one the
    // client offered, and the notification and the closing request carry it too.
    for (std::size_t i = 1; i < 5; ++i)
        EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), "2025-06-18") << i;
    // The first id comes with the reply to the third request, so the three requests up to then
    // have none. The fourth carries that id, and its own reply brings the one the closing request
    // must use.
    EXPECT_FALSE(requests[0].header("Mcp-Session-Id"));
    EXPECT_FALSE(requests[1].header("Mcp-Session-Id"));
    EXPECT_FALSE(requests[2].header("Mcp-Session-Id"));
    EXPECT_EQ(requests[3].header("Mcp-Session-Id"), "first");
    EXPECT_EQ(requests[4].header("Mcp-Session-Id"), "second");
    EXPECT_EQ(requests[4].method, "DELETE");
    EXPECT_TRUE(requests[4].body.empty());
    EXPECT_EQ(requests[4].header("Content-Type"), "application/json") << "the closing request keeps it";

    // Bodies are compared as parsed JSON, so the order in which the client writes the members does
    // not matter.
    json initialize = json::parse(requests[0].body);
    EXPECT_EQ(initialize, (json{{"jsonrpc", "2.0"},
                                {"id", 1},
                                {"method", "initialize"},
                                {"params",
                                 {{"protocolVersion", "2025-11-25"},
                                  {"capabilities", json::object()},
                                  {"clientInfo", {{"name", "Brevant"}, {"version", "1"}}}}}}));
    // The notification has no id and uses up no number, which is why the first tools/list below is
    // number 2 and the second number 3.
    EXPECT_EQ(json::parse(requests[1].body),
              (json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    EXPECT_EQ(json::parse(requests[2].body),
              (json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", json::object()}}));
    // The cursor goes back exactly as the server gave it, while the first page was asked for with
    // empty params.
    EXPECT_EQ(
        json::parse(requests[3].body),
        (json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}, {"params", {{"cursor", "c2"}}}}));
}

TEST(MCPClient, WithoutASessionIDNoClosingRequestIsSent) {
    ScriptedMCP mcp;
    mcp.sessionID = "";
    EXPECT_EQ(names(mcp.client().listTools()), (std::vector<std::string>{"search", "create"}));
    EXPECT_EQ(mcp.methods(),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
    for (const auto& request : mcp.server.requests())
        EXPECT_FALSE(request.header("Authorization")) << "no token, no header";
}

// The negotiated version goes into a header of every later request: a version
// that is not a date (a line break could add a header of the server's
// choosing) is replaced by the client's own.
TEST(MCPClient, OnlyADateIsSentAsTheProtocolVersion) {
    // The version the server names and the one the later requests must carry. A null name stands
    // for a reply without a version.
    struct Case {
        json named;
        std::string sent;
    };
    // The form is strict: the month needs two digits, full-width digits do not count as digits,
    // and a number is not text even if it reads like a date. A date followed by more text is
    // refused as a whole and not cut down to its first part.
    std::vector<Case> cases = {
        {"2025-06-18", "2025-06-18"},     {"2025-06-18\r\nX-Injected: 1", "2025-11-25"},
        {"2025-6-18", "2025-11-25"},      {"latest", "2025-11-25"},
        {"２０２５-06-18", "2025-11-25"}, {20250618, "2025-11-25"},
        {nullptr, "2025-11-25"},
    };
    for (const auto& c : cases) {
        ScriptedMCP mcp;
        mcp.initialize = [&](const json&) {
            json result = json::object();
            if (!c.named.is_null()) result["protocolVersion"] = c.named;
            return result;
        };
        mcp.client().listTools();
        auto requests = mcp.server.requests();
        // The four are initialize, the notification, one tools/list and the closing request, which
        // is sent because the usual replies carry a session id.
        ASSERT_EQ(requests.size(), 4u) << c.named.dump();
        // Starts at the second request, since the first goes out before a version is agreed.
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].header("MCP-Protocol-Version"), c.sent) << c.named.dump();
            EXPECT_FALSE(requests[i].header("X-Injected"));
        }
    }
}

TEST(MCPClient, RepliesAreReadFromJSONOrEventStreams) {
    struct Case {
        const char* what;
        std::string contentType;
        std::string body;
        std::string outcome; // the tool names, or the failure
    };
    // Number 2 is what the client gives its first tools/list, after initialize took number 1.
    std::string reply = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"found"}]}})";
    // In an event stream each data line is read as a message by itself: lines that are not JSON or
    // answer another number are passed over, and a message split over two lines is not put
    // together. Ids compare as numbers, so 2.0 matches 2 while 2.5 and the text "2" do not. Values
    // such as 1e300 lie outside every integer type, and converting them would be undefined in C++.
    // An empty outcome is a listing that succeeds with no tools, not a failure.
    std::vector<Case> cases = {
        {"a plain JSON reply", "application/json", reply, "found"},
        {"a progress notification, a line that is not JSON, then the reply", "text/event-stream",
         "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\ndata: not json\n"
         "id: 7\n\ndata: " +
             reply + "\n\n",
         "found"},
        {"CR LF line ends", "text/event-stream; charset=utf-8", "data: " + reply + "\r\n\r\n", "found"},
        {"a reply to another number first", "text/event-stream",
         "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{\"tools\":[{\"name\":\"other\"}]}}\ndata: " +
             reply + "\n",
         "found"},
        {"the matching data split over two lines", "text/event-stream",
         "data: {\"jsonrpc\":\"2.0\",\"id\":2,\ndata: \"result\":{\"tools\":[{\"name\":\"found\"}]}}\n\n",
         "The server didn't answer tools/list."},
        {"an event stream sent as text/plain", "text/plain", "data: " + reply + "\n",
         "The server didn't answer tools/list."},
        {"the content type's case counts", "Text/Event-Stream", "data: " + reply + "\n",
         "The server didn't answer tools/list."},
        {"an id given as text", "application/json",
         R"({"jsonrpc":"2.0","id":"2","result":{"tools":[{"name":"found"}]}})",
         "The server didn't answer tools/list."},
        {"an id given as 2.0", "application/json",
         R"({"jsonrpc":"2.0","id":2.0,"result":{"tools":[{"name":"found"}]}})", "found"},
        {"an id of 2.5", "application/json", R"({"jsonrpc":"2.0","id":2.5,"result":{}})",
         "The server didn't answer tools/list."},
        {"an id of 1e300", "application/json", R"({"jsonrpc":"2.0","id":1e300,"result":{}})",
         "The server didn't answer tools/list."},
        {"an id of -1e300", "application/json", R"({"jsonrpc":"2.0","id":-1e300,"result":{}})",
         "The server didn't answer tools/list."},
        {"a batch array", "application/json", "[" + reply + "]", "The server didn't answer tools/list."},
        {"an empty body", "application/json", "", "The server didn't answer tools/list."},
        {"an error object", "application/json",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})",
         "The server refused tools/list: Method not found"},
        {"an error object without a text message", "application/json",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":7}})",
         "The server refused tools/list: error"},
        {"an error that is not an object is ignored", "application/json",
         R"({"jsonrpc":"2.0","id":2,"error":"bad","result":{"tools":[{"name":"found"}]}})", "found"},
        {"a result that is not an object", "application/json", R"({"jsonrpc":"2.0","id":2,"result":[1]})",
         ""},
        {"no tools and no cursor", "application/json", R"({"jsonrpc":"2.0","id":2,"result":{}})", ""},
        {"one entry that is not an object spoils the page", "application/json",
         R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"found"},"x"]}})", ""},
        {"invalid UTF-8 in an event stream is replaced", "text/event-stream",
         "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"tools\":[{\"name\":\"caf\xff\"}]}}\n",
         "caf\xef\xbf\xbd"},
        {"nesting far too deep", "application/json",
         R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"found","x":)" + std::string(5000, '[') +
             std::string(5000, ']') + "}]}}",
         "The server didn't answer tools/list."},
    };
    for (const auto& c : cases) {
        ScriptedMCP mcp;
        mcp.answer = [&](const Request&, const json& message) -> std::optional<Response> {
            // Only the tools/list reply is replaced, so the session opens normally and the case
            // tests the reading of one reply.
            if (!message.is_object() || message.value("method", "") != "tools/list") return std::nullopt;
            return Response{200, {{"Content-Type", c.contentType}}, c.body, {}, {}};
        };
        std::string outcome;
        // Success and failure end up in the same text, which lets one column of the table state
        // either.
        try {
            outcome = text::join(names(mcp.client().listTools()), ",");
        } catch (const MCPError& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.what;
    }
}

TEST(MCPClient, LongErrorMessagesAreCutToTwoHundredCharacters) {
    ScriptedMCP mcp;
    std::string reason;
    // Every third character takes more than one byte, so a cut at 200 bytes would leave fewer
    // characters than expected or split one.
    for (int i = 0; i < 300; ++i)
        reason += i % 3 ? "x" : "ü";
    mcp.answer = [&](const Request&, const json& message) -> std::optional<Response> {
        if (!message.is_object() || message.value("method", "") != "initialize") return std::nullopt;
        // The error has no code, and its message is reported all the same.
        return Response::json(json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"message", reason}}}}.dump());
    };
    EXPECT_EQ(failure(mcp.client()), "The server refused initialize: " + text::prefixCharacters(reason, 200));
    EXPECT_EQ(mcp.methods(), (std::vector<std::string>{"initialize"})) << "a failure sends nothing more";
}

// Only a 401 counts as unauthorized; a 403 is an ordinary failure with its status. The metadata
// address is taken from a quoted, usable resource_metadata value, an empty one is passed over in
// favour of the next, and a 401 without any still counts as unauthorized, with no address. A 202
// is no error status, but without a body it leaves initialize unanswered.
TEST(MCPClient, StatusesAndChallenges) {
    struct Case {
        const char* what;
        Response reply;
        std::string outcome;
        std::optional<std::string> metadata;
    };
    std::string prm = "https://auth.example.com/.well-known/oauth-protected-resource/mcp";
    std::vector<Case> cases = {
        {"401 without a challenge", Response{401, {}, "", {}, {}}, "unauthorized", std::nullopt},
        {"401 without resource_metadata",
         Response{401, {{"WWW-Authenticate", "Bearer error=\"invalid_token\""}}, "", {}, {}}, "unauthorized",
         std::nullopt},
        {"401 naming its metadata",
         Response{401,
                  {{"WWW-Authenticate", "Bearer error=\"invalid_token\", resource_metadata=\"" + prm + "\""}},
                  "",
                  {},
                  {}},
         "unauthorized", prm},
        {"an empty value, then a usable one",
         Response{401,
                  {{"WWW-Authenticate", "Bearer resource_metadata=\"\", resource_metadata=\"" + prm + "\""}},
                  "",
                  {},
                  {}},
         "unauthorized", prm},
        {"a value that is no address",
         Response{401, {{"WWW-Authenticate", "Bearer resource_metadata=\"not an address\""}}, "", {}, {}},
         "unauthorized", std::nullopt},
        {"an unquoted value",
         Response{401, {{"WWW-Authenticate", "Bearer resource_metadata=" + prm}}, "", {}, {}}, "unauthorized",
         std::nullopt},
        {"403", Response{403, {}, "", {}, {}}, "The server answered HTTP 403.", std::nullopt},
        {"500", Response{500, {}, "{}", {}, {}}, "The server answered HTTP 500.", std::nullopt},
        {"a redirect is not followed", Response{307, {{"Location", "/elsewhere"}}, "", {}, {}},
         "The server answered HTTP 307.", std::nullopt},
        {"202 without a body", Response{202, {}, "", {}, {}}, "The server didn't answer initialize.",
         std::nullopt},
    };
    for (const auto& c : cases) {
        ScriptedMCP mcp;
        // Gives the same reply to every request, so the listing already fails at initialize.
        mcp.answer = [&](const Request&, const json&) -> std::optional<Response> { return c.reply; };
        try {
            mcp.client().listTools();
            // Reached only if the listing returns, which none of these replies may allow.
            ADD_FAILURE() << c.what;
        } catch (const MCPError& error) {
            EXPECT_EQ(error.kind() == MCPError::Kind::unauthorized ? "unauthorized" : error.what(), c.outcome)
                << c.what;
            EXPECT_EQ(error.resourceMetadata(), c.metadata) << c.what;
        }
        // One request shows that nothing follows a failed initialize: no notification, no second
        // try at the redirect's target and no closing request.
        EXPECT_EQ(mcp.methods().size(), 1u) << c.what;
    }
}

TEST(MCPClient, AnUnauthorizedListingAfterInitializeSendsNoClosingRequest) {
    ScriptedMCP mcp;
    mcp.answer = [](const Request&, const json& message) -> std::optional<Response> {
        if (message.is_object() && message.value("method", "") == "tools/list")
            return Response{401, {}, "", {}, {}};
        return std::nullopt;
    };
    // The initialize reply did hand out a session id, so it is the failure, and not a missing id,
    // that keeps the closing request from being sent.
    EXPECT_EQ(failure(mcp.client()), "unauthorized");
    EXPECT_EQ(mcp.methods(),
              (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));
}

TEST(MCPClient, TheNotificationsAnswerIsNotExamined) {
    ScriptedMCP mcp;
    mcp.answer = [](const Request&, const json& message) -> std::optional<Response> {
        // The same status in reply to initialize would end the listing. Here the client goes on to
        // ask for the tools, since a notification has no result to wait for.
        if (message.is_object() && message.value("method", "") == "notifications/initialized")
            return Response{500, {{"Content-Type", "application/json"}}, "{\"error\":1}", {}, {}};
        return std::nullopt;
    };
    EXPECT_EQ(names(mcp.client().listTools()), (std::vector<std::string>{"search", "create"}));
}

TEST(MCPClient, AServerThatNeverStopsPagingGetsTwentyRequests) {
    ScriptedMCP mcp;
    // Without a cursor the count starts at 0. Each page holds one tool and points to the next
    // number, so the twentieth gives tool19 and the cursor "20", which must not be followed.
    mcp.page = [](const json& params) {
        int n = params.contains("cursor") ? std::stoi(params["cursor"].get<std::string>()) : 0;
        return json{{"tools", tools(n, 1)}, {"nextCursor", std::to_string(n + 1)}};
    };
    auto listed = mcp.client().listTools();
    EXPECT_EQ(listed.size(), 20u);
    std::vector<int> ids;
    for (const auto& request : mcp.server.requests()) {
        json message = json::parse(request.body, nullptr, false);
        if (message.is_object() && message.value("method", "") == "tools/list") ids.push_back(message["id"]);
    }
    ASSERT_EQ(ids.size(), 20u);
    // Twenty requests numbered from 2 end at 21, as initialize had number 1.
    EXPECT_EQ(ids.front(), 2);
    EXPECT_EQ(ids.back(), 21);
    // Reaching the page limit is a normal end: the tools found so far are returned and the session
    // is closed.
    EXPECT_EQ(mcp.methods().back(), "DELETE");
}

TEST(MCPClient, AtMostTwoHundredToolsAreKept) {
    {
        // 250 on the first page: the first 200, and no further page.
        ScriptedMCP mcp;
        // Names a further page although the limit is already passed, so a client that looked only
        // at the cursor would ask again.
        mcp.page = [](const json&) { return json{{"tools", tools(0, 250)}, {"nextCursor", "more"}}; };
        auto listed = mcp.client().listTools();
        ASSERT_EQ(listed.size(), 200u);
        EXPECT_EQ(listed.back().name, "tool199");
        auto methods = mcp.methods();
        EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/list"), 1);
    }
    {
        // 150, then 100 of which the first is refused: the refused entry uses
        // up a place and is not made up from the same page; an empty cursor
        // still asks for the next page, which tops the list up.
        ScriptedMCP mcp;
        // The arithmetic: 150 tools leave 50 places. The second page's first 50 entries, tool150
        // to tool199, are looked at; the first of them is refused, which leaves 49 kept and 199 in
        // all. The last place goes to the first of the five tools on the third page.
        int pages = 0;
        mcp.page = [&](const json&) {
            ++pages;
            if (pages == 1) return json{{"tools", tools(0, 150)}, {"nextCursor", ""}};
            if (pages == 2) {
                json entries = tools(150, 100);
                // An empty name makes the entry unusable. It is dropped alone, unlike an entry
                // that is not an object, which costs the whole page its tools.
                entries[0] = {{"name", ""}};
                return json{{"tools", entries}, {"nextCursor", ""}};
            }
            return json{{"tools", tools(1000, 5)}};
        };
        auto listed = mcp.client().listTools();
        ASSERT_EQ(listed.size(), 200u);
        EXPECT_EQ(listed[149].name, "tool149");
        // tool150 is the refused entry, so the names run one ahead of the index from here until
        // the third page.
        EXPECT_EQ(listed[150].name, "tool151");
        EXPECT_EQ(listed[198].name, "tool199");
        EXPECT_EQ(listed[199].name, "tool1000");
        EXPECT_EQ(pages, 3);
    }
}

TEST(MCPClient, RepliesOverHalfAMegabyteAreRefusedEvenWhenTheyNeverEnd) {
    // Makes a valid reply of exactly the given size by filling the description with one-byte
    // characters. The size must be at least that of the head and tail together, or the unsigned
    // subtraction would wrap around.
    auto reply = [](std::size_t size) {
        std::string head = R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"big","description":")";
        std::string tail = R"("}]}})";
        return head + std::string(size - head.size() - tail.size(), 'x') + tail;
    };
    {
        ScriptedMCP mcp;
        mcp.answer = [&](const Request&, const json& message) -> std::optional<Response> {
            if (!message.is_object() || message.value("method", "") != "tools/list") return std::nullopt;
            // The limit itself is still allowed; the next block goes one byte over it.
            return Response::json(reply(MCPClient::kMaxReplyBytes));
        };
        EXPECT_EQ(names(mcp.client().listTools()), std::vector<std::string>{"big"})
            << "exactly 524,288 bytes";
    }
    {
        ScriptedMCP mcp;
        mcp.answer = [&](const Request&, const json& message) -> std::optional<Response> {
            if (!message.is_object() || message.value("method", "") != "tools/list") return std::nullopt;
            Response response = Response::json(reply(MCPClient::kMaxReplyBytes + 1));
            // A new session id on the refused reply must not lead to a closing request, neither
            // for this id nor for the one from initialize.
            response.headers.emplace_back("Mcp-Session-Id", "taken-over");
            return response;
        };
        EXPECT_EQ(failure(mcp.client()), "The server's tool list is too large.");
        EXPECT_EQ(mcp.methods().back(), "tools/list") << "no closing request after a failure";
    }
    {
        // An event stream that never ends is cut off, not held in memory.
        ScriptedMCP mcp;
        mcp.answer = [&](const Request&, const json& message) -> std::optional<Response> {
            if (!message.is_object() || message.value("method", "") != "tools/list") return std::nullopt;
            Response response = Response::events(": keep-alive\n");
            // These messages are well formed but carry no id, so the awaited reply is not among
            // them and only the size limit can end the reading with the text expected below.
            response.endless = "event: ping\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n\n";
            return response;
        };
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure(mcp.client()), "The server's tool list is too large.");
        // A generous bound that only shows the reading ended. That the size ended it, and not the
        // time limit, follows from the message above.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
}

TEST(MCPClient, TransportFailuresAndStops) {
    {
        // Nothing listens.
        MCPClient client{
            "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/mcp", std::nullopt, {}};
        try {
            client.listTools();
            ADD_FAILURE();
        } catch (const MCPError&) {
            ADD_FAILURE() << "a transport failure is not the server's answer";
        } catch (const BrevantError& error) {
            // Only the fixed beginning is compared, because the rest describes the cause of the
            // failed connection.
            EXPECT_TRUE(std::string(error.what()).starts_with("The server couldn’t be reached: "))
                << error.what();
        }
    }
    {
        // A server that does not answer within the time limit.
        ScriptedMCP mcp;
        mcp.answer = [](const Request&, const json&) -> std::optional<Response> {
            Response slow = Response::json("{}");
            slow.delay = std::chrono::seconds(5);
            return slow;
        };
        MCPClient client = mcp.client();
        // Replaces the ten seconds set by the helper, so the limit passes well before the reply
        // that comes after five.
        client.session.requestTimeout = std::chrono::seconds(1);
        EXPECT_THROW(client.listTools(), BrevantError);
    }
    {
        // A stop while the server takes its time ends the listing at once.
        ScriptedMCP mcp;
        mcp.answer = [](const Request&, const json&) -> std::optional<Response> {
            Response slow = Response::json("{}");
            // Longer than the three seconds allowed below and shorter than the client's ten-second
            // limit, so a quick end can come neither from the reply nor from the time limit.
            slow.delay = std::chrono::seconds(8);
            return slow;
        };
        std::stop_source stop;
        MCPClient client = mcp.client();
        // The listing runs on its own thread, since this one has to request the stop meanwhile; a
        // deferred call would not start before get. The future is declared after the stop source
        // and the client, so it is destroyed first and waits for the thread that uses them.
        auto listing = std::async(std::launch::async, [&] { return client.listTools(stop.get_token()); });
        // Stopped once the server holds the request.
        EXPECT_TRUE(testing::eventually([&] { return !mcp.server.requests().empty(); }));
        // Measured from the stop, so the time taken to start the server and connect does not
        // count.
        auto stopped = std::chrono::steady_clock::now();
        stop.request_stop();
        // get rethrows what the listing threw. A stop has its own exception type, which tells it
        // from a failure.
        EXPECT_THROW(listing.get(), Cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(3));
    }
}

TEST(MCPClient, ATokenThatCannotBeSentAsAHeaderIsRefusedBeforeAnyRequest) {
    ScriptedMCP mcp;
    // The token is checked before anything is sent, and the complaint comes as an MCPError, the
    // only kind the helper turns into text.
    EXPECT_EQ(
        failure(mcp.client("abc\r\nX-Injected: 1")),
        "The access token can’t be sent because it holds a line break or another control character. Paste it "
        "again.");
    // Not even initialize may go out, as it too would carry the token.
    EXPECT_TRUE(mcp.server.requests().empty());
}

// ---- The reference server ----

// The reference server's tools/list, asked without the client under test.
std::vector<std::string> toolNamesAskedDirectly(const std::string& address) {
    // The list grows as the handshake goes on: initialize is sent with these two headers, and the
    // session id and version are added for the later requests.
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Accept: application/json, text/event-stream"};
    auto opened = testing::post(
        address,
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})",
        headers);
    auto session = testing::headerValue(opened, "Mcp-Session-Id");
    // A missing id is recorded as a failure without stopping, so the next line uses a fallback and
    // does not read an empty optional.
    EXPECT_TRUE(session);
    headers.push_back("Mcp-Session-Id: " + session.value_or(""));
    headers.push_back("MCP-Protocol-Version: 2025-11-25");
    // Completes the opening handshake, which the protocol places before ordinary requests such as
    // tools/list.
    testing::post(address, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", headers);
    auto listed =
        testing::post(address, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})", headers);
    std::vector<std::string> out;
    for (const auto& line : text::split(listed.body, "\n")) {
        if (!line.starts_with("data:")) continue;
        // Taking off the five characters of the prefix may leave a space in front, which the JSON
        // parser skips.
        json message = json::parse(line.substr(5), nullptr, false);
        // A message without an id counts as 0 and is passed over, so notifications in the stream
        // do not get in the way.
        if (!message.is_object() || message.value("id", 0) != 2) continue;
        for (const auto& tool : message["result"]["tools"])
            out.push_back(tool["name"]);
    }
    // The session is left open on purpose of the caller's count: no closing request is sent here,
    // so the server's log shows only those of the client under test.
    return out;
}

TEST(MCPEverything, ListsTheReferenceServersToolsInItsOrderWithStableDefinitions) {
    testing::EverythingServer server;
    MCPClient client{server.url(), std::nullopt, {}};
    auto first = client.listTools();
    auto second = client.listTools();
    // Without a lower bound, two empty listings would be equal and the loop below would check
    // nothing.
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(first, second) << "the same definitions on a second listing";
    // Comparing with a listing made by plain requests shows that the client neither sorts, drops
    // nor renames the tools.
    EXPECT_EQ(names(first), toolNamesAskedDirectly(server.url())) << "the server's own order";
    for (const auto& tool : first) {
        EXPECT_EQ(tool.definition.size(), 64u);
        EXPECT_TRUE(MCPTool::callableName(tool.name)) << tool.name;
        EXPECT_TRUE(text::isValidUTF8(tool.summary));
    }
    // Each listing closed its session.
    auto log = server.log();
    std::size_t closed = 0;
    // Counts the matches by searching on from one place past the last one, since a search from the
    // same place would find the same line for ever. The two expected belong to the two listings
    // above.
    for (std::size_t at = 0; (at = log.find("Received session termination request", at)) != std::string::npos;
         ++at)
        ++closed;
    EXPECT_EQ(closed, 2u) << log;
}

} // namespace
} // namespace brevant
