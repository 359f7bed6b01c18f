#pragma once

// The small HTTP server behind the redirect address of one integration
// sign-in: it listens on 127.0.0.1 on a port the system picks, answers the
// browser's request for "/callback" with a page that tells the user to return
// to the app, hands the full redirect address to the waiting sign-in, and
// stops accepting connections. It serves one sign-in and one wait.
//
// Only a redirect that carries the sign-in's state ends the wait: any other
// page on this machine could otherwise end the sign-in first. Every other
// request gets 404, or 400 for a redirect with another or no state, and the
// wait goes on.
//
// All its work runs on one thread of its own; its methods may be called from
// any thread.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

namespace brevant {

class LoopbackReceiver final {
public:
    // Creates the listening socket (nothing listens yet); throws
    // std::system_error when it cannot be created.
    LoopbackReceiver();
    // Stops the receiver; a wait still running fails with Cancelled.
    ~LoopbackReceiver();
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    // Starts listening on 127.0.0.1; `port` is known once it returns. Throws
    // std::system_error when it cannot listen.
    void start();
    // The port listened on; 0 before `start`.
    std::uint16_t port() const;
    // "http://127.0.0.1:<port>/callback".
    std::string redirectURI() const;
    // The state the sign-in sent with its authorization address: a redirect
    // whose first "state" parameter is not this value is refused.
    void expectState(std::string state);

    // The full address of the first accepted redirect; a redirect that came
    // before this call is returned at once. Throws BrevantError "Sign-in timed
    // out. Choose Connect to try again." after `timeout` seconds without one,
    // and Cancelled when `stop` is requested or `cancel` was called first.
    std::string callback(double timeout, std::stop_token stop = {});
    // Ends the receiver: a wait fails with Cancelled and the listener stops.
    // Changes nothing once a redirect arrived. Safe to call any time, twice.
    void cancel();

    // The answers, byte for byte after the header: the page of an accepted
    // redirect, and the bodies of refused requests.
    static const std::string& page();
    static constexpr std::string_view kNotFound = "Not found";
    static constexpr std::string_view kBadRequest = "Bad request";
    // One read of at most this many bytes per connection is examined.
    static constexpr std::size_t kMaxRequestBytes = 16'384;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace brevant
