// The application model's mail sync against a private Dovecot, end to end,
// side by side with mbsync + `notmuch new` on the same server and mail:
//
// 1. a first import: connecting an account whose inbox holds N messages
//    (1,000 by default), from the call until the "Connected." notice; theirs:
//    mbsync into a fresh Maildir, then notmuch new;
// 2. incremental syncs with S messages on the server and in the store
//    (1,000, 10,000 and 100,000 by default): the inbox grows to S messages,
//    our knowledge base holds each of them under its server id (as if synced
//    before) and theirs a Maildir and notmuch database that mbsync and
//    notmuch new filled from the same inbox (untimed); then the user's sync
//    with nothing new on the server, and with 10 new messages; theirs:
//    mbsync and notmuch new;
// 3. live sync into the largest store: from `doveadm save` of one new
//    message until the model publishes it, and the longest main-thread turn
//    meanwhile (target: under 50 ms). That time is split at the server's
//    notice, which an IDLE session of the benchmark's own on the same inbox
//    stamps as it reads the untagged EXISTS: the server's part (doveadm, then
//    Dovecot's own delay before it tells IDLE sessions) and the client's part
//    (from the notice until published, the live-sync pause included).
//
// 1 and 2 run on plain loopback and through a proxy on 127.0.0.1 that delays
// every chunk by 25 ms in each direction, as a remote server would. Each side
// is timed the same way: wall clock around the whole job, ours in process
// (until the operation ends), theirs as child processes (until they exit).
// mbsync starts only once its Maildir's last change lies in an earlier second
// (an untimed wait): otherwise it sleeps 1 s by design, which back-to-back
// runs would hit and a user's periodic sync does not (see MailPeers.h).
// Prints a report; asserts nothing.
//
// The server runs as busy servers do (one login process, imap processes
// started ahead); --new-processes gives it two new processes per connection
// instead, which on a loaded machine costs over 100 ms of each connection.
//
//   brevant-sync-bench [--import N] [--sizes 1000,10000,100000] [--repeat N] [--delay-ms 25]
//                      [--compare-sizes 1000,10000,100000] [--live-runs N] [--new-processes]

#include "AppModel.h"
#include "BenchServer.h"
#include "Corpus.h"
#include "Database.h"
#include "DovecotServer.h"
#include "IMAPConnection.h"
#include "IdleObserver.h"
#include "Keychain.h"
#include "MailPeers.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
using brevant::testing::DovecotServer;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

double millisecondsBetween(Timer::time_point a, Timer::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The gap between two runs of a zero-interval timer is the length of the
// event-loop turn in between (wall clock, and the main thread's processor time).
class SyncTurnRecorder {
public:
    SyncTurnRecorder() {
        heartbeat_.setInterval(0);
        QObject::connect(&heartbeat_, &QTimer::timeout, [this] { beat(); });
        heartbeat_.start();
    }
    void beat() {
        auto now = Timer::now();
        double cpu = threadCPU();
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        if (started_) {
            double gap = millisecondsBetween(last_, now);
            if (gap > longest_) {
                longest_ = gap;
                // Why the longest turn took long: waits (voluntary switches)
                // or being pre-empted (involuntary ones).
                waits_ = usage.ru_nvcsw - lastWaits_;
                preemptions_ = usage.ru_nivcsw - lastPreemptions_;
            }
            longestCPU_ = std::max(longestCPU_, cpu - lastCPU_);
        }
        last_ = now;
        lastCPU_ = cpu;
        lastWaits_ = usage.ru_nvcsw;
        lastPreemptions_ = usage.ru_nivcsw;
        started_ = true;
    }
    // Starts a new series from now: the time since the last beat (the
    // benchmark's own work on this thread, such as running doveadm) is no turn
    // of the model's.
    void reset() {
        longest_ = 0;
        longestCPU_ = 0;
        waits_ = preemptions_ = 0;
        started_ = false;
        beat();
    }
    long waits() const { return waits_; }
    long preemptions() const { return preemptions_; }
    double longest() const { return longest_; }
    double longestCPU() const { return longestCPU_; }

private:
    static double threadCPU() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    }
    QTimer heartbeat_;
    bool started_ = false;
    Timer::time_point last_;
    double lastCPU_ = 0;
    double longest_ = 0;
    double longestCPU_ = 0;
    long lastWaits_ = 0;
    long lastPreemptions_ = 0;
    long waits_ = 0;
    long preemptions_ = 0;
};

MailAccount serverAccount(const DovecotServer& server, SecretStore& secrets) {
    MailAccount account = benchAccount(server);
    MailKeychain::save(DovecotServer::password, account.id, "imap", secrets);
    return account;
}

AppModel::Environment environmentFor(const fs::path& root, const std::shared_ptr<MailTransport>& transport,
                                     SecretStore& secrets) {
    AppModel::Environment environment;
    environment.defaults = std::make_shared<QSettings>(
        QString::fromStdString((root / "defaults.ini").string()), QSettings::IniFormat);
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.transport = transport;
    environment.secrets = &secrets;
    // AI run folders stay inside the benchmark's own folder.
    environment.runFolderBase = root / "runs";
    return environment;
}

std::string liveMessage(int number) {
    char date[64];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    std::string n = std::to_string(number);
    return "From: Live <live@example.com>\r\nTo: test@example.com\r\nDate: " + std::string(date) +
           "\r\nSubject: Live message " + n + "\r\nMessage-ID: <live" + n + "." + std::to_string(now) +
           "@example.com>\r\n\r\nNew mail number " + n + ".\r\n";
}

std::vector<std::size_t> numberList(const std::string& text) {
    std::vector<std::size_t> out;
    std::stringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, ','))
        if (!piece.empty()) out.push_back(std::stoul(piece));
    return out;
}

// The account's mail: the server's inbox as corpus messages in UID order
// (the first import's, then older mail from `kOlder` on that grows it to
// each store size, and new mail from `kNew` on).
class Mail {
public:
    static constexpr std::size_t kOlder = 1'000'000;
    static constexpr std::size_t kNew = 2'000'000;

    explicit Mail(std::size_t largest)
        : corpus_(CorpusOptions{.count = std::max<std::size_t>(largest, 1000)}) {}
    const Corpus& corpus() const { return corpus_; }

    // Puts `count` messages into the inbox: the next older ones, or new ones.
    std::vector<std::string> add(std::size_t count, bool fresh) {
        std::vector<std::string> raw;
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t index =
                fresh ? kNew + nextNew_++ : (inbox_.size() < first_ ? inbox_.size() : kOlder + nextOlder_++);
            inbox_.push_back(index);
            raw.push_back(corpus_.raw(index));
        }
        return raw;
    }
    std::vector<std::string> fresh(std::size_t count) { return add(count, true); }
    // The first import's messages (the start of the inbox).
    std::vector<std::string> first(std::size_t count) {
        first_ = count;
        return add(count, false);
    }
    std::size_t inboxSize() const { return inbox_.size(); }

    // The inbox as a sync stores it, in slices of up to `slice` messages:
    // each message under its server id (its UID is its place in the inbox).
    template <class Each>
    void eachStoredSlice(const MailAccount& account, const std::string& validity, std::size_t slice,
                         Each&& each) const {
        const std::string prefix = account.id.string() + "/" + account.mailbox + "/" + validity + "/";
        std::size_t at = 0;
        while (at < inbox_.size()) {
            // A run of consecutive corpus messages, parsed together.
            std::size_t end = at + 1;
            while (end < inbox_.size() && end - at < slice && inbox_[end] == inbox_[end - 1] + 1)
                ++end;
            auto messages = corpus_.messages(inbox_[at], end - at, account);
            for (std::size_t i = 0; i < messages.size(); ++i) {
                auto uid = static_cast<std::int64_t>(at + i + 1);
                messages[i].uid = uid;
                messages[i].id = prefix + std::to_string(uid);
            }
            each(std::move(messages));
            at = end;
        }
    }

private:
    Corpus corpus_;
    std::vector<std::size_t> inbox_;
    std::size_t first_ = 0;
    std::size_t nextOlder_ = 0;
    std::size_t nextNew_ = 0;
};

// The inbox's UID validity, as doveadm tells it.
std::string inboxValidity(const DovecotServer& server) {
    std::string out =
        server.doveadm({"mailbox", "status", "-u", DovecotServer::user, "uidvalidity", "INBOX"}).output;
    std::string digits;
    for (char c : out)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

struct Pair {
    double ours = 0;
    MbsyncNotmuch::Times theirs;
};

void printPairs(const char* title, const std::vector<Pair>& runs, bool compared) {
    std::vector<double> ours, mbsync, notmuch, theirs;
    for (const auto& run : runs) {
        ours.push_back(run.ours);
        mbsync.push_back(run.theirs.mbsync);
        notmuch.push_back(run.theirs.notmuch);
        theirs.push_back(run.theirs.total());
    }
    std::printf("    %-34s Brevant %8.1f ms", title, median(ours) * 1000);
    if (compared) {
        std::printf("   mbsync %7.1f + notmuch new %7.1f = %8.1f ms   ratio %5.2f", median(mbsync) * 1000,
                    median(notmuch) * 1000, median(theirs) * 1000, median(theirs) / median(ours));
    }
    std::printf("   (runs:");
    for (double value : ours)
        std::printf(" %.0f", value * 1000);
    // Theirs run by run too: a second's sleep in some runs shows here, not in a median.
    if (compared) {
        std::printf("; theirs:");
        for (double value : theirs)
            std::printf(" %.0f", value * 1000);
    }
    std::printf(")\n");
}

// Sets the account's IMAP port in the open workspace (loopback or the proxy).
void pointAccountAt(AppModel& model, int port) {
    model.updateState(Aspect::accounts, [&](WorkspaceState& state) {
        for (auto& account : state.accounts)
            account.imapPort = port;
    });
    model.save();
}

// The user's sync, from the call until the operation ends; seconds.
double timedSync(QCoreApplication& app, AppModel& model) {
    auto start = Timer::now();
    model.sync();
    runUntil(
        app, [&] { return !model.busy(); }, 600);
    double seconds = millisecondsBetween(start, Timer::now()) / 1000;
    if (model.error()) std::printf("    error: %s\n", model.error()->c_str());
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::size_t importCount = 1000;
    std::vector<std::size_t> sizes = {1000, 10000, 100000};
    std::optional<std::vector<std::size_t>> compareSizes;
    int repeat = 5, liveRuns = 5, delayMs = 25;
    bool newProcesses = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--import" && i + 1 < argc)
            importCount = std::stoul(argv[++i]);
        else if (arg == "--sizes" && i + 1 < argc)
            sizes = numberList(argv[++i]);
        else if (arg == "--compare-sizes" && i + 1 < argc)
            compareSizes = numberList(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc)
            repeat = std::stoi(argv[++i]);
        else if (arg == "--live-runs" && i + 1 < argc)
            liveRuns = std::stoi(argv[++i]);
        else if (arg == "--delay-ms" && i + 1 < argc)
            delayMs = std::stoi(argv[++i]);
        else if (arg == "--new-processes")
            newProcesses = true;
        else {
            std::cerr
                << "usage: brevant-sync-bench [--import N] [--sizes 1000,10000,100000] [--repeat N] "
                   "[--delay-ms 25] [--compare-sizes 1000,10000,100000] [--live-runs N] [--new-processes]\n";
            return 2;
        }
    }
    std::sort(sizes.begin(), sizes.end());
    if (!compareSizes) compareSizes = sizes;
    auto compared = [&](std::size_t size) {
        return std::find(compareSizes->begin(), compareSizes->end(), size) != compareSizes->end();
    };
    std::size_t largest = sizes.empty() ? importCount : sizes.back();

    fs::path work = fs::temp_directory_path() / ("brevant-sync-bench-" + std::to_string(::getpid()));
    MemorySecretStore secrets;
    DovecotServer server({.prestarted = !newProcesses});
    auto transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    DelayingProxy proxy(server.imapsPort(), std::chrono::milliseconds(delayMs));
    Mail mail(largest);
    std::uint64_t inboxBytes = 0;
    {
        std::vector<std::string> raw = mail.first(importCount);
        for (const auto& each : raw)
            inboxBytes += each.size();
        server.put("INBOX", raw);
    }
    const std::vector<std::pair<const char*, int>> links = {{"loopback", server.imapsPort()},
                                                            {"25 ms proxy", proxy.port()}};
    std::printf(
        "Sync benchmark: Dovecot on 127.0.0.1 (implicit TLS), inbox of %zu messages (%.1f MB, every one "
        "under 512 KB), median of %d runs\n",
        importCount, static_cast<double>(inboxBytes) / 1e6, repeat);
    std::printf("Server processes: %s\n",
                newProcesses ? "a new login and a new imap process for each connection"
                             : "one login process for every connection, imap processes started ahead");
    std::printf("Proxy: every chunk held %d ms in each direction (a round trip costs %d ms)\n", delayMs,
                2 * delayMs);
    std::printf(
        "Brevant: the app model's own operations (connect, sync) in this process, knowledge base in SQLite "
        "(WAL, one transaction per account sync, flushed to disk at its commit: SQLite's default "
        "synchronous=FULL)\n");
    std::printf("Theirs: %s\n", MbsyncNotmuch::kSettings);
    std::printf("  (%s)\n", MbsyncNotmuch::kQuietMaildir);
    std::printf(
        "What still differs: Brevant syncs INBOX and Sent (one connection; Sent is empty here), checks "
        "the connection first when connecting, fetches the first 512 KB of each message (here the whole "
        "message), stores cleaned text and a full-text index, flushes them to disk once per sync and "
        "publishes the list; mbsync syncs INBOX into one file per message and flushes nothing (FSync no), "
        "notmuch new indexes the files and flushes its Xapian database (a few fdatasync calls when mail "
        "is new); they start as processes. Live sync (3) is Brevant's alone: mbsync has no IDLE mode.\n");
    std::printf(
        "Where the 10-new time goes: the new messages are written into the server's maildir just before "
        "each run, and for a while after such a change each session that opens INBOX waits while Dovecot "
        "reads the folder's dovecot-uidlist and file names again (maildir_uidlist_refresh, "
        "maildir_filename_base_hash), work that grows with the folder (its answer to the first commands "
        "took 5-30 ms at 1,000 messages and 50-190 ms at 10,000 on a busy machine, against 1-10 ms with "
        "nothing new). That is the server's work, and ours runs first after the change, so it falls on "
        "ours at least. Ours then stores the new mail (one commit, flushed), merges it into the listed "
        "messages, which it shares (a pass over the list's pointers: about 1.5 ms at 10,000), and "
        "publishes it.\n\n");
    // Dovecot indexes a new maildir on first access; no side pays for that.
    {
        IMAPConnection warm("localhost", server.caCertificate());
        MailAccount account = serverAccount(server, secrets);
        warm.sync(account, DovecotServer::password, std::set<std::string>{});
    }

    // ---- 1. First import: connect, side by side with mbsync + notmuch new ----
    std::printf(
        "1. First import of %zu messages (Brevant: connect until \"Connected.\"; theirs: mbsync into an "
        "empty Maildir, then notmuch new):\n",
        importCount);
    for (const auto& [name, port] : links) {
        std::vector<Pair> runs;
        for (int run = 0; run < repeat; ++run) {
            fs::path root = work / ("import-" + std::to_string(run) + "-" + std::to_string(port));
            SyncTurnRecorder turns;
            AppModel model(environmentFor(root, transport, secrets));
            runUntil(
                app, [&] { return !model.isLoading(); }, 60);
            MailAccount account = serverAccount(server, secrets);
            account.imapPort = port;
            auto start = Timer::now();
            model.connect(account, DovecotServer::password, "");
            runUntil(
                app, [&] { return !model.busy(); }, 600);
            Pair pair;
            pair.ours = millisecondsBetween(start, Timer::now()) / 1000;
            if (model.messages().size() != importCount || model.error())
                std::printf("    warning: %zu messages listed; %s\n", model.messages().size(),
                            model.error() ? model.error()->c_str() : "");
            MbsyncNotmuch theirs(root / "theirs", port, server.caCertificate(), DovecotServer::user,
                                 DovecotServer::password);
            pair.theirs = theirs.run();
            if (theirs.count() != static_cast<long>(importCount))
                std::printf("    warning: notmuch counts %ld messages\n", theirs.count());
            if (run == 0)
                std::printf(
                    "    bytes fetched: Brevant %.1f MB of message data, mbsync %.1f MB of message files\n",
                    static_cast<double>(inboxBytes) / 1e6, static_cast<double>(theirs.inboxBytes()) / 1e6);
            runs.push_back(pair);
        }
        printPairs(name, runs, true);
    }
    std::printf("\n");

    // ---- 2. Incremental syncs at each size, on the server and in the store ----
    std::printf("2. Incremental syncs (the user's sync: INBOX and Sent, until the operation ends), with the "
                "inbox on the server holding every stored message:\n");
    std::unique_ptr<AppModel> liveModel;
    const std::string validity = inboxValidity(server);
    struct Row {
        std::size_t size;
        const char* link;
        std::vector<Pair> upToDate, tenNew;
        bool compared;
    };
    std::vector<Row> table;
    for (std::size_t size : sizes) {
        fs::path root = work / ("store-" + std::to_string(size));
        MailAccount account = serverAccount(server, secrets);
        // The inbox grows to the size (it only grows: new mail of smaller sizes stays).
        {
            auto start = Timer::now();
            if (mail.inboxSize() < size) server.put("INBOX", mail.add(size - mail.inboxSize(), false));
            std::printf("  %zu on the server and in the store (inbox grown in %.1f s", mail.inboxSize(),
                        millisecondsBetween(start, Timer::now()) / 1000);
        }
        {
            MailDatabase database(root / "Personal");
            auto start = Timer::now();
            mail.eachStoredSlice(account, validity, 5000,
                                 [&](std::vector<MailMessage> messages) { database.upsert(messages); });
            WorkspaceState state;
            state.accounts = {account};
            state.preferences.monitoring = false;
            database.saveState(state);
            std::printf(", our store written in %.1f s; a first sync of ours records where it stands):\n",
                        millisecondsBetween(start, Timer::now()) / 1000);
        }
        bool compare = compared(size);
        std::optional<MbsyncNotmuch> theirs;
        if (compare) {
            auto start = Timer::now();
            theirs.emplace(root / "theirs", server.imapsPort(), server.caCertificate(), DovecotServer::user,
                           DovecotServer::password);
            theirs->run();
            std::printf(
                "    (theirs: Maildir and notmuch database of %ld messages made by mbsync and notmuch "
                "new in %.1f s)\n",
                theirs->count(), millisecondsBetween(start, Timer::now()) / 1000);
        }

        auto model = std::make_unique<AppModel>(environmentFor(root, transport, secrets));
        runUntil(
            app, [&] { return !model->isLoading(); }, 600);
        timedSync(app, *model);
        if (theirs) theirs->run();
        std::printf("    published: %zu messages\n", model->messages().size());
        const std::size_t onServer = mail.inboxSize();
        for (const auto& [name, port] : links) {
            pointAccountAt(*model, port);
            if (theirs) theirs->setPort(port);
            runUntil(
                app, [] { return false; }, 0.2);
            std::vector<Pair> upToDate, tenNew;
            for (int run = 0; run < repeat; ++run) {
                Pair pair;
                pair.ours = timedSync(app, *model);
                if (theirs) pair.theirs = theirs->run();
                upToDate.push_back(pair);
            }
            for (int run = 0; run < repeat; ++run) {
                server.put("INBOX", mail.fresh(10));
                auto before = model->messages().size();
                Pair pair;
                pair.ours = timedSync(app, *model);
                if (model->messages().size() != before + 10)
                    std::printf("    warning: %zu new messages listed\n", model->messages().size() - before);
                if (theirs) pair.theirs = theirs->run();
                tenNew.push_back(pair);
            }
            std::string title = std::string(name) + ", nothing new";
            printPairs(title.c_str(), upToDate, compare);
            title = std::string(name) + ", 10 new";
            printPairs(title.c_str(), tenNew, compare);
            table.push_back({onServer, name, upToDate, tenNew, compare});
        }
        if (size == largest) {
            liveModel = std::move(model);
        }
    }
    // The same figures as one table (medians, ms; ratio = theirs / ours, above 1: Brevant is faster;
    // messages: on the server and in the store when the size's runs began).
    std::printf("\n  %-9s %-12s | %-30s | %-30s\n", "messages", "link", "nothing new: ours / theirs (ratio)",
                "10 new: ours / theirs (ratio)");
    for (const auto& row : table) {
        auto cell = [&](const std::vector<Pair>& runs) {
            std::vector<double> ours, theirs;
            for (const auto& run : runs) {
                ours.push_back(run.ours * 1000);
                theirs.push_back(run.theirs.total() * 1000);
            }
            char text[80];
            if (row.compared)
                std::snprintf(text, sizeof text, "%7.1f / %7.1f (%5.2f)", median(ours), median(theirs),
                              median(theirs) / median(ours));
            else
                std::snprintf(text, sizeof text, "%7.1f / -", median(ours));
            return std::string(text);
        };
        std::printf("  %-9zu %-12s | %-34s | %-30s\n", row.size, row.link, cell(row.upToDate).c_str(),
                    cell(row.tenNew).c_str());
    }
    std::printf("\n");

    // ---- 3. Live sync of one new message into the largest store ----
    if (liveModel && liveRuns > 0) {
        AppModel& model = *liveModel;
        pointAccountAt(model, server.imapsPort());
        model.updateState(Aspect::preferences,
                          [](WorkspaceState& state) { state.preferences.monitoring = true; });
        model.save();
        model.refreshWatchers();
        // The watcher's first signal syncs once; wait until that pass is over.
        runUntil(
            app, [&] { return model.liveSync() != nullptr; }, 60);
        runUntil(
            app, [&] { return !model.liveSync(); }, 600);
        std::printf("3. Live sync into a workspace of %zu messages (doveadm save until published):\n",
                    model.messages().size());
        std::printf(
            "   The notice: when an IDLE session of the benchmark's own (a second connection, the inbox "
            "opened read-only, a thread that only reads) reads the server's \"* n EXISTS\". The app's "
            "watcher is told by the same server in its own session at about the same moment; from the "
            "notice on, the time is the app's: its watcher, the live-sync pause of 1000 ms, the pass "
            "(connect, fetch, store) and publishing. Before the notice it is the server's: doveadm save, "
            "then Dovecot's own wait after a change before it tells IDLE sessions.\n");
        IdleObserver observer(server.imapsPort(), server.caCertificate(), DovecotServer::user,
                              DovecotServer::password);
        // A second session of the same kind shows how far apart the server
        // tells two IDLE sessions (the app's watcher is a third).
        IdleObserver witness(server.imapsPort(), server.caCertificate(), DovecotServer::user,
                             DovecotServer::password);
        SyncTurnRecorder turns;
        double worstTurn = 0, worstCPU = 0, widestSpread = 0;
        std::vector<double> delays, notifyDelays, serverParts, clientParts;
        for (int run = 0; run < liveRuns; ++run) {
            runUntil(
                app, [] { return false; }, 0.5);
            auto before = model.messages().size();
            long announced = observer.exists();
            auto saved = Timer::now();
            server.save("INBOX", liveMessage(run));
            auto savedEnd = Timer::now();
            double doveadm = millisecondsBetween(saved, savedEnd);
            // doveadm runs on this thread here; the model's turns count from its end.
            turns.reset();
            if (!runUntil(
                    app, [&] { return model.messages().size() > before; }, 120)) {
                std::printf("    run %d: the message did not arrive\n", run + 1);
                continue;
            }
            auto published = Timer::now();
            runUntil(
                app, [&] { return !model.liveSync(); }, 120);
            double ended = millisecondsBetween(published, Timer::now());
            double delay = millisecondsBetween(saved, published);
            delays.push_back(delay);
            worstTurn = std::max(worstTurn, turns.longest());
            worstCPU = std::max(worstCPU, turns.longestCPU());
            // The observer's thread stamped the notice long before publishing
            // (the pause alone is a second); it only has to be looked up.
            std::string split = "no notice seen by the IDLE session";
            if (auto noticed = observer.noticeOf(announced + 1, 5)) {
                double notify = millisecondsBetween(savedEnd, *noticed);
                double client = millisecondsBetween(*noticed, published);
                notifyDelays.push_back(notify);
                serverParts.push_back(doveadm + notify);
                clientParts.push_back(client);
                if (auto seconded = witness.noticeOf(announced + 1, 5))
                    widestSpread = std::max(widestSpread, std::abs(millisecondsBetween(*noticed, *seconded)));
                char text[160];
                std::snprintf(text, sizeof text,
                              "Dovecot's notify delay %.0f ms, notice to published %.0f ms", notify, client);
                split = text;
            }
            std::printf(
                "    run %d: %.0f ms (doveadm save %.0f ms, %s, of it the live-sync pause 1000 ms); the pass "
                "ended %.0f ms after publishing; longest main-thread turn %.1f ms (processor %.1f ms; in it "
                "%ld waits, %ld pre-emptions)\n",
                run + 1, delay, doveadm, split.c_str(), ended, turns.longest(), turns.longestCPU(),
                turns.waits(), turns.preemptions());
        }
        auto summary = [](const char* title, const std::vector<double>& values, const char* after) {
            if (values.empty()) return;
            std::printf("    %s: median %.0f ms, best %.0f ms, worst %.0f ms%s\n", title, median(values),
                        *std::min_element(values.begin(), values.end()),
                        *std::max_element(values.begin(), values.end()), after);
        };
        summary("save to published", delays, " (target under 1,500 ms)");
        summary("  the server's part in all (doveadm save and the notify delay)", serverParts, "");
        summary("  of the server's part, Dovecot's notify delay (doveadm's end to the notice)", notifyDelays,
                "");
        summary("  the client's part: notice to published", clientParts,
                " (of it the live-sync pause 1000 ms; the rest is the watcher's hand-off, the pass and "
                "publishing)");
        if (!serverParts.empty())
            std::printf(
                "    so the 1,500 ms target leaves the client %.0f ms from the notice (median), the 1000 ms "
                "pause included; two IDLE sessions of the benchmark's own were told at most %.1f ms apart\n",
                1500 - median(serverParts), widestSpread);
        std::printf(
            "    longest main-thread turn (target under 50 ms): %.1f ms wall clock, %.1f ms processor\n",
            worstTurn, worstCPU);
        if (model.error()) std::printf("    error: %s\n", model.error()->c_str());
    }
    liveModel.reset();
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return 0;
}
