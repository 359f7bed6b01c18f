// A chat answer turned into the assistant's entry: the watch and event blocks
// read into proposals, and the sentences added for unreadable ones.

#include "ChatText.h"
#include "Support.h"

using namespace brevant;

// Takes one answer through the steps that build a chat entry, in order: answerEntry creates it,
// applyWatchBlock may ask for a proposal, settleProposal answers that request, and finishEntry
// completes it. Each step changes the same entry, so the checks wait until the last one is done.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The question comes first. Without a separator the whole input is the question and the answer
    // is empty, a case that must still give an entry with text.
    auto args = fuzz::parts(fuzz::text(data, size), 2);
    std::string_view question = args[0];
    std::string_view answerText = args[1];
    bool valid = text::isValidUTF8(answerText) && text::isValidUTF8(question);
    static const FixedClock clock(Date::fromUnix(1780000000));
    static const std::vector<Watch> watches = {
        Watch("Renewal", "Contract renewal mail", std::string("Pin it")),
        Watch("Invoices", "Invoices from Acme")};

    AIAnswer answer;
    answer.text = std::string(answerText);
    ChatEntry entry = chat::answerEntry(answer, std::nullopt, clock);
    auto step = chat::applyWatchBlock(entry, answer.text, question, watches, clock);
    // No proposal is supplied here, so settleProposal is run only for the case where the request
    // brought none back.
    if (step.propose) {
        fuzz::check(!entry.watchProposal, "a proposal is asked for only without one");
        chat::settleProposal(entry, std::nullopt, answer.text);
    }
    chat::finishEntry(entry, answer.text);

    fuzz::check(!entry.text.empty(), "an answer's entry always has a text");
    fuzz::check(!entry.failed, "an answer's entry is not a failure");
    if (entry.watchEditOf) {
        fuzz::check(entry.watchProposal.has_value(), "a change comes with its proposal");
        fuzz::check(entry.watchProposal->id == entry.watchEditOf->id, "a change keeps the topic's id");
    }
    if (valid) {
        fuzz::checkUTF8(entry.text, "entry text");
        if (entry.watchProposal) {
            fuzz::checkUTF8(entry.watchProposal->title, "proposed title");
            fuzz::checkUTF8(entry.watchProposal->instruction, "proposed instruction");
        }
        if (entry.eventProposal) fuzz::checkUTF8(entry.eventProposal->title, "event title");
        fuzz::checkRoundTrip(entry, "chat entry JSON");
    }
    return 0;
}
