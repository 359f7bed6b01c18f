// Our IMAP sync of 1,000 messages from a private Dovecot, side by side with
// mbsync (isync) fetching the same folder into a Maildir followed by
// `notmuch new`; once on plain loopback and once through a proxy on 127.0.0.1
// that delays every chunk by 25 ms in each direction, as a remote server would.
//
//   brevant-imap-bench [--count 1000] [--large-every 10] [--delay-ms 25] [--repeat 3]
//
// Our side runs in this process: the sync (sign-in, search, pipelined UID
// FETCH of each message's first 512 KB, MIME parsing), then, as the app does
// after it, the upsert into a fresh knowledge base. The other side is timed as
// two child processes (mbsync with `FSync no`, then notmuch new, into fresh
// folders). Every message is under 512 KB, so both fetch the same bytes. Both
// are wall-clock times; the median of --repeat runs is printed, with the
// settings and what still differs. Nothing is asserted.

#include "Corpus.h"
#include "Database.h"
#include "IMAPConnection.h"
#include "Platform/Text.h"

#include "DovecotServer.h"
#include "MailPeers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>

using namespace brevant;
using namespace brevant::bench;
using namespace brevant::testing;

namespace {

// A message of about 490 KB: a short text and a base64 attachment; under the
// 512 KB a sync fetches, so both sides fetch the same bytes.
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
    std::string payload(360'000, '\0');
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
    std::uint64_t theirBytes = 0;
};

std::filesystem::path makeTemp(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    return pattern;
}

Figures runOnce(const DovecotServer& server, int port, std::size_t expected, bool compare = true) {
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
    MailSyncResult result = connection.sync(account, DovecotServer::password, std::set<std::string>{});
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
    if (!compare) return figures;
    MbsyncNotmuch theirs(folder / "theirs", port, server.caCertificate(), DovecotServer::user,
                         DovecotServer::password);
    auto times = theirs.run();
    figures.mbsync = times.mbsync;
    figures.notmuch = times.notmuch;
    if (theirs.count() != static_cast<long>(expected))
        std::cerr << "warning: notmuch counts " << theirs.count() << " messages\n";
    figures.theirBytes = theirs.inboxBytes();

    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return figures;
}

void report(const char* title, const std::vector<Figures>& runs, std::size_t ourBytes) {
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
    std::printf("  ratio (theirs / ours)     %8.2f   (above 1: Brevant is faster)\n", b / a);
    std::printf(
        "  bytes fetched             Brevant %.1f MB of message data, mbsync %.1f MB of message files\n\n",
        static_cast<double>(ourBytes) / 1e6, static_cast<double>(runs.front().theirBytes) / 1e6);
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
        "IMAP sync of %zu messages (%zu of about 490 KB, %.1f MB in all, every one under 512 KB) from "
        "Dovecot on 127.0.0.1 (implicit TLS), median of %d runs\n",
        count, large, static_cast<double>(bytes) / 1e6, repeat);
    std::printf(
        "Brevant: IMAPConnection::sync in this process (pipelined fetches), then one upsert into a fresh "
        "knowledge base (SQLite, WAL, one transaction)\n");
    std::printf("Theirs: %s\n", MbsyncNotmuch::kSettings);
    std::printf("  (%s)\n", MbsyncNotmuch::kQuietMaildir);
    std::printf(
        "What still differs: Brevant keeps cleaned text with a full-text index in one file; mbsync writes "
        "one file per message and notmuch indexes them with Xapian; theirs start as two processes.\n\n");

    // Warm-up: Dovecot indexes the new maildir on first access; no side pays for that.
    runOnce(server, server.imapsPort(), count, false);

    std::vector<Figures> plain;
    for (int r = 0; r < repeat; ++r)
        plain.push_back(runOnce(server, server.imapsPort(), count));
    report("Plain loopback:", plain, bytes);

    DelayingProxy proxy(server.imapsPort(), std::chrono::milliseconds(delayMs));
    std::vector<Figures> delayed;
    for (int r = 0; r < repeat; ++r)
        delayed.push_back(runOnce(server, proxy.port(), count));
    std::string title = "Through a proxy delaying each direction by " + std::to_string(delayMs) + " ms:";
    report(title.c_str(), delayed, bytes);
    return 0;
}
