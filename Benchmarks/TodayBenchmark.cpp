// The Today page over a large workspace: how long the page's `sync` takes
// on the main thread when a live sync publishes a new message list, with a
// full briefing (24 items of every kind, some done, five pins, four topic
// findings, 75 earlier briefings) over 100,000 stored messages. The first
// sync after each new list reads what the model last published (contacts and
// follow-ups are computed on workers and published later); the repeated sync
// shows the page's own cost. A reload with the page following every publish
// gives the longest main-thread turn until the new list's contacts and
// follow-ups are in.
// Figures are set against the 50 ms budget of one event-loop turn. Prints a
// report; asserts nothing.
//
//   brevant-today-bench [--sizes 10000,100000] [--work DIR] [--keep] [--repeat N]
//
// Runs headless (QT_QPA_PLATFORM=offscreen unless a platform is set).

#include "AppModel.h"
#include "BenchOptions.h"
#include "Corpus.h"
#include "Database.h"
#include "FullDay.h"
#include "TodayView.h"
#include "TurnRecorder.h"

#include <QApplication>
#include <QSettings>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

// A full day: 24 items citing real messages, a third done, five pinned,
// four findings of two topics, 75 earlier briefings.
WorkspaceState fullDay(WorkspaceState state, const std::vector<MailMessage>& newest, Date now) {
    ProfileSummary briefing = addBriefingAndTopics(state, newest, now);
    state.pastBriefings = std::vector<ProfileSummary>{};
    for (int day = 75; day >= 1; --day) {
        ProfileSummary earlier = briefing;
        earlier.date = now.adding(-86400.0 * day);
        state.pastBriefings->push_back(earlier);
    }
    return state;
}

template <class Work> double best(int repeat, Work work) {
    double fastest = 1e300;
    for (int run = 0; run < repeat; ++run) {
        auto start = TurnClock::now();
        work();
        fastest = std::min(fastest, turnMilliseconds(start, TurnClock::now()));
    }
    return fastest;
}

void measure(QApplication& app, const BenchOptions& options, std::size_t count) {
    auto root = options.work / ("data-" + std::to_string(count));
    auto folder = root / "Personal";
    CorpusOptions corpusOptions{.count = count};
    // Noon of the newest day: the briefing is of the same day in any zone near UTC.
    corpusOptions.end = corpusOptions.end.adding(11 * 3600);
    Date now = corpusOptions.end.adding(3600);
    MailAccount account;
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
    account.email = Corpus::vocabulary().userAddress;
    account.name = "Bench";
    account.mailbox = "INBOX";
    {
        MailDatabase database(folder);
        Corpus corpus(corpusOptions);
        if (database.indexedMessageIDs(account.id).size() < count) {
            for (std::size_t first = 0; first < count; first += 5000)
                database.upsert(corpus.messages(first, std::min<std::size_t>(5000, count - first), account));
        }
        WorkspaceState state;
        state.accounts = {account};
        state.preferences.monitoring = false;
        state.preferences.weeklyTokenLimit = 0;
        state.preferences.executablePath = "/bin/true";
        state.lastMonitor = now;
        database.saveState(fullDay(state, corpus.messages(count - 120, 120, account), now));
    }
    AppModel::Environment environment;
    environment.clock = std::make_shared<FixedClock>(now);
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((options.work / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.runFolderBase = options.work / "runs";
    environment.inviteFolder = options.work / "invites";
    fs::create_directories(options.work / "runs");
    AppModel model(environment);
    while (model.isLoading())
        app.processEvents(QEventLoop::AllEvents, 50);

    views::TodayView today(model);
    today.resize(1180, 880);
    today.show();
    today.sync(views::kAllAspects);
    for (int spin = 0; spin < 20; ++spin)
        app.processEvents(QEventLoop::AllEvents, 5);

    // What a live-sync publish hands the page: a new message list (and the
    // account's sync time). The model drops its per-list caches with it.
    const Aspects publish = Aspect::messages | Aspect::accounts;
    double first = 0;
    for (int run = 0; run < options.repeat; ++run) {
        model.load(false);
        while (model.isLoading())
            app.processEvents(QEventLoop::AllEvents, 50);
        auto start = TurnClock::now();
        today.sync(publish);
        double took = turnMilliseconds(start, TurnClock::now());
        first = run == 0 ? took : std::min(first, took);
    }
    // The same, split: the model's reads that follow a new list (contacts,
    // follow-ups, findings), then the page with those already made.
    double modelFirst = 0, pageAfter = 0;
    for (int run = 0; run < options.repeat; ++run) {
        model.load(false);
        while (model.isLoading())
            app.processEvents(QEventLoop::AllEvents, 50);
        auto start = TurnClock::now();
        (void)model.contacts().people.size();
        (void)model.followUps().size();
        (void)model.shownTopicFindings().size();
        auto middle = TurnClock::now();
        today.sync(publish);
        auto end = TurnClock::now();
        double reads = turnMilliseconds(start, middle);
        double page = turnMilliseconds(middle, end);
        modelFirst = run == 0 ? reads : std::min(modelFirst, reads);
        pageAfter = run == 0 ? page : std::min(pageAfter, page);
    }
    // As the main window runs it: the page syncs at every publish of the
    // model, from a reload until the contacts and follow-ups of the new list
    // (computed on workers) are published. The longest main-thread turn.
    double reloadTurn = 0, reloadTurnCPU = 0, reloadReady = 0;
    {
        auto connection = QObject::connect(&model, &AppModel::changed, &today,
                                           [&](Aspects aspects) { today.sync(aspects); });
        TurnRecorder turns;
        for (int run = 0; run < options.repeat; ++run) {
            for (int spin = 0; spin < 5; ++spin)
                app.processEvents(QEventLoop::AllEvents, 5);
            turns.reset();
            auto start = TurnClock::now();
            model.load(false);
            while (model.isLoading() || !model.contactsUpToDate() || !model.followUpsUpToDate())
                app.processEvents(QEventLoop::AllEvents, 1);
            double ready = turnMilliseconds(start, TurnClock::now());
            for (int spin = 0; spin < 5; ++spin)
                app.processEvents(QEventLoop::AllEvents, 5);
            bool firstRun = run == 0;
            reloadTurn = firstRun ? turns.longest() : std::min(reloadTurn, turns.longest());
            reloadTurnCPU = firstRun ? turns.longestCPU() : std::min(reloadTurnCPU, turns.longestCPU());
            reloadReady = firstRun ? ready : std::min(reloadReady, ready);
        }
        QObject::disconnect(connection);
    }
    double again = best(options.repeat, [&] { today.sync(publish); });
    double all = best(options.repeat, [&] { today.sync(views::kAllAspects); });
    double busy = best(options.repeat, [&] { today.sync(Aspect::operation); });

    std::size_t items =
        model.state().briefing && model.state().briefing->items ? model.state().briefing->items->size() : 0;
    std::printf("%7zu messages, %zu briefing items, %zu findings shown, %zu follow-ups\n",
                model.messages().size(), items, model.shownTopicFindings().size(), model.followUps().size());
    std::printf("  sync after a new message list  %8.2f ms  (%.1f%% of a 50 ms turn)\n", first, first / 0.5);
    std::printf(
        "    of which the model's reads   %8.2f ms  (contacts, follow-ups, findings of the new list)\n",
        modelFirst);
    std::printf("    and the page itself          %8.2f ms\n", pageAfter);
    std::printf("  reload, the page following every publish: longest main-thread turn %.2f ms (%.2f ms "
                "processor), contacts and follow-ups published after %.0f ms\n",
                reloadTurn, reloadTurnCPU, reloadReady);
    std::printf("  the same publish again         %8.2f ms\n", again);
    std::printf("  every aspect                   %8.2f ms\n", all);
    std::printf("  busy flag only                 %8.3f ms\n\n", busy);
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    BenchOptions options =
        BenchOptions::read(argc, argv, "brevant-today-bench", {{10000, 100000}, {}, false, 5});
    std::printf("The Today page's sync on a live-sync publish (best of %d)\n\n", options.repeat);
    for (std::size_t size : options.sizes)
        measure(app, options, size);
    options.finish();
    return 0;
}
