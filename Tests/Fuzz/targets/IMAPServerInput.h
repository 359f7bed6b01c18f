#pragma once

// What the IMAP targets share: the input as everything a server sends, and a
// connection reading it with short limits.

#include "IMAPConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace fuzz {

// A connection whose server has sent the whole input and then shut its
// sending side. The server's end is closed after the connection.
class IMAPServerInput {
public:
    IMAPServerInput(const std::uint8_t* data, std::size_t size, int fetchWindow = 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
        server_ = pair[0];
        int bufferSize = 1 << 20;
        ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof(bufferSize));
        ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof(bufferSize));
        std::size_t written = 0;
        while (written < size) {
            ssize_t n = ::write(pair[0], data + written, size - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::shutdown(pair[0], SHUT_WR);

        connection_ = std::make_unique<brevant::IMAPConnection>("localhost");
        brevant::IMAPConnection::Limits limits;
        limits.socketTimeout = std::chrono::milliseconds(50);
        if (fetchWindow > 0) limits.fetchWindow = fetchWindow;
        connection_->setLimits(limits);
        connection_->setLiteralLimit(1 << 16);
        connection_->adopt(pair[1]);
    }
    ~IMAPServerInput() {
        if (connection_) connection_->close();
        connection_.reset();
        if (server_ >= 0) ::close(server_);
    }
    IMAPServerInput(const IMAPServerInput&) = delete;
    IMAPServerInput& operator=(const IMAPServerInput&) = delete;

    explicit operator bool() const { return connection_ != nullptr; }
    brevant::IMAPConnection& connection() { return *connection_; }

private:
    int server_ = -1;
    std::unique_ptr<brevant::IMAPConnection> connection_;
};

// The account the sync targets sync: at most 8 messages.
inline brevant::MailAccount syncedAccount() {
    brevant::MailAccount account;
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapUser = "test";
    account.smtpHost = "localhost";
    account.smtpUser = "test";
    account.syncLimit = 8;
    return account;
}

} // namespace fuzz
