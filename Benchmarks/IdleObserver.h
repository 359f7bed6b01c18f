#pragma once

// An IMAP session of the benchmark's own that idles on a mailbox and stamps
// each untagged EXISTS as it reads it: the moment the server tells its IDLE
// clients about new mail. It is independent of the app (its own connection,
// its own TLS, plain blocking reads on a thread of its own, the mailbox
// opened read-only with EXAMINE so that nobody else's view of it changes),
// so a benchmark can split a live sync into the server's part (until the
// notice) and the client's part (from the notice on) without a probe in the
// product.
//
//   IdleObserver observer(server.imapsPort(), server.caCertificate(), "test", "secret");
//   long exists = observer.exists();
//   ... deliver one message ...
//   auto noticed = observer.noticeOf(exists + 1, 60);   // when "* <n> EXISTS" with n >= exists + 1 came

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brevant::bench {

class IdleObserver {
public:
    using Clock = std::chrono::steady_clock;

    IdleObserver(int port, const std::string& caCertificate, const std::string& user,
                 const std::string& password, const std::string& mailbox = "INBOX") {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            fail("cannot connect to the IMAP server");
        context_ = SSL_CTX_new(TLS_client_method());
        if (!context_ || SSL_CTX_load_verify_locations(context_, caCertificate.c_str(), nullptr) != 1)
            fail("cannot load the test authority");
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        tls_ = SSL_new(context_);
        SSL_set_fd(tls_, socket_);
        SSL_set_tlsext_host_name(tls_, "localhost");
        SSL_set1_host(tls_, "localhost");
        if (SSL_connect(tls_) != 1) fail("the TLS handshake failed");

        expectLine("* OK");
        command("a1 LOGIN " + quoted(user) + " " + quoted(password), "a1 OK");
        command("a2 EXAMINE " + quoted(mailbox), "a2 OK");
        send("a3 IDLE\r\n");
        expectLine("+");
        reader_ = std::thread([this] { readNotices(); });
    }

    ~IdleObserver() {
        // Wakes the reader's blocked read; the session simply ends.
        if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        if (tls_) SSL_free(tls_);
        if (context_) SSL_CTX_free(context_);
        if (socket_ >= 0) ::close(socket_);
    }

    IdleObserver(const IdleObserver&) = delete;
    IdleObserver& operator=(const IdleObserver&) = delete;

    // The mailbox's message count as last announced.
    long exists() const {
        std::lock_guard guard(lock_);
        return exists_;
    }

    // When the server first announced at least `count` messages; waits up to
    // `seconds` for it (nothing when it did not come, or the session ended).
    std::optional<Clock::time_point> noticeOf(long count, double seconds) const {
        std::unique_lock guard(lock_);
        auto deadline = Clock::now() +
                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto found = [&]() -> std::optional<Clock::time_point> {
            for (const auto& [when, announced] : notices_)
                if (announced >= count) return when;
            return std::nullopt;
        };
        while (!found() && !ended_)
            if (changed_.wait_until(guard, deadline) == std::cv_status::timeout) break;
        return found();
    }

private:
    [[noreturn]] static void fail(const std::string& what) {
        unsigned long code = ERR_get_error();
        std::string reason = code ? std::string(": ") + ERR_reason_error_string(code) : std::string();
        throw std::runtime_error("IDLE observer: " + what + reason);
    }

    static std::string quoted(const std::string& text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }

    void send(const std::string& line) {
        if (SSL_write(tls_, line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size()))
            fail("cannot write to the server");
    }

    // The next line without its CRLF; nothing when the session ended.
    std::optional<std::string> readLine() {
        for (;;) {
            auto end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            int got = SSL_read(tls_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Notes "* <n> EXISTS"; true when the line was one.
    bool noteExists(const std::string& line, Clock::time_point when) {
        if (line.size() < 10 || line.compare(0, 2, "* ") != 0 ||
            line.compare(line.size() - 7, 7, " EXISTS") != 0)
            return false;
        std::string number = line.substr(2, line.size() - 9);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
        long count = std::atol(number.c_str());
        std::lock_guard guard(lock_);
        exists_ = count;
        notices_.emplace_back(when, count);
        changed_.notify_all();
        return true;
    }

    void expectLine(const std::string& start) {
        auto line = readLine();
        if (!line || line->compare(0, start.size(), start) != 0)
            fail("the server answered \"" + line.value_or("(nothing)") + "\" where \"" + start +
                 "\" was due");
    }

    // Sends a tagged command and reads until its `done` line; notes EXISTS on the way.
    void command(const std::string& line, const std::string& done) {
        send(line + "\r\n");
        std::string tag = line.substr(0, line.find(' ') + 1);
        for (;;) {
            auto reply = readLine();
            if (!reply)
                fail("the server ended the session during \"" + line.substr(0, line.find(' ', 3)) + "\"");
            noteExists(*reply, Clock::now());
            if (reply->compare(0, tag.size(), tag) == 0) {
                if (reply->compare(0, done.size(), done) != 0) fail("the server refused: " + *reply);
                return;
            }
        }
    }

    void readNotices() {
        for (;;) {
            auto line = readLine();
            if (!line) break;
            noteExists(*line, Clock::now());
        }
        std::lock_guard guard(lock_);
        ended_ = true;
        changed_.notify_all();
    }

    int socket_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* tls_ = nullptr;
    std::string buffer_;
    std::thread reader_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    long exists_ = 0;
    std::vector<std::pair<Clock::time_point, long>> notices_;
    bool ended_ = false;
};

} // namespace brevant::bench
