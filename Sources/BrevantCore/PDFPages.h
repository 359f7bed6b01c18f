#pragma once

// Page images of PDF documents for the attachment preview, drawn by a helper
// program in a child process with memory, CPU and time limits, so that a
// hostile document can neither take the app's memory nor hold its window.
// Each call starts one helper and blocks until it ends: run it on a worker.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace brevant {

class ProcessRunner;

namespace PDFPages {

// The largest page image the helper sends, in pixels.
inline constexpr std::int64_t kMaxPixels = 2'500'000;
// The longest side of a page image, in pixels.
inline constexpr int kMaxSide = 4096;
// Seconds one helper may run before it is killed.
inline constexpr double kTimeout = 20;

// One drawn page: `width` × `height` pixels of 32-bit ARGB in native byte
// order, row after row (`pixels` holds exactly width × height × 4 bytes).
struct PageImage {
    int width = 0;
    int height = 0;
    std::string pixels;
};

// The helper's answers. Nothing when the bytes are not exactly such an
// answer (within the limits above).
std::optional<int> readPageCount(std::string_view output);
std::optional<PageImage> readPageImage(std::string_view output);

// The number of pages of the PDF at `file`, or nothing when it cannot be read
// (not a PDF, locked, or the helper failed, crashed or ran out of time).
// Throws Cancelled when `stop` is requested; the helper is killed then.
std::optional<int> pageCount(ProcessRunner& runner, const std::string& file, std::stop_token stop = {},
                             double timeout = kTimeout);

// Page `index` (from 0) of the PDF at `file`, drawn about `width` pixels wide
// and never larger than the limits above, or nothing when it cannot be drawn.
// Throws Cancelled when `stop` is requested; the helper is killed then.
std::optional<PageImage> page(ProcessRunner& runner, const std::string& file, int index, int width,
                              std::stop_token stop = {}, double timeout = kTimeout);

// Path of the helper program: $BREVANT_PDFPAGE when set, else
// "brevant-pdfpage" next to the running executable, else in the installed
// helpers' folder relative to it (<bin>/../libexec/brevant), else the build-time path.
std::string helperPath();

} // namespace PDFPages
} // namespace brevant
