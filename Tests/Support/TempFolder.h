#pragma once

// A fresh private folder for one test, removed with everything in it at the
// end, and the permission bits of what a test created.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace brevant::testing {

namespace fs = std::filesystem;

// The permission bits of a file or folder.
inline mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

struct TempFolder {
    fs::path path;
    explicit TempFolder(const std::string& prefix = "brevant-test") {
        std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    fs::path operator/(const std::string& name) const { return path / name; }
};

} // namespace brevant::testing
