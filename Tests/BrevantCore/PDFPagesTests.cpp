// Page images of PDF documents drawn by the page helper in a child process:
// ordinary pages, documents built to exhaust whatever draws them (each ends
// within the helper's limits and the app's memory stays as it was), stopping
// a helper that works, and the reader of the helper's answers.

#include "PDFPages.h"
#include "MemoryBounds.h"
#include "Platform/Error.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace brevant {
namespace {

using namespace std::chrono_literals;
using PDFPagesClock = std::chrono::steady_clock;

std::string fixture(const std::string& name) {
    return std::string(BREVANT_FIXTURES_DIR) + "/Previews/" + name;
}

// Bytes of the test process in memory now (/proc/self/status "VmRSS").
std::int64_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

std::uint32_t pixelAt(const PDFPages::PageImage& image, int x, int y) {
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, image.pixels.data() + (std::size_t(y) * image.width + x) * 4, 4);
    return pixel;
}

TEST(PDFPages, CountsPagesAndDrawsAPageAtTheWidthAskedFor) {
    ProcessRunner runner;
    EXPECT_EQ(PDFPages::pageCount(runner, fixture("invoice.pdf")), 1);
    EXPECT_EQ(PDFPages::pageCount(runner, std::string(BREVANT_FIXTURES_DIR) + "/Records/two-pages.pdf"), 2);

    auto page = PDFPages::page(runner, fixture("invoice.pdf"), 0, 612);
    ASSERT_TRUE(page);
    // A letter page at one pixel per point.
    EXPECT_NEAR(page->width, 612, 2);
    EXPECT_NEAR(page->height, 792, 2);
    EXPECT_EQ(page->pixels.size(), std::size_t(page->width) * page->height * 4);
    const std::uint32_t band = pixelAt(*page, 300, 40);
    EXPECT_NEAR(int(band >> 16 & 0xff), 0x33, 2) << "the blue band at the top";
    EXPECT_NEAR(int(band >> 8 & 0xff), 0x73, 2);
    EXPECT_NEAR(int(band & 0xff), 0xd9, 2);
    EXPECT_EQ(pixelAt(*page, 300, 700), 0xffffffffu) << "white paper below";

    EXPECT_FALSE(PDFPages::page(runner, fixture("invoice.pdf"), 1, 612)) << "no second page";
    EXPECT_FALSE(PDFPages::pageCount(runner, fixture("make_previews.py"))) << "not a PDF";
    EXPECT_FALSE(PDFPages::pageCount(runner, fixture("missing.pdf")));
    EXPECT_EQ(runner.runningCount(), 0u);
}

TEST(PDFPages, HostileDocumentsEndWithinTheHelpersLimitsAndLeaveTheAppAsItWas) {
    // The app's own time limit for these runs, in seconds.
    constexpr double kLimit = 8;
    struct Case {
        const char* name;
        // What the page count and the first page come to; a page that is
        // drawn must be within the pixel cap.
        bool counted;
        bool drawn;
    };
    const Case cases[] = {
        {"self-drawing-form.pdf", true, true}, // the recursion is cut short
        {"nested-forms.pdf", true, false},     // 2^40 drawings: killed
        {"cyclic-page-tree.pdf", true, false}, // no page to draw
        {"inflating-stream.pdf", true, false}, // 400 MB of drawing: killed
        {"page-count-bomb.pdf", false, false}, // 200,000 pages of one page
        {"huge-page.pdf", true, true},         // 14,400 points square: scaled down
    };
    ProcessRunner runner;
    const std::int64_t before = residentBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = PDFPagesClock::now();
        auto count = PDFPages::pageCount(runner, fixture(c.name), {}, kLimit);
        auto page = PDFPages::page(runner, fixture(c.name), 0, 1400, {}, kLimit);
        auto took = std::chrono::duration<double>(PDFPagesClock::now() - started).count();
        // Two runs, each killed at the limit at the latest (one second for the kill).
        EXPECT_LT(took, 2 * (kLimit + 2));
        EXPECT_EQ(count.has_value(), c.counted);
        EXPECT_EQ(page.has_value(), c.drawn);
        if (page) {
            EXPECT_LE(std::int64_t(page->width) * page->height,
                      PDFPages::kMaxPixels + 4 * PDFPages::kMaxSide);
            EXPECT_LE(page->width, 1400);
        }
        EXPECT_EQ(runner.runningCount(), 0u) << "no helper left running";
    }
    // The page images are a few MB; the documents never reach this process.
    EXPECT_LT(residentBytes() - before, 64ll * 1024 * 1024 + brevant::testing::kSanitizerRoom);
}

TEST(PDFPages, AStopKillsTheHelperAtOnce) {
    ProcessRunner runner;
    std::stop_source stop;
    auto started = PDFPagesClock::now();
    auto drawing = std::async(std::launch::async, [&] {
        return PDFPages::page(runner, fixture("nested-forms.pdf"), 0, 800, stop.get_token(), 120);
    });
    while (runner.runningCount() == 0 && PDFPagesClock::now() - started < 30s)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(runner.runningCount(), 1u);
    auto stopped = PDFPagesClock::now();
    stop.request_stop();
    EXPECT_THROW(drawing.get(), Cancelled);
    // The terminate request ends the helper; the kill follows a second later at the latest.
    EXPECT_LT(PDFPagesClock::now() - stopped, 5s);
    EXPECT_EQ(runner.runningCount(), 0u);
}

TEST(PDFPages, OnlyExactAnswersOfTheHelperAreRead) {
    EXPECT_EQ(PDFPages::readPageCount("N 1\n"), 1);
    EXPECT_EQ(PDFPages::readPageCount("N 200000\n"), 200000);
    for (const char* wrong :
         {"", "N 0\n", "N 056675\n", "N -1\n", "N 1", "N 1\n\n", "N  1\n", "N 1x\n", "n 1\n", "N 1234567890\n", "P 1 1\n"})
        EXPECT_FALSE(PDFPages::readPageCount(wrong)) << wrong;

    std::string pixels(2 * 3 * 4, '\x7f');
    auto image = PDFPages::readPageImage("P 2 3\n" + pixels);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 3);
    EXPECT_EQ(image->pixels, pixels);
    const std::string wrong[] = {
        "P 2 3\n" + pixels.substr(1),           // short
        "P 2 3\n" + pixels + "x",               // long
        "P 0 3\n",                              // empty
        "P 2 3 \n" + pixels,                    // not exactly the header
        "P 5000 1\n" + std::string(20000, 'x'), // a side over the cap
        "P 4096 4096\n",                        // over the pixel cap
        "P 999999999 999999999\n",              // would overflow a 32-bit product
        "N 1\n",
    };
    for (const auto& bytes : wrong)
        EXPECT_FALSE(PDFPages::readPageImage(bytes)) << bytes.substr(0, 24);
}

} // namespace
} // namespace brevant
