// What the Today page and the Contacts page read on every publish, on large
// workspaces: the contacts with their reply signals, the follow-ups and the
// Today badge; and the automatic-work gate of the 30-second tick with 300
// pending message ids that are not yet due.
//
// The contacts are computed on a worker thread whenever the message list
// changes: the figures are the longest main-thread turn from a new list to
// its contacts being published (and the processor time of that turn), the
// time until they are published, and a read. The follow-ups likewise (and
// their pass alone, timed on this thread). The baseline is the same grouping, signals and
// follow-up pass computed from scratch on every read, as a model without the
// caches would. Prints a report; asserts nothing.
//
//   brevant-people-bench [--sizes 10000,50000,100000] [--work DIR] [--keep] [--repeat N]

#include "AppModel.h"
#include "BenchOptions.h"
#include "Corpus.h"
#include "Database.h"
#include "FollowUps.h"
#include "TurnRecorder.h"

#include <QCoreApplication>
#include <QSettings>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace brevant {
// The pending ids live sync would have recorded (the model's friend for tests).
class AppModelTestAccess {
public:
    static void setPending(AppModel& model, std::vector<std::string> ids) {
        model.pendingAI_ = std::move(ids);
    }
    static void replaceMessages(AppModel& model, std::shared_ptr<const MessageList> list) {
        model.replaceMessages(std::move(list));
    }
};
} // namespace brevant

namespace {

template <class Work> double best(int repeat, Work work) {
    double fastest = 1e300;
    for (int run = 0; run < repeat; ++run) {
        auto start = TurnClock::now();
        work();
        fastest = std::min(fastest, turnMilliseconds(start, TurnClock::now()));
    }
    return fastest;
}

void measure(QCoreApplication& app, const BenchOptions& options, std::size_t count) {
    auto root = options.work / ("data-" + std::to_string(count));
    auto folder = root / "Personal";
    CorpusOptions corpusOptions{.count = count};
    MailAccount account;
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
    account.email = Corpus::vocabulary().userAddress;
    account.name = "Bench";
    account.mailbox = "INBOX";
    std::vector<std::string> pending;
    {
        MailDatabase database(folder);
        if (database.indexedMessageIDs(account.id).size() < count) {
            Corpus corpus(corpusOptions);
            for (std::size_t first = 0; first < count; first += 5000)
                database.upsert(corpus.messages(first, std::min<std::size_t>(5000, count - first), account));
        }
        WorkspaceState state;
        state.accounts = {account};
        state.preferences.monitoring = false;
        state.preferences.weeklyTokenLimit = 0;
        state.preferences.executablePath = "/bin/true";
        state.preferences.intervalMinutes = 60;
        // Read a minute ago: the pending mail is not due yet.
        state.lastMonitor = corpusOptions.end.adding(3600 - 60);
        database.saveState(state);
    }
    auto clock = std::make_shared<FixedClock>(corpusOptions.end.adding(3600));
    AppModel::Environment environment;
    environment.clock = clock;
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((options.work / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.runFolderBase = options.work / "runs";
    environment.inviteFolder = options.work / "invites";
    fs::create_directories(options.work / "runs");
    AppModel model(environment);
    while (model.isLoading())
        app.processEvents(QEventLoop::AllEvents, 50);
    for (int spin = 0; spin < 20; ++spin)
        app.processEvents(QEventLoop::AllEvents, 5);

    for (std::size_t i = 0; i < model.messages().size() && pending.size() < AppModel::kPendingAILimit; i += 7)
        pending.push_back(model.messages()[i].id);

    // A new message list (a copy of the loaded one, made before the clock
    // starts): the longest main-thread turn until its contacts are published.
    TurnRecorder turns;
    double contactsTurn = 0, contactsTurnCPU = 0, contactsReady = 0, contactsRead = 0;
    for (int run = 0; run < options.repeat; ++run) {
        auto copy = std::make_shared<const MessageList>(model.messages());
        for (int spin = 0; spin < 5; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        turns.reset();
        auto start = TurnClock::now();
        AppModelTestAccess::replaceMessages(model, std::move(copy));
        auto read = TurnClock::now();
        std::size_t people = model.contacts().people.size();
        double readTook = turnMilliseconds(read, TurnClock::now());
        while (!model.contactsUpToDate())
            app.processEvents(QEventLoop::AllEvents, 1);
        double ready = turnMilliseconds(start, TurnClock::now());
        for (int spin = 0; spin < 5; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        bool first = run == 0;
        contactsTurn = first ? turns.longest() : std::min(contactsTurn, turns.longest());
        contactsTurnCPU = first ? turns.longestCPU() : std::min(contactsTurnCPU, turns.longestCPU());
        contactsReady = first ? ready : std::min(contactsReady, ready);
        contactsRead = first ? readTook : std::min(contactsRead, readTook);
        (void)people;
    }
    // The same for the follow-ups.
    double followUpsTurn = 0, followUpsTurnCPU = 0, followUpsReady = 0, followUpsRead = 0;
    for (int run = 0; run < options.repeat; ++run) {
        auto copy = std::make_shared<const MessageList>(model.messages());
        for (int spin = 0; spin < 5; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        turns.reset();
        auto start = TurnClock::now();
        AppModelTestAccess::replaceMessages(model, std::move(copy));
        auto read = TurnClock::now();
        std::size_t waiting = model.followUps().size();
        double readTook = turnMilliseconds(read, TurnClock::now());
        while (!model.followUpsUpToDate() || !model.contactsUpToDate())
            app.processEvents(QEventLoop::AllEvents, 1);
        double ready = turnMilliseconds(start, TurnClock::now());
        for (int spin = 0; spin < 5; ++spin)
            app.processEvents(QEventLoop::AllEvents, 5);
        bool first = run == 0;
        followUpsTurn = first ? turns.longest() : std::min(followUpsTurn, turns.longest());
        followUpsTurnCPU = first ? turns.longestCPU() : std::min(followUpsTurnCPU, turns.longestCPU());
        followUpsReady = first ? ready : std::min(followUpsReady, ready);
        followUpsRead = first ? readTook : std::min(followUpsRead, readTook);
        (void)waiting;
    }
    // The follow-ups pass itself (on the worker), for comparison with the
    // earlier pass that looked at every message for every sent one.
    double followUpsPass = best(options.repeat, [&] {
        (void)Conversation::followUps(model.messages(), model.ownMail(), clock->now());
    });
    double contactsCached = best(options.repeat, [&] { (void)model.contacts().people.size(); });
    double followUpsCached = best(options.repeat, [&] { (void)model.followUps().size(); });
    double badge = best(options.repeat, [&] { (void)model.todayBadge(); });
    double gate = best(options.repeat, [&] {
        AppModelTestAccess::setPending(model, pending);
        model.runAutomaticAI();
    });
    bool started = model.backgroundTask() != nullptr;

    // Baseline: no caches, everything again on every read. (The list of the
    // last load: every load replaces it.)
    const auto& messages = model.messages();
    auto own = model.ownMail();
    double uncached = best(options.repeat, [&] {
        auto signals = Conversation::signals(messages, own);
        auto waiting = Conversation::followUps(messages, own, clock->now());
        std::map<std::string, std::size_t> groups;
        for (const auto& message : messages)
            if (!own.sent(message)) ++groups[message.sender];
        (void)signals;
        (void)waiting;
    });

    std::printf("%7zu messages, %5zu people, %3zu follow-ups\n", messages.size(),
                model.contacts().people.size(), model.followUps().size());
    std::printf("  contacts   new list: longest main-thread turn %6.2f ms (%.2f ms processor), "
                "published after %6.1f ms, read meanwhile %8.4f ms, cached read %8.4f ms\n",
                contactsTurn, contactsTurnCPU, contactsReady, contactsRead, contactsCached);
    std::printf("  follow-ups new list: longest main-thread turn %6.2f ms (%.2f ms processor), "
                "published after %6.1f ms, read meanwhile %8.4f ms, cached read %8.4f ms, "
                "the pass itself %6.2f ms\n",
                followUpsTurn, followUpsTurnCPU, followUpsReady, followUpsRead, followUpsCached,
                followUpsPass);
    std::printf("  Today badge      %8.4f ms\n", badge);
    std::printf("  gate, %zu pending ids, not due: %.2f ms per tick%s\n", pending.size(), gate,
                started ? " (it started reading: the figures are not of an idle gate)" : "");
    std::printf("  without caches, every read: %.1f ms (%.0fx the cached contacts and follow-ups read)\n\n",
                uncached, uncached / std::max(1e-6, contactsCached + followUpsCached));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    BenchOptions options =
        BenchOptions::read(argc, argv, "brevant-people-bench", {{10000, 50000, 100000}, {}, false, 5});
    std::printf("Contacts, follow-ups, badge and the automatic-work gate (best of %d)\n\n", options.repeat);
    for (std::size_t size : options.sizes)
        measure(app, options, size);
    options.finish();
    return 0;
}
