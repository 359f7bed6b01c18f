/*
 * Waits on a loopback HTTP port for one browser redirect and hands its full address to the thread
 * that asked. start binds the port and launches the thread that runs the poll loop; serve answers
 * requests there, and a callback with the expected state value becomes the outcome. State holds
 * what both sides share: its mutex guards the outcome and flags, its condition variable wakes
 * callback, and its eventfd wakes the poll loop. The order of use is start, redirectURI and
 * expectState, then callback; the first outcome recorded, be it address, timeout or cancellation,
 * is final.
 */
#include "LoopbackReceiver.h"

#include "Platform/Error.h"
#include "Platform/Text.h"
#include "Platform/URL.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

namespace brevant {

namespace {

using LoopbackReceiverSteadyClock = std::chrono::steady_clock;

// Connections that have sent nothing are dropped after this long, and at most
// this many wait at once (the oldest goes first), so that idle connections
// cannot pile up.
constexpr auto kConnectionTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxConnections = 32;

const std::string kLoopbackReceiverTimedOut = "Sign-in timed out. Choose Connect to try again.";

[[noreturn]] void loopbackReceiverThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string response(std::string_view status, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// Repeats partial sends until the bytes are out. The sockets do not block, so a full buffer means
// a wait of up to a second for room; if that passes or the peer is gone, the rest is dropped
// silently. MSG_NOSIGNAL prevents a SIGPIPE, which would end the process by default.
void sendAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 1000) <= 0) return;
            continue;
        }
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

} // namespace

struct LoopbackReceiver::State {
    int listener = -1;
    int wake = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable_any changed;
    // The outcome: the redirect address or the failure that ended the wait.
    std::optional<std::variant<std::string, std::exception_ptr>> result;
    std::uint16_t port = 0;
    std::optional<std::string> expectedState;
    bool stopping = false;
    bool listening = false;

    struct Connection {
        int fd;
        LoopbackReceiverSteadyClock::time_point accepted;
    };
    // Only the serving thread touches these.
    std::vector<Connection> connections;

    // Must run after the serving thread has ended, since that thread uses these descriptors. The
    // checks against -1 cover a constructor that threw halfway.
    ~State() {
        for (const auto& connection : connections)
            ::close(connection.fd);
        if (listener >= 0) ::close(listener);
        if (wake >= 0) ::close(wake);
    }

    void poke() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    }

    // Records the outcome once; the first one wins. The listener stops at
    // once, so no new connection is accepted from here on. Needs `mutex`.
    void finishLocked(std::variant<std::string, std::exception_ptr> outcome) {
        if (result) return;
        result = std::move(outcome);
        if (listening) ::shutdown(listener, SHUT_RDWR);
        changed.notify_all();
        poke();
    }

    void finish(std::variant<std::string, std::exception_ptr> outcome) {
        std::lock_guard lock(mutex);
        finishLocked(std::move(outcome));
    }

    // Answers one request from a single read. "GET /callback?code=a&state=b HTTP/1.1" splits into
    // three pieces, the second being the target. The 404 and 400 replies record no outcome, so a
    // stray request does not end the wait in callback.
    void serve(int fd) {
        char buffer[kMaxRequestBytes];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        std::string_view received(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        if (!text::isValidUTF8(received)) received = {};
        std::string_view line = received.substr(0, received.find("\r\n"));
        auto pieces = text::splitNonEmpty(line, " ");
        bool redirect = pieces.size() >= 2 && pieces[0] == "GET" && pieces[1].starts_with("/callback");
        if (!redirect) {
            sendAll(fd, response("404 Not Found", kNotFound));
            return;
        }
        const std::string& target = pieces[1];
        std::optional<std::string> address;
        {
            std::lock_guard lock(mutex);
            std::string callback = "http://127.0.0.1:" + std::to_string(port) + target;
            std::optional<std::string> state;
            for (const auto& [name, value] : url::queryPairs(callback))
                if (name == "state") {
                    state = value;
                    break;
                }
            // Until expectState has been called, every callback is refused here.
            if (!expectedState || !state || *state != *expectedState) {
                sendAll(fd, response("400 Bad Request", kBadRequest));
                return;
            }
            if (url::parse(callback)) address = std::move(callback);
        }
        // The mutex has to be free by now, because finish locks it again.
        sendAll(fd, response("200 OK", page()));
        // A redirect after the outcome still gets its page; its address is ignored.
        if (address) finish(std::move(*address));
    }

    void run() {
        for (;;) {
            bool accepting;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                // Once there is an outcome the listener is shut down and would report an event on
                // every poll, so it is no longer watched. The loop itself goes on until stopping,
                // to answer connections already accepted.
                accepting = listening && !result;
            }
            std::vector<pollfd> watched;
            watched.push_back({wake, POLLIN, 0});
            if (accepting) watched.push_back({listener, POLLIN, 0});
            for (const auto& connection : connections)
                watched.push_back({connection.fd, POLLIN, 0});
            // With no connection open only a poke or a new client can matter, so poll waits
            // without limit; otherwise it returns at least every half second to let old
            // connections expire.
            int timeout = connections.empty() ? -1 : 500;
            if (::poll(watched.data(), watched.size(), timeout) < 0 && errno != EINTR) return;

            if (watched[0].revents) {
                // Reading resets the counter; left unread, it would make each later poll return at
                // once.
                std::uint64_t count;
                [[maybe_unused]] auto read = ::read(wake, &count, sizeof count);
            }
            // Index 0 is the wake descriptor and 1 the listener, if watched. This must use the
            // same accepting value that built the list, or the indexes would be off by one.
            std::size_t first = 1;
            if (accepting) {
                first = 2;
                if (watched[1].revents & POLLIN) {
                    for (int fd;
                         (fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                        if (connections.size() >= kMaxConnections) {
                            ::close(connections.front().fd);
                            connections.erase(connections.begin());
                        }
                        connections.push_back({fd, LoopbackReceiverSteadyClock::now()});
                    }
                }
            }
            // Each connection is read once, answered and closed.
            std::vector<int> ready;
            for (std::size_t i = first; i < watched.size(); ++i)
                if (watched[i].revents) ready.push_back(watched[i].fd);
            auto now = LoopbackReceiverSteadyClock::now();
            std::erase_if(connections, [&](const Connection& connection) {
                bool isReady = std::find(ready.begin(), ready.end(), connection.fd) != ready.end();
                if (isReady) {
                    serve(connection.fd);
                } else if (now - connection.accepted < kConnectionTimeout) {
                    return false;
                }
                ::close(connection.fd);
                return true;
            });
        }
    }
};

const std::string& LoopbackReceiver::page() {
    static const std::string value =
        "<!doctype html><meta charset=utf-8><title>Brevant</title><body style=\"font:16px "
        "-apple-system;margin:15vh auto;max-width:28em;text-align:center\"><h2>You’re signed "
        "in</h2><p>Return to "
        "Brevant. You can close this tab.</p>";
    return value;
}

LoopbackReceiver::LoopbackReceiver() : state_(std::make_shared<State>()) {
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (state_->listener < 0) loopbackReceiverThrowErrno("The sign-in receiver could not be created");
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->wake < 0) loopbackReceiverThrowErrno("The sign-in receiver could not be created");
}

LoopbackReceiver::~LoopbackReceiver() {
    {
        std::lock_guard lock(state_->mutex);
        state_->finishLocked(std::make_exception_ptr(Cancelled()));
        state_->stopping = true;
        // finishLocked returns early when an outcome exists, so this poke makes sure that a loop
        // blocked in poll wakes and sees stopping. Without it the join below could hang.
        state_->poke();
    }
    if (state_->thread.joinable()) state_->thread.join();
}

void LoopbackReceiver::start() {
    std::lock_guard lock(state_->mutex);
    // A second start does nothing, and neither does one after cancel, so a receiver cancelled
    // beforehand opens no port.
    if (state_->listening || state_->result) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname below finds out which, in network byte
    // order.
    address.sin_port = 0;
    if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        loopbackReceiverThrowErrno("The sign-in receiver could not listen");
    if (::listen(state_->listener, 64) != 0)
        loopbackReceiverThrowErrno("The sign-in receiver could not listen");
    socklen_t length = sizeof address;
    if (::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        loopbackReceiverThrowErrno("The sign-in receiver could not listen");
    state_->port = ntohs(address.sin_port);
    state_->listening = true;
    // A raw pointer is enough, as the destructor joins the thread before state_ is released.
    State* state = state_.get();
    state_->thread = std::thread([state] { state->run(); });
}

std::uint16_t LoopbackReceiver::port() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

std::string LoopbackReceiver::redirectURI() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/callback";
}

void LoopbackReceiver::expectState(std::string state) {
    std::lock_guard lock(state_->mutex);
    state_->expectedState = std::move(state);
}

std::string LoopbackReceiver::callback(double timeout, std::stop_token stop) {
    auto deadline = LoopbackReceiverSteadyClock::now() +
                    std::chrono::duration_cast<LoopbackReceiverSteadyClock::duration>(
                        std::chrono::duration<double>(std::max(0.0, timeout)));
    std::unique_lock lock(state_->mutex);
    // The predicate is tested before any waiting, so an outcome already recorded is returned even
    // with a zero timeout. When this gives false the lock is held again, so no other outcome can
    // slip in before finishLocked below.
    bool ended = state_->changed.wait_until(lock, stop, deadline, [&] { return state_->result.has_value(); });
    if (!ended) {
        if (stop.stop_requested())
            state_->finishLocked(std::make_exception_ptr(Cancelled()));
        else
            state_->finishLocked(std::make_exception_ptr(BrevantError(kLoopbackReceiverTimedOut)));
    }
    // Set on either path by now. It is not consumed, so a later call gives the same address or
    // throws the same failure.
    const auto& outcome = *state_->result;
    if (const auto* address = std::get_if<std::string>(&outcome)) return *address;
    std::rethrow_exception(std::get<std::exception_ptr>(outcome));
}

// Wakes a waiting callback, which then throws Cancelled; after another outcome it changes nothing.
void LoopbackReceiver::cancel() {
    state_->finish(std::make_exception_ptr(Cancelled()));
}

} // namespace brevant
