// brevant-pdftext: reads a PDF document from standard input and writes the
// UTF-8 text of every page, in page order, to standard output. Pages are
// separated by a blank line. Exits 0 on success, 1 when
// the input is not a readable PDF, 2 on any other failure. Prints nothing else.

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

// AddressSanitizer reserves terabytes of address space: no limit on it then.
// GCC says so with __SANITIZE_ADDRESS__, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BREVANT_PDFTEXT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BREVANT_PDFTEXT_SANITIZED 1
#endif
#endif

namespace {

// Largest document read; bigger input is refused.
constexpr std::size_t kMaxInputBytes = 512u * 1024u * 1024u;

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
    setLimit(RLIMIT_CPU, 60);
#ifndef BREVANT_PDFTEXT_SANITIZED
    setLimit(RLIMIT_AS, rlim_t(4) * 1024 * 1024 * 1024);
#endif
}

bool readInput(std::string& out) {
    char buffer[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMaxInputBytes) return false;
    }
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

void quiet(const std::string&, void*) {}

} // namespace

int main() {
    limitResources();
    poppler::set_debug_error_function(quiet, nullptr);

    std::string input;
    if (!readInput(input) || input.empty() ||
        input.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return 1;

    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(input.data(), static_cast<int>(input.size())));
    if (!document || document->is_locked()) return 1;

    const int pages = document->pages();
    bool first = true;
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) continue;
        poppler::byte_array utf8 = page->text().to_utf8();
        // Poppler ends each page with a line feed and a form feed.
        std::size_t size = utf8.size();
        while (size > 0 && (utf8[size - 1] == '\f' || utf8[size - 1] == '\n' || utf8[size - 1] == '\r'))
            --size;
        if (size == 0) continue;
        if (!first && !writeAll("\n\n", 2)) return 2;
        if (!writeAll(utf8.data(), size)) return 2;
        first = false;
    }
    return 0;
}
