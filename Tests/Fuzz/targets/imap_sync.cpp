// A sync's reading of whatever a server sends once signed in: the folder's
// validity, the SEARCH answer and pipelined import fetches whose answers may
// come in any order, name other UIDs or none. The sync must return or fail
// with a sentence, never crash or hang, and import only what it asked for.

#include "IMAPConnection.h"
#include "Platform/Error.h"
#include "Support.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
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

    MailAccount account;
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapUser = "test";
    account.smtpHost = "localhost";
    account.smtpUser = "test";
    account.syncLimit = 8;
    IMAPConnection connection("localhost");
    IMAPConnection::Limits limits;
    limits.socketTimeout = std::chrono::milliseconds(50);
    limits.fetchWindow = 3;
    connection.setLimits(limits);
    connection.setLiteralLimit(1 << 16);
    connection.adopt(pair[1]);
    try {
        std::set<std::string> none;
        auto result = connection.syncSignedIn(account, KnownMessageIDs::from(none));
        fuzz::check(result.messages.size() <= 8, "at most the sync limit imported");
        fuzz::check(static_cast<std::size_t>(result.serverCount) >= result.matchingIDs.size(),
                    "every matching id counted");
        for (const auto& message : result.messages) {
            fuzz::check(result.matchingIDs.contains(message.id), "only UIDs the search found", message.id);
            fuzz::checkUTF8(message.body, "message body");
        }
    } catch (const BrevantError&) {
    }
    connection.close();
    ::close(pair[0]);
    return 0;
}
