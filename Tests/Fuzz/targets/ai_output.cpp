// What the AI tools write: the answer, usage and tool calls of a finished run.
// The first byte picks the tool, the status and whether a draft may be read.

#include "AIClient.h"
#include "Platform/Error.h"
#include "Support.h"

using namespace brevant;

// Feeds a finished run's output to AIClient::read against a fixed request, then checks the answer
// or the BrevantError it throws. The record callback counts usage reports across both outcomes.
// The first piece is then read again as Codex usage, whichever tool the flags chose.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint8_t flags = data[0];
    auto pieces = fuzz::parts(fuzz::text(data + 1, size - 1), 2);

    static const FixedClock clock(Date(800000000));
    AIRequest request;
    request.preferences.provider = flags & 1 ? AIProvider::claude : AIProvider::codex;
    request.allowDraft = flags & 2;
    // The source check below accepts numbers 1 to 3 because three messages are made here; change
    // both together.
    for (int i = 1; i <= 3; ++i) {
        MailMessage message;
        message.id = "m" + std::to_string(i);
        message.sender = "a@example.com";
        message.subject = "S";
        message.body = "B";
        if (i == 2) message.attachments = {"a.pdf"};
        request.messages.push_back(message);
    }
    request.tools = {MCPRun{"Notes", "bv_notes_1a2b", "https://n.example.com", std::nullopt, {"search"}, {}}};
    auto evidence = AIClient::context(request.messages, {});

    int records = 0;
    AIClient client;
    client.record = [&](const AIUsage& usage) {
        ++records;
        fuzz::check(usage.inputTokens >= 0 && usage.cachedTokens >= 0 && usage.outputTokens >= 0,
                    "token counts are never negative");
    };
    // Bit 4 makes the status 1 and bit 8 passes the second piece. A first byte of 5 (1 + 4) means
    // claude, no draft allowed, status 1 and no second piece.
    AIClient::RunOutput run{flags & 4 ? 1 : 0, std::string(pieces[0]),
                            flags & 8 ? std::optional<std::string>(pieces[1]) : std::nullopt};
    try {
        AIAnswer answer = client.read(request, evidence, run, clock);
        fuzz::checkUTF8(answer.text, "answer text");
        fuzz::check(!answer.text.empty(), "answers are never empty");
        for (const auto& source : answer.sources)
            fuzz::check(source.number >= 1 && source.number <= 3, "sources come from the evidence");
        for (const auto& call : answer.toolCalls)
            fuzz::check(call.rfind("@Notes: ", 0) == 0, "tool calls name a tagged integration");
    } catch (const BrevantError& error) {
        fuzz::checkUTF8(error.what(), "failure sentence");
    }
    // Counted after the catch, so a run that ends in an error must also have been recorded, and
    // not twice.
    fuzz::check(records == 1, "every finished run is recorded once");

    auto usage = AIUsage::codex(pieces[0], clock);
    if (usage) fuzz::check(usage->totalTokens() >= 0, "totals never wrap around");
    return 0;
}
