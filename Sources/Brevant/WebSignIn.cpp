/*
 * Carries a browser sign-in's callback address from a second start of the app to the one already
 * running. The second start picks the address out of its arguments, sends it as one frame over a
 * local socket and waits for a one-byte reply. The receiver in the running app queues each address
 * it accepts and wakes the coroutines waiting for one. Both ends compare the peer's user id with
 * their own before using the connection, and both must be given the same server name. The receiver
 * has to be listening before the browser opens.
 */
#include "WebSignIn.h"

#include "Timing.h"

#include "Platform/Error.h"
#include "SignInCallback.h"
#include "VeltroMail.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace brevant {

namespace {

// The reply of the running app once it took an address.
constexpr char kTaken = '1';

// The user id of the process at the other end of a connected local socket.
std::optional<uid_t> peerUser(qintptr descriptor) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (descriptor < 0 ||
        ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return std::nullopt;
    return credentials.uid;
}

// An unreadable peer id counts as another user, so a failed lookup refuses the connection.
bool sameUser(qintptr descriptor) {
    auto user = peerUser(descriptor);
    return user && *user == ::geteuid();
}

} // namespace

QString signInServerName(const QString& appIdentifier) {
    QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString name = (appIdentifier.isEmpty() ? QString("brevant") : appIdentifier) + ".sign-in";
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir())
        return runtime + "/" + name;
    // The shared temporary folder needs the user id to keep names apart: user 1000 with an empty
    // identifier and a temporary folder of /tmp gets "/tmp/1000-brevant.sign-in".
    return QDir::tempPath() + "/" + QString::number(::geteuid()) + "-" + name;
}

HandOver handOverSignInCallback(const QStringList& arguments, const QString& serverName,
                                std::string_view scheme, int timeoutMs) {
    std::optional<std::string> address;
    for (qsizetype i = 1; i < arguments.size() && !address; ++i) {
        std::string argument = arguments[i].toStdString();
        if (SignInCallback::isCallback(argument, scheme)) address = argument;
    }
    if (!address) return HandOver::none;
    QLocalSocket socket;
    socket.connectToServer(serverName);
    // The timeout applies to each wait separately, so with 5000 ms the connect, write and reply
    // waits can together block for about 15 seconds.
    if (!socket.waitForConnected(timeoutMs)) return HandOver::nobodyWaits;
    // The address carries a sign-in code: it goes only to an app of this user.
    if (!sameUser(socket.socketDescriptor())) {
        socket.abort();
        return HandOver::nobodyWaits;
    }
    std::string frame = SignInCallback::frame(*address);
    socket.write(frame.data(), static_cast<qint64>(frame.size()));
    if (!socket.waitForBytesWritten(timeoutMs)) return HandOver::nobodyWaits;
    // Checks the buffer first, because a reply that has already arrived would not end a new wait.
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs)) return HandOver::nobodyWaits;
    // Stays 0 if the read fails, which differs from kTaken and so counts as not handed over.
    char reply = 0;
    socket.read(&reply, 1);
    socket.disconnectFromServer();
    return reply == kTaken ? HandOver::handedOver : HandOver::nobodyWaits;
}

SignInReceiver::SignInReceiver(QString serverName, std::string scheme, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)), scheme_(std::move(scheme)) {
    // Access options take effect when the server starts listening, so they are set before
    // listen().
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, this, &SignInReceiver::accept);
}

SignInReceiver::~SignInReceiver() {
    server_.close();
}

bool SignInReceiver::listen() {
    // Another running app may answer there (listening with access options
    // would silently take its place); a socket nobody answers on is left over.
    QLocalSocket probe;
    probe.connectToServer(serverName_);
    if (probe.waitForConnected(1000)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(serverName_);
    return server_.listen(serverName_);
}

void SignInReceiver::accept() {
    // Several connections may be pending for one signal, so the queue is drained.
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A frame can arrive in pieces; the buffer lives as long as the handler that collects
        // them.
        auto buffer = std::make_shared<std::string>();
        QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
            // Caps the buffer at kMaxBytes + 2: with 10 bytes held, at most kMaxBytes - 8 more are
            // read.
            QByteArray bytes =
                socket->read(static_cast<qint64>(SignInCallback::kMaxBytes + 2 - buffer->size()));
            buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            if (buffer->find('\n') == std::string::npos) {
                if (buffer->size() > SignInCallback::kMaxBytes) socket->abort();
                return;
            }
            auto address = SignInCallback::read(*buffer, scheme_);
            if (!address) {
                socket->abort();
                return;
            }
            socket->write(&kTaken, 1);
            socket->flush();
            socket->disconnectFromServer();
            received_.push_back(std::move(*address));
            // Empties the list before firing, so a waiter that registers again meanwhile cannot
            // disturb the loop.
            for (auto& waiter : std::exchange(waiting_, {}))
                waiter->fire();
        });
    }
}

QCoro::Task<std::string> SignInReceiver::next(std::stop_token stop) {
    // Addresses queued before the call are returned at once, oldest first. A woken waiter checks
    // again, since another may have taken the address.
    while (received_.empty()) {
        auto wakeup = std::make_shared<Wakeup>(stop);
        waiting_.push_back(wakeup);
        co_await wakeup->wait();
    }
    std::string address = std::move(received_.front());
    received_.erase(received_.begin());
    co_return address;
}

namespace WebSignIn {

QCoro::Task<std::string> start(std::string url, std::string callbackScheme, URLOpener& opener,
                               QString serverName, std::stop_token stop) {
    SignInReceiver receiver(std::move(serverName), callbackScheme);
    // Listening comes first, so a quick redirect finds the receiver, and the browser stays closed
    // if listening fails.
    if (!receiver.listen() || !opener.open(url))
        throw BrevantError("Couldn’t open the Veltro sign-in window.");
    std::string callback = co_await receiver.next(stop);
    // Cancel on the service's page comes back as the OAuth "access_denied".
    for (const auto& [name, value] : veltro::queryPairs(callback))
        if (name == "error" && value == "access_denied") throw BrevantError("Veltro sign-in was cancelled.");
    co_return callback;
}

} // namespace WebSignIn

} // namespace brevant
