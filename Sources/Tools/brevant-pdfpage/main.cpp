// brevant-pdfpage: the page count of a PDF document, or one of its pages drawn
// into an image, for the attachment preview.
//
//   brevant-pdfpage count FILE
//       writes "N <pages>\n"
//   brevant-pdfpage page FILE INDEX WIDTH
//       draws page INDEX (from 0) about WIDTH pixels wide, never more than
//       kMaxPixels pixels in all nor kMaxSide on a side, and writes
//       "P <width> <height>\n" followed by width × height opaque pixels of 32-bit ARGB in native
//       byte order, row after row.
//
// Exits 0 on success, 1 when the file is not a readable PDF or has no such
// page, 2 on a wrong request or any other failure. Prints nothing else. Its
// own limits (memory, CPU time, no files written) keep a hostile document
// from taking more than this process; the app adds a time limit and kills it
// when the preview closes.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

// AddressSanitizer reserves terabytes of address space: no limit on it then.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BREVANT_PDFPAGE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BREVANT_PDFPAGE_SANITIZED 1
#endif
#endif

#ifdef BREVANT_PDFPAGE_SANITIZED
// The font configuration library keeps a few blocks to the end by design; the
// leak check of the sanitizer build leaves them out, as the tests' own
// suppressions do.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\n";
}
#endif

namespace {

// The largest image drawn, in pixels, and its longest side.
constexpr double kMaxPixels = 2'500'000;
constexpr double kMaxSide = 4096;
// The widest image asked for.
constexpr int kMaxWidth = 4096;

void setLimit(int resource, rlim_t value) {
    rlimit limit{value, value};
    setrlimit(resource, &limit);
}

void limitResources() {
    setLimit(RLIMIT_CORE, 0);
    // No file is written; a library that tries (the font configuration's
    // cache) gets an error instead of ending the helper.
    setLimit(RLIMIT_FSIZE, 0);
    std::signal(SIGXFSZ, SIG_IGN);
    setLimit(RLIMIT_CPU, 15);
#ifndef BREVANT_PDFPAGE_SANITIZED
    setLimit(RLIMIT_AS, rlim_t(1024) * 1024 * 1024);
#endif
}

bool writeAll(const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(STDOUT_FILENO, data, size);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeText(const std::string& text) {
    return writeAll(text.data(), text.size());
}

// A whole non-negative decimal number, nothing else.
bool readNumber(std::string_view text, int& out) {
    if (text.empty() || text.size() > 9) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size() && out >= 0;
}

void quiet(const std::string&, void*) {}

std::unique_ptr<poppler::document> open(const char* path) {
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (!document || document->is_locked()) return nullptr;
    return document;
}

int count(const char* path) {
    auto document = open(path);
    if (!document) return 1;
    int pages = document->pages();
    if (pages <= 0) return 1;
    return writeText("N " + std::to_string(pages) + "\n") ? 0 : 2;
}

int page(const char* path, int index, int width) {
    auto document = open(path);
    if (!document || index >= document->pages()) return 1;
    std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) return 1;
    poppler::rectf box = page->page_rect(poppler::crop_box);
    double pageWidth = std::fabs(box.width());
    double pageHeight = std::fabs(box.height());
    if (page->orientation() == poppler::page::landscape || page->orientation() == poppler::page::seascape)
        std::swap(pageWidth, pageHeight);
    if (!(pageWidth >= 1) || !(pageHeight >= 1) || !std::isfinite(pageWidth) || !std::isfinite(pageHeight))
        return 1;
    // Pixels per point: the width asked for, then within the caps.
    double scale = double(std::clamp(width, 16, kMaxWidth)) / pageWidth;
    scale = std::min(scale, std::sqrt(kMaxPixels / (pageWidth * pageHeight)));
    scale = std::min({scale, kMaxSide / pageWidth, kMaxSide / pageHeight});
    // Sub-pixel pages are not drawn (a page one point by a billion).
    if (pageWidth * scale < 1 || pageHeight * scale < 1) return 1;

    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
    renderer.set_paper_color(0xffffffff);
    poppler::image image = renderer.render_page(page.get(), 72.0 * scale, 72.0 * scale);
    if (!image.is_valid() || image.format() != poppler::image::format_argb32) return 1;
    const int w = image.width();
    const int h = image.height();
    if (w <= 0 || h <= 0 || double(w) * h > kMaxPixels * 1.01 + 4 * kMaxSide || image.bytes_per_row() < w * 4)
        return 1;
    if (!writeText("P " + std::to_string(w) + " " + std::to_string(h) + "\n")) return 2;
    const char* rows = image.const_data();
    for (int y = 0; y < h; ++y)
        if (!writeAll(rows + std::size_t(y) * std::size_t(image.bytes_per_row()), std::size_t(w) * 4))
            return 2;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    limitResources();
    poppler::set_debug_error_function(quiet, nullptr);
    try {
        std::string_view request = argc > 1 ? argv[1] : "";
        if (request == "count" && argc == 3) return count(argv[2]);
        int index = 0;
        int width = 0;
        if (request == "page" && argc == 5 && readNumber(argv[3], index) && readNumber(argv[4], width))
            return page(argv[2], index, width);
        return 2;
    } catch (...) {
        return 2;
    }
}
