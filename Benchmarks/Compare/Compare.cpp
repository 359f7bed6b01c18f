// The Brevant side of the comparison with notmuch and mu (driven by ./run).
// Each command runs in its own process, so the driver can read that run's
// peak resident memory; each prints one JSON object on standard output.
//
//   brevant-compare import  --maildir DIR --db DIR [--batch 1000]
//   brevant-compare search  --db DIR --questions FILE [--repeat N]
//   brevant-compare query   --db DIR QUESTION
//   brevant-compare startup --db DIR
//   brevant-compare grow    --db DIR --count N [--seed S]

#include "BenchStore.h"
#include "Corpus.h"
#include "Database.h"
#include "MIMEParser.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace brevant;
namespace fs = std::filesystem;

namespace {

using Timer = std::chrono::steady_clock;

double secondsSince(Timer::time_point start) {
    return std::chrono::duration<double>(Timer::now() - start).count();
}

using bench::benchAccount;
using bench::benchClock;
using bench::processCPUms;

struct Arguments {
    std::string command;
    std::map<std::string, std::string> options;
    std::vector<std::string> rest;

    const std::string& required(const std::string& name) const {
        auto it = options.find(name);
        if (it == options.end()) {
            std::cerr << "brevant-compare " << command << " needs --" << name << "\n";
            std::exit(2);
        }
        return it->second;
    }
    std::string optional(const std::string& name, std::string fallback) const {
        auto it = options.find(name);
        return it == options.end() ? fallback : it->second;
    }
};

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    if (argc < 2) {
        std::cerr << "usage: brevant-compare import|search|query|startup|grow [--name value]...\n";
        std::exit(2);
    }
    arguments.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--", 0) == 0 && i + 1 < argc)
            arguments.options[arg.substr(2)] = argv[++i];
        else
            arguments.rest.push_back(arg);
    }
    return arguments;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string jsonText(std::string_view text) {
    return Json(std::string(text)).dump();
}

// Every message file of a Maildir (cur and new), in name order.
std::vector<fs::path> maildirFiles(const fs::path& maildir) {
    std::vector<fs::path> files;
    for (const char* sub : {"cur", "new"}) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(maildir / sub, error))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Reads, parses and stores every message as a sync does: one message at a
// time through the parser, stored in batches.
int import(const Arguments& arguments) {
    fs::path maildir = arguments.required("maildir");
    std::size_t batch = std::stoull(arguments.optional("batch", "1000"));
    auto start = Timer::now();
    MailDatabase db(arguments.required("db"), benchClock());
    MailAccount account = benchAccount();
    auto files = maildirFiles(maildir);
    double parseSeconds = 0, storeSeconds = 0;
    std::uint64_t bytes = 0;
    std::vector<MailMessage> pending;
    pending.reserve(batch);
    auto store = [&] {
        auto begin = Timer::now();
        db.upsert(pending);
        storeSeconds += secondsSince(begin);
        pending.clear();
    };
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto begin = Timer::now();
        std::string raw = readFile(files[i]);
        bytes += raw.size();
        pending.push_back(
            MIMEParser::message(raw, account, static_cast<std::int64_t>(i + 1), "1", benchClock()));
        parseSeconds += secondsSince(begin);
        if (pending.size() == batch) store();
    }
    if (!pending.empty()) store();
    double total = secondsSince(start);
    std::printf(
        "{\"messages\":%zu,\"bytes\":%llu,\"seconds\":%.6f,\"parse_seconds\":%.6f,\"store_seconds\":%.6f}\n",
        files.size(), static_cast<unsigned long long>(bytes), total, parseSeconds, storeSeconds);
    return 0;
}

std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

// Chat evidence for every question as the chat asks it (limit 30, no earlier
// sources, no plan). Each question gets a freshly opened knowledge base: its
// first ask is timed on its own (cold: nothing kept from earlier questions)
// and is also the warm-up of the `repeat` timed runs that follow (warm).
int search(const Arguments& arguments) {
    auto questions = lines(arguments.required("questions"));
    int repeat = std::stoi(arguments.optional("repeat", "20"));
    std::printf("{\"questions\":[");
    for (std::size_t q = 0; q < questions.size(); ++q) {
        MailDatabase db(arguments.required("db"), benchClock());
        double coldCPUBegin = processCPUms();
        auto coldBegin = Timer::now();
        auto cold = db.chatEvidence(questions[q], {}, 30);
        double coldMs = secondsSince(coldBegin) * 1000.0;
        double coldCPUms = processCPUms() - coldCPUBegin;
        std::printf("%s{\"question\":%s,\"matches\":%lld,\"returned\":%zu,\"terms\":%s,\"cold_ms\":%.4f,"
                    "\"cold_cpu_ms\":%.4f,\"ms\":[",
                    q ? "," : "", jsonText(questions[q]).c_str(),
                    static_cast<long long>(cold.summary.matchCount), cold.messages.size(),
                    Json(cold.summary.terms).dump().c_str(), coldMs, coldCPUms);
        std::vector<double> cpu;
        for (int r = 0; r < repeat; ++r) {
            double cpuBegin = processCPUms();
            auto begin = Timer::now();
            auto result = db.chatEvidence(questions[q], {}, 30);
            std::printf("%s%.4f", r ? "," : "", secondsSince(begin) * 1000.0);
            cpu.push_back(processCPUms() - cpuBegin);
        }
        std::printf("],\"cpu_ms\":[");
        for (std::size_t r = 0; r < cpu.size(); ++r)
            std::printf("%s%.4f", r ? "," : "", cpu[r]);
        std::printf("]}");
    }
    std::printf("]}\n");
    return 0;
}

// One question in a fresh process: opening the knowledge base included.
int query(const Arguments& arguments) {
    if (arguments.rest.empty()) {
        std::cerr << "brevant-compare query needs a question\n";
        return 2;
    }
    auto begin = Timer::now();
    MailDatabase db(arguments.required("db"), benchClock());
    auto result = db.chatEvidence(arguments.rest.front(), {}, 30);
    std::printf("{\"returned\":%zu,\"ms\":%.4f}\n", result.messages.size(), secondsSince(begin) * 1000.0);
    return 0;
}

// What the app does when it opens a workspace: open the knowledge base and
// read every visible message.
int startup(const Arguments& arguments) {
    auto begin = Timer::now();
    MailDatabase db(arguments.required("db"), benchClock());
    double open = secondsSince(begin);
    auto messages = db.allMessages();
    double total = secondsSince(begin);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("{\"messages\":%zu,\"open_seconds\":%.6f,\"seconds\":%.6f,\"cpu_seconds\":%.6f}\n",
                messages.size(), open, total, cpu);
    if (std::getenv("BREVANT_BENCH_MEMORY")) {
        std::ifstream rollup("/proc/self/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.rfind("AnonHuge", 0) == 0) std::cerr << line << "\n";
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Rss", 0) == 0 || line.rfind("VmHWM", 0) == 0) std::cerr << line << "\n";
    }
    return 0;
}

// Fills a knowledge base with corpus messages (parsed on every core) up to
// `count`; used for the large start-up store, whose building is not measured.
int grow(const Arguments& arguments) {
    std::size_t count = std::stoull(arguments.required("count"));
    bench::CorpusOptions options;
    options.count = count;
    options.seed = std::stoull(arguments.optional("seed", std::to_string(options.seed)));
    bench::Corpus corpus(options);
    MailDatabase db(arguments.required("db"), benchClock());
    MailAccount account = benchAccount();
    auto begin = Timer::now();
    for (std::size_t first = 0; first < count; first += 5000) {
        std::size_t n = std::min<std::size_t>(5000, count - first);
        db.upsert(corpus.messages(first, n, account));
    }
    std::printf("{\"messages\":%zu,\"seconds\":%.3f}\n", count, secondsSince(begin));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Arguments arguments = parse(argc, argv);
    try {
        if (arguments.command == "import") return import(arguments);
        if (arguments.command == "search") return search(arguments);
        if (arguments.command == "query") return query(arguments);
        if (arguments.command == "startup") return startup(arguments);
        if (arguments.command == "grow") return grow(arguments);
    } catch (const std::exception& error) {
        std::cerr << "brevant-compare " << arguments.command << ": " << error.what() << "\n";
        return 1;
    }
    std::cerr << "unknown command " << arguments.command << "\n";
    return 2;
}
