// Our IMAP sync of 1,000 messages from a private Dovecot, side by side with
// mbsync (isync) fetching the same folder into a Maildir followed by
// `notmuch new`; once on plain loopback and once through a proxy on 127.0.0.1
// that delays every chunk by 25 ms in each direction, as a remote server would.
//
//   brevant-imap-bench [--count 1000] [--large-every 10] [--delay-ms 25] [--repeat 3]
//
// Our side runs in this process: the sync (sign-in, search, one UID FETCH per
// message, MIME parsing), then, as the app does after it, the upsert into a
// fresh knowledge base. The other side is timed as two child processes
// (mbsync, then notmuch new, into fresh folders). Both are wall-clock times;
// the median of --repeat runs is printed. Nothing is asserted.

#include "Corpus.h"
#include "Database.h"
#include "IMAPConnection.h"
#include "Platform/Text.h"

#include "DovecotServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>

using namespace brevant;
using namespace brevant::testing;
using Steady = std::chrono::steady_clock;

namespace {

// A TCP proxy on 127.0.0.1 that holds every chunk `delay` before passing it on,
// in each direction (latency without a bandwidth limit).
class DelayingProxy {
public:
    DelayingProxy(int upstreamPort, std::chrono::milliseconds delay)
        : upstream_(upstreamPort), delay_(delay) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 16);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~DelayingProxy() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        std::lock_guard guard(lock_);
        for (auto& t : threads_)
            t.detach();
    }
    int port() const { return port_; }

private:
    struct Pipe {
        std::mutex lock;
        std::condition_variable ready;
        std::deque<std::pair<Steady::time_point, std::string>> chunks;
        bool closed = false;
    };

    void acceptLoop() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            if (stopping_) {
                ::close(client);
                return;
            }
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(upstream_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            for (int fd : {client, server}) {
                int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            }
            auto up = std::make_shared<Pipe>();
            auto down = std::make_shared<Pipe>();
            std::lock_guard guard(lock_);
            auto delay = delay_;
            threads_.emplace_back([=] { readInto(client, up, delay); });
            threads_.emplace_back([=] { writeFrom(server, up); });
            threads_.emplace_back([=] { readInto(server, down, delay); });
            threads_.emplace_back([=] { writeFrom(client, down); });
        }
    }

    static void readInto(int fd, std::shared_ptr<Pipe> pipe, std::chrono::milliseconds delay) {
        char chunk[65536];
        for (;;) {
            ssize_t got = ::recv(fd, chunk, sizeof(chunk), 0);
            std::lock_guard guard(pipe->lock);
            if (got <= 0) {
                pipe->closed = true;
                pipe->ready.notify_all();
                return;
            }
            pipe->chunks.emplace_back(Steady::now() + delay,
                                      std::string(chunk, static_cast<std::size_t>(got)));
            pipe->ready.notify_all();
        }
    }

    static void writeFrom(int fd, std::shared_ptr<Pipe> pipe) {
        for (;;) {
            std::unique_lock guard(pipe->lock);
            pipe->ready.wait(guard, [&] { return !pipe->chunks.empty() || pipe->closed; });
            if (pipe->chunks.empty()) {
                ::shutdown(fd, SHUT_WR);
                return;
            }
            auto [due, bytes] = pipe->chunks.front();
            pipe->chunks.pop_front();
            guard.unlock();
            std::this_thread::sleep_until(due);
            std::size_t offset = 0;
            while (offset < bytes.size()) {
                ssize_t sent = ::send(fd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
                if (sent <= 0) return;
                offset += static_cast<std::size_t>(sent);
            }
        }
    }

    int upstream_;
    std::chrono::milliseconds delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> threads_;
};

// A message of about 600 KB: a short text and a base64 attachment.
std::string largeMessage(const std::string& small, std::size_t index) {
    std::string boundary = "bench-boundary-" + std::to_string(index);
    std::size_t headerEnd = small.find("\r\n\r\n");
    std::string headers = small.substr(0, headerEnd);
    std::string out;
    bool skipping = false;
    for (const auto& line : text::split(headers, "\r\n")) {
        bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
        if (!continuation) {
            std::string lower = text::asciiLowercased(line);
            skipping = text::startsWith(lower, "content-type") ||
                       text::startsWith(lower, "content-transfer-encoding") ||
                       text::startsWith(lower, "mime-version");
        }
        if (!skipping) out += line + "\r\n";
    }
    out += "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    out += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n";
    out += "--" + boundary +
           "\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n";
    std::string payload(440'000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 2654435761u + index) >> 13);
    std::string encoded = text::base64Encode(payload);
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        out += encoded.substr(i, 76) + "\r\n";
    out += "--" + boundary + "--\r\n";
    return out;
}

double seconds(Steady::duration d) {
    return std::chrono::duration<double>(d).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Figures {
    double sync = 0;
    double upsert = 0;
    double mbsync = 0;
    double notmuch = 0;
};

std::filesystem::path makeTemp(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    return pattern;
}

Figures runOnce(const DovecotServer& server, int port, std::size_t expected) {
    Figures figures;
    MailAccount account;
    account.email = "test@example.com";
    account.imapHost = "localhost";
    account.imapPort = port;
    account.imapUser = DovecotServer::user;
    account.smtpHost = "localhost";
    account.smtpUser = DovecotServer::user;
    account.syncLimit = 1000;
    account.lookbackDays = 30;

    auto folder = makeTemp("brevant-imap-bench");
    auto started = Steady::now();
    IMAPConnection connection("localhost", server.caCertificate());
    MailSyncResult result = connection.sync(account, DovecotServer::password, {});
    figures.sync = seconds(Steady::now() - started);
    if (result.messages.size() != expected)
        std::cerr << "warning: our sync fetched " << result.messages.size() << " messages, expected "
                  << expected << "\n";
    started = Steady::now();
    {
        MailDatabase database(folder / "Personal");
        database.upsert(result.messages);
    }
    figures.upsert = seconds(Steady::now() - started);

    // mbsync into a fresh Maildir, then notmuch new over it.
    auto maildir = folder / "mail";
    std::filesystem::create_directories(maildir);
    std::ofstream(folder / "mbsyncrc")
        << "IMAPAccount bench\nHost localhost\nPort " << port
        << "\nUser test\nPass secret\nSSLType IMAPS\nCertificateFile " << server.caCertificate()
        << "\n\nIMAPStore bench-remote\nAccount bench\n\nMaildirStore bench-local\n"
           "Path "
        << maildir.string() << "/\nInbox " << (maildir / "INBOX").string()
        << "\n\nChannel bench\nFar :bench-remote:\nNear :bench-local:\nPatterns INBOX\n"
           "Create Near\nSync Pull\nSyncState *\n";
    std::ofstream(folder / "notmuch-config")
        << "[database]\npath=" << maildir.string()
        << "\n[user]\nname=Bench\nprimary_email=test@example.com\n"
           "[new]\ntags=unread;inbox;\n[maildir]\nsynchronize_flags=true\n";
    started = Steady::now();
    auto mbsync = runCommand({"mbsync", "-q", "-c", (folder / "mbsyncrc").string(), "bench"});
    figures.mbsync = seconds(Steady::now() - started);
    if (mbsync.status != 0) std::cerr << "warning: mbsync exited with " << mbsync.status << "\n";
    started = Steady::now();
    auto notmuch =
        runCommand({"notmuch", "--config=" + (folder / "notmuch-config").string(), "new", "--quiet"});
    figures.notmuch = seconds(Steady::now() - started);
    if (notmuch.status != 0) std::cerr << "warning: notmuch new exited with " << notmuch.status << "\n";
    auto count = runCommand({"notmuch", "--config=" + (folder / "notmuch-config").string(), "count", "*"});
    if (std::atol(count.output.c_str()) != static_cast<long>(expected))
        std::cerr << "warning: notmuch counts " << count.output;

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return figures;
}

void report(const char* title, const std::vector<Figures>& runs) {
    std::vector<double> sync, upsert, ours, mbsync, notmuch, theirs;
    for (const auto& f : runs) {
        sync.push_back(f.sync);
        upsert.push_back(f.upsert);
        ours.push_back(f.sync + f.upsert);
        mbsync.push_back(f.mbsync);
        notmuch.push_back(f.notmuch);
        theirs.push_back(f.mbsync + f.notmuch);
    }
    double a = median(ours), b = median(theirs);
    std::printf("%s\n", title);
    std::printf("  Brevant sync              %8.3f s\n", median(sync));
    std::printf("  Brevant knowledge upsert  %8.3f s\n", median(upsert));
    std::printf("  Brevant total             %8.3f s\n", a);
    std::printf("  mbsync                    %8.3f s\n", median(mbsync));
    std::printf("  notmuch new               %8.3f s\n", median(notmuch));
    std::printf("  mbsync + notmuch new      %8.3f s\n", b);
    std::printf("  ratio (theirs / ours)     %8.2f   (above 1: Brevant is faster)\n\n", b / a);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t count = 1000, largeEvery = 10;
    int delayMs = 25, repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--count")
            count = std::stoul(argv[i + 1]);
        else if (option == "--large-every")
            largeEvery = std::stoul(argv[i + 1]);
        else if (option == "--delay-ms")
            delayMs = std::stoi(argv[i + 1]);
        else if (option == "--repeat")
            repeat = std::stoi(argv[i + 1]);
    }

    bench::CorpusOptions options;
    options.count = count;
    bench::Corpus corpus(options);
    std::vector<std::string> messages;
    std::size_t bytes = 0, large = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string raw = corpus.raw(i);
        if (largeEvery > 0 && i % largeEvery == largeEvery - 1) {
            raw = largeMessage(raw, i);
            ++large;
        }
        bytes += raw.size();
        messages.push_back(std::move(raw));
    }

    DovecotServer server;
    server.put("INBOX", messages);
    std::printf(
        "IMAP sync of %zu messages (%zu of about 600 KB, %.1f MB in all) from Dovecot, median of %d runs\n\n",
        count, large, static_cast<double>(bytes) / 1e6, repeat);

    // Warm-up: Dovecot indexes the new maildir on first access; no side pays for that.
    runOnce(server, server.imapsPort(), count);

    std::vector<Figures> plain;
    for (int r = 0; r < repeat; ++r)
        plain.push_back(runOnce(server, server.imapsPort(), count));
    report("Plain loopback:", plain);

    DelayingProxy proxy(server.imapsPort(), std::chrono::milliseconds(delayMs));
    std::vector<Figures> delayed;
    for (int r = 0; r < repeat; ++r)
        delayed.push_back(runOnce(server, proxy.port(), count));
    std::string title = "Through a proxy delaying each direction by " + std::to_string(delayMs) + " ms:";
    report(title.c_str(), delayed);
    return 0;
}
