// What the application model keeps in memory at rest on a large workspace,
// against the message list's own bytes: resident memory (anonymous, file
// backed, in huge pages) and malloc's live bytes once the load and what is
// derived from the list (contacts, follow-ups, positions) have settled; then
// the same after the list is replaced by a reload, with the peak in between.
// Prints figures; asserts nothing. One size per process, so that one size's
// freed memory does not count in the next.
//
// There is no peer side here: notmuch and mu keep no list in memory, and
// their resident figures on the same corpus are printed by brevant-app-bench.
//
//   brevant-memory-bench [--messages N] [--work DIR] [--keep]

#include "AppModel.h"
#include "BenchOptions.h"
#include "Corpus.h"
#include "Database.h"

#include <QCoreApplication>
#include <QSettings>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

// A field of /proc/self/status or smaps_rollup, in MiB.
double procMiB(const char* file, const std::string& field) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
    return 0;
}

// Resets the peak resident size, so that VmHWM measures what follows.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double mallocLiveMiB() {
    struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
}

std::size_t heapBytes(const std::string& text) {
    // The short-string buffer lives inside the string itself.
    return text.capacity() > 15 ? text.capacity() + 1 : 0;
}

// The bytes the list's messages hold: each record in its shared block, the
// text it points to, and the list's own pointers.
double listMiB(const MessageList& list) {
    std::size_t bytes = list.entries().capacity() * sizeof(MessageList::Entry);
    for (const auto& message : list) {
        bytes += sizeof(MailMessage) + 16; // the shared block's counts
        for (const std::string* text : {&message.id, &message.sender, &message.senderName,
                                        &message.recipients, &message.subject, &message.body})
            bytes += heapBytes(*text);
        if (message.cc) bytes += heapBytes(*message.cc);
        bytes += message.attachments.capacity() * sizeof(std::string);
        for (const auto& name : message.attachments)
            bytes += heapBytes(name);
    }
    return static_cast<double>(bytes) / 1048576.0;
}

void report(const char* when, const MessageList& list) {
    double resident = procMiB("/proc/self/status", "VmRSS:");
    double anonymous = procMiB("/proc/self/status", "RssAnon:");
    double file = procMiB("/proc/self/status", "RssFile:");
    double huge = procMiB("/proc/self/smaps_rollup", "AnonHugePages:");
    double own = listMiB(list);
    std::printf("%s: %zu messages, the list's own bytes %.1f MiB\n", when, list.size(), own);
    std::printf("  resident %.1f MiB (anonymous %.1f, file %.1f, in huge pages %.1f); malloc live %.1f MiB\n",
                resident, anonymous, file, huge, mallocLiveMiB());
    std::printf("  resident / list %.2f, anonymous / list %.2f, malloc live / list %.2f\n", resident / own,
                anonymous / own, mallocLiveMiB() / own);
}

// Resident memory once the C library has given back what it holds free: how
// much of the rest is free memory kept resident. Done last, as the trim
// changes what follows.
void reportTrimmed(const MessageList& list) {
    malloc_trim(0);
    double resident = procMiB("/proc/self/status", "VmRSS:");
    std::printf("  after malloc_trim(0): resident %.1f MiB (%.2f of the list)\n", resident,
                resident / listMiB(list));
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    BenchOptions options = BenchOptions::read(argc, argv, "brevant-memory-bench", {{100000}, {}, false, 1});
    auto root = options.work / "data";
    auto folder = root / "Personal";
    std::size_t wanted = options.sizes.front();
    {
        MailDatabase database(folder);
        MailAccount account;
        account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
        account.email = "me@example.com";
        std::size_t stored = database.indexedMessageIDs(account.id).size();
        if (stored < wanted) {
            Corpus corpus(CorpusOptions{.count = wanted});
            for (std::size_t first = stored; first < wanted; first += 5000)
                database.upsert(corpus.messages(first, std::min<std::size_t>(5000, wanted - first), account));
        }
    }
    // What the process holds before the model: the libraries and the corpus
    // made above (given back as far as malloc can).
    malloc_trim(0);
    std::printf("Model memory benchmark: workspace of %zu messages (%s)\n", wanted, folder.c_str());
    std::printf("before the model: resident %.1f MiB, malloc live %.1f MiB\n\n",
                procMiB("/proc/self/status", "VmRSS:"), mallocLiveMiB());

    auto settings = std::make_shared<QSettings>(
        QString::fromStdString((options.work / "defaults.ini").string()), QSettings::IniFormat);
    AppModel::Environment environment;
    environment.defaults = settings;
    environment.arguments = QStringList{"brevant", "--data-dir", QString::fromStdString(root.string())};
    environment.runFolderBase = options.work / "runs";

    // Until the load and everything derived from the list are done, and a
    // few seconds of quiet after (the work released on workers ends).
    auto settle = [&](AppModel& model) {
        auto start = Timer::now();
        while (model.isLoading() || !model.contactsUpToDate() || !model.followUpsUpToDate()) {
            (void)model.followUps();
            app.processEvents(QEventLoop::AllEvents, 50);
        }
        double settled = std::chrono::duration<double>(Timer::now() - start).count();
        auto quiet = Timer::now();
        while (Timer::now() - quiet < std::chrono::seconds(3))
            app.processEvents(QEventLoop::AllEvents, 50);
        return settled;
    };

    resetPeak();
    AppModel model(environment);
    double first = settle(model);
    std::printf("settled %.1f s after the model was made; peak resident %.1f MiB\n", first,
                procMiB("/proc/self/status", "VmHWM:"));
    report("at rest after the load", *model.messagesSnapshot());

    resetPeak();
    model.load(false);
    double again = settle(model);
    std::printf("\nreload settled after %.1f s; peak resident meanwhile %.1f MiB\n", again,
                procMiB("/proc/self/status", "VmHWM:"));
    report("at rest after the reload", *model.messagesSnapshot());
    reportTrimmed(*model.messagesSnapshot());

    options.finish();
    return 0;
}
