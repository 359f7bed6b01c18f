#pragma once

// Shared pieces of the IMAP client's tests.

#include "IMAPConnection.h"
#include "Platform/Error.h"

#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brevant::testing {

// Expects `work` to fail with a BrevantError carrying exactly `sentence`.
template <class Work> void expectError(Work&& work, const std::string& sentence) {
    try {
        work();
        ADD_FAILURE() << "no error; expected: " << sentence;
    } catch (const BrevantError& error) {
        EXPECT_EQ(std::string(error.what()), sentence);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what() << "; expected: " << sentence;
    }
}

// A call stopped by cancel() ends with Cancelled, or with the closed-connection
// sentence when the shut-down socket ended its read first.
inline void expectStopped(std::exception_ptr ended) {
    try {
        std::rethrow_exception(ended);
    } catch (const Cancelled&) {
    } catch (const BrevantError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The IMAP connection closed unexpectedly. Please try syncing again.");
    }
}

// Polls until `condition` holds; false when the deadline passes first.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Runs `work` while another thread cancels the connection once `waiting`
// holds (the peer shows that the work waits on it), and expects the work to
// stop within two seconds of the cancel.
template <class Work>
void expectStoppedByCancel(IMAPConnection& connection, Work&& work, const std::function<bool()>& waiting) {
    std::chrono::steady_clock::time_point cancelled;
    std::thread canceller([&] {
        EXPECT_TRUE(waitUntil(waiting, std::chrono::seconds(30))) << "the work never waited on the peer";
        cancelled = std::chrono::steady_clock::now();
        connection.cancel();
    });
    std::exception_ptr ended;
    try {
        work();
    } catch (...) {
        ended = std::current_exception();
    }
    const auto stopped = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_LT(stopped - cancelled, std::chrono::seconds(2));
    ASSERT_TRUE(ended);
    expectStopped(ended);
}

// Counts the waits asked of it instead of waiting.
class RecordingSleeper final : public BlockingSleeper {
public:
    void sleep(std::chrono::milliseconds duration) override {
        ++count;
        total += duration;
        steps.push_back(duration);
        if (onSleep) onSleep(count);
    }
    int count = 0;
    std::chrono::milliseconds total{0};
    std::vector<std::chrono::milliseconds> steps;
    std::function<void(int)> onSleep;
};

// A test authority and a server certificate it signs ("localhost", 127.0.0.1),
// in a folder of their own.
class ScriptCertificates {
public:
    explicit ScriptCertificates(const std::string& names = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevant-certs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        std::vector<std::string> command = {
            std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/tls/make-certificates", folder_.string()};
        if (!names.empty()) command.push_back(names);
        if (runCommand(command).status != 0) throw std::runtime_error("certificates could not be made");
    }
    ~ScriptCertificates() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::string ca() const { return (folder_ / "ca.crt").string(); }
    std::string certificate() const { return (folder_ / "server.crt").string(); }
    std::string key() const { return (folder_ / "server.key").string(); }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// The scripted IMAP server (Tests/Peers/imap-script) serving one connection
// by the given steps; stopped by its process id.
class ScriptedIMAPServer {
public:
    explicit ScriptedIMAPServer(const std::vector<std::string>& steps, const std::string& names = {})
        : certificates_(names) {
        std::string script;
        for (const auto& step : steps)
            script += step + "\n";
        scriptPath_ = certificates_.folder() / "script";
        std::ofstream(scriptPath_) << script;
        std::string output = (certificates_.folder() / "output").string();
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = freePort();
            pid_t pid = spawnProcess(
                {"python3", "-S", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/imap-script/imap-script.py",
                 std::to_string(port_), scriptPath_.string(), certificates_.certificate(),
                 certificates_.key()},
                output);
            if (waitUntil(
                    [&] { return readAll(output).find("listening") != std::string::npos || hasExited(pid); },
                    std::chrono::seconds(30)) &&
                readAll(output).find("listening") != std::string::npos) {
                pid_ = pid;
            } else {
                stopProcess(pid);
            }
        }
        if (pid_ <= 0) throw std::runtime_error("the scripted IMAP server did not start: " + readAll(output));
    }
    ~ScriptedIMAPServer() { stopProcess(pid_, std::chrono::seconds(2)); }

    int port() const { return port_; }
    std::string ca() const { return certificates_.ca(); }
    // The lines the server received, one per line.
    std::string received() const { return readAll(scriptPath_.string() + ".log"); }

    // An account that signs in to this server as "test" with "secret".
    MailAccount account(MailSecurity security = MailSecurity::tls) const {
        MailAccount account;
        account.email = "test@example.com";
        account.imapHost = "localhost";
        account.imapPort = port_;
        account.imapSecurity = security;
        account.imapUser = "test";
        account.smtpHost = "localhost";
        account.smtpUser = "test";
        return account;
    }

    static std::string readAll(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    ScriptCertificates certificates_;
    std::filesystem::path scriptPath_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The steps of an implicit-TLS greeting and a LOGIN that succeeds.
inline std::vector<std::string> signedIn(std::vector<std::string> then) {
    std::vector<std::string> steps = {"tls", "send * OK ready", "recv", "send {tag} OK Logged in"};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

} // namespace brevant::testing
