#pragma once

// Text of PDF documents for the AI, extracted by a helper program in a child
// process so that a hostile document cannot take the app down.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brevant::PDFText {

struct Limits {
    // The helper is killed past this time.
    std::chrono::milliseconds timeout{10000};
    // The helper is killed once its output passes this many bytes.
    std::size_t maxOutputBytes = 4 * 1024 * 1024;
};

// The text of every page in page order, as valid UTF-8, or nothing when the
// bytes are not a readable PDF, hold no text layer, or the helper fails, hangs
// or crashes. Never throws.
std::optional<std::string> extract(std::string_view pdfBytes, const Limits& limits = {});

// Path of the helper program: $BREVANT_PDFTEXT when set, else the first
// executable "brevant-pdftext" next to the running executable, in the
// installed helpers' folder relative to it (<bin>/../libexec/brevant), or at
// the build-time path.
std::string helperPath();
// The same search for a program that runs from `programFolder`.
std::string helperPath(const std::string& programFolder);

} // namespace brevant::PDFText
