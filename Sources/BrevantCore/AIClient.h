#pragma once

// The AI engine's client: it runs the user's own `claude` or `codex` on one
// self-contained prompt of numbered mail evidence and reads back the answer,
// its cited sources, a proposed draft, the integration tools used and the
// token usage.

#include "MailDraft.h"
#include "Models/AIUsage.h"
#include "Models/ChatEntry.h"
#include "Models/MCPServer.h"
#include "Models/MailMessage.h"
#include "Models/MailSearchSummary.h"
#include "Models/Person.h"
#include "Models/Preferences.h"
#include "Platform/Date.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevant {

// The result of one request.
struct AIAnswer {
    // Markdown, trimmed, without a draft block.
    std::string text;
    // Only the evidence sources the answer cites, with their numbers.
    std::vector<Source> sources;
    std::optional<MailDraft> draft;
    // What the tool reported; absent when its output carried none.
    std::optional<AIUsage> usage;
    // "@" + integration + ": " + tool, one per call, in output order.
    std::vector<std::string> toolCalls;
};

// Everything one request hands the tool.
struct AIRequest {
    // The user's question or the feature's instruction.
    std::string question;
    // The evidence, most relevant first; at most the first 30 are used.
    std::vector<MailMessage> messages;
    // How many messages the local index holds.
    std::int64_t total = 0;
    Preferences preferences;
    // The conversation so far; the last 8 entries are shown.
    std::vector<ChatEntry> history;
    // Whether the answer may carry a draft (and watch and calendar blocks).
    bool allowDraft = false;
    // The user's own sending addresses.
    std::vector<std::string> sendingAddresses;
    // The user's past messages, as style examples for drafts.
    std::vector<std::string> styleSamples;
    std::optional<MailSearchSummary> searchSummary;
    // Topics already watched.
    std::vector<std::string> watchTopics;
    // Images of messages downloaded in full for this request, by message id.
    std::map<std::string, std::vector<MailImage>> images;
    // Text read from attachments, by message id.
    std::map<std::string, std::string> attachmentText;
    // The integrations tagged for this request.
    std::vector<MCPRun> tools;
};

// An image that goes to the tool, with the evidence number of its message.
struct AttachedImage {
    std::int64_t source = 0;
    MailImage image;
};

// The evidence as it goes into the prompt.
struct AIEvidence {
    std::string json;
    std::vector<Source> sources;
};

class ProcessRunner;

struct AIClient {
    // The budget gate: called after the tool was found and before anything
    // else; it throws to refuse the request.
    std::function<void()> allow;
    // The usage sink: called once per finished run.
    std::function<void(const AIUsage&)> record;

    // Time limits of one request, in seconds.
    double timeout = answerTimeout;
    double timeoutWithTools = answerTimeoutWithTools;
    // Where run folders are made; empty means runFolderBase().
    std::filesystem::path runFolderParent;
    // The runner of the child; none means ProcessRunner::shared().
    ProcessRunner* runner = nullptr;

    // Asks the user's AI tool. Throws BrevantError with the sentence to show,
    // Cancelled when `stop` is requested, and the budget gate's own failure.
    AIAnswer answer(const AIRequest& request, std::stop_token stop = {}) const;

    // Checks that the chosen tool is installed and signed in; returns the
    // sentence to show or throws BrevantError. Not metered.
    static std::string status(const Preferences& preferences, std::stop_token stop = {},
                              double timeout = statusTimeout, ProcessRunner* runner = nullptr);

    // The folder that holds run folders: $XDG_RUNTIME_DIR when it is an
    // absolute path to a private folder of the user's, else the private folder
    // "brevant-<uid>" in the temporary folder (made when missing), else the
    // temporary folder itself.
    static std::filesystem::path runFolderBase();
    // Removes the user's "brevant-ai-*" folders that runs of an earlier process
    // left when it crashed: only those no live run holds (each run flocks its
    // folder for its life), so runs of another process on the same base are
    // left alone. Called once at start-up.
    static void removeStaleRunFolders(const std::filesystem::path& base = runFolderBase());
    // Why the tool cannot be given this model name (the "model" preference),
    // or nothing when it can: the name reaches the tool as one argument, and
    // one that starts with "-" would read as an option.
    static std::optional<std::string> modelProblem(std::string_view model);

    // ---- Limits ----

    static constexpr double answerTimeout = 180;
    static constexpr double answerTimeoutWithTools = 300;
    static constexpr double statusTimeout = 20;
    static constexpr std::size_t maxEvidence = 30;
    static constexpr std::size_t maxExcerptCharacters = 5'000;
    static constexpr std::size_t maxExcerptTotal = 89'999;
    static constexpr std::size_t maxAttachmentCharacters = 60'000;
    static constexpr std::size_t maxHistory = 8;
    static constexpr std::size_t maxTurnCharacters = 3'000;
    static constexpr std::size_t maxDraftBodyCharacters = 8'000;
    static constexpr std::size_t maxTopicCharacters = 600;
    static constexpr std::size_t maxStyleSampleCharacters = 1'200;
    static constexpr std::size_t maxImages = 4;

    // ---- Citations ----

    // Every source number cited anywhere in the text with markers such as [2]
    // or [1, 3]. Never throws; linear in the length of the text.
    static std::set<std::int64_t> citedNumbers(std::string_view text);
    // The text without its citation markers, each taken together with the
    // white space before it ("Sign the form [2] by Friday [1, 3]." becomes
    // "Sign the form by Friday."), for showing an answer to the AI again
    // without its sources. Never throws; linear in the length of the text.
    static std::string removingCitations(std::string_view text);

    // ---- Prompt and evidence ----

    // The numbered evidence records as JSON, and their sources.
    static AIEvidence context(const std::vector<MailMessage>& messages,
                              const std::map<std::string, std::string>& attachmentText);
    // The images that go to the tool: those of the evidence messages, in
    // source order, at most four.
    static std::vector<AttachedImage> images(const std::vector<Source>& sources,
                                             const std::map<std::string, std::vector<MailImage>>& images);
    // The last turns of the conversation as the prompt shows them.
    static std::string priorConversation(const std::vector<ChatEntry>& history);
    // The whole prompt.
    static std::string prompt(const AIRequest& request, const AIEvidence& evidence,
                              const std::vector<AttachedImage>& images, Date now);
    // "Image n is from source [s]: name".
    static std::string imageLabel(std::size_t n, const AttachedImage& image);
    // The bytes the tool reads on standard input.
    static std::string standardInput(AIProvider provider, const std::string& prompt,
                                     const std::vector<AttachedImage>& images);

    // ---- Command lines ----

    // A value of a "-c" assignment: the text as a TOML basic string, with the
    // quote, the backslash and every control character escaped; "" for text
    // that is not valid UTF-8.
    static std::string toml(std::string_view text);
    // Refuses (BrevantError) integrations whose key could not be written into
    // the tool's options and variable names as it is, and two that share a key
    // (one token would reach the other's variable).
    static void checkRuns(const std::vector<MCPRun>& tools);
    static std::vector<std::string> codexArguments(const std::filesystem::path& runFolder,
                                                   const std::string& model, const std::vector<MCPRun>& tools,
                                                   const std::vector<std::filesystem::path>& imageFiles);
    static std::vector<std::string> claudeArguments(const std::filesystem::path& runFolder,
                                                    const std::string& model,
                                                    const std::vector<MCPRun>& tools, bool hasImages);
    // The integration configuration of `claude` ("mcp.json").
    static std::string mcpConfig(const std::vector<MCPRun>& tools);
    // The variables that hand the integrations' tokens to the tool.
    static std::map<std::string, std::string> environment(const std::vector<MCPRun>& tools);
    // The integrations whose tool names may go to the tool: names that are not
    // plain identifiers are left out.
    static std::vector<MCPRun> usableTools(const std::vector<MCPRun>& tools);
    // The file name of the n-th image of a `codex` run.
    static std::string imageFileName(std::size_t n, std::string_view mediaType);

    // ---- Output ----

    // What a finished run left behind.
    struct RunOutput {
        int status = 0;
        std::string output;
        // The contents of "answer.txt" (`codex`), absent when it could not be read.
        std::optional<std::string> answerFile;
        // "answer.txt" held more than the runner's output cap.
        bool answerFileTooLarge = false;
    };
    // The contents of codex's answer file: absent when it is missing, a link
    // or not a regular file; throws BrevantError (the runner's sentence for
    // too much output) when it holds more than ProcessRunner::kOutputLimit.
    static std::optional<std::string> readAnswerFile(const std::filesystem::path& path);
    // Turns a finished run into the answer; hands the usage to `record` first.
    AIAnswer read(const AIRequest& request, const AIEvidence& evidence, const RunOutput& run,
                  const Clock& clock = Clock::system()) const;
    // The integration tools the run called.
    static std::vector<std::string> toolCalls(std::string_view output, const std::vector<MCPRun>& runs);
};

} // namespace brevant
