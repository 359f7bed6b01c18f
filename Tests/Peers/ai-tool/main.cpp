// A stand-in for the `claude` and `codex` command-line tools in tests.
//
// Installed (copied) under both names into a test's own folder. Each run reads
// its scenario from "<own path>.scenario.json" when that file exists, records
// what it was given into "<own path>.record-<n>.json" (n counts runs from 1)
// and then replays the scenario:
//
//   {"stdout": text, "stderr": text, "exit": status,
//    "sleep": seconds before answering, "ignoreTerm": true,
//    "flood": bytes of output, "grandchild": seconds a child holds stdout,
//    "answerFile": text written to the path after --output-last-message,
//    "appServer": {"initialize": reply, "reply": line text or null,
//                  "before": [lines written before the reply],
//                  "exitAfterRequests": true},
//    "answers": [{"when": text, ...any of the fields above}]}
//
// With "answers", the first entry whose "when" occurs in standard input
// replaces the scenario's fields by its own for that run (an entry without
// "when" matches every run), so that one scenario answers each kind of
// request of a test with its own script.
//
// The record holds the arguments, the working folder, standard input, the
// environment and every file of the working folder with its mode and content
// (base64) when that folder is a run folder ("brevant-ai-...").

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    while (i + 2 < bytes.size()) {
        unsigned v =
            (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
        i += 3;
    }
    if (i + 1 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string readAllInput() {
    std::string data;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// Writes the record atomically, so a test never reads half of one.
void writeRecord(const std::string& recordPath, const Json& record) {
    std::string temporary = recordPath + ".partial";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << record.dump(2, ' ', false, Json::error_handler_t::replace);
    }
    fs::rename(temporary, recordPath);
}

Json describeFolder(const fs::path& folder) {
    Json files = Json::array();
    std::error_code error;
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path());
    std::sort(names.begin(), names.end());
    for (const auto& path : names) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        Json file = {{"name", path.filename().string()}, {"mode", info.st_mode & 07777}};
        if (S_ISREG(info.st_mode)) file["base64"] = base64(readFile(path));
        if (S_ISDIR(info.st_mode)) file["folder"] = true;
        files.push_back(file);
    }
    return files;
}

std::string nextRecordPath(const std::string& self) {
    for (int n = 1;; ++n) {
        std::string path = self + ".record-" + std::to_string(n) + ".json";
        std::string claim = path + ".claim";
        int fd = ::open(claim.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
    }
}

void sleepSeconds(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int appServer(const Json& scenario, Json record, const std::string& recordPath) {
    Json server = scenario.value("appServer", Json::object());
    writeRecord(recordPath, record);
    if (server.value("exitAtOnce", false)) return scenario.value("exit", 0);
    if (scenario.contains("grandchild")) {
        // Leaves at once while a child of its own keeps standard output open.
        if (::fork() == 0) {
            sleepSeconds(scenario["grandchild"].get<double>());
            _exit(0);
        }
        writeRecord(recordPath, record);
        return 0;
    }
    Json lines = Json::array();
    std::string pending;
    char buffer[4096];
    int requests = 0;
    while (true) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            lines.push_back(line);
            record["stdin"] = lines;
            writeRecord(recordPath, record);
            ++requests;
            Json request = Json::parse(line, nullptr, false);
            if (request.is_discarded() || !request.is_object()) continue;
            std::string method = request.value("method", "");
            if (method == "initialize") {
                if (server.contains("initialize"))
                    writeAll(1, server["initialize"].dump() + "\n");
                else
                    writeAll(1, R"({"jsonrpc":"2.0","id":1,"result":{"userAgent":"fake"}})"
                                "\n");
            } else if (method == "account/rateLimits/read") {
                sleepSeconds(server.value("delay", 0.0));
                for (const auto& before : server.value("before", Json::array()))
                    writeAll(1, before.get<std::string>() + "\n");
                if (server.contains("reply") && server["reply"].is_string())
                    writeAll(1, server["reply"].get<std::string>());
            }
            if (requests >= 3 && server.value("exitAfterRequests", false)) return scenario.value("exit", 0);
        }
    }
    record["stdinClosed"] = true;
    writeRecord(recordPath, record);
    return scenario.value("exit", 0);
}

} // namespace

int main(int argc, char** argv) {
    std::string self = argv[0];
    Json scenario = Json::object();
    if (fs::exists(self + ".scenario.json")) scenario = Json::parse(readFile(self + ".scenario.json"));
    if (scenario.value("ignoreTerm", false)) ::signal(SIGTERM, SIG_IGN);

    Json record;
    record["arguments"] = Json::array();
    for (int i = 1; i < argc; ++i)
        record["arguments"].push_back(argv[i]);
    std::error_code error;
    fs::path folder = fs::current_path(error);
    record["directory"] = folder.string();
    record["pid"] = static_cast<long long>(::getpid());
    Json environment = Json::object();
    for (char** variable = environ; *variable; ++variable) {
        std::string entry = *variable;
        auto equals = entry.find('=');
        if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    record["environment"] = environment;
    // Only a run folder is described: a shared temporary folder may be huge.
    if (folder.filename().string().rfind("brevant-ai-", 0) == 0) record["files"] = describeFolder(folder);
    std::string recordPath = nextRecordPath(self);

    if (argc == 2 && std::string(argv[1]) == "app-server") return appServer(scenario, record, recordPath);

    record["stdin"] = readAllInput();
    writeRecord(recordPath, record);

    if (scenario.contains("answers") && scenario["answers"].is_array()) {
        const std::string& input = record["stdin"].get_ref<const std::string&>();
        for (const auto& answer : scenario["answers"]) {
            if (answer.contains("when") && input.find(answer["when"].get<std::string>()) == std::string::npos)
                continue;
            for (const auto& [key, value] : answer.items())
                if (key != "when") scenario[key] = value;
            break;
        }
    }

    sleepSeconds(scenario.value("sleep", 0.0));

    if (scenario.contains("answerFile")) {
        for (int i = 1; i + 1 < argc; ++i)
            if (std::string(argv[i]) == "--output-last-message") {
                std::ofstream out(argv[i + 1], std::ios::binary | std::ios::trunc);
                out << scenario["answerFile"].get<std::string>();
            }
    }
    if (scenario.contains("grandchild")) {
        double hold = scenario["grandchild"].get<double>();
        pid_t child = ::fork();
        if (child == 0) {
            // Keeps standard output open after the tool itself has exited.
            sleepSeconds(hold);
            _exit(0);
        }
    }
    if (scenario.contains("stderr")) writeAll(2, scenario["stderr"].get<std::string>());
    if (scenario.contains("stdout")) writeAll(1, scenario["stdout"].get<std::string>());
    if (scenario.contains("flood")) {
        std::string block(65536, 'x');
        long long left = scenario["flood"].get<long long>();
        while (left > 0) {
            std::size_t n = static_cast<std::size_t>(std::min<long long>(left, (long long)block.size()));
            writeAll(1, block.substr(0, n));
            left -= static_cast<long long>(n);
        }
    }
    sleepSeconds(scenario.value("sleepAfter", 0.0));
    return scenario.value("exit", 0);
}
