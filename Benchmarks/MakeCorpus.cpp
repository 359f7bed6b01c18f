// Writes the benchmark corpus as a Maildir, for comparisons with other mail
// indexers (notmuch, mu) on exactly the same mail.
//
//   brevant-corpus --maildir DIR [--count N] [--seed S] [--threads N]

#include "Corpus.h"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

// Nothing is written until the arguments have passed the check below. A bad command line returns 2
// and a finished run returns 0.
int main(int argc, char** argv) {
    brevant::bench::CorpusOptions options;
    std::string maildir;
    unsigned threads = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the argument after the current one and moves `i` onto it, so the loop's own ++i
        // then steps past the value. For `--count 500`, `i` goes from 1 to 2 here and the loop
        // goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--maildir")
            maildir = value();
        else if (arg == "--count")
            options.count = std::stoull(value());
        else if (arg == "--seed")
            options.seed = std::stoull(value());
        else if (arg == "--threads")
            threads = static_cast<unsigned>(std::stoul(value()));
        else
            maildir.clear(), i = argc;
    }
    // An unknown argument ends up here too: it clears `maildir` and sets `i` to argc, which stops
    // the loop.
    if (maildir.empty() || options.count == 0) {
        std::cerr << "usage: brevant-corpus --maildir DIR [--count N] [--seed S] [--threads N]\n";
        return 2;
    }
    // The reported time includes setting up the corpus, not just the writing.
    auto start = std::chrono::steady_clock::now();
    brevant::bench::Corpus corpus(options);
    auto bytes = corpus.writeMaildir(maildir, threads);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << "Wrote " << options.count << " messages (" << bytes / 1048576 << " MiB) to " << maildir
              << "/cur in " << seconds << " s (seed " << options.seed << ")\n";
    return 0;
}
