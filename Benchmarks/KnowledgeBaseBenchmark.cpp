// Knowledge-base figures at real mailbox sizes: upsert throughput, reading
// every message, and chat-evidence latency. Prints a report; asserts nothing.
//
//   brevant-kb-bench [--quick] [--work DIR] [--keep] [--batch N] [--repeat N]
//                    [--upsert-sizes 0,10000,50000] [--all-sizes 10000,50000]
//                    [--chat-sizes 10000,100000]

#include "Corpus.h"
#include "Database.h"
#include "MailSearch.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

double secondsSince(Timer::time_point start) {
    return std::chrono::duration<double>(Timer::now() - start).count();
}

// Resident memory figures of this process, in MiB (VmRSS, VmHWM).
double statusMiB(const char* key) {
    // The key must carry its colon, as in "VmRSS:", because the number is read from one character
    // past the key, which skips the tab after it. The kernel gives these figures in kB, so
    // dividing by 1024 yields MiB.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0)
            return std::strtod(line.c_str() + std::strlen(key) + 1, nullptr) / 1024.0;
    }
    // No line starts with the key, so the caller sees a plain zero rather than an error.
    return 0;
}

// Resets the peak resident size, so that VmHWM measures what follows.
bool resetPeak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // Flushing here makes a refused write show up in the returned state; without it the text could
    // still sit in the stream's buffer.
    return static_cast<bool>(out.flush());
}

// Reads a comma-separated list and skips empty pieces, so "10000,,50000" gives two sizes. The
// order given is kept.
std::vector<std::size_t> sizesFrom(const std::string& text) {
    std::vector<std::size_t> sizes;
    std::stringstream in(text);
    std::string piece;
    while (std::getline(in, piece, ','))
        if (!piece.empty()) sizes.push_back(static_cast<std::size_t>(std::stoull(piece)));
    return sizes;
}

// Takes its values by copy because it sorts them; p runs from 0 to 1, and an empty list gives 0.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The rank may fall between two values, and the result is then interpolated. For 10, 20, 30,
    // 40, 50 and p = 0.95 the rank is 3.8, so the result is 40 + 0.8 * 10 = 48.
    double rank = p * static_cast<double>(values.size() - 1);
    auto low = static_cast<std::size_t>(rank);
    // Keeps the upper neighbour inside the list when p is 1 or there is a single value.
    auto high = std::min(low + 1, values.size() - 1);
    return values[low] + (values[high] - values[low]) * (rank - static_cast<double>(low));
}

std::string megabytes(std::uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

// Counts the write-ahead log too, since SQLite keeps committed pages there until a checkpoint
// moves them into the main file.
std::uintmax_t storeBytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const char* name : {"knowledge.sqlite", "knowledge.sqlite-wal"}) {
        std::error_code error;
        auto size = fs::file_size(folder / name, error);
        // A file that does not exist, such as a log not yet created, adds nothing.
        if (!error) total += size;
    }
    return total;
}

// The input of one chatEvidence call. A question without a plan or earlier messages leaves those
// two empty.
struct Question {
    std::string text;
    std::optional<SearchPlan> plan;
    std::set<std::string> previous;
};

// Questions whose times are pooled into one median, p95 and maximum.
struct QuestionSet {
    std::string name;
    std::vector<Question> questions;
};

std::string firstName(const std::string& name) {
    // A name without a space comes back whole, because substr then gets npos as its length.
    return name.substr(0, name.find(' '));
}

// Builds the same questions on every run for the same IDs. It needs at least four recent IDs and a
// vocabulary of at least sixteen topics, since it takes fixed-length slices from both.
std::vector<QuestionSet> questionSets(const std::vector<std::string>& recentIDs) {
    const auto& v = Corpus::vocabulary();
    QuestionSet typical{"typical", {}};
    for (std::size_t i = 0; i < 6; ++i) {
        // Differing strides vary the combinations from round to round, and the modulo keeps each
        // index inside its list. For i = 2 the indexes before wrapping are 14 for the person, 13
        // for the address, 22 for the topic and 30 for the other topic.
        const auto& person = v.people[(i * 7) % v.people.size()];
        const auto& address = v.addresses[(i * 5 + 3) % v.addresses.size()];
        const auto& topic = v.topics[(i * 11) % v.topics.size()];
        const auto& other = v.topics[(i * 13 + 4) % v.topics.size()];
        typical.questions.push_back(
            {"What did " + firstName(person) + " say about the " + topic + "?", {}, {}});
        typical.questions.push_back({"emails from " + address, {}, {}});
        typical.questions.push_back({"messages from " + person + " about the " + other, {}, {}});
        typical.questions.push_back({"when is the " + topic + " review for Apollo", {}, {}});
        typical.questions.push_back({"What's new today?", {}, {}});
        typical.questions.push_back(
            {"Any " + topic + " updates from " + person + "?",
             SearchPlan{{topic, other, "apollo", "kestrel", firstName(person)}, 30, std::nullopt},
             {}});
        // A follow-up that names nobody; the four IDs passed with it stand for the messages of the
        // earlier answer.
        typical.questions.push_back({"did they send the " + other + " yet?",
                                     {},
                                     std::set<std::string>(recentIDs.begin(), recentIDs.begin() + 4)});
    }

    QuestionSet worst{"worst case", {}};
    worst.questions.push_back({"the and update team week please thanks time still new before after", {}, {}});
    // Twenty-four distinct made-up words, differing in one letter from a to x, so the search gets
    // many terms that ordinary mail is unlikely to contain.
    std::string nonsense;
    for (int i = 0; i < 24; ++i)
        nonsense += "qzxv" + std::string(1, static_cast<char>('a' + i)) + "lorptamek ";
    worst.questions.push_back({nonsense, {}, {}});
    // Imitates a long pasted text: topics are appended, starting over when the list runs out,
    // until at least 6000 characters are reached.
    std::string pasted;
    for (std::size_t i = 0; pasted.size() < 6000; ++i)
        pasted += v.topics[(i * 7) % v.topics.size()] + " thanks ";
    worst.questions.push_back({pasted, {}, {}});
    worst.questions.push_back(
        {"what did they say about it", {}, std::set<std::string>(recentIDs.begin(), recentIDs.end())});
    worst.questions.push_back({"everything from " + v.newsletters[0], {}, {}});
    worst.questions.push_back({"what's new?", {}, {}});
    std::vector<std::string> planTerms(v.topics.begin(), v.topics.begin() + 16);
    worst.questions.push_back(
        {"anything relevant", SearchPlan{planTerms, 365, std::string("nobody@nowhere.example")}, {}});
    return {typical, worst};
}

struct Options {
    fs::path work;
    bool keep = false;
    std::size_t batch = 5000;
    int repeat = 5;
    std::vector<std::size_t> upsertSizes = {0, 10000, 50000};
    std::vector<std::size_t> allSizes = {10000, 50000};
    std::vector<std::size_t> chatSizes = {10000, 100000};
};

// Handles arguments from left to right, so a later option overrides an earlier one. An unknown
// option or a missing value ends the process with status 2.
Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Moves the loop's own index forward, so that the value is not read as an option on the
        // next pass.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // Replaces the batch, the repeat count and all three size lists, so options meant to
        // refine it must follow it: "--quick --batch 500" uses 500, while "--batch 500 --quick"
        // uses 1000.
        if (arg == "--quick") {
            options.batch = 1000;
            options.repeat = 3;
            options.upsertSizes = {0, 2000, 5000};
            options.allSizes = {2000, 5000};
            options.chatSizes = {2000, 10000};
        } else if (arg == "--work")
            options.work = value();
        else if (arg == "--keep")
            options.keep = true;
        else if (arg == "--batch")
            options.batch = std::stoull(value());
        else if (arg == "--repeat")
            options.repeat = std::stoi(value());
        else if (arg == "--upsert-sizes")
            options.upsertSizes = sizesFrom(value());
        else if (arg == "--all-sizes")
            options.allSizes = sizesFrom(value());
        else if (arg == "--chat-sizes")
            options.chatSizes = sizesFrom(value());
        else {
            std::cerr << "usage: brevant-kb-bench [--quick] [--work DIR] [--keep] [--batch N] [--repeat N]\n"
                         "       [--upsert-sizes a,b,c] [--all-sizes a,b] [--chat-sizes a,b]\n";
            std::exit(2);
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    // Remembered because options.work is filled in below, and only a folder made here may be
    // deleted at the end.
    bool madeWork = options.work.empty();
    if (madeWork) {
        std::string pattern = (fs::temp_directory_path() / "brevant-kb-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so the string holds the real path
        // afterwards.
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        options.work = pattern;
    }

    // The upsert trials read up to one batch beyond the stored messages, so the corpus must reach
    // past the largest size. With the defaults that is 100000 + 5000 = 105000. The count also sets
    // how the dates are spread, so other sizes give the messages other dates.
    std::size_t largest = options.batch;
    for (const auto* list : {&options.upsertSizes, &options.allSizes, &options.chatSizes})
        for (auto size : *list)
            largest = std::max(largest, size + options.batch);
    Corpus corpus(CorpusOptions{.count = largest});
    // The clock stands at the date of the newest mail, so questions about today do not depend on
    // the day of the run.
    FixedClock now(corpus.options().end);
    MailAccount account;
    // A fixed account ID keeps the message IDs built from it further down the same in every run.
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000001");
    account.email = "me@example.com";

    std::cout << "Knowledge base benchmark (corpus of " << largest << " messages, seed "
              << corpus.options().seed << ", folder " << options.work << ")\n\n";

    auto folder = options.work / "Personal";
    MailDatabase db(folder, now);
    // Both the number of messages imported and the corpus index of the next one.
    std::size_t stored = 0;
    double parseSeconds = 0, importSeconds = 0;
    // Imports the corpus up to the target in batches, timing parsing and upserting apart. Going
    // from 0 to 12000 with batches of 5000 takes steps of 5000, 5000 and 2000. It cannot shrink
    // the store, so sizes must be visited in ascending order.
    auto grow = [&](std::size_t target) {
        while (stored < target) {
            std::size_t n = std::min(options.batch, target - stored);
            auto start = Timer::now();
            auto messages = corpus.messages(stored, n, account);
            parseSeconds += secondsSince(start);
            start = Timer::now();
            db.upsert(messages);
            importSeconds += secondsSince(start);
            stored += n;
        }
    };

    // Every figure in order of growing store size.
    std::set<std::size_t> sizes;
    // The set merges duplicates and sorts, which gives grow its ascending order; the defaults
    // become 0, 10000, 50000 and 100000.
    for (const auto* list : {&options.upsertSizes, &options.allSizes, &options.chatSizes})
        sizes.insert(list->begin(), list->end());
    auto wanted = [](const std::vector<std::size_t>& list, std::size_t size) {
        return std::find(list.begin(), list.end(), size) != list.end();
    };
    // Tried once up front to learn whether peaks can be measured; the report marks the figure if
    // not.
    bool peakWorks = resetPeak();

    for (auto size : sizes) {
        grow(size);
        std::cout << "Store of " << size << " messages (" << megabytes(storeBytes(folder)) << " on disk)\n";

        if (wanted(options.upsertSizes, size)) {
            // New mail is the next messages of the corpus; the store is put back afterwards.
            for (auto batchSize : {options.batch / 5, options.batch}) {
                // A batch below five makes the smaller trial zero, which would leave nothing to
                // time and a division by zero in the rates.
                if (batchSize == 0) continue;
                // Starts at the first index not yet stored, so the first upsert meets only new
                // messages. The stored count is left alone because the trial is undone below.
                auto messages = corpus.messages(stored, batchSize, account);
                std::vector<std::string> ids;
                for (const auto& m : messages)
                    ids.push_back(m.id);
                auto start = Timer::now();
                db.upsert(messages);
                double insert = secondsSince(start);
                start = Timer::now();
                // The same messages again, so this time each one already exists and is replaced.
                db.upsert(messages);
                double replace = secondsSince(start);
                start = Timer::now();
                // Puts the store back to its size before the trial, which the next trial and the
                // later sizes rely on.
                db.removeMessages(ids);
                double remove = secondsSince(start);
                std::printf(
                    "  upsert %5zu new: %7.3f s (%6.0f msg/s, %6.1f us/msg); again (replacing): %7.3f s "
                    "(%6.0f msg/s); removeMessages: %6.3f s\n",
                    batchSize, insert, static_cast<double>(batchSize) / insert,
                    insert * 1e6 / static_cast<double>(batchSize), replace,
                    static_cast<double>(batchSize) / replace, remove);
            }
        }

        if (wanted(options.allSizes, size)) {
            double before = statusMiB("VmRSS:");
            double fileBefore = statusMiB("RssFile:");
            // Counts bytes in use on the heap, since resident memory can stay high after memory
            // has been freed.
            double heapBefore = static_cast<double>(mallinfo2().uordblks) / 1048576.0;
            // Has to come right before the call; otherwise the peak would still include the
            // imports and upsert trials.
            resetPeak();
            auto start = Timer::now();
            auto all = db.allMessages();
            double seconds = secondsSince(start);
            // Read before anything else allocates, so that the peak belongs to the call alone.
            double peak = statusMiB("VmHWM:");
            double mapped = statusMiB("RssFile:") - fileBefore;
            double heap = static_cast<double>(mallinfo2().uordblks) / 1048576.0 - heapBefore;
            std::size_t bodyBytes = 0;
            for (const auto& m : all)
                bodyBytes += m.body.size();
            std::printf(
                "  allMessages(): %zu messages in %.3f s; peak resident memory %s+%.0f MiB (of it about "
                "%.0f MiB mapped database pages); the result holds %.0f MiB of heap (bodies %.0f MiB)\n",
                all.size(), seconds, peakWorks ? "" : "(not measurable) ", peak - before, mapped, heap,
                static_cast<double>(bodyBytes) / 1048576.0);
        }

        if (wanted(options.chatSizes, size)) {
            std::vector<std::string> recentIDs;
            // Steps back from the newest message 37 at a time and wraps around, so the numbers
            // stay between 1 and size. For 10000 they are 10000, 9963, 9926 and so on, up to forty
            // of them.
            for (std::size_t i = 0; i < 40 && i < size; ++i)
                recentIDs.push_back(account.id.string() + "/INBOX/1/" +
                                    std::to_string(size - (i * 37) % size));
            auto sets = questionSets(recentIDs);
            // Runs every question twice, first without and then with one newsletter sender marked
            // as spam, to show what the marking costs.
            for (bool spam : {false, true}) {
                if (spam) db.setSpam(Corpus::vocabulary().newsletters[1], {}, true);
                for (const auto& set : sets) {
                    std::vector<double> times;
                    double slowest = 0;
                    std::string slowestQuestion;
                    for (const auto& question : set.questions) {
                        // An untimed first call, so the timed ones do not include the cost of cold
                        // caches.
                        db.chatEvidence(question.text, question.previous, 30, question.plan); // warm
                        for (int r = 0; r < options.repeat; ++r) {
                            auto start = Timer::now();
                            auto result =
                                db.chatEvidence(question.text, question.previous, 30, question.plan);
                            double ms = secondsSince(start) * 1000.0;
                            times.push_back(ms);
                            if (ms > slowest) {
                                slowest = ms;
                                // Shortened for the report, as the pasted question runs to
                                // thousands of characters.
                                slowestQuestion = question.text.substr(0, 60);
                            }
                        }
                    }
                    std::printf("  chatEvidence, %-10s%s: median %7.1f ms, p95 %7.1f ms, max %7.1f ms (%zu "
                                "questions x %d); slowest: \"%s\"\n",
                                set.name.c_str(), spam ? " (a spam sender marked)" : "",
                                percentile(times, 0.5), percentile(times, 0.95), slowest,
                                set.questions.size(), options.repeat, slowestQuestion.c_str());
                }
                // Removes the mark again, so larger stores are also measured first without a spam
                // sender.
                if (spam) db.setSpam(Corpus::vocabulary().newsletters[1], {}, false);
            }
        }
        std::cout << "\n";
    }
    // Covers only the imports made by grow; the upsert trials are not part of these totals.
    std::printf("Building the stores: parsing %.1f s, importing %zu messages %.1f s (%.0f msg/s)\n",
                parseSeconds, stored, importSeconds, static_cast<double>(stored) / importSeconds);

    // A folder given with --work stays even without --keep. Errors while deleting are ignored,
    // since the report is already printed.
    if (madeWork && !options.keep) {
        std::error_code ignored;
        fs::remove_all(options.work, ignored);
    }
    return 0;
}
