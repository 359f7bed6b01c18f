// The message parser on the benchmark corpus, and safe HTML on ordinary and hostile bodies.
//
//   brevant-mime-bench [--count 20000] [--megabytes 25] [--repeat 3]
//
// Parsing: every corpus message through MIMEParser::message (as the sync imports it) and
// MIMEParser::content (as a downloaded original is read), in one thread; messages per second and
// megabytes per second of process CPU time.
//
// Safe HTML: the HTML body of every corpus message, then one large body made of corpus
// newsletters: ordinary, with one tag that the sanitiser has to rebuild ("<scr<input>ipt>") at its
// start, middle or end, and with such a tag nested several levels deep. Each is timed in process
// CPU time (best of --repeat runs) and set against the ordinary body of the same size, which
// the sanitiser reads in one round.
//
// The digest line hashes every sanitised corpus body: two builds whose digests agree give the
// corpus's mail byte for byte the same safe HTML.

#include "Corpus.h"
#include "MIMEParser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace brevant;

namespace {

double processCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The best CPU time of `repeat` runs of `work`.
double bestCPUSeconds(int repeat, const std::function<void()>& work) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        double begin = processCPUSeconds();
        work();
        best = std::min(best, processCPUSeconds() - begin);
    }
    return best;
}

std::uint64_t fnv1a(std::uint64_t hash, std::string_view bytes) {
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

MailAccount benchAccount() {
    MailAccount account;
    account.id = *UUID::parse("5EED5EED-0000-4000-8000-000000000002");
    account.name = "Bench";
    account.email = bench::Corpus::vocabulary().userAddress;
    account.mailbox = "INBOX";
    return account;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t count = 20'000;
    std::size_t megabytes = 25;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--count")
            count = std::strtoull(argv[i + 1], nullptr, 10);
        else if (name == "--megabytes")
            megabytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (name == "--repeat")
            repeat = std::max(1, std::atoi(argv[i + 1]));
    }

    bench::CorpusOptions options;
    options.count = count;
    bench::Corpus corpus(options);
    std::vector<std::string> raws;
    raws.reserve(count);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < count; ++i) {
        raws.push_back(corpus.raw(i));
        bytes += raws.back().size();
    }
    double mb = static_cast<double>(bytes) / 1e6;
    std::printf("corpus: %zu messages, %.1f MB\n", count, mb);

    // ---- Parsing ----
    MailAccount account = benchAccount();
    FixedClock clock(options.end);
    std::size_t bodyCharacters = 0;
    double messageSeconds = bestCPUSeconds(repeat, [&] {
        bodyCharacters = 0;
        for (std::size_t i = 0; i < raws.size(); ++i)
            bodyCharacters +=
                MIMEParser::message(raws[i], account, static_cast<std::int64_t>(i + 1), "1", clock)
                    .body.size();
    });
    std::vector<std::string> htmlBodies;
    double contentSeconds = bestCPUSeconds(repeat, [&] {
        htmlBodies.clear();
        for (const auto& raw : raws)
            if (auto html = MIMEParser::content(raw).html) htmlBodies.push_back(std::move(*html));
    });
    std::printf("message(): %.3f s CPU, %.0f messages/s, %.1f MB/s (body text %zu bytes)\n", messageSeconds,
                static_cast<double>(count) / messageSeconds, mb / messageSeconds, bodyCharacters);
    std::printf("content(): %.3f s CPU, %.0f messages/s, %.1f MB/s\n", contentSeconds,
                static_cast<double>(count) / contentSeconds, mb / contentSeconds);

    // ---- Safe HTML of the corpus ----
    std::uint64_t htmlBytes = 0;
    for (const auto& html : htmlBodies)
        htmlBytes += html.size();
    std::uint64_t digest = 0xcbf29ce484222325ull;
    double corpusSeconds = bestCPUSeconds(repeat, [&] {
        digest = 0xcbf29ce484222325ull;
        for (const auto& html : htmlBodies)
            digest = fnv1a(digest, MIMEParser::safeHTML(html));
    });
    std::printf("safeHTML() of %zu corpus bodies (%.1f MB): %.3f s CPU, %.1f MB/s, digest %016llx\n",
                htmlBodies.size(), static_cast<double>(htmlBytes) / 1e6, corpusSeconds,
                static_cast<double>(htmlBytes) / 1e6 / corpusSeconds,
                static_cast<unsigned long long>(digest));

    // ---- Safe HTML of one large body ----
    std::string large;
    large.reserve(megabytes * 1'000'000 + 4096);
    for (std::size_t i = 0; large.size() < megabytes * 1'000'000 && !htmlBodies.empty(); ++i)
        large += htmlBodies[i % htmlBodies.size()];
    auto insertAt = [&](double fraction, const std::string& piece) {
        std::string body = large;
        std::size_t at =
            body.find('<', static_cast<std::size_t>(static_cast<double>(body.size()) * fraction));
        body.insert(at == std::string::npos ? body.size() : at, piece);
        return body;
    };
    auto nested = [](int depth) {
        std::string piece;
        for (int i = 0; i < depth; ++i)
            piece += "<scr";
        piece += "<input>";
        for (int i = 0; i < depth; ++i)
            piece += "ipt>";
        return piece + "alert(1)";
    };
    struct Case {
        std::string name;
        std::string body;
    };
    std::vector<Case> cases;
    cases.push_back({"ordinary", large});
    cases.push_back({"one rebuilt tag at the start", insertAt(0.0, nested(1))});
    cases.push_back({"one rebuilt tag in the middle", insertAt(0.5, nested(1))});
    cases.push_back({"one rebuilt tag at the end", insertAt(1.0, nested(1))});
    cases.push_back({"a rebuilt tag nested 8 deep", insertAt(0.0, nested(8))});
    cases.push_back({"a rebuilt tag nested 40 deep", insertAt(0.0, nested(40))});
    cases.push_back({"a rebuilt tag every 64 KB", [&] {
                         std::string body;
                         for (std::size_t at = 0; at < large.size(); at += 65'536)
                             body += large.substr(at, 65'536) + nested(1);
                         return body;
                     }()});
    std::printf("safeHTML() of a %.1f MB body, best of %d:\n", static_cast<double>(large.size()) / 1e6,
                repeat);
    double ordinary = 0;
    for (const auto& c : cases) {
        std::size_t outSize = 0;
        double seconds = bestCPUSeconds(repeat, [&] { outSize = MIMEParser::safeHTML(c.body).size(); });
        if (ordinary == 0) ordinary = seconds;
        std::printf("  %-32s %7.3f s CPU  %5.2fx ordinary  (%zu bytes out)\n", c.name.c_str(), seconds,
                    seconds / ordinary, outSize);
    }
    return 0;
}
