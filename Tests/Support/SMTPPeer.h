#pragma once

// Starts the SMTP peer (Tests/Peers/smtp/smtp-server.py, aiosmtpd) on
// 127.0.0.1 with a given certificate, one user, a Maildir it delivers into and
// a control file that can slow it down or make it refuse; stopped by its
// process id when the object goes away.
//
//   SMTPPeer smtp(certificate, key);           // e.g. a DovecotServer's own
//   account.smtpPort = smtp.tlsPort();
//   smtp.delivered();                          // the Maildir's messages, oldest first

#include "ChildProcesses.h"
#include "TempFolder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef BREVANT_SOURCE_DIR
#error "BREVANT_SOURCE_DIR must name the source tree"
#endif

namespace brevant::testing {

class SMTPPeer {
public:
    SMTPPeer(const std::filesystem::path& certificate, const std::filesystem::path& key,
             std::string user = "test", std::string password = "secret")
        : user_(std::move(user)), password_(std::move(password)) {
        pid_ = spawnProgram(
            {"/usr/bin/python3", std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/smtp/smtp-server.py",
             "--cert", certificate.string(), "--key", key.string(), "--user", user_, "--password", password_,
             "--log", (folder_ / "mail.log").string(), "--port-file", (folder_ / "ports").string(),
             "--maildir", maildir().string(), "--control", (folder_ / "control.json").string()},
            (folder_ / "server.log").string());
        if (pid_ <= 0) throw std::runtime_error("the SMTP peer could not be started");
        if (!eventually([&] { return std::filesystem::exists(folder_ / "ports"); }, std::chrono::seconds(60)))
            throw std::runtime_error("the SMTP peer is silent: " + read(folder_ / "server.log"));
        auto ports = nlohmann::json::parse(read(folder_ / "ports"));
        tlsPort_ = ports["tls"];
        startTLSPort_ = ports["starttls"];
    }
    ~SMTPPeer() { stopProgram(pid_); }
    SMTPPeer(const SMTPPeer&) = delete;
    SMTPPeer& operator=(const SMTPPeer&) = delete;

    pid_t pid() const { return pid_; }
    int tlsPort() const { return tlsPort_; }
    int startTLSPort() const { return startTLSPort_; }
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    std::filesystem::path maildir() const { return folder_.path / "Maildir"; }

    // Later messages wait this long before their DATA is answered.
    void delay(double seconds) const { control({{"delay", seconds}}); }
    // Later messages are refused with this reply ("554 Rejected").
    void refuse(const std::string& reply) const { control({{"refuse", reply}}); }
    void control(const nlohmann::json& settings) const {
        std::ofstream(folder_ / "control.json.tmp", std::ios::trunc) << settings.dump();
        std::filesystem::rename(folder_ / "control.json.tmp", folder_ / "control.json");
    }

    // The raw messages delivered into the Maildir, in the order they came.
    std::vector<std::string> delivered() const {
        std::vector<nlohmann::json> log = envelopes();
        std::vector<std::filesystem::path> files;
        if (std::filesystem::exists(maildir() / "new"))
            for (const auto& entry : std::filesystem::directory_iterator(maildir() / "new"))
                files.push_back(entry.path());
        std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
            return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
        });
        std::vector<std::string> out;
        for (const auto& file : files)
            out.push_back(read(file));
        return out;
    }
    // Every accepted envelope: {"security", "user", "from", "to", "data"}.
    std::vector<nlohmann::json> envelopes() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(folder_ / "mail.log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

private:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TempFolder folder_{"brevant-smtp-peer"};
    std::string user_;
    std::string password_;
    pid_t pid_ = -1;
    int tlsPort_ = 0;
    int startTLSPort_ = 0;
};

} // namespace brevant::testing
