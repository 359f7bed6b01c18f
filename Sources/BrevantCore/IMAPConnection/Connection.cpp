// The connection itself: TCP within the time limits, TLS over OpenSSL with a
// verified peer, reading lines and literals, tagged commands and signing in.

#include "IMAPConnection.h"

#include "IMAPConnection/Messages.h"
#include "MailPassword.h"
#include "Platform/Error.h"
#include "Platform/Text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace brevant {

using namespace imapmessages;

// ---- TLS over our own socket callbacks ----

// The TLS session and what its socket callbacks need: the socket, and the
// connection whose deadline and end time bound every wait. OpenSSL keeps
// calling the read callback until a whole record has arrived, so a wait that
// only its caller bounded would let a server dripping one byte at a time
// inside a record hold a read for as long as it likes.
struct IMAPConnection::TLS {
    // This object's own reference to the context. With the system's authorities it is one more
    // reference to the shared context, so freeing it here leaves other connections unaffected.
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    // Not owned. The connection holds this object in `tls_` and cannot be copied or moved, so the
    // pointer stays valid as long as the session does.
    IMAPConnection* owner = nullptr;
    // A copy of the connection's descriptor, used for waiting and transfer; closing it is left to
    // the connection's close().
    int fd = -1;

    // SSL_free also frees the BIO attached to the session. That BIO's method has no destroy
    // callback, so the socket stays open until the connection closes it.
    ~TLS() {
        if (ssl) SSL_free(ssl);
        if (context) SSL_CTX_free(context);
    }

    // Writes never raise SIGPIPE; a wait that ends without the socket being
    // ready, time-outs and interruptions ask OpenSSL to try again, so the
    // connection's loops check cancellation and time limits in between.
    static int write(BIO* bio, const char* data, int size) {
        auto* tls = static_cast<TLS*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        if (!tls->owner->waitForSocket(tls->fd, POLLOUT)) {
            BIO_set_retry_write(bio);
            return -1;
        }
        // MSG_DONTWAIT is needed even after the wait, because readiness reported by poll may be
        // gone again and a send that blocks would sit outside the deadline. A short count is fine:
        // OpenSSL calls again for the rest.
        ssize_t sent = ::send(tls->fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            // Any other error leaves the retry flags clear, so SSL_get_error reports something
            // other than "want write" and the caller's loop stops instead of trying again.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
            return -1;
        }
        return static_cast<int>(sent);
    }

    static int read(BIO* bio, char* data, int size) {
        auto* tls = static_cast<TLS*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // `readUntil_` is set by receive() just around its SSL read and is empty otherwise, so the
        // handshake is bounded by the deadline alone.
        if (!tls->owner->waitForSocket(tls->fd, POLLIN, tls->owner->readUntil_)) {
            BIO_set_retry_read(bio);
            return -1;
        }
        ssize_t got = ::recv(tls->fd, data, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
            return -1;
        }
        // Zero means the peer closed its side. It goes back without a retry flag, so OpenSSL
        // treats it as the end of the stream and not as a reason to wait.
        return static_cast<int>(got);
    }
};

namespace {

// The handshake flushes its BIO and fails if that does not succeed. This BIO keeps no buffer, so a
// flush has nothing to do and answers 1; other requests are answered 0 as unsupported.
long socketControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

// With a create callback, OpenSSL leaves marking the BIO as initialised to that callback, and it
// refuses reads and writes on a BIO that is not.
int socketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The callbacks come in as arguments because the TLS struct is private to the connection and
// cannot be named here. The method is built once, with the callbacks of the first call, and later
// calls get the same one; a caller with different callbacks would need a method of its own.
BIO_METHOD* socketMethod(int (*write)(BIO*, const char*, int), int (*read)(BIO*, char*, int)) {
    static BIO_METHOD* method = [&] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brevant socket");
        BIO_meth_set_write(m, write);
        BIO_meth_set_read(m, read);
        BIO_meth_set_ctrl(m, socketControl);
        BIO_meth_set_create(m, socketCreate);
        return m;
    }();
    return method;
}

// A client context for TLS 1.2 or later that verifies the peer; null when
// OpenSSL cannot make one.
SSL_CTX* clientContext() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Without SSL_VERIFY_PEER a client finishes the handshake even when the certificate chain does
    // not verify.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return context;
}

// The client context that trusts the system's authorities, shared by every
// connection (a new reference each call): reading the system's trust store
// takes tens of milliseconds of processor time, too much for each connection.
// Null when it cannot be made; the next call tries again.
SSL_CTX* systemTrustContext() {
    static std::mutex lock;
    static SSL_CTX* shared = nullptr;
    // Held while the trust store loads, so connections starting together wait for one load instead
    // of each doing their own.
    std::lock_guard guard(lock);
    if (!shared) {
        SSL_CTX* context = clientContext();
        if (!context) return nullptr;
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            SSL_CTX_free(context);
            return nullptr;
        }
        // Published after the trust store has loaded, so a half-prepared context is not handed
        // out. The static keeps the reference from SSL_CTX_new, which keeps the count above zero
        // when connections free theirs.
        shared = context;
    }
    SSL_CTX_up_ref(shared);
    return shared;
}

bool isIPAddress(const std::string& host) {
    // Sized for an IPv6 address (16 bytes), which also has room for the 4 bytes of an IPv4 one.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// The one certificate of a PEM file, read as the header and footer lines
// removed and the rest decoded as Base64.
X509* pinnedCertificate(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        // The reason is copied out first, since building the message allocates and could change
        // errno.
        std::string reason = std::strerror(errno);
        throw BrevantError("The certificate file " + path + " could not be read: " + reason + ".");
    }
    std::stringstream contents;
    contents << file.rdbuf();
    std::string pem = contents.str();
    if (!text::isValidUTF8(pem)) throw BrevantError(std::string(kTLSNotVerified));
    std::string body;
    for (const auto& line : text::lines(pem)) {
        std::string trimmed = text::trimmed(line);
        if (trimmed == "-----BEGIN CERTIFICATE-----" || trimmed == "-----END CERTIFICATE-----") continue;
        body += line;
    }
    std::string der = text::base64DecodeLenient(body);
    // d2i_X509 moves the pointer it is given past what it parsed, so it gets a separate variable;
    // `der` must stay alive until the call returns.
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (!certificate) throw BrevantError(std::string(kTLSNotVerified));
    return certificate;
}

} // namespace

// ---- Life cycle ----

IMAPConnection::IMAPConnection(std::string host, std::optional<std::string> certificate, Progress progress)
    : host_(std::move(host)), certificate_(std::move(certificate)), progress_(std::move(progress)) {}

IMAPConnection::~IMAPConnection() {
    close();
}

// Shuts the socket down but does not close it: the descriptor number stays reserved, so the thread
// blocked on it cannot end up using an unrelated file that was given the same number. The flag is
// set first, so a thread woken by the shutdown finds it.
void IMAPConnection::cancel() {
    std::lock_guard guard(lock_);
    cancelled_ = true;
    if (socketFD_ != -1) ::shutdown(socketFD_, SHUT_RDWR);
}

bool IMAPConnection::isCancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

// send() and receive() use `tls_` without the lock, so closing belongs to the thread that runs the
// connection; other threads call cancel(). Setting the descriptor to -1 makes a second call, the
// destructor's included, skip the socket.
void IMAPConnection::close() {
    std::lock_guard guard(lock_);
    if (socketFD_ != -1) {
        ::close(socketFD_);
        socketFD_ = -1;
    }
    tls_.reset();
}

int IMAPConnection::socket() const {
    std::lock_guard guard(lock_);
    return socketFD_;
}

void IMAPConnection::report(const MailProgress& step) const {
    if (progress_) progress_(step);
}

void IMAPConnection::fail(std::string_view message) const {
    throw BrevantError(std::string(message));
}

void IMAPConnection::closedUnexpectedly() const {
    fail(kClosedUnexpectedly);
}

// Cancellation is tested first, so a stop requested after the time ran out is still reported as a
// stop.
void IMAPConnection::check() const {
    if (isCancelled()) throw Cancelled();
    if (now() > deadline_) fail(kTimedOut);
}

// ---- Connecting ----

void IMAPConnection::connect(std::int64_t port) {
    // One deadline for everything up to the greeting: with the default 20 s, a lookup of 3 s
    // leaves 17 s for the connection attempts, the implicit TLS handshake and the greeting.
    deadline_ = now() + limits_.connect;
    check();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host_.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        fail(kHostNotResolved);
    }
    // Frees the address list on every way out of the function, the throwing ones included.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> answer(found, ::freeaddrinfo);

    // Tries the addresses in the order the resolver gave them and keeps the first that connects.
    // An attempt may take 10 s by default, so two addresses that never answer use up the whole 20
    // s.
    for (addrinfo* address = answer.get(); address; address = address->ai_next) {
        if (isCancelled()) throw Cancelled();
        if (now() > deadline_) fail(kTimedOut);

        int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        // A failure here may concern just this address family, such as IPv6 on a host without it,
        // so the next address gets its turn.
        if (fd < 0) continue;
        // Non-blocking while connecting, so that the attempt can be polled in short steps; the
        // saved flags restore blocking mode afterwards.
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);

        bool connected = false;
        if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            connected = true;
        } else if (errno == EINPROGRESS) {
            auto attemptEnd = now() + limits_.attempt;
            for (;;) {
                if (now() > attemptEnd) break;
                // The new descriptor is not in `socketFD_` yet, so cancel() cannot shut it down.
                // The flag is therefore checked after each poll step, 200 ms by default. Both
                // throwing exits here close the descriptor themselves.
                if (isCancelled()) {
                    ::close(fd);
                    throw Cancelled();
                }
                if (now() > deadline_) {
                    ::close(fd);
                    fail(kTimedOut);
                }
                pollfd waiting{fd, POLLOUT, 0};
                int ready = ::poll(&waiting, 1, static_cast<int>(limits_.connectPoll.count()));
                if (ready <= 0) continue;
                // poll also reports a failed attempt as ready. SO_ERROR tells the two apart: 0 for
                // a connection, otherwise the error, such as a refusal.
                int error = 0;
                socklen_t length = sizeof(error);
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
                connected = error == 0;
                break;
            }
        }
        if (!connected) {
            ::close(fd);
            continue;
        }

        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(limits_.socketTimeout.count() / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((limits_.socketTimeout.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        // Small commands go out at once instead of waiting for the acknowledgement of earlier
        // data, which matters where commands are sent behind one another without reading in
        // between.
        int noDelay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));

        // Testing the flag and storing the descriptor under one lock closes the gap with cancel():
        // either cancel() came first and the flag is seen here, or it comes later and finds the
        // descriptor to shut down.
        std::lock_guard guard(lock_);
        if (cancelled_) {
            ::close(fd);
            throw Cancelled();
        }
        socketFD_ = fd;
        return;
    }
    fail(kCouldNotConnect);
}

// The connection takes over the descriptor, and close() or the destructor closes it. The deadline
// is not touched; on a new object it lies at the clock's epoch, so a read before a command or
// other step has set one fails as timed out.
void IMAPConnection::adopt(int socketFD) {
    std::lock_guard guard(lock_);
    socketFD_ = socketFD;
}

void IMAPConnection::keepAlive() {
    std::lock_guard guard(lock_);
    if (socketFD_ == -1) return;
    // The first probe goes out after 60 s of silence and further ones every 15 s. With 4
    // unanswered, a vanished peer is noticed after about 60 + 4 × 15 = 120 s.
    int on = 1, idle = 60, interval = 15, count = 4;
    ::setsockopt(socketFD_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(socketFD_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(socketFD_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(socketFD_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
}

// ---- Securing ----

void IMAPConnection::enableTLS() {
    report(MailProgress::securing());
    // Held locally until the handshake has succeeded, so a failure on the way frees the session
    // and leaves `tls_` as it was.
    auto tls = std::make_unique<TLS>();
    if (certificate_) {
        tls->context = clientContext();
        if (!tls->context) fail(kTLSInitFailed);
        // A pinned certificate is the only anchor: a fresh store holding just it.
        X509* pinned = pinnedCertificate(*certificate_);
        X509_STORE* store = X509_STORE_new();
        if (!store || X509_STORE_add_cert(store, pinned) != 1) {
            X509_free(pinned);
            if (store) X509_STORE_free(store);
            fail(kTLSNotVerified);
        }
        // The store holds its own reference to the certificate, so ours is released. The next call
        // hands the store itself to the context, which frees it from then on.
        X509_free(pinned);
        SSL_CTX_set_cert_store(tls->context, store);
        // Lets the pinned certificate end the chain even when it is not a self-signed root;
        // otherwise OpenSSL would go on looking for its issuer, which this store does not hold.
        X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(tls->context), X509_V_FLAG_PARTIAL_CHAIN);
    } else {
        tls->context = systemTrustContext();
        if (!tls->context) fail(kTLSInitFailed);
    }
    tls->ssl = SSL_new(tls->context);
    if (!tls->ssl) fail(kTLSInitFailed);
    // A write that has to be tried again may then come from a different address with the same
    // contents; by default OpenSSL rejects that.
    SSL_set_mode(tls->ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    int fd = socket();
    if (fd == -1) closedUnexpectedly();
    tls->owner = this;
    tls->fd = fd;
    BIO* bio = BIO_new(socketMethod(TLS::write, TLS::read));
    if (!bio) fail(kTLSInitFailed);
    // The BIO keeps this raw pointer. Moving the unique_ptr into `tls_` later does not move the
    // object, so the pointer stays right.
    BIO_set_data(bio, tls.get());
    // The session now owns the BIO, used for both directions, and nothing below may free it.
    SSL_set_bio(tls->ssl, bio, bio);

    // Chain verification alone would accept a valid certificate issued for another host. An
    // address is compared with the certificate's IP entries, a name with its host names; only a
    // name is also sent as the server name, since that extension does not carry addresses.
    X509_VERIFY_PARAM* parameters = SSL_get0_param(tls->ssl);
    if (isIPAddress(host_)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(parameters, host_.c_str()) != 1) fail(kTLSInitFailed);
    } else {
        if (SSL_set1_host(tls->ssl, host_.c_str()) != 1) fail(kTLSInitFailed);
        SSL_set_tlsext_host_name(tls->ssl, host_.c_str());
    }
    SSL_set_connect_state(tls->ssl);

    for (;;) {
        if (isCancelled()) throw Cancelled();
        if (now() > deadline_) fail(kTimedOut);
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could turn a plain "try again" into a failure.
        ERR_clear_error();
        int result = SSL_do_handshake(tls->ssl);
        if (result == 1) break;
        int error = SSL_get_error(tls->ssl, result);
        // The socket callbacks wait at most one socket time-out, 2 s by default, before asking for
        // another try, so cancellation and the deadline are checked at least about that often.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
        // A cancel shuts the socket down, which also makes the handshake fail; checking the flag
        // first reports the stop and not a certificate problem.
        if (isCancelled()) throw Cancelled();
        fail(kTLSNotVerified);
    }
    X509* peer = SSL_get0_peer_certificate(tls->ssl);
    if (!peer || SSL_get_verify_result(tls->ssl) != X509_V_OK) fail(kTLSNotVerified);

    // From here on send() and receive() go through the TLS session.
    std::lock_guard guard(lock_);
    tls_ = std::move(tls);
}

// ---- Sending and receiving ----

bool IMAPConnection::waitForSocket(int fd, short events, std::optional<SteadyTime> until) const {
    // The earlier of the deadline and `until` counts. With 45 s left and a 2 s socket time-out the
    // poll lasts at most 2 s; with `until` 300 ms away, at most 300 ms.
    SteadyTime limit = deadline_;
    if (until && *until < limit) limit = *until;
    // Rounded up, so that a remainder of 0.4 ms waits 1 ms; rounded down it would become 0 and end
    // the wait before the limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now());
    if (left.count() <= 0) return false;
    pollfd waiting{fd, events, 0};
    // poll also counts an error or a hang-up as ready. That is how a shutdown by cancel() ends the
    // wait, and the transfer that follows then meets the closed socket.
    return ::poll(&waiting, 1, static_cast<int>(std::min(left, limits_.socketTimeout).count())) > 0;
}

void IMAPConnection::send(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        if (isCancelled()) throw Cancelled();
        if (now() > deadline_) fail(kTimedOut);
        const char* data = text.data() + offset;
        std::size_t remaining = text.size() - offset;
        if (tls_) {
            std::size_t written = 0;
            ERR_clear_error();
            if (SSL_write_ex(tls_->ssl, data, remaining, &written) == 1) {
                offset += written;
                continue;
            }
            int error = SSL_get_error(tls_->ssl, 0);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
            closedUnexpectedly();
        }
        int fd = socket();
        if (fd == -1) closedUnexpectedly();
        // Not ready is no failure: the loop goes round and checks cancellation and the deadline
        // again.
        if (!waitForSocket(fd, POLLOUT)) continue;
        ssize_t sent = ::send(fd, data, remaining, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            offset += static_cast<std::size_t>(sent);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        closedUnexpectedly();
    }
}

bool IMAPConnection::receive(std::optional<SteadyTime> until) {
    if (isCancelled()) throw Cancelled();
    char chunk[kReadChunk];
    for (;;) {
        if (now() > deadline_) fail(kTimedOut);
        if (until && now() > *until) return false;
        if (tls_) {
            std::size_t got = 0;
            ERR_clear_error();
            // Hands the end time to the read callback, which OpenSSL calls with no way to pass it
            // along. There is no wait on the socket before the read, because the session may
            // already hold decrypted bytes while the socket has nothing more to deliver.
            readUntil_ = until;
            int read = SSL_read_ex(tls_->ssl, chunk, sizeof(chunk), &got);
            readUntil_.reset();
            if (read == 1) {
                buffer_.append(chunk, got);
                return true;
            }
            int error = SSL_get_error(tls_->ssl, 0);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) closedUnexpectedly();
        } else {
            int fd = socket();
            if (fd == -1) closedUnexpectedly();
            if (waitForSocket(fd, POLLIN, until)) {
                ssize_t got = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (got > 0) {
                    buffer_.append(chunk, static_cast<std::size_t>(got));
                    return true;
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    closedUnexpectedly();
            }
        }
        if (isCancelled()) throw Cancelled();
    }
}

// Dropping consumed bytes moves the rest of the buffer, so it waits until that pays: the buffer is
// used up, more than half is consumed, or over 1 MiB is. With 16,384 bytes buffered and lines of
// 100, consumed bytes stay until they pass 8,192. Positions into the buffer are invalid
// afterwards.
void IMAPConnection::compactBuffer() {
    if (consumed_ == 0) return;
    if (consumed_ >= buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
    } else if (consumed_ > buffer_.size() / 2 || consumed_ > (1u << 20)) {
        buffer_.erase(0, consumed_);
        consumed_ = 0;
    }
}

std::optional<std::string> IMAPConnection::line(std::optional<SteadyTime> until) {
    // Where the search for CR LF goes on, so that a long line is scanned once;
    // receiving only appends, so the position stays valid.
    std::size_t scanned = consumed_;
    for (;;) {
        std::size_t end = buffer_.find("\r\n", scanned);
        if (end != std::string::npos) {
            std::string result =
                text::lossyUTF8(std::string_view(buffer_).substr(consumed_, end - consumed_));
            consumed_ = end + 2;
            compactBuffer();
            return result;
        }
        // Reached when no line end is buffered yet, so it bounds how far a server that never ends
        // its line can make the buffer grow.
        if (buffer_.size() - consumed_ >= kMaxLineBytes) fail(kOversizedResponse);
        // A CR at the very end may pair with an LF of the next chunk.
        scanned = std::max(consumed_, buffer_.empty() ? 0 : buffer_.size() - 1);
        // Bytes of an unfinished line stay in the buffer when `until` passes, and the next call
        // continues with them.
        if (!receive(until)) return std::nullopt;
    }
}

// Runs before the literal's bytes are read. With the default limit an announced {524288} passes
// and {524289} fails.
void IMAPConnection::checkLiteralSize(std::int64_t size) const {
    if (size < 0 || size > literalLimit_) fail(kMessageTooLarge);
}

std::string IMAPConnection::literal(std::int64_t size) {
    checkLiteralSize(size);
    auto wanted = static_cast<std::size_t>(size);
    while (buffer_.size() - consumed_ < wanted)
        receive();
    // The raw bytes are returned, unlike line(), which replaces invalid UTF-8; the count refers to
    // bytes, so the text after the literal is found at the right place.
    std::string bytes = buffer_.substr(consumed_, wanted);
    consumed_ += wanted;
    compactBuffer();
    return bytes;
}

void IMAPConnection::skipLiteral(std::int64_t size) {
    checkLiteralSize(size);
    auto left = static_cast<std::size_t>(size);
    // Takes whatever is buffered and discards it before receiving more, so a large literal passes
    // through without the buffer growing to its size.
    for (;;) {
        std::size_t taken = std::min(left, buffer_.size() - consumed_);
        consumed_ += taken;
        left -= taken;
        compactBuffer();
        if (left == 0) return;
        receive();
    }
}

// ---- Commands ----

std::string IMAPConnection::nextTag() {
    ++tagNumber_;
    return "L" + std::to_string(tagNumber_);
}

void IMAPConnection::sendCommand(const std::string& tag, std::string_view text) {
    std::string wire;
    wire.reserve(tag.size() + text.size() + 3);
    wire.append(tag).append(" ").append(text).append("\r\n");
    send(wire);
}

IMAPConnection::Response IMAPConnection::readResponse(const std::string& tag, bool authentication,
                                                      std::int64_t messageBytes) {
    auto response = readAnswer(tag, messageBytes);
    if (!response) fail(authentication ? kLoginRejected : kRequestRejected);
    return std::move(*response);
}

// Collects lines and literals until the status line of `tag` arrives. None stands for a refusal
// (NO or BAD); the response has then been read to its end, so the connection can go on with the
// next answer. Broken limits and lost connections throw.
std::optional<IMAPConnection::Response> IMAPConnection::readAnswer(const std::string& tag,
                                                                   std::int64_t messageBytes) {
    Response response;
    std::size_t lines = 0;
    ResponseBudget budget;
    // The space keeps tag "L3" from matching a line that starts with "L30".
    const std::string tagged = tag + " ";
    for (;;) {
        // Without an end time line() either returns a line or throws, so there is always a value
        // here.
        std::string received = *line();
        // The 2 stands for the CR LF that line() removed.
        budget.spend(received.size() + 2);
        if (text::startsWith(received, tagged)) {
            if (text::equalsIgnoringASCIICase(std::string_view(received).substr(tagged.size(), 2), "OK"))
                return response;
            return std::nullopt;
        }
        if (auto size = literalAnnouncement(received)) {
            checkLiteralSize(*size);
            // The message data asked for is the first literal that fits it;
            // any other literal counts against the response's own budget.
            if (*size <= messageBytes)
                messageBytes = 0;
            else
                budget.spend(static_cast<std::size_t>(*size));
            // The literal follows its line directly and must be taken out before the next line()
            // call; otherwise message text would be read as response lines, and one beginning with
            // the tag could end the response. For "* 1 FETCH (BODY[] {5}", five bytes and ")", the
            // text gets two lines and `literals` one entry of 5 bytes.
            response.literals.push_back(literal(*size));
        }
        if (lines > 0) response.text += "\r\n";
        response.text += received;
        // Counts the lines before the status line: 9,999 pass, and the 10,000th fails.
        if (++lines >= kMaxResponseLines) fail(kTooManyLines);
    }
}

void IMAPConnection::ResponseBudget::spend(std::size_t bytes) {
    spent += bytes;
    // Exactly 8,000,000 bytes still pass. Line sizes and literals outside the requested message
    // data share this one sum.
    if (spent > kMaxResponseBytes) throw BrevantError(std::string(kOversizedResponse));
}

// Each command starts a new deadline that covers sending it and reading its whole answer, 45 s by
// default, replacing what was left of the previous one.
IMAPConnection::Response IMAPConnection::command(std::string_view text, bool authentication) {
    deadline_ = now() + limits_.command;
    std::string tag = nextTag();
    sendCommand(tag, text);
    return readResponse(tag, authentication);
}

// The same as command(), except that one literal of up to `messageBytes` is free of the response
// budget; the literal limit still applies to it.
IMAPConnection::Response IMAPConnection::fetchCommand(std::string_view text, std::int64_t messageBytes) {
    deadline_ = now() + limits_.command;
    std::string tag = nextTag();
    sendCommand(tag, text);
    return readResponse(tag, false, messageBytes);
}

// ---- Signing in ----

std::string IMAPConnection::quoted(std::string_view value) {
    // Backslashes must come first. In the other order, a"b would become a\"b and then a\\"b, where
    // the quote is no longer escaped and ends the string early.
    std::string escaped = text::replacingAll(value, "\\", "\\\\");
    escaped = text::replacingAll(escaped, "\"", "\\\"");
    return "\"" + escaped + "\"";
}

void IMAPConnection::readGreeting() {
    auto greeting = line();
    // Other greetings fail too, "* BYE" and "* PREAUTH" among them.
    if (!greeting || !text::equalsIgnoringASCIICase(std::string_view(*greeting).substr(0, 4), "* OK"))
        fail(kNoGreeting);
    offersEnable_ = greetingOffers(*greeting, "ENABLE");
    // This state belongs to one connection, so it starts over with each greeting.
    enableSent_ = false;
    enableTag_.clear();
    condstore_ = false;
}

void IMAPConnection::authenticate(const MailAccount& account, const std::string& password,
                                  const std::function<void()>& behindLogin) {
    account.validate();
    std::string prepared = MailPassword::prepare(password, account.imapHost);

    report(MailProgress::connecting());
    connect(account.imapPort);
    // Implicit TLS has to be in place before the greeting is read, since the server sends it
    // inside the session; with STARTTLS the greeting comes first and in plain text.
    if (account.imapSecurity == MailSecurity::tls) enableTLS();

    readGreeting();

    if (account.imapSecurity == MailSecurity::startTLS) {
        command("STARTTLS");
        // Bytes buffered behind the answer to STARTTLS arrived unencrypted. Left in the buffer,
        // they would be read as the first answers from inside the TLS session, so the connection
        // is given up.
        if (bufferedBytes() > 0) fail(kTLSBoundary);
        enableTLS();
    }

    report(MailProgress::signingIn());
    // A fresh command deadline, set by hand because LOGIN does not go through command(): its
    // sending and its reading are split to make room for `behindLogin`.
    deadline_ = now() + limits_.command;
    std::string tag = nextTag();
    sendCommand(tag, "LOGIN " + quoted(account.imapUser) + " " + quoted(prepared));
    if (behindLogin) behindLogin();
    // Reads up to LOGIN's own status line. Answers to commands sent by `behindLogin` come after it
    // and stay in the buffer or on the socket for whoever reads those tags next.
    readResponse(tag, true);
}

} // namespace brevant
