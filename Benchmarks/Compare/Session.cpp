// Search as a user meets it, Brevant's knowledge base against notmuch's C
// library in one process: each question is asked once, on both sides in turn
// (Brevant first for even questions, notmuch first for odd ones), timed the
// same way (a steady clock and the process's CPU time around the call alone).
// Both sides count the matches exactly and read the first 30 of them:
// Brevant's `chatEvidence` with a limit of 30, notmuch's count plus its 30
// newest (NotmuchAsk.h).
//
//   brevant-compare-session --mode MODE --db DIR --notmuch-config FILE
//                           --maildir DIR --count N --questions FILE
//
// FILE holds one question a line: Brevant's chat question, a tab, notmuch's
// query. N is the number of corpus messages in the stores. Modes:
//   session  one open store on each side; every question once, in file order.
//   writes   the same, and before each question one new message is stored on
//            each side (not timed): through Brevant's same connection
//            (`upsert`) and through notmuch's same database handle, opened
//            for writing (`notmuch_database_index_file`), as live sync does.
//   others   before each question another connection stores one new message:
//            a second MailDatabase on the same folder, a second notmuch
//            handle (closed after its write). notmuch's first handle only sees
//            it once reopened, which is timed with its question; Brevant
//            notices the change inside its call.
//   cold     each question right after opening the store on each side (the
//            opening is timed apart).
//   startup  each question right after the app's own opening of a workspace
//            on Brevant's side (open, then every visible message read with
//            allMessages, timed apart), against notmuch right after opening.
// The new messages are corpus messages past the store's last one (newer than
// all), written under MAILDIR/live for notmuch; they are removed from both
// stores again at the end, and at the start after an interrupted run.
// Prints one JSON object.

#include "BenchStore.h"
#include "Corpus.h"
#include "Database.h"
#include "MIMEParser.h"
#include "NotmuchAsk.h"
#include "Platform/Json.h"

#include <notmuch.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace brevant;
using namespace brevant::bench;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

// The uid of the k-th new message (far past the corpus's own uids).
constexpr std::int64_t kFirstNewUid = 900000000;
// New messages a run may leave behind when interrupted.
constexpr std::size_t kMostNewMessages = 1000;

struct Question {
    std::string brevant;
    std::string notmuch;
};

struct Timing {
    double ms = 0;
    double cpuMs = 0;
};

template <class F> Timing timed(F&& call) {
    double cpu = processCPUms();
    auto begin = Timer::now();
    call();
    return {std::chrono::duration<double, std::milli>(Timer::now() - begin).count(), processCPUms() - cpu};
}

std::vector<Question> readQuestions(const fs::path& path) {
    std::ifstream in(path);
    std::vector<Question> out;
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        if (line.empty() || tab == std::string::npos) continue;
        out.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return out;
}

notmuch_database_t* openNotmuch(const std::string& config, notmuch_database_mode_t mode) {
    notmuch_database_t* db = nullptr;
    char* error = nullptr;
    if (notmuch_database_open_with_config(nullptr, mode, config.c_str(), nullptr, &db, &error) !=
        NOTMUCH_STATUS_SUCCESS) {
        std::cerr << "notmuch could not open the database of " << config << ": " << (error ? error : "")
                  << "\n";
        std::exit(1);
    }
    return db;
}

class NewMail {
public:
    NewMail(fs::path maildir, std::size_t count) : folder_(maildir / "live"), corpus_(options(count)) {
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(folder_ / sub);
    }

    // The raw bytes and, stored by the parser, the message of the k-th new message.
    std::string raw(std::size_t k) const { return corpus_.raw(corpus_.options().count + k); }
    MailMessage message(std::size_t k) const {
        return MIMEParser::message(raw(k), benchAccount(), kFirstNewUid + static_cast<std::int64_t>(k), "1",
                                   benchClock());
    }
    // Writes the k-th new message as a Maildir file; returns its path.
    fs::path file(std::size_t k) const {
        auto path = folder_ / "cur" / ("live-" + std::to_string(k) + ".brevant-bench:2,S");
        std::ofstream(path, std::ios::binary) << raw(k);
        return path;
    }

    // Takes every new message out of both stores again.
    void removeAll(MailDatabase& brevant, notmuch_database_t* writable) const {
        std::vector<std::string> ids;
        for (std::size_t k = 0; k < kMostNewMessages; ++k)
            ids.push_back(benchAccount().id.string() + "/INBOX/1/" +
                          std::to_string(kFirstNewUid + static_cast<std::int64_t>(k)));
        brevant.removeMessages(ids);
        for (const auto& entry : fs::directory_iterator(folder_ / "cur")) {
            notmuch_database_remove_message(writable, entry.path().c_str());
            fs::remove(entry.path());
        }
    }

private:
    static CorpusOptions options(std::size_t count) {
        CorpusOptions options;
        options.count = count;
        return options;
    }

    fs::path folder_;
    Corpus corpus_;
};

void indexFile(notmuch_database_t* db, const fs::path& path) {
    notmuch_message_t* message = nullptr;
    auto status = notmuch_database_index_file(db, path.c_str(), nullptr, &message);
    if (status != NOTMUCH_STATUS_SUCCESS && status != NOTMUCH_STATUS_DUPLICATE_MESSAGE_ID) {
        std::cerr << "notmuch could not index " << path << ": " << notmuch_status_to_string(status) << "\n";
        std::exit(1);
    }
    if (message) notmuch_message_destroy(message);
}

struct Side {
    Timing open;
    Timing ask;
    Timing write;
    std::int64_t matches = 0;
    std::size_t returned = 0;
    // Brevant: the bytes of phrase lists kept from earlier questions when
    // this one was asked (0: it started from nothing).
    std::size_t keptBefore = 0;
};

Json sideJson(const Side& side, bool opened, bool written) {
    Json out = {{"ms", side.ask.ms},
                {"cpu_ms", side.ask.cpuMs},
                {"matches", side.matches},
                {"returned", side.returned}};
    if (opened) {
        out["open_ms"] = side.open.ms;
        out["open_cpu_ms"] = side.open.cpuMs;
    }
    if (written) out["write_ms"] = side.write.ms;
    out["kept_bytes"] = side.keptBefore;
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2)
        options[std::string(argv[i]).substr(2)] = argv[i + 1];
    for (const char* name : {"mode", "db", "notmuch-config", "maildir", "count", "questions"})
        if (!options.contains(name)) {
            std::cerr << "usage: brevant-compare-session --mode session|writes|others|cold|startup --db DIR "
                         "--notmuch-config FILE --maildir DIR --count N --questions FILE\n";
            return 2;
        }
    const std::string mode = options["mode"];
    const fs::path store = options["db"];
    const std::string config = options["notmuch-config"];
    const auto questions = readQuestions(options["questions"]);
    NewMail mail(options["maildir"], std::stoull(options["count"]));
    bool writes = mode == "writes", others = mode == "others";
    bool reopened = mode == "cold" || mode == "startup";
    if (!writes && !others && !reopened && mode != "session") {
        std::cerr << "unknown mode " << mode << "\n";
        return 2;
    }

    try {
        {
            // What an interrupted run left behind.
            MailDatabase db(store, benchClock());
            notmuch_database_t* writable = openNotmuch(config, NOTMUCH_DATABASE_MODE_READ_WRITE);
            mail.removeAll(db, writable);
            notmuch_database_destroy(writable);
        }

        std::unique_ptr<MailDatabase> brevant, other;
        notmuch_database_t* notmuch = nullptr;
        if (!reopened) {
            brevant = std::make_unique<MailDatabase>(store, benchClock());
            notmuch = openNotmuch(config, writes ? NOTMUCH_DATABASE_MODE_READ_WRITE
                                                 : NOTMUCH_DATABASE_MODE_READ_ONLY);
        }
        if (others) other = std::make_unique<MailDatabase>(store, benchClock());

        Json asked = Json::array();
        for (std::size_t q = 0; q < questions.size(); ++q) {
            const auto& question = questions[q];
            Side ours, theirs;
            auto askOurs = [&] {
                if (reopened) {
                    ours.open = timed([&] {
                        brevant = std::make_unique<MailDatabase>(store, benchClock());
                        if (mode == "startup") brevant->allMessages();
                    });
                }
                if (writes) ours.write = timed([&] { brevant->upsert({mail.message(q)}); });
                if (others) ours.write = timed([&] { other->upsert({mail.message(q)}); });
                MailSearchResult result;
                ours.keptBefore = brevant->searchMemory();
                ours.ask = timed([&] { result = brevant->chatEvidence(question.brevant, {}, 30); });
                ours.matches = result.summary.matchCount;
                ours.returned = result.messages.size();
                if (reopened) brevant.reset();
            };
            auto askTheirs = [&] {
                if (reopened)
                    theirs.open =
                        timed([&] { notmuch = openNotmuch(config, NOTMUCH_DATABASE_MODE_READ_ONLY); });
                fs::path file;
                if (writes || others) file = mail.file(q);
                if (writes) theirs.write = timed([&] { indexFile(notmuch, file); });
                if (others) {
                    theirs.write = timed([&] {
                        notmuch_database_t* writer = openNotmuch(config, NOTMUCH_DATABASE_MODE_READ_WRITE);
                        indexFile(writer, file);
                        notmuch_database_destroy(writer);
                    });
                }
                NotmuchAnswer answer;
                theirs.ask = timed([&] {
                    if (others) notmuch_database_reopen(notmuch, NOTMUCH_DATABASE_MODE_READ_ONLY);
                    answer = askNotmuch(notmuch, question.notmuch);
                });
                theirs.matches = answer.count;
                theirs.returned = answer.returned;
                if (reopened) {
                    notmuch_database_destroy(notmuch);
                    notmuch = nullptr;
                }
            };
            if (q % 2 == 0) {
                askOurs();
                askTheirs();
            } else {
                askTheirs();
                askOurs();
            }
            asked.push_back({{"question", question.brevant},
                             {"query", question.notmuch},
                             {"brevant", sideJson(ours, reopened, writes || others)},
                             {"notmuch", sideJson(theirs, reopened, writes || others)}});
        }

        // Both stores as they were.
        if (notmuch) notmuch_database_destroy(notmuch);
        other.reset();
        if (!brevant) brevant = std::make_unique<MailDatabase>(store, benchClock());
        notmuch_database_t* writable = openNotmuch(config, NOTMUCH_DATABASE_MODE_READ_WRITE);
        mail.removeAll(*brevant, writable);
        notmuch_database_destroy(writable);

        Json out = {{"mode", mode}, {"questions", asked}};
        std::printf("%s\n", out.dump().c_str());
    } catch (const std::exception& error) {
        std::cerr << "brevant-compare-session " << mode << ": " << error.what() << "\n";
        return 1;
    }
    return 0;
}
