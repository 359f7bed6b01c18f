/*
 * Answers HTTP requests inside the test process with whatever the test's handler returns. An
 * acceptor thread polls the listening socket and an eventfd, and gives each accepted connection
 * its own thread, which reads one request, records it, calls the handler, writes the reply and
 * closes. The handler runs on those connection threads, so its calls can overlap and state it
 * shares with the test needs its own locking. One mutex guards the recorded requests and the list
 * of threads; the stop flag and the byte counter are atomics.
 */
#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 inside the test process, for what
// real peers cannot be made to do (endless cursors, oversized or endless
// bodies, odd status codes and headers, metadata variants). Each request is
// handed to the test's handler, which returns the answer; every request is
// recorded. One answer per connection ("Connection: close").

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brevant::testing {

class ScriptedHTTPServer {
public:
    struct Request {
        std::string method;
        std::string target;
        // In the order received; a repeated field keeps one entry per occurrence.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // The first field of that name (compared without case).
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [field, value] : headers)
                if (same(field, name)) return value;
            return std::nullopt;
        }
        // The target without its query.
        std::string path() const { return target.substr(0, target.find('?')); }
    };

    struct Response {
        int status = 200;
        // Written out as given, ahead of the Content-Length and Connection lines that serve() adds
        // itself.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // When not empty, sent again and again after the body until the
        // client goes away or the server stops (an endless stream).
        std::string endless;
        // Wait this long before answering.
        std::chrono::milliseconds delay{0};

        static Response json(std::string body, int status = 200) {
            return Response{status, {{"Content-Type", "application/json"}}, std::move(body), {}, {}};
        }
        static Response events(std::string body, int status = 200) {
            return Response{status, {{"Content-Type", "text/event-stream"}}, std::move(body), {}, {}};
        }
    };

    using Handler = std::function<Response(const Request&)>;

    explicit ScriptedHTTPServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Gives the destructor a way to end the acceptor's poll, which has no timeout.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The port stays 0, so the kernel picks a free one and servers in parallel tests do not
        // collide; getsockname below reads back which it was.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listener_ < 0 || wake_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("the scripted HTTP server could not listen");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last: the acceptor uses both descriptors at once, and a failed bind or listen
        // must throw before any thread exists.
        acceptor_ = std::thread([this] { accept(); });
    }

    ~ScriptedHTTPServer() {
        stopping_ = true;
        std::uint64_t one = 1;
        // Nothing reads the eventfd, so it stays readable and wakes the acceptor even if it was
        // not yet in poll.
        [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
        // Joined before the list is taken, so no connection can be added to it afterwards.
        acceptor_.join();
        std::vector<std::thread> running;
        {
            // The threads are moved out under the lock but joined without it: a connection that
            // still has to record its request needs the mutex, and joining while holding it would
            // deadlock.
            std::lock_guard lock(mutex_);
            running = std::move(connections_);
        }
        for (auto& thread : running)
            thread.join();
        ::close(listener_);
        ::close(wake_);
    }

    // The running threads hold `this`, so the object has to stay where it was built.
    ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
    ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Returns a copy, so a test can go through it while further requests come in.
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The recorded requests whose path is `path`.
    std::vector<Request> requests(std::string_view path) const {
        std::vector<Request> out;
        for (auto& request : requests())
            if (request.path() == path) out.push_back(request);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

    // How many bytes of endless streams have been sent so far.
    std::size_t streamed() const { return streamed_; }

    static bool same(std::string_view a, std::string_view b) {
        // The sizes are compared first because std::equal takes its length from `a` alone. The
        // casts keep bytes above 127 in the range tolower accepts where char is signed.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) ==
                          std::tolower(static_cast<unsigned char>(y));
               });
    }

private:
    void accept() {
        for (;;) {
            pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
            if (stopping_) return;
            // An interrupted poll leaves revents at 0, so it ends up here and the loop polls
            // again.
            if (!(watched[0].revents & POLLIN)) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A client that never sends cannot hold the server past its end.
            timeval limit{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            std::lock_guard lock(mutex_);
            // Finished threads stay in the list until the destructor joins them.
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads until the end of the headers and the body they announce.
    bool read(int fd, Request& request) {
        std::string data;
        char buffer[65536];
        std::size_t end = std::string::npos;
        // Searches all the data again after each chunk, so a blank line split between two recv
        // calls is still found.
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            // 0 means the client closed, a negative value an error or the 10 s timeout. serve()
            // then closes without recording or answering anything.
            if (got <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(got));
        }
        std::string head = data.substr(0, end);
        // What came in after the blank line is already the start of the body.
        std::string rest = data.substr(end + 4);
        std::size_t lineEnd = head.find("\r\n");
        std::string line = head.substr(0, lineEnd);
        auto space = line.find(' ');
        // Without a first space, `space + 1` wraps to 0; the search is still valid and the check
        // below rejects the line.
        auto second = line.find(' ', space + 1);
        if (space == std::string::npos || second == std::string::npos) return false;
        request.method = line.substr(0, space);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so this takes 6 characters from
        // position 4: "/a?x=1".
        request.target = line.substr(space + 1, second - space - 1);
        std::size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            // The last field has no line break, since `head` stops before the blank line; `at`
            // then moves past the end and the loop finishes.
            if (next == std::string::npos) next = head.size();
            std::string field = head.substr(at, next - at);
            auto colon = field.find(':');
            if (colon != std::string::npos) {
                std::string value = field.substr(colon + 1);
                // For a value of blanks only, the search gives npos and erase empties it. Trailing
                // blanks are kept.
                value.erase(0, value.find_first_not_of(" \t"));
                request.headers.emplace_back(field.substr(0, colon), value);
            }
            at = next + 2;
        }
        std::size_t length = 0;
        // Without this field the body is taken as empty, so a chunked request body is not read.
        if (auto announced = request.header("Content-Length")) length = std::stoul(*announced);
        while (rest.size() < length) {
            ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return false;
            rest.append(buffer, static_cast<std::size_t>(got));
        }
        // Bytes beyond the announced length are dropped.
        request.body = rest.substr(0, length);
        return true;
    }

    // Returns true once all bytes are handed over, at once for an empty view; false when the
    // client is gone or the server is stopping.
    bool send(int fd, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (stopping_) return false;
            pollfd writable{fd, POLLOUT, 0};
            // Waits in steps of 200 ms so that the stop flag is looked at again while a client is
            // not reading.
            if (::poll(&writable, 1, 200) <= 0) continue;
            // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would by
            // default end the whole test process.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int fd) {
        Request request;
        if (read(fd, request)) {
            {
                // Recorded before the handler runs, so a test sees the request even while its
                // answer is delayed. The lock is released first, so the handler may call
                // requests() itself.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            Response response = handler_(request);
            auto until = std::chrono::steady_clock::now() + response.delay;
            // Sleeps in 10 ms steps so that a long delay does not hold up the destructor; once
            // stopping, send() refuses to write the answer.
            while (!stopping_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Scripted\r\n";
            for (const auto& [name, value] : response.headers)
                head += name + ": " + value + "\r\n";
            // An endless answer has no length to announce, so the client reads on until the
            // connection closes.
            if (response.endless.empty())
                head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            head += "Connection: close\r\n\r\n";
            // The check for an empty `endless` matters: send() succeeds on an empty view, so the
            // loop below would never end.
            if (send(fd, head) && send(fd, response.body) && !response.endless.empty())
                while (send(fd, response.endless))
                    streamed_ += response.endless.size();
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    Handler handler_;
    int listener_ = -1;
    int wake_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // Grows by the size of `endless` after a repeat is sent in full; the body and a repeat cut
    // short do not count.
    std::atomic<std::size_t> streamed_{0};
    std::thread acceptor_;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
};

} // namespace brevant::testing
