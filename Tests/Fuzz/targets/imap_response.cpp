// A connection reading whatever a server sends: lines, literals, tagged
// statuses. Commands run one after another over a socket pair until the
// input ends; each must return or fail with a sentence, never crash or hang.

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

    IMAPConnection connection("localhost");
    IMAPConnection::Limits limits;
    limits.socketTimeout = std::chrono::milliseconds(50);
    connection.setLimits(limits);
    connection.setLiteralLimit(1 << 16);
    connection.adopt(pair[1]);
    try {
        for (int i = 0; i < 64; ++i) {
            auto response = connection.command(i % 2 ? "NOOP" : "UID FETCH 1 (BODY.PEEK[]<0.524288>)");
            for (const auto& literal : response.literals)
                fuzz::check(literal.size() <= (1u << 16), "literal within the limit");
            fuzz::checkUTF8(response.text, "response text");
        }
    } catch (const BrevantError&) {
    }
    connection.close();
    ::close(pair[0]);
    return 0;
}
