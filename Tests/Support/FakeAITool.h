#pragma once

// The stand-in AI tool of the tests: copies of one small program installed as
// `claude` and `codex` in a test's own folder, each replaying a scenario and
// recording what it was given (see Tests/Peers/ai-tool/main.cpp).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brevant::testing {

class FakeAITool {
public:
    using Json = nlohmann::json;

    FakeAITool() : FakeAITool(std::filesystem::path()) {}
    // Installs the copies into `bin` instead (for example a home folder's
    // .local/bin, where the app finds the tools by itself).
    explicit FakeAITool(const std::filesystem::path& bin) {
        // Not named like a run folder: a model starting meanwhile in another
        // test would take it for one a crashed run left behind.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brevant-aitool-test-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        bin_ = bin.empty() ? folder_ / "bin" : bin;
        std::filesystem::create_directories(bin_);
        for (const char* name : {"claude", "codex"})
            std::filesystem::copy_file(BREVANT_FAKE_AI_TOOL, bin_ / name);
    }
    ~FakeAITool() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    FakeAITool(const FakeAITool&) = delete;
    FakeAITool& operator=(const FakeAITool&) = delete;

    // The test's own folder (for run folders, temporary folders, ...).
    const std::filesystem::path& folder() const { return folder_; }
    std::string path(const std::string& name) const { return (bin_ / name).string(); }

    void scenario(const std::string& name, const Json& scenario) const {
        std::ofstream out(bin_ / (name + ".scenario.json"), std::ios::trunc);
        out << scenario.dump();
    }

    // Every recorded run of the tool, in order.
    std::vector<Json> records(const std::string& name) const {
        std::vector<Json> out;
        for (int n = 1;; ++n) {
            auto file = bin_ / (name + ".record-" + std::to_string(n) + ".json");
            if (!std::filesystem::exists(file)) break;
            std::ifstream in(file);
            std::stringstream text;
            text << in.rdbuf();
            out.push_back(Json::parse(text.str()));
        }
        return out;
    }

    // The only recorded run; fails the test when there is not exactly one.
    Json record(const std::string& name) const {
        auto all = records(name);
        EXPECT_EQ(all.size(), 1u) << "runs of " << name;
        return all.empty() ? Json::object() : all.back();
    }

private:
    std::filesystem::path folder_;
    std::filesystem::path bin_;
};

} // namespace brevant::testing
