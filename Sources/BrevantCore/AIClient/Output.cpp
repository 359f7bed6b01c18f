// Reading what a finished run of the AI tool left behind: usage, errors, the
// answer text, a draft or forward, the cited sources and the tool calls.

#include "AIClient.h"

#include "DraftFormat.h"
#include "Platform/Error.h"
#include "Platform/Text.h"
#include "ProcessRunner.h"

#include <algorithm>

namespace brevant {

namespace {

// The non-empty lines of the output.
std::vector<std::string_view> outputLines(std::string_view output) {
    // The views point into the caller's buffer, so that buffer must outlive the returned list.
    // Blank lines are dropped, so "a\n\nb" gives two entries, and a last line without a newline
    // still counts.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        if (end > start) lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A line as a JSON object event, or a discarded value.
Json objectLine(std::string_view line) {
    return parseEventLine(line);
}

// True for a line that reads as the start of a JSON object: output made of
// such lines is events, never an answer in itself.
bool looksLikeEvent(std::string_view line) {
    auto first = line.find_first_not_of(" \t\r");
    return first != std::string_view::npos && line[first] == '{';
}

// The pointer leads into the given object, so it is good only while that object lives and stays
// unchanged. A missing key, or a value that is not an object, gives null.
const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool isString(const Json* value, std::string_view expected) {
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

std::string outputDisplayName(AIProvider provider) {
    return std::string(rawValue(provider));
}

} // namespace

// Works in a fixed order: find the result event, record usage, reject failed runs, pick the answer
// text, split off a draft, then work out the cited sources.
AIAnswer AIClient::read(const AIRequest& request, const AIEvidence& evidence, const RunOutput& run,
                        const Clock& clock) const {
    AIProvider provider = request.preferences.provider;
    auto lines = outputLines(run.output);

    // The last line that is a result object; output that is not JSON at all
    // has none. Output with lines that look like events is never shown as an
    // answer, even when none of them could be read.
    Json result(Json::value_t::discarded);
    bool anyJSON = false;
    // Searches from the end, so with two result events the later one wins. Stopping there is
    // enough, since a found result already sets anyJSON.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        anyJSON = anyJSON || looksLikeEvent(*line);
        Json object = objectLine(*line);
        if (object.is_discarded()) continue;
        anyJSON = true;
        if (isString(member(object, "type"), "result")) {
            result = std::move(object);
            break;
        }
    }
    if (!anyJSON)
        anyJSON = std::any_of(lines.begin(), lines.end(),
                              [](std::string_view line) { return looksLikeEvent(line); });

    // For claude the counts come from the result event alone, so a run without one has no usage;
    // for codex the whole output is read.
    std::optional<AIUsage> usage;
    if (provider == AIProvider::claude) {
        if (!result.is_discarded()) usage = AIUsage::claude(result, clock);
    } else {
        usage = AIUsage::codex(run.output, clock);
    }
    // Runs before the checks below so that a failed run is recorded too. Without usage a record
    // with zero counts stands in, while the answer itself later carries the empty optional.
    if (record) record(usage ? *usage : AIUsage(provider, "", false, 0, 0, 0, clock.now()));

    if (run.status != 0)
        throw BrevantError(
            outputDisplayName(provider) + " could not finish this request (exit " +
            std::to_string(run.status) +
            "). Check CLI sign-in, plan limits, and your connection. Your indexed mail is unchanged.");
    if (run.answerFileTooLarge) throw BrevantError(std::string(ProcessMessages::kTooMuchData));

    std::string answer;
    if (provider == AIProvider::claude) {
        const Json* text = result.is_discarded() ? nullptr : member(result, "result");
        const Json* error = result.is_discarded() ? nullptr : member(result, "is_error");
        bool isError = error && error->is_boolean() && error->get<bool>();
        if (isError) throw BrevantError("Claude returned an error. Check your sign-in and plan limits.");
        if (text && text->is_string()) {
            answer = text->get<std::string>();
        } else if (anyJSON) {
            // JSON events without a result: the run did not finish its answer.
            throw BrevantError(
                "Claude could not finish this request (exit 0). Check CLI sign-in, plan limits, and your "
                "connection. Your indexed mail is unchanged.");
        } else {
            answer = text::lossyUTF8(run.output);
        }
    } else if (run.answerFile) {
        answer = text::lossyUTF8(*run.answerFile);
    } else {
        // Without an answer file, the last agent message with string text is the answer. Items of
        // other kinds and unreadable lines are passed over; if nothing fits, answer stays empty
        // and the check after trimming throws.
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            Json object = objectLine(*line);
            if (object.is_discarded()) continue;
            const Json* item = member(object, "item");
            if (!item || !item->is_object() || !isString(member(*item, "type"), "agent_message")) continue;
            const Json* text = member(*item, "text");
            if (!text || !text->is_string()) continue;
            answer = text->get<std::string>();
            break;
        }
    }

    answer = text::trimmed(answer);
    if (answer.empty()) throw BrevantError("The AI returned an empty answer. Please try again.");

    AIAnswer out;
    std::optional<std::int64_t> forward;
    // Without allowDraft the answer is not searched for a draft at all, so out.draft stays empty
    // and a block in the text remains as written.
    if (request.allowDraft) {
        auto extracted = DraftProposal::extract(answer);
        out.text = std::move(extracted.text);
        out.draft = std::move(extracted.draft);
        forward = extracted.forward;
    } else {
        out.text = std::move(answer);
    }

    // Read before the attachment note is added, so a file name such as "[2].pdf" in that note
    // cannot count as a citation.
    auto cited = citedNumbers(out.text);
    // A forward number is ignored without a draft. It leads from the evidence source to that
    // source's id and then to the message in the request; if either step finds nothing, message
    // stays null and an error is thrown instead of forwarding a wrong email.
    if (out.draft && forward) {
        const Source* source = nullptr;
        for (const Source& candidate : evidence.sources)
            if (candidate.number == *forward) source = &candidate;
        const MailMessage* message = nullptr;
        if (source)
            for (const MailMessage& candidate : request.messages)
                if (candidate.id == source->id) {
                    message = &candidate;
                    break;
                }
        if (!message)
            throw BrevantError(
                "The assistant tried to forward an email it wasn't shown. Ask again and name the email.");
        // The forwarding draft is built from the request's own message; only the recipient and the
        // note come from the model's draft. The sender is not passed in, so it has to be copied
        // over before out.draft is replaced.
        MailDraft forwarding = MailDraft::forwarding(*message, out.draft->body, out.draft->to);
        forwarding.from = out.draft->from;
        out.draft = std::move(forwarding);
        cited.insert(*forward);
        if (!message->attachments.empty())
            out.text +=
                "\n\nAttachments aren't included in forwards: " + text::join(message->attachments, ", ") +
                ".";
    }

    // Walking the evidence, not the citations, keeps its order and drops numbers that match no
    // source: [9] with three sources adds nothing.
    for (const Source& source : evidence.sources)
        if (cited.count(source.number)) out.sources.push_back(source);
    out.usage = usage;
    out.toolCalls = toolCalls(run.output, request.tools);
    return out;
}

// Lists tool use in output order from two event shapes: tool_use blocks in a message's content,
// and completed mcp_tool_call items. Calls to servers outside runs are left out.
std::vector<std::string> AIClient::toolCalls(std::string_view output, const std::vector<MCPRun>& runs) {
    std::vector<std::string> calls;
    if (runs.empty()) return calls;
    std::map<std::string, std::string, std::less<>> names;
    for (const MCPRun& run : runs)
        names.emplace(run.key, run.name);

    for (std::string_view line : outputLines(output)) {
        Json object = objectLine(line);
        if (object.is_discarded()) continue;

        const Json* message = member(object, "message");
        const Json* content = message && message->is_object() ? member(*message, "content") : nullptr;
        if (content && content->is_array()) {
            bool allObjects = true;
            for (const Json& block : *content)
                allObjects = allObjects && block.is_object();
            if (allObjects)
                for (const Json& block : *content) {
                    if (!isString(member(block, "type"), "tool_use")) continue;
                    const Json* name = member(block, "name");
                    std::string full = name && name->is_string() ? name->get<std::string>() : std::string();
                    // With the key "mail" known as "Mail", "mcp__mail__send__now" splits into
                    // "mcp", "mail", "send" and "now" and is listed as "@Mail: send__now". Fewer
                    // than three parts cannot name both a server and a tool.
                    auto parts = text::split(full, "__");
                    if (parts.size() < 3 || parts[0] != "mcp") continue;
                    auto run = names.find(parts[1]);
                    if (run == names.end()) continue;
                    std::vector<std::string> rest(parts.begin() + 2, parts.end());
                    calls.push_back("@" + run->second + ": " + text::join(rest, "__"));
                }
        }

        if (isString(member(object, "type"), "item.completed")) {
            const Json* item = member(object, "item");
            if (item && item->is_object() && isString(member(*item, "type"), "mcp_tool_call")) {
                const Json* server = member(*item, "server");
                if (server && server->is_string()) {
                    auto run = names.find(server->get_ref<const std::string&>());
                    if (run != names.end()) {
                        // A call whose tool name is missing or not a string still shows up, as
                        // "tool".
                        const Json* tool = member(*item, "tool");
                        calls.push_back(
                            "@" + run->second + ": " +
                            (tool && tool->is_string() ? tool->get<std::string>() : std::string("tool")));
                    }
                }
            }
        }
    }
    return calls;
}

} // namespace brevant
