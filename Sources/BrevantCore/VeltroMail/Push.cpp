// The push channel: an Action Cable WebSocket ("actioncable-v1-json") subscribed to the new-mail
// channel, with its own liveness check.
//
// The whole watch runs on the calling thread inside one io_context. A stop request, the liveness
// timer and the end of the watch all close the socket the same way (close code 1001, going away);
// a peer that does not answer the close within a second loses the connection outright.

#include "VeltroMail/Internal.h"

#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Text.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <deque>
#include <exception>
#include <memory>

namespace brevant {

namespace veltro {

namespace {
constexpr const char* kChannel = R"({"channel":"BrevantChannel"})";
} // namespace

// Looks at the envelope's own type first and only then at the type inside message. Whatever it
// does not recognise, malformed JSON included, becomes ignore, so an odd frame cannot end the
// watch. {"type":"ping"} gives ignore, and {"message":{"type":"new_mail"}} gives changed.
FrameAction readFrame(std::string_view frame) {
    Json json;
    try {
        json = parseJSON(frame);
    } catch (const JsonError&) {
        return FrameAction::ignore;
    }
    if (!json.is_object() || json.empty()) return FrameAction::ignore;
    auto type = json.find("type");
    if (type != json.end() && type->is_string()) {
        const auto& name = type->get_ref<const std::string&>();
        if (name == "welcome") return FrameAction::subscribe;
        // A confirmed subscription counts as a change, so the caller's callback also runs once the
        // channel is live and can pick up mail that arrived before then.
        if (name == "confirm_subscription") return FrameAction::changed;
        if (name == "reject_subscription" || name == "disconnect") return FrameAction::stopped;
        if (name == "ping") return FrameAction::ignore;
    }
    // An envelope type that matched none of the names above falls through to here, so message is
    // still examined.
    auto message = json.find("message");
    if (message != json.end() && message->is_object()) {
        auto inner = message->find("type");
        if (inner != message->end() && inner->is_string() && inner->get_ref<const std::string&>() == "new_mail")
            return FrameAction::changed;
    }
    return FrameAction::ignore;
}

std::string subscribeCommand() {
    Json command = Json::object();
    command["command"] = "subscribe";
    // The identifier is a string that itself holds JSON, not a nested object; dumpJSON escapes its
    // quotes.
    command["identifier"] = kChannel;
    return dumpJSON(command);
}

std::string origin(std::string_view base) {
    auto parts = checkedBase(base);
    std::string out = (parts.scheme.empty() ? std::string("https") : parts.scheme) + "://" + parts.host;
    if (parts.port) out += ":" + std::to_string(*parts.port);
    return out;
}

std::string cableAddress(std::string_view base) {
    auto parts = checkedBase(base);
    std::string address = appending(base, "cable");
    auto colon = address.find(':');
    return (parts.scheme == "http" ? "ws" : "wss") + address.substr(colon);
}

} // namespace veltro

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using PushSteadyClock = std::chrono::steady_clock;

constexpr const char* kStopped =
    "Veltro stopped sending new-mail updates. Reconnect the account in Settings if this continues.";
// 1,048,576 bytes. Beast fails the read of a larger message, and read() then ends the watch as a
// lost connection.
constexpr std::size_t kMaxFrameBytes = 1 << 20;

// inet_pton accepts IPv6 only without brackets, so pass Target::host and not the bracketed form.
// Sixteen bytes hold an address of either family.
bool pushIsIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

struct Target {
    std::string host; // without brackets
    std::string port;
    std::string hostHeader;
    std::string path;
    std::string origin;
    bool tls = true;
};

Target targetOf(std::string_view base) {
    auto parts = veltro::checkedBase(base);
    Target target;
    target.tls = parts.scheme != "http";
    target.host = parts.host;
    if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
        target.host = target.host.substr(1, target.host.size() - 2);
    target.port = parts.port ? std::to_string(*parts.port) : (target.tls ? "443" : "80");
    target.hostHeader = parts.host + (parts.port ? ":" + std::to_string(*parts.port) : "");
    target.path = veltro::appending(parts.path, "cable");
    target.origin = veltro::origin(base);
    return target;
}

template <bool TLS>
using SocketStream =
    std::conditional_t<TLS, websocket::stream<beast::ssl_stream<beast::tcp_stream>>, websocket::stream<beast::tcp_stream>>;

// One watch: connects, subscribes, reads frames and ends with the first failure.
template <bool TLS> class Channel {
public:
    // session and changed are kept by reference and must outlive the channel. Members are built in
    // the order they are declared, so io_ has to stay ahead of the resolver, timers and socket,
    // and ssl_ ahead of ws_, because make() configures ssl_ while building ws_.
    Channel(const VeltroSession& session, Target target, std::string token, const std::function<void()>& changed)
        : session_(session), target_(std::move(target)), token_(std::move(token)), changed_(changed),
          resolver_(io_), liveness_(io_), hardStop_(io_), ssl_(ssl::context::tls_client), ws_(make()) {}

    // Runs the watch on this thread; always ends by throwing.
    [[noreturn]] void run(std::stop_token stop) {
        if (stop.stop_requested()) throw Cancelled();
        {
            // The callback may run on whichever thread requests the stop, so it only posts; the
            // members are then changed on the watch thread alone. Leaving this block unregisters
            // it, waiting for a call in progress, before the outcome is read.
            std::stop_callback onStop(stop, [this] {
                net::post(io_, [this] {
                    // Set even when a failure is already recorded, so a stop that arrives during
                    // the close is still reported as Cancelled.
                    cancelled_ = true;
                    fail(std::make_exception_ptr(Cancelled()));
                });
            });
            resolver_.async_resolve(target_.host, target_.port,
                                    [this](beast::error_code ec, tcp::resolver::results_type results) {
                                        if (ec) return lost("the service could not be found", ec);
                                        connect(results);
                                    });
            // Returns once drop() stops the context, or when no work is left.
            io_.run();
        }
        // The token is checked as well as the flag because a stop posted after the context has
        // stopped never gets to run its handler.
        if (cancelled_ || stop.stop_requested()) throw Cancelled();
        if (failure_) std::rethrow_exception(failure_);
        throw BrevantError("Veltro’s new-mail connection ended.");
    }

private:
    SocketStream<TLS> make() {
        if constexpr (TLS) {
            ssl_.set_verify_mode(ssl::verify_peer);
            SSL_CTX_set_min_proto_version(ssl_.native_handle(), TLS1_2_VERSION);
            // A configured CA file is used instead of the system's default roots, not in addition
            // to them.
            if (session_.caFile.empty()) ssl_.set_default_verify_paths();
            else ssl_.load_verify_file(session_.caFile);
            return SocketStream<TLS>(io_, ssl_);
        } else {
            return SocketStream<TLS>(io_);
        }
    }

    beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

    void connect(const tcp::resolver::results_type& results) {
        if (closing_) return;
        // This deadline stays in force through the TLS handshake, until upgrade() lifts it. With a
        // limit of 30 seconds, a connect that takes 20 leaves 10 for the handshake.
        lowest().expires_after(session_.requestTimeout);
        lowest().async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return lost("the service could not be reached", ec);
            if constexpr (TLS) secure();
            else upgrade();
        });
    }

    void secure() {
        if (closing_) return;
        SSL* native = ws_.next_layer().native_handle();
        // Asio checks nothing by itself: name the peer we expect and send it as SNI.
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        // Certificates list IP addresses separately from host names, and SNI carries names only,
        // so an address is matched as an address and sent without SNI.
        if (pushIsIPAddress(target_.host)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
        } else {
            // "*.example.com" may still match a host, but a pattern such as "w*.example.com" may
            // not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), target_.host.size());
            SSL_set_tlsext_host_name(native, target_.host.c_str());
        }
        ws_.next_layer().async_handshake(ssl::stream_base::client, [this](beast::error_code ec) {
            if (ec) return lost("the secure connection failed", ec);
            upgrade();
        });
    }

    void upgrade() {
        if (closing_) return;
        // From here the WebSocket layer's own timeouts apply. Left in place, the connect deadline
        // would cut off a healthy watch.
        lowest().expires_never();
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = session_.requestTimeout;
        // A quiet connection is judged by watchLiveness() from the frames read, so Beast's idle
        // timer and its pings stay off.
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        ws_.read_message_max(kMaxFrameBytes);
        // Beast calls this while it builds the upgrade request. bearer() can throw, which is why
        // watch() tries the token before any connection is made.
        ws_.set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
            request.set(beast::http::field::authorization, veltro::bearer(token_));
            request.set(beast::http::field::origin, target_.origin);
            request.set(beast::http::field::sec_websocket_protocol, "actioncable-v1-json");
        }));
        ws_.async_handshake(response_, target_.hostHeader, target_.path, [this](beast::error_code ec) {
            if (ec) {
                if (response_.result_int() != 0 && response_.result_int() != 101)
                    return fail(std::make_exception_ptr(
                        BrevantError("Veltro refused the new-mail connection (HTTP " +
                                     std::to_string(response_.result_int()) + ").")));
                return lost("the connection was refused", ec);
            }
            // Tells fail() that a WebSocket close is now possible. The silence clock starts here
            // too, so time spent connecting does not count against the peer.
            open_ = true;
            heard_ = PushSteadyClock::now();
            watchLiveness();
            read();
        });
    }

    // Checks at intervals and re-arms itself, so silence is noticed up to one interval late: with
    // a 5 second interval and a 30 second limit, between 30 and 35 seconds after the last frame.
    void watchLiveness() {
        liveness_.expires_after(session_.livenessInterval);
        liveness_.async_wait([this](beast::error_code ec) {
            // ec is set when fail() cancels the timer; closing_ covers an expiry that was already
            // queued at that moment.
            if (ec || closing_) return;
            if (PushSteadyClock::now() - heard_ > session_.silenceLimit) {
                return fail(std::make_exception_ptr(
                    BrevantError("Veltro’s new-mail connection went quiet and was closed.")));
            }
            watchLiveness();
        });
    }

    void read() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            if (ec) return lost("the connection was lost", ec);
            // Any message counts as a sign of life, including those readFrame() ignores. WebSocket
            // control frames do not, as they never complete a read.
            heard_ = PushSteadyClock::now();
            std::string frame = beast::buffers_to_string(buffer_.data());
            // async_read appends to the buffer, so without this the next frame would begin with
            // the text of this one.
            buffer_.consume(buffer_.size());
            // Beast has already checked that a text message is valid UTF-8, but a binary one may
            // hold any bytes.
            if (!ws_.got_text()) frame = text::lossyUTF8(frame);
            switch (veltro::readFrame(frame)) {
            case veltro::FrameAction::subscribe:
                write(veltro::subscribeCommand());
                break;
            case veltro::FrameAction::changed:
                try {
                    // Runs on the watch thread, so frames, timers and a stop request all wait
                    // until it returns. An exception from it ends the watch and comes out of
                    // run().
                    if (changed_) changed_();
                } catch (...) {
                    return fail(std::current_exception());
                }
                break;
            case veltro::FrameAction::stopped:
                return fail(std::make_exception_ptr(BrevantError(kStopped)));
            case veltro::FrameAction::ignore:
                break;
            }
            // A frame can still arrive while the close is under way, and it must not start another
            // read.
            if (!closing_) read();
        });
    }

    // Beast allows one write at a time. A size of 1 means nothing was in flight; otherwise the
    // running write's handler sends this text in its turn.
    void write(std::string text) {
        outbox_.push_back(std::move(text));
        if (outbox_.size() == 1) flush();
    }

    void flush() {
        if (closing_ || outbox_.empty()) return;
        ws_.text(true);
        // The write refers to the string inside the deque, so it is popped only on completion.
        // Adding to the back of a deque does not move the front element.
        ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, std::size_t) {
            if (ec) return lost("the subscription could not be sent", ec);
            outbox_.pop_front();
            flush();
        });
    }

    void lost(const char* what, const beast::error_code& ec) {
        if (closing_) return; // the reason was already recorded
        fail(std::make_exception_ptr(
            BrevantError("Veltro’s new-mail connection failed: " + std::string(what) + " (" + ec.message() + ").")));
    }

    // Records the first failure and closes the connection with 1001; later calls do nothing.
    void fail(std::exception_ptr error) {
        if (closing_) return;
        // Set before anything is cancelled, so that the handlers ending with an error see it and
        // do not replace the recorded reason.
        closing_ = true;
        failure_ = std::move(error);
        liveness_.cancel();
        resolver_.cancel();
        // Before the upgrade has finished there is no WebSocket to close politely, so the socket
        // is dropped at once.
        if (open_ && ws_.is_open()) {
            hardStop_.expires_after(std::chrono::seconds(1));
            hardStop_.async_wait([this](beast::error_code ec) {
                if (!ec) drop();
            });
            ws_.async_close(websocket::close_code::going_away, [this](beast::error_code) {
                hardStop_.cancel();
                drop();
            });
        } else {
            drop();
        }
    }

    // Ends the connection and the watch: whatever is still pending (the handshake's own timer
    // among them) is abandoned.
    void drop() {
        // The socket may never have been opened, or the peer may have closed it already; neither
        // matters at this point.
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
        io_.stop();
    }

    const VeltroSession& session_;
    Target target_;
    std::string token_;
    const std::function<void()>& changed_;
    net::io_context io_;
    tcp::resolver resolver_;
    net::steady_timer liveness_;
    net::steady_timer hardStop_;
    ssl::context ssl_;
    SocketStream<TLS> ws_;
    beast::flat_buffer buffer_;
    websocket::response_type response_;
    std::deque<std::string> outbox_;
    PushSteadyClock::time_point heard_ = PushSteadyClock::now();
    bool open_ = false;
    bool closing_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
};

} // namespace

void VeltroMail::watch(const MailAccount&, std::string_view token, const std::function<void()>& changed,
                       std::stop_token stop) const {
    auto target = targetOf(base);
    // The view is copied because Channel takes the token as a string of its own.
    std::string credential(token);
    veltro::bearer(credential); // refuse a token that cannot be sent before connecting
    if (target.tls) {
        auto channel = std::make_unique<Channel<true>>(session, std::move(target), credential, changed);
        // run() never returns normally, so the plain-text channel below is reached only when tls
        // is false.
        channel->run(stop);
    }
    auto channel = std::make_unique<Channel<false>>(session, std::move(target), credential, changed);
    channel->run(stop);
}

} // namespace brevant
