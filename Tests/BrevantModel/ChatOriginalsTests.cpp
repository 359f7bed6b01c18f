// Chat questions that need more than the knowledge base: the images and
// attachment text of originals fetched again from a real Dovecot, and a whole
// question answered by the stand-in AI tool on the sample workspace.

#include "AssistantTestSupport.h"
#include "FakeAITool.h"
#include "SyncTestSupport.h"

#include "Platform/Text.h"

#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

using namespace brevant;
using namespace brevant::testing;
using ::testing::HasSubstr;

namespace {

// The eight signature bytes of a PNG followed by filler. It is no picture that could be drawn; the
// tests compare the bytes that arrive with these.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image-bytes";

// A message with `images` inline PNG images and the given attached files (name, type, bytes).
std::string original(const std::string& subject, int images,
                     const std::vector<std::tuple<std::string, std::string, std::string>>& files = {}) {
    // Builds the multipart message by hand. Each part opens with the boundary after two dashes,
    // and the CRLF line ends and the blank line after the headers are required by the format. The
    // subject also becomes the Message-ID, so subjects must be unique within a test and free of
    // spaces.
    std::string boundary = "b-chat";
    std::string raw = "From: Ada <ada@example.com>\r\nTo: test@example.com\r\nSubject: " + subject +
                      "\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
                      "@example.com>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" +
                      boundary + "\"\r\n\r\n--" + boundary +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe text of " + subject + ".\r\n";
    for (int i = 0; i < images; ++i)
        raw += "--" + boundary + "\r\nContent-Type: image/png; name=\"p" + std::to_string(i) +
               ".png\"\r\nContent-Disposition: inline\r\nContent-ID: <p" + std::to_string(i) +
               ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + text::base64Encode(kPNG) + "\r\n";
    for (const auto& [name, type, data] : files)
        raw += "--" + boundary + "\r\nContent-Type: " + type + "; name=\"" + name +
               "\"\r\nContent-Disposition: attachment; filename=\"" + name +
               "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + text::base64Encode(data) + "\r\n";
    // The boundary with dashes on both sides closes the multipart; with no images and no files it
    // directly follows the text part.
    return raw + "--" + boundary + "--\r\n";
}

// Binary mode keeps the bytes of a PDF unchanged. A missing file raises no error here: the result
// is an empty string, and the test fails later, where the text is expected.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/Records/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct ChatOriginalsTest : SyncMailFixture {
    ScriptedAI ai;
    MailAccount mail;

    // Starts the model with the account, syncs the server's mail and waits.
    AppModel& startSynced() {
        // The previous model is destroyed before a new one is built on the fixture's environment.
        // Mail goes through the real server while the answers come from the script. The account is
        // kept in `mail`, because a later test needs its id.
        model.reset();
        auto env = environment();
        env.answerAI = ai.seam();
        model = std::make_unique<AppModel>(env);
        idle();
        mail = dovecotAccount("Work", "test@example.com");
        addAccounts({mail});
        syncNow();
        return *model;
    }

    // Throws when no message has the subject, so mail that did not sync is reported by name and
    // not as a puzzling mismatch further on.
    const MailMessage& bySubject(const std::string& subject) const {
        for (const auto& message : model->messages())
            if (message.subject == subject) return message;
        throw std::runtime_error("no message " + subject);
    }

    // Makes an assistant answer to ask further about. The sources are numbered from 1 in the order
    // given: for "Three", "None", "Two", "Four" the numbers are 1 to 4.
    ChatEntry citing(const std::vector<std::string>& subjects) const {
        ChatEntry entry("assistant", "An answer.");
        for (std::size_t i = 0; i < subjects.size(); ++i)
            entry.sources.emplace_back(bySubject(subjects[i]), static_cast<std::int64_t>(i + 1));
        return entry;
    }

    std::vector<std::optional<std::string>> statuses;
    // Connects to the present model, so it has to be called after `startSynced`, which replaces
    // the model. A status is stored when it differs from the last one, so repeated signals
    // collapse and the list reads as the sequence of steps, ending with an empty status.
    void recordStatuses() {
        AppModel* target = model.get();
        QObject::connect(target, &AppModel::changed, [this, target](Aspects aspects) {
            if ((aspects & Aspect::chat) && (statuses.empty() || statuses.back() != target->asking()))
                statuses.push_back(target->asking());
        });
    }

    void waitForAnswer() {
        EXPECT_TRUE(waitUntil([&] { return !model->asking(); }, 60));
        idle();
    }
};

// Downloading goes message by message. "Three" brings 3 images, which is not yet more than three,
// so "Two" is fetched as well and makes 5; "Four" is then left alone.
TEST_F(ChatOriginalsTest, ImagesAreDownloadedUntilMoreThanThreeAreInHand) {
    server->save("INBOX", original("Three", 3));
    server->save("INBOX", original("Two", 2));
    server->save("INBOX", original("Four", 4));
    server->save("INBOX", original("None", 0));
    auto& model = startSynced();
    // The number of images is known from the sync already, before any original is fetched again;
    // this is how messages without images can be left out.
    ASSERT_EQ(bySubject("Three").imageCount, 3);
    ai.reply("", "The first photo shows a receipt [1].");
    recordStatuses();

    // Text the user is typing must survive a question that is started by a button and not from the
    // composer.
    model.setComposer("kept");
    model.lookAtImages(citing({"Three", "None", "Two", "Four"}));
    waitForAnswer();
    EXPECT_EQ(statuses,
              (std::vector<std::optional<std::string>>{"Searching 4 indexed messages", "Downloading images",
                                                       "Looking at the images", std::nullopt}));
    EXPECT_EQ(model.composer(), "kept");
    auto request = ai.requests().back();
    EXPECT_EQ(request.question, "Look at the images in those emails.");
    std::vector<std::string> evidence;
    for (const auto& message : request.messages)
        evidence.push_back(message.subject);
    // Messages without images are not asked about; the evidence is every message asked about.
    EXPECT_EQ(evidence, (std::vector<std::string>{"Three", "Two", "Four"}));
    // The images are keyed by message id. "Four" is among the messages asked about but has no
    // entry here.
    std::vector<std::string> downloaded;
    for (const auto& [id, images] : request.images)
        downloaded.push_back(id);
    EXPECT_THAT(downloaded, ::testing::UnorderedElementsAre(bySubject("Three").id, bySubject("Two").id));
    EXPECT_EQ(request.images.at(bySubject("Three").id).size(), 3u);
    // Compares the bytes after the whole way through base64, the server and the second download.
    EXPECT_EQ(request.images.at(bySubject("Three").id)[0].data, kPNG);
    EXPECT_FALSE(request.searchSummary);
    EXPECT_EQ(request.total, 4);
    EXPECT_FALSE(model.state().chat.back().searchSummary);
    // The scripted answer cites [1] and nothing else, so one source is kept out of the three
    // messages sent.
    EXPECT_EQ(model.state().chat.back().sources.size(), 1u);

    // Originals without any image: the request fails with its sentence.
    auto withoutImages = bySubject("None");
    // Goes through `ask` with the message named, because `lookAtImages` would leave out a message
    // without images and the download would not be tried.
    model.ask("Look at the images in those emails.", std::vector<MailMessage>{withoutImages});
    waitForAnswer();
    EXPECT_TRUE(model.state().chat.back().failed);
    EXPECT_EQ(model.state().chat.back().text, "Those emails had no images Brevant could read.");
}

// The limit of four counts messages, not readable ones. "Picture" takes one of the places although
// it yields no text, so four messages go out with three texts, and "Fifth" is not included.
TEST_F(ChatOriginalsTest, AttachmentTextOfTheFirstFourMessagesGoesToTheAI) {
    server->save("INBOX",
                 original("Report", 0, {{"report.pdf", "application/pdf", fixture("two-pages.pdf")}}));
    server->save("INBOX",
                 original("Notes", 0, {{"notes.txt", "text/plain", "Meeting notes: ship on Monday."}}));
    server->save("INBOX", original("Picture", 0, {{"photo.bin", "application/octet-stream", "binary"}}));
    server->save("INBOX", original("Spreadsheet", 0, {{"sheet.txt", "text/plain", "Totals: 42"}}));
    server->save("INBOX", original("Fifth", 0, {{"fifth.txt", "text/plain", "Never read."}}));
    auto& model = startSynced();
    ai.reply("", "The report's first page covers the quarter [1].");
    recordStatuses();

    model.readAttachments(citing({"Report", "Notes", "Picture", "Spreadsheet", "Fifth"}));
    waitForAnswer();
    // The 5 in the status is the number of messages in the workspace, while the request below
    // carries four.
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Searching 5 indexed messages",
                                                                 "Downloading attachments",
                                                                 "Reading the attachments", std::nullopt}));
    auto request = ai.requests().back();
    EXPECT_EQ(request.question, "Read the attachments in those emails.");
    ASSERT_EQ(request.messages.size(), 4u);
    EXPECT_EQ(request.messages[3].subject, "Spreadsheet");
    ASSERT_EQ(request.attachmentText.size(), 3u);
    // The PDF is turned into text before it is sent; a sentence from its first page stands for the
    // whole.
    EXPECT_THAT(request.attachmentText.at(bySubject("Report").id),
                HasSubstr("First page of the quarterly report"));
    // Each attachment's text is headed by its file name in brackets, on a line of its own.
    EXPECT_EQ(request.attachmentText.at(bySubject("Notes").id),
              "[notes.txt]\nMeeting notes: ship on Monday.");
    // A message without readable text gets no entry at all, not an empty one.
    EXPECT_FALSE(request.attachmentText.contains(bySubject("Picture").id));
    EXPECT_FALSE(model.state().chat.back().failed);

    // Nothing readable: the request fails with its sentence.
    model.readAttachments(citing({"Picture"}));
    waitForAnswer();
    EXPECT_TRUE(model.state().chat.back().failed);
    EXPECT_EQ(
        model.state().chat.back().text,
        "Brevant couldn’t read text from those emails’ attachments. It reads PDFs and text files; a document "
        "shared by link has to be opened in your browser.");
}

TEST_F(ChatOriginalsTest, FailedDownloadEndsTheRequestWithItsSentence) {
    server->save("INBOX", original("Three", 3));
    auto& model = startSynced();
    // The password is removed after the sync, so the message is known locally but its original can
    // no longer be fetched.
    MailKeychain::remove(mail.id, {"imap"}, *secrets);
    model.lookAtImages(citing({"Three"}));
    waitForAnswer();
    EXPECT_TRUE(model.state().chat.back().failed);
    EXPECT_EQ(model.state().chat.back().text, "This account needs a password. Open Connections to add it.");
    // The failure comes before the AI is involved: without the images, no question is sent.
    EXPECT_TRUE(ai.requests().empty());
}

// ---- The whole way, through the stand-in AI tool ----

struct ChatEndToEndTest : ModelFixture {
    FakeAITool tool;
};

TEST_F(ChatEndToEndTest, SampleQuestionIsAnsweredWithCitationsOfTheMessagesTheToolWasShown) {
    // Two runs of the tool are expected. The first entry is tied to a phrase of the search prompt
    // and returns search terms; the second has no condition and serves the question itself.
    tool.scenario("codex",
                  {{"answers",
                    {{{"when", "I'm about to search"},
                      {"answerFile", R"({"terms":["positioning","approve"],"days":0,"sender":""})"}},
                     {{"answerFile", "Maya needs your approval of the launch positioning [1], and the "
                                     "plan depends on it [2]."},
                      {"stdout", std::string(ScriptedAI::kUsage) + "\n"}}}}});
    auto& model = start({"--demo"});
    ASSERT_TRUE(model.isDemo());
    model.updateState(Aspect::preferences,
                      [&](WorkspaceState& state) { state.preferences.executablePath = tool.path("codex"); });
    model.ask("What do I need to approve for the launch?");
    ASSERT_TRUE(waitUntil([&] { return !model.asking(); }, 120));
    idle();

    const ChatEntry& answer = model.state().chat.back();
    ASSERT_FALSE(answer.failed) << answer.text;
    EXPECT_EQ(answer.text,
              "Maya needs your approval of the launch positioning [1], and the plan depends on it [2].");
    ASSERT_EQ(answer.sources.size(), 2u);

    // Each citation names the message the tool was shown under that number.
    std::string prompt;
    // Runs with `app-server` as their sole argument are not questions and are skipped. Each
    // remaining run overwrites the last, so the prompt of the final one, the answer, is what
    // remains.
    for (auto& run : tool.records("codex"))
        if (run["arguments"] != nlohmann::json::array({"app-server"})) prompt = run["stdin"];
    auto open = prompt.find("<email_evidence_json>\n");
    auto close = prompt.find("\n</email_evidence_json>");
    ASSERT_NE(open, std::string::npos);
    // 22 is the length of the opening tag with its line break, so the slice starts at the JSON and
    // ends before the line break in front of the closing tag.
    auto evidence = nlohmann::json::parse(prompt.substr(open + 22, close - open - 22));
    for (const auto& source : answer.sources) {
        // Looks the citation up by number in what the tool was shown, and below by id in the
        // model's mail. The two must describe the same message; a pointer left null means that one
        // side does not know it.
        const nlohmann::json* shown = nullptr;
        for (const auto& record : evidence)
            if (record["source"] == source.number) shown = &record;
        ASSERT_TRUE(shown) << source.number;
        const MailMessage* message = nullptr;
        for (const auto& candidate : model.messages())
            if (candidate.id == source.id) message = &candidate;
        ASSERT_TRUE(message) << source.id;
        EXPECT_EQ((*shown)["subject"], message->subject);
        EXPECT_EQ(source.title, message->subject);
        EXPECT_EQ((*shown)["from"], message->senderName + " <" + message->sender + ">");
    }
    // The search put the approval request among the two messages cited.
    EXPECT_THAT((std::vector<std::string>{answer.sources[0].title, answer.sources[1].title}),
                ::testing::Contains(::testing::StartsWith("Approval needed: launch positioning")));
    // The question must reach the tool word for word, between its own tags and apart from the
    // evidence.
    EXPECT_THAT(prompt,
                HasSubstr("<user_question>\nWhat do I need to approve for the launch?\n</user_question>"));
    EXPECT_EQ(model.state().usage->back().feature, "chat");
    EXPECT_EQ(model.state().usage->back().inputTokens, 40);
}

} // namespace
