#include "SingleInstance.h"

#include "DataFolderLock.h"
#include "WebSignIn.h"

#include <QCryptographicHash>
#include <QDir>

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
// Hex digits of the data folder's digest in an instance key.
constexpr qsizetype kFolderDigestLength = 16;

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

// The sign-in sockets a callback may go to: this key's own, then those of
// the app's runs on other folders, found beside it.
QStringList signInServers(const QString& instanceKey) {
    QString own = signInServerName(instanceKey);
    QStringList servers{own};
    QFileInfo ownFile(own);
    QString name = ownFile.fileName();
    qsizetype digestAt = name.size() - QString(".sign-in").size() - kFolderDigestLength;
    if (digestAt <= 0 || name[digestAt - 1] != '.') return servers;
    QString prefix = name.left(digestAt);
    QRegularExpression sibling("^" + QRegularExpression::escape(prefix) + "[0-9a-f]{" +
                               QString::number(kFolderDigestLength) + "}\\.sign-in$");
    QDir folder = ownFile.dir();
    for (const QString& entry : folder.entryList({prefix + "*.sign-in"}, QDir::System | QDir::Files))
        if (entry != name && sibling.match(entry).hasMatch()) servers.append(folder.filePath(entry));
    return servers;
}

} // namespace

QString instanceKey(const QString& appIdentifier, const std::filesystem::path& dataFolder) {
    std::error_code error;
    auto folder = std::filesystem::weakly_canonical(DataFolderLock::normalized(dataFolder), error);
    if (error) folder = DataFolderLock::normalized(dataFolder);
    QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(folder.string()), QCryptographicHash::Sha256);
    return appIdentifier + "." + QString::fromLatin1(digest.toHex().left(kFolderDigestLength));
}

QString instanceServerName(const QString& instanceKey) {
    QString signIn = signInServerName(instanceKey);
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

StartUpOutcome handToRunningInstance(const QStringList& arguments, const QString& instanceKey,
                                     int timeoutMs) {
    QString instance = instanceServerName(instanceKey);
    if (hasCallback(arguments)) {
        HandOver handed = HandOver::nobodyWaits;
        QString taker;
        for (const QString& server : signInServers(instanceKey)) {
            handed = handOverSignInCallback(arguments, server, "brevant", timeoutMs);
            taker = server;
            if (handed != HandOver::nobodyWaits) break;
        }
        if (handed == HandOver::handedOver) {
            // The app whose sign-in took it comes forward.
            askToRaise(taker.left(taker.size() - QString(".sign-in").size()) + ".instance", timeoutMs);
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
