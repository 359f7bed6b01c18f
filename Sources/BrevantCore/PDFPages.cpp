/*
 * Gets page counts and page images from a separate helper program instead of handling PDF data
 * itself. pageCount and page pass their arguments to `run`, which returns the output only after
 * exit status 0, and then hand it to a strict reader. The readers accept nothing but the exact
 * format, so a missing helper, a failed run and malformed output all end as an empty result, while
 * cancellation is thrown.
 */
#include "PDFPages.h"

#include "Platform/Error.h"
#include "ProcessRunner.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace brevant::PDFPages {

namespace {

// A decimal number of 1 to 9 digits at the start of `text`, written as the
// helper writes it (no leading zero), followed by `end`; `text` is moved past
// both.
std::optional<int> number(std::string_view& text, char end) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    // The length test precedes the look at `text[digits]`, which would otherwise read past the
    // end. Nine digits, at most 999999999, fit a 32-bit int.
    if (digits == 0 || digits > 9 || digits >= text.size() || text[digits] != end) return std::nullopt;
    if (digits > 1 && text[0] == '0') return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    text.remove_prefix(digits + 1);
    return value;
}

// The helper's output after a clean exit, or nothing. Cancelled goes through.
std::optional<std::string> run(ProcessRunner& runner, const std::vector<std::string>& arguments,
                               std::stop_token stop, double timeout) {
    const std::string helper = helperPath();
    if (!ProcessRunner::isExecutableFile(helper)) return std::nullopt;
    try {
        ProcessResult result = runner.run(helper, arguments, {}, std::nullopt, timeout, {}, stop);
        if (result.status != 0) return std::nullopt;
        return std::move(result.output);
    } catch (const Cancelled&) {
        // This handler has to stand before the general one, so that cancellation is not taken for
        // a failed run.
        throw;
    } catch (const std::exception&) {
        // Out of time, too much output, or not started: no page.
        if (stop.stop_requested()) throw Cancelled();
        return std::nullopt;
    }
}

} // namespace

std::optional<int> readPageCount(std::string_view output) {
    if (!output.starts_with("N ")) return std::nullopt;
    output.remove_prefix(2);
    auto pages = number(output, '\n');
    // "N 12" and a line break give 12; a count of 0, or anything after the line break, gives
    // nothing.
    if (!pages || *pages < 1 || !output.empty()) return std::nullopt;
    return pages;
}

std::optional<PageImage> readPageImage(std::string_view output) {
    if (!output.starts_with("P ")) return std::nullopt;
    output.remove_prefix(2);
    auto width = number(output, ' ');
    if (!width) return std::nullopt;
    auto height = number(output, '\n');
    if (!height || *width < 1 || *height < 1 || *width > kMaxSide || *height > kMaxSide) return std::nullopt;
    // Widened before multiplying, so the product is not limited to the range of int.
    const std::int64_t pixels = std::int64_t(*width) * *height;
    // The header has been cut off by now, so what is left must be exactly four bytes per pixel: 2
    // by 3 needs 24.
    if (pixels > kMaxPixels + 4 * kMaxSide || std::int64_t(output.size()) != pixels * 4) return std::nullopt;
    return PageImage{*width, *height, std::string(output)};
}

std::optional<int> pageCount(ProcessRunner& runner, const std::string& file, std::stop_token stop,
                             double timeout) {
    auto output = run(runner, {"count", file}, stop, timeout);
    if (!output) return std::nullopt;
    return readPageCount(*output);
}

std::optional<PageImage> page(ProcessRunner& runner, const std::string& file, int index, int width,
                              std::stop_token stop, double timeout) {
    // Checked before a process is started; pages count from 0.
    if (index < 0 || width < 1) return std::nullopt;
    // The width is capped because readPageImage refuses a side above kMaxSide.
    auto output =
        run(runner, {"page", file, std::to_string(index), std::to_string(std::min(width, kMaxSide))}, stop,
            timeout);
    if (!output) return std::nullopt;
    return readPageImage(*output);
}

std::string helperPath() {
#ifdef BREVANT_PDFPAGE_BUILD_PATH
    const char* buildPath = BREVANT_PDFPAGE_BUILD_PATH;
#else
    const char* buildPath = nullptr;
#endif
    // `buildPath` is null unless the build defines BREVANT_PDFPAGE_BUILD_PATH.
    return ProcessRunner::helperProgram("brevant-pdfpage", "BREVANT_PDFPAGE", ProcessRunner::executableFolder(),
                                        buildPath);
}

} // namespace brevant::PDFPages
