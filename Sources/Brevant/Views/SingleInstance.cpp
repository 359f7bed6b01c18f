#include "SingleInstance.h"

#include "WebSignIn.h"

#include <QFileInfo>
#include <QLocalSocket>
#include <QPointer>
#include <QRegularExpression>

#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace brevant::views {

namespace {

constexpr qint64 kMaxRequest = 4096;

bool sameUser(qintptr descriptor) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (descriptor < 0 ||
        ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

bool hasCallback(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i)
        if (arguments[i].startsWith("brevant:", Qt::CaseInsensitive)) return true;
    return false;
}

QString activationToken() {
    QString token = qEnvironmentVariable("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty()) token = qEnvironmentVariable("DESKTOP_STARTUP_ID");
    // One line of printable characters.
    token.remove(QRegularExpression("[^\\x21-\\x7e]"));
    return token.left(256);
}

} // namespace

QString instanceServerName(const QString& appIdentifier) {
    QString signIn = signInServerName(appIdentifier);
    return signIn.left(signIn.size() - QString(".sign-in").size()) + ".instance";
}

bool askToRaise(const QString& serverName, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(serverName);
    if (!socket.waitForConnected(timeoutMs)) return false;
    if (!sameUser(socket.socketDescriptor())) {
        socket.abort();
        return false;
    }
    QByteArray request = "raise " + activationToken().toLatin1() + "\n";
    socket.write(request);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    while (socket.bytesAvailable() < 1)
        if (!socket.waitForReadyRead(timeoutMs)) return false;
    char reply = 0;
    socket.read(&reply, 1);
    socket.disconnectFromServer();
    return reply == '1';
}

StartUpOutcome handToRunningInstance(const QStringList& arguments, const QString& appIdentifier, int timeoutMs) {
    QString instance = instanceServerName(appIdentifier);
    if (hasCallback(arguments)) {
        HandOver handed = handOverSignInCallback(arguments, signInServerName(appIdentifier), "brevant", timeoutMs);
        if (handed == HandOver::handedOver) {
            askToRaise(instance, timeoutMs);
            return {StartUp::handedOver, {}};
        }
        if (handed == HandOver::nobodyWaits) {
            askToRaise(instance, timeoutMs);
            return {StartUp::refused, "No Brevant sign-in is waiting for this address, so there is nothing to finish."};
        }
    }
    if (askToRaise(instance, timeoutMs)) return {StartUp::handedOver, {}};
    return {StartUp::run, {}};
}

InstanceServer::InstanceServer(QString serverName, QObject* parent)
    : QObject(parent), serverName_(std::move(serverName)) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QObject::connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!sameUser(socket->socketDescriptor())) {
                socket->abort();
                continue;
            }
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
                buffer->append(socket->read(kMaxRequest + 1 - buffer->size()));
                qsizetype end = buffer->indexOf('\n');
                if (end < 0) {
                    if (buffer->size() > kMaxRequest) socket->abort();
                    return;
                }
                QByteArray line = buffer->left(end);
                if (!line.startsWith("raise")) {
                    socket->abort();
                    return;
                }
                QString token = QString::fromLatin1(line.mid(5).trimmed());
                socket->write("1");
                socket->flush();
                socket->disconnectFromServer();
                Q_EMIT raiseRequested(token);
            });
        }
    });
}

InstanceServer::~InstanceServer() {
    server_.close();
}

bool InstanceServer::listen() {
    QLocalSocket probe;
    probe.connectToServer(serverName_);
    if (probe.waitForConnected(1000)) {
        probe.abort();
        return false;
    }
    QLocalServer::removeServer(serverName_);
    return server_.listen(serverName_);
}

} // namespace brevant::views
