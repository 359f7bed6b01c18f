#pragma once

// The chat's texts and the plain work around one question: the values a
// question's task runs with, its status lines and failure sentences, which
// earlier turns go with it, when an AI search plan is asked for, the lines
// that describe watched topics, the user's style samples, the topic-proposal
// prompt, and turning an answer into the assistant's chat entry. Plain
// functions without Qt, so that they run on worker threads and are tested
// (and fuzzed) directly.

#include "AIClient.h"
#include "FollowUps.h"
#include "MailSearch.h"
#include "Models/ChatEntry.h"
#include "Models/MailMessage.h"
#include "Models/MessageList.h"
#include "Models/Watch.h"
#include "Platform/Date.h"
#include "Platform/UUID.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brevant::chat {

// What one question's task runs with, all taken when the question is asked.
struct ChatRequest {
    // The trimmed question.
    std::string question;
    // Look at the images of these messages, or read their attachments.
    std::optional<std::vector<MailMessage>> imagesFrom;
    std::optional<std::vector<MailMessage>> attachmentsFrom;
    // Search this many days back, with an AI search plan.
    std::optional<std::int64_t> days;
    // The chat as it was before the question (its history is chosen from it).
    std::vector<ChatEntry> chatBefore;
    // The workspace the question belongs to, and the question's own entry.
    UUID generation;
    UUID entryID;
};

// ---- Texts ----

inline const std::string kNothingToAsk = "Connect mail or explore the sample workspace first.";
inline const std::string kStopped = "Request stopped.";
inline const std::string kNoImages = "Those emails had no images Brevant could read.";
inline const std::string kNoAttachmentText =
    "Brevant couldn’t read text from those emails’ attachments. It reads PDFs and text files; a document "
    "shared by link has to be opened in your browser.";
inline const std::string kIndexUnavailable =
    "The local mail index is unavailable. Reopen Brevant and try again.";

inline const std::string kDownloadingImages = "Downloading images";
inline const std::string kLookingAtImages = "Looking at the images";
inline const std::string kDownloadingAttachments = "Downloading attachments";
inline const std::string kReadingAttachments = "Reading the attachments";
inline const std::string kChoosingTerms = "Choosing search terms";
inline const std::string kReadingRecent = "Reading recent context";
inline const std::string kReadingResults = "Reading search results";

inline const std::string kUnreadableTopic =
    "I tried to set up a topic but couldn’t read it. Ask me again, and I’ll offer a Monitor this topic "
    "button.";
inline const std::string kUnreadableEvent =
    "I tried to add a calendar event but couldn’t read it. Ask me again for the event.";
inline const std::string kOnlyEvent = "Here’s the event.";
inline const std::string kOnlyTopic = "Want me to monitor this topic?";

inline const std::string kLookAtImages = "Look at the images in those emails.";
inline const std::string kReadAttachments = "Read the attachments in those emails.";
inline constexpr std::int64_t kWiderDays = 90;
inline constexpr std::size_t kMaxAttachmentMessages = 4;
// Originals stop being downloaded for their images once more than this many are in hand.
inline constexpr std::size_t kImagesInHand = 3;
inline constexpr std::int64_t kEvidenceLimit = 30;

// "Searching 1234 indexed messages".
std::string searchingStatus(std::size_t indexed);
// "Working with @Notes, @CRM".
std::string workingWithStatus(const std::vector<MCPRun>& runs);
// "Start monitoring a topic for me about “title”: detail Watch incoming mail…",
// the detail without its citation markers.
std::string watchTopicQuestion(std::string_view title, std::string_view detail);
// The prepared feedback request, ending where the user's own words go.
std::string feedbackText(std::string_view supportAddress, std::string_view version, std::string_view system);

// ---- The evidence ----

// The earlier turns that go with a question: the entries of the chat, in
// order, whose every source names an indexed message (an entry without
// sources always goes).
std::vector<ChatEntry> history(const std::vector<ChatEntry>& chat, const MessageList& messages);

// The ids of every source of the last four entries of the chat.
std::set<std::string> previousSourceIDs(const std::vector<ChatEntry>& chat);

// Whether a question asks the AI for a search plan after the first local
// search: always with a day range; otherwise when smart search is on, the
// question is one a plan helps, and the search did not both find a match and
// list every match.
bool wantsPlan(std::optional<std::int64_t> days, const Preferences& preferences, std::string_view question,
               const MailSearchSummary& first);

// The last four turns of the history as "role: text".
std::vector<std::string> recentTurns(const std::vector<ChatEntry>& history);
// One "title: instruction" per watched topic (for the search plan).
std::vector<std::string> planTopics(const std::vector<Watch>& watches);
// One line per watched topic for the answer: "title: instruction", and
// " When found: rule" when it has a rule. Line breaks and control characters
// of the topic's texts are left out, since the lines stand among the answer's
// instructions.
std::vector<std::string> answerTopics(const std::vector<Watch>& watches);

// Bodies of the user's three newest sent messages, cut before any quoted
// text, when longer than 20 characters.
std::vector<std::string> styleSamples(const MessageList& messages, const Conversation::OwnMail& own);

// ---- Topic proposals ----

// The "topic proposal" prompt for a request to monitor something that the
// chat's answer did not turn into a topic.
std::string topicProposalPrompt(std::string_view asked, std::string_view reply,
                                const std::vector<Watch>& watches);

// ---- The answer's entry ----

// The assistant's entry for an answer, up to the watch block: the text
// without watch and event blocks, the cited sources, the draft, the search
// summary, the tool calls and the proposed event.
ChatEntry answerEntry(const AIAnswer& answer, const std::optional<MailSearchSummary>& summary,
                      const Clock& clock);

// What the answer's watch block means for the entry. `propose` is true when
// no block could be read but the question asks to monitor something: the
// caller asks for a topic proposal and then calls settleProposal.
struct WatchStep {
    bool propose = false;
};
WatchStep applyWatchBlock(ChatEntry& entry, std::string_view answer, std::string_view question,
                          const std::vector<Watch>& watches, const Clock& clock);
// The outcome of the proposal request: the topic, or the unreadable-block
// sentence when there is none and the answer held an unreadable block.
void settleProposal(ChatEntry& entry, std::optional<Watch> proposed, std::string_view answer);
// The event sentence and the text of an answer that held nothing but blocks.
void finishEntry(ChatEntry& entry, std::string_view answer);

// The failed entry of a request.
ChatEntry failedEntry(std::string text, const Clock& clock);

} // namespace brevant::chat
