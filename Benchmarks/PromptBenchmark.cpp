// Building the largest prompt an AI request can carry: 30 evidence messages
// of 5,000 characters (the excerpt total lets 17 of them in), attachment text
// at its limit on every message, four images and eight earlier turns with
// drafts. Prints the time per build and the bytes handed to the tool.

#include "AIClient.h"

#include <chrono>
#include <cstdio>
#include <string>

using namespace brevant;

// Fills one request before the clock starts, then rebuilds everything derived from it in each
// round: evidence, images, prompt and the input for both providers. The request and the date
// passed in stay the same between rounds, and the sizes printed are those of the last one. The
// first argument sets the rounds, 50 without it; text that is not a number counts as 0 and becomes
// 1.
int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    if (rounds < 1) rounds = 1;

    AIRequest request;
    request.question = "Which invoices are still open, and who do I owe a reply?";
    request.total = 100'000;
    request.allowDraft = true;
    request.sendingAddresses = {"me@example.com", "work@example.com"};
    request.styleSamples = {std::string(1'500, 's'), std::string(1'500, 't')};
    request.watchTopics = {"Invoices", "Travel"};
    std::string body;
    while (body.size() < 5'000)
        body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit. Ünïcødé ";
    body.resize(5'100);
    std::string attachment;
    // Whole sentences are appended until the limit is passed: at 65 bytes each in UTF-8, 939 of
    // them make 61,035 bytes.
    while (attachment.size() < 61'000)
        attachment += "Invoice line 42: 3 × widget at 19.99 EUR; total due 2026-03-31. ";
    for (int i = 0; i < 30; ++i) {
        MailMessage m;
        m.id = "msg-" + std::to_string(i);
        m.sender = "sender" + std::to_string(i) + "@example.com";
        m.senderName = "Sender " + std::to_string(i);
        m.recipients = "me@example.com";
        m.subject = "Invoice " + std::to_string(i);
        m.body = body;
        m.attachments = {"invoice.pdf"};
        // Each message is dated 3,600 after the one before, so the last has 790,104,400, still
        // below the 800,000,000 given to prompt.
        m.date = Date(790'000'000 + i * 3600.0);
        request.messages.push_back(m);
        request.attachmentText[m.id] = attachment;
    }
    std::string imageBytes(512 * 1024, '\x7f');
    // The key has to match the id of the first message made above. Base64 turns 3 bytes into 4
    // characters, so each image of 524,288 bytes grows to 699,052.
    request.images["msg-0"] =
        std::vector<MailImage>(4, MailImage{"scan.png", "image/png", std::nullopt, imageBytes});
    // Turns alternate, starting with the user; the four odd ones are the assistant's and carry a
    // draft of 9,000 characters beside their text.
    for (int i = 0; i < 8; ++i) {
        ChatEntry entry(i % 2 ? "assistant" : "user", std::string(3'500, 'h'));
        if (i % 2)
            entry.draft = MailDraft{"bo@example.com", "Re: invoice", std::string(9'000, 'd'), std::nullopt};
        request.history.push_back(entry);
    }

    std::size_t promptBytes = 0, codexInput = 0, claudeInput = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) {
        // The order matters: images are chosen from the sources that context returns, and the
        // prompt needs both.
        auto evidence = AIClient::context(request.messages, request.attachmentText);
        auto images = AIClient::images(evidence.sources, request.images);
        std::string prompt = AIClient::prompt(request, evidence, images, Date(800'000'000));
        promptBytes = prompt.size();
        codexInput = AIClient::standardInput(AIProvider::codex, prompt, images).size();
        claudeInput = AIClient::standardInput(AIProvider::claude, prompt, images).size();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "largest prompt: %zu bytes; standard input: codex %zu bytes, claude (with base64 images) %zu bytes\n",
        promptBytes, codexInput, claudeInput);
    // Total time spread over the rounds: 2 s for 50 rounds prints 40.00 ms.
    std::printf("build time (evidence, images, prompt and both inputs): %.2f ms per request over %d rounds\n",
                seconds * 1000 / rounds, rounds);
    return 0;
}
