#pragma once

// Shared pieces of the IMAP client's tests.

#include "IMAPConnection.h"
#include "Platform/Error.h"

#include "PeerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
        EXPECT_EQ(std::string(error.what()), "The IMAP connection closed unexpectedly. Please try syncing again.");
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

// Counts the waits asked of it instead of waiting.
class RecordingSleeper final : public Sleeper {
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
class TestCertificates {
public:
    TestCertificates() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brevant-certs-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        if (runCommand({std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/tls/make-certificates", folder_.string()})
                .status != 0)
            throw std::runtime_error("certificates could not be made");
    }
    ~TestCertificates() {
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

} // namespace brevant::testing
