/*
 * Feeds canned exit codes, process output and answer files to AIClient::read and checks what comes
 * back: the text, the cited sources, the usage, the draft and the tool calls, or the sentence of
 * the error thrown. Reading carries the shared state of one run, namely the request, the evidence
 * built from it and the usage the client reported. A test calls read() when it expects an answer
 * and failure() when it expects an error. The later tests move on to damaged bytes, deep nesting
 * and the memory a huge line may take.
 */
#include "AIClient.h"
#include "Platform/Error.h"
#include "Platform/Json.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;

namespace {

// Usage records carry a time and are compared whole, so the expected records and the client must
// see the same instant. The static keeps the returned reference valid for the whole run.
const FixedClock& fixedClock() {
    static const FixedClock fixed(Date(800000000));
    return fixed;
}

// Message n sits at index n - 1 of the request, while citations count from 1: [3] means
// messages[2].
MailMessage outputMessage(int n) {
    MailMessage m;
    m.id = "msg-" + std::to_string(n);
    m.sender = "ann@example.com";
    m.senderName = "Ann";
    m.recipients = "me@example.com";
    m.subject = "Subject " + std::to_string(n);
    m.body = "Body " + std::to_string(n);
    m.date = Date(790000000);
    return m;
}

// Use a fresh one for each run: recorded only grows, and failure() expects exactly one entry in
// it.
struct Reading {
    AIRequest request;
    AIEvidence evidence;
    std::vector<AIUsage> recorded;

    explicit Reading(AIProvider provider, int messages = 5, bool allowDraft = false) {
        request.preferences.provider = provider;
        request.allowDraft = allowDraft;
        for (int i = 1; i <= messages; ++i)
            request.messages.push_back(outputMessage(i));
        // Built once, from the messages as they are here. A test may still change request before
        // calling read(), as Forwards does with attachments and ToolCalls with tools, and read()
        // passes the changed request on.
        evidence = AIClient::context(request.messages, {});
    }

    // A missing answerFile and an empty one are different inputs: nullopt lets Codex events supply
    // the answer, while "" is itself an empty answer. The callback captures this, which is fine
    // because the client dies before the Reading does.
    AIAnswer read(int status, std::string output, std::optional<std::string> answerFile = std::nullopt) {
        AIClient client;
        client.record = [this](const AIUsage& usage) { recorded.push_back(usage); };
        return client.read(request, evidence, {status, std::move(output), std::move(answerFile)},
                           fixedClock());
    }

    // The sentence of the failure, after checking that usage was recorded first.
    std::string failure(int status, std::string output,
                        std::optional<std::string> answerFile = std::nullopt) {
        try {
            read(status, std::move(output), std::move(answerFile));
        } catch (const BrevantError& error) {
            // Checked in the handler because the client must report usage before it throws; a run
            // that failed has still spent tokens.
            EXPECT_EQ(recorded.size(), 1u);
            return error.what();
        }
        // Reached only when read() returned normally. Exceptions other than BrevantError pass
        // through to the caller.
        ADD_FAILURE() << "no failure";
        return {};
    }
};

// The three counts are input, cached input and output tokens, in that order. This is the record
// expected when the output held no usage.
AIUsage zero(AIProvider provider) {
    return AIUsage(provider, "", false, 0, 0, 0, fixedClock().now());
}

// A bare member without braces, so that it can be spliced in just before the closing brace of a
// result object.
const std::string kUsage = R"("usage":{"input_tokens":10,"cache_read_input_tokens":100,"output_tokens":7})";

// Keeps the order of the sources, so the comparisons below check order as well as membership.
std::vector<std::int64_t> numbers(const std::vector<Source>& sources) {
    std::vector<std::int64_t> out;
    for (const auto& s : sources)
        out.push_back(s.number);
    return out;
}

} // namespace

TEST(AIOutput, ClaudeAnswer) {
    Reading run(AIProvider::claude);
    auto answer =
        run.read(0, R"({"type":"result","result":"  Due Friday [2].\n","is_error":false,)" + kUsage + "}");
    EXPECT_EQ(answer.text, "Due Friday [2].");
    EXPECT_EQ(numbers(answer.sources), (std::vector<std::int64_t>{2}));
    // Citation [2] selects the second source, so numbers start at 1 and indexes at 0.
    EXPECT_EQ(answer.sources[0], run.evidence.sources[1]);
    ASSERT_TRUE(answer.usage);
    // Claude reports cache reads apart from fresh input, so the total is 10 + 100 = 110, of which
    // 100 are cached.
    EXPECT_EQ(*answer.usage, AIUsage(AIProvider::claude, "", false, 110, 100, 7, fixedClock().now()));
    EXPECT_EQ(run.recorded, std::vector<AIUsage>({*answer.usage}));
    EXPECT_FALSE(answer.draft);
    EXPECT_TRUE(answer.toolCalls.empty());
}

// The result is found although a blank line and other events precede it and a line that is not
// JSON follows. An is_error that is the string "yes" rather than the boolean true does not make
// the run a failure. Of the citations, [3, 4] yields two sources, and [9] yields none because only
// five messages exist, yet it stays in the text.
TEST(AIOutput, ClaudeStreamTakesTheLastResult) {
    Reading run(AIProvider::claude);
    std::string output = R"({"type":"system","subtype":"init"})"
                         "\n\n"
                         R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]}})"
                         "\n"
                         R"({"type":"result","result":"See [1] and [3, 4] and [9].","is_error":"yes"})"
                         "\nnot json\n";
    auto answer = run.read(0, output);
    EXPECT_EQ(answer.text, "See [1] and [3, 4] and [9].");
    EXPECT_EQ(numbers(answer.sources), (std::vector<std::int64_t>{1, 3, 4}));
    // No usage in the result: absent on the answer, a zero record for the meter.
    EXPECT_FALSE(answer.usage);
    EXPECT_EQ(run.recorded, std::vector<AIUsage>({zero(AIProvider::claude)}));
}

TEST(AIOutput, Failures) {
    {
        Reading run(AIProvider::claude);
        EXPECT_EQ(
            run.failure(0, R"({"type":"result","result":"Limit reached","is_error":true,)" + kUsage + "}"),
            "Claude returned an error. Check your sign-in and plan limits.");
        // The usage of a result flagged as an error still counts: 10 + 100.
        EXPECT_EQ(run.recorded[0].inputTokens, 110);
    }
    {
        Reading run(AIProvider::claude);
        // The exit code is looked at before is_error: both signal failure here, and the sentence
        // with the exit code wins.
        EXPECT_EQ(run.failure(1, R"({"type":"result","result":"ok","is_error":true})"),
                  "Claude could not finish this request (exit 1). Check CLI sign-in, plan limits, and your "
                  "connection. Your indexed mail is unchanged.");
    }
    {
        Reading run(AIProvider::codex);
        std::string output = R"({"type":"turn.completed","usage":{"input_tokens":5,"output_tokens":2}})";
        // A nonzero exit discards the answer file even though it has text, but the usage in the
        // events is still recorded. With no cached count given, that field is 0.
        EXPECT_EQ(run.failure(2, output, "answer"),
                  "Codex could not finish this request (exit 2). Check CLI sign-in, plan limits, and your "
                  "connection. Your indexed mail is unchanged.");
        EXPECT_EQ(run.recorded[0], AIUsage(AIProvider::codex, "", false, 5, 0, 2, fixedClock().now()));
    }
    {
        Reading run(AIProvider::claude);
        // Emptiness is judged after trimming, so a result of blanks, tabs and newlines counts as
        // empty.
        EXPECT_EQ(run.failure(0, R"({"type":"result","result":" \n\t\n ","is_error":false})"),
                  "The AI returned an empty answer. Please try again.");
    }
    {
        Reading run(AIProvider::codex);
        EXPECT_EQ(run.failure(0, "", ""), "The AI returned an empty answer. Please try again.");
        EXPECT_EQ(run.recorded[0], zero(AIProvider::codex));
    }
    {
        // JSON events without a result object: the run did not finish.
        Reading run(AIProvider::claude);
        EXPECT_EQ(run.failure(0, R"({"type":"system","subtype":"init"})"
                                 "\n"
                                 R"({"type":"assistant","message":{"content":[]}})"
                                 "\n"),
                  "Claude could not finish this request (exit 0). Check CLI sign-in, plan limits, and your "
                  "connection. Your indexed mail is unchanged.");
        EXPECT_EQ(run.recorded[0], zero(AIProvider::claude));
    }
}

// With no JSON events in the output, the whole of it is taken as the answer and its trailing
// newline trimmed. Output that does hold events but no result is a failure instead, as the last
// case of Failures shows.
TEST(AIOutput, ClaudePlainTextFallback) {
    Reading run(AIProvider::claude);
    auto answer = run.read(0, "Plain answer [1]\nsecond line\n");
    EXPECT_EQ(answer.text, "Plain answer [1]\nsecond line");
    EXPECT_EQ(numbers(answer.sources), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(run.recorded, std::vector<AIUsage>({zero(AIProvider::claude)}));
}

TEST(AIOutput, CodexAnswerFileAndFallback) {
    std::string events =
        R"({"type":"item.completed","item":{"type":"agent_message","text":"First [1]"}})"
        "\n"
        R"({"type":"item.updated","item":{"type":"agent_message","text":"Later [2]"}})"
        "\n"
        R"({"type":"item.completed","item":{"type":"reasoning","text":"thinking"}})"
        "\n"
        R"({"type":"turn.completed","usage":{"input_tokens":50,"cached_input_tokens":20,"output_tokens":5,"reasoning_output_tokens":1}})"
        "\n";
    {
        Reading run(AIProvider::codex);
        auto answer = run.read(0, events, "From the file [3]\n");
        EXPECT_EQ(answer.text, "From the file [3]");
        ASSERT_TRUE(answer.usage);
        // Reasoning tokens are added to the output, 5 + 1 = 6. Unlike Claude's, Codex's input
        // count already includes the cached part, so it stays 50 and 20 is not added.
        EXPECT_EQ(*answer.usage, AIUsage(AIProvider::codex, "", false, 50, 20, 6, fixedClock().now()));
    }
    {
        Reading run(AIProvider::codex);
        auto answer = run.read(0, events, std::nullopt);
        // The latest agent message wins, even though it arrived as item.updated after a completed
        // one. The reasoning item that follows is not an answer.
        EXPECT_EQ(answer.text, "Later [2]");
        EXPECT_EQ(numbers(answer.sources), (std::vector<std::int64_t>{2}));
    }
    {
        // An empty file does not fall back to the events.
        Reading run(AIProvider::codex);
        EXPECT_EQ(run.failure(0, events, ""), "The AI returned an empty answer. Please try again.");
    }
}

TEST(AIOutput, Drafts) {
    std::string block = "Here it is [1].\n\n```brevant-draft\n"
                        R"({"to":"bo@example.com","subject":"Hello","body":"Hi Bo"})"
                        "\n```";
    {
        Reading run(AIProvider::codex, 5, false);
        auto answer = run.read(0, "", block);
        // Without allowDraft the fenced block is ordinary text and is left in the answer
        // untouched.
        EXPECT_EQ(answer.text, block);
        EXPECT_FALSE(answer.draft);
    }
    {
        Reading run(AIProvider::codex, 5, true);
        auto answer = run.read(0, "", block);
        // With allowDraft the block is cut out into the draft, and the blank line before it is
        // trimmed away.
        EXPECT_EQ(answer.text, "Here it is [1].");
        ASSERT_TRUE(answer.draft);
        EXPECT_EQ(answer.draft->to, "bo@example.com");
    }
    {
        Reading run(AIProvider::codex, 5, true);
        // A block that opens as a draft but holds broken JSON fails the run; it is not shown to
        // the user as text.
        EXPECT_EQ(run.failure(0, "", "Draft:\n```brevant-draft\n{broken\n```"),
                  "The assistant's draft could not be read. Ask it to prepare the message again.");
    }
}

// The "forward" number uses the same numbering as citations, so 3 picks messages[2].
TEST(AIOutput, Forwards) {
    std::string forward =
        "Forwarding it.\n```brevant-draft\n"
        R"({"to":"bo@example.com","subject":"x","body":"FYI","from":"me@example.com","forward":3})"
        "\n```";
    {
        Reading run(AIProvider::codex, 5, true);
        run.request.messages[2].attachments = {"a.pdf", "b.png"};
        auto answer = run.read(0, "", forward);
        ASSERT_TRUE(answer.draft);
        // The expected draft is made from the original message, the note and the recipient. The
        // subject "x" from the block is not among them, so the block cannot rename a forwarded
        // email; only its "from" is carried over.
        auto expected = MailDraft::forwarding(run.request.messages[2], "FYI", "bo@example.com");
        expected.from = "me@example.com";
        EXPECT_EQ(*answer.draft, expected);
        // The text cites nothing, so source 3 comes from the forward itself.
        EXPECT_EQ(numbers(answer.sources), (std::vector<std::int64_t>{3}));
        EXPECT_EQ(answer.text, "Forwarding it.\n\nAttachments aren't included in forwards: a.pdf, b.png.");
    }
    {
        Reading run(AIProvider::codex, 5, true);
        std::string unseen = forward;
        // The 11 replaced characters are "forward":3 with its quotes. Only five messages were
        // given, so 9 names none of them.
        unseen.replace(unseen.find("\"forward\":3"), 11, "\"forward\":9");
        EXPECT_EQ(run.failure(0, "", unseen),
                  "The assistant tried to forward an email it wasn't shown. Ask again and name the email.");
    }
}

// Both runs share one server key, and the first in the list gives the label, so every call reads
// @Notes.
TEST(AIOutput, ToolCalls) {
    std::vector<MCPRun> runs = {MCPRun{"Notes", "bv_notes_1a2b", "https://n.example.com", std::nullopt, {}, {}},
                                MCPRun{"Other", "bv_notes_1a2b", "https://o.example.com", std::nullopt, {}, {}}};
    std::string output =
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"mcp__bv_notes_1a2b__search__pages"},)"
        R"({"type":"tool_use","name":"mcp__unknown__x"},{"type":"tool_use","name":"mcp__x"},{"type":"text"},)"
        R"({"type":"tool_use","name":"mcp__bv_notes_1a2b__search__pages"},{"type":"tool_use","name":7}]}})"
        "\n"
        R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"bv_notes_1a2b"}})"
        "\n"
        R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"bv_notes_1a2b","tool":"create"}})"
        "\n"
        R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"bv_notes_1a2b","tool":"started"}})"
        "\n"
        R"({"type":"item.completed","item":{"type":"mcp_tool_call","server":"elsewhere","tool":"no"}})"
        "\nnot json\n";
    // Calls keep their order and their duplicates. Only the server part is split off, so
    // search__pages keeps its inner underscores, and a completed call without a tool name becomes
    // "tool". Unknown servers, names that are malformed or not strings, and calls merely started
    // are left out.
    EXPECT_EQ(AIClient::toolCalls(output, runs),
              (std::vector<std::string>{"@Notes: search__pages", "@Notes: search__pages", "@Notes: tool",
                                        "@Notes: create"}));
    EXPECT_TRUE(AIClient::toolCalls(output, {}).empty());

    Reading run(AIProvider::claude);
    run.request.tools = runs;
    // The output ends in a newline, so the appended result starts a line of its own.
    auto answer = run.read(0, output + R"({"type":"result","result":"Done."})");
    EXPECT_EQ(answer.toolCalls.size(), 4u);
}

// ---- Hostile and damaged output ----

namespace {

// Binary mode keeps invalid bytes and carriage returns as they are on disk. A missing file reads
// as empty and is reported by name.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/AIOutput/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_FALSE(bytes.str().empty()) << name;
    return bytes.str();
}

const std::string kNotFinished =
    "Claude could not finish this request (exit 0). Check CLI sign-in, plan limits, "
    "and your connection. Your indexed mail is unchanged.";

} // namespace

TEST(AIOutput, HostileOutputsGiveTheAnswerOrASentenceAndAlwaysTheUsageFound) {
    struct Case {
        std::string file;
        AIProvider provider;
        // The answer's text, or the failure's sentence.
        std::string text;
        bool fails;
        std::int64_t inputTokens;
    };
    const std::string u = "\uFFFD";
    std::vector<Case> cases = {
        {"claude-invalid-byte.json", AIProvider::claude, "Due Friday " + u + u + " [2].", false, 110},
        {"claude-lone-surrogate.json", AIProvider::claude, "Smile " + u + " and " + u + " [1]", false, 110},
        {"claude-invalid-escapes.json", AIProvider::claude,
         "Path C:" + u + "q" + u + "x and " + u + "12G4 [1]", false, 110},
        {"claude-raw-control-characters.json", AIProvider::claude, "Line one\x01 Line\ttwo\r [1]", false,
         110},
        {"claude-deep-nesting.jsonl", AIProvider::claude, "Read [2].", false, 110},
        {"codex-deep-nesting.jsonl", AIProvider::codex, "Answer " + u + " from events [3]", false, 50},
        // A result event that cannot be read is never shown as the answer.
        {"claude-truncated-result.jsonl", AIProvider::claude, kNotFinished, true, 0},
        {"claude-result-not-json.json", AIProvider::claude, kNotFinished, true, 0},
    };
    for (const auto& c : cases) {
        Reading run(c.provider);
        std::string output = fixture(c.file);
        if (c.fails) {
            EXPECT_EQ(run.failure(0, output), c.text) << c.file;
        } else {
            // Catching here ties an unexpected error to its fixture and lets the loop go on to the
            // next one.
            try {
                auto answer = run.read(0, output);
                EXPECT_EQ(answer.text, c.text) << c.file;
                ASSERT_TRUE(answer.usage) << c.file;
                EXPECT_EQ(answer.usage->inputTokens, c.inputTokens) << c.file;
            } catch (const std::exception& error) {
                ADD_FAILURE() << c.file << ": " << error.what();
            }
        }
        // Must be an ASSERT, since the next line indexes recorded. It covers failed runs too,
        // where the expected count is 0.
        ASSERT_EQ(run.recorded.size(), 1u) << c.file;
        EXPECT_EQ(run.recorded[0].inputTokens, c.inputTokens) << c.file;
    }
}

TEST(AIOutput, EventLinesAreReadWithReplacementAndBoundedDepth) {
    struct Case {
        std::string line;
        // The object read, compact, or "" when the line is no event.
        std::string read;
    };
    // One level too many: the object itself counts as a level, so kMaxEventDepth arrays inside it
    // exceed the limit. The brackets are balanced, which leaves depth as the only reason to reject
    // the line.
    std::string deep = "{\"a\":" + std::string(kMaxEventDepth, '[') + std::string(kMaxEventDepth, ']') + "}";
    // Object plus kMaxEventDepth - 1 arrays is exactly the limit and must still be read.
    std::string deepest =
        "{\"a\":" + std::string(kMaxEventDepth - 1, '[') + std::string(kMaxEventDepth - 1, ']') + "}";
    std::vector<Case> cases = {
        {R"({"type":"result"})", R"({"type":"result"})"},
        {"  \t{\"a\":1}  \r", R"({"a":1})"},
        {"[1,2]", ""},
        {"\"text\"", ""},
        {"plain words", ""},
        {"", ""},
        {R"({"a":"\ud83d\ude00"})", "{\"a\":\"\U0001F600\"}"},
        {R"({"a":"\ud83d"})", "{\"a\":\"\uFFFD\"}"},
        {R"({"a":"\ude00\ud83d\u0041"})", "{\"a\":\"\uFFFD\uFFFDA\"}"},
        {R"({"a":"\q\"\\\/\b\f\n\r\t"})", "{\"a\":\"\uFFFDq\\\"\\\\/\\b\\f\\n\\r\\t\"}"},
        {R"({"a":"\u00"})", "{\"a\":\"\uFFFD00\"}"},
        {"{\"a\":\"x\\", ""},
        {"{\"a\":\"\xc3\xa9\xff\xc3\"}", "{\"a\":\"\xc3\xa9\uFFFD\uFFFD\"}"},
        {"{\"a\":\"\x01\x1f\"}", R"({"a":"\u0001\u001f"})"},
        {"{\"k\xff\":1}", "{\"k\uFFFD\":1}"},
        {"{\"a\":1}\xff", ""},
        {R"({"a":1} {"b":2})", ""},
        {deepest, deepest},
        {deep, ""},
        {"{" + std::string(1'000'000, '['), ""},
    };
    for (const auto& [line, read] : cases) {
        Json value = parseEventLine(line);
        // The label is cut to 80 bytes because one of the lines is a million brackets long.
        EXPECT_EQ(value.is_discarded() ? std::string() : value.dump(), read) << line.substr(0, 80);
    }
}

// Measures the peak memory of a single read in a forked child, so that memory used by earlier
// tests does not blur the figure. The child sends the growth in bytes, a newline and the answer
// through a pipe, and the parent judges them.
TEST(AIOutput, ADeeplyNestedLineTakesNoMemoryBeyondItsOwnSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers keep freed memory for a while";
#endif
    // A run whose output is one line of ten million brackets inside an event.
    std::string output = "{\"type\":\"assistant\",\"message\":" + std::string(10'000'000, '[') + "\n" +
                         R"({"type":"result","result":"Fine [1].","is_error":false})" + "\n";
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        // Finds the line that starts with the field and turns its kB figure into bytes; stoll
        // skips the leading blanks and stops before the unit. Gives -1 when the field is absent.
        auto resident = [](const char* field) {
            std::ifstream status("/proc/self/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field))) * 1024;
            return -1LL;
        };
        long long before = resident("VmRSS:");
        // Writing 5 resets the kernel's peak figure, VmHWM, to the current resident size. It has
        // to happen before the read, or an earlier peak would be measured.
        std::ofstream("/proc/self/clear_refs") << "5";
        std::string text;
        try {
            Reading run(AIProvider::claude);
            text = run.read(0, output).text;
        } catch (const std::exception& error) {
            // An error's sentence travels in place of the answer, so the parent's comparison shows
            // what went wrong.
            text = error.what();
        }
        std::string report = std::to_string(resident("VmHWM:") - before) + "\n" + text;
        // The child leaves through _exit, so it neither returns into the test runner nor runs the
        // parent's exit handlers.
        auto written = ::write(ends[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(ends[1]);
    std::string report;
    char buffer[4096];
    // Ends at end of file, which comes only once every write end is closed; that is why the parent
    // closes its own copy first.
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    auto newline = report.find('\n');
    // Without a newline there is no number to parse, and stoll below would throw on other text.
    // The first newline is the separator, so the answer may contain more.
    ASSERT_NE(newline, std::string::npos) << report;
    EXPECT_EQ(report.substr(newline + 1), "Fine [1].");
    // The line is looked at, never built: a few times its size at most.
    EXPECT_LE(std::stoll(report.substr(0, newline)), 3LL * static_cast<long long>(output.size()));
}
