#pragma once

// Starts the https receiver of one-click unsubscribe requests
// (Tests/Peers/unsubscribe-server.py) on 127.0.0.1 and a free port (or the
// address and port given) with a test authority made for the run, and reads
// back the requests it recorded. The path chooses the
// answer: "/status/<code>", "/redirect" (302), anything else 200.

#include "ChildProcesses.h"
#include "TempFolder.h"
#include "TestCertificates.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef BREVANT_SOURCE_DIR
#error "BREVANT_SOURCE_DIR must name the source tree"
#endif

namespace brevant::testing {

class OneClickPeer {
public:
    explicit OneClickPeer(std::string host = "127.0.0.1", int port = 0) : host_(std::move(host)) {
        auto certificates = makeTestCertificates(folder_.path, host_ == "127.0.0.1" ? std::string() : host_);
        if (!certificates) throw std::runtime_error("openssl could not make the test certificates");
        authority_ = certificates->authority.string();
        pid_ =
            spawnProgram({"python3", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/unsubscribe-server.py",
                          "--cert", certificates->certificate.string(), "--key", certificates->key.string(),
                          "--log", (folder_ / "requests.log").string(), "--port-file",
                          (folder_ / "port").string(), "--host", host_, "--port", std::to_string(port)},
                         (folder_ / "server.log").string());
        if (pid_ <= 0) throw std::runtime_error("the one-click receiver could not be started");
        if (!eventually([&] { return std::filesystem::exists(folder_ / "port"); }, std::chrono::seconds(60)))
            throw std::runtime_error("the one-click receiver is silent");
        std::ifstream(folder_ / "port") >> port_;
    }
    ~OneClickPeer() { stopProgram(pid_); }
    OneClickPeer(const OneClickPeer&) = delete;
    OneClickPeer& operator=(const OneClickPeer&) = delete;

    // The authority that signed the receiver's certificate.
    const std::string& authority() const { return authority_; }
    std::string url(const std::string& path) const {
        return "https://" + host_ + (port_ == 443 ? "" : ":" + std::to_string(port_)) + path;
    }

    // Every request so far: {"method", "path", "headers", "body"}.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ / "requests.log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    TempFolder folder_{"brevant-one-click"};
    std::string host_;
    std::string authority_;
    pid_t pid_ = -1;
    int port_ = 0;
};

} // namespace brevant::testing
