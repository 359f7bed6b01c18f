/*
 * Runs a Python server as a child process and exchanges files with it in one temporary folder. The
 * constructor writes an empty scenario, makes the certificate, starts the server and waits for its
 * ready file, which names the ports. After that a test steers the server by replacing the
 * scenario, and reads the log, which holds one JSON value per line. The destructor ends the
 * process first and then removes the folder.
 */
#pragma once

// Starts the stand-in of the hosted mail service (Tests/Peers/veltro/server.py) on 127.0.0.1 with
// a certificate made for the run, and reads back what it was asked.

#include "PeerProcess.h"
#include "VeltroMail.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef BREVANT_SOURCE_DIR
#error "BREVANT_SOURCE_DIR must name the source tree"
#endif

extern char** environ;

namespace brevant::testing {

class VeltroPeer {
public:
    VeltroPeer() {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/brevant-veltro-XXXXXX";
        char* made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("no temporary folder");
        folder_ = made;
        // Comes before the start, so the scenario file named on the server's command line already
        // exists.
        writeScenario(nlohmann::json::object());
        if (run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", path("key.pem"), "-out", path("cert.pem"), "-days", "2", "-subj", "/CN=Veltro Test",
                 "-addext", "subjectAltName=IP:127.0.0.1"}) != 0)
            throw std::runtime_error("openssl could not make the test certificate");
        pid_ = spawn(
            {"/usr/bin/python3", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/veltro/server.py", "--cert",
                      path("cert.pem"), "--key", path("key.pem"), "--scenario", path("scenario.json"), "--log",
                      path("requests.log"), "--ready", path("ready.json")},
            path("server.err"));
        if (pid_ <= 0) throw std::runtime_error("the Veltro stand-in could not be started");
        // Wait until it listens: generous, since the machine may be busy.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(path("ready.json"))) {
            int status = 0;
            // With WNOHANG this returns 0 while the child runs, so an early exit is reported at
            // once and not after the full 30 s.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("the Veltro stand-in exited at start-up");
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the Veltro stand-in is silent");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Parsed as soon as the file is seen, so the server has to put it in place complete.
        auto ports = nlohmann::json::parse(read("ready.json"));
        // A missing entry reads as null, on which get<int> throws, so a test never gets a peer
        // without a port.
        httpsPort_ = ports["https"].get<int>();
        httpPort_ = ports["http"].get<int>();
    }

    ~VeltroPeer() {
        // The check matters because kill with -1 would signal every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // Waits for the exit, so the server no longer writes into the folder when it is
            // removed, and no zombie is left.
            waitpid(pid_, nullptr, 0);
        }
        // With an error code remove_all reports a failed removal there, where the other overload
        // would throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A copy would stop the same process and remove the same folder a second time.
    VeltroPeer(const VeltroPeer&) = delete;
    VeltroPeer& operator=(const VeltroPeer&) = delete;

    std::string path(const std::string& name) const { return (folder_ / name).string(); }
    const std::filesystem::path& folder() const { return folder_; }
    int httpsPort() const { return httpsPort_; }
    int httpPort() const { return httpPort_; }

    std::string httpsBase() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }
    std::string httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }

    // A client of the stand-in over HTTPS, trusting the run's certificate.
    VeltroMail client(bool tls = true) const {
        VeltroMail mail{tls ? httpsBase() : httpBase(), {}};
        // Set for the plain HTTP base as well.
        mail.session.caFile = path("cert.pem");
        return mail;
    }

    // Replaces the scenario; the stand-in reads it before its next answer.
    void writeScenario(const nlohmann::json& scenario) const {
        std::string temporary = path("scenario.json.tmp");
        {
            // The inner block closes the stream, so the text is fully written before the rename.
            std::ofstream out(temporary, std::ios::trunc);
            out << scenario.dump();
        }
        // A rename within one folder replaces the file in one step: a reader finds the old
        // scenario or the new one, never half of it.
        std::filesystem::rename(temporary, path("scenario.json"));
    }

    // Every request and push-channel event so far, oldest first.
    std::vector<nlohmann::json> log() const {
        std::vector<nlohmann::json> out;
        // If there is no log file yet, the stream does not open and the result is empty.
        std::ifstream in(path("requests.log"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Only the HTTP requests.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        for (auto& entry : log())
            if (entry.contains("method")) out.push_back(entry);
        return out;
    }
    // Empties the file in place; deleting it would leave a process that holds it open writing to a
    // file nobody can read by name.
    void clearLog() const { std::ofstream(path("requests.log"), std::ios::trunc).close(); }

    // Waits for the program and returns its exit status, or -1 if it could not be started or was
    // ended by a signal, so anything but 0 is a failure.
    static int run(const std::vector<std::string>& args) {
        pid_t pid = spawn(args);
        if (pid < 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // A file that cannot be opened gives an empty string.
    std::string read(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Ends with the thread that started it, like every peer (see PeerProcess.h).
    static pid_t spawn(const std::vector<std::string>& args, const std::string& errors = "/dev/null") {
        PeerOutput output;
        output.noInput = false;
        output.errors = errors;
        return spawnPeer(args, output);
    }

    std::filesystem::path folder_;
    // Above 0 only while there is a child to stop.
    pid_t pid_ = -1;
    int httpsPort_ = 0;
    int httpPort_ = 0;
};

} // namespace brevant::testing
