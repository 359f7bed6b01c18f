// The assistant's two main jobs on a large workspace: a chat question (the
// history, the evidence search, the AI search plan, the style samples and the
// whole prompt) and a briefing run (picking the unbriefed mail among every
// message, the prompt with its hints, the merge and the saves). The AI tool
// itself is replaced by an answer written at once, after the real prompt was
// built on the request's worker thread, so the figures are the model's own
// work: the time from the call to the published result, and the main
// thread's longest event-loop turn meanwhile; likewise a Check now of a
// topic last checked half a year ago (its requests and its longest turn). The
// baseline is the same evidence and prompt, or the same gathering of mail,
// done on the main thread in one go. Prints a report; asserts nothing.
//
//   brevant-assistant-bench [--messages N] [--work DIR] [--keep] [--repeat N]

#include "AppModel.h"
#include "BenchOptions.h"
#include "Corpus.h"
#include "Database.h"
#include "TurnRecorder.h"

#include <QCoreApplication>
#include <QSettings>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

// What the stand-in AI saw of one request, written on its worker thread.
struct Seen {
    std::mutex mutex;
    double promptMilliseconds = 0;
    std::size_t promptBytes = 0;
    std::size_t evidence = 0;
    std::size_t requests = 0;
};

const char* kUsage =
    R"({"type":"turn.completed","usage":{"input_tokens":40,"cached_input_tokens":10,"output_tokens":3}})";

// Builds the real evidence and prompt, then answers at once as a `codex` run would.
std::function<AIAnswer(const AIClient&, const AIRequest&, std::stop_token)>
standIn(std::shared_ptr<Seen> seen) {
    return [seen](const AIClient& client, const AIRequest& request, std::stop_token) {
        if (client.allow) client.allow();
        auto start = TurnClock::now();
        auto evidence = AIClient::context(request.messages, request.attachmentText);
        auto images = AIClient::images(evidence.sources, request.images);
        std::string prompt = AIClient::prompt(request, evidence, images, Date::systemNow());
        double took = turnMilliseconds(start, TurnClock::now());
        {
            std::lock_guard lock(seen->mutex);
            seen->promptMilliseconds += took;
            seen->promptBytes += prompt.size();
            seen->evidence += evidence.sources.size();
            ++seen->requests;
        }
        std::string text;
        if (request.question.find("I'm about to search") != std::string::npos)
            text = R"({"terms":["invoice","meeting","report"],"days":0,"sender":""})";
        else if (request.question.find("brevant-briefing") != std::string::npos)
            text = "```brevant-briefing\n{\"headline\":\"A busy "
                   "day.\",\"items\":[{\"kind\":\"action\",\"title\":"
                   "\"Answer the first message\",\"detail\":\"It asks for an answer "
                   "[1].\"},{\"kind\":\"update\","
                   "\"title\":\"Read the second\",\"detail\":\"News [2].\"}]}\n```";
        else if (request.question.find("brevant-watch-findings") != std::string::npos)
            text = "```brevant-watch-findings\n{\"findings\":[]}\n```";
        else
            text = "The newest messages say so [1], [2].";
        AIRequest read = request;
        read.preferences.provider = AIProvider::codex;
        return client.read(read, evidence, AIClient::RunOutput{0, kUsage, text});
    };
}

struct Figures {
    double total = 0;
    double longest = 0;
    double longestCPU = 0;
    std::size_t turns = 0;
    std::size_t over50 = 0;
    double prompt = 0;
    std::size_t promptBytes = 0;
    std::size_t evidence = 0;
    std::size_t requests = 0;
};

void print(const std::string& what, const std::vector<Figures>& runs) {
    auto by = [&](auto member) {
        std::vector<double> values;
        for (const auto& run : runs)
            values.push_back(static_cast<double>(run.*member));
        std::sort(values.begin(), values.end());
        return values;
    };
    auto total = by(&Figures::total);
    auto longest = by(&Figures::longest);
    auto cpu = by(&Figures::longestCPU);
    std::size_t over = 0;
    for (const auto& run : runs)
        over += run.over50;
    const Figures& last = runs.back();
    std::printf(
        "%-44s total median %7.1f ms (best %7.1f, worst %7.1f); longest turn median %5.1f ms, worst %5.1f "
        "ms (most processor time of the main thread in one turn %.1f ms); turns over 50 ms: %zu; %zu AI "
        "requests, prompt %zu bytes with %zu evidence messages, built in %.1f ms on a worker\n",
        what.c_str(), total[total.size() / 2], total.front(), total.back(), longest[longest.size() / 2],
        longest.back(), cpu.back(), over, last.requests, last.promptBytes, last.evidence, last.prompt);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    BenchOptions options =
        BenchOptions::read(argc, argv, "brevant-assistant-bench", {{100000}, {}, false, 5});
    auto root = options.work / "data";
    auto folder = root / "Personal";

    // The workspace: the corpus as the sync stores it, with the user's account.
    CorpusOptions corpusOptions{.count = options.sizes.front()};
    MailAccount account;
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
    account.email = Corpus::vocabulary().userAddress;
    account.name = "Bench";
    account.mailbox = "INBOX";
    {
        MailDatabase database(folder);
        std::size_t stored = database.indexedMessageIDs(account.id).size();
        if (stored < options.sizes.front()) {
            Corpus corpus(corpusOptions);
            auto start = TurnClock::now();
            for (std::size_t first = stored; first < options.sizes.front(); first += 5000)
                database.upsert(corpus.messages(
                    first, std::min<std::size_t>(5000, options.sizes.front() - first), account));
            std::cout << "Made a workspace of " << options.sizes.front() << " messages in "
                      << turnMilliseconds(start, TurnClock::now()) / 1000 << " s\n";
        }
        WorkspaceState state;
        state.accounts = {account};
        state.preferences.monitoring = false;
        state.preferences.weeklyTokenLimit = 0;
        database.saveState(state);
    }
    // "Now" is an hour after the newest message: the last two days hold about
    // count / 365 messages, and the briefing takes the newest 24 of them.
    auto clock = std::make_shared<FixedClock>(corpusOptions.end.adding(3600));
    auto seen = std::make_shared<Seen>();

    AppModel::Environment environment;
    environment.clock = clock;
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((options.work / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.runFolderBase = options.work / "runs";
    environment.inviteFolder = options.work / "invites";
    environment.answerAI = standIn(seen);
    fs::create_directories(options.work / "runs");
    AppModel model(environment);
    while (model.isLoading())
        app.processEvents(QEventLoop::AllEvents, 50);
    auto settle = [&] {
        for (int spin = 0; spin < 20; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
    };
    settle();
    std::printf("Assistant benchmark: %zu messages (%s), %d runs each\n\n", model.messages().size(),
                folder.c_str(), options.repeat);

    TurnRecorder turns;
    auto measure = [&](const std::function<void()>& start, const std::function<bool()>& done) {
        {
            std::lock_guard lock(seen->mutex);
            seen->promptMilliseconds = 0;
            seen->promptBytes = seen->evidence = seen->requests = 0;
        }
        settle();
        turns.reset();
        turns.beat();
        auto begin = TurnClock::now();
        start();
        while (!done())
            app.processEvents(QEventLoop::AllEvents, 5);
        Figures figures;
        figures.total = turnMilliseconds(begin, TurnClock::now());
        // Saves still on their way belong to the run.
        auto saved = model.saved();
        while (!saved.isReady())
            app.processEvents(QEventLoop::AllEvents, 5);
        figures.longest = turns.longest();
        figures.longestCPU = turns.longestCPU();
        figures.turns = turns.count();
        figures.over50 = turns.over50();
        std::lock_guard lock(seen->mutex);
        figures.prompt = seen->promptMilliseconds;
        figures.promptBytes = seen->promptBytes;
        figures.evidence = seen->evidence;
        figures.requests = seen->requests;
        return figures;
    };

    const auto& words = Corpus::vocabulary();
    struct Question {
        std::string label;
        std::string text;
        std::optional<std::int64_t> days;
    };
    std::vector<Question> questions = {
        {"a person and a topic",
         "What did " + words.people.at(0) + " say about the " + words.topics.at(0) + "?", std::nullopt},
        {"a sender address", "Show mail from " + words.addresses.at(1), std::nullopt},
        {"what's new", "What's new today?", std::nullopt},
        {"no local match (plan asked for)", "Where is the parcel from Zorblax?", std::nullopt},
        {"a wider search (plan, 90 days)", "Any news on the " + words.topics.at(1) + "?", 90},
    };
    for (const auto& question : questions) {
        std::vector<Figures> runs;
        for (int run = 0; run < options.repeat; ++run)
            runs.push_back(
                measure([&] { model.ask(question.text, std::nullopt, std::nullopt, question.days); },
                        [&] { return !model.asking(); }));
        if (model.state().chat.back().failed)
            std::cout << "  failed: " << model.state().chat.back().text << "\n";
        print("chat: " + question.label, runs);
    }

    // The answer actions under an entry look its messages up by id: the first
    // look-up after the message list changed indexes the list on the main thread.
    {
        model.load(false);
        while (model.isLoading())
            app.processEvents(QEventLoop::AllEvents, 50);
        settle();
        const ChatEntry& answer = model.state().chat.back();
        auto start = TurnClock::now();
        bool images = model.hasImages(answer);
        double first = turnMilliseconds(start, TurnClock::now());
        start = TurnClock::now();
        bool files = model.hasAttachments(answer);
        double next = turnMilliseconds(start, TurnClock::now());
        std::printf("%-44s first look-up after the list changed %.1f ms, later ones %.3f ms (%s, %s)\n",
                    "answer actions (images, attachments):", first, next, images ? "images" : "no images",
                    files ? "attachments" : "no attachments");
    }

    std::vector<Figures> briefings;
    for (int run = 0; run < options.repeat; ++run) {
        // A workspace that never briefed: every message is looked at again.
        model.updateState(Aspect::briefing, [](WorkspaceState& state) {
            state.briefing.reset();
            state.briefedMessages.reset();
            state.pastBriefings.reset();
            state.completedBriefing.reset();
        });
        briefings.push_back(measure([&] { model.refreshBriefing(); }, [&] { return !model.busy(); }));
        if (model.error()) std::cout << "  error: " << *model.error() << "\n";
    }
    print("briefing over every message", briefings);
    std::printf(
        "  (%zu items; %zu ids recorded as briefed)\n",
        model.state().briefing && model.state().briefing->items ? model.state().briefing->items->size() : 0,
        model.state().briefedMessages ? model.state().briefedMessages->size() : 0);

    // Check now on a topic last checked half a year ago: one click reads at
    // most the capped number of batches, gathered on a worker.
    const Date halfYearAgo = clock->now().adding(-180 * 86400.0);
    std::vector<Figures> checks;
    std::string checkNotice;
    for (int run = 0; run < options.repeat; ++run) {
        model.updateState(Aspect::watches, [&](WorkspaceState& state) {
            Watch roof("Roof", "Anything about the " + words.topics.at(0), std::nullopt);
            roof.lastRun = halfYearAgo;
            state.watches = {roof};
        });
        checks.push_back(measure([&] { model.runWatches(); }, [&] { return !model.busy(); }));
        if (model.error()) std::cout << "  error: " << *model.error() << "\n";
        checkNotice = model.notice().value_or("");
    }
    print("Check now, topic last checked 180 days ago", checks);
    std::printf("  (%s)\n", checkNotice.c_str());
    double gathering = 1e300;
    std::size_t sinceCount = 0;
    for (int run = 0; run < options.repeat; ++run) {
        auto start = TurnClock::now();
        std::vector<MailMessage> since;
        for (const auto& message : model.messages())
            if (message.date > halfYearAgo) since.push_back(message);
        std::stable_sort(since.begin(), since.end(),
                         [](const MailMessage& a, const MailMessage& b) { return a.date > b.date; });
        gathering = std::min(gathering, turnMilliseconds(start, TurnClock::now()));
        sinceCount = since.size();
    }
    std::printf(
        "Gathering that mail (%zu messages) on the main thread would block it for %.0f ms (best of %d)\n",
        sinceCount, gathering, options.repeat);

    // The baseline: the evidence of the first question searched and its prompt
    // built on the main thread, as a model without worker threads would.
    double blocking = 1e300;
    for (int run = 0; run < options.repeat; ++run) {
        auto start = TurnClock::now();
        auto result = model.database()->with(
            [&](MailDatabase& base) { return base.chatEvidence(questions[0].text, {}, 30, std::nullopt); });
        AIRequest request;
        request.question = questions[0].text;
        request.messages = result.messages;
        request.searchSummary = result.summary;
        request.allowDraft = true;
        auto evidence = AIClient::context(request.messages, {});
        std::string prompt = AIClient::prompt(request, evidence, {}, Date::systemNow());
        const MessageList& messages = model.messages();
        auto samples = chat::styleSamples(messages, Conversation::OwnMail::anywhere({account.email}));
        auto batch = briefing::select(messages, {}, std::nullopt, clock->now());
        blocking = std::min(blocking, turnMilliseconds(start, TurnClock::now()));
        (void)prompt;
        (void)samples;
        (void)batch;
    }
    std::printf("\nThe same evidence, prompt, style samples and briefing selection on the main thread would "
                "block it for %.0f ms (best of %d)\n",
                blocking, options.repeat);

    options.finish();
    return 0;
}
