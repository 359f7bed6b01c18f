#pragma once

// A private Dovecot IMAP server for one test (or one benchmark run): its own
// folder with a generated configuration, a test authority and server
// certificate, free ports for imaps and for imap with STARTTLS, user "test"
// with password "secret", and INBOX, Sent, Trash and Junk (with their
// special-use flags). Started in the foreground as our child, in a process
// group of its own, and stopped with its whole group when the object goes
// away (at once: nothing of a test's server is worth an orderly shut-down).
// Reusable by any test suite.
//
// A test program that is killed never runs the destructor: its servers end
// by their parent-death signal, and its folders, named after the program's
// process (id and start time), are removed by the next server that starts
// once that process is gone.
//
//   DovecotServer server;                       // or DovecotServer({.idleAndMove = false})
//   server.save("INBOX", rawMessage);           // doveadm save (wakes IDLE)
//   server.put("INBOX", manyMessages);          // straight into the maildir (fast)
//   server.doveadm({"fetch", "-u", "test", "uid flags", "mailbox", "INBOX", "all"});

#include "PeerProcess.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef BREVANT_SOURCE_DIR
#error "BREVANT_SOURCE_DIR must name the source folder (for Tests/Peers/dovecot/prepare)"
#endif

namespace brevant::testing {

struct DovecotOptions {
    // False: the server announces neither IDLE nor MOVE after login.
    bool idleAndMove = true;
    // False: the server announces neither ENABLE, CONDSTORE nor QRESYNC.
    bool condstore = true;
    // The name of the folder with the \Junk special use ("Spam" on some servers).
    std::string junkFolder = "Junk";
    // Another server's folder whose authority and certificate this one uses.
    std::string certificatesOf = {};
    // True: one login process for every connection and imap processes started
    // ahead, as busy servers run, instead of two new processes per connection.
    bool prestarted = false;
};

class DovecotServer {
public:
    using Options = DovecotOptions;

    static constexpr const char* user = "test";
    static constexpr const char* password = "secret";

    explicit DovecotServer(Options options = {}) {
        namespace fs = std::filesystem;
        removeLeftovers();
        std::string stamp = processStamp(::getpid());
        std::string pattern =
            (fs::temp_directory_path() / ("brevant-dovecot-" + (stamp.empty() ? "" : stamp + "-") + "XXXXXX"))
                .string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
        folder_ = pattern;
        // A port taken between choosing and binding makes Dovecot exit: choose again.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            imapsPort_ = freePort();
            imapPort_ = freePort();
            while (imapPort_ == imapsPort_)
                imapPort_ = freePort();
            std::vector<std::string> prepare = {
                std::string(BREVANT_SOURCE_DIR) + "/Tests/Peers/dovecot/prepare", folder_.string(),
                std::to_string(imapsPort_), std::to_string(imapPort_)};
            if (!options.idleAndMove) prepare.push_back("--no-idle-move");
            if (!options.condstore) prepare.push_back("--no-condstore");
            if (options.junkFolder != "Junk") {
                prepare.push_back("--junk-name");
                prepare.push_back(options.junkFolder);
            }
            if (options.prestarted) prepare.push_back("--prestarted");
            if (!options.certificatesOf.empty()) {
                prepare.push_back("--certificates");
                prepare.push_back(options.certificatesOf);
            }
            if (runCommand(prepare).status != 0) throw std::runtime_error("Dovecot could not be prepared");
            pid_t pid =
                spawnGroup({"dovecot", "-F", "-c", configuration()}, (folder_ / "stdout.log").string());
            if (waitForPorts({imapsPort_, imapPort_}, pid)) {
                pid_ = pid;
            } else {
                stopGroup(pid);
            }
        }
        if (pid_ <= 0) {
            std::string log = readFile(folder_ / "dovecot.log") + readFile(folder_ / "stdout.log");
            throw std::runtime_error("Dovecot did not start: " + log);
        }
    }

    ~DovecotServer() {
        stopGroup(pid_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    int imapsPort() const { return imapsPort_; }
    int imapPort() const { return imapPort_; }
    pid_t pid() const { return pid_; }
    const std::filesystem::path& folder() const { return folder_; }
    // The authority that signed the server's certificate (for "localhost" and 127.0.0.1).
    std::string caCertificate() const { return (folder_ / "ca.crt").string(); }
    std::string configuration() const { return (folder_ / "dovecot.conf").string(); }
    std::string log() const { return readFile(folder_ / "dovecot.log"); }

    // Runs doveadm with this server's configuration; returns its standard output.
    CommandResult doveadm(const std::vector<std::string>& arguments, const std::string& input = {}) const {
        std::vector<std::string> command = {"doveadm", "-c", configuration()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return runCommand(command, input);
    }

    // Delivers one message the way a mail server does (IDLE sessions see it).
    void save(const std::string& mailbox, const std::string& message) const {
        if (doveadm({"save", "-u", user, "-m", mailbox}, message).status != 0)
            throw std::runtime_error("doveadm save failed");
    }

    // Writes messages straight into the mailbox's maildir, in order, so that
    // they get the next UIDs in that order; quick for hundreds of messages.
    // Only for INBOX or a mailbox the server has already created.
    void put(const std::string& mailbox, const std::vector<std::string>& messages) {
        namespace fs = std::filesystem;
        fs::path base = folder_ / "mail" / user;
        if (mailbox != "INBOX") base /= "." + mailbox;
        for (const char* sub : {"cur", "new", "tmp"})
            fs::create_directories(base / sub);
        passwd* owner = ::getpwnam("dovecot");
        for (std::size_t i = 0; i < messages.size(); ++i) {
            ++putCounter_;
            std::string name = std::to_string(1700000000 + putCounter_) + ".M" + std::to_string(putCounter_) +
                               "P1.brevant,S=" + std::to_string(messages[i].size()) + ":2,";
            fs::path path = base / "cur" / name;
            std::ofstream(path, std::ios::binary) << messages[i];
            if (owner) ::chown(path.c_str(), owner->pw_uid, owner->pw_gid);
        }
        if (owner) {
            for (auto& entry : fs::recursive_directory_iterator(folder_ / "mail"))
                ::chown(entry.path().c_str(), owner->pw_uid, owner->pw_gid);
            ::chown((folder_ / "mail").c_str(), owner->pw_uid, owner->pw_gid);
        }
    }

    // "uid: 1\nflags: \Seen ..." of every message of the mailbox.
    std::string flags(const std::string& mailbox) const {
        return doveadm({"fetch", "-u", user, "uid flags", "mailbox", mailbox, "all"}).output;
    }

    // The UIDs of the mailbox's messages.
    std::vector<long> uids(const std::string& mailbox) const {
        std::vector<long> out;
        std::string output = doveadm({"fetch", "-u", user, "uid", "mailbox", mailbox, "all"}).output;
        std::size_t pos = 0;
        while ((pos = output.find("uid: ", pos)) != std::string::npos) {
            pos += 5;
            out.push_back(std::stol(output.substr(pos)));
        }
        return out;
    }

    void createMailbox(const std::string& mailbox) const {
        if (doveadm({"mailbox", "create", "-u", user, mailbox}).status != 0)
            throw std::runtime_error("doveadm mailbox create failed");
    }

    // Deletes and re-creates a mailbox (not INBOX), which gives it a new UID
    // validity. Sent, Trash and Junk come back by themselves.
    void recreate(const std::string& mailbox) const {
        doveadm({"mailbox", "delete", "-u", user, "-r", mailbox});
        doveadm({"mailbox", "create", "-u", user, mailbox});
        if (doveadm({"mailbox", "status", "-u", user, "uidvalidity", mailbox}).status != 0)
            throw std::runtime_error("the mailbox could not be re-created");
    }

    // "<id>.<start time>" of a running process, which no later process with
    // the same id shares; empty when it does not run (or /proc is missing).
    static std::string processStamp(pid_t pid) {
        std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // pid (comm) state and 18 more fields; the start time is the 22nd field.
        auto close = stat.rfind(')');
        if (close == std::string::npos) return {};
        std::size_t at = close + 1;
        for (int field = 3; field <= 22; ++field) {
            at = stat.find_first_not_of(' ', at);
            if (at == std::string::npos) return {};
            if (field == 22) return std::to_string(pid) + "." + stat.substr(at, stat.find(' ', at) - at);
            at = stat.find(' ', at);
        }
        return {};
    }

    // Removes the folders of servers whose test program ended without
    // removing them (killed, or timed out): this user's folders named
    // "brevant-dovecot-<id>.<start time>-XXXXXX" whose process is gone.
    static void removeLeftovers() {
        namespace fs = std::filesystem;
        std::error_code error;
        for (fs::directory_iterator entry(fs::temp_directory_path(error), error), end; !error && entry != end;
             entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            const std::string prefix = "brevant-dovecot-";
            if (!name.starts_with(prefix) || name.size() < prefix.size() + 7) continue;
            const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - 7);
            const auto dot = stamp.find('.');
            if (name[name.size() - 7] != '-' || dot == std::string::npos || dot == 0 || dot > 9 ||
                dot + 1 == stamp.size() || stamp.size() - dot > 20 ||
                stamp.find_first_not_of("0123456789.") != std::string::npos ||
                stamp.find('.', dot + 1) != std::string::npos)
                continue;
            struct stat info {};
            if (::lstat(entry->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
                info.st_uid != ::geteuid())
                continue;
            pid_t owner = static_cast<pid_t>(std::stol(stamp.substr(0, dot)));
            if (processStamp(owner) == stamp) continue;
            std::error_code ignored;
            fs::remove_all(entry->path(), ignored);
        }
    }

private:
    static std::string readFile(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    std::filesystem::path folder_;
    int imapsPort_ = 0;
    int imapPort_ = 0;
    pid_t pid_ = -1;
    long putCounter_ = 0;
};

} // namespace brevant::testing
