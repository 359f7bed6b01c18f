#pragma once

// The command line the model benchmarks share: the mailbox sizes to measure,
// a work folder (a temporary one unless given, removed at the end unless
// --keep), and how many runs each best figure is taken of.
//
//   --sizes N,N,…   (or --messages N: one size)   --work DIR   --keep   --repeat N

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace brevant::bench {

struct BenchOptions {
    std::vector<std::size_t> sizes;
    std::filesystem::path work;
    bool keep = false;
    int repeat = 5;
    // Whether the work folder is this run's own (made for it, removed after).
    bool ownWork = false;

    // Reads the arguments over `defaults`; on anything it does not know, prints
    // the usage line and ends the program with status 2.
    static BenchOptions read(int argc, char** argv, const std::string& program, BenchOptions defaults) {
        BenchOptions options = std::move(defaults);
        auto usage = [&] {
            std::cerr << "usage: " << program
                      << " [--sizes N,N,… | --messages N] [--work DIR] [--keep] [--repeat N]\n";
            std::exit(2);
        };
        for (int i = 1; i < argc; ++i) {
            std::string arg = argv[i];
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) usage();
                return argv[++i];
            };
            if (arg == "--sizes") {
                options.sizes.clear();
                std::stringstream list(value());
                for (std::string size; std::getline(list, size, ',');)
                    options.sizes.push_back(std::stoul(size));
            } else if (arg == "--messages") {
                options.sizes = {std::stoul(value())};
            } else if (arg == "--work") {
                options.work = value();
            } else if (arg == "--keep") {
                options.keep = true;
            } else if (arg == "--repeat") {
                options.repeat = std::max(1, std::stoi(value()));
            } else {
                usage();
            }
        }
        if (options.sizes.empty()) usage();
        options.ownWork = options.work.empty();
        if (options.ownWork)
            options.work =
                std::filesystem::temp_directory_path() / (program + "-" + std::to_string(::getpid()));
        return options;
    }

    // Removes the work folder when it is this run's own and not to be kept.
    void finish() const {
        if (ownWork && !keep) std::filesystem::remove_all(work);
    }
};

} // namespace brevant::bench
