// PDF text for the AI through the helper program, including documents and
// helpers that fail, hang, flood or crash.

#include "Models/MailMessage.h"
#include "PDFText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace brevant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/Records/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A stand-in helper, used through $BREVANT_PDFTEXT for the duration of one test.
class FakeHelper {
public:
    explicit FakeHelper(const std::string& script) {
        folder_ = fs::temp_directory_path() /
                  ("brevant-pdftext-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(folder_);
        path_ = folder_ / "helper.sh";
        std::ofstream(path_) << "#!/bin/sh\n" << script << "\n";
        fs::permissions(path_, fs::perms::owner_all);
        ::setenv("BREVANT_PDFTEXT", path_.c_str(), 1);
    }
    ~FakeHelper() {
        ::unsetenv("BREVANT_PDFTEXT");
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder() const { return folder_; }

private:
    static inline int counter_ = 0;
    fs::path folder_;
    fs::path path_;
};

TEST(RecordsPDFText, ReadsEveryPageInOrder) {
    auto text = PDFText::extract(readFixture("two-pages.pdf"));
    ASSERT_TRUE(text);
    auto first = text->find("First page of the quarterly report");
    auto second = text->find("Second page with the totals");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

// The helper may write no file: a write that meets that limit (here its own
// output, a regular file) fails as an error it reports, and does not end it
// with a signal.
TEST(RecordsPDFText, TheHelperSurvivesAWriteOverItsFileSizeLimit) {
    const fs::path folder =
        fs::temp_directory_path() / ("brevant-pdftext-fsize-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "in.pdf", std::ios::binary) << readFixture("two-pages.pdf");
    const std::string command = "'" + PDFText::helperPath() + "' < '" + (folder / "in.pdf").string() +
                                "' > '" + (folder / "out.txt").string() + "'";
    const int status = std::system(command.c_str());
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "a status of 128 or more is a signal";
}

// An installed app finds its helper where the installation puts it,
// <prefix>/libexec/brevant beside <prefix>/bin. With $BREVANT_INSTALLED_PREFIX
// (the install test sets it after installing into a temporary prefix) that
// installation is checked; otherwise the same layout made of the built helper.
TEST(RecordsPDFText, AnInstalledAppFindsItsHelperInItsLibexecFolder) {
    ::unsetenv("BREVANT_PDFTEXT");
    fs::path prefix;
    std::optional<FakeHelper> made;
    if (const char* installed = std::getenv("BREVANT_INSTALLED_PREFIX"); installed && *installed) {
        prefix = installed;
    } else {
        made.emplace("exit 1");
        ::unsetenv("BREVANT_PDFTEXT");
        prefix = made->folder() / "prefix";
        fs::create_directories(prefix / "bin");
        fs::create_directories(prefix / "libexec/brevant");
        fs::copy_file(PDFText::helperPath(), prefix / "libexec/brevant/brevant-pdftext");
    }
    const fs::path helper = prefix / "libexec/brevant/brevant-pdftext";
    EXPECT_EQ(PDFText::helperPath((prefix / "bin").string()), helper.string());

    // The helper found there reads a document.
    ::setenv("BREVANT_PDFTEXT", helper.c_str(), 1);
    auto text = PDFText::extract(readFixture("two-pages.pdf"));
    ::unsetenv("BREVANT_PDFTEXT");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Second page with the totals"), std::string::npos);

    // A helper right beside the program comes first (a folder run in place).
    if (made) {
        fs::copy_file(helper, prefix / "bin/brevant-pdftext");
        EXPECT_EQ(PDFText::helperPath((prefix / "bin").string()), (prefix / "bin/brevant-pdftext").string());
    }
}

TEST(RecordsPDFText, BadDocumentsGiveNoText) {
    std::string garbage;
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>((i * 7919 + 13) & 0xFF);
    const std::vector<std::pair<std::string, std::string>> documents = {
        {"truncated", readFixture("truncated.pdf")},
        {"no text layer", readFixture("no-text.pdf")},
        {"looped page tree", readFixture("looped-pages.pdf")},
        {"deep nesting", readFixture("deep-nesting.pdf")},
        {"garbage", garbage},
        {"header only", "%PDF-1.7\n"},
        {"empty", ""},
    };
    for (const auto& [label, bytes] : documents) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(PDFText::extract(bytes, {5s, 1 << 20}), std::nullopt) << label;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5500ms) << label;
    }
}

TEST(RecordsPDFText, AHangingHelperIsKilledWithItsChildrenAtTheTimeLimit) {
    FakeHelper helper("sleep 30 &\necho $! > \"$(dirname \"$0\")/child.pid\"\nsleep 30\n");
    // The limit leaves a busy machine time to start the helper and its child
    // before the kill; what counts is that 30 seconds of sleep do not hold it.
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(PDFText::extract("%PDF-1.4", {2s, 1 << 20}), std::nullopt);
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_LT(elapsed, 10s);

    // The helper's own child was in its process group and is gone as well.
    std::ifstream pidFile(helper.folder() / "child.pid");
    pid_t child = 0;
    pidFile >> child;
    ASSERT_GT(child, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        // A killed orphan is reaped by init; until then it is a zombie, which /proc shows as state Z.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        std::getline(stat, line);
        gone = !stat.good() || line.find(") Z ") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

TEST(RecordsPDFText, CrashingOrFailingHelpersGiveNoText) {
    {
        FakeHelper helper("echo 'partial text'\nkill -SEGV $$");
        EXPECT_EQ(PDFText::extract("%PDF-1.4"), std::nullopt);
    }
    {
        FakeHelper helper("echo 'some text'\nexit 3");
        EXPECT_EQ(PDFText::extract("%PDF-1.4"), std::nullopt);
    }
    {
        // Closing its output early does not make a hanging helper's text count.
        FakeHelper helper("echo 'early text'\nexec >&-\nsleep 30");
        EXPECT_EQ(PDFText::extract("%PDF-1.4", {300ms, 1 << 20}), std::nullopt);
    }
    {
        ::setenv("BREVANT_PDFTEXT", "/nonexistent/brevant-pdftext", 1);
        EXPECT_EQ(PDFText::extract("%PDF-1.4"), std::nullopt);
        ::unsetenv("BREVANT_PDFTEXT");
    }
}

TEST(RecordsPDFText, OutputIsCappedAndAlwaysValidUTF8) {
    {
        FakeHelper helper("while :; do printf 'caf\\303\\251 '; done");
        auto text = PDFText::extract("%PDF-1.4", {5s, 1001});
        ASSERT_TRUE(text);
        EXPECT_LE(text->size(), 1001u);
        EXPECT_GE(text->size(), 990u);
        EXPECT_TRUE(text->starts_with("caf\xC3\xA9 "));
        EXPECT_EQ(text->find("\xEF\xBF\xBD"), std::string::npos); // no half character at the cut
    }
    {
        FakeHelper helper("cat >/dev/null\nprintf 'bad \\377 byte'");
        EXPECT_EQ(PDFText::extract("%PDF-1.4"), "bad \xEF\xBF\xBD byte");
    }
    {
        // The document reaches the helper unchanged on its standard input.
        FakeHelper helper("cat");
        std::string bytes = "%PDF-1.4\n" + std::string(300000, 'z');
        EXPECT_EQ(PDFText::extract(bytes), bytes);
    }
}

TEST(RecordsPDFText, AttachmentTextReadsPDFsByTypeOrExtension) {
    std::string pdf = readFixture("two-pages.pdf");
    MailContent content;
    content.files = {
        {0, "REPORT.PDF", "application/octet-stream", pdf},
        {1, "scan", "application/pdf", readFixture("truncated.pdf")},
        {2, "notes.txt", "text/plain", "Notes"},
    };
    std::string text = content.attachmentText();
    EXPECT_TRUE(text.starts_with("[REPORT.PDF]\nFirst page of the quarterly report")) << text;
    EXPECT_TRUE(text.ends_with("Second page with the totals\n\n[notes.txt]\nNotes")) << text;
}

} // namespace
} // namespace brevant
