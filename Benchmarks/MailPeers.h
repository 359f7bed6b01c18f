#pragma once

// What the mail benchmarks compare against and run through: a TCP proxy on
// 127.0.0.1 that delays every chunk as a remote server would, and mbsync
// (isync) fetching a folder into a Maildir followed by `notmuch new`, set up
// as their experienced users run them: mbsync with `FSync no` (our knowledge
// base does not flush each message either), notmuch through its own command.
// Both sides are timed the same way: wall clock around the whole job.

#include "PeerProcess.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brevant::bench {

using Steady = std::chrono::steady_clock;

inline double secondsSince(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// A TCP proxy on 127.0.0.1 that holds every chunk `delay` before passing it on,
// in each direction (latency without a bandwidth limit).
class DelayingProxy {
public:
    DelayingProxy(int upstreamPort, std::chrono::milliseconds delay)
        : upstream_(upstreamPort), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 16);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~DelayingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard guard(lock_);
        for (auto& t : threads_)
            t.detach();
    }
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    int port() const { return port_; }
    std::chrono::milliseconds delay() const { return delay_; }

private:
    struct Pipe {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::pair<Steady::time_point, std::string>> chunks;
        bool closed = false;
    };

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            if (stopping_) {
                ::close(client);
                return;
            }
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(upstream_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            for (int fd : {client, server}) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            }
            auto up = std::make_shared<Pipe>();
            auto down = std::make_shared<Pipe>();
            std::lock_guard guard(lock_);
            auto delay = delay_;
            threads_.emplace_back([=] { readInto(client, up, delay); });
            threads_.emplace_back([=] { writeFrom(server, up); });
            threads_.emplace_back([=] { readInto(server, down, delay); });
            threads_.emplace_back([=] { writeFrom(client, down); });
        }
    }

    static void readInto(int fd, std::shared_ptr<Pipe> pipe, std::chrono::milliseconds delay) {
        char chunk[65536];
        for (;;) {
            ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
            std::lock_guard guard(pipe->lock);
            if (got <= 0) {
                pipe->closed = true;
                pipe->ready.notify_all();
                return;
            }
            pipe->chunks.emplace_back(Steady::now() + delay,
                                      std::string(chunk, static_cast<std::size_t>(got)));
            pipe->ready.notify_all();
        }
    }

    static void writeFrom(int fd, std::shared_ptr<Pipe> pipe) {
        for (;;) {
            std::unique_lock guard(pipe->lock);
            pipe->ready.wait(guard, [&] { return !pipe->chunks.empty() || pipe->closed; });
            if (pipe->chunks.empty()) {
                ::shutdown(fd, SHUT_WR);
                return;
            }
            auto [due, bytes] = pipe->chunks.front();
            pipe->chunks.pop_front();
            guard.unlock();
            std::this_thread::sleep_until(due);
            std::size_t offset = 0;
            while (offset < bytes.size()) {
                ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
                if (sent <= 0) return;
                offset += static_cast<std::size_t>(sent);
            }
        }
    }

    int upstream_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// mbsync pulling one IMAP folder into a Maildir, and notmuch indexing the
// Maildir's root, in a folder of their own that stays between runs (so a
// second run syncs only what changed, as theirs does for its users).
class MbsyncNotmuch {
public:
    // The settings both tools run with, printed by the benchmarks.
    static constexpr const char* kSettings =
        "mbsync: FSync no, Sync Pull, Create Near, SyncState *, IMAPS with the test CA, pipelining unlimited "
        "(its default), started once its Maildir's last change lies in an earlier second (the wait is not "
        "timed; see below); notmuch new: its defaults (tags unread;inbox, synchronize_flags)";
    // Why mbsync waits for an earlier second, printed by the benchmarks.
    static constexpr const char* kQuietMaildir =
        "mbsync sleeps 1 s (\"Maildir notice: sleeping due to recent directory modification.\") when its "
        "Maildir's cur/ or new/ changed within the current second, so that it cannot miss a second change "
        "in that second. Runs back to back hit it whenever one run stores new files and the next reaches "
        "the Maildir within the same second (about half of the 10-new runs, on loopback and through the "
        "proxy alike); a user's periodic sync does not. So each mbsync run starts once the Maildir's last "
        "change lies in an earlier second.";

    MbsyncNotmuch(std::filesystem::path folder, int port, const std::string& caCertificate,
                  const std::string& user, const std::string& password)
        : folder_(std::move(folder)) {
        std::filesystem::create_directories(maildir());
        std::ofstream(folder_ / "mbsyncrc")
            << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << port << "\nUser " << user
            << "\nPass " << password << "\nSSLType IMAPS\nCertificateFile " << caCertificate
            << "\n\nIMAPStore bench-remote\nAccount bench\n\nMaildirStore bench-local\nPath "
            << maildir().string() << "/\nInbox " << (maildir() / "INBOX").string()
            << "\n\nChannel bench\nFar :bench-remote:\nNear :bench-local:\nPatterns INBOX\n"
               "Create Near\nSync Pull\nSyncState *\n";
        std::ofstream(folder_ / "notmuch-config")
            << "[database]\npath=" << maildir().string()
            << "\n[user]\nname=Bench\nprimary_email=test@example.com\n"
               "[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n";
    }

    std::filesystem::path maildir() const { return folder_ / "mail"; }

    // Points mbsync at another port (the proxy, or the server itself).
    void setPort(int port) {
        std::ifstream in(folder_ / "mbsyncrc");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto at = text.find("\nPort ");
        auto end = text.find('\n', at + 1);
        text = text.substr(0, at) + "\nPort " + std::to_string(port) + text.substr(end);
        std::ofstream(folder_ / "mbsyncrc") << text;
    }

    struct Times {
        double mbsync = 0;
        double notmuch = 0;
        double total() const { return mbsync + notmuch; }
    };

    // One run of both, each timed as a child process from start to exit.
    Times run() const {
        waitForQuietMaildir();
        Times times;
        auto started = Steady::now();
        auto pulled = testing::runCommand({"mbsync", "-q", "-c", (folder_ / "mbsyncrc").string(), "bench"});
        times.mbsync = secondsSince(started);
        if (pulled.status != 0) std::fprintf(stderr, "warning: mbsync exited with %d\n", pulled.status);
        started = Steady::now();
        auto indexed = testing::runCommand(
            {"notmuch", "--config=" + (folder_ / "notmuch-config").string(), "new", "--quiet"});
        times.notmuch = secondsSince(started);
        if (indexed.status != 0)
            std::fprintf(stderr, "warning: notmuch new exited with %d\n", indexed.status);
        return times;
    }

    // How many messages notmuch holds.
    long count() const {
        auto counted = testing::runCommand(
            {"notmuch", "--config=" + (folder_ / "notmuch-config").string(), "count", "*"});
        return std::atol(counted.output.c_str());
    }

    // The bytes of the message files under the Maildir's INBOX.
    std::uint64_t inboxBytes() const {
        std::uint64_t bytes = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(maildir() / "INBOX"))
            if (entry.is_regular_file()) bytes += entry.file_size();
        return bytes;
    }

private:
    // Waits (untimed) until the wall clock has left the second of the last
    // change to INBOX's cur/ and new/, the folders mbsync checks (see
    // kQuietMaildir).
    void waitForQuietMaildir() const {
        std::time_t newest = 0;
        for (const char* sub : {"cur", "new"}) {
            struct stat status {};
            if (::stat((maildir() / "INBOX" / sub).c_str(), &status) == 0)
                newest = std::max(newest, status.st_mtime);
        }
        while (std::time(nullptr) <= newest)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    std::filesystem::path folder_;
};

} // namespace brevant::bench
