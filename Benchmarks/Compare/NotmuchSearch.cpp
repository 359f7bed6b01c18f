// notmuch's side of the search comparison, in process: its C library opens the
// database once and answers every question in this process, as Brevant's
// knowledge base does in the app. Each timed question counts its matching
// messages (exactly) and reads the first 30 of them, newest first (what
// `notmuch search --limit=30` shows), with their id, date, sender and subject.
//
//   brevant-notmuch-search --db DIR --queries FILE [--repeat N]
//
// FILE holds one notmuch query per line. Prints one JSON object.

#include "NotmuchAsk.h"

#include <notmuch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Timer = std::chrono::steady_clock;

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The CPU time of the whole process so far, in milliseconds.
double processCPUms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    std::string database, queries;
    int repeat = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--db")
            database = argv[i + 1];
        else if (name == "--queries")
            queries = argv[i + 1];
        else if (name == "--repeat")
            repeat = std::atoi(argv[i + 1]);
    }
    if (database.empty() || queries.empty()) {
        std::cerr << "usage: brevant-notmuch-search --db DIR --queries FILE [--repeat N]\n";
        return 2;
    }
    std::vector<std::string> lines;
    {
        std::ifstream in(queries);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
    }

    notmuch_database_t* db = nullptr;
    char* error = nullptr;
    // An empty configuration file: only the database at DIR is used.
    if (notmuch_database_open_with_config(database.c_str(), NOTMUCH_DATABASE_MODE_READ_ONLY, "", nullptr, &db,
                                          &error) != NOTMUCH_STATUS_SUCCESS) {
        std::cerr << "notmuch could not open " << database << ": " << (error ? error : "") << "\n";
        return 1;
    }
    std::printf("{\"questions\":[");
    for (std::size_t q = 0; q < lines.size(); ++q) {
        NotmuchAnswer warm = askNotmuch(db, lines[q]);
        std::printf("%s{\"query\":%s,\"matches\":%u,\"returned\":%zu,\"ms\":[", q ? "," : "",
                    jsonText(lines[q]).c_str(), warm.count, warm.returned);
        std::vector<double> cpu;
        for (int r = 0; r < repeat; ++r) {
            double cpuBegin = processCPUms();
            auto begin = Timer::now();
            NotmuchAnswer answer = askNotmuch(db, lines[q]);
            double ms = std::chrono::duration<double, std::milli>(Timer::now() - begin).count();
            cpu.push_back(processCPUms() - cpuBegin);
            std::printf("%s%.4f", r ? "," : "", ms + 0.0 * static_cast<double>(answer.bytes));
        }
        std::printf("],\"cpu_ms\":[");
        for (std::size_t r = 0; r < cpu.size(); ++r)
            std::printf("%s%.4f", r ? "," : "", cpu[r]);
        std::printf("]}");
    }
    std::printf("]}\n");
    notmuch_database_destroy(db);
    return 0;
}
